// AIO contexts, bottom halves and event notifiers.
//
// An AioContext is one event loop of the engine. It gathers bottom halves
// (deferred callbacks any thread may schedule), descriptor and event-notifier
// handlers, and the timers of its own timer-list group, and runs them on its
// home thread: the thread bound to it with yavo_set_current_aio_context, or
// the big-lock holder for the main context. A context is also a GLib source,
// so a GLib main loop can drive it; the engine's own entry is aio_poll.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "util/event-notifier.h"
#include "util/thread.h"
#include "util/timer.h"

typedef struct Error Error;
typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef struct ThreadPoolAio ThreadPoolAio;
typedef struct AioHandlerNode AioHandlerNode;
typedef struct BdrvGraphRWlock BdrvGraphRWlock;

typedef void YAVOBHFunc(void *opaque);
typedef void IOHandler(void *opaque);
typedef bool AioPollFn(void *opaque);
typedef void EventNotifierHandler(EventNotifier *e);

#ifndef YAVO_MEM_REENTRANCY_GUARD_DEFINED
#define YAVO_MEM_REENTRANCY_GUARD_DEFINED 1
// A device's engaged-in-I/O flag; a bottom half created with the guard sets
// it around its callback.
typedef struct MemReentrancyGuard {
    bool engaged_in_io;
} MemReentrancyGuard;
#endif

// Bottom-half flag bits.
enum {
    BH_PENDING = 1,    // in the context's list
    BH_SCHEDULED = 2,  // to be run
    BH_DELETED = 4,    // to be freed at the next dequeue
    BH_ONESHOT = 8,    // freed after running
    BH_IDLE = 16,      // does not count as progress; bounds a wait to 10 ms
};

typedef struct YAVOBH YAVOBH;
struct YAVOBH {
    AioContext *ctx;
    const char *name;
    YAVOBHFunc *cb;
    void *opaque;
    YAVOBH *next;
    unsigned flags;
    MemReentrancyGuard *reentrancy_guard;
};

// The list taken by one aio_bh_poll call; lives on that call's stack.
typedef struct BottomHalfSlice {
    YAVOBH *bh_list;
    struct BottomHalfSlice *next;
} BottomHalfSlice;

struct AioContext {
    GSource source;  // must stay first: the context is a GLib source

    YavoRecMutex lock;  // initialised and destroyed with the context
    BdrvGraphRWlock *bdrv_graph;

    AioHandlerNode *aio_handlers;  // newest first
    // Bumped whenever a node is added, marked deleted or unlinked: aio_poll
    // keeps its descriptor array from one call to the next and gathers it
    // again only when this moved.
    unsigned handlers_gen;
    // aio_poll's descriptor array and the node of each entry (owning thread
    // only), gathered at generation poll_set_gen.
    GPollFD *poll_set;
    AioHandlerNode **poll_set_nodes;
    unsigned poll_set_len;
    unsigned poll_set_cap;
    unsigned poll_set_gen;

    // Incremented by 2 by the owning thread around a blocking aio_poll; bit 0
    // is set while GLib prepares to poll the source.
    unsigned notify_me;
    // Walkers of the handler list count themselves in; its lock serialises
    // changes.
    YavoLockCnt list_lock;

    YAVOBH *bh_list;  // lock-free, newest first
    BottomHalfSlice *bh_slice_head;
    BottomHalfSlice *bh_slice_tail;

    bool notified;
    EventNotifier notifier;

    Coroutine *scheduled_coroutines;  // lock-free stack
    YAVOBH *co_schedule_bh;

    int thread_pool_min;
    int thread_pool_max;
    ThreadPoolAio *thread_pool;

    YAVOTimerListGroup tlg;

    int64_t poll_max_ns;
    int64_t poll_grow;
    int64_t poll_shrink;
    int64_t aio_max_batch;

    bool initialized;
};

// ---------------------------------------------------------------------------
// Contexts

AioContext *aio_context_new(Error **errp);
GSource *aio_get_g_source(AioContext *ctx);
void aio_context_ref(AioContext *ctx);
void aio_context_unref(AioContext *ctx);
void aio_notify(AioContext *ctx);
void aio_notify_accept(AioContext *ctx);

AioContext *yavo_get_current_aio_context(void);
void yavo_set_current_aio_context(AioContext *ctx);
// True when the caller may run ctx's work: it is ctx's bound thread, or ctx
// is the main context and the caller holds the big lock.
bool aio_context_in_home_thread(AioContext *ctx);

void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max,
                                        Error **errp);
ThreadPoolAio *aio_get_thread_pool(AioContext *ctx);
void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow,
                                 int64_t shrink, Error **errp);
void aio_context_set_aio_params(AioContext *ctx, int64_t max_batch);
bool aio_context_setup(AioContext *ctx);
void aio_context_destroy(AioContext *ctx);

static inline YAVOTimerList *aio_context_timer_list(AioContext *ctx, YAVOClockType type)
{
    return ctx->tlg.tl[type];
}

// ---------------------------------------------------------------------------
// Bottom halves

YAVOBH *aio_bh_new_full(AioContext *ctx, YAVOBHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard);
#define aio_bh_new(ctx, cb, opaque) aio_bh_new_full((ctx), (cb), (opaque), #cb, nullptr)
void yavo_bh_schedule(YAVOBH *bh);
void yavo_bh_schedule_idle(YAVOBH *bh);
void yavo_bh_delete(YAVOBH *bh);
void yavo_bh_cancel(YAVOBH *bh);
void aio_bh_schedule_oneshot_full(AioContext *ctx, YAVOBHFunc *cb, void *opaque,
                                  const char *name);
#define aio_bh_schedule_oneshot(ctx, cb, opaque) \
    aio_bh_schedule_oneshot_full((ctx), (cb), (opaque), #cb)
bool aio_bh_poll(AioContext *ctx);
void aio_bh_call(YAVOBH *bh);
int64_t aio_compute_timeout(AioContext *ctx);

// ---------------------------------------------------------------------------
// Handlers

// Registers, replaces or (both handlers null) removes the handlers of a
// descriptor. Poll handlers are accepted and ignored.
void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *io_poll, IOHandler *io_poll_ready, void *opaque);
void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier,
                            EventNotifierHandler *io_read, AioPollFn *io_poll,
                            EventNotifierHandler *io_poll_ready);
void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end);

bool aio_poll(AioContext *ctx, bool blocking);
bool aio_pending(AioContext *ctx);
void aio_dispatch(AioContext *ctx);
bool aio_prepare(AioContext *ctx);

// ---------------------------------------------------------------------------
// Timers of a context

static inline void aio_timer_init(AioContext *ctx, YAVOTimer *ts, YAVOClockType type,
                                  int scale, YAVOTimerCB *cb, void *opaque)
{
    timer_init_full(ts, &ctx->tlg, type, scale, 0, cb, opaque);
}

// ---------------------------------------------------------------------------
// Coroutines in contexts

void aio_co_schedule(AioContext *ctx, Coroutine *co);
void aio_co_enter(AioContext *ctx, Coroutine *co);
void aio_co_wake(Coroutine *co);
void aio_co_reschedule_self(AioContext *new_ctx);
