/*
 * Implements two channel classes that have no descriptor behind them. The buffer channel reads and
 * writes through one shared offset, so written data can be read back after a seek; usage marks the
 * end of the valid bytes and capacity the size of the allocation. The null channel keeps just a
 * closed flag, which makes later reads and writes fail. Neither has to wait for data, so their
 * watches share one event source type whose readiness comes from the requested condition.
 */
#include "io/channel-buffer.h"

#include <errno.h>
#include <string.h>

#include "util/error.h"

namespace {

// Copies from offset up to usage across the vector; a result of 0 means nothing is left. With
// usage 10, offset 6 and two 3-byte elements, the first takes 3 bytes, the second is cut to 1, and
// the result is 4.
ssize_t buffer_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int, Error **)
{
    BufferChannel *bioc = YIO_CHANNEL_BUFFER(ioc);
    ssize_t ret = 0;
    for (size_t i = 0; i < niov; i++) {
        size_t want = iov[i].iov_len;
        // Tested before the subtraction below, which would wrap to a huge size_t when a seek has
        // put offset past usage.
        if (bioc->offset >= bioc->usage) {
            break;
        }
        size_t avail = bioc->usage - bioc->offset;
        if (want > avail) {
            want = avail;
        }
        memcpy(iov[i].iov_base, bioc->data + bioc->offset, want);
        ret += want;
        bioc->offset += want;
    }
    return ret;
}

ssize_t buffer_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **)
{
    BufferChannel *bioc = YIO_CHANNEL_BUFFER(ioc);
    size_t towrite = 0;
    for (size_t i = 0; i < niov; i++) {
        towrite += iov[i].iov_len;
    }
    // Makes room for the whole vector before any copying. g_realloc may move the block, so a
    // pointer into data taken earlier does not survive a write.
    if (bioc->offset + towrite > bioc->capacity) {
        bioc->capacity = bioc->offset + towrite;
        bioc->data = (uint8_t *)g_realloc(bioc->data, bioc->capacity);
    }
    // A seek past the end leaves a gap. With usage 4 and offset 10, bytes 4 to 9 are zeroed here,
    // so a later read does not return uninitialised heap memory.
    if (bioc->offset > bioc->usage) {
        memset(bioc->data + bioc->usage, 0, bioc->offset - bioc->usage);
        bioc->usage = bioc->offset;
    }
    for (size_t i = 0; i < niov; i++) {
        memcpy(bioc->data + bioc->offset, iov[i].iov_base, iov[i].iov_len);
        bioc->offset += iov[i].iov_len;
        // Writing after a backwards seek overwrites; usage only grows.
        if (bioc->offset > bioc->usage) {
            bioc->usage = bioc->offset;
        }
    }
    return (ssize_t)towrite;
}

int buffer_set_blocking(IoChannel *, bool, Error **) { return 0; }

off_t buffer_seek(IoChannel *ioc, off_t offset, int, Error **)
{
    YIO_CHANNEL_BUFFER(ioc)->offset = (size_t)offset;
    return offset;
}

// Used by both close and finalize. Clearing the pointer and the sizes lets it run twice, and a
// write after close starts again from an empty buffer.
void buffer_release(BufferChannel *bioc)
{
    g_free(bioc->data);
    bioc->data = nullptr;
    bioc->capacity = bioc->usage = bioc->offset = 0;
}

int buffer_close(IoChannel *ioc, Error **)
{
    buffer_release(YIO_CHANNEL_BUFFER(ioc));
    return 0;
}

// g_source_new allocates this whole struct, and the callbacks cast between the two types, so
// parent has to stay the first member.
struct ReadySource {
    GSource parent;
    IoChannel *ioc;
    GIOCondition condition;
    bool mask;  // report only G_IO_IN and G_IO_OUT
};

GIOCondition ready_set(ReadySource *s)
{
    return s->mask ? (GIOCondition)(s->condition & (G_IO_IN | G_IO_OUT)) : s->condition;
}

// A timeout of -1 sets no deadline of its own. An unmasked source is ready at all times; a masked
// one asked for G_IO_IN | G_IO_HUP reports G_IO_IN, and one asked for G_IO_HUP alone does not
// fire.
gboolean ready_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    ReadySource *s = (ReadySource *)source;
    return s->mask ? ready_set(s) != 0 : TRUE;
}

gboolean ready_check(GSource *source)
{
    ReadySource *s = (ReadySource *)source;
    return s->mask ? ready_set(s) != 0 : TRUE;
}

gboolean ready_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    ReadySource *s = (ReadySource *)source;
    IoChannelFunc func = (IoChannelFunc)callback;
    return func ? func(s->ioc, ready_set(s), user_data) : FALSE;
}

void ready_finalize(GSource *source) { object_unref(OBJECT(((ReadySource *)source)->ioc)); }

GSourceFuncs ready_funcs = {ready_prepare, ready_check, ready_dispatch, ready_finalize, nullptr, nullptr};

GSource *ready_source(IoChannel *ioc, GIOCondition condition, bool mask)
{
    GSource *source = g_source_new(&ready_funcs, sizeof(ReadySource));
    ReadySource *s = (ReadySource *)source;
    s->ioc = ioc;
    // The source holds its own reference, dropped in ready_finalize, so the channel outlives a
    // watch that is still attached.
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->mask = mask;
    return source;
}

GSource *buffer_create_watch(IoChannel *ioc, GIOCondition condition) { return ready_source(ioc, condition, true); }

void buffer_finalize(Object *obj) { buffer_release(YIO_CHANNEL_BUFFER(obj)); }

void buffer_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = buffer_writev;
    k->io_readv = buffer_readv;
    k->io_close = buffer_close;
    k->io_create_watch = buffer_create_watch;
    k->io_set_blocking = buffer_set_blocking;
    k->io_seek = buffer_seek;
}

// Null channel

ssize_t null_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    if (YIO_CHANNEL_NULL(ioc)->closed) {
        error_setg_errno(errp, EINVAL, "Channel is closed");
        return -1;
    }
    size_t t = 0;
    for (size_t i = 0; i < niov; i++) {
        t += iov[i].iov_len;
    }
    return (ssize_t)t;
}

ssize_t null_readv(IoChannel *ioc, const struct iovec *, size_t, int **, size_t *, int, Error **errp)
{
    if (YIO_CHANNEL_NULL(ioc)->closed) {
        error_setg_errno(errp, EINVAL, "Channel is closed");
        return -1;
    }
    return 0;
}

off_t null_seek(IoChannel *, off_t, int, Error **) { return 0; }

int null_close(IoChannel *ioc, Error **)
{
    YIO_CHANNEL_NULL(ioc)->closed = true;
    return 0;
}

void null_set_aio_fd_handler(IoChannel *, AioContext *, IOHandler *, AioContext *, IOHandler *, void *) {}

GSource *null_create_watch(IoChannel *ioc, GIOCondition condition) { return ready_source(ioc, condition, false); }

void null_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = null_writev;
    k->io_readv = null_readv;
    k->io_close = null_close;
    k->io_create_watch = null_create_watch;
    k->io_set_blocking = buffer_set_blocking;
    k->io_seek = null_seek;
    k->io_set_aio_fd_handler = null_set_aio_fd_handler;
}

const TypeDescriptor buffer_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_BUFFER,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(BufferChannel),
        .instance_finalize = buffer_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = buffer_class_init,
    },
    {
        .name = TYPE_YIO_CHANNEL_NULL,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(NullChannel),
        .class_size = sizeof(IoChannelClass),
        .class_init = null_class_init,
    },
};

}  // namespace

DEFINE_TYPES(buffer_types)

BufferChannel *yio_channel_buffer_new(size_t capacity)
{
    BufferChannel *bioc = YIO_CHANNEL_BUFFER(object_new(TYPE_YIO_CHANNEL_BUFFER));
    // With capacity 0, data stays null and the first write allocates it. A larger capacity just
    // reserves space: usage is not raised, so there is nothing to read yet.
    if (capacity) {
        bioc->data = (uint8_t *)g_malloc0(capacity);
        bioc->capacity = capacity;
    }
    return bioc;
}

NullChannel *yio_channel_null_new(void) { return YIO_CHANNEL_NULL(object_new(TYPE_YIO_CHANNEL_NULL)); }
