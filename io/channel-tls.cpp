/*
 * Wraps another channel in a TLS session, so that plain bytes on this side travel encrypted over
 * the master. Reads and writes go to the session, which calls back into the first two handlers to
 * move ciphertext through the master. Handshake and goodbye run in steps: each asks the session to
 * go on and, when it would block, parks the task in a watch on the master that runs the next step.
 * The handshake has to complete before data is exchanged, and closing the channel drops a step
 * that still waits.
 */
#include "io/channel-tls.h"
#include "io/trace-events.h"

#include <string.h>

#include "util/error.h"

namespace {

// Called by the session when it has ciphertext to send. Would-block is kept apart from the other
// negative results, which become -1, so that the session can tell a retry from a failure.
ssize_t tls_write_handler(const char *buf, size_t len, void *opaque, Error **errp)
{
    TlsChannel *tioc = (TlsChannel *)opaque;
    ssize_t ret = yio_channel_write(tioc->master, buf, len, errp);
    return ret == YIO_CHANNEL_ERR_BLOCK ? YIO_CHANNEL_ERR_BLOCK : ret < 0 ? -1 : ret;
}

ssize_t tls_read_handler(char *buf, size_t len, void *opaque, Error **errp)
{
    TlsChannel *tioc = (TlsChannel *)opaque;
    ssize_t ret = yio_channel_read(tioc->master, buf, len, errp);
    return ret == YIO_CHANNEL_ERR_BLOCK ? YIO_CHANNEL_ERR_BLOCK : ret < 0 ? -1 : ret;
}

TlsChannel *tls_new(IoChannel *master, YCryptoTLSCreds *creds, const char *name, YCryptoTLSCredsEndpoint ep,
                    Error **errp)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(object_new(TYPE_YIO_CHANNEL_TLS));
    tioc->master = master;
    object_ref(OBJECT(master));
    YIO_CHANNEL(tioc)->follow_coroutine_ctx = master->follow_coroutine_ctx;
    if (yio_channel_has_feature(master, YIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(YIO_CHANNEL(tioc), YIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    // name is the hostname for a client and the aclname for a server; each lands in its own
    // argument while the other is null.
    tioc->session = ycrypto_tls_session_new(creds, ep == Y_CRYPTO_TLS_CREDS_ENDPOINT_CLIENT ? name : nullptr,
                                            ep == Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER ? name : nullptr, ep, errp);
    if (!tioc->session) {
        // Dropping the reference runs tls_finalize, which releases the one taken on master above,
        // so a failed construction leaves the master's count as it was.
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    ycrypto_tls_session_set_callbacks(tioc->session, tls_write_handler, tls_read_handler, tioc);
    if (ep == Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        trace_yio_channel_tls_new_server(tioc, master, creds, name);
    } else {
        trace_yio_channel_tls_new_client(tioc, master, creds, name);
    }
    return tioc;
}

struct TlsStep {
    IoTask *task;
    GMainContext *context;
};

// Runs when the watch is destroyed, whether the step ran or was cancelled. The task is null here
// if a later step took it over.
void step_free(gpointer p)
{
    TlsStep *s = (TlsStep *)p;
    yio_task_free(s->task);
    if (s->context) {
        g_main_context_unref(s->context);
    }
    g_free(s);
}

// Waits until the master is ready in the direction the session asked for
// (1: writing, otherwise reading); the watch then owns the task.
guint step_wait(TlsChannel *ioc, int status, IoChannelFunc fn, IoTask *task, GMainContext *context)
{
    TlsStep *step = g_new0(TlsStep, 1);
    step->task = task;
    step->context = context ? g_main_context_ref(context) : nullptr;
    return yio_channel_add_watch_full(ioc->master, status == 1 ? G_IO_OUT : G_IO_IN, fn, step, step_free, context);
}

// Runs the next step from the watch; a step that waits again takes the task
// over, so the task is freed with this watch only once it is finished.
gboolean step_resume(TlsStep *step, guint TlsChannel::*tag, bool (*next)(TlsChannel *, IoTask *, GMainContext *))
{
    TlsChannel *ioc = YIO_CHANNEL_TLS(yio_task_get_source(step->task));
    // Cleared before the next step, which may store the tag of a new watch here. Clearing
    // afterwards would lose that tag, and cancel_watches could no longer stop the watch.
    ioc->*tag = 0;
    if (!next(ioc, step->task, step->context)) {
        // The new watch's TlsStep now owns the task; leaving the pointer would have step_free free
        // it while that watch still uses it.
        step->task = nullptr;
    }
    return FALSE;
}

gboolean handshake_io(IoChannel *, GIOCondition, gpointer user_data);

// True when the handshake finished (successfully or not).
bool handshake_step(TlsChannel *ioc, IoTask *task, GMainContext *context)
{
    Error *err = nullptr;
    int status = ycrypto_tls_session_handshake(ioc->session, &err);
    if (status < 0) {
        yio_task_set_error(task, err);
        yio_task_complete(task);
        return true;
    }
    if (status == 0) {
        // A finished handshake only shows that both ends agreed on keys. This check decides
        // whether the peer is accepted, and its failure goes to the task as an error, so the
        // callback must look there before using the channel.
        if (ycrypto_tls_session_check_credentials(ioc->session, &err) < 0) {
            yio_task_set_error(task, err);
        }
        yio_task_complete(task);
        return true;
    }
    ioc->hs_ioc_tag = step_wait(ioc, status, handshake_io, task, context);
    return false;
}

gboolean handshake_io(IoChannel *, GIOCondition, gpointer user_data)
{
    return step_resume((TlsStep *)user_data, &TlsChannel::hs_ioc_tag, handshake_step);
}

gboolean bye_io(IoChannel *, GIOCondition, gpointer user_data);

bool bye_step(TlsChannel *ioc, IoTask *task, GMainContext *context)
{
    Error *err = nullptr;
    int status = ycrypto_tls_session_bye(ioc->session, &err);
    if (status < 0) {
        yio_task_set_error(task, err);
        yio_task_complete(task);
        return true;
    }
    if (status == 0) {
        yio_task_complete(task);
        return true;
    }
    ioc->bye_ioc_tag = step_wait(ioc, status, bye_io, task, context);
    return false;
}

gboolean bye_io(IoChannel *, GIOCondition, gpointer user_data)
{
    return step_resume((TlsStep *)user_data, &TlsChannel::bye_ioc_tag, bye_step);
}

void bye_complete(IoTask *task, gpointer opaque)
{
    yio_task_propagate_error(task, (Error **)opaque);
}

// Fills the vectors in turn and stops at the first short read. With vectors of 100 and 50 bytes,
// reads of 100 and 20 give 120; if the second would block instead, the result is 100, since bytes
// already delivered must be reported first.
ssize_t tls_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int flags, Error **errp)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(ioc);
    ssize_t got = 0;
    for (size_t i = 0; i < niov; i++) {
        Error *local = nullptr;
        ssize_t ret = ycrypto_tls_session_read(tioc->session, (char *)iov[i].iov_base, iov[i].iov_len,
                                               (flags & YIO_CHANNEL_READ_FLAG_RELAXED_EOF) ||
                                                   (__atomic_load_n(&tioc->shutdown, __ATOMIC_SEQ_CST) &
                                                    YIO_CHANNEL_SHUTDOWN_READ),
                                               &local);
        if (ret == YIO_CHANNEL_ERR_BLOCK) {
            return got ? got : YIO_CHANNEL_ERR_BLOCK;
        }
        // With relaxed end of file, or once this side has shut down reading, -3 counts as a normal
        // end: the caller gets what was read so far, or 0. Otherwise it is an error.
        if (ret == -3) {
            if ((flags & YIO_CHANNEL_READ_FLAG_RELAXED_EOF) ||
                (__atomic_load_n(&tioc->shutdown, __ATOMIC_SEQ_CST) & YIO_CHANNEL_SHUTDOWN_READ)) {
                error_free(local);
                return got;
            }
            error_propagate(errp, local);
            return -1;
        }
        if (ret < 0) {
            error_propagate(errp, local);
            return -1;
        }
        got += ret;
        if ((size_t)ret < iov[i].iov_len) {
            break;
        }
    }
    return got;
}

ssize_t tls_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(ioc);
    ssize_t done = 0;
    for (size_t i = 0; i < niov; i++) {
        ssize_t ret = ycrypto_tls_session_write(tioc->session, (const char *)iov[i].iov_base, iov[i].iov_len, errp);
        if (ret == YIO_CHANNEL_ERR_BLOCK) {
            return done ? done : YIO_CHANNEL_ERR_BLOCK;
        }
        if (ret < 0) {
            return -1;
        }
        done += ret;
        if ((size_t)ret < iov[i].iov_len) {
            break;
        }
    }
    return done;
}

int tls_set_blocking(IoChannel *ioc, bool enabled, Error **errp)
{
    return yio_channel_set_blocking(YIO_CHANNEL_TLS(ioc)->master, enabled, errp) ? 0 : -1;
}
void tls_set_delay(IoChannel *ioc, bool enabled) { yio_channel_set_delay(YIO_CHANNEL_TLS(ioc)->master, enabled); }
void tls_set_cork(IoChannel *ioc, bool enabled) { yio_channel_set_cork(YIO_CHANNEL_TLS(ioc)->master, enabled); }

int tls_shutdown(IoChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(ioc);
    // Recorded before the master is shut down, so a read that sees the master end as a result
    // already finds the bit and takes it as a normal end. The update is atomic because a read may
    // be running in another thread.
    __atomic_fetch_or(&tioc->shutdown, (unsigned)how, __ATOMIC_SEQ_CST);
    return yio_channel_shutdown(tioc->master, how, errp);
}

void tls_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read, AioContext *write_ctx,
                            IOHandler *io_write, void *opaque)
{
    yio_channel_set_aio_fd_handler(YIO_CHANNEL_TLS(ioc)->master, read_ctx, io_read, write_ctx, io_write, opaque);
}

// Destroying a waiting watch runs step_free, which frees the task without completing it. Each tag
// is zeroed too, so a close followed by finalize does not remove a source twice.
void cancel_watches(TlsChannel *tioc)
{
    if (tioc->hs_ioc_tag) {
        g_clear_handle_id(&tioc->hs_ioc_tag, g_source_remove);
    }
    if (tioc->bye_ioc_tag) {
        g_clear_handle_id(&tioc->bye_ioc_tag, g_source_remove);
    }
}

int tls_close(IoChannel *ioc, Error **errp)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(ioc);
    cancel_watches(tioc);
    return yio_channel_close(tioc->master, errp);
}

struct PendingSource {
    GSource parent;
    TlsChannel *tioc;
};

gboolean pending_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return ycrypto_tls_session_check_pending(((PendingSource *)source)->tioc->session) > 0;
}

gboolean pending_check(GSource *source)
{
    return ycrypto_tls_session_check_pending(((PendingSource *)source)->tioc->session) > 0;
}

// Nothing to do here: a ready child makes GLib dispatch the parent source, which carries the
// caller's callback. TRUE keeps the child attached.
gboolean pending_dispatch(GSource *, GSourceFunc, gpointer) { return TRUE; }

void pending_finalize(GSource *source) { object_unref(OBJECT(((PendingSource *)source)->tioc)); }

GSourceFuncs pending_funcs = {pending_prepare, pending_check, pending_dispatch, pending_finalize, nullptr, nullptr};

GSource *tls_create_watch(IoChannel *ioc, GIOCondition condition)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(ioc);
    GSource *source = yio_channel_create_watch(tioc->master, condition);
    if (condition & G_IO_IN) {
        // The master's descriptor says nothing of bytes the session has already taken from it. If
        // a record of 1000 bytes was decrypted and the caller read 400, the other 600 would wait
        // until new traffic came; the child source wakes the watch for them.
        GSource *child = g_source_new(&pending_funcs, sizeof(PendingSource));
        ((PendingSource *)child)->tioc = tioc;
        object_ref(OBJECT(tioc));
        g_source_add_child_source(source, child);
        g_source_unref(child);
    }
    return source;
}

void tls_finalize(Object *obj)
{
    TlsChannel *tioc = YIO_CHANNEL_TLS(obj);
    cancel_watches(tioc);
    if (tioc->master) {
        object_unref(OBJECT(tioc->master));
    }
    ycrypto_tls_session_free(tioc->session);
}

void tls_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = tls_writev;
    k->io_readv = tls_readv;
    k->io_set_blocking = tls_set_blocking;
    k->io_set_delay = tls_set_delay;
    k->io_set_cork = tls_set_cork;
    k->io_close = tls_close;
    k->io_shutdown = tls_shutdown;
    k->io_create_watch = tls_create_watch;
    k->io_set_aio_fd_handler = tls_set_aio_fd_handler;
}

const TypeDescriptor tls_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_TLS,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(TlsChannel),
        .instance_finalize = tls_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = tls_class_init,
    },
};

}  // namespace

DEFINE_TYPES(tls_types)

TlsChannel *yio_channel_tls_new_server(IoChannel *master, YCryptoTLSCreds *creds, const char *aclname, Error **errp)
{
    return tls_new(master, creds, aclname, Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
}

TlsChannel *yio_channel_tls_new_client(IoChannel *master, YCryptoTLSCreds *creds, const char *hostname, Error **errp)
{
    return tls_new(master, creds, hostname, Y_CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
}

void yio_channel_tls_handshake(TlsChannel *ioc, IoTaskFunc func, gpointer opaque, GDestroyNotify destroy,
                               GMainContext *context)
{
    // With concurrent I/O a read and a write may use the session at the same time, so this is
    // requested before the first step touches it.
    if (yio_channel_has_feature(YIO_CHANNEL(ioc), YIO_CHANNEL_FEATURE_CONCURRENT_IO)) {
        ycrypto_tls_session_require_thread_safety(ioc->session);
    }
    IoTask *task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    // The first step runs at once, so the task may be completed before this call returns. True
    // leaves the task here to be freed; false means that a watch has taken it.
    if (handshake_step(ioc, task, context)) {
        yio_task_free(task);
    }
}

void yio_channel_tls_bye(TlsChannel *ioc, Error **errp)
{
    IoTask *task = yio_task_new(OBJECT(ioc), bye_complete, errp, nullptr);
    if (bye_step(ioc, task, nullptr)) {
        yio_task_free(task);
    }
}

YCryptoTLSSession *yio_channel_tls_get_session(TlsChannel *ioc) { return ioc->session; }
