// CPUID leaves computed from a vCPU record.
#include "target/i386/cpuid.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "target/i386/cpu-caches.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/x86-cpu.h"

namespace {

// ORs the named bit into whichever feature word the lookup reports, so it can add features but not
// clear them. ASSERT_TRUE returns from this helper alone: an unknown name marks the test as
// failed, yet the caller goes on with the bit unset.
void set(X86CpuArchState *env, const char *name)
{
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup(name, &w, &m)) << name;
    env->features[w] |= m;
}

// Returns a fresh record by value, so each test changes its own copy. Fields not assigned here are
// zero from the value initialization, among them the CR4 word and the cache switches, and tests
// rely on that.
X86Vcpu model(const char *vendor)
{
    X86Vcpu cpu{};
    X86CpuArchState &env = cpu.env;
    env.level = 7;
    env.xlevel = 0x80000008;
    env.level_func7 = 0;
    uint32_t v[3];
    x86_cpu_vendor_set(v, vendor, nullptr);
    env.vendor1 = v[0];
    env.vendor2 = v[1];
    env.vendor3 = v[2];
    x86_cpu_version_set_family(&env.version, 6, nullptr);
    x86_cpu_version_set_model(&env.version, 0x5b, nullptr);
    x86_cpu_model_id_set(env.model_id, "Orvik Test Processor");
    for (const char *f : {"fpu", "sse2", "xsave", "avx", "lm", "nx", "syscall", "avx2", "pku"}) {
        set(&env, f);
    }
    cpu.apic_id = 3;
    env.nr_threads = env.nr_cores = env.nr_modules = env.nr_dies = 1;
    cpu.phys_bits = 40;
    cpu.guest_phys_bits = 40;
    return cpu;
}

TEST(Cpuid, BitsForCounts)
{
    // Each pair is a count and its width. Counts that are not powers of two round up: 5 items need
    // ids 0 to 4, hence 3 bits, the same as 8 items.
    const uint32_t cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {256, 8}};
    for (auto &c : cases) EXPECT_EQ(cpuid_bits_for(c[0]), c[1]) << c[0];
}

TEST(Cpuid, BasicAndExtendedLeavesCarryTheModel)
{
    X86Vcpu cpu = model("GenuineIntel");
    X86CpuArchState &env = cpu.env;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 0, 0, r);
    EXPECT_EQ(r[0], 7u);
    // The vendor string runs through EBX, EDX, ECX, so r[3] is checked before r[2]. The first
    // character is in the low byte: 0x47 at the bottom of 0x756e6547 is "G".
    EXPECT_EQ(r[1], 0x756e6547u);  // "Genu"
    EXPECT_EQ(r[3], 0x49656e69u);  // "ineI"
    EXPECT_EQ(r[2], 0x6c65746eu);  // "ntel"

    cpu_x86_cpuid(&cpu, 1, 0, r);
    EXPECT_EQ(r[0], env.version);
    // The APIC id 3 fills bits 31-24, and 0x800 is the CLFLUSH size of 8 units of 8 bytes, 64 in
    // all. The thread count in bits 23-16 stays 0 for a single thread.
    EXPECT_EQ(r[1], 3u << 24 | 0x800);
    EXPECT_EQ(r[3], (uint32_t)env.features[0]);
    EXPECT_EQ(r[2] & (1u << 27), 0u);  // OSXSAVE follows CR4
    // CR4 bits 18 (OSXSAVE) and 22 (PKE) are set together, so the next two queries each see one of
    // them. Leaf 1 has to be asked again because r still holds the earlier answer.
    env.cr[4] = (1u << 18) | (1u << 22);
    cpu_x86_cpuid(&cpu, 1, 0, r);
    EXPECT_NE(r[2] & (1u << 27), 0u);
    cpu_x86_cpuid(&cpu, 7, 0, r);
    EXPECT_EQ(r[1], (uint32_t)env.features[2]);
    EXPECT_NE(r[2] & (1u << 4), 0u);  // OSPKE with CR4.PKE

    cpu_x86_cpuid(&cpu, 0x80000000, 0, r);
    EXPECT_EQ(r[0], 0x80000008u);
    EXPECT_EQ(r[1], 0u);  // no vendor words for Intel-like vendors
    cpu_x86_cpuid(&cpu, 0x80000001, 0, r);
    EXPECT_EQ(r[3], (uint32_t)env.features[6]);
    std::string name;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
        cpu_x86_cpuid(&cpu, leaf, 0, r);
        // Each of the three leaves yields 16 bytes of the name. The 20 characters spill into the
        // second leaf, and c_str() stops at the first zero byte, so the padding does not disturb
        // the comparison.
        name.append((const char *)r, 16);
    }
    EXPECT_STREQ(name.c_str(), "Orvik Test Processor");
    cpu_x86_cpuid(&cpu, 0x80000008, 0, r);
    // Packs the physical width in bits 7-0, the linear width in bits 15-8 and the guest physical
    // width in bits 23-16, giving 0x00283028.
    EXPECT_EQ(r[0], 40u | 48u << 8 | 40u << 16);

    X86Vcpu amd = model("AuthenticAMD");
    cpu_x86_cpuid(&amd, 0x80000000, 0, r);
    EXPECT_EQ(r[1], 0x68747541u);  // "Auth"
}

TEST(Cpuid, OutOfRangeLeavesAnswerAsTheHighestBasicLeaf)
{
    X86Vcpu cpu = model("GenuineIntel");
    uint32_t want[4], got[4];
    cpu_x86_cpuid(&cpu, 7, 0, want);
    // With level 7 and xlevel 0x80000008, these probe just past the basic limit, far past it,
    // inside the hypervisor range, one past the extended limit, and a range of its own. All must
    // match leaf 7, subleaf 0.
    for (uint32_t leaf : {8u, 0x1fu, 0x40000005u, 0x80000009u, 0xC0000000u}) {
        cpu_x86_cpuid(&cpu, leaf, 0, got);
        EXPECT_EQ(memcmp(got, want, 16), 0) << std::hex << leaf;
    }
    // The hypervisor leaves answer whatever the level.
    cpu_x86_cpuid(&cpu, 0x40000000, 0, got);
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0u);
}

// Leaf 5 is what a guest's idle loop decides on: an extensions bit with no
// C1 substate makes Linux halt instead of spinning in MWAIT, which the
// translator cannot sleep in while other vCPUs run.
TEST(Cpuid, MwaitLeafCarriesTheVcpuWords)
{
    X86Vcpu cpu = model("GenuineIntel");
    set(&cpu.env, "monitor");
    // Each row serves as both the input words and the expected EAX, EBX, ECX, EDX, so the leaf
    // must pass them through unaltered. EDX holds one count per four bits from C0 upwards: 0x1120
    // means none for C0, two for C1, one each for C2 and C3.
    const uint32_t cases[][4] = {{0, 0, 3, 0}, {0x40, 0x40, 3, 0x1120}, {0, 0, 0, 0}};
    for (auto &c : cases) {
        cpu.mwait_eax = c[0];
        cpu.mwait_ebx = c[1];
        cpu.mwait_ecx = c[2];
        cpu.mwait_edx = c[3];
        uint32_t r[4];
        cpu_x86_cpuid(&cpu, 5, 0, r);
        EXPECT_EQ(memcmp(r, c, 16), 0) << std::hex << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
    }
}

TEST(Cpuid, TopologyShowsInLeavesOneElevenAndExtendedEight)
{
    // The last two fields are expectations: count1 for leaf 1 EBX bits 23-16, ecx8 for ECX of leaf
    // 0x80000008. With 2 threads and 3 cores, Intel reports id space, 1 + 2 bits and so 8, while
    // AMD reports the real 6. The AMD ecx8 then holds 6 - 1 = 5 and the 3 id bits needed for 6
    // threads.
    struct Case { const char *vendor; uint32_t T, C, count1, ecx8; };
    const Case cases[] = {
        {"GenuineIntel", 2, 4, 8, 0},
        {"GenuineIntel", 2, 3, 8, 0},
        {"AuthenticAMD", 2, 3, 6, (3u << 12) | 5},
        {"AuthenticAMD", 1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        X86Vcpu cpu = model(c.vendor);
        X86CpuArchState &env = cpu.env;
        // The model stops at level 7, so without this leaf 0xB would be out of range and answer as
        // leaf 7.
        env.level = 0xb;
        env.nr_threads = c.T;
        env.nr_cores = c.C;
        uint32_t r[4];
        cpu_x86_cpuid(&cpu, 1, 0, r);
        EXPECT_EQ((r[1] >> 16) & 0xff, c.count1) << c.vendor << c.T << c.C;
        cpu_x86_cpuid(&cpu, 0xb, 0, r);
        EXPECT_EQ(r[0], cpuid_bits_for(c.T));
        EXPECT_EQ(r[1], c.T);
        // ECX carries the level type in bits 15-8 and the subleaf in bits 7-0: 0x100 is the thread
        // level at subleaf 0, and 0x201 below is the core level at subleaf 1.
        EXPECT_EQ(r[2], 0x100u);
        EXPECT_EQ(r[3], 3u);
        cpu_x86_cpuid(&cpu, 0xb, 1, r);
        EXPECT_EQ(r[1], c.T * c.C);
        EXPECT_EQ(r[2], 0x201u);
        cpu_x86_cpuid(&cpu, 0x80000008, 0, r);
        EXPECT_EQ(r[2], c.ecx8) << c.vendor;
    }
}

void host(void *, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    // Zeroing first makes a leaf the host lacks read as offering no features.
    out[0] = out[1] = out[2] = out[3] = 0;
    // Only the top bit of the leaf is kept, which selects the basic or the extended range. Leaf
    // 0x80000001 is thus compared with the host's highest extended leaf and not with its highest
    // basic one.
    if (leaf <= __get_cpuid_max(leaf & 0x80000000u, nullptr)) {
        __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
    }
}

// A model asking for more than the host has: after filtering, the leaves
// carry exactly the requested bits the host offers.
TEST(Cpuid, LeavesAfterFilteringAgainstTheHost)
{
    X86Vcpu cpu = model("AuthenticAMD");
    X86CpuArchState &env = cpu.env;
    for (const char *f : {"avx512f", "amx-tile", "sse4.2", "popcnt", "3dnow"}) set(&env, f);
    X86FeatureState s{};
    memcpy(s.features, env.features, sizeof s.features);
    memcpy(s.explicit_features, env.features, sizeof s.features);
    uint64_t sup[FEATURE_WORDS];
    x86_supported_words_from_cpuid(host, nullptr, sup);
    x86_cpu_filter_features_with(&s, sup, nullptr);
    // The unfiltered words must be saved before the next copy replaces them with the filtered
    // ones, since the expectations below are computed from the original request.
    uint64_t requested[FEATURE_WORDS];
    memcpy(requested, env.features, sizeof requested);
    memcpy(env.features, s.features, sizeof s.features);
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 1, 0, r);
    EXPECT_EQ(r[3], (uint32_t)(requested[0] & sup[0]));
    // Whole-word equality holds here because CR4 is zero; with CR4.OSXSAVE set, ECX would also
    // carry bit 27.
    EXPECT_EQ(r[2], (uint32_t)(requested[1] & sup[1]));
    cpu_x86_cpuid(&cpu, 7, 0, r);
    EXPECT_EQ(r[1], (uint32_t)(requested[2] & sup[2]));
    EXPECT_EQ(r[3], (uint32_t)(requested[4] & sup[4]));
    cpu_x86_cpuid(&cpu, 0x80000001, 0, r);
    EXPECT_EQ(r[3], (uint32_t)(requested[6] & sup[6]));
    // Covers every word, including those no leaf above was compared with. Requested bits 110
    // against supported bits 010 must record 100 as filtered.
    for (int i = 0; i < FEATURE_WORDS; i++) {
        EXPECT_EQ(s.filtered_features[i], requested[i] & ~sup[i]) << i;
    }
}

}  // namespace

namespace {

TEST(CpuidCaches, Leaf2FromTheLegacyIntelTable)
{
    X86Vcpu cpu = model("GenuineIntel");
    cpu.legacy_cache = true;
    cpu.enable_l3_cache = true;
    cpu.min_level = 2;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 2, 0, r);
    EXPECT_EQ(r[0], 1u);
    // Leaf 2 packs one-byte descriptors into its registers, so this value is the three bytes 0x2C,
    // 0x30 and 0x49.
    EXPECT_EQ(r[3], 0x2C3049u);
    EXPECT_EQ(r[2], 0x4Du);
    cpu.min_level = 7;  // leaf 7 features: leaf 2 points to leaf 4
    cpu_x86_cpuid(&cpu, 2, 0, r);
    EXPECT_EQ(r[3], 0xFFu);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0u);
    // Assigning a new record also resets legacy_cache, enable_l3_cache and min_level.
    cpu = model("AuthenticAMD");
    cpu_x86_cpuid(&cpu, 2, 0, r);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u);
}

TEST(CpuidCaches, Leaf4AndAmdTopologyLeafTable)
{
    X86Vcpu cpu = model("GenuineIntel");
    cpu.env.level = 0xD;
    cpu.legacy_cache = true;
    cpu.env.nr_threads = 2;
    cpu.env.nr_cores = 4;
    // Counts are stored minus one. In 0x0C004121, bits 31-26 hold 3 for 4 cores and bits 25-14
    // hold 1 for 2 threads. In 0x01C0003F, bits 31-22 hold 7 for 8 ways and the low bits 63 for
    // 64-byte lines. With 64 sets that makes 64 × 8 × 64 = 32 KiB.
    struct {
        uint32_t subleaf;
        bool l3;
        uint32_t eax, ebx, ecx, edx;
    } cases[] = {
        // L1 data: type 1, level 1, self-init, shared by the 2 threads, 4 cores.
        {0, true, 0x0C004121, 0x01C0003F, 63, 1},
        {1, true, 0x0C004122, 0x01C0003F, 63, 1},
        {2, true, 0x0C004143, 0x03C0003F, 4095, 1},
        // L3 shared by the die (8 threads), inclusive, complex indexing.
        {3, true, 0x0C01C163, 0x03C0003F, 16383, 6},
        {3, false, 0, 0, 0, 0},
        {4, true, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // Only the L3 switch varies between rows. With it off, subleaf 3 reads as all zero, and
        // type 0 ends the enumeration just as subleaf 4 does.
        cpu.enable_l3_cache = c.l3;
        uint32_t r[4];
        cpu_x86_cpuid(&cpu, 4, c.subleaf, r);
        EXPECT_EQ(r[0], c.eax) << c.subleaf;
        EXPECT_EQ(r[1], c.ebx) << c.subleaf;
        EXPECT_EQ(r[2], c.ecx) << c.subleaf;
        EXPECT_EQ(r[3], c.edx) << c.subleaf;
    }
    // Leaf 0x8000001D reports the L3 regardless of "l3-cache", without the
    // core count and with only two EDX bits.
    cpu.enable_l3_cache = false;
    // The model's xlevel of 0x80000008 would put leaf 0x8000001D out of range.
    cpu.env.xlevel = 0x80000021;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 0x8000001D, 3, r);
    // This is the 0x0C01C163 of leaf 4 with bits 31-26 cleared, and the EDX of 2 is 6 cut to its
    // low two bits.
    EXPECT_EQ(r[0], 0x0001C163u);
    EXPECT_EQ(r[3], 2u);
}

TEST(CpuidCaches, AmdLeavesFromTheLegacyAmdTable)
{
    X86Vcpu cpu = model("AuthenticAMD");
    cpu.legacy_cache = true;
    cpu.enable_l3_cache = true;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 0x80000005, 0, r);
    EXPECT_EQ(r[0], 0x01FF01FFu);
    EXPECT_EQ(r[2], 0x40020140u);  // 64 KiB, 2-way, 1 line per tag, 64-byte lines
    EXPECT_EQ(r[3], 0x40020140u);
    cpu_x86_cpuid(&cpu, 0x80000006, 0, r);
    EXPECT_EQ(r[1], 0x42004200u);
    EXPECT_EQ(r[2], 0x02008140u);  // 512 KiB, 16-way code 8
    // The L3 size sits in bits 31-18 in units of 512 KiB: 0x00800000 >> 18 is 32. The L2 above
    // counts plain KiB in bits 31-16, so 0x0200 is 512.
    EXPECT_EQ(r[3], 0x00808140u);  // 16 MiB = 32 × 512 KiB
    // The new record leaves enable_l3_cache false, so the Intel L3 field below is read with the
    // switch off.
    cpu = model("GenuineIntel");
    cpu.legacy_cache = true;
    cpu_x86_cpuid(&cpu, 0x80000005, 0, r);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u);
    cpu_x86_cpuid(&cpu, 0x80000006, 0, r);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0x10008040u);  // 4 MiB L2, no L3 for Intel
    EXPECT_EQ(r[3], 0u);
}

TEST(CpuidCaches, NamedTablesAreConsistent)
{
    for (const char *name :
         {"legacy_intel_cache_info", "xeon_spr_cache_info", "xeon_gnr_cache_info",
          "xeon_srf_cache_info", "xeon_cwf_cache_info", "epyc_cache_info", "epyc_v4_cache_info",
          "epyc_v5_cache_info", "epyc_rome_cache_info", "epyc_rome_v3_cache_info",
          "epyc_rome_v5_cache_info", "epyc_milan_cache_info", "epyc_milan_v2_cache_info",
          "epyc_milan_v3_cache_info", "epyc_genoa_cache_info", "epyc_genoa_v2_cache_info",
          "yongfeng_cache_info", "epyc_turin_cache_info"}) {
        const CacheTable *t = x86_cache_table_by_name(name);
        // Must be an ASSERT, because the loop below dereferences the table.
        ASSERT_NE(t, nullptr) << name;
        for (const CacheDescriptor *c : {t->l1d, t->l1i, t->l2, t->l3}) {
            EXPECT_EQ(c->size, (uint32_t)c->line_size * c->associativity * c->partitions * c->sets)
                << name << " L" << (int)c->level;
            // Swapping ways and sets would leave the size product unchanged, so this comparison is
            // what catches it.
            EXPECT_LT(c->associativity, c->sets) << name;
        }
    }
    EXPECT_EQ(x86_cache_table_by_name("no_such_cache_info"), nullptr);
    // Pairs of way count and code: 255 stands for fully associative, and 12, which has no code,
    // gives 0.
    const struct { uint32_t ways, code; } codes[] = {
        {1, 1}, {2, 2}, {4, 4}, {8, 6}, {16, 8}, {32, 0xA}, {48, 0xB}, {64, 0xC}, {96, 0xD},
        {128, 0xE}, {255, 0xF}, {12, 0}};
    for (auto &c : codes) EXPECT_EQ(amd_associativity_code(c.ways), c.code) << c.ways;
}

TEST(CpuidLeaves, XsaveLeafFollowsTheComponents)
{
    // Sets up the component sizes and offsets that leaf 0xD reports, so it has to run before the
    // first query.
    x86_xsave_layout_standard();
    X86Vcpu cpu = model("GenuineIntel");
    cpu.env.level = 0xD;
    // x87, SSE and AVX offered; XCR0 enables x87 and SSE only.
    cpu.env.features[21] = 0x7;
    cpu.env.xcr0 = 0x3;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 0xD, 0, r);
    EXPECT_EQ(r[0], 7u);
    // ECX covers all offered components, whereas EBX covers those enabled in XCR0: x87 and SSE
    // need the 512-byte legacy area plus the 64-byte header, 576.
    EXPECT_EQ(r[2], 832u);  // AVX ends at 576 + 256
    EXPECT_EQ(r[1], 576u);
    cpu_x86_cpuid(&cpu, 0xD, 1, r);
    // Subleaf 1 still counts AVX although XCR0 leaves it off.
    EXPECT_EQ(r[1], 832u);
    cpu_x86_cpuid(&cpu, 0xD, 2, r);
    EXPECT_EQ(r[0], 256u);
    EXPECT_EQ(r[1], 576u);
    cpu_x86_cpuid(&cpu, 0xD, 5, r);  // not offered
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u);
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup("xsave", &w, &m));
    // The component word keeps its value 7, so the zeros below come from the missing xsave bit
    // alone.
    cpu.env.features[w] &= ~m;
    cpu_x86_cpuid(&cpu, 0xD, 0, r);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u);
}

TEST(CpuidLeaves, ExtendedTopologyLeaf)
{
    X86Vcpu cpu = model("GenuineIntel");
    cpu.env.level = 0x1F;
    cpu.env.nr_threads = 2;
    cpu.env.nr_cores = 4;
    cpu.env.nr_dies = 2;
    cpu.apic_id = 0x1B;
    // EAX and EBX accumulate from level to level: 1 thread bit, plus 2 core bits makes 3, plus 1
    // die bit makes 4, while the thread counts go 2, 8, 16. Subleaf 3 has type 0, which ends the
    // list, but still echoes its number in ECX.
    struct { uint32_t subleaf, eax, ebx, ecx; } cases[] = {
        {0, 1, 2, 0x100}, {1, 3, 8, 0x201}, {2, 4, 16, 0x502}, {3, 0, 0, 3},
    };
    for (auto &c : cases) {
        uint32_t r[4];
        cpu_x86_cpuid(&cpu, 0x1F, c.subleaf, r);
        EXPECT_EQ(r[0], c.eax) << c.subleaf;
        EXPECT_EQ(r[1], c.ebx) << c.subleaf;
        EXPECT_EQ(r[2], c.ecx) << c.subleaf;
        EXPECT_EQ(r[3], 0x1Bu);
    }
    cpu.env.nr_dies = 1;
    uint32_t r[4];
    cpu_x86_cpuid(&cpu, 0x1F, 0, r);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u) << "only with modules, dies or the property";
    cpu.force_cpuid_0x1f = true;
    cpu_x86_cpuid(&cpu, 0x1F, 1, r);
    // The same 3 bits as with two dies, since the die level sits above the core level.
    EXPECT_EQ(r[0], 3u);
    EXPECT_EQ(r[1], 8u);
}

}  // namespace
