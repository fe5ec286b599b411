// The "compress" filter: every write through it reaches its child as a
// compressed write, reads and the rest pass unchanged. The child must
// store compressed data (qcow2); requests are widened to its clusters.
#include <errno.h>

#include "block/block_int.h"
#include "util/error.h"
#include "yobject/yobject.h"

// Puts a filter over one child that adds the compressed flag to data writes and forwards zero
// writes, discards, flushes and length queries as they come. Opening succeeds only over a driver
// that has a compressed write slot, and the flags offered to callers are cut to what the child
// supports. The request alignment comes from the child's cluster size, so that the write path gets
// whole clusters.
static int compress_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    const BlockNodeDriver *drv = bs->file->bs->drv;
    if (!drv || !drv->bdrv_co_pwritev_compressed) {
        error_setg(errp, "Compression is not supported for underlying format: %s",
                   drv ? drv->format_name : "(no format)");
        return -ENOTSUP;
    }
    // Unchanged writes are accepted in any case, while FUA is offered only if the child has it,
    // because the filter passes the flag down and does not emulate it.
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & bs->file->bs->supported_zero_flags);
    return 0;
}

static void compress_refresh_limits(BlockDriverState *bs, Error **)
{
    BlockDriverInfo bdi = {};
    // Without child information, or with a cluster size of 0, the alignment stays as it was. With
    // clusters of 65536 bytes, a 4096-byte write is widened to the 65536 bytes around it.
    if (bdrv_co_get_info(bs->file->bs, &bdi) == 0 && bdi.cluster_size > 0) {
        bs->bl.request_alignment = (uint32_t)bdi.cluster_size;
    }
}

static int compress_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                              BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int compress_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                               BdrvRequestFlags flags)
{
    // The flag is added to the caller's flags, so a FUA request stays one.
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_COMPRESSED));
}

static int compress_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int compress_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int64_t compress_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static int compress_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

static int compress_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const BlockNodeDriver bdrv_compress = {
    .format_name = "compress",
    .is_filter = true,
    .bdrv_open = compress_open,
    .bdrv_co_preadv = compress_co_preadv,
    .bdrv_co_pwritev = compress_co_pwritev,
    .bdrv_co_pwrite_zeroes = compress_co_pwrite_zeroes,
    .bdrv_co_pdiscard = compress_co_pdiscard,
    .bdrv_co_flush_to_os = compress_co_flush,
    .bdrv_co_getlength = compress_co_getlength,
    .bdrv_refresh_limits = compress_refresh_limits,
    .bdrv_reopen_prepare = compress_reopen_prepare,
};

void bdrv_compress_init(void)
{
    bdrv_register(&bdrv_compress);
}
