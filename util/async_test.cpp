// Tests of AIO contexts: bottom halves, aio_poll progress and nesting,
// handlers, timers and wake-ups from other threads.

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "util/aio.h"
#include "util/error.h"
#include "util/log.h"
#include "trace/util-events.h"
#include "util/loop_test_helpers.h"
#include "util/notify.h"

namespace {

struct Counter {
    int calls = 0;
    YAVOBH *bh = nullptr;
    int reschedule = 0;  // times to reschedule itself
};

void count_cb(void *opaque)
{
    Counter *c = static_cast<Counter *>(opaque);
    c->calls++;
    if (c->reschedule > 0) {
        c->reschedule--;
        yavo_bh_schedule(c->bh);
    }
}

TEST(AioTest, BottomHalfScheduledTwiceRunsOnce)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    c.bh = aio_bh_new(ctx, count_cb, &c);
    yavo_bh_schedule(c.bh);
    yavo_bh_schedule(c.bh);
    EXPECT_EQ(aio_compute_timeout(ctx), 0);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 1);
    yavo_bh_delete(c.bh);
    test_drain(ctx);
}

TEST(AioTest, SelfRescheduleRunsInNextBatch)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    c.bh = aio_bh_new(ctx, count_cb, &c);
    c.reschedule = 1;
    yavo_bh_schedule(c.bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 1);  // not again within the same pass
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 2);
    yavo_bh_delete(c.bh);
    test_drain(ctx);
}

TEST(AioTest, CancelPreventsCallButKeepsBottomHalfUsable)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    c.bh = aio_bh_new(ctx, count_cb, &c);
    yavo_bh_schedule(c.bh);
    yavo_bh_cancel(c.bh);
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 0);
    yavo_bh_schedule(c.bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 1);
    yavo_bh_delete(c.bh);
    test_drain(ctx);
}

TEST(AioTest, IdleBottomHalfIsNoProgressAndBoundsTheWait)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    c.bh = aio_bh_new(ctx, count_cb, &c);
    yavo_bh_schedule_idle(c.bh);
    EXPECT_EQ(aio_compute_timeout(ctx), 10000000);
    // A blocking poll returns (within the idle bound) without progress.
    EXPECT_FALSE(aio_poll(ctx, true));
    EXPECT_EQ(c.calls, 1);
    yavo_bh_delete(c.bh);
    test_drain(ctx);
}

TEST(AioTest, DeleteFromAnotherThreadFreesWithoutCalling)
{
    AioContext *ctx = test_main_ctx();
    static Counter c;
    c = Counter();
    c.bh = aio_bh_new(ctx, count_cb, &c);
    yavo_bh_schedule(c.bh);
    YavoThread t;
    yavo_thread_create(
        &t, "deleter",
        [](void *) -> void * {
            yavo_bh_delete(c.bh);
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    aio_poll(ctx, false);
    EXPECT_EQ(c.calls, 0);
}

TEST(AioTest, OneshotRunsOnceAndIsFreed)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    aio_bh_schedule_oneshot(ctx, count_cb, &c);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(c.calls, 1);
}

// A bottom half that polls its own context first finishes the outer batch
// (in order), then its own newer batch.
struct NestState {
    AioContext *ctx;
    std::vector<std::string> order;
    YAVOBH *a, *b, *c, *inner;
};

struct GuardProbe {
    MemReentrancyGuard *guard;
    bool engaged_inside = false;
};

void guard_probe_cb(void *opaque)
{
    GuardProbe *p = static_cast<GuardProbe *>(opaque);
    p->engaged_inside = p->guard->engaged_in_io;
}

// A guarded bottom half runs with the guard engaged and restores its
// previous value; running while the device is already in I/O is traced.
TEST(AioTest, ReentrancyGuardIsEngagedAndReentryTraced)
{
    char dir[] = "/tmp/yavo-aio-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trace.log";
    ASSERT_TRUE(yavo_set_log_filename(path.c_str(), &error_abort));
    int old_mask = yavo_loglevel;
    yavo_set_log(old_mask | LOG_TRACE, &error_abort);
    trace_event_set_state_dynamic(&_TRACE_reentrant_aio_EVENT, true);

    AioContext *ctx = test_main_ctx();
    MemReentrancyGuard guard = {false};
    GuardProbe probe = {&guard};
    YAVOBH *bh = aio_bh_new_full(ctx, guard_probe_cb, &probe, "guarded", &guard);

    yavo_bh_schedule(bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_TRUE(probe.engaged_inside);
    EXPECT_FALSE(guard.engaged_in_io);

    guard.engaged_in_io = true;  // the device is inside an I/O callback
    probe.engaged_inside = false;
    yavo_bh_schedule(bh);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_TRUE(probe.engaged_inside);
    EXPECT_TRUE(guard.engaged_in_io);

    trace_event_set_state_dynamic(&_TRACE_reentrant_aio_EVENT, false);
    yavo_set_log(old_mask, &error_abort);
    yavo_set_log_filename(nullptr, &error_abort);
    yavo_bh_delete(bh);
    test_drain(ctx);

    char *data = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &data, nullptr, nullptr));
    std::string text(data);
    g_free(data);
    unlink(path.c_str());
    rmdir(dir);
    // Only the second run was a re-entry.
    EXPECT_EQ(text.find("reentrant_aio ctx "), 0u) << text;
    EXPECT_NE(text.find(" name guarded\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("reentrant_aio", 1), std::string::npos) << text;
}

TEST(AioTest, NestedPollFinishesOuterBatchFirst)
{
    static NestState s;
    s = NestState();
    s.ctx = test_main_ctx();
    s.inner = aio_bh_new_full(
        s.ctx, [](void *) { s.order.push_back("inner"); }, nullptr, "inner", nullptr);
    s.a = aio_bh_new_full(
        s.ctx, [](void *) { s.order.push_back("a"); }, nullptr, "a", nullptr);
    s.c = aio_bh_new_full(
        s.ctx, [](void *) { s.order.push_back("c"); }, nullptr, "c", nullptr);
    s.b = aio_bh_new_full(
        s.ctx,
        [](void *) {
            s.order.push_back("b");
            yavo_bh_schedule(s.inner);
            EXPECT_TRUE(aio_poll(s.ctx, false));
            s.order.push_back("b-done");
        },
        nullptr, "b", nullptr);
    // Within a batch the newest runs first: c, b, a.
    yavo_bh_schedule(s.a);
    yavo_bh_schedule(s.b);
    yavo_bh_schedule(s.c);
    EXPECT_TRUE(aio_poll(s.ctx, false));
    EXPECT_EQ(s.order, (std::vector<std::string>{"c", "b", "a", "inner", "b-done"}));
    for (YAVOBH *bh : {s.a, s.b, s.c, s.inner}) {
        yavo_bh_delete(bh);
    }
    test_drain(s.ctx);
}

TEST(AioTest, BlockingPollWokenByScheduleFromAnotherThread)
{
    AioContext *ctx = test_main_ctx();
    static Counter c;
    c = Counter();
    c.bh = aio_bh_new(ctx, count_cb, &c);
    YavoThread t;
    yavo_thread_create(
        &t, "scheduler",
        [](void *) -> void * {
            usleep(20000);
            yavo_bh_schedule(c.bh);
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    // No timers, no ready work: only the notification can end this wait.
    while (c.calls == 0) {
        aio_poll(ctx, true);
    }
    yavo_thread_join(&t);
    EXPECT_EQ(c.calls, 1);
    yavo_bh_delete(c.bh);
    test_drain(ctx);
}

// Many wake-ups racing with the start of blocking waits: none may be lost
// (a lost one hangs this test).
TEST(AioTest, NoLostWakeupsUnderRacingSchedules)
{
    AioContext *ctx = test_main_ctx();
    static std::atomic<int> consumed;
    static YAVOBH *bh;
    consumed = 0;
    bh = aio_bh_new_full(ctx, [](void *) { consumed++; }, nullptr, "race", nullptr);
    YavoThread t;
    yavo_thread_create(
        &t, "racer",
        [](void *) -> void * {
            for (int i = 0; i < 2000; i++) {
                yavo_bh_schedule(bh);
                while (consumed.load() <= i) {
                    // Wait for the loop to run it before the next round.
                }
            }
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    while (consumed.load() < 2000) {
        aio_poll(ctx, true);
    }
    yavo_thread_join(&t);
    yavo_bh_delete(bh);
    test_drain(ctx);
}

// Calls aio_notify on CTX from another thread and waits for that thread,
// so the notification is complete before the caller's next wait starts.
void notify_from_other_thread(AioContext *ctx)
{
    YavoThread t;
    yavo_thread_create(
        &t, "notifier",
        [](void *opaque) -> void * {
            aio_notify(static_cast<AioContext *>(opaque));
            return nullptr;
        },
        ctx, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
}

// A notification that arrives while nobody waits (between two polls) finds
// notify_me at zero and leaves the event clear: the next blocking poll must
// still return instead of sleeping. A lost notification hangs this test.
TEST(AioTest, NotifyBetweenWaitsEndsTheNextBlockingPoll)
{
    AioContext *ctx = test_main_ctx();
    test_drain(ctx);
    // A blocking poll accepts every earlier notification.
    aio_bh_schedule_oneshot_full(ctx, [](void *) {}, nullptr, "settle");
    EXPECT_TRUE(aio_poll(ctx, true));
    ASSERT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));

    notify_from_other_thread(ctx);
    ASSERT_EQ(__atomic_load_n(&ctx->notify_me, __ATOMIC_SEQ_CST), 0u);
    // Nothing is ready and no timer is armed: only the flag ends the wait,
    // and a bare notification is no progress.
    EXPECT_FALSE(aio_poll(ctx, true));
    EXPECT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));
}

// The same when GLib drives the context (the main loop): a notification
// from before the source was prepared ends the next wait; it is accepted
// there, so the loop does not keep spinning on it.
TEST(AioTest, NotifyBetweenWaitsEndsTheNextMainLoopWait)
{
    AioContext *ctx = test_main_ctx();
    AioContext *ioh = iohandler_get_aio_context();
    // Settle both sources: a wait that checks them accepts their
    // notifications and leaves notify_me at zero.
    for (int i = 0; i < 4 && (__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST) ||
                              __atomic_load_n(&ioh->notified, __ATOMIC_SEQ_CST) ||
                              __atomic_load_n(&ctx->notify_me, __ATOMIC_SEQ_CST));
         i++) {
        main_loop_wait(true);
    }
    ASSERT_EQ(__atomic_load_n(&ctx->notify_me, __ATOMIC_SEQ_CST), 0u);
    ASSERT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));
    ASSERT_FALSE(__atomic_load_n(&ioh->notified, __ATOMIC_SEQ_CST));

    notify_from_other_thread(ctx);
    main_loop_wait(false);  // a lost notification hangs here
    EXPECT_FALSE(__atomic_load_n(&ctx->notified, __ATOMIC_SEQ_CST));
}

TEST(AioTest, FinalizingWithScheduledBottomHalfAborts)
{
    test_main_ctx();
    EXPECT_DEATH(
        {
            AioContext *other = aio_context_new(&error_abort);
            YAVOBH *bh = aio_bh_new_full(other, [](void *) {}, nullptr, "forgotten", nullptr);
            yavo_bh_schedule(bh);
            aio_context_unref(other);
        },
        "BH 'forgotten' leaked, aborting");
}

struct PipeState {
    int fds[2];
    int reads = 0;
    int writes = 0;
};

TEST(AioTest, FdHandlersDispatchAndRemove)
{
    AioContext *ctx = test_main_ctx();
    static PipeState p;
    p = PipeState();
    ASSERT_EQ(pipe(p.fds), 0);
    aio_set_fd_handler(
        ctx, p.fds[0],
        [](void *opaque) {
            PipeState *ps = static_cast<PipeState *>(opaque);
            char buf[16];
            if (read(ps->fds[0], buf, sizeof(buf)) > 0) {
                ps->reads++;
            }
        },
        nullptr, nullptr, nullptr, &p);
    EXPECT_FALSE(aio_poll(ctx, false));
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(p.reads, 1);

    // Writable end: a write handler fires at once.
    aio_set_fd_handler(
        ctx, p.fds[1], nullptr,
        [](void *opaque) { static_cast<PipeState *>(opaque)->writes++; }, nullptr, nullptr, &p);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_GE(p.writes, 1);

    aio_set_fd_handler(ctx, p.fds[0], nullptr, nullptr, nullptr, nullptr, nullptr);
    aio_set_fd_handler(ctx, p.fds[1], nullptr, nullptr, nullptr, nullptr, nullptr);
    // Removing an unknown descriptor changes nothing.
    aio_set_fd_handler(ctx, 12345, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(write(p.fds[1], "y", 1), 1);
    int before = p.reads;
    aio_poll(ctx, false);
    EXPECT_EQ(p.reads, before);
    close(p.fds[0]);
    close(p.fds[1]);
}

TEST(AioTest, HandlerRemovingItselfDuringDispatch)
{
    AioContext *ctx = test_main_ctx();
    static PipeState p;
    static AioContext *sctx;
    sctx = ctx;
    p = PipeState();
    ASSERT_EQ(pipe(p.fds), 0);
    aio_set_fd_handler(
        ctx, p.fds[0],
        [](void *opaque) {
            PipeState *ps = static_cast<PipeState *>(opaque);
            ps->reads++;
            aio_set_fd_handler(sctx, ps->fds[0], nullptr, nullptr, nullptr, nullptr, nullptr);
        },
        nullptr, nullptr, nullptr, &p);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(p.reads, 1);
    close(p.fds[0]);
    close(p.fds[1]);
}

TEST(AioTest, EventNotifierHandler)
{
    AioContext *ctx = test_main_ctx();
    static int notified;
    notified = 0;
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    aio_set_event_notifier(
        ctx, &e,
        [](EventNotifier *n) {
            if (event_notifier_test_and_clear(n)) {
                notified++;
            }
        },
        nullptr, nullptr);
    EXPECT_FALSE(aio_poll(ctx, false));
    event_notifier_set(&e);
    event_notifier_set(&e);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(event_notifier_test_and_clear(&e));
    aio_set_event_notifier(ctx, &e, nullptr, nullptr, nullptr);
    event_notifier_cleanup(&e);
}

TEST(AioTest, ContextTimerEndsBlockingPoll)
{
    AioContext *ctx = test_main_ctx();
    static int fired;
    fired = 0;
    YAVOTimer t;
    aio_timer_init(ctx, &t, YAVO_CLOCK_REALTIME, SCALE_MS, [](void *) { fired++; }, nullptr);
    timer_mod(&t, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + 5);
    int64_t timeout = aio_compute_timeout(ctx);
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, 5000000);
    while (!fired) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer_pending(&t));
    timer_deinit(&t);
}

TEST(AioTest, BottomHalfInIOThreadRunsThere)
{
    static TestIOThread io;
    io.start();
    static std::atomic<int> ran_in;
    ran_in = 0;
    aio_bh_schedule_oneshot_full(
        io.ctx, [](void *) { ran_in = yavo_get_thread_id(); }, nullptr, "probe");
    while (ran_in.load() == 0) {
        usleep(1000);
    }
    EXPECT_EQ(ran_in.load(), io.tid);
    EXPECT_NE(ran_in.load(), yavo_get_thread_id());
    io.stop();
}

TEST(AioTest, ThreadPoolParamsValidated)
{
    AioContext *ctx = test_main_ctx();
    struct {
        int64_t min, max;
        bool ok;
    } cases[] = {{0, 64, true}, {2, 2, true}, {3, 2, false}, {-1, 4, false}, {0, 0, false},
                 {0, (int64_t)INT32_MAX + 1, false}};
    for (const auto &c : cases) {
        Error *err = nullptr;
        aio_context_set_thread_pool_params(ctx, c.min, c.max, &err);
        EXPECT_EQ(err == nullptr, c.ok) << c.min << " " << c.max;
        if (err) {
            EXPECT_STREQ(error_get_pretty(err), "bad thread-pool-min/thread-pool-max values");
            error_free(err);
        }
    }
    EXPECT_EQ(ctx->thread_pool_min, 2);
    EXPECT_EQ(ctx->thread_pool_max, 2);
    aio_context_set_thread_pool_params(ctx, 0, 64, &error_abort);

    Error *err = nullptr;
    aio_context_set_poll_params(ctx, 0, 0, 0, &err);
    EXPECT_EQ(err, nullptr);
    aio_context_set_poll_params(ctx, 1000, 0, 0, &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

TEST(AioTest, PollFromForeignThreadAborts)
{
    static TestIOThread io;
    io.start();
    EXPECT_DEATH(aio_poll(io.ctx, false), "aio_context_in_home_thread");
    io.stop();
}

TEST(AioTest, MainLoopWaitRunsBottomHalvesAndTimers)
{
    AioContext *ctx = test_main_ctx();
    Counter c;
    c.bh = aio_bh_new(ctx, count_cb, &c);
    yavo_bh_schedule(c.bh);
    main_loop_wait(false);
    EXPECT_EQ(c.calls, 1);

    static int fired;
    fired = 0;
    YAVOTimer t;
    timer_init_ms(&t, YAVO_CLOCK_REALTIME, [](void *) { fired++; }, nullptr);
    timer_mod(&t, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + 2);
    while (!fired) {
        main_loop_wait(false);
    }
    timer_deinit(&t);
    // Non-blocking with nothing ready returns at once.
    main_loop_wait(true);
    yavo_bh_delete(c.bh);
    main_loop_wait(true);
}

TEST(AioTest, PollNotifierBoundsTheWait)
{
    test_main_ctx();
    static int calls[3];
    calls[0] = calls[1] = calls[2] = 0;
    Notifier n;
    n.notify = [](Notifier *, void *data) {
        MainLoopPollInfo *info = static_cast<MainLoopPollInfo *>(data);
        calls[info->state]++;
        if (info->state == MAIN_LOOP_POLL_FILL) {
            info->timeout = 5;  // nothing else would end this wait
        }
    };
    main_loop_poll_add_notifier(&n);
    main_loop_wait(false);
    main_loop_poll_remove_notifier(&n);
    EXPECT_EQ(calls[MAIN_LOOP_POLL_FILL], 1);
    EXPECT_EQ(calls[MAIN_LOOP_POLL_OK], 1);
}

TEST(AioTest, MainLoopPollingCallbackAndWaitObjects)
{
    test_main_ctx();
    static int polls;
    polls = 0;
    PollingFunc *cb = [](void *) -> int {
        polls++;
        return 1;
    };
    EXPECT_EQ(yavo_add_polling_cb(cb, nullptr), 0);
    main_loop_wait(false);  // returns at once: the callback reports work
    EXPECT_EQ(polls, 1);
    yavo_del_polling_cb(cb, nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    static int signalled;
    signalled = 0;
    WaitObjectFunc *wcb = [](void *) { signalled++; };
    EXPECT_EQ(yavo_add_wait_object(fds[0], wcb, nullptr), 0);
    EXPECT_EQ(yavo_add_wait_object(fds[0], wcb, nullptr), -1);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    main_loop_wait(false);
    EXPECT_EQ(signalled, 1);
    yavo_del_wait_object(12345, nullptr, nullptr);  // unknown: no change
    yavo_del_wait_object(fds[0], nullptr, nullptr);
    main_loop_wait(true);
    EXPECT_EQ(signalled, 1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
