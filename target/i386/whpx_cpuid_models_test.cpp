// Every named model the host can run, as its guest sees it: the model's
// CPUID table after filtering against what the hypervisor offers is given
// to a virtual processor, and a guest program reads the leaves back.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"
#include "target/i386/cpuid.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-state.h"
#include "target/i386/whpx_test_probe.h"
#include "target/i386/x86-cpu.h"
#include "util/test-paths.h"

namespace {

void hypervisor_cpuid(void *opaque, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    if (whv_failed(whv_get_supported_cpuid((WhvPartition *)opaque, leaf, subleaf, out))) {
        out[0] = out[1] = out[2] = out[3] = 0;
    }
}

struct Guest {
    WhvPartition *p = nullptr;
    uint8_t *ram = nullptr;
    static constexpr size_t kRamSize = 64 << 10;

    bool start(std::string *why)
    {
        if (whv_failed(whv_create_partition(&p))) {
            *why = "no partition";
            return false;
        }
        ram = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (whv_failed(whv_map_gpa_range(p, ram, 0, kRamSize,
                                         WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                             WhvMapGpaRangeFlagExecute)) ||
            whv_failed(whv_create_virtual_processor(p, 0))) {
            *why = "no guest memory or processor";
            return false;
        }
        std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/cpuid.bin", std::ios::binary);
        std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
        if (code.empty()) {
            *why = "cpuid.bin missing";
            return false;
        }
        memcpy(ram + 0x1000, code.data(), code.size());
        return true;
    }
    ~Guest()
    {
        if (p) whv_delete_partition(p);
        if (ram) munmap(ram, kRamSize);
    }
    // CPUID as the guest executes it in real mode.
    bool cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
    {
        WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags,
                                   WhvX64RegisterRax, WhvX64RegisterRcx};
        WhvRegisterValue vals[5] = {};
        vals[0].segment = {0, 0xffff, 0, 0x9b};
        vals[1].reg64 = 0x1000;
        vals[2].reg64 = 2;
        vals[3].reg64 = leaf;
        vals[4].reg64 = subleaf;
        if (whv_failed(whv_set_virtual_processor_registers(p, 0, names, 5, vals))) return false;
        WhvRunVpExitContext e;
        if (whv_failed(whv_run_virtual_processor(p, 0, &e)) ||
            e.exit_reason != WhvRunVpExitReasonX64Halt) {
            return false;
        }
        WhvRegisterName regs[] = {WhvX64RegisterRax, WhvX64RegisterRbx, WhvX64RegisterRcx,
                                  WhvX64RegisterRdx};
        WhvRegisterValue got[4];
        if (whv_failed(whv_get_virtual_processor_registers(p, 0, regs, 4, got))) return false;
        for (int i = 0; i < 4; i++) out[i] = (uint32_t)got[i].reg64;
        return true;
    }
};

TEST(WhpxCpuidModels, GuestSeesEachRunnableModelsFilteredTable)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    if (!whpx_test::host_applies_cpuid_table()) {
        GTEST_SKIP() << "the hypervisor answers CPUID itself and ignores the table it took";
    }
    x86_xsave_layout_standard();
    int runnable = 0, checked = 0;
    for (size_t i = 0; i < x86_model_count(); i++) {
        const X86ModelDefinition *def = x86_model_get(i);
        X86ModelValues mv;
        ASSERT_TRUE(x86_model_values(def, X86_CPU_VERSION_LATEST, &mv, nullptr)) << def->name;
        Guest g;
        std::string why;
        ASSERT_TRUE(g.start(&why)) << why;

        uint64_t supported[FEATURE_WORDS];
        x86_supported_words_from_cpuid(hypervisor_cpuid, g.p, supported);
        X86FeatureState fs {};
        memcpy(fs.features, mv.features, sizeof fs.features);
        // MSR words are not offered through CPUID; they do not decide here.
        for (int w = 0; w < FEATURE_WORDS; w++) {
            if (feature_word_info(w)->kind == FEAT_MSR) supported[w] = fs.features[w];
        }
        if (x86_cpu_filter_features_with(&fs, supported, nullptr)) continue;  // not on this host
        runnable++;

        auto cpu = std::make_unique<X86Vcpu>();
        X86CpuArchState &env = cpu->env;
        env.level = mv.min_level;
        env.xlevel = mv.min_xlevel;
        env.vendor1 = mv.vendor[0];
        env.vendor2 = mv.vendor[1];
        env.vendor3 = mv.vendor[2];
        env.version = mv.version;
        memcpy(env.model_id, mv.model_id, sizeof env.model_id);
        memcpy(env.features, fs.features, sizeof env.features);
        env.nr_threads = env.nr_cores = env.nr_modules = env.nr_dies = 1;
        cpu->phys_bits = cpu->guest_phys_bits = 40;
        cpu->legacy_cache = true;
        cpu->enable_l3_cache = true;

        testing::internal::CaptureStderr();
        bool taken = whpx_set_cpuid_from_record(g.p, 0, cpu.get());
        std::string err = testing::internal::GetCapturedStderr();
        if (!taken) GTEST_SKIP() << "the hypervisor refuses to take a CPUID table: " << err;

        const uint32_t leaves[][2] = {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {4, 3}, {7, 0},
                                      {0xd, 0}, {0xd, 1}, {0x80000000, 0}, {0x80000001, 0},
                                      {0x80000002, 0}, {0x80000004, 0}, {0x80000008, 0}};
        for (auto &l : leaves) {
            uint32_t got[4], want[4];
            ASSERT_TRUE(g.cpuid(l[0], l[1], got)) << def->name;
            cpu_x86_cpuid(cpu.get(), l[0], l[1], want);
            for (int r = 0; r < 4; r++) {
                EXPECT_EQ(got[r], want[r]) << def->name << std::hex << " leaf " << l[0] << "."
                                           << l[1] << " register " << r;
            }
        }
        checked++;
    }
    if (!runnable) GTEST_SKIP() << "no named model runs on this host";
    EXPECT_EQ(checked, runnable);
}

}  // namespace
