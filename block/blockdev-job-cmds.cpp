// The block-job steering commands: they find a block job by its id (the
// "device" member of the older ones is that id) and apply the generic job
// verbs, the speed and the change; "query-block-jobs" lists every block
// job that has an id.
#include <glib.h>

#include "block/blockjob.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// The block job of that id, with the job lock held by the caller.
static BlockJob *find_block_job_locked(const char *id, Error **errp)
{
    BlockJob *job = block_job_get_locked(id);
    if (!job) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE, "Block job '%s' not found", id);
    }
    return job;
}

void ymp_block_job_set_speed(const char *device, int64_t speed, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(device, errp)) {
        block_job_set_speed_locked(job, speed, errp);
    }
    job_unlock();
}

void ymp_block_job_cancel(const char *device, bool has_force, bool force, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(device, errp)) {
        if (job_user_paused_locked(&job->job) && !(has_force && force)) {
            error_setg(errp, "The block job for device '%s' is currently paused", device);
        } else {
            job_user_cancel_locked(&job->job, has_force && force, errp);
        }
    }
    job_unlock();
}

void ymp_block_job_pause(const char *device, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(device, errp)) {
        job_user_pause_locked(&job->job, errp);
    }
    job_unlock();
}

void ymp_block_job_resume(const char *device, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(device, errp)) {
        job_user_resume_locked(&job->job, errp);
    }
    job_unlock();
}

void ymp_block_job_complete(const char *device, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(device, errp)) {
        job_complete_locked(&job->job, errp);
    }
    job_unlock();
}

void ymp_block_job_dismiss(const char *id, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(id, errp)) {
        Job *j = &job->job;
        job_dismiss_locked(&j, errp);
    }
    job_unlock();
}

void ymp_block_job_finalize(const char *id, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(id, errp)) {
        job_ref_locked(&job->job);
        job_finalize_locked(&job->job, errp);
        job_unref_locked(&job->job);
    }
    job_unlock();
}

void ymp_block_job_change(BlockJobChangeOptions *arg, Error **errp)
{
    job_lock();
    if (BlockJob *job = find_block_job_locked(arg->id, errp)) {
        block_job_change_locked(job, arg, errp);
    }
    job_unlock();
}

BlockJobInfoList *ymp_query_block_jobs(Error **errp)
{
    BlockJobInfoList *head = nullptr, **tail = &head;
    job_lock();
    for (BlockJob *job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        if (block_job_is_internal(job)) {
            continue;
        }
        BlockJobInfo *info = block_job_query_locked(job, errp);
        if (!info) {
            yapi_free_BlockJobInfoList(head);
            head = nullptr;
            break;
        }
        BlockJobInfoList *e = g_new0(BlockJobInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    job_unlock();
    return head;
}
