// The machine-protocol job commands: "query-jobs" and the verbs
// "job-cancel", "job-pause", "job-resume", "job-complete", "job-finalize"
// and "job-dismiss", for every job of the engine.
#include <glib.h>

#include "block/job.h"
#include "util/error.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-types-job.h"

// Finds a job by id with the job lock held; null with "Job not found".
static Job *find_job_locked(const char *id, Error **errp)
{
    Job *job = job_get_locked(id);
    if (!job) {
        error_setg(errp, "Job not found");
    }
    return job;
}

// Lookup and verb share one hold of the job lock, as in the other commands here, because the
// pointer comes back without a reference.
void ymp_job_cancel(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        // true asks for a forced cancel, but a driver with its own cancel method has the last word
        // on that.
        job_user_cancel_locked(job, true, errp);
    }
    job_unlock();
}

void ymp_job_pause(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        job_user_pause_locked(job, errp);
    }
    job_unlock();
}

void ymp_job_resume(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        job_user_resume_locked(job, errp);
    }
    job_unlock();
}

void ymp_job_complete(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        job_complete_locked(job, errp);
    }
    job_unlock();
}

void ymp_job_finalize(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        // Finalizing may dismiss the job and drops the lock around driver calls; this reference
        // keeps the job allocated until the call is over.
        job_ref_locked(job);
        job_finalize_locked(job, errp);
        job_unref_locked(job);
    }
    job_unlock();
}

void ymp_job_dismiss(const char *id, Error **errp)
{
    job_lock();
    if (Job *job = find_job_locked(id, errp)) {
        // Takes the address because a successful dismissal clears the pointer; a refused one
        // leaves it alone.
        job_dismiss_locked(&job, errp);
    }
    job_unlock();
}

JobInfoList *ymp_query_jobs(Error **)
{
    JobInfoList *head = nullptr, **tail = &head;
    job_lock();
    for (Job *job = job_next_locked(nullptr); job; job = job_next_locked(job)) {
        // Internal jobs have a null id, so no command could name them.
        if (job_is_internal(job)) {
            continue;
        }
        JobInfo *info = g_new0(JobInfo, 1);
        info->id = g_strdup(job->id);
        info->type = job_type(job);
        info->status = job->status;
        uint64_t current, total;
        progress_get_snapshot(&job->progress, &current, &total);
        info->current_progress = (int64_t)current;
        info->total_progress = (int64_t)total;
        // The id and the error text are copied since they belong to the job, which may be freed
        // once the lock is released, while the list goes to the caller.
        info->error = job->error ? g_strdup(error_get_pretty(job->error)) : nullptr;
        JobInfoList *e = g_new0(JobInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    job_unlock();
    return head;
}
