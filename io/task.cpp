/*
 * Runs one operation's completion callback, either directly through yio_task_complete or after a
 * worker thread has finished. In the threaded path yio_task_run_in_thread starts the worker, which
 * then attaches an idle source to the chosen main context; that source completes and frees the
 * task. yio_task_wait_thread takes over that last step in the calling thread. thread_lock and
 * thread_cond guard the handover through the completion field.
 */
#include "io/task.h"

#include <assert.h>

#include "util/error.h"
#include "yom/object.h"

namespace {

struct IoTaskThreadData {
    IoTaskWorker worker;
    gpointer opaque;
    GDestroyNotify destroy;
    GMainContext *context;
    GSource *completion;
};

}  // namespace

struct IoTask {
    Object *source;
    IoTaskFunc func;
    gpointer opaque;
    GDestroyNotify destroy;
    Error *err;
    gpointer result;
    GDestroyNotify destroy_result;
    GMutex thread_lock;
    GCond thread_cond;
    IoTaskThreadData *thread;
};

IoTask *yio_task_new(Object *source, IoTaskFunc func, gpointer opaque, GDestroyNotify destroy)
{
    IoTask *task = g_new0(IoTask, 1);
    task->source = source;
    object_ref(source);
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    g_mutex_init(&task->thread_lock);
    g_cond_init(&task->thread_cond);
    return task;
}

void yio_task_free(IoTask *task)
{
    if (!task) {
        return;
    }
    // Blocks until thread_worker has left its locked section, since the idle source can fire
    // before the worker has finished with the task. The notifies below run with this non-recursive
    // lock held, so they must not take it again.
    g_mutex_lock(&task->thread_lock);
    if (task->thread) {
        if (task->thread->destroy) {
            task->thread->destroy(task->thread->opaque);
        }
        if (task->thread->context) {
            g_main_context_unref(task->thread->context);
        }
        g_free(task->thread);
    }
    if (task->destroy) {
        task->destroy(task->opaque);
    }
    if (task->destroy_result) {
        task->destroy_result(task->result);
    }
    if (task->err) {
        error_free(task->err);
    }
    object_unref(task->source);
    g_mutex_unlock(&task->thread_lock);
    g_mutex_clear(&task->thread_lock);
    g_cond_clear(&task->thread_cond);
    g_free(task);
}

// Leaves the task allocated; freeing it is a separate call, as in thread_result.
void yio_task_complete(IoTask *task) { task->func(task, task->opaque); }

namespace {

gboolean thread_result(gpointer opaque)
{
    IoTask *task = (IoTask *)opaque;
    yio_task_complete(task);
    yio_task_free(task);
    return FALSE;
}

gpointer thread_worker(gpointer opaque)
{
    IoTask *task = (IoTask *)opaque;
    task->thread->worker(task, task->thread->opaque);

    g_mutex_lock(&task->thread_lock);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, thread_result, task, nullptr);
    task->thread->completion = idle;
    g_source_attach(idle, task->thread->context);
    // The context now holds its own reference, so completion is a borrowed pointer.
    g_source_unref(idle);
    g_cond_signal(&task->thread_cond);
    g_mutex_unlock(&task->thread_lock);
    return nullptr;
}

}  // namespace

void yio_task_run_in_thread(IoTask *task, IoTaskWorker worker, gpointer opaque, GDestroyNotify destroy,
                            GMainContext *context)
{
    IoTaskThreadData *data = g_new0(IoTaskThreadData, 1);
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    if (context) {
        g_main_context_ref(context);
        data->context = context;
    }
    // Set before the thread starts, because the worker reads it at once.
    task->thread = data;
    GThread *t = g_thread_new("io-task-worker", thread_worker, task);
    g_thread_unref(t);
}

void yio_task_wait_thread(IoTask *task)
{
    g_mutex_lock(&task->thread_lock);
    assert(task->thread);
    while (!task->thread->completion) {
        g_cond_wait(&task->thread_cond, &task->thread_lock);
    }
    // Stops the idle source from completing the task a second time; the unlock must come before
    // thread_result, whose yio_task_free locks again.
    g_source_destroy(task->thread->completion);
    g_mutex_unlock(&task->thread_lock);
    thread_result(task);
}

void yio_task_set_error(IoTask *task, Error *err) { error_propagate(&task->err, err); }

bool yio_task_propagate_error(IoTask *task, Error **errp)
{
    if (task->err) {
        error_propagate(errp, task->err);
        // Ownership has moved to the caller; clearing it keeps yio_task_free from freeing the
        // error again.
        task->err = nullptr;
        return true;
    }
    return false;
}

void yio_task_set_result_pointer(IoTask *task, gpointer result, GDestroyNotify notify)
{
    task->result = result;
    task->destroy_result = notify;
}

gpointer yio_task_get_result_pointer(IoTask *task) { return task->result; }

Object *yio_task_get_source(IoTask *task) { return task->source; }
