// Guest accesses in generated code whose page waits in the victim table:
// the slow-path stub first looks among the victims itself and swaps a
// plain RAM page back without calling a helper. Each case runs the same
// block translated with that probe and without it (the helper then makes
// the swap) and compares values, memory, faults, refills and the whole TLB
// state of the index afterwards; the probe must also step aside (call the
// helper) wherever the helper's full path is needed: a flag on the page, a
// misaligned or page-crossing access, a page flushed meanwhile.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/tlb_test_util.h"
#include "tcg/tcg-ldst.h"
#include "util/cpuinfo.h"

namespace {

// A and B share a slot of a 256-entry table; C follows B, and D shares
// C's slot.
constexpr uint64_t kA = 0x300000;
constexpr uint64_t kB = kA + 256 * TARGET_PAGE_SIZE;
constexpr uint64_t kC = kB + TARGET_PAGE_SIZE;
constexpr uint64_t kD = kC + 256 * TARGET_PAGE_SIZE;

alignas(4096) uint8_t ram[4 * TARGET_PAGE_SIZE];
sigjmp_buf fault_jb;
int fills;
int helper_calls;

// How B is installed: comparator flags and slow bits per kind.
struct PageFlags {
    uint64_t cmp_read = 0, cmp_write = 0;
    uint8_t slow_load = 0, slow_store = 0;
};
PageFlags b_flags;

uint64_t ram_offset(uint64_t page)
{
    return page == kA ? 0 : page == kB ? TARGET_PAGE_SIZE : page == kC ? 2 * TARGET_PAGE_SIZE
                                                                       : 3 * TARGET_PAGE_SIZE;
}

void install(void *env, int mmu_idx, uint64_t addr)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    uint64_t off = ram_offset(page);
    SoftTlbEntry e = {page, page, page, (uint64_t)(uintptr_t)(ram + off) - page};
    SoftTlbEntryFull f = {};
    f.iotlb_delta = off - page;
    f.phys_base = off;
    f.page_prot = 7;
    f.page_size_log2 = TARGET_PAGE_BITS;
    f.target_attrs[0] = (uint8_t)(off >> 12);
    if (page == kB) {
        e.cmp_read |= b_flags.cmp_read;
        e.cmp_write |= b_flags.cmp_write;
        f.slow_bits[ACCESS_LOAD] = b_flags.slow_load;
        f.slow_bits[ACCESS_STORE] = b_flags.slow_store;
    }
    tlb_install_entry(env_tlb(env), mmu_idx, addr, &e, &f);
}

bool fill(void *env, uint64_t addr, int, int, int mmu_idx, bool probe, uintptr_t)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    if (page != kA && page != kB && page != kC && page != kD) {
        if (probe) {
            return false;
        }
        siglongjmp(fault_jb, 1);
    }
    fills++;
    install(env, mmu_idx, addr);
    return true;
}

void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    siglongjmp(fault_jb, 2);
}

const TlbTargetHooks hooks = {fill, unaligned};

// The runtime's helpers, counted: the stubs of blocks translated while
// these are installed call them. With release_lock the load helper first
// frees the TLB's lock, which the test held for "another thread".
bool release_lock;
uint64_t counted_ld(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    if (release_lock) {
        __atomic_store_n(&env_tlb(env)->c.lock.held, 0, __ATOMIC_RELEASE);
    }
    switch (get_memop(oi) & GMO_SIZE_MASK) {
    case GMO_8: return helper_ldub_mmu(env, addr, oi, ra);
    case GMO_16: return helper_lduw_mmu(env, addr, oi, ra);
    case GMO_32: return helper_ldul_mmu(env, addr, oi, ra);
    default: return helper_ldq_mmu(env, addr, oi, ra);
    }
}
unsigned __int128 counted_ld16(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ld16_mmu(env, addr, oi, ra);
}
void counted_st(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    switch (get_memop(oi) & GMO_SIZE_MASK) {
    case GMO_8: helper_stb_mmu(env, addr, (uint32_t)val, oi, ra); break;
    case GMO_16: helper_stw_mmu(env, addr, (uint32_t)val, oi, ra); break;
    case GMO_32: helper_stl_mmu(env, addr, (uint32_t)val, oi, ra); break;
    default: helper_stq_mmu(env, addr, val, oi, ra); break;
    }
}
void counted_st16(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_st16_mmu(env, addr, val, oi, ra);
}

struct Cpu : TestTlbCpu {
    Cpu() : TestTlbCpu(&hooks) {}
    void *env() { return &cpu->env; }
};

// How the victims stand before the access.
enum Setup {
    B_AMONG_VICTIMS,      // B evicted by A
    B_IN_EMPTIED_SLOT,    // B evicted by A, then A's page flushed
    B_FLUSHED,            // B evicted by A, then B's page flushed
    C_AMONG_VICTIMS_TOO,  // also C evicted by D
};

struct Case {
    const char *name;
    bool store;
    GuestMemOp mop;
    uint64_t addr;
    PageFlags flags = {};
    Setup setup = B_AMONG_VICTIMS;
    int mmu_idx = 0;
    uint32_t cflags = 0;
    // With the probe: answered in generated code (no helper call, no
    // refill).
    bool probe_answers = false;
    // A 16-byte load into a vector value, stored to kA + 0x200 (back in
    // the fast table after the load's swap: a second swap).
    bool vec = false;
};

const Case kCases[] = {
    {"byte load", false, GMO_8, kB + 0x7ff, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"signed byte load", false, GMO_8 | GMO_SIGN, kB + 0x10, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"2-byte load", false, GMO_16, kB + 0x12, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"signed 2-byte load", false, GMO_16 | GMO_SIGN, kB + 0x16, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"4-byte load", false, GMO_32, kB + 0x20, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"signed 4-byte load", false, GMO_32 | GMO_SIGN, kB + 0x24, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"8-byte load", false, GMO_64, kB + 0x28, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"byte-swapped 8-byte load", false, GMO_64 | GMO_BSWAP, kB + 0x30, {}, B_AMONG_VICTIMS, 0, 0,
     true},
    {"16-byte load", false, GMO_128, kB + 0x40, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"16-byte load, concurrent", false, GMO_128, kB + 0x48, {}, B_AMONG_VICTIMS, 0,
     CF_CONCURRENT, true},
    {"byte store", true, GMO_8, kB + 0xfff, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"2-byte store", true, GMO_16, kB + 0x52, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"byte-swapped 4-byte store", true, GMO_32 | GMO_BSWAP, kB + 0x54, {}, B_AMONG_VICTIMS, 0, 0,
     true},
    {"8-byte store", true, GMO_64, kB + 0x58, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"16-byte store", true, GMO_128, kB + 0x60, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"16-byte store, concurrent", true, GMO_128, kB + 0x70, {}, B_AMONG_VICTIMS, 0, CF_CONCURRENT,
     true},
    {"unaligned load within the page", false, GMO_64, kB + 0x83, {}, B_AMONG_VICTIMS, 0, 0, true},
    {"aligned load that must be aligned", false, GMO_32 | GMO_AL, kB + 0x84, {}, B_AMONG_VICTIMS,
     0, 0, true},
    {"misaligned load that must be aligned", false, GMO_32 | GMO_AL, kB + 0x86, {},
     B_AMONG_VICTIMS},
    {"misaligned store that must be aligned", true, GMO_64 | GMO_AL, kB + 0x8c, {},
     B_AMONG_VICTIMS},
    {"misaligned 16-byte store that must be aligned", true, GMO_128 | GMO_AL, kB + 0x98, {},
     B_AMONG_VICTIMS},
    {"load across into the next page", false, GMO_64, kC - 3},
    {"store across into the next page", true, GMO_32, kC - 1},
    {"16-byte load across into the next page", false, GMO_128, kC - 8},
    {"load across into a page among the victims", false, GMO_64, kC - 2, {}, C_AMONG_VICTIMS_TOO},
    {"store across into a page among the victims", true, GMO_16, kC - 1, {}, C_AMONG_VICTIMS_TOO},
    {"load from a byte-swapped page", false, GMO_32, kB + 0xa0,
     {TLBF_FORCE_SLOW, TLBF_FORCE_SLOW, TLBF_BYTE_SWAP, TLBF_BYTE_SWAP}},
    {"load from a watched page", false, GMO_32, kB + 0xa4,
     {TLBF_FORCE_SLOW, 0, TLBF_WATCHPOINT, 0}},
    {"store to a watched page", true, GMO_32, kB + 0xac, {0, TLBF_FORCE_SLOW, 0, TLBF_WATCHPOINT}},
    {"discarded store", true, GMO_32, kB + 0xb0, {0, TLBF_FORCE_SLOW, 0, TLBF_DISCARD_WRITE}},
    {"store to a clean code page", true, GMO_32, kB + 0xb4, {0, TLBF_NOT_DIRTY, 0, 0}},
    {"load from a clean code page", false, GMO_64, kB + 0xb8, {0, TLBF_NOT_DIRTY, 0, 0},
     B_AMONG_VICTIMS, 0, 0, true},
    {"load from a page whose stores are watched", false, GMO_32, kB + 0xbc,
     {0, TLBF_FORCE_SLOW, 0, TLBF_WATCHPOINT}, B_AMONG_VICTIMS, 0, 0, true},
    {"sub-page mapping", false, GMO_32, kB + 0xc0, {TLBF_INVALID, TLBF_INVALID, 0, 0}},
    {"load after the page was flushed", false, GMO_32, kB + 0xc4, {}, B_FLUSHED},
    {"store after the page was flushed", true, GMO_64, kB + 0xc8, {}, B_FLUSHED},
    {"load into a slot a flush emptied", false, GMO_32, kB + 0xcc, {}, B_IN_EMPTIED_SLOT, 0, 0,
     true},
    {"store into a slot a flush emptied", true, GMO_32, kB + 0xd0, {}, B_IN_EMPTIED_SLOT, 0, 0,
     true},
    {"load of MMU index 1", false, GMO_32, kB + 0xd4, {}, B_AMONG_VICTIMS, 1, 0, true},
    {"store of MMU index 5", true, GMO_64, kB + 0xd8, {}, B_AMONG_VICTIMS, 5, 0, true},
    {"load of MMU index 21", false, GMO_16, kB + 0xde, {}, B_AMONG_VICTIMS, 21, 0, true},
    {"vector load and store", false, GMO_128, kB + 0xe0, {}, B_AMONG_VICTIMS, 0, 0, true, true},
    {"vector load and store, concurrent", false, GMO_128, kB + 0xf8, {}, B_AMONG_VICTIMS, 0,
     CF_CONCURRENT, true, true},
    {"vector load across into the next page", false, GMO_128, kC - 4, {}, B_AMONG_VICTIMS, 0, 0,
     false, true},
};

// Whether blocks translated here get the probe (see tcg_out_victim_probes).
bool probes_available()
{
    return tcg_victim_swap_inline && (cpuinfo & CPUINFO_AVX1);
}

struct Outcome {
    int fault = 0;
    uint64_t value[2] = {};
    uint8_t mem[sizeof(ram)];
    int fills = 0;
    int helper_calls = 0;
    // The index's fast table, victims, full entries and count.
    SoftTlbEntry entries[256];
    SoftTlbEntryFull full[256];
    SoftTlbEntry victim[TLB_VICTIM_SIZE];
    SoftTlbEntryFull victim_full[TLB_VICTIM_SIZE];
    uint64_t used_count, victim_next;
};

TranslatedBlock *translate(const Case &k, bool probe)
{
    void *saved_ld[8], *saved_st[8];
    memcpy(saved_ld, tcg_yavo_ld_helpers, sizeof(saved_ld));
    memcpy(saved_st, tcg_yavo_st_helpers, sizeof(saved_st));
    for (int i = 0; i < 4; i++) {
        tcg_yavo_ld_helpers[i] = (void *)counted_ld;
        tcg_yavo_st_helpers[i] = (void *)counted_st;
    }
    tcg_yavo_ld_helpers[4] = (void *)counted_ld16;
    tcg_yavo_st_helpers[4] = (void *)counted_st16;
    bool saved_inline = tcg_victim_swap_inline;
    tcg_victim_swap_inline = probe;
    TranslatedBlock *tb = test_translate(
        [&] {
            TCGValueI64 a = tcg_temp_new_i64();
            tcg_gen_movi_i64(a, (int64_t)k.addr);
            if (k.vec) {
                TCGValueVec v = tcg_temp_new_vec(TCG_TYPE_V128);
                EXPECT_TRUE(tcg_gen_yavo_ld_v128(v, tcgv_i64_temp(a), k.mmu_idx, k.mop));
                tcg_gen_movi_i64(a, (int64_t)(kA + 0x200));
                EXPECT_TRUE(tcg_gen_yavo_st_v128(v, tcgv_i64_temp(a), k.mmu_idx, k.mop));
            } else if ((k.mop & GMO_SIZE_MASK) == GMO_128) {
                TCGValueI128 v = tcg_temp_new_i128();
                if (k.store) {
                    tcg_gen_concat_i64_i128(v, test_globals()[2], test_globals()[3]);
                    tcg_gen_yavo_st_i128_int(v, tcgv_i64_temp(a), k.mmu_idx, k.mop);
                } else {
                    tcg_gen_yavo_ld_i128_int(v, tcgv_i64_temp(a), k.mmu_idx, k.mop);
                    tcg_gen_extr_i128_i64(test_globals()[0], test_globals()[1], v);
                }
            } else if (k.store) {
                tcg_gen_yavo_st_i64_int(test_globals()[2], tcgv_i64_temp(a), k.mmu_idx, k.mop);
            } else {
                tcg_gen_yavo_ld_i64_int(test_globals()[0], tcgv_i64_temp(a), k.mmu_idx, k.mop);
            }
        },
        k.cflags);
    tcg_victim_swap_inline = saved_inline;
    memcpy(tcg_yavo_ld_helpers, saved_ld, sizeof(saved_ld));
    memcpy(tcg_yavo_st_helpers, saved_st, sizeof(saved_st));
    return tb;
}

Outcome run_case(Cpu &c, const Case &k, bool probe, bool lock_held = false)
{
    void *env = c.env();
    TranslatedBlock *tb = translate(k, probe);
    b_flags = k.flags;
    tlb_flush(&c.cpu->tlb, &c.jc);
    for (size_t i = 0; i < sizeof(ram); i++) {
        ram[i] = (uint8_t)(i * 7 + 3);
    }
    // The page installed last holds the slot, the other waits among the
    // victims.
    install(env, k.mmu_idx, kB);
    install(env, k.mmu_idx, kA);
    if (k.setup == B_IN_EMPTIED_SLOT) {
        tlb_flush_page_by_mmuidx(&c.cpu->tlb, &c.jc, kA, 1u << k.mmu_idx);
    } else if (k.setup == B_FLUSHED) {
        tlb_flush_page_by_mmuidx(&c.cpu->tlb, &c.jc, kB, 1u << k.mmu_idx);
    } else if (k.setup == C_AMONG_VICTIMS_TOO) {
        install(env, k.mmu_idx, kC);
        install(env, k.mmu_idx, kD);
    }
    TestEnv &e = c.cpu->env;
    e.g[0] = e.g[1] = 0;
    e.g[2] = 0x8877665544332211ull;
    e.g[3] = 0xffeeddccbbaa9988ull;
    fills = 0;
    helper_calls = 0;
    Outcome o;
    release_lock = lock_held;
    if (lock_held) {
        c.cpu->tlb.c.lock.held = 1;
    }
    o.fault = test_run(tb, c.cpu.get(), fault_jb);
    release_lock = false;
    o.value[0] = e.g[0];
    o.value[1] = e.g[1];
    memcpy(o.mem, ram, sizeof(ram));
    o.fills = fills;
    o.helper_calls = helper_calls;
    SoftTlbFast *f = tlb_fast(&c.cpu->tlb, k.mmu_idx);
    SoftTlbDesc *d = &c.cpu->tlb.d[k.mmu_idx];
    EXPECT_EQ(tlb_n_entries(f), 256u);
    memcpy(o.entries, f->entries, sizeof(o.entries));
    memcpy(o.full, d->full, sizeof(o.full));
    memcpy(o.victim, d->victim, sizeof(o.victim));
    memcpy(o.victim_full, d->victim_full, sizeof(o.victim_full));
    o.used_count = d->used_count;
    o.victim_next = d->victim_next;
    return o;
}

}  // namespace

TEST(VictimProbe, MatchesTheHelper)
{
    Cpu c;
    if (!probes_available()) {
        GTEST_SKIP() << "no victim probes here: the host lacks AVX or the kernel the barrier "
                        "of the owner's swaps without the lock";
    }
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        Outcome helper = run_case(c, k, false);
        Outcome probe = run_case(c, k, true);
        EXPECT_EQ(probe.fault, helper.fault);
        EXPECT_EQ(probe.value[0], helper.value[0]);
        EXPECT_EQ(probe.value[1], helper.value[1]);
        EXPECT_EQ(memcmp(probe.mem, helper.mem, sizeof(ram)), 0);
        EXPECT_EQ(probe.fills, helper.fills);
        EXPECT_EQ(memcmp(probe.entries, helper.entries, sizeof(probe.entries)), 0);
        EXPECT_EQ(memcmp(probe.full, helper.full, sizeof(probe.full)), 0);
        EXPECT_EQ(memcmp(probe.victim, helper.victim, sizeof(probe.victim)), 0);
        EXPECT_EQ(memcmp(probe.victim_full, helper.victim_full, sizeof(probe.victim_full)), 0);
        EXPECT_EQ(probe.used_count, helper.used_count);
        EXPECT_EQ(probe.victim_next, helper.victim_next);
        EXPECT_GE(helper.helper_calls, 1);
        if (k.probe_answers) {
            EXPECT_EQ(probe.helper_calls, 0);
            EXPECT_EQ(probe.fills, 0);
            EXPECT_EQ(probe.fault, 0);
        } else {
            // (The vector cases' store to A is a victim hit either way.)
            EXPECT_EQ(probe.helper_calls, helper.helper_calls - (k.vec ? 1 : 0));
        }
    }
    // The values themselves, for a plain load and store.
    Outcome o = run_case(c, kCases[4], true);
    uint32_t want;
    memcpy(&want, ram + TARGET_PAGE_SIZE + 0x20, 4);
    EXPECT_EQ(o.value[0], want);
    o = run_case(c, kCases[13], true);
    EXPECT_EQ(memcmp(o.mem + TARGET_PAGE_SIZE + 0x58, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
}

// While another thread holds the TLB's lock the probe leaves the swap to
// the helper, which takes the lock (here once the "other thread", the
// counted helper, let it go).
TEST(VictimProbe, StepsAsideWhileTheLockIsHeld)
{
    Cpu c;
    if (!probes_available()) {
        GTEST_SKIP() << "no victim probes on this host";
    }
    const Case &k = kCases[4];  // a plain 4-byte load
    Outcome helper = run_case(c, k, false);
    Outcome probe = run_case(c, k, true, true);
    EXPECT_EQ(probe.helper_calls, 1);
    EXPECT_EQ(probe.fills, 0);
    EXPECT_EQ(probe.value[0], helper.value[0]);
    EXPECT_EQ(memcmp(probe.entries, helper.entries, sizeof(probe.entries)), 0);
    EXPECT_EQ(memcmp(probe.full, helper.full, sizeof(probe.full)), 0);
    EXPECT_EQ(memcmp(probe.victim, helper.victim, sizeof(probe.victim)), 0);
    EXPECT_EQ(memcmp(probe.victim_full, helper.victim_full, sizeof(probe.victim_full)), 0);
    EXPECT_EQ(probe.used_count, helper.used_count);
    EXPECT_EQ(c.cpu->tlb.c.lock.held, 0);
    EXPECT_EQ(c.cpu->tlb.c.lock.owner_swapping, 0);
}

// Generated code swapping two pages of one slot back and forth while
// another thread re-arms their not-dirty path (as a dirty-log client
// does): the probe swaps without the lock, and no re-arm may be lost.
TEST(VictimProbe, RearmByAnotherThreadSurvivesSwapsInGeneratedCode)
{
    Cpu c;
    void *env = c.env();
    SoftTlb *tlb = &c.cpu->tlb;
    b_flags = {};
    tlb_flush(tlb, &c.jc);
    install(env, 0, kA);
    install(env, 0, kB);
    TranslatedBlock *tb = test_translate([&] {
        TCGValueI64 a = tcg_temp_new_i64();
        for (int i = 0; i < 8; i++) {
            tcg_gen_movi_i64(a, (int64_t)((i % 2 ? kB : kA) + 8 * i));
            tcg_gen_yavo_ld_i64_int(test_globals()[i % 4], tcgv_i64_temp(a), 0, GMO_64);
        }
    });
    auto find = [&](uint64_t page) { return tlb_find_read_entry(tlb, page); };
    const int rounds = 2000;
    std::atomic<int> started{0}, rearmed{0};
    std::thread other([&] {
        for (int r = 1; r <= rounds; r++) {
            while (started.load(std::memory_order_acquire) != r) {
                __builtin_ia32_pause();
            }
            tlb_reset_dirty(tlb, (uintptr_t)ram, 2 * TARGET_PAGE_SIZE);
            rearmed.store(r, std::memory_order_release);
        }
    });
    int lost = 0, faults = 0;
    fills = 0;
    for (int r = 1; r <= rounds; r++) {
        find(kA)->cmp_write = kA;
        find(kB)->cmp_write = kB;
        started.store(r, std::memory_order_release);
        do {
            faults += test_run(tb, c.cpu.get(), fault_jb) != 0;
        } while (rearmed.load(std::memory_order_acquire) != r);
        lost += find(kA)->cmp_write != (kA | TLBF_NOT_DIRTY);
        lost += find(kB)->cmp_write != (kB | TLBF_NOT_DIRTY);
    }
    other.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(fills, 0);
    EXPECT_EQ(tlb->c.lock.held, 0);
    EXPECT_EQ(tlb->c.lock.owner_swapping, 0);
    uint64_t want;
    memcpy(&want, ram + TARGET_PAGE_SIZE + 8 * 7, 8);
    EXPECT_EQ(c.cpu->env.g[3], want);
}
