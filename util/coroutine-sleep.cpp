// Coroutine sleeps, shared resources and time limits.

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "util/aio.h"
#include "util/coroutine-int.h"
#include "util/coroutine.h"

// Lets a coroutine sleep until a timer or another party wakes it, take and return parts of a
// counted amount, and run a function under a time limit. Sleeping rests on an atomic slot,
// to_wake, which remembers a wake that comes before the sleep, and on the scheduled marker, which
// makes yavo_aio_coroutine_enter abort if the sleeper is entered before its wake. The time limit
// is built on that sleep.
static const char *const yavo_co_sleep_ns__scheduled = "yavo_co_sleep_ns";

#define CO_SLEEP_WOKEN ((Coroutine *)1)

void yavo_co_sleep_wake(CoSleepRecord *w)
{
    // The exchange hands the sleeper to one waker, however many race. With no sleeper yet it
    // leaves CO_SLEEP_WOKEN behind, so the next yavo_co_sleep on this record returns at once;
    // repeated early wakes count as one.
    Coroutine *co = __atomic_exchange_n(&w->to_wake, CO_SLEEP_WOKEN, __ATOMIC_SEQ_CST);
    if (co == nullptr || co == CO_SLEEP_WOKEN) {
        return;
    }
    const char *scheduled = yavo_co_sleep_ns__scheduled;
    // Clear the marker before the wake, so the coroutine can sleep again.
    bool cleared = __atomic_compare_exchange_n(&co->scheduled, &scheduled, nullptr, false,
                                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    assert(cleared && "scheduled == yavo_co_sleep_ns__scheduled");
    (void)cleared;
    aio_co_wake(co);
}

static void co_sleep_cb(void *opaque)
{
    yavo_co_sleep_wake(static_cast<CoSleepRecord *>(opaque));
}

void yavo_co_sleep(CoSleepRecord *w)
{
    Coroutine *co = yavo_coroutine_self();
    const char *scheduled = nullptr;
    // Claims the marker before the record is published below, since a waker expects to find it set
    // as soon as it can see the coroutine.
    if (!__atomic_compare_exchange_n(&co->scheduled, &scheduled, yavo_co_sleep_ns__scheduled,
                                     false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", "yavo_co_sleep",
                scheduled);
        abort();
    }
    Coroutine *prev = nullptr;
    if (!__atomic_compare_exchange_n(&w->to_wake, &prev, co, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
        if (prev == CO_SLEEP_WOKEN) {
            // Woken before we slept.
            __atomic_store_n(&w->to_wake, (Coroutine *)nullptr, __ATOMIC_SEQ_CST);
            __atomic_store_n(&co->scheduled, (const char *)nullptr, __ATOMIC_SEQ_CST);
            return;
        }
        assert(prev == nullptr);
    }
    yavo_coroutine_yield();
    // The waker left CO_SLEEP_WOKEN here; unless it is reset, the next sleep on this record would
    // end at once.
    __atomic_store_n(&w->to_wake, (Coroutine *)nullptr, __ATOMIC_SEQ_CST);
}

void yavo_co_sleep_ns_wakeable(CoSleepRecord *w, YAVOClockType type, int64_t ns)
{
    AioContext *ctx = yavo_get_current_aio_context();
    YAVOTimer ts;
    aio_timer_init(ctx, &ts, type, SCALE_NS, co_sleep_cb, w);
    timer_mod(&ts, yavo_clock_get_ns(type) + ns);
    yavo_co_sleep(w);
    // After an early wake the timer is still pending, and it lives in this stack frame, so it must
    // be removed before returning.
    timer_del(&ts);
    timer_deinit(&ts);
}

// ---------------------------------------------------------------------------
// Shared resource

struct SharedResource {
    uint64_t total;
    uint64_t available;
    CoQueue queue;
    YavoMutex lock;
};

SharedResource *shres_create(uint64_t total)
{
    SharedResource *s = static_cast<SharedResource *>(g_malloc0(sizeof(SharedResource)));
    s->total = s->available = total;
    yavo_co_queue_init(&s->queue);
    yavo_mutex_init(&s->lock);
    return s;
}

void shres_destroy(SharedResource *s)
{
    assert(s->available == s->total);
    yavo_mutex_destroy(&s->lock);
    g_free(s);
}

void co_get_from_shres(SharedResource *s, uint64_t n)
{
    assert(n <= s->total);
    YavoLockable lockable = yavo_make_lockable(&s->lock);
    yavo_mutex_lock(&s->lock);
    // Rechecks after each wake, because other takers may have been first. With total 10 and 3
    // available, a request for 5 waits; once 4 come back it sees 7 and leaves 2.
    while (s->available < n) {
        yavo_co_queue_wait_impl(&s->queue, &lockable, 0);
    }
    s->available -= n;
    yavo_mutex_unlock(&s->lock);
}

void co_put_to_shres(SharedResource *s, uint64_t n)
{
    YavoLockable lockable = yavo_make_lockable(&s->lock);
    yavo_mutex_lock(&s->lock);
    assert(s->total - s->available >= n);
    s->available += n;
    yavo_co_enter_all_impl(&s->queue, &lockable);
    yavo_mutex_unlock(&s->lock);
}

// ---------------------------------------------------------------------------
// Time limit

typedef struct YavoCoTimeoutData {
    CoroutineEntry *entry;
    void *opaque;
    CoSleepRecord w;
    bool marker;  // set by whichever side finishes first
    CleanupFunc *clean;
} YavoCoTimeoutData;

static void yavo_co_timeout_entry(void *opaque)
{
    YavoCoTimeoutData *data = static_cast<YavoCoTimeoutData *>(opaque);
    data->entry(data->opaque);
    if (data->marker) {
        // The caller timed out and left: the state is ours to free.
        assert(!data->w.to_wake);
        if (data->clean) {
            data->clean(data->opaque);
        }
        g_free(data);
    } else {
        // Set before the wake, so that the caller sees the function has finished and takes over
        // freeing the state.
        data->marker = true;
        yavo_co_sleep_wake(&data->w);
    }
}

int yavo_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                    CleanupFunc clean)
{
    if (!timeout_ns) {
        entry(opaque);
        return 0;
    }
    YavoCoTimeoutData *data = static_cast<YavoCoTimeoutData *>(g_malloc0(sizeof(*data)));
    data->entry = entry;
    data->opaque = opaque;
    data->clean = clean;
    Coroutine *co = yavo_coroutine_create(yavo_co_timeout_entry, data);
    aio_co_enter(yavo_get_current_aio_context(), co);

    // If the function has already finished, its wake is stored in the record and this returns
    // without waiting.
    yavo_co_sleep_ns_wakeable(&data->w, YAVO_CLOCK_REALTIME, (int64_t)timeout_ns);
    if (!data->marker) {
        // Passes ownership of data to the coroutine, which still uses it and frees it later; do
        // not touch it after this.
        data->marker = true;
        return -ETIMEDOUT;
    }
    g_free(data);
    return 0;
}
