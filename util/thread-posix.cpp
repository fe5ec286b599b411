// Threads, locks and events over pthreads and futexes.

#include "util/thread.h"

#include <assert.h>
#include <errno.h>
#include <linux/futex.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "util/bql.h"
#include "util/cutils.h"
#include "util/notify.h"

// ---------------------------------------------------------------------------
// Futex helpers: sleep while a 32-bit word holds a value, wake sleepers.

static inline void futex_wait(void *addr, int32_t val)
{
    // Success only means a wake-up, so callers look at the word again. After EINTR the call is
    // repeated with the same value; the kernel compares again, so a change made meanwhile shows up
    // as EAGAIN.
    while (syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0) < 0) {
        if (errno == EAGAIN) {  // the word no longer holds the value
            return;
        }
        if (errno != EINTR) {
            yavo_thread_error_exit(errno, "futex_wait");
        }
    }
}

static inline void futex_wake(void *addr, int count)
{
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Takes the error as an argument because pthread functions return it, while semaphore and futex
// callers pass errno.
void yavo_thread_error_exit(int err, const char *function)
{
    fprintf(stderr, "yavo: %s: %s\n", function, strerror(err));
    abort();
}

// ---------------------------------------------------------------------------
// Entry points

YavoMutexLockFunc yavo_mutex_lock_func = yavo_mutex_lock_impl;
YavoMutexTrylockFunc yavo_mutex_trylock_func = yavo_mutex_trylock_impl;
// A separate pointer with the same starting function, so it can be swapped without touching
// yavo_mutex_lock_func.
YavoMutexLockFunc bql_mutex_lock_func = yavo_mutex_lock_impl;
YavoRecMutexLockFunc yavo_rec_mutex_lock_func = yavo_rec_mutex_lock_impl;
YavoRecMutexTrylockFunc yavo_rec_mutex_trylock_func = yavo_rec_mutex_trylock_impl;
YavoCondWaitFunc yavo_cond_wait_func = yavo_cond_wait_impl;
YavoCondTimedWaitFunc yavo_cond_timedwait_func = yavo_cond_timedwait_impl;

// ---------------------------------------------------------------------------
// Mutexes

void yavo_mutex_init(YavoMutex *mutex)
{
    int err = pthread_mutex_init(&mutex->lock, nullptr);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
    // Raised after the pthread call has succeeded; the other mutex operations assert it.
    mutex->initialized = true;
}

// A pthread mutex of kind TYPE; FUNC names the caller in the message of
// a failure.
static void mutex_init_of_type(pthread_mutex_t *lock, int type, const char *func)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    int err = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err) {
        yavo_thread_error_exit(err, func);
    }
}

void yavo_mutex_init_adaptive(YavoMutex *mutex)
{
    mutex_init_of_type(&mutex->lock, PTHREAD_MUTEX_ADAPTIVE_NP, __func__);
    mutex->initialized = true;
}

// The mutex must not be held. The cleared flag makes a later lock or a second destroy trip an
// assert.
void yavo_mutex_destroy(YavoMutex *mutex)
{
    assert(mutex->initialized);
    mutex->initialized = false;
    pthread_mutex_destroy(&mutex->lock);
}

// The file and line serve the entry-point signature and are not used here. For the BQL, the status
// turns true only once the lock is really held.
void yavo_mutex_lock_impl(YavoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    int err = pthread_mutex_lock(&mutex->lock);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
    if (mutex_is_bql(mutex)) {
        bql_update_status(true);
    }
}

int yavo_mutex_trylock_impl(YavoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    // Any failure, not just a busy lock, is reported as -EBUSY, and the BQL status stays as it
    // was.
    if (pthread_mutex_trylock(&mutex->lock) != 0) {
        return -EBUSY;
    }
    if (mutex_is_bql(mutex)) {
        bql_update_status(true);
    }
    return 0;
}

void yavo_mutex_unlock_impl(YavoMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    // Cleared while the lock is still held, so the status never claims a lock that has already
    // been given up.
    if (mutex_is_bql(mutex)) {
        bql_update_status(false);
    }
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
}

void yavo_rec_mutex_init(YavoRecMutex *mutex)
{
    mutex_init_of_type(&mutex->lock, PTHREAD_MUTEX_RECURSIVE, __func__);
    mutex->initialized = true;
}

void yavo_rec_mutex_destroy(YavoRecMutex *mutex)
{
    assert(mutex->initialized);
    mutex->initialized = false;
    pthread_mutex_destroy(&mutex->lock);
}

// The owner may lock again without blocking and must unlock once per lock before another thread
// can take it.
void yavo_rec_mutex_lock_impl(YavoRecMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    int err = pthread_mutex_lock(&mutex->lock);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
}

// Failure is 1 here, not the -EBUSY of yavo_mutex_trylock_impl, so test for nonzero.
int yavo_rec_mutex_trylock_impl(YavoRecMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    return pthread_mutex_trylock(&mutex->lock) == 0 ? 0 : 1;
}

void yavo_rec_mutex_unlock_impl(YavoRecMutex *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
}

// Takes a void pointer to fit YavoLockableOp. It uses the replaceable entry, so a swapped-in lock
// function sees these locks too, with the file and line of this wrapper.
void yavo_lockable_mutex_lock(void *mutex)
{
    YAVO_LOCK_ENTRY(yavo_mutex_lock_func)(static_cast<YavoMutex *>(mutex), __FILE__, __LINE__);
}

void yavo_lockable_mutex_unlock(void *mutex)
{
    yavo_mutex_unlock_impl(static_cast<YavoMutex *>(mutex), __FILE__, __LINE__);
}

void yavo_lockable_rec_mutex_lock(void *mutex)
{
    YAVO_LOCK_ENTRY(yavo_rec_mutex_lock_func)(static_cast<YavoRecMutex *>(mutex), __FILE__, __LINE__);
}

void yavo_lockable_rec_mutex_unlock(void *mutex)
{
    yavo_rec_mutex_unlock_impl(static_cast<YavoRecMutex *>(mutex), __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Condition variables

void yavo_cond_init(YavoCond *cond)
{
    memset(cond, 0, sizeof(*cond));
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock in deadline_after_ms; on the default realtime clock those deadlines
    // would mean nothing.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int err = pthread_cond_init(&cond->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
    cond->initialized = true;
}

void yavo_cond_destroy(YavoCond *cond)
{
    assert(cond->initialized);
    cond->initialized = false;
    pthread_cond_destroy(&cond->cond);
}

void yavo_cond_signal(YavoCond *cond)
{
    assert(cond->initialized);
    pthread_cond_signal(&cond->cond);
}

void yavo_cond_broadcast(YavoCond *cond)
{
    assert(cond->initialized);
    pthread_cond_broadcast(&cond->cond);
}

// The mutex must be held on entry. It is released during the sleep and held again on return, so
// the BQL status goes false and then true around the wait. Wake-ups can be spurious: callers
// recheck their condition in a loop.
void yavo_cond_wait_impl(YavoCond *cond, YavoMutex *mutex, const char *file, int line)
{
    assert(cond->initialized);
    assert(mutex->initialized);
    bool is_bql = mutex_is_bql(mutex);
    if (is_bql) {
        bql_update_status(false);
    }
    int err = pthread_cond_wait(&cond->cond, &mutex->lock);
    if (err) {
        yavo_thread_error_exit(err, __func__);
    }
    if (is_bql) {
        bql_update_status(true);
    }
}

// Turns a relative time, not negative, into an absolute deadline. Both nanosecond parts are below
// one second, so one carry is enough. At 10 s and 700000000 ns, 1500 ms gives 11 s and 1200000000
// ns, which becomes 12 s and 200000000 ns.
static void deadline_after_ms(struct timespec *ts, int64_t ms)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (ms % 1000) * 1000000;
    if (ts->tv_nsec >= 1000000000) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000;
    }
}

bool yavo_cond_timedwait_impl(YavoCond *cond, YavoMutex *mutex, int ms, const char *file,
                              int line)
{
    assert(cond->initialized);
    assert(mutex->initialized);
    struct timespec ts;
    // A negative time counts as 0; passed on, it could make tv_nsec negative, which the wait
    // rejects as invalid.
    deadline_after_ms(&ts, ms < 0 ? 0 : ms);
    bool is_bql = mutex_is_bql(mutex);
    if (is_bql) {
        bql_update_status(false);
    }
    int err = pthread_cond_timedwait(&cond->cond, &mutex->lock, &ts);
    // The mutex is held again after a time-out too, so the status is restored before the error is
    // examined.
    if (is_bql) {
        bql_update_status(true);
    }
    if (err && err != ETIMEDOUT) {
        yavo_thread_error_exit(err, "yavo_cond_timedwait_impl");
    }
    return err != ETIMEDOUT;
}

// ---------------------------------------------------------------------------
// Semaphores

void yavo_sem_init(YavoSemaphore *sem, int init)
{
    if (sem_init(&sem->sem, 0, init) < 0) {
        yavo_thread_error_exit(errno, __func__);
    }
    sem->initialized = true;
}

void yavo_sem_destroy(YavoSemaphore *sem)
{
    assert(sem->initialized);
    sem->initialized = false;
    sem_destroy(&sem->sem);
}

void yavo_sem_post(YavoSemaphore *sem)
{
    assert(sem->initialized);
    if (sem_post(&sem->sem) < 0) {
        yavo_thread_error_exit(errno, __func__);
    }
}

void yavo_sem_wait(YavoSemaphore *sem)
{
    assert(sem->initialized);
    // A signal handler can interrupt the wait without a unit being taken, so EINTR tries again.
    while (sem_wait(&sem->sem) < 0) {
        if (errno != EINTR) {
            yavo_thread_error_exit(errno, "yavo_sem_wait");
        }
    }
}

int yavo_sem_timedwait(YavoSemaphore *sem, int ms)
{
    assert(sem->initialized);
    // Zero or less means do not wait: take a unit if one is there, otherwise report a time-out.
    if (ms <= 0) {
        while (sem_trywait(&sem->sem) < 0) {
            if (errno == EAGAIN) {
                return -1;
            }
            if (errno != EINTR) {
                yavo_thread_error_exit(errno, "yavo_sem_timedwait");
            }
        }
        return 0;
    }
    struct timespec ts;
    deadline_after_ms(&ts, ms);
    // The deadline is absolute, so a retry after EINTR does not lengthen the total wait.
    while (sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &ts) < 0) {
        if (errno == ETIMEDOUT) {
            return -1;
        }
        if (errno != EINTR) {
            yavo_thread_error_exit(errno, "yavo_sem_timedwait");
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Events

#define EV_SET 0
// The numbers matter: OR with 1 turns 0 into 1 and leaves 1 and -1 unchanged. That is how
// yavo_event_reset clears a set event without losing the mark of a waiter.
#define EV_FREE 1
#define EV_BUSY (-1)

void yavo_event_init(YavoEvent *ev, bool init)
{
    ev->value = init ? EV_SET : EV_FREE;
    ev->initialized = true;
}

void yavo_event_destroy(YavoEvent *ev)
{
    assert(ev->initialized);
    ev->initialized = false;
}

void yavo_event_set(YavoEvent *ev)
{
    assert(ev->initialized);
    // Orders the caller's earlier writes before the load, even when the event is already set and
    // nothing is stored.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&ev->value, __ATOMIC_SEQ_CST) != EV_SET) {
        // Only an old value of -1 means that someone may sleep, so other cases skip the system
        // call. All sleepers are woken, since the event stays set until it is reset.
        if (__atomic_exchange_n(&ev->value, EV_SET, __ATOMIC_SEQ_CST) == EV_BUSY) {
            futex_wake(&ev->value, INT_MAX);
        }
    }
}

void yavo_event_reset(YavoEvent *ev)
{
    assert(ev->initialized);
    __atomic_fetch_or(&ev->value, EV_FREE, __ATOMIC_SEQ_CST);
}

// Does not consume the event: other waiters pass too until a reset. A waiter turns 1 into -1
// before it sleeps, so that yavo_event_set knows it has to wake someone.
void yavo_event_wait(YavoEvent *ev)
{
    assert(ev->initialized);
    for (;;) {
        int32_t value = __atomic_load_n(&ev->value, __ATOMIC_SEQ_CST);
        if (value == EV_SET) {
            return;
        }
        if (value == EV_FREE) {
            int32_t expected = EV_FREE;
            if (!__atomic_compare_exchange_n(&ev->value, &expected, EV_BUSY, false,
                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                // A failed exchange leaves the current value in expected. If it is -1, another
                // waiter has already made the mark and this one can go to sleep.
                if (expected == EV_SET) {
                    return;
                }
            }
        }
        // If the event was set since the check, the word is no longer -1 and the call returns at
        // once, so no wake-up is lost.
        futex_wait(&ev->value, EV_BUSY);
    }
}

// ---------------------------------------------------------------------------
// Counter with lock

#define LOCKCNT_STATE_MASK 3u
#define LOCKCNT_STATE_FREE 0u
#define LOCKCNT_STATE_LOCKED 1u
#define LOCKCNT_STATE_WAITING 2u
// The count sits above the two state bits: word 9 is count 2 and locked, word 10 is count 2 with
// possible waiters.
#define LOCKCNT_COUNT_STEP 4u

// On failure the current word is written to *expected; the retry loops use it instead of loading
// again.
static inline bool lockcnt_cas(uint32_t *word, uint32_t *expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// If the lock is free, try to swap *val for new_if_free. Otherwise wait
// until it becomes free. True when the swap happened; false with *val
// reloaded when the caller should look again.
static bool yavo_lockcnt_cmpxchg_or_wait(YavoLockCnt *lockcnt, uint32_t *val,
                                         uint32_t new_if_free, bool *waited)
{
    if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
        if (lockcnt_cas(&lockcnt->count, val, new_if_free)) {
            return true;
        }
        // The word changed but the lock is still free. new_if_free was computed from the old word,
        // so the caller has to compute it again.
        if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
            return false;
        }
    }
    while ((*val & LOCKCNT_STATE_MASK) != LOCKCNT_STATE_FREE) {
        if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_LOCKED) {
            uint32_t expected = *val;
            // The mark must be in place before sleeping, because a release wakes someone only when
            // it finds the waiting state. Word 9 becomes 10, with the count unchanged.
            uint32_t desired = expected - LOCKCNT_STATE_LOCKED + LOCKCNT_STATE_WAITING;
            if (!lockcnt_cas(&lockcnt->count, &expected, desired)) {
                *val = expected;
                if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
                    return false;
                }
                // Still held, but the count or the state changed: go round with the new word.
                continue;
            }
            *val = desired;
        }
        if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_WAITING) {
            *waited = true;
            // The futex compares the whole word, so a changed count also ends the wait. The reload
            // decides whether to sleep again.
            futex_wait(&lockcnt->count, (int32_t)*val);
            *val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
            if ((*val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
                return false;
            }
        } else if ((*val & LOCKCNT_STATE_MASK) != LOCKCNT_STATE_LOCKED) {
            abort();  // state 3 never occurs
        }
    }
    return false;
}

// Wakes one thread only. That thread must either take the lock in the waiting state, so that its
// own release wakes the next, or pass the wake-up on.
static void lockcnt_wake(YavoLockCnt *lockcnt)
{
    futex_wake(&lockcnt->count, 1);
}

void yavo_lockcnt_init(YavoLockCnt *lockcnt)
{
    lockcnt->count = 0;
}

void yavo_lockcnt_destroy(YavoLockCnt *lockcnt)
{
}

// Shifts out the state bits, so word 14 gives 3. Other threads may change the count right after.
unsigned yavo_lockcnt_count(YavoLockCnt *lockcnt)
{
    return __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST) >> 2;
}

// The lock only holds back the step from 0 to 1. A nonzero count rises even while the lock is
// held, and the state bits are carried along: 6 becomes 10. At count 0 the caller waits until the
// lock is free.
void yavo_lockcnt_inc(YavoLockCnt *lockcnt)
{
    uint32_t val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
    bool waited = false;
    for (;;) {
        if (val >= LOCKCNT_COUNT_STEP) {
            if (lockcnt_cas(&lockcnt->count, &val, val + LOCKCNT_COUNT_STEP)) {
                break;
            }
        } else {
            // The fast path is (0, unlocked) -> (1, unlocked).
            if (yavo_lockcnt_cmpxchg_or_wait(lockcnt, &val, LOCKCNT_COUNT_STEP, &waited)) {
                break;
            }
        }
    }
    // A waiter that woke us was handed the lock's wake-up: pass it on.
    if (waited) {
        lockcnt_wake(lockcnt);
    }
}

// Never waits or locks, even when the count reaches 0. The count must be at least 1, or the
// subtraction wraps round.
void yavo_lockcnt_dec(YavoLockCnt *lockcnt)
{
    __atomic_fetch_sub(&lockcnt->count, LOCKCNT_COUNT_STEP, __ATOMIC_SEQ_CST);
}

// The count must be at least 1. From 2 up it just drops: 8 becomes 4 and the result is false. The
// last reference needs a free lock, and one exchange turns 4 into 1, so no increment can slip in
// between dropping and locking.
bool yavo_lockcnt_dec_and_lock(YavoLockCnt *lockcnt)
{
    uint32_t val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
    uint32_t locked_state = LOCKCNT_STATE_LOCKED;
    bool waited = false;
    for (;;) {
        if (val >= 2 * LOCKCNT_COUNT_STEP) {
            if (lockcnt_cas(&lockcnt->count, &val, val - LOCKCNT_COUNT_STEP)) {
                break;
            }
        } else {
            // (1, unlocked) -> (0, locked)
            if (yavo_lockcnt_cmpxchg_or_wait(lockcnt, &val, locked_state, &waited)) {
                return true;
            }
            if (waited) {
                // Others may be waiting too: keep the waiting state.
                locked_state = LOCKCNT_STATE_WAITING;
            }
        }
    }
    // This thread used up a release's single wake-up but took no lock, so another sleeper must get
    // it or might sleep on beside a free lock.
    if (waited) {
        lockcnt_wake(lockcnt);
    }
    return false;
}

bool yavo_lockcnt_dec_if_lock(YavoLockCnt *lockcnt)
{
    uint32_t val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
    uint32_t locked_state = LOCKCNT_STATE_LOCKED;
    bool waited = false;
    // The count is checked again after each failed try, so an increment made during the wait ends
    // the loop with the count untouched.
    while (val < 2 * LOCKCNT_COUNT_STEP) {
        if (yavo_lockcnt_cmpxchg_or_wait(lockcnt, &val, locked_state, &waited)) {
            return true;
        }
        if (waited) {
            locked_state = LOCKCNT_STATE_WAITING;
        }
    }
    if (waited) {
        lockcnt_wake(lockcnt);
    }
    return false;
}

// The helper uses the new word only when the state bits are 0, so adding the step sets the state:
// 8 becomes 9. The sum is formed afresh for each try.
void yavo_lockcnt_lock(YavoLockCnt *lockcnt)
{
    uint32_t val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
    uint32_t step = LOCKCNT_STATE_LOCKED;
    bool waited = false;
    // The count is kept; only the state bits change.
    while (!yavo_lockcnt_cmpxchg_or_wait(lockcnt, &val, val + step, &waited)) {
        // The release that woke this thread cleared the waiting mark, though others may still
        // sleep. Taking the lock as waiting makes the next release wake one of them.
        if (waited) {
            step = LOCKCNT_STATE_WAITING;
        }
    }
}

// Changes the count and frees the lock in one exchange. With an add of 4, word 6 becomes 10, and
// masking gives 8: count 2, free. After success val still holds the old word, whose state tells
// whether to wake a sleeper.
static void lockcnt_release(YavoLockCnt *lockcnt, uint32_t add)
{
    uint32_t val = __atomic_load_n(&lockcnt->count, __ATOMIC_SEQ_CST);
    while (!lockcnt_cas(&lockcnt->count, &val, (val + add) & ~LOCKCNT_STATE_MASK)) {
    }
    if ((val & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_WAITING) {
        lockcnt_wake(lockcnt);
    }
}

void yavo_lockcnt_unlock(YavoLockCnt *lockcnt)
{
    lockcnt_release(lockcnt, 0);
}

// One step, so no other thread can see the lock free with the old count.
void yavo_lockcnt_inc_and_unlock(YavoLockCnt *lockcnt)
{
    lockcnt_release(lockcnt, LOCKCNT_COUNT_STEP);
}

// ---------------------------------------------------------------------------
// Threads

struct YavoThreadRecord {
    void *(*start_routine)(void *);
    void *arg;
    int mode;
    // Reached through yavo_thread_data, so each thread adds to its own list.
    NotifierList exit;
    // A private copy, freed by the new thread once it has taken the name.
    char *name;
    bool exited;
    void *ret;
    pthread_mutex_t lock;  // guards exited and ret against a racing join
    pthread_t thread;
};

// Null in the main thread and in others not started by yavo_thread_create; yavo_thread_atexit_add
// and yavo_thread_exit rely on that.
static thread_local YavoThreadRecord *yavo_thread_data;
static thread_local char thread_full_name[64];  // as given to yavo_thread_set_name
static thread_local char thread_name_cache[64];  // what yavo_thread_get_name returns
static thread_local bool thread_name_cached;

static NotifierList main_thread_exit = {};
// Checked under the lock, so the list is initialised and the exit hook registered once, whichever
// thread comes first.
static bool main_thread_exit_registered;
static pthread_mutex_t main_thread_exit_lock = PTHREAD_MUTEX_INITIALIZER;

int yavo_get_thread_id(void)
{
    return (int)syscall(SYS_gettid);
}

void yavo_thread_set_name(const char *name)
{
    snprintf(thread_full_name, sizeof(thread_full_name), "%s", name);
    // The kernel keeps 15 bytes and a terminator; the main thread is the
    // process itself, so its kernel name (the program name) is left alone.
    if (getpid() != yavo_get_thread_id()) {
        char kernel_name[16];
        // pthread_setname_np refuses more than 15 bytes, so a cut copy is passed:
        // "a-very-long-thread-name" becomes "a-very-long-thr".
        snprintf(kernel_name, sizeof(kernel_name), "%s", name);
        pthread_setname_np(pthread_self(), kernel_name);
    }
}

// Prefers the full name, then the kernel's name, then "unnamed"; the main thread skips the
// kernel's. The string lives in thread-local storage, so it must not be used after the calling
// thread ends.
const char *yavo_thread_get_name(void)
{
    if (!thread_name_cached) {
        if (thread_full_name[0]) {
            snprintf(thread_name_cache, sizeof(thread_name_cache), "%s", thread_full_name);
        } else if (getpid() == yavo_get_thread_id() ||
                   pthread_getname_np(pthread_self(), thread_name_cache,
                                      sizeof(thread_name_cache)) != 0 ||
                   !thread_name_cache[0]) {
            snprintf(thread_name_cache, sizeof(thread_name_cache), "unnamed");
        }
        thread_name_cached = true;
    }
    return thread_name_cache;
}

static void run_main_thread_exit(void)
{
    notifier_list_notify(&main_thread_exit, nullptr);
}

void yavo_thread_atexit_add(Notifier *notifier)
{
    if (yavo_thread_data) {
        notifier_list_add(&yavo_thread_data->exit, notifier);
        return;
    }
    pthread_mutex_lock(&main_thread_exit_lock);
    if (!main_thread_exit_registered) {
        notifier_list_init(&main_thread_exit);
        atexit(run_main_thread_exit);
        main_thread_exit_registered = true;
    }
    notifier_list_add(&main_thread_exit, notifier);
    pthread_mutex_unlock(&main_thread_exit_lock);
}

void yavo_thread_atexit_remove(Notifier *notifier)
{
    notifier_remove(notifier);
}


static void free_record(YavoThreadRecord *data)
{
    pthread_mutex_destroy(&data->lock);
    free(data->name);
    free(data);
}

// Notifiers run first, while the record and yavo_thread_data are still valid. A detached thread
// then frees its record; a joinable one leaves the result there for yavo_thread_join, which frees
// it. Threads without a record go straight to pthread_exit.
void yavo_thread_exit(void *retval)
{
    YavoThreadRecord *data = yavo_thread_data;
    if (data) {
        notifier_list_notify(&data->exit, nullptr);
        if (data->mode == YAVO_THREAD_DETACHED) {
            free_record(data);
        } else {
            pthread_mutex_lock(&data->lock);
            data->ret = retval;
            data->exited = true;
            pthread_mutex_unlock(&data->lock);
        }
        yavo_thread_data = nullptr;
    }
    pthread_exit(retval);
}

static void *yavo_thread_start(void *opaque)
{
    YavoThreadRecord *data = static_cast<YavoThreadRecord *>(opaque);
    pthread_mutex_lock(&data->lock);  // wait until the creator has filled the record
    pthread_mutex_unlock(&data->lock);
    if (data->name) {
        yavo_thread_set_name(data->name);
        free(data->name);
        data->name = nullptr;
    }
    // Set before the start routine runs, so notifiers it adds go to this thread's list and not to
    // the process-wide one.
    yavo_thread_data = data;
    void *ret = data->start_routine(data->arg);
    yavo_thread_exit(ret);
}

void yavo_thread_set_helper_policy(void)
{
    // The setting is read once, on the first call, and holds for the whole process.
    static const bool batch = env_switch("ORVIK_HELPER_BATCH", true);
    if (!batch) {
        return;
    }
    // SCHED_BATCH: the same weight as SCHED_OTHER at the same nice value,
    // but a wake-up does not preempt. Best effort: a refusal leaves the
    // thread as it was.
    struct sched_param param = {};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

// The record is filled and its lock taken before the thread starts. The new thread blocks on that
// lock, so the start routine also finds the caller's handle complete. After the unlock a detached
// record may be gone, so nothing here may touch it again.
void yavo_thread_create(YavoThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode)
{
    YavoThreadRecord *data = static_cast<YavoThreadRecord *>(calloc(1, sizeof(*data)));
    if (!data) {
        yavo_thread_error_exit(ENOMEM, "yavo_thread_create");
    }
    pthread_mutex_init(&data->lock, nullptr);
    data->start_routine = start_routine;
    data->arg = arg;
    data->mode = mode;
    data->exited = false;
    // Copied because the caller's string may be gone by the time the thread reads it.
    data->name = name ? strdup(name) : nullptr;
    notifier_list_init(&data->exit);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (mode == YAVO_THREAD_DETACHED) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    pthread_t tid;
    // A detached thread frees its record when it exits, possibly before
    // pthread_create returns: the handle must not keep a pointer to it.
    thread->data = mode == YAVO_THREAD_DETACHED ? nullptr : data;
    thread->detached = mode == YAVO_THREAD_DETACHED;
    pthread_mutex_lock(&data->lock);  // data->thread is written before the thread reads it
    int err = pthread_create(&tid, &attr, yavo_thread_start, data);
    pthread_attr_destroy(&attr);
    if (err) {
        yavo_thread_error_exit(err, "yavo_thread_create");
    }
    data->thread = tid;
    thread->thread = tid;
    pthread_mutex_unlock(&data->lock);
}

void *yavo_thread_join(YavoThread *thread)
{
    YavoThreadRecord *data = thread->data;
    if (thread->detached || !data) {
        return nullptr;
    }
    // pthread_join reclaims the thread whether or not it has exited yet.
    int err = pthread_join(data->thread, nullptr);
    if (err) {
        yavo_thread_error_exit(err, "yavo_thread_join");
    }
    pthread_mutex_lock(&data->lock);
    void *ret = data->ret;
    pthread_mutex_unlock(&data->lock);
    free_record(data);
    // The record is freed, so a second join on this handle finds null and returns null at once.
    thread->data = nullptr;
    return ret;
}

// In a thread without a record the data stays null and detached is false, so joining such a handle
// returns null. A detached thread's record is hidden because it disappears when the thread exits.
void yavo_thread_get_self(YavoThread *thread)
{
    thread->data = yavo_thread_data;
    thread->thread = pthread_self();
    thread->detached = yavo_thread_data && yavo_thread_data->mode == YAVO_THREAD_DETACHED;
    if (thread->detached) {
        thread->data = nullptr;
    }
}

bool yavo_thread_is_self(YavoThread *thread)
{
    return pthread_equal(thread->thread, pthread_self());
}

int yavo_thread_set_affinity(YavoThread *thread, unsigned long *host_cpus, unsigned long nbits)
{
    return -ENOSYS;
}

// Neither output is written, so callers must not read them after this error.
int yavo_thread_get_affinity(YavoThread *thread, unsigned long **host_cpus,
                             unsigned long *nbits)
{
    return -ENOSYS;
}

// Runs before main() as a constructor. On the main thread only the engine's own name is set, not
// the kernel's.
__attribute__((constructor)) static void yavo_thread_init(void)
{
    yavo_thread_set_name("main");
}
