// The inline TLB lookup of generated code picks the entry of the page it
// accesses across the whole 64-bit address space: offsets with every low
// bit set, the top half, pages that share a slot, accesses that cross into
// the next page, several MMU indexes, with the host's bit-manipulation
// instructions and without them, before and after flushes.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <vector>

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/ldst.h"
#include "tcg/tcg-ldst.h"
#include "util/cpuinfo.h"

namespace {

constexpr int kPages = 8;
alignas(4096) uint8_t ram[kPages * TARGET_PAGE_SIZE];
sigjmp_buf fault_jb;
int fills;

// Every virtual page maps onto one of the RAM pages, neighbours onto
// different ones.
unsigned ram_page(uint64_t va)
{
    uint64_t p = va >> TARGET_PAGE_BITS;
    return (unsigned)((p ^ (p >> 17) ^ (p >> 41)) % kPages);
}

uint8_t *host_byte(uint8_t *mem, uint64_t va)
{
    return mem + ram_page(va) * TARGET_PAGE_SIZE + (va & ~TARGET_PAGE_MASK);
}

bool fill(void *env, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    fills++;
    uint64_t ram_addr = (uint64_t)ram_page(addr) * TARGET_PAGE_SIZE;
    test_map_page(env, mmu_idx, addr, ram_addr, ram + ram_addr, false);
    return true;
}

void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    siglongjmp(fault_jb, 2);
}

const TlbTargetHooks hooks = {fill, unaligned};

// The slow paths of the blocks below go through these, which count.
int helper_calls;
uint64_t count_ldub(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ldub_mmu(env, addr, oi, ra);
}
uint64_t count_lduw(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_lduw_mmu(env, addr, oi, ra);
}
uint64_t count_ldul(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ldul_mmu(env, addr, oi, ra);
}
uint64_t count_ldq(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ldq_mmu(env, addr, oi, ra);
}
void count_stb(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stb_mmu(env, addr, val, oi, ra);
}
void count_stw(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stw_mmu(env, addr, val, oi, ra);
}
void count_stl(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stl_mmu(env, addr, val, oi, ra);
}
void count_stq(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stq_mmu(env, addr, val, oi, ra);
}

struct Access {
    uint64_t va;
    unsigned size;  // log2
    bool store;
    int mmu_idx;
    int reg;
};

uint64_t model_load(uint8_t *mem, const Access &a)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < (1u << a.size); i++) {
        v |= (uint64_t)*host_byte(mem, a.va + i) << (8 * i);
    }
    return v;
}

void model_store(uint8_t *mem, const Access &a, uint64_t v)
{
    for (unsigned i = 0; i < (1u << a.size); i++) {
        *host_byte(mem, a.va + i) = (uint8_t)(v >> (8 * i));
    }
}

// 256 pages apart: the same slot of the smallest tables.
constexpr uint64_t kSlotStride = 256ull << TARGET_PAGE_BITS;

const Access kAccesses[] = {
    {0x0000000000003010ull, 3, false, 0, 0},
    {0x0000000000004ff8ull, 3, true, 0, 1},   // the last word of its page
    {0x0000000000005fffull, 0, false, 0, 2},  // the last byte
    {0x000000000000607full, 2, false, 0, 3},  // the low seven bits set
    {0x0000000000007ffdull, 2, false, 0, 4},  // into the next page
    {0x0000000000009ffbull, 3, true, 0, 5},   // a store into the next page
    {0xffff80000000a123ull, 3, false, 0, 6},  // the top half
    {0xffff80000000b07full, 1, true, 0, 0},
    {0x0000000000003010ull + kSlotStride, 3, false, 0, 7},  // shares a slot
    {0x0000000000003010ull + 2 * kSlotStride, 2, true, 0, 2},
    {0xfffffffffffffe08ull, 3, false, 0, 3},  // the last page
    {0x0000000000003010ull, 3, false, 3, 4},  // another MMU index
    {0x000000000000c7f0ull, 3, true, 3, 5},
    {0x0000000000005fffull, 0, false, 2, 6},
};

TranslatedBlock *translate(const std::vector<Access> &acc)
{
    accel_test_start();
    void *saved_ld[4], *saved_st[4];
    memcpy(saved_ld, tcg_yavo_ld_helpers, sizeof(saved_ld));
    memcpy(saved_st, tcg_yavo_st_helpers, sizeof(saved_st));
    void *const ld[4] = {(void *)count_ldub, (void *)count_lduw, (void *)count_ldul,
                         (void *)count_ldq};
    void *const st[4] = {(void *)count_stb, (void *)count_stw, (void *)count_stl,
                         (void *)count_stq};
    memcpy(tcg_yavo_ld_helpers, ld, sizeof(ld));
    memcpy(tcg_yavo_st_helpers, st, sizeof(st));
    TranslatedBlock *tb = test_translate([&] {
        TCGValueI64 addr = tcg_temp_new_i64();
        for (const Access &a : acc) {
            tcg_gen_movi_i64(addr, (int64_t)a.va);
            if (a.store) {
                tcg_gen_yavo_st_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), a.mmu_idx,
                                        a.size);
            } else {
                tcg_gen_yavo_ld_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), a.mmu_idx,
                                        a.size);
            }
        }
    });
    memcpy(tcg_yavo_ld_helpers, saved_ld, sizeof(saved_ld));
    memcpy(tcg_yavo_st_helpers, saved_st, sizeof(saved_st));
    return tb;
}

// Runs TB from fresh register and memory contents and compares the result
// with the model.
void run_and_compare(TestTlbCpu &c, TranslatedBlock *tb, const std::vector<Access> &acc,
                     uint64_t seed, const char *what)
{
    static uint8_t model[sizeof(ram)];
    for (size_t i = 0; i < sizeof(ram); i++) {
        ram[i] = (uint8_t)(i * 131 + seed * 7 + (i >> 9));
    }
    memcpy(model, ram, sizeof(ram));
    for (int r = 0; r < 8; r++) {
        c.cpu->env.g[r] = 0x0123456789abcdefull * (r + 1) + seed;
    }
    TestEnv want = c.cpu->env;
    for (const Access &a : acc) {
        if (a.store) {
            model_store(model, a, want.g[a.reg]);
        } else {
            want.g[a.reg] = model_load(model, a);
        }
    }
    ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0) << what;
    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(c.cpu->env.g[r], want.g[r]) << what << ": register " << r;
    }
    EXPECT_EQ(0, memcmp(model, ram, sizeof(ram))) << what;
}

// Sets the host's BMI2 bit for the blocks translated in its lifetime.
struct HostBmi2 {
    unsigned saved = cpuinfo;
    explicit HostBmi2(bool on)
    {
        cpuinfo = on ? saved : (saved & ~CPUINFO_BMI2);
    }
    ~HostBmi2() { cpuinfo = saved; }
};

}  // namespace

TEST(InlineTlbLookup, EveryAddressReachesItsOwnPage)
{
    std::vector<Access> acc(std::begin(kAccesses), std::end(kAccesses));
    for (bool bmi2 : {true, false}) {
        SCOPED_TRACE(bmi2 ? "with BMI2" : "without BMI2");
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb;
        {
            HostBmi2 host(bmi2);
            tb = translate(acc);
        }
        run_and_compare(c, tb, acc, 1, "first run");
        run_and_compare(c, tb, acc, 2, "entries in place");
        tlb_flush_page(&c.cpu->tlb, &c.jc, 0x3000);
        run_and_compare(c, tb, acc, 3, "after a page flush");
        tlb_flush_page(&c.cpu->tlb, &c.jc, 0x3000 + kSlotStride);
        tlb_flush_page(&c.cpu->tlb, &c.jc, 0xffff80000000a000ull);
        run_and_compare(c, tb, acc, 4, "after flushes of the slot's other page");
        tlb_flush(&c.cpu->tlb, &c.jc);
        run_and_compare(c, tb, acc, 5, "after a full flush");
    }
}

TEST(InlineTlbLookup, FilledPagesHitWithoutTheHelper)
{
    // Pages in distinct slots, some accesses crossing into the next page.
    const std::vector<Access> acc = {
        {0x0000000000021008ull, 3, false, 0, 0},
        {0x0000000000022ffeull, 2, true, 0, 1},
        {0xffff800000025fffull, 0, false, 0, 2},
        {0xffff800000026ff9ull, 3, false, 0, 3},
        {0x0000000000028040ull, 1, true, 1, 4},
    };
    for (bool bmi2 : {true, false}) {
        SCOPED_TRACE(bmi2 ? "with BMI2" : "without BMI2");
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb;
        {
            HostBmi2 host(bmi2);
            tb = translate(acc);
        }
        run_and_compare(c, tb, acc, 1, "first run");
        int after_first = fills;
        int calls = helper_calls;
        for (uint64_t seed = 2; seed < 5; seed++) {
            run_and_compare(c, tb, acc, seed, "entries in place");
        }
        // Only the two accesses into the next page leave the inline path.
        EXPECT_EQ(fills, after_first);
        EXPECT_EQ(helper_calls, calls + 3 * 2);
        calls = helper_calls;
        tlb_flush_page(&c.cpu->tlb, &c.jc, 0xffff800000025000ull);
        run_and_compare(c, tb, acc, 6, "one page flushed");
        EXPECT_EQ(fills, after_first + 1);
        EXPECT_EQ(helper_calls, calls + 3);
        calls = helper_calls;
        run_and_compare(c, tb, acc, 7, "filled again");
        EXPECT_EQ(helper_calls, calls + 2);
    }
}
