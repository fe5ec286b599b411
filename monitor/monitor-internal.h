/*
 * Records shared by the monitor's own files: the monitor object, the YMP
 * session and the human monitor, the command lists and the monitor list.
 */
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stdbool.h>

#include "chardev/char.h"
#include "util/thread.h"
#include "monitor/monitor.h"
#include "schema/ymp-support.h"
#include "yobject/json-parser.h"
#include "yom/object.h"

typedef struct YAVOBH YAVOBH;
typedef struct AioContext AioContext;

#define TYPE_MONITOR "monitor"
#define TYPE_MONITOR_YMP "monitor-ymp"
#define TYPE_MONITOR_HMP "monitor-hmp"

struct Monitor {
    Object parent_obj;
    char *chardev_id;
    CharFrontend frontend;
    int suspend_count;          /* atomic; input is taken only at 0 */
    YAVOBH *accept_input_bh;
    char *cpu_path;
    bool in_list;
    bool use_io_thread;         /* served by mon_iothread (fixed at completion) */
    pthread_mutex_t lock;       /* output, output_watch, muxed_away, open_seen, named fds */
    GSList *named_fds;
    GString *output;
    guint output_watch;
    int muxed_away;
    int open_seen;
    /* Events not yet in the output (under lock): they move there when the
     * output is empty or before the next response, so a reader that stops
     * reading holds at most MONITOR_EVENT_QUEUE_MAX of them; older ones are
     * dropped and counted, and the count goes out first when it resumes. */
    GQueue *events;             /* GString, one JSON line each */
    uint64_t events_dropped;
    /* On the standard streams (whose writes block) output goes straight
     * out only as far as the descriptor takes it without waiting; the rest
     * is written by a thread of the monitor's own, so that nothing holding
     * the big lock or this lock waits for the reader. */
    bool writer_on;
    size_t writer_room;         /* bytes a write takes at once when writable (0: none known) */
    bool writer_stop;
    bool writer_busy;           /* a buffer taken out of output is being written */
    YavoThread writer;
    pthread_cond_t writer_cond; /* under lock: work for the writer, or it is idle */
};

#define MONITOR_EVENT_QUEUE_MAX 1000

typedef struct MonitorClass {
    ObjectClass parent_class;
    int (*vprintf)(Monitor *mon, const char *fmt, va_list ap);
    void (*emit_event)(Monitor *mon, YapiEventId event, YDict *data);
    void (*accept_input)(Monitor *mon);
    bool (*requires_iothread)(Monitor *mon);
    /* The line that tells the reader COUNT events were dropped. */
    GString *(*dropped_notice)(Monitor *mon, uint64_t count);
} MonitorClass;

typedef struct MonitorYMP {
    Monitor common;
    JsonMessageParser parser;
    bool pretty;
    int close_action;           /* MonitorYMPCloseAction: 0 none, 1 delete */
    bool setup_pending;
    bool deleting;
    const YmpCommandList *commands;
    bool offered_caps[1];
    bool enabled_caps[1];
    pthread_mutex_t queue_lock;
    GQueue *requests;           /* YmpQueuedRequest, at most YMP_REQ_QUEUE_LEN_MAX */
    /* Bytes read from the device but not yet parsed: what follows a
     * complete request waits here while the monitor is suspended. At most
     * one read's worth (YMP_READ_CHUNK). Only the thread that serves the
     * device touches it. */
    GByteArray *pending;
} MonitorYMP;

#define YMP_READ_CHUNK 4096

typedef struct ReadLineState ReadLineState;

typedef struct MonitorHMP {
    Monitor common;
    bool use_readline;
    ReadLineState *rs;          /* the line editor, with readline on a device */
} MonitorHMP;

#define YMP_REQ_QUEUE_LEN_MAX 8

Monitor *MONITOR(const void *obj);
MonitorYMP *MONITOR_YMP(const void *obj);
bool monitor_is_ymp(const Monitor *mon);

extern YmpCommandList ymp_commands;
extern YmpCommandList ymp_cap_negotiation_commands;
extern pthread_mutex_t monitor_lock;
extern GList *mon_list;                       /* guarded by monitor_lock */
extern MonitorYMP *ymp_dispatcher_current_mon;

/* Base services used by the subtypes. */
void monitor_complete_base(Monitor *mon, Error **errp);
bool monitor_requires_iothread(Monitor *mon);
/* The monitor I/O thread's contexts; it exists once a monitor needed it. */
AioContext *monitor_iothread_aio_context(void);
/* Set while the monitor I/O thread runs (monitor/iothread-context.cpp). */
extern GMainContext *mon_iothread_gcontext;
/* Runs fn(opaque) where a monitor's device callbacks run and waits for it:
 * in mon_iothread while it runs (the callbacks of the monitor are then known
 * to be finished), directly otherwise. Main thread, no monitor lock held. */
void monitor_run_in_iothread(Monitor *mon, void (*fn)(void *), void *opaque);
void monitor_list_append(Monitor *mon);
/* Queues one event line for the monitor's device (any thread). */
void monitor_queue_event(Monitor *mon, GString *json);
/* Gives a monitor whose device writes blocking its writer thread. */
void monitor_start_writer(Monitor *mon);
void monitor_list_remove(Monitor *mon);
int monitor_can_read(void *opaque);
void monitor_flush_locked(Monitor *mon);
void monitor_cancel_out_watch(Monitor *mon);
void monitor_fdsets_cleanup(void);

/* YMP. */
void ymp_send_response(MonitorYMP *mon, const YObject *rsp);
void monitor_ymp_dispatcher_wake(void);
/* No request is dispatched any more (exit). */
void monitor_ymp_dispatcher_shutdown(void);
void monitor_init_ymp_commands(void);

/* Human monitor. */
Monitor *monitor_hmp_new_detached(void);
void handle_hmp_command(Monitor *mon, const char *cmdline);
int monitor_set_cpu(Monitor *mon, int64_t cpu_index);   /* -1: no such CPU */
typedef struct CPUState CPUState;
/* The monitor's CPU (the first one when none or a removed one was
 * selected), its state fetched from the accelerator with `synchronize`;
 * none when the machine has no CPU. */
CPUState *mon_get_cpu_sync(Monitor *mon, bool synchronize);
CPUState *mon_get_cpu(Monitor *mon);
int monitor_get_cpu_index(Monitor *mon);               /* -1 without CPU */
/* Help on the words of `name` (every command without). */
void hmp_help_cmd(Monitor *mon, const char *name);
void monitor_free_named_fds(Monitor *mon);
typedef struct AddfdInfo AddfdInfo;
AddfdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, const char *opaque, Error **errp);
