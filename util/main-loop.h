// The engine's main loop: the main thread waiting for and running work of
// the main AioContext, the descriptor-handler context, main-loop timers and
// GLib sources, with the big lock released only while it sleeps.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "util/aio.h"
#include "util/bql.h"

typedef struct Error Error;
typedef struct Notifier Notifier;

// Passed to the poll notifiers before (state fill) and after the wait.
typedef enum MainLoopPollState {
    MAIN_LOOP_POLL_FILL = 0,
    MAIN_LOOP_POLL_ERR = 1,
    MAIN_LOOP_POLL_OK = 2,
} MainLoopPollState;

typedef struct MainLoopPollInfo {
    MainLoopPollState state;
    uint32_t timeout;  // ms; 0xffffffff means none
    GArray *pollfds;   // of GPollFD
} MainLoopPollInfo;

int yavo_init_main_loop(Error **errp);
void main_loop_wait(int nonblocking);
AioContext *yavo_get_aio_context(void);
void yavo_notify_event(void);
// A main-loop timer's deadline moved: wakes the main loop unless the caller
// is the main loop thread itself, which reads the deadlines again before it
// sleeps.
void yavo_notify_timers_changed(void);

YAVOBH *yavo_bh_new_full(YAVOBHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard);
#define yavo_bh_new(cb, opaque) yavo_bh_new_full((cb), (opaque), #cb, nullptr)

AioContext *iohandler_get_aio_context(void);
// The descriptor-handler context, or null while it does not exist yet.
AioContext *iohandler_get_aio_context_if_created(void);
GSource *iohandler_get_g_source(void);
void yavo_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);
void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler);

// Polling callbacks run before each host wait; a non-zero result ends the
// wait at once.
typedef int PollingFunc(void *opaque);
int yavo_add_polling_cb(PollingFunc *func, void *opaque);
void yavo_del_polling_cb(PollingFunc *func, void *opaque);

// Wait objects: descriptors whose readiness calls a callback after the wait
// (at most 64, each once).
typedef void WaitObjectFunc(void *opaque);
int yavo_add_wait_object(int handle, WaitObjectFunc *func, void *opaque);
void yavo_del_wait_object(int handle, WaitObjectFunc *func, void *opaque);

void main_loop_poll_add_notifier(Notifier *notify);
void main_loop_poll_remove_notifier(Notifier *notify);
