// Coroutines and the primitives coroutines wait with.
//
// A coroutine runs on its own stack and gives up the thread (yields) while
// it waits, to be resumed later by whoever wakes it. Finished coroutines are
// kept in per-thread pools and a global pool and reused with their stacks.
// Coroutines must never block their thread: they wait on a CoQueue, a
// CoMutex, a CoRwlock or a sleep, and are woken through aio_co_wake, so they
// resume in the AioContext they last ran in.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/thread.h"
#include "util/timer.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef void CoroutineEntry(void *opaque);

// ---------------------------------------------------------------------------
// Coroutines

Coroutine *yavo_coroutine_create(CoroutineEntry *entry, void *opaque);
void yavo_coroutine_enter(Coroutine *co);
void yavo_aio_coroutine_enter(AioContext *ctx, Coroutine *co);
void yavo_coroutine_enter_if_inactive(Coroutine *co);
void yavo_coroutine_yield(void);
Coroutine *yavo_coroutine_self(void);
bool yavo_in_coroutine(void);
bool yavo_coroutine_entered(Coroutine *co);
// The running coroutine's count of graph read sections (the block layer's
// graph lock keeps it, so that nested sections never wait for a writer).
unsigned *yavo_coroutine_graph_reads(void);
AioContext *yavo_coroutine_get_aio_context(Coroutine *co);
void yavo_coroutine_inc_pool_size(unsigned int additional_pool_size);
void yavo_coroutine_dec_pool_size(unsigned int additional_pool_size);

// ---------------------------------------------------------------------------
// Wait queues

typedef struct CoQueue {
    Coroutine *first;
    Coroutine **last;  // points at first when empty
} CoQueue;

enum {
    CO_QUEUE_WAIT_FRONT = 1,  // wait at the head instead of the tail
};

void yavo_co_queue_init(CoQueue *queue);
bool yavo_co_queue_empty(CoQueue *queue);
// Waits, releasing `lock` (if given) while it sleeps.
void yavo_co_queue_wait_impl(CoQueue *queue, YavoLockable *lock, int flags);
bool yavo_co_enter_next_impl(CoQueue *queue, YavoLockable *lock);
bool yavo_co_queue_next(CoQueue *queue);
void yavo_co_enter_all_impl(CoQueue *queue, YavoLockable *lock);
void yavo_co_queue_restart_all(CoQueue *queue);

// ---------------------------------------------------------------------------
// Mutex: hands the lock directly to the next waiter; usable from coroutines
// on several threads.

typedef struct CoWaitRecord CoWaitRecord;

typedef struct CoMutex {
    unsigned locked;  // holders plus (about to be) queued lockers
    AioContext *ctx;  // the holder's context while held
    CoWaitRecord *from_push;
    CoWaitRecord *to_pop;
    unsigned handoff;
    unsigned sequence;
    Coroutine *holder;
} CoMutex;

void yavo_co_mutex_init(CoMutex *mutex);
void yavo_co_mutex_lock(CoMutex *mutex);
void yavo_co_mutex_unlock(CoMutex *mutex);

void yavo_lockable_co_mutex_lock(void *mutex);
void yavo_lockable_co_mutex_unlock(void *mutex);
static inline YavoLockable yavo_make_lockable(CoMutex *mutex)
{
    return YavoLockable{mutex, yavo_lockable_co_mutex_lock, yavo_lockable_co_mutex_unlock};
}

// ---------------------------------------------------------------------------
// Reader-writer lock with first-come-first-served tickets.

typedef struct CoRwTicket CoRwTicket;

typedef struct CoRwlock {
    CoMutex mutex;
    int owners;  // 0 free, n > 0 readers, -1 one writer
    CoRwTicket *tickets_first;
    CoRwTicket **tickets_last;
} CoRwlock;

void yavo_co_rwlock_init(CoRwlock *lock);
void yavo_co_rwlock_rdlock(CoRwlock *lock);
void yavo_co_rwlock_wrlock(CoRwlock *lock);
void yavo_co_rwlock_unlock(CoRwlock *lock);
void yavo_co_rwlock_upgrade(CoRwlock *lock);
void yavo_co_rwlock_downgrade(CoRwlock *lock);

// ---------------------------------------------------------------------------
// Sleeping

typedef struct CoSleepRecord {
    Coroutine *to_wake;  // null, (Coroutine *)1 for an early wake, or the sleeper
} CoSleepRecord;

void yavo_co_sleep_ns_wakeable(CoSleepRecord *w, YAVOClockType type, int64_t ns);
void yavo_co_sleep(CoSleepRecord *w);
void yavo_co_sleep_wake(CoSleepRecord *w);
static inline void yavo_co_sleep_ns(YAVOClockType type, int64_t ns)
{
    CoSleepRecord w = {nullptr};
    yavo_co_sleep_ns_wakeable(&w, type, ns);
}

// ---------------------------------------------------------------------------
// Shared resource: a counted amount that coroutines take and give back.

typedef struct SharedResource SharedResource;
SharedResource *shres_create(uint64_t total);
void shres_destroy(SharedResource *s);
void co_get_from_shres(SharedResource *s, uint64_t n);
void co_put_to_shres(SharedResource *s, uint64_t n);

// ---------------------------------------------------------------------------
// Time limit for a coroutine function: 0 when it finished in time, else
// -ETIMEDOUT (it keeps running; `clean` runs on `arg` when it ends).
typedef void CleanupFunc(void *opaque);
int yavo_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                    CleanupFunc clean);
