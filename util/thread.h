// Threads, locks and events of the engine.
//
// Every engine thread synchronises through these primitives: a mutex, a
// recursive mutex, a condition variable (always used with a YavoMutex), a
// counting semaphore, a one-shot wake-up event, a counter with an embedded
// lock, and named threads with exit notifiers. Each primitive carries an
// `initialized` flag that every operation asserts.
//
// Lock, trylock and wait go through replaceable entry points (the
// synchronisation profiler swaps in measuring versions) and pass the
// caller's file and line; use the macros below. Unlocking is never
// replaceable.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct Notifier Notifier;

// ---------------------------------------------------------------------------
// Records

typedef struct YavoMutex {
    pthread_mutex_t lock;
    bool initialized;
} YavoMutex;

typedef struct YavoRecMutex {
    pthread_mutex_t lock;
    bool initialized;
} YavoRecMutex;

typedef struct YavoCond {
    pthread_cond_t cond;  // waits measure time on CLOCK_MONOTONIC
    bool initialized;
} YavoCond;

typedef struct YavoSemaphore {
    sem_t sem;
    bool initialized;
} YavoSemaphore;

// One 32-bit word: 0 set, 1 free, -1 free with at least one waiter.
// Waiters sleep on the word (futex).
typedef struct YavoEvent {
    int32_t value;
    bool initialized;
} YavoEvent;

// Bits 0-1: lock state (0 free, 1 locked, 2 locked with possible waiters);
// bits 2 and up: the count, changing in steps of 4.
typedef struct YavoLockCnt {
    uint32_t count;
} YavoLockCnt;

typedef struct YavoThreadRecord YavoThreadRecord;

// The handle a creator keeps: the shared record (null for threads the
// engine did not create, and for detached threads, whose record the thread
// frees itself when it exits) and the thread's identity.
typedef struct YavoThread {
    YavoThreadRecord *data;
    pthread_t thread;
    bool detached;
} YavoThread;

enum {
    YAVO_THREAD_JOINABLE = 0,
    YAVO_THREAD_DETACHED = 1,
};

// ---------------------------------------------------------------------------
// Replaceable entry points

typedef void (*YavoMutexLockFunc)(YavoMutex *mutex, const char *file, int line);
typedef int (*YavoMutexTrylockFunc)(YavoMutex *mutex, const char *file, int line);
typedef void (*YavoRecMutexLockFunc)(YavoRecMutex *mutex, const char *file, int line);
typedef int (*YavoRecMutexTrylockFunc)(YavoRecMutex *mutex, const char *file, int line);
typedef void (*YavoCondWaitFunc)(YavoCond *cond, YavoMutex *mutex, const char *file, int line);
typedef bool (*YavoCondTimedWaitFunc)(YavoCond *cond, YavoMutex *mutex, int ms,
                                      const char *file, int line);

extern YavoMutexLockFunc yavo_mutex_lock_func;
extern YavoMutexTrylockFunc yavo_mutex_trylock_func;
extern YavoMutexLockFunc bql_mutex_lock_func;
extern YavoRecMutexLockFunc yavo_rec_mutex_lock_func;
extern YavoRecMutexTrylockFunc yavo_rec_mutex_trylock_func;
extern YavoCondWaitFunc yavo_cond_wait_func;
extern YavoCondTimedWaitFunc yavo_cond_timedwait_func;

// ---------------------------------------------------------------------------
// Mutexes

void yavo_mutex_init(YavoMutex *mutex);
// A mutex that spins a little before it sleeps, for critical sections of a
// few instructions taken by many threads (a queue's head).
void yavo_mutex_init_adaptive(YavoMutex *mutex);
void yavo_mutex_destroy(YavoMutex *mutex);
void yavo_mutex_lock_impl(YavoMutex *mutex, const char *file, int line);
// 0 when taken, -EBUSY when held elsewhere.
int yavo_mutex_trylock_impl(YavoMutex *mutex, const char *file, int line);
void yavo_mutex_unlock_impl(YavoMutex *mutex, const char *file, int line);

void yavo_rec_mutex_init(YavoRecMutex *mutex);
void yavo_rec_mutex_destroy(YavoRecMutex *mutex);
void yavo_rec_mutex_lock_impl(YavoRecMutex *mutex, const char *file, int line);
// 0 when taken, 1 when held by another thread.
int yavo_rec_mutex_trylock_impl(YavoRecMutex *mutex, const char *file, int line);
void yavo_rec_mutex_unlock_impl(YavoRecMutex *mutex, const char *file, int line);

// The entry points are switched at run time (the synchronisation profiler)
// while other threads lock: read them atomically.
#define YAVO_LOCK_ENTRY(func) __atomic_load_n(&(func), __ATOMIC_RELAXED)

#define yavo_mutex_lock(m) YAVO_LOCK_ENTRY(yavo_mutex_lock_func)((m), __FILE__, __LINE__)
#define yavo_mutex_trylock(m) YAVO_LOCK_ENTRY(yavo_mutex_trylock_func)((m), __FILE__, __LINE__)
#define yavo_mutex_unlock(m) yavo_mutex_unlock_impl((m), __FILE__, __LINE__)
#define yavo_rec_mutex_lock(m) YAVO_LOCK_ENTRY(yavo_rec_mutex_lock_func)((m), __FILE__, __LINE__)
#define yavo_rec_mutex_trylock(m) \
    YAVO_LOCK_ENTRY(yavo_rec_mutex_trylock_func)((m), __FILE__, __LINE__)
#define yavo_rec_mutex_unlock(m) yavo_rec_mutex_unlock_impl((m), __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Condition variables

void yavo_cond_init(YavoCond *cond);
void yavo_cond_destroy(YavoCond *cond);
void yavo_cond_signal(YavoCond *cond);
void yavo_cond_broadcast(YavoCond *cond);
void yavo_cond_wait_impl(YavoCond *cond, YavoMutex *mutex, const char *file, int line);
// True if woken, false on time-out.
bool yavo_cond_timedwait_impl(YavoCond *cond, YavoMutex *mutex, int ms, const char *file,
                              int line);

#define yavo_cond_wait(c, m) YAVO_LOCK_ENTRY(yavo_cond_wait_func)((c), (m), __FILE__, __LINE__)
#define yavo_cond_timedwait(c, m, ms) \
    YAVO_LOCK_ENTRY(yavo_cond_timedwait_func)((c), (m), (ms), __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Semaphores

void yavo_sem_init(YavoSemaphore *sem, int init);
void yavo_sem_destroy(YavoSemaphore *sem);
void yavo_sem_post(YavoSemaphore *sem);
void yavo_sem_wait(YavoSemaphore *sem);
// 0 when taken, -1 on time-out.
int yavo_sem_timedwait(YavoSemaphore *sem, int ms);

// ---------------------------------------------------------------------------
// Events

void yavo_event_init(YavoEvent *ev, bool init);
void yavo_event_destroy(YavoEvent *ev);
void yavo_event_set(YavoEvent *ev);
void yavo_event_reset(YavoEvent *ev);
void yavo_event_wait(YavoEvent *ev);

// ---------------------------------------------------------------------------
// Counter with lock

void yavo_lockcnt_init(YavoLockCnt *lockcnt);
void yavo_lockcnt_destroy(YavoLockCnt *lockcnt);
unsigned yavo_lockcnt_count(YavoLockCnt *lockcnt);
void yavo_lockcnt_inc(YavoLockCnt *lockcnt);
void yavo_lockcnt_dec(YavoLockCnt *lockcnt);
// True when the count went from 1 to 0 and the lock is now held.
bool yavo_lockcnt_dec_and_lock(YavoLockCnt *lockcnt);
// Like dec_and_lock, but does nothing (false) while the count is 2 or more.
bool yavo_lockcnt_dec_if_lock(YavoLockCnt *lockcnt);
void yavo_lockcnt_lock(YavoLockCnt *lockcnt);
void yavo_lockcnt_unlock(YavoLockCnt *lockcnt);
void yavo_lockcnt_inc_and_unlock(YavoLockCnt *lockcnt);

// ---------------------------------------------------------------------------
// Threads

void yavo_thread_create(YavoThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode);
// The result of a joinable thread; null at once for a detached one.
void *yavo_thread_join(YavoThread *thread);
[[noreturn]] void yavo_thread_exit(void *retval);
void yavo_thread_get_self(YavoThread *thread);
bool yavo_thread_is_self(YavoThread *thread);
// The kernel thread id of the calling thread.
int yavo_get_thread_id(void);
// Marks the calling thread as one that works beside the vCPUs (a file's
// writer, the code buffer's warming thread): woken, it waits for its core's
// running thread to give way instead of preempting it, so a vCPU that hands
// it work keeps its core. It keeps its ordinary share of the processor.
// ORVIK_HELPER_BATCH=0 leaves the thread as it is.
void yavo_thread_set_helper_policy(void);

// The calling thread's name. The kernel keeps only 15 bytes; the full name
// (up to 63 bytes) is kept for our own queries.
void yavo_thread_set_name(const char *name);
const char *yavo_thread_get_name(void);

// Notifiers run (with data null) when the calling thread exits; for threads
// the engine did not create, at process exit.
void yavo_thread_atexit_add(Notifier *notifier);
void yavo_thread_atexit_remove(Notifier *notifier);

// Not supported on this host: both return -ENOSYS.
int yavo_thread_set_affinity(YavoThread *thread, unsigned long *host_cpus, unsigned long nbits);
int yavo_thread_get_affinity(YavoThread *thread, unsigned long **host_cpus,
                             unsigned long *nbits);

// ---------------------------------------------------------------------------
// Lockables: release and retake any lock kind generically.

typedef void (*YavoLockableOp)(void *object);

typedef struct YavoLockable {
    void *object;
    YavoLockableOp lock;
    YavoLockableOp unlock;
} YavoLockable;

void yavo_lockable_mutex_lock(void *mutex);
void yavo_lockable_mutex_unlock(void *mutex);
void yavo_lockable_rec_mutex_lock(void *mutex);
void yavo_lockable_rec_mutex_unlock(void *mutex);

static inline YavoLockable yavo_make_lockable(YavoMutex *mutex)
{
    return YavoLockable{mutex, yavo_lockable_mutex_lock, yavo_lockable_mutex_unlock};
}

static inline YavoLockable yavo_make_lockable(YavoRecMutex *mutex)
{
    return YavoLockable{mutex, yavo_lockable_rec_mutex_lock, yavo_lockable_rec_mutex_unlock};
}

static inline void yavo_lockable_lock(YavoLockable *lockable)
{
    lockable->lock(lockable->object);
}

static inline void yavo_lockable_unlock(YavoLockable *lockable)
{
    lockable->unlock(lockable->object);
}

// Scoped hold of a YavoMutex: taken on construction, released on scope exit.
struct YavoMutexGuard {
    YavoMutex *mutex;
    explicit YavoMutexGuard(YavoMutex *m, const char *file = __builtin_FILE(),
                            int line = __builtin_LINE())
        : mutex(m)
    {
        YAVO_LOCK_ENTRY(yavo_mutex_lock_func)(m, file, line);
    }
    ~YavoMutexGuard() { yavo_mutex_unlock_impl(mutex, __FILE__, __LINE__); }
    YavoMutexGuard(const YavoMutexGuard &) = delete;
    YavoMutexGuard &operator=(const YavoMutexGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Process-fatal thread errors: prints "yavo: FUNCTION: MESSAGE" and aborts.
[[noreturn]] void yavo_thread_error_exit(int err, const char *function);
