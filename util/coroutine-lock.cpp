// Coroutine wait queues, the hand-off mutex and the reader-writer lock.

#include <assert.h>
#include <stdlib.h>

#include "util/aio.h"
#include "util/coroutine-int.h"
#include "util/coroutine.h"

// ---------------------------------------------------------------------------
// Wait queues

void yavo_co_queue_init(CoQueue *queue)
{
    queue->first = nullptr;
    queue->last = &queue->first;
}

bool yavo_co_queue_empty(CoQueue *queue)
{
    return queue->first == nullptr;
}

void yavo_co_queue_wait_impl(CoQueue *queue, YavoLockable *lock, int flags)
{
    Coroutine *self = yavo_coroutine_self();
    if (flags & CO_QUEUE_WAIT_FRONT) {
        self->co_queue_next = queue->first;
        if (!queue->first) {
            queue->last = &self->co_queue_next;
        }
        queue->first = self;
    } else {
        self->co_queue_next = nullptr;
        *queue->last = self;
        queue->last = &self->co_queue_next;
    }
    if (lock) {
        yavo_lockable_unlock(lock);
    }
    // The waiter is not told why it woke: callers recheck their condition.
    yavo_coroutine_yield();
    assert(yavo_in_coroutine());
    if (lock) {
        yavo_lockable_lock(lock);
    }
}

static Coroutine *co_queue_pop(CoQueue *queue)
{
    Coroutine *next = queue->first;
    if (!next) {
        return nullptr;
    }
    queue->first = next->co_queue_next;
    if (!queue->first) {
        queue->last = &queue->first;
    }
    next->co_queue_next = nullptr;
    return next;
}

bool yavo_co_enter_next_impl(CoQueue *queue, YavoLockable *lock)
{
    Coroutine *next = co_queue_pop(queue);
    if (!next) {
        return false;
    }
    if (lock) {
        yavo_lockable_unlock(lock);
    }
    aio_co_wake(next);
    if (lock) {
        yavo_lockable_lock(lock);
    }
    return true;
}

bool yavo_co_queue_next(CoQueue *queue)
{
    return yavo_co_enter_next_impl(queue, nullptr);
}

void yavo_co_enter_all_impl(CoQueue *queue, YavoLockable *lock)
{
    while (yavo_co_enter_next_impl(queue, lock)) {
    }
}

void yavo_co_queue_restart_all(CoQueue *queue)
{
    yavo_co_enter_all_impl(queue, nullptr);
}

// ---------------------------------------------------------------------------
// Mutex
//
// `locked` counts the holder and every locker that has queued or is about
// to queue. Lockers push wait records on a lock-free list; only the
// unlocker (or a locker that took over its hand-off duty) pops. When an
// unlocker finds nobody to wake although `locked` says somebody is coming,
// it publishes a hand-off sequence number; the late locker that sees it
// takes over waking the next waiter (possibly itself).

struct CoWaitRecord {
    Coroutine *co;
    CoWaitRecord *next;
};

void yavo_co_mutex_init(CoMutex *mutex)
{
    *mutex = CoMutex{};
}

static void push_waiter(CoMutex *mutex, CoWaitRecord *w)
{
    w->co = yavo_coroutine_self();
    CoWaitRecord *old = __atomic_load_n(&mutex->from_push, __ATOMIC_RELAXED);
    do {
        w->next = old;
    } while (!__atomic_compare_exchange_n(&mutex->from_push, &old, w, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

// Moves the push list, reversed into arrival order, to the pop list.
static void move_waiters(CoMutex *mutex)
{
    CoWaitRecord *reversed = nullptr;
    CoWaitRecord *list = __atomic_exchange_n(&mutex->from_push, nullptr, __ATOMIC_SEQ_CST);
    while (list) {
        CoWaitRecord *next = list->next;
        list->next = reversed;
        reversed = list;
        list = next;
    }
    mutex->to_pop = reversed;
}

static CoWaitRecord *pop_waiter(CoMutex *mutex)
{
    if (!mutex->to_pop) {
        move_waiters(mutex);
        if (!mutex->to_pop) {
            return nullptr;
        }
    }
    CoWaitRecord *w = mutex->to_pop;
    mutex->to_pop = w->next;
    return w;
}

static bool has_waiters(CoMutex *mutex)
{
    return __atomic_load_n(&mutex->to_pop, __ATOMIC_SEQ_CST) ||
           __atomic_load_n(&mutex->from_push, __ATOMIC_SEQ_CST);
}

static void yavo_co_mutex_wake(CoMutex *mutex, Coroutine *co)
{
    // Read the coroutine's context before waking: it may run at once.
    __atomic_store_n(&mutex->ctx, __atomic_load_n(&co->ctx, __ATOMIC_ACQUIRE),
                     __ATOMIC_RELAXED);
    aio_co_wake(co);
}

static void yavo_co_mutex_lock_slowpath(AioContext *ctx, CoMutex *mutex)
{
    Coroutine *self = yavo_coroutine_self();
    CoWaitRecord w;
    push_waiter(mutex, &w);

    // Make the push visible before reading the hand-off; pairs with the
    // barrier in the unlocker.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    unsigned old_handoff = __atomic_load_n(&mutex->handoff, __ATOMIC_SEQ_CST);
    if (old_handoff && has_waiters(mutex) &&
        __atomic_compare_exchange_n(&mutex->handoff, &old_handoff, 0u, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        // We took over the unlocker's duty to wake the next waiter.
        CoWaitRecord *to_wake = pop_waiter(mutex);
        Coroutine *co = to_wake->co;
        if (co == self) {
            assert(to_wake == &w);
            __atomic_store_n(&mutex->ctx, ctx, __ATOMIC_RELAXED);
            return;
        }
        yavo_co_mutex_wake(mutex, co);
    }
    yavo_coroutine_yield();
}

void yavo_co_mutex_lock(CoMutex *mutex)
{
    AioContext *ctx = yavo_get_current_aio_context();
    Coroutine *self = yavo_coroutine_self();
    int waiters, i;

retry_fast_path:
    waiters = 0;
    {
        unsigned expected = 0;
        if (__atomic_compare_exchange_n(&mutex->locked, &expected, 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            goto uncontended;
        }
        waiters = (int)expected;
    }
    if (waiters == 1) {
        // One holder, nobody waiting: spinning may pay off, unless the
        // holder runs in this very context and cannot progress meanwhile.
        for (i = 1; i < 1000; i++) {
            if (__atomic_load_n(&mutex->ctx, __ATOMIC_RELAXED) == ctx) {
                break;
            }
            if (__atomic_load_n(&mutex->locked, __ATOMIC_RELAXED) == 0) {
                goto retry_fast_path;
            }
            __builtin_ia32_pause();
        }
    }

    if (__atomic_fetch_add(&mutex->locked, 1u, __ATOMIC_SEQ_CST) == 0) {
        goto uncontended;
    }
    yavo_co_mutex_lock_slowpath(ctx, mutex);
    goto done;

uncontended:
    __atomic_store_n(&mutex->ctx, ctx, __ATOMIC_RELAXED);

done:
    mutex->holder = self;
    self->locks_held++;
}

void yavo_co_mutex_unlock(CoMutex *mutex)
{
    Coroutine *self = yavo_coroutine_self();
    assert(__atomic_load_n(&mutex->locked, __ATOMIC_SEQ_CST));
    assert(mutex->holder == self);
    assert(yavo_in_coroutine());

    __atomic_store_n(&mutex->ctx, (AioContext *)nullptr, __ATOMIC_RELAXED);
    mutex->holder = nullptr;
    self->locks_held--;
    if (__atomic_fetch_sub(&mutex->locked, 1u, __ATOMIC_SEQ_CST) == 1) {
        return;  // nobody waiting
    }

    for (;;) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        if (to_wake) {
            yavo_co_mutex_wake(mutex, to_wake->co);
            break;
        }
        // A locker counted itself in but has not pushed yet: leave it a
        // hand-off, unless it shows up meanwhile.
        unsigned our_handoff = mutex->sequence + 1;
        if (our_handoff == 0) {
            our_handoff = 1;  // 0 means "no hand-off"
        }
        mutex->sequence = our_handoff;
        __atomic_store_n(&mutex->handoff, our_handoff, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!has_waiters(mutex)) {
            break;  // the late locker will see the hand-off
        }
        unsigned expected = our_handoff;
        if (!__atomic_compare_exchange_n(&mutex->handoff, &expected, 0u, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            break;  // another locker took the duty
        }
    }
}

void yavo_lockable_co_mutex_lock(void *mutex)
{
    yavo_co_mutex_lock(static_cast<CoMutex *>(mutex));
}

void yavo_lockable_co_mutex_unlock(void *mutex)
{
    yavo_co_mutex_unlock(static_cast<CoMutex *>(mutex));
}

// ---------------------------------------------------------------------------
// Reader-writer lock

struct CoRwTicket {
    bool read;
    Coroutine *co;
    CoRwTicket *next;
};

void yavo_co_rwlock_init(CoRwlock *lock)
{
    *lock = CoRwlock{};
    yavo_co_mutex_init(&lock->mutex);
    lock->tickets_first = nullptr;
    lock->tickets_last = &lock->tickets_first;
}

static void rwlock_queue_ticket(CoRwlock *lock, CoRwTicket *ticket)
{
    ticket->next = nullptr;
    *lock->tickets_last = ticket;
    lock->tickets_last = &ticket->next;
}

// With the internal mutex held; releases it.
static void yavo_co_rwlock_maybe_wake_one(CoRwlock *lock)
{
    CoRwTicket *tkt = lock->tickets_first;
    Coroutine *co = nullptr;
    if (tkt) {
        if (tkt->read) {
            if (lock->owners >= 0) {
                lock->owners++;
                co = tkt->co;
            }
        } else if (lock->owners == 0) {
            lock->owners = -1;
            co = tkt->co;
        }
    }
    if (co) {
        lock->tickets_first = tkt->next;
        if (!lock->tickets_first) {
            lock->tickets_last = &lock->tickets_first;
        }
        yavo_co_mutex_unlock(&lock->mutex);
        aio_co_wake(co);
    } else {
        yavo_co_mutex_unlock(&lock->mutex);
    }
}

void yavo_co_rwlock_rdlock(CoRwlock *lock)
{
    Coroutine *self = yavo_coroutine_self();
    yavo_co_mutex_lock(&lock->mutex);
    if (lock->owners == 0 || (lock->owners > 0 && !lock->tickets_first)) {
        lock->owners++;
        yavo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {true, self, nullptr};
        rwlock_queue_ticket(lock, &my_ticket);
        yavo_co_mutex_unlock(&lock->mutex);
        yavo_coroutine_yield();
        assert(lock->owners >= 1);
        // A woken reader may let the next reader in.
        yavo_co_mutex_lock(&lock->mutex);
        yavo_co_rwlock_maybe_wake_one(lock);
    }
    self->locks_held++;
}

void yavo_co_rwlock_unlock(CoRwlock *lock)
{
    Coroutine *self = yavo_coroutine_self();
    assert(yavo_in_coroutine());
    self->locks_held--;
    yavo_co_mutex_lock(&lock->mutex);
    if (lock->owners > 0) {
        lock->owners--;
    } else {
        assert(lock->owners == -1);
        lock->owners = 0;
    }
    yavo_co_rwlock_maybe_wake_one(lock);
}

void yavo_co_rwlock_downgrade(CoRwlock *lock)
{
    yavo_co_mutex_lock(&lock->mutex);
    assert(lock->owners == -1);
    lock->owners = 1;
    yavo_co_rwlock_maybe_wake_one(lock);
}

void yavo_co_rwlock_wrlock(CoRwlock *lock)
{
    Coroutine *self = yavo_coroutine_self();
    yavo_co_mutex_lock(&lock->mutex);
    if (lock->owners == 0) {
        lock->owners = -1;
        yavo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {false, self, nullptr};
        rwlock_queue_ticket(lock, &my_ticket);
        yavo_co_mutex_unlock(&lock->mutex);
        yavo_coroutine_yield();
        assert(lock->owners == -1);
    }
    self->locks_held++;
}

void yavo_co_rwlock_upgrade(CoRwlock *lock)
{
    yavo_co_mutex_lock(&lock->mutex);
    assert(lock->owners > 0);
    if (lock->owners == 1 && !lock->tickets_first) {
        lock->owners = -1;
        yavo_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {false, yavo_coroutine_self(), nullptr};
        lock->owners--;
        rwlock_queue_ticket(lock, &my_ticket);
        yavo_co_rwlock_maybe_wake_one(lock);
        yavo_coroutine_yield();
        assert(lock->owners == -1);
    }
}
