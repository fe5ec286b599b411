// The owner's victim swaps against another thread re-arming the not-dirty
// path: the owner swaps without the lock while nobody else holds it, and a
// re-arm made by another thread while swaps go on must never be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tlb_test_util.h"

namespace {

const uintptr_t kHost = 0x7f0000000000ull;

void install(SoftTlb *tlb, uint64_t page, uintptr_t host)
{
    SoftTlbEntry e = {page, page, page, host - page};
    SoftTlbEntryFull f = {};
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_install_entry(tlb, 0, page, &e, &f);
}

}  // namespace

TEST(TlbVictimSwap, RearmByAnotherThreadSurvivesOwnerSwaps)
{
    Tlb t;
    SoftTlb *tlb = t.tlb.get();
    SoftTlbFast *f = tlb_fast(tlb, 0);
    // Two pages of one slot: loads of them alternately swap the entries.
    const uint64_t a = 0x40000, b = a + tlb_n_entries(f) * TARGET_PAGE_SIZE;
    const uint64_t idx = tlb_index(f, a);
    ASSERT_EQ(idx, tlb_index(f, b));
    install(tlb, a, kHost);
    install(tlb, b, kHost + TARGET_PAGE_SIZE);

    const int rounds = 4000;
    std::atomic<int> started{0}, rearmed{0};
    std::thread other([&] {
        for (int r = 1; r <= rounds; r++) {
            while (started.load(std::memory_order_acquire) != r) {
                __builtin_ia32_pause();
            }
            tlb_reset_dirty(tlb, kHost, 2 * TARGET_PAGE_SIZE);
            rearmed.store(r, std::memory_order_release);
        }
    });
    int lost = 0;
    for (int r = 1; r <= rounds; r++) {
        // Writes to both pages were recorded: plain write comparators again.
        tlb_find_read_entry(tlb, a)->cmp_write = a;
        tlb_find_read_entry(tlb, b)->cmp_write = b;
        started.store(r, std::memory_order_release);
        while (rearmed.load(std::memory_order_acquire) != r) {
            // A load of the page that is not in the fast entry.
            uint64_t page = f->entries[idx].cmp_read == a ? b : a;
            ASSERT_TRUE(victim_tlb_hit(tlb, 0, idx, ACCESS_LOAD, page));
        }
        // Whatever the interleaving, both pages come out re-armed.
        lost += tlb_find_read_entry(tlb, a)->cmp_write != (a | TLBF_NOT_DIRTY);
        lost += tlb_find_read_entry(tlb, b)->cmp_write != (b | TLBF_NOT_DIRTY);
    }
    other.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(tlb->c.lock.held, 0);
    EXPECT_EQ(tlb->c.lock.owner_swapping, 0);
}
