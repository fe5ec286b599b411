// Worker thread pools: per-context pools completing in their context, and
// the general pool over GLib's thread pool.

#include "util/thread-pool.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include "util/coroutine.h"
#include "util/main-loop.h"

enum ThreadState {
    THREAD_QUEUED = 0,
    THREAD_ACTIVE = 1,
    THREAD_DONE = 2,
};

// A request: a control block for thread_pool_submit_aio (allocated, and
// cancellable), or a record in the frame of a coroutine that waits for it
// (thread_pool_submit_co: no allocation, no control block handed out).
typedef struct ThreadPoolRequest {
    BlockAIOCB common;
    ThreadPoolAio *pool;
    ThreadPoolFunc *func;
    void *arg;
    int state;  // written after ret, with release ordering
    int ret;
    Coroutine *co;  // the waiting coroutine of a request in a frame, else null
    struct ThreadPoolRequest *reqs_next;  // queue of waiting requests
    struct ThreadPoolRequest *done_next;  // done stack, then ready list
} ThreadPoolRequest;

struct ThreadPoolAio {
    AioContext *ctx;
    YAVOBH *completion_bh;
    YavoMutex lock;
    YavoCond worker_stopped;
    // Idle workers sleep here. A condition variable would hand the lock
    // back to a woken worker marked as contended, so that its next unlock
    // is one more system call on the way to the request; a semaphore wakes
    // it without the lock. Every post is counted in wakeups until a worker
    // takes it, so a post is made only for a sleeper that has none yet.
    YavoSemaphore request_sem;
    int wakeups;
    YAVOBH *new_thread_bh;

    // Finished requests, newest first, pushed by the workers without the
    // lock. Only the push onto an empty stack schedules the completion
    // bottom half: the context's thread is woken once for a batch.
    ThreadPoolRequest *done_head;
    // Context thread only: requests taken from the stack, oldest first,
    // whose completion has not run yet; and the requests not completed.
    ThreadPoolRequest *ready_head;
    ThreadPoolRequest **ready_tail;
    int in_flight;

    ThreadPoolRequest *request_list_head;
    ThreadPoolRequest **request_list_tail;

    int cur_threads;
    int idle_threads;
    int new_threads;      // still to be created
    int pending_threads;  // created, not yet running
    int min_threads;
    int max_threads;
};

static void spawn_thread(ThreadPoolAio *pool);

// With the lock held: claims the wake-up of one idle worker that has none
// on its way; the caller posts it (after unlocking, if it likes).
static bool claim_wakeup(ThreadPoolAio *pool)
{
    if (pool->idle_threads > pool->wakeups) {
        pool->wakeups++;
        return true;
    }
    return false;
}

static void wake_worker(ThreadPoolAio *pool)
{
    if (claim_wakeup(pool)) {
        yavo_sem_post(&pool->request_sem);
    }
}

// Any thread: hands a finished request to the context. The release of the
// exchange publishes the request (its result included) to the bottom half.
static void push_done(ThreadPoolAio *pool, ThreadPoolRequest *req)
{
    ThreadPoolRequest *old = __atomic_load_n(&pool->done_head, __ATOMIC_RELAXED);
    do {
        req->done_next = old;
    } while (!__atomic_compare_exchange_n(&pool->done_head, &old, req, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    if (!old) {
        yavo_bh_schedule(pool->completion_bh);
    }
}

static void *worker_thread(void *opaque)
{
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(opaque);

    yavo_mutex_lock(&pool->lock);
    pool->pending_threads--;
    // A burst of requests spawns a chain: each new worker starts the next.
    spawn_thread(pool);

    while (pool->cur_threads <= pool->max_threads) {
        if (!pool->request_list_head) {
            pool->idle_threads++;
            yavo_mutex_unlock(&pool->lock);
            bool woken = yavo_sem_timedwait(&pool->request_sem, 10000) == 0;
            yavo_mutex_lock(&pool->lock);
            pool->idle_threads--;
            if (woken) {
                pool->wakeups--;
            }
            if (!woken && !pool->request_list_head && pool->cur_threads > pool->min_threads) {
                break;
            }
            continue;
        }
        ThreadPoolRequest *req = pool->request_list_head;
        pool->request_list_head = req->reqs_next;
        if (!pool->request_list_head) {
            pool->request_list_tail = &pool->request_list_head;
        }
        req->reqs_next = nullptr;
        __atomic_store_n(&req->state, (int)THREAD_ACTIVE, __ATOMIC_RELAXED);
        yavo_mutex_unlock(&pool->lock);

        int ret = req->func(req->arg);
        req->ret = ret;
        // The result is written before the state.
        __atomic_store_n(&req->state, (int)THREAD_DONE, __ATOMIC_RELEASE);
        push_done(pool, req);

        yavo_mutex_lock(&pool->lock);
    }

    pool->cur_threads--;
    yavo_cond_signal(&pool->worker_stopped);
    // Pass on a wake-up this thread took but did not use.
    if (pool->request_list_head) {
        wake_worker(pool);
    }
    yavo_mutex_unlock(&pool->lock);
    return nullptr;
}

// With the lock held.
static void spawn_thread(ThreadPoolAio *pool)
{
    if (!pool->new_threads) {
        return;
    }
    pool->new_threads--;
    pool->pending_threads++;
    YavoThread t;
    yavo_thread_create(&t, "worker", worker_thread, pool, YAVO_THREAD_DETACHED);
}

static void spawn_thread_bh_fn(void *opaque)
{
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(opaque);
    yavo_mutex_lock(&pool->lock);
    spawn_thread(pool);
    yavo_mutex_unlock(&pool->lock);
}

// With the lock held: threads are created by the context's own thread (or a
// starting worker), never by the submitter directly.
static void request_thread(ThreadPoolAio *pool)
{
    pool->cur_threads++;
    pool->new_threads++;
    if (pool->pending_threads == 0) {
        yavo_bh_schedule(pool->new_thread_bh);
    }
}

// Context thread: moves the finished requests of the stack, oldest first,
// to the end of the ready list.
static void take_done(ThreadPoolAio *pool)
{
    ThreadPoolRequest *list = __atomic_exchange_n(&pool->done_head, (ThreadPoolRequest *)nullptr,
                                                  __ATOMIC_ACQUIRE);
    ThreadPoolRequest *fifo = nullptr;
    while (list) {
        ThreadPoolRequest *next = list->done_next;
        list->done_next = fifo;
        fifo = list;
        list = next;
    }
    if (fifo) {
        *pool->ready_tail = fifo;
        while (fifo->done_next) {
            fifo = fifo->done_next;
        }
        pool->ready_tail = &fifo->done_next;
    }
}

static void thread_pool_completion_bh(void *opaque)
{
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(opaque);

    defer_call_begin();
    for (;;) {
        if (!pool->ready_head) {
            take_done(pool);
            if (!pool->ready_head) {
                break;
            }
        }
        ThreadPoolRequest *elem = pool->ready_head;
        pool->ready_head = elem->done_next;
        if (!pool->ready_head) {
            pool->ready_tail = &pool->ready_head;
        }
        elem->done_next = nullptr;
        assert(__atomic_load_n(&elem->state, __ATOMIC_ACQUIRE) == THREAD_DONE);
        pool->in_flight--;

        // Keep completions flowing if what runs now polls the context: the
        // rest of the batch waits on the ready list.
        bool more = pool->ready_head || __atomic_load_n(&pool->done_head, __ATOMIC_RELAXED);
        if (more) {
            yavo_bh_schedule(pool->completion_bh);
        }
        bool in_frame = elem->co != nullptr;
        if (in_frame) {
            // The record lives in the coroutine's frame: nothing of it is
            // touched after the wake.
            aio_co_wake(elem->co);
        } else if (elem->common.cb) {
            elem->common.cb(elem->common.opaque, elem->ret);
        }
        if (more) {
            // Walking on here does what the rescheduled run would.
            yavo_bh_cancel(pool->completion_bh);
        }
        if (in_frame) {
            continue;
        }
        yavo_aio_unref(elem);
    }
    defer_call_end();
}

static void thread_pool_cancel(BlockAIOCB *acb)
{
    ThreadPoolRequest *req = reinterpret_cast<ThreadPoolRequest *>(acb);
    ThreadPoolAio *pool = req->pool;

    yavo_mutex_lock(&pool->lock);
    if (__atomic_load_n(&req->state, __ATOMIC_RELAXED) == THREAD_QUEUED) {
        ThreadPoolRequest **p = &pool->request_list_head;
        while (*p && *p != req) {
            p = &(*p)->reqs_next;
        }
        if (*p) {
            *p = req->reqs_next;
            if (!*p) {
                pool->request_list_tail = p;
            }
            req->reqs_next = nullptr;
        }
        req->ret = -ECANCELED;
        __atomic_store_n(&req->state, (int)THREAD_DONE, __ATOMIC_RELEASE);
        push_done(pool, req);
    }
    yavo_mutex_unlock(&pool->lock);
}

static const AIOCBInfo thread_pool_aiocb_info = {
    thread_pool_cancel,
    sizeof(ThreadPoolRequest),
};

// Context thread: queues REQ for a worker.
static void submit_request(ThreadPoolAio *pool, ThreadPoolRequest *req, ThreadPoolFunc *func,
                           void *arg)
{
    req->func = func;
    req->arg = arg;
    req->state = THREAD_QUEUED;
    req->pool = pool;
    req->reqs_next = nullptr;
    req->done_next = nullptr;
    pool->in_flight++;

    yavo_mutex_lock(&pool->lock);
    if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
        request_thread(pool);
    }
    *pool->request_list_tail = req;
    pool->request_list_tail = &req->reqs_next;
    // A worker that is not waiting now finds the request before it waits.
    bool wake = claim_wakeup(pool);
    yavo_mutex_unlock(&pool->lock);
    if (wake) {
        yavo_sem_post(&pool->request_sem);
    }
}

BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque)
{
    AioContext *ctx = yavo_get_current_aio_context();
    ThreadPoolAio *pool = aio_get_thread_pool(ctx);
    assert(pool->ctx == yavo_get_current_aio_context());

    ThreadPoolRequest *req = static_cast<ThreadPoolRequest *>(
        yavo_aio_get(&thread_pool_aiocb_info, nullptr, cb, opaque));
    req->co = nullptr;
    submit_request(pool, req, func, arg);
    return &req->common;
}

int thread_pool_submit_co(ThreadPoolFunc *func, void *arg)
{
    assert(yavo_in_coroutine());
    AioContext *ctx = yavo_get_current_aio_context();
    ThreadPoolAio *pool = aio_get_thread_pool(ctx);
    assert(pool->ctx == ctx);

    ThreadPoolRequest req;
    memset(&req, 0, sizeof(req));
    req.co = yavo_coroutine_self();
    req.ret = -EINPROGRESS;
    submit_request(pool, &req, func, arg);
    yavo_coroutine_yield();
    return req.ret;
}

void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx)
{
    yavo_mutex_lock(&pool->lock);
    pool->min_threads = ctx->thread_pool_min;
    pool->max_threads = ctx->thread_pool_max;
    while (pool->cur_threads < pool->min_threads) {
        request_thread(pool);
    }
    // A woken surplus worker sees it is above the maximum and exits.
    for (int i = pool->cur_threads - pool->max_threads; i > 0; i--) {
        wake_worker(pool);
    }
    yavo_mutex_unlock(&pool->lock);
}

ThreadPoolAio *thread_pool_new_aio(AioContext *ctx)
{
    if (!ctx) {
        ctx = yavo_get_aio_context();
    }
    ThreadPoolAio *pool = static_cast<ThreadPoolAio *>(g_malloc0(sizeof(ThreadPoolAio)));
    pool->ctx = ctx;
    pool->completion_bh = aio_bh_new_full(ctx, thread_pool_completion_bh, pool,
                                          "thread_pool_completion_bh", nullptr);
    // Held for a few instructions by the submitter and by a worker taking
    // a request: when a second request follows at once, the worker just
    // woken for the first holds it, and a sleep on it costs two more
    // system calls.
    yavo_mutex_init_adaptive(&pool->lock);
    yavo_cond_init(&pool->worker_stopped);
    yavo_sem_init(&pool->request_sem, 0);
    pool->wakeups = 0;
    pool->new_thread_bh = aio_bh_new_full(ctx, spawn_thread_bh_fn, pool, "spawn_thread_bh_fn",
                                          nullptr);
    pool->done_head = nullptr;
    pool->ready_head = nullptr;
    pool->ready_tail = &pool->ready_head;
    pool->in_flight = 0;
    pool->request_list_head = nullptr;
    pool->request_list_tail = &pool->request_list_head;
    thread_pool_update_params(pool, ctx);
    return pool;
}

void thread_pool_free_aio(ThreadPoolAio *pool)
{
    if (!pool) {
        return;
    }
    assert(pool->in_flight == 0);

    yavo_mutex_lock(&pool->lock);
    yavo_bh_delete(pool->new_thread_bh);
    pool->cur_threads -= pool->new_threads;
    pool->new_threads = 0;
    pool->max_threads = 0;
    // Every sleeper wakes and leaves; one that is not asleep yet sees the
    // maximum before it sleeps.
    while (pool->idle_threads > pool->wakeups) {
        wake_worker(pool);
    }
    while (pool->cur_threads > 0) {
        yavo_cond_wait(&pool->worker_stopped, &pool->lock);
    }
    yavo_mutex_unlock(&pool->lock);

    yavo_bh_delete(pool->completion_bh);
    yavo_cond_destroy(&pool->worker_stopped);
    yavo_sem_destroy(&pool->request_sem);
    yavo_mutex_destroy(&pool->lock);
    g_free(pool);
}

// ---------------------------------------------------------------------------
// General pool

struct ThreadPool {
    GThreadPool *t;
    size_t cur_work;
    YavoMutex cur_work_lock;
    YavoCond all_finished_cond;
};

typedef struct ThreadPoolTask {
    GThreadFunc func;
    void *opaque;
    GDestroyNotify opaque_destroy;
} ThreadPoolTask;

static void thread_pool_func(gpointer data, gpointer user_data)
{
    ThreadPool *pool = static_cast<ThreadPool *>(user_data);
    ThreadPoolTask *task = static_cast<ThreadPoolTask *>(data);

    // The submitter filled the task before counting it under this lock;
    // taking the lock orders our reads after its writes in a way race
    // detectors can see (GLib's hand-over is invisible to them).
    yavo_mutex_lock(&pool->cur_work_lock);
    yavo_mutex_unlock(&pool->cur_work_lock);

    task->func(task->opaque);
    if (task->opaque_destroy) {
        task->opaque_destroy(task->opaque);
    }
    g_free(task);

    yavo_mutex_lock(&pool->cur_work_lock);
    assert(pool->cur_work > 0);
    pool->cur_work--;
    if (pool->cur_work == 0) {
        yavo_cond_broadcast(&pool->all_finished_cond);
    }
    yavo_mutex_unlock(&pool->cur_work_lock);
}

ThreadPool *thread_pool_new(void)
{
    ThreadPool *pool = static_cast<ThreadPool *>(g_malloc0(sizeof(ThreadPool)));
    pool->cur_work = 0;
    yavo_mutex_init(&pool->cur_work_lock);
    yavo_cond_init(&pool->all_finished_cond);
    // No thread until thread_pool_submit_immediate or set_max_threads
    // raises the limit.
    pool->t = g_thread_pool_new(thread_pool_func, pool, 0, TRUE, nullptr);
    assert(pool->t);
    return pool;
}

void thread_pool_free(ThreadPool *pool)
{
    // Queued tasks run; wait for them.
    g_thread_pool_free(pool->t, FALSE, TRUE);
    yavo_cond_destroy(&pool->all_finished_cond);
    yavo_mutex_destroy(&pool->cur_work_lock);
    g_free(pool);
}

void thread_pool_submit(ThreadPool *pool, GThreadFunc func, void *opaque,
                        GDestroyNotify opaque_destroy)
{
    ThreadPoolTask *task = static_cast<ThreadPoolTask *>(g_malloc0(sizeof(ThreadPoolTask)));
    task->func = func;
    task->opaque = opaque;
    task->opaque_destroy = opaque_destroy;

    yavo_mutex_lock(&pool->cur_work_lock);
    pool->cur_work++;
    yavo_mutex_unlock(&pool->cur_work_lock);

    g_thread_pool_push(pool->t, task, nullptr);
}

void thread_pool_submit_immediate(ThreadPool *pool, GThreadFunc func, void *opaque,
                                  GDestroyNotify opaque_destroy)
{
    thread_pool_submit(pool, func, opaque, opaque_destroy);
    thread_pool_adjust_max_threads_to_work(pool);
}

void thread_pool_wait(ThreadPool *pool)
{
    yavo_mutex_lock(&pool->cur_work_lock);
    while (pool->cur_work) {
        yavo_cond_wait(&pool->all_finished_cond, &pool->cur_work_lock);
    }
    yavo_mutex_unlock(&pool->cur_work_lock);
}

bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads)
{
    assert(max_threads > 0);
    return g_thread_pool_set_max_threads(pool->t, max_threads, nullptr);
}

bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool)
{
    yavo_mutex_lock(&pool->cur_work_lock);
    int max = pool->cur_work > 0 ? (int)pool->cur_work : 1;
    yavo_mutex_unlock(&pool->cur_work_lock);
    return thread_pool_set_max_threads(pool, max);
}
