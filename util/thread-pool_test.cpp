// Tests of the worker pools: completion in the submitting context,
// coroutine submission, cancellation and the general pool.

#include <gtest/gtest.h>

#include <atomic>
#include <errno.h>
#include <unistd.h>

#include <vector>

#include "util/coroutine.h"
#include "util/loop_test_helpers.h"
#include "util/thread-pool.h"

namespace {

// Drives the thread pool through an event-loop context and checks on which thread the work and its
// completion run. A test submits a Job whose worker function records its thread; the completion
// callback then stores the result and raises a flag last, while the test polls until a flag or
// counter shows the end. Blocker jobs pin a single worker so that later requests stay queued,
// which makes cancellation and completion order repeatable. Tests that change the context's pool
// limits set the maximum to 64 again at their end.
struct Job {
    int input = 0;
    std::atomic<int> worker_tid{0};
    int completed_tid = 0;
    // None of the tests expects this value, so a result that is never stored fails the comparison.
    int result = 12345;
    bool completed = false;

    // The atomic member rules out assigning a fresh Job, so the fields are set one by one. Static
    // jobs need this: a completed flag left over from a repeated run would end the next poll at
    // once.
    void reset(int in)
    {
        input = in;
        worker_tid = 0;
        completed_tid = 0;
        result = 12345;
        completed = false;
    }
};

int square(void *opaque)
{
    Job *job = static_cast<Job *>(opaque);
    job->worker_tid = yavo_get_thread_id();
    return job->input * job->input;
}

void job_done(void *opaque, int ret)
{
    Job *job = static_cast<Job *>(opaque);
    job->completed_tid = yavo_get_thread_id();
    job->result = ret;
    // Stored last with release order: a thread that reads true with an acquire load also sees
    // completed_tid and result.
    __atomic_store_n(&job->completed, true, __ATOMIC_RELEASE);
}

TEST(ThreadPoolTest, CompletesInSubmittingContext)
{
    AioContext *ctx = test_main_ctx();
    Job jobs[8];
    for (int i = 0; i < 8; i++) {
        jobs[i].input = i + 1;
        // The pool gets pointers into the array, so jobs has to outlive all eight requests.
        thread_pool_submit_aio(square, &jobs[i], job_done, &jobs[i]);
    }
    ASSERT_TRUE(test_poll_until(ctx, [&] {
        for (auto &j : jobs) {
            if (!j.completed) {
                return false;
            }
        }
        return true;
    }));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(jobs[i].result, (i + 1) * (i + 1));
        EXPECT_EQ(jobs[i].completed_tid, yavo_get_thread_id());
        EXPECT_NE(jobs[i].worker_tid.load(), yavo_get_thread_id());
    }
}

TEST(ThreadPoolTest, SubmitCoReturnsResult)
{
    AioContext *ctx = test_main_ctx();
    // The coroutine body is a captureless lambda, so it can reach these variables only if they are
    // static.
    static Job job;
    job.input = 7;
    static int co_result;
    static bool done;
    done = false;
    Coroutine *co = yavo_coroutine_create(
        [](void *) {
            co_result = thread_pool_submit_co(square, &job);
            done = true;
        },
        nullptr);
    yavo_coroutine_enter(co);
    ASSERT_TRUE(test_poll_until(ctx, [&] { return done; }));
    EXPECT_EQ(co_result, 49);
}

// started tells the test that a worker is inside the job, release lets it go on, and ran shows
// that it got past the event.
struct Blocker {
    YavoEvent release;
    std::atomic<bool> started{false};
    bool ran = false;
};

int blocking_job(void *opaque)
{
    Blocker *b = static_cast<Blocker *>(opaque);
    b->started = true;
    yavo_event_wait(&b->release);
    b->ran = true;
    return 5;
}

TEST(ThreadPoolTest, CancelQueuedCompletesWithECanceledActiveUnaffected)
{
    AioContext *ctx = test_main_ctx();
    // One worker: the second request waits in the queue.
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    Blocker first, second;
    yavo_event_init(&first.release, false);
    // Already set, so the second job would not block the worker if it ran by mistake; ran would
    // then reveal it.
    yavo_event_init(&second.release, true);
    Job r1, r2;
    BlockAIOCB *a1 = thread_pool_submit_aio(blocking_job, &first, job_done, &r1);
    // The first job must occupy the one worker before the second is submitted; otherwise the first
    // could still be queued when it is cancelled.
    ASSERT_TRUE(test_poll_until(ctx, [&] { return first.started.load(); }));
    BlockAIOCB *a2 = thread_pool_submit_aio(blocking_job, &second, job_done, &r2);

    a2->aiocb_info->cancel_async(a2);  // queued: cancelled
    a1->aiocb_info->cancel_async(a1);  // active: no effect
    ASSERT_TRUE(test_poll_until(ctx, [&] { return r2.completed; }));
    EXPECT_EQ(r2.result, -ECANCELED);
    EXPECT_FALSE(second.ran);
    // The first job still waits on its event, so it cannot have completed yet.
    EXPECT_FALSE(r1.completed);

    yavo_event_set(&first.release);
    ASSERT_TRUE(test_poll_until(ctx, [&] { return r1.completed; }));
    EXPECT_EQ(r1.result, 5);
    EXPECT_TRUE(first.ran);
    aio_context_set_thread_pool_params(ctx, 0, 64, &error_abort);
}

// A completion callback that polls the context still sees other requests
// complete.
TEST(ThreadPoolTest, CallbackPollingSeesOtherCompletions)
{
    AioContext *ctx = test_main_ctx();
    static Job other;
    static bool outer_saw_other;
    outer_saw_other = false;
    other.reset(3);
    struct Outer {
        static void done(void *opaque, int ret)
        {
            // The opaque pointer is the context here, not a Job, so first.result keeps its
            // starting value.
            AioContext *c = static_cast<AioContext *>(opaque);
            // Polls from inside a completion callback; it yields true only if the other request's
            // completion is delivered during this nested poll.
            outer_saw_other = test_poll_until(c, [] { return other.completed; });
        }
    };
    Job first;
    first.input = 2;
    thread_pool_submit_aio(square, &first, Outer::done, ctx);
    thread_pool_submit_aio(square, &other, job_done, &other);
    ASSERT_TRUE(test_poll_until(ctx, [&] { return other.completed; }));
    // Let the first callback finish if it has not been called yet.
    test_poll_until(ctx, [&] { return outer_saw_other; }, 10);
    EXPECT_TRUE(outer_saw_other);
    EXPECT_EQ(other.result, 9);
}

// Requests of one worker, from callbacks and from coroutines mixed, complete
// in the order the worker finished them, however many finished before the
// context ran; many coroutines waiting on a small pool all get their result.
TEST(ThreadPoolTest, BatchesCompleteInOrderMixingCallbacksAndCoroutines)
{
    AioContext *ctx = test_main_ctx();
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    static std::vector<int> order;
    order.clear();
    Blocker first;
    yavo_event_init(&first.release, false);
    Job held;
    thread_pool_submit_aio(blocking_job, &first, job_done, &held);
    ASSERT_TRUE(test_poll_until(ctx, [&] { return first.started.load(); }));
    struct Step {
        Job job;
        bool co;
    };
    static Step steps[6];
    for (int i = 0; i < 6; i++) {
        steps[i].job.reset(i);
        // Requests 0, 2 and 4 complete through callbacks, 1, 3 and 5 through coroutines.
        steps[i].co = i % 2;
        if (steps[i].co) {
            Coroutine *co = yavo_coroutine_create(
                [](void *opaque) {
                    Step *st = static_cast<Step *>(opaque);
                    st->job.result = thread_pool_submit_co(square, &st->job);
                    // Needs no lock: callbacks and resumed coroutines both run on the thread that
                    // polls the context.
                    order.push_back(st->job.input);
                },
                &steps[i]);
            yavo_coroutine_enter(co);
        } else {
            thread_pool_submit_aio(
                square, &steps[i].job,
                [](void *opaque, int ret) {
                    Step *st = static_cast<Step *>(opaque);
                    st->job.result = ret;
                    order.push_back(st->job.input);
                },
                &steps[i]);
        }
    }
    // All queued behind the held request: released, they finish one after
    // another on the one worker.
    yavo_event_set(&first.release);
    // The held request is waited for too, because its Job and Blocker are locals of this test.
    ASSERT_TRUE(test_poll_until(ctx, [&] { return order.size() == 6 && held.completed; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(steps[i].job.result, i * i);
    }

    // With four workers at most, most of the 100 coroutines have to wait their turn. Their
    // finishing order is not fixed, so results are stored by input, not by arrival.
    aio_context_set_thread_pool_params(ctx, 0, 4, &error_abort);
    static int results[100];
    static int finished;
    finished = 0;
    static Job inputs[100];
    for (int i = 0; i < 100; i++) {
        inputs[i].reset(i);
        results[i] = -1;
        yavo_coroutine_enter(yavo_coroutine_create(
            [](void *opaque) {
                Job *j = static_cast<Job *>(opaque);
                results[j->input] = thread_pool_submit_co(square, j);
                finished++;
            },
            &inputs[i]));
    }
    ASSERT_TRUE(test_poll_until(ctx, [&] { return finished == 100; }));
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(results[i], i * i);
    }
    aio_context_set_thread_pool_params(ctx, 0, 64, &error_abort);
}

TEST(ThreadPoolTest, IOThreadPoolCompletesInIOThread)
{
    static TestIOThread io;
    io.start();
    static Job job;
    job.reset(4);
    // Submitting from a callback scheduled in io.ctx makes the I/O thread the submitter, so that
    // thread must also run job_done.
    aio_bh_schedule_oneshot_full(
        io.ctx,
        [](void *) { thread_pool_submit_aio(square, &job, job_done, &job); },
        nullptr, "submit");
    // This thread does not poll io.ctx; it just watches the flag, and the acquire load pairs with
    // the release store in job_done.
    while (!__atomic_load_n(&job.completed, __ATOMIC_ACQUIRE)) {
        usleep(1000);
    }
    EXPECT_EQ(job.result, 16);
    EXPECT_EQ(job.completed_tid, io.tid);
    io.stop();  // frees the pool with the context
}

TEST(ThreadPoolTest, GeneralPoolRunsAllAndWaits)
{
    ThreadPool *pool = thread_pool_new();
    thread_pool_wait(pool);  // no tasks: returns at once
    static std::atomic<int> ran;
    static std::atomic<int> destroyed;
    ran = 0;
    destroyed = 0;
    for (int i = 0; i < 10; i++) {
        thread_pool_submit_immediate(
            pool,
            [](gpointer) -> gpointer {
                ran++;
                return nullptr;
            },
            nullptr, [](gpointer) { destroyed++; });
    }
    // Must return only after the destroy callback of each task has run as well, which the second
    // count checks.
    thread_pool_wait(pool);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(destroyed.load(), 10);
    EXPECT_TRUE(thread_pool_set_max_threads(pool, 2));
    thread_pool_free(pool);
}

}  // namespace
