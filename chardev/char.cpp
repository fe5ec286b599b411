// The character device core: the abstract type, the "chardevs" container,
// creation, the write path with its log file, delivery to the front end and
// the management commands.
#include "chardev/char.h"
#include "yapi/yapi-commands-char.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "chardev/char-replay.h"
#include "util/coroutine.h"
#include "util/icount.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "yom/object-interfaces.h"


namespace {

Object *chardevs_root;

// ---------------------------------------------------------------------------
// Log file

void write_log_raw(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

void write_log(Chardev *s, const uint8_t *buf, size_t len)
{
    if (s->logfd < 0) {
        return;
    }
    if (!s->log_timestamp) {
        write_log_raw(s->logfd, (const char *)buf, len);
        return;
    }
    if (len == 0) {
        return;
    }
    char *stamp = nullptr;
    const char *p = (const char *)buf;
    size_t left = len;
    while (left > 0) {
        if (s->log_line_start) {
            if (!stamp) {
                stamp = real_time_iso8601();
            }
            write_log_raw(s->logfd, stamp, strlen(stamp));
            write_log_raw(s->logfd, " ", 1);
            s->log_line_start = false;
        }
        const char *nl = (const char *)memchr(p, '\n', left);
        if (!nl) {
            write_log_raw(s->logfd, p, left);
            break;
        }
        size_t n = (size_t)(nl - p) + 1;
        write_log_raw(s->logfd, p, n);
        s->log_line_start = true;
        p += n;
        left -= n;
    }
    g_free(stamp);
}

bool open_log(Chardev *chr, ChardevCommon *common, Error **errp)
{
    if (!common || !common->logfile) {
        return true;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (common->has_logappend && common->logappend) {
        flags |= O_APPEND;
    } else {
        flags |= O_TRUNC;
    }
    chr->logfd = open(common->logfile, flags, 0666);
    if (chr->logfd < 0) {
        error_setg_errno(errp, errno, "Unable to open logfile %s", common->logfile);
        return false;
    }
    chr->log_timestamp = common->has_logtimestamp && common->logtimestamp;
    return true;
}

// The common options of any backend record (every record begins with them).
ChardevCommon *backend_common(ChardevBackend *backend)
{
    if (!backend) {
        return nullptr;
    }
    switch (backend->type) {
    case CHARDEV_BACKEND_KIND_FILE: return (ChardevCommon *)backend->u.file.data;
    case CHARDEV_BACKEND_KIND_SERIAL: return (ChardevCommon *)backend->u.serial.data;
    case CHARDEV_BACKEND_KIND_PARALLEL: return (ChardevCommon *)backend->u.parallel.data;
    case CHARDEV_BACKEND_KIND_PIPE: return (ChardevCommon *)backend->u.pipe.data;
    case CHARDEV_BACKEND_KIND_SOCKET: return (ChardevCommon *)backend->u.socket.data;
    case CHARDEV_BACKEND_KIND_UDP: return (ChardevCommon *)backend->u.udp.data;
    case CHARDEV_BACKEND_KIND_PTY: return (ChardevCommon *)backend->u.pty.data;
    case CHARDEV_BACKEND_KIND_NULL: return backend->u.null.data;
    case CHARDEV_BACKEND_KIND_MUX: return (ChardevCommon *)backend->u.mux.data;
    case CHARDEV_BACKEND_KIND_HUB: return (ChardevCommon *)backend->u.hub.data;
    case CHARDEV_BACKEND_KIND_MSMOUSE: return backend->u.msmouse.data;
    case CHARDEV_BACKEND_KIND_WCTABLET: return backend->u.wctablet.data;
    case CHARDEV_BACKEND_KIND_TESTDEV: return backend->u.testdev.data;
    case CHARDEV_BACKEND_KIND_STDIO: return (ChardevCommon *)backend->u.stdio.data;
    case CHARDEV_BACKEND_KIND_CONSOLE: return backend->u.console.data;
    case CHARDEV_BACKEND_KIND_VC: return (ChardevCommon *)backend->u.vc.data;
    case CHARDEV_BACKEND_KIND_RINGBUF: return (ChardevCommon *)backend->u.ringbuf.data;
    case CHARDEV_BACKEND_KIND_MEMORY: return (ChardevCommon *)backend->u.memory.data;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The abstract type

int null_write(Chardev *, const uint8_t *, int len) { return len; }

void default_be_event(Chardev *s, ChardevEvent event)
{
    CharFrontend *be = s->be;
    if (!be || !be->chr_event) {
        return;
    }
    be->chr_event(be->opaque, event);
}

void char_init(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    chr->logfd = -1;
    chr->log_line_start = true;
    pthread_mutex_init(&chr->chr_write_lock, nullptr);
    if (CHARDEV_GET_CLASS(chr)->chr_update_read_handler) {
        yavo_chr_set_feature(chr, YAVO_CHAR_FEATURE_GCONTEXT);
    }
}

void char_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    if (chr->be) {
        chr->be->chr = nullptr;
    }
    g_free(chr->label);
    if (chr->logfd != -1) {
        close(chr->logfd);
    }
    pthread_mutex_destroy(&chr->chr_write_lock);
}

void char_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = null_write;
    cc->chr_be_event = default_be_event;
}

const TypeDescriptor char_types[] = {
    {
        .name = TYPE_CHARDEV,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Chardev),
        .instance_init = char_init,
        .instance_finalize = char_finalize,
        .abstract = true,
        .class_size = sizeof(ChardevClass),
        .class_init = char_class_init,
    },
};

void retry_pause(void)
{
    if (yavo_in_coroutine()) {
        yavo_co_sleep_ns(YAVO_CLOCK_REALTIME, 100000);
    } else {
        g_usleep(100);
    }
}

}  // namespace

DEFINE_TYPES(char_types)

Object *get_chardevs_root(void)
{
    if (!chardevs_root) {
        chardevs_root = object_get_container("chardevs");
    }
    return chardevs_root;
}

bool yavo_chr_has_feature(Chardev *chr, ChardevFeature feature) { return chr->features & (1u << feature); }

void yavo_chr_set_feature(Chardev *chr, ChardevFeature feature) { chr->features |= 1u << feature; }

// ---------------------------------------------------------------------------
// Write path

int yavo_chr_write_buffer(Chardev *s, const uint8_t *buf, int len, int *offset, bool write_all)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    int res = 0;
    *offset = 0;
    pthread_mutex_lock(&s->chr_write_lock);
    while (*offset < len) {
        res = cc->chr_write(s, buf + *offset, len - *offset);
        if (res < 0 && errno == EAGAIN && write_all) {
            retry_pause();
            continue;
        }
        if (res <= 0) {
            break;
        }
        *offset += res;
        if (!write_all) {
            break;
        }
    }
    if (*offset > 0) {
        write_log(s, buf, (size_t)*offset);
    } else if (res < 0) {
        // A fatal failure: the caller will not retry, so log it all.
        write_log(s, buf, (size_t)len);
    }
    pthread_mutex_unlock(&s->chr_write_lock);
    return res;
}

int yavo_chr_write(Chardev *s, const uint8_t *buf, int len, bool write_all)
{
    int offset = 0;
    int res;
    bool replayed = yavo_chr_has_feature(s, YAVO_CHAR_FEATURE_REPLAY);
    if (replayed && replay_mode == REPLAY_MODE_PLAY) {
        // The log holds what the write gave when it was recorded.
        replay_char_write_event_load(&res, &offset);
        assert(offset <= len);
        yavo_chr_write_buffer(s, buf, offset, &offset, true);
        return res;
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        // A passing condition of the host must not change the recorded result.
        write_all = true;
    }
    res = yavo_chr_write_buffer(s, buf, len, &offset, write_all);
    if (replayed && replay_mode == REPLAY_MODE_RECORD) {
        replay_char_write_event_save(res, offset);
    }
    return res < 0 ? res : offset;
}

// ---------------------------------------------------------------------------
// Backend to front end

int yavo_chr_be_can_write(Chardev *s)
{
    CharFrontend *be = s->be;
    if (!be || !be->chr_can_read) {
        return 0;
    }
    return be->chr_can_read(be->opaque);
}

void yavo_chr_be_write_impl(Chardev *s, const uint8_t *buf, int len)
{
    CharFrontend *be = s->be;
    if (be && be->chr_read) {
        be->chr_read(be->opaque, buf, len);
    }
}

void yavo_chr_be_write(Chardev *s, const uint8_t *buf, int len)
{
    if (yavo_chr_has_feature(s, YAVO_CHAR_FEATURE_REPLAY) && replay_mode != REPLAY_MODE_NONE) {
        // Recording queues the input for the log; a replay takes it from the log.
        if (replay_mode == REPLAY_MODE_RECORD) {
            replay_chr_be_write(s, buf, len);
        }
        return;
    }
    yavo_chr_be_write_impl(s, buf, len);
}

void yavo_chr_be_event(Chardev *s, ChardevEvent event)
{
    switch (event) {
    case CHARDEV_EVENT_OPENED: s->be_open = 1; break;
    case CHARDEV_EVENT_CLOSED: s->be_open = 0; break;
    default: break;
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    if (cc->chr_be_event) {
        cc->chr_be_event(s, event);
    }
}

void yavo_chr_be_update_read_handlers(Chardev *s, GMainContext *context)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    g_assert(!context || yavo_chr_has_feature(s, YAVO_CHAR_FEATURE_GCONTEXT));
    s->gcontext = context;
    if (cc->chr_update_read_handler) {
        cc->chr_update_read_handler(s);
    }
}

int yavo_chr_add_client(Chardev *s, int fd)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(s);
    return cc->chr_add_client ? cc->chr_add_client(s, fd) : -1;
}

int yavo_chr_wait_connected(Chardev *chr, Error **errp)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_wait_connected ? cc->chr_wait_connected(chr, errp) : 0;
}

GSource *yavo_chr_timeout_add_ms(Chardev *chr, guint ms, GSourceFunc func, void *data)
{
    g_assert(func);
    GSource *source = g_timeout_source_new(ms);
    g_source_set_callback(source, func, data, nullptr);
    g_source_attach(source, chr->gcontext);
    return source;
}

// ---------------------------------------------------------------------------
// Creation and lookup

// Each backend file registers its types at start-up; referencing it here
// keeps the linker from dropping it out of the static library.
void yavo_chardev_link_fd(void);
void yavo_chardev_link_socket(void);
void yavo_chardev_link_udp(void);
void yavo_chardev_link_stdio(void);
void yavo_chardev_link_mux(void);
void yavo_chardev_link_ringbuf(void);
void yavo_chardev_link_testdev(void);

ObjectClass *char_get_class(const char *driver, Error **errp)
{
    yavo_chardev_link_fd();
    yavo_chardev_link_socket();
    yavo_chardev_link_udp();
    yavo_chardev_link_stdio();
    yavo_chardev_link_mux();
    yavo_chardev_link_ringbuf();
    yavo_chardev_link_testdev();

    char *typename_ = g_strdup_printf(CHARDEV_TYPE_PREFIX "%s", driver);
    ObjectClass *oc = object_class_by_name(typename_);
    g_free(typename_);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_CHARDEV) || CHARDEV_CLASS(oc)->internal) {
        error_setg(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    if (object_class_is_abstract(oc)) {
        error_setg(errp, "Parameter '%s' expects %s", "driver", "a non-abstract device type");
        return nullptr;
    }
    return oc;
}

Chardev *chardev_new(const char *id, const char *typename_, ChardevBackend *backend, GMainContext *gcontext,
                     bool handover_yank_instance, Error **errp)
{
    g_assert(g_str_has_prefix(typename_, CHARDEV_TYPE_PREFIX));
    g_assert(id);
    Object *obj = object_new(typename_);
    Chardev *chr = CHARDEV(obj);
    chr->handover_yank_instance = handover_yank_instance;
    chr->label = g_strdup(id);
    chr->gcontext = gcontext;
    if (!open_log(chr, backend_common(backend), errp)) {
        object_unref(obj);
        return nullptr;
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->open) {
        bool be_opened = true;
        Error *local = nullptr;
        cc->open(chr, backend, &be_opened, &local);
        if (local) {
            error_propagate(errp, local);
            object_unref(obj);
            return nullptr;
        }
        if (be_opened) {
            yavo_chr_be_event(chr, CHARDEV_EVENT_OPENED);
        }
    }
    return chr;
}

Chardev *yavo_chardev_new(const char *id, const char *typename_, ChardevBackend *backend, GMainContext *gcontext,
                          Error **errp)
{
    char *genid = nullptr;
    if (!id) {
        genid = id_generate(ID_CHR);
        id = genid;
    }
    Chardev *chr = chardev_new(id, typename_, backend, gcontext, false, errp);
    if (!chr) {
        g_free(genid);
        return nullptr;
    }
    if (!object_property_try_add_child(get_chardevs_root(), id, OBJECT(chr), errp)) {
        object_unref(OBJECT(chr));
        g_free(genid);
        return nullptr;
    }
    object_unref(OBJECT(chr));
    g_free(genid);
    return chr;
}

Chardev *yavo_chr_find(const char *name)
{
    Object *obj = object_resolve_path_component(get_chardevs_root(), name);
    return obj ? CHARDEV(obj) : nullptr;
}

char *yavo_chr_get_filename(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->get_filename) {
        return cc->get_filename(chr);
    }
    const char *t = object_get_typename(OBJECT(chr));
    if (g_str_has_prefix(t, CHARDEV_TYPE_PREFIX)) {
        t += strlen(CHARDEV_TYPE_PREFIX);
    }
    return g_strdup(t);
}

char *yavo_chr_get_pty_name(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->get_pty_name ? cc->get_pty_name(chr) : nullptr;
}

void yavo_chr_cleanup(void)
{
    if (chardevs_root) {
        object_unparent(chardevs_root);
        chardevs_root = nullptr;
    }
}

void yavo_chardev_set_replay(Chardev *chr, Error **errp)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    if (CHARDEV_GET_CLASS(chr)->chr_ioctl) {
        error_setg(errp, "Replay: ioctl is not supported for serial devices yet");
        return;
    }
    yavo_chr_set_feature(chr, YAVO_CHAR_FEATURE_REPLAY);
    replay_register_char_driver(chr);
}

// ---------------------------------------------------------------------------
// Management commands

namespace {

ChardevReturn *chardev_return(Chardev *chr)
{
    ChardevReturn *ret = g_new0(ChardevReturn, 1);
    ret->pty = yavo_chr_get_pty_name(chr);
    return ret;
}

const char *backend_kind_name(ChardevBackend *backend)
{
    return ChardevBackendKind_lookup.array[backend->type];
}

int list_cb(Object *obj, void *opaque)
{
    Chardev *chr = CHARDEV(obj);
    ChardevInfoList **list = (ChardevInfoList **)opaque;
    ChardevInfo *info = g_new0(ChardevInfo, 1);
    info->label = g_strdup(chr->label);
    info->filename = yavo_chr_get_filename(chr);
    info->frontend_open = chr->be && chr->be->fe_is_open;
    ChardevInfoList *e = g_new0(ChardevInfoList, 1);
    e->value = info;
    e->next = *list;
    *list = e;
    return 0;
}

void backend_list_cb(ObjectClass *oc, void *opaque)
{
    ChardevBackendInfoList **list = (ChardevBackendInfoList **)opaque;
    const char *name = object_class_get_name(oc);
    if (!g_str_has_prefix(name, CHARDEV_TYPE_PREFIX) || object_class_is_abstract(oc) ||
        CHARDEV_CLASS(oc)->internal) {
        return;
    }
    ChardevBackendInfo *info = g_new0(ChardevBackendInfo, 1);
    info->name = g_strdup(name + strlen(CHARDEV_TYPE_PREFIX));
    ChardevBackendInfoList *e = g_new0(ChardevBackendInfoList, 1);
    e->value = info;
    e->next = *list;
    *list = e;
}

}  // namespace

ChardevReturn *ymp_chardev_add(const char *id, ChardevBackend *backend, Error **errp)
{
    Error *local = nullptr;
    if (yavo_chr_find(id)) {
        error_setg(&local, "Chardev with id '%s' already exists", id);
    } else {
        ObjectClass *cc = char_get_class(backend_kind_name(backend), &local);
        if (cc) {
            Chardev *chr = chardev_new(id, object_class_get_name(cc), backend, nullptr, false, &local);
            if (chr) {
                if (object_property_try_add_child(get_chardevs_root(), id, OBJECT(chr), &local)) {
                    ChardevReturn *ret = chardev_return(chr);
                    object_unref(OBJECT(chr));
                    return ret;
                }
                object_unref(OBJECT(chr));
            }
        }
    }
    error_propagate_prepend(errp, local, "Failed to add chardev '%s': ", id);
    return nullptr;
}

ChardevReturn *ymp_chardev_change(const char *id, ChardevBackend *backend, Error **errp)
{
    Chardev *chr = yavo_chr_find(id);
    if (!chr) {
        error_setg(errp, "Chardev '%s' does not exist", id);
        return nullptr;
    }
    if (CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_MUX) || CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_HUB)) {
        error_setg(errp, "For mux or hub device hotswap is not supported yet");
        return nullptr;
    }
    if (yavo_chr_has_feature(chr, YAVO_CHAR_FEATURE_REPLAY)) {
        error_setg(errp, "Chardev '%s' cannot be changed in record/replay mode", chr->label);
        return nullptr;
    }
    CharFrontend *be = chr->be;
    if (!be) {
        object_unparent(OBJECT(chr));
        return ymp_chardev_add(id, backend, errp);
    }
    if (!be->chr_be_change) {
        error_setg(errp, "Chardev user does not support chardev hotswap");
        return nullptr;
    }
    ObjectClass *cc = char_get_class(backend_kind_name(backend), errp);
    if (!cc) {
        return nullptr;
    }
    ChardevClass *old_cc = CHARDEV_GET_CLASS(chr);
    bool handover = old_cc->supports_yank && CHARDEV_CLASS(cc)->supports_yank;
    Chardev *chr_new = chardev_new(id, object_class_get_name(cc), backend, chr->gcontext, handover, errp);
    if (!chr_new) {
        return nullptr;
    }
    bool closed_sent = false;
    if (chr->be_open && !chr_new->be_open) {
        yavo_chr_be_event(chr, CHARDEV_EVENT_CLOSED);
        closed_sent = true;
    }
    chr->be = nullptr;
    yavo_chr_fe_init(be, chr_new, &error_abort);
    if (be->chr_be_change(be->opaque) < 0) {
        error_setg(errp, "Chardev '%s' change failed", chr_new->label);
        chr_new->be = nullptr;
        yavo_chr_fe_init(be, chr, &error_abort);
        if (closed_sent) {
            yavo_chr_be_event(chr, CHARDEV_EVENT_OPENED);
        }
        object_unref(OBJECT(chr_new));
        return nullptr;
    }
    chr_new->handover_yank_instance = false;
    chr->handover_yank_instance = handover;
    object_unparent(OBJECT(chr));
    object_property_add_child(get_chardevs_root(), chr_new->label, OBJECT(chr_new));
    object_unref(OBJECT(chr_new));
    return chardev_return(chr_new);
}

void ymp_chardev_remove(const char *id, Error **errp)
{
    Chardev *chr = yavo_chr_find(id);
    if (!chr) {
        error_setg(errp, "Chardev '%s' not found", id);
        return;
    }
    bool busy = chr->be != nullptr;
    if (CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_MUX)) {
        // A multiplexer is busy while any front end is attached to it.
        busy = busy || mux_chr_has_frontends(chr);
    }
    if (busy) {
        error_setg(errp, "Chardev '%s' is busy", id);
        return;
    }
    if (yavo_chr_has_feature(chr, YAVO_CHAR_FEATURE_REPLAY)) {
        error_setg(errp, "Chardev '%s' cannot be unplugged in record/replay mode", id);
        return;
    }
    object_unparent(OBJECT(chr));
}

void ymp_chardev_send_break(const char *id, Error **errp)
{
    Chardev *chr = yavo_chr_find(id);
    if (!chr) {
        error_setg(errp, "Chardev '%s' not found", id);
        return;
    }
    yavo_chr_be_event(chr, CHARDEV_EVENT_BREAK);
}

ChardevInfoList *ymp_query_chardev(Error **errp)
{
    ChardevInfoList *list = nullptr;
    object_child_foreach(get_chardevs_root(), list_cb, &list);
    return list;
}

ChardevBackendInfoList *ymp_query_chardev_backends(Error **errp)
{
    ChardevBackendInfoList *list = nullptr;
    object_class_foreach(backend_list_cb, TYPE_CHARDEV, false, &list);
    return list;
}

bool ymp_add_client_char(int fd, const char *protocol, Error **errp)
{
    Chardev *s = yavo_chr_find(protocol);
    if (!s) {
        error_setg(errp, "protocol '%s' is invalid", protocol);
        return false;
    }
    if (yavo_chr_add_client(s, fd) < 0) {
        error_setg(errp, "failed to add client");
        return false;
    }
    return true;
}
