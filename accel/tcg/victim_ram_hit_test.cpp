// Loads and stores whose page waits in the victim table. The slow path
// answers a plain RAM page found there at once, before its other work; each
// case runs once with the page among the victims and once with it in the
// fast table, and both must give the same value, memory and faults,
// including the cases where the short answer has to step aside (a flag on
// the page, a page boundary, a misaligned address).
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include "accel/tcg/accel_test_util.h"
#include "tcg/tcg-ldst.h"

namespace {

// A and B share a slot of a 256-entry table; C follows B.
constexpr uint64_t kA = 0x300000;
constexpr uint64_t kB = kA + 256 * TARGET_PAGE_SIZE;
constexpr uint64_t kC = kB + TARGET_PAGE_SIZE;

alignas(4096) uint8_t ram[3 * TARGET_PAGE_SIZE];
sigjmp_buf fault_jb;
int fills;

// How B is installed: comparator flags and slow bits per kind.
struct PageFlags {
    uint64_t cmp_read = 0, cmp_write = 0;
    uint8_t slow_load = 0, slow_store = 0;
};
PageFlags b_flags;

uint64_t ram_offset(uint64_t page)
{
    return page == kA ? 0 : page == kB ? TARGET_PAGE_SIZE : 2 * TARGET_PAGE_SIZE;
}

void install(void *env, uint64_t addr)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    uint64_t off = ram_offset(page);
    SoftTlbEntry e = {page, page, page, (uint64_t)(uintptr_t)(ram + off) - page};
    SoftTlbEntryFull f = {};
    f.iotlb_delta = off - page;
    f.phys_base = off;
    f.page_prot = 7;
    f.page_size_log2 = TARGET_PAGE_BITS;
    if (page == kB) {
        e.cmp_read |= b_flags.cmp_read;
        e.cmp_write |= b_flags.cmp_write;
        f.slow_bits[ACCESS_LOAD] = b_flags.slow_load;
        f.slow_bits[ACCESS_STORE] = b_flags.slow_store;
    }
    tlb_install_entry(env_tlb(env), 0, addr, &e, &f);
}

bool fill(void *env, uint64_t addr, int, int, int, bool probe, uintptr_t)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    if (page != kA && page != kB && page != kC) {
        if (probe) {
            return false;
        }
        siglongjmp(fault_jb, 1);
    }
    fills++;
    install(env, addr);
    return true;
}

void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    siglongjmp(fault_jb, 2);
}

const TlbTargetHooks hooks = {fill, unaligned};

struct Cpu : TestTlbCpu {
    Cpu() : TestTlbCpu(&hooks) {}
    void *env() { return &cpu->env; }
};

struct Outcome {
    int fault = 0;
    uint64_t value = 0;
    uint8_t mem[sizeof(ram)];
    int fills = 0;
};

// The guest sees the same access whichever table held the page.
void expect_same_access(const Outcome &got, const Outcome &fast)
{
    EXPECT_EQ(got.fault, fast.fault);
    EXPECT_EQ(got.value, fast.value);
    EXPECT_EQ(memcmp(got.mem, fast.mem, sizeof(ram)), 0);
}

struct Case {
    const char *name;
    bool store;
    unsigned size;  // log2
    bool swap, align;
    uint64_t addr;
    PageFlags flags;
    // With B among the victims: answered without a refill and B back in
    // the fast table.
    bool short_answer;
};

const Case kCases[] = {
    {"plain load", false, 2, false, false, kB + 0x10, {}, true},
    {"plain byte load", false, 0, false, false, kB + 0x7ff, {}, true},
    {"plain 8-byte load", false, 3, false, false, kB + 0x18, {}, true},
    {"plain swapped load", false, 3, true, false, kB + 0x20, {}, true},
    {"plain store", true, 3, false, false, kB + 0x40, {}, true},
    {"plain swapped store", true, 1, true, false, kB + 0x42, {}, true},
    {"aligned store", true, 2, false, true, kB + 0x44, {}, true},
    {"misaligned load", false, 2, false, true, kB + 0x46, {}, false},
    {"misaligned store", true, 3, false, true, kB + 0x4c, {}, false},
    {"load across into the next page", false, 3, false, false, kC - 3, {}, false},
    {"store across into the next page", true, 2, false, false, kC - 1, {}, false},
    {"byte-swapped page", false, 2, false, false, kB + 0x80,
     {TLBF_FORCE_SLOW, 0, TLBF_BYTE_SWAP, 0}, false},
    {"watched load", false, 2, false, false, kB + 0x84,
     {TLBF_FORCE_SLOW, 0, TLBF_WATCHPOINT, 0}, false},
    {"discarded write", true, 2, false, false, kB + 0x88,
     {0, TLBF_FORCE_SLOW, 0, TLBF_DISCARD_WRITE}, false},
    {"write to a clean page", true, 2, false, false, kB + 0x8c, {0, TLBF_NOT_DIRTY, 0, 0}, false},
    {"sub-page mapping", false, 2, false, false, kB + 0x90, {TLBF_INVALID, TLBF_INVALID, 0, 0},
     false},
    {"load from a page whose writes are watched", false, 2, false, false, kB + 0x94,
     {0, TLBF_FORCE_SLOW, 0, TLBF_WATCHPOINT}, true},
};

// Where B is when the access starts.
enum class BAt { fast, victims, nowhere };

Outcome run_case(Cpu &c, const Case &k, BAt b_at)
{
    void *env = c.env();
    b_flags = k.flags;
    tlb_flush(&c.cpu->tlb, &c.jc);
    for (size_t i = 0; i < sizeof(ram); i++) {
        ram[i] = (uint8_t)(i * 7 + 3);
    }
    // The page installed last holds the slot, the other waits among the
    // victims.
    switch (b_at) {
    case BAt::victims: install(env, kB); install(env, kA); break;
    case BAt::fast: install(env, kA); install(env, kB); break;
    case BAt::nowhere: install(env, kA); break;
    }
    fills = 0;
    Outcome o;
    GuestMemOp m = (GuestMemOp)(k.size | (k.swap ? GMO_BSWAP : 0) | (k.align ? GMO_AL : 0));
    uint32_t oi = make_memop_idx(m, 0);
    uint64_t v = 0x8877665544332211ull;
    if ((o.fault = sigsetjmp(fault_jb, 0)) == 0) {
        switch (k.size | (k.store ? 4 : 0)) {
        case 0: o.value = cpu_ldb_mmu(env, k.addr, oi, 0); break;
        case 1: o.value = cpu_ldw_mmu(env, k.addr, oi, 0); break;
        case 2: o.value = cpu_ldl_mmu(env, k.addr, oi, 0); break;
        case 3: o.value = cpu_ldq_mmu(env, k.addr, oi, 0); break;
        case 4: cpu_stb_mmu(env, k.addr, (uint8_t)v, oi, 0); break;
        case 5: cpu_stw_mmu(env, k.addr, (uint16_t)v, oi, 0); break;
        case 6: cpu_stl_mmu(env, k.addr, (uint32_t)v, oi, 0); break;
        default: cpu_stq_mmu(env, k.addr, v, oi, 0); break;
        }
    }
    memcpy(o.mem, ram, sizeof(ram));
    o.fills = fills;
    return o;
}

}  // namespace

TEST(VictimRamHit, MatchesTheFullSlowPath)
{
    Cpu c;
    SoftTlbFast *f = tlb_fast(&c.cpu->tlb, 0);
    ASSERT_EQ(tlb_n_entries(f), 256u);
    ASSERT_EQ(tlb_index(f, kA), tlb_index(f, kB));
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        Outcome fast = run_case(c, k, BAt::fast);
        Outcome victim = run_case(c, k, BAt::victims);
        expect_same_access(victim, fast);
        SoftTlbEntry *e = &f->entries[tlb_index(f, kB)];
        uint64_t cmp = k.store ? e->cmp_write : e->cmp_read;
        if (k.short_answer) {
            EXPECT_EQ(victim.fills, 0);
            EXPECT_EQ(cmp, kB);
            EXPECT_EQ(e->host_addend, (uint64_t)(uintptr_t)(ram + TARGET_PAGE_SIZE) - kB);
            EXPECT_EQ(c.cpu->tlb.d[0].full[tlb_index(f, kB)].phys_base, TARGET_PAGE_SIZE);
        } else if (victim.fault == 0 && (k.flags.cmp_read | k.flags.cmp_write)) {
            // A victim whose comparator of this kind carries a flag never
            // hits: the target fills the page again.
            EXPECT_EQ(victim.fills, 1);
        }
    }
    // The values themselves, for the plain cases.
    Outcome o = run_case(c, kCases[0], BAt::victims);
    uint32_t want;
    memcpy(&want, ram + TARGET_PAGE_SIZE + 0x10, 4);
    EXPECT_EQ(o.value, want);
    o = run_case(c, kCases[4], BAt::victims);
    EXPECT_EQ(memcmp(o.mem + TARGET_PAGE_SIZE + 0x40, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
}

// B in neither table: the victims are looked at once and the target fills
// the page, with the same value, memory and faults as when B was in the
// fast table, and afterwards B is in the fast table and no victim holds it.
// A page that crosses into C, a misaligned address and flagged pages take
// the full path from its start.
TEST(VictimRamHit, PageInNeitherTableIsFilledOnce)
{
    Cpu c;
    SoftTlbFast *f = tlb_fast(&c.cpu->tlb, 0);
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        Outcome fast = run_case(c, k, BAt::fast);
        Outcome none = run_case(c, k, BAt::nowhere);
        expect_same_access(none, fast);
        if (none.fault != 0) {
            continue;
        }
        // C, when the access reaches it, is a fill of its own.
        bool reaches_c = (k.addr & TARGET_PAGE_MASK) != ((k.addr + (1u << k.size) - 1) & TARGET_PAGE_MASK);
        EXPECT_EQ(none.fills, reaches_c ? 2 : 1);
        EXPECT_EQ(f->entries[tlb_index(f, kB)].host_addend,
                  (uint64_t)(uintptr_t)(ram + TARGET_PAGE_SIZE) - kB);
        for (int v = 0; v < TLB_VICTIM_SIZE; v++) {
            const SoftTlbEntry &e = c.cpu->tlb.d[0].victim[v];
            EXPECT_NE(e.cmp_read & TARGET_PAGE_MASK, kB) << v;
            EXPECT_NE(e.cmp_write & TARGET_PAGE_MASK, kB) << v;
        }
    }
}

// Generated code alternating between two pages of one slot: after the
// first fill of each, every access is a victim swap and none a refill.
TEST(VictimRamHit, AlternatingPagesInGeneratedCode)
{
    Cpu c;
    b_flags = {};
    for (size_t i = 0; i < sizeof(ram); i++) {
        ram[i] = (uint8_t)(i * 13 + 1);
    }
    TranslatedBlock *tb = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        for (int i = 0; i < 4; i++) {
            tcg_gen_movi_i64(addr, (int64_t)(kA + 8 * i));
            tcg_gen_yavo_ld_i64_int(test_globals()[i], tcgv_i64_temp(addr), 0, GMO_64);
            tcg_gen_movi_i64(addr, (int64_t)(kB + 8 * i));
            tcg_gen_yavo_st_i64_int(test_globals()[i], tcgv_i64_temp(addr), 0, GMO_64);
            tcg_gen_movi_i64(addr, (int64_t)(kB + 0x100 + 4 * i));
            tcg_gen_yavo_ld_i64_int(test_globals()[4 + i], tcgv_i64_temp(addr), 0, GMO_32);
        }
    });
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        fills = 0;
        ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0);
        EXPECT_EQ(fills, pass == 0 ? 2 : 0);
        for (int i = 0; i < 4; i++) {
            uint64_t a, b;
            uint32_t w;
            memcpy(&a, ram + 8 * i, 8);
            memcpy(&b, ram + TARGET_PAGE_SIZE + 8 * i, 8);
            memcpy(&w, ram + TARGET_PAGE_SIZE + 0x100 + 4 * i, 4);
            EXPECT_EQ(c.cpu->env.g[i], a);
            EXPECT_EQ(b, a);
            EXPECT_EQ(c.cpu->env.g[4 + i], w);
        }
    }
}
