// The x86 vCPU object: model classes, instance values from the catalogue,
// identity and flag properties and the defaults of the device properties.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

// The tests create vCPU objects by model name and check class lookup, property values and range
// errors, interrupt selection, the printed model list and the feature views. SetUp registers the
// types and makes sure the big lock is held, since make() looks up a class and creates an object
// from it. A test then works on the object in two ways, by property name through the object API
// and directly on the fields behind X86_CPU(obj), and compares the two. The caller of make() owns
// the reference it gets and drops it with object_unref.
struct X86CpuTest : testing::Test {
    // Devices are created under the big lock, as the machine does.
    void SetUp() override
    {
        // Types must be registered before the first lookup by name, or x86_cpu_class_by_name would
        // have nothing to find.
        module_call_init(MODULE_INIT_YOM);
        if (!bql_locked()) {
            bql_lock();
            locked_here = true;
        }
    }
    void TearDown() override
    {
        if (locked_here) bql_unlock();
    }
    // Remembers that this fixture took the lock, so that TearDown leaves a lock held before the
    // test alone. gtest builds a new fixture for each test, so it starts out false.
    bool locked_here = false;
    Object *make(const char *model)
    {
        // object_new wants the name of the class, not of the model, hence the lookup first.
        // gtest's ASSERT macros need a function returning void, so an unknown model is only
        // recorded here and comes back as null; callers have to check.
        ObjectClass *oc = x86_cpu_class_by_name(model);
        EXPECT_NE(oc, nullptr) << model;
        return oc ? object_new(object_class_get_name(oc)) : nullptr;
    }
};

// With error_abort a missing or mistyped property ends the process, so a wrong name cannot pass
// for a flag that is off.
bool flag(Object *obj, const char *name) { return object_property_get_bool(obj, name, &error_abort); }

TEST_F(X86CpuTest, ClassNamesOfModelsVersionsAndAliases)
{
    for (const char *m : {"yavo64", "yavo64-v1", "Haswell", "Haswell-v4", "Haswell-noTSX-IBRS",
                          "EPYC-IBPB", "EPYC-Turin-v2", "max", "base", "host"})
        EXPECT_NE(x86_cpu_class_by_name(m), nullptr) << m;
    // Version numbers must exist: the newest Haswell resolved below is v4, so v5 has to give null
    // instead of falling back to an older one.
    for (const char *m : {"nothing", "Haswell-v5", "yavo64-v2", "", "x86_64"})
        EXPECT_EQ(x86_cpu_class_by_name(m), nullptr) << m;

    X86VcpuClass *xcc = X86_CPU_CLASS(x86_cpu_class_by_name("Haswell-noTSX-IBRS"));
    char *name = x86_cpu_class_get_model_name(xcc);
    EXPECT_STREQ(name, "Haswell-noTSX-IBRS");
    g_free(name);
    // An alias resolves to the versioned name it stands for, in a string the caller frees. A class
    // that is itself a version, such as Haswell-v2 below, yields null.
    char *resolved = x86_cpu_class_resolved_name(xcc);
    EXPECT_STREQ(resolved, "Haswell-v4");
    g_free(resolved);
    EXPECT_EQ(x86_cpu_class_resolved_name(X86_CPU_CLASS(x86_cpu_class_by_name("Haswell-v2"))),
              nullptr);

    size_t expected = 3;  // base, max, host
    for (size_t i = 0; i < x86_model_count(); i++) {
        const X86ModelDefinition *d = x86_model_get(i);
        // Each catalogue entry adds one class without a version plus one for each version. With
        // the aliases counted next, a model at version 4 with two aliases adds 1 + 4 + 2 = 7.
        expected += 1 + x86_model_latest_version(d);
        // The version table may be null and otherwise ends at an entry whose version is 0. Only
        // versions that carry an alias add a class.
        for (const X86ModelVersion *v = d->versions; v && v->version; v++) expected += v->alias != nullptr;
    }
    GSList *list = object_class_get_list(TYPE_X86_CPU, false);
    EXPECT_EQ(g_slist_length(list), expected);
    // This frees just the list nodes; the classes in them stay in use by later tests.
    g_slist_free(list);

    struct {
        const char *model;
        int ordering;
        bool migration_safe, static_model;
    } flags[] = {{"base", 8, true, true}, {"max", 9, false, false}, {"host", 8, false, false},
                 {"Haswell", 0, true, false}};
    for (const auto &f : flags) {
        X86VcpuClass *c = X86_CPU_CLASS(x86_cpu_class_by_name(f.model));
        EXPECT_EQ(c->ordering, f.ordering) << f.model;
        EXPECT_EQ(c->migration_safe, f.migration_safe) << f.model;
        EXPECT_EQ(c->static_model, f.static_model) << f.model;
    }
    EXPECT_TRUE(X86_CPU_CLASS(x86_cpu_class_by_name("host"))->host_cpuid_required);
    EXPECT_TRUE(X86_CPU_CLASS(x86_cpu_class_by_name("host"))->max_features);
}

TEST_F(X86CpuTest, InstanceTakesModelVersionValues)
{
    // This alias means Haswell-v2, so the values must come from that version: the model-id
    // mentions the missing TSX and hle is off, while the family and model numbers are plain
    // Haswell.
    Object *obj = make("Haswell-noTSX");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(object_property_get_uint(obj, "family", &error_abort), 6u);
    EXPECT_EQ(object_property_get_uint(obj, "model", &error_abort), 60u);
    EXPECT_EQ(object_property_get_uint(obj, "stepping", &error_abort), 1u);
    char *s = object_property_get_str(obj, "vendor", &error_abort);
    EXPECT_STREQ(s, "GenuineIntel");
    g_free(s);
    s = object_property_get_str(obj, "model-id", &error_abort);
    EXPECT_STREQ(s, "Intel Core Processor (Haswell, no TSX)");
    g_free(s);
    EXPECT_FALSE(flag(obj, "hle"));
    EXPECT_TRUE(flag(obj, "avx2"));
    EXPECT_TRUE(flag(obj, "hypervisor"));
    EXPECT_EQ(object_property_get_uint(obj, "min-level", &error_abort), 0xDu);
    EXPECT_TRUE(object_property_get_bool(obj, "legacy-cache", &error_abort));
    X86Vcpu *cpu = X86_CPU(obj);
    // Bits that come from the model are not user requests, so this record stays zero until a flag
    // property is set.
    for (uint64_t w : cpu->explicit_features) EXPECT_EQ(w, 0u);
    object_unref(obj);
}

TEST_F(X86CpuTest, DevicePropertyDefaults)
{
    Object *obj = make("base");
    ASSERT_NE(obj, nullptr);
    X86Vcpu *cpu = X86_CPU(obj);
    EXPECT_EQ(cpu->apic_id, 0xFFFFFFFFu);
    EXPECT_EQ(cpu->socket_id, -1);
    EXPECT_EQ(cpu->thread_id, -1);
    EXPECT_TRUE(cpu->check_cpuid);
    EXPECT_FALSE(cpu->enforce_cpuid);
    EXPECT_EQ(cpu->guest_phys_bits, 0xFFFFFFFFu);
    EXPECT_EQ(cpu->user_level, 0xFFFFFFFFu);
    // All bits but the low six are set, so the default differs from every value that six bits can
    // hold (0 to 63).
    EXPECT_EQ(cpu->lbr_fmt, ~0x3Full);
    EXPECT_TRUE(cpu->enable_l3_cache);
    // Only some models have this property: max has it, as the next test shows, and base must not.
    EXPECT_EQ(object_property_find(obj, "migratable"), nullptr);
    for (uint64_t w : cpu->env.features) EXPECT_EQ(w, 0u);
    object_unref(obj);
}

TEST_F(X86CpuTest, MaxModelIdentityAndOwnProperties)
{
    Object *obj = make("max");
    ASSERT_NE(obj, nullptr);
    char *s = object_property_get_str(obj, "vendor", &error_abort);
    EXPECT_STREQ(s, "AuthenticAMD");
    g_free(s);
    s = object_property_get_str(obj, "model-id", &error_abort);
    EXPECT_STREQ(s, "YAVO TCG CPU version 2.5+");
    g_free(s);
    EXPECT_TRUE(object_property_get_bool(obj, "migratable", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "host-cache-info", &error_abort));
    object_unref(obj);
}

struct SetCase {
    const char *model, *prop;
    int64_t value;
    const char *error;  // null: accepted
    int64_t readback;
};

// The limits follow the CPUID signature. Family is a 4-bit field plus an 8-bit extension, at most
// 15 + 255 = 270; model has 4 + 4 bits, so 255; stepping has 4, so 15. 0x5B splits into extension
// 5 and base 0xB. Haswell reads back 5 * 16 + 11 = 91, but pentium gives only 0xB, because the
// extension counts for certain families only. A tsc-frequency of -1 is refused with the
// upper-limit message.
const SetCase set_cases[] = {
    {"yavo64", "family", 16, nullptr, 16},
    {"yavo64", "family", 270, nullptr, 270},
    {"yavo64", "family", 271, "parameter 'family' can be at most 270", 0},
    {"yavo64", "stepping", 16, "parameter 'stepping' can be at most 15", 0},
    {"yavo64", "model", 256, "parameter 'model' can be at most 255", 0},
    {"Haswell", "model", 0x5B, nullptr, 91},
    {"pentium", "model", 0x5B, nullptr, 0xB},
    {"yavo64", "tsc-frequency", 2500000000, nullptr, 2500000000},
    {"yavo64", "tsc-frequency", -1, "parameter 'tsc-frequency' can be at most 9223372036854775807", 0},
};

TEST_F(X86CpuTest, IdentityPropertiesCheckTheirRanges)
{
    for (const SetCase &c : set_cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.prop + "=" + std::to_string(c.value));
        // A fresh object for each case keeps a value set by one row from affecting the next.
        Object *obj = make(c.model);
        ASSERT_NE(obj, nullptr);
        Error *err = NULL;
        bool ok = object_property_set_int(obj, c.prop, c.value, &err);
        if (c.error) {
            EXPECT_FALSE(ok);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            // The message is evaluated only when the assertion fails, so err is not read while it
            // is null.
            ASSERT_TRUE(ok) << error_get_pretty(err);
            EXPECT_EQ(object_property_get_int(obj, c.prop, &error_abort), c.readback);
        }
        object_unref(obj);
    }
    Object *obj = make("yavo64");
    // One name has 11 characters and the other 13, just either side of the 12 that CPUID returns
    // in three 4-byte registers.
    for (const char *bad : {"GenuineInte", "GenuineIntelX"}) {
        Error *err = NULL;
        EXPECT_FALSE(object_property_set_str(obj, "vendor", bad, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "value of property 'vendor' must consist of exactly 12 characters");
        error_free(err);
    }
    object_unref(obj);
}

TEST_F(X86CpuTest, FlagPropertiesAreExplicitRequests)
{
    Object *obj = make("yavo64");
    ASSERT_NE(obj, nullptr);
    X86Vcpu *cpu = X86_CPU(obj);
    int w;
    uint64_t mask;
    ASSERT_TRUE(x86_feature_lookup("avx", &w, &mask));
    EXPECT_TRUE(object_property_set_bool(obj, "avx", true, &error_abort));
    EXPECT_EQ(cpu->env.features[w] & mask, mask);
    // Equality, not a masked test: the request must record this bit and nothing else in the word.
    // The line above masks because the model may have set other bits there.
    EXPECT_EQ(cpu->explicit_features[w], mask);
    // The model starts with lm on, so this checks that a request can also take a model's flag
    // away.
    EXPECT_TRUE(object_property_set_bool(obj, "lm", false, &error_abort));
    EXPECT_FALSE(flag(obj, "lm"));
    // A name given to two bits of one word sets both.
    EXPECT_TRUE(object_property_set_bool(obj, "vmx-invept-single-context", true, &error_abort));
    ASSERT_TRUE(x86_feature_lookup("vmx-invept-single-context", &w, &mask));
    // The mask holds both bits, so comparing with the whole mask fails if only one was set; a test
    // for nonzero would miss that.
    EXPECT_EQ(cpu->env.features[w] & mask, mask);
    object_unref(obj);
}

}  // namespace

namespace {

TEST_F(X86CpuTest, PendingInterruptSelection)
{
    Object *obj = make("base");
    ASSERT_NE(obj, nullptr);
    CPUState *cs = CPU(obj);
    X86Vcpu *cpu = X86_CPU(obj);
    // Each row expects the single request that wins. 0x202 has the interrupt flag (0x200) set and
    // 0x2 has it clear. With HF2_VINTR_MASK, HF2_HIF_MASK decides for hard interrupts instead, so
    // one passes with 0x2 and is held back with 0x202. SMI beats NMI unless HF_SMM_MASK is set,
    // and NMI beats HARD unless HF2_NMI_MASK is set. Without HF2_GIF_MASK neither SMI nor NMI gets
    // through, while POLL and SIPI still do, POLL first.
    struct {
        int request;
        uint64_t eflags;
        uint32_t hflags, hflags2;
        int expected;
    } cases[] = {
        {0, 0x202, 0, HF2_GIF_MASK, 0},
        {CPU_INTERRUPT_HARD, 0x2, 0, HF2_GIF_MASK, 0},
        {CPU_INTERRUPT_HARD, 0x202, 0, HF2_GIF_MASK, CPU_INTERRUPT_HARD},
        {CPU_INTERRUPT_HARD, 0x202, HF_INHIBIT_IRQ_MASK, HF2_GIF_MASK, 0},
        {CPU_INTERRUPT_HARD, 0x2, 0, HF2_GIF_MASK | HF2_VINTR_MASK | HF2_HIF_MASK, CPU_INTERRUPT_HARD},
        {CPU_INTERRUPT_HARD, 0x202, 0, HF2_GIF_MASK | HF2_VINTR_MASK, 0},
        {CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI, 0x202, 0, HF2_GIF_MASK, CPU_INTERRUPT_NMI},
        {CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI, 0x202, 0, HF2_GIF_MASK | HF2_NMI_MASK, CPU_INTERRUPT_HARD},
        {CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI, 0x2, 0, HF2_GIF_MASK, CPU_INTERRUPT_SMI},
        {CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI, 0x2, HF_SMM_MASK, HF2_GIF_MASK, CPU_INTERRUPT_NMI},
        {CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI, 0x2, 0, 0, 0},
        {CPU_INTERRUPT_SIPI | CPU_INTERRUPT_POLL, 0x2, 0, 0, CPU_INTERRUPT_POLL},
        {CPU_INTERRUPT_SIPI, 0x2, 0, 0, CPU_INTERRUPT_SIPI},
        {CPU_INTERRUPT_MCE | CPU_INTERRUPT_HARD, 0x202, 0, HF2_GIF_MASK, CPU_INTERRUPT_MCE},
        {CPU_INTERRUPT_VIRQ, 0x202, 0, HF2_GIF_MASK | HF2_VGIF_MASK, CPU_INTERRUPT_VIRQ},
        {CPU_INTERRUPT_VIRQ, 0x202, 0, HF2_GIF_MASK, 0},
    };
    for (const auto &c : cases) {
        // One object serves all rows, so all three fields are rewritten each time to leave nothing
        // from the row before.
        cpu->env.eflags = c.eflags;
        cpu->env.hflags = c.hflags;
        cpu->env.hflags2 = c.hflags2;
        EXPECT_EQ(x86_cpu_pending_interrupt(cs, c.request), c.expected) << c.request;
        // x86_cpu_has_work gets no request argument, so the same mask goes into the field. It must
        // report work exactly when some request would be selected.
        cs->interrupt_request = (uint32_t)c.request;
        EXPECT_EQ(x86_cpu_has_work(cs), c.expected != 0);
    }
    cs->interrupt_request = 0;
    object_unref(obj);
}

}  // namespace

namespace {

TEST_F(X86CpuTest, ModelListDescribesModelsAndFlags)
{
    GString *text = x86_cpu_list_text();
    // The copy lets the GString and its buffer be freed at once, before any check can leave the
    // test.
    std::string s(text->str);
    g_string_free(text, TRUE);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(s.rfind("Available CPUs:\n", 0), 0u);
    for (const char *line : {
             "  Haswell               (alias configured by machine type)\n",
             "  Haswell-noTSX         (alias of Haswell-v2)\n",
             "  Haswell-v1            Intel Core Processor (Haswell)\n",
             "  base                  base CPU model type with no features enabled\n",
             "  max                   Enables all features supported by the accelerator in the current host\n",
         })
        EXPECT_NE(s.find(line), std::string::npos) << line;
    // Named models sort before base and host, max comes last.
    EXPECT_LT(s.find("  yavo64-v1"), s.find("  base"));
    EXPECT_LT(s.find("  host"), s.find("  max"));
    size_t flags = s.find("\nRecognized CPUID flags:\n");
    ASSERT_NE(flags, std::string::npos);
    // The heading is 25 characters long with both newlines, so tail begins at the first line of
    // flags.
    std::string tail = s.substr(flags + 25);
    EXPECT_EQ(tail.rfind("  3dnow", 0), 0u) << tail.substr(0, 40);
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
    // Every line of the flag list stays within the width.
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t end = tail.find('\n', pos);
        // A last line without a newline ends at the end of the text. Left at npos, end + 1 would
        // wrap to 0 and the loop would start again.
        if (end == std::string::npos) end = tail.size();
        EXPECT_LE(end - pos, 76u) << tail.substr(pos, end - pos);
        pos = end + 1;
    }
}

}  // namespace

namespace {

// Collects a property of any type as a YObject tree. The visitor is completed before it is freed,
// and the result outlives it; the caller drops it with yobject_unref.
YObject *read_property(Object *obj, const char *name)
{
    YObject *result = nullptr;
    Visitor *v = yobject_output_visitor_new(&result);
    EXPECT_TRUE(object_property_get(obj, name, v, &error_abort));
    visit_complete(v, &result);
    visit_free(v);
    return result;
}

TEST_F(X86CpuTest, FeatureViewsAndOldFlagSpellings)
{
    Object *obj = make("yavo64");
    ASSERT_NE(obj, nullptr);
    // Set under the underscore spelling and read under the dotted one: both must reach the same
    // bit.
    EXPECT_TRUE(object_property_set_bool(obj, "sse4_1", true, &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj, "sse4.1", &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj, "i64", &error_abort));  // "lm"

    X86Vcpu *cpu = X86_CPU(obj);
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup("avx", &w, &m));
    // The filtered bits are planted by hand to give the property something to report. Or-ing them
    // in keeps the other bits of a word.
    cpu->filtered_features[w] |= m;
    ASSERT_TRUE(x86_feature_lookup("fpu", &w, &m));
    cpu->filtered_features[w] |= m;
    YObject *list = read_property(obj, "unavailable-features");
    std::string names;
    for (const YListEntry *e = ylist_first(yobject_to_ylist(list)); e; e = ylist_next(e))
        names += std::string(ystring_get_str(yobject_to_ystring(ylist_entry_obj(e)))) + " ";
    // fpu was planted second but is listed first: the names follow the order of the feature words,
    // not the order in which bits were set.
    EXPECT_EQ(names, "fpu avx ");
    yobject_unref(list);

    YObject *words = read_property(obj, "feature-words");
    const YListEntry *first = ylist_first(yobject_to_ylist(words));
    ASSERT_NE(first, nullptr);
    YDict *w0 = yobject_to_ydict(ylist_entry_obj(first));
    EXPECT_EQ(ydict_get_int(w0, "cpuid-input-eax"), 1);
    EXPECT_STREQ(ydict_get_str(w0, "cpuid-register"), "EDX");
    // The dictionary hands out signed integers, so the value is cast back before it is compared
    // with the unsigned word.
    EXPECT_EQ((uint64_t)ydict_get_int(w0, "features"), cpu->env.features[0]);
    // Leaf 1 has no subleaf, so the key must be absent, not present with a value of 0.
    EXPECT_FALSE(ydict_haskey(w0, "cpuid-input-ecx"));
    yobject_unref(words);
    object_unref(obj);
}

}  // namespace
