/*
 * I/O threads: the user-creatable "iothread" object, a host thread that runs
 * its own AioContext loop so that block nodes and device queues can be
 * served outside the main loop.
 */
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "util/thread.h"
#include "yom/object-interfaces.h"

typedef struct AioContext AioContext;
typedef struct Error Error;

#define TYPE_IOTHREAD "iothread"

typedef struct IOThread {
    EventLoopBase parent_obj;

    YavoThread thread;
    AioContext *ctx;
    bool run_gcontext;          /* atomic: the thread also runs its glib loop */
    GMainContext *worker_context;
    GMainLoop *main_loop;
    YavoSemaphore init_done_sem; /* posted once thread_id is published */
    bool stopping;
    bool running;
    int thread_id;

    int64_t poll_max_ns;
    int64_t poll_grow;
    int64_t poll_shrink;
    int64_t poll_weight;
} IOThread;

IOThread *IOTHREAD(const void *obj);

/* An internal I/O thread (under the internal root, not listed by
 * query-iothreads); none with the error set when it cannot start. */
IOThread *iothread_create(const char *id, Error **errp);
/* Unparents the object, which stops and joins the thread. */
void iothread_destroy(IOThread *iothread);
/* The I/O thread of that id or partial object path, or none. */
IOThread *iothread_by_id(const char *id);
char *iothread_get_id(IOThread *iothread);
AioContext *iothread_get_aio_context(IOThread *iothread);
/* The glib context of the thread; from now on the thread also runs its glib
 * loop (for users that need glib sources, such as character devices). */
GMainContext *iothread_get_g_main_context(IOThread *iothread);
/* Stops the loop and joins the thread; a second call does nothing. */
void iothread_stop(IOThread *iothread);

/* True when the calling thread's current context is not the main one. */
bool yavo_in_iothread(void);
