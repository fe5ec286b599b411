// Tests of threads, locks, events and the counter with lock.

#include <gtest/gtest.h>

#include <atomic>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "util/bql.h"
#include "util/notify.h"
#include "util/thread.h"

namespace {

// Carries the mutex into the thread and the trylock result back out. It lives on the test's stack
// and has no lock of its own, so result is read only after yavo_thread_join.
struct TrylockArgs {
    YavoMutex *mutex;
    int result;
};

void *trylock_thread(void *opaque)
{
    TrylockArgs *args = static_cast<TrylockArgs *>(opaque);
    args->result = yavo_mutex_trylock(args->mutex);
    // A result of 0 means this thread now owns the mutex. It has to release it here, before
    // exiting, or the test could not destroy it.
    if (args->result == 0) {
        yavo_mutex_unlock(args->mutex);
    }
    return nullptr;
}

TEST(ThreadTest, MutexTrylockHeldElsewhereIsBusy)
{
    YavoMutex mutex;
    yavo_mutex_init(&mutex);
    yavo_mutex_lock(&mutex);
    // 99 is neither 0 nor -EBUSY, so a thread that failed to store a result would fail the check
    // below.
    TrylockArgs args = {&mutex, 99};
    YavoThread t;
    yavo_thread_create(&t, "trylock", trylock_thread, &args, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    EXPECT_EQ(args.result, -EBUSY);
    yavo_mutex_unlock(&mutex);

    // The same args are reused with result still at -EBUSY from the first round, so a 0 afterwards
    // must come from this second thread.
    yavo_thread_create(&t, "trylock", trylock_thread, &args, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    EXPECT_EQ(args.result, 0);
    yavo_mutex_destroy(&mutex);
}

TEST(ThreadTest, RecMutexReentersAndTrylockFromOtherThreadFails)
{
    // Static because the thread body is a lambda without captures, the kind that converts to a
    // plain function pointer. Such a lambda can name statics but not locals.
    static YavoRecMutex mutex;
    yavo_rec_mutex_init(&mutex);
    yavo_rec_mutex_lock(&mutex);
    EXPECT_EQ(yavo_rec_mutex_trylock(&mutex), 0);
    static int other;
    YavoThread t;
    yavo_thread_create(
        &t, "rec",
        [](void *) -> void * {
            other = yavo_rec_mutex_trylock(&mutex);
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    // A busy recursive mutex gives 1 here, not the -EBUSY of the plain mutex. The static starts at
    // 0, the success value, so 1 proves the thread stored it.
    EXPECT_EQ(other, 1);
    // Two unlocks pair with the lock and the successful trylock above; after one the mutex would
    // still be held.
    yavo_rec_mutex_unlock(&mutex);
    yavo_rec_mutex_unlock(&mutex);
    yavo_rec_mutex_destroy(&mutex);
}

TEST(ThreadTest, CondTimedwaitTimesOutAndWakes)
{
    YavoMutex mutex;
    YavoCond cond;
    yavo_mutex_init(&mutex);
    yavo_cond_init(&cond);
    yavo_mutex_lock(&mutex);
    // False means the time ran out. The wait hands the mutex back locked even then, hence the
    // unlock that follows.
    EXPECT_FALSE(yavo_cond_timedwait(&cond, &mutex, 1));
    yavo_mutex_unlock(&mutex);

    struct Shared {
        YavoMutex *mutex;
        YavoCond *cond;
        bool flag;
    } shared = {&mutex, &cond, false};
    YavoThread t;
    yavo_thread_create(
        &t, "signal",
        [](void *opaque) -> void * {
            Shared *s = static_cast<Shared *>(opaque);
            // The flag changes under the mutex, so the waiter cannot test it, find it false and
            // then miss the broadcast before it starts waiting.
            yavo_mutex_lock(s->mutex);
            s->flag = true;
            yavo_cond_broadcast(s->cond);
            yavo_mutex_unlock(s->mutex);
            return nullptr;
        },
        &shared, YAVO_THREAD_JOINABLE);
    yavo_mutex_lock(&mutex);
    // Testing the flag first covers a signal sent before this thread got the lock, when no further
    // broadcast would come. Looping covers spurious wakeups, and the flag test in the assertion
    // accepts a timeout that coincides with the signal.
    while (!shared.flag) {
        // Generous limit: a loaded machine may be slow to schedule.
        ASSERT_TRUE(yavo_cond_timedwait(&cond, &mutex, 60000) || shared.flag);
    }
    yavo_mutex_unlock(&mutex);
    yavo_thread_join(&t);
    yavo_cond_destroy(&cond);
    yavo_mutex_destroy(&mutex);
}

TEST(ThreadTest, SemaphoreTimedwaitZeroOnUnsignalled)
{
    YavoSemaphore sem;
    yavo_sem_init(&sem, 0);
    EXPECT_EQ(yavo_sem_timedwait(&sem, 0), -1);
    EXPECT_EQ(yavo_sem_timedwait(&sem, 5), -1);
    // Posts add up: the count goes to 2, the timed wait takes it to 1 and the plain wait to 0, so
    // the last poll fails again. If the second post were lost, yavo_sem_wait would block forever.
    yavo_sem_post(&sem);
    yavo_sem_post(&sem);
    EXPECT_EQ(yavo_sem_timedwait(&sem, 0), 0);
    yavo_sem_wait(&sem);
    EXPECT_EQ(yavo_sem_timedwait(&sem, 0), -1);
    yavo_sem_destroy(&sem);
}

TEST(ThreadTest, EventStates)
{
    YavoEvent ev;
    yavo_event_init(&ev, true);
    // In value, 0 stands for set and 1 for not set.
    EXPECT_EQ(ev.value, 0);
    yavo_event_wait(&ev);  // set: returns at once
    yavo_event_reset(&ev);
    EXPECT_EQ(ev.value, 1);
    yavo_event_set(&ev);
    EXPECT_EQ(ev.value, 0);
    yavo_event_wait(&ev);
    // Reset with a waiter leaves it at -1.
    ev.value = -1;
    yavo_event_reset(&ev);
    EXPECT_EQ(ev.value, -1);
    // The -1 was written by hand and no thread is blocked, so this set has nobody to wake.
    yavo_event_set(&ev);
    yavo_event_destroy(&ev);
}

TEST(ThreadTest, EventWakesWaiters)
{
    static YavoEvent ev;
    static std::atomic<int> woken;
    woken = 0;
    yavo_event_init(&ev, false);
    YavoThread threads[4];
    for (auto &t : threads) {
        yavo_thread_create(
            &t, "waiter",
            [](void *) -> void * {
                yavo_event_wait(&ev);
                woken++;
                return nullptr;
            },
            nullptr, YAVO_THREAD_JOINABLE);
    }
    // Some threads may not have reached the wait yet. Nothing resets the event, so late ones pass
    // straight through and all four finish.
    yavo_event_set(&ev);
    for (auto &t : threads) {
        yavo_thread_join(&t);
    }
    EXPECT_EQ(woken.load(), 4);
    yavo_event_destroy(&ev);
}

TEST(ThreadTest, LockcntDecIfLock)
{
    YavoLockCnt lc;
    yavo_lockcnt_init(&lc);
    yavo_lockcnt_inc(&lc);
    yavo_lockcnt_inc(&lc);
    EXPECT_EQ(yavo_lockcnt_count(&lc), 2u);
    // Count 2: no change.
    EXPECT_FALSE(yavo_lockcnt_dec_if_lock(&lc));
    // The raw word keeps the count in steps of 4 above two low bits of lock state: count 2
    // unlocked is 8, count 1 unlocked is 4, and count 0 locked is 1.
    EXPECT_EQ(lc.count, 8u);
    yavo_lockcnt_dec(&lc);
    // Count 1, lock free: count 0, locked.
    EXPECT_TRUE(yavo_lockcnt_dec_if_lock(&lc));
    EXPECT_EQ(lc.count, 1u);
    // Goes from 1 (count 0, locked) to 4 (count 1, unlocked) in a single call.
    yavo_lockcnt_inc_and_unlock(&lc);
    EXPECT_EQ(lc.count, 4u);
    // From count 1, dec_and_lock takes the lock.
    EXPECT_TRUE(yavo_lockcnt_dec_and_lock(&lc));
    EXPECT_EQ(lc.count, 1u);
    yavo_lockcnt_unlock(&lc);
    EXPECT_EQ(lc.count, 0u);
    yavo_lockcnt_destroy(&lc);
}

TEST(ThreadTest, LockcntIncWaitsForUnlockOnlyAtZero)
{
    static YavoLockCnt lc;
    static std::atomic<bool> incremented;
    yavo_lockcnt_init(&lc);

    // Count 1 and locked: an increment does not wait.
    yavo_lockcnt_inc(&lc);
    yavo_lockcnt_lock(&lc);
    yavo_lockcnt_inc(&lc);
    EXPECT_EQ(yavo_lockcnt_count(&lc), 2u);
    // Both decrements run while the lock is held, taking the count from 2 to 0 without releasing
    // it.
    yavo_lockcnt_dec(&lc);
    yavo_lockcnt_dec(&lc);
    // Count 0 and locked: an increment waits until unlock.
    incremented = false;
    YavoThread t;
    yavo_thread_create(
        &t, "inc",
        [](void *) -> void * {
            yavo_lockcnt_inc(&lc);
            incremented = true;
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    // Samples for at least 20 ms; the flag is set after the increment returns, so it must stay
    // false while the lock is held.
    for (int i = 0; i < 20; i++) {
        usleep(1000);
        EXPECT_FALSE(incremented.load());
    }
    // Must come before the join, since the thread cannot finish its increment until the lock is
    // released.
    yavo_lockcnt_unlock(&lc);
    yavo_thread_join(&t);
    EXPECT_TRUE(incremented.load());
    EXPECT_EQ(yavo_lockcnt_count(&lc), 1u);
    // The two low bits are clear, so no lock or waiter state is left behind.
    EXPECT_EQ(lc.count & 3u, 0u);
}

TEST(ThreadTest, LockcntStress)
{
    // Walkers count in and out while writers take the lock; a writer must
    // never see a walker inside.
    static YavoLockCnt lc;
    static std::atomic<int> inside;
    static std::atomic<bool> violated;
    yavo_lockcnt_init(&lc);
    inside = 0;
    violated = false;
    YavoThread threads[4];
    for (int i = 0; i < 4; i++) {
        yavo_thread_create(
            &threads[i], "lockcnt",
            [](void *opaque) -> void * {
                // The pointer serves just as a role flag: odd indexes pass &lc and write, even
                // ones pass null and walk, giving two of each.
                bool writer = opaque != nullptr;
                for (int n = 0; n < 20000; n++) {
                    if (writer) {
                        yavo_lockcnt_lock(&lc);
                        // A nonzero count is allowed, as walkers already counted may overlap the
                        // lock. With count 0, new walkers have to wait for the unlock, so inside
                        // must be 0 too.
                        if (yavo_lockcnt_count(&lc) == 0 && inside.load() != 0) {
                            violated = true;
                        }
                        yavo_lockcnt_unlock(&lc);
                    } else {
                        yavo_lockcnt_inc(&lc);
                        // inside changes strictly between inc and dec, so it is nonzero only while
                        // the count is as well. Moving either step outside that pair would report
                        // false violations.
                        inside++;
                        inside--;
                        yavo_lockcnt_dec(&lc);
                    }
                }
                return nullptr;
            },
            i % 2 ? &lc : nullptr, YAVO_THREAD_JOINABLE);
    }
    for (auto &t : threads) {
        yavo_thread_join(&t);
    }
    EXPECT_FALSE(violated.load());
    EXPECT_EQ(lc.count, 0u);
}

TEST(ThreadTest, JoinReturnsResultAndDetachedReturnsNull)
{
    YavoThread t;
    static int value = 42;
    yavo_thread_create(
        &t, "result", [](void *arg) -> void * { return arg; }, &value, YAVO_THREAD_JOINABLE);
    // Let it exit first: join of an exited thread still gives its result.
    usleep(10000);
    EXPECT_EQ(yavo_thread_join(&t), &value);

    yavo_thread_create(
        &t, "exit",
        [](void *arg) -> void * {
            // No return statement follows because this call does not come back; its argument
            // becomes the join result.
            yavo_thread_exit(arg);
        },
        &value, YAVO_THREAD_JOINABLE);
    EXPECT_EQ(yavo_thread_join(&t), &value);

    // Static and not destroyed, because a detached thread cannot be joined and may still be inside
    // yavo_event_set when the test returns.
    static YavoEvent done;
    yavo_event_init(&done, false);
    yavo_thread_create(
        &t, "detached",
        [](void *) -> void * {
            yavo_event_set(&done);
            return nullptr;
        },
        nullptr, YAVO_THREAD_DETACHED);
    EXPECT_EQ(yavo_thread_join(&t), nullptr);
    yavo_event_wait(&done);
}

TEST(ThreadTest, NamesAndSelf)
{
    EXPECT_STREQ(yavo_thread_get_name(), "main");
    static char name[64];
    static bool is_self;
    static YavoThread handle;
    yavo_thread_create(
        &handle, "a-rather-long-worker-thread-name",
        [](void *) -> void * {
            // Copies the name before the rename below, so the later comparison has the original
            // text to check against.
            snprintf(name, sizeof(name), "%s", yavo_thread_get_name());
            // Cached: a later change is not seen.
            yavo_thread_set_name("other");
            YavoThread self;
            yavo_thread_get_self(&self);
            is_self = yavo_thread_is_self(&self) && strcmp(yavo_thread_get_name(), name) == 0;
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    EXPECT_FALSE(yavo_thread_is_self(&handle));
    yavo_thread_join(&handle);
    // At 32 characters the name exceeds the 15 that Linux keeps for a thread, so the full text
    // must come from the library's own copy.
    EXPECT_STREQ(name, "a-rather-long-worker-thread-name");
    EXPECT_TRUE(is_self);
    EXPECT_EQ(yavo_thread_set_affinity(nullptr, nullptr, 0), -ENOSYS);
}

TEST(ThreadTest, ExitNotifiersRunInThread)
{
    static int calls;
    calls = 0;
    YavoThread t;
    yavo_thread_create(
        &t, "atexit",
        [](void *) -> void * {
            // Thread-local storage keeps the notifiers alive after the lambda returns, which is
            // when they are run; plain locals would be gone by then.
            static thread_local Notifier n1, n2;
            n1.notify = [](Notifier *, void *) { calls += 1; };
            n2.notify = [](Notifier *, void *) { calls += 10; };
            yavo_thread_atexit_add(&n1);
            yavo_thread_atexit_add(&n2);
            yavo_thread_atexit_remove(&n2);
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    // The weights show which notifier ran: 1 is n1 alone, 10 would be n2 alone and 11 both. The
    // join makes the plain int readable here.
    EXPECT_EQ(calls, 1);
}

TEST(ThreadTest, BqlFlagFollowsTheLock)
{
    EXPECT_FALSE(bql_locked());
    bql_lock();
    EXPECT_TRUE(bql_locked());
    YavoCond cond;
    yavo_cond_init(&cond);
    EXPECT_FALSE(yavo_cond_timedwait(&cond, &bql, 1));
    // The wait releases and retakes the lock internally, and the flag has to be true again once it
    // returns.
    EXPECT_TRUE(bql_locked());
    bql_unlock();
    EXPECT_FALSE(bql_locked());
    // Locks through the generic mutex call, not bql_lock, to show that the flag follows the mutex
    // itself.
    EXPECT_EQ(yavo_mutex_trylock(&bql), 0);
    EXPECT_TRUE(bql_locked());
    bql_unlock();
    yavo_cond_destroy(&cond);
}

TEST(ThreadTest, LockableReleasesAndRetakes)
{
    YavoMutex mutex;
    yavo_mutex_init(&mutex);
    YavoLockable lockable = yavo_make_lockable(&mutex);
    yavo_lockable_lock(&lockable);
    // Calls pthread directly on the inner lock, which reports a positive EBUSY where the wrapper
    // returns -EBUSY. The failure shows that the lockable locked this very mutex.
    EXPECT_EQ(pthread_mutex_trylock(&mutex.lock), EBUSY);
    yavo_lockable_unlock(&lockable);
    {
        YavoMutexGuard guard(&mutex);
        EXPECT_EQ(pthread_mutex_trylock(&mutex.lock), EBUSY);
    }
    // Succeeds only if the guard released the mutex at the end of its block. It also takes the
    // lock, so an unlock must precede the destroy.
    EXPECT_EQ(yavo_mutex_trylock(&mutex), 0);
    yavo_mutex_unlock(&mutex);
    yavo_mutex_destroy(&mutex);
}

}  // namespace
