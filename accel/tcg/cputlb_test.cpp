// Software TLB: tables, the sizing policy, flushes, the victim table and the
// not-dirty re-arming.
#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tlb_test_util.h"

namespace {

// Whether way W of index H holds a block a lookup may take without a
// check (a flush leaves stale entries, which are taken only after one).
bool jc_live(const TbJumpCache *jc, uint32_t h, int w)
{
    const TranslatedBlock *tb = jc->ways[h][w].tb;
    return tb_jmp_cache_holds(tb) && !tb_jmp_cache_entry_stale(tb);
}

// A RAM page readable, writable and executable at VADDR, backed by HOST.
void install(Tlb &t, int idx, uint64_t vaddr, uintptr_t host = 0x7f0000000000ull,
             unsigned size_log2 = TARGET_PAGE_BITS)
{
    uint64_t page = vaddr & TARGET_PAGE_MASK;
    SoftTlbEntry e = {page, page, page, host - page};
    SoftTlbEntryFull f = {};
    f.page_size_log2 = size_log2;
    tlb_install_entry(t.tlb.get(), idx, vaddr, &e, &f);
}

SoftTlbEntry *entry(Tlb &t, int idx, uint64_t vaddr)
{
    SoftTlbFast *f = tlb_fast(t.tlb.get(), idx);
    return &f->entries[tlb_index(f, vaddr)];
}

bool present(Tlb &t, int idx, uint64_t vaddr)
{
    return entry(t, idx, vaddr)->cmp_read == (vaddr & TARGET_PAGE_MASK);
}

// Grows index 0's table to 1 << BITS entries by flushes of a full window.
void grow_index0(Tlb &t, unsigned bits)
{
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    while (tlb_n_entries(f) < (1u << bits)) {
        t.tlb->d[0].window_peak = tlb_n_entries(f);
        tlb_flush_by_mmuidx(t.tlb.get(), t.jc.get(), 1);
        install(t, 0, 0x1000);  // the flush of a clean index is elided
    }
}

}  // namespace

TEST(SoftTlb, FastRecordsSitBelowTheStateInReverseOrder)
{
    Tlb t;
    uint8_t *end = (uint8_t *)(t.tlb.get() + 1);
    // Record of index i at 16 * (i + 2) below the base, the base being 16
    // bytes above the end of the TLB.
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        EXPECT_EQ((uint8_t *)tlb_fast(t.tlb.get(), i), end + 16 - 16 * (i + 2));
    }
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        SoftTlbFast *f = tlb_fast(t.tlb.get(), i);
        EXPECT_EQ(tlb_n_entries(f), 256u);
        EXPECT_EQ(f->entries[0].cmp_read, ~0ull);
        EXPECT_EQ(f->entries[255].host_addend, ~0ull);
    }
}

TEST(SoftTlb, FlushOfCleanIndexesIsElided)
{
    Tlb t;
    tb_jmp_cache_fill(t.jc.get(), 5, 0x5000, (TranslatedBlock *)0x1000);
    tlb_flush_by_mmuidx(t.tlb.get(), t.jc.get(), 0x7);
    EXPECT_EQ(t->c.elided_flushes, 3u);
    EXPECT_EQ(t->c.partial_flushes, 0u);
    EXPECT_FALSE(jc_live(t.jc.get(), 5, 0));  // the jump cache goes anyway

    install(t, 1, 0x5000);
    tlb_flush_by_mmuidx(t.tlb.get(), t.jc.get(), 0x7);
    EXPECT_EQ(t->c.partial_flushes, 1u);
    EXPECT_EQ(t->c.elided_flushes, 5u);
    EXPECT_FALSE(present(t, 1, 0x5000));
}

TEST(SoftTlb, FullFlushOfAllDirtyIndexesCountsOnce)
{
    Tlb t;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        install(t, i, 0x9000);
    }
    tlb_flush(t.tlb.get(), t.jc.get());
    EXPECT_EQ(t->c.full_flushes, 1u);
    EXPECT_EQ(t->c.partial_flushes, 0u);
    EXPECT_EQ(t->c.dirty_set, 0u);
    EXPECT_FALSE(present(t, 3, 0x9000));
}

TEST(SoftTlb, SizingPolicy)
{
    Tlb t;
    SoftTlbDesc *d = &t->d[0];
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    int64_t start = d->window_start_ns;
    struct Case {
        uint64_t entries, peak;
        bool expired;
        uint64_t after;
    } cases[] = {
        {256, 180, false, 256}, {256, 181, false, 256}, {256, 182, false, 512},
        {1024, 200, false, 1024}, {1024, 200, true, 512}, {1024, 0, true, 64},
        {1024, 1, true, 64}, {1u << TLB_MAX_BITS, 1u << TLB_MAX_BITS, false, 1u << TLB_MAX_BITS},
    };
    for (const Case &c : cases) {
        // Bring the table to the starting size.
        g_free(f->entries);
        g_free(d->full);
        f->index_mask = (c.entries - 1) << TLB_ENTRY_SHIFT;
        f->entries = g_new(SoftTlbEntry, c.entries);
        d->full = g_new(SoftTlbEntryFull, c.entries);
        d->capacity = c.entries;
        d->window_start_ns = start;
        d->window_peak = c.peak;
        d->used_count = 0;
        int64_t now = start + (c.expired ? TLB_RESIZE_WINDOW_NS + 1 : TLB_RESIZE_WINDOW_NS);
        tlb_mmu_resize_locked(d, f, now);
        EXPECT_EQ(tlb_n_entries(f), c.after) << c.entries << " entries, peak " << c.peak;
    }
}

TEST(SoftTlb, PageFlushClearsOneIndexAndItsJumpCacheGroup)
{
    Tlb t;
    install(t, 0, 0x4000);
    install(t, 1, 0x4000);
    EXPECT_EQ(t->d[0].used_count, 1u);
    uint32_t g = tb_jmp_cache_index(0x4000);
    tb_jmp_cache_fill(t.jc.get(), g, 0x4000, (TranslatedBlock *)0x1000);
    tb_jmp_cache_fill(t.jc.get(), g + 1, 0x4001, (TranslatedBlock *)0x1000);
    tb_jmp_cache_fill(t.jc.get(), g + 1, 0x4041, (TranslatedBlock *)0x3000);  // to the second way
    ASSERT_EQ(t.jc->ways[g + 1][1].tb, (TranslatedBlock *)0x1000);
    tb_jmp_cache_fill(t.jc.get(), tb_jmp_cache_index(0x9000), 0x9000, (TranslatedBlock *)0x2000);
    tlb_flush_page_by_mmuidx(t.tlb.get(), t.jc.get(), 0x4123, 1u << 0);
    EXPECT_FALSE(present(t, 0, 0x4000));
    EXPECT_TRUE(present(t, 1, 0x4000));
    EXPECT_EQ(t->d[0].used_count, 0u);
    EXPECT_FALSE(jc_live(t.jc.get(), g, 0));
    EXPECT_FALSE(jc_live(t.jc.get(), g + 1, 0));
    EXPECT_FALSE(jc_live(t.jc.get(), g + 1, 1));  // the second way's group too
    EXPECT_TRUE(jc_live(t.jc.get(), tb_jmp_cache_index(0x9000), 0));
}

TEST(SoftTlb, LargePagesWidenTheRegionAndFlushTheWholeIndex)
{
    Tlb t;
    install(t, 2, 0x40200000, 0x7f0000000000ull, 21);
    EXPECT_EQ(t->d[2].large_region_addr, 0x40200000u);
    EXPECT_EQ(t->d[2].large_region_mask, ~0ull << 21);
    install(t, 2, 0x80200000, 0x7f0000000000ull, 21);
    EXPECT_EQ(t->d[2].large_region_addr, 0u);
    EXPECT_EQ(t->d[2].large_region_mask, ~0ull << 32);
    // A 4 KiB mapping leaves it alone.
    install(t, 2, 0x100000000ull, 0x7f0000000000ull, 12);
    EXPECT_EQ(t->d[2].large_region_mask, ~0ull << 32);
    install(t, 2, 0x7000);
    // A flush inside the region resets the whole index.
    tlb_flush_page_by_mmuidx(t.tlb.get(), t.jc.get(), 0x40201000, 1u << 2);
    EXPECT_FALSE(present(t, 2, 0x7000));
    EXPECT_EQ(t->d[2].large_region_addr, ~0ull);
}

TEST(SoftTlb, RangeFlushForms)
{
    Tlb t;
    install(t, 0, 0x10000);
    install(t, 0, 0x11000);
    install(t, 0, 0x12000);
    // Bits below the page bits: a flush of the whole index.
    tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x10000, 0x1000, 1, 8);
    EXPECT_FALSE(present(t, 0, 0x12000));
    EXPECT_EQ(t->c.partial_flushes, 1u);

    install(t, 0, 0x10000);
    install(t, 0, 0x11000);
    install(t, 0, 0x12000);
    tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x10000, 0x1800, 1, 64);
    EXPECT_FALSE(present(t, 0, 0x10000));
    EXPECT_FALSE(present(t, 0, 0x11000));
    EXPECT_TRUE(present(t, 0, 0x12000));
    // A length beyond the table's byte mask resets the index.
    install(t, 0, 0x50000);
    tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x10000, 0x2000, 1, 64);
    EXPECT_FALSE(present(t, 0, 0x50000));
    // Comparing only the low 20 bits also hits the alias of a page.
    install(t, 0, 0x13000);
    tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x200013000ull, 0x2000, 1, 20);
    EXPECT_FALSE(present(t, 0, 0x13000));
    // A range of as many pages as the jump cache has entries drops all of it.
    for (uint32_t h = 0; h < TB_JMP_CACHE_SIZE; h++) {
        tb_jmp_cache_fill(t.jc.get(), h, 0x1000, (TranslatedBlock *)0x1000);
    }
    tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0, TARGET_PAGE_SIZE * TB_JMP_CACHE_SIZE, 1,
                              64);
    for (uint32_t h = 0; h < TB_JMP_CACHE_SIZE; h++) {
        ASSERT_FALSE(jc_live(t.jc.get(), h, 0)) << h;
        ASSERT_FALSE(jc_live(t.jc.get(), h, 1)) << h;
    }
}

TEST(SoftTlb, EvictedEntriesComeBackFromTheVictimTable)
{
    Tlb t;
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    uint64_t a = 0x20000, b = a + tlb_n_entries(f) * TARGET_PAGE_SIZE;  // same slot
    install(t, 0, a);
    install(t, 0, b);
    EXPECT_TRUE(present(t, 0, b));
    EXPECT_EQ(t->d[0].used_count, 1u);
    EXPECT_EQ(t->d[0].victim[0].cmp_read, a);
    EXPECT_TRUE(victim_tlb_hit(t.tlb.get(), 0, tlb_index(f, a), ACCESS_LOAD, a));
    EXPECT_TRUE(present(t, 0, a));
    EXPECT_EQ(t->d[0].victim[0].cmp_read, b);
    // Re-installing the page in its slot does not evict it.
    install(t, 0, a);
    EXPECT_EQ(t->d[0].victim[1].cmp_read, ~0ull);
    // A victim whose write comparator is not dirty never hits for a store.
    t->d[0].victim[0].cmp_write |= TLBF_NOT_DIRTY;
    EXPECT_FALSE(victim_tlb_hit(t.tlb.get(), 0, tlb_index(f, b), ACCESS_STORE, b));
    EXPECT_TRUE(victim_tlb_hit(t.tlb.get(), 0, tlb_index(f, b), ACCESS_LOAD, b));
}

// Installing a page clears it from the victims, which the installation
// looks for only among the victims evicted from the page's own index. A
// fixed pseudo-random run of installations (some kinds refused), victim
// hits and page flushes over pages sharing three slots, checked after
// every step against a scan of all the victims: no page is both in the
// fast table and among the victims, none is among them twice, and each
// victim's page has the index it is tagged with.
TEST(SoftTlb, AnInstalledPageIsInNoVictimWhateverCameBefore)
{
    Tlb t;
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    SoftTlbDesc *d = &t->d[0];
    const uint64_t n = tlb_n_entries(f);
    auto page_of = [&](unsigned slot, unsigned tag) {
        return 0x40000000ull + (slot + tag * n) * TARGET_PAGE_SIZE;
    };
    auto holds = [](const SoftTlbEntry &e, uint64_t page) {
        uint64_t m = TARGET_PAGE_MASK | TLBF_INVALID;
        return (e.cmp_read & m) == page || (e.cmp_write & m) == page || (e.cmp_code & m) == page;
    };
    auto page_in = [](const SoftTlbEntry &e) -> uint64_t {
        for (uint64_t c : {e.cmp_read, e.cmp_write, e.cmp_code}) {
            if (!(c & TLBF_INVALID)) {
                return c & TARGET_PAGE_MASK;
            }
        }
        return ~0ull;
    };
    uint32_t x = 12345;
    auto next = [&x](uint32_t bound) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % bound;
    };
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(step);
        uint64_t page = page_of(next(3), next(6));
        uint64_t idx = tlb_index(f, page);
        switch (next(4)) {
        case 0:
        case 1: {
            // Each kind allowed or not; at least one allowed.
            uint32_t kinds = 1 + next(7);
            SoftTlbEntry e = {(kinds & 1) ? page : ~0ull, (kinds & 2) ? page : ~0ull,
                              (kinds & 4) ? page : ~0ull, 0x7f0000000000ull - page};
            SoftTlbEntryFull full = {};
            full.page_size_log2 = TARGET_PAGE_BITS;
            tlb_install_entry(t.tlb.get(), 0, page, &e, &full);
            EXPECT_TRUE(holds(f->entries[idx], page));
            for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
                EXPECT_FALSE(holds(d->victim[k], page)) << "victim " << k;
            }
            break;
        }
        case 2:
            victim_tlb_hit(t.tlb.get(), 0, idx, (int)next(3), page);
            break;
        default:
            tlb_flush_page(t.tlb.get(), t.jc.get(), page);
            break;
        }
        uint64_t seen[TLB_VICTIM_SIZE + 1];
        int nseen = 0;
        uint64_t fast = page_in(f->entries[idx]);
        if (fast != ~0ull) {
            seen[nseen++] = fast;
        }
        for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
            uint64_t v = page_in(d->victim[k]);
            if (v == ~0ull) {
                continue;
            }
            EXPECT_EQ(tlb_index(f, v), d->victim_index[k]) << "victim " << k;
            if (tlb_index(f, v) != idx) {
                continue;
            }
            for (int j = 0; j < nseen; j++) {
                EXPECT_NE(seen[j], v) << "victim " << k << " twice";
            }
            seen[nseen++] = v;
        }
    }
}

TEST(SoftTlb, ResetDirtyRearmsCleanRamPagesOnly)
{
    Tlb t;
    uintptr_t host = 0x7f1234560000ull;
    install(t, 0, 0x30000, host);
    install(t, 0, 0x31000, host + 0x1000);
    install(t, 0, 0x32000, host + 0x10000);
    // A device page in the range keeps its comparator.
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    t->d[0].full[tlb_index(f, 0x31000)].slow_bits[ACCESS_STORE] = TLBF_MMIO;
    tlb_reset_dirty(t.tlb.get(), host, 0x2000);
    EXPECT_EQ(entry(t, 0, 0x30000)->cmp_write, 0x30000u | TLBF_NOT_DIRTY);
    EXPECT_EQ(entry(t, 0, 0x31000)->cmp_write, 0x31000u);
    EXPECT_EQ(entry(t, 0, 0x32000)->cmp_write, 0x32000u);
    EXPECT_EQ(entry(t, 0, 0x30000)->cmp_read, 0x30000u);
}

// Re-arming walks only the indexes with an installation since their reset:
// an entry in another index (installed, flushed by index, installed again;
// in the victim table) is re-armed all the same, and an index flushed since
// holds nothing to re-arm.
TEST(SoftTlb, ResetDirtyReachesEveryIndexThatHoldsEntries)
{
    Tlb t;
    uintptr_t host = 0x7f1234570000ull;
    install(t, 2, 0x40000, host);
    install(t, 7, 0x41000, host + 0x1000);
    tlb_flush_by_mmuidx_async_work(t.tlb.get(), t.jc.get(), 1u << 7);
    install(t, 7, 0x42000, host + 0x2000);
    // Evicted into index 9's victim table by a page of the same slot.
    SoftTlbFast *f9 = tlb_fast(t.tlb.get(), 9);
    install(t, 9, 0x43000, host + 0x3000);
    install(t, 9, 0x43000 + tlb_n_entries(f9) * TARGET_PAGE_SIZE, host + 0x100000);
    install(t, 11, 0x44000, host + 0x4000);
    tlb_flush_by_mmuidx_async_work(t.tlb.get(), t.jc.get(), 1u << 11);
    tlb_reset_dirty(t.tlb.get(), host, 0x5000);
    EXPECT_EQ(entry(t, 2, 0x40000)->cmp_write, 0x40000u | TLBF_NOT_DIRTY);
    EXPECT_FALSE(present(t, 7, 0x41000));
    EXPECT_EQ(entry(t, 7, 0x42000)->cmp_write, 0x42000u | TLBF_NOT_DIRTY);
    EXPECT_EQ(t->d[9].victim[0].cmp_read, 0x43000u);
    EXPECT_EQ(t->d[9].victim[0].cmp_write, 0x43000u | TLBF_NOT_DIRTY);
    EXPECT_FALSE(present(t, 11, 0x44000));
    EXPECT_EQ(entry(t, 11, 0x44000)->cmp_write, ~0ull);
}

// The flushes as work items: one word for a page and a small index set,
// heap records (freed by the work) otherwise.
TEST(SoftTlb, WorkItemsFlushWhatTheirArgumentsName)
{
    Tlb t;
    install(t, 0, 0x4000);
    install(t, 3, 0x4000);
    install(t, 3, 0x5000);
    tlb_flush_page_by_mmuidx_async_1(t.tlb.get(), t.jc.get(), 0x4000 | (1u << 3));
    EXPECT_TRUE(present(t, 0, 0x4000));
    EXPECT_FALSE(present(t, 3, 0x4000));
    EXPECT_TRUE(present(t, 3, 0x5000));

    TlbFlushPageData *page = g_new(TlbFlushPageData, 1);
    *page = {0x5000, 1u << 3};
    tlb_flush_page_by_mmuidx_async_2(t.tlb.get(), t.jc.get(), page);
    EXPECT_FALSE(present(t, 3, 0x5000));

    install(t, 0, 0x10000);
    install(t, 0, 0x11000);
    install(t, 0, 0x12000);
    TlbFlushRangeData *range = g_new(TlbFlushRangeData, 1);
    *range = {0x10000, 0x1800, 1, 64};
    tlb_flush_range_by_mmuidx_async_1(t.tlb.get(), t.jc.get(), range);
    EXPECT_FALSE(present(t, 0, 0x10000));
    EXPECT_FALSE(present(t, 0, 0x11000));
    EXPECT_TRUE(present(t, 0, 0x12000));
    EXPECT_TRUE(present(t, 0, 0x4000));

    // By index: index 0 was installed, index 5 was not (elided).
    tlb_flush_by_mmuidx_async_work(t.tlb.get(), t.jc.get(), (1u << 0) | (1u << 5));
    EXPECT_FALSE(present(t, 0, 0x4000));
    EXPECT_EQ(t->c.partial_flushes, 1u);
    EXPECT_EQ(t->c.elided_flushes, 1u);
}

// Installations that evict other pages, a table's worth of them within the
// window, ask for a table twice as large; slow evictions, refills of empty
// slots, a page filled again, or a table at the largest size growth may
// reach ask for nothing.
TEST(SoftTlb, FastEvictionsGrowTheTable)
{
    struct Case {
        const char *name;
        bool fast;
        unsigned start_bits;
        bool evict;  // each installation takes the slot of another page
        bool switch_halfway;  // an address-space switch keeping a global page
        bool grows;
    } const cases[] = {
        {"fast", true, TLB_DEFAULT_BITS, true, false, true},
        {"slow", false, TLB_DEFAULT_BITS, true, false, false},
        {"empty slots", true, TLB_DEFAULT_BITS, false, false, false},
        {"switch halfway", true, TLB_DEFAULT_BITS, true, true, false},
        {"largest already", true, TLB_KEEP_BITS, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tlb t;
        SoftTlb *tlb = t.tlb.get();
        SoftTlbDesc *d = &tlb->d[0];
        SoftTlbFast *f = tlb_fast(tlb, 0);
        grow_index0(t, c.start_bits);
        tlb_flush_by_mmuidx(tlb, t.jc.get(), 1);
        uint64_t n = tlb_n_entries(f);
        EXPECT_EQ(d->evict_budget, n);
        // The window started long ago (slow) or is still open (fast).
        d->evict_budget_start_ns = c.fast ? INT64_MAX / 2 : 0;
        const uint64_t span = n * TARGET_PAGE_SIZE;
        install(t, 0, 0x40000);
        if (c.switch_halfway) {
            SoftTlbEntry e = {0x3000, 0x3000, 0x3000, 0x7f0000000000ull - 0x3000};
            SoftTlbEntryFull full = {};
            full.page_size_log2 = TARGET_PAGE_BITS;
            full.fill_flags = TLB_FILL_GLOBAL;
            tlb_install_entry(tlb, 0, 0x3000, &e, &full);
        }
        for (uint64_t k = 1; k <= (c.evict ? n : n - 1); k++) {
            if (c.switch_halfway && k == n / 2) {
                tlb_flush_nonglobal(tlb, t.jc.get());
                ASSERT_TRUE(present(t, 0, 0x3000));
                ASSERT_EQ(tlb_n_entries(f), n);
            }
            // The same slot again and again, or every other slot once; the page
            // of the first installation filled again evicts nothing.
            install(t, 0, c.evict ? 0x40000 + k * span : 0x40000 + k * TARGET_PAGE_SIZE);
            install(t, 0, c.evict ? 0x40000 + k * span : 0x40000);
        }
        EXPECT_EQ(tlb->c.grow_pending != 0, c.grows);
        EXPECT_EQ(d->evict_budget, c.switch_halfway ? n - n / 2 : n);
        EXPECT_EQ(tlb_grow_pending(tlb), c.grows);
        EXPECT_EQ(tlb_n_entries(f), c.grows ? 2 * n : n);
        if (c.grows) {
            // The grown table starts empty, with a budget of its new size.
            EXPECT_FALSE(present(t, 0, 0x40000 + n * span));
            EXPECT_EQ(d->evict_budget, 2 * n);
        }
    }
}

// Victim swaps that spend their budget quickly ask for a table twice as
// large, made at the next stop between blocks; slow swaps, or a table at
// the largest size growth may reach, ask for nothing.
TEST(SoftTlb, FastVictimSwapsGrowTheTable)
{
    struct Case {
        const char *name;
        bool fast;
        unsigned start_bits;
        bool grows;
    } const cases[] = {
        {"fast", true, TLB_DEFAULT_BITS, true},
        {"slow", false, TLB_DEFAULT_BITS, false},
        {"largest already", true, TLB_KEEP_BITS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tlb t;
        SoftTlb *tlb = t.tlb.get();
        SoftTlbDesc *d = &tlb->d[0];
        SoftTlbFast *f = tlb_fast(tlb, 0);
        grow_index0(t, c.start_bits);
        uint64_t n = tlb_n_entries(f);
        const uint64_t a = 0x40000, b = a + n * TARGET_PAGE_SIZE;
        install(t, 0, a);
        install(t, 0, b);
        // The window started long ago (slow) or is still open (fast).
        d->victim_budget_start_ns = c.fast ? INT64_MAX / 2 : 0;
        d->victim_budget = 1;
        uint64_t idx = tlb_index(f, a);
        ASSERT_TRUE(victim_tlb_hit(tlb, 0, idx, ACCESS_LOAD, a));  // spends the last
        ASSERT_TRUE(victim_tlb_hit(tlb, 0, idx, ACCESS_LOAD, b));  // finds it spent
        EXPECT_EQ(d->victim_budget, TLB_SWAP_BUDGET - 1);
        EXPECT_EQ(tlb->c.grow_pending != 0, c.grows);
        EXPECT_EQ(tlb_grow_pending(tlb), c.grows);
        EXPECT_EQ(tlb_n_entries(f), c.grows ? 2 * n : n);
        if (c.grows) {
            // The grown table starts empty; the two pages now take slots
            // of their own.
            EXPECT_FALSE(present(t, 0, a));
            install(t, 0, a);
            install(t, 0, b);
            EXPECT_TRUE(present(t, 0, a));
            EXPECT_TRUE(present(t, 0, b));
        }
    }
}

TEST(SoftTlb, AddressSpaceSwitchKeepsTheJumpCacheEntriesOfGlobalCode)
{
    Tlb t;
    const uint64_t global_pc = 0x5000, local_pc = 0x9040;
    SoftTlbEntry e = {global_pc, global_pc, global_pc, 0x7f0000000000ull - global_pc};
    SoftTlbEntryFull f = {};
    f.page_size_log2 = TARGET_PAGE_BITS;
    f.fill_flags = TLB_FILL_GLOBAL;
    tlb_install_entry(t.tlb.get(), 0, global_pc, &e, &f);
    install(t, 0, local_pc);
    TranslatedBlock *a = (TranslatedBlock *)0x1000, *b = (TranslatedBlock *)0x2000;
    uint32_t ha = tb_jmp_cache_index(global_pc), hb = tb_jmp_cache_index(local_pc);
    ASSERT_NE(ha, hb);
    tb_jmp_cache_fill(t.jc.get(), ha, global_pc, a, true);
    tb_jmp_cache_fill(t.jc.get(), hb, local_pc, b, false);
    tlb_flush_nonglobal(t.tlb.get(), t.jc.get());
    EXPECT_TRUE(present(t, 0, global_pc));
    EXPECT_FALSE(present(t, 0, local_pc));
    EXPECT_EQ(t.jc->ways[ha][0].tb, a) << "the block of the global page stays";
    EXPECT_FALSE(jc_live(t.jc.get(), hb, 0)) << "the block of the old address space goes";
    // A flush that drops the global translation takes its block too.
    tlb_flush(t.tlb.get(), t.jc.get());
    EXPECT_FALSE(jc_live(t.jc.get(), ha, 0));
}

// The flushes and the dirty re-arm visit only the slots filled since the
// table was last wiped: every slot they leave must be as a walk of the
// whole table would leave it, through address-space switches that keep
// global pages (also one waiting among the victims), a victim returning
// to its slot after such a switch, and a change of the table's size.
TEST(SoftTlb, FlushesLeaveNoSlotTheyDidNotFill)
{
    auto install_as = [](Tlb &t, uint64_t vaddr, bool global, uintptr_t host) {
        uint64_t page = vaddr & TARGET_PAGE_MASK;
        SoftTlbEntry e = {page, page, page, host - page};
        SoftTlbEntryFull f = {};
        f.page_size_log2 = TARGET_PAGE_BITS;
        f.fill_flags = global ? TLB_FILL_GLOBAL : 0;
        tlb_install_entry(t.tlb.get(), 0, vaddr, &e, &f);
    };
    // The pages of index 0 found in its fast table, by a walk of all of it.
    auto fast_pages = [](Tlb &t) {
        std::vector<uint64_t> pages;
        SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
        for (uint64_t k = 0; k < tlb_n_entries(f); k++) {
            if (f->entries[k].cmp_read != ~0ull || f->entries[k].cmp_write != ~0ull ||
                f->entries[k].cmp_code != ~0ull) {
                pages.push_back(f->entries[k].cmp_read & TARGET_PAGE_MASK);
            }
        }
        return pages;
    };
    for (unsigned bits : {8u, 10u}) {
        Tlb t;
        grow_index0(t, bits);
        tlb_flush(t.tlb.get(), t.jc.get());
        const uint64_t span = TARGET_PAGE_SIZE << bits;  // pages this far apart share a slot
        const uint64_t kernel = 0xffff800000001000ull, user = 0x480000;
        // Global pages in a few slots, user pages in many; one user page
        // evicts a global one into the victims.
        for (uint64_t i = 0; i < 4; i++) {
            install_as(t, kernel + i * 7 * TARGET_PAGE_SIZE, true, 0x7f0000000000ull);
        }
        for (uint64_t i = 0; i < 40; i++) {
            install_as(t, user + i * 3 * TARGET_PAGE_SIZE, false, 0x7f0000100000ull);
        }
        install_as(t, kernel + span, false, 0x7f0000100000ull);
        ASSERT_NE(tlb_find_read_entry(t.tlb.get(), kernel), nullptr);
        ASSERT_FALSE(present(t, 0, kernel)) << "the global page waits among the victims";

        tlb_flush_nonglobal(t.tlb.get(), t.jc.get());
        EXPECT_EQ(tlb_n_entries(tlb_fast(t.tlb.get(), 0)), 1u << bits);
        std::vector<uint64_t> kept = fast_pages(t);
        std::vector<uint64_t> want;
        for (uint64_t i = 1; i < 4; i++) {
            want.push_back(kernel + i * 7 * TARGET_PAGE_SIZE);
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, want) << bits << " bits: the global pages and nothing else";

        // The global victim comes back to its slot, and the re-arm of its
        // host page reaches it there.
        SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
        ASSERT_TRUE(victim_tlb_hit(t.tlb.get(), 0, tlb_index(f, kernel), ACCESS_LOAD, kernel));
        EXPECT_TRUE(present(t, 0, kernel));
        tlb_reset_dirty(t.tlb.get(), 0x7f0000000000ull, TARGET_PAGE_SIZE);
        EXPECT_TRUE(entry(t, 0, kernel)->cmp_write & TLBF_NOT_DIRTY);

        // The next switch, with a user page that a global one evicted,
        // then a full flush: nothing may stay behind.
        install_as(t, user, false, 0x7f0000100000ull);
        install_as(t, user + 2 * TARGET_PAGE_SIZE, false, 0x7f0000100000ull);
        install_as(t, user + 2 * TARGET_PAGE_SIZE + span, true, 0x7f0000000000ull);
        ASSERT_NE(tlb_find_read_entry(t.tlb.get(), user + 2 * TARGET_PAGE_SIZE), nullptr);
        tlb_flush_nonglobal(t.tlb.get(), t.jc.get());
        EXPECT_FALSE(present(t, 0, user));
        EXPECT_EQ(tlb_find_read_entry(t.tlb.get(), user + 2 * TARGET_PAGE_SIZE), nullptr);
        EXPECT_TRUE(present(t, 0, user + 2 * TARGET_PAGE_SIZE + span));
        EXPECT_TRUE(present(t, 0, kernel));
        tlb_flush(t.tlb.get(), t.jc.get());
        EXPECT_TRUE(fast_pages(t).empty()) << bits << " bits";
    }
    // A table that grew (its new slots never visited) and came back: its
    // flushes still find everything.
    Tlb t;
    grow_index0(t, 11);
    install_as(t, 0x7ff000, false, 0x7f0000000000ull);
    tlb_flush(t.tlb.get(), t.jc.get());
    EXPECT_TRUE(fast_pages(t).empty());
}

// The code pages' record (SoftTlbCode) against every way the soft TLB can
// lose a translation: two code pages of index 0 (one of them global) and
// one of index 1 are entered, then one operation runs; each entry must be
// gone when the operation took its translation away, and must stay when a
// data page only pushed the soft TLB's entry out. (Where a flush is wider
// than a page, the record may drop more than the soft TLB: the table says
// which.)
namespace {

constexpr uint64_t kCodeA = 0x40005000;  // index 0, global
constexpr uint64_t kCodeB = 0x40407000;  // index 0, a piece of a 2 MiB page
constexpr uint64_t kCodeC = 0x40009000;  // index 1
constexpr uintptr_t kHostA = 0x7f1000005000ull, kHostB = 0x7f1000407000ull,
                    kHostC = 0x7f2000009000ull;

SoftTlbEntryFull plain_full(bool global, unsigned size_log2 = TARGET_PAGE_BITS)
{
    SoftTlbEntryFull f = {};
    f.page_size_log2 = size_log2;
    f.fill_flags = global ? TLB_FILL_GLOBAL : 0;
    return f;
}

void install_code(Tlb &t, int idx, uint64_t page, uintptr_t host, bool global,
                  unsigned size_log2 = TARGET_PAGE_BITS)
{
    SoftTlbEntry e = {page, page, page, host - page};
    SoftTlbEntryFull f = plain_full(global, size_log2);
    tlb_install_entry(t.tlb.get(), idx, page, &e, &f);
    tlb_code_enter(t.tlb.get(), idx, page, host, &f);
}

void refill(Tlb &t, int idx, uint64_t page, uint64_t cmp_write, uint64_t cmp_code, uintptr_t host,
            bool global)
{
    SoftTlbEntry e = {page, cmp_write, cmp_code, host - page};
    SoftTlbEntryFull f = plain_full(global);
    tlb_install_entry(t.tlb.get(), idx, page, &e, &f);
}

struct CodeCase {
    const char *name;
    void (*op)(Tlb &t);
    bool a, b, c;  // which entries stay
};

const CodeCase kCodeCases[] = {
    {"nothing", [](Tlb &) {}, true, true, true},
    {"full flush", [](Tlb &t) { tlb_flush(t.tlb.get(), t.jc.get()); }, false, false, false},
    {"flush of index 0", [](Tlb &t) { tlb_flush_by_mmuidx(t.tlb.get(), t.jc.get(), 1u); },
     false, false, true},
    {"flush of index 1 as a work item",
     [](Tlb &t) { tlb_flush_by_mmuidx_async_work(t.tlb.get(), t.jc.get(), 2u); }, true, true,
     false},
    {"page flush of A, every index",
     [](Tlb &t) { tlb_flush_page(t.tlb.get(), t.jc.get(), kCodeA + 0x123); }, false, true, true},
    {"page flush of A in index 1 only",
     [](Tlb &t) { tlb_flush_page_by_mmuidx(t.tlb.get(), t.jc.get(), kCodeA, 2u); }, true, true,
     true},
    {"page flush of C in index 1 as a one-word work item",
     [](Tlb &t) { tlb_flush_page_by_mmuidx_async_1(t.tlb.get(), t.jc.get(), kCodeC | 2u); },
     true, true, false},
    {"page flush of B as a heap work item",
     [](Tlb &t) {
         TlbFlushPageData *d = g_new(TlbFlushPageData, 1);
         *d = {kCodeB, TLB_ALL_INDEXES};
         tlb_flush_page_by_mmuidx_async_2(t.tlb.get(), t.jc.get(), d);
     },
     true, false, true},
    {"page flush of another page of A's slot",
     [](Tlb &t) {
         tlb_flush_page(t.tlb.get(), t.jc.get(),
                        kCodeA + 2 * TLB_CODE_ENTRIES * TARGET_PAGE_SIZE);
     },
     true, true, true},
    // The soft TLB empties index 0 (the page is in its large-page region);
    // the record knows its pieces of large pages.
    {"page flush inside the large-page region, outside B's page",
     [](Tlb &t) {
         install(t, 0, 0x80000000ull, 0x7f4000000000ull, 21);
         tlb_flush_page_by_mmuidx(t.tlb.get(), t.jc.get(), 0x80100000ull, 1u);
     },
     true, true, true},
    {"page flush of another piece of B's large page",
     [](Tlb &t) { tlb_flush_page(t.tlb.get(), t.jc.get(), 0x405ff000ull); }, true, false, true},
    {"page flush of another piece of B's large page after a growth",
     [](Tlb &t) {
         t->c.grow_pending = 1u;
         tlb_grow_pending(t.tlb.get());
         ASSERT_EQ(t->d[0].large_region_addr, ~0ull);
         tlb_flush_page(t.tlb.get(), t.jc.get(), 0x40400000ull);
     },
     true, false, true},
    {"range flush over A and the page after it",
     [](Tlb &t) {
         tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), kCodeA, 0x1800,
                                   TLB_ALL_INDEXES, 64);
     },
     false, true, true},
    {"range flush as a work item, after A",
     [](Tlb &t) {
         tlb_flush_range_by_mmuidx_async_0(
             t.tlb.get(), t.jc.get(), TlbFlushRangeData{kCodeA + 0x1000, 0x1000, 1u, 64});
     },
     true, true, true},
    // Longer than the soft TLB's byte mask: it empties both indexes.
    {"range flush from A to C as a heap work item",
     [](Tlb &t) {
         TlbFlushRangeData *d = g_new(TlbFlushRangeData, 1);
         *d = {kCodeA, kCodeC + TARGET_PAGE_SIZE - kCodeA, TLB_ALL_INDEXES, 64};
         tlb_flush_range_by_mmuidx_async_1(t.tlb.get(), t.jc.get(), d);
     },
     false, true, false},
    {"range flush ending in B's large page",
     [](Tlb &t) {
         tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x403ff000ull, 0x1800, 1u, 64);
     },
     true, false, true},
    {"range flush over B and the page after it in index 0",
     [](Tlb &t) {
         tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), kCodeB, 0x1800, 1u, 64);
     },
     true, false, true},
    // The 20 bits leave out slot bits of the record: all of index 0 goes.
    {"range flush comparing 20 bits, an alias of B",
     [](Tlb &t) {
         tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x300007000ull, 0x1000, 1u, 20);
     },
     false, false, true},
    {"range flush comparing fewer bits than a page's",
     [](Tlb &t) { tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0, 0x1000, 2u, 8); }, true,
     true, false},
    {"address-space switch", [](Tlb &t) { tlb_flush_nonglobal(t.tlb.get(), t.jc.get()); },
     true, false, false},
    {"another translation of A installed",
     [](Tlb &t) { refill(t, 0, kCodeA, kCodeA, kCodeA, 0x7f3000005000ull, true); }, false, true,
     true},
    {"A refilled with the same translation for a store",
     [](Tlb &t) { refill(t, 0, kCodeA, kCodeA | TLBF_NOT_DIRTY, kCodeA, kHostA, true); }, true,
     true, true},
    {"B refilled not executable",
     [](Tlb &t) { refill(t, 0, kCodeB, kCodeB, ~0ull, kHostB, false); }, true, false, true},
    {"B refilled as a global translation",
     [](Tlb &t) {
         SoftTlbEntry e = {kCodeB, kCodeB, kCodeB, kHostB - kCodeB};
         SoftTlbEntryFull f = plain_full(true, 21);
         tlb_install_entry(t.tlb.get(), 0, kCodeB, &e, &f);
     },
     true, false, true},
    {"B refilled as a 4 KiB page",
     [](Tlb &t) { refill(t, 0, kCodeB, kCodeB, kCodeB, kHostB, false); }, true, false, true},
    {"B refilled as the same piece for a store",
     [](Tlb &t) {
         SoftTlbEntry e = {kCodeB, kCodeB | TLBF_NOT_DIRTY, kCodeB, kHostB - kCodeB};
         SoftTlbEntryFull f = plain_full(false, 21);
         tlb_install_entry(t.tlb.get(), 0, kCodeB, &e, &f);
     },
     true, true, true},
    {"C refilled as a slow page",
     [](Tlb &t) {
         const uint64_t slow = kCodeC | TLBF_FORCE_SLOW;
         refill(t, 1, kCodeC, slow, slow, kHostC, false);
     },
     true, true, false},
    {"data pages push A and B out of the soft TLB and its victims",
     [](Tlb &t) {
         const uint64_t stride = tlb_n_entries(tlb_fast(t.tlb.get(), 0)) * TARGET_PAGE_SIZE;
         for (uint64_t k = 1; k <= 2 * TLB_VICTIM_SIZE; k++) {
             install(t, 0, kCodeA + k * stride);
             install(t, 0, kCodeB + k * stride);
         }
     },
     true, true, true},
    // A growth empties the table for its size, not for the translations
    // (the jump cache keeps their blocks too).
    {"index 0 grown",
     [](Tlb &t) {
         t->c.grow_pending = 1u;
         tlb_grow_pending(t.tlb.get());
     },
     true, true, true},
};

}  // namespace

TEST(SoftTlbCodePages, AnEntryGoesWithTheTranslationItStandsFor)
{
    ASSERT_TRUE(tlb_code_enabled);
    for (const CodeCase &c : kCodeCases) {
        SCOPED_TRACE(c.name);
        Tlb t;
        install_code(t, 0, kCodeA, kHostA, true);
        install_code(t, 0, kCodeB, kHostB, false, 21);
        install_code(t, 1, kCodeC, kHostC, false);
        c.op(t);
        const struct {
            int idx;
            uint64_t page;
            uintptr_t host;
            bool stays;
        } want[] = {{0, kCodeA, kHostA, c.a}, {0, kCodeB, kHostB, c.b}, {1, kCodeC, kHostC, c.c}};
        for (const auto &w : want) {
            const SoftTlbCodeEntry *e = tlb_code_find(t.tlb.get(), w.idx, w.page);
            EXPECT_EQ(e != nullptr, w.stays) << std::hex << w.page;
            if (e) {
                EXPECT_EQ(e->host_page, w.host);
            }
            // Never under another index.
            EXPECT_EQ(tlb_code_find(t.tlb.get(), w.idx ^ 1, w.page), nullptr);
        }
    }
}

// Generated code finds the record at a fixed offset from the state, which
// lies 16 bytes above the TLB.
TEST(SoftTlbCodePages, RecordSitsAtItsOffsetFromTheState)
{
    Tlb t;
    uint8_t *state = (uint8_t *)(t.tlb.get() + 1) + 16;
    EXPECT_EQ((void *)(state + TLB_CODE_ENV_OFFSET), (void *)t->code.entries);
    EXPECT_EQ(t->code.entries[TLB_CODE_ENTRIES - 1].tag, TLB_CODE_EMPTY);
}

// A flush of one piece of a large page takes the whole page's translation
// away: the jump cache keeps no block of another piece (a page flush or a
// range flush that ends in the large-page region), while a flush outside
// the region keeps the blocks of other pages.
TEST(SoftTlb, FlushInsideALargePageDropsTheBlocksOfItsOtherPieces)
{
    const uint64_t other = 0x40245000;  // another piece of the 2 MiB page
    const uint64_t small = 0x9000;      // a 4 KiB page outside it
    for (int form = 0; form < 3; form++) {
        SCOPED_TRACE(form);
        Tlb t;
        install(t, 0, 0x40200000, 0x7f0000000000ull, 21);
        install(t, 0, small);
        uint32_t ho = tb_jmp_cache_index(other), hs = tb_jmp_cache_index(small);
        tb_jmp_cache_fill(t.jc.get(), ho, other, (TranslatedBlock *)0x1000);
        tb_jmp_cache_fill(t.jc.get(), hs, small, (TranslatedBlock *)0x2000);
        if (form == 0) {
            tlb_flush_page(t.tlb.get(), t.jc.get(), 0x40200000);
        } else if (form == 1) {
            tlb_flush_range_by_mmuidx(t.tlb.get(), t.jc.get(), 0x401ff000, 0x1800, 1u, 64);
        } else {
            tlb_flush_page(t.tlb.get(), t.jc.get(), 0x80000000);  // outside the region
        }
        EXPECT_EQ(jc_live(t.jc.get(), ho, 0), form == 2);
        EXPECT_EQ(jc_live(t.jc.get(), hs, 0), form == 2);
    }
}
