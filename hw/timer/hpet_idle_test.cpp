// A periodic timer nobody hears from (edge-triggered, its interrupt off) is
// not armed: it must not wake the main loop every period, yet the guest
// still sees its comparator move as if it ran.
#include <gtest/gtest.h>

#include "hw/timer/hpet_test_util.h"
#include "util/timer.h"

namespace {

TEST_F(HpetTest, SilentPeriodicTimerParksAndKeepsItsPhase)
{
    const int64_t start = now();
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(5));
    wr64(tn(0, HPET_TN_CMP), 100);  // every 1000 ns
    enable();
    run_until(start + 3000);
    EXPECT_EQ(records_[5].raises, 3);

    // Linux shuts its broadcast timer down by clearing the enable bit only.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | route(5));
    run_until(start + 4000);
    EXPECT_FALSE(timer_pending(&s_->timer[0].yavo_timer)) << "a silent expiry leaves the timer unarmed";
    run_until(start + 10500);
    EXPECT_EQ(records_[5].raises, 3);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 1100u) << "the comparator moves as if the timer ran";

    // Its interrupt back on, it fires in its old phase.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_ENABLE | route(5));
    run_until(start + 10999);
    EXPECT_EQ(records_[5].raises, 3);
    run_until(start + 11000);
    EXPECT_EQ(records_[5].raises, 4);
    run_until(start + 12000);
    EXPECT_EQ(records_[5].raises, 5);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 1300u);

    // Parked when the counter halts, the comparator holds the halt's value.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | route(5));
    run_until(start + 13000);
    EXPECT_FALSE(timer_pending(&s_->timer[0].yavo_timer));
    run_until(start + 15500);
    disable();
    run_until(start + 20000);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 1600u);
    EXPECT_EQ(records_[5].raises, 5);
}

TEST_F(HpetTest, TimersWithSomethingToShowStayArmed)
{
    struct Case {
        uint64_t config;
        const char *why;
    } cases[] = {
        {HPET_TN_PERIODIC | HPET_TN_TYPE_LEVEL, "a level timer sets its status bit"},
        {HPET_TN_PERIODIC | HPET_TN_ENABLE, "its interrupt is on"},
    };
    for (const Case &c : cases) {
        wr64(tn(1, HPET_TN_CFG), c.config | HPET_TN_SETVAL | route(6));
        wr64(tn(1, HPET_TN_CMP), counter() + 100);
        wr64(tn(1, HPET_TN_CMP), 100);
        enable();
        run_until(now() + 2500);
        EXPECT_TRUE(timer_pending(&s_->timer[1].yavo_timer)) << c.why;
        disable();
        wr64(HPET_BASE + HPET_STATUS, 2);
    }
}

}  // namespace
