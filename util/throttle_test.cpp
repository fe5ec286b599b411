// Leaky-bucket throttling and timed averages.
#include "util/throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "util/aio.h"
#include "util/cpus-clock.h"

namespace {

// A virtual clock the test moves by hand.
int64_t fake_now;
// Getter half of fake_ops. It hands back fake_now as it stands, so time moves only when a test
// adds to it or fake_set is called.
int64_t fake_get(void)
{
    return fake_now;
}
void fake_set(int64_t t)
{
    fake_now = t;
}
// Filled by position: the getter comes first, the setter second.
const CpusClockOps fake_ops = {fake_get, fake_set};

// Fixture for the tests that depend on time. Deadlines and window ends can be compared exactly
// because no real time enters the results.
class FakeClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start at one second, before the ops are installed, so that the first reading through
        // them is already the reset value and not what an earlier test left.
        fake_now = 1000000000;
        cpus_set_clock_ops(&fake_ops);
    }
    // Take fake_ops out again, or later tests in the same process would keep reading fake_now.
    void TearDown() override { cpus_set_clock_ops(nullptr); }
};

// Applies one edit to a default config and returns the validation message, or an empty string when
// the config is accepted. The edit is a plain function pointer, so the lambdas in the table cannot
// capture anything.
std::string validate(void (*edit)(ThrottleConfig *))
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    edit(&cfg);
    Error *err = nullptr;
    if (throttle_is_valid(&cfg, &err)) {
        return "";
    }
    // Copy the text before error_free, since the pretty string belongs to the error.
    std::string msg = error_get_pretty(err);
    error_free(err);
    return msg;
}

TEST(ThrottleConfigTest, Validation)
{
    struct Case {
        const char *name;
        void (*edit)(ThrottleConfig *);
        const char *msg;
    };
    // Each row starts from a fresh default config, so it sets just the fields that lead to its
    // message. Where a row breaks several rules, the expected text also fixes which check reports
    // first.
    static const Case cases[] = {
        {"default", [](ThrottleConfig *) {}, ""},
        {"total with read",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 100;
             c->buckets[THROTTLE_BPS_READ].avg = 50;
         },
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"total max with write max",
         [](ThrottleConfig *c) {
             // Neither bucket has an avg, so a max without avg is present too; the row expects the
             // conflict between total and direction to be reported instead.
             c->buckets[THROTTLE_BPS_TOTAL].max = 100;
             c->buckets[THROTTLE_BPS_WRITE].max = 50;
         },
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"iops size alone", [](ThrottleConfig *c) { c->op_size = 4096; },
         "iops size requires an iops value to be set"},
        {"iops size with iops",
         [](ThrottleConfig *c) {
             c->op_size = 4096;
             // An iops limit in one direction is enough for op_size to be accepted.
             c->buckets[THROTTLE_OPS_READ].avg = 10;
         },
         ""},
        {"too large", [](ThrottleConfig *c) { c->buckets[THROTTLE_OPS_TOTAL].avg = 1000000000000001ULL; },
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {"zero burst length", [](ThrottleConfig *c) { c->buckets[THROTTLE_BPS_READ].burst_length = 0; },
         "the burst length cannot be 0"},
        {"length without rate",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 1000;
             c->buckets[THROTTLE_BPS_TOTAL].burst_length = 5;
         },
         "burst length set without burst rate"},
        {"length too high",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 1000;
             // With max equal to the largest permitted value, two seconds of burst give
             // 2000000000000000 units, twice that limit. The avg and max values are acceptable by
             // themselves, so only the length is at fault.
             c->buckets[THROTTLE_BPS_TOTAL].max = 1000000000000000ULL;
             c->buckets[THROTTLE_BPS_TOTAL].burst_length = 2;
         },
         "burst length too high for this burst rate"},
        {"max without avg", [](ThrottleConfig *c) { c->buckets[THROTTLE_OPS_WRITE].max = 10; },
         "bps_max/iops_max require corresponding bps/iops values"},
        {"max below avg",
         [](ThrottleConfig *c) {
             c->buckets[THROTTLE_BPS_TOTAL].avg = 1000;
             c->buckets[THROTTLE_BPS_TOTAL].max = 500;
         },
         "bps_max/iops_max cannot be lower than bps/iops"},
        {"avg without max", [](ThrottleConfig *c) { c->buckets[THROTTLE_BPS_TOTAL].avg = 1000; },
         ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(validate(c.edit), c.msg) << c.name;
    }
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    EXPECT_FALSE(throttle_enabled(&cfg));
    // The smallest nonzero avg in any one bucket turns throttling on.
    cfg.buckets[THROTTLE_OPS_READ].avg = 1;
    EXPECT_TRUE(throttle_enabled(&cfg));
}

TEST(ThrottleConfigTest, LimitsRoundTripAndBurstLengthRange)
{
    ThrottleLimits in = {};
    in.has_bps_total = true;
    in.bps_total = 1000;
    in.has_bps_total_max = true;
    in.bps_total_max = 2000;
    in.has_bps_total_max_length = true;
    in.bps_total_max_length = 3;
    in.has_iops_read = true;
    in.iops_read = 50;
    in.has_iops_size = true;
    in.iops_size = 4096;
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    // With error_abort a failed conversion ends the process here, so the checks below can rely on
    // a filled cfg.
    throttle_limits_to_config(&in, &cfg, &error_abort);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].burst_length, 3u);
    EXPECT_EQ(cfg.op_size, 4096u);

    ThrottleLimits out = {};
    throttle_config_to_limits(&cfg, &out);
    // The input never set iops_write. The conversion back still marks it as present, so the output
    // describes the whole config and not just what was given.
    EXPECT_TRUE(out.has_iops_write);
    EXPECT_EQ(out.bps_total_max, 2000);
    EXPECT_EQ(out.iops_read, 50);
    // An unset burst length comes back as 1, the default from throttle_config_init.
    EXPECT_EQ(out.iops_write_max_length, 1);

    ThrottleLimits bad = {};
    bad.has_iops_read_max_length = true;
    // One more than 4294967295, the largest value in the accepted range.
    bad.iops_read_max_length = 4294967296LL;
    Error *err = nullptr;
    // Start over from defaults so that nothing from the accepted limits above remains.
    throttle_config_init(&cfg);
    throttle_limits_to_config(&bad, &cfg, &err);
    // ASSERT and not EXPECT, because the next line reads the message out of err.
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "iops-read-max-length value must be in the range [0, 4294967295]");
    error_free(err);
}

TEST(LeakyBucketTest, WaitAndLeak)
{
    // Fields in order: avg, max, level, burst_level, burst_length. This bucket allows 1000000
    // units per second and has no burst rate.
    LeakyBucket b = {1000000, 0, 0, 0, 1};
    b.level = 100000;
    EXPECT_EQ(throttle_compute_wait(&b), 0);  // a tenth of a second passes
    b.level = 200000;
    // The tolerated level is 1000000 / 10 = 100000, so 100000 units are in excess, and at 1000000
    // per second they take 0.1 s to leak.
    EXPECT_EQ(throttle_compute_wait(&b), 100000000);  // 100 ms
    throttle_leak_bucket(&b, 50000000);  // 50 ms leaks 50000 bytes
    EXPECT_DOUBLE_EQ(b.level, 150000);
    // Ten seconds would leak 10000000 units from a bucket holding 150000: the level stops at zero
    // and never goes negative.
    throttle_leak_bucket(&b, 10000000000LL);
    EXPECT_EQ(b.level, 0);

    // With a burst rate the main bucket holds max * burst_length, and the
    // burst sub-bucket a tenth of a second at max.
    LeakyBucket burst = {100, 1000, 0, 0, 10};
    // Both levels sit exactly at their limits, 1000 * 10 = 10000 and 1000 / 10 = 100, and a full
    // bucket does not wait yet.
    burst.level = 10000;
    burst.burst_level = 100;
    EXPECT_EQ(throttle_compute_wait(&burst), 0);
    burst.burst_level = 150;
    // The burst excess of 50 units drains at the burst rate: 50 / 1000 s = 50 ms.
    EXPECT_EQ(throttle_compute_wait(&burst), 50000000);
    burst.level = 10100;
    // The main bucket is now 100 units over and drains at avg: 100 / 100 = 1 s. This wait is
    // returned although the burst level is still 50 over.
    EXPECT_EQ(throttle_compute_wait(&burst), 1000000000);
    LeakyBucket off = {0, 0, 1e9, 0, 1};
    // An avg of 0 means no limit, so even a huge level causes no wait.
    EXPECT_EQ(throttle_compute_wait(&off), 0);
}

TEST_F(FakeClock, ScheduleAndAccount)
{
    AioContext *ctx = aio_context_new(&error_abort);
    ThrottleState ts;
    ThrottleTimers tt;
    throttle_init(&ts);
    throttle_timers_init(&tt, ctx, YAVO_CLOCK_VIRTUAL, [](void *) {}, [](void *) {}, nullptr);
    EXPECT_TRUE(throttle_timers_are_initialized(&tt));

    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000000;
    throttle_config(&ts, YAVO_CLOCK_VIRTUAL, &cfg);

    // I/O passes until the bucket holds more than a tenth of a second.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    // This is 100000 bytes above the tolerated 100000, which gives the 100 ms expiry checked
    // below.
    throttle_account(&ts, THROTTLE_WRITE, 200000);
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    EXPECT_TRUE(timer_pending(tt.timers[THROTTLE_WRITE]));
    EXPECT_EQ(timer_expire_time_ns(tt.timers[THROTTLE_WRITE]), fake_now + 100000000);
    // Reads share the total bucket.
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));

    // After 100 ms the bucket has leaked enough.
    fake_now += 100000000;
    // 200000 - 100000 leaked leaves 100000, exactly the tolerated level, so the read may go ahead.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));

    throttle_timers_destroy(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
    aio_context_unref(ctx);
}

TEST(ThrottleAccountTest, OperationsCountedBySize)
{
    ThrottleState ts;
    throttle_init(&ts);
    ts.cfg.buckets[THROTTLE_OPS_TOTAL].avg = 10;
    ts.cfg.op_size = 4096;
    // Counts as 16384 / 4096 = 4 operations. The total and read buckets are both charged, even the
    // ones without a limit, while the write buckets stay untouched.
    throttle_account(&ts, THROTTLE_READ, 16384);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_TOTAL].level, 4);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_READ].level, 4);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_READ].level, 16384);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_WRITE].level, 0);
    throttle_account(&ts, THROTTLE_WRITE, 100);
    // A request smaller than op_size still counts as one whole operation: 4 + 1 = 5.
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_TOTAL].level, 5);
}

TEST_F(FakeClock, TimedAverageWindows)
{
    const uint64_t sec = 1000000000ULL;
    TimedAverage ta;
    timed_average_init(&ta, YAVO_CLOCK_VIRTUAL, 3 * sec);
    // The stored period is 4/3 of the requested one: 3 s becomes 4 s. The two windows expire half
    // of that, 2 s, apart.
    EXPECT_EQ(ta.period, 4 * sec);
    // With no values accounted the results are 0, not the starting value of a minimum search.
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    EXPECT_EQ(timed_average_avg(&ta), 0u);

    timed_average_account(&ta, 10);
    timed_average_account(&ta, 30);
    EXPECT_EQ(timed_average_min(&ta), 10u);
    EXPECT_EQ(timed_average_max(&ta), 30u);
    EXPECT_EQ(timed_average_avg(&ta), 20u);
    uint64_t elapsed;
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 40u);
    EXPECT_EQ(elapsed, 2 * sec);  // window 0 started half a period earlier

    // Window 0 expires after 2 s: the values live on in window 1.
    fake_now += 2 * sec;
    timed_average_account(&ta, 50);
    EXPECT_EQ(timed_average_min(&ta), 10u);
    // 10 + 30 + 50: window 1 had been collecting the first two values alongside window 0.
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 90u);
    EXPECT_EQ(elapsed, 2 * sec);

    // Two more seconds: window 1 expires, window 0 holds only the 50.
    fake_now += 2 * sec;
    // No value was accounted since the clock moved, so the query itself has to notice that window
    // 1 expired.
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 50u);
    EXPECT_EQ(elapsed, 2 * sec);
}

}  // namespace
