// Instruction counting: option checks, the clock arithmetic, the warp of an
// idle machine and the per-vCPU budget share.
#include "accel/tcg/tcg-accel-ops-icount.h"

#include <gtest/gtest.h>

#include <string>

#include "system/runstate.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

YavoOptsList icount_list = {"icount", "shift", true, {},
                            {{"shift", YAVO_OPT_STRING, nullptr, nullptr},
                             {"align", YAVO_OPT_BOOL, nullptr, nullptr},
                             {"sleep", YAVO_OPT_BOOL, nullptr, nullptr},
                             {"rr", YAVO_OPT_STRING, nullptr, nullptr},
                             {"rrfile", YAVO_OPT_STRING, nullptr, nullptr},
                             {"rrsnapshot", YAVO_OPT_STRING, nullptr, nullptr},
                             {nullptr}}};

class Icount : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        if (!main_loop_tlg.tl[YAVO_CLOCK_VIRTUAL]) {
            yavo_init_clocks(nullptr);
        }
        saved_ = timers_state;
        cpu_disable_ticks();
        // As while the VM runs: virtual timers count.
        yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
        icount_reset_for_test();
    }
    void TearDown() override
    {
        icount_reset_for_test();
        cpus_set_clock_ops(nullptr);
        runstate_reset_for_test();
        yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
        timers_state = saved_;
    }
    // Configures from the option text; the error message or "".
    std::string configure(const char *text)
    {
        YavoOpts *opts = yavo_opts_parse(&icount_list, text, true, &error_abort);
        Error *err = nullptr;
        bool ok = icount_configure(opts, &err);
        yavo_opts_del(opts);
        std::string msg = err ? error_get_pretty(err) : "";
        if (err) error_free(err);
        EXPECT_EQ(ok, msg.empty());
        return msg;
    }
    TimersState saved_;
};

TEST_F(Icount, OptionsAreCheckedBeforeAnythingChanges)
{
    const struct {
        const char *text;
        const char *error;
        int mode;
    } cases[] = {
        {"sleep=off", "", 0},
        {"align=on", "Please specify shift option when using align", 0},
        {"align=off", "Please specify shift option when using align", 0},
        {"shift=3,align=on,sleep=off", "align=on and sleep=off are incompatible", 0},
        {"shift=11", "icount: Invalid shift value", 0},
        {"shift=-1", "icount: Invalid shift value", 0},
        {"shift=3x", "icount: Invalid shift value", 0},
        {"shift=auto,align=on", "shift=auto and align=on are incompatible", 0},
        {"shift=auto,sleep=off", "shift=auto and sleep=off are incompatible", 0},
        {"7", "", 1},
        {"shift=0xa", "", 1},
        {"shift=auto", "", 2},
    };
    for (const auto &c : cases) {
        icount_reset_for_test();
        EXPECT_EQ(configure(c.text), c.error) << c.text;
        EXPECT_EQ(use_icount, c.mode) << c.text;
    }
    icount_reset_for_test();
    ASSERT_EQ(configure("shift=auto"), "");
    EXPECT_EQ(timers_state.icount_time_shift, 3);
    EXPECT_EQ(timers_state.vm_clock_warp_start, -1);
    EXPECT_NE(timers_state.icount_rt_timer, nullptr);
    EXPECT_NE(timers_state.icount_warp_timer, nullptr);
    icount_reset_for_test();
    ASSERT_EQ(configure("shift=5,sleep=off"), "");
    EXPECT_EQ(timers_state.icount_time_shift, 5);
    EXPECT_FALSE(icount_sleep);
    EXPECT_EQ(timers_state.icount_warp_timer, nullptr);
}

TEST_F(Icount, ClockIsTheBiasPlusTheScaledCount)
{
    ASSERT_EQ(configure("shift=3"), "");
    EXPECT_EQ(icount_to_ns(5), 40);
    EXPECT_EQ(icount_round(40), 5);
    EXPECT_EQ(icount_round(41), 6);
    EXPECT_EQ(icount_round(0), 0);
    timers_state.yavo_icount = 1000;
    timers_state.yavo_icount_bias = 7;
    EXPECT_EQ(icount_get_raw(), 1000);
    EXPECT_EQ(icount_get(), 7 + 8000);
}

int fired;
void count_fire(void *)
{
    fired++;
}

TEST_F(Icount, IdleMachineWithoutSleepJumpsToTheNextDeadline)
{
    ASSERT_EQ(configure("shift=2,sleep=off"), "");
    static const CpusClockOps ops = {icount_get, nullptr};
    cpus_set_clock_ops(&ops);
    runstate_set(RUN_STATE_RUNNING);
    YAVOTimer t;
    timer_init_ns(&t, YAVO_CLOCK_VIRTUAL, count_fire, nullptr);
    const int64_t start = icount_get();
    timer_mod_ns(&t, start + 1000);
    // Stopped machines do not warp.
    runstate_set(RUN_STATE_PAUSED);
    icount_start_warp_timer();
    EXPECT_EQ(icount_get(), start);
    runstate_set(RUN_STATE_RUNNING);
    icount_start_warp_timer();
    EXPECT_EQ(icount_get(), start + 1000);
    fired = 0;
    icount_handle_deadline();
    EXPECT_EQ(fired, 1);
    timer_del(&t);
    timer_deinit(&t);
}

TEST_F(Icount, BudgetIsSharedBetweenVcpusUpToTheLimit)
{
    ASSERT_EQ(configure("shift=0"), "");
    // No deadline: the limit is the largest budget.
    EXPECT_EQ(icount_percpu_budget(1), 0x7fffffff);
    EXPECT_EQ(icount_percpu_budget(2), 0x7fffffff / 2);
    YAVOTimer t;
    timer_init_ns(&t, YAVO_CLOCK_VIRTUAL, count_fire, nullptr);
    timer_mod_ns(&t, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 3);
    // Three instructions until the timer, fewer than vCPUs: each gets all.
    EXPECT_EQ(icount_percpu_budget(4), 3);
    EXPECT_EQ(icount_percpu_budget(1), 3);
    timer_del(&t);
    timer_deinit(&t);
}

}  // namespace
