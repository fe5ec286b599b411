// Commit: the data of images of a backing chain is copied into a lower
// image (the base), which then takes their place. bdrv_commit does it at
// once for a node and its backing image; the commit job does it in the
// background for images below the active one (the active image itself
// goes through the mirror job's active commit). Both put the
// "commit_top" filter above the image being committed.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/commit.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "util/error.h"
#include "util/memalign.h"

enum { COMMIT_BUF_SIZE = 1 << 20 };

// ---------------------------------------------------------------------------
// The "commit_top" filter: reads through to its backing child, takes no
// permission and shares all, so that the chain below may be written.

static int bdrv_commit_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YAVOIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, flags);
}

static int64_t bdrv_commit_top_getlength(BlockDriverState *bs)
{
    return bs->backing ? bdrv_co_getlength(bs->backing->bs) : bs->total_sectors * 512;
}

static void bdrv_commit_top_refresh_filename(BlockDriverState *bs)
{
    if (bs->backing) {
        g_strlcpy(bs->exact_filename, bs->backing->bs->filename, 260);
    }
}

static void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, unsigned, uint64_t, uint64_t,
                                       uint64_t *nperm, uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

static int bdrv_commit_top_open(BlockDriverState *, YDict *, int, Error **)
{
    return 0;
}

static void bdrv_commit_top_close(BlockDriverState *)
{
}

static const BlockNodeDriver bdrv_commit_top = {
    .format_name = "commit_top",
    .instance_size = 0,
    .supports_backing = true,
    .is_filter = true,
    .bdrv_refresh_filename = bdrv_commit_top_refresh_filename,
    .bdrv_open = bdrv_commit_top_open,
    .bdrv_close = bdrv_commit_top_close,
    .bdrv_co_preadv = bdrv_commit_top_preadv,
    .bdrv_co_getlength = bdrv_commit_top_getlength,
    .bdrv_child_perm = bdrv_commit_top_child_perm,
};

// ---------------------------------------------------------------------------
// Synchronous commit

// Copies every range the node defines itself from src to dst.
static int commit_copy(BlockDriverState *bs, BlockBackend *src, BlockBackend *dst, int64_t length)
{
    uint8_t *buf = (uint8_t *)yavo_try_blockalign(blk_bs(src), COMMIT_BUF_SIZE);
    if (!buf) {
        return -ENOMEM;
    }
    int ret = 0;
    for (int64_t offset = 0; offset < length;) {
        int64_t n = 0;
        ret = bdrv_is_allocated(bs, offset, MIN((int64_t)COMMIT_BUF_SIZE, length - offset), &n);
        if (ret < 0) {
            break;
        }
        if (n <= 0) {
            ret = -EIO;
            break;
        }
        if (ret) {
            ret = blk_pread(src, offset, n, buf);
            if (ret < 0) {
                break;
            }
            ret = blk_pwrite(dst, offset, n, buf);
            if (ret < 0) {
                break;
            }
        }
        ret = 0;
        offset += n;
    }
    yavo_vfree(buf);
    return ret;
}

int bdrv_commit(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    bdrv_drain_all_begin();
    BlockDriverState *backing = bs->backing && !bs->drv->is_filter ? bs->backing->bs : nullptr;
    BlockBackend *src = nullptr, *dst = nullptr;
    BlockDriverState *commit_top = nullptr;
    Error *local_err = nullptr;
    bool reopened = false;
    int64_t length, backing_length;
    int ret;
    if (!backing) {
        ret = -ENOTSUP;
        goto out_drain;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        ret = -EBUSY;
        goto out_drain;
    }
    bdrv_ref(backing);
    if (bdrv_is_read_only(backing)) {
        if (bdrv_reopen_set_read_only(backing, false, nullptr) < 0) {
            bdrv_unref(backing);
            ret = -EACCES;
            goto out_drain;
        }
        reopened = true;
    }
    // The source reads the node and rewrites nothing of what it shows;
    // the backing backend writes the image and may grow it.
    src = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_ALL,
                          &local_err);
    if (!src) {
        error_report_err(local_err);
        ret = -EPERM;
        goto out;
    }
    blk_set_disable_request_queuing(src, true);
    // Between the node and its backing image while the data moves: the
    // backing image is no longer the node's backing link, so its blocker
    // and the node's read-only promise do not stand in the way.
    commit_top = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_RDWR, &local_err);
    if (!commit_top) {
        error_report_err(local_err);
        ret = -ENOMEM;
        goto out;
    }
    commit_top->implicit = true;
    if (bdrv_set_backing_hd(commit_top, backing, &local_err) < 0 ||
        bdrv_set_backing_hd(bs, commit_top, &local_err) < 0) {
        error_report_err(local_err);
        abort();
    }
    dst = blk_new_with_bs(backing, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, &local_err);
    if (!dst) {
        error_report_err(local_err);
        ret = -EPERM;
        goto out;
    }
    blk_set_disable_request_queuing(dst, true);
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
    local_err = nullptr;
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
    if (commit_top) {
        if (!bs->backing || bs->backing->bs != backing) {
            if (bdrv_set_backing_hd(bs, backing, &local_err) < 0) {
                error_report_err(local_err);
                abort();
            }
        }
        bdrv_unref(commit_top);
    }
    if (src) {
        blk_unref(src);
    }
    if (reopened) {
        bdrv_reopen_set_read_only(backing, true, nullptr);
    }
    bdrv_unref(backing);
out_drain:
    bdrv_drain_all_end();
    return ret;
}

// ---------------------------------------------------------------------------
// The commit job

enum { COMMIT_JOB_BUF_SIZE = 512 * 1024 };

typedef struct CommitJob {
    BlockJob common;
    BlockDriverState *top_filter;
    BlockBackend *top;
    BlockBackend *base;
    BlockDriverState *base_bs;
    BlockDriverState *base_overlay;
    BlockdevOnError on_error;
    bool base_read_only;
    bool chain_frozen;
    char *backing_file_str;
    bool backing_mask_protocol;
} CommitJob;

static int commit_prepare(Job *job)
{
    CommitJob *s = (CommitJob *)job;
    bdrv_unfreeze_backing_chain(s->top_filter, s->base_bs);
    s->chain_frozen = false;
    // The base backend holds write and resize, which the rebuilt chain
    // must be free to take.
    blk_unref(s->base);
    s->base = nullptr;
    return bdrv_drop_intermediate(s->top_filter, s->base_bs, s->backing_file_str,
                                  s->backing_mask_protocol);
}

static void commit_abort(Job *job)
{
    CommitJob *s = (CommitJob *)job;
    BlockDriverState *top_bs = blk_bs(s->top);
    BlockDriverState *commit_top = s->top_filter;
    if (s->chain_frozen) {
        bdrv_unfreeze_backing_chain(s->top_filter, s->base_bs);
    }
    bdrv_ref(top_bs);
    bdrv_ref(commit_top);
    if (s->base) {
        blk_unref(s->base);
        s->base = nullptr;
    }
    block_job_remove_all_bdrv(&s->common);
    // A completion that failed after moving the filter's parents to the
    // base (the base's name could not be written into the image above)
    // leaves the filter without parents: the graph already reads the
    // merged data through the base and the image above still names the
    // images it had, which read the same. Nothing is put back then.
    if (commit_top->parents) {
        BlockDriverState *below = commit_top->backing->bs;
        Error *local_err = nullptr;
        bdrv_drained_begin(below);
        if (bdrv_replace_node(commit_top, below, &local_err) < 0) {
            error_report_err(local_err);
            abort();
        }
        bdrv_drained_end(below);
    }
    bdrv_unref(commit_top);
    bdrv_unref(top_bs);
}

static void commit_clean(Job *job)
{
    CommitJob *s = (CommitJob *)job;
    bdrv_unref(s->top_filter);
    s->top_filter = nullptr;
    if (s->base_read_only) {
        bdrv_reopen_set_read_only(s->base_bs, true, nullptr);
    }
    g_free(s->backing_file_str);
    blk_unref(s->top);
}

static int commit_run(Job *job, Error **)
{
    CommitJob *s = (CommitJob *)job;
    int64_t len = blk_co_getlength(s->top);
    if (len < 0) {
        return (int)len;
    }
    job_progress_set_remaining(job, (uint64_t)len);
    int64_t base_len = blk_co_getlength(s->base);
    if (base_len < 0) {
        return (int)base_len;
    }
    if (base_len < len) {
        int ret = blk_co_truncate(s->base, len, false, PREALLOC_MODE_OFF, 0, nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    if (len == 0) {
        return 0;
    }
    void *buf = yavo_blockalign(blk_bs(s->top), COMMIT_JOB_BUF_SIZE);
    int ret = 0;
    for (int64_t offset = 0, n = 0; offset < len; offset += n) {
        bool copy = false, error_in_source = true;
        block_job_ratelimit_sleep(&s->common);
        if (job_is_cancelled(job)) {
            break;
        }
        bdrv_graph_co_rdlock();
        ret = bdrv_co_common_block_status_above(blk_bs(s->top), s->base_overlay, true,
                                                BDRV_BLOCK_MODE_PRECISE, offset,
                                                COMMIT_JOB_BUF_SIZE, &n, nullptr, nullptr, nullptr);
        bdrv_graph_co_rdunlock();
        if (ret >= 0) {
            copy = ret & BDRV_BLOCK_ALLOCATED;
        }
        if (ret >= 0 && copy) {
            if (ret & BDRV_BLOCK_ZERO) {
                ret = blk_co_pwrite_zeroes(s->base, offset, n, BDRV_REQ_MAY_UNMAP);
                error_in_source = false;
            } else {
                ret = blk_co_pread(s->top, offset, n, buf);
                if (ret >= 0) {
                    ret = blk_co_pwrite(s->base, offset, n, buf);
                    error_in_source = false;
                }
            }
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, error_in_source, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
            n = 0;
            ret = 0;
            continue;
        }
        ret = 0;
        job_progress_update(job, (uint64_t)n);
        if (copy) {
            block_job_ratelimit_processed_bytes(&s->common, (uint64_t)n);
        }
    }
    yavo_vfree(buf);
    return ret;
}

static const BlockJobDriver commit_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(CommitJob),
            .type = JOB_TYPE_COMMIT,
            .run = commit_run,
            .user_resume = block_job_user_resume,
            .prepare = commit_prepare,
            .abort = commit_abort,
            .clean = commit_clean,
            .free = block_job_free,
        },
};

void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed, BlockdevOnError on_error,
                  const char *backing_file_str, bool backing_mask_protocol, const char *filter_node_name,
                  Error **errp)
{
    assert(top != bs);
    if (bdrv_skip_filters(top) == bdrv_skip_filters(base)) {
        error_setg(errp, "Invalid files for merge: top and base are the same");
        return;
    }
    int64_t base_size = bdrv_getlength(base);
    if (base_size < 0) {
        error_setg_errno(errp, (int)-base_size, "Could not inquire base image size");
        return;
    }
    int64_t top_size = bdrv_getlength(top);
    if (top_size < 0) {
        error_setg_errno(errp, (int)-top_size, "Could not inquire top image size");
        return;
    }
    uint64_t base_perms = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    if (base_size < top_size) {
        base_perms |= BLK_PERM_RESIZE;
    }
    CommitJob *s = (CommitJob *)block_job_create(job_id, &commit_job_driver, nullptr, bs, 0, BLK_PERM_ALL,
                                                 speed, creation_flags, nullptr, nullptr, errp);
    if (!s) {
        return;
    }
    Error *local_err = nullptr;
    BlockDriverState *commit_top_bs = nullptr;
    int ret;
    if (bdrv_is_read_only(base)) {
        if (bdrv_reopen_set_read_only(base, false, errp) < 0) {
            goto fail;
        }
        s->base_read_only = true;
    }
    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (!commit_top_bs) {
        goto fail;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    commit_top_bs->never_freeze = true;
    commit_top_bs->total_sectors = top->total_sectors;
    // The creation reference stays with the job until it is cleaned up:
    // the completion takes the filter out of the graph, and the abort
    // that may follow still looks at it.
    ret = bdrv_append(commit_top_bs, top, &local_err);
    if (ret < 0) {
        bdrv_unref(commit_top_bs);
        commit_top_bs = nullptr;
        error_propagate(errp, local_err);
        goto fail;
    }
    s->top_filter = commit_top_bs;
    s->base_overlay = bdrv_find_overlay(top, base);
    assert(s->base_overlay);
    for (BlockDriverState *iter = top; iter != base;) {
        uint64_t shared = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
        if (iter != top && bdrv_chain_contains(iter, base) &&
            !bdrv_chain_contains(s->base_overlay, iter)) {
            // Only filters above the base are left: they are read.
            shared |= BLK_PERM_CONSISTENT_READ;
        }
        if (block_job_add_bdrv(&s->common, "intermediate node", iter, 0, shared, errp) < 0) {
            goto fail;
        }
        BdrvChild *c = bdrv_filter_or_cow_child(iter);
        if (!c) {
            break;
        }
        iter = c->bs;
    }
    if (bdrv_freeze_backing_chain(commit_top_bs, base, errp) < 0) {
        goto fail;
    }
    s->chain_frozen = true;
    if (block_job_add_bdrv(&s->common, "base", base, 0, BLK_PERM_ALL, errp) < 0) {
        goto fail;
    }
    s->base = blk_new(base_perms, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED);
    if (blk_insert_bs(s->base, base, errp) < 0) {
        goto fail;
    }
    blk_set_disable_request_queuing(s->base, true);
    s->base_bs = base;
    s->top = blk_new(0, BLK_PERM_ALL);
    if (blk_insert_bs(s->top, top, errp) < 0) {
        goto fail;
    }
    blk_set_disable_request_queuing(s->top, true);
    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->on_error = on_error;
    job_start(&s->common.job);
    return;

fail:
    if (s->chain_frozen) {
        bdrv_unfreeze_backing_chain(commit_top_bs, base);
    }
    if (s->base) {
        blk_unref(s->base);
    }
    if (s->top) {
        blk_unref(s->top);
    }
    if (s->base_read_only) {
        bdrv_reopen_set_read_only(base, true, nullptr);
    }
    job_early_fail(&s->common.job);
    if (commit_top_bs) {
        bdrv_drained_begin(top);
        if (bdrv_replace_node(commit_top_bs, top, &local_err) < 0) {
            error_report_err(local_err);
            abort();
        }
        bdrv_drained_end(top);
        bdrv_unref(commit_top_bs);
    }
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
