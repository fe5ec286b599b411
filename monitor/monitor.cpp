/*
 * What both monitor kinds share: the abstract "monitor" type, the output
 * buffer and its flushing through the device, input suspension, the monitor
 * list, the current monitor of a thread, creation from options and event
 * delivery to the YMP monitors with per-event rate limits.
 */
#include "monitor/monitor-internal.h"

#include <assert.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include "block/iothread.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "system/ytest.h"
#include "util/timer.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-control.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

// Text and events take two routes into one output buffer per monitor. Printed text goes straight
// in, while events wait in a bounded queue until the buffer has room for them. From there
// monitor_flush_locked hands bytes to the device, and a watch or a writer thread finishes what the
// device does not take at once. An emitted event first passes a per-thread queue and the rate
// limiter, which runs under monitor_lock, before it reaches the monitors in mon_list. Each
// monitor's own lock covers its buffer. monitor_init_globals has to run before events flow, and
// monitor_cleanup ends it all.
pthread_mutex_t monitor_lock = PTHREAD_MUTEX_INITIALIZER;
GList *mon_list;
// Set under monitor_lock by monitor_cleanup; from then on monitor_list_append discards a monitor
// instead of listing it.
static bool monitor_destroyed;
static thread_local Monitor *cur_monitor;

/* The monitor I/O thread: serves the YMP monitors whose device can run in
 * another context, and runs their out-of-band commands. Created on first
 * need; stopped and destroyed by monitor_cleanup. */
static IOThread *mon_iothread;
// True between stopping and destroying the I/O thread. Its context still exists then, but a bottom
// half scheduled there would not run, so monitor_run_in_iothread has to call directly.
static bool mon_iothread_stopped;

Monitor *MONITOR(const void *obj) { return OBJECT_CHECK(Monitor, obj, TYPE_MONITOR); }

static MonitorClass *monitor_get_class(const Monitor *mon)
{
    return OBJECT_GET_CLASS(MonitorClass, mon, TYPE_MONITOR);
}

// A null monitor is accepted and counts as neither kind.
bool monitor_is_ymp(const Monitor *mon)
{
    return mon && object_dynamic_cast((Object *)mon, TYPE_MONITOR_YMP) != nullptr;
}

bool monitor_is_hmp(const Monitor *mon)
{
    return mon && object_dynamic_cast((Object *)mon, TYPE_MONITOR_HMP) != nullptr;
}

// ---------------------------------------------------------------------------
// Current monitor

Monitor *monitor_cur(void)
{
    return cur_monitor;
}

// Returns the monitor it replaces, so that a caller can put it back when its command is done. The
// setting holds for the calling thread alone.
Monitor *monitor_set_cur(Monitor *mon)
{
    Monitor *old = cur_monitor;
    cur_monitor = mon;
    return old;
}

int monitor_compat_id(void)
{
    static int counter;
    // Yields the value before the addition, so ids start at 0. Relaxed order is enough because the
    // number only has to be unique and publishes no other data.
    return __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Output

static gboolean monitor_unblocked(void *, GIOCondition, void *opaque)
{
    Monitor *mon = (Monitor *)opaque;
    pthread_mutex_lock(&mon->lock);
    // Cleared before the flush: this source goes away with the return below, and
    // monitor_flush_locked adds a new watch only when the field is 0. With the old id left in
    // place, remaining output would have nothing to wake it.
    mon->output_watch = 0;
    if (mon->frontend.fe_is_open) {
        monitor_flush_locked(mon);
    }
    pthread_mutex_unlock(&mon->lock);
    return G_SOURCE_REMOVE;
}

/* Appends STR to the output, each line feed preceded by a carriage return. */
static void monitor_append_locked(Monitor *mon, const char *str)
{
    for (const char *p = str; *p; p++) {
        if (*p == '\n') {
            g_string_append_c(mon->output, '\r');
        }
        g_string_append_c(mon->output, *p);
    }
}

/* Moves the queued events into the output, after the count of those
 * dropped since the last move. */
static void monitor_take_events_locked(Monitor *mon)
{
    if (mon->events_dropped) {
        MonitorClass *mc = monitor_get_class(mon);
        if (mc->dropped_notice) {
            GString *notice = mc->dropped_notice(mon, mon->events_dropped);
            monitor_append_locked(mon, notice->str);
            g_string_free(notice, TRUE);
        }
        // Reset even when the class has no notice to give, because monitor_flush waits for this
        // count to reach 0 when a writer is on.
        mon->events_dropped = 0;
    }
    GString *json;
    while ((json = (GString *)g_queue_pop_head(mon->events))) {
        monitor_append_locked(mon, json->str);
        g_string_free(json, TRUE);
    }
}

/* How many bytes standard output takes now without blocking; 0 when it
 * might block. */
static size_t monitor_stdout_room(Monitor *mon)
{
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    // Poll with a zero timeout only asks. An error or hang-up counts as no room even when POLLOUT
    // is set too, which leaves the write to the writer thread.
    if (!mon->writer_room || poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) != POLLOUT) {
        return 0;
    }
    return mon->writer_room;
}

// Call with mon->lock held. With a writer thread it writes what surely fits and wakes the thread
// for the rest; without one it writes until the device refuses, then leaves a watch that resumes
// the work through monitor_unblocked.
void monitor_flush_locked(Monitor *mon)
{
    if (mon->writer_on) {
        // What fits goes out at once, in order: only while the writer holds
        // nothing taken earlier.
        while (!mon->writer_busy) {
            // Events are taken only into an empty buffer. While the reader is stalled they stay in
            // the queue, where the limit on their number applies.
            if (mon->output->len == 0) {
                monitor_take_events_locked(mon);
            }
            size_t room = mon->output->len ? monitor_stdout_room(mon) : 0;
            if (!room) {
                break;
            }
            // With a room of 4096 and 10000 bytes waiting, the rounds write 4096, 4096 and 1808
            // bytes, each after a fresh poll; the first poll that fails leaves the remainder to
            // the writer.
            size_t n = MIN(room, mon->output->len);
            yavo_chr_fe_write_all(&mon->frontend, (const uint8_t *)mon->output->str, (int)n);
            g_string_erase(mon->output, 0, (gssize)n);
        }
        if (mon->output->len || !g_queue_is_empty(mon->events) || mon->events_dropped) {
            // A broadcast, not a signal: callers of monitor_flush sleep on the same condition, and
            // a single wake-up could reach one of them instead of the writer.
            pthread_cond_broadcast(&mon->writer_cond);
        }
        return;
    }
    for (;;) {
        if (mon->output->len == 0) {
            monitor_take_events_locked(mon);
        }
        // While muxed_away is set the text stays in the buffer and no watch is added, so a later
        // flush has to send it.
        if (mon->output->len == 0 || mon->muxed_away) {
            return;
        }
        int rc = yavo_chr_fe_write(&mon->frontend, (const uint8_t *)mon->output->str, (int)mon->output->len);
        // A hard error discards the buffer just as a full write does, since keeping it would block
        // all later output behind bytes the device will not take. EAGAIN is the one error that
        // keeps it.
        if (rc == (int)mon->output->len || (rc < 0 && errno != EAGAIN)) {
            g_string_truncate(mon->output, 0);
            continue;
        }
        // After a partial write only the accepted bytes go: with 100 waiting and rc 40, the last
        // 60 stay for the watch. An rc of 0 or EAGAIN removes nothing.
        if (rc > 0) {
            g_string_erase(mon->output, 0, rc);
        }
        // At most one watch is pending per monitor, however many flushes fail before the device
        // becomes writable.
        if (!mon->output_watch) {
            mon->output_watch = yavo_chr_fe_add_watch(&mon->frontend, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                                      (GSourceFunc)(void *)monitor_unblocked, mon);
        }
        return;
    }
}

// Takes the lock itself, so it must not be called with it held. Without a writer it makes one
// attempt and may return with output still waiting on a watch; with a writer it blocks until the
// reader has taken everything.
void monitor_flush(Monitor *mon)
{
    pthread_mutex_lock(&mon->lock);
    if (mon->writer_on) {
        /* Returns once the writer has written everything there was. */
        pthread_cond_broadcast(&mon->writer_cond);
        // All four conditions are needed: the buffer may be empty while the writer is still
        // writing one it took out, and events or a drop count may not have been turned into text
        // yet.
        while (mon->writer_busy || mon->output->len || !g_queue_is_empty(mon->events) || mon->events_dropped) {
            pthread_cond_wait(&mon->writer_cond, &mon->lock);
        }
    } else if (mon->frontend.fe_is_open) {
        monitor_flush_locked(mon);
    }
    pthread_mutex_unlock(&mon->lock);
}

void monitor_cancel_out_watch(Monitor *mon)
{
    if (!mon->output_watch) {
        return;
    }
    GSource *src = nullptr;
    // The id alone does not tell which main context holds the watch. For a monitor served by the
    // I/O thread that context is searched first, then the default one.
    if (mon->use_io_thread && mon_iothread_gcontext) {
        src = g_main_context_find_source_by_id(mon_iothread_gcontext, mon->output_watch);
    }
    if (!src) {
        src = g_main_context_find_source_by_id(nullptr, mon->output_watch);
    }
    if (src) {
        g_source_destroy(src);
    }
    mon->output_watch = 0;
}

// Takes ownership of the string, which is freed once copied to the output or dropped. With no
// writer and a closed device it just waits in the queue.
void monitor_queue_event(Monitor *mon, GString *json)
{
    pthread_mutex_lock(&mon->lock);
    g_queue_push_tail(mon->events, json);
    if (g_queue_get_length(mon->events) > MONITOR_EVENT_QUEUE_MAX) {
        // The oldest line makes way for the newest: the 1001st waiting event pushes out the first,
        // leaving 1000 queued and one more counted as dropped.
        g_string_free((GString *)g_queue_pop_head(mon->events), TRUE);
        mon->events_dropped++;
    }
    if (mon->writer_on || mon->frontend.fe_is_open) {
        monitor_flush_locked(mon);
    }
    pthread_mutex_unlock(&mon->lock);
}

// Runs with mon->lock held except during the device write. Since it tests the buffer before it
// sleeps, a broadcast sent before the thread got this far is not lost.
static void *monitor_writer_thread(void *opaque)
{
    Monitor *mon = (Monitor *)opaque;
    pthread_mutex_lock(&mon->lock);
    for (;;) {
        if (mon->output->len == 0) {
            monitor_take_events_locked(mon);
        }
        if (mon->output->len == 0) {
            pthread_cond_broadcast(&mon->writer_cond);  // idle: monitor_flush may return
            // Looked at only when buffer and queue are empty, so a stop request lets everything
            // already accepted go out first.
            if (mon->writer_stop) {
                break;
            }
            pthread_cond_wait(&mon->writer_cond, &mon->lock);
            continue;
        }
        // The whole buffer is swapped for a fresh one so that the blocking write can run unlocked
        // while other threads go on appending. writer_busy meanwhile keeps monitor_flush_locked
        // from writing newer text ahead of this older part.
        GString *out = mon->output;
        mon->output = g_string_new(nullptr);
        mon->writer_busy = true;
        pthread_mutex_unlock(&mon->lock);
        yavo_chr_fe_write_all(&mon->frontend, (const uint8_t *)out->str, (int)out->len);
        g_string_free(out, TRUE);
        pthread_mutex_lock(&mon->lock);
        mon->writer_busy = false;
    }
    pthread_mutex_unlock(&mon->lock);
    return nullptr;
}

// Does nothing without a device, for a monitor served by the I/O thread, or for a chardev of
// another type; those monitors keep using the watch.
void monitor_start_writer(Monitor *mon)
{
    Chardev *chr = mon->frontend.chr;
    if (!chr || mon->use_io_thread || !object_dynamic_cast(OBJECT(chr), "chardev-win-stdio")) {
        return;
    }
    // A pipe takes a write of up to PIPE_BUF bytes whole once it is
    // writable, a regular file any write; a terminal or socket may block.
    struct stat st;
    // Stays 0 when fstat fails or the descriptor is neither pipe nor regular file, and then all
    // output goes through the thread.
    size_t room = 0;
    if (fstat(STDOUT_FILENO, &st) == 0) {
        room = S_ISFIFO(st.st_mode) ? PIPE_BUF : S_ISREG(st.st_mode) ? (size_t)INT_MAX : 0;
    }
    pthread_mutex_lock(&mon->lock);
    mon->writer_room = room;
    // Set before the thread exists. Text printed in between collects in the buffer and is found by
    // the thread's first look.
    mon->writer_on = true;
    pthread_mutex_unlock(&mon->lock);
    yavo_thread_create(&mon->writer, "mon_writer", monitor_writer_thread, mon, YAVO_THREAD_JOINABLE);
}

// Can block as long as the reader does, because the thread empties the output before it ends. The
// frontend must still be usable until the join returns.
static void monitor_stop_writer(Monitor *mon)
{
    if (!mon->writer_on) {
        return;
    }
    pthread_mutex_lock(&mon->lock);
    mon->writer_stop = true;
    pthread_cond_broadcast(&mon->writer_cond);
    pthread_mutex_unlock(&mon->lock);
    yavo_thread_join(&mon->writer);
    mon->writer_on = false;
}

static int monitor_puts_locked(Monitor *mon, const char *str)
{
    /* Events queued before this text go out before it. */
    monitor_take_events_locked(mon);
    int i = 0;
    for (; str[i]; i++) {
        char c = str[i];
        if (c == '\n') {
            g_string_append_c(mon->output, '\r');
        }
        g_string_append_c(mon->output, c);
        // Only a line feed triggers a flush here, so text without one, such as a prompt, may stay
        // in the buffer until a later flush.
        if (c == '\n' && (mon->writer_on || mon->frontend.fe_is_open)) {
            monitor_flush_locked(mon);
        }
    }
    // Counts the characters of the argument and not the added carriage returns: "ok\n" puts 4
    // bytes in the buffer and returns 3.
    return i;
}

int monitor_puts(Monitor *mon, const char *str)
{
    pthread_mutex_lock(&mon->lock);
    int n = monitor_puts_locked(mon, str);
    pthread_mutex_unlock(&mon->lock);
    return n;
}

int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    // A null monitor, or a class without a vprintf, yields -1 and prints nothing, and
    // monitor_printf passes that on.
    if (!mon) {
        return -1;
    }
    MonitorClass *mc = monitor_get_class(mon);
    if (!mc->vprintf) {
        return -1;
    }
    return mc->vprintf(mon, fmt, ap);
}

int monitor_printf(Monitor *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = monitor_vprintf(mon, fmt, ap);
    va_end(ap);
    return n;
}

// Prints the value as a quoted character literal: 65 gives 'A', 10 gives '\n', and 9, which has no
// case of its own, gives '\x09'.
void monitor_printc(Monitor *mon, int c)
{
    monitor_printf(mon, "'");
    switch (c) {
    case '\'':
        monitor_printf(mon, "\\'");
        break;
    case '\\':
        monitor_printf(mon, "\\\\");
        break;
    case '\n':
        monitor_printf(mon, "\\n");
        break;
    case '\r':
        monitor_printf(mon, "\\r");
        break;
    default:
        if (c >= 32 && c <= 126) {
            monitor_printf(mon, "%c", c);
        } else {
            monitor_printf(mon, "\\x%02x", c);
        }
        break;
    }
    monitor_printf(mon, "'");
}

// ---------------------------------------------------------------------------
// Suspension and input

int monitor_can_read(void *opaque)
{
    Monitor *mon = (Monitor *)opaque;
    return __atomic_load_n(&mon->suspend_count, __ATOMIC_SEQ_CST) == 0 ? 1 : 0;
}

// Suspensions nest: input is taken again only after as many calls of monitor_resume as there were
// of this.
int monitor_suspend(Monitor *mon)
{
    __atomic_fetch_add(&mon->suspend_count, 1, __ATOMIC_SEQ_CST);
    if (mon->use_io_thread && mon_iothread) {
        /* Let the device look at the monitor's input readiness again. */
        aio_notify(iothread_get_aio_context(mon_iothread));
    }
    return 0;
}

void monitor_resume(Monitor *mon)
{
    int old = __atomic_fetch_sub(&mon->suspend_count, 1, __ATOMIC_SEQ_CST);
    assert(old > 0);
    // Only the step from 1 to 0 restarts input; from 2 to 1 the monitor stays suspended. The
    // bottom half makes accept_input run in the context chosen at completion and not in the
    // caller's. It is null when completion has not got that far.
    if (old == 1 && mon->accept_input_bh) {
        yavo_bh_schedule(mon->accept_input_bh);
    }
}

static void monitor_accept_input(void *opaque)
{
    Monitor *mon = (Monitor *)opaque;
    MonitorClass *mc = monitor_get_class(mon);
    if (mc->accept_input) {
        mc->accept_input(mon);
    }
}

// ---------------------------------------------------------------------------
// The object

static void monitor_instance_init(Object *obj)
{
    Monitor *mon = MONITOR(obj);
    pthread_mutex_init(&mon->lock, nullptr);
    pthread_cond_init(&mon->writer_cond, nullptr);
    // Buffer and queue exist from the start, so text and events arriving before the device opens
    // are kept for it.
    mon->output = g_string_new(nullptr);
    mon->events = g_queue_new();
}

static void monitor_instance_finalize(Object *obj)
{
    Monitor *mon = MONITOR(obj);
    // Leaving the list comes first so that event delivery no longer finds a monitor being torn
    // down. This takes monitor_lock, so the last reference must not be dropped with that lock
    // held.
    monitor_list_remove(mon);
    // The writer has to be joined while the frontend still exists, since it writes through it
    // without the lock.
    monitor_stop_writer(mon);
    if (mon->accept_input_bh) {
        yavo_bh_delete(mon->accept_input_bh);
    }
    // A watch left behind would call monitor_unblocked with a freed monitor.
    monitor_cancel_out_watch(mon);
    if (mon->frontend.chr) {
        yavo_chr_fe_deinit(&mon->frontend, false);
    }
    monitor_free_named_fds(mon);
    g_free(mon->chardev_id);
    g_free(mon->cpu_path);
    g_string_free(mon->output, TRUE);
    GString *json;
    while ((json = (GString *)g_queue_pop_head(mon->events))) {
        g_string_free(json, TRUE);
    }
    g_queue_free(mon->events);
    pthread_cond_destroy(&mon->writer_cond);
    pthread_mutex_destroy(&mon->lock);
}

void monitor_complete_base(Monitor *mon, Error **errp)
{
    // A monitor without a chardev id is allowed: it has no device but still gets its bottom half.
    // On either error below the function returns before that is created, which monitor_resume and
    // finalization allow for.
    if (mon->chardev_id) {
        Chardev *chr = yavo_chr_find(mon->chardev_id);
        if (!chr) {
            error_setg(errp, "chardev \"%s\" not found", mon->chardev_id);
            return;
        }
        if (!yavo_chr_fe_init(&mon->frontend, chr, errp)) {
            return;
        }
    }
    AioContext *ctx = yavo_get_aio_context();
    if (monitor_requires_iothread(mon)) {
        // The first monitor that needs the thread creates it and later ones share it.
        if (!mon_iothread) {
            mon_iothread = iothread_create("mon_iothread", &error_abort);
            mon_iothread_gcontext = iothread_get_g_main_context(mon_iothread);
        }
        mon->use_io_thread = true;
        ctx = iothread_get_aio_context(mon_iothread);
    }
    mon->accept_input_bh = aio_bh_new_full(ctx, monitor_accept_input, mon, "monitor_accept_input", nullptr);
}

bool monitor_requires_iothread(Monitor *mon)
{
    MonitorClass *mc = monitor_get_class(mon);
    return mc->requires_iothread && mc->requires_iothread(mon);
}

// Null before a monitor has needed the thread and again after monitor_cleanup.
AioContext *monitor_iothread_aio_context(void)
{
    return mon_iothread ? iothread_get_aio_context(mon_iothread) : nullptr;
}


// Lives on the stack of monitor_run_in_iothread, which stays in its frame until done is set.
typedef struct MonitorIOThreadCall {
    void (*fn)(void *);
    void *opaque;
    YavoEvent done;
} MonitorIOThreadCall;

static void monitor_iothread_call_bh(void *opaque)
{
    MonitorIOThreadCall *call = (MonitorIOThreadCall *)opaque;
    call->fn(call->opaque);
    // Has to be the last use of the call: once the event is set, the waiting thread may return and
    // its stack frame is gone.
    yavo_event_set(&call->done);
}

void monitor_run_in_iothread(Monitor *mon, void (*fn)(void *), void *opaque)
{
    AioContext *ctx = monitor_iothread_aio_context();
    // Besides the cases with no running thread, a caller already in that context runs the function
    // directly; waiting there for its own bottom half would never end.
    if (!mon->use_io_thread || !ctx || mon_iothread_stopped || yavo_get_current_aio_context() == ctx) {
        fn(opaque);
        return;
    }
    /* The I/O thread never waits for the main thread, so a plain wait
     * (without polling the main loop, which could run another request's
     * dispatch in the middle of this one) cannot deadlock. */
    MonitorIOThreadCall call = {fn, opaque, {}};
    yavo_event_init(&call.done, false);
    aio_bh_schedule_oneshot_full(ctx, monitor_iothread_call_bh, &call, "monitor_iothread_call_bh");
    yavo_event_wait(&call.done);
    yavo_event_destroy(&call.done);
}

static void monitor_complete(UserCreatable *uc, Error **errp)
{
    monitor_complete_base(MONITOR(uc), errp);
}

static char *monitor_get_chardev_id(Object *obj, Error **)
{
    return g_strdup(MONITOR(obj)->chardev_id);
}

// Only stores the id. The device is looked up at completion, so a change after that does not move
// the monitor to another one.
static void monitor_set_chardev_id(Object *obj, const char *value, Error **)
{
    Monitor *mon = MONITOR(obj);
    g_free(mon->chardev_id);
    mon->chardev_id = g_strdup(value);
}

static void monitor_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    // A subtype that installs its own function here has to call monitor_complete_base itself, or
    // the monitor is left without device and bottom half.
    ucc->complete = monitor_complete;
    object_class_property_add_str(oc, "chardev", monitor_get_chardev_id, monitor_set_chardev_id);
}

static const InterfaceRef monitor_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeDescriptor monitor_types[] = {
    {
        .name = TYPE_MONITOR,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Monitor),
        .instance_init = monitor_instance_init,
        .instance_finalize = monitor_instance_finalize,
        .abstract = true,
        .class_size = sizeof(MonitorClass),
        .class_init = monitor_class_init,
        .interfaces = monitor_interfaces,
    },
};

DEFINE_TYPES(monitor_types)

// ---------------------------------------------------------------------------
// The monitor list

void monitor_list_append(Monitor *mon)
{
    pthread_mutex_lock(&monitor_lock);
    bool destroyed = monitor_destroyed;
    if (!destroyed) {
        // Newest first, which is also the order in which events are delivered and monitor_cleanup
        // tears monitors down.
        mon_list = g_list_prepend(mon_list, mon);
        mon->in_list = true;
    }
    pthread_mutex_unlock(&monitor_lock);
    if (destroyed) {
        // Done after unlocking: dropping the monitor can finalize it, and monitor_list_remove
        // would then lock monitor_lock a second time in the same thread.
        object_unparent(OBJECT(mon));
    }
}

void monitor_list_remove(Monitor *mon)
{
    pthread_mutex_lock(&monitor_lock);
    // The flag makes a second removal harmless, as when monitor_cleanup has unlinked the monitor
    // before its finalization gets here.
    if (mon->in_list) {
        mon_list = g_list_remove(mon_list, mon);
        mon->in_list = false;
    }
    pthread_mutex_unlock(&monitor_lock);
}

// ---------------------------------------------------------------------------
// Events

typedef struct MonitorEventState {
    YapiEventId event;
    YDict *data;        /* the "data" of the event that opened the period, or none */
    YAVOTimer timer;
    YDict *pending;     /* the newest event held back in this period */
} MonitorEventState;

static GHashTable *monitor_event_state;   /* guarded by monitor_lock */

/* The clock of the rate limits: the virtual clock when the engine runs
 * under the test protocol's accelerator, else real time. */
static YAVOClockType monitor_event_clock(void)
{
    return ytest_allowed ? YAVO_CLOCK_VIRTUAL : YAVO_CLOCK_REALTIME;
}

/* The member of "data" that tells instances of a rate-limited event apart. */
static const char *event_throttle_key(YapiEventId event)
{
    switch ((int)event) {
    case 17: /* BLOCK_IO_ERROR */
    case 50: /* MEMORY_DEVICE_SIZE_CHANGE */
        return "yom-path";
    case 25: /* QUORUM_REPORT_BAD */
        return "node-name";
    case 27: /* VSERPORT_CHANGE */
        return "id";
    default:
        return nullptr;
    }
}

// Null when the event has no distinguishing member, carries no data, or lacks that member as a
// string.
static const char *event_key_value(const MonitorEventState *s)
{
    const char *key = event_throttle_key(s->event);
    if (!key || !s->data) {
        return nullptr;
    }
    return ydict_get_try_str(s->data, key);
}

// Has to agree with event_throttle_equal. Event 27 starts from 27 * 255 = 6885 and adds the hash
// of its "id"; an event without a distinguishing member hashes by its number alone, so all its
// instances share one period.
static guint event_throttle_hash(const void *p)
{
    const MonitorEventState *s = (const MonitorEventState *)p;
    guint h = (guint)s->event * 255;
    const char *v = event_key_value(s);
    if (v) {
        h += g_str_hash(v);
    }
    return h;
}

static gboolean event_throttle_equal(const void *a, const void *b)
{
    const MonitorEventState *x = (const MonitorEventState *)a;
    const MonitorEventState *y = (const MonitorEventState *)b;
    if (x->event != y->event) {
        return FALSE;
    }
    if (!event_throttle_key(x->event)) {
        return TRUE;
    }
    const char *vx = event_key_value(x);
    const char *vy = event_key_value(y);
    // Two missing values compare equal, so such events share a period, while ids "a" and "b" are
    // limited independently.
    return g_strcmp0(vx, vy) == 0;
}

/* Sends to every YMP monitor past negotiation; monitor_lock held. */
static void monitor_event_send_all(YapiEventId event, YDict *dict)
{
    for (GList *l = mon_list; l; l = l->next) {
        Monitor *mon = (Monitor *)l->data;
        MonitorClass *mc = monitor_get_class(mon);
        if (mc->emit_event) {
            mc->emit_event(mon, event, dict);
        }
    }
}

static void monitor_event_timer(void *opaque)
{
    MonitorEventState *s = (MonitorEventState *)opaque;
    pthread_mutex_lock(&monitor_lock);
    if (s->pending) {
        int64_t now = yavo_clock_get_ns(monitor_event_clock());
        monitor_event_send_all(s->event, s->pending);
        yobject_unref(s->pending);
        s->pending = nullptr;
        // Sending the held event opens a new period from now, so a steady stream keeps going out
        // once per period.
        timer_mod_ns(&s->timer, now + yapi_event_rate_limit_ms[s->event] * 1000000LL);
    } else {
        // A quiet period ends the limit, and the next such event goes out at once. The entry must
        // leave the table before its data is released, because the hash and compare functions read
        // that data.
        g_hash_table_remove(monitor_event_state, s);
        yobject_unref(s->data);
        timer_deinit(&s->timer);
        g_free(s);
    }
    pthread_mutex_unlock(&monitor_lock);
}

static void monitor_event_process(YapiEventId event, YDict *dict)
{
    assert((int)event < YAPI_EVENT__MAX);
    int64_t period_ms = yapi_event_rate_limit_ms[event];
    YDict *data = ydict_get_ydict(dict, "data");
    // An event 17 whose action is "stop" skips the limit, so it is neither delayed nor replaced by
    // a later one.
    if (period_ms && (int)event == 17 && data && g_strcmp0(ydict_get_try_str(data, "action"), "stop") == 0) {
        period_ms = 0;
    }
    pthread_mutex_lock(&monitor_lock);
    // Without a main context no timer could release a held event, so all are sent directly.
    if (!period_ms || !yavo_get_aio_context()) {
        monitor_event_send_all(event, dict);
    } else {
        MonitorEventState key = {};
        key.event = event;
        key.data = data;
        MonitorEventState *s = (MonitorEventState *)g_hash_table_lookup(monitor_event_state, &key);
        // With a period of 1000 ms and events at 0, 200 and 500 ms, the first is sent at once, the
        // second is held and then replaced by the third, and the timer sends that at 1000 ms. If
        // nothing follows by 2000 ms the state is deleted.
        if (!s) {
            int64_t now = yavo_clock_get_ns(monitor_event_clock());
            monitor_event_send_all(event, dict);
            s = g_new0(MonitorEventState, 1);
            s->event = event;
            // The reference keeps the key's data alive for as long as the entry is in the table.
            s->data = data ? yobject_ref(data) : nullptr;
            aio_timer_init(yavo_get_aio_context(), &s->timer, monitor_event_clock(), SCALE_NS,
                           monitor_event_timer, s);
            g_hash_table_add(monitor_event_state, s);
            timer_mod_ns(&s->timer, now + period_ms * 1000000LL);
        } else {
            if (s->pending) {
                yobject_unref(s->pending);
            }
            s->pending = yobject_ref(dict);
        }
    }
    pthread_mutex_unlock(&monitor_lock);
}

typedef struct MonitorQueuedEvent {
    YapiEventId event;
    YDict *dict;
} MonitorQueuedEvent;

static thread_local GQueue *event_queue;
// True while an outer monitor_event_sink call on this thread is draining the queue.
static thread_local bool event_emitting;

static void monitor_event_sink(YapiEventId event, YDict *dict, void *)
{
    if (!event_queue) {
        event_queue = g_queue_new();
    }
    MonitorQueuedEvent *e = g_new(MonitorQueuedEvent, 1);
    e->event = event;
    // Holds its own reference because a nested event is processed only after the call that emitted
    // it has returned.
    e->dict = yobject_ref(dict);
    g_queue_push_tail(event_queue, e);
    // An event emitted while another is being processed is left to the outer loop. Processing it
    // here would lock monitor_lock again in the same thread; queued, it also keeps its place in
    // the order.
    if (event_emitting) {
        return;
    }
    event_emitting = true;
    while ((e = (MonitorQueuedEvent *)g_queue_pop_head(event_queue))) {
        monitor_event_process(e->event, e->dict);
        yobject_unref(e->dict);
        g_free(e);
    }
    event_emitting = false;
}

// ---------------------------------------------------------------------------
// Creation from options

int monitor_new(MonitorOptions *opts, bool allow_hmp, Error **errp)
{
    ERRP_GUARD();
    MonitorMode mode;
    if (opts->has_mode) {
        mode = opts->mode;
    } else {
        mode = allow_hmp ? MONITOR_MODE_READLINE : MONITOR_MODE_CONTROL;
    }
    if (mode == MONITOR_MODE_CONTROL) {
        monitor_new_ymp(opts->id, opts->chardev, opts->has_pretty && opts->pretty, errp);
    } else if (!allow_hmp) {
        error_setg(errp, "Only YMP is supported");
    } else if (opts->has_pretty && opts->pretty) {
        // Only pretty set to true is refused; an explicit false is accepted for a human monitor.
        error_setg(errp, "'pretty' is not compatible with HMP monitors");
    } else {
        monitor_new_hmp(opts->id, opts->chardev, true, errp);
    }
    // The creators' results are not looked at, so success is judged by whether an error was set.
    return *errp ? -1 : 0;
}

int monitor_new_opts(YavoOpts *opts, Error **errp)
{
    MonitorOptions *options = nullptr;
    Visitor *v = opts_visitor_new(opts);
    bool ok = visit_type_MonitorOptions(v, nullptr, &options, errp);
    visit_free(v);
    if (!ok) {
        return -1;
    }
    // Human monitors are allowed here, so options without a mode give a readline monitor.
    int rc = monitor_new(options, true, errp);
    yapi_free_MonitorOptions(options);
    return rc;
}

// ---------------------------------------------------------------------------
// Start-up and exit

void monitor_init_globals(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // The table has no destroy functions: monitor_event_timer frees an entry after removing it.
    monitor_event_state = g_hash_table_new(event_throttle_hash, event_throttle_equal);
    monitor_init_ymp_commands();
    // Installed last, since a rate-limited event looks into the table as soon as it arrives.
    yapi_event_set_sink(monitor_event_sink, nullptr);
}

void monitor_cleanup(void)
{
    pthread_mutex_lock(&monitor_lock);
    monitor_ymp_dispatcher_shutdown();
    pthread_mutex_unlock(&monitor_lock);
    /* Nothing runs in the monitor I/O thread from here on: the monitors
     * it served are torn down from the main thread. */
    if (mon_iothread) {
        // Stopped but not yet destroyed, because finalization still deletes bottom halves and
        // looks up watches in its contexts.
        iothread_stop(mon_iothread);
        mon_iothread_stopped = true;
    }
    pthread_mutex_lock(&monitor_lock);
    // Set before the loop, so no monitor can join the list while the lock is released below and
    // the loop is sure to run out.
    monitor_destroyed = true;
    while (mon_list) {
        Monitor *mon = (Monitor *)mon_list->data;
        mon_list = g_list_delete_link(mon_list, mon_list);
        mon->in_list = false;
        // The monitor is already unlinked, so the lock can be released for the flush, which may
        // block, and for the finalization, which takes it again. Each round starts from the head,
        // as the list may have changed meanwhile.
        pthread_mutex_unlock(&monitor_lock);
        monitor_flush(mon);
        object_unparent(OBJECT(mon));
        pthread_mutex_lock(&monitor_lock);
    }
    pthread_mutex_unlock(&monitor_lock);
    if (mon_iothread) {
        iothread_destroy(mon_iothread);
        mon_iothread = nullptr;
        mon_iothread_gcontext = nullptr;
        mon_iothread_stopped = false;
    }
}
