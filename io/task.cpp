#include "io/task.h"
#include "io/trace-events.h"

#include <assert.h>
#include <pthread.h>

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
    pthread_mutex_t thread_lock;
    pthread_cond_t thread_cond;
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
    trace_yio_task_new(task, source, (void *)func, opaque);
    pthread_mutex_init(&task->thread_lock, nullptr);
    pthread_cond_init(&task->thread_cond, nullptr);
    return task;
}

void yio_task_free(IoTask *task)
{
    if (!task) {
        return;
    }
    pthread_mutex_lock(&task->thread_lock);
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
    pthread_mutex_unlock(&task->thread_lock);
    pthread_mutex_destroy(&task->thread_lock);
    pthread_cond_destroy(&task->thread_cond);
    g_free(task);
}

void yio_task_complete(IoTask *task)
{
    task->func(task, task->opaque);
    trace_yio_task_complete(task);
}

namespace {

gboolean thread_result(gpointer opaque)
{
    IoTask *task = (IoTask *)opaque;
    trace_yio_task_thread_result(task);
    yio_task_complete(task);
    yio_task_free(task);
    return FALSE;
}

gpointer thread_worker(gpointer opaque)
{
    IoTask *task = (IoTask *)opaque;
    task->thread->worker(task, task->thread->opaque);

    pthread_mutex_lock(&task->thread_lock);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, thread_result, task, nullptr);
    task->thread->completion = idle;
    g_source_attach(idle, task->thread->context);
    g_source_unref(idle);
    pthread_cond_signal(&task->thread_cond);
    pthread_mutex_unlock(&task->thread_lock);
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
    task->thread = data;
    trace_yio_task_thread_start(task, (void *)worker, opaque);
    GThread *t = g_thread_new("io-task-worker", thread_worker, task);
    g_thread_unref(t);
}

void yio_task_wait_thread(IoTask *task)
{
    pthread_mutex_lock(&task->thread_lock);
    assert(task->thread);
    while (!task->thread->completion) {
        pthread_cond_wait(&task->thread_cond, &task->thread_lock);
    }
    g_source_destroy(task->thread->completion);
    pthread_mutex_unlock(&task->thread_lock);
    thread_result(task);
}

void yio_task_set_error(IoTask *task, Error *err) { error_propagate(&task->err, err); }

bool yio_task_propagate_error(IoTask *task, Error **errp)
{
    if (task->err) {
        error_propagate(errp, task->err);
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
