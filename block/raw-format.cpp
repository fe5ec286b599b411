// The "raw" format: the bytes of the file child, unchanged.
#include "block/block_int.h"

#include <errno.h>
#include <string.h>

#include <glib.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

// The window of the file the disk is: it begins `offset` bytes into the
// file and is `size` bytes long (with has_size fixed, else up to the end
// of the file).
typedef struct RawFormatState {
    uint64_t offset;
    uint64_t size;
    bool has_size;
} RawFormatState;

static const char *const raw_mutable_opts[] = {"offset", "size", nullptr};

// "offset" and "size", taken out of options.
static int raw_read_options(YDict *options, RawFormatState *r, Error **errp)
{
    Error *le = nullptr;
    int64_t offset = bdrv_measure_opt_size(options, "offset", 0, &le);
    r->has_size = ydict_haskey(options, "size");
    int64_t size = le ? 0 : bdrv_measure_opt_size(options, "size", 0, &le);
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    ydict_del(options, "offset");
    ydict_del(options, "size");
    r->offset = (uint64_t)offset;
    r->size = (uint64_t)size;
    return 0;
}

// Checks the window against the file's length.
static int raw_apply_options(BlockDriverState *bs, RawFormatState *r, Error **errp)
{
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Could not get image size");
        return (int)len;
    }
    if ((uint64_t)len < r->offset) {
        error_setg(errp, "Offset (%llu) cannot be greater than size of the containing file (%lld)",
                   (unsigned long long)r->offset, (long long)len);
        return -EINVAL;
    }
    if (r->has_size) {
        if ((uint64_t)len - r->offset < r->size) {
            error_setg(errp, "The sum of offset (%llu) and size (%llu) has to be smaller or equal "
                             "to the  actual size of the containing file (%lld)",
                       (unsigned long long)r->offset, (unsigned long long)r->size,
                       (long long)len);
            return -EINVAL;
        }
        if (r->size % 512) {
            error_setg(errp, "Specified size is not multiple of %llu", 512ULL);
            return -EINVAL;
        }
    } else {
        r->size = (uint64_t)len - r->offset;
    }
    return 0;
}

static int raw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    RawFormatState *s = (RawFormatState *)bs->opaque;
    RawFormatState r;
    int ret = raw_read_options(options, &r, errp);
    if (ret < 0) {
        return ret;
    }
    ret = raw_apply_options(bs, &r, errp);
    if (ret < 0) {
        return ret;
    }
    *s = r;
    return 0;
}

static void raw_close(BlockDriverState *bs) {}

// Where a request lands in the file: -ENOSPC (writes) or -EINVAL (reads)
// for one outside a fixed window.
static int raw_adjust_offset(BlockDriverState *bs, int64_t *offset, int64_t bytes, bool is_write)
{
    RawFormatState *s = (RawFormatState *)bs->opaque;
    if (s->has_size && ((uint64_t)*offset > s->size || (uint64_t)bytes > s->size - *offset)) {
        return is_write ? -ENOSPC : -EINVAL;
    }
    if ((uint64_t)*offset > (uint64_t)INT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += (int64_t)s->offset;
    return 0;
}

static int raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                         BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, false);
    return ret < 0 ? ret : bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pdiscard(bs->file, offset, bytes);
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
    RawFormatState *s = (RawFormatState *)bs->opaque;
    if (s->has_size) {
        error_setg(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    if ((uint64_t)offset > (uint64_t)INT64_MAX - s->offset) {
        error_setg(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    s->size = (uint64_t)offset;
    return bdrv_co_truncate(bs->file, offset + (int64_t)s->offset, exact, prealloc, flags, errp);
}

static int64_t raw_co_getlength(BlockDriverState *bs)
{
    RawFormatState *s = (RawFormatState *)bs->opaque;
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    if ((uint64_t)len < s->offset) {
        s->size = 0;
        return 0;
    }
    len -= (int64_t)s->offset;
    if (s->has_size) {
        len = MIN(len, (int64_t)s->size);
    }
    s->size = (uint64_t)len;
    return len;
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
    *map = offset + (int64_t)((RawFormatState *)bs->opaque)->offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
}

// A reopen may move the window.
static int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    assert(state && state->bs);
    RawFormatState *r = g_new0(RawFormatState, 1);
    int ret = raw_read_options(state->options, r, errp);
    if (ret >= 0) {
        ret = raw_apply_options(state->bs, r, errp);
    }
    if (ret < 0) {
        g_free(r);
        return ret;
    }
    state->opaque = r;
    return 0;
}

static void raw_reopen_commit(BDRVReopenState *state)
{
    *(RawFormatState *)state->bs->opaque = *(RawFormatState *)state->opaque;
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void raw_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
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
    .instance_size = sizeof(RawFormatState),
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
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .mutable_opts = raw_mutable_opts,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
