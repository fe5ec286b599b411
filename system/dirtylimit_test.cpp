// Dirty page rate limit: the refusals of this build and the throttle
// arithmetic an accelerator with a dirty ring would use.
#include "system/dirtylimit.h"

#include <gtest/gtest.h>

#include "util/error.h"
#include "yapi/yapi-commands-migration.h"

namespace {

TEST(DirtyLimit, CommandsWithoutADirtyRing)
{
    Error *err = nullptr;
    ymp_set_vcpu_dirty_limit(true, 0, 100, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'");
    error_free(err);
    ymp_cancel_vcpu_dirty_limit(true, 0, &error_abort);
    ymp_cancel_vcpu_dirty_limit(false, 0, &error_abort);
    EXPECT_EQ(ymp_query_vcpu_dirty_limit(&error_abort), nullptr);
}

TEST(DirtyLimit, RingFullTime)
{
    uint64_t max_seen = 0;
    // 65536 entries of 4 KiB pages: 256 MiB; at 100 MB/s 2.56 s.
    EXPECT_EQ(dirtylimit_ring_full_time_for(65536, 12, 100, &max_seen), 2560000u);
    // The largest rate seen stays.
    EXPECT_EQ(dirtylimit_ring_full_time_for(65536, 12, 50, &max_seen), 2560000u);
    EXPECT_EQ(max_seen, 100u);
    uint64_t none = 0;
    EXPECT_EQ(dirtylimit_ring_full_time_for(65536, 12, 0, &none), 0u);
}

TEST(DirtyLimit, ThrottleAdjustment)
{
    const struct {
        int64_t throttle;
        uint64_t quota, current, t;
        int64_t expected;
    } cases[] = {
        {500, 100, 120, 1000, 500},    // within the tolerance
        {500, 100, 300, 1000, 2441},   // proportional: p = 66, 500 + 66000 / 34
        {500, 200, 300, 1000, 600},    // tenth of the ring time, up
        {500, 300, 200, 1000, 400},    // tenth of the ring time, down
        {500, 300, 100, 1000, 0},      // proportional down: p = 66, clamped at 0
        {900, 1000, 0, 1000, 0},       // nothing measured: no sleep
        {98500, 100, 300, 1000, 99000},  // at most 99 ring times
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dirtylimit_adjust_throttle(c.throttle, c.quota, c.current, c.t), c.expected)
            << c.quota << " " << c.current;
    }
}

}  // namespace
