// Realize and reset of the x86 vCPU: expansion, levels, the physical
// address width, machine checks, the power-on registers, and the CPUID a
// model shows under the hypervisor after filtering.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "accel/accel.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "migration/savevm.h"
#include "target/i386/cpu-model.h"
#include "system/memory.h"
#include "target/i386/cpu-expand.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"
#include "target/i386/cpuid.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

struct X86CpuRealize : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        test_machine_tree();
        bql_lock();
    }
    void TearDown() override { bql_unlock(); }

    // Ends a vCPU as unplug does: realize attached it to the machine, so
    // it is unparented (unrealizing it and its local APIC, whose saved
    // state the next vCPU with the same APIC ID registers again), then
    // the test's own reference goes.
    static void destroy(Object *obj)
    {
        object_unparent(obj);
        object_unref(obj);
    }

    // A vCPU of `model` with `props` ("name=value" pairs) set; null with
    // the realize error in `error` when realize fails.
    Object *realize(const char *model, std::initializer_list<std::pair<const char *, const char *>> props,
                    std::string *error = nullptr, bool set_apic_id = true)
    {
        ObjectClass *oc = x86_cpu_class_by_name(model);
        EXPECT_NE(oc, nullptr) << model;
        if (!oc) return nullptr;
        Object *obj = object_new(object_class_get_name(oc));
        if (set_apic_id) object_property_parse(obj, "apic-id", "0", &error_abort);
        for (const auto &p : props) object_property_parse(obj, p.first, p.second, &error_abort);
        Error *err = NULL;
        if (!ydev_realize(DEVICE(obj), NULL, &err)) {
            if (error) *error = error_get_pretty(err);
            else ADD_FAILURE() << model << ": " << error_get_pretty(err);
            error_free(err);
            destroy(obj);
            return nullptr;
        }
        return obj;
    }
};

TEST_F(X86CpuRealize, NamedModelTakesLevelsAndPowerOnState)
{
    Object *obj = realize("Haswell", {});
    ASSERT_NE(obj, nullptr);
    X86Vcpu *cpu = X86_CPU(obj);
    X86CpuArchState *env = &cpu->env;
    EXPECT_EQ(env->level, 0xDu);
    EXPECT_EQ(env->xlevel, 0x80000008u);
    EXPECT_EQ(env->level_func7, 0u);
    // Without an accelerator nothing is filtered; a partition another test
    // of this process set up filters only what the hypervisor lacks.
    uint64_t sup[FEATURE_WORDS];
    x86_cpu_get_supported_words(cpu, sup);
    for (int w = 0; w < FEATURE_WORDS; w++) {
        EXPECT_EQ(cpu->filtered_features[w] & sup[w], 0u) << "word " << w;
        EXPECT_EQ(env->features[w] & ~sup[w], 0u) << "word " << w;
    }
    EXPECT_EQ(cpu->phys_bits, 40u);
    EXPECT_EQ(cpu->guest_phys_bits, 0u);
    EXPECT_EQ(cpu->ucode_rev, 0x100000000ull);
    EXPECT_EQ(cpu->mcg_cap, 0x0100010Aull);
    EXPECT_EQ(cpu->mcg_ctl, ~0ull);
    // XSAVE components follow the flags: x87, SSE and AVX.
    EXPECT_EQ(env->features[21], 0x7u);

    EXPECT_EQ(env->segs[R_CS].selector, 0xF000u);
    EXPECT_EQ(env->segs[R_CS].base, 0xFFFF0000u);
    EXPECT_EQ(env->segs[R_SS].flags, 0x9300u);
    EXPECT_EQ(env->eip, 0xFFF0u);
    EXPECT_EQ(env->eflags, 2u);
    EXPECT_EQ(env->regs[R_EDX], env->version);
    EXPECT_EQ(env->cr[0], 0x60000010u);
    EXPECT_EQ(env->dr[6], 0xFFFF0FF0u);
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(env->fpuc, 0x37Fu);
    EXPECT_EQ(env->mxcsr, 0x1F80u);
    EXPECT_EQ(env->pat, 0x0007040600070406ull);
    EXPECT_EQ(env->xcr0, 1u);
    // Firmware relocates SMRAM from the default base with its first SMI.
    EXPECT_EQ(env->smbase, 0x30000u);
    EXPECT_EQ(env->msr_smi_count, 0u);

    // A reset brings the registers back and keeps the model; a vCPU reset
    // inside SMM after relocation leaves SMM and gets the default base back.
    env->eip = 0x1234;
    env->regs[R_EAX] = 7;
    env->cr[0] = 0x80000011;
    env->smbase = 0xA0000;
    env->msr_smi_count = 3;
    env->hflags |= HF_SMM_MASK;
    env->hflags2 |= HF2_NMI_MASK | HF2_SMM_INSIDE_NMI_MASK;
    uint64_t word1 = env->features[1];
    cpu_reset(CPU(obj));
    EXPECT_EQ(env->eip, 0xFFF0u);
    EXPECT_EQ(env->regs[R_EAX], 0u);
    EXPECT_EQ(env->cr[0], 0x60000010u);
    EXPECT_EQ(env->smbase, 0x30000u);
    EXPECT_EQ(env->msr_smi_count, 0u);
    EXPECT_EQ(env->hflags & HF_SMM_MASK, 0u);
    EXPECT_EQ(env->hflags2 & (HF2_NMI_MASK | HF2_SMM_INSIDE_NMI_MASK), 0u);
    EXPECT_EQ(env->features[1], word1);
    destroy(obj);
}

TEST_F(X86CpuRealize, PlusMinusAndAutomaticLevels)
{
    Object *obj = realize("yavo64", {{"avx512f", "on"}, {"lm", "off"}, {"level", "0x10"}});
    ASSERT_NE(obj, nullptr);
    X86Vcpu *cpu = X86_CPU(obj);
    // On unless the accelerator in use lacks it.
    uint64_t sup[FEATURE_WORDS];
    x86_cpu_get_supported_words(cpu, sup);
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup("avx512f", &w, &m));
    EXPECT_EQ(object_property_get_bool(obj, "avx512f", &error_abort), (sup[w] & m) != 0);
    EXPECT_EQ(cpu->env.level, 0x10u);
    EXPECT_EQ(cpu->env.level_func7, 0u);
    EXPECT_EQ(cpu->env.xlevel, 0x8000000Au);
    EXPECT_EQ(cpu->phys_bits, 36u);  // 32-bit with PAE
    // AMD processors mirror the leaf 1 EDX bits into the extended word.
    EXPECT_EQ(cpu->env.features[6] & 0x0183F3FFull, cpu->env.features[0] & 0x0183F3FFull);
    EXPECT_EQ(cpu->ucode_rev, 0x01000065u);
    destroy(obj);
}

struct RealizeError {
    const char *model;
    std::initializer_list<std::pair<const char *, const char *>> props;
    bool apic_id;
    const char *error;
};

TEST_F(X86CpuRealize, InvalidSettingsAreRefused)
{
    const RealizeError cases[] = {
        {"yavo64", {}, false, "apic-id property was not initialized properly"},
        {"yavo64", {{"phys-bits", "20"}}, true, "phys-bits should be at least 32 (but is 20)"},
        {"yavo64", {{"guest-phys-bits", "48"}}, true,
         "guest-phys-bits should be between 32 and 40  (but is 48)"},
        {"486", {{"phys-bits", "36"}}, true, "phys-bits is not user-configurable in 32 bit"},
        {"486", {{"guest-phys-bits", "32"}}, true, "guest-phys-bits is not user-configurable in 32 bit"},
        {"yavo64", {{"legacy-cache", "off"}}, true, "CPU model 'yavo64' doesn't support legacy-cache=off"},
        {"yavo64", {{"lbr-fmt", "0x40"}}, true, nullptr},
    };
    for (const RealizeError &c : cases) {
        SCOPED_TRACE(c.model);
        ObjectClass *oc = x86_cpu_class_by_name(c.model);
        Object *obj = object_new(object_class_get_name(oc));
        if (c.apic_id) object_property_parse(obj, "apic-id", "0", &error_abort);
        Error *err = NULL;
        bool set = true;
        for (const auto &p : c.props) set = set && object_property_parse(obj, p.first, p.second, &err);
        if (set) {
            EXPECT_FALSE(ydev_realize(DEVICE(obj), NULL, &err));
        }
        ASSERT_NE(err, nullptr);
        if (c.error) {
            EXPECT_STREQ(error_get_pretty(err), c.error);
        }
        error_free(err);
        destroy(obj);
    }
    Object *obj = realize("486", {});
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(X86_CPU(obj)->phys_bits, 32u);
    EXPECT_EQ(X86_CPU(obj)->mcg_cap, 0u);  // family 4: no machine checks
    destroy(obj);
}

// Starts the hypervisor accelerator once; false with a reason when the
// host has none.
bool start_hypervisor(std::string *reason)
{
    const char *why = nullptr;
    if (whv_failed(whv_probe(&why))) {
        *reason = std::string("hypervisor unavailable: ") + (why ? why : "");
        return false;
    }
    if (whpx_partition()) return true;
    if (!get_system_memory()) machine_memory_init();
    Object *accel = object_new(TYPE_WHPX_ACCEL);
    auto *ac = (AcceleratorClass *)object_get_class(accel);
    if (ac->init_machine((Accelerator *)accel, nullptr) != 0 || !whpx_partition()) {
        *reason = "the hypervisor partition could not be created";
        return false;
    }
    return true;
}

// Leaf 1 ECX/EDX and leaf 7 EBX/ECX/EDX as a model shows them after
// filtering against what the hypervisor offers.
TEST_F(X86CpuRealize, EveryNamedModelShowsItsFilteredFeaturesUnderTheHypervisor)
{
    std::string reason;
    if (!start_hypervisor(&reason)) GTEST_SKIP() << reason;
    uint64_t supported[48];
    x86_cpu_get_supported_words(nullptr, supported);
    if (!supported[0]) GTEST_SKIP() << "the hypervisor refuses the supported-CPUID query";

    for (size_t i = 0; i < x86_model_count(); i++) {
        const X86ModelDefinition *d = x86_model_get(i);
        char *name = x86_model_versioned_name(d, x86_model_latest_version(d));
        SCOPED_TRACE(name);
        X86ModelValues mv;
        ASSERT_TRUE(x86_model_values(d, X86_CPU_VERSION_LATEST, &mv, &error_abort));
        Object *obj = realize(name, {{"check", "off"}});
        g_free(name);
        ASSERT_NE(obj, nullptr);
        X86Vcpu *cpu = X86_CPU(obj);
        uint64_t sup[48];
        x86_cpu_get_supported_words(cpu, sup);
        // Words 0 (1 EDX), 1 (1 ECX), 2 (7.0 EBX), 3 (7.0 ECX), 4 (7.0 EDX).
        struct {
            int word;
            uint32_t leaf, reg;
        } regs[] = {{0, 1, 3}, {1, 1, 2}, {2, 7, 1}, {3, 7, 2}, {4, 7, 3}};
        for (const auto &r : regs) {
            uint64_t expected = mv.features[r.word] & sup[r.word];
            // Dependencies may take away more; never add.
            EXPECT_EQ(cpu->env.features[r.word] & ~expected, 0u) << "word " << r.word;
            EXPECT_EQ(cpu->filtered_features[r.word], mv.features[r.word] & ~sup[r.word])
                << "word " << r.word;
            if (cpu->env.level >= r.leaf) {
                uint32_t out[4];
                cpu_x86_cpuid(cpu, r.leaf, 0, out);
                uint32_t mask = r.word == 1 ? ~(1u << 27 | 1u << 9) : ~0u;  // OSXSAVE, APIC follow state
                if (r.word == 0) mask = ~(1u << 9 | 1u << 28);              // APIC, HT follow the machine
                EXPECT_EQ(out[r.reg] & mask, (uint32_t)cpu->env.features[r.word] & mask)
                    << "leaf " << r.leaf << " word " << r.word;
            }
        }
        destroy(obj);
    }
}

// A machine that translates filters against the translator's words even
// when the process also holds a hypervisor partition.
TEST_F(X86CpuRealize, TranslatingMachineIgnoresTheHypervisorPartition)
{
    std::string reason;
    if (!start_hypervisor(&reason)) GTEST_SKIP() << reason;
    AcceleratorClass *ac = accel_find("tcg");
    ASSERT_NE(ac, nullptr);
    Object *accel = object_new(object_class_get_name((ObjectClass *)ac));
    MachineState machine{};
    machine.accelerator = accel;
    MachineState *saved = current_machine;
    current_machine = &machine;
    uint64_t sup[FEATURE_WORDS];
    x86_cpu_get_supported_words(nullptr, sup);
    current_machine = saved;
    object_unref(accel);
    int sgx_word, sgxlc_word;
    uint64_t sgx, sgxlc;
    ASSERT_TRUE(x86_feature_lookup("sgx", &sgx_word, &sgx));
    ASSERT_TRUE(x86_feature_lookup("sgxlc", &sgxlc_word, &sgxlc));
    for (int w = 0; w < FEATURE_WORDS; w++) {
        uint64_t expected = feature_word_info(w)->tcg_features;
        if (w == sgx_word) expected &= ~sgx;
        if (w == sgxlc_word) expected &= ~sgxlc;
        EXPECT_EQ(sup[w], expected) << "word " << w;
    }
}

TEST_F(X86CpuRealize, MaxTakesEverySupportedFeature)
{
    std::string reason;
    if (!start_hypervisor(&reason)) GTEST_SKIP() << reason;
    uint64_t supported[48];
    x86_cpu_get_supported_words(nullptr, supported);
    if (!supported[0]) GTEST_SKIP() << "the hypervisor refuses the supported-CPUID query";
    for (const char *model : {"max", "host"}) {
        SCOPED_TRACE(model);
        Object *obj = realize(model, {{"avx", "off"}});
        ASSERT_NE(obj, nullptr);
        X86Vcpu *cpu = X86_CPU(obj);
        uint64_t sup[48];
        x86_cpu_get_supported_words(cpu, sup);
        int w;
        uint64_t m;
        ASSERT_TRUE(x86_feature_lookup("avx", &w, &m));
        EXPECT_EQ(cpu->env.features[w] & m, 0u) << "an explicit off stays off";
        ASSERT_TRUE(x86_feature_lookup("sse2", &w, &m));
        EXPECT_EQ(cpu->env.features[w] & m, sup[w] & m);
        for (int i = 0; i < 48; i++) EXPECT_EQ(cpu->filtered_features[i], 0u) << "word " << i;
        destroy(obj);
    }
}

}  // namespace

namespace {

// "-cpu" as the command line gives it: the model selects the class, the
// options become global properties and the plus/minus lists.
TEST_F(X86CpuRealize, CpuOptionSelectsTheModelAndItsFeatures)
{
    x86_cpu_featurestr_reset();
    cpu_reset_parsed_features_for_test();
    ydev_prop_reset_globals();
    const char *type = parse_cpu_option("Haswell-noTSX,+avx512f,-avx2,stepping=2");
    EXPECT_STREQ(type, "Haswell-noTSX-x86_64-cpu");
    Object *obj = object_new(type);
    object_property_parse(obj, "apic-id", "0", &error_abort);
    EXPECT_EQ(object_property_get_uint(obj, "stepping", &error_abort), 2u);
    Error *err = NULL;
    ASSERT_TRUE(ydev_realize(DEVICE(obj), NULL, &err)) << error_get_pretty(err);
    // Asked for: on, unless the accelerator in use lacks it.
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup("avx512f", &w, &m));
    EXPECT_TRUE(object_property_get_bool(obj, "avx512f", &error_abort) ||
                (X86_CPU(obj)->filtered_features[w] & m));
    EXPECT_FALSE(object_property_get_bool(obj, "avx2", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "hle", &error_abort));
    EXPECT_EQ(CPU(obj)->cc->get_arch_id(CPU(obj)), 0);
    destroy(obj);
    x86_cpu_featurestr_reset();
    ydev_prop_reset_globals();
}

TEST_F(X86CpuRealize, UnknownFlagInThePlusListFailsRealize)
{
    x86_cpu_featurestr_reset();
    ASSERT_TRUE(x86_cpu_parse_featurestr("yavo64-x86_64-cpu", "+nosuchflag", nullptr));
    Object *obj = object_new("yavo64-x86_64-cpu");
    object_property_parse(obj, "apic-id", "0", &error_abort);
    Error *err = NULL;
    EXPECT_FALSE(ydev_realize(DEVICE(obj), NULL, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("nosuchflag"), std::string::npos)
        << error_get_pretty(err);
    error_free(err);
    destroy(obj);
    x86_cpu_featurestr_reset();
}

TEST_F(X86CpuRealize, UnknownModelIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse_cpu_option("nomodel,+avx"), testing::ExitedWithCode(1),
                "unable to find CPU model 'nomodel'");
}

}  // namespace

namespace {

// An unplugged vCPU takes the saved state of its local APIC with it: a
// vCPU plugged again with the same APIC ID registers it anew (a second
// registration would end the process).
TEST_F(X86CpuRealize, UnpluggedVcpuCanBePluggedAgain)
{
    // Vcpus of other tests that live as long as the process have other IDs.
    int before = calculate_new_instance_id("apic");
    for (int round = 0; round < 2; round++) {
        Object *obj = realize("yavo64", {});
        ASSERT_NE(obj, nullptr);
        ASSERT_NE(X86_CPU(obj)->apic_state, nullptr);
        EXPECT_EQ(calculate_new_instance_id("apic"), std::max(before, 1)) << "round " << round;
        destroy(obj);
        EXPECT_EQ(calculate_new_instance_id("apic"), before) << "round " << round;
    }
}

TEST_F(X86CpuRealize, MachineResetResetsTheVcpuUntilUnrealized)
{
    Object *obj = realize("yavo64", {});
    ASSERT_NE(obj, nullptr);
    X86CpuArchState *env = &X86_CPU(obj)->env;
    env->eip = 0x1234;
    yavo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(env->eip, 0xFFF0u);
    EXPECT_EQ(env->hflags2 & (HF2_GIF_MASK | HF2_VGIF_MASK), HF2_GIF_MASK | HF2_VGIF_MASK);
    EXPECT_EQ(env->a20_mask, ~0ull);

    ydev_unrealize(DEVICE(obj));
    env->eip = 0x1234;
    yavo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(env->eip, 0x1234u);
    destroy(obj);
}

}  // namespace

namespace {

// A new vCPU fixes where the extended-state components lie, whatever an
// earlier one (or nothing) left in the table: leaf 0xD and XSAVE agree.
TEST_F(X86CpuRealize, NewVcpuFixesTheExtendedStateLayout)
{
    for (int i = 0; i < XSAVE_COMPONENTS; i++) {
        x86_ext_save_areas[i].offset = 0;
    }
    Object *obj = realize("max", {});
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(x86_ext_save_areas[2].offset, 576u);   // AVX
    EXPECT_EQ(x86_ext_save_areas[3].offset, 960u);   // MPX bound registers
    EXPECT_EQ(x86_ext_save_areas[9].offset, 2688u);  // PKRU
    uint32_t r[4];
    cpu_x86_cpuid(X86_CPU(obj), 0xD, 2, r);
    EXPECT_EQ(r[1], 576u);
    destroy(obj);
}

}  // namespace
