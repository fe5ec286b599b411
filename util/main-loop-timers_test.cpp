// Main-loop timers moved while the loop runs: by the loop thread itself
// (no wake-up, the deadlines are read again before the wait) and by another
// thread (a wake-up of the sleeping loop).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/loop_test_helpers.h"
#include "util/timer.h"

namespace {

// Waits until no notification is pending, so that a flag seen afterwards
// comes from the step under test.
void settle(AioContext *ctx)
{
    AioContext *ioh = iohandler_get_aio_context();
    for (int i = 0; i < 8 && (__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST) ||
                              __atomic_load_n(&ioh->notified, __ATOMIC_SEQ_CST));
         i++) {
        main_loop_wait(true);
    }
    ASSERT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));
}

int fired;
YAVOTimer rearming;

TEST(MainLoopTimersTest, RearmInLoopThreadDoesNotNotify)
{
    AioContext *ctx = test_main_ctx();
    fired = 0;
    // Re-arms itself an hour ahead, as a periodic device timer does.
    timer_init_ms(&rearming, YAVO_CLOCK_REALTIME, [](void *) {
        fired++;
        timer_mod(&rearming, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + 3600 * 1000);
    }, nullptr);
    settle(ctx);
    timer_mod(&rearming, yavo_clock_get_ms(YAVO_CLOCK_REALTIME));
    while (!fired) {
        main_loop_wait(false);
    }
    // The loop thread moved its own timer: the next wait reads the new
    // deadline, so no extra iteration is asked for.
    EXPECT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));
    timer_del(&rearming);
    timer_deinit(&rearming);
}

// A GLib source armed a timer after main_loop_wait read the deadlines: the
// wait must still end at that timer (a missed deadline hangs here).
TEST(MainLoopTimersTest, TimerArmedWhilePreparingBoundsTheWait)
{
    test_main_ctx();
    static YAVOTimer t;
    fired = 0;
    timer_init_ms(&t, YAVO_CLOCK_REALTIME, [](void *) { fired++; }, nullptr);
    static GSourceFuncs funcs = {
        [](GSource *, gint *timeout) -> gboolean {
            if (!timer_pending(&t) && !fired) {
                timer_mod(&t, yavo_clock_get_ms(YAVO_CLOCK_REALTIME));
            }
            *timeout = -1;
            return FALSE;
        },
        [](GSource *) -> gboolean { return FALSE; },
        [](GSource *, GSourceFunc, gpointer) -> gboolean { return TRUE; },
        nullptr, nullptr, nullptr,
    };
    GSource *src = g_source_new(&funcs, sizeof(GSource));
    g_source_attach(src, nullptr);
    while (!fired) {
        main_loop_wait(false);
    }
    g_source_destroy(src);
    g_source_unref(src);
    timer_deinit(&t);
}

// Another thread arms a timer while the loop sleeps (or just before it
// does): the loop wakes and runs it (a lost wake-up hangs here).
TEST(MainLoopTimersTest, TimerArmedByAnotherThreadWakesTheLoop)
{
    test_main_ctx();
    static YAVOTimer t;
    static std::atomic<int> ran;
    ran = 0;
    timer_init_ms(&t, YAVO_CLOCK_REALTIME, [](void *) { ran++; }, nullptr);
    for (int round = 0; round < 20; round++) {
        int before = ran.load();
        std::thread other([] { timer_mod(&t, yavo_clock_get_ms(YAVO_CLOCK_REALTIME)); });
        while (ran.load() == before) {
            main_loop_wait(false);
        }
        other.join();
    }
    timer_deinit(&t);
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
