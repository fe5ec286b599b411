// Asynchronous I/O tasks: one operation on an object, its completion
// callback and error, and optionally a worker thread whose completion is
// delivered in a main context.
#pragma once

#include <glib.h>
#include <stdbool.h>

typedef struct Error Error;
typedef struct Object Object;
typedef struct IoTask IoTask;

typedef void (*IoTaskFunc)(IoTask *task, gpointer opaque);
typedef void (*IoTaskWorker)(IoTask *task, gpointer opaque);

IoTask *yio_task_new(Object *source, IoTaskFunc func, gpointer opaque, GDestroyNotify destroy);
void yio_task_run_in_thread(IoTask *task, IoTaskWorker worker, gpointer opaque, GDestroyNotify destroy,
                            GMainContext *context);
void yio_task_wait_thread(IoTask *task);
void yio_task_complete(IoTask *task);
void yio_task_free(IoTask *task);
void yio_task_set_error(IoTask *task, Error *err);
bool yio_task_propagate_error(IoTask *task, Error **errp);
void yio_task_set_result_pointer(IoTask *task, gpointer result, GDestroyNotify notify);
gpointer yio_task_get_result_pointer(IoTask *task);
Object *yio_task_get_source(IoTask *task);
