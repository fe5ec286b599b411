// The backup job (see backup.h).
#include "block/backup.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-copy.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/copy-before-write.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"

// Runs a backup as a background job on top of a copy-before-write filter. backup_job_create checks
// its arguments, puts the filter above the source and creates the job on it. backup_run then
// narrows the copy state's dirty bitmap to what the sync mode wants and, except in none mode, lets
// backup_loop start asynchronous copy calls until the work succeeds, fails or is cancelled. The
// filter and the loop share that copy state, and its bitmap records what is still to be copied. On
// the way out, commit or abort settles the user's sync bitmap and clean takes the filter away.
typedef struct BackupJob {
    // Must stay the first member: the callbacks cast Job and BlockJob pointers straight to
    // BackupJob.
    BlockJob common;
    BlockDriverState *cbw;
    BlockDriverState *source_bs;
    BlockDriverState *target_bs;
    // May be null. While the job exists this bitmap has a successor that records new writes, and
    // backup_cleanup_sync_bitmap resolves the pair.
    BdrvDirtyBitmap *sync_bitmap;
    MirrorSyncMode sync_mode;
    BitmapSyncMode bitmap_mode;
    BlockdevOnError on_source_error;
    BlockdevOnError on_target_error;
    // Image length in bytes, not rounded to clusters; backup_loop rounds it up itself.
    uint64_t len;
    int64_t cluster_size;
    BackupPerf perf;
    BlockCopyState *bcs;
    // Set just before the job coroutine yields outside job_yield to wait for a cancelled call. It
    // tells backup_block_copy_callback to wake the coroutine directly.
    bool wait_for_call;
    // The running copy call, owned by backup_loop. Pause and speed changes reach it from outside
    // the loop, so it is null once the loop has ended.
    BlockCopyCall *bg_call;
} BackupJob;

// Resolves the bitmap and its successor into one. With on-success mode, ret 0 keeps only the
// successor's new writes, while ret -5 merges them back into the old bits so the next backup
// repeats everything. Always mode takes the first way whatever ret is.
static void backup_cleanup_sync_bitmap(BackupJob *job, int ret)
{
    if (!job->sync_bitmap) {
        return;
    }
    BdrvDirtyBitmap *bm;
    bool sync = (job->bitmap_mode == BITMAP_SYNC_MODE_ON_SUCCESS && ret == 0) ||
                job->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS;
    if (sync) {
        // The bitmap now holds only what was written since the start.
        bm = bdrv_dirty_bitmap_abdicate(job->sync_bitmap, nullptr);
    } else {
        bm = bdrv_reclaim_dirty_bitmap(job->sync_bitmap, nullptr);
    }
    assert(bm);
    if (ret < 0 && job->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS) {
        // What the backup did not copy stays to be copied next time.
        bdrv_dirty_bitmap_merge_internal(bm, block_copy_dirty_bitmap(job->bcs));
    }
}

static void backup_commit(Job *job)
{
    backup_cleanup_sync_bitmap((BackupJob *)job, 0);
}

static void backup_abort(Job *job)
{
    BackupJob *s = (BackupJob *)job;
    backup_cleanup_sync_bitmap(s, s->common.job.ret);
}

static void backup_clean(Job *job)
{
    BackupJob *s = (BackupJob *)job;
    block_job_remove_all_bdrv(&s->common);
    bdrv_cbw_drop(s->cbw);
}

// Marks the whole image as still to be copied, so the filter again saves old data before the next
// overwrite of each cluster. Other modes are refused through errp, as their bitmap also drives the
// background copy.
void backup_do_checkpoint(BlockJob *job, Error **errp)
{
    BackupJob *s = (BackupJob *)job;
    assert(job_type(&job->job) == JOB_TYPE_BACKUP);
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        error_setg(errp, "The backup job only supports block checkpoint in sync=none mode");
        return;
    }
    bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(s->bcs), 0, (int64_t)s->len);
}

// Called when a copy call ends. The flag is cleared before the wake so that a later completion
// goes through job_enter again.
static void backup_block_copy_callback(void *opaque)
{
    BackupJob *s = (BackupJob *)opaque;
    if (s->wait_for_call) {
        s->wait_for_call = false;
        aio_co_wake(s->common.job.co);
    } else {
        job_enter(&s->common.job);
    }
}

static int backup_loop(BackupJob *job)
{
    int ret = 0;
    bool error_is_read;
    // Rounds up to whole clusters so that a short tail is covered: a length of 100000 with
    // 65536-byte clusters gives 2 * 65536 = 131072.
    int64_t len = (int64_t)((job->len + job->cluster_size - 1) / job->cluster_size * job->cluster_size);
    for (;;) {
        job->bg_call = block_copy_async(job->bcs, 0, len, (int)job->perf.max_workers,
                                        job->perf.max_chunk, backup_block_copy_callback, job);
        // job_yield can return for reasons other than completion, such as a speed change, so both
        // conditions are tested again after each wakeup.
        while (!block_copy_call_finished(job->bg_call) && !job_is_cancelled(&job->common.job)) {
            job_yield(&job->common.job);
        }
        if (!block_copy_call_finished(job->bg_call)) {
            assert(job_is_cancelled(&job->common.job));
            // A cancelled job's job_yield returns at once: wait for the
            // call ourselves.
            block_copy_call_cancel(job->bg_call);
            job->wait_for_call = true;
            yavo_coroutine_yield();
            assert(block_copy_call_finished(job->bg_call));
            ret = 0;
            goto out;
        }
        // Cancellation is tested before failure, so a call that failed in a cancelled job does not
        // go through the error policy.
        if (job_is_cancelled(&job->common.job) || block_copy_call_succeeded(job->bg_call)) {
            ret = 0;
            goto out;
        }
        if (block_copy_call_cancelled(job->bg_call)) {
            // A pause stopped it: copy what is left.
            block_copy_call_free(job->bg_call);
            continue;
        }
        assert(block_copy_call_failed(job->bg_call));
        ret = block_copy_call_status(job->bg_call, &error_is_read);
        // The status is a negative errno and the policy wants it positive. A failed read is judged
        // by the source's setting, a failed write by the target's.
        BlockErrorAction act = block_job_error_action(
            &job->common, error_is_read ? job->on_source_error : job->on_target_error,
            error_is_read, -ret);
        switch (act) {
        case BLOCK_ERROR_ACTION_REPORT:
            goto out;
        case BLOCK_ERROR_ACTION_STOP:
            // Wait here if the policy paused the job; the retry starts only after it resumes.
            job_pause_point(&job->common.job);
            break;
        case BLOCK_ERROR_ACTION_IGNORE:
            break;
        default:
            abort();
        }
        ret = 0;
        block_copy_call_free(job->bg_call);
    }
out:
    block_copy_call_free(job->bg_call);
    // Pause and speed callbacks test this pointer, so it must not outlive the freed call.
    job->bg_call = nullptr;
    return ret;
}

static int backup_run(Job *job, Error **)
{
    BackupJob *s = (BackupJob *)job;
    BdrvDirtyBitmap *copy_bitmap = block_copy_dirty_bitmap(s->bcs);
    if (s->sync_mode == MIRROR_SYNC_MODE_BITMAP) {
        // Replace the initial contents rather than add to them: only clusters marked in the user's
        // bitmap are to be copied.
        bdrv_clear_dirty_bitmap(copy_bitmap);
        bdrv_dirty_bitmap_merge_internal(copy_bitmap, s->sync_bitmap);
    } else if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        // Until the scan below has covered the whole image, the bitmap still marks unallocated
        // clusters, so the copy state must check allocation itself.
        block_copy_set_skip_unallocated(s->bcs, true);
    }
    job_progress_set_remaining(job, (uint64_t)bdrv_get_dirty_count(copy_bitmap));

    if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        for (int64_t offset = 0; offset < (int64_t)s->len;) {
            if (job_is_cancelled(job)) {
                return -ECANCELED;
            }
            job_pause_point(job);
            // The pause point may have yielded for a long time, so look for a cancellation again
            // before touching the graph.
            if (job_is_cancelled(job)) {
                return -ECANCELED;
            }
            int64_t count = 0;
            // The graph lock covers just the allocation query and is released before the next
            // pause point, so a paused job does not hold it.
            bdrv_graph_co_rdlock();
            int ret = block_copy_reset_unallocated(s->bcs, offset, &count);
            bdrv_graph_co_rdunlock();
            if (ret < 0) {
                return ret;
            }
            offset += count;
        }
        block_copy_set_skip_unallocated(s->bcs, false);
    }

    if (s->sync_mode == MIRROR_SYNC_MODE_NONE) {
        // Only the filter copies, what the source's users overwrite.
        while (!job_is_cancelled(job)) {
            job_yield(job);
        }
        return 0;
    }
    return backup_loop(s);
}

// Stops the running call and waits until it has really ended, so no background copying goes on
// during the pause. backup_loop then finds the call cancelled and starts a new one for the
// remaining clusters.
static void backup_pause(Job *job)
{
    BackupJob *s = (BackupJob *)job;
    if (s->bg_call && !block_copy_call_finished(s->bg_call)) {
        block_copy_call_cancel(s->bg_call);
        s->wait_for_call = true;
        yavo_coroutine_yield();
    }
}

static void backup_set_speed(BlockJob *job, int64_t speed)
{
    BackupJob *s = (BackupJob *)job;
    // The copy state is attached only after block_job_create has returned; backup_job_create
    // passes the initial speed to it separately.
    if (s->bcs) {
        block_copy_set_speed(s->bcs, (uint64_t)speed);
        if (s->bg_call) {
            // Kick the call so that one sleeping under the old limit notices the new one.
            block_copy_kick(s->bg_call);
        }
    }
}

// Cancels requests in flight on the target, so that a target which has stopped answering need not
// delay the cancellation.
static bool backup_cancel(Job *job, bool)
{
    BackupJob *s = (BackupJob *)job;
    bdrv_cancel_in_flight(s->target_bs);
    return true;
}

static const BlockJobDriver backup_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(BackupJob),
            .type = JOB_TYPE_BACKUP,
            .run = backup_run,
            .pause = backup_pause,
            .user_resume = block_job_user_resume,
            .commit = backup_commit,
            .abort = backup_abort,
            .clean = backup_clean,
            .cancel = backup_cancel,
            .free = block_job_free,
        },
    .set_speed = backup_set_speed,
};

// Looks below any filters, since the driver that would store the compressed data is the one that
// counts.
static bool supports_compressed_writes(BlockDriverState *bs)
{
    BlockDriverState *filtered = bdrv_skip_filters(bs);
    return filtered && filtered->drv && filtered->drv->bdrv_co_pwritev_compressed;
}

// Returns null with errp set on failure. Checks that need no undoing come first and return
// directly; once the bitmap has a successor, failures go through the error label.
BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            BitmapSyncMode bitmap_mode, bool compress, bool discard_source,
                            const char *filter_node_name, BackupPerf *perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            OnCbwError on_cbw_error, int creation_flags,
                            void (*cb)(void *opaque, int ret), void *opaque, JobTransaction *txn,
                            Error **errp)
{
    assert(bs && target);
    assert(sync_mode != MIRROR_SYNC_MODE_INCREMENTAL);
    assert(sync_mode != MIRROR_SYNC_MODE_BITMAP || sync_bitmap);
    if (bs == target) {
        error_setg(errp, "Source and target cannot be the same");
        return nullptr;
    }
    if (!bs->drv) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_or_node_name(bs));
        return nullptr;
    }
    if (!target->drv) {
        error_setg(errp, "Device is not inserted: %s", bdrv_get_device_or_node_name(target));
        return nullptr;
    }
    if (compress && !supports_compressed_writes(target)) {
        error_setg(errp, "Compression is not supported for this drive %s",
                   bdrv_get_device_or_node_name(target));
        return nullptr;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp) ||
        bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp)) {
        return nullptr;
    }
    if (perf->max_workers < 1 || perf->max_workers > INT32_MAX) {
        error_setg(errp, "max-workers must be between 1 and %d", INT32_MAX);
        return nullptr;
    }
    if (perf->max_chunk < 0) {
        error_setg(errp, "max-chunk must be zero (which means no limit) or positive");
        return nullptr;
    }
    if (sync_bitmap) {
        // In never mode the bitmap's recorded bits are kept whatever the outcome, so this check is
        // not needed.
        if (bitmap_mode != BITMAP_SYNC_MODE_NEVER &&
            bdrv_dirty_bitmap_check(sync_bitmap, BDRV_BITMAP_DEFAULT, errp) < 0) {
            return nullptr;
        }
        if (bdrv_dirty_bitmap_create_successor(sync_bitmap, errp) < 0) {
            return nullptr;
        }
    }

    // Declared before the first goto, which in C++ may not jump over an initialization; the null
    // cbw tells the error path that there is no filter to drop.
    BlockDriverState *cbw = nullptr;
    BlockCopyState *bcs = nullptr;
    BackupJob *job = nullptr;
    int64_t len = bdrv_getlength(bs), target_len;
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Unable to get length for '%s'",
                         bdrv_get_device_or_node_name(bs));
        goto error;
    }
    target_len = bdrv_getlength(target);
    if (target_len < 0) {
        error_setg_errno(errp, (int)-target_len, "Unable to get length for '%s'",
                         bdrv_get_device_or_node_name(target));
        goto error;
    }
    if (target_len != len) {
        error_setg(errp, "Source and target image have different sizes");
        goto error;
    }
    cbw = bdrv_cbw_append(bs, target, filter_node_name, discard_source,
                          perf->has_min_cluster_size ? perf->min_cluster_size : 0, &bcs, on_cbw_error,
                          errp);
    if (!cbw) {
        goto error;
    }
    // The cluster size is known only once the filter exists. Zero means no limit; a 65536-byte
    // chunk with 4 MiB clusters is refused, since a chunk cannot hold even one cluster.
    if (perf->max_chunk && perf->max_chunk < block_copy_cluster_size(bcs)) {
        error_setg(errp, "Required max-chunk (%lli) is less than backup cluster size (%lli)",
                   (long long)perf->max_chunk, (long long)block_copy_cluster_size(bcs));
        goto error;
    }
    job = (BackupJob *)block_job_create(job_id, &backup_job_driver, txn, cbw, 0, BLK_PERM_ALL, speed,
                                        creation_flags, cb, opaque, errp);
    if (!job) {
        goto error;
    }
    job->cbw = cbw;
    job->source_bs = bs;
    job->target_bs = target;
    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->sync_mode = sync_mode;
    job->sync_bitmap = sync_bitmap;
    job->bitmap_mode = bitmap_mode;
    job->bcs = bcs;
    job->cluster_size = block_copy_cluster_size(bcs);
    job->len = (uint64_t)len;
    job->perf = *perf;
    block_copy_set_copy_opts(bcs, perf->use_copy_range, compress);
    block_copy_set_progress_meter(bcs, &job->common.job.progress);
    block_copy_set_speed(bcs, (uint64_t)speed);
    // Asks for no permissions and shares all of them. The error path cannot undo a created job, so
    // a failure here ends the process.
    if (block_job_add_bdrv(&job->common, "target", target, 0, BLK_PERM_ALL, errp) < 0) {
        abort();
    }
    return &job->common;

error:
    // Merges back what the successor recorded meanwhile, so a failed start loses no dirty bits.
    if (sync_bitmap) {
        bdrv_reclaim_dirty_bitmap(sync_bitmap, nullptr);
    }
    if (cbw) {
        bdrv_cbw_drop(cbw);
    }
    return nullptr;
}
