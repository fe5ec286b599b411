// The guest page-table walk: tables built here for every paging mode and
// page size, walked for each access kind and privilege, checked against
// the expected physical address and rights, or the fault's error code, and
// the accessed and dirty bits left in the tables; each walk once with the
// table pages probed and once with them read through their TLB entries.
#include "system/ramblock.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "target/i386/tcg/system/sys_test_util.h"
#include "target/i386/cpu-control.h"
#include "target/i386/tcg/system/sys-insn.h"

#include <string.h>

#include <vector>

namespace {

enum Mode { M32, PAE, LM4, LM5 };

// Extra state for a case.
enum : uint32_t {
    X_WP = 1,
    X_NXE = 2,
    X_SMEP = 4,
    X_PSE = 8,
    X_PKE = 16,
    X_PKS = 32,  // the key column then holds PKRS
};

constexpr uint64_t P = 1, RW = 2, US = 4, A = 0x20, D = 0x40, PS = 0x80;
constexpr uint64_t XD = 1ull << 63;
constexpr uint64_t K4 = 4096, M2 = 2u << 20, M4 = 4u << 20, G1 = 1u << 30;
constexpr uint64_t UPPER = P | RW | US;
constexpr uint64_t CR4_PGE_BIT = 1u << 7;

class PageWalkTest : public X86SysTest {
protected:
    uint64_t next_table_ = 0x10000;
    uint64_t cr3_ = 0x1000;

    uint64_t alloc_table()
    {
        uint64_t t = next_table_;
        next_table_ += 0x1000;
        return t;
    }

    // The entry address at LEVEL (0 leaf table .. 4 PML5) for VA, creating
    // the tables above it with UPPER_FLAGS.
    uint64_t entry_slot(Mode mode, uint64_t va, int leaf_level, uint64_t upper_flags)
    {
        if (mode == M32) {
            uint64_t pde = cr3_ + ((va >> 22) & 0x3ff) * 4;
            if (leaf_level == 1) {
                return pde;
            }
            uint32_t e = rdl(pde);
            if (!(e & P)) {
                e = (uint32_t)(alloc_table() | upper_flags);
                wrl(pde, e);
            }
            return (e & 0xfffff000u) + ((va >> 12) & 0x3ff) * 4;
        }
        int top = mode == PAE ? 2 : mode == LM4 ? 3 : 4;
        uint64_t table = cr3_ & ~0xfffull;
        if (mode == PAE) {
            table = cr3_ & 0xffffffe0u;
        }
        for (int level = top;; level--) {
            uint64_t index = (va >> (12 + 9 * level)) & (mode == PAE && level == 2 ? 3 : 0x1ff);
            uint64_t slot = table + index * 8;
            if (level == leaf_level) {
                return slot;
            }
            uint64_t e = rdq(slot);
            if (!(e & P)) {
                // PAE's pointer entries hold only P among the flags.
                e = alloc_table() | (mode == PAE && level == 2 ? P : upper_flags);
                wrq(slot, e);
            }
            table = e & 0x000ffffffffff000ull;
        }
    }

    void map(Mode mode, uint64_t va, uint64_t pa, uint64_t size, uint64_t leaf_flags,
             uint64_t upper_flags = UPPER)
    {
        int leaf_level = size == K4 ? 0 : size == G1 ? 2 : 1;
        uint64_t slot = entry_slot(mode, va, leaf_level, upper_flags);
        uint64_t e = pa | leaf_flags | (size != K4 ? PS : 0);
        if (mode == M32) {
            wrl(slot, (uint32_t)e);
        } else {
            wrq(slot, e);
        }
    }

    void set_mode(Mode mode, uint32_t extra)
    {
        X86CpuArchState *e = env();
        e->cr[0] = 1 | (1u << 31) | ((extra & X_WP) ? 1u << 16 : 0);
        e->cr[3] = cr3_;
        e->cr[4] = 0;
        e->efer = 0;
        e->hflags = HF_PE_MASK;
        if (extra & X_PSE) {
            e->cr[4] |= 1u << 4;
        }
        if (extra & X_SMEP) {
            e->cr[4] |= 1u << 20;
        }
        if (mode != M32) {
            e->cr[4] |= 1u << 5;
            if (extra & X_NXE) {
                e->efer |= 1u << 11;
            }
        }
        if (mode == LM4 || mode == LM5) {
            e->hflags |= HF_LMA_MASK | HF_CS64_MASK;
            e->efer |= (1u << 8) | (1u << 10);
            if (extra & X_PKE) {
                e->cr[4] |= 1u << 22;
            }
            if (extra & X_PKS) {
                e->cr[4] |= 1u << 24;
            }
        }
        if (mode == LM5) {
            e->cr[4] |= 1u << 12;
        }
    }

    bool walk(uint64_t va, int mmu_idx, int access, PageWalkResult *out, PageWalkFault *err)
    {
        PageWalkParams in;
        in.addr = va;
        in.cr3 = env()->cr[3];
        in.pg_mode = get_pg_mode(env());
        in.mmu_idx = mmu_idx;
        in.ptw_idx = MMU_PHYS_IDX;
        in.access_type = access;
        return mmu_translate(env(), &in, out, err, 0);
    }
};

struct WalkCase {
    const char *name;
    Mode mode;
    uint64_t size;
    uint64_t leaf;   // leaf flags (and extra frame bits)
    uint32_t extra;
    uint32_t pkru;
    int mmu_idx;
    int access;
    int expect;      // rights on success, else -1 - error code
    uint64_t paddr;  // 0: frame + offset
};

constexpr int U64 = MMU_USER64_IDX, K64 = MMU_KNOSMAP64_IDX, S64 = MMU_KSMAP64_IDX;
constexpr int U32 = MMU_USER32_IDX, K32 = MMU_KNOSMAP32_IDX;
constexpr int LD = MMU_DATA_LOAD, ST = MMU_DATA_STORE, EX = MMU_INST_FETCH;
constexpr int F(int error_code) { return -1 - error_code; }

const WalkCase kCases[] = {
    // Page sizes in every mode.
    {"lm4_4k_user_load", LM4, K4, P | RW | US, 0, 0, U64, LD, 5, 0},
    {"lm4_4k_user_store", LM4, K4, P | RW | US, 0, 0, U64, ST, 7, 0},
    {"lm4_4k_fetch", LM4, K4, P | RW | US, 0, 0, U64, EX, 5, 0},
    {"lm4_2m_kernel_load", LM4, M2, P | RW, 0, 0, K64, LD, 5, 0},
    {"lm4_1g_kernel_store", LM4, G1, P | RW, 0, 0, K64, ST, 7, 0},
    {"lm5_4k_load", LM5, K4, P | RW | US | D, 0, 0, U64, LD, 7, 0},
    {"lm5_2m_store", LM5, M2, P | RW | US, 0, 0, U64, ST, 7, 0},
    {"lm5_1g_load", LM5, G1, P | US, 0, 0, U64, LD, 5, 0},
    {"pae_4k_load", PAE, K4, P | RW | US | D, 0, 0, U32, LD, 7, 0},
    {"pae_2m_store", PAE, M2, P | RW | US, 0, 0, K32, ST, 7, 0},
    {"m32_4k_store", M32, K4, P | RW | US, 0, 0, U32, ST, 7, 0},
    {"m32_4m_load", M32, M4, P | RW | US | D, X_PSE, 0, K32, LD, 7, 0},
    // Bits 13-20 of a 4 MiB entry are physical-address bits 32-39.
    {"m32_4m_high_bits", M32, M4, P | RW | (0x5u << 13), X_PSE, 0, K32, LD, 5,
     (0x5ull << 32) | 0x800000 | 0x56789},
    {"m32_4m_bit21_reserved", M32, M4, P | RW | (1u << 21), X_PSE, 0, K32, LD, F(0x08), 0},
    // Without PSE the PS bit means nothing: the entry points at a table.
    // Not-present and protection faults.
    {"not_present_user_store", LM4, K4, 0, 0, 0, U64, ST, F(0x06), 0},
    {"not_present_kernel_load", PAE, K4, 0, 0, 0, K32, LD, F(0x00), 0},
    {"supervisor_page_user_load", LM4, K4, P | RW, 0, 0, U64, LD, F(0x05), 0},
    {"read_only_user_store", M32, K4, P | US, 0, 0, U32, ST, F(0x07), 0},
    {"read_only_kernel_store_wp_clear", LM4, K4, P | US, 0, 0, K64, ST, 7, 0},
    {"read_only_kernel_store_wp_set", LM4, K4, P | US, X_WP, 0, K64, ST, F(0x03), 0},
    // XD: reserved without NXE (no P bit in the code), no execute with it.
    {"xd_without_nxe_user_load", LM4, K4, P | RW | US | XD, 0, 0, U64, LD, F(0x0c), 0},
    {"xd_without_nxe_kernel_store", PAE, K4, P | RW | XD, 0, 0, K32, ST, F(0x0a), 0},
    {"xd_with_nxe_load", LM4, K4, P | RW | US | XD | D, X_NXE, 0, U64, LD, 3, 0},
    {"xd_with_nxe_fetch", LM4, K4, P | RW | US | XD, X_NXE, 0, U64, EX, F(0x15), 0},
    {"fetch_fault_without_nxe_smep", LM4, K4, 0, 0, 0, U64, EX, F(0x04), 0},
    {"fetch_fault_with_nxe", LM4, K4, 0, X_NXE, 0, K64, EX, F(0x10), 0},
    // Bits 52-62 are reserved in PAE paging, free in long mode.
    {"pae_bit52_reserved", PAE, K4, P | RW | (1ull << 52), 0, 0, K32, LD, F(0x08), 0},
    {"pae_2m_bit62_reserved", PAE, M2, P | RW | (1ull << 62), 0, 0, K32, LD, F(0x08), 0},
    {"lm_bit52_free", LM4, K4, P | RW | (1ull << 52) | D, 0, 0, K64, LD, 7, 0},
    // Frame bits above the physical-address width (40 bits here).
    {"frame_above_phys_width", LM4, K4, P | RW | (1ull << 45), 0, 0, K64, LD, F(0x08), 0},
    {"2m_reserved_low_bits", LM4, M2, P | RW | (1u << 13), 0, 0, K64, LD, F(0x08), 0},
    {"1g_reserved_low_bits", LM4, G1, P | RW | (1u << 20), 0, 0, K64, LD, F(0x08), 0},
    // SMAP and SMEP.
    {"smap_index_user_page", LM4, K4, P | RW | US | D, 0, 0, S64, LD, F(0x01), 0},
    {"smap_index_supervisor_page", LM4, K4, P | RW | D, 0, 0, S64, ST, 7, 0},
    {"smep_kernel_fetch_user_page", LM4, K4, P | RW | US, X_SMEP, 0, K64, EX, F(0x11), 0},
    {"smep_kernel_load_user_page", LM4, K4, P | RW | US | D, X_SMEP, 0, K64, LD, 3, 0},
    // Protection keys: key 1 with access disable.
    {"pkru_ad_user_load", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x4, U64, LD, F(0x25), 0},
    {"pkru_ad_kernel_load", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x4, K64, LD, F(0x21), 0},
    {"pkru_ad_user_store", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x4, U64, ST, F(0x27), 0},
    {"pkru_ad_kernel_store", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x4, K64, ST, F(0x23), 0},
    {"pkru_ad_user_fetch", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x4, U64, EX, 4, 0},
    {"pkru_wd_user_load", LM4, K4, P | RW | US | D | (1ull << 59), X_PKE, 0x8, U64, LD, 5, 0},
    {"pkru_wd_user_store", LM4, K4, P | RW | US | (1ull << 59), X_PKE, 0x8, U64, ST, F(0x27), 0},
    {"pkru_other_key", LM4, K4, P | RW | US | (2ull << 59), X_PKE, 0x4, U64, ST, 7, 0},
    {"pkru_ignored_without_pke", LM4, K4, P | RW | US | D | (1ull << 59), 0, 0x4, U64, LD, 7, 0},
    // PKRS for supervisor pages.
    {"pks_ad_kernel_load", LM4, K4, P | RW | (1ull << 59), X_PKS, 0x4, K64, LD, F(0x21), 0},
    {"pks_wd_kernel_store_wp", LM4, K4, P | RW | (1ull << 59), X_PKS | X_WP, 0x8, K64, ST,
     F(0x23), 0},
    {"pks_wd_kernel_store_no_wp", LM4, K4, P | RW | (1ull << 59), X_PKS, 0x8, K64, ST, 7, 0},
    {"pks_supervisor_page_user_load", LM4, K4, P | RW | (1ull << 59), X_PKS, 0x4, U64, LD,
     F(0x05), 0},
};

class PageWalkCases : public PageWalkTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(PageWalkCases, Walk)
{
    const WalkCase &c = GetParam();
    uint64_t frame = c.size == K4 ? 0x300000 : c.size == M2 ? 0x400000 : c.size == M4 ? 0x800000
                                                                                        : G1;
    uint64_t va = 0x80000000ull + (0x3456789 & (c.size - 1));
    set_mode(c.mode, c.extra);
    if (c.extra & X_PKS) {
        env()->pkrs = c.pkru;
    } else {
        env()->pkru = c.pkru;
    }
    map(c.mode, va, frame, c.size, c.leaf);

    // Each case is walked twice from the same tables: first with an empty
    // TLB, each table page then probed and entered, and again with those
    // entries in place, which the walk reads the tables through directly.
    // Both give the same answer and leave the same bits.
    const uint64_t tables = next_table_;
    std::vector<uint8_t> before(ram_, ram_ + tables);
    flush_tlb();
    PageWalkResult cold_out = {};
    PageWalkFault cold_err = {};
    bool cold = walk(va, c.mmu_idx, c.access, &cold_out, &cold_err);
    std::vector<uint8_t> after_cold(ram_, ram_ + tables);
    SoftTlbFast *pf = tlb_fast(tlb(), MMU_PHYS_IDX);
    uint64_t top = c.mode == PAE ? cr3_ & 0xffffffe0u : cr3_ & ~0xfffull;
    EXPECT_EQ(pf->entries[tlb_index(pf, top)].cmp_write, top & TARGET_PAGE_MASK)
        << "the first table page is entered as plain RAM";
    memcpy(ram_, before.data(), tables);

    PageWalkResult out = {};
    PageWalkFault err = {};
    bool ok = walk(va, c.mmu_idx, c.access, &out, &err);
    EXPECT_EQ(ok, cold);
    EXPECT_EQ(0, memcmp(ram_, after_cold.data(), tables));
    EXPECT_EQ(out.paddr, cold_out.paddr);
    EXPECT_EQ(out.prot, cold_out.prot);
    EXPECT_EQ(out.page_size, cold_out.page_size);
    EXPECT_EQ(err.exception_index, cold_err.exception_index);
    EXPECT_EQ(err.error_code, cold_err.error_code);
    EXPECT_EQ(err.cr2, cold_err.cr2);
    EXPECT_EQ(err.stage2, cold_err.stage2);
    if (c.expect < 0) {
        ASSERT_FALSE(ok);
        EXPECT_EQ(err.exception_index, EXCP0E_PAGE);
        EXPECT_EQ(err.error_code, -1 - c.expect);
        EXPECT_EQ(err.cr2, va);
        EXPECT_EQ(err.stage2, S2_NONE);
        return;
    }
    ASSERT_TRUE(ok) << "error code " << err.error_code;
    EXPECT_EQ(out.prot, c.expect);
    EXPECT_EQ(out.page_size, c.size);
    EXPECT_EQ(out.paddr, c.paddr ? c.paddr : frame + (va & (c.size - 1)));

    // The leaf has A, and D after a store; the entries above it have A.
    int leaf_level = c.size == K4 ? 0 : c.size == G1 ? 2 : 1;
    uint64_t slot = entry_slot(c.mode, va, leaf_level, UPPER);
    uint64_t leaf = c.mode == M32 ? rdl(slot) : rdq(slot);
    EXPECT_TRUE(leaf & A);
    EXPECT_EQ((leaf & D) != 0, c.access == ST || (c.leaf & D));
    if (c.mode != PAE && leaf_level < (c.mode == M32 ? 1 : 3)) {
        uint64_t upper = entry_slot(c.mode, va, leaf_level + 1, UPPER);
        EXPECT_TRUE((c.mode == M32 ? rdl(upper) : rdq(upper)) & A);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PageWalkCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WalkCase> &info) {
                             return std::string(info.param.name);
                         });

// Rights are the AND of every level: a read-only or supervisor entry above
// the leaf restricts it.
TEST_F(PageWalkTest, UpperLevelsRestrictTheLeaf)
{
    set_mode(LM4, X_WP);
    map(LM4, 0x80000000, 0x300000, K4, P | RW | US | D, P | US);
    PageWalkResult out;
    PageWalkFault err;
    ASSERT_TRUE(walk(0x80000000, U64, LD, &out, &err));
    EXPECT_EQ(out.prot, 5);
    EXPECT_FALSE(walk(0x80000000, U64, ST, &out, &err));
    EXPECT_EQ(err.error_code, 0x07);

    map(LM4, 0x90000000, 0x300000, K4, P | RW | US, P | RW);
    EXPECT_FALSE(walk(0x90000000, U64, LD, &out, &err));
    EXPECT_EQ(err.error_code, 0x05);
}

// A 2 MiB page failing its rights check keeps the directory entry's A bit
// clear; a 1 GiB page failing still gets A on its pointer entry.
TEST_F(PageWalkTest, AccessedBitOfFailingLargePages)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x400000, M2, P | RW);
    map(LM4, 0x1c0000000, G1, G1, P | RW);
    PageWalkResult out;
    PageWalkFault err;
    EXPECT_FALSE(walk(0x80000000, U64, LD, &out, &err));
    EXPECT_FALSE(rdq(entry_slot(LM4, 0x80000000, 1, UPPER)) & A);
    EXPECT_FALSE(walk(0x1c0000000, U64, LD, &out, &err));
    EXPECT_TRUE(rdq(entry_slot(LM4, 0x1c0000000, 2, UPPER)) & A);
}

// Without PSE a directory entry's PS bit is ignored in 32-bit paging.
TEST_F(PageWalkTest, PsIgnoredWithoutPse)
{
    set_mode(M32, 0);
    uint64_t pt = alloc_table();
    wrl(cr3_ + (0x80000000u >> 22) * 4, (uint32_t)(pt | P | RW | US | PS));
    wrl(pt + 5 * 4, 0x300000 | P | RW | US);
    PageWalkResult out;
    PageWalkFault err;
    ASSERT_TRUE(walk(0x80005123, K32, LD, &out, &err));
    EXPECT_EQ(out.paddr, 0x300123u);
    EXPECT_EQ(out.page_size, K4);
}

// A walk that finds its entry changed under it starts over: no A/D update
// is lost and none is made from a stale entry.
TEST_F(PageWalkTest, ExistingBitsAreNotRewritten)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x300000, K4, P | RW | US | A | D);
    uint64_t slot = entry_slot(LM4, 0x80000000, 0, UPPER);
    uint64_t before = rdq(slot);
    PageWalkResult out;
    PageWalkFault err;
    ASSERT_TRUE(walk(0x80000000, U64, ST, &out, &err));
    EXPECT_EQ(rdq(slot), before);
}

// The fill: paging off maps identity (masked by A20 outside SMM); faults
// set CR2 and raise #PF; non-canonical addresses raise #GP(0) and leave CR2.
TEST_F(PageWalkTest, FillWithoutPagingIsIdentity)
{
    env()->cr[0] = 1;
    env()->a20_mask = ~(1ull << 20);
    ASSERT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x123456, 4, LD, K32, false, 0); }), -2);
    void *host = tlb_vaddr_to_host(tcg_.get(), 0x123456, LD, K32);
    EXPECT_EQ(host, ram_ + 0x023456);

    env()->hflags |= HF_SMM_MASK;
    ASSERT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x323456, 4, ST, K64, false, 0); }), -2);
    EXPECT_EQ(tlb_vaddr_to_host(tcg_.get(), 0x323456, ST, K64), ram_ + 0x323456);
}

TEST_F(PageWalkTest, FillFaultSetsCr2AndRaises)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x300000, K4, P | US);
    env()->cr[2] = 0x1111;
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x80000010, 4, ST, U64, false, 0); }), EXCP0E_PAGE);
    EXPECT_EQ(env()->cr[2], 0x80000010u);
    EXPECT_EQ(env()->error_code, 0x07);
    EXPECT_EQ(env()->old_exception, EXCP0E_PAGE);

    // Probing reports the error code without raising.
    env()->old_exception = -1;
    env()->cr[2] = 0x2222;
    bool ok = true;
    EXPECT_EQ(run([&] { ok = x86_cpu_tlb_fill(env(), 0x90000000, 4, LD, U64, true, 0); }), -2);
    EXPECT_FALSE(ok);
    EXPECT_EQ(env()->error_code, 0x04);
    EXPECT_EQ(env()->cr[2], 0x2222u);
}

TEST_F(PageWalkTest, NonCanonicalRaisesGpAndKeepsCr2)
{
    set_mode(LM4, 0);
    env()->cr[2] = 0x5555;
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x0000800000000000ull, 8, LD, K64, false, 0); }),
              EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);
    EXPECT_EQ(env()->cr[2], 0x5555u);

    // With 5-level paging the same address is canonical.
    set_mode(LM5, 0);
    map(LM5, 0x0000800000000000ull, 0x300000, K4, P | RW);
    env()->old_exception = -1;
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x0000800000000000ull, 8, LD, K64, false, 0); }),
              -2);
}

// Through the software TLB as translated code reaches memory: a load from
// a clean page enters it without write right; the store that follows comes
// back through the fill, sets D and writes.
TEST_F(PageWalkTest, LoadThenStoreSetsDirtyThroughTheTlb)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x300000, K4, P | RW | US);
    wrl(0x300040, 0xdeadbeef);
    uint64_t slot = entry_slot(LM4, 0x80000000, 0, UPPER);
    uint32_t oi = make_memop_idx(GMO_32, U64);
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_ldul_mmu(env(), 0x80000040, oi, 0); }), -2);
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_TRUE(rdq(slot) & A);
    EXPECT_FALSE(rdq(slot) & D);
    SoftTlbFast *f = tlb_fast(tlb(), U64);
    EXPECT_FALSE(tlb_hit_page(f->entries[tlb_index(f, 0x80000040)].cmp_write, 0x80000000));

    ASSERT_EQ(run([&] { helper_stl_mmu(env(), 0x80000044, 0x12345678, oi, 0); }), -2);
    EXPECT_TRUE(rdq(slot) & D);
    EXPECT_EQ(rdl(0x300044), 0x12345678u);
}

// A table page whose entry carries a flag is not read through the entry
// directly: a page a dirty-log client took is entered not-dirty, and every
// walk through it records it again, as a store to it would (the walk may
// set A or D there).
TEST_F(PageWalkTest, AFlaggedTablePageIsProbedAtEveryWalk)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x300000, K4, P | RW | US | A | D);
    ram_addr_t off = 0;
    MemoryRegion *mr = memory_region_from_host(ram_ + cr3_, &off);
    ASSERT_NE(mr, nullptr);
    ram_addr_t top = memory_region_get_ram_addr(mr) + off;
    auto logged_clean = [&] {
        return physical_memory_range_includes_clean(top, TARGET_PAGE_SIZE,
                                                    1u << DIRTY_MEMORY_MIGRATION) != 0;
    };
    flush_tlb();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        physical_memory_test_and_clear_dirty(top, TARGET_PAGE_SIZE, DIRTY_MEMORY_MIGRATION,
                                             nullptr);
        ASSERT_TRUE(logged_clean());
        PageWalkResult out = {};
        PageWalkFault err = {};
        ASSERT_TRUE(walk(0x80000123, U64, LD, &out, &err));
        EXPECT_EQ(out.paddr, 0x300123u);
        EXPECT_FALSE(logged_clean());
        SoftTlbFast *pf = tlb_fast(tlb(), MMU_PHYS_IDX);
        EXPECT_TRUE(pf->entries[tlb_index(pf, cr3_)].cmp_write & TLBF_NOT_DIRTY);
    }
    physical_memory_set_dirty_range(top, TARGET_PAGE_SIZE, DIRTY_CLIENTS_ALL);
}

// A large page is entered one 4 KiB page at a time with its size, so that
// flushing any part of it removes what was entered.
TEST_F(PageWalkTest, LargePageEntriesGoWithAnyFlushInside)
{
    set_mode(LM4, 0);
    map(LM4, 0x80000000, 0x400000, M2, P | RW | D);
    uint32_t oi = make_memop_idx(GMO_8, K64);
    ASSERT_EQ(run([&] { helper_ldub_mmu(env(), 0x80001000, oi, 0); }), -2);
    EXPECT_NE(tlb_vaddr_to_host(tcg_.get(), 0x80001000, LD, K64), nullptr);
    tlb_flush_page(tlb(), &jc_, 0x80100000);
    // The page is gone: a probe refills it through the walk, which sees the
    // unmapped entry now.
    wrq(entry_slot(LM4, 0x80000000, 1, UPPER), 0);
    EXPECT_EQ(tlb_vaddr_to_host(tcg_.get(), 0x80001000, LD, K64), nullptr);
}

// A large page is remembered whole from its walk, as a hardware TLB holds
// one entry for it: a fill of another 4 KiB piece of it takes the
// translation without walking again, until a flush that may drop the
// page's entries. Each case reads one piece (a walk), makes the leaf entry
// not present behind the TLB's back, does its step and reads a piece that
// was never entered: kept, it reads the old frame; dropped, it faults.
struct LargeLeafCase {
    const char *name;
    Mode mode;
    uint64_t size;
    bool global;
    enum Step { NONE, INVLPG_OTHER_PIECE, RANGE_OUT_OF_IT, CR3, FULL } step;
    bool kept;
};

class LargeLeafCases : public PageWalkTest, public ::testing::WithParamInterface<LargeLeafCase> {};

TEST_P(LargeLeafCases, AnotherPieceUsesTheWalkUntilAFlushDropsIt)
{
    const LargeLeafCase &c = GetParam();
    constexpr uint64_t G = 0x100;
    const uint64_t va = 0x80000000;
    const uint64_t frame = c.size == M2 ? 0x400000 : c.size == M4 ? 0x800000 : 0;
    set_mode(c.mode, c.mode == M32 ? X_PSE : 0);
    env()->cr[4] |= CR4_PGE_BIT;
    map(c.mode, va, frame, c.size, P | RW | A | D | (c.global ? G : 0));
    wrq(frame + 0x2008, 0x5151515151515151ull);
    const int idx = c.mode == LM4 ? K64 : K32;
    const uint32_t oi = make_memop_idx(GMO_64, idx);
    // A global page beside it, so that an address-space switch keeps the
    // table and drops only what is not global.
    map(c.mode, 0x90000000, 0x300000, K4, P | RW | A | D | G);
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_ldq_mmu(env(), 0x90000000, oi, 0); }), -2);
    ASSERT_EQ(run([&] { v = helper_ldq_mmu(env(), va + 0x1000, oi, 0); }), -2);
    uint64_t leaf = entry_slot(c.mode, va, c.size == G1 ? 2 : 1, UPPER);
    if (c.mode == M32) {
        wrl(leaf, 0);
    } else {
        wrq(leaf, 0);
    }
    switch (c.step) {
    case LargeLeafCase::NONE:
        break;
    case LargeLeafCase::INVLPG_OTHER_PIECE:
        tlb_flush_page(tlb(), &jc_, va + 0x5000);
        break;
    case LargeLeafCase::RANGE_OUT_OF_IT:
        // From its last piece on beyond its end, which the large-page
        // region does not cover.
        tlb_flush_range_by_mmuidx(tlb(), &jc_, va + c.size - 0x1000, 0x1800, TLB_ALL_INDEXES, 64);
        break;
    case LargeLeafCase::CR3:
        ASSERT_EQ(run([&] { helper_write_crN(env(), 3, cr3_); }), -2);
        break;
    case LargeLeafCase::FULL:
        flush_tlb();
        break;
    }
    v = 0;
    int r = run([&] { v = helper_ldq_mmu(env(), va + 0x2008, oi, 0); });
    if (c.kept) {
        ASSERT_EQ(r, -2);
        EXPECT_EQ(v, 0x5151515151515151ull);
    } else {
        EXPECT_EQ(r, EXCP0E_PAGE);
        EXPECT_EQ(env()->cr[2], va + 0x2008);
    }
}

using LL = LargeLeafCase;
const LargeLeafCase kLargeLeafCases[] = {
    {"lm4_2m_kept", LM4, M2, false, LL::NONE, true},
    {"lm4_1g_kept", LM4, G1, false, LL::NONE, true},
    {"pae_2m_kept", PAE, M2, false, LL::NONE, true},
    {"m32_4m_kept", M32, M4, false, LL::NONE, true},
    {"lm4_2m_invlpg_other_piece", LM4, M2, true, LL::INVLPG_OTHER_PIECE, false},
    {"lm4_1g_invlpg_other_piece", LM4, G1, true, LL::INVLPG_OTHER_PIECE, false},
    {"m32_4m_invlpg_other_piece", M32, M4, true, LL::INVLPG_OTHER_PIECE, false},
    {"lm4_2m_range_out_of_it", LM4, M2, true, LL::RANGE_OUT_OF_IT, false},
    {"lm4_2m_cr3_local", LM4, M2, false, LL::CR3, false},
    {"lm4_2m_cr3_global", LM4, M2, true, LL::CR3, true},
    {"pae_2m_cr3_local", PAE, M2, false, LL::CR3, false},
    {"pae_2m_cr3_global", PAE, M2, true, LL::CR3, true},
    {"m32_4m_cr3_local", M32, M4, false, LL::CR3, false},
    {"lm4_1g_cr3_global", LM4, G1, true, LL::CR3, true},
    {"lm4_2m_full_flush", LM4, M2, true, LL::FULL, false},
    {"m32_4m_full_flush", M32, M4, true, LL::FULL, false},
};

INSTANTIATE_TEST_SUITE_P(Steps, LargeLeafCases, ::testing::ValuesIn(kLargeLeafCases),
                         [](const ::testing::TestParamInfo<LargeLeafCase> &info) {
                             return std::string(info.param.name);
                         });

// What the remembered page does not allow walks again: a store to a piece
// of a page that was clean at the walk sets D; an access of another
// privilege (another index) walks on its own and faults where its rights
// say so.
TEST_F(PageWalkTest, ARememberedLargePageWalksAgainForWhatItDoesNotAllow)
{
    const uint64_t va = 0x80000000;
    set_mode(LM4, 0);
    map(LM4, va, 0x400000, M2, P | RW);
    uint64_t leaf = entry_slot(LM4, va, 1, UPPER);
    uint32_t ko = make_memop_idx(GMO_64, K64), uo = make_memop_idx(GMO_64, U64);
    ASSERT_EQ(run([&] { helper_ldq_mmu(env(), va + 0x1000, ko, 0); }), -2);
    EXPECT_EQ(rdq(leaf) & (A | D), A);
    ASSERT_EQ(run([&] { helper_stq_mmu(env(), va + 0x3000, 0x77, ko, 0); }), -2);
    EXPECT_EQ(rdq(leaf) & (A | D), A | D);
    EXPECT_EQ(rdq(0x403000), 0x77u);
    // The supervisor page is not the user's.
    EXPECT_EQ(run([&] { helper_ldq_mmu(env(), va + 0x4000, uo, 0); }), EXCP0E_PAGE);
    EXPECT_EQ(env()->error_code, PG_ERROR_P_MASK | PG_ERROR_U_MASK);
}

// A CR3 write with CR4.PGE keeps the translations of global pages and drops
// every other one; INVLPG drops its own page only; CR4.PGE changing, or a
// CR3 write without it, drops everything. Each case maps a global and a
// non-global page, reads both (the loads fill the TLB), points both at new
// frames behind the TLB's back, does its step and reads again: a page whose
// translation must be gone has to show its new frame, one that may stay
// shows the old one (the TLB kept it).
struct FlushCase {
    const char *name;
    bool pge;
    enum Step { CR3, INVLPG_GLOBAL, INVLPG_OTHER, PGE_OFF, CR3_THEN_INVLPG, CR3_VICTIM } step;
    bool global_old;  // the global page still reads its old frame
    bool other_old;   // the non-global one does
};

class TlbFlushScopeTest : public PageWalkTest, public ::testing::WithParamInterface<FlushCase> {
public:
    void flush_all() { flush_tlb(); }

protected:
    static constexpr uint64_t kGlobal = 0x80000000, kOther = 0x90000000;
    // One megabyte above kGlobal: the same slot of a 256-entry table.
    static constexpr uint64_t kAlias = kGlobal + 0x100000;

    uint64_t load(uint64_t va)
    {
        uint64_t v = 0;
        uint32_t oi = make_memop_idx(GMO_64, K64);
        EXPECT_EQ(run([&] { v = helper_ldq_mmu(env(), va, oi, 0); }), -2);
        return v;
    }
};

TEST_P(TlbFlushScopeTest, GuestSeesTheTranslationsTheArchitectureKeeps)
{
    const FlushCase &c = GetParam();
    constexpr uint64_t G = 0x100;
    static void (*const saved)(X86Vcpu *) = x86_cpu_tlb_flush_hook;
    static TlbFlushScopeTest *self;
    self = this;
    x86_cpu_tlb_flush_hook = [](X86Vcpu *) { self->flush_all(); };
    set_mode(LM4, 0);
    if (c.pge) {
        env()->cr[4] |= CR4_PGE_BIT;
    }
    for (uint64_t pa : {0x200000ull, 0x300000ull, 0x400000ull, 0x500000ull, 0x600000ull}) {
        wrq(pa, pa >> 20);
    }
    map(LM4, kGlobal, 0x200000, K4, P | RW | A | D | G);
    map(LM4, kOther, 0x300000, K4, P | RW | A | D);
    map(LM4, kAlias, 0x600000, K4, P | RW | A | D | G);
    ASSERT_EQ(load(kGlobal), 2u);
    ASSERT_EQ(load(kOther), 3u);
    if (c.step == FlushCase::CR3_VICTIM) {
        // The global page is evicted into the victim table by its alias.
        ASSERT_EQ(load(kAlias), 6u);
    }
    map(LM4, kGlobal, 0x400000, K4, P | RW | A | D | G);
    map(LM4, kOther, 0x500000, K4, P | RW | A | D);
    switch (c.step) {
    case FlushCase::CR3:
    case FlushCase::CR3_VICTIM:
        ASSERT_EQ(run([&] { helper_write_crN(env(), 3, cr3_); }), -2);
        break;
    case FlushCase::INVLPG_GLOBAL:
        ASSERT_EQ(run([&] { helper_flush_page(env(), kGlobal + 0x123); }), -2);
        break;
    case FlushCase::INVLPG_OTHER:
        ASSERT_EQ(run([&] { helper_flush_page(env(), kOther + 0x456); }), -2);
        break;
    case FlushCase::PGE_OFF:
        cpu_x86_update_cr4(cpu(), (uint32_t)(env()->cr[4] & ~CR4_PGE_BIT));
        break;
    case FlushCase::CR3_THEN_INVLPG:
        ASSERT_EQ(run([&] { helper_write_crN(env(), 3, cr3_); }), -2);
        ASSERT_EQ(run([&] { helper_flush_page(env(), kGlobal); }), -2);
        break;
    }
    EXPECT_EQ(load(kGlobal), c.global_old ? 2u : 4u);
    EXPECT_EQ(load(kOther), c.other_old ? 3u : 5u);
    x86_cpu_tlb_flush_hook = saved;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TlbFlushScopeTest,
    ::testing::Values(FlushCase{"cr3_keeps_global", true, FlushCase::CR3, true, false},
                      FlushCase{"cr3_keeps_global_victim", true, FlushCase::CR3_VICTIM, true, false},
                      FlushCase{"cr3_without_pge_drops_all", false, FlushCase::CR3, false, false},
                      FlushCase{"invlpg_global_page_only", true, FlushCase::INVLPG_GLOBAL, false, true},
                      FlushCase{"invlpg_other_page_only", true, FlushCase::INVLPG_OTHER, true, false},
                      FlushCase{"pge_off_drops_all", true, FlushCase::PGE_OFF, false, false},
                      FlushCase{"cr3_then_invlpg", true, FlushCase::CR3_THEN_INVLPG, false, false}),
    [](const ::testing::TestParamInfo<FlushCase> &info) { return std::string(info.param.name); });


// The walk's table pages are entered in the physical index, which no
// address-space switch touches: after a CR3 write the next walk reads
// them through the entries it kept. What changes the tables must still be
// seen at the next fill: an entry rewritten, a table moved to another
// frame, a table page that became device memory (a map change flushes the
// whole TLB on the vCPU's thread, which the case does as that work would).
struct TableChangeCase {
    const char *name;
    enum Change { REWRITE_LEAF, MOVE_TABLE, TABLE_TO_MMIO } change;
};

class TableChangeTest : public PageWalkTest,
                        public ::testing::WithParamInterface<TableChangeCase> {
protected:
    uint64_t load(uint64_t va)
    {
        uint64_t v = 0;
        uint32_t oi = make_memop_idx(GMO_64, K64);
        EXPECT_EQ(run([&] { v = helper_ldq_mmu(env(), va, oi, 0); }), -2);
        return v;
    }
};

uint64_t table_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    // Every entry of the device page maps the frame at 0x700000.
    return addr == 0 ? 0x700000 | P | RW | A | D : 0;
}

const MemoryRegionAccessOps kTableMmioOps = {
    table_mmio_read, [](void *, hwaddr, uint64_t, unsigned) {}, nullptr, nullptr, 0, {8, 8},
};

TEST_P(TableChangeTest, TheNextFillAfterASwitchSeesIt)
{
    static constexpr uint64_t kVa = 0x80000000;
    set_mode(LM4, 0);
    env()->cr[4] |= CR4_PGE_BIT;
    for (uint64_t pa : {0x300000ull, 0x400000ull, 0x700000ull}) {
        wrq(pa, pa >> 20);
    }
    map(LM4, kVa, 0x300000, K4, P | RW | A | D);
    ASSERT_EQ(load(kVa), 3u);
    uint64_t pt = entry_slot(LM4, kVa, 0, UPPER) & ~0xfffull;
    uint64_t pde = entry_slot(LM4, kVa, 1, UPPER);
    SoftTlbFast *pf = tlb_fast(tlb(), MMU_PHYS_IDX);
    // An entry of plain RAM, which the walk reads through without a probe.
    auto table_entry_kept = [&](uint64_t page) {
        return pf->entries[tlb_index(pf, page)].cmp_write == page;
    };
    ASSERT_TRUE(table_entry_kept(pt));
    ASSERT_EQ(run([&] { helper_write_crN(env(), 3, cr3_); }), -2);
    // The switch kept the table pages, and a walk through them still reads
    // the page it mapped.
    EXPECT_TRUE(table_entry_kept(cr3_));
    EXPECT_TRUE(table_entry_kept(pt));
    ASSERT_EQ(load(kVa), 3u);

    MemoryRegion *mmio = nullptr;
    uint64_t expect = 0;
    switch (GetParam().change) {
    case TableChangeCase::REWRITE_LEAF:
        wrq(pt + ((kVa >> 12) & 0x1ff) * 8, 0x400000 | P | RW | A | D);
        expect = 4;
        break;
    case TableChangeCase::MOVE_TABLE: {
        uint64_t moved = alloc_table();
        wrq(moved + ((kVa >> 12) & 0x1ff) * 8, 0x400000 | P | RW | A | D);
        wrq(pde, moved | UPPER | A);
        expect = 4;
        break;
    }
    case TableChangeCase::TABLE_TO_MMIO:
        mmio = region();
        memory_region_init_io(mmio, nullptr, &kTableMmioOps, nullptr, "table-mmio", 0x1000);
        memory_region_add_subregion_overlap(as_->root, pt, mmio, 1);
        flush_tlb();
        expect = 7;
        break;
    }
    ASSERT_EQ(run([&] { helper_write_crN(env(), 3, cr3_); }), -2);
    EXPECT_EQ(load(kVa), expect);
    if (mmio) {
        EXPECT_FALSE(table_entry_kept(pt));
        memory_region_del_subregion(as_->root, mmio);
    }
}

// A leaf table in device memory: its entries are read through the device
// at every walk, and the accessed and dirty bits are set there by a read
// and a write of the entry's low half (with the other vCPUs stopped), as
// for a table in RAM. A store after a load comes back to set D.
struct DeviceTable {
    uint64_t entries[512] = {};
    int writes = 0;
};

uint64_t device_table_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *t = (DeviceTable *)opaque;
    uint64_t v = 0;
    memcpy(&v, (uint8_t *)t->entries + addr, size);
    return v;
}

void device_table_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *t = (DeviceTable *)opaque;
    memcpy((uint8_t *)t->entries + addr, &data, size);
    t->writes++;
}

const MemoryRegionAccessOps kDeviceTableOps = {
    device_table_read, device_table_write, nullptr, nullptr, 0, {4, 8}, {4, 8},
};

struct DeviceTableCase {
    const char *name;
    bool load_first;  // a load before the store
    bool store;
};

class DeviceTableCases : public PageWalkTest,
                         public ::testing::WithParamInterface<DeviceTableCase> {};

TEST_P(DeviceTableCases, AccessedAndDirtyAreSetThroughTheDevice)
{
    static constexpr uint64_t kVa = 0x80000000;
    const DeviceTableCase &c = GetParam();
    set_mode(LM4, 0);
    map(LM4, kVa, 0x300000, K4, P | RW);
    uint64_t pt = entry_slot(LM4, kVa, 0, UPPER) & ~0xfffull;
    uint64_t slot = ((kVa >> 12) & 0x1ff);
    DeviceTable table;
    table.entries[slot] = 0x300000 | P | RW;
    MemoryRegion *mmio = region();
    memory_region_init_io(mmio, nullptr, &kDeviceTableOps, &table, "device-table", 0x1000);
    memory_region_add_subregion_overlap(as_->root, pt, mmio, 1);
    flush_tlb();
    // The vCPU runs, as in the execution loop: the update of a device
    // entry leaves it for the exclusive section and comes back.
    cpu_exec_start(tcg_.get());
    wrq(0x300008, 0x1122334455667788ull);
    uint32_t oi = make_memop_idx(GMO_64, K64);
    if (c.load_first) {
        uint64_t v = 0;
        ASSERT_EQ(run([&] { v = helper_ldq_mmu(env(), kVa + 8, oi, 0); }), -2);
        EXPECT_EQ(v, 0x1122334455667788ull);
        EXPECT_EQ(table.entries[slot], 0x300000 | P | RW | A);
        EXPECT_EQ(table.writes, 1);
    }
    if (c.store) {
        ASSERT_EQ(run([&] { helper_stq_mmu(env(), kVa + 16, 0xabcdull, oi, 0); }), -2);
        EXPECT_EQ(rdq(0x300010), 0xabcdull);
        EXPECT_EQ(table.entries[slot], 0x300000 | P | RW | A | D);
        EXPECT_EQ(table.writes, c.load_first ? 2 : 1);
    }
    // The guest rewrites the entry in the device: the next walk (after a
    // flush) reads it there, and leaves bits already set alone.
    table.entries[slot] = 0x400000 | P | RW | A | D;
    int writes = table.writes;
    wrq(0x400008, 77);
    flush_tlb();
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_ldq_mmu(env(), kVa + 8, oi, 0); }), -2);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(table.writes, writes);
    cpu_exec_end(tcg_.get());
    memory_region_del_subregion(as_->root, mmio);
    flush_tlb();
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, DeviceTableCases,
    ::testing::Values(DeviceTableCase{"load", true, false},
                      DeviceTableCase{"store", false, true},
                      DeviceTableCase{"load_then_store", true, true}),
    [](const ::testing::TestParamInfo<DeviceTableCase> &info) {
        return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Changes, TableChangeTest,
    ::testing::Values(TableChangeCase{"leaf_rewritten", TableChangeCase::REWRITE_LEAF},
                      TableChangeCase{"table_moved", TableChangeCase::MOVE_TABLE},
                      TableChangeCase{"table_now_device_memory", TableChangeCase::TABLE_TO_MMIO}),
    [](const ::testing::TestParamInfo<TableChangeCase> &info) {
        return std::string(info.param.name);
    });

}  // namespace
