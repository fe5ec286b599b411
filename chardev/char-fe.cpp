// Front-end operations: attach, handlers, write, read, control.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chardev/char.h"
#include "chardev/char-replay.h"
#include "util/icount.h"
#include "util/error.h"
#include "util/main-loop.h"

bool yavo_chr_fe_init(CharFrontend *b, Chardev *s, Error **errp)
{
    unsigned int tag = 0;
    if (s) {
        if (CHARDEV_IS_TYPE(s, TYPE_CHARDEV_MUX)) {
            if (!mux_chr_attach_frontend(s, b, &tag, errp)) {
                return false;
            }
        } else if (s->be) {
            error_setg(errp, "chardev '%s' is already in use", s->label);
            return false;
        } else {
            s->be = b;
        }
    }
    b->fe_is_open = false;
    b->tag = (int)tag;
    b->chr = s;
    return true;
}

void yavo_chr_fe_deinit(CharFrontend *b, bool del)
{
    g_assert(b);
    if (b->chr) {
        yavo_chr_fe_set_handlers(b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
        if (b->chr && b->chr->be == b) {
            b->chr->be = nullptr;
        }
        if (b->chr && CHARDEV_IS_TYPE(b->chr, TYPE_CHARDEV_MUX)) {
            mux_chr_detach_frontend(b->chr, (unsigned)b->tag);
        }
        if (del && b->chr) {
            Object *obj = OBJECT(b->chr);
            if (obj->parent) {
                object_unparent(obj);
            } else {
                object_unref(obj);
            }
        }
        b->chr = nullptr;
    }
}

Chardev *yavo_chr_fe_get_driver(CharFrontend *be)
{
    g_assert(!be->chr_be_change);
    return be->chr;
}

bool yavo_chr_fe_backend_connected(CharFrontend *be) { return be->chr != nullptr; }

bool yavo_chr_fe_backend_open(CharFrontend *be) { return be->chr && be->chr->be_open; }

void yavo_chr_fe_set_handlers_full(CharFrontend *b, IOCanReadHandler *fd_can_read, IOReadHandler *fd_read,
                                   IOEventHandler *fd_event, BackendChangeHandler *be_change, void *opaque,
                                   GMainContext *context, bool set_open, bool sync_state)
{
    Chardev *s = b->chr;
    if (!s) {
        return;
    }
    bool fe_open;
    if (!opaque && !fd_can_read && !fd_read && !fd_event) {
        fe_open = false;
        remove_fd_in_watch(s);
    } else {
        fe_open = true;
    }
    b->chr_can_read = fd_can_read;
    b->chr_read = fd_read;
    b->chr_event = fd_event;
    b->chr_be_change = be_change;
    b->opaque = opaque;
    yavo_chr_be_update_read_handlers(s, context);
    if (set_open) {
        yavo_chr_fe_set_open(b, fe_open);
    }
    if (fe_open) {
        yavo_chr_fe_take_focus(b);
        if (sync_state && s->be_open) {
            yavo_chr_be_event(s, CHARDEV_EVENT_OPENED);
        }
    }
}

void yavo_chr_fe_set_handlers(CharFrontend *b, IOCanReadHandler *fd_can_read, IOReadHandler *fd_read,
                              IOEventHandler *fd_event, BackendChangeHandler *be_change, void *opaque,
                              GMainContext *context, bool set_open)
{
    yavo_chr_fe_set_handlers_full(b, fd_can_read, fd_read, fd_event, be_change, opaque, context, set_open, true);
}

void yavo_chr_fe_take_focus(CharFrontend *b)
{
    if (b->chr && CHARDEV_IS_TYPE(b->chr, TYPE_CHARDEV_MUX)) {
        mux_set_focus(b->chr, (unsigned)b->tag);
    }
}

int yavo_chr_fe_wait_connected(CharFrontend *be, Error **errp)
{
    if (!be->chr) {
        error_setg(errp, "missing associated backend");
        return -1;
    }
    return yavo_chr_wait_connected(be->chr, errp);
}

void yavo_chr_fe_set_echo(CharFrontend *be, bool echo)
{
    Chardev *chr = be->chr;
    if (chr && CHARDEV_GET_CLASS(chr)->chr_set_echo) {
        CHARDEV_GET_CLASS(chr)->chr_set_echo(chr, echo);
    }
}

void yavo_chr_fe_set_open(CharFrontend *be, bool is_open)
{
    Chardev *chr = be->chr;
    if (!chr || be->fe_is_open == is_open) {
        return;
    }
    be->fe_is_open = is_open;
    if (CHARDEV_GET_CLASS(chr)->chr_set_fe_open) {
        CHARDEV_GET_CLASS(chr)->chr_set_fe_open(chr, is_open);
    }
}

guint yavo_chr_fe_add_watch(CharFrontend *be, GIOCondition cond, GSourceFunc func, void *user_data)
{
    Chardev *s = be->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_add_watch) {
        return 0;
    }
    GSource *src = CHARDEV_GET_CLASS(s)->chr_add_watch(s, cond);
    if (!src) {
        return 0;
    }
    g_source_set_callback(src, func, user_data, nullptr);
    guint tag = g_source_attach(src, s->gcontext);
    g_source_unref(src);
    return tag;
}

int yavo_chr_fe_write(CharFrontend *be, const uint8_t *buf, int len)
{
    return be->chr ? yavo_chr_write(be->chr, buf, len, false) : 0;
}

int yavo_chr_fe_write_all(CharFrontend *be, const uint8_t *buf, int len)
{
    return be->chr ? yavo_chr_write(be->chr, buf, len, true) : 0;
}

void yavo_chr_fe_printf(CharFrontend *be, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (be->chr) {
        yavo_chr_fe_write_all(be, (const uint8_t *)buf, (int)strlen(buf));
    }
}

int yavo_chr_fe_read_all(CharFrontend *be, uint8_t *buf, int len)
{
    Chardev *s = be->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_sync_read) {
        return 0;
    }
    bool replayed = yavo_chr_has_feature(s, YAVO_CHAR_FEATURE_REPLAY);
    if (replayed && replay_mode == REPLAY_MODE_PLAY) {
        return replay_char_read_all_load(buf, (size_t)len);
    }
    int offset = 0;
    while (offset < len) {
        int res;
        for (;;) {
            res = CHARDEV_GET_CLASS(s)->chr_sync_read(s, buf + offset, len - offset);
            if (res == -1 && errno == EAGAIN) {
                g_usleep(100);
                continue;
            }
            break;
        }
        if (res == 0) {
            break;
        }
        if (res < 0) {
            if (replayed && replay_mode == REPLAY_MODE_RECORD) {
                replay_char_read_all_save_error(res);
            }
            return res;
        }
        offset += res;
    }
    if (replayed && replay_mode == REPLAY_MODE_RECORD) {
        replay_char_read_all_save_buf(buf, offset);
    }
    return offset;
}

int yavo_chr_fe_ioctl(CharFrontend *be, int cmd, void *arg)
{
    Chardev *s = be->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_ioctl || yavo_chr_has_feature(s, YAVO_CHAR_FEATURE_REPLAY)) {
        return -ENOTSUP;
    }
    return CHARDEV_GET_CLASS(s)->chr_ioctl(s, cmd, arg);
}

int yavo_chr_fe_get_msgfds(CharFrontend *be, int *fds, int len)
{
    Chardev *s = be->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->get_msgfds) {
        return -1;
    }
    return CHARDEV_GET_CLASS(s)->get_msgfds(s, fds, len);
}

int yavo_chr_fe_get_msgfd(CharFrontend *be)
{
    if (be->chr && yavo_chr_has_feature(be->chr, YAVO_CHAR_FEATURE_REPLAY)) {
        error_report("Replay: get msgfd is not supported for serial devices yet");
        exit(1);
    }
    int fd;
    int res = yavo_chr_fe_get_msgfds(be, &fd, 1) == 1 ? fd : -1;
    return res;
}

int yavo_chr_fe_set_msgfds(CharFrontend *be, int *fds, int num)
{
    Chardev *s = be->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->set_msgfds) {
        return -1;
    }
    return CHARDEV_GET_CLASS(s)->set_msgfds(s, fds, num);
}

void yavo_chr_fe_accept_input(CharFrontend *be)
{
    Chardev *s = be->chr;
    if (!s) {
        return;
    }
    if (CHARDEV_GET_CLASS(s)->chr_accept_input) {
        CHARDEV_GET_CLASS(s)->chr_accept_input(s);
    }
    yavo_notify_event();
}

void yavo_chr_fe_disconnect(CharFrontend *be)
{
    Chardev *chr = be->chr;
    if (chr && CHARDEV_GET_CLASS(chr)->chr_disconnect) {
        CHARDEV_GET_CLASS(chr)->chr_disconnect(chr);
    }
}
