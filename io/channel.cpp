// The channel core: feature checks, single and whole transfers, waiting
// (a private loop outside coroutines, AIO handlers inside them) and watches.
#include "io/channel.h"

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "util/aio.h"
#include "util/bql.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"

bool yio_channel_has_feature(IoChannel *ioc, YIOChannelFeature feature) { return ioc->features & (1u << feature); }

void yio_channel_set_feature(IoChannel *ioc, YIOChannelFeature feature) { ioc->features |= (1u << feature); }

void yio_channel_set_name(IoChannel *ioc, const char *name)
{
    g_free(ioc->name);
    ioc->name = g_strdup(name);
}

void yio_channel_set_follow_coroutine_ctx(IoChannel *ioc, bool enabled) { ioc->follow_coroutine_ctx = enabled; }

// ---------------------------------------------------------------------------
// Single transfers

ssize_t yio_channel_readv_full(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                               int flags, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if ((fds || nfds) && !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    if ((flags & YIO_CHANNEL_READ_FLAG_MSG_PEEK) && !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_READ_MSG_PEEK)) {
        error_setg_errno(errp, EINVAL, "Channel does not support peek read");
        return -1;
    }
    return klass->io_readv(ioc, iov, niov, fds, nfds, flags, errp);
}

ssize_t yio_channel_writev_full(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                                int flags, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (fds || nfds) {
        if (!yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
            error_setg_errno(errp, EINVAL, "Channel does not support file descriptor passing");
            return -1;
        }
        if (flags & YIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
            error_setg_errno(errp, EINVAL, "Zero Copy does not support file descriptor passing");
            return -1;
        }
    }
    if ((flags & YIO_CHANNEL_WRITE_FLAG_ZERO_COPY) &&
        !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        error_setg_errno(errp, EINVAL, "Requested Zero Copy feature is not available");
        return -1;
    }
    return klass->io_writev(ioc, iov, niov, fds, nfds, flags, errp);
}

ssize_t yio_channel_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return YIO_CHANNEL_GET_CLASS(ioc)->io_readv(ioc, iov, niov, nullptr, nullptr, 0, errp);
}

ssize_t yio_channel_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return YIO_CHANNEL_GET_CLASS(ioc)->io_writev(ioc, iov, niov, nullptr, 0, 0, errp);
}

ssize_t yio_channel_read(IoChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_readv(ioc, &iov, 1, errp);
}

ssize_t yio_channel_write(IoChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {(void *)buf, buflen};
    return yio_channel_writev(ioc, &iov, 1, errp);
}

// ---------------------------------------------------------------------------
// Whole transfers

int yio_channel_readv_full_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                                   size_t *nfds, int flags, Error **errp)
{
    int ret = -1;
    struct iovec *local_iov = g_new(struct iovec, niov ? niov : 1);
    struct iovec *local_iov_head = local_iov;
    unsigned int nlocal_iov = niov;
    int **local_fds = fds;
    size_t *local_nfds = nfds;
    bool partial = false;

    if (nfds) {
        *nfds = 0;
    }
    if (fds) {
        *fds = nullptr;
    }
    nlocal_iov = iov_copy(local_iov, nlocal_iov, iov, niov, 0, iov_size(iov, niov));

    if (!fds && nlocal_iov == 0) {
        g_free(local_iov_head);
        return 1;
    }
    while ((nlocal_iov > 0) || local_fds) {
        ssize_t len = yio_channel_readv_full(ioc, local_iov, nlocal_iov, local_fds, local_nfds, flags, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            yio_channel_wait_cond(ioc, G_IO_IN);
            continue;
        }
        if (len == 0) {
            if (local_nfds && *local_nfds) {
                // Descriptors without data count as progress.
                local_fds = nullptr;
                local_nfds = nullptr;
                continue;
            }
            if (!partial) {
                ret = 0;
                goto cleanup;
            }
            error_setg(errp, "Unexpected end-of-file before all data were read");
            goto cleanup;
        }
        if (len < 0) {
            goto cleanup;
        }
        partial = true;
        local_fds = nullptr;
        local_nfds = nullptr;
        if (nlocal_iov) {
            iov_discard_front(&local_iov, &nlocal_iov, (size_t)len);
        }
    }
    ret = 1;
cleanup:
    if (ret < 0 && fds && nfds && *fds) {
        for (size_t i = 0; i < *nfds; i++) {
            close((*fds)[i]);
        }
        g_free(*fds);
        *fds = nullptr;
        *nfds = 0;
    }
    g_free(local_iov_head);
    return ret;
}

int yio_channel_readv_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_readv_full_all_eof(ioc, iov, niov, nullptr, nullptr, 0, errp);
}

int yio_channel_read_all_eof(IoChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_readv_all_eof(ioc, &iov, 1, errp);
}

namespace {

// For the whole reads that may not stop at the end of input: all read (1)
// becomes 0, and the end before any byte (0) a failure.
int eof_is_error(int ret, Error **errp)
{
    if (ret == 0) {
        error_setg(errp, "Unexpected end-of-file before all data were read");
        return -1;
    }
    return ret == 1 ? 0 : ret;
}

}  // namespace

int yio_channel_readv_full_all(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                               Error **errp)
{
    int ret = yio_channel_readv_full_all_eof(ioc, iov, niov, fds, nfds, 0, errp);
    return eof_is_error(ret, errp);
}

int yio_channel_readv_all(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_readv_full_all(ioc, iov, niov, nullptr, nullptr, errp);
}

int yio_channel_read_all(IoChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_readv_all(ioc, &iov, 1, errp);
}

int yio_channel_writev_full_all(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                                int flags, Error **errp)
{
    int ret = -1;
    struct iovec *local_iov = g_new(struct iovec, niov ? niov : 1);
    struct iovec *local_iov_head = local_iov;
    unsigned int nlocal_iov = iov_copy(local_iov, niov, iov, niov, 0, iov_size(iov, niov));

    while (nlocal_iov > 0) {
        ssize_t len = yio_channel_writev_full(ioc, local_iov, nlocal_iov, fds, nfds, flags, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            yio_channel_wait_cond(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            goto cleanup;
        }
        iov_discard_front(&local_iov, &nlocal_iov, (size_t)len);
        fds = nullptr;
        nfds = 0;
    }
    ret = 0;
cleanup:
    g_free(local_iov_head);
    return ret;
}

int yio_channel_writev_all(IoChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return yio_channel_writev_full_all(ioc, iov, niov, nullptr, 0, 0, errp);
}

int yio_channel_write_all(IoChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {(void *)buf, buflen};
    return yio_channel_writev_all(ioc, &iov, 1, errp);
}

// ---------------------------------------------------------------------------
// Positioned transfers

namespace {

// A positioned transfer needs the class to implement it and the channel to
// be seekable.
bool positioned_io_ok(IoChannel *ioc, bool implemented, const char *op, Error **errp)
{
    if (!implemented) {
        error_setg(errp, "Channel does not support %s", op);
        return false;
    }
    if (!yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_SEEKABLE)) {
        error_setg_errno(errp, EINVAL, "Requested channel is not seekable");
        return false;
    }
    return true;
}

}  // namespace

ssize_t yio_channel_pwritev(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!positioned_io_ok(ioc, klass->io_pwritev != nullptr, "pwritev", errp)) {
        return -1;
    }
    return klass->io_pwritev(ioc, iov, niov, offset, errp);
}

ssize_t yio_channel_pwrite(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_pwritev(ioc, &iov, 1, offset, errp);
}

ssize_t yio_channel_preadv(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!positioned_io_ok(ioc, klass->io_preadv != nullptr, "preadv", errp)) {
        return -1;
    }
    return klass->io_preadv(ioc, iov, niov, offset, errp);
}

ssize_t yio_channel_pread(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_preadv(ioc, &iov, 1, offset, errp);
}

int yio_channel_pwritev_all(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    int ret = -1;
    struct iovec *local_iov = g_new(struct iovec, niov ? niov : 1);
    struct iovec *head = local_iov;
    unsigned int n = iov_copy(local_iov, niov, iov, niov, 0, iov_size(iov, niov));
    while (n > 0) {
        ssize_t len = yio_channel_pwritev(ioc, local_iov, n, offset, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            yio_channel_wait_cond(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            goto out;
        }
        iov_discard_front(&local_iov, &n, (size_t)len);
        offset += len;
    }
    ret = 0;
out:
    g_free(head);
    return ret;
}

int yio_channel_pwrite_all(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_pwritev_all(ioc, &iov, 1, offset, errp);
}

int yio_channel_preadv_all_eof(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    int ret = -1;
    struct iovec *local_iov = g_new(struct iovec, niov ? niov : 1);
    struct iovec *head = local_iov;
    unsigned int n = iov_copy(local_iov, niov, iov, niov, 0, iov_size(iov, niov));
    bool partial = false;
    while (n > 0) {
        ssize_t len = yio_channel_preadv(ioc, local_iov, n, offset, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            yio_channel_wait_cond(ioc, G_IO_IN);
            continue;
        }
        if (len == 0) {
            if (!partial) {
                ret = 0;
                goto out;
            }
            error_setg(errp, "Unexpected end-of-file before all data were read");
            goto out;
        }
        if (len < 0) {
            goto out;
        }
        partial = true;
        iov_discard_front(&local_iov, &n, (size_t)len);
        offset += len;
    }
    ret = 1;
out:
    g_free(head);
    return ret;
}

int yio_channel_pread_all_eof(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_preadv_all_eof(ioc, &iov, 1, offset, errp);
}

int yio_channel_preadv_all(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    int ret = yio_channel_preadv_all_eof(ioc, iov, niov, offset, errp);
    return eof_is_error(ret, errp);
}

int yio_channel_pread_all(IoChannel *ioc, char *buf, size_t buflen, off_t offset, Error **errp)
{
    struct iovec iov = {buf, buflen};
    return yio_channel_preadv_all(ioc, &iov, 1, offset, errp);
}

// ---------------------------------------------------------------------------
// Simple forwards

bool yio_channel_set_blocking(IoChannel *ioc, bool enabled, Error **errp)
{
    return YIO_CHANNEL_GET_CLASS(ioc)->io_set_blocking(ioc, enabled, errp) == 0;
}

int yio_channel_close(IoChannel *ioc, Error **errp) { return YIO_CHANNEL_GET_CLASS(ioc)->io_close(ioc, errp); }

int yio_channel_shutdown(IoChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_shutdown) {
        error_setg(errp, "Data path shutdown not supported");
        return -1;
    }
    return klass->io_shutdown(ioc, how, errp);
}

void yio_channel_set_delay(IoChannel *ioc, bool enabled)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_delay) {
        klass->io_set_delay(ioc, enabled);
    }
}

void yio_channel_set_cork(IoChannel *ioc, bool enabled)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_cork) {
        klass->io_set_cork(ioc, enabled);
    }
}

off_t yio_channel_io_seek(IoChannel *ioc, off_t offset, int whence, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_seek) {
        error_setg(errp, "Channel does not support random access");
        return -1;
    }
    return klass->io_seek(ioc, offset, whence, errp);
}

int yio_channel_flush(IoChannel *ioc, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_flush || !yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        return 0;
    }
    return klass->io_flush(ioc, errp);
}

int yio_channel_get_peerpid(IoChannel *ioc, unsigned int *pid, Error **errp)
{
    IoChannelClass *klass = YIO_CHANNEL_GET_CLASS(ioc);
    if (!klass->io_peerpid) {
        error_setg(errp, "Channel does not support peer pid");
        return -1;
    }
    return klass->io_peerpid(ioc, pid, errp);
}

void yio_channel_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque)
{
    YIO_CHANNEL_GET_CLASS(ioc)->io_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, opaque);
}

// ---------------------------------------------------------------------------
// Watches

GSource *yio_channel_create_watch(IoChannel *ioc, GIOCondition condition)
{
    GSource *src = YIO_CHANNEL_GET_CLASS(ioc)->io_create_watch(ioc, condition);
    if (ioc->name) {
        g_source_set_name(src, ioc->name);
    }
    return src;
}

guint yio_channel_add_watch_full(IoChannel *ioc, GIOCondition condition, IoChannelFunc func,
                                 gpointer user_data, GDestroyNotify notify, GMainContext *context)
{
    GSource *source = yio_channel_create_watch(ioc, condition);
    g_source_set_callback(source, (GSourceFunc)func, user_data, notify);
    guint id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
}

guint yio_channel_add_watch(IoChannel *ioc, GIOCondition condition, IoChannelFunc func, gpointer user_data,
                            GDestroyNotify notify)
{
    return yio_channel_add_watch_full(ioc, condition, func, user_data, notify, nullptr);
}

GSource *yio_channel_add_watch_source(IoChannel *ioc, GIOCondition condition, IoChannelFunc func,
                                      gpointer user_data, GDestroyNotify notify, GMainContext *context)
{
    guint id = yio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource *source = g_main_context_find_source_by_id(context, id);
    g_source_ref(source);
    return source;
}

// ---------------------------------------------------------------------------
// Waiting

namespace {

gboolean wait_complete(IoChannel *, GIOCondition, gpointer opaque)
{
    g_main_loop_quit((GMainLoop *)opaque);
    return FALSE;
}

void restart_read(void *opaque)
{
    IoChannel *ioc = (IoChannel *)opaque;
    Coroutine *co = __atomic_exchange_n(&ioc->read_coroutine, nullptr, __ATOMIC_SEQ_CST);
    if (!co) {
        return;
    }
    assert(yavo_get_current_aio_context() == yavo_coroutine_get_aio_context(co));
    aio_co_wake(co);
}

void restart_write(void *opaque)
{
    IoChannel *ioc = (IoChannel *)opaque;
    Coroutine *co = __atomic_exchange_n(&ioc->write_coroutine, nullptr, __ATOMIC_SEQ_CST);
    if (!co) {
        return;
    }
    assert(yavo_get_current_aio_context() == yavo_coroutine_get_aio_context(co));
    aio_co_wake(co);
}

// Registers the handlers of the waiters that remain; `ctx` is the context
// of the direction being set up (or finished).
void set_fd_handlers(IoChannel *ioc, GIOCondition condition, bool finished)
{
    AioContext *ctx = condition == G_IO_IN ? ioc->read_ctx : ioc->write_ctx;
    AioContext *read_ctx = nullptr, *write_ctx = nullptr;
    IOHandler *io_read = nullptr, *io_write = nullptr;
    if (condition == G_IO_IN) {
        if (!finished) {
            io_read = restart_read;
            read_ctx = ctx;
        }
        if (ioc->write_coroutine && ioc->write_ctx == ctx) {
            io_write = restart_write;
            write_ctx = ctx;
        }
    } else {
        if (!finished) {
            io_write = restart_write;
            write_ctx = ctx;
        }
        if (ioc->read_coroutine && ioc->read_ctx == ctx) {
            io_read = restart_read;
            read_ctx = ctx;
        }
    }
    // A direction without a handler is removed in the context of the wait.
    if (!read_ctx) {
        read_ctx = ctx;
    }
    if (!write_ctx) {
        write_ctx = ctx;
    }
    yio_channel_set_aio_fd_handler(ioc, read_ctx, io_read, write_ctx, io_write, ioc);
}

}  // namespace

void yio_channel_wait(IoChannel *ioc, GIOCondition condition)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    GSource *source = yio_channel_create_watch(ioc, condition);
    g_source_set_callback(source, (GSourceFunc)wait_complete, loop, nullptr);
    g_source_attach(source, ctxt);
    g_main_loop_run(loop);
    g_source_unref(source);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
}

void yio_channel_yield(IoChannel *ioc, GIOCondition condition)
{
    assert(yavo_in_coroutine());
    Coroutine *self = yavo_coroutine_self();
    AioContext *home = yavo_coroutine_get_aio_context(self);
    AioContext *ctx = ioc->follow_coroutine_ctx ? home : iohandler_get_aio_context();
    if (condition == G_IO_IN) {
        assert(!ioc->read_coroutine);
        ioc->read_ctx = ctx;
        ioc->read_coroutine = self;
    } else if (condition == G_IO_OUT) {
        assert(!ioc->write_coroutine);
        ioc->write_ctx = ctx;
        ioc->write_coroutine = self;
    } else {
        abort();
    }
    set_fd_handlers(ioc, condition, false);
    yavo_coroutine_yield();
    assert(yavo_get_current_aio_context() == home ||
           (home == yavo_get_aio_context() && bql_locked()));
    if (condition == G_IO_IN) {
        assert(!ioc->read_coroutine);
    } else {
        assert(!ioc->write_coroutine);
    }
    set_fd_handlers(ioc, condition, true);
}

void yio_channel_wait_cond(IoChannel *ioc, GIOCondition condition)
{
    if (yavo_in_coroutine()) {
        yio_channel_yield(ioc, condition);
    } else {
        yio_channel_wait(ioc, condition);
    }
}

void yio_channel_wake_read(IoChannel *ioc)
{
    Coroutine *co = __atomic_exchange_n(&ioc->read_coroutine, nullptr, __ATOMIC_SEQ_CST);
    if (co) {
        aio_co_wake(co);
    }
}

// ---------------------------------------------------------------------------
// Descriptor sources

namespace {

struct FdSource {
    GSource parent;
    GPollFD fd;
    IoChannel *ioc;
    GIOCondition condition;
};

gboolean fd_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    return FALSE;
}

gboolean fd_check(GSource *source)
{
    FdSource *s = (FdSource *)source;
    return (s->fd.revents & s->condition) != 0;
}

gboolean fd_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    FdSource *s = (FdSource *)source;
    IoChannelFunc func = (IoChannelFunc)callback;
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, (GIOCondition)(s->fd.revents & s->condition), user_data);
}

void fd_finalize(GSource *source)
{
    object_unref(OBJECT(((FdSource *)source)->ioc));
}

GSourceFuncs fd_source_funcs = {fd_prepare, fd_check, fd_dispatch, fd_finalize, nullptr, nullptr};

struct FdPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    IoChannel *ioc;
    GIOCondition condition;
};

gboolean pair_check(GSource *source)
{
    FdPairSource *s = (FdPairSource *)source;
    return ((s->fdread.revents | s->fdwrite.revents) & s->condition) != 0;
}

gboolean pair_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    FdPairSource *s = (FdPairSource *)source;
    IoChannelFunc func = (IoChannelFunc)callback;
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, (GIOCondition)((s->fdread.revents | s->fdwrite.revents) & s->condition), user_data);
}

void pair_finalize(GSource *source) { object_unref(OBJECT(((FdPairSource *)source)->ioc)); }

GSourceFuncs pair_source_funcs = {fd_prepare, pair_check, pair_dispatch, pair_finalize, nullptr, nullptr};

}  // namespace

GSource *yio_channel_create_fd_watch(IoChannel *ioc, int fd, GIOCondition condition)
{
    GSource *source = g_source_new(&fd_source_funcs, sizeof(FdSource));
    FdSource *s = (FdSource *)source;
    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fd.fd = fd;
    s->fd.events = (gushort)condition;
    g_source_add_poll(source, &s->fd);
    return source;
}

GSource *yio_channel_create_socket_watch(IoChannel *ioc, int fd, GIOCondition condition)
{
    // Sockets poll like any other descriptor here.
    return yio_channel_create_fd_watch(ioc, fd, condition);
}

GSource *yio_channel_create_fd_pair_watch(IoChannel *ioc, int fdread, int fdwrite, GIOCondition condition)
{
    GSource *source = g_source_new(&pair_source_funcs, sizeof(FdPairSource));
    FdPairSource *s = (FdPairSource *)source;
    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fdread.fd = fdread;
    s->fdread.events = (gushort)(condition & G_IO_IN);
    s->fdwrite.fd = fdwrite;
    s->fdwrite.events = (gushort)(condition & G_IO_OUT);
    if (fdread >= 0) {
        g_source_add_poll(source, &s->fdread);
    }
    if (fdwrite >= 0) {
        g_source_add_poll(source, &s->fdwrite);
    }
    return source;
}

void yio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read, int write_fd,
                                         AioContext *write_ctx, IOHandler *io_write, void *opaque)
{
    if (read_fd == write_fd && read_ctx == write_ctx) {
        aio_set_fd_handler(read_ctx, read_fd, io_read, io_write, nullptr, nullptr, opaque);
    } else {
        if (read_ctx) {
            aio_set_fd_handler(read_ctx, read_fd, io_read, nullptr, nullptr, nullptr, opaque);
        }
        if (write_ctx) {
            aio_set_fd_handler(write_ctx, write_fd, nullptr, io_write, nullptr, nullptr, opaque);
        }
    }
}

// ---------------------------------------------------------------------------
// The abstract type

namespace {

void channel_finalize(Object *obj)
{
    IoChannel *ioc = YIO_CHANNEL(obj);
    assert(!ioc->read_coroutine && !ioc->write_coroutine);
    g_free(ioc->name);
}

const TypeDescriptor channel_types[] = {
    {
        .name = TYPE_YIO_CHANNEL,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(IoChannel),
        .instance_finalize = channel_finalize,
        .abstract = true,
        .class_size = sizeof(IoChannelClass),
    },
};

}  // namespace

DEFINE_TYPES(channel_types)
