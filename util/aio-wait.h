// Waiting for conditions while polling, deferred calls, and asynchronous
// request control blocks.
#pragma once

#include <stdint.h>

#include "util/aio.h"

// ---------------------------------------------------------------------------
// Waiting

typedef struct AioWait {
    unsigned num_waiters;  // threads polling in a wait-while loop
} AioWait;

extern AioWait global_aio_wait;

// Polls `ctx` (or the main context) until `cond` is false. Called from the
// context's home thread, or from the main context's.
#define AIO_WAIT_WHILE_POLL(ctx_, cond)                                          \
    ({                                                                           \
        bool waited_ = false;                                                    \
        AioWait *wait_ = &global_aio_wait;                                       \
        AioContext *ctx_wait_ = (ctx_);                                          \
        __atomic_fetch_add(&wait_->num_waiters, 1u, __ATOMIC_SEQ_CST);           \
        if (ctx_wait_ && aio_context_in_home_thread(ctx_wait_)) {                \
            while ((cond)) {                                                     \
                aio_poll(ctx_wait_, true);                                       \
                waited_ = true;                                                  \
            }                                                                    \
        } else {                                                                 \
            assert(yavo_get_current_aio_context() == yavo_get_aio_context());    \
            while ((cond)) {                                                     \
                aio_poll(yavo_get_aio_context(), true);                          \
                waited_ = true;                                                  \
            }                                                                    \
        }                                                                        \
        __atomic_fetch_sub(&wait_->num_waiters, 1u, __ATOMIC_SEQ_CST);           \
        waited_;                                                                 \
    })

#define aio_wait_while_poll(ctx, cond) AIO_WAIT_WHILE_POLL(ctx, cond)

// Wakes the main loop when somebody waits; every completion that may end a
// wait calls it.
void aio_wait_kick(void);

// Runs cb(opaque) in ctx and waits for it; called from the main context.
void aio_wait_bh_oneshot(AioContext *ctx, YAVOBHFunc *cb, void *opaque);

// ---------------------------------------------------------------------------
// Deferred calls: inside a section, a (function, opaque) pair deferred
// several times runs once, when the outermost section ends.

void defer_call_begin(void);
void defer_call_end(void);
void defer_call(void (*fn)(void *), void *opaque);

// ---------------------------------------------------------------------------
// Asynchronous request control blocks

typedef struct BlockAIOCB BlockAIOCB;
typedef struct BlockDriverState BlockDriverState;
typedef void BlockCompletionFunc(void *opaque, int ret);

typedef struct AIOCBInfo {
    void (*cancel_async)(BlockAIOCB *acb);
    size_t aiocb_size;
} AIOCBInfo;

struct BlockAIOCB {
    const AIOCBInfo *aiocb_info;
    BlockDriverState *bs;
    BlockCompletionFunc *cb;
    void *opaque;
    int refcnt;
};

void *yavo_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque);
void yavo_aio_ref(void *p);
void yavo_aio_unref(void *p);
