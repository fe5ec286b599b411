// The "copy-on-read" filter (see copy-on-read.h).
#include "block/copy-on-read.h"

#include <errno.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "util/error.h"
#include "yobject/yobject.h"

// Forwards requests to the "file" child and decides for reads whether they carry
// BDRV_REQ_COPY_ON_READ, which makes the child's request path store what it reads. Without a
// bottom node the whole read gets the flag; with one, the read is cut into ranges by where the
// data is allocated and only some are flagged. cor_open looks up the bottom node, freezes the
// chain down to it and takes a reference. The freeze ends in bdrv_cor_filter_drop or cor_close,
// whichever runs first, and the reference ends in cor_close.
typedef struct CopyOnReadState {
    BlockDriverState *bottom_bs;  // referenced while set
    // Set once the freeze has succeeded, cleared by whichever release path runs first, so that the
    // chain is unfrozen only once.
    bool chain_frozen;
} CopyOnReadState;

static int cor_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    CopyOnReadState *s = (CopyOnReadState *)bs->opaque;
    // A private copy, because the entry is deleted from options on the next line. g_strdup of null
    // gives null, so a missing "bottom" stays null.
    g_autofree char *bottom_node = g_strdup(ydict_get_try_str(options, "bottom"));
    ydict_del(options, "bottom");
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // FUA is offered only if the child honours it, since cor_co_pwritev passes the flags on as
    // they are.
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & bs->file->bs->supported_zero_flags);
    if (bottom_node) {
        BlockDriverState *bottom_bs = bdrv_find_node(bottom_node);
        if (!bottom_bs) {
            error_setg(errp, "Bottom node '%s' not found", bottom_node);
            return -EINVAL;
        }
        if (!bottom_bs->drv) {
            error_setg(errp, "Bottom node '%s' not opened", bottom_node);
            return -EINVAL;
        }
        if (bottom_bs->drv->is_filter) {
            error_setg(errp, "Bottom node '%s' is a filter", bottom_node);
            return -EINVAL;
        }
        if (bdrv_freeze_backing_chain(bs, bottom_bs, errp) < 0) {
            return -EINVAL;
        }
        s->chain_frozen = true;
        // The reference keeps the pointer valid for the later unfreeze, which needs the same
        // bottom node as the freeze.
        bdrv_ref(bottom_bs);
        s->bottom_bs = bottom_bs;
    }
    return 0;
}

// Unfreezing comes first because it still uses bottom_bs; the reference is dropped after that.
static void cor_close(BlockDriverState *bs)
{
    CopyOnReadState *s = (CopyOnReadState *)bs->opaque;
    if (s->chain_frozen) {
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(bs, s->bottom_bs);
    }
    if (s->bottom_bs) {
        bdrv_unref(s->bottom_bs);
        s->bottom_bs = nullptr;
    }
}

static void cor_child_perm(BlockDriverState *bs, BdrvChild *, unsigned, uint64_t perm, uint64_t shared,
                           uint64_t *nperm, uint64_t *nshared)
{
    // Only these three permissions pass between the parents and the child. WRITE_UNCHANGED is
    // added on top, because copying up writes to the child without changing what a reader sees.
    uint64_t mask = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE;
    *nperm = perm & mask;
    *nshared = (shared & mask) | BLK_PERM_WRITE_UNCHANGED;
    // An inactive node must not write, so it does not ask for the copy permission either.
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        *nperm |= BLK_PERM_WRITE_UNCHANGED;
    }
}

static int cor_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                         BdrvRequestFlags flags)
{
    CopyOnReadState *s = (CopyOnReadState *)bs->opaque;
    // The request path hands a prefetch on without a buffer.
    bool prefetch = !yiov;
    if (prefetch) {
        flags = (BdrvRequestFlags)(flags | BDRV_REQ_PREFETCH);
    }
    // With no lower limit there is nothing to look up: the whole request goes down flagged.
    if (!s->bottom_bs) {
        return bdrv_co_preadv(bs->file, offset, bytes, yiov, (BdrvRequestFlags)(flags | BDRV_REQ_COPY_ON_READ));
    }
    size_t yiov_offset = 0;
    while (bytes) {
        int64_t n = 0;
        BdrvRequestFlags local_flags = flags;
        // With the child as both ends of the search, this asks about the child alone. Say a 192
        // KiB read finds 64 KiB in the child, 64 KiB in the chain down to bottom_bs and 64 KiB in
        // neither: the loop runs three times and only the second part is flagged for copying.
        int ret = bdrv_co_is_allocated_above(bs->file->bs, bs->file->bs, true, offset, bytes, &n);
        if (ret <= 0) {
            BlockDriverState *backing = bdrv_backing_chain_next(bs->file->bs);
            if (backing) {
                // The search is limited to the n bytes just found missing from the child, so the
                // range cannot run on into data the child holds.
                ret = bdrv_co_is_allocated_above(backing, s->bottom_bs, true, offset, n > 0 ? n : bytes, &n);
            } else {
                ret = 0;
            }
            // A failed lookup is flagged like found data.
            if (ret > 0 || ret < 0) {
                local_flags = (BdrvRequestFlags)(local_flags | BDRV_REQ_COPY_ON_READ);
            }
            if (n == 0) {
                // The end of the backing files.
                return 0;
            }
        }
        // A prefetch has no buffer to fill, so a range that needs no copy is skipped. An ordinary
        // read must still go down to return its data.
        if (!(prefetch && !(local_flags & BDRV_REQ_COPY_ON_READ))) {
            int r;
            if (yiov) {
                YAVOIOVector part;
                // The slice starts at yiov_offset, which counts from the start of the caller's
                // buffer, while offset is the position in the node.
                yavo_iovec_init_slice(&part, yiov, yiov_offset, (size_t)n);
                r = bdrv_co_preadv(bs->file, offset, n, &part, local_flags);
                yavo_iovec_destroy(&part);
            } else {
                r = bdrv_co_preadv(bs->file, offset, n, nullptr, local_flags);
            }
            if (r < 0) {
                return r;
            }
        }
        offset += n;
        yiov_offset += (size_t)n;
        bytes -= n;
    }
    return 0;
}

static int cor_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                          BdrvRequestFlags flags)
{
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int cor_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YAVOIOVector *yiov)
{
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, BDRV_REQ_WRITE_COMPRESSED);
}

static int cor_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int cor_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int cor_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

static int64_t cor_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static int cor_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const BlockNodeDriver bdrv_copy_on_read = {
    .format_name = "copy-on-read",
    .instance_size = sizeof(CopyOnReadState),
    .is_filter = true,
    .bdrv_open = cor_open,
    .bdrv_close = cor_close,
    .bdrv_co_preadv = cor_co_preadv,
    .bdrv_co_pwritev = cor_co_pwritev,
    .bdrv_co_pwrite_zeroes = cor_co_pwrite_zeroes,
    .bdrv_co_pwritev_compressed = cor_co_pwritev_compressed,
    .bdrv_co_pdiscard = cor_co_pdiscard,
    .bdrv_co_flush_to_os = cor_co_flush,
    .bdrv_co_getlength = cor_co_getlength,
    .bdrv_reopen_prepare = cor_reopen_prepare,
    .bdrv_child_perm = cor_child_perm,
};

// The chain has to be unfrozen before the filter is taken out, as a frozen link cannot be changed.
// bottom_bs stays set, so cor_close still drops that reference. The caller must not use the filter
// after this call unless it holds another reference.
void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs)
{
    CopyOnReadState *s = (CopyOnReadState *)cor_filter_bs->opaque;
    if (s->chain_frozen) {
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(cor_filter_bs, s->bottom_bs);
    }
    Error *local_err = nullptr;
    if (bdrv_drop_filter(cor_filter_bs, &local_err) < 0) {
        error_report_err(local_err);
        abort();
    }
    bdrv_unref(cor_filter_bs);
}

void bdrv_copy_on_read_init(void)
{
    bdrv_register(&bdrv_copy_on_read);
}
