// The "raw" format: the bytes of the file child, unchanged.
#include "block/block_int.h"

#include <errno.h>
#include <string.h>

#include <glib.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

static int raw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    return 0;
}

static void raw_close(BlockDriverState *bs) {}

static int raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                         BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int raw_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                  BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                  BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_from(bs->file, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}

static int raw_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_to(src, src_offset, bs->file, dst_offset, bytes, read_flags,
                                 write_flags);
}

static int raw_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                           BdrvRequestFlags flags, Error **errp)
{
    return bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
}

static int64_t raw_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static int raw_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    return 1;  // anything is a raw image, as a last resort
}

// Every range is what the file holds at the same offset.
static int raw_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                               int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
}

// Nothing of the node's own depends on the access mode.
static int raw_reopen_prepare(BlockDriverState *, int, Error **)
{
    return 0;
}

// A raw image is as large as its content: the source's length, or the
// given size in whole sectors.
static BlockMeasureInfo *raw_measure(YDict *opts, BlockDriverState *in_bs, Error **errp)
{
    int64_t required;
    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_setg_errno(errp, (int)-required, "Unable to get image size");
            return nullptr;
        }
    } else {
        Error *le = nullptr;
        int64_t size = bdrv_measure_opt_size(opts, "size", 0, &le);
        ydict_del(opts, "size");
        if (le) {
            error_propagate(errp, le);
            return nullptr;
        }
        if (size > INT64_MAX - 511) {
            error_setg(errp, "Image size is too large");
            return nullptr;
        }
        required = (size + 511) & ~(int64_t)511;
    }
    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->required = required;
    info->fully_allocated = required;
    return info;
}

static const BlockNodeDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = 1,
    .is_format = true,
    .bdrv_probe = raw_probe,
    .bdrv_open = raw_open,
    .bdrv_close = raw_close,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = raw_co_pdiscard,
    .bdrv_co_copy_range_from = raw_co_copy_range_from,
    .bdrv_co_copy_range_to = raw_co_copy_range_to,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_co_block_status = raw_co_block_status,
    .bdrv_measure = raw_measure,
    .bdrv_reopen_prepare = raw_reopen_prepare,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
