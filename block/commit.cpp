// Synchronous commit: the data a node holds itself is copied into its
// backing image, which then reads the same as the node did.
#include <errno.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "util/error.h"

enum { COMMIT_BUF_SIZE = 1 << 20 };

// Copies every range the node defines itself from src to dst.
static int commit_copy(BlockDriverState *bs, BlockBackend *src, BlockBackend *dst, int64_t length)
{
    g_autofree uint8_t *buf = (uint8_t *)g_try_malloc(COMMIT_BUF_SIZE);
    if (!buf) {
        return -ENOMEM;
    }
    for (int64_t offset = 0; offset < length;) {
        int64_t n = 0;
        int ret = bdrv_is_allocated(bs, offset, MIN((int64_t)COMMIT_BUF_SIZE, length - offset), &n);
        if (ret < 0) {
            return ret;
        }
        if (n <= 0) {
            return -EIO;
        }
        if (ret) {
            ret = blk_pread(src, offset, n, buf);
            if (ret < 0) {
                return ret;
            }
            ret = blk_pwrite(dst, offset, n, buf);
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
    }
    return 0;
}

static int commit_into_backing(BlockDriverState *bs, BlockDriverState *backing)
{
    Error *local_err = nullptr;
    int ret;
    // The source reads the node and rewrites nothing of what it shows;
    // the backing backend writes the image and may grow it.
    BlockBackend *src = nullptr, *dst = nullptr;
    int64_t length, backing_length;
    // Both backends run in the nodes' own event-loop context.
    src = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_ALL,
                          &local_err);
    if (!src) {
        error_report_err(local_err);
        return -EPERM;
    }
    dst = blk_new_with_bs(backing, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, &local_err);
    if (!dst) {
        error_report_err(local_err);
        ret = -EPERM;
        goto out;
    }
    length = blk_getlength(src);
    if (length < 0) {
        ret = (int)length;
        goto out;
    }
    backing_length = blk_getlength(dst);
    if (backing_length < 0) {
        ret = (int)backing_length;
        goto out;
    }
    // A backing image shorter than the node grows first, so that nothing
    // written beyond its old end is lost.
    if (length > backing_length) {
        ret = blk_truncate(dst, length, false, PREALLOC_MODE_OFF, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto out;
        }
    }
    ret = commit_copy(bs, src, dst, length);
    if (ret < 0) {
        goto out;
    }
    // Everything the node held is in the backing image now: the node
    // drops it where its driver can (others keep an identical copy).
    ret = blk_make_empty(src, &local_err);
    if (ret < 0 && ret != -ENOTSUP) {
        error_report_err(local_err);
        goto out;
    }
    error_free(local_err);
    local_err = nullptr;
    ret = blk_flush(src);
    if (ret < 0) {
        goto out;
    }
    ret = blk_flush(dst);
out:
    if (dst) {
        blk_unref(dst);
    }
    blk_unref(src);
    return ret;
}

int bdrv_commit(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    bdrv_drain_all_begin();
    BlockDriverState *backing = bs->backing && !bs->drv->is_filter ? bs->backing->bs : nullptr;
    bool reopened = false;
    int ret;
    if (!backing) {
        ret = -ENOTSUP;
        goto out;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        ret = -EBUSY;
        goto out;
    }
    bdrv_ref(backing);
    if (bdrv_is_read_only(backing)) {
        if (bdrv_reopen_set_read_only(backing, false, nullptr) < 0) {
            bdrv_unref(backing);
            ret = -EACCES;
            goto out;
        }
        reopened = true;
    }
    ret = commit_into_backing(bs, backing);
    if (reopened) {
        bdrv_reopen_set_read_only(backing, true, nullptr);
    }
    bdrv_unref(backing);
out:
    bdrv_drain_all_end();
    return ret;
}

int blk_commit_all(void)
{
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        BlockDriverState *bs = bdrv_skip_filters(blk_bs(blk));
        if (bs && bs->drv && bs->backing && !bs->drv->is_filter) {
            int ret = bdrv_commit(bs);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}
