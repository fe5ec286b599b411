// Translated-block maintenance: blocks made by the code generator are
// published, looked up, chained, executed, unchained and invalidated.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <set>

#include "accel/tcg/accel_test_util.h"

namespace {

typedef TestEnv Env;

TCGValueI64 *const g = test_globals();
std::set<uint64_t> &code_pages = protected_pages();

void start()
{
    accel_test_start();
}

// Translates BODY into a block for guest PC at physical PHYS0 (and PHYS1 for
// a second page) and publishes it.
TranslatedBlock *make_block(uint64_t pc, uint64_t phys0, uint64_t phys1, uint16_t size,
                            const std::function<void(TranslatedBlock *)> &body)
{
    start();
    TCGThreadContext *s = tcg_ctx;
    TranslatedBlock *tb = tcg_tb_alloc(s);
    EXPECT_NE(tb, nullptr);
    tb->pc = pc;
    tb->size = size;
    tb->insn_count = 1;
    tb->phys_page[0] = phys0;
    tb->phys_page[1] = phys1;
    tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
    tcg_func_start(s);
    tcg_gen_insn_start(pc, 0, 0);
    body(tb);
    sigjmp_buf jb;
    s->jmp_trans = &jb;
    int n = sigsetjmp(jb, 0) == 0 ? tcg_gen_code(s, tb, pc) : -2;
    s->jmp_trans = nullptr;
    EXPECT_GT(n, 0);
    tb->code_size = n;
    s->code_gen_ptr += n;
    tcg_tb_insert(tb);
    tb_lock_page0(phys0);
    if (phys1 != TB_PAGE_NONE) {
        tb_lock_page1(phys0, phys1);
    }
    return tb_link_page(tb);
}

// A block that adds K to g[I], then leaves through jump slot 0.
TranslatedBlock *adder(uint64_t pc, uint64_t phys, int i, int64_t k)
{
    return make_block(pc, phys, TB_PAGE_NONE, 4, [&](TranslatedBlock *tb) {
        tcg_gen_addi_i64(g[i], g[i], k);
        tcg_gen_goto_tb(0);
        tcg_gen_exit_tb(tb, 0);
    });
}

uintptr_t run(TranslatedBlock *tb, Env *env)
{
    return tcg_yavo_tb_exec(env, tb->code_ptr);
}

uintptr_t exit_value(TranslatedBlock *tb, int n)
{
    return (uintptr_t)tb + tcg_splitwx_diff + n;
}

TbCpuState key_of(uint64_t pc)
{
    TbCpuState k = {};
    k.pc = pc;
    return k;
}

}  // namespace

TEST(TbMaint, JumpCacheIndexSpreadsOnePageOver64Entries)
{
    EXPECT_EQ(tb_jmp_cache_index(0x1234), 0x7cu);
    std::set<uint32_t> seen;
    for (uint64_t pc = 0x7000; pc < 0x8000; pc += 64) {
        seen.insert(tb_jmp_cache_index(pc));
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The table's bucket is the hash's low bits: the blocks of one page take
// neighbouring buckets, one for each 8 bytes of code, and blocks within
// those 8 bytes keep hashes of their own.
TEST(TbMaint, BlockHashPutsOnePageInNeighbouringBuckets)
{
    const uint64_t phys = 0x5a3000, pc = 0x7f00123000;
    const uint32_t first = tb_hash(phys, pc, 0, 0, 0);
    std::set<uint32_t> hashes;
    for (unsigned ofs = 0; ofs < TARGET_PAGE_SIZE; ofs += 7) {
        const uint32_t h = tb_hash(phys + ofs, pc + ofs, 0, 0, 0);
        EXPECT_EQ((h - first) & 0x1fffffffu, ofs / 8) << ofs;
        hashes.insert(h);
    }
    EXPECT_EQ(hashes.size(), (TARGET_PAGE_SIZE + 6) / 7);
    // Other pages, keys and block kinds start elsewhere.
    EXPECT_NE(tb_hash(phys + TARGET_PAGE_SIZE, pc + TARGET_PAGE_SIZE, 0, 0, 0) & 0xffff,
              first & 0xffff);
    EXPECT_NE(tb_hash(phys, pc, 0, 4, 0) & 0xffff, first & 0xffff);
    EXPECT_NE(tb_hash(phys, 0, 0, 0, CF_PC_RELATIVE) & 0xffff, first & 0xffff);
}

// The second cache gives a page's 8-byte steps consecutive entries from a
// start of the page's own.
TEST(TbMaint, SecondCacheIndexFollowsThePage)
{
    const uint64_t pc = 0x7f00123000;
    const uint32_t first = tb_second_cache_index(pc);
    for (unsigned ofs = 0; ofs < TARGET_PAGE_SIZE; ofs += 5) {
        EXPECT_EQ(tb_second_cache_index(pc + ofs), (first + ofs / 8) % TB_SECOND_CACHE_SIZE) << ofs;
    }
    std::set<uint32_t> starts;
    for (uint64_t page = 0; page < 64; page++) {
        starts.insert(tb_second_cache_index(page << TARGET_PAGE_BITS) / 512);
    }
    EXPECT_GT(starts.size(), 40u);
}

TEST(TbMaint, PublishedBlockIsFoundThroughTableAndJumpCache)
{
    TranslatedBlock *tb = adder(0x401000, 0x11000, 0, 1);
    TbCpuState k = key_of(0x401000);
    EXPECT_EQ(tb_htable_lookup(&k, 0x11000, nullptr, nullptr), tb);
    // Another physical address, other flags or a key outside RAM miss.
    EXPECT_EQ(tb_htable_lookup(&k, 0x12000, nullptr, nullptr), nullptr);
    EXPECT_EQ(tb_htable_lookup(&k, TB_PAGE_NONE, nullptr, nullptr), nullptr);
    TbCpuState other = k;
    other.flags = 4;
    EXPECT_EQ(tb_htable_lookup(&other, 0x11000, nullptr, nullptr), nullptr);

    static TbJumpCache jc;
    tb_jmp_cache_register(&jc);
    EXPECT_EQ(tb_lookup(&jc, &k, 0x11000, nullptr, nullptr), tb);
    // Filled: now a hit even without a physical address.
    EXPECT_EQ(tb_lookup(&jc, &k, TB_PAGE_NONE, nullptr, nullptr), tb);
    // The host code maps back to its block.
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)tb->code_ptr + 1), tb);
    tb_phys_invalidate(tb, TB_PAGE_NONE);
    EXPECT_FALSE(tb_jmp_cache_holds(jc.ways[tb_jmp_cache_index(0x401000)][0].tb));
    EXPECT_EQ(tb_lookup(&jc, &k, 0x11000, nullptr, nullptr), nullptr);
    tb_jmp_cache_unregister(&jc);
}

TEST(TbMaint, EqualBlockIsNotPublishedTwice)
{
    TranslatedBlock *a = adder(0x402000, 0x13000, 0, 1);
    TranslatedBlock *b = adder(0x402000, 0x13000, 0, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tb_page_block_count(0x13000), 1u);
}

TEST(TbMaint, BlocksChainAndUnchain)
{
    TranslatedBlock *a = adder(0x403000, 0x14000, 0, 1);
    TranslatedBlock *b = make_block(0x403100, 0x14100, TB_PAGE_NONE, 4, [](TranslatedBlock *) {
        tcg_gen_addi_i64(g[1], g[1], 10);
        tcg_gen_exit_tb(nullptr, 0);
    });
    Env env = {};
    // Unchained: A leaves through slot 0 and names itself.
    EXPECT_EQ(run(a, &env), exit_value(a, 0));
    EXPECT_EQ(env.g[0], 1u);
    EXPECT_EQ(env.g[1], 0u);

    tb_add_jump(a, 0, b);
    EXPECT_EQ(a->chained_to[0], (uintptr_t)b);
    EXPECT_EQ(run(a, &env), 0u);
    EXPECT_EQ(env.g[0], 2u);
    EXPECT_EQ(env.g[1], 10u);

    // A slot is chained once.
    TranslatedBlock *c = adder(0x403200, 0x14200, 2, 1);
    tb_add_jump(a, 0, c);
    EXPECT_EQ(a->chained_to[0], (uintptr_t)b);

    // Invalidating the destination sends A back to the loop.
    tb_phys_invalidate(b, TB_PAGE_NONE);
    EXPECT_TRUE(b->cflags & CF_INVALID);
    EXPECT_EQ(b->incoming, 0u);
    EXPECT_EQ(run(a, &env), exit_value(a, 0));
    EXPECT_EQ(env.g[0], 3u);
    EXPECT_EQ(env.g[1], 10u);
    // An invalid block is never chained to.
    tb_add_jump(c, 0, b);
    EXPECT_EQ(c->chained_to[0], 0u);
}

// A block with a side exit: slot 2 when g[2] is set, else slot 0. Both
// slots chained to one block, and another block chained into the same one,
// put three tagged entries on its incoming list.
TEST(TbMaint, SideExitSlotChainsAndUnchainsApart)
{
    TranslatedBlock *a = make_block(0x405000, 0x16000, TB_PAGE_NONE, 4, [](TranslatedBlock *tb) {
        TCGBranchLabel *end = gen_new_label();
        tcg_gen_brcondi_i64(TCG_COND_EQ, g[2], 0, end);
        tcg_gen_goto_tb(2);
        tcg_gen_exit_tb(tb, 2);
        tcg_gen_set_label(end);
        tcg_gen_goto_tb(0);
        tcg_gen_exit_tb(tb, 0);
    });
    TranslatedBlock *b = adder(0x405100, 0x16100, 1, 1);
    TranslatedBlock *c = adder(0x405200, 0x16200, 0, 5);
    Env env = {};
    env.g[2] = 1;
    EXPECT_EQ(run(a, &env), exit_value(a, 2));
    env.g[2] = 0;
    EXPECT_EQ(run(a, &env), exit_value(a, 0));

    tb_add_jump(a, 2, b);
    tb_add_jump(c, 0, b);
    tb_add_jump(a, 0, b);
    EXPECT_EQ(a->chained_to[2], (uintptr_t)b);
    EXPECT_EQ(b->incoming, (uintptr_t)a | 0);
    EXPECT_EQ(a->jmp_list_next[0], (uintptr_t)c | 0);
    EXPECT_EQ(c->jmp_list_next[0], (uintptr_t)a | 2);
    env.g[2] = 1;
    EXPECT_EQ(run(a, &env), exit_value(b, 0));
    EXPECT_EQ(env.g[1], 1u);
    env.g[2] = 0;
    EXPECT_EQ(run(a, &env), exit_value(b, 0));
    EXPECT_EQ(env.g[1], 2u);

    // The side exit's own chain goes alone when A goes, and takes only its
    // entry off B's list.
    TranslatedBlock *d = adder(0x405300, 0x16300, 1, 1);
    tb_phys_invalidate(c, TB_PAGE_NONE);
    EXPECT_EQ(b->incoming, (uintptr_t)a | 0);
    EXPECT_EQ(a->jmp_list_next[0], (uintptr_t)a | 2);
    tb_add_jump(d, 0, b);

    // Invalidating B sends every slot that led into it back to the loop.
    tb_phys_invalidate(b, TB_PAGE_NONE);
    EXPECT_EQ(b->incoming, 0u);
    EXPECT_EQ(a->chained_to[2], 0u);
    EXPECT_EQ(a->chained_to[0], 0u);
    EXPECT_EQ(d->chained_to[0], 0u);
    env.g[2] = 1;
    EXPECT_EQ(run(a, &env), exit_value(a, 2));
    env.g[2] = 0;
    EXPECT_EQ(run(a, &env), exit_value(a, 0));
    EXPECT_EQ(run(d, &env), exit_value(d, 0));
    EXPECT_EQ(env.g[1], 3u);

    // A source with its side exit chained: invalidating it empties the
    // destination's list.
    TranslatedBlock *e = adder(0x405400, 0x16400, 1, 1);
    tb_add_jump(a, 2, e);
    EXPECT_EQ(e->incoming, (uintptr_t)a | 2);
    tb_phys_invalidate(a, TB_PAGE_NONE);
    EXPECT_EQ(e->incoming, 0u);
    EXPECT_EQ(a->chained_to[2] & 1, 1u);
}

TEST(TbMaint, InvalidatingTheSourceUnlinksItsOutgoingJump)
{
    TranslatedBlock *a = adder(0x404000, 0x15000, 0, 1);
    TranslatedBlock *b = adder(0x404100, 0x15100, 1, 1);
    tb_add_jump(a, 0, b);
    EXPECT_EQ(b->incoming, (uintptr_t)a);
    tb_phys_invalidate(a, TB_PAGE_NONE);
    EXPECT_EQ(b->incoming, 0u);
    // The slot carries the teardown mark and is never chained again.
    EXPECT_EQ(a->chained_to[0] & 1, 1u);
    TranslatedBlock *c = adder(0x404200, 0x15200, 1, 1);
    tb_add_jump(a, 0, c);
    EXPECT_EQ(c->incoming, 0u);
}

TEST(TbMaint, SelfChainedBlockIsResetWhenInvalidated)
{
    TranslatedBlock *a = adder(0x405000, 0x16000, 0, 1);
    tb_add_jump(a, 0, a);
    EXPECT_EQ(a->jump_target[0], (uintptr_t)a->code_ptr);
    tb_phys_invalidate(a, TB_PAGE_NONE);
    EXPECT_EQ(a->jump_target[0], (uintptr_t)a->code_ptr + a->reset_offset[0]);
    Env env = {};
    EXPECT_EQ(run(a, &env), exit_value(a, 0));
    EXPECT_EQ(env.g[0], 1u);
}

TEST(TbMaint, InvalidatingAPageRemovesItsBlocksAndReleasesProtection)
{
    TranslatedBlock *a = adder(0x406000, 0x17000, 0, 1);
    TranslatedBlock *b = adder(0x406100, 0x17100, 0, 2);
    TranslatedBlock *c = adder(0x407000, 0x18000, 0, 3);
    EXPECT_EQ(tb_page_block_count(0x17000), 2u);
    EXPECT_TRUE(code_pages.count(0x17000));
    // A write that misses both blocks changes nothing.
    tb_invalidate_phys_range(0x17800, 0x17803);
    EXPECT_EQ(tb_page_block_count(0x17000), 2u);
    // A write into the second block removes only it.
    tb_invalidate_phys_range(0x17102, 0x17102);
    EXPECT_EQ(tb_page_block_count(0x17000), 1u);
    EXPECT_TRUE(b->cflags & CF_INVALID);
    EXPECT_FALSE(a->cflags & CF_INVALID);
    tb_invalidate_phys_range(0x17000, 0x17fff);
    EXPECT_EQ(tb_page_block_count(0x17000), 0u);
    EXPECT_FALSE(code_pages.count(0x17000));
    TbCpuState k = key_of(0x406000);
    EXPECT_EQ(tb_htable_lookup(&k, 0x17000, nullptr, nullptr), nullptr);
    EXPECT_FALSE(c->cflags & CF_INVALID);
    EXPECT_TRUE(code_pages.count(0x18000));
}

// The question a TLB refill asks of every page (does it hold blocks?)
// answers as the page's block list, for pages whose part of the page table
// was never made, pages beside a code page and code pages, before and
// after their blocks go.
TEST(TbMaint, TheCodePageQueryAnswersAsThePageList)
{
    const uint64_t code = 0x2a000, code2 = 0x2a0000000ull;
    adder(0x40a000, code, 0, 1);
    adder(0x40a100, code + 0x80, 0, 2);
    adder(0x40b000, code2 + 0x10, 0, 3);
    struct Case {
        uint64_t paddr;
        bool blocks;
    };
    auto check = [](const Case &k) {
        SCOPED_TRACE(testing::Message() << std::hex << k.paddr);
        EXPECT_EQ(tb_page_has_blocks(k.paddr), k.blocks);
        EXPECT_EQ(tb_page_block_count(k.paddr) != 0, k.blocks);
    };
    const Case with_blocks[] = {
        {code, true},
        {code + 0xfff, true},
        {code + 0x1000, false},          // the next page, same leaf table
        {code - 0x1000, false},
        {code + (1ull << 22), false},     // another leaf table
        {code2, true},
        {code2 + 0x1000, false},
        {0x7f1234567000ull, false},       // no table on the way down
        {0xfffffffffffff000ull, false},
    };
    for (const Case &k : with_blocks) {
        check(k);
    }
    tb_invalidate_phys_range(code, code + 0xfff);
    check({code, false});
    check({code2, true});
    tb_invalidate_phys_range(code2, code2 + 0xfff);
    check({code2 + 0x800, false});
}

TEST(TbMaint, BlockOnTwoPagesIsListedOnBothAndInvalidatedFromEither)
{
    TranslatedBlock *tb = make_block(0x408ffe, 0x19ffe, 0x1c000, 6, [](TranslatedBlock *t) {
        tcg_gen_addi_i64(g[3], g[3], 1);
        tcg_gen_exit_tb(nullptr, 0);
    });
    EXPECT_EQ(tb_page_block_count(0x19000), 1u);
    EXPECT_EQ(tb_page_block_count(0x1c000), 1u);
    // Found only while the second page maps to the same physical page.
    TbCpuState k = key_of(0x408ffe);
    auto same = [](void *, uint64_t) -> uint64_t { return 0x1c000; };
    auto other = [](void *, uint64_t) -> uint64_t { return 0x1d000; };
    EXPECT_EQ(tb_htable_lookup(&k, 0x19ffe, same, nullptr), tb);
    EXPECT_EQ(tb_htable_lookup(&k, 0x19ffe, other, nullptr), nullptr);
    // The block covers 0x1c000..0x1c003 on its second page.
    tb_invalidate_phys_range(0x1c004, 0x1c004);
    EXPECT_FALSE(tb->cflags & CF_INVALID);
    tb_invalidate_phys_range(0x1c002, 0x1c002);
    EXPECT_TRUE(tb->cflags & CF_INVALID);
    EXPECT_EQ(tb_page_block_count(0x19000), 0u);
    EXPECT_EQ(tb_page_block_count(0x1c000), 0u);
}

TEST(TbMaint, FlushDropsEveryBlock)
{
    TranslatedBlock *a = adder(0x409000, 0x1e000, 0, 1);
    (void)a;
    uint32_t before = tb_flush_count();
    tb_flush__exclusive_or_serial();
    EXPECT_EQ(tb_flush_count(), before + 1);
    EXPECT_EQ(tb_page_block_count(0x1e000), 0u);
    EXPECT_EQ(tcg_nb_tbs(), 0u);
    TbCpuState k = key_of(0x409000);
    EXPECT_EQ(tb_htable_lookup(&k, 0x1e000, nullptr, nullptr), nullptr);
    // The protection stays until an invalidation empties a page.
    EXPECT_TRUE(code_pages.count(0x1e000));
    // Translation goes on in the fresh region.
    TranslatedBlock *b = adder(0x409000, 0x1e000, 0, 5);
    Env env = {};
    EXPECT_EQ(run(b, &env), exit_value(b, 0));
    EXPECT_EQ(env.g[0], 5u);
}

// Invalidation of a range against the blocks it overlaps, computed here from
// the blocks' extents: writes within one page that touch no block are
// answered from that page's list alone, the others through the collection
// of every page concerned. Three blocks on two pages P0 and P1 (offsets
// from P0): A at 0x100..0x10f, B at 0xff8..0x1007 across the boundary, C at
// 0x1200..0x1203.
struct RangeCase {
    const char *name;
    uint64_t first, last;  // offsets from P0
};

TEST(TbMaint, RangeInvalidationDropsExactlyTheOverlappedBlocks)
{
    const RangeCase cases[] = {
        {"beside A", 0x200, 0x203},        {"A's first byte", 0x100, 0x100},
        {"A's last byte", 0x10f, 0x10f},   {"after A", 0x110, 0x117},
        {"before A", 0xf8, 0xff},          {"B on P0", 0xffc, 0xfff},
        {"B on P1", 0x1007, 0x1007},       {"after B on P1", 0x1008, 0x1008},
        {"across the boundary", 0xff0, 0x1001}, {"all of P1", 0x1000, 0x1fff},
        {"page without blocks", 0x3000, 0x3003}, {"P1 beside C", 0x1100, 0x11ff},
        {"C's first byte", 0x1200, 0x1200},
    };
    struct Extent {
        uint64_t first, last;
    };
    const Extent extents[3] = {{0x100, 0x10f}, {0xff8, 0x1007}, {0x1200, 0x1203}};
    uint64_t n = 0;
    // Once with the pages' block lists walked, once after many writes
    // beside the code (the pages answer from their code bitmaps, and C is
    // added to P1 after its bitmap was made).
    for (bool warm : {false, true})
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (warm ? ", after writes beside the code" : ""));
        uint64_t p0 = 0x100000 + n * 0x4000, pc = 0x500000 + n * 0x4000;
        n++;
        TranslatedBlock *blocks[3];
        blocks[0] = adder(pc + 0x100, p0 + 0x100, 0, 1);
        blocks[0]->size = 0x10;
        blocks[1] = make_block(pc + 0xff8, p0 + 0xff8, p0 + 0x1000, 0x10, [](TranslatedBlock *) {
            tcg_gen_exit_tb(nullptr, 0);
        });
        if (warm) {
            for (int k = 0; k < 64; k++) {
                EXPECT_FALSE(tb_invalidate_phys_range(p0 + 0x800 + k, p0 + 0x800 + k));
                EXPECT_FALSE(tb_invalidate_phys_range(p0 + 0x1800 + k * 4, p0 + 0x1803 + k * 4));
            }
        }
        blocks[2] = adder(pc + 0x1200, p0 + 0x1200, 0, 1);
        uint32_t before = tb_invalidate_count();
        bool any = tb_invalidate_phys_range(p0 + c.first, p0 + c.last);
        unsigned dropped = 0;
        for (int i = 0; i < 3; i++) {
            bool overlaps = !(extents[i].last < c.first || extents[i].first > c.last);
            EXPECT_EQ((blocks[i]->cflags & CF_INVALID) != 0, overlaps) << "block " << i;
            dropped += overlaps;
        }
        EXPECT_EQ(any, dropped > 0);
        EXPECT_EQ(tb_invalidate_count() - before, dropped);
        // A page keeps its protection exactly while blocks remain on it.
        for (uint64_t page : {p0, p0 + 0x1000}) {
            EXPECT_EQ(code_pages.count(page) != 0, tb_page_block_count(page) > 0)
                << std::hex << page;
        }
    }
}

// Behind the jump cache, a vCPU's second cache answers by the virtual and
// the physical address of a block: it outlives the TLB flushes that empty
// the jump cache (an address-space switch and back), answers only what the
// hash table would (the physical pages and the whole key), and forgets
// invalidated blocks and everything at a flush of the code buffer.
TEST(TbMaint, SecondCacheOutlivesTlbFlushesAndAnswersAsTheTable)
{
    TranslatedBlock *a = adder(0x40a000, 0x21000, 0, 1);
    TranslatedBlock *x = make_block(0x40bffe, 0x22ffe, 0x24000, 6, [](TranslatedBlock *) {
        tcg_gen_addi_i64(g[3], g[3], 1);
        tcg_gen_exit_tb(nullptr, 0);
    });
    static TbJumpCache jc;
    tb_jmp_cache_register(&jc);
    ASSERT_NE(jc.second, nullptr);
    auto same = [](void *, uint64_t) -> uint64_t { return 0x24000; };
    auto other = [](void *, uint64_t) -> uint64_t { return 0x25000; };
    TbCpuState ka = key_of(0x40a000), kx = key_of(0x40bffe);
    EXPECT_EQ(tb_lookup(&jc, &ka, 0x21000, nullptr, nullptr), a);
    EXPECT_EQ(tb_lookup(&jc, &kx, 0x22ffe, same, nullptr), x);
    EXPECT_EQ(jc.table_hits, 2u);

    struct Case {
        const char *what;
        TbCpuState key;
        uint64_t phys;
        TbCodePageFn page1;
        TranslatedBlock *want;
    };
    TbCpuState flagged = ka;
    flagged.flags = 4;
    TbCpuState counted = ka;
    counted.cflags = CF_COUNT_INSNS;
    const Case cases[] = {
        {"the block of the address", ka, 0x21000, nullptr, a},
        {"the same address mapped elsewhere", ka, 0x31000, nullptr, nullptr},
        {"other flags", flagged, 0x21000, nullptr, nullptr},
        {"other compile flags", counted, 0x21000, nullptr, nullptr},
        {"a block on two pages", kx, 0x22ffe, same, x},
        {"its second page mapped elsewhere", kx, 0x22ffe, other, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The address-space switch empties the jump cache; the table is
        // not asked again for a block the second cache holds.
        tcg_flush_jmp_cache(&jc);
        uint64_t table = jc.table_hits;
        EXPECT_EQ(tb_lookup(&jc, &c.key, c.phys, c.page1, nullptr), c.want);
        EXPECT_EQ(jc.table_hits, table);
    }
    EXPECT_GE(jc.second_hits, 2u);

    // An invalidated block is found by neither.
    tb_phys_invalidate(a, TB_PAGE_NONE);
    tcg_flush_jmp_cache(&jc);
    EXPECT_EQ(tb_lookup(&jc, &ka, 0x21000, nullptr, nullptr), nullptr);
    // The code buffer's flush empties the second cache: its blocks' records
    // are reused.
    tb_flush__exclusive_or_serial();
    for (const TbSecondCache::Entry &e : jc.second->e) {
        ASSERT_EQ(e.tb, nullptr);
    }
    EXPECT_EQ(tb_lookup(&jc, &kx, 0x22ffe, same, nullptr), nullptr);
    tb_jmp_cache_unregister(&jc);
    EXPECT_EQ(jc.second, nullptr);
}

TEST(TbMaint, StaleJumpCacheEntryIsTakenOnlyAsTheTableWouldAnswer)
{
    // A TLB flush leaves the jump cache's entries as stale ones; a lookup
    // takes such a block again only when the hash table's test accepts it
    // under the translations given at the lookup, and otherwise gets what
    // the table answers (here and there another block at the same address).
    TranslatedBlock *a = adder(0x40c000, 0x26000, 0, 1);
    TranslatedBlock *b = adder(0x40c000, 0x32000, 1, 1);  // A's address, other code
    TranslatedBlock *x = make_block(0x40dffe, 0x27ffe, 0x29000, 6, [](TranslatedBlock *) {
        tcg_gen_addi_i64(g[3], g[3], 1);
        tcg_gen_exit_tb(nullptr, 0);
    });
    TranslatedBlock *p = make_block(0x50e000, 0x2b000, TB_PAGE_NONE, 4, [](TranslatedBlock *tb) {
        tb->cflags = CF_PC_RELATIVE;
        tcg_gen_addi_i64(g[4], g[4], 1);
        tcg_gen_exit_tb(nullptr, 0);
    });
    static TbJumpCache jc;
    tb_jmp_cache_register(&jc);
    auto same = [](void *, uint64_t) -> uint64_t { return 0x29000; };
    auto other = [](void *, uint64_t) -> uint64_t { return 0x2d000; };
    TbCpuState ka = key_of(0x40c000), kx = key_of(0x40dffe), kp = key_of(0x50e000);
    kp.cflags = CF_PC_RELATIVE;
    TbCpuState flagged = ka;
    flagged.flags = 4;

    struct Case {
        const char *what;
        TbCpuState key;  // also the key of the fill
        uint64_t fill_phys;
        uint64_t phys;
        TbCodePageFn page1;
        TranslatedBlock *filled, *want;
    };
    const Case cases[] = {
        {"the same translation", ka, 0x26000, 0x26000, nullptr, a, a},
        {"the page remapped to other code", ka, 0x26000, 0x32000, nullptr, a, b},
        {"the page remapped to no block", ka, 0x26000, 0x33000, nullptr, a, nullptr},
        {"a device page", ka, 0x26000, TB_PAGE_NONE, nullptr, a, nullptr},
        {"a block on two pages", kx, 0x27ffe, 0x27ffe, same, x, x},
        {"its second page remapped", kx, 0x27ffe, 0x27ffe, other, x, nullptr},
        {"a position-independent block", kp, 0x2b000, 0x2b000, nullptr, p, p},
        {"its address remapped", kp, 0x2b000, 0x2c000, nullptr, p, nullptr},
    };
    struct Flush {
        const char *what;
        void (*flush)(TbJumpCache *, uint64_t pc);
    };
    const Flush flushes[] = {
        {"address-space switch", [](TbJumpCache *jc, uint64_t) { tcg_flush_jmp_cache_nonglobal(jc); }},
        {"whole TLB", [](TbJumpCache *jc, uint64_t) { tcg_flush_jmp_cache_tlb(jc); }},
        {"the page's translation",
         [](TbJumpCache *jc, uint64_t pc) { tcg_flush_jmp_cache_group(jc, tb_jmp_cache_index(pc) & ~63u); }},
    };
    for (const Flush &fl : flushes) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(fl.what) + ": " + c.what);
            tcg_flush_jmp_cache(&jc);
            memset(jc.second, 0, sizeof(*jc.second));
            ASSERT_EQ(tb_lookup(&jc, &c.key, c.fill_phys, same, nullptr), c.filled);
            // Twice: a second flush leaves a stale entry as it is.
            fl.flush(&jc, c.key.pc);
            fl.flush(&jc, c.key.pc);
            // No lookup of the index sees its PC: neither the helper's
            // tests nor the generated probe's (PC, then block).
            uint32_t h = tb_jmp_cache_index(c.key.pc);
            for (int k = 0; k < 2; k++) {
                EXPECT_NE(jc.ways[h][k].pc, c.key.pc);
                EXPECT_NE(tb_jmp_cache_index(jc.ways[h][k].pc), h);
            }
            EXPECT_EQ(tb_jmp_cache_second_way(&jc, h, &c.key), nullptr);
            // The second cache was emptied: a block found is the revived
            // entry's or the table's.
            memset(jc.second, 0, sizeof(*jc.second));
            uint64_t revived = jc.revived, rejected = jc.stale_rejected;
            EXPECT_EQ(tb_lookup(&jc, &c.key, c.phys, c.page1, nullptr), c.want);
            EXPECT_EQ(jc.revived - revived, c.want == c.filled ? 1u : 0u);
            EXPECT_EQ(jc.stale_rejected - rejected, c.want == c.filled ? 0u : 1u);
            if (c.want) {
                // Live again, and a hit from then on.
                EXPECT_EQ(jc.ways[h][0].tb, c.want);
                EXPECT_EQ(jc.ways[h][0].pc, c.key.pc);
                uint64_t misses = jc.misses;
                EXPECT_EQ(tb_lookup(&jc, &c.key, TB_PAGE_NONE, nullptr, nullptr), c.want);
                EXPECT_EQ(jc.misses, misses);
            }
        }
        SCOPED_TRACE(fl.what);
        // Under other flags, the stale entry of the address is not taken.
        tcg_flush_jmp_cache(&jc);
        ASSERT_EQ(tb_lookup(&jc, &ka, 0x26000, nullptr, nullptr), a);
        fl.flush(&jc, ka.pc);
        memset(jc.second, 0, sizeof(*jc.second));
        EXPECT_EQ(tb_lookup(&jc, &flagged, 0x26000, nullptr, nullptr), nullptr);
        // A whole-cache clear drops the stale entries too (the code
        // buffer's flush reuses their blocks' records).
        fl.flush(&jc, ka.pc);
        tcg_flush_jmp_cache(&jc);
        for (uint32_t i = 0; i < TB_JMP_CACHE_SIZE; i++) {
            ASSERT_FALSE(tb_jmp_cache_holds(jc.ways[i][0].tb)) << i;
            ASSERT_FALSE(tb_jmp_cache_holds(jc.ways[i][1].tb)) << i;
        }
    }

    // Invalidated blocks are not taken again: the entry of one found by
    // its address goes with it, one of a position-independent block fails
    // the test by CF_INVALID.
    for (TranslatedBlock *tb : {a, p}) {
        TbCpuState k = tb == a ? ka : kp;
        uint64_t phys = tb->phys_page[0];
        tcg_flush_jmp_cache(&jc);
        ASSERT_EQ(tb_lookup(&jc, &k, phys, nullptr, nullptr), tb);
        tcg_flush_jmp_cache_tlb(&jc);
        tb_phys_invalidate(tb, TB_PAGE_NONE);
        memset(jc.second, 0, sizeof(*jc.second));
        uint64_t revived = jc.revived;
        EXPECT_EQ(tb_lookup(&jc, &k, phys, nullptr, nullptr), nullptr);
        EXPECT_EQ(jc.revived, revived);
    }
    tb_jmp_cache_unregister(&jc);
}
