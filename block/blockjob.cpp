// Block jobs on top of the generic jobs.
#include "block/blockjob.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "block/options.h"
#include "util/aio-wait.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/yapi-events-block-core.h"

// ---------------------------------------------------------------------------
// Rate limiter

void ratelimit_init(RateLimiter *limit)
{
    memset(limit, 0, sizeof(*limit));
    yavo_mutex_init(&limit->lock);
}

void ratelimit_destroy(RateLimiter *limit)
{
    yavo_mutex_destroy(&limit->lock);
}

void ratelimit_set_speed(RateLimiter *limit, uint64_t speed, uint64_t slice_ns)
{
    yavo_mutex_lock(&limit->lock);
    limit->slice_ns = slice_ns;
    if (speed == 0) {
        limit->slice_quota = 0;
    } else {
        double q = (double)speed * (double)slice_ns / 1000000000.0;
        limit->slice_quota = q > 1 ? (uint64_t)q : 1;
    }
    yavo_mutex_unlock(&limit->lock);
}

int64_t ratelimit_calculate_delay_at(RateLimiter *limit, uint64_t n, int64_t now)
{
    yavo_mutex_lock(&limit->lock);
    if (!limit->slice_quota) {
        yavo_mutex_unlock(&limit->lock);
        return 0;
    }
    assert(limit->slice_ns);
    if (limit->slice_end < now) {
        limit->slice_start = now;
        limit->slice_end = now + (int64_t)limit->slice_ns;
        limit->dispatched = 0;
    }
    limit->dispatched += n;
    if (limit->dispatched < limit->slice_quota) {
        yavo_mutex_unlock(&limit->lock);
        return 0;
    }
    limit->slice_end = limit->slice_start +
                       (int64_t)(uint64_t)((double)limit->dispatched / (double)limit->slice_quota *
                                           (double)limit->slice_ns);
    int64_t delay = limit->slice_end - now;
    yavo_mutex_unlock(&limit->lock);
    return delay;
}

int64_t ratelimit_calculate_delay(RateLimiter *limit, uint64_t n)
{
    return ratelimit_calculate_delay_at(limit, n, yavo_clock_get_ns(YAVO_CLOCK_REALTIME));
}

// ---------------------------------------------------------------------------
// Lookups

#define SLICE_TIME 100000000ULL  // 100 ms

bool is_block_job(Job *job)
{
    switch (job_type(job)) {
    case JOB_TYPE_COMMIT:
    case JOB_TYPE_STREAM:
    case JOB_TYPE_MIRROR:
    case JOB_TYPE_BACKUP:
        return true;
    default:
        return false;
    }
}

BlockJob *block_job_next_locked(BlockJob *bjob)
{
    Job *job = bjob ? &bjob->job : nullptr;
    do {
        job = job_next_locked(job);
    } while (job && !is_block_job(job));
    return job ? (BlockJob *)job : nullptr;
}

BlockJob *block_job_get_locked(const char *id)
{
    Job *job = job_get_locked(id);
    return job && is_block_job(job) ? (BlockJob *)job : nullptr;
}

BlockJob *block_job_get(const char *id)
{
    job_lock();
    BlockJob *job = block_job_get_locked(id);
    job_unlock();
    return job;
}

bool block_job_is_internal(BlockJob *job)
{
    return job->job.id == nullptr;
}

const BlockJobDriver *block_job_driver(BlockJob *job)
{
    return (const BlockJobDriver *)job->job.driver;
}

// ---------------------------------------------------------------------------
// Links to nodes

// A drain of a node of the job pauses the job (internally) until it ends;
// the drain waits while the job is busy and not yet completed.
static void child_job_drained_begin(BdrvChild *c)
{
    job_pause(&((BlockJob *)c->root_opaque)->job);
}

static void child_job_drained_end(BdrvChild *c)
{
    job_resume(&((BlockJob *)c->root_opaque)->job);
}

static bool child_job_drained_poll(BdrvChild *c)
{
    BlockJob *bjob = (BlockJob *)c->root_opaque;
    Job *job = &bjob->job;
    job_lock();
    bool idle = !job->busy || job_is_completed_locked(job);
    job_unlock();
    if (idle) {
        return false;
    }
    const BlockJobDriver *drv = block_job_driver(bjob);
    return drv->drained_poll ? drv->drained_poll(bjob) : true;
}

static const BdrvRootParentOps child_job_ops = {
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
    .drained_poll = child_job_drained_poll,
};

int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp)
{
    g_autofree char *desc = g_strdup_printf("%s job '%s'", job_type_str(&job->job), job->job.id ? job->job.id : "");
    BdrvChild *c = bdrv_root_attach(bs, name, desc, perm, shared_perm, errp);
    if (!c) {
        return -EPERM;
    }
    // The link stays with its node when another node takes its place,
    // and the job pauses while the node is drained.
    c->stay_at_node = true;
    c->root_ops = &child_job_ops;
    c->root_opaque = job;
    if (c->quiesced_parent) {
        child_job_drained_begin(c);
    }
    BlockJobLink *link = g_new0(BlockJobLink, 1);
    link->child = c;
    link->next = job->nodes;
    job->nodes = link;
    bdrv_op_block_all(bs, job->blocker);
    return 0;
}

void block_job_remove_all_bdrv(BlockJob *job)
{
    while (BlockJobLink *link = job->nodes) {
        job->nodes = link->next;
        bdrv_op_unblock_all(link->child->bs, job->blocker);
        if (link->child->quiesced_parent) {
            // The pause of a drain still open ends with the link.
            child_job_drained_end(link->child);
        }
        link->child->root_ops = nullptr;
        bdrv_root_detach(link->child);
        g_free(link);
    }
}

bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs)
{
    for (BlockJobLink *link = job->nodes; link; link = link->next) {
        if (link->child->bs == bs) {
            return true;
        }
    }
    return false;
}

void block_job_free(Job *job)
{
    BlockJob *bjob = (BlockJob *)job;
    block_job_remove_all_bdrv(bjob);
    ratelimit_destroy(&bjob->limit);
    error_free(bjob->blocker);
}

// ---------------------------------------------------------------------------
// Events

static void block_job_snapshot(BlockJob *job, int64_t *len, int64_t *offset)
{
    uint64_t current = 0, total = 0;
    progress_get_snapshot(&job->job.progress, &current, &total);
    *len = (int64_t)total;
    *offset = (int64_t)current;
}

static void block_job_event_cancelled_locked(Notifier *n, void *)
{
    BlockJob *job = (BlockJob *)((char *)n - offsetof(BlockJob, cancelled_event_hook));
    if (block_job_is_internal(job)) {
        return;
    }
    int64_t len, offset;
    block_job_snapshot(job, &len, &offset);
    yapi_event_send_block_job_cancelled(job_type(&job->job), job->job.id, len, offset, job->speed);
}

static void block_job_event_completed_locked(Notifier *n, void *)
{
    BlockJob *job = (BlockJob *)((char *)n - offsetof(BlockJob, completed_event_hook));
    if (block_job_is_internal(job)) {
        return;
    }
    const char *msg = nullptr;
    if (job->job.ret < 0) {
        msg = job->job.error ? error_get_pretty(job->job.error) : strerror(-job->job.ret);
    }
    int64_t len, offset;
    block_job_snapshot(job, &len, &offset);
    yapi_event_send_block_job_completed(job_type(&job->job), job->job.id, len, offset, job->speed, msg);
}

static void block_job_event_pending_locked(Notifier *n, void *)
{
    BlockJob *job = (BlockJob *)((char *)n - offsetof(BlockJob, pending_event_hook));
    if (!block_job_is_internal(job)) {
        yapi_event_send_block_job_pending(job_type(&job->job), job->job.id);
    }
}

static void block_job_event_ready_locked(Notifier *n, void *)
{
    BlockJob *job = (BlockJob *)((char *)n - offsetof(BlockJob, ready_event_hook));
    if (block_job_is_internal(job)) {
        return;
    }
    int64_t len, offset;
    block_job_snapshot(job, &len, &offset);
    yapi_event_send_block_job_ready(job_type(&job->job), job->job.id, len, offset, job->speed);
}

static void block_job_on_idle_locked(Notifier *, void *)
{
    aio_wait_kick();
}

// ---------------------------------------------------------------------------
// Creation

// The name of the backend whose root the node is ("" when none).
static const char *bdrv_get_device_name(BlockDriverState *bs)
{
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_bs(blk) == bs) {
            return blk_name(blk);
        }
    }
    return "";
}

BlockJob *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTransaction *txn,
                           BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed, int flags,
                           void (*cb)(void *opaque, int ret), void *opaque, Error **errp)
{
    if (job_id == nullptr && !(flags & JOB_FLAG_INTERNAL)) {
        job_id = bdrv_get_device_name(bs);
    }
    Job *j = job_create(job_id, &driver->job_driver, txn, bdrv_get_aio_context(bs), flags, cb, opaque, errp);
    if (!j) {
        return nullptr;
    }
    BlockJob *job = (BlockJob *)j;
    assert(is_block_job(j));
    assert(driver->job_driver.free == block_job_free);
    assert(driver->job_driver.user_resume == block_job_user_resume);
    ratelimit_init(&job->limit);
    job->cancelled_event_hook.notify = block_job_event_cancelled_locked;
    job->completed_event_hook.notify = block_job_event_completed_locked;
    job->pending_event_hook.notify = block_job_event_pending_locked;
    job->ready_event_hook.notify = block_job_event_ready_locked;
    job->idle_hook.notify = block_job_on_idle_locked;
    job_lock();
    notifier_list_add(&j->on_finalize_cancelled, &job->cancelled_event_hook);
    notifier_list_add(&j->on_finalize_completed, &job->completed_event_hook);
    notifier_list_add(&j->on_pending, &job->pending_event_hook);
    notifier_list_add(&j->on_ready, &job->ready_event_hook);
    notifier_list_add(&j->on_idle, &job->idle_hook);
    job_unlock();
    error_setg(&job->blocker, "block device is in use by block job: %s", job_type_str(j));
    bool ok = block_job_add_bdrv(job, "main node", bs, perm, shared_perm, errp) == 0;
    if (ok) {
        job_lock();
        ok = block_job_set_speed_locked(job, speed, errp);
        job_unlock();
    }
    if (!ok) {
        job_early_fail(j);
        return nullptr;
    }
    return job;
}

// ---------------------------------------------------------------------------
// Speed, change, query, I/O status

bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp)
{
    if (job_apply_verb_locked(&job->job, JOB_VERB_SET_SPEED, errp) < 0) {
        return false;
    }
    if (speed < 0) {
        error_setg(errp, "Parameter '%s' expects %s", "speed", "a non-negative value");
        return false;
    }
    int64_t old_speed = job->speed;
    ratelimit_set_speed(&job->limit, (uint64_t)speed, SLICE_TIME);
    job->speed = speed;
    const BlockJobDriver *drv = block_job_driver(job);
    if (drv->set_speed) {
        job_unlock();
        drv->set_speed(job, speed);
        job_lock();
    }
    if (speed && speed <= old_speed) {
        return true;
    }
    // Unlimited now, or faster: a job sleeping off a delay recomputes it.
    if (timer_pending(&job->job.sleep_timer)) {
        job_unlock();
        job_enter(&job->job);
        job_lock();
    }
    return true;
}

void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    if (job_apply_verb_locked(&job->job, JOB_VERB_CHANGE, errp) < 0) {
        return;
    }
    const BlockJobDriver *drv = block_job_driver(job);
    if (!drv->change) {
        error_setg(errp, "Job type does not support change");
        return;
    }
    job_unlock();
    drv->change(job, opts, errp);
    job_lock();
}

BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp)
{
    if (block_job_is_internal(job)) {
        error_setg(errp, "Cannot query YAVO internal jobs");
        return nullptr;
    }
    BlockJobInfo *info = g_new0(BlockJobInfo, 1);
    int64_t len, offset;
    block_job_snapshot(job, &len, &offset);
    info->type = job_type(&job->job);
    info->device = g_strdup(job->job.id);
    info->len = len;
    info->offset = offset;
    info->busy = job->job.busy;
    info->paused = job->job.pause_count > 0;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job_is_ready_locked(&job->job);
    info->status = job->job.status;
    info->auto_finalize = job->job.auto_finalize;
    info->auto_dismiss = job->job.auto_dismiss;
    if (job->job.ret) {
        info->error = g_strdup(job->job.error ? error_get_pretty(job->job.error) : strerror(-job->job.ret));
    }
    const BlockJobDriver *drv = block_job_driver(job);
    if (drv->query) {
        job_unlock();
        drv->query(job, info);
        job_lock();
    }
    return info;
}

void block_job_iostatus_reset_locked(BlockJob *job)
{
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    assert(job->job.user_paused && job->job.pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void block_job_user_resume(Job *job)
{
    job_lock();
    block_job_iostatus_reset_locked((BlockJob *)job);
    job_unlock();
}

BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, bool is_read, int error)
{
    BlockErrorAction action;
    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    case BLOCKDEV_ON_ERROR_AUTO:
        action = error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_STOP:
        action = BLOCK_ERROR_ACTION_STOP;
        break;
    case BLOCKDEV_ON_ERROR_REPORT:
        action = BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_IGNORE:
        action = BLOCK_ERROR_ACTION_IGNORE;
        break;
    default:
        abort();
    }
    if (!block_job_is_internal(job)) {
        yapi_event_send_block_job_error(job->job.id, is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE,
                                        action);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        job_lock();
        if (!job->job.user_paused) {
            job_pause_locked(&job->job);
            // The pause shows to the user and ends only with a user resume.
            job->job.user_paused = true;
        }
        if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            job->iostatus = error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
        }
        job_unlock();
    }
    return action;
}

// ---------------------------------------------------------------------------
// Rate limiting in the job's coroutine

void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n)
{
    ratelimit_calculate_delay(&job->limit, n);
}

void block_job_ratelimit_sleep(BlockJob *job)
{
    int64_t delay;
    do {
        delay = ratelimit_calculate_delay(&job->limit, 0);
        job_sleep_ns(&job->job, delay);
    } while (delay && !job_is_cancelled(&job->job));
}
