// CPU throttling: percentages, slices, sleeps and the auto-converge steps.
#include <gtest/gtest.h>

#include "migration/cpu-throttle.h"
#include "migration/options.h"
#include "util/error.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

namespace {

TEST(CpuThrottle, PercentageIsClampedAndStops)
{
    struct {
        int set, stored;
    } cases[] = {{0, 1}, {1, 1}, {50, 50}, {99, 99}, {100, 99}, {-5, 1}};
    for (auto c : cases) {
        cpu_throttle_set(c.set);
        EXPECT_EQ(cpu_throttle_get_percentage(), c.stored) << c.set;
        EXPECT_TRUE(cpu_throttle_active());
    }
    cpu_throttle_stop();
    EXPECT_FALSE(cpu_throttle_active());
    EXPECT_EQ(cpu_throttle_get_percentage(), 0);
}

TEST(CpuThrottle, SlicesAndSleeps)
{
    // At 50 % a 10 ms slice of running is followed by 10 ms of sleep.
    EXPECT_EQ(cpu_throttle_period_ns(50), 20000000);
    EXPECT_EQ(cpu_throttle_sleep_ns(50), 10000001);
    EXPECT_EQ(cpu_throttle_period_ns(99), 999999999);  // 1 s, truncated
    EXPECT_EQ(cpu_throttle_sleep_ns(99), 990000000);
    EXPECT_EQ(cpu_throttle_sleep_ns(1), 101011);
}

TEST(CpuThrottle, AutoConvergeSteps)
{
    migration_options_reset();
    // First step: the initial percentage; then the increment, capped.
    EXPECT_EQ(cpu_throttle_next_percentage(false, 0, 100, 10), 20);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 20, 100, 10), 30);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 95, 100, 10), 99);
    // Tail slow: only as much as the overshoot asks for.
    MigrationParameters p = {};
    p.has_cpu_throttle_tailslow = true;
    p.cpu_throttle_tailslow = true;
    ymp_migrate_set_parameters(&p, &error_abort);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 50, 1000, 900), 55);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 50, 1000, 100), 60);
    migration_options_reset();
}

}  // namespace
