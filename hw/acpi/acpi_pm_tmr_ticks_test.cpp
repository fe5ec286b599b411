// PM timer ticks from virtual-clock nanoseconds: the quick scaling against
// the 128-bit product and division, at tick boundaries, at the 24- and
// 32-bit wraps of the counter and at large clock values.
#include <gtest/gtest.h>

#include <stdint.h>

#include "hw/acpi/acpi.h"

namespace {

int64_t reference_ticks(int64_t ns)
{
    return (int64_t)(((__int128)ns * ACPI_PM_TIMER_FREQUENCY) / 1000000000);
}

// The first nanosecond at which the tick count reaches TICKS.
int64_t first_ns_of_tick(int64_t ticks)
{
    __int128 p = (__int128)ticks * 1000000000;
    return (int64_t)((p + ACPI_PM_TIMER_FREQUENCY - 1) / ACPI_PM_TIMER_FREQUENCY);
}

TEST(AcpiPmTimerTicks, Table)
{
    const int64_t wrap24 = first_ns_of_tick(1LL << 24);
    const int64_t wrap32 = first_ns_of_tick(1LL << 32);
    const struct {
        int64_t ns;
        int64_t ticks;
    } cases[] = {
        {0, 0},
        {279, 0},  // one tick is 279.365 ns
        {280, 1},
        {999999999, 3579544},
        {1000000000, 3579545},
        {1000000001, 3579545},
        {wrap24 - 1, (1LL << 24) - 1},
        {wrap24, 1LL << 24},
        {wrap32 - 1, (1LL << 32) - 1},
        {wrap32, 1LL << 32},
        {86400LL * 1000000000, 86400LL * 3579545},  // a day
        {INT64_MAX, reference_ticks(INT64_MAX)},
        {-1, 0},
        {-280, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(acpi_pm_tmr_ticks(c.ns), c.ticks) << c.ns;
        EXPECT_EQ(acpi_pm_tmr_ticks(c.ns), reference_ticks(c.ns)) << c.ns;
    }
    // The 24-bit counter the guest reads wraps to zero there.
    EXPECT_EQ(acpi_pm_tmr_ticks(wrap24) & 0xFFFFFF, 0);
    EXPECT_EQ(acpi_pm_tmr_ticks(wrap24 - 1) & 0xFFFFFF, 0xFFFFFF);
}

// Every tick boundary near the wraps and at large clock values, and a
// walk over the whole range in uneven steps: equal to the reference and
// never going back.
TEST(AcpiPmTimerTicks, BoundariesAndRange)
{
    const int64_t around[] = {1LL << 24, 1LL << 32, 1LL << 40, 1LL << 48, reference_ticks(INT64_MAX) - 2000};
    for (int64_t base : around) {
        for (int64_t t = base - 1000; t < base + 1000; t++) {
            int64_t ns = first_ns_of_tick(t);
            ASSERT_EQ(acpi_pm_tmr_ticks(ns), t) << ns;
            ASSERT_EQ(acpi_pm_tmr_ticks(ns - 1), t - 1) << ns;
        }
    }
    int64_t last = 0;
    uint64_t step = 1;
    for (int64_t ns = 0; ns >= 0 && ns < INT64_MAX - (int64_t)step; ns += (int64_t)step) {
        int64_t t = acpi_pm_tmr_ticks(ns);
        ASSERT_EQ(t, reference_ticks(ns)) << ns;
        ASSERT_GE(t, last) << ns;
        last = t;
        step = step * 3 / 2 + 7919;  // grows to cover all magnitudes
    }
    // Values of every magnitude from a fixed pseudo-random sequence.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        int64_t ns = (int64_t)((x >> 1) >> (i % 63));
        ASSERT_EQ(acpi_pm_tmr_ticks(ns), reference_ticks(ns)) << ns;
    }
}

}  // namespace
