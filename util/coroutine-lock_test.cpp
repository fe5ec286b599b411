// Tests of coroutine queues, mutexes, reader-writer locks, sleeps, shared
// resources and time limits.

#include <gtest/gtest.h>

#include <errno.h>
#include <string>
#include <vector>

#include "util/coroutine-int.h"
#include "util/coroutine.h"
#include "util/loop_test_helpers.h"

namespace {

// Checks the coroutine primitives by starting small coroutines from the test body and looking at
// what they have done once they yield or end. Entering a coroutine runs it until its first yield
// before control returns, so waiters can be lined up in a known order and checked while still
// blocked. Entry points are plain function pointers, so the lambdas cannot capture and share state
// through statics or the opaque argument. This log records the order in which coroutines get
// through, and a test that reads it clears it first.
static std::vector<std::string> events;

// Passed by pointer to a coroutine that reads it again after waking, so it must outlive the wait.
struct Waiter {
    CoQueue *queue;
    std::string name;
    int flags;
};

void queue_waiter(void *opaque)
{
    Waiter *w = static_cast<Waiter *>(opaque);
    yavo_co_queue_wait_impl(w->queue, nullptr, w->flags);
    events.push_back(w->name);
}

TEST(CoQueueTest, FrontFlagWakesFirst)
{
    AioContext *ctx = test_main_ctx();
    events.clear();
    CoQueue q;
    // An empty queue's tail pointer points into the queue itself, so q must not be moved or copied
    // after this.
    yavo_co_queue_init(&q);
    EXPECT_TRUE(yavo_co_queue_empty(&q));
    Waiter a = {&q, "a", 0}, b = {&q, "b", 0}, c = {&q, "c", CO_QUEUE_WAIT_FRONT};
    for (Waiter *w : {&a, &b, &c}) {
        yavo_coroutine_enter(yavo_coroutine_create(queue_waiter, w));
    }
    EXPECT_FALSE(yavo_co_queue_empty(&q));
    EXPECT_TRUE(yavo_co_queue_next(&q));
    // The queue is c, a, b here: c went in at the head although it arrived last.
    EXPECT_EQ(events, std::vector<std::string>{"c"});
    yavo_co_queue_restart_all(&q);
    EXPECT_EQ(events, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_FALSE(yavo_co_queue_next(&q));
    test_drain(ctx);
}

// Coroutines in two threads increment a counter under a CoMutex, yielding
// while they hold it; no increment may be lost.
struct MutexShared {
    CoMutex mutex;
    // Deliberately not atomic: only the mutex keeps the workers in two threads from overwriting
    // each other's increments.
    int counter = 0;
    std::atomic<int> done{0};
};
static MutexShared *ms;
static const int kRounds = 2000;

void mutex_worker(void *)
{
    for (int i = 0; i < kRounds; i++) {
        yavo_co_mutex_lock(&ms->mutex);
        // The value is read before the possible yield and written back after it, so a mutex that
        // let a second worker in meanwhile would lose increments.
        int v = ms->counter;
        // True for i = 0, 7, ..., 1995, which is 286 of the 2000 rounds.
        if (i % 7 == 0) {
            // Let the other coroutine of this context contend.
            aio_co_schedule(yavo_get_current_aio_context(), yavo_coroutine_self());
            // The coroutine has to be scheduled before it yields, since nothing else would enter
            // it again while the others wait for its mutex.
            yavo_coroutine_yield();
        }
        ms->counter = v + 1;
        yavo_co_mutex_unlock(&ms->mutex);
    }
    // Comes after the worker's last use of the mutex and counter, so a count of 4 means they are
    // final.
    ms->done++;
}

TEST(CoMutexTest, ContendedAcrossThreadsLosesNothing)
{
    AioContext *ctx = test_main_ctx();
    MutexShared shared;
    ms = &shared;
    yavo_co_mutex_init(&shared.mutex);
    static TestIOThread io;
    io.start();
    // Two coroutines in the I/O thread, two here.
    for (int i = 0; i < 2; i++) {
        // The I/O thread's workers are scheduled so that they run in that thread; entering them
        // here would run them in this one.
        aio_co_schedule(io.ctx, yavo_coroutine_create(mutex_worker, nullptr));
        yavo_coroutine_enter(yavo_coroutine_create(mutex_worker, nullptr));
    }
    ASSERT_TRUE(test_poll_until(ctx, [&] { return shared.done.load() == 4; }, 120));
    io.stop();
    // 4 workers times 2000 rounds gives 8000.
    EXPECT_EQ(shared.counter, 4 * kRounds);
    EXPECT_EQ(shared.mutex.locked, 0u);
}

TEST(CoMutexTest, UnlockHandsToFirstPusher)
{
    AioContext *ctx = test_main_ctx();
    events.clear();
    // Static because the captureless lambdas below must reach it.
    static CoMutex m;
    yavo_co_mutex_init(&m);
    static Coroutine *holder;
    holder = yavo_coroutine_create(
        [](void *) {
            yavo_co_mutex_lock(&m);
            yavo_coroutine_yield();
            events.push_back("holder-unlock");
            yavo_co_mutex_unlock(&m);
        },
        nullptr);
    yavo_coroutine_enter(holder);
    EXPECT_EQ(holder->locks_held, 1u);  // held across its yield
    auto locker = [](void *opaque) {
        yavo_co_mutex_lock(&m);
        events.push_back(static_cast<const char *>(opaque));
        yavo_co_mutex_unlock(&m);
    };
    yavo_coroutine_enter(yavo_coroutine_create(locker, (void *)"first"));
    yavo_coroutine_enter(yavo_coroutine_create(locker, (void *)"second"));
    // The holder counts 1 and each queued locker adds 1. The push list now holds second, first;
    // unlocking reverses it into arrival order, so first is woken and its own unlock then wakes
    // second.
    EXPECT_EQ(m.locked, 3u);
    yavo_coroutine_enter(holder);
    test_drain(ctx);
    EXPECT_EQ(events, (std::vector<std::string>{"holder-unlock", "first", "second"}));
    EXPECT_EQ(m.locked, 0u);
}

// The entry function returns with locks_held at 1, which must abort with a message naming that
// field.
TEST(CoMutexTest, EndingWhileHoldingAborts)
{
    test_main_ctx();
    EXPECT_DEATH(
        {
            static CoMutex m;
            yavo_co_mutex_init(&m);
            yavo_coroutine_enter(
                yavo_coroutine_create([](void *) { yavo_co_mutex_lock(&m); }, nullptr));
        },
        "locks_held");
}

struct RwState {
    CoRwlock lock;
};
static RwState rw;

// r1 makes owners 1, so the writer queues a ticket. r2 could share with r1 but queues as well
// because a ticket is waiting, which keeps a stream of readers from starving the writer. When r1
// unlocks, owners goes 1, 0, then -1 for the writer before it even runs.
TEST(CoRwlockTest, ReaderQueuesBehindWaitingWriter)
{
    AioContext *ctx = test_main_ctx();
    events.clear();
    yavo_co_rwlock_init(&rw.lock);
    static Coroutine *reader1;
    reader1 = yavo_coroutine_create(
        [](void *) {
            yavo_co_rwlock_rdlock(&rw.lock);
            events.push_back("r1");
            yavo_coroutine_yield();
            yavo_co_rwlock_unlock(&rw.lock);
            events.push_back("r1-unlock");
        },
        nullptr);
    yavo_coroutine_enter(reader1);
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            yavo_co_rwlock_wrlock(&rw.lock);
            events.push_back("w");
            yavo_co_rwlock_unlock(&rw.lock);
        },
        nullptr));
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            yavo_co_rwlock_rdlock(&rw.lock);
            events.push_back("r2");
            yavo_co_rwlock_unlock(&rw.lock);
        },
        nullptr));
    // The writer waits for r1, and r2 waits behind the writer.
    EXPECT_EQ(events, std::vector<std::string>{"r1"});
    yavo_coroutine_enter(reader1);
    test_drain(ctx);
    EXPECT_EQ(events, (std::vector<std::string>{"r1", "r1-unlock", "w", "r2"}));
    EXPECT_EQ(rw.lock.owners, 0);
}

// The owner count goes 1, -1, 1, 0. Upgrade and downgrade leave locks_held alone, so the one
// unlock balances the one rdlock. Had upgrade yielded, nothing would resume the coroutine and ok
// would stay false.
TEST(CoRwlockTest, UpgradeOnlyReaderAndDowngrade)
{
    test_main_ctx();
    yavo_co_rwlock_init(&rw.lock);
    static bool ok;
    ok = false;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            yavo_co_rwlock_rdlock(&rw.lock);
            yavo_co_rwlock_upgrade(&rw.lock);  // only reader: no yield
            bool upgraded = rw.lock.owners == -1;
            yavo_co_rwlock_downgrade(&rw.lock);
            bool downgraded = rw.lock.owners == 1;
            yavo_co_rwlock_unlock(&rw.lock);
            ok = upgraded && downgraded && rw.lock.owners == 0;
        },
        nullptr));
    EXPECT_TRUE(ok);
}

// A wake that arrives first must be remembered, otherwise the sleep would yield with nobody left
// to wake it and returned would stay false. The record must also be back to null afterwards.
TEST(CoSleepTest, WakeBeforeSleepReturnsAtOnce)
{
    test_main_ctx();
    static bool returned;
    returned = false;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            CoSleepRecord w = {nullptr};
            yavo_co_sleep_wake(&w);
            yavo_co_sleep(&w);
            returned = w.to_wake == nullptr;
        },
        nullptr));
    EXPECT_TRUE(returned);
}

TEST(CoSleepTest, TimedSleepEndsAndWakeEndsEarly)
{
    AioContext *ctx = test_main_ctx();
    static bool slept;
    slept = false;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            yavo_co_sleep_ns(YAVO_CLOCK_REALTIME, 2000000);
            slept = true;
        },
        nullptr));
    EXPECT_FALSE(slept);
    ASSERT_TRUE(test_poll_until(ctx, [] { return slept; }));

    static CoSleepRecord w;
    static bool woken;
    woken = false;
    w.to_wake = nullptr;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            // One hour, far longer than the test waits, so only the explicit wake can end this
            // sleep. The LL suffixes matter because 3.6e12 does not fit in a 32-bit int.
            yavo_co_sleep_ns_wakeable(&w, YAVO_CLOCK_REALTIME, 3600LL * 1000000000LL);
            woken = true;
        },
        nullptr));
    EXPECT_FALSE(woken);
    yavo_co_sleep_wake(&w);
    ASSERT_TRUE(test_poll_until(ctx, [] { return woken; }));
}

TEST(SharedResourceTest, WaitsUntilEnoughReturned)
{
    AioContext *ctx = test_main_ctx();
    static SharedResource *s;
    s = shres_create(4);
    static int got_all;
    got_all = 0;
    // Leaves 1 of 4 units, so the next request for 4 has to wait. A different coroutine returns
    // these 3 later.
    yavo_coroutine_enter(yavo_coroutine_create([](void *) { co_get_from_shres(s, 3); }, nullptr));
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            co_get_from_shres(s, 4);  // exactly the total: waits for all
            got_all = 1;
            co_put_to_shres(s, 4);
        },
        nullptr));
    EXPECT_EQ(got_all, 0);
    yavo_coroutine_enter(yavo_coroutine_create([](void *) { co_put_to_shres(s, 3); }, nullptr));
    test_drain(ctx);
    EXPECT_EQ(got_all, 1);
    shres_destroy(s);
}

// A request for 3 out of 2 could never be met, so it must abort instead of waiting forever.
TEST(SharedResourceTest, MoreThanTotalAborts)
{
    test_main_ctx();
    EXPECT_DEATH(
        {
            static SharedResource *s = shres_create(2);
            yavo_coroutine_enter(
                yavo_coroutine_create([](void *) { co_get_from_shres(s, 3); }, nullptr));
        },
        "n <= s->total");
}

TEST(CoTimeoutTest, FinishesInTimeOrTimesOutWithCleanup)
{
    AioContext *ctx = test_main_ctx();
    static int result;
    static bool done;
    static int cleaned;
    static Coroutine *stuck;
    result = 1;
    done = false;
    cleaned = 0;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            result = yavo_co_timeout([](void *) {}, nullptr, 1000000000, nullptr);
            done = true;
        },
        nullptr));
    ASSERT_TRUE(test_poll_until(ctx, [] { return done; }));
    EXPECT_EQ(result, 0);

    // The first half left this true, and the poll below would otherwise pass at once.
    done = false;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *) {
            result = yavo_co_timeout(
                [](void *) {
                    // Saved so that the test can resume the entry function after its caller has
                    // already given up on it.
                    stuck = yavo_coroutine_self();
                    yavo_coroutine_yield();  // until the test lets it go
                },
                nullptr, 2000000, [](void *) { cleaned++; });
            done = true;
        },
        nullptr));
    ASSERT_TRUE(test_poll_until(ctx, [] { return done; }));
    EXPECT_EQ(result, -ETIMEDOUT);
    // Timing out does not stop the entry function: it is still suspended, so cleanup must wait
    // until it returns. Data it uses therefore has to live until cleanup runs, not just until the
    // timeout is reported.
    EXPECT_EQ(cleaned, 0);
    yavo_coroutine_enter(stuck);
    EXPECT_EQ(cleaned, 1);
}

}  // namespace
