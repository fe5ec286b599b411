// Waiting while polling, deferred calls and request control blocks.

#include "util/aio-wait.h"

#include <assert.h>
#include <glib.h>

#include "util/main-loop.h"
#include "util/notify.h"

// Lets a thread poll until a condition clears, holds back repeated calls until a section closes,
// and reference-counts request blocks. A waiter registers in the shared count, then checks its
// condition between polls; a completion changes that condition first and kicks afterwards, which
// queues an empty bottom half if a waiter is registered. Deferred calls collect in thread-local
// state, so a section must begin and end on the same thread.
AioWait global_aio_wait;

static void dummy_bh_cb(void *opaque)
{
    // Its only purpose is to make a blocked aio_poll return.
}

void aio_wait_kick(void)
{
    // Pairs with the increment in AIO_WAIT_WHILE_POLL: a waiter is either
    // seen here or checks its condition after our caller's update.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&global_aio_wait.num_waiters, __ATOMIC_RELAXED)) {
        aio_bh_schedule_oneshot_full(yavo_get_aio_context(), dummy_bh_cb, nullptr,
                                     "dummy_bh_cb");
    }
}

typedef struct {
    bool done;
    YAVOBHFunc *cb;
    void *opaque;
} AioWaitBHData;

static void aio_wait_bh(void *opaque)
{
    AioWaitBHData *data = static_cast<AioWaitBHData *>(opaque);
    data->cb(data->opaque);
    // Set only after the callback has returned. From here the waiter may return and its stack
    // frame with data may vanish, so nothing below touches data.
    __atomic_store_n(&data->done, true, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

void aio_wait_bh_oneshot(AioContext *ctx, YAVOBHFunc *cb, void *opaque)
{
    // Can live on the stack because the wait below does not return before done is set.
    AioWaitBHData data = {false, cb, opaque};
    assert(yavo_get_current_aio_context() == yavo_get_aio_context());
    aio_bh_schedule_oneshot_full(ctx, aio_wait_bh, &data, "aio_wait_bh");
    // The null context selects the macro's main-context branch, so the main loop is polled even
    // when ctx belongs to another thread.
    AIO_WAIT_WHILE_POLL(nullptr, !__atomic_load_n(&data.done, __ATOMIC_SEQ_CST));
}

// ---------------------------------------------------------------------------
// Deferred calls

typedef struct DeferredCall {
    void (*fn)(void *);
    void *opaque;
} DeferredCall;

typedef struct DeferCallThreadState {
    unsigned nesting_level;
    GArray *entries;  // of DeferredCall, created on first use
    Notifier exit_notifier;
} DeferCallThreadState;

static thread_local DeferCallThreadState defer_call_thread_state;

static void defer_call_atexit(Notifier *n, void *data)
{
    DeferCallThreadState *state = &defer_call_thread_state;
    if (state->entries) {
        g_array_free(state->entries, TRUE);
        state->entries = nullptr;
    }
}

void defer_call_begin(void)
{
    DeferCallThreadState *thread_state = &defer_call_thread_state;
    assert(thread_state->nesting_level < 0xffffffffU);
    thread_state->nesting_level++;
}

void defer_call_end(void)
{
    DeferCallThreadState *thread_state = &defer_call_thread_state;
    assert(thread_state->nesting_level > 0);
    // Only the outermost end goes on to run the entries: with two begins, the first end takes the
    // level from 2 to 1 and returns.
    if (--thread_state->nesting_level > 0) {
        return;
    }
    GArray *entries = thread_state->entries;
    // Still null if this thread has never deferred a call inside a section.
    if (!entries) {
        return;
    }
    // A call may defer more calls: reread the length every step.
    for (guint i = 0; i < entries->len; i++) {
        DeferredCall call = g_array_index(entries, DeferredCall, i);
        call.fn(call.opaque);
    }
    // Keeps the array for the thread's next section; it is freed at thread exit.
    g_array_set_size(entries, 0);
}

void defer_call(void (*fn)(void *), void *opaque)
{
    DeferCallThreadState *thread_state = &defer_call_thread_state;
    if (thread_state->nesting_level == 0) {
        fn(opaque);
        return;
    }
    // The array outlives each section, so the exit notifier is registered once per thread.
    if (!thread_state->entries) {
        thread_state->entries = g_array_new(FALSE, FALSE, sizeof(DeferredCall));
        thread_state->exit_notifier.notify = defer_call_atexit;
        yavo_thread_atexit_add(&thread_state->exit_notifier);
    }
    GArray *entries = thread_state->entries;
    for (guint i = 0; i < entries->len; i++) {
        DeferredCall *call = &g_array_index(entries, DeferredCall, i);
        // Both function and opaque must match. The earlier entry keeps its place, so calls run in
        // the order they were first deferred.
        if (call->fn == fn && call->opaque == opaque) {
            return;
        }
    }
    DeferredCall call = {fn, opaque};
    g_array_append_val(entries, call);
}

// ---------------------------------------------------------------------------
// Control blocks

void *yavo_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque)
{
    // Allocates the concrete request's full size, zeroed. BlockAIOCB must be its first member, and
    // aiocb_size must cover at least that.
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(g_malloc0(aiocb_info->aiocb_size));
    acb->aiocb_info = aiocb_info;
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->refcnt = 1;
    return acb;
}

void yavo_aio_ref(void *p)
{
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(p);
    acb->refcnt++;
}

void yavo_aio_unref(void *p)
{
    BlockAIOCB *acb = static_cast<BlockAIOCB *>(p);
    assert(acb->refcnt > 0);
    // Dropping the last reference only frees the memory; the completion callback is not called
    // here.
    if (--acb->refcnt == 0) {
        g_free(acb);
    }
}
