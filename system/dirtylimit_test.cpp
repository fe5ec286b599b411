// Dirty page rate limit: the refusals without a dirty ring, the throttle
// arithmetic, and the limiter driven by a scripted dirty-ring source.
#include "system/dirtylimit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "hw/core/machine.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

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

// A dirty-ring source whose vCPUs dirty, each measurement round, the
// pages the test scripted. The statistics thread reads it once per round
// (vCPU 0 first); the read of round `r` waits until the test allows it,
// so the test sees the adjustments of every round before the next.
struct ScriptedRing {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint64_t> pages_per_round;  // per vCPU
    std::vector<uint64_t> total;
    int reads = 0;    // rounds begun (the first read is the baseline)
    int allowed = 0;  // rounds the thread may begin
    int finished = 0; // measured rounds the test let through
    bool parked = false;  // the thread waits for the test

    static uint64_t dirty_pages(void *opaque, int index)
    {
        auto *s = (ScriptedRing *)opaque;
        std::unique_lock<std::mutex> l(s->m);
        if (index == 0) {
            s->parked = true;
            s->cv.notify_all();
            s->cv.wait(l, [&] { return s->reads < s->allowed; });
            s->parked = false;
            s->reads++;
            s->cv.notify_all();
            if (s->reads > 1) {
                for (size_t i = 0; i < s->total.size(); i++) s->total[i] += s->pages_per_round[i];
            }
        }
        return s->total[index];
    }
    // Lets the thread finish `rounds` more rounds and waits until their
    // adjustments are done (the thread has begun the round after them).
    void run_rounds(int rounds)
    {
        std::unique_lock<std::mutex> l(m);
        finished += rounds;
        allowed = finished + 1;  // the baseline and the rounds
        cv.notify_all();
        cv.wait(l, [&] { return reads == allowed && parked; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        allowed = 1 << 30;
        cv.notify_all();
    }
};

// MB/s over the test's 10 ms period as 4 KiB pages per round.
uint64_t pages_for(uint64_t mbps)
{
    return mbps * 256 / 100;
}

class DirtyLimitService : public ::testing::Test {
  protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        machine_.smp.max_cpus = 3;
        current_machine = &machine_;
        ring_.pages_per_round = {pages_for(300), pages_for(125), 0};
        ring_.total.assign(3, 0);
        ring_.allowed = 1;  // the baseline read
        // 512 entries of 4 KiB: 2 MiB per ring.
        const DirtyRingSource src = {512, ScriptedRing::dirty_pages, &ring_};
        dirtylimit_set_ring_source(&src);
        dirtylimit_set_period_ms(10);
    }
    void TearDown() override
    {
        ring_.release();
        ymp_cancel_vcpu_dirty_limit(false, 0, &error_abort);
        dirtylimit_set_ring_source(nullptr);
        current_machine = nullptr;
    }
    std::vector<DirtyLimitInfo> query()
    {
        std::vector<DirtyLimitInfo> out;
        DirtyLimitInfoList *l = ymp_query_vcpu_dirty_limit(&error_abort);
        for (DirtyLimitInfoList *e = l; e; e = e->next) out.push_back(*e->value);
        yapi_free_DirtyLimitInfoList(l);
        return out;
    }
    MachineState machine_{};
    ScriptedRing ring_;
};

TEST_F(DirtyLimitService, CommandsKeepTheLimitedSet)
{
    ring_.release();  // the rounds run freely
    Error *err = nullptr;
    ymp_set_vcpu_dirty_limit(true, 3, 100, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "incorrect cpu index specified");
    error_free(err);
    err = nullptr;
    ymp_cancel_vcpu_dirty_limit(true, -1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "incorrect cpu index specified");
    error_free(err);

    // A rate of 0 with nothing set changes nothing.
    ymp_set_vcpu_dirty_limit(true, 1, 0, &error_abort);
    EXPECT_FALSE(dirtylimit_in_service());
    EXPECT_TRUE(query().empty());

    // vCPU 1 twice counts once: cancelling it ends the service.
    ymp_set_vcpu_dirty_limit(true, 1, 100, &error_abort);
    ymp_set_vcpu_dirty_limit(true, 1, 150, &error_abort);
    EXPECT_TRUE(dirtylimit_in_service());
    auto q = query();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].cpu_index, 1);
    EXPECT_EQ(q[0].limit_rate, 150u);
    ymp_cancel_vcpu_dirty_limit(true, 1, &error_abort);
    EXPECT_FALSE(dirtylimit_in_service());

    // Every vCPU, then one cancelled, then the rate 0 cancels another.
    ymp_set_vcpu_dirty_limit(false, 0, 200, &error_abort);
    EXPECT_EQ(query().size(), 3u);
    ymp_cancel_vcpu_dirty_limit(true, 0, &error_abort);
    ymp_set_vcpu_dirty_limit(true, 2, 0, &error_abort);
    q = query();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].cpu_index, 1);
    EXPECT_TRUE(dirtylimit_in_service());
    ymp_cancel_vcpu_dirty_limit(false, 0, &error_abort);
    EXPECT_FALSE(dirtylimit_in_service());
}

TEST_F(DirtyLimitService, ThreadMeasuresAndThrottles)
{
    ymp_set_vcpu_dirty_limit(true, 0, 100, &error_abort);
    ymp_set_vcpu_dirty_limit(true, 1, 100, &error_abort);
    ring_.run_rounds(1);
    auto q = query();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].current_rate, 300u);
    EXPECT_EQ(q[1].current_rate, 125u);
    // vCPU 0: 300 against 100, proportional: t = 2 MiB at 300 MB/s = 6666
    // us, p = 66, 6666 * 66 / 34 = 12939. vCPU 1 is within the tolerance.
    EXPECT_EQ(dirtylimit_throttle_us(0), 12939);
    EXPECT_EQ(dirtylimit_throttle_us(1), 0);
    EXPECT_EQ(dirtylimit_throttle_us(2), 0);
    EXPECT_EQ(dirtylimit_throttle_time_per_round(), 12939);

    // vCPU 0 slows to 200: the tenth-of-ring-time step up.
    {
        std::lock_guard<std::mutex> l(ring_.m);
        ring_.pages_per_round[0] = pages_for(200);
    }
    ring_.run_rounds(1);
    EXPECT_EQ(dirtylimit_throttle_us(0), 12939 + 666);

    // It dirties nothing: no sleep at all.
    {
        std::lock_guard<std::mutex> l(ring_.m);
        ring_.pages_per_round[0] = 0;
    }
    ring_.run_rounds(1);
    EXPECT_EQ(dirtylimit_throttle_us(0), 0);
    EXPECT_EQ(query()[0].current_rate, 0u);
}

TEST_F(DirtyLimitService, RingFullSleepsOnlyALimitedVcpu)
{
    EXPECT_EQ(dirtylimit_vcpu_execute(0), 0);
    ymp_set_vcpu_dirty_limit(true, 0, 100, &error_abort);
    ymp_set_vcpu_dirty_limit(true, 2, 100, &error_abort);
    ring_.run_rounds(1);
    EXPECT_EQ(dirtylimit_vcpu_execute(0), 12939);
    EXPECT_EQ(dirtylimit_vcpu_execute(1), 0);
    // Cancelled, vCPU 0 keeps its throttle time but no longer sleeps.
    ymp_cancel_vcpu_dirty_limit(true, 0, &error_abort);
    EXPECT_EQ(dirtylimit_throttle_us(0), 12939);
    EXPECT_EQ(dirtylimit_vcpu_execute(0), 0);
}

}  // namespace
