// AIO contexts: bottom halves, notification, the GLib source and the
// scheduling of coroutines into a context.

#include "util/aio.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "util/aio-wait.h"
#include "util/block-graph.h"
#include "util/coroutine-int.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/main-loop.h"
#include "util/thread-pool.h"
#include "trace/util-events.h"

// Implemented with the handler list (aio-posix.cpp).
void aio_context_handlers_cleanup(AioContext *ctx);
bool aio_dispatch_ready_handlers(AioContext *ctx);
bool aio_handlers_pending(AioContext *ctx);

// The context bound to this thread. It stays null in threads that never call
// yavo_set_current_aio_context, which then depend on the big lock.
static thread_local AioContext *my_aiocontext;

// ---------------------------------------------------------------------------
// Bottom halves

YAVOBH *aio_bh_new_full(AioContext *ctx, YAVOBHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard)
{
    // The new bottom half is zeroed, so it has no flags and is in no list until the first enqueue.
    // The name is kept as a pointer, not copied, so the string must outlive the bottom half;
    // traces and the leak message print it.
    YAVOBH *bh = static_cast<YAVOBH *>(g_malloc0(sizeof(YAVOBH)));
    bh->ctx = ctx;
    bh->cb = cb;
    bh->opaque = opaque;
    bh->name = name;
    bh->reentrancy_guard = reentrancy_guard;
    return bh;
}

// Sets the flags and, if the bottom half was not yet pending, pushes it without a lock, from any
// thread. Of several racing callers only the one that turns BH_PENDING on pushes, so a bottom half
// can't be linked twice. Scheduling twice before a poll therefore gives one call.
static void aio_bh_enqueue(YAVOBH *bh, unsigned new_flags)
{
    // Copied now because, once pushed, the bottom half may be run and freed by the home thread
    // before aio_notify below.
    AioContext *ctx = bh->ctx;
    unsigned old_flags = __atomic_fetch_or(&bh->flags, BH_PENDING | new_flags, __ATOMIC_SEQ_CST);
    if (!(old_flags & BH_PENDING)) {
        // Push; the bottom half becomes visible to aio_bh_poll only now.
        YAVOBH *old = __atomic_load_n(&ctx->bh_list, __ATOMIC_RELAXED);
        // A failed exchange reloads old with the current head, so next must be set again on each
        // try.
        do {
            bh->next = old;
        } while (!__atomic_compare_exchange_n(&ctx->bh_list, &old, bh, true, __ATOMIC_SEQ_CST,
                                              __ATOMIC_RELAXED));
    }
    // Notifies even when nothing was pushed: a cancelled bottom half is still in the list, and
    // scheduling it again only sets a flag that a sleeping loop has to look at.
    aio_notify(ctx);
    if (use_icount) {
        icount_notify_exit();
    }
}

// Pops the first bottom half of a list and clears its pending, scheduled
// and idle flags; *flags gets the old flags.
static YAVOBH *aio_bh_dequeue(YAVOBH **head, unsigned *flags)
{
    YAVOBH *bh = *head;
    if (!bh) {
        return nullptr;
    }
    *head = bh->next;
    // The link is read and cleared while BH_PENDING is still set. After the flag is cleared,
    // another thread may push the bottom half again and write next itself.
    bh->next = nullptr;
    *flags = __atomic_fetch_and(&bh->flags, ~(unsigned)(BH_PENDING | BH_SCHEDULED | BH_IDLE),
                                __ATOMIC_SEQ_CST);
    return bh;
}

// The caller gets no handle, so this bottom half can't be cancelled or deleted; aio_bh_poll frees
// it after its one call.
void aio_bh_schedule_oneshot_full(AioContext *ctx, YAVOBHFunc *cb, void *opaque,
                                  const char *name)
{
    YAVOBH *bh = aio_bh_new_full(ctx, cb, opaque, name, nullptr);
    aio_bh_enqueue(bh, BH_SCHEDULED | BH_ONESHOT);
}

void yavo_bh_schedule(YAVOBH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED);
}

void yavo_bh_schedule_idle(YAVOBH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED | BH_IDLE);
}

// Only drops the scheduled flag. The bottom half stays linked and pending until the next poll
// takes it out without calling it, and it may be scheduled again before or after that.
void yavo_bh_cancel(YAVOBH *bh)
{
    __atomic_fetch_and(&bh->flags, ~(unsigned)BH_SCHEDULED, __ATOMIC_SEQ_CST);
}

// Doesn't free at once, so it may be called from any thread or from the callback itself: the
// bottom half is queued and freed when dequeued. A call still scheduled at that point is dropped.
// The caller must not use the pointer afterwards.
void yavo_bh_delete(YAVOBH *bh)
{
    aio_bh_enqueue(bh, BH_DELETED);
}

void aio_bh_call(YAVOBH *bh)
{
    MemReentrancyGuard *guard = bh->reentrancy_guard;
    if (!guard) {
        bh->cb(bh->opaque);
        return;
    }
    // The callback may free the bottom half: work on the copied pointer.
    bool last_engaged_in_io = guard->engaged_in_io;
    if (last_engaged_in_io) {
        trace_reentrant_aio(bh->ctx, bh->name);
    }
    guard->engaged_in_io = true;
    bh->cb(bh->opaque);
    // Restores the earlier value instead of clearing it: if the device was already in I/O, the
    // flag stays true after the callback.
    guard->engaged_in_io = last_engaged_in_io;
}

// Takes the whole list in one exchange and runs it, newest first. Callbacks that schedule again
// land on the fresh list, so they wait for the next poll and can't keep this one going. Returns
// true only if this call ran a bottom half that was not idle. Must run in the home thread, since
// the slice queue has no lock.
bool aio_bh_poll(AioContext *ctx)
{
    BottomHalfSlice slice;
    slice.bh_list = __atomic_exchange_n(&ctx->bh_list, nullptr, __ATOMIC_SEQ_CST);
    slice.next = nullptr;
    // Appends this batch behind those of outer calls. A callback that polls its own context thus
    // first finishes the outer batch, and the outer call later finds the queue empty.
    if (ctx->bh_slice_tail) {
        ctx->bh_slice_tail->next = &slice;
    } else {
        ctx->bh_slice_head = &slice;
    }
    ctx->bh_slice_tail = &slice;

    bool progress = false;
    // Older slices of outer aio_bh_poll calls are finished first, in order.
    for (;;) {
        BottomHalfSlice *s = ctx->bh_slice_head;
        if (!s) {
            break;
        }
        unsigned flags;
        YAVOBH *bh = aio_bh_dequeue(&s->bh_list, &flags);
        if (!bh) {
            ctx->bh_slice_head = s->next;
            if (!ctx->bh_slice_head) {
                ctx->bh_slice_tail = nullptr;
            }
            s->next = nullptr;
            // Our own slice is done: everything after it belongs to nested
            // calls that have already returned.
            if (s == &slice) {
                break;
            }
            continue;
        }
        // Deletion wins over scheduling. Pending, scheduled and deleted is 1+2+4 = 7; masked with
        // 6 it gives 6, not 2, so the callback is skipped and the memory freed below.
        if ((flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED) {
            if (!(flags & BH_IDLE)) {
                progress = true;
            }
            aio_bh_call(bh);
        }
        // Tests the flags copied at dequeue, as the callback may have changed or queued the bottom
        // half since. One that deletes itself in its callback is back in the list and is freed by
        // a later dequeue, not here. A one-shot has 1+2+8 = 11: it is called, then freed.
        if (flags & (BH_DELETED | BH_ONESHOT)) {
            g_free(bh);
        }
    }
    return progress;
}

// Returns how long the loop may sleep, in nanoseconds: 0 when a normal bottom half or a timer is
// due, at most 10 ms when only idle ones are scheduled, and otherwise up to the next timer, with
// -1 standing for no limit.
int64_t aio_compute_timeout(AioContext *ctx)
{
    int timeout = -1;
    auto scan = [&](YAVOBH *bh) -> bool {
        for (; bh; bh = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE)) {
            unsigned flags = __atomic_load_n(&bh->flags, __ATOMIC_ACQUIRE);
            if ((flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED) {
                if (flags & BH_IDLE) {
                    // The walk goes on after an idle one, since a normal bottom half further down
                    // must still bring the timeout to 0.
                    timeout = 10000000;  // idle bottom halves poll every 10 ms
                } else {
                    return true;
                }
            }
        }
        return false;
    };
    if (scan(__atomic_load_n(&ctx->bh_list, __ATOMIC_ACQUIRE))) {
        return 0;
    }
    // In a nested poll, the rest of the outer batches is no longer in bh_list but still has to
    // run, so the slices are searched too.
    for (BottomHalfSlice *s = ctx->bh_slice_head; s; s = s->next) {
        if (scan(s->bh_list)) {
            return 0;
        }
    }
    int64_t deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    if (deadline == 0) {
        return 0;
    }
    return yavo_soonest_timeout(timeout, deadline);
}

// Unlike the progress result of aio_bh_poll, this counts idle bottom halves as ready; otherwise
// GLib would wake after their 10 ms and never dispatch them.
static bool aio_bh_ready(AioContext *ctx)
{
    auto scan = [](YAVOBH *bh) -> bool {
        for (; bh; bh = __atomic_load_n(&bh->next, __ATOMIC_ACQUIRE)) {
            unsigned flags = __atomic_load_n(&bh->flags, __ATOMIC_ACQUIRE);
            if ((flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED) {
                return true;
            }
        }
        return false;
    };
    if (scan(__atomic_load_n(&ctx->bh_list, __ATOMIC_ACQUIRE))) {
        return true;
    }
    for (BottomHalfSlice *s = ctx->bh_slice_head; s; s = s->next) {
        if (scan(s->bh_list)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Notification

void aio_notify(AioContext *ctx)
{
    // Write the notified flag before reading notify_me; pairs with the
    // barrier in aio_poll and aio_ctx_prepare.
    __atomic_store_n(&ctx->notified, true, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // When notify_me is zero nobody is about to sleep, so the costly event write is skipped and
    // the flag alone carries the notification to the next wait.
    if (__atomic_load_n(&ctx->notify_me, __ATOMIC_RELAXED)) {
        event_notifier_set(&ctx->notifier);
    }
}

// Call this before looking for work, as aio_ctx_check does: a notification that comes after the
// clear sets the flag again, while work published before it is found by the search.
void aio_notify_accept(AioContext *ctx)
{
    __atomic_store_n(&ctx->notified, false, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Wakes the loop so that a sleep computed from the old timer deadline is computed anew; the clock
// type doesn't matter.
static void aio_timerlist_notify(void *opaque, YAVOClockType type)
{
    aio_notify(static_cast<AioContext *>(opaque));
}

static void aio_context_notifier_cb(EventNotifier *e)
{
    // The wake-up itself was the purpose, so the event is only drained. Left set, it would end
    // each later wait at once.
    event_notifier_test_and_clear(e);
}

// ---------------------------------------------------------------------------
// GLib source

static gboolean aio_ctx_prepare(GSource *source, gint *timeout)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);
    // Bit 0 must be set before the timeout is computed. Work scheduled earlier is then seen by the
    // scan or through the notified flag, and work scheduled later signals the event.
    __atomic_fetch_or(&ctx->notify_me, 1u, __ATOMIC_SEQ_CST);
    *timeout = yavo_timeout_ns_to_ms(aio_compute_timeout(ctx));
    // As in aio_poll: a notification from before bit 0 was set did not
    // signal the event, so only the flag tells that the loop must not sleep.
    // GLib skips check for a source that is ready here, so the flag is
    // accepted now.
    if (__atomic_load_n(&ctx->notified, __ATOMIC_RELAXED)) {
        aio_notify_accept(ctx);
        *timeout = 0;
    }
    if (aio_prepare(ctx)) {
        *timeout = 0;
    }
    return *timeout == 0;
}

static gboolean aio_ctx_check(GSource *source)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);
    // Clears only GLib's bit; the steps of 2 added by a blocking aio_poll are kept.
    __atomic_fetch_and(&ctx->notify_me, ~1u, __ATOMIC_SEQ_CST);
    aio_notify_accept(ctx);
    return aio_bh_ready(ctx) || aio_pending(ctx) ||
           timerlistgroup_deadline_ns(&ctx->tlg) == 0;
}

static gboolean aio_ctx_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);
    assert(callback == nullptr);
    aio_dispatch(ctx);
    // TRUE keeps the source attached to its main loop; FALSE would remove it after one dispatch.
    return TRUE;
}

// GLib calls this when the last reference goes. By then each queued bottom half must have been
// deleted and no coroutine may be waiting.
static void aio_ctx_finalize(GSource *source)
{
    AioContext *ctx = reinterpret_cast<AioContext *>(source);
    // Reached with false when aio_context_new fails on its event notifier; the members torn down
    // below were not set up in that case.
    if (!ctx->initialized) {
        return;
    }
    thread_pool_free_aio(ctx->thread_pool);
    ctx->thread_pool = nullptr;

    assert(__atomic_load_n(&ctx->scheduled_coroutines, __ATOMIC_ACQUIRE) == nullptr);
    // Deleting queues the bottom half on bh_list and notifies the context, so this has to come
    // before the loop below, which frees it, and before the notifier is cleaned up.
    yavo_bh_delete(ctx->co_schedule_bh);

    // No aio_bh_poll may be running.
    assert(ctx->bh_slice_head == nullptr);

    unsigned flags;
    YAVOBH *list = __atomic_exchange_n(&ctx->bh_list, nullptr, __ATOMIC_SEQ_CST);
    YAVOBH *bh;
    while ((bh = aio_bh_dequeue(&list, &flags))) {
        // A cancelled bottom half that is still queued counts as leaked as well: its flags hold
        // BH_PENDING but not BH_DELETED.
        if (!(flags & BH_DELETED)) {
            fprintf(stderr, "%s: BH '%s' leaked, aborting...\n", "aio_ctx_finalize", bh->name);
            abort();
        }
        g_free(bh);
    }

    // The handler is removed while the notifier still exists, since the notifier is what
    // identifies it.
    aio_set_event_notifier(ctx, &ctx->notifier, nullptr, nullptr, nullptr);
    aio_context_handlers_cleanup(ctx);
    event_notifier_cleanup(&ctx->notifier);
    yavo_rec_mutex_destroy(&ctx->lock);
    timerlistgroup_deinit(&ctx->tlg);
    unregister_aiocontext(ctx);
    aio_context_destroy(ctx);
}

static GSourceFuncs aio_source_funcs = {
    aio_ctx_prepare,
    aio_ctx_check,
    aio_ctx_dispatch,
    aio_ctx_finalize,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// Contexts

static void co_schedule_bh_cb(void *opaque);

bool aio_context_setup(AioContext *ctx)
{
    return true;
}

void aio_context_destroy(AioContext *ctx)
{
}

AioContext *aio_context_new(Error **errp)
{
    // GLib allocates the full AioContext, and the cast holds because the source is its first
    // member. The returned context carries one reference, owned by the caller.
    AioContext *ctx = reinterpret_cast<AioContext *>(
        g_source_new(&aio_source_funcs, sizeof(AioContext)));
    ctx->bh_list = nullptr;
    ctx->bh_slice_head = ctx->bh_slice_tail = nullptr;
    ctx->aio_handlers = nullptr;

    int ret = event_notifier_init(&ctx->notifier, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to initialize event notifier");
        // The unref drops the only reference and so runs aio_ctx_finalize, which returns early
        // because initialized is not set.
        g_source_destroy(&ctx->source);
        g_source_unref(&ctx->source);
        return nullptr;
    }
    aio_context_setup(ctx);
    // Allows a callback to run a nested main loop that dispatches this source again; by default
    // GLib blocks a source during its own dispatch.
    g_source_set_can_recurse(&ctx->source, TRUE);
    // Must precede aio_set_event_notifier below, which changes the handler list that this lock
    // guards.
    yavo_lockcnt_init(&ctx->list_lock);

    ctx->co_schedule_bh = aio_bh_new_full(ctx, co_schedule_bh_cb, ctx, "co_schedule_bh_cb",
                                          nullptr);
    ctx->scheduled_coroutines = nullptr;

    aio_set_event_notifier(ctx, &ctx->notifier, aio_context_notifier_cb, nullptr, nullptr);

    ctx->thread_pool = nullptr;
    yavo_rec_mutex_init(&ctx->lock);
    timerlistgroup_init(&ctx->tlg, aio_timerlist_notify, ctx);
    ctx->thread_pool_min = 0;
    ctx->thread_pool_max = THREAD_POOL_MAX_THREADS_DEFAULT;
    ctx->poll_max_ns = 0;
    ctx->poll_grow = 0;
    ctx->poll_shrink = 0;
    ctx->aio_max_batch = 0;

    register_aiocontext(ctx);
    ctx->initialized = true;
    return ctx;
}

// Adds a reference for the caller, who must release it with g_source_unref.
GSource *aio_get_g_source(AioContext *ctx)
{
    g_source_ref(&ctx->source);
    return &ctx->source;
}

void aio_context_ref(AioContext *ctx)
{
    g_source_ref(&ctx->source);
}

void aio_context_unref(AioContext *ctx)
{
    g_source_unref(&ctx->source);
}

// A bound context wins over the big lock: a bound thread that also holds the lock still gets its
// own context. Returns null for an unbound thread without the lock.
AioContext *yavo_get_current_aio_context(void)
{
    if (my_aiocontext) {
        return my_aiocontext;
    }
    if (bql_locked()) {
        return yavo_get_aio_context();
    }
    return nullptr;
}

void yavo_set_current_aio_context(AioContext *ctx)
{
    // A thread can be bound only once; there is no way to rebind it.
    assert(!my_aiocontext);
    my_aiocontext = ctx;
}

bool aio_context_in_home_thread(AioContext *ctx)
{
    if (ctx == yavo_get_current_aio_context()) {
        return true;
    }
    // The I/O handler context has no thread of its own and is treated as the main context.
    if (ctx == iohandler_get_aio_context_if_created()) {
        ctx = yavo_get_aio_context();
    }
    if (ctx == yavo_get_current_aio_context()) {
        return true;
    }
    // Covers a thread bound to another context that holds the big lock: its current context is its
    // own, yet it may run main-context work.
    return ctx == yavo_get_aio_context() && bql_locked();
}

void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max,
                                        Error **errp)
{
    // Accepts 0 <= min <= max with max from 1 to INT32_MAX, so the casts below lose nothing: 2/2
    // passes, while 3/2 and 0/0 fail. On an error the old limits stay.
    if (min > max || max <= 0 || min < 0 || max > INT32_MAX) {
        error_setg(errp, "bad thread-pool-min/thread-pool-max values");
        return;
    }
    ctx->thread_pool_min = (int)min;
    ctx->thread_pool_max = (int)max;
    // A pool exists only after the first aio_get_thread_pool; before that, storing the limits in
    // the context is enough.
    if (ctx->thread_pool) {
        thread_pool_update_params(ctx->thread_pool, ctx);
    }
}

ThreadPoolAio *aio_get_thread_pool(AioContext *ctx)
{
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_new_aio(ctx);
    }
    return ctx->thread_pool;
}

void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow,
                                 int64_t shrink, Error **errp)
{
    // Adaptive polling does not exist in this engine; zero is accepted.
    if (max_ns) {
        error_setg(errp, "AioContext polling is not implemented on Windows");
    }
}

void aio_context_set_aio_params(AioContext *ctx, int64_t max_batch)
{
}

// ---------------------------------------------------------------------------
// Coroutines in contexts

static void co_schedule_bh_cb(void *opaque)
{
    AioContext *ctx = static_cast<AioContext *>(opaque);
    // Takes the whole stack at once, so one run serves any number of aio_co_schedule calls.
    // Coroutines scheduled meanwhile go on a new stack and schedule the bottom half again.
    Coroutine *list = __atomic_exchange_n(&ctx->scheduled_coroutines, nullptr, __ATOMIC_SEQ_CST);
    // The stack holds the newest first: reverse into scheduling order.
    Coroutine *ordered = nullptr;
    // For A, B, C scheduled in that order the stack reads C, B, A, and the loop turns it back into
    // A, B, C.
    while (list) {
        Coroutine *next = list->co_scheduled_next;
        list->co_scheduled_next = ordered;
        ordered = list;
        list = next;
    }
    while (ordered) {
        Coroutine *co = ordered;
        // The link is read before entering, as the coroutine may finish or be scheduled again,
        // which reuses co_scheduled_next.
        ordered = co->co_scheduled_next;
        co->co_scheduled_next = nullptr;
        trace_aio_co_schedule_bh_cb(ctx, co);
        // Clear the marker just before entering, so that the coroutine may
        // be scheduled again from inside.
        __atomic_store_n(&co->scheduled, nullptr, __ATOMIC_SEQ_CST);
        yavo_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_schedule(AioContext *ctx, Coroutine *co)
{
    static const char *const marker = "aio_co_schedule";
    const char *expected = nullptr;
    trace_aio_co_schedule(ctx, co);
    // A coroutine has a single link, so scheduling it twice would corrupt the stack. The exchange
    // lets one caller claim it; on failure, expected holds the marker of the earlier claim, which
    // the message prints.
    if (!__atomic_compare_exchange_n(&co->scheduled, &expected, marker, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", __func__, expected);
        abort();
    }
    // The coroutine must not run before it is pushed: hold a reference so
    // that the context cannot go while we push.
    aio_context_ref(ctx);
    Coroutine *old = __atomic_load_n(&ctx->scheduled_coroutines, __ATOMIC_RELAXED);
    do {
        co->co_scheduled_next = old;
    } while (!__atomic_compare_exchange_n(&ctx->scheduled_coroutines, &old, co, true,
                                          __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    yavo_bh_schedule(ctx->co_schedule_bh);
    aio_context_unref(ctx);
}

// Runs the coroutine directly only when ctx is the caller's current context; from elsewhere it
// goes through the bottom half of ctx.
void aio_co_enter(AioContext *ctx, Coroutine *co)
{
    if (ctx != yavo_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
        return;
    }
    if (yavo_in_coroutine()) {
        Coroutine *self = yavo_coroutine_self();
        assert(self != co);
        // Queued on the running coroutine instead of being entered from inside it, so coroutines
        // don't nest.
        yavo_co_queue_wakeup_push(self, co);
    } else {
        yavo_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_wake(Coroutine *co)
{
    AioContext *ctx = __atomic_load_n(&co->ctx, __ATOMIC_ACQUIRE);
    aio_co_enter(ctx, co);
}

static void aio_co_reschedule_self_bh(void *opaque)
{
    // Must keep the same layout as the unnamed struct in aio_co_reschedule_self, whose address
    // arrives as opaque. That struct lives on the stack of the suspended coroutine and may vanish
    // once the coroutine is scheduled, so both fields are read before the push.
    struct Data {
        AioContext *new_ctx;
        Coroutine *co;
    };
    Data *data = static_cast<Data *>(opaque);
    aio_co_schedule(data->new_ctx, data->co);
}

// Moves the calling coroutine to new_ctx; does nothing if it is already there. Must be called from
// inside a coroutine, since it yields.
void aio_co_reschedule_self(AioContext *new_ctx)
{
    AioContext *old_ctx = yavo_get_current_aio_context();
    if (old_ctx != new_ctx) {
        struct {
            AioContext *new_ctx;
            Coroutine *co;
        } data = {new_ctx, yavo_coroutine_self()};
        // Queue for the new context only after leaving the old one.
        aio_bh_schedule_oneshot_full(old_ctx, aio_co_reschedule_self_bh, &data,
                                     "aio_co_reschedule_self_bh");
        // The coroutine continues after this line in new_ctx, entered by co_schedule_bh_cb there.
        yavo_coroutine_yield();
    }
}
