// Accesses off one base register on the page of an earlier access reuse its
// lookup: within one page they stay inline, and whatever makes the earlier
// lookup invalid (a crossing into the next page, a wrap of the address
// space, a helper in between that remaps the page, a page whose stores must
// go slow) ends in the helper with the same result as the full lookup.
// Every test runs with the reuse comparing the saver's offset in its page
// (tcg_same_page_offset) and with the reuse comparing its own page, and
// with register 6 taken for the stack pointer, whose first access of a
// block compares its page with the entry its accesses found last
// (tcg_stack_entry), and without, and with the registers taken for the
// general registers, whose first accesses do the same each with its own
// entry (tcg_reg_entry), and without; and with the kept entries taking an
// access not aligned to its size to the stub (tcg_stack_aligned,
// tcg_reg_aligned), and comparing the page of its last byte and testing its
// first.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/ldst.h"
#include "tcg/tcg-ldst.h"
#include "util/cpuinfo.h"

namespace {

constexpr int kPages = 8;
alignas(4096) uint8_t ram[kPages * TARGET_PAGE_SIZE];
sigjmp_buf fault_jb;

// Virtual pages map onto RAM pages by number; a page may be moved.
uint64_t moved_page = ~0ull;
unsigned moved_to;
unsigned home_page(uint64_t p)
{
    return (unsigned)((p ^ (p >> 17) ^ (p >> 41)) % kPages);
}
unsigned ram_page(uint64_t va)
{
    uint64_t p = va >> TARGET_PAGE_BITS;
    return p == moved_page ? moved_to : home_page(p);
}

uint8_t *host_byte(uint8_t *mem, uint64_t va)
{
    return mem + ram_page(va) * TARGET_PAGE_SIZE + (va & ~TARGET_PAGE_MASK);
}

// Filling this page moves the moved page's mapping (as a device write that
// remaps memory would), through the TLB.
uint64_t trigger_page = ~0ull;
TbJumpCache *trigger_jc;
// Filling this page faults, with the address asked for kept.
uint64_t fault_page = ~0ull;
uint64_t fault_addr;
void move_page()
{
    moved_page = trigger_page - 1;
    moved_to = (home_page(moved_page) + 1) % kPages;
}
bool fill(void *env, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    if (addr >> TARGET_PAGE_BITS == fault_page) {
        fault_addr = addr;
        siglongjmp(fault_jb, 3);
    }
    uint64_t ram_addr = (uint64_t)ram_page(addr) * TARGET_PAGE_SIZE;
    test_map_page(env, mmu_idx, addr, ram_addr, ram + ram_addr, false);
    if (addr >> TARGET_PAGE_BITS == trigger_page) {
        move_page();
        tlb_flush_page(env_tlb(env), trigger_jc, moved_page << TARGET_PAGE_BITS);
    }
    return true;
}

void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    siglongjmp(fault_jb, 2);
}

const TlbTargetHooks hooks = {fill, unaligned};

int helper_calls;
uint64_t count_ldq(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ldq_mmu(env, addr, oi, ra);
}
uint64_t count_ldul(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    return helper_ldul_mmu(env, addr, oi, ra);
}
void count_stq(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stq_mmu(env, addr, val, oi, ra);
}
void count_stl(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra)
{
    helper_calls++;
    helper_stl_mmu(env, addr, val, oi, ra);
}

// One access at a base register plus an offset; base 6 is register 6's
// value, base 7 register 7's.
struct Access {
    int base;
    int64_t ofs;
    unsigned size;  // log2: 2 or 3
    bool store;
    int reg;
    bool write_intent = false;  // a load checked as the store after it
    bool aligned = false;  // the access faults unless aligned to its size
    bool jump_table = false;  // a load marked as an indirect jump's table word
};

uint64_t model_load(uint8_t *mem, uint64_t va, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < (1u << size); i++) {
        v |= (uint64_t)*host_byte(mem, va + i) << (8 * i);
    }
    return v;
}

void model_store(uint8_t *mem, uint64_t va, unsigned size, uint64_t v)
{
    for (unsigned i = 0; i < (1u << size); i++) {
        *host_byte(mem, va + i) = (uint8_t)(v >> (8 * i));
    }
}

TranslatedBlock *translate(const std::vector<Access> &acc, bool reuse)
{
    accel_test_start();
    void *saved_ld[4], *saved_st[4];
    memcpy(saved_ld, tcg_yavo_ld_helpers, sizeof(saved_ld));
    memcpy(saved_st, tcg_yavo_st_helpers, sizeof(saved_st));
    tcg_yavo_ld_helpers[2] = (void *)count_ldul;
    tcg_yavo_ld_helpers[3] = (void *)count_ldq;
    tcg_yavo_st_helpers[2] = (void *)count_stl;
    tcg_yavo_st_helpers[3] = (void *)count_stq;
    bool saved_reuse = tcg_same_page_reuse;
    tcg_same_page_reuse = reuse;
    TranslatedBlock *tb = test_translate([&] {
        for (const Access &a : acc) {
            // A fresh value each time, as a guest's address computation.
            TCGValueI64 addr = tcg_temp_new_i64();
            tcg_gen_addi_i64(addr, test_globals()[a.base], a.ofs);
            if (a.store) {
                tcg_gen_yavo_st_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), 0,
                                        a.size | (a.aligned ? GMO_AL : 0));
            } else {
                tcg_gen_yavo_ld_i64_int(test_globals()[a.reg], tcgv_i64_temp(addr), 0,
                                        a.size | (a.write_intent ? GMO_WRITE_INTENT : 0) |
                                            (a.aligned ? GMO_AL : 0));
                if (a.jump_table) {
                    tcg_mark_jump_table_load(tcg_last_guest_load(), a.base);
                }
            }
            tcg_temp_free_i64(addr);
        }
    });
    tcg_same_page_reuse = saved_reuse;
    memcpy(tcg_yavo_ld_helpers, saved_ld, sizeof(saved_ld));
    memcpy(tcg_yavo_st_helpers, saved_st, sizeof(saved_st));
    return tb;
}

// Runs TB with the bases in registers 6 and 7 and compares with the model.
void run_and_compare(TestTlbCpu &c, TranslatedBlock *tb, const std::vector<Access> &acc,
                     uint64_t base6, uint64_t base7, uint64_t seed, const char *what)
{
    static uint8_t model[sizeof(ram)];
    for (size_t i = 0; i < sizeof(ram); i++) {
        ram[i] = (uint8_t)(i * 131 + seed * 7 + (i >> 9));
    }
    memcpy(model, ram, sizeof(ram));
    for (int r = 0; r < 6; r++) {
        c.cpu->env.g[r] = 0x0123456789abcdefull * (r + 1) + seed;
    }
    c.cpu->env.g[6] = base6;
    c.cpu->env.g[7] = base7;
    TestEnv want = c.cpu->env;
    uint64_t saved_moved = moved_page;
    unsigned saved_to = moved_to;
    for (const Access &a : acc) {
        uint64_t va = want.g[a.base] + (uint64_t)a.ofs;
        if (trigger_page != ~0ull && va >> TARGET_PAGE_BITS == trigger_page) {
            move_page();
        }
        if (a.store) {
            model_store(model, va, a.size, want.g[a.reg]);
        } else {
            want.g[a.reg] = model_load(model, va, a.size) &
                            (a.size == 3 ? ~0ull : 0xffffffffull);
        }
    }
    moved_page = saved_moved;
    moved_to = saved_to;
    ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0) << what;
    for (int r = 0; r < 8; r++) {
        EXPECT_EQ(c.cpu->env.g[r], want.g[r]) << what << ": register " << r;
    }
    EXPECT_EQ(0, memcmp(model, ram, sizeof(ram))) << what;
}

// One round of the crossing tests: register 6 at BASE6, what it checks.
struct CrossingRound {
    uint64_t base6;
    const char *what;
};

// The crossing tests' rounds, with page 0x22 held by the RAM three pages
// from its own place, so an access crossing into it from the page before
// is seen when it takes the later page's kept entry for both; each round
// seeded by its number.
void run_crossing_rounds(TestTlbCpu &c, TranslatedBlock *tb, const std::vector<Access> &acc,
                         uint64_t base7, std::initializer_list<CrossingRound> rounds)
{
    moved_page = 0x22;
    moved_to = (home_page(0x22) + 3) % kPages;
    uint64_t seed = 1;
    for (const CrossingRound &r : rounds) {
        run_and_compare(c, tb, acc, r.base6, base7, seed++, r.what);
    }
    moved_page = ~0ull;
}

struct Case {
    const char *name;
    uint64_t base6, base7;
    std::vector<Access> acc;
    // Per run once the pages are in the TLB, with reuse or without: an
    // access off another page makes the full lookup.
    int warm_helper_calls;
};

const Case kCases[] = {
    {"fields of one structure", 0x21010, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0x10, 3, false, 1}, {6, 0x28, 2, false, 2}, {6, 0x10, 3, false, 3},
      {6, -0x8, 3, false, 4}},
     0},
    {"stores after stores", 0x21010, 0x23000,
     {{6, 0, 3, true, 0}, {6, 0x18, 3, true, 1}, {6, -0x10, 2, true, 2}, {6, 0x8, 3, false, 3}},
     0},
    {"the next access crosses into the next page", 0x21ff0, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0x8, 3, false, 1}, {6, 0xc, 3, false, 2}, {6, 0x10, 3, false, 3}},
     1},
    {"an access before the base on the previous page", 0x22004, 0x23000,
     {{6, 0x4, 3, false, 0}, {6, -0x8, 2, false, 1}, {6, -0x4, 2, false, 2}},
     0},
    {"a store after a load uses its own lookup", 0x21010, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0, 3, true, 1}, {6, 0x8, 3, false, 2}},
     0},
    {"the address space wraps", 0xfffffffffffffff0ull, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0x10, 3, false, 1}, {6, 0x8, 3, false, 2}},
     0},
    {"read-modify-writes after a store", 0x21010, 0x23000,
     {{6, 0, 3, true, 1}, {6, 0x8, 3, false, 0, true}, {6, 0x8, 3, true, 0},
      {6, 0x10, 2, false, 2, true}, {6, 0x10, 2, true, 2}, {6, 0x18, 3, false, 3}},
     0},
    {"a load, then a read-modify-write off its check", 0x21010, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0x8, 3, false, 1, true}, {6, 0x8, 3, true, 1},
      {6, -0x8, 3, false, 2}},
     0},
    {"accesses within the bytes of an earlier one", 0x21ff8, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0, 3, false, 1}, {6, 0x4, 2, false, 2}, {6, 0, 3, true, 3},
      {6, 0x4, 2, false, 4}, {6, 0x4, 2, true, 5}},
     0},
    {"two bases in turn", 0x21010, 0x25ff0,
     {{6, 0, 3, false, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, false, 2}, {7, 0x8, 3, false, 3},
      {7, 0x10, 3, false, 4}},
     0},
    // The bounds of a reuse, a byte either side: inline up to the page's
    // last byte, the helper for the access one byte further.
    {"reuses that end at the page's last byte", 0x21ff0, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0x8, 3, false, 1}, {6, 0xc, 2, true, 2}, {6, 0xc, 2, false, 3},
      {6, 0xd, 2, false, 4}},
     1},
    {"stores that end at the page's last byte", 0x21ff0, 0x23000,
     {{6, 0, 3, true, 0}, {6, 0x8, 3, true, 1}, {6, 0xc, 2, true, 2}, {6, 0x9, 3, true, 3}},
     1},
    {"reuses that start at the page's first byte", 0x22010, 0x23000,
     {{6, 0, 3, false, 0}, {6, -0x10, 3, false, 1}, {6, -0x10, 2, true, 2},
      {6, -0x14, 2, false, 3}, {6, -0x12, 2, false, 4}},
     1},
    {"stores that start at the page's first byte", 0x22010, 0x23000,
     {{6, 0, 3, true, 0}, {6, -0x10, 3, true, 1}, {6, -0x14, 2, true, 2}, {6, -0x11, 3, true, 3}},
     1},
    {"an access most of a page past the first", 0x21000, 0x23000,
     {{6, 0, 3, false, 0}, {6, 0xff8, 3, false, 1}, {6, 0xffc, 3, false, 2}, {6, 0xff8, 2, false, 3}},
     1},
    {"an access most of a page before the first", 0x21ff8, 0x23000,
     {{6, 0, 3, false, 0}, {6, -0xff8, 3, false, 1}, {6, -0xffc, 2, false, 2}, {6, -0xff9, 3, false, 3}},
     1},
};

// Runs the test with the offset form of the reuse on or off, and with
// register 6 as the stack pointer or none.
class SamePageReuse : public testing::TestWithParam<std::tuple<bool, bool, bool, bool>> {
protected:
    void SetUp() override
    {
        saved_offset_ = tcg_same_page_offset;
        saved_stack_ = tcg_stack_global;
        saved_reg_ = tcg_reg_globals;
        saved_reg_entry_ = tcg_reg_entry;
        saved_aligned_ = tcg_stack_aligned;
        saved_reg_aligned_ = tcg_reg_aligned;
        tcg_same_page_offset = std::get<0>(GetParam());
        tcg_stack_aligned = std::get<3>(GetParam());
        tcg_reg_aligned = std::get<3>(GetParam());
        tcg_reg_entry = std::get<2>(GetParam());
        accel_test_start();
        tcg_stack_global =
            std::get<1>(GetParam()) ? (int)temp_idx(tcgv_i64_temp(test_globals()[6])) : -1;
        tcg_reg_globals =
            std::get<2>(GetParam()) ? (int)temp_idx(tcgv_i64_temp(test_globals()[0])) : -1;
    }
    void TearDown() override
    {
        tcg_same_page_offset = saved_offset_;
        tcg_stack_global = saved_stack_;
        tcg_reg_globals = saved_reg_;
        tcg_reg_entry = saved_reg_entry_;
        tcg_stack_aligned = saved_aligned_;
        tcg_reg_aligned = saved_reg_aligned_;
    }
    // Where register 6's first access keeps its entry (null: nowhere).
    SoftTlbEntry *const *kept6(TestTlbCpu &c) const
    {
        if (std::get<1>(GetParam())) {
            return &c.cpu->tlb.d[0].stack_entry;
        }
        return std::get<2>(GetParam()) ? &c.cpu->tlb.d[0].reg_entry[6] : nullptr;
    }

private:
    bool saved_offset_ = true, saved_reg_entry_ = false, saved_aligned_ = true,
         saved_reg_aligned_ = true;
    int saved_stack_ = -1, saved_reg_ = -1;
};

}  // namespace

TEST_P(SamePageReuse, ResultsMatchTheFullLookup)
{
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        for (bool reuse : {true, false}) {
            SCOPED_TRACE(reuse ? "reusing lookups" : "full lookups");
            TestTlbCpu c(&hooks);
            TranslatedBlock *tb = translate(k.acc, reuse);
            if (reuse) {
                EXPECT_GT(tcg_ctx->samepage_nslots, 0) << "no access reuses a lookup";
            }
            run_and_compare(c, tb, k.acc, k.base6, k.base7, 1, "first run");
            int calls = helper_calls;
            run_and_compare(c, tb, k.acc, k.base6, k.base7, 2, "entries in place");
            EXPECT_EQ(helper_calls - calls, k.warm_helper_calls);
            tlb_flush(&c.cpu->tlb, &c.jc);
            run_and_compare(c, tb, k.acc, k.base6, k.base7, 3, "after a flush");
        }
    }
}

TEST_P(SamePageReuse, HelperInBetweenThatRemapsThePage)
{
    // The first access's page is moved by the fill of the second's; the
    // third, on the first's page, must see the new mapping.
    const std::vector<Access> acc = {
        {6, 0, 3, false, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, false, 2}, {6, 0x10, 3, true, 3}};
    TestTlbCpu c(&hooks);
    TranslatedBlock *tb = translate(acc, true);
    trigger_page = 0x26;
    trigger_jc = &c.jc;
    run_and_compare(c, tb, acc, 0x25010, 0x26000, 1, "the fill moves the page");
    trigger_page = ~0ull;
    moved_page = ~0ull;
}

// Runs TB twice at 0x21010 (the second run must stay inline: no helper
// call), then once with code on that page; returns the helper calls of
// that last run.
static int helper_calls_on_a_code_page(TestTlbCpu &c, TranslatedBlock *tb, const std::vector<Access> &acc)
{
    run_and_compare(c, tb, acc, 0x21010, 0, 1, "first run");
    int calls = helper_calls;
    run_and_compare(c, tb, acc, 0x21010, 0, 2, "inline");
    EXPECT_EQ(helper_calls, calls);
    uint64_t ram_addr = (uint64_t)ram_page(0x21010) * TARGET_PAGE_SIZE;
    test_protect(ram_addr);
    calls = helper_calls;
    run_and_compare(c, tb, acc, 0x21010, 0, 3, "code on the page");
    test_unprotect(ram_addr);
    return helper_calls - calls;
}

TEST_P(SamePageReuse, StoresToAPageWithCodeTakeTheSlowPath)
{
    const std::vector<Access> acc = {{6, 0, 3, true, 0}, {6, 0x8, 3, true, 1}, {6, 0x20, 2, true, 2}};
    TestTlbCpu c(&hooks, ram);
    TranslatedBlock *tb = translate(acc, true);
    // Code on the page: every store goes through the helper.
    EXPECT_GE(helper_calls_on_a_code_page(c, tb, acc), 1);
}

TEST_P(SamePageReuse, ALoadWhoseCheckAReadModifyWriteReusesIsSlowOnACodePage)
{
    // The load checks the write comparator for the read-modify-write after
    // it: on a page with code it takes the helper, which reads it right.
    const std::vector<Access> acc = {
        {6, 0, 3, false, 0}, {6, 0x8, 3, false, 1, true}, {6, 0x8, 3, true, 1}};
    TestTlbCpu c(&hooks, ram);
    TranslatedBlock *tb = translate(acc, true);
    EXPECT_EQ(tcg_ctx->samepage_nslots, 1);
    EXPECT_EQ(helper_calls_on_a_code_page(c, tb, acc), 3);
}

TEST_P(SamePageReuse, ASlowPageStaysSlowForEveryAccess)
{
    // A page whose loads must go slow (as for MMIO or a watchpoint): the
    // first access misses inline, and the later ones may not reuse it.
    const std::vector<Access> acc = {{6, 0, 3, false, 0}, {6, 0x8, 3, false, 1}, {6, 0x10, 2, false, 2},
                                     {6, 0x4, 2, false, 3}};
    TestTlbCpu c(&hooks);
    TranslatedBlock *tb = translate(acc, true);
    run_and_compare(c, tb, acc, 0x21010, 0, 1, "first run");
    SoftTlbEntry e = {0x21000 | TLBF_FORCE_SLOW, 0x21000, 0x21000,
                      (uint64_t)(uintptr_t)(ram + ram_page(0x21000) * TARGET_PAGE_SIZE) - 0x21000};
    SoftTlbEntryFull f = {};
    f.iotlb_delta = ram_page(0x21000) * TARGET_PAGE_SIZE - 0x21000;
    f.phys_base = ram_page(0x21000) * TARGET_PAGE_SIZE;
    f.page_prot = 7;
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_flush(&c.cpu->tlb, &c.jc);
    tlb_install_entry(&c.cpu->tlb, 0, 0x21000, &e, &f);
    int calls = helper_calls;
    run_and_compare(c, tb, acc, 0x21010, 0, 2, "loads forced slow");
    EXPECT_EQ(helper_calls, calls + 4);
}

TEST_P(SamePageReuse, AGuestLoadEndsTheReuseOfEarlierStores)
{
    // A load between two stores may observe another vCPU that put code on
    // the stores' page since the first store's check: the second store
    // does not reuse that check (it compares with the write comparator of
    // the first's entry as it is then: a slot all the same, with
    // tcg_same_page_store_entry). Loads reuse loads across stores.
    struct Shape {
        const char *name;
        std::vector<Access> acc;
        int slots;
    } shapes[] = {
        {"store, load elsewhere, store", {{6, 0, 3, true, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, true, 2}}, 1},
        {"store, store, load elsewhere", {{6, 0, 3, true, 0}, {6, 0x8, 3, true, 1}, {7, 0, 3, false, 2}}, 1},
        {"load, store elsewhere, load", {{6, 0, 3, false, 0}, {7, 0, 3, true, 1}, {6, 0x8, 3, false, 2}}, 1},
        // A load with write intent checks the write right: it reuses a
        // plain load's check (which then checks the write comparator) or a
        // store's; its own check covers later loads but no store.
        {"load, load with write intent", {{6, 0, 3, false, 0}, {6, 0x8, 3, false, 1, true}}, 1},
        {"load with write intent, load", {{6, 0, 3, false, 0, true}, {6, 0x8, 3, false, 1}}, 1},
        {"store, load with write intent", {{6, 0, 3, true, 0}, {6, 0x8, 3, false, 1, true}}, 1},
        {"load with write intent, store", {{6, 0, 3, false, 0, true}, {6, 0, 3, true, 0}}, 1},
        {"store, load elsewhere, load with write intent",
         {{6, 0, 3, true, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, false, 2, true}}, 0},
        {"load with write intent, load, store",
         {{6, 0, 3, false, 0, true}, {6, 0x8, 3, false, 1}, {6, 0x10, 3, true, 2}}, 1},
        // A plain load reuses a store's check, a guest load in between or
        // not: the write comparator does not matter to it.
        {"store, load elsewhere, load", {{6, 0, 3, true, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, false, 2}}, 1},
        {"store, load elsewhere, load, store",
         {{6, 0, 3, true, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, false, 2}, {6, 0x10, 3, true, 3}}, 1},
    };
    for (const Shape &k : shapes) {
        SCOPED_TRACE(k.name);
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb = translate(k.acc, true);
        EXPECT_EQ(tcg_ctx->samepage_nslots, k.slots);
        run_and_compare(c, tb, k.acc, 0x21010, 0x23000, 1, "first run");
        run_and_compare(c, tb, k.acc, 0x21010, 0x23000, 2, "entries in place");
    }
}

// What the walk knew of a slot before a label is forgotten there: a slot
// set on one way only (T is register 7 on the branch's way, register 6 on
// the other) is not register 6's value after the join, so a load at T and
// one at register 6 plus 8 make their own lookups; two accesses after the
// join off one base still share one.
TEST_P(SamePageReuse, ALabelEndsWhatTheWalkKnowsOfEachSlot)
{
    struct Shape {
        const char *name;
        bool second_off_t;  // the second load at T + 8, else at register 6 + 8
        int slots;
    } shapes[] = {
        {"a slot set on one way, then its old base", false, 0},
        {"two loads off the joined slot", true, 1},
    };
    for (const Shape &k : shapes) {
        for (uint64_t taken : {0, 1}) {
            SCOPED_TRACE(testing::Message() << k.name << (taken ? ", branch taken" : ""));
            TestTlbCpu c(&hooks);
            accel_test_start();
            TranslatedBlock *tb = test_translate([&] {
                TCGValueI64 t = tcg_temp_new_i64();
                TCGBranchLabel *join = gen_new_label();
                tcg_gen_mov_i64(t, test_globals()[7]);
                tcg_gen_brcondi_i64(TCG_COND_NE, test_globals()[5], 0, join);
                tcg_gen_mov_i64(t, test_globals()[6]);
                tcg_gen_set_label(join);
                tcg_gen_yavo_ld_i64_int(test_globals()[0], tcgv_i64_temp(t), 0, 3);
                TCGValueI64 a = tcg_temp_new_i64();
                tcg_gen_addi_i64(a, k.second_off_t ? t : test_globals()[6], 8);
                tcg_gen_yavo_ld_i64_int(test_globals()[1], tcgv_i64_temp(a), 0, 3);
            });
            EXPECT_EQ(tcg_ctx->samepage_nslots, k.slots);
            for (size_t i = 0; i < sizeof(ram); i++) {
                ram[i] = (uint8_t)(i * 131 + (i >> 9));
            }
            const uint64_t base6 = 0x21010, base7 = 0x25ff0;
            c.cpu->env.g[5] = taken;
            c.cpu->env.g[6] = base6;
            c.cpu->env.g[7] = base7;
            uint64_t t = taken ? base7 : base6;
            uint64_t want0 = model_load(ram, t, 3);
            uint64_t want1 = model_load(ram, (k.second_off_t ? t : base6) + 8, 3);
            ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0);
            EXPECT_EQ(c.cpu->env.g[0], want0);
            EXPECT_EQ(c.cpu->env.g[1], want1);
        }
    }
}

// Loads off a store's check: on a page with code the stores go through the
// helper (whose stub ends every reuse) and the loads after them stay
// inline through their own lookups; with the mixed reuse off, loads make
// their own lookups.
TEST_P(SamePageReuse, LoadsAfterAStoreReuseItsCheck)
{
    const std::vector<Access> acc = {
        {6, 0, 3, true, 0}, {6, 0x8, 3, false, 1}, {6, 0x18, 2, false, 2}, {6, -0x8, 3, false, 3}};
    for (bool mixed : {true, false}) {
        SCOPED_TRACE(mixed ? "mixed" : "loads reuse loads only");
        bool saved = tcg_same_page_mixed;
        tcg_same_page_mixed = mixed;
        TestTlbCpu c(&hooks, ram);
        TranslatedBlock *tb = translate(acc, true);
        tcg_same_page_mixed = saved;
        EXPECT_EQ(tcg_ctx->samepage_nslots, 1);
        // Mixed: the three loads use the store's slot; else the first load
        // saves for the two after it.
        EXPECT_EQ(helper_calls_on_a_code_page(c, tb, acc), 1);
        tlb_flush(&c.cpu->tlb, &c.jc);
        run_and_compare(c, tb, acc, 0x21ff8, 0, 4, "the store's page ends before the loads'");
        run_and_compare(c, tb, acc, 0x21ff8, 0, 5, "again, entries in place");
    }
}

// The earlier access's page comes back from the victim table in generated
// code: what it saves is still its own page, so that a later access on the
// page before it (page 0 here, mapped elsewhere in RAM) is not taken for
// it. Within the earlier access's bytes, the later one uses its addend.
TEST_P(SamePageReuse, APageSwappedBackFromTheVictimsSavesItsOwnPage)
{
    TestTlbCpu c(&hooks);
    if (!tcg_victim_swap_inline || !(cpuinfo & CPUINFO_AVX1)) {
        GTEST_SKIP() << "no victim probes on this host";
    }
    const std::vector<Access> acc = {
        {6, 0, 3, false, 0}, {6, -0x20, 3, false, 1}, {6, 0x4, 2, false, 2}, {6, 0x8, 3, false, 3}};
    TranslatedBlock *tb = translate(acc, true);
    EXPECT_EQ(tcg_ctx->samepage_nslots, 1);
    moved_page = 0;
    moved_to = 5;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "again" : "first");
        tlb_flush(&c.cpu->tlb, &c.jc);
        // Page 1 waits among the victims: page 0x101 took its slot.
        for (uint64_t va : {0x1000ull, 0x101000ull}) {
            uint64_t ram_addr = (uint64_t)ram_page(va) * TARGET_PAGE_SIZE;
            test_map_page(&c.cpu->env, 0, va, ram_addr, ram + ram_addr, false);
        }
        int calls = helper_calls;
        run_and_compare(c, tb, acc, 0x1010, 0, 6 + round, "the first access swaps its page back");
        // The access on page 0 makes its own lookup (and fill); the rest
        // stay inline.
        EXPECT_EQ(helper_calls - calls, 1);
    }
    moved_page = ~0ull;
}

// A store with no store's check to reuse takes an earlier access's TLB
// entry and compares its own page (and alignment) with that entry's write
// comparator as it stands: on a page with code it goes through the helper
// although the load before it stayed inline (the helper's store leaves the
// page without code here, so later stores stay inline); a misaligned store
// that must be aligned faults; an entry another access swapped for a
// victim in between is not taken for the store's page.
TEST_P(SamePageReuse, AStoreComparesWithTheWriteComparatorOfAnEarlierEntry)
{
    struct Shape {
        const char *name;
        std::vector<Access> acc;
        int helper_calls_on_code_page;
    } shapes[] = {
        {"load, store of the same bytes", {{6, 0, 3, false, 0}, {6, 0, 3, true, 0}}, 1},
        {"read-modify-write", {{6, 0x8, 3, false, 1, true}, {6, 0x8, 3, true, 1}}, 2},
        {"load, stores before and after it",
         {{6, 0x10, 3, false, 0}, {6, 0x8, 2, true, 1}, {6, 0x40, 3, true, 2, false, true}}, 1},
        {"store, load elsewhere, store", {{6, 0, 3, true, 0}, {7, 0, 3, false, 1}, {6, 0x8, 3, true, 2}}, 1},
        {"aligned load, aligned store of the same bytes",
         {{6, 0x8, 3, false, 0, false, true}, {6, 0x8, 3, true, 0, false, true}}, 1},
        {"load, store of some of its bytes", {{6, 0x8, 3, false, 0}, {6, 0xc, 2, true, 1}}, 1},
    };
    for (const Shape &k : shapes) {
        SCOPED_TRACE(k.name);
        TestTlbCpu c(&hooks, ram);
        TranslatedBlock *tb = translate(k.acc, true);
        EXPECT_EQ(tcg_ctx->samepage_entry_mask, 1);
        EXPECT_EQ(helper_calls_on_a_code_page(c, tb, k.acc), k.helper_calls_on_code_page);
        tlb_flush(&c.cpu->tlb, &c.jc);
        run_and_compare(c, tb, k.acc, 0x21010, 0x23000, 4, "after a flush");
        run_and_compare(c, tb, k.acc, 0x21ff8, 0x23000, 5, "at the end of the page");
        bool saved = tcg_same_page_store_entry;
        tcg_same_page_store_entry = false;
        translate(k.acc, true);
        tcg_same_page_store_entry = saved;
        EXPECT_EQ(tcg_ctx->samepage_entry_mask, 0);
    }
}

TEST_P(SamePageReuse, AMisalignedStoreOffAnEarlierEntryFaults)
{
    const std::vector<Access> acc = {{6, 0, 2, false, 0}, {6, 0x4, 3, true, 1, false, true}};
    TestTlbCpu c(&hooks);
    TranslatedBlock *tb = translate(acc, true);
    EXPECT_EQ(tcg_ctx->samepage_entry_mask, 1);
    run_and_compare(c, tb, acc, 0x21004, 0, 1, "aligned");
    run_and_compare(c, tb, acc, 0x21004, 0, 2, "aligned, inline");
    c.cpu->env.g[6] = 0x21008;
    EXPECT_EQ(test_run(tb, c.cpu.get(), fault_jb), 2);
}

TEST_P(SamePageReuse, AnEntrySwappedForAVictimIsNotTheStoresPage)
{
    // A and B share a slot of the 256-entry table: the load of B swaps B
    // in (in generated code when the host has the probe) between the load
    // of A, whose entry the store to A takes, and that store.
    // A store at 0 lies within the load's bytes (it compares the entry's
    // two comparators), one at 8 compares its own page.
    for (int64_t at : {0x8, 0x0}) {
        const std::vector<Access> acc = {{6, 0, 3, false, 0}, {7, 0, 3, false, 1}, {6, at, 3, true, 2}};
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb = translate(acc, true);
        EXPECT_EQ(tcg_ctx->samepage_entry_mask, 1);
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(testing::Message() << "store at " << at << ", round " << round);
            tlb_flush(&c.cpu->tlb, &c.jc);
            for (uint64_t va : {0x20021000ull, 0x21000ull}) {
                uint64_t ram_addr = (uint64_t)ram_page(va) * TARGET_PAGE_SIZE;
                test_map_page(&c.cpu->env, 0, va, ram_addr, ram + ram_addr, false);
            }
            ASSERT_NE(ram_page(0x21000), ram_page(0x20021000));
            run_and_compare(c, tb, acc, 0x21010, 0x20021010, 10 + round, "B among the victims");
        }
    }
}

// Two sums of the same two registers are one base: the store that computes
// its load's address again reuses the load's entry, unless one of the two
// registers changed in between.
TEST_P(SamePageReuse, TwoSumsOfTheSameRegistersAreOneBase)
{
    for (bool write_between : {false, true}) {
        for (bool sums : {true, false}) {
            SCOPED_TRACE(testing::Message() << (write_between ? "register 5 written between" : "")
                                            << (sums ? "" : ", sums off"));
            TestTlbCpu c(&hooks);
            accel_test_start();
            bool saved = tcg_same_page_sums;
            tcg_same_page_sums = sums;
            TranslatedBlock *tb = test_translate([&] {
                TCGValueI64 a = tcg_temp_new_i64();
                tcg_gen_add_i64(a, test_globals()[6], test_globals()[5]);
                tcg_gen_yavo_ld_i64_int(test_globals()[0], tcgv_i64_temp(a), 0, 3);
                tcg_gen_addi_i64(test_globals()[0], test_globals()[0], 1);
                if (write_between) {
                    tcg_gen_addi_i64(test_globals()[5], test_globals()[5], 0x2000);
                }
                TCGValueI64 b = tcg_temp_new_i64();
                tcg_gen_add_i64(b, test_globals()[5], test_globals()[6]);
                tcg_gen_yavo_st_i64_int(test_globals()[0], tcgv_i64_temp(b), 0, 3);
            });
            tcg_same_page_sums = saved;
            EXPECT_EQ(tcg_ctx->samepage_entry_mask, sums && !write_between ? 1 : 0);
            for (size_t i = 0; i < sizeof(ram); i++) {
                ram[i] = (uint8_t)(i * 131 + (i >> 9));
            }
            const uint64_t base6 = 0x21010, reg5 = 0x28;
            c.cpu->env.g[5] = reg5;
            c.cpu->env.g[6] = base6;
            uint64_t v = model_load(ram, base6 + reg5, 3) + 1;
            uint64_t at = base6 + reg5 + (write_between ? 0x2000 : 0);
            for (int run = 0; run < 2; run++) {
                c.cpu->env.g[5] = reg5;
                ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0);
                EXPECT_EQ(c.cpu->env.g[0], v);
                EXPECT_EQ(model_load(ram, at, 3), v);
                v = model_load(ram, base6 + reg5, 3) + 1;
            }
        }
    }
}

// A reuse that leaves the saver's page for a page whose fill faults: the
// fault is raised for that access's own address (the first byte on the
// faulting page), with the stores before it done and those after it not.
TEST_P(SamePageReuse, AReuseOffThePageFaultsAtItsOwnAddress)
{
    struct Shape {
        const char *name;
        uint64_t base;
        std::vector<Access> acc;
        uint64_t page, want_addr;
    } shapes[] = {
        {"a load past the page's end", 0x21ff0,
         {{6, 0, 3, true, 0}, {6, 0x8, 3, false, 1}, {6, 0x10, 3, false, 2}, {6, 0x8, 3, true, 3}},
         0x22, 0x22000},
        {"a store across the page's end", 0x21ff0,
         {{6, 0, 3, false, 0}, {6, 0x8, 3, true, 1}, {6, 0xc, 3, true, 2}, {6, 0, 3, true, 3}},
         0x22, 0x22000},
        {"a load before the page's start", 0x22008,
         {{6, 0, 3, true, 0}, {6, -0x8, 3, false, 1}, {6, -0xc, 2, false, 2}, {6, 0, 3, true, 3}},
         0x21, 0x21ffc},
        {"a store across the page's start", 0x22008,
         {{6, 0, 3, true, 0}, {6, -0x8, 3, true, 1}, {6, -0xa, 3, true, 2}, {6, 0, 3, true, 3}},
         0x21, 0x21ffe},
        {"the first access", 0x22010,
         {{6, 0, 3, false, 0}, {6, -0x8, 3, true, 1}}, 0x22, 0x22010},
    };
    for (const Shape &k : shapes) {
        SCOPED_TRACE(k.name);
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb = translate(k.acc, true);
        EXPECT_GT(tcg_ctx->samepage_nslots, 0);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round ? "the saver's page in the TLB" : "a cold TLB");
            static uint8_t model[sizeof(ram)];
            for (size_t i = 0; i < sizeof(ram); i++) {
                ram[i] = (uint8_t)(i * 37 + round);
            }
            memcpy(model, ram, sizeof(ram));
            for (int r = 0; r < 6; r++) {
                c.cpu->env.g[r] = 0x1111111111111111ull * (r + 1) + round;
            }
            c.cpu->env.g[6] = k.base;
            TestEnv want = c.cpu->env;
            for (const Access &a : k.acc) {
                uint64_t va = want.g[a.base] + (uint64_t)a.ofs;
                bool faults = false;
                for (unsigned i = 0; i < (1u << a.size); i++) {
                    faults |= (va + i) >> TARGET_PAGE_BITS == k.page;
                }
                if (faults) {
                    break;
                }
                if (a.store) {
                    model_store(model, va, a.size, want.g[a.reg]);
                } else {
                    want.g[a.reg] = model_load(model, va, a.size);
                }
            }
            fault_page = k.page;
            fault_addr = 0;
            int got = test_run(tb, c.cpu.get(), fault_jb);
            fault_page = ~0ull;
            ASSERT_EQ(got, 3);
            EXPECT_EQ(fault_addr, k.want_addr);
            EXPECT_EQ(0, memcmp(model, ram, sizeof(ram)));
            for (int r = 0; r < 4; r++) {
                EXPECT_EQ(c.cpu->env.g[r], want.g[r]) << "register " << r;
            }
        }
    }
}

// The stack's first access of a block compares with the entry found last
// for the stack, across runs of the block: a base moved to another page,
// a page whose mapping moved, a flush, and a flush that reallocated the
// table (the kept entry goes back to the one no page matches).
TEST_P(SamePageReuse, TheStacksLastEntryServesTheNextBlock)
{
    const std::vector<Access> acc = {
        {6, 0, 3, false, 0}, {6, 0x8, 3, true, 1}, {6, -0x8, 3, false, 2}};
    TestTlbCpu c(&hooks);
    TranslatedBlock *tb = translate(acc, true);
    run_and_compare(c, tb, acc, 0x21010, 0, 1, "first run");
    int calls = helper_calls;
    run_and_compare(c, tb, acc, 0x21010, 0, 2, "the entry kept");
    EXPECT_EQ(helper_calls, calls);
    if (kept6(c)) {
        EXPECT_NE(*kept6(c), &tlb_no_entry);
    }
    run_and_compare(c, tb, acc, 0x24ff8, 0, 3, "another page, crossing");
    run_and_compare(c, tb, acc, 0x23010, 0, 4, "another page");
    calls = helper_calls;
    run_and_compare(c, tb, acc, 0x21010, 0, 5, "the first page again");
    EXPECT_EQ(helper_calls, calls) << "its entry is still in the TLB";
    moved_page = 0x21;
    moved_to = (home_page(0x21) + 3) % kPages;
    tlb_flush_page(&c.cpu->tlb, &c.jc, 0x21000);
    run_and_compare(c, tb, acc, 0x21010, 0, 6, "the page's mapping moved");
    moved_page = ~0ull;
    tlb_flush_page(&c.cpu->tlb, &c.jc, 0x21000);
    run_and_compare(c, tb, acc, 0x21010, 0, 7, "moved back");
    tlb_flush(&c.cpu->tlb, &c.jc);
    run_and_compare(c, tb, acc, 0x21010, 0, 8, "after a flush");
    // A flush that finds the table full doubles it: within its memory
    // (a new mask), then in new memory.
    const uint64_t allocs = c.cpu->tlb.d[0].table_allocs;
    for (int grow = 0; grow < 8 && c.cpu->tlb.d[0].table_allocs == allocs; grow++) {
        SCOPED_TRACE(testing::Message() << "growth " << grow);
        const uint64_t n = tlb_n_entries(tlb_fast(&c.cpu->tlb, 0));
        c.cpu->tlb.d[0].used_count = n;
        // As a loop's sites leave them (this block has no loop).
        for (SoftTlbEntry *&e : c.cpu->tlb.d[0].loop_entry) {
            e = tlb_fast(&c.cpu->tlb, 0)->entries;
        }
        tlb_flush(&c.cpu->tlb, &c.jc);
        ASSERT_EQ(tlb_n_entries(tlb_fast(&c.cpu->tlb, 0)), 2 * n);
        EXPECT_EQ(c.cpu->tlb.d[0].stack_entry, &tlb_no_entry);
        for (SoftTlbEntry *e : c.cpu->tlb.d[0].reg_entry) {
            EXPECT_EQ(e, &tlb_no_entry);
        }
        for (SoftTlbEntry *e : c.cpu->tlb.d[0].loop_entry) {
            EXPECT_EQ(e, &tlb_no_entry);
        }
        run_and_compare(c, tb, acc, 0x21010, 0, 9, "after the table grew");
        run_and_compare(c, tb, acc, 0x21010, 0, 10, "again");
    }
    EXPECT_GT(c.cpu->tlb.d[0].table_allocs, allocs) << "the table never moved";
}

// A first access that crosses into the page of the stack's kept entry:
// its last byte is on that page, its first on the one before, which the
// RAM holds elsewhere (the page after is moved away from it). The access
// goes through the helper, never through the kept entry's addend.
TEST_P(SamePageReuse, AnAccessCrossingIntoTheKeptEntrysPageTakesBothPages)
{
    const std::vector<Access> loads_first = {{6, 0, 3, false, 0}, {6, 0x8, 3, true, 1}};
    const std::vector<Access> stores_first = {{6, 0, 3, true, 1}, {6, 0x8, 2, false, 0}};
    const std::vector<Access> narrow_first = {{6, 0, 2, true, 2}, {6, -0x10, 3, false, 0}};
    const std::vector<Access> *cases[] = {&loads_first, &stores_first, &narrow_first};
    for (int k = 0; k < 3; k++) {
        const std::vector<Access> *acc = cases[k];
        SCOPED_TRACE(testing::Message() << "case " << k);
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb = translate(*acc, true);
        run_crossing_rounds(c, tb, *acc, 0,
                            {{0x22010, "the entry of the later page kept"},
                             {0x22010, "again"},
                             {0x21ffe, "crossing into it"},
                             {0x21ffc, "crossing by four bytes"},
                             {0x22ffc, "crossing out of it"}});
    }
}

// The same for the word of a jump table, whose load keeps its entry in its
// base register's word with its address's low bits compared: a word not
// aligned, one crossing into the kept entry's page from the one before
// (which the RAM holds elsewhere), one crossing out of it; with the
// table's entry and without.
TEST_P(SamePageReuse, AJumpTablesWordCrossingIntoItsKeptEntrysPageTakesBothPages)
{
    const std::vector<Access> acc = {{7, 0, 2, false, 1}, {6, 0, 3, false, 0, false, false, true}};
    const bool saved = tcg_jump_table_entry;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "the table's entry" : "the full lookup");
        tcg_jump_table_entry = on;
        TestTlbCpu c(&hooks);
        TranslatedBlock *tb = translate(acc, true);
        moved_page = 0x22;
        moved_to = (home_page(0x22) + 3) % kPages;
        run_and_compare(c, tb, acc, 0x22010, 0x24000, 1, "the entry of the later page kept");
        int calls = helper_calls;
        run_and_compare(c, tb, acc, 0x22018, 0x24000, 2, "again");
        if (on) {
            EXPECT_EQ(helper_calls, calls) << "the kept entry served the word";
        }
        run_and_compare(c, tb, acc, 0x21ffe, 0x24000, 3, "crossing into it");
        run_and_compare(c, tb, acc, 0x22010, 0x24000, 4, "kept again");
        run_and_compare(c, tb, acc, 0x21ffc, 0x24000, 5, "crossing by four bytes");
        run_and_compare(c, tb, acc, 0x22013, 0x24000, 6, "not aligned");
        run_and_compare(c, tb, acc, 0x22ffc, 0x24000, 7, "crossing out of it");
        run_and_compare(c, tb, acc, 0x23008, 0x24000, 8, "another page");
        moved_page = ~0ull;
    }
    tcg_jump_table_entry = saved;
}

// A block that dispatches through a table (its word off register 7
// marked) gives register 6's first access that register's kept entry
// (tcg_dispatch_entry): accesses crossing into the kept entry's page from
// the one before, which the RAM holds elsewhere, and out of it, loads and
// stores first; with the handlers' entries and without.
TEST_P(SamePageReuse, ADispatchingBlocksAccessCrossingIntoItsRegistersKeptEntrysPageTakesBothPages)
{
    const std::vector<Access> loads_first = {
        {6, 0, 3, false, 0}, {6, 0x8, 3, true, 1}, {7, 0, 3, false, 2, false, false, true}};
    const std::vector<Access> stores_first = {
        {6, 0, 3, true, 1}, {6, 0x8, 2, false, 0}, {7, 0, 3, false, 2, false, false, true}};
    const bool saved = tcg_dispatch_entry;
    const int saved_regs = tcg_reg_globals;
    // The handlers' entries need the registers' numbering, whether or not
    // every block takes them.
    tcg_reg_globals = (int)temp_idx(tcgv_i64_temp(test_globals()[0]));
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "the handlers' entries" : "without");
        tcg_dispatch_entry = on;
        for (const std::vector<Access> *acc : {&loads_first, &stores_first}) {
            TestTlbCpu c(&hooks);
            TranslatedBlock *tb = translate(*acc, true);
            run_crossing_rounds(c, tb, *acc, 0x24000,
                                {{0x22010, "the entry of the later page kept"},
                                 {0x22018, "again"},
                                 {0x21ffe, "crossing into it"},
                                 {0x22010, "kept again"},
                                 {0x21ffc, "crossing by four bytes"},
                                 {0x22ffc, "crossing out of it"},
                                 {0x23008, "another page"}});
        }
    }
    tcg_dispatch_entry = saved;
    tcg_reg_globals = saved_regs;
}

INSTANTIATE_TEST_SUITE_P(Forms, SamePageReuse,
                         testing::Combine(testing::Bool(), testing::Bool(), testing::Bool(),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool, bool, bool>> &i) {
                             return std::string(std::get<0>(i.param) ? "SaverOffset" : "OwnPage") +
                                    (std::get<1>(i.param) ? "StackEntry" : "") +
                                    (std::get<2>(i.param) ? "RegEntries" : "") +
                                    (std::get<3>(i.param) ? "" : "BothEnds");
                         });
