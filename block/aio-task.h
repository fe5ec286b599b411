// A pool of tasks that one coroutine (the pool's owner) runs concurrently,
// each in a coroutine of its own, with at most a fixed number busy at once.
// The pool keeps the first error of any task so that its owner can stop
// starting new ones. Everything runs in one event-loop context.
#pragma once

#include <stdbool.h>

typedef struct AsyncTaskPool AsyncTaskPool;
typedef struct AsyncTask AsyncTask;

typedef int (*AsyncTaskFunc)(AsyncTask *task);

// Put at the start of the caller's task record, which the caller allocates
// with g_malloc (or g_new) and the pool frees once the task has run.
struct AsyncTask {
    AsyncTaskPool *pool;  // set when started
    AsyncTaskFunc run;
    int result;           // what run returned
};

// A pool owned by the calling coroutine; max_busy_tasks > 0.
AsyncTaskPool *aio_task_pool_new(int max_busy_tasks);
// No task may be running.
void aio_task_pool_free(AsyncTaskPool *pool);
// Waits for a free slot when the pool is full, then starts the task at
// once: it runs until its first wait before this returns.
void aio_task_pool_start_task(AsyncTaskPool *pool, AsyncTask *task);
// Sleeps until one busy task has finished (there must be one).
void aio_task_pool_wait_one(AsyncTaskPool *pool);
// Waits for one task only when the pool is full.
void aio_task_pool_wait_slot(AsyncTaskPool *pool);
// Waits until no task is busy.
void aio_task_pool_wait_all(AsyncTaskPool *pool);
// The first negative task result, else 0 (also for no pool).
int aio_task_pool_status(AsyncTaskPool *pool);
