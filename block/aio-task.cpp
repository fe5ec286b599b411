/*
 * Runs tasks as coroutines while one owner coroutine starts them and waits for them.
 * aio_task_pool_start_task enters a new coroutine at aio_task_co, which counts itself busy, calls
 * the task's run, records the first error and frees the task. An owner that must wait sets waiting
 * and yields, and the next task to finish wakes it. The counters have no lock, so owner and tasks
 * must share one event-loop context.
 */
#include "block/aio-task.h"

#include <assert.h>

#include <glib.h>

#include "util/aio.h"
#include "util/coroutine.h"

struct AsyncTaskPool {
    Coroutine *main_co;
    int first_error;
    int max_busy_tasks;
    int busy_tasks;
    bool waiting;  // main_co sleeps until a task finishes
};

static void aio_task_co(void *opaque)
{
    AsyncTask *task = (AsyncTask *)opaque;
    AsyncTaskPool *pool = task->pool;

    assert(pool->busy_tasks < pool->max_busy_tasks);
    pool->busy_tasks++;
    task->result = task->run(task);
    // The slot is given back before the owner is woken, because the owner then asserts that one is
    // free.
    pool->busy_tasks--;
    if (task->result < 0 && !pool->first_error) {
        pool->first_error = task->result;
    }
    g_free(task);
    if (pool->waiting) {
        // Cleared here so that further tasks ending before the owner runs do not wake it again.
        pool->waiting = false;
        aio_co_wake(pool->main_co);
    }
}

AsyncTaskPool *aio_task_pool_new(int max_busy_tasks)
{
    assert(max_busy_tasks > 0);
    AsyncTaskPool *pool = g_new0(AsyncTaskPool, 1);
    pool->main_co = yavo_coroutine_self();
    pool->max_busy_tasks = max_busy_tasks;
    return pool;
}

void aio_task_pool_free(AsyncTaskPool *pool)
{
    if (pool) {
        assert(pool->busy_tasks == 0);
        g_free(pool);
    }
}

void aio_task_pool_wait_one(AsyncTaskPool *pool)
{
    assert(pool->busy_tasks > 0);
    assert(yavo_coroutine_self() == pool->main_co);
    pool->waiting = true;
    yavo_coroutine_yield();
    assert(!pool->waiting);
    assert(pool->busy_tasks < pool->max_busy_tasks);
}

void aio_task_pool_wait_slot(AsyncTaskPool *pool)
{
    if (pool->busy_tasks < pool->max_busy_tasks) {
        return;
    }
    aio_task_pool_wait_one(pool);
}

void aio_task_pool_wait_all(AsyncTaskPool *pool)
{
    while (pool->busy_tasks > 0) {
        aio_task_pool_wait_one(pool);
    }
}

void aio_task_pool_start_task(AsyncTaskPool *pool, AsyncTask *task)
{
    aio_task_pool_wait_slot(pool);
    task->pool = pool;
    yavo_coroutine_enter(yavo_coroutine_create(aio_task_co, task));
}

int aio_task_pool_status(AsyncTaskPool *pool)
{
    return pool ? pool->first_error : 0;
}
