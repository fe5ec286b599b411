// Timers due close together share one wake-up of the main loop: the wait
// ends at the last deadline within the slack after the nearest one, and no
// timer runs before its deadline.

#include <gtest/gtest.h>

#include <vector>

#include "util/loop_test_helpers.h"
#include "util/timer.h"

namespace {

void nothing(void *) {}

struct SlackCase {
    std::vector<int64_t> offsets_ms;  // expiry of each timer after the base time
    int64_t slack_ms;
    int64_t wake_ms;  // the deadline the wait should end at; -1: none, 0: expired
};

TEST(TimerSlackTest, WakeIsTheLastDeadlineWithinTheSlack)
{
    const SlackCase cases[] = {
        {{}, 50, -1},
        {{100}, 50, 100},
        {{100, 120}, 50, 120},
        {{120, 100}, 50, 120},
        {{100, 120, 160}, 50, 120},
        {{100, 150}, 50, 150},      // at the slack's end: still together
        {{100, 120}, 0, 100},       // no slack: the nearest
        {{-10, 5}, 50, 0},          // one expired: at once
        {{1000, 1000, 1040}, 50, 1040},
    };
    for (const SlackCase &c : cases) {
        SCOPED_TRACE("case with " + std::to_string(c.offsets_ms.size()) + " timers, first " +
                     (c.offsets_ms.empty() ? std::string("-") : std::to_string(c.offsets_ms[0])));
        YAVOTimerListGroup tlg = {};
        timerlistgroup_init(&tlg, nullptr, nullptr);
        std::vector<YAVOTimer> timers(c.offsets_ms.size());
        int64_t base = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
        for (size_t i = 0; i < timers.size(); i++) {
            timer_init_full(&timers[i], &tlg, YAVO_CLOCK_REALTIME, SCALE_NS, 0, nothing, nullptr);
            timer_mod_ns(&timers[i], base + c.offsets_ms[i] * SCALE_MS);
        }
        int64_t before = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
        int64_t wake = timerlistgroup_deadline_slack_ns(&tlg, c.slack_ms * SCALE_MS);
        int64_t after = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
        if (c.wake_ms <= 0) {
            EXPECT_EQ(wake, c.wake_ms);
        } else {
            // The clock moved during the call: the time left lies between
            // the deadline seen from after and from before it.
            int64_t at = base + c.wake_ms * SCALE_MS;
            EXPECT_LE(wake, at - before);
            EXPECT_GE(wake, at - after);
        }
        for (YAVOTimer &t : timers) {
            timer_del(&t);
            timer_deinit(&t);
        }
        timerlistgroup_deinit(&tlg);
    }
}

// Two main-loop timers 300 µs apart run in the same iteration, neither
// before its deadline; a timer that re-arms itself a period after its own
// deadline fires at each deadline in turn, never early.
struct Fire {
    YAVOTimer t;
    int64_t deadline = -1;
    int64_t fired_at = -1;
    int64_t period = 0;  // re-arm this long after the deadline, while left > 0
    int left = 0;
    std::vector<int64_t> early;  // deadlines it ran before
    int fires = 0;
};

void fire_cb(void *opaque)
{
    Fire *f = static_cast<Fire *>(opaque);
    f->fired_at = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    if (f->fired_at < f->deadline) {
        f->early.push_back(f->deadline);
    }
    f->fires++;
    if (f->left > 0) {
        f->left--;
        f->deadline += f->period;
        timer_mod_ns(&f->t, f->deadline);
    }
}

TEST(TimerSlackTest, MainLoopRunsTimersDueTogetherInOneWaitAndNoneEarly)
{
    test_main_ctx();
    // No notification left over from earlier tests may end the wait.
    for (int i = 0; i < 8; i++) {
        main_loop_wait(true);
    }
    static Fire a, b;
    a = Fire();
    b = Fire();
    timer_init_ns(&a.t, YAVO_CLOCK_REALTIME, fire_cb, &a);
    timer_init_ns(&b.t, YAVO_CLOCK_REALTIME, fire_cb, &b);
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    a.deadline = now + 1000000;
    b.deadline = now + 1300000;
    timer_mod_ns(&a.t, a.deadline);
    timer_mod_ns(&b.t, b.deadline);
    while (!a.fires) {
        main_loop_wait(false);
    }
    EXPECT_EQ(b.fires, 1);  // the wait ran up to b's deadline
    EXPECT_TRUE(a.early.empty());
    EXPECT_TRUE(b.early.empty());

    // Re-armed from its own callback, 1 ms a period, five times.
    timer_deinit(&a.t);
    a = Fire();
    timer_init_ns(&a.t, YAVO_CLOCK_REALTIME, fire_cb, &a);
    a.period = 1000000;
    a.left = 5;
    a.deadline = yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + a.period;
    int64_t first = a.deadline;
    timer_mod_ns(&a.t, a.deadline);
    while (a.fires < 6) {
        main_loop_wait(false);
    }
    EXPECT_TRUE(a.early.empty());
    EXPECT_EQ(a.deadline, first + 5 * a.period);
    EXPECT_FALSE(timer_pending(&a.t));
    timer_deinit(&a.t);
    timer_deinit(&b.t);
}

}  // namespace
