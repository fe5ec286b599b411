// The frame channel's refresh wait: short while the picture changes, longer
// with each still tick up to its bound, short again on the first change.
#include <gtest/gtest.h>

#include "ui/shared-frame.h"

namespace {

TEST(SharedFrameRefresh, StillTicksLengthenTheWaitAndAChangeShortensIt)
{
    struct Case {
        uint64_t interval;
        bool published;
        uint64_t next;
    };
    const Case cases[] = {
        {kRefreshMs, true, kRefreshMs},
        {kRefreshMs, false, 2 * kRefreshMs},
        {2 * kRefreshMs, false, kStillRefreshMs},
        {kStillRefreshMs, false, kStillRefreshMs},
        {kStillRefreshMs, true, kRefreshMs},
        {2 * kRefreshMs, true, kRefreshMs},
        {0, false, kRefreshMs},  // no wait set yet
        {1, false, kRefreshMs},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(orvik_display_next_refresh(c.interval, c.published), c.next)
            << "after " << c.interval << " ms, published " << c.published;
    }
    // From the short wait, the bound is reached in a few still ticks.
    uint64_t wait = kRefreshMs;
    int ticks = 0;
    while (wait < kStillRefreshMs && ticks < 10) {
        wait = orvik_display_next_refresh(wait, false);
        ticks++;
    }
    EXPECT_EQ(wait, kStillRefreshMs);
    EXPECT_LE(ticks, 2);
}

}  // namespace
