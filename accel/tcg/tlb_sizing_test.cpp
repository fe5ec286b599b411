// Software TLB: the count of used entries that the sizing policy reads,
// and tables that keep their allocation across resizes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tlb_test_util.h"

namespace {

void install(Tlb &t, int idx, uint64_t vaddr)
{
    uint64_t page = vaddr & TARGET_PAGE_MASK;
    SoftTlbEntry e = {page, page, page, 0x7f0000000000ull - page};
    SoftTlbEntryFull f = {};
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_install_entry(t.tlb.get(), idx, vaddr, &e, &f);
}

// The entries of the direct-mapped table that hold a page.
uint64_t live_entries(Tlb &t, int idx)
{
    SoftTlbFast *f = tlb_fast(t.tlb.get(), idx);
    uint64_t n = 0;
    for (uint64_t k = 0; k < tlb_n_entries(f); k++) {
        const SoftTlbEntry *e = &f->entries[k];
        n += (e->cmp_read & e->cmp_write & e->cmp_code) != ~0ull;
    }
    return n;
}

}  // namespace

// The sizing policy grows a table whose count of used entries passed 70%
// of it at a flush: the count must be the table's, whatever mix of fills
// (again of the same page, of pages sharing a slot, back from the victim
// table) and page flushes came before.
TEST(SoftTlbSizing, UsedCountIsTheTablesEntries)
{
    Tlb t;
    uint64_t slot_span = tlb_n_entries(tlb_fast(t.tlb.get(), 0)) * TARGET_PAGE_SIZE;
    uint64_t a = 0x20000, b = a + slot_span, c = a + 2 * slot_span, d = 0x31000;
    enum Op { FILL, FLUSH_PAGE, VICTIM };
    struct Step {
        Op op;
        uint64_t page;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"the same page filled again", {{FILL, a}, {FILL, a}, {FILL, a}}},
        {"two pages of one slot in turn", {{FILL, a}, {FILL, b}, {FILL, a}, {FILL, b}, {FILL, a}}},
        {"three pages of one slot", {{FILL, a}, {FILL, b}, {FILL, c}, {FILL, a}, {FILL, d}}},
        {"a flush of the page in the victim table",
         {{FILL, a}, {FILL, b}, {FLUSH_PAGE, a}, {FLUSH_PAGE, b}, {FILL, d}}},
        {"a flush of the page in its slot", {{FILL, a}, {FILL, b}, {FLUSH_PAGE, b}, {FILL, a}}},
        {"a page back from the victim table into an emptied slot",
         {{FILL, a}, {FILL, b}, {FLUSH_PAGE, b}, {VICTIM, a}, {VICTIM, a}}},
        {"pages swapped with the victim table", {{FILL, a}, {FILL, b}, {VICTIM, a}, {VICTIM, b}}},
    };
    for (const Case &cs : cases) {
        tlb_flush(t.tlb.get(), t.jc.get());
        for (const Step &s : cs.steps) {
            if (s.op == FILL) {
                install(t, 0, s.page);
            } else if (s.op == VICTIM) {
                SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
                victim_tlb_hit(t.tlb.get(), 0, tlb_index(f, s.page), ACCESS_LOAD, s.page);
            } else {
                tlb_flush_page_by_mmuidx(t.tlb.get(), t.jc.get(), s.page, 1u << 0);
            }
            ASSERT_EQ(t->d[0].used_count, live_entries(t, 0)) << cs.name;
        }
    }
}

// After an idle spell the next flush shrinks the table; as the guest gets
// busy again the table grows back. Neither allocates while the table
// stays within what it had: a flush then only clears the entries in use.
TEST(SoftTlbSizing, ShrinkingAndGrowingBackKeepTheAllocation)
{
    Tlb t;
    SoftTlbDesc *d = &t->d[0];
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    uint64_t allocs = d->table_allocs;
    // Busy: more than 70% of the table used at each flush doubles it.
    for (uint64_t want = 1u << (TLB_DEFAULT_BITS + 1); want <= 4096; want *= 2) {
        install(t, 0, 0x1000);
        d->used_count = tlb_n_entries(f);
        tlb_flush(t.tlb.get(), t.jc.get());
        EXPECT_EQ(tlb_n_entries(f), want);
    }
    EXPECT_EQ(d->table_allocs, allocs + 4);
    allocs = d->table_allocs;
    SoftTlbEntry *entries = f->entries;
    // Idle past the window: the table shrinks to the least size.
    install(t, 0, 0x1000);
    d->window_start_ns -= 2 * TLB_RESIZE_WINDOW_NS;
    d->window_peak = 0;
    tlb_flush(t.tlb.get(), t.jc.get());
    EXPECT_EQ(tlb_n_entries(f), 1u << TLB_MIN_BITS);
    // Busy again: back to 4096 entries in the same memory.
    while (tlb_n_entries(f) < 4096) {
        install(t, 0, 0x1000);
        d->used_count = tlb_n_entries(f);
        tlb_flush(t.tlb.get(), t.jc.get());
    }
    install(t, 0, 0x1000);
    EXPECT_EQ(d->table_allocs, allocs);
    EXPECT_EQ(f->entries, entries);
    EXPECT_EQ(live_entries(t, 0), 1u);
}

// A table that grew very large does not keep all of it when it shrinks.
TEST(SoftTlbSizing, ShrinkingFromAVeryLargeTableGivesTheMemoryBack)
{
    Tlb t;
    SoftTlbDesc *d = &t->d[0];
    SoftTlbFast *f = tlb_fast(t.tlb.get(), 0);
    while (tlb_n_entries(f) <= (1u << TLB_KEEP_BITS)) {
        install(t, 0, 0x1000);
        d->used_count = tlb_n_entries(f);
        tlb_flush(t.tlb.get(), t.jc.get());
    }
    uint64_t allocs = d->table_allocs;
    install(t, 0, 0x1000);
    d->window_start_ns -= 2 * TLB_RESIZE_WINDOW_NS;
    d->window_peak = 0;
    tlb_flush(t.tlb.get(), t.jc.get());
    EXPECT_EQ(tlb_n_entries(f), 1u << TLB_MIN_BITS);
    EXPECT_EQ(d->table_allocs, allocs + 1);
    EXPECT_EQ(d->capacity, 1u << TLB_MIN_BITS);
}
