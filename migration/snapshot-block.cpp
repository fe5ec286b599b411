// The channel that reads and writes a node's saved-state area, through
// which internal snapshots write and read the machine state.
#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/block.h"
#include "block/snapshot.h"
#include "io/channel.h"
#include "migration/snapshot.h"
#include "util/error.h"
#include "util/module.h"

// ---------------------------------------------------------------------------
// Channel over a node's saved-state area, addressed from 0.

#define TYPE_YIO_CHANNEL_BLOCK "yio-channel-block"

// Adapts the block layer's saved-state calls to the IoChannel interface, so stream code can use a
// node like any other channel. Plain reads and writes go through block_vmstate_rw at the channel's
// own offset and move it on success; the positioned variants take their position from the caller
// and leave that offset alone. The channel holds a reference on the node from creation until a
// successful close or, failing that, until it is finalized.
typedef struct BlockChannel {
    // Must stay the first member, because the same pointer is used as IoChannel and as
    // BlockChannel.
    IoChannel parent;
    BlockDriverState *bs;
    int64_t offset;
} BlockChannel;

#define YIO_CHANNEL_BLOCK(obj) OBJECT_CHECK(BlockChannel, (obj), TYPE_YIO_CHANNEL_BLOCK)

namespace {

// Transfers the vector entry by entry from position pos; 0 or a negative
// errno value.
int block_vmstate_rw(BlockDriverState *bs, const struct iovec *iov, size_t niov, int64_t pos, bool save)
{
    // With pos 1000 and entries of 100, 0 and 50 bytes, the transfers start at 1000 and 1100, and
    // the empty entry makes no call. On an error, earlier entries have already been transferred.
    for (size_t i = 0; i < niov; i++) {
        if (!iov[i].iov_len) {
            continue;
        }
        int ret = save ? bdrv_save_vmstate(bs, (const uint8_t *)iov[i].iov_base, pos, (int64_t)iov[i].iov_len)
                       : bdrv_load_vmstate(bs, (uint8_t *)iov[i].iov_base, pos, (int64_t)iov[i].iov_len);
        if (ret < 0) {
            return ret;
        }
        pos += (int64_t)iov[i].iov_len;
    }
    return 0;
}

ssize_t iov_total(const struct iovec *iov, size_t niov)
{
    size_t n = 0;
    for (size_t i = 0; i < niov; i++) {
        n += iov[i].iov_len;
    }
    return (ssize_t)n;
}

ssize_t block_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(ioc);
    int ret = block_vmstate_rw(b->bs, iov, niov, b->offset, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "bdrv_writev_vmstate failed");
        return -1;
    }
    ssize_t n = iov_total(iov, niov);
    // Reached only when the whole vector was written, so the result is the full length and never a
    // short count. After a failure the offset still marks the start of the failed request.
    b->offset += n;
    return n;
}

// Has no end-of-data result: the area's size is not known here, so the reader must learn from the
// stream itself where to stop.
ssize_t block_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int, Error **errp)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(ioc);
    int ret = block_vmstate_rw(b->bs, iov, niov, b->offset, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "bdrv_readv_vmstate failed");
        return -1;
    }
    ssize_t n = iov_total(iov, niov);
    b->offset += n;
    return n;
}

ssize_t block_pwritev(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    int ret = block_vmstate_rw(YIO_CHANNEL_BLOCK(ioc)->bs, iov, niov, offset, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "bdrv_writev_vmstate failed");
        return -1;
    }
    return iov_total(iov, niov);
}

ssize_t block_preadv(IoChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **errp)
{
    int ret = block_vmstate_rw(YIO_CHANNEL_BLOCK(ioc)->bs, iov, niov, offset, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "bdrv_readv_vmstate failed");
        return -1;
    }
    return iov_total(iov, niov);
}

off_t block_seek(IoChannel *ioc, off_t offset, int whence, Error **errp)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(ioc);
    switch (whence) {
    case SEEK_SET:
        b->offset = offset;
        break;
    case SEEK_CUR:
        b->offset += offset;
        break;
    // There is no size to count back from, so this origin is refused and the offset stays as it
    // was.
    case SEEK_END:
        error_setg(errp, "Size of VMstate region is unknown");
        return -1;
    default:
        assert(!"unknown seek origin");
    }
    return (off_t)b->offset;
}

// Flushes before giving up the node, so that write errors can still be reported. If the flush
// fails, the reference is kept and close can be called again; after a success, bs is null and
// another close returns 0 at once.
int block_close(IoChannel *ioc, Error **errp)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(ioc);
    if (!b->bs) {
        return 0;
    }
    int ret = bdrv_flush(b->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Unable to flush VMState");
        return -1;
    }
    bdrv_unref(b->bs);
    b->bs = nullptr;
    b->offset = 0;
    return 0;
}

int block_set_blocking(IoChannel *, bool enabled, Error **errp)
{
    if (!enabled) {
        error_setg(errp, "Non-blocking mode not supported for block devices");
        return -1;
    }
    return 0;
}

// Does nothing: the channel has no file descriptor to watch, and its transfers finish within the
// call.
void block_set_aio_fd_handler(IoChannel *, AioContext *, IOHandler *, AioContext *, IOHandler *, void *) {}

// Covers a channel that was dropped without a successful close. It releases the node but does not
// flush, so a writer that needs to know its data arrived must call close.
void block_finalize(Object *obj)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(obj);
    if (b->bs) {
        bdrv_unref(b->bs);
        b->bs = nullptr;
    }
}

void block_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = block_writev;
    k->io_readv = block_readv;
    k->io_close = block_close;
    k->io_set_blocking = block_set_blocking;
    k->io_pwritev = block_pwritev;
    k->io_preadv = block_preadv;
    k->io_seek = block_seek;
    k->io_set_aio_fd_handler = block_set_aio_fd_handler;
}

const TypeDescriptor block_channel_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_BLOCK,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(BlockChannel),
        .instance_finalize = block_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = block_class_init,
    },
};

}  // namespace

DEFINE_TYPES(block_channel_types)

IoChannel *yio_channel_block_new(BlockDriverState *bs)
{
    BlockChannel *b = YIO_CHANNEL_BLOCK(object_new(TYPE_YIO_CHANNEL_BLOCK));
    yio_channel_set_feature(&b->parent, YIO_CHANNEL_FEATURE_SEEKABLE);
    // The channel takes its own reference, so the caller keeps and later drops its own.
    // block_close or block_finalize releases this one.
    bdrv_ref(bs);
    b->bs = bs;
    return &b->parent;
}
