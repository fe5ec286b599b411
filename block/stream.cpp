// The stream job (see stream.h).
#include "block/stream.h"

#include <errno.h>

#include <glib.h>

#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockjob.h"
#include "block/copy-on-read.h"
#include "block/graph-lock.h"
#include "util/error.h"
#include "yobject/yobject.h"

// Copies into a node the data it would otherwise read from layers below, then links it directly to
// the base so that the layers between leave its chain. stream_start puts a copy-on-read filter
// above the target, creates the job on it and fills the job state before starting it. stream_run
// looks, at most STREAM_CHUNK bytes at a time, for ranges the target lacks but a lower layer
// holds, and reads them through the filter. stream_prepare removes the filter and changes the
// backing link; stream_clean releases the rest and restores read-only mode.
enum { STREAM_CHUNK = 512 * 1024 };

// The callbacks cast their Job pointer straight to this type, so common has to stay the first
// member.
typedef struct StreamJob {
    BlockJob common;
    BlockBackend *blk;
    // Lowest layer whose data is copied. In a chain of target, overlay, filter and base, this is
    // the overlay and above_base is the filter; when a bottom node is given, both are that node.
    BlockDriverState *base_overlay;
    BlockDriverState *above_base;
    BlockDriverState *cor_filter_bs;
    BlockDriverState *target_bs;
    BlockdevOnError on_error;
    char *backing_file_str;
    bool backing_mask_protocol;
    // Set when the target was read-only before the job, so that stream_clean knows to switch it
    // back.
    bool bs_read_only;
} StreamJob;

static int stream_prepare(Job *job)
{
    StreamJob *s = (StreamJob *)job;
    BlockDriverState *unfiltered_bs = bdrv_skip_filters(s->target_bs);
    BdrvChild *cow = bdrv_filter_or_cow_child(unfiltered_bs);
    BlockDriverState *unfiltered_bs_cow = cow ? cow->bs : nullptr;
    bdrv_cor_filter_drop(s->cor_filter_bs);
    s->cor_filter_bs = nullptr;
    if (!unfiltered_bs_cow) {
        return 0;
    }
    // Changing the backing link drops the target's hold on its old backing node; this reference
    // keeps that node alive until the drained section has ended.
    bdrv_ref(unfiltered_bs_cow);
    bdrv_drain_all_begin();
    // The base is looked up again through above_base, not remembered from the start, so the link
    // goes to whatever node lies there now.
    BdrvChild *below = bdrv_filter_or_cow_child(s->above_base);
    BlockDriverState *base = below ? below->bs : nullptr;
    BlockDriverState *unfiltered_base = bdrv_skip_filters(base);
    const char *base_id = nullptr, *base_fmt = nullptr;
    if (unfiltered_base) {
        base_id = s->backing_file_str ? s->backing_file_str : unfiltered_base->filename;
        if (unfiltered_base->drv) {
            // With masking on, a base opened directly with a protocol driver such as "file" is
            // recorded as "raw".
            base_fmt = s->backing_mask_protocol && unfiltered_base->drv->protocol
                           ? "raw"
                           : unfiltered_base->drv->format_name;
        }
    }
    Error *local_err = nullptr;
    int ret = 0;
    if (bdrv_set_backing_hd(unfiltered_bs, base, &local_err) < 0) {
        error_report_err(local_err);
        ret = -EPERM;
    } else {
        ret = bdrv_change_backing_file(unfiltered_bs, base_id, base_fmt, false);
    }
    bdrv_drain_all_end();
    bdrv_unref(unfiltered_bs_cow);
    return ret;
}

static void stream_clean(Job *job)
{
    StreamJob *s = (StreamJob *)job;
    // Already null if stream_prepare has run; otherwise the filter is still in the graph and is
    // removed here.
    if (s->cor_filter_bs) {
        bdrv_cor_filter_drop(s->cor_filter_bs);
        s->cor_filter_bs = nullptr;
    }
    blk_unref(s->blk);
    s->blk = nullptr;
    if (s->bs_read_only) {
        bdrv_reopen_set_read_only(s->target_bs, true, nullptr);
    }
    g_free(s->backing_file_str);
}

static int stream_run(Job *job, Error **)
{
    StreamJob *s = (StreamJob *)job;
    BlockDriverState *unfiltered_bs = bdrv_skip_filters(s->target_bs);
    // No layer lies between the target and the base, so there is nothing to copy.
    if (unfiltered_bs == s->base_overlay) {
        return 0;
    }
    int64_t len = bdrv_co_getlength(s->target_bs);
    if (len < 0) {
        return (int)len;
    }
    job_progress_set_remaining(job, (uint64_t)len);
    int error = 0;
    for (int64_t offset = 0, n = 1; offset < len; offset += n) {
        bool copy;
        int ret;
        block_job_ratelimit_sleep(&s->common);
        // Tested after the sleep, so a cancellation that arrives during the wait stops the job
        // before another chunk is handled.
        if (job_is_cancelled(job)) {
            break;
        }
        bdrv_graph_co_rdlock();
        // Top and base are the same node and the base is included, so this looks at the target's
        // own layer only. A positive result means the range is already there.
        ret = bdrv_co_is_allocated_above(unfiltered_bs, unfiltered_bs, true, offset, STREAM_CHUNK, &n);
        if (ret > 0) {
            copy = false;
        } else if (ret == 0) {
            BdrvChild *cow = bdrv_filter_or_cow_child(unfiltered_bs);
            ret = cow ? bdrv_co_is_allocated_above(cow->bs, s->base_overlay, true, offset, n, &n) : 0;
            // A zero count would leave the offset where it is and the loop would never end, so the
            // rest of the disk is taken as having nothing to copy.
            if (ret == 0 && n == 0) {
                n = len - offset;
            }
            copy = ret > 0;
        } else {
            copy = false;
        }
        bdrv_graph_co_rdunlock();
        if (copy && ret >= 0) {
            // No buffer is passed: the prefetch read goes through the copy-on-read filter, which
            // stores the data in the target.
            ret = blk_co_preadv(s->blk, offset, n, nullptr, BDRV_REQ_PREFETCH);
        }
        if (ret < 0) {
            BlockErrorAction action = block_job_error_action(&s->common, s->on_error, true, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                // With n at zero the loop comes back to the same offset, so the failed range is
                // retried once the job resumes.
                n = 0;
                continue;
            }
            if (!error) {
                // The first error is kept. If errors are ignored, the loop moves on past the
                // range, but the job still returns this value at the end.
                error = ret;
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
        }
        job_progress_update(job, (uint64_t)n);
        if (copy) {
            // Only copied ranges count against the speed limit; skipped ones pass without slowing
            // the job.
            block_job_ratelimit_processed_bytes(&s->common, (uint64_t)n);
        }
    }
    return error;
}

static const BlockJobDriver stream_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(StreamJob),
            .type = JOB_TYPE_STREAM,
            .run = stream_run,
            .user_resume = block_job_user_resume,
            .prepare = stream_prepare,
            .clean = stream_clean,
            .free = block_job_free,
        },
};

void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol, BlockDriverState *bottom,
                  int creation_flags, int64_t speed, BlockdevOnError on_error,
                  const char *filter_node_name, Error **errp)
{
    assert(!(base && bottom));
    assert(!(backing_file_str && bottom));
    BlockDriverState *base_overlay, *above_base;
    if (bottom) {
        assert(!bottom->drv->is_filter);
        base_overlay = above_base = bottom;
    } else {
        base_overlay = bdrv_find_overlay(bs, base);
        if (!base_overlay) {
            error_setg(errp, "'%s' is not in the backing chain of '%s'", bdrv_get_node_name(base),
                       bdrv_get_node_name(bs));
            return;
        }
        // The node directly above the base: the overlay, or a filter
        // between it and the base.
        for (above_base = base_overlay;; ) {
            BdrvChild *c = bdrv_filter_or_cow_child(above_base);
            if (!c || c->bs == base) {
                break;
            }
            above_base = c->bs;
        }
    }
    bool bs_read_only = bdrv_is_read_only(bs);
    if (bs_read_only) {
        // Frozen during the reopen so that above_base, found beforehand, still lies below the
        // target afterwards.
        if (bdrv_freeze_backing_chain(bs, above_base, errp) < 0) {
            return;
        }
        int ret = bdrv_reopen_set_read_only(bs, false, errp);
        bdrv_unfreeze_backing_chain(bs, above_base);
        if (ret < 0) {
            return;
        }
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "copy-on-read");
    ydict_put_str(opts, "file", bdrv_get_node_name(bs));
    ydict_put_str(opts, "bottom", bdrv_get_node_name(base_overlay));
    if (filter_node_name) {
        ydict_put_str(opts, "node-name", filter_node_name);
    }
    BlockDriverState *cor_filter_bs = bdrv_insert_node(bs, opts, BDRV_O_RDWR, errp);
    if (!cor_filter_bs) {
        if (bs_read_only) {
            bdrv_reopen_set_read_only(bs, true, nullptr);
        }
        return;
    }
    // A filter the caller did not name is marked implicit.
    if (!filter_node_name) {
        cor_filter_bs->implicit = true;
    }
    StreamJob *s = (StreamJob *)block_job_create(job_id, &stream_job_driver, nullptr, cor_filter_bs, 0,
                                                 BLK_PERM_ALL, speed, creation_flags, nullptr, nullptr,
                                                 errp);
    if (!s) {
        goto fail;
    }
    s->blk = blk_new_with_bs(cor_filter_bs, BLK_PERM_CONSISTENT_READ,
                             BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
    if (!s->blk) {
        goto fail;
    }
    blk_set_disable_request_queuing(s->blk, true);
    if (block_job_add_bdrv(&s->common, "active node", bs, 0,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp) < 0) {
        goto fail;
    }
    for (BdrvChild *c = bdrv_filter_or_cow_child(bs); c; c = bdrv_filter_or_cow_child(c->bs)) {
        if (block_job_add_bdrv(&s->common, "intermediate node", c->bs, 0,
                               BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, errp) < 0) {
            goto fail;
        }
        if (c->bs == above_base) {
            break;
        }
    }
    // These fields are filled after the last step that can fail, so the failure path has no string
    // copy to free, and before job_start, so the callbacks find them complete.
    s->base_overlay = base_overlay;
    s->above_base = above_base;
    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->cor_filter_bs = cor_filter_bs;
    s->target_bs = bs;
    s->bs_read_only = bs_read_only;
    s->on_error = on_error;
    job_start(&s->common.job);
    return;

fail:
    // Undone in reverse: first the backend and the job that sit on the filter, then the filter,
    // then the target's read-only mode.
    if (s) {
        if (s->blk) {
            blk_unref(s->blk);
            s->blk = nullptr;
        }
        job_early_fail(&s->common.job);
    }
    bdrv_cor_filter_drop(cor_filter_bs);
    if (bs_read_only) {
        bdrv_reopen_set_read_only(bs, true, nullptr);
    }
}
