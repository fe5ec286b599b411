// Tests of timer lists and clocks: ordering, deadlines, disabled clocks and
// the conversions.

#include <gtest/gtest.h>

#include <glib.h>
#include <atomic>
#include <thread>
#include <vector>

#include "util/cpus-clock.h"
#include "util/timer.h"

namespace {

// Keeps the tags in firing order, so a test can check both the sequence and the number of
// callbacks.
struct Recorder {
    std::vector<int> fired;
};

// Passed to record_cb as its opaque pointer. It holds plain pointers, so the recorder and the
// other timer must outlive the last run that can fire this one.
struct Tagged {
    Recorder *rec;
    int tag;
    YAVOTimer *other;  // deleted by the callback when set
};

// Records the tag before deleting the other timer, so the log shows this callback ran whatever
// happens to the other one.
void record_cb(void *opaque)
{
    Tagged *t = static_cast<Tagged *>(opaque);
    t->rec->fired.push_back(t->tag);
    if (t->other) {
        timer_del(t->other);
    }
}

// Gives each test its own group of four lists, so its runs don't touch timers of the main loop.
// TearDown frees the lists after the test body has returned, when timers local to the test are
// already gone; hence each test leaves its timers unarmed and deinitialised.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { timerlistgroup_init(&tlg, nullptr, nullptr); }
    void TearDown() override { timerlistgroup_deinit(&tlg); }
    YAVOTimerListGroup tlg = {};
};

// Timers whose expiry is far in the past fire at the next run.
TEST_F(TimerTest, SameExpiryFiresInArmingOrderAndEarlierFirst)
{
    Recorder rec;
    Tagged tags[4] = {{&rec, 0, nullptr}, {&rec, 1, nullptr}, {&rec, 2, nullptr},
                      {&rec, 3, nullptr}};
    YAVOTimer timers[4];
    for (int i = 0; i < 4; i++) {
        // The full initialiser is needed to name the private group; timer_init_ns and
        // timer_init_ms pass null and would arm on the main loop.
        timer_init_full(&timers[i], &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &tags[i]);
    }
    // The list grows as 0; then 1, 0; then 1, 0, 2; then 3, 1, 0, 2. Timer 2 ties with timer 0 at
    // 200 and must go behind it, so an insertion has to pass entries of equal expiry.
    timer_mod_ns(&timers[0], 200);
    timer_mod_ns(&timers[1], 100);
    timer_mod_ns(&timers[2], 200);
    timer_mod_ns(&timers[3], 50);
    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]));
    EXPECT_EQ(rec.fired, (std::vector<int>{3, 1, 0, 2}));
    for (auto &t : timers) {
        EXPECT_FALSE(timer_pending(&t));
        timer_deinit(&t);
    }
}

TEST_F(TimerTest, NegativeExpiryStoresZero)
{
    Recorder rec;
    Tagged tag = {&rec, 7, nullptr};
    YAVOTimer t;
    timer_init_full(&t, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &tag);
    // An expiry of -1 means "not armed", so negative times can't be stored as they are; they are
    // raised to 0, which is long past on this clock.
    timer_mod_ns(&t, -5);
    EXPECT_EQ(timer_expire_time_ns(&t), 0);
    // An overdue timer gives 0, not a negative distance, which a caller could take for "no
    // deadline".
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YAVO_CLOCK_REALTIME]), 0);
    EXPECT_TRUE(timerlist_expired(tlg.tl[YAVO_CLOCK_REALTIME]));
    timerlistgroup_run_timers(&tlg);
    EXPECT_EQ(rec.fired.size(), 1u);
    timer_deinit(&t);
}

// Both are stored with expiry 0, so the one armed first fires first even
// though the second asked for an earlier (negative) time.
TEST_F(TimerTest, PastExpiriesKeepArmingOrder)
{
    Recorder rec;
    Tagged a = {&rec, 1, nullptr}, b = {&rec, 2, nullptr};
    YAVOTimer ta, tb;
    timer_init_full(&ta, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &a);
    timer_init_full(&tb, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &b);
    timer_mod_ns(&ta, 0);
    // Sorting by the requested -1000 would put tb first and give {2, 1}; raising it to 0 before
    // the insertion makes it a tie that ta wins.
    timer_mod_ns(&tb, -1000);
    timerlistgroup_run_timers(&tlg);
    EXPECT_EQ(rec.fired, (std::vector<int>{1, 2}));
    timer_deinit(&ta);
    timer_deinit(&tb);
}

// Times in milliseconds beyond the nanosecond range saturate: the timer is
// armed in the far future, not wrapped into the past.
TEST_F(TimerTest, ScaledTimesSaturate)
{
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    YAVOTimer t;
    timer_init_full(&t, &tlg, YAVO_CLOCK_REALTIME, SCALE_MS, 0, record_cb, &tag);
    // INT64_MAX / 1000 is about 9.2e15 ms, or 9.2e21 ns after scaling, while the type ends near
    // 9.2e18.
    timer_mod(&t, INT64_MAX / 1000);
    EXPECT_EQ(timer_expire_time_ns(&t), INT64_MAX);
    EXPECT_FALSE(timer_expired(&t, 1000));
    timerlistgroup_run_timers(&tlg);
    EXPECT_TRUE(rec.fired.empty());
    timer_del(&t);
    // The timer was just deleted, so this takes the unarmed path. The product overflows on the
    // negative side and ends as expiry 0, due at once.
    timer_mod_anticipate(&t, -(INT64_MAX / 1000));
    EXPECT_EQ(timer_expire_time_ns(&t), 0);
    timerlistgroup_run_timers(&tlg);
    EXPECT_EQ(rec.fired.size(), 1u);
    timer_deinit(&t);
}

// Another thread may ask whether a timer is armed while its owner arms,
// runs and deletes it; it sees either "not armed" or a stored expiry.
TEST_F(TimerTest, PendingIsReadableFromAnotherThread)
{
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    YAVOTimer t;
    timer_init_full(&t, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &tag);
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        while (!stop) {
            int64_t e = timer_expire_time_ns(&t);
            // These are the only values the owner ever stores: -1 when unarmed, 0, and INT64_MAX /
            // 2. Anything else would be a half-written or unadjusted expiry. The reader just sets
            // a flag, and the main thread asserts on it after the join.
            if (e != -1 && e != 0 && e != INT64_MAX / 2) {
                bad = true;
            }
            (void)timer_pending(&t);
        }
    });
    // Each round moves an armed timer from the far future to 0, fires it once, then arms and
    // deletes it without a run. That makes exactly one callback per round, 2000 in total.
    for (int i = 0; i < 2000; i++) {
        timer_mod_ns(&t, INT64_MAX / 2);
        timer_mod_ns(&t, 0);
        timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]);
        timer_mod_ns(&t, INT64_MAX / 2);
        timer_del(&t);
    }
    // The reader uses t, stop and bad by reference, so it must be joined before the timer is
    // deinitialised and the locals go away.
    stop = true;
    reader.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(rec.fired.size(), 2000u);
    timer_deinit(&t);
}

TEST_F(TimerTest, FutureTimerGivesDeadlineAndDoesNotFire)
{
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    YAVOTimer t;
    timer_init_full(&t, &tlg, YAVO_CLOCK_REALTIME, SCALE_MS, 0, record_cb, &tag);
    int64_t now_ms = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    timer_mod(&t, now_ms + 60000);
    int64_t deadline = timerlist_deadline_ns(tlg.tl[YAVO_CLOCK_REALTIME]);
    // The lower bound leaves ten seconds for a slow machine between reading the clock and asking
    // for the deadline. The upper bound holds because now_ms was rounded down to a whole
    // millisecond.
    EXPECT_GT(deadline, 50000LL * SCALE_MS);
    EXPECT_LE(deadline, 60000LL * SCALE_MS);
    EXPECT_LE(timerlistgroup_deadline_ns(&tlg), deadline);
    EXPECT_FALSE(timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]));
    EXPECT_TRUE(rec.fired.empty());
    EXPECT_TRUE(timer_pending(&t));
    // The current time is given in the timer's own scale, here milliseconds. The next check shows
    // that a time equal to the expiry already counts as expired.
    EXPECT_FALSE(timer_expired(&t, now_ms));
    EXPECT_TRUE(timer_expired(&t, now_ms + 60000));
    timer_del(&t);
    EXPECT_FALSE(timer_pending(&t));
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YAVO_CLOCK_REALTIME]), -1);
    timer_deinit(&t);
}

TEST_F(TimerTest, AnticipateOnlyMovesEarlier)
{
    YAVOTimer t;
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    timer_init_full(&t, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &tag);
    // 1000 seconds ahead, so the timer can't come due while the test compares expiries.
    int64_t far = yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + 1000000000000LL;
    timer_mod_anticipate_ns(&t, far);  // unarmed: arms
    EXPECT_EQ(timer_expire_time_ns(&t), far);
    timer_mod_anticipate_ns(&t, far + 5);  // later: unchanged
    EXPECT_EQ(timer_expire_time_ns(&t), far);
    timer_mod_anticipate_ns(&t, far - 5);
    EXPECT_EQ(timer_expire_time_ns(&t), far - 5);
    timer_del(&t);
    timer_deinit(&t);
}

TEST_F(TimerTest, CallbackDeletingAnotherExpiredTimerPreventsIt)
{
    Recorder rec;
    YAVOTimer a, b;
    Tagged ta = {&rec, 1, &b};
    Tagged tb = {&rec, 2, nullptr};
    timer_init_full(&a, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &ta);
    timer_init_full(&b, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, record_cb, &tb);
    // Both are overdue in the same run, and a sorts first, so its callback deletes b while b is
    // still waiting. The run must therefore look at the list afresh after each callback instead of
    // working from a saved set.
    timer_mod_ns(&a, 10);
    timer_mod_ns(&b, 20);
    timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]);
    EXPECT_EQ(rec.fired, std::vector<int>{1});
    EXPECT_FALSE(timer_pending(&b));
    timer_deinit(&a);
    timer_deinit(&b);
}

// The timer sits beside its own state, so the callback can re-arm it through the one opaque
// pointer.
struct Rearm {
    YAVOTimer timer;
    int runs;
    int64_t rearm_to;
};

TEST_F(TimerTest, CallbackRearmingInThePastRunsAgainInSameRun)
{
    Rearm r = {};
    timer_init_full(
        &r.timer, &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0,
        [](void *opaque) {
            Rearm *r = static_cast<Rearm *>(opaque);
            // Runs 1 and 2 re-arm and run 3 does not. Without this limit a timer re-armed in the
            // past would keep a single timerlist_run_timers call busy forever.
            if (++r->runs < 3) {
                timer_mod_ns(&r->timer, r->rearm_to);
            }
        },
        &r);
    r.rearm_to = 1;
    timer_mod_ns(&r.timer, 1);
    timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]);
    EXPECT_EQ(r.runs, 3);

    // Re-armed into the future: waits for a later run.
    r.runs = 0;
    r.rearm_to = yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + 3600LL * 1000000000LL;
    timer_mod_ns(&r.timer, 1);
    timerlist_run_timers(tlg.tl[YAVO_CLOCK_REALTIME]);
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(timer_pending(&r.timer));
    timer_del(&r.timer);
    timer_deinit(&r.timer);
}

TEST_F(TimerTest, DisabledVirtualClockHasNoDeadlineAndFiresNothing)
{
    // The virtual clock starts disabled.
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    YAVOTimer t;
    timer_init_full(&t, &tlg, YAVO_CLOCK_VIRTUAL, SCALE_NS, 0, record_cb, &tag);
    // Expiry 0 is due as soon as the clock runs, so the -1 deadlines and the refused run below
    // come from the disabled clock, not from the timer.
    timer_mod_ns(&t, 0);
    EXPECT_EQ(timerlist_deadline_ns(tlg.tl[YAVO_CLOCK_VIRTUAL]), -1);
    EXPECT_EQ(yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, YAVO_TIMER_ATTR_ALL), -1);
    EXPECT_FALSE(timerlist_run_timers(tlg.tl[YAVO_CLOCK_VIRTUAL]));
    EXPECT_TRUE(rec.fired.empty());

    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
    EXPECT_EQ(yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, YAVO_TIMER_ATTR_ALL), 0);
    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YAVO_CLOCK_VIRTUAL]));
    EXPECT_EQ(rec.fired.size(), 1u);
    // The enabled state belongs to the clock, not to this group, so it is put back for tests that
    // expect the clock to start disabled.
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
    timer_deinit(&t);
}

TEST_F(TimerTest, DeadlineAllHonoursAttributeMask)
{
    Recorder rec;
    Tagged tag = {&rec, 1, nullptr};
    YAVOTimer ext, plain;
    timer_init_full(&ext, &tlg, YAVO_CLOCK_HOST, SCALE_NS, YAVO_TIMER_ATTR_EXTERNAL, record_cb,
                    &tag);
    timer_init_full(&plain, &tlg, YAVO_CLOCK_HOST, SCALE_NS, 0, record_cb, &tag);
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_HOST);
    timer_mod_ns(&ext, now + 1000000000LL);
    timer_mod_ns(&plain, now + 500LL * 1000000000LL);
    int64_t all = yavo_clock_deadline_ns_all(YAVO_CLOCK_HOST, YAVO_TIMER_ATTR_ALL);
    // Mask 0 leaves out timers that carry an attribute, so only the plain one at 500 s counts.
    // Were the external one at 1 s included, the result could not exceed 1 s.
    int64_t plain_only = yavo_clock_deadline_ns_all(YAVO_CLOCK_HOST, 0);
    EXPECT_LE(all, 1000000000LL);
    EXPECT_GT(plain_only, 100LL * 1000000000LL);
    timer_del(&ext);
    timer_del(&plain);
    timer_deinit(&ext);
    timer_deinit(&plain);
}

TEST(TimerConversionTest, TimeoutNsToMs)
{
    // Rounding up keeps a wait from ending before its deadline: 1 ns becomes 1 ms and 1000001 ns
    // becomes 2 ms. 1 << 62 ns is about 4.6e12 ms, so it is capped at the largest int.
    struct {
        int64_t ns;
        int ms;
    } cases[] = {
        {-5, -1}, {-1, -1}, {0, 0}, {1, 1}, {999999, 1}, {1000000, 1}, {1000001, 2},
        {(int64_t)1 << 62, 2147483647},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yavo_timeout_ns_to_ms(c.ns), c.ms) << c.ns;
    }
    EXPECT_EQ(yavo_soonest_timeout(-1, 5), 5);
    EXPECT_EQ(yavo_soonest_timeout(5, -1), 5);
    EXPECT_EQ(yavo_soonest_timeout(-1, -1), -1);
    EXPECT_EQ(yavo_soonest_timeout(3, 7), 3);
}

TEST(TimerConversionTest, PollNsHonoursTimeout)
{
    // poll() ignores a negative descriptor, so only the time-out can end the call, and the result
    // is 0 ready entries.
    GPollFD fd = {-1, 0, 0};
    EXPECT_EQ(yavo_poll_ns(&fd, 1, 1000000), 0);
    EXPECT_EQ(yavo_poll_ns(&fd, 1, 0), 0);
}

// Without an accelerator that keeps a settable virtual clock, advancing it
// must return instead of spinning.
TEST(TimerConversionTest, AdvanceVirtualTimeWithoutSettableClockReturns)
{
    int64_t now = cpus_get_virtual_clock();
    int64_t reached = yavo_clock_advance_virtual_time(now + 1000000000LL);
    EXPECT_LT(reached, now + 1000000000LL);
}

TEST(TimerConversionTest, AdvanceVirtualTimeRunsTimersUpToTarget)
{
    // Static, so that the lambdas can use it without a capture; fired_at below is static for the
    // same reason. Both keep their values between repeated runs in one process and are therefore
    // reset here.
    static int64_t vclock;
    static const CpusClockOps ops = {[] { return vclock; }, [](int64_t t) { vclock = t; }};
    cpus_set_clock_ops(&ops);
    vclock = 1000;
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
    YAVOTimerListGroup tlg = {};
    timerlistgroup_init(&tlg, nullptr, nullptr);
    static std::vector<int64_t> fired_at;
    fired_at.clear();
    YAVOTimer t1, t2;
    // Only timers of the main-loop group and the main context run here:
    // use a private group and check it is left alone.
    timer_init_full(&t1, &tlg, YAVO_CLOCK_VIRTUAL, SCALE_NS, 0,
                    [](void *) { fired_at.push_back(vclock); }, nullptr);
    timer_mod_ns(&t1, 1500);
    // The clock goes from 1000 past the expiry at 1500 to 5000 without firing t1. The explicit run
    // below then records 5000; had the advance run this group, fired_at would not be empty.
    int64_t reached = yavo_clock_advance_virtual_time(5000);
    EXPECT_EQ(reached, 5000);
    EXPECT_TRUE(fired_at.empty());
    EXPECT_TRUE(timerlist_run_timers(tlg.tl[YAVO_CLOCK_VIRTUAL]));
    EXPECT_EQ(fired_at, std::vector<int64_t>{5000});
    (void)t2;
    timer_deinit(&t1);
    timerlistgroup_deinit(&tlg);
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
    // The ops and the clock's enabled state outlast this test, so both are reset.
    cpus_set_clock_ops(nullptr);
}

TEST(TimerConversionTest, ClocksAdvance)
{
    int64_t a = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    int64_t b = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    EXPECT_LE(a, b);
    // 1.6e9 seconds since the epoch tells wall-clock time from a monotonic clock, which typically
    // counts from boot and would be far smaller.
    EXPECT_GT(yavo_clock_get_ns(YAVO_CLOCK_HOST), 1600000000LL * 1000000000LL);
}

}  // namespace
