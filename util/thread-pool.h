// Worker thread pools.
//
// The per-context pool (ThreadPoolAio) runs blocking work on detached
// "worker" threads and completes it through a bottom half back in the
// submitting AioContext, optionally resuming the submitting coroutine. The
// general pool (ThreadPool) runs a batch of tasks on GLib's thread pool and
// waits for all of them.
#pragma once

#include <glib.h>

#include "util/aio-wait.h"

#define THREAD_POOL_MAX_THREADS_DEFAULT 64

typedef int ThreadPoolFunc(void *opaque);
typedef struct ThreadPoolAio ThreadPoolAio;

ThreadPoolAio *thread_pool_new_aio(AioContext *ctx);
void thread_pool_free_aio(ThreadPoolAio *pool);
// Queues work in the pool of the caller's current context; cb(opaque, ret)
// runs in that context's thread when it is done.
BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque);
// From a coroutine: submit and yield until done; the function's result.
int thread_pool_submit_co(ThreadPoolFunc *func, void *arg);
void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx);

typedef struct ThreadPool ThreadPool;
ThreadPool *thread_pool_new(void);
void thread_pool_free(ThreadPool *pool);
void thread_pool_submit(ThreadPool *pool, GThreadFunc func, void *opaque,
                        GDestroyNotify opaque_destroy);
void thread_pool_submit_immediate(ThreadPool *pool, GThreadFunc func, void *opaque,
                                  GDestroyNotify opaque_destroy);
void thread_pool_wait(ThreadPool *pool);
bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads);
bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool);
