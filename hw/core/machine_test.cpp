// The machine base type: -smp and smp-cache, -m, the other machine options.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/machine.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/option.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yapi/yapi-types-machine.h"
#include "yobject/yobject.h"
#include "yom/test-error-text.h"

namespace {

// Checks how a machine object takes or refuses its options, comparing the stored values and the
// exact error text. Three test machine types with different class settings let a rule be tried
// with a feature present and absent. Module initialisers register the types; the table-driven
// tests then create a new machine per row, set one property from option text or JSON and read the
// state back. Failures arrive in the fixture's single err pointer, which err_text() empties before
// the next call that may fail. A last test covers the notifiers tied to the end of machine
// initialisation.
#define TYPE_T_PLAIN "t-plain-machine"
#define TYPE_T_SOCKETS "t-sockets-machine"
#define TYPE_T_NVDIMM "t-nvdimm-machine"

// Dies, modules and the other extra levels stay unsupported, so a count above 1 for them is
// refused, while smp-cache may place cache entries 0 to 3.
void plain_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = 288;
    mc->min_cpus = 1;
    mc->topology_caps.cache_supported[0] = true;
    mc->topology_caps.cache_supported[1] = true;
    mc->topology_caps.cache_supported[2] = true;
    mc->topology_caps.cache_supported[3] = true;
    mc->default_boot_order = "cad";
}

// No cache_supported entry is set, so an l3 placement that the plain machine takes is refused
// here. The minimum of 2 makes cpus=1 fail although its topology is consistent.
void sockets_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = 1024;
    mc->min_cpus = 2;
    // Decides which count absorbs the CPUs that the options leave open: cpus=8 becomes 8 sockets
    // of 1 core here, but 1 socket of 8 cores on the plain machine.
    mc->topology_caps.prefer_sockets = true;
    mc->topology_caps.dies_supported = true;
    mc->topology_caps.modules_supported = true;
}

void nvdimm_class_init(ObjectClass *oc, void *data)
{
    MACHINE_CLASS(oc)->nvdimm_supported = true;
}

// The class name is the type name without its -machine ending, which is why messages below say
// 't-plain' and 't-sockets'.
const TypeDescriptor machine_test_types[] = {
    {.name = TYPE_T_PLAIN, .parent = TYPE_MACHINE, .class_init = plain_class_init},
    {.name = TYPE_T_SOCKETS, .parent = TYPE_MACHINE, .class_init = sockets_class_init},
    {.name = TYPE_T_NVDIMM, .parent = TYPE_MACHINE, .class_init = nvdimm_class_init},
};

void register_machine_test_types(void)
{
    type_register_static_array(machine_test_types, G_N_ELEMENTS(machine_test_types));
}
// Only queues the function. The types exist once module_call_init(MODULE_INIT_YOM) has run, so
// that call must come before object_new.
type_init(register_machine_test_types)

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
    void TearDown() override { error_free(err); }
    // Sets a structured property from option text, as -smp and -m do.
    bool set_opts(Object *obj, const char *prop, const char *text)
    {
        // Malformed text fails here with err set, so a false result covers both a parse error and
        // a refusal by the property.
        YDict *d = keyval_parse(text, NULL, NULL, &err);
        if (!d) {
            return false;
        }
        // The dictionary holds strings, and this visitor converts them to the type the property
        // asks for. That is where cpus=abc becomes the 'expects integer' error.
        Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(d));
        bool ok = object_property_set(obj, prop, v, &err);
        visit_free(v);
        yobject_unref(d);
        return ok;
    }
    std::string err_text() { return take_error_text(&err); }
    Error *err = NULL;
};

// Counts not given become 1, except one that is computed from maxcpus, or from cpus when maxcpus
// is absent: cpus=8,sockets=2 gives 8 / 2 = 4 cores, and adding cores=2 gives 8 / (2 * 2) = 2
// threads. With neither total given, the product supplies it: 2 * 3 * 2 = 12.
TEST_F(MachineTest, SmpTopologyRulesAndMessages)
{
    // Rows that expect an error leave the counts at zero, and they are not compared. Filling a
    // missing count truncates: cpus=2,sockets=4 gives 2 / 4 = 0 cores, and the product 0 then
    // misses maxcpus 2. The modules=2,dies=2 row pins the order of the support checks, as only
    // modules is reported.
    struct Case {
        const char *type;
        const char *opts;
        const char *message;  // null: accepted
        unsigned cpus, sockets, dies, modules, cores, threads, maxcpus;
    } cases[] = {
        {TYPE_T_PLAIN, "cpus=8", nullptr, 8, 1, 1, 1, 8, 1, 8},
        {TYPE_T_SOCKETS, "cpus=8", nullptr, 8, 8, 1, 1, 1, 1, 8},
        {TYPE_T_PLAIN, "cpus=8,sockets=2", nullptr, 8, 2, 1, 1, 4, 1, 8},
        {TYPE_T_PLAIN, "cpus=8,sockets=2,cores=2", nullptr, 8, 2, 1, 1, 2, 2, 8},
        {TYPE_T_PLAIN, "cpus=8,cores=2", nullptr, 8, 4, 1, 1, 2, 1, 8},
        {TYPE_T_SOCKETS, "cpus=8,sockets=2", nullptr, 8, 2, 1, 1, 4, 1, 8},
        {TYPE_T_PLAIN, "maxcpus=4", nullptr, 4, 1, 1, 1, 4, 1, 4},
        {TYPE_T_PLAIN, "cpus=2,maxcpus=8", nullptr, 2, 1, 1, 1, 8, 1, 8},
        {TYPE_T_PLAIN, "sockets=2,cores=3,threads=2", nullptr, 12, 2, 1, 1, 3, 2, 12},
        {TYPE_T_PLAIN, "dies=1", nullptr, 1, 1, 1, 1, 1, 1, 1},
        {TYPE_T_SOCKETS, "cpus=16,dies=2,modules=2", nullptr, 16, 4, 2, 2, 1, 1, 16},
        {TYPE_T_PLAIN, "cpus=2,sockets=4",
         "Invalid CPU topology: product of the hierarchy must match maxcpus: sockets (4) * "
         "cores (0) * threads (1) != maxcpus (2)"},
        {TYPE_T_SOCKETS, "cpus=6,sockets=2,dies=2,cores=2",
         "Invalid CPU topology: product of the hierarchy must match maxcpus: sockets (2) * dies "
         "(2) * modules (1) * cores (2) * threads (0) != maxcpus (6)"},
        {TYPE_T_PLAIN, "cpus=4,maxcpus=2",
         "Invalid CPU topology: maxcpus must be equal to or greater than smp: sockets (1) * "
         "cores (2) * threads (1) == maxcpus (2) < smp_cpus (4)"},
        {TYPE_T_PLAIN, "cpus=0",
         "Invalid CPU topology: CPU topology parameters must be greater than zero"},
        {TYPE_T_PLAIN, "cpus=4,threads=0",
         "Invalid CPU topology: CPU topology parameters must be greater than zero"},
        {TYPE_T_PLAIN, "cpus=-2",
         "Invalid CPU topology: CPU topology parameters must be greater than zero"},
        {TYPE_T_PLAIN, "dies=2", "dies > 1 not supported by this machine's CPU topology"},
        {TYPE_T_PLAIN, "modules=2,dies=2",
         "modules > 1 not supported by this machine's CPU topology"},
        {TYPE_T_PLAIN, "clusters=2", "clusters > 1 not supported by this machine's CPU topology"},
        {TYPE_T_PLAIN, "books=2", "books > 1 not supported by this machine's CPU topology"},
        {TYPE_T_PLAIN, "drawers=3", "drawers > 1 not supported by this machine's CPU topology"},
        {TYPE_T_SOCKETS, "cpus=1",
         "Invalid SMP CPUs 1. The min CPUs supported by machine 't-sockets' is 2"},
        {TYPE_T_PLAIN, "cpus=512",
         "Invalid SMP CPUs 512. The max CPUs supported by machine 't-plain' is 288"},
        // Products that overflow 32 bits must not wrap into a match.
        {TYPE_T_PLAIN, "sockets=65536,cores=65536,threads=1,maxcpus=1",
         "Invalid CPU topology: product of the hierarchy must match maxcpus: sockets (65536) * "
         "cores (65536) * threads (1) != maxcpus (1)"},
        {TYPE_T_PLAIN, "cpus=4294967296",
         "Invalid CPU topology: CPU topology parameters must not exceed 4294967295"},
        {TYPE_T_PLAIN, "cpus=abc", "Parameter 'smp.cpus' expects integer"},
    };
    for (const Case &c : cases) {
        Object *m = object_new(c.type);
        MachineState *ms = MACHINE(m);
        bool ok = set_opts(m, "smp", c.opts);
        if (c.message) {
            EXPECT_FALSE(ok) << c.opts;
            EXPECT_EQ(err_text(), c.message) << c.opts;
        } else {
            // err_text() is evaluated only when the expectation fails, since gtest skips the
            // streamed part on success.
            EXPECT_TRUE(ok) << c.opts << ": " << err_text();
            EXPECT_EQ(ms->smp.cpus, c.cpus) << c.opts;
            EXPECT_EQ(ms->smp.sockets, c.sockets) << c.opts;
            EXPECT_EQ(ms->smp.dies, c.dies) << c.opts;
            EXPECT_EQ(ms->smp.modules, c.modules) << c.opts;
            EXPECT_EQ(ms->smp.cores, c.cores) << c.opts;
            EXPECT_EQ(ms->smp.threads, c.threads) << c.opts;
            EXPECT_EQ(ms->smp.max_cpus, c.maxcpus) << c.opts;
        }
        object_unref(m);
    }
}

TEST_F(MachineTest, SmpReadsBackEveryCount)
{
    Object *m = object_new(TYPE_T_PLAIN);
    ASSERT_TRUE(set_opts(m, "smp", "cpus=4,sockets=2"));
    YObject *v = object_property_get_yobject(m, "smp", &error_abort);
    // d is v seen as a dictionary, not a second reference, so releasing v once is enough and d
    // must not be used afterwards.
    YDict *d = yobject_to_ydict(v);
    ASSERT_NE(d, nullptr);
    // The unsupported levels, such as dies and books, are reported too.
    EXPECT_EQ(ydict_size(d), 10u);
    EXPECT_EQ(ydict_get_int(d, "cores"), 2);
    // Neither value was given: cores is 4 / 2 = 2, and maxcpus takes the value of cpus.
    EXPECT_EQ(ydict_get_int(d, "maxcpus"), 4);
    yobject_unref(v);
    MachineState *ms = MACHINE(m);
    EXPECT_EQ(machine_topo_get_cores_per_socket(ms), 2u);
    EXPECT_EQ(machine_topo_get_threads_per_socket(ms), 2u);
    object_unref(m);
}

// Tries the property's own refusals first, then uses the accepted row to test the rule that an
// outer cache may not sit at a lower topology level than an inner one.
TEST_F(MachineTest, SmpCacheLevels)
{
    struct Case {
        const char *type;
        const char *json;
        const char *message;
    } cases[] = {
        {TYPE_T_PLAIN, "{'caches': [{'cache': 'l2', 'topology': 'core'}, {'cache': 'l3', 'topology': 'socket'}]}",
         nullptr},
        {TYPE_T_PLAIN, "{'caches': [{'cache': 'l2', 'topology': 'core'}, {'cache': 'l2', 'topology': 'core'}]}",
         "Invalid cache properties: l2. The cache properties are duplicated"},
        {TYPE_T_PLAIN, "{'caches': [{'cache': 'l1d', 'topology': 'thread'}]}",
         "thread level cache not supported by this machine"},
        {TYPE_T_PLAIN, "{'caches': [{'cache': 'l3', 'topology': 'die'}]}",
         "Invalid topology level: die. The topology level is not supported by this machine"},
        {TYPE_T_SOCKETS, "{'caches': [{'cache': 'l3', 'topology': 'socket'}]}",
         "l3 cache topology not supported by this machine"},
    };
    for (const Case &c : cases) {
        Object *m = object_new(c.type);
        // JSON that does not parse ends the process here, so broken test data cannot pass as an
        // expected refusal.
        YObject *val = yobject_from_json(c.json, &error_abort);
        bool ok = object_property_set_yobject(m, "smp-cache", val, &err);
        yobject_unref(val);
        if (c.message) {
            EXPECT_FALSE(ok) << c.json;
            EXPECT_EQ(err_text(), c.message);
        } else {
            EXPECT_TRUE(ok) << err_text();
            MachineState *ms = MACHINE(m);
            // Entry 2 is the l2 cache, and 1 is the core level it was given. Socket is 5 in the
            // same numbering, so the search at 5 finds the l3 cache and reports 3.
            EXPECT_EQ(machine_get_cache_topo_level(ms, 2), 1);
            int level = 0;
            EXPECT_TRUE(machine_find_lowest_level_cache_at_topo_level(ms, &level, 5));
            EXPECT_EQ(level, 3);
            EXPECT_FALSE(machine_defines_cache_at_topo_level(ms, 4));
            // Entries 0 and 1 are the L1 caches. Placed at core level, equal to L2, they pass:
            // only a strictly lower outer cache is refused.
            machine_set_cache_topo_level(ms, 0, 1);
            machine_set_cache_topo_level(ms, 1, 1);
            EXPECT_TRUE(machine_check_smp_cache(ms, &error_abort));
            machine_set_cache_topo_level(ms, 3, 0);
            EXPECT_FALSE(machine_check_smp_cache(ms, &err));
            EXPECT_EQ(err_text(), "Invalid smp cache topology. L3 cache topology level shouldn't "
                                  "be lower than L2 cache");
            // L1 at 5 is now above L2 at 1. L3 is still at 0 from the step before, so the message
            // also shows that L1 against L2 is tested ahead of L2 against L3.
            machine_set_cache_topo_level(ms, 0, 5);
            EXPECT_FALSE(machine_check_smp_cache(ms, &err));
            EXPECT_EQ(err_text(), "Invalid smp cache topology. L2 cache topology level shouldn't "
                                  "be lower than L1 cache");
        }
        object_unref(m);
    }
}

// An empty option keeps 128 MiB. size=1000 is rounded up to 8192 bytes, and the maximum follows
// it. A max-size equal to size is accepted with slots=0 but not with slots=2, as the slots would
// have no room to fill. The largest 64-bit size is refused, since rounding it up would wrap
// around.
TEST_F(MachineTest, MemorySizeOptions)
{
    struct Case {
        const char *opts;
        const char *message;
        uint64_t size, max, slots;
    } cases[] = {
        {"", nullptr, 128 << 20, 128 << 20, 0},
        {"size=1000", nullptr, 8192, 8192, 0},
        {"size=1G,max-size=1G,slots=0", nullptr, 1 << 30, 1 << 30, 0},
        {"size=1G,max-size=4G,slots=2", nullptr, 1 << 30, 4ull << 30, 2},
        {"size=1G,max-size=1G,slots=2",
         "invalid value of maxmem: memory slots were specified but maximum memory size "
         "(0x40000000) is equal to the initial memory size (0x40000000)"},
        {"size=2G,max-size=1G",
         "invalid value of maxmem: maximum memory size (0x40000000) must be at least the "
         "initial memory size (0x80000000)"},
        {"size=1G,slots=2", "slots specified but no max-size"},
        {"size=18446744073709551615", "memory size 0xffffffffffffffff is too large"},
    };
    for (const Case &c : cases) {
        Object *m = object_new(TYPE_T_PLAIN);
        MachineState *ms = MACHINE(m);
        bool ok = set_opts(m, "memory", c.opts);
        if (c.message) {
            EXPECT_FALSE(ok) << c.opts;
            EXPECT_EQ(err_text(), c.message);
            EXPECT_EQ(ms->ram_size, 128u << 20);  // nothing stored
        } else {
            EXPECT_TRUE(ok) << c.opts << ": " << err_text();
            EXPECT_EQ(ms->ram_size, c.size) << c.opts;
            EXPECT_EQ(ms->max_ram_size, c.max) << c.opts;
            EXPECT_EQ(ms->ram_slots, c.slots) << c.opts;
        }
        object_unref(m);
    }
}

TEST_F(MachineTest, OtherOptions)
{
    Object *m = object_new(TYPE_T_NVDIMM);
    MachineState *ms = MACHINE(m);
    EXPECT_STREQ(MACHINE_GET_CLASS(m)->name, "t-nvdimm");
    EXPECT_TRUE(object_property_parse(m, "mem-merge", "off", &error_abort));
    // These expectations fit a host without memory merging, where only switching it off succeeds.
    // For dump-guest-core below it is the other way round.
    EXPECT_FALSE(object_property_parse(m, "mem-merge", "on", &err));
    EXPECT_EQ(err_text(), "Memory merging is not supported on this host");
    EXPECT_TRUE(object_property_parse(m, "dump-guest-core", "on", &error_abort));
    EXPECT_FALSE(object_property_parse(m, "dump-guest-core", "off", &err));
    EXPECT_EQ(err_text(), "Dumping guest memory cannot be disabled on this host");
    EXPECT_TRUE(object_property_parse(m, "nvdimm-persistence", "cpu", &error_abort));
    EXPECT_EQ(ms->nvdimm_state->persistence, 3);
    EXPECT_FALSE(object_property_parse(m, "nvdimm-persistence", "disk", &err));
    EXPECT_EQ(err_text(), "-machine nvdimm-persistence=disk: unsupported option");
    // Runs after the refused disk value, so reading cpu here shows that the failure changed
    // nothing. The returned string belongs to the caller.
    char *s = object_property_get_str(m, "nvdimm-persistence", &error_abort);
    EXPECT_STREQ(s, "cpu");
    g_free(s);
    EXPECT_TRUE(object_property_parse(m, "usb", "on", &error_abort));
    EXPECT_TRUE(ms->usb);
    EXPECT_FALSE(ms->usb_disabled);
    EXPECT_TRUE(object_property_parse(m, "append", "console=ttyS0", &error_abort));
    EXPECT_STREQ(ms->kernel_cmdline, "console=ttyS0");
    // The deprecation notice goes to stderr and the failure to err, so capturing has to start
    // before the call.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(object_property_parse(m, "memory-encryption", "nosuch", &err));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "memory-encryption is deprecated, use confidential-guest-support instead"),
              std::string::npos);
    EXPECT_EQ(err_text(), "No such memory encryption object 'nosuch'");
    object_unref(m);

    Object *p = object_new(TYPE_T_PLAIN);
    EXPECT_STREQ(MACHINE(p)->boot_config->order, "cad");
    EXPECT_TRUE(set_opts(p, "boot", "order=nc,menu=on"));
    EXPECT_STREQ(MACHINE(p)->boot_config->order, "nc");
    EXPECT_EQ(object_property_find(p, "nvdimm"), nullptr);
    object_unref(p);
}

}  // namespace

namespace {

// At file scope because the callbacks are plain function pointers, and a lambda with a capture
// does not convert to one.
std::string notified;

TEST(MachineNotifierTest, InitDoneNotifiersRunInOrderAndLateOnesAtOnce)
{
    Notifier a = {}, b = {};
    a.notify = [](Notifier *, void *) { notified += "a"; };
    b.notify = [](Notifier *, void *) { notified += "b"; };
    yavo_add_machine_init_done_notifier(&a);
    yavo_add_machine_init_done_notifier(&b);
    yavo_remove_machine_init_done_notifier(&a);
    yavo_add_machine_init_done_notifier(&a);
    EXPECT_EQ(notified, "");
    // Both notifiers live on this stack frame, so they have to leave the global list before the
    // test returns.
    yavo_remove_machine_init_done_notifier(&a);
    yavo_remove_machine_init_done_notifier(&b);

    // Once the machine is ready a new notifier runs at once, exactly once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so advancing the phase does not touch other tests. The
    // pattern is anchored at both ends, so a second late-notified line would fail it.
    EXPECT_EXIT(
        {
            for (int p = PHASE_MACHINE_CREATED; p <= PHASE_MACHINE_READY; p++) {
                phase_advance((MachinePhase)p);
            }
            Notifier late = {};
            late.notify = [](Notifier *, void *) { fprintf(stderr, "late-notified\n"); };
            yavo_add_machine_init_done_notifier(&late);
            exit(0);
        },
        testing::ExitedWithCode(0), "^late-notified\n$");
}

}  // namespace
