// The "raw" format: the bytes of the file child, optionally through a
// window (an offset into the file and a fixed size). A node whose format
// was probed refuses writes that would make its first sector look like
// another format.
#include "block/block_int.h"
#include "block/img-create.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>
#include <stdint.h>

#include "util/error.h"
#include "util/iov.h"
#include "util/memalign.h"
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

// "offset" and "size" out of the options.
static int raw_read_options(YDict *options, RawFormatState *r, Error **errp)
{
    Error *le = nullptr;
    memset(r, 0, sizeof(*r));
    r->offset = (uint64_t)bdrv_measure_opt_size(options, "offset", 0, &le);
    if (!le) {
        r->has_size = ydict_haskey(options, "size");
        r->size = (uint64_t)bdrv_measure_opt_size(options, "size", 0, &le);
    }
    if (le) {
        error_propagate(errp, le);
        return -EINVAL;
    }
    ydict_del(options, "offset");
    ydict_del(options, "size");
    return 0;
}

// Checks a window against the file and completes it.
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
            error_setg(errp, "The sum of offset (%llu) and size (%llu) has to be smaller or equal to "
                             "the  actual size of the containing file (%lld)",
                       (unsigned long long)r->offset, (unsigned long long)r->size, (long long)len);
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

static void raw_refresh_limits(BlockDriverState *bs, Error **)
{
    if (bs->probed) {
        // A write that touches the first sector covers all of it, so the
        // whole sector can be probed.
        bs->bl.request_alignment = 512;
    }
}

static int raw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    RawFormatState *s = (RawFormatState *)bs->opaque;
    RawFormatState r;
    int ret = raw_read_options(options, &r, errp);
    if (ret < 0) {
        return ret;
    }
    if (bs->probed && (flags & BDRV_O_RDWR)) {
        fprintf(stderr,
                "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
                "         Automatically detecting the format is dangerous for raw images, write "
                "operations on block 0 will be restricted.\n"
                "         Specify the 'raw' format explicitly to remove the restrictions.\n",
                bs->file->bs->filename);
    }
    ret = raw_apply_options(bs, &r, errp);
    if (ret < 0) {
        return ret;
    }
    *s = r;
    raw_refresh_limits(bs, nullptr);
    return 0;
}

static void raw_close(BlockDriverState *bs) {}

// Translates a request into the file: -ENOSPC (writes) or -EINVAL (reads)
// outside a fixed window.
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
    if (ret < 0) {
        return ret;
    }
    BLKDBG_CO_EVENT(bs->file, BLKDEBUG_EVENT_READ_AIO);
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

// Whether a first sector looks like an image of some other format.
static bool sector0_is_other_format(const uint8_t *buf)
{
    return bdrv_probe_buf(buf, 512, nullptr) != bdrv_find_format("raw");
}

static int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    uint8_t *head = nullptr;
    YAVOIOVector local;
    bool have_local = false;
    if (bs->probed && offset < 512 && bytes) {
        assert(offset == 0 && bytes >= 512);
        head = (uint8_t *)yavo_try_memalign(MAX(bs->file->bs->bl.min_mem_alignment, 512u), 512);
        if (!head) {
            return -ENOMEM;
        }
        if (yavo_iovec_to_buf(yiov, 0, head, 512) != 512) {
            yavo_vfree(head);
            return -EINVAL;
        }
        if (sector0_is_other_format(head)) {
            yavo_vfree(head);
            return -EPERM;
        }
        // Write the copy that was probed, so that a change of the caller's
        // buffer after the probe cannot slip through.
        yavo_iovec_init(&local, yiov->niov + 1);
        yavo_iovec_add(&local, head, 512);
        yavo_iovec_concat(&local, yiov, 512, (size_t)bytes - 512);
        yiov = &local;
        have_local = true;
    }
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret >= 0) {
        BLKDBG_CO_EVENT(bs->file, BLKDEBUG_EVENT_WRITE_AIO);
        ret = bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
    }
    if (have_local) {
        yavo_iovec_destroy(&local);
    }
    yavo_vfree(head);
    return ret;
}

static int raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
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
    uint64_t r = (uint64_t)len - s->offset;
    if (s->has_size) {
        r = MIN(r, s->size);
    }
    s->size = r;
    return (int64_t)r;
}

static int raw_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    return 1;  // anything is a raw image, as a last resort
}

// Every range is what the file holds at the translated offset.
static int raw_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                               int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    RawFormatState *s = (RawFormatState *)bs->opaque;
    *pnum = bytes;
    *map = offset + (int64_t)s->offset;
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

// The medium's block sizes hold for the window only when it starts on a
// physical block.
static int raw_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    RawFormatState *r = (RawFormatState *)bs->opaque;
    int ret = bdrv_probe_blocksizes(bs->file->bs, bsz);
    if (ret < 0) {
        return ret;
    }
    if (r->offset % MAX(bsz->log, bsz->phys)) {
        return -ENOTSUP;
    }
    return 0;
}

// The medium's geometry is the window's only when the window is all of it.
static int raw_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    RawFormatState *r = (RawFormatState *)bs->opaque;
    if (r->offset || r->has_size) {
        return -ENOTSUP;
    }
    return bdrv_probe_geometry(bs->file->bs, geo);
}

// A window of the file is another disk than the whole file.
static const char *const raw_strong_runtime_opts[] = {"offset", "size", nullptr};

static const BlockNodeDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(RawFormatState),
    .is_format = true,
    .bdrv_probe = raw_probe,
    .strong_runtime_opts = raw_strong_runtime_opts,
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
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_measure = raw_measure,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .mutable_opts = raw_mutable_opts,
    .create_opts = &raw_create_opts,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_probe_blocksizes = raw_probe_blocksizes,
    .bdrv_probe_geometry = raw_probe_geometry,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
