// Taking dirty bits re-arms the vCPUs' write entries, and only then: a
// refresh of a still picture must not walk every TLB, and a migration
// whose bitmap already holds a page must still see the page's next write.
#include <glib.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "system/memory.h"
#include "system/memory_test_fixture.h"
#include "system/physmem.h"
#include "system/ramblock.h"

namespace {

std::vector<std::pair<ram_addr_t, ram_addr_t>> resets;

void record_reset(ram_addr_t start, ram_addr_t length) { resets.push_back({start, length}); }

TEST_F(MemoryRegionFixture, SnapshotReportsToTheTlbOnlyWhatItTook)
{
    MemoryRegion *r = ram("vram", 0x40000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        physical_memory_test_and_clear_dirty(base, 0x40000, c, nullptr);
    }
    bool tcg = memory_tcg_allowed;
    auto hook = memory_tlb_reset_dirty_hook;
    memory_tcg_allowed = true;
    memory_tlb_reset_dirty_hook = record_reset;
    resets.clear();

    struct Case {
        hwaddr dirty;  // page offset made dirty first, or ~0: none
        size_t resets;
    } cases[] = {{~(hwaddr)0, 0}, {5 * TARGET_PAGE_SIZE, 1}, {~(hwaddr)0, 0}, {63 * TARGET_PAGE_SIZE, 1}};
    for (const Case &c : cases) {
        resets.clear();
        if (c.dirty != ~(hwaddr)0) {
            physical_memory_set_dirty_range(base + c.dirty, 1, 1 << DIRTY_MEMORY_VGA);
        }
        g_free(physical_memory_snapshot_and_clear_dirty(r, 0, 0x40000, DIRTY_MEMORY_VGA));
        ASSERT_EQ(resets.size(), c.resets) << std::hex << c.dirty;
        if (c.resets) {
            EXPECT_EQ(resets[0].first, base);
            EXPECT_EQ(resets[0].second, 0x40000u);
        }
    }
    memory_tlb_reset_dirty_hook = hook;
    memory_tcg_allowed = tcg;
}

TEST_F(MemoryRegionFixture, TakingBitsIntoABitmapRearmsTheTlbEvenForPagesItHolds)
{
    MemoryRegion *r = ram("guest", 0x40000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        physical_memory_test_and_clear_dirty(base, 0x40000, c, nullptr);
    }
    bool tcg = memory_tcg_allowed;
    auto hook = memory_tlb_reset_dirty_hook;
    memory_tcg_allowed = true;
    memory_tlb_reset_dirty_hook = record_reset;

    struct Case {
        unsigned long held;   // pages the bitmap holds already
        unsigned long dirty;  // pages made dirty first
        uint64_t counted;
        size_t resets;
    } cases[] = {
        {0x0, 0x0, 0, 0},     // nothing taken: no TLB walk
        {0x0, 0x6, 2, 1},     // new pages
        {0xf, 0x6, 0, 1},     // a first pass holds every page: still re-armed
        {0x2, 0x6, 1, 1},
    };
    for (const Case &c : cases) {
        resets.clear();
        for (unsigned p = 0; p < 8 * sizeof(unsigned long); p++) {
            if (c.dirty & (1ul << p)) {
                physical_memory_set_dirty_range(base + p * TARGET_PAGE_SIZE, 1,
                                                1 << DIRTY_MEMORY_MIGRATION);
            }
        }
        unsigned long bmap[2] = {c.held, 0};
        EXPECT_EQ(physical_memory_test_and_clear_dirty(base, 0x40000, DIRTY_MEMORY_MIGRATION, bmap),
                  c.counted);
        EXPECT_EQ(bmap[0], c.held | c.dirty);
        ASSERT_EQ(resets.size(), c.resets) << std::hex << c.held << " " << c.dirty;
        if (c.resets) {
            EXPECT_EQ(resets[0].first, base);
            EXPECT_EQ(resets[0].second, 0x40000u);
        }
    }
    memory_tlb_reset_dirty_hook = hook;
    memory_tcg_allowed = tcg;
}

}  // namespace
