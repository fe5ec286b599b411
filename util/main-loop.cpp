// The main loop: two AIO contexts attached to GLib's default main context,
// polling callbacks, wait objects and poll notifiers, with the big lock
// released only while the host wait sleeps.

#include "util/main-loop.h"

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "util/error.h"
#include "util/icount.h"
#include "util/notify.h"
#include "util/cpus-clock.h"

static AioContext *yavo_aio_context;
static AioContext *iohandler_ctx;
static YAVOBH *yavo_notify_bh;
static GArray *gpollfds;
static NotifierList main_loop_poll_notifiers = NOTIFIER_LIST_INITIALIZER(main_loop_poll_notifiers);
// True in the thread that runs main_loop_wait.
static thread_local bool main_loop_thread;
// A main-loop timer changed in the main loop thread after main_loop_wait
// read the deadlines: read them again before sleeping.
static bool main_loop_deadline_stale;

// Timers due within this long after the nearest one run in the same
// wake-up: each wake-up of the loop costs far more than the timers it runs
// (the sleep and wake in the kernel), and timers that fire every few
// milliseconds (a sound card's transfer tick, the mixing pass, the guest's
// timer interrupt) would otherwise each wake it on their own.
#define MAIN_LOOP_TIMER_SLACK_NS 500000

#define MAX_WAIT_OBJECTS 64
// GLib's descriptors plus the wait objects must fit in this many entries.
#define MAX_POLL_FDS 2048

typedef struct WaitObjects {
    int num;
    int revents[MAX_WAIT_OBJECTS];
    int events[MAX_WAIT_OBJECTS];  // the descriptors
    WaitObjectFunc *func[MAX_WAIT_OBJECTS];
    void *opaque[MAX_WAIT_OBJECTS];
} WaitObjects;

static WaitObjects wait_objects;

typedef struct PollingEntry {
    PollingFunc *func;
    void *opaque;
    struct PollingEntry *next;
} PollingEntry;

static PollingEntry *first_polling_entry;

static void notify_event_cb(void *opaque)
{
    // Nothing: scheduling the bottom half is what wakes the main loop.
}

AioContext *yavo_get_aio_context(void)
{
    return __atomic_load_n(&yavo_aio_context, __ATOMIC_ACQUIRE);
}

void yavo_notify_event(void)
{
    if (!yavo_get_aio_context()) {
        return;
    }
    yavo_bh_schedule(yavo_notify_bh);
}

void yavo_notify_timers_changed(void)
{
    if (main_loop_thread) {
        // The loop is not asleep (this thread is running): it reads the
        // deadlines again before it waits, so no wake-up is needed. The
        // timers that fire every millisecond would otherwise cost an extra
        // iteration each.
        main_loop_deadline_stale = true;
        return;
    }
    yavo_notify_event();
}

YAVOBH *yavo_bh_new_full(YAVOBHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard)
{
    return aio_bh_new_full(yavo_aio_context, cb, opaque, name, reentrancy_guard);
}

static void iohandler_init(void)
{
    if (!iohandler_ctx) {
        AioContext *ctx = aio_context_new(&error_abort);
        __atomic_store_n(&iohandler_ctx, ctx, __ATOMIC_RELEASE);
    }
}

AioContext *iohandler_get_aio_context_if_created(void)
{
    return __atomic_load_n(&iohandler_ctx, __ATOMIC_ACQUIRE);
}

AioContext *iohandler_get_aio_context(void)
{
    iohandler_init();
    return iohandler_ctx;
}

GSource *iohandler_get_g_source(void)
{
    iohandler_init();
    return aio_get_g_source(iohandler_ctx);
}

void yavo_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque)
{
    iohandler_init();
    aio_set_fd_handler(iohandler_ctx, fd, fd_read, fd_write, nullptr, nullptr, opaque);
}

void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler)
{
    iohandler_init();
    aio_set_event_notifier(iohandler_ctx, e, handler, nullptr, nullptr);
}

int yavo_init_main_loop(Error **errp)
{
    yavo_init_clocks(yavo_timer_notify_cb);

    AioContext *ctx = aio_context_new(errp);
    if (!ctx) {
        return -EMFILE;
    }
    __atomic_store_n(&yavo_aio_context, ctx, __ATOMIC_RELEASE);
    yavo_set_current_aio_context(ctx);
    main_loop_thread = true;
    yavo_notify_bh = aio_bh_new_full(ctx, notify_event_cb, nullptr, "notify_event_cb", nullptr);
    gpollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));

    GSource *src = aio_get_g_source(ctx);
    g_source_set_name(src, "aio-context");
    g_source_attach(src, nullptr);
    g_source_unref(src);
    src = iohandler_get_g_source();
    g_source_set_name(src, "io-handler");
    g_source_attach(src, nullptr);
    g_source_unref(src);
    return 0;
}

// ---------------------------------------------------------------------------
// Polling callbacks and wait objects

int yavo_add_polling_cb(PollingFunc *func, void *opaque)
{
    PollingEntry *pe = static_cast<PollingEntry *>(g_malloc0(sizeof(PollingEntry)));
    pe->func = func;
    pe->opaque = opaque;
    PollingEntry **ppe = &first_polling_entry;
    while (*ppe) {
        ppe = &(*ppe)->next;
    }
    *ppe = pe;
    return 0;
}

void yavo_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **ppe = &first_polling_entry; *ppe; ppe = &(*ppe)->next) {
        PollingEntry *pe = *ppe;
        if (pe->func == func && pe->opaque == opaque) {
            *ppe = pe->next;
            g_free(pe);
            break;
        }
    }
}

int yavo_add_wait_object(int handle, WaitObjectFunc *func, void *opaque)
{
    WaitObjects *w = &wait_objects;
    if (w->num >= MAX_WAIT_OBJECTS) {
        return -1;
    }
    for (int i = 0; i < w->num; i++) {
        if (w->events[i] == handle) {
            return -1;
        }
    }
    w->events[w->num] = handle;
    w->func[w->num] = func;
    w->opaque[w->num] = opaque;
    w->revents[w->num] = 0;
    w->num++;
    return 0;
}

void yavo_del_wait_object(int handle, WaitObjectFunc *func, void *opaque)
{
    WaitObjects *w = &wait_objects;
    bool found = false;
    for (int i = 0; i < w->num; i++) {
        if (w->events[i] == handle) {
            found = true;
        }
        if (found && i < MAX_WAIT_OBJECTS - 1) {
            w->events[i] = w->events[i + 1];
            w->func[i] = w->func[i + 1];
            w->opaque[i] = w->opaque[i + 1];
            w->revents[i] = w->revents[i + 1];
        }
    }
    if (found) {
        w->num--;
    }
}

void main_loop_poll_add_notifier(Notifier *notify)
{
    notifier_list_add(&main_loop_poll_notifiers, notify);
}

void main_loop_poll_remove_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

static void main_loop_poll_notify(MainLoopPollInfo *info)
{
    notifier_list_notify(&main_loop_poll_notifiers, info);
}

// ---------------------------------------------------------------------------
// One iteration

static int os_host_main_loop_wait(int64_t timeout)
{
    GMainContext *context = g_main_context_default();
    int ret = 0;

    g_main_context_acquire(context);

    int polling = 0;
    for (PollingEntry *pe = first_polling_entry; pe; pe = pe->next) {
        polling |= pe->func(pe->opaque);
    }
    if (polling) {
        g_main_context_release(context);
        return polling;
    }

    // The descriptors added by the poll notifiers, then GLib's, then the
    // wait objects, in one ppoll.
    static GPollFD poll_fds[MAX_POLL_FDS];
    guint n_extra = MIN(gpollfds->len, (guint)MAX_POLL_FDS);
    for (guint i = 0; i < n_extra; i++) {
        poll_fds[i] = g_array_index(gpollfds, GPollFD, i);
        poll_fds[i].revents = 0;
    }

    gint max_priority;
    g_main_context_prepare(context, &max_priority);
    gint glib_timeout;
    guint room = MAX_POLL_FDS - n_extra - (guint)wait_objects.num;
    gint n_glib = g_main_context_query(context, max_priority, &glib_timeout, poll_fds + n_extra,
                                       (gint)room);
    if ((guint)n_glib > room) {
        // Never overrun the array: poll what fits; GLib asks again next time.
        n_glib = (gint)room;
    }
    guint nfds = n_extra + (guint)n_glib;
    guint wait_base = nfds;
    for (int i = 0; i < wait_objects.num; i++) {
        poll_fds[nfds].fd = wait_objects.events[i];
        poll_fds[nfds].events = G_IO_IN;
        poll_fds[nfds].revents = 0;
        nfds++;
    }

    if (glib_timeout >= 0) {
        timeout = yavo_soonest_timeout(timeout, (int64_t)glib_timeout * 1000000);
    }
    if (main_loop_deadline_stale) {
        // A poll notifier or GLib source moved a timer since main_loop_wait
        // read the deadlines.
        main_loop_deadline_stale = false;
        timeout = yavo_soonest_timeout(
            timeout, timerlistgroup_deadline_slack_ns(&main_loop_tlg, MAIN_LOOP_TIMER_SLACK_NS));
    }

    bool held = bql_locked();
    if (held) {
        bql_unlock();
    }
    replay_mutex_unlock();
    ret = yavo_poll_ns(poll_fds, nfds, timeout);
    replay_mutex_lock();
    if (held) {
        bql_lock();
    }

    if (ret > 0) {
        for (guint i = 0; i < n_extra; i++) {
            g_array_index(gpollfds, GPollFD, i).revents = poll_fds[i].revents;
        }
        for (int i = 0; i < wait_objects.num; i++) {
            wait_objects.revents[i] = poll_fds[wait_base + i].revents;
        }
        for (int i = 0; i < wait_objects.num; i++) {
            if (wait_objects.revents[i] && wait_objects.func[i]) {
                wait_objects.func[i](wait_objects.opaque[i]);
            }
        }
    }

    if (g_main_context_check(context, max_priority, poll_fds + n_extra, n_glib)) {
        g_main_context_dispatch(context);
    }
    g_main_context_release(context);
    return ret > 0 ? 1 : 0;
}

void main_loop_wait(int nonblocking)
{
    MainLoopPollInfo mlpoll = {MAIN_LOOP_POLL_FILL, nonblocking ? 0u : UINT32_MAX, gpollfds};

    g_array_set_size(gpollfds, 0);
    main_loop_poll_notify(&mlpoll);
    main_loop_deadline_stale = false;

    int64_t timeout_ns = mlpoll.timeout == UINT32_MAX ? -1
                                                      : (int64_t)mlpoll.timeout * 1000000;
    timeout_ns = yavo_soonest_timeout(
        timeout_ns, timerlistgroup_deadline_slack_ns(&main_loop_tlg, MAIN_LOOP_TIMER_SLACK_NS));

    int ret = os_host_main_loop_wait(timeout_ns);
    mlpoll.state = ret < 0 ? MAIN_LOOP_POLL_ERR : MAIN_LOOP_POLL_OK;
    main_loop_poll_notify(&mlpoll);

    if (use_icount) {
        icount_start_warp_timer();
    }
    yavo_clock_run_all_timers();
}
