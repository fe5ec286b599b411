// Helpers shared by the event-loop tests: the main context (bound to the
// test thread) and an I/O thread running its own context.
#pragma once

#include <atomic>

#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"

// Initialised once per process, whichever test file asks first.
inline AioContext *test_main_ctx(void)
{
    if (!yavo_get_aio_context()) {
        yavo_init_main_loop(&error_abort);
    }
    return yavo_get_aio_context();
}

// Runs every ready piece of work of a context without blocking.
static inline void test_drain(AioContext *ctx)
{
    while (aio_poll(ctx, false)) {
    }
}

// Polls ctx (blocking) until cond() holds; the deadline only guards against
// hangs on a loaded machine.
template <typename Cond>
static inline bool test_poll_until(AioContext *ctx, Cond cond, int seconds = 60)
{
    int64_t deadline = yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + (int64_t)seconds * 1000000000LL;
    YAVOTimer guard;
    aio_timer_init(ctx, &guard, YAVO_CLOCK_REALTIME, SCALE_NS, [](void *) {}, nullptr);
    while (!cond()) {
        if (yavo_clock_get_ns(YAVO_CLOCK_REALTIME) > deadline) {
            timer_del(&guard);
            timer_deinit(&guard);
            return false;
        }
        // Never sleep longer than 100 ms without re-checking the deadline.
        timer_mod_ns(&guard, yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + 100000000LL);
        aio_poll(ctx, true);
    }
    timer_del(&guard);
    timer_deinit(&guard);
    return true;
}

// A thread owning its own AioContext and polling it until stopped.
struct TestIOThread {
    YavoThread thread;
    AioContext *ctx = nullptr;
    std::atomic<bool> stopping{false};
    YavoEvent started;
    int tid = 0;

    static void *run(void *opaque)
    {
        TestIOThread *io = static_cast<TestIOThread *>(opaque);
        io->ctx = aio_context_new(&error_abort);
        yavo_set_current_aio_context(io->ctx);
        io->tid = yavo_get_thread_id();
        yavo_event_set(&io->started);
        while (!io->stopping.load()) {
            aio_poll(io->ctx, true);
        }
        // Finish what is still queued before the context goes.
        while (aio_poll(io->ctx, false)) {
        }
        return nullptr;
    }

    void start()
    {
        // Tests keep one static instance: it may be started again.
        stopping = false;
        yavo_event_init(&started, false);
        yavo_thread_create(&thread, "iothread", run, this, YAVO_THREAD_JOINABLE);
        yavo_event_wait(&started);
    }

    void stop()
    {
        aio_bh_schedule_oneshot_full(
            ctx, [](void *opaque) { static_cast<TestIOThread *>(opaque)->stopping = true; },
            this, "stop");
        yavo_thread_join(&thread);
        aio_context_unref(ctx);
        yavo_event_destroy(&started);
    }
};
