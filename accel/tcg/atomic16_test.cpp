// The code generator's 16-byte atomic emitters: compare-and-exchange,
// exchange, and, or, in serial blocks (load, operation, store) and in
// blocks translated for parallel execution (the runtime's helpers), in both
// byte orders, against a model of guest memory.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>

#include "accel/tcg/accel_test_util.h"
#include "tcg/tcg-ldst.h"

namespace {

// Runs translated 16-byte atomics on a small guest RAM array and checks the result against the
// same operation worked out in plain C++. The fill hook maps guest pages onto the array on demand,
// and both hooks report faults by jumping to fault_jb with a distinct code. Operands enter a block
// through globals g[0] to g[3], low half first, and the old value comes out in g[4] and g[5]. The
// tests share ram and fault_jb, so they cannot run concurrently in one process.
constexpr uint64_t kBase = 0x200000;
constexpr int kPages = 4;
constexpr uint64_t kRamSize = kPages * TARGET_PAGE_SIZE;

// Page alignment keeps a 16-byte aligned guest address aligned on the host too, which cmpxchg16b
// requires.
alignas(4096) uint8_t ram[kRamSize];
sigjmp_buf fault_jb;

bool fill(void *env, uint64_t addr, int, int, int mmu_idx, bool probe, uintptr_t)
{
    if (addr < kBase || addr >= kBase + kRamSize) {
        if (probe) {
            return false;
        }
        // A non-probing caller uses the TLB entry as soon as the hook returns, so an address
        // outside RAM must jump away. Code 1 tells this apart from the alignment fault's 2.
        siglongjmp(fault_jb, 1);
    }
    // The offset is that of the whole page: with 4 KiB pages, 0x201234 maps at offset 0x1000.
    uint64_t ram_addr = (addr & TARGET_PAGE_MASK) - kBase;
    test_map_page(env, mmu_idx, addr, ram_addr, ram + ram_addr, false);
    return true;
}

void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    siglongjmp(fault_jb, 2);
}

const TlbTargetHooks hooks = {fill, unaligned};

struct Cpu : TestTlbCpu {
    Cpu() : TestTlbCpu(&hooks) {}
};

int run(TranslatedBlock *tb, TestCpu *cpu)
{
    return test_run(tb, cpu, fault_jb);
}

using u128 = unsigned __int128;

u128 bswap128(u128 v)
{
    return (u128)__builtin_bswap64((uint64_t)v) << 64 | __builtin_bswap64((uint64_t)(v >> 64));
}

// kKinds is the count that ends the loop and sizes kKindNames, so a new kind goes before it and
// needs a name at the same position.
enum Kind { kCmpxchg, kXchg, kAnd, kOr, kNonatomicCmpxchg, kKinds };
const char *const kKindNames[kKinds] = {"cmpxchg", "xchg", "and", "or", "nonatomic cmpxchg"};

TEST(Atomic16, EmittersMatchTheModelInSerialAndParallelBlocks)
{
    Cpu c;
    // The fixed seed makes addresses and data the same on each run, so a failure can be repeated.
    std::mt19937_64 rng(16);
    int round = 0;
    for (uint32_t cflags : {0u, (uint32_t)CF_CONCURRENT}) {
        for (int kind = 0; kind < kKinds; kind++) {
            for (bool swap : {false, true}) {
                // Picks a 16-byte slot inside RAM. With 4 KiB pages there are 1024 slots, the last
                // at offset 1023 * 16 = 16368, which ends exactly at the end of the array.
                const uint64_t addr = kBase + (rng() % (kRamSize / 16)) * 16;
                const GuestMemOp m = GMO_128 | GMO_AL16 | (swap ? (uint32_t)GMO_BSWAP : 0u);
                TranslatedBlock *tb = test_translate([&] {
                    TCGValueI64 *g = test_globals();
                    TCGValueI64 a = tcg_temp_new_i64();
                    TCGValueI128 x = tcg_temp_new_i128(), y = tcg_temp_new_i128();
                    TCGValueI128 r = tcg_temp_new_i128();
                    tcg_gen_movi_i64(a, (int64_t)addr);
                    tcg_gen_concat_i64_i128(x, g[0], g[1]);
                    tcg_gen_concat_i64_i128(y, g[2], g[3]);
                    TCGValue *at = tcgv_i64_temp(a);
                    switch (kind) {
                    case kCmpxchg:
                        tcg_gen_atomic_cmpxchg_i128_chk(r, at, x, y, 0, m, TCG_TYPE_I64);
                        break;
                    // One vCPU runs at a time here, so the nonatomic form must give the same
                    // answers as the atomic one, in parallel blocks too.
                    case kNonatomicCmpxchg:
                        tcg_gen_nonatomic_cmpxchg_i128_chk(r, at, x, y, 0, m, TCG_TYPE_I64);
                        break;
                    case kXchg:
                        tcg_gen_atomic_xchg_i128_chk(r, at, x, 0, m, TCG_TYPE_I64);
                        break;
                    case kAnd:
                        tcg_gen_atomic_fetch_and_i128_chk(r, at, x, 0, m, TCG_TYPE_I64);
                        break;
                    case kOr:
                        tcg_gen_atomic_fetch_or_i128_chk(r, at, x, 0, m, TCG_TYPE_I64);
                        break;
                    }
                    tcg_gen_extr_i128_i64(g[4], g[5], r);
                }, cflags);
                // The same block runs three times on fresh data. Pass 0 compares against random
                // operands, which practically cannot match.
                for (int pass = 0; pass < 3; pass++, round++) {
                    for (auto &b : ram) {
                        b = (uint8_t)rng();
                    }
                    TestEnv &e = c.cpu->env;
                    for (auto &v : e.g) {
                        v = rng();
                    }
                    u128 stored;
                    memcpy(&stored, ram + (addr - kBase), 16);
                    const u128 old = swap ? bswap128(stored) : stored;
                    // Pass 1 makes both halves of the compare value equal to memory, the case in
                    // which y must be stored. In pass 2 the low half stays random, so code that
                    // tested the high half alone would store wrongly and be caught.
                    if (pass == 1) {
                        // A compare that matches.
                        e.g[0] = (uint64_t)old;
                        e.g[1] = (uint64_t)(old >> 64);
                    } else if (pass == 2) {
                        // Only the high half matches.
                        e.g[1] = (uint64_t)(old >> 64);
                    }
                    const u128 x = (u128)e.g[1] << 64 | e.g[0];
                    const u128 y = (u128)e.g[3] << 64 | e.g[2];
                    u128 nv = old;
                    switch (kind) {
                    case kCmpxchg:
                    case kNonatomicCmpxchg:
                        // A failed compare leaves memory as it was, so the model then keeps the
                        // old value.
                        nv = old == x ? y : old;
                        break;
                    case kXchg:
                        nv = x;
                        break;
                    case kAnd:
                        nv = old & x;
                        break;
                    case kOr:
                        nv = old | x;
                        break;
                    }
                    static uint8_t model[kRamSize];
                    memcpy(model, ram, kRamSize);
                    // nv is in the guest's order and goes back to the order of the bytes in RAM
                    // before it is copied into the model.
                    const u128 image = swap ? bswap128(nv) : nv;
                    memcpy(model + (addr - kBase), &image, 16);
                    SCOPED_TRACE(testing::Message()
                                 << kKindNames[kind] << (cflags ? " parallel" : " serial")
                                 << (swap ? " byte-swapped" : "") << " pass " << pass);
                    // A fault would leave g[4] and g[5] without a result, so the test stops here
                    // instead of comparing them.
                    ASSERT_EQ(run(tb, c.cpu.get()), 0);
                    // The old value is expected from each kind, whether or not a compare matched.
                    EXPECT_EQ(e.g[4], (uint64_t)old);
                    EXPECT_EQ(e.g[5], (uint64_t)(old >> 64));
                    // Comparing the whole array also catches a store that lands outside the 16
                    // bytes.
                    EXPECT_EQ(0, memcmp(model, ram, kRamSize));
                }
            }
        }
    }
    EXPECT_GT(round, 0);
}

// A misaligned 16-byte compare-and-exchange with an alignment requirement
// raises the alignment fault in a serial block, before memory changes.
TEST(Atomic16, MisalignedSerialCompareAndExchangeFaults)
{
    Cpu c;
    // 0x108 & 15 is 8, so the address is aligned for 8 bytes but not for the 16 that GMO_AL16 asks
    // for.
    const uint64_t addr = kBase + 0x108;
    TranslatedBlock *tb = test_translate([&] {
        TCGValueI64 *g = test_globals();
        TCGValueI64 a = tcg_temp_new_i64();
        TCGValueI128 x = tcg_temp_new_i128(), r = tcg_temp_new_i128();
        tcg_gen_movi_i64(a, (int64_t)addr);
        tcg_gen_concat_i64_i128(x, g[0], g[1]);
        tcg_gen_atomic_cmpxchg_i128_chk(r, tcgv_i64_temp(a), x, x, 0, GMO_128 | GMO_AL16,
                                        TCG_TYPE_I64);
        tcg_gen_extr_i128_i64(g[4], g[5], r);
    }, 0);
    memset(ram, 0x5a, sizeof(ram));
    // 2 is the code the unaligned hook jumps with; a 1 would mean the address was taken as
    // unmapped.
    EXPECT_EQ(run(tb, c.cpu.get()), 2);
    for (uint8_t b : ram) {
        ASSERT_EQ(b, 0x5a);
    }
}

}  // namespace
