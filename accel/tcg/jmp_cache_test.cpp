// The jump cache's second way: a block displaced from its entry by another
// block of the same index stays findable without the hash table, and every
// clear reaches both ways. Lookups here pass no physical address, so the
// hash table answers nothing and a hit can only come from the cache.
#include <gtest/gtest.h>

#include <vector>

#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tlb_test_util.h"
#include "accel/tcg/translation-block.h"

namespace {

// Two PCs of one page sharing an index, and one of another index.
constexpr uint64_t kA = 0x7000;
constexpr uint64_t kB = 0x7041;
constexpr uint64_t kC = 0x7002;

struct Fixture {
    TbJumpCache *jc = new TbJumpCache();
    TranslatedBlock a{}, b{}, c{};
    Fixture()
    {
        a.pc = kA;
        b.pc = kB;
        c.pc = kC;
        tb_htable_init();
        tb_jmp_cache_register(jc);
    }
    ~Fixture()
    {
        tb_jmp_cache_unregister(jc);
        delete jc;
    }
    TranslatedBlock *find(uint64_t pc)
    {
        TbCpuState k = {};
        k.pc = pc;
        return tb_lookup(jc, &k, TB_PAGE_NONE, nullptr, nullptr);
    }
    void fill(TranslatedBlock *tb) { tb_jmp_cache_fill(jc, tb_jmp_cache_index(tb->pc), tb->pc, tb); }
};

}  // namespace

TEST(JumpCache, TestPcsShareAnIndex)
{
    EXPECT_EQ(tb_jmp_cache_index(kA), tb_jmp_cache_index(kB));
    EXPECT_NE(tb_jmp_cache_index(kA), tb_jmp_cache_index(kC));
}

TEST(JumpCache, DisplacedBlockIsFoundInTheSecondWayAndSwapsBack)
{
    Fixture f;
    uint32_t h = tb_jmp_cache_index(kA);
    f.fill(&f.a);
    f.fill(&f.b);
    EXPECT_EQ(f.jc->ways[h][0].tb, &f.b);
    EXPECT_EQ(f.jc->ways[h][1].tb, &f.a);
    // Both stay found, in turns, without the hash table.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f.find(kA), &f.a);
        EXPECT_EQ(f.jc->ways[h][0].tb, &f.a);
        EXPECT_EQ(f.jc->ways[h][1].tb, &f.b);
        EXPECT_EQ(f.find(kB), &f.b);
        EXPECT_EQ(f.jc->ways[h][0].tb, &f.b);
    }
    // Refilling an entry with its own block keeps the other way.
    f.fill(&f.b);
    EXPECT_EQ(f.jc->ways[h][1].tb, &f.a);
    // A third block of the index pushes the oldest out.
    TranslatedBlock d{};
    d.pc = 0x40007000;  // page 0x40007: 0x40007 ^ 0x1000 keeps the group of page 0x7
    ASSERT_EQ(tb_jmp_cache_index(d.pc), h);
    f.fill(&d);
    EXPECT_EQ(f.find(kA), nullptr);
    EXPECT_EQ(f.find(kB), &f.b);
    EXPECT_EQ(f.find(d.pc), &d);
}

TEST(JumpCache, SecondWayHitTakesTheWholeKey)
{
    struct Case {
        const char *what;
        void (*change)(TbCpuState *k);
    };
    const Case cases[] = {
        {"flags", [](TbCpuState *k) { k->flags = 1; }},
        {"compile flags", [](TbCpuState *k) { k->cflags = 1; }},
        {"CS base", [](TbCpuState *k) { k->cs_base = 0x10; }},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.fill(&f.a);
        f.fill(&f.b);
        TbCpuState k = {};
        k.pc = kA;
        c.change(&k);
        EXPECT_EQ(tb_lookup(f.jc, &k, TB_PAGE_NONE, nullptr, nullptr), nullptr) << c.what;
    }
}

TEST(JumpCache, ClearsReachBothWays)
{
    struct Case {
        const char *what;
        void (*clear)(Fixture &f);
    };
    const Case cases[] = {
        {"whole cache", [](Fixture &f) { tcg_flush_jmp_cache(f.jc); }},
        {"the displaced block dropped",
         [](Fixture &f) {
             tb_jmp_cache_inval_tb(&f.a);
             tb_jmp_cache_inval_tb(&f.b);
         }},
        {"the displaced block marked invalid",
         [](Fixture &f) {
             f.a.cflags |= CF_INVALID;
             f.b.cflags |= CF_INVALID;
         }},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.fill(&f.a);
        f.fill(&f.b);
        f.fill(&f.c);
        c.clear(f);
        EXPECT_EQ(f.find(kA), nullptr) << c.what;
        EXPECT_EQ(f.find(kB), nullptr) << c.what;
        if (c.clear != cases[0].clear) {
            EXPECT_EQ(f.find(kC), &f.c) << c.what;
        }
    }
}

TEST(JumpCache, WholeClearsDropEveryFilledIndexRoundAfterRound)
{
    // A whole clear visits only the indexes filled since the last one: a
    // block filled after a clear, at an index filled before it too, and
    // blocks in both ways must go at the next clear all the same.
    Fixture f;
    std::vector<TranslatedBlock> blocks(3 * 64);
    const struct {
        uint64_t first_pc, step;  // one block per index of a page, or of pages
    } rounds[] = {{0x10000, 0x40}, {0x10000, 0x1000}, {0x10001, 0x40}};
    for (const auto &r : rounds) {
        for (int n = 0; n < 64; n++) {
            // Each index twice: the second fill moves the first block to the
            // second way.
            for (int way = 0; way < 2; way++) {
                TranslatedBlock *tb = &blocks[n * 3 + way];
                tb->pc = r.first_pc + n * r.step + (way ? 0x1000000 : 0);
                f.fill(tb);
                ASSERT_EQ(f.find(tb->pc), tb);
            }
        }
        tcg_flush_jmp_cache(f.jc);
        for (int i = 0; i < TB_JMP_CACHE_SIZE; i++) {
            ASSERT_FALSE(tb_jmp_cache_holds(f.jc->ways[i][0].tb)) << i;
            ASSERT_FALSE(tb_jmp_cache_holds(f.jc->ways[i][1].tb)) << i;
        }
    }
}

TEST(JumpCache, ADroppedPositionIndependentBlockIsNeverFoundAgain)
{
    // Such a block may sit in any vCPU's cache under any of its linear
    // addresses. Dropping it clears nothing (the other block stays), but
    // the flag it carries from then on keeps every lookup from taking it.
    Fixture f;
    TranslatedBlock rel{};
    rel.cflags = CF_PC_RELATIVE;
    f.fill(&f.b);
    tb_jmp_cache_fill(f.jc, tb_jmp_cache_index(kA), kA, &rel);  // B to the second way
    tb_jmp_cache_fill(f.jc, tb_jmp_cache_index(kC), kC, &rel);
    TbCpuState key = {};
    key.cflags = CF_PC_RELATIVE;
    for (uint64_t pc : {kA, kC}) {
        key.pc = pc;
        EXPECT_EQ(tb_lookup(f.jc, &key, TB_PAGE_NONE, nullptr, nullptr), &rel) << pc;
    }
    rel.cflags |= CF_INVALID;
    tb_jmp_cache_inval_tb(&rel);
    for (uint64_t pc : {kA, kC}) {
        key.pc = pc;
        EXPECT_EQ(tb_lookup(f.jc, &key, TB_PAGE_NONE, nullptr, nullptr), nullptr) << pc;
    }
    EXPECT_EQ(f.find(kB), &f.b);
}

TEST(JumpCache, AddressSpaceSwitchKeepsOnlyTheBlocksOfGlobalCode)
{
    // A and B share an index, C has its own. Each row: which of them were
    // filled as global code, in fill order A, B (A displaced to the second
    // way), C; then the switch.
    struct Case {
        const char *what;
        bool a, b, c;
    };
    const Case cases[] = {
        {"none global", false, false, false},
        {"all global", true, true, true},
        {"the displaced block of the shared index global only", true, false, true},
        {"the newer block of the shared index global only", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto fill = [&](TranslatedBlock *tb, bool global) {
            tb_jmp_cache_fill(f.jc, tb_jmp_cache_index(tb->pc), tb->pc, tb, global);
        };
        fill(&f.a, c.a);
        fill(&f.b, c.b);
        fill(&f.c, c.c);
        tcg_flush_jmp_cache_nonglobal(f.jc);
        // An index keeps its blocks only when every block it held was global.
        const bool shared_kept = c.a && c.b;
        EXPECT_EQ(f.find(kA), shared_kept ? &f.a : nullptr);
        EXPECT_EQ(f.find(kB), shared_kept ? &f.b : nullptr);
        EXPECT_EQ(f.find(kC), c.c ? &f.c : nullptr);
        // A second switch keeps what the first kept; a whole clear drops it
        // and leaves no index marked for the next switch.
        tcg_flush_jmp_cache_nonglobal(f.jc);
        EXPECT_EQ(f.find(kC), c.c ? &f.c : nullptr);
        tcg_flush_jmp_cache(f.jc);
        EXPECT_EQ(f.find(kA), nullptr);
        EXPECT_EQ(f.find(kC), nullptr);
        for (uint64_t w : f.jc->nonglobal) {
            EXPECT_EQ(w, 0u);
        }
    }
}

TEST(JumpCache, BothWaysOfAnIndexShareACacheLine)
{
    Fixture f;
    for (uint32_t h : {0u, 1u, 63u, (uint32_t)TB_JMP_CACHE_SIZE - 1}) {
        uintptr_t w0 = (uintptr_t)&f.jc->ways[h][0], w1 = (uintptr_t)&f.jc->ways[h][1];
        EXPECT_EQ(w0 / 64, (w1 + sizeof(TbJumpCache::Entry) - 1) / 64) << h;
    }
}

TEST(JumpCache, SecondWayHitNeedsNoLookupPastTheCacheAndKeepsTheIndexMarks)
{
    // A block of an address space's own code, displaced by global code of
    // its index, is taken back from the second way without the code page's
    // translation: the mark its own fill left still makes the index go at
    // the next address-space switch.
    Fixture f;
    uint32_t h = tb_jmp_cache_index(kA);
    tb_jmp_cache_fill(f.jc, h, kA, &f.a);
    tb_jmp_cache_fill(f.jc, h, kB, &f.b, true);
    TbCpuState k = {};
    k.pc = kA;
    EXPECT_EQ(tb_jmp_cache_second_way(f.jc, h, &k), &f.a);
    EXPECT_EQ(f.jc->ways[h][0].tb, &f.a);
    EXPECT_EQ(f.jc->ways[h][1].tb, &f.b);
    EXPECT_EQ(f.jc->misses, 0u);
    k.pc = kC;
    EXPECT_EQ(tb_jmp_cache_second_way(f.jc, tb_jmp_cache_index(kC), &k), nullptr);
    tcg_flush_jmp_cache_nonglobal(f.jc);
    EXPECT_EQ(f.find(kA), nullptr);
    // A second-way hit with an empty first way leaves the second way empty.
    f.fill(&f.a);
    f.jc->ways[h][1] = f.jc->ways[h][0];
    f.jc->ways[h][0] = {};
    k.pc = kA;
    EXPECT_EQ(tb_jmp_cache_second_way(f.jc, h, &k), &f.a);
    EXPECT_FALSE(tb_jmp_cache_holds(f.jc->ways[h][1].tb));
}

TEST(JumpCache, AStalePcNeverLandsOnItsOwnIndex)
{
    // A TLB flush leaves an entry stale by flipping bit 0 of its PC: no
    // lookup of that index may ever see a PC equal to its own there, so
    // the index of PC ^ 1 must differ from PC's for every PC.
    const uint64_t pcs[] = {0,
                            1,
                            0x3f,
                            0x40,
                            0x7000,
                            0x7041,
                            0xfff,
                            0x1000,
                            0x401000,
                            0xffffffff,
                            0x7fffffffffffull,
                            0xffff800000000000ull,
                            0xffffffff81000000ull,
                            0xffffffffffffffffull};
    for (uint64_t pc : pcs) {
        EXPECT_NE(tb_jmp_cache_index(pc ^ 1), tb_jmp_cache_index(pc)) << std::hex << pc;
    }
    for (uint64_t pc = 0x7ff0; pc < 0x9010; pc++) {
        ASSERT_NE(tb_jmp_cache_index(pc ^ 1), tb_jmp_cache_index(pc)) << std::hex << pc;
    }
    // And a stale entry keeps that PC through a second flush.
    Fixture f;
    f.fill(&f.a);
    uint32_t h = tb_jmp_cache_index(kA);
    tcg_flush_jmp_cache_tlb(f.jc);
    tcg_flush_jmp_cache_tlb(f.jc);
    tcg_flush_jmp_cache_nonglobal(f.jc);
    EXPECT_EQ(f.jc->ways[h][0].pc, kA ^ 1);
    EXPECT_TRUE(tb_jmp_cache_entry_stale(f.jc->ways[h][0].tb));
    EXPECT_EQ(f.find(kA), nullptr);
    // A fill of the index moves the stale entry to the second way; the
    // next switch stamps the new block and leaves the stale one as it is
    // (flipping its PC again would make it a hit of kA).
    f.fill(&f.b);
    ASSERT_EQ(f.jc->ways[h][1].pc, kA ^ 1);
    tcg_flush_jmp_cache_nonglobal(f.jc);
    EXPECT_EQ(f.jc->ways[h][0].pc, kB ^ 1);
    EXPECT_EQ(f.jc->ways[h][1].pc, kA ^ 1);
    EXPECT_EQ(f.find(kA), nullptr);
    EXPECT_EQ(f.find(kB), nullptr);
}

// A page flush drops the blocks that may run on the flushed page: its own,
// and a block that starts on the page before and crosses into it; blocks
// of pages further away stay.
TEST(JumpCache, APageFlushDropsTheBlocksThatRunIntoThePage)
{
    Tlb t;
    Fixture f;
    constexpr uint64_t kPage = 0x40000;
    TranslatedBlock crossing{}, inside{}, far{};
    crossing.pc = kPage - 6;
    crossing.size = 12;
    inside.pc = kPage + 0x10;
    far.pc = kPage + 8 * TARGET_PAGE_SIZE + 0x20;
    for (TranslatedBlock *tb : {&crossing, &inside, &far}) {
        f.fill(tb);
        ASSERT_EQ(f.find(tb->pc), tb);
    }
    tlb_flush_page(t.tlb.get(), f.jc, kPage);
    EXPECT_EQ(f.find(crossing.pc), nullptr) << "the block that runs on into the page";
    EXPECT_EQ(f.find(inside.pc), nullptr);
    EXPECT_EQ(f.find(far.pc), &far);
}
