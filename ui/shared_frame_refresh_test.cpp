// The frame channel's refresh wait: short while the picture changes and for
// the first still ticks, longer with each still tick after them up to its
// bound, short again on the first change.
#include <gtest/gtest.h>

#include "ui/shared-frame.h"

namespace {

TEST(SharedFrameRefresh, StillTicksLengthenTheWaitAndAChangeShortensIt)
{
    struct Case {
        uint64_t interval;
        unsigned still;
        uint64_t next;
    };
    const Case cases[] = {
        {kRefreshMs, 0, kRefreshMs},
        {kRefreshMs, 1, kRefreshMs},  // a guest drawing on may show one picture twice
        {kRefreshMs, kStillTicks - 1, kRefreshMs},
        {kRefreshMs, kStillTicks, 2 * kRefreshMs},
        {2 * kRefreshMs, kStillTicks + 1, kStillRefreshMs},
        {kStillRefreshMs, kStillTicks + 2, kStillRefreshMs},
        {kStillRefreshMs, 0, kRefreshMs},
        {2 * kRefreshMs, 0, kRefreshMs},
        {0, kStillTicks, kRefreshMs},  // no wait set yet
        {1, kStillTicks, kRefreshMs},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(orvik_display_next_refresh(c.interval, c.still), c.next)
            << "after " << c.interval << " ms, " << c.still << " still ticks";
    }
    // From the short wait, the bound is reached a few ticks after the first
    // ones that keep it.
    uint64_t wait = kRefreshMs;
    unsigned still = 0;
    while (wait < kStillRefreshMs && still < 10) {
        wait = orvik_display_next_refresh(wait, ++still);
    }
    EXPECT_EQ(wait, kStillRefreshMs);
    EXPECT_EQ(still, kStillTicks + 1);
}

}  // namespace
