// The "preallocate" filter: a write past the end of the data zero-writes
// a large region beyond it at once ("prealloc-size", aligned to
// "prealloc-align"), so appending writes land in space the file already
// has. The filter keeps three ends (data, known zeroes, file); the file is
// cut back to the end of the data before it is given up, made read-only or
// closed. A negative end must be asked for again; -EINVAL in all three
// means no state at all.
#include <errno.h>

#include "block/block_int.h"
#include "block/options.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

typedef struct PreallocateOpts {
    uint64_t prealloc_size;
    uint64_t prealloc_align;
} PreallocateOpts;

typedef struct PreallocateState {
    PreallocateOpts opts;
    // Length the parents see. A value of -EINVAL also tells preallocate_child_perm that nothing is
    // left to cut back, so that the child need not be held exclusively.
    int64_t data_end;
    // May lie below data_end: a mergeable zero write moves data_end on and leaves this where it
    // is.
    int64_t zero_start;
    // Length of the child with the preallocation in it. After a failed request it holds the
    // negative error, which makes the next user ask the child again.
    int64_t file_end;
    YAVOBH *drop_resize_bh;
} PreallocateState;

static const uint64_t kWriteResize = BLK_PERM_WRITE | BLK_PERM_RESIZE;

// Takes both options out of the dictionary and writes to dest only after every check has passed,
// so a failed call leaves the old values in dest. An option that is not given gets its default,
// 128 MiB or 1 MiB.
static bool preallocate_absorb_opts(PreallocateOpts *dest, YDict *options, BdrvChild *child, Error **errp)
{
    Error *local_err = nullptr;
    int64_t size = bdrv_measure_opt_size(options, "prealloc-size", 128 * 1024 * 1024, &local_err);
    // After a failed first parse the second is skipped, so that local_err is not set twice; the 0
    // used instead is never looked at.
    int64_t align = local_err ? 0 : bdrv_measure_opt_size(options, "prealloc-align", 1024 * 1024, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    ydict_del(options, "prealloc-size");
    ydict_del(options, "prealloc-align");
    if (size < 0 || align <= 0 || align % 512) {
        error_setg(errp, "prealloc-align parameter of preallocate filter is not aligned to %llu", 512ULL);
        return false;
    }
    // handle_write starts its zero write on the request alignment and ends it on prealloc-align,
    // so the second must be a multiple of the first. With a request alignment of 4096, a value of
    // 1536 passes the check above but is refused here.
    if (align % child->bs->bl.request_alignment) {
        error_setg(errp,
                   "prealloc-align parameter of preallocate filter is not aligned to underlying node "
                   "request alignment (%i)",
                   (int)child->bs->bl.request_alignment);
        return false;
    }
    dest->prealloc_size = (uint64_t)size;
    dest->prealloc_align = (uint64_t)align;
    return true;
}

// Expects v >= 0 and align > 0; an aligned value comes back unchanged. For 5000 and 4096 it
// computes 9095 / 4096 * 4096 = 8192.
static int64_t round_up(int64_t v, int64_t align)
{
    return (v + align - 1) / align * align;
}

// Both permissions are required: zeroing past the end also changes the child's length, and the
// kept ends are only true while nobody else resizes it. Without a child the answer is false.
static bool holds_write_resize(BlockDriverState *bs)
{
    return bs->file && (bs->file->perm & kWriteResize) == kWriteResize;
}

static void set_ends(PreallocateState *s, int64_t v)
{
    s->data_end = s->zero_start = s->file_end = v;
}

// Picks the call by context, since the cut-back is also reached from plain callbacks such as close
// and the bottom half.
static int64_t child_length(BlockDriverState *bs)
{
    return yavo_in_coroutine() ? bdrv_co_getlength(bs->file->bs) : bdrv_getlength(bs->file->bs);
}

static int child_truncate(BlockDriverState *bs, int64_t offset, Error **errp)
{
    if (yavo_in_coroutine()) {
        return bdrv_co_truncate(bs->file, offset, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    }
    return bdrv_truncate(bs->file->bs, offset, true, PREALLOC_MODE_OFF, errp);
}

// Callers make sure first that data_end is not negative, because it is passed on as the new
// length. Nothing is cut when the file is no longer than the data.
static int preallocate_truncate_to_real_size(BlockDriverState *bs, Error **errp)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    if (s->file_end < 0) {
        s->file_end = child_length(bs);
        if (s->file_end < 0) {
            error_setg_errno(errp, (int)-s->file_end, "Failed to get file length");
            return (int)s->file_end;
        }
    }
    if (s->data_end < s->file_end) {
        Error *local_err = nullptr;
        int ret = child_truncate(bs, s->data_end, &local_err);
        if (ret < 0) {
            error_propagate_prepend(errp, local_err, "Failed to drop preallocation: ");
            // The length is uncertain after a failed truncate; the stored error makes the next
            // call query it.
            s->file_end = ret;
            return ret;
        }
        s->file_end = s->data_end;
    }
    return 0;
}

// Does nothing and succeeds while data_end is unknown. If the cut fails, data_end is kept, so
// preallocate_child_perm goes on claiming the child and the cut can be tried again.
static int preallocate_drop(BlockDriverState *bs, Error **errp)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    if (s->data_end < 0) {
        return 0;
    }
    int ret = preallocate_truncate_to_real_size(bs, errp);
    if (ret < 0) {
        return ret;
    }
    // Must come before the refresh: preallocate_child_perm asks for write and resize as long as
    // data_end is not -EINVAL.
    set_ends(s, -EINVAL);
    // Give the child's write and resize permissions back.
    Error *local_err = nullptr;
    bdrv_refresh_perms(bs, &local_err);
    // The file has been cut by now, so a failed refresh does not turn the drop into a failure.
    error_free(local_err);
    return 0;
}

static void preallocate_drop_resize_bh(void *opaque)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(bs, &perm, &shared);
    if ((perm & kWriteResize) == kWriteResize) {
        return;  // taken again meanwhile
    }
    preallocate_drop(bs, nullptr);
}

static int preallocate_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    // Set before the child is opened, as a data_end of 0 would count as a known length and make
    // preallocate_child_perm claim the child.
    set_ends(s, -EINVAL);
    s->drop_resize_bh = aio_bh_new_full(yavo_get_aio_context(), preallocate_drop_resize_bh, bs,
                                        "preallocate_drop_resize_bh", nullptr);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!preallocate_absorb_opts(&s->opts, options, bs->file, errp)) {
        return -EINVAL;
    }
    // Requests are passed on with the flags they came with, so apart from BDRV_REQ_WRITE_UNCHANGED
    // only flags the child supports are offered.
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & bs->file->bs->supported_zero_flags);
    return 0;
}

static void preallocate_close(BlockDriverState *bs)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    // Removed first, so that it cannot run on a closed node. The pointer is cleared because
    // preallocate_child_perm tests it before use.
    if (s->drop_resize_bh) {
        yavo_bh_cancel(s->drop_resize_bh);
        yavo_bh_delete(s->drop_resize_bh);
        s->drop_resize_bh = nullptr;
    }
    // With data_end unknown there is no length to cut to, and the file is left as it is.
    if (bs->file && s->data_end >= 0) {
        preallocate_truncate_to_real_size(bs, nullptr);
    }
}

// While the parents write and resize (or a preallocation may still have
// to be cut back) the filter owns writing and resizing the child alone.
// When the parents let go, the cut-back is left to a bottom half, which
// then gives the child's permissions back.
static void preallocate_child_perm(BlockDriverState *bs, BdrvChild *, unsigned role, uint64_t perm,
                                   uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    bdrv_default_perms(bs, role, perm, shared, nperm, nshared);
    bool parents_write = (perm & kWriteResize) == kWriteResize;
    if (parents_write || s->data_end != -EINVAL) {
        *nperm |= kWriteResize;
        *nshared &= ~kWriteResize;
    }
    if (s->drop_resize_bh) {
        if (parents_write) {
            yavo_bh_cancel(s->drop_resize_bh);
        } else if (s->data_end != -EINVAL) {
            yavo_bh_schedule(s->drop_resize_bh);
        }
    }
}

// Whether [offset, offset + bytes) is known to read as zeroes (only
// meaningful with want_merge_zero); preallocates beyond a growing write.
static bool handle_write(BlockDriverState *bs, int64_t offset, int64_t bytes, bool want_merge_zero)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    int64_t end = offset + bytes;
    int64_t file_align = bs->file->bs->bl.request_alignment;
    int64_t prealloc_align = MAX((int64_t)s->opts.prealloc_align, file_align);
    // Holds because preallocate_absorb_opts accepts only multiples of the child's request
    // alignment.
    assert(prealloc_align % file_align == 0);
    if (!holds_write_resize(bs)) {
        return false;
    }
    if (s->data_end < 0) {
        s->data_end = bdrv_co_getlength(bs->file->bs);
        if (s->data_end < 0) {
            return false;
        }
        if (s->file_end < 0) {
            s->file_end = s->data_end;
        }
    }
    // A write inside the data needs no new space, and a zero write there must reach the child,
    // since older data may lie in its range.
    if (end <= s->data_end) {
        return false;
    }
    s->data_end = end;
    // A data write moves zero_start behind itself, while a mergeable zero write leaves a known
    // zero_start alone.
    if (s->zero_start < 0 || !want_merge_zero) {
        s->zero_start = end;
    }
    if (s->file_end < 0) {
        s->file_end = bdrv_co_getlength(bs->file->bs);
        if (s->file_end < 0) {
            return false;
        }
    }
    // The space is already there. With data_end and zero_start at 4096 and file_end at 129 MiB, a
    // mergeable zero write of 4096 bytes at 4096 moves data_end to 8192 and needs no request to
    // the child.
    if (end <= s->file_end) {
        return want_merge_zero && offset >= s->zero_start;
    }
    // Starting at the offset of a mergeable zero write, when that is below file_end, lets one
    // request do both the write and the preallocation.
    int64_t prealloc_start = want_merge_zero ? MIN(offset, s->file_end) : s->file_end;
    prealloc_start = round_up(prealloc_start, file_align);
    // For a first write of 4096 bytes into an empty file, with default options, the start is 0 and
    // 4096 bytes + 128 MiB rounds up to 129 MiB. The zeroed range then includes the range of the
    // write itself.
    int64_t prealloc_end = round_up(MAX(prealloc_start, end) + (int64_t)s->opts.prealloc_size, prealloc_align);
    // Rounding up can move the start past the offset. With file_end and offset at 1000 and an
    // alignment of 512 it becomes 1024, and bytes 1000 to 1023 are left to the caller's own write.
    want_merge_zero = want_merge_zero && prealloc_start <= offset;
    int ret = bdrv_co_pwrite_zeroes(
        bs->file, prealloc_start, prealloc_end - prealloc_start,
        (BdrvRequestFlags)(BDRV_REQ_NO_FALLBACK | BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT));
    // A failed preallocation does not fail the write: the caller sends its request as usual.
    if (ret < 0) {
        s->file_end = ret;
        return false;
    }
    s->file_end = prealloc_end;
    return want_merge_zero;
}

static int preallocate_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                 BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int preallocate_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                  BdrvRequestFlags flags)
{
    // Must run before the data is sent, because the zeroed region can cover this very range.
    // Without merging the result is always false, so it is not looked at.
    handle_write(bs, offset, bytes, false);
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int preallocate_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        BdrvRequestFlags flags)
{
    // A further flag, such as BDRV_REQ_FUA, asks for something that leaving out the request would
    // not deliver.
    bool want_merge_zero = !(flags & ~(BDRV_REQ_ZERO_WRITE | BDRV_REQ_NO_FALLBACK));
    if (handle_write(bs, offset, bytes, want_merge_zero)) {
        return 0;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int preallocate_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int preallocate_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

// Growing is the special case, as the preallocation may already have made the child longer than
// offset. Other calls, and those with data_end unknown, go straight to the child.
static int preallocate_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                                   BdrvRequestFlags flags, Error **errp)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    if (s->data_end >= 0 && offset > s->data_end) {
        if (s->file_end < 0) {
            s->file_end = bdrv_co_getlength(bs->file->bs);
            if (s->file_end < 0) {
                error_setg(errp, "failed to get file length");
                return (int)s->file_end;
            }
        }
        if (prealloc == PREALLOC_MODE_FALLOC) {
            // The wanted space exists, so part of the preallocation just becomes data. With
            // data_end at 1 MiB and file_end at 129 MiB, growing to 64 MiB only moves data_end.
            if (offset <= s->file_end) {
                s->data_end = offset;
                return 0;
            }
        } else {
            // For the other modes the child is first cut to the data, so that the requested mode
            // applies to the whole range from data_end to offset.
            if (s->file_end > s->data_end) {
                Error *local_err = nullptr;
                int ret = bdrv_co_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF,
                                           (BdrvRequestFlags)0, &local_err);
                if (ret < 0) {
                    s->file_end = ret;
                    error_propagate_prepend(errp, local_err,
                                            "preallocate-filter: failed to drop write-zero preallocation: ");
                    return ret;
                }
            }
            s->file_end = s->data_end;
        }
        s->data_end = offset;
    }
    int ret = bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
    if (ret < 0) {
        set_ends(s, ret);
        return ret;
    }
    // Without both permissions others may change the child's length, so no ends are recorded.
    if (holds_write_resize(bs)) {
        set_ends(s, offset);
    }
    return 0;
}

// Answers with the data length, which hides the preallocated tail from the parents.
static int64_t preallocate_co_getlength(BlockDriverState *bs)
{
    PreallocateState *s = (PreallocateState *)bs->opaque;
    if (s->data_end >= 0) {
        return s->data_end;
    }
    int64_t ret = bdrv_co_getlength(bs->file->bs);
    if (ret >= 0 && holds_write_resize(bs)) {
        set_ends(s, ret);
    }
    return ret;
}

// Parses into a separate copy, since the reopen can still be aborted; the running options change
// only in commit.
static int preallocate_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    PreallocateOpts *opts = g_new0(PreallocateOpts, 1);
    if (!preallocate_absorb_opts(opts, state->options, state->bs->file, errp)) {
        g_free(opts);
        return -EINVAL;
    }
    if (!(state->flags & BDRV_O_RDWR)) {
        // The child may become read-only in the same reopen: cut back now.
        int ret = preallocate_drop(state->bs, errp);
        if (ret < 0) {
            g_free(opts);
            return ret;
        }
    }
    // Belongs to the reopen state from here on; commit or abort frees it.
    state->opaque = opts;
    return 0;
}

static void preallocate_reopen_commit(BDRVReopenState *state)
{
    PreallocateState *s = (PreallocateState *)state->bs->opaque;
    s->opts = *(PreallocateOpts *)state->opaque;
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void preallocate_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

static const char *const preallocate_mutable_opts[] = {"prealloc-size", "prealloc-align", nullptr};

static const BlockNodeDriver bdrv_preallocate = {
    .format_name = "preallocate",
    .instance_size = sizeof(PreallocateState),
    .is_filter = true,
    .bdrv_open = preallocate_open,
    .bdrv_close = preallocate_close,
    .bdrv_co_preadv = preallocate_co_preadv,
    .bdrv_co_pwritev = preallocate_co_pwritev,
    .bdrv_co_pwrite_zeroes = preallocate_co_pwrite_zeroes,
    .bdrv_co_pdiscard = preallocate_co_pdiscard,
    .bdrv_co_flush = preallocate_co_flush,
    .bdrv_co_truncate = preallocate_co_truncate,
    .bdrv_co_getlength = preallocate_co_getlength,
    .bdrv_reopen_prepare = preallocate_reopen_prepare,
    .bdrv_reopen_commit = preallocate_reopen_commit,
    .bdrv_reopen_abort = preallocate_reopen_abort,
    .mutable_opts = preallocate_mutable_opts,
    .bdrv_child_perm = preallocate_child_perm,
};

void bdrv_preallocate_init(void)
{
    bdrv_register(&bdrv_preallocate);
}
