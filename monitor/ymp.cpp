/*
 * The YMP monitor: the JSON machine protocol on one character device.
 * Greeting and capability negotiation at every opening, the input path
 * from the JSON stream parser to the request queue, the dispatcher that
 * serves every YMP monitor in turn from the main loop, and responses and
 * events written as single lines.
 */
#include <assert.h>
#include <string.h>

#include <glib.h>

#include "monitor/monitor-internal.h"
#include "chardev/char.h"
#include "system/device-add.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-init-commands.h"
#include "yapi/yapi-types-yom.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"

/* The standard-stream device type (its base, which chardev-stdio extends). */
#define TYPE_CHARDEV_WIN_STDIO "chardev-win-stdio"

YmpCommandList ymp_commands;
YmpCommandList ymp_cap_negotiation_commands;
MonitorYMP *ymp_dispatcher_current_mon;

typedef struct YmpQueuedRequest {
    MonitorYMP *mon;
    YObject *req;
    Error *err;
} YmpQueuedRequest;

static YAVOBH *ymp_dispatcher_bh;
static bool ymp_dispatcher_shutdown;

MonitorYMP *MONITOR_YMP(const void *obj) { return OBJECT_CHECK(MonitorYMP, obj, TYPE_MONITOR_YMP); }

static bool ymp_oob_enabled(MonitorYMP *mon)
{
    return mon->enabled_caps[YMP_CAPABILITY_OOB];
}

void ymp_send_response(MonitorYMP *mon, const YObject *rsp)
{
    // What the guest wrote to a file before the answer or event is on the
    // file (events go out through here too).
    yavo_chr_files_flush();
    GString *json = yobject_to_json_pretty(rsp, mon->pretty);
    g_string_append_c(json, '\n');
    monitor_puts(&mon->common, json->str);
    g_string_free(json, TRUE);
}

static void ymp_request_free(YmpQueuedRequest *req)
{
    yobject_unref(req->req);
    error_free(req->err);
    g_free(req);
}

static void monitor_ymp_dispatch(MonitorYMP *mon, YObject *req)
{
    YDict *rsp = ymp_dispatch(mon->commands, req, ymp_oob_enabled(mon), &mon->common);
    if (mon->commands == &ymp_cap_negotiation_commands && rsp) {
        YDict *error = ydict_get_ydict(rsp, "error");
        if (error && g_strcmp0(ydict_get_try_str(error, "class"), "CommandNotFound") == 0) {
            ydict_put_str(error, "desc", "Expecting capabilities negotiation with 'ymp_capabilities'");
        }
    }
    if (rsp) {
        ymp_send_response(mon, YOBJECT(rsp));
        yobject_unref(rsp);
    }
}

// ---------------------------------------------------------------------------
// The dispatcher: one request per pass, the monitors served in turn.

/* Pops the oldest request of the first monitor that has one and moves that
 * monitor to the tail of the list; returns with its queue lock held. */
static YmpQueuedRequest *ymp_dispatcher_pop_any(void)
{
    pthread_mutex_lock(&monitor_lock);
    for (GList *l = mon_list; l; l = l->next) {
        Monitor *m = (Monitor *)l->data;
        if (!monitor_is_ymp(m)) {
            continue;
        }
        MonitorYMP *mon = MONITOR_YMP(m);
        pthread_mutex_lock(&mon->queue_lock);
        YmpQueuedRequest *req = (YmpQueuedRequest *)g_queue_pop_head(mon->requests);
        if (req) {
            mon_list = g_list_delete_link(mon_list, l);
            mon_list = g_list_append(mon_list, m);
            pthread_mutex_unlock(&monitor_lock);
            return req;
        }
        pthread_mutex_unlock(&mon->queue_lock);
    }
    pthread_mutex_unlock(&monitor_lock);
    return nullptr;
}

static void monitor_ymp_dispatcher(void *)
{
    if (ymp_dispatcher_shutdown) {
        return;
    }
    YmpQueuedRequest *req = ymp_dispatcher_pop_any();
    if (!req) {
        return;
    }
    MonitorYMP *mon = req->mon;
    ymp_dispatcher_current_mon = mon;
    bool oob_enabled = ymp_oob_enabled(mon);
    if (oob_enabled && g_queue_get_length(mon->requests) == YMP_REQ_QUEUE_LEN_MAX - 1) {
        monitor_resume(&mon->common);
    }
    pthread_mutex_unlock(&mon->queue_lock);

    /* Keep the monitor alive while its request runs. */
    object_ref(OBJECT(mon));
    if (req->req) {
        monitor_ymp_dispatch(mon, req->req);
    } else {
        assert(req->err);
        YDict *rsp = ymp_error_response(req->err);
        req->err = nullptr;
        ymp_send_response(mon, YOBJECT(rsp));
        yobject_unref(rsp);
    }
    if (!oob_enabled) {
        monitor_resume(&mon->common);
    }
    ymp_request_free(req);
    ymp_dispatcher_current_mon = nullptr;
    object_unref(OBJECT(mon));
    /* More requests may be waiting, in this monitor or another. */
    yavo_bh_schedule(ymp_dispatcher_bh);
}

void monitor_ymp_dispatcher_wake(void)
{
    if (ymp_dispatcher_bh) {
        yavo_bh_schedule(ymp_dispatcher_bh);
    }
}

// ---------------------------------------------------------------------------
// Input

static void handle_ymp_command(void *opaque, YObject *req, Error *err)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    assert(!req != !err);

    YDict *dict = req ? yobject_to_ydict(req) : nullptr;
    if (dict && ymp_is_oob(dict)) {
        /* Out of band: answered at once, bypassing the queue. Without the
         * capability the dispatcher refuses the member. */
        monitor_ymp_dispatch(mon, req);
        yobject_unref(req);
        return;
    }

    YmpQueuedRequest *r = g_new0(YmpQueuedRequest, 1);
    r->mon = mon;
    r->req = req;
    r->err = err;
    pthread_mutex_lock(&mon->queue_lock);
    if (!ymp_oob_enabled(mon) || g_queue_get_length(mon->requests) == YMP_REQ_QUEUE_LEN_MAX - 1) {
        monitor_suspend(&mon->common);
    }
    assert(g_queue_get_length(mon->requests) < YMP_REQ_QUEUE_LEN_MAX);
    g_queue_push_tail(mon->requests, r);
    pthread_mutex_unlock(&mon->queue_lock);
    monitor_ymp_dispatcher_wake();
}

static bool monitor_ymp_suspended(MonitorYMP *mon)
{
    return __atomic_load_n(&mon->common.suspend_count, __ATOMIC_SEQ_CST) != 0;
}

/* Feeds what was read to the parser for as long as the monitor takes
 * input. A complete request may suspend the monitor (always, without
 * out-of-band execution), and any byte may complete one, so the bytes go
 * in one at a time with the suspension checked after each; what is left
 * waits in `pending` until the monitor resumes. The parser works byte by
 * byte in any case: this costs a call per byte, not a main-loop pass. */
static void monitor_ymp_feed_pending(MonitorYMP *mon)
{
    GByteArray *in = mon->pending;
    guint done = 0;
    while (done < in->len && !monitor_ymp_suspended(mon)) {
        json_message_parser_feed(&mon->parser, (const char *)in->data + done, 1);
        done++;
    }
    g_byte_array_remove_range(in, 0, done);
}

static int monitor_ymp_can_read(void *opaque)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    if (monitor_ymp_suspended(mon) || mon->pending->len) {
        return 0;
    }
    return YMP_READ_CHUNK;
}

static void monitor_ymp_read(void *opaque, const uint8_t *buf, int size)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    g_byte_array_append(mon->pending, buf, (guint)size);
    monitor_ymp_feed_pending(mon);
}

static void monitor_ymp_drain_queue_locked(MonitorYMP *mon)
{
    bool need_resume = (!ymp_oob_enabled(mon) || g_queue_get_length(mon->requests) == YMP_REQ_QUEUE_LEN_MAX) &&
                       !g_queue_is_empty(mon->requests);
    YmpQueuedRequest *r;
    while ((r = (YmpQueuedRequest *)g_queue_pop_head(mon->requests))) {
        ymp_request_free(r);
    }
    if (need_resume) {
        monitor_resume(&mon->common);
    }
}

static void monitor_ymp_send_greeting(MonitorYMP *mon)
{
    YObject *ver = nullptr;
    YDict *noargs = ydict_new();
    ymp_marshal_query_version(noargs, &ver, &error_abort);
    yobject_unref(noargs);
    YList *caps = ylist_new();
    if (mon->offered_caps[YMP_CAPABILITY_OOB]) {
        ylist_append_str(caps, "oob");
    }
    YDict *inner = ydict_new();
    ydict_put_obj(inner, "version", ver);
    ydict_put(inner, "capabilities", caps);
    YDict *greeting = ydict_new();
    ydict_put(greeting, "YMP", inner);
    ymp_send_response(mon, YOBJECT(greeting));
    yobject_unref(greeting);
}

static void monitor_ymp_self_delete_bh(void *opaque)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    Object *obj = OBJECT(mon);
    if (!obj->parent) {
        object_unref(obj);
        return;
    }
    char *id = g_strdup(mon->common.chardev_id);
    char *self = g_strdup(object_get_canonical_path_component(obj));
    Error *err = nullptr;
    bool deleted = user_creatable_del(self, &err);
    /* The monitor lets go of its device only when it is finalized: drop
     * the reference first, or the device is still in use. */
    object_unref(obj);
    if (!deleted) {
        error_report_err(err);
    } else if (id) {
        ymp_chardev_remove(id, &err);
        if (err) {
            error_report_err(err);
        }
    }
    g_free(self);
    g_free(id);
}

static void monitor_ymp_event(void *opaque, ChardevEvent event)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    if (mon->deleting) {
        return;
    }
    switch (event) {
    case CHARDEV_EVENT_OPENED:
        pthread_mutex_lock(&mon->common.lock);
        mon->commands = &ymp_cap_negotiation_commands;
        memset(mon->enabled_caps, 0, sizeof(mon->enabled_caps));
        mon->offered_caps[YMP_CAPABILITY_OOB] = mon->common.use_io_thread;
        pthread_mutex_unlock(&mon->common.lock);
        monitor_ymp_send_greeting(mon);
        break;
    case CHARDEV_EVENT_CLOSED:
        pthread_mutex_lock(&mon->queue_lock);
        monitor_ymp_drain_queue_locked(mon);
        pthread_mutex_unlock(&mon->queue_lock);
        json_message_parser_destroy(&mon->parser);
        json_message_parser_init(&mon->parser, handle_ymp_command, mon, nullptr);
        g_byte_array_set_size(mon->pending, 0);
        monitor_fdsets_cleanup();
        if (mon->close_action == MONITOR_YMP_CLOSE_ACTION_DELETE) {
            mon->deleting = true;
            object_ref(OBJECT(mon));
            aio_bh_schedule_oneshot_full(yavo_get_aio_context(), monitor_ymp_self_delete_bh, mon,
                                         "monitor_ymp_self_delete_bh");
        }
        break;
    default:
        break;
    }
}

static void monitor_ymp_accept_input(Monitor *m)
{
    MonitorYMP *mon = MONITOR_YMP(m);
    /* Requests already read come first; they may suspend it again. */
    monitor_ymp_feed_pending(mon);
    if (monitor_ymp_suspended(mon) || mon->pending->len) {
        return;
    }
    pthread_mutex_lock(&m->lock);
    yavo_chr_fe_accept_input(&m->frontend);
    pthread_mutex_unlock(&m->lock);
}

static void monitor_ymp_emit_event(Monitor *m, YapiEventId, YDict *dict)
{
    MonitorYMP *mon = MONITOR_YMP(m);
    pthread_mutex_lock(&m->lock);
    bool negotiating = mon->commands == &ymp_cap_negotiation_commands;
    pthread_mutex_unlock(&m->lock);
    if (!negotiating) {
        // What the guest wrote to a file before the event is on the file.
        yavo_chr_files_flush();
        GString *json = yobject_to_json_pretty(YOBJECT(dict), mon->pretty);
        g_string_append_c(json, '\n');
        monitor_queue_event(m, json);
    }
}

static GString *monitor_ymp_dropped_notice(Monitor *m, uint64_t count)
{
    YDict *event = ymp_event_build_dict("EVENTS_DROPPED");
    YDict *data = ydict_new();
    ydict_put_int(data, "count", (int64_t)count);
    ydict_put(event, "data", data);
    GString *json = yobject_to_json_pretty(YOBJECT(event), MONITOR_YMP(m)->pretty);
    g_string_append_c(json, '\n');
    yobject_unref(event);
    return json;
}

// ---------------------------------------------------------------------------
// The object

/* The device of a monitor can be served from the monitor I/O thread when
 * it can run in another main context. Not the standard streams: the main
 * road's monitor stays in the main loop and offers no capabilities. Not a
 * multiplexer either: the human monitors that share it run in the main
 * thread, and one device has one context. */
static bool monitor_ymp_requires_iothread(Monitor *mon)
{
    Chardev *chr = mon->frontend.chr;
    return chr && yavo_chr_has_feature(chr, YAVO_CHAR_FEATURE_GCONTEXT) &&
           !CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_WIN_STDIO) && !CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_MUX);
}

static void monitor_ymp_install_handlers(MonitorYMP *mon, GMainContext *context)
{
    yavo_chr_fe_set_handlers(&mon->common.frontend, monitor_ymp_can_read, monitor_ymp_read, monitor_ymp_event,
                             nullptr, mon, context, true);
}

/* In the monitor I/O thread: the device's handlers move there. */
static void monitor_ymp_setup_handlers_bh(void *opaque)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    assert(mon->common.use_io_thread && monitor_iothread_gcontext());
    if (OBJECT(mon)->parent) {
        monitor_ymp_install_handlers(mon, monitor_iothread_gcontext());
        monitor_list_append(&mon->common);
    }
    mon->setup_pending = false;
    /* Held since completion; the last one only when the monitor was
     * unparented meanwhile, and then it ends here, where its device is
     * served. */
    object_unref(OBJECT(mon));
}

static void monitor_ymp_complete(UserCreatable *uc, Error **errp)
{
    MonitorYMP *mon = MONITOR_YMP(uc);
    Error *local = nullptr;
    monitor_complete_base(&mon->common, &local);
    if (local) {
        error_propagate(errp, local);
        return;
    }
    mon->commands = &ymp_cap_negotiation_commands;
    if (!mon->common.frontend.chr) {
        monitor_list_append(&mon->common);
        return;
    }
    yavo_chr_fe_set_echo(&mon->common.frontend, true);
    if (mon->common.use_io_thread) {
        /* The main loop stops watching the device (input and new
         * connections); the I/O thread takes it over. Until then nothing
         * touches it, so the two threads never work on it at once. */
        remove_fd_in_watch(mon->common.frontend.chr);
        remove_listener_fd_in_watch(mon->common.frontend.chr);
        mon->setup_pending = true;
        object_ref(OBJECT(mon));
        aio_bh_schedule_oneshot_full(monitor_iothread_aio_context(), monitor_ymp_setup_handlers_bh, mon,
                                     "monitor_ymp_setup_handlers_bh");
        return;
    }
    monitor_start_writer(&mon->common);
    monitor_ymp_install_handlers(mon, nullptr);
    monitor_list_append(&mon->common);
}

static void monitor_ymp_remove_handlers(void *opaque)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    if (mon->common.frontend.chr) {
        yavo_chr_fe_set_handlers(&mon->common.frontend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 true);
    }
}

static bool monitor_ymp_prepare_delete(UserCreatable *uc, Error **errp)
{
    MonitorYMP *mon = MONITOR_YMP(uc);
    if (mon == ymp_dispatcher_current_mon) {
        error_setg(errp, "Cannot delete the current YMP monitor");
        return false;
    }
    if (mon->setup_pending) {
        error_setg(errp, "monitor is still initializing");
        return false;
    }
    monitor_list_remove(&mon->common);
    pthread_mutex_lock(&mon->common.lock);
    monitor_cancel_out_watch(&mon->common);
    pthread_mutex_unlock(&mon->common.lock);
    /* For a monitor of the I/O thread this runs there: no handler of this
     * monitor is running anywhere afterwards. */
    monitor_run_in_iothread(&mon->common, monitor_ymp_remove_handlers, mon);
    pthread_mutex_lock(&mon->queue_lock);
    monitor_ymp_drain_queue_locked(mon);
    pthread_mutex_unlock(&mon->queue_lock);
    pthread_mutex_lock(&mon->common.lock);
    mon->common.frontend.fe_is_open = false;
    monitor_cancel_out_watch(&mon->common);
    pthread_mutex_unlock(&mon->common.lock);
    monitor_fdsets_cleanup();
    return true;
}

static void monitor_ymp_detach(void *opaque)
{
    MonitorYMP *mon = (MonitorYMP *)opaque;
    monitor_ymp_remove_handlers(mon);
    if (mon->common.accept_input_bh) {
        yavo_bh_delete(mon->common.accept_input_bh);
        mon->common.accept_input_bh = nullptr;
    }
}

static void monitor_ymp_instance_init(Object *obj)
{
    MonitorYMP *mon = MONITOR_YMP(obj);
    pthread_mutex_init(&mon->queue_lock, nullptr);
    mon->requests = g_queue_new();
    mon->pending = g_byte_array_new();
    json_message_parser_init(&mon->parser, handle_ymp_command, mon, nullptr);
}

static void monitor_ymp_instance_finalize(Object *obj)
{
    MonitorYMP *mon = MONITOR_YMP(obj);
    monitor_list_remove(&mon->common);
    if (mon->common.use_io_thread) {
        /* Detach where the device's callbacks and the input bottom half
         * run, before the parser and the rest go. */
        monitor_run_in_iothread(&mon->common, monitor_ymp_detach, mon);
    }
    json_message_parser_destroy(&mon->parser);
    YmpQueuedRequest *r;
    while ((r = (YmpQueuedRequest *)g_queue_pop_head(mon->requests))) {
        ymp_request_free(r);
    }
    g_queue_free(mon->requests);
    g_byte_array_unref(mon->pending);
    pthread_mutex_destroy(&mon->queue_lock);
}

static bool monitor_ymp_get_pretty(Object *obj, Error **) { return MONITOR_YMP(obj)->pretty; }
static void monitor_ymp_set_pretty(Object *obj, bool value, Error **) { MONITOR_YMP(obj)->pretty = value; }
static int monitor_ymp_get_close_action(Object *obj, Error **) { return MONITOR_YMP(obj)->close_action; }
static void monitor_ymp_set_close_action(Object *obj, int value, Error **)
{
    MONITOR_YMP(obj)->close_action = value;
}

static void monitor_ymp_class_init(ObjectClass *oc, void *)
{
    MonitorClass *mc = (MonitorClass *)oc;
    mc->emit_event = monitor_ymp_emit_event;
    mc->dropped_notice = monitor_ymp_dropped_notice;
    mc->accept_input = monitor_ymp_accept_input;
    mc->requires_iothread = monitor_ymp_requires_iothread;
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->complete = monitor_ymp_complete;
    ucc->prepare_delete = monitor_ymp_prepare_delete;
    object_class_property_add_bool(oc, "pretty", monitor_ymp_get_pretty, monitor_ymp_set_pretty);
    object_class_property_add_enum(oc, "close-action", "MonitorYMPCloseAction", &MonitorYMPCloseAction_lookup,
                                   monitor_ymp_get_close_action, monitor_ymp_set_close_action);
}

static const TypeDescriptor monitor_ymp_types[] = {
    {
        .name = TYPE_MONITOR_YMP,
        .parent = TYPE_MONITOR,
        .instance_size = sizeof(MonitorYMP),
        .instance_init = monitor_ymp_instance_init,
        .instance_finalize = monitor_ymp_instance_finalize,
        .class_size = sizeof(MonitorClass),
        .class_init = monitor_ymp_class_init,
    },
};

DEFINE_TYPES(monitor_ymp_types)

bool monitor_new_ymp(const char *id, const char *chardev, bool pretty, Error **errp)
{
    char *compat = nullptr;
    if (!id) {
        compat = g_strdup_printf("compat_monitor%d", monitor_compat_id());
        id = compat;
    }
    monitor_init_globals();
    Object *obj = object_new_with_props(TYPE_MONITOR_YMP, object_get_objects_root(), id, errp, "chardev",
                                        chardev, "pretty", pretty ? "yes" : "no", nullptr);
    g_free(compat);
    return obj != nullptr;
}

// ---------------------------------------------------------------------------
// Command lists

void monitor_init_ymp_commands(void)
{
    ymp_init_marshal(&ymp_commands);
    ymp_register_command(&ymp_commands, "device_add", ymp_device_add, 0, 0);
    ymp_register_command(&ymp_cap_negotiation_commands, "ymp_capabilities", ymp_marshal_ymp_capabilities,
                         YCO_ALLOW_PRECONFIG, 0);
    ymp_dispatcher_bh = yavo_bh_new_full(monitor_ymp_dispatcher, nullptr, "monitor_ymp_dispatcher", nullptr);
}

void monitor_ymp_dispatcher_shutdown(void)
{
    ymp_dispatcher_shutdown = true;
}
