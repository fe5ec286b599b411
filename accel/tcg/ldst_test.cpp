// Guest loads and stores through the inline TLB lookup and the slow path:
// random accesses against a model of guest memory, faults leaving through
// the target's hooks, and writes into translated code.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>

#include "accel/tcg/accel_test_util.h"
#include "tcg/tcg-ldst.h"
#include "util/cpuinfo.h"

namespace {

// Guest addresses and RAM offsets differ by this base, so guest 0x103006 is byte 0x3006 of ram.
// The hooks and the models subtract it. Page bookkeeping such as phys_page and protected_pages()
// uses the offset, not the guest address.
constexpr uint64_t kBase = 0x100000;
constexpr int kPages = 16;
constexpr uint64_t kRamSize = kPages * TARGET_PAGE_SIZE;

// Shared by all tests and not cleared between them, so a test writes the bytes it depends on
// before it reads them.
alignas(4096) uint8_t ram[kRamSize];
// The hooks leave the slow path by jumping here, so it must be armed before a guest access that
// can fault. The jump value tells the cause: 1 for no translation, 2 for misalignment, 3 for a
// refused fetch.
sigjmp_buf fault_jb;
uint64_t fault_addr;
// Grows over the whole process, so a test that counts misses compares against a value saved
// beforehand.
int fills;
int fill_access;
// Readable and writable, never executable.
constexpr uint64_t kDataOnlyPage = kBase + (kPages - 1) * TARGET_PAGE_SIZE;

// Maps the guest window one to one onto ram, a page at a time. An address outside the window
// either answers a probe with false or leaves through fault_jb, so a true result means that an
// entry has been installed.
bool fill(void *env, uint64_t addr, int size, int access, int mmu_idx, bool probe, uintptr_t ra)
{
    if (addr < kBase || addr >= kBase + kRamSize) {
        if (probe) {
            return false;
        }
        fault_addr = addr;
        siglongjmp(fault_jb, 1);
    }
    // Counted after the range check, so an access outside the window leaves both fills and
    // fill_access as they were.
    fills++;
    fill_access = access;
    // Rounded down to the page first: with 4 KiB pages, guest 0x103006 gives offset 0x3000, which
    // is also the key looked up in protected_pages().
    uint64_t ram_addr = (addr & TARGET_PAGE_MASK) - kBase;
    bool data_only = (addr & TARGET_PAGE_MASK) == kDataOnlyPage;
    if (data_only && access == ACCESS_FETCH) {
        // The guest may read this page but not execute it.
        fault_addr = addr;
        siglongjmp(fault_jb, 3);
    }
    // The last argument says whether the page holds translated code. It is looked up at every
    // fill, so an entry made after a block was linked takes the protection into account.
    test_map_page(env, mmu_idx, addr, ram_addr, ram + ram_addr, protected_pages().count(ram_addr));
    // This has to follow test_map_page, which sets up the entry. All ones is no page-aligned
    // address, so the code comparator cannot match and a fetch comes back to this hook even while
    // loads and stores hit.
    if (data_only) {
        SoftTlbFast *f = tlb_fast(env_tlb(env), mmu_idx);
        f->entries[tlb_index(f, addr)].cmp_code = ~0ull;
    }
    return true;
}

// Keeps the hook's promise never to return: control goes to whoever armed fault_jb, with the value
// 2.
void unaligned(void *env, uint64_t addr, int access, int mmu_idx, uintptr_t ra)
{
    fault_addr = addr;
    siglongjmp(fault_jb, 2);
}

// The third hook, tlb_fill_aligned, is optional and stays null here, so translation and alignment
// faults arrive through two separate functions.
const TlbTargetHooks hooks = {fill, unaligned};

struct Cpu : TestTlbCpu {
    Cpu() : TestTlbCpu(&hooks, ram) {}
};

struct Block {
    TranslatedBlock *tb = nullptr;
};

// Runs TB; returns 0, or 1 for a translation fault and 2 for an alignment
// fault raised from the slow path.
int run(TranslatedBlock *tb, TestCpu *cpu)
{
    // The hooks jump to this same buffer, so the value they pass to siglongjmp comes out as the
    // result of the run.
    return test_run(tb, cpu, fault_jb);
}

// One guest access, read both by the code that emits the block and by the model that predicts its
// effect. The register index selects the same slot in test_globals() and in env.g.
struct Access {
    bool store;
    unsigned size;  // log2
    bool sign, swap;
    uint64_t addr;
    int reg;
};

// Computes what a load must leave in the 64-bit register. For bytes 11 22 and size 1, the copy
// gives 0x2211 on a little-endian host, and a swapped load turns that into 0x1122. Bytes above the
// access stay zero unless the load is signed.
uint64_t model_load(const uint8_t *mem, const Access &a)
{
    int n = 1 << a.size;
    uint64_t v = 0;
    memcpy(&v, mem + (a.addr - kBase), n);
    if (a.swap) {
        uint64_t r = 0;
        // Takes bytes from the low end and pushes them upwards: 0x2211 gives 0x11 after the first
        // step and 0x1122 after the second.
        for (int i = 0; i < n; i++) {
            r = (r << 8) | ((v >> (8 * i)) & 0xff);
        }
        v = r;
    }
    if (a.sign && n < 8) {
        // Moves the value's top bit to bit 63 and shifts back arithmetically. A signed byte 0x80
        // is shifted by 56 each way and becomes 0xffffffffffffff80. An 8-byte value already fills
        // the register.
        v = (uint64_t)((int64_t)(v << (64 - 8 * n)) >> (64 - 8 * n));
    }
    return v;
}

// Writes only the low bytes that the access covers; higher register bits are dropped on both the
// plain and the swapped path. The value is a copy, so swapping does not disturb the caller's
// register.
void model_store(uint8_t *mem, const Access &a, uint64_t v)
{
    int n = 1 << a.size;
    if (a.swap) {
        uint64_t r = 0;
        for (int i = 0; i < n; i++) {
            r = (r << 8) | ((v >> (8 * i)) & 0xff);
        }
        v = r;
    }
    memcpy(mem + (a.addr - kBase), &v, n);
}

}  // namespace

// Runs blocks of 24 accesses and compares all eight registers and the whole of ram with the model.
// Comparing all of ram also catches a write that lands outside its access.
TEST(GuestMemory, RandomAccessesMatchTheModel)
{
    Cpu c;
    // The fixed seed gives the same sequence in every run, so a round number in a failure message
    // can be reproduced.
    std::mt19937_64 rng(99);
    static uint8_t model[kRamSize];
    for (int round = 0; round < 60; round++) {
        std::vector<Access> acc;
        for (int i = 0; i < 24; i++) {
            Access a;
            a.store = rng() % 2;
            a.size = rng() % 4;
            a.sign = !a.store && rng() % 2;
            a.swap = rng() % 3 == 0;
            uint64_t off;
            switch (rng() % 4) {
            case 0:  // crossing into the next page
                // One to seven bytes below a page boundary, so an 8-byte access always crosses
                // while smaller ones may not. Three bytes below, a 4-byte access crosses and a
                // 2-byte one does not. The last boundary used still has a full page after it.
                off = (1 + rng() % (kPages - 2)) * TARGET_PAGE_SIZE - (1 + rng() % 7);
                break;
            default:
                // Leaves room for the widest access, 8 bytes, before the end of ram.
                off = rng() % (kRamSize - 8);
                break;
            }
            a.addr = kBase + off;
            a.reg = rng() % 8;
            acc.push_back(a);
        }
        // Every other round as on a host without MOVBE: the emitters swap
        // bytes in the op stream.
        unsigned saved = cpuinfo;
        if (round % 2) {
            cpuinfo &= ~CPUINFO_MOVBE;
        }
        TranslatedBlock *tb = test_translate([&] {
            TCGValueI64 addr = tcg_temp_new_i64();
            for (const Access &a : acc) {
                tcg_gen_movi_i64(addr, (int64_t)a.addr);
                GuestMemOp m = a.size | (a.sign ? (uint32_t)GMO_SIGN : 0u) | (a.swap ? (uint32_t)GMO_BSWAP : 0u);
                if (a.store) {
                    tcg_gen_yavo_st_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), 0, m);
                } else {
                    tcg_gen_yavo_ld_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), 0, m);
                }
            }
        });
        // Restored as soon as the block is translated, so the changed feature bits affect neither
        // the run nor the next round.
        cpuinfo = saved;
        // The first pass may find entries left by earlier rounds; the second flushes the TLB
        // first, so the same block has to take the miss path again.
        for (int pass = 0; pass < 2; pass++) {
            for (auto &b : ram) {
                b = (uint8_t)rng();
            }
            memcpy(model, ram, kRamSize);
            TestEnv want;
            for (auto &r : c.cpu->env.g) {
                r = rng();
            }
            // The expected registers start as a copy of the guest's, taken after the random fill
            // and before the run.
            want = c.cpu->env;
            // Replayed in program order on the expected state, because a load can change the
            // register that a later store in the same block writes out.
            for (const Access &a : acc) {
                if (a.store) {
                    model_store(model, a, want.g[a.reg]);
                } else {
                    want.g[a.reg] = model_load(model, a);
                }
            }
            if (pass == 1) {
                tlb_flush(&c.cpu->tlb, &c.jc);
            }
            ASSERT_EQ(run(tb, c.cpu.get()), 0);
            for (int r = 0; r < 8; r++) {
                ASSERT_EQ(c.cpu->env.g[r], want.g[r]) << "round " << round << " pass " << pass;
            }
            ASSERT_EQ(0, memcmp(model, ram, kRamSize)) << "round " << round;
        }
    }
    EXPECT_GT(fills, 0);
}

// The first run misses once and fills the page; the second must find that entry inline, which
// shows as an unchanged fill count.
TEST(GuestMemory, SecondRunHitsTheInlineLookup)
{
    Cpu c;
    TranslatedBlock *tb = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, kBase + 0x2010);
        tcg_gen_yavo_ld_i64_int(test_globals()[0], tcgv_i64_temp(addr), 0, GMO_64);
    });
    memcpy(ram + 0x2010, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    int before = fills;
    ASSERT_EQ(run(tb, c.cpu.get()), 0);
    EXPECT_EQ(fills, before + 1);
    ASSERT_EQ(run(tb, c.cpu.get()), 0);
    EXPECT_EQ(fills, before + 1);
    EXPECT_EQ(c.cpu->env.g[0], 0x8877665544332211ull);
}

TEST(GuestMemory, FaultsLeaveThroughTheTargetHooks)
{
    Cpu c;
    TranslatedBlock *bad = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        // Above the end of the guest window, so fill finds no translation and jumps with 1.
        tcg_gen_movi_i64(addr, 0x900000);
        tcg_gen_yavo_ld_i64_int(test_globals()[0], tcgv_i64_temp(addr), 0, GMO_32);
    });
    EXPECT_EQ(run(bad, c.cpu.get()), 1);
    EXPECT_EQ(fault_addr, 0x900000u);
    TranslatedBlock *mis = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        // 0x102 leaves a remainder of 2 when divided by 4, so the 4-byte store that demands
        // alignment faults even though its page is mapped.
        tcg_gen_movi_i64(addr, kBase + 0x102);
        tcg_gen_yavo_st_i64_int(test_globals()[1], tcgv_i64_temp(addr), 0, GMO_32 | GMO_AL);
    });
    EXPECT_EQ(run(mis, c.cpu.get()), 2);
    EXPECT_EQ(fault_addr, kBase + 0x102);
    // Both left without harm: an aligned access runs.
    TranslatedBlock *ok = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, kBase + 0x104);
        tcg_gen_yavo_st_i64_int(test_globals()[1], tcgv_i64_temp(addr), 0, GMO_32 | GMO_AL);
    });
    c.cpu->env.g[1] = 0xabcd1234;
    EXPECT_EQ(run(ok, c.cpu.get()), 0);
    uint32_t v;
    memcpy(&v, ram + 0x104, 4);
    EXPECT_EQ(v, 0xabcd1234u);
}

TEST(GuestMemory, AWriteIntoTranslatedCodeInvalidatesIt)
{
    Cpu c;
    // A block made from guest code at RAM 0x3000..0x3007.
    TranslatedBlock *code = test_translate([] {});
    // Gives an empty block the identity of guest code: pc is a guest address, while phys_page
    // holds RAM offsets. The second page is marked absent because the eight bytes lie on one page.
    code->pc = kBase + 0x3000;
    code->size = 8;
    code->phys_page[0] = 0x3000;
    code->phys_page[1] = TB_PAGE_NONE;
    tcg_tb_insert(code);
    // The page lock is taken before linking. Getting the same pointer back shows that this very
    // block was linked, and the page then appears in protected_pages().
    tb_lock_page0(0x3000);
    ASSERT_EQ(tb_link_page(code), code);
    EXPECT_TRUE(protected_pages().count(0x3000));

    // Builds a separate block with one 2-byte store from register 2 for each address, so the
    // stores can be run one at a time around the checks.
    auto store_at = [&](uint64_t a) {
        return test_translate([a] {
            TCGValueI64 addr = tcg_temp_new_i64();
            tcg_gen_movi_i64(addr, (int64_t)a);
            tcg_gen_yavo_st_i64_int(test_globals()[2], tcgv_i64_temp(addr), 0, GMO_16);
        });
    };
    c.cpu->env.g[2] = 0xbeef;
    // A write elsewhere on the page leaves the block alone.
    ASSERT_EQ(run(store_at(kBase + 0x3800), c.cpu.get()), 0);
    EXPECT_FALSE(code->cflags & CF_INVALID);
    EXPECT_EQ(ram[0x3800], 0xef);
    // A write into the code is caught: the block is gone, the write lands
    // and the page's later writes take the inline path again.
    ASSERT_EQ(run(store_at(kBase + 0x3006), c.cpu.get()), 0);
    EXPECT_TRUE(code->cflags & CF_INVALID);
    EXPECT_EQ(tb_page_block_count(0x3000), 0u);
    EXPECT_FALSE(protected_pages().count(0x3000));
    EXPECT_EQ(ram[0x3006], 0xef);
    EXPECT_EQ(ram[0x3007], 0xbe);
    SoftTlbFast *f = tlb_fast(&c.cpu->tlb, 0);
    // A comparator equal to the bare page address carries no extra flag bits, so the inline
    // comparison succeeds for later writes.
    EXPECT_EQ(f->entries[tlb_index(f, kBase + 0x3000)].cmp_write, kBase + 0x3000);
}

// Atomic read-modify-write in blocks translated for serial execution.
TEST(GuestMemory, SerialAtomicsMatchTheModel)
{
    Cpu c;
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; round++) {
        unsigned size = rng() % 4;
        bool sign = rng() % 2 && size < 3;
        bool swap = rng() % 4 == 0;
        GuestMemOp m = size | (sign ? (uint32_t)GMO_SIGN : 0u) | (swap ? (uint32_t)GMO_BSWAP : 0u);
        // A multiple of 8, so every operand size is naturally aligned and stays within one page.
        uint64_t addr = kBase + (rng() % (kRamSize / 8 - 1)) * 8;
        // The values 0 to 16 are cast straight to AtomicOp, so this relies on the enumeration's
        // numbering; 17 is the test's own number for compare-and-exchange.
        int kind = rng() % 18;  // 17 operations and compare-and-exchange
        TranslatedBlock *tb = test_translate([&] {
            TCGValueI64 a = tcg_temp_new_i64();
            tcg_gen_movi_i64(a, (int64_t)addr);
            TCGValueI64 *g = test_globals();
            if (kind == 17) {
                tcg_gen_atomic_cmpxchg_i64_chk(g[0], tcgv_i64_temp(a), g[1], g[2], 0, m,
                                               TCG_TYPE_I64);
            } else {
                tcg_gen_atomic_op_i64_chk((AtomicOp)kind, g[0], tcgv_i64_temp(a), g[1], 0, m,
                                          TCG_TYPE_I64);
            }
        });
        int n = 1 << size;
        // The 8-byte case is separate because shifting a 64-bit value by 64 is undefined. A 2-byte
        // access gives 0xffff.
        uint64_t mask = n == 8 ? ~0ull : (1ull << (8 * n)) - 1;
        for (int pass = 0; pass < 2; pass++) {
            for (auto &b : ram) {
                b = (uint8_t)rng();
            }
            TestEnv &e = c.cpu->env;
            for (auto &r : e.g) {
                r = rng();
            }
            // The old value is read without sign extension even for signed operations; sx adds it
            // later where the comparison or the result needs it.
            Access acc = {false, size, false, swap, addr, 0};
            uint64_t old = model_load(ram, acc);
            // Random values would hardly ever match at the larger sizes, so the second pass forces
            // the success path. For an old byte 0x5a the comparand ends in 0x5a under random upper
            // bits, which the operation must ignore.
            if (pass == 1 && kind == 17) {
                // A compare that matches (random bits above the access).
                e.g[1] = n < 8 ? old | (rng() << (8 * n)) : old;
            }
            auto sx = [&](uint64_t v) {
                return n < 8 ? (uint64_t)((int64_t)(v << (64 - 8 * n)) >> (64 - 8 * n)) : v;
            };
            uint64_t operand = e.g[1] & mask, nv = 0, result;
            uint64_t so = sx(old), sv = sx(operand);
            switch (kind) {
            case ATOMIC_FETCH_ADD: case ATOMIC_ADD_FETCH: nv = old + operand; break;
            case ATOMIC_FETCH_AND: case ATOMIC_AND_FETCH: nv = old & operand; break;
            case ATOMIC_FETCH_OR: case ATOMIC_OR_FETCH: nv = old | operand; break;
            case ATOMIC_FETCH_XOR: case ATOMIC_XOR_FETCH: nv = old ^ operand; break;
            // Minimum and maximum compare the values as the descriptor reads them.
            case ATOMIC_FETCH_SMIN: case ATOMIC_SMIN_FETCH:
                // The descriptor's sign flag decides how the inputs are widened, even for a signed
                // minimum. With bytes 0x80 and 0x01, a signed descriptor compares -128 with 1 and
                // keeps 0x80; an unsigned one compares 128 with 1 and stores 0x01.
                nv = (int64_t)(sign ? so : old) < (int64_t)(sign ? sv : operand) ? old : operand; break;
            case ATOMIC_FETCH_UMIN: case ATOMIC_UMIN_FETCH:
                nv = (sign ? so : old) < (sign ? sv : operand) ? old : operand; break;
            case ATOMIC_FETCH_SMAX: case ATOMIC_SMAX_FETCH:
                nv = (int64_t)(sign ? so : old) > (int64_t)(sign ? sv : operand) ? old : operand; break;
            case ATOMIC_FETCH_UMAX: case ATOMIC_UMAX_FETCH:
                nv = (sign ? so : old) > (sign ? sv : operand) ? old : operand; break;
            case ATOMIC_XCHG: nv = operand; break;
            // Compare-and-exchange. When the comparison fails the old value is written back, so
            // the model's memory stays unchanged and the later store needs no special case.
            default: nv = (old == (e.g[1] & mask)) ? (e.g[2] & mask) : old; break;
            }
            // Drops the carry out of the operand size: for bytes, 0xff plus 0x02 stores 0x01.
            nv &= mask;
            // Both forms of an operation store the same value and differ only in what they return.
            // The range test needs the forms that return the new value to be adjacent in AtomicOp.
            bool new_first = kind >= ATOMIC_ADD_FETCH && kind <= ATOMIC_UMAX_FETCH;
            result = new_first ? nv : old;
            if (sign) {
                result = sx(result);
            }
            static uint8_t model[kRamSize];
            memcpy(model, ram, kRamSize);
            model_store(model, acc, nv);
            ASSERT_EQ(run(tb, c.cpu.get()), 0);
            ASSERT_EQ(e.g[0], result) << "round " << round << " op " << kind << " size " << size;
            ASSERT_EQ(0, memcmp(model, ram, kRamSize)) << "round " << round << " op " << kind;
        }
    }
}

// 16-byte accesses: serial blocks (two 8-byte halves), concurrent blocks
// (one vector access, aligned or not), and hosts without atomic 16-byte
// vector accesses (helper calls); crossing pages, byte-swapped.
TEST(GuestMemory, SixteenByteAccessesMatchTheModel)
{
    Cpu c;
    std::mt19937_64 rng(123);
    unsigned saved = cpuinfo;
    for (int round = 0; round < 120; round++) {
        // 0 serial, 1 concurrent, 2 no atomic vector access (helpers),
        // 3 concurrent choosing aligned or unaligned at run time.
        int mode = round % 4;
        bool store = rng() % 2, swap = rng() % 3 == 0;
        // A quarter of the offsets lie 1 to 15 bytes below a page boundary, so all 16 bytes can
        // never fit on one page. The rest start from a 16-byte slot, often with an added
        // misalignment; leaving out the last slot keeps the access inside ram.
        uint64_t off = rng() % 4 == 0 ? (1 + rng() % (kPages - 2)) * TARGET_PAGE_SIZE - (1 + rng() % 15)
                                      : (rng() % (kRamSize / 16 - 1)) * 16 + (rng() % 2 ? 0 : rng() % 16);
        uint64_t addr = kBase + off;
        GuestMemOp m = GMO_128 | (swap ? (uint32_t)GMO_BSWAP : 0u);
        if (mode == 2) {
            cpuinfo &= ~CPUINFO_ATOMIC_VMOVDQA;
        } else if (mode == 3) {
            cpuinfo &= ~CPUINFO_ATOMIC_VMOVDQU;
        }
        TranslatedBlock *tb = test_translate([&] {
            TCGValueI64 a = tcg_temp_new_i64();
            TCGValueI128 v = tcg_temp_new_i128();
            tcg_gen_movi_i64(a, (int64_t)addr);
            if (store) {
                // Register 0 is the low half and register 1 the high half. Loads deliver into
                // registers 2 and 3 instead.
                tcg_gen_concat_i64_i128(v, test_globals()[0], test_globals()[1]);
                tcg_gen_yavo_st_i128_int(v, tcgv_i64_temp(a), 0, m);
            } else {
                tcg_gen_yavo_ld_i128_int(v, tcgv_i64_temp(a), 0, m);
                tcg_gen_extr_i128_i64(test_globals()[2], test_globals()[3], v);
            }
        }, mode == 1 || mode == 3 ? CF_CONCURRENT : 0);
        cpuinfo = saved;
        for (int pass = 0; pass < 2; pass++) {
            for (auto &b : ram) {
                b = (uint8_t)rng();
            }
            static uint8_t model[kRamSize];
            memcpy(model, ram, kRamSize);
            TestEnv &e = c.cpu->env;
            for (auto &r : e.g) {
                r = rng();
            }
            // Taken before the run. For a store these are the inputs; for a load they are
            // overwritten below with the expected halves.
            uint64_t lo = e.g[0], hi = e.g[1];
            if (store) {
                // Reversing 16 bytes both exchanges the halves and reverses each one. If the high
                // half is 0x0123456789abcdef, the swapped store puts 0x01 at the lowest address.
                uint64_t w0 = swap ? __builtin_bswap64(hi) : lo, w1 = swap ? __builtin_bswap64(lo) : hi;
                memcpy(model + off, &w0, 8);
                memcpy(model + off + 8, &w1, 8);
            } else {
                uint64_t w0, w1;
                memcpy(&w0, model + off, 8);
                memcpy(&w1, model + off + 8, 8);
                lo = swap ? __builtin_bswap64(w1) : w0;
                hi = swap ? __builtin_bswap64(w0) : w1;
            }
            if (pass == 1) {
                tlb_flush(&c.cpu->tlb, &c.jc);
            }
            ASSERT_EQ(run(tb, c.cpu.get()), 0);
            if (!store) {
                ASSERT_EQ(e.g[2], lo) << "round " << round;
                ASSERT_EQ(e.g[3], hi) << "round " << round;
            }
            ASSERT_EQ(0, memcmp(model, ram, kRamSize)) << "round " << round;
        }
    }
}

// The slow path as the target's run-time helpers call it, every size and
// byte order, on a page and across two.
TEST(GuestMemory, HelperLoadsAndStoresOfEverySize)
{
    Cpu c;
    void *env = &c.cpu->env;
    // The second address is three bytes below a page boundary, so the 1- and 2-byte accesses stay
    // on the page and the 4-, 8- and 16-byte ones cross.
    const uint64_t addrs[] = {kBase + 0x5010, kBase + 0x6000 - 3};
    for (uint64_t a : addrs) {
        for (unsigned size = 0; size < 4; size++) {
            for (bool swap : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << a << " size " << size << " swap " << swap);
                uint32_t oi = make_memop_idx((GuestMemOp)(size | (swap ? GMO_BSWAP : 0)), 0);
                // Trims the pattern to the access: size 2 keeps 0x44332211. The full mask is
                // separate because the shift would otherwise be by 64.
                uint64_t v = 0x8877665544332211ull & (size == 3 ? ~0ull : (1ull << (8 << size)) - 1);
                // All eight bytes are cleared and later compared, so a store that writes more than
                // its size is noticed.
                memset(ram + (a - kBase), 0, 8);
                switch (size) {
                case 0: cpu_stb_mmu(env, a, (uint8_t)v, oi, 0); break;
                case 1: cpu_stw_mmu(env, a, (uint16_t)v, oi, 0); break;
                case 2: cpu_stl_mmu(env, a, (uint32_t)v, oi, 0); break;
                default: cpu_stq_mmu(env, a, v, oi, 0); break;
                }
                // The value's bytes from the lowest address: least
                // significant first, or most significant first swapped.
                uint8_t expect[8] = {};
                int n = 1 << size;
                for (int i = 0; i < n; i++) {
                    // For the 2-byte value 0x2211, the plain order is 11 22; swapped, byte 0 of
                    // the value goes to index 1, giving 22 11.
                    expect[swap ? n - 1 - i : i] = (uint8_t)(v >> (8 * i));
                }
                EXPECT_EQ(memcmp(ram + (a - kBase), expect, 8), 0);
                uint64_t got;
                switch (size) {
                case 0: got = cpu_ldb_mmu(env, a, oi, 0); break;
                case 1: got = cpu_ldw_mmu(env, a, oi, 0); break;
                case 2: got = cpu_ldl_mmu(env, a, oi, 0); break;
                default: got = cpu_ldq_mmu(env, a, oi, 0); break;
                }
                EXPECT_EQ(got, v);
                // The loads cause no fill of their own: they hit the entries that the preceding
                // stores installed, so the last recorded access kind is still a store.
                EXPECT_EQ(fill_access, ACCESS_STORE);
            }
        }
        unsigned __int128 w = ((unsigned __int128)0x0123456789abcdefull << 64) | 0xfedcba9876543210ull;
        cpu_st16_mmu(env, a, w, make_memop_idx(GMO_128, 0), 0);
        EXPECT_TRUE(cpu_ld16_mmu(env, a, make_memop_idx(GMO_128, 0), 0) == w);
        EXPECT_EQ(ram[a - kBase], 0x10);
        EXPECT_EQ(ram[a - kBase + 15], 0x01);
    }
}

// Code loads are instruction fetches: filled for execution, refused on a
// page the guest may only read and write.
TEST(GuestMemory, CodeLoadsFetchForExecution)
{
    Cpu c;
    void *env = &c.cpu->env;
    memcpy(ram + 0x7ffe, "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99", 10);
    // With no entry left, the first code load has to call fill, which makes the access kind
    // checked below its own.
    tlb_flush(&c.cpu->tlb, &c.jc);
    EXPECT_EQ(cpu_ldb_code_mmu(env, kBase + 0x7ffe, make_memop_idx(GMO_8, 0), 0), 0x90);
    EXPECT_EQ(fill_access, ACCESS_FETCH);
    EXPECT_EQ(cpu_ldw_code_mmu(env, kBase + 0x7ffe, make_memop_idx(GMO_16, 0), 0), 0x9190);
    // Across into the next page, which is fetched for execution too.
    EXPECT_EQ(cpu_ldl_code_mmu(env, kBase + 0x7ffe, make_memop_idx(GMO_32, 0), 0), 0x93929190u);
    EXPECT_EQ(fill_access, ACCESS_FETCH);
    EXPECT_EQ(cpu_ldq_code_mmu(env, kBase + 0x7ffe, make_memop_idx(GMO_64, 0), 0),
              0x9796959493929190ull);

    uint64_t d = kDataOnlyPage + 0x10;
    ram[d - kBase] = 0x5a;
    // These helpers are called directly and not through run(), so the test arms the buffer itself.
    // The refused fetch returns here a second time with 3, which skips the block below.
    volatile int r = sigsetjmp(fault_jb, 0);
    if (r == 0) {
        EXPECT_EQ(cpu_ldb_mmu(env, d, make_memop_idx(GMO_8, 0), 0), 0x5a);
        // The entry the data load installed does not serve a fetch.
        cpu_ldb_code_mmu(env, d, make_memop_idx(GMO_8, 0), 0);
        ADD_FAILURE() << "the fetch did not fault";
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(fault_addr, d);
}
