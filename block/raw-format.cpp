// The "raw" format: the bytes of the file child, unchanged.
#include "block/block_int.h"

#include <errno.h>
#include <string.h>

#include "util/error.h"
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
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_co_block_status = raw_co_block_status,
    .bdrv_reopen_prepare = raw_reopen_prepare,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
