// CPUID as a guest reads it, for every named model this host can run: a
// guest program reads a list of leaves into RAM and each register must
// equal the model's table after filtering. Some hypervisors answer parts of
// CPUID themselves whatever table they were given (a paravirtual KVM
// answers leaf 7 and the extended-state leaf from the host, for example):
// those registers are found by giving the processor tables of marker values
// first, and are left out of the comparison with the reason printed.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-models.h"
#include "target/i386/cpuid.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-state.h"
#include "target/i386/x86-cpu.h"
#include "util/test-paths.h"

namespace {

struct Leaf {
    uint32_t leaf, subleaf;
    bool indexed;
};

const Leaf kLeaves[] = {
    {0, 0, false},          {1, 0, false},          {2, 0, false},          {4, 0, true},
    {4, 1, true},           {4, 2, true},           {4, 3, true},           {5, 0, false},
    {6, 0, false},          {7, 0, true},           {7, 1, true},           {0xd, 0, true},
    {0xd, 1, true},         {0xd, 2, true},         {0x80000000, 0, false}, {0x80000001, 0, false},
    {0x80000002, 0, false}, {0x80000003, 0, false}, {0x80000004, 0, false}, {0x80000005, 0, false},
    {0x80000006, 0, false}, {0x80000007, 0, false}, {0x80000008, 0, false},
};
constexpr size_t kCount = sizeof kLeaves / sizeof kLeaves[0];
const char *const kRegName[4] = {"eax", "ebx", "ecx", "edx"};

using Regs = std::array<uint32_t, 4>;

// One partition with one processor running cpuidtab.bin in real mode. The
// CPUID table can be given only before the processor first runs.
struct CpuidGuest {
    WhvPartition *p = nullptr;
    uint8_t *ram = nullptr;
    static constexpr size_t kRamSize = 64 << 10;

    ~CpuidGuest()
    {
        if (p) whv_delete_partition(p);
        if (ram && ram != MAP_FAILED) munmap(ram, kRamSize);
    }
    void start()
    {
        ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
        ram = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(ram, MAP_FAILED);
        ASSERT_EQ(whv_map_gpa_range(p, ram, 0, kRamSize,
                                    WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                        WhvMapGpaRangeFlagExecute),
                  WHV_S_OK);
        ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
        std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/cpuidtab.bin", std::ios::binary);
        std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
        ASSERT_FALSE(code.empty()) << "cpuidtab.bin missing";
        memcpy(ram + 0x1000, code.data(), code.size());
    }
    // Runs the guest over LEAVES; OUT gets what it stored.
    void read(const std::vector<Leaf> &leaves, std::vector<Regs> *out)
    {
        uint32_t n = (uint32_t)leaves.size();
        memcpy(ram + 0x2000, &n, 4);
        for (uint32_t i = 0; i < n; i++) {
            memcpy(ram + 0x2004 + 8 * i, &leaves[i].leaf, 4);
            memcpy(ram + 0x2008 + 8 * i, &leaves[i].subleaf, 4);
        }
        WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags};
        WhvRegisterValue vals[3] = {};
        vals[0].segment = {0, 0xffff, 0, 0x9b};
        vals[1].reg64 = 0x1000;
        vals[2].reg64 = 2;
        ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 3, vals), WHV_S_OK);
        WhvRunVpExitContext e;
        ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt);
        out->resize(n);
        for (uint32_t i = 0; i < n; i++) memcpy((*out)[i].data(), ram + 0x3000 + 16 * i, 16);
    }
};

// A table of marker values for every listed leaf. Kept sane where KVM checks
// the table: the maximum leaves (so that every listed leaf is in range), the
// address widths and the extended-state components (x87 and SSE only).
std::vector<WhvCpuidEntry> marker_table(uint32_t salt)
{
    std::vector<WhvCpuidEntry> t;
    for (const Leaf &l : kLeaves) {
        uint32_t tag = salt ^ ((l.leaf & 0xffff) << 8) ^ l.subleaf;
        WhvCpuidEntry e{l.leaf, l.subleaf, 0x1a000000 ^ tag, 0x2b000000 ^ tag,
                        0x3c000000 ^ tag,  0x4d000000 ^ tag, l.indexed};
        if (l.leaf == 0) e.eax = 0xd;
        if (l.leaf == 0x80000000) e.eax = 0x80000008;
        if (l.leaf == 0x80000008) e.eax = 0x3028;
        if (l.leaf == 0xd && l.subleaf == 0) {
            e.eax = 3;
            e.edx = 0;
        }
        if (l.leaf == 0xd && l.subleaf == 1) e.ecx = e.edx = 0;
        t.push_back(e);
    }
    return t;
}

// overridden[i][r]: the guest does not see register r of leaf i as given.
void find_overrides(bool overridden[kCount][4], bool *table_taken)
{
    memset(overridden, 0, sizeof(bool) * kCount * 4);
    *table_taken = true;
    const std::vector<Leaf> leaves(std::begin(kLeaves), std::end(kLeaves));
    for (uint32_t salt : {0x00000000u, 0x00a5a5a5u}) {
        std::vector<WhvCpuidEntry> table = marker_table(salt);
        CpuidGuest g;
        ASSERT_NO_FATAL_FAILURE(g.start());
        if (whv_failed(whv_set_virtual_processor_cpuid(g.p, 0, table.data(), (uint32_t)table.size()))) {
            *table_taken = false;
            return;
        }
        std::vector<Regs> got;
        ASSERT_NO_FATAL_FAILURE(g.read(leaves, &got));
        for (size_t i = 0; i < kCount; i++) {
            const uint32_t want[4] = {table[i].eax, table[i].ebx, table[i].ecx, table[i].edx};
            for (int r = 0; r < 4; r++) overridden[i][r] |= got[i][r] != want[r];
        }
    }
}

// Whether the CPUID register of feature word W is one the hypervisor
// answers itself.
bool word_answered_by_hypervisor(int w, const bool overridden[kCount][4])
{
    const FeatureWordInfo *f = feature_word_info(w);
    if (f->kind == FEAT_MSR) return false;
    static const int kSlot[] = {[R_EAX] = 0, [R_ECX] = 2, [R_EDX] = 3, [R_EBX] = 1};
    for (size_t i = 0; i < kCount; i++) {
        if (kLeaves[i].leaf == f->cpuid.eax &&
            kLeaves[i].subleaf == (f->cpuid.needs_ecx ? f->cpuid.ecx : 0)) {
            return overridden[i][kSlot[f->cpuid.reg]];
        }
    }
    return false;
}

void hypervisor_cpuid(void *opaque, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    if (whv_failed(whv_get_supported_cpuid((WhvPartition *)opaque, leaf, subleaf, out))) {
        out[0] = out[1] = out[2] = out[3] = 0;
    }
}

class WhpxCpuidGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *reason = nullptr;
        if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    }
};

// The marker tables themselves: every register the hypervisor leaves alone
// must reach the guest exactly, and the probe must find a table at all.
TEST_F(WhpxCpuidGuest, MarkerTablesReachTheGuestOutsideTheHypervisorsOwnRegisters)
{
    bool overridden[kCount][4];
    bool taken;
    ASSERT_NO_FATAL_FAILURE(find_overrides(overridden, &taken));
    if (!taken) GTEST_SKIP() << "the hypervisor refuses a CPUID table";
    int own = 0;
    std::ostringstream list;
    for (size_t i = 0; i < kCount; i++) {
        for (int r = 0; r < 4; r++) {
            if (!overridden[i][r]) continue;
            own++;
            list << std::hex << " " << kLeaves[i].leaf << "." << kLeaves[i].subleaf << "."
                 << kRegName[r];
        }
    }
    std::cout << "registers the hypervisor answers itself:" << (own ? list.str() : " none")
              << "\n";
    RecordProperty("hypervisor_answers", own ? list.str() : "none");
    // The vendor and the maximum leaves come from the table on any host
    // that takes one: without them no model could be presented.
    for (int r = 0; r < 4; r++) {
        EXPECT_FALSE(overridden[0][r]) << "leaf 0 " << kRegName[r];
        EXPECT_FALSE(overridden[14][r]) << "leaf 0x80000000 " << kRegName[r];
    }
    EXPECT_LT(own, (int)(kCount * 4) / 2) << "the hypervisor ignores most of the table";
}

// Whether the hypervisor puts its own extended-state leaf (0xD) in place
// of a table whose leaf 0xD is all zero, as a model without XSAVE has it.
// A paravirtual KVM that answers leaf 1 ECX from the host (XSAVE set
// there) does: its guests then see the host's components whatever the
// table says, and nothing in the table can change that.
// REPLACED[i][r] tells it per register of the listed leaves.
void zero_xsave_leaf_replaced(bool replaced[kCount][4])
{
    memset(replaced, 0, sizeof(bool) * kCount * 4);
    std::vector<WhvCpuidEntry> table = marker_table(0);
    for (WhvCpuidEntry &e : table) {
        if (e.function == 0xd) e.eax = e.ebx = e.ecx = e.edx = 0;
    }
    CpuidGuest g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    if (whv_failed(whv_set_virtual_processor_cpuid(g.p, 0, table.data(), (uint32_t)table.size()))) return;
    std::vector<Leaf> leaves;
    std::vector<size_t> index;
    for (size_t i = 0; i < kCount; i++) {
        if (kLeaves[i].leaf == 0xd) {
            leaves.push_back(kLeaves[i]);
            index.push_back(i);
        }
    }
    std::vector<Regs> got;
    ASSERT_NO_FATAL_FAILURE(g.read(leaves, &got));
    for (size_t k = 0; k < got.size(); k++) {
        for (int r = 0; r < 4; r++) replaced[index[k]][r] = got[k][r] != 0;
    }
}

// Compares the registers of the listed leaves that fall in each model's
// range, for every model this host can run.
void check_runnable_models(bool (*selected)(const Leaf &))
{
    bool overridden[kCount][4];
    bool taken;
    ASSERT_NO_FATAL_FAILURE(find_overrides(overridden, &taken));
    if (!taken) GTEST_SKIP() << "the hypervisor refuses a CPUID table";
    bool xsave_replaced[kCount][4];
    ASSERT_NO_FATAL_FAILURE(zero_xsave_leaf_replaced(xsave_replaced));
    int xsave_left_out = 0;
    x86_xsave_layout_standard();
    int runnable = 0, compared = 0, skipped = 0;
    for (size_t m = 0; m < x86_model_count(); m++) {
        const X86ModelDefinition *def = x86_model_get(m);
        X86ModelValues mv;
        ASSERT_TRUE(x86_model_values(def, X86_CPU_VERSION_LATEST, &mv, nullptr)) << def->name;
        CpuidGuest g;
        ASSERT_NO_FATAL_FAILURE(g.start());

        uint64_t supported[FEATURE_WORDS];
        x86_supported_words_from_cpuid(hypervisor_cpuid, g.p, supported);
        X86FeatureState fs{};
        memcpy(fs.features, mv.features, sizeof fs.features);
        // MSR words are not offered through CPUID; they do not decide here.
        for (int w = 0; w < FEATURE_WORDS; w++) {
            if (feature_word_info(w)->kind == FEAT_MSR) supported[w] = fs.features[w];
        }
        // Nor do the registers the hypervisor answers itself: the guest
        // sees the hypervisor's bits there whatever the table says (a
        // paravirtual KVM offers almost nothing in leaf 1 ECX as
        // "supported" and then answers it from the host).
        for (int w = 0; w < FEATURE_WORDS; w++) {
            if (word_answered_by_hypervisor(w, overridden)) supported[w] = fs.features[w];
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
        bool set = whpx_set_cpuid_from_record(g.p, 0, cpu.get());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(set) << def->name << ": " << err;

        // The leaves within the model's range.
        std::vector<Leaf> leaves;
        std::vector<size_t> index;
        for (size_t i = 0; i < kCount; i++) {
            uint32_t l = kLeaves[i].leaf;
            if (selected(kLeaves[i]) && (l < 0x80000000 ? l <= env.level : l <= env.xlevel)) {
                leaves.push_back(kLeaves[i]);
                index.push_back(i);
            }
        }
        std::vector<Regs> got;
        ASSERT_NO_FATAL_FAILURE(g.read(leaves, &got));
        for (size_t k = 0; k < leaves.size(); k++) {
            uint32_t want[4];
            cpu_x86_cpuid(cpu.get(), leaves[k].leaf, leaves[k].subleaf, want);
            // A zero leaf 0xD (no XSAVE) that the hypervisor fills in
            // itself is the host's answer, not the table's.
            bool zero_leaf = !want[0] && !want[1] && !want[2] && !want[3];
            for (int r = 0; r < 4; r++) {
                if (overridden[index[k]][r]) {
                    skipped++;
                    continue;
                }
                if (leaves[k].leaf == 0xd && zero_leaf && xsave_replaced[index[k]][r]) {
                    xsave_left_out++;
                    continue;
                }
                compared++;
                EXPECT_EQ(got[k][r], want[r])
                    << def->name << std::hex << " leaf " << leaves[k].leaf << "."
                    << leaves[k].subleaf << " " << kRegName[r];
            }
        }
    }
    if (!runnable) GTEST_SKIP() << "no named model runs on this host";
    std::cout << runnable << " models run here; " << compared << " registers compared, "
              << skipped << " left out because the hypervisor answers them itself\n";
    if (xsave_left_out) {
        std::cout << xsave_left_out << " registers of leaf 0xD left out: this hypervisor answers a zero "
                  << "leaf 0xD (a model without XSAVE) with the host's extended state, whatever the table holds\n";
    }
    EXPECT_GT(compared, 0);
}

bool is_cache_subleaf(const Leaf &l)
{
    return l.leaf == 4 && l.subleaf > 0;
}

TEST_F(WhpxCpuidGuest, EachRunnableModelSeesItsFilteredTable)
{
    check_runnable_models([](const Leaf &l) { return !is_cache_subleaf(l); });
}

// Leaf 4 past subleaf 0 (the L1 instruction, L2 and L3 caches): the table
// the accelerator gives the processor must carry every indexed subleaf, or
// the guest sees the L1 data cache for each of them.
TEST_F(WhpxCpuidGuest, EachRunnableModelSeesItsCacheSubleaves)
{
    check_runnable_models(is_cache_subleaf);
}

}  // namespace
