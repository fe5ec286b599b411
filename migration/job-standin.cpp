// Background jobs until the shared job core exists (see job-standin.h).
#include "migration/job-standin.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yapi/yapi-events-job.h"

// Keeps background jobs on one linked list and runs each in a coroutine. A job is appended on
// creation, started once, and concluded when its driver's run operation returns; the result then
// goes to the callback and the record is freed or kept for dismissal. Status changes go through
// one helper, so that each sends its event. The block layer lists and steers the jobs through
// function pointers set during static initialisation. The list has no lock of its own.
static Job *jobs;

// The block layer's job commands (query-jobs, job-dismiss and the other
// verbs) and its job ids; it has no header for them.
extern bool (*blockdev_other_job_id_in_use)(const char *id);
extern void (*blockdev_other_jobs_query)(JobInfoList ***tail);
extern bool (*blockdev_other_job_verb)(const char *id, JobVerb verb, Error **errp);
bool blockdev_job_id_in_use(const char *id);

static Job *job_find(const char *id)
{
    for (Job *j = jobs; j; j = j->next) {
        if (!strcmp(j->id, id)) {
            return j;
        }
    }
    return NULL;
}

bool job_standin_id_in_use(const char *id) { return job_find(id) != NULL; }

// The comma expression stores the three hooks as a side effect of initialising a constant, so they
// are in place without any setup call. The constant itself is not read.
[[maybe_unused]] static const bool block_commands_hooked = (blockdev_other_job_id_in_use = job_standin_id_in_use,
                                           blockdev_other_jobs_query = job_standin_query,
                                           blockdev_other_job_verb = job_standin_apply_verb, true);

// The event names the job by its id, so the id must still be allocated here.
static void job_set_status(Job *job, JobStatus status)
{
    job->status = status;
    yapi_event_send_job_status_change(job->id, status);
}

// The null status is announced before the id is freed. Walking by pointer to the link removes the
// first job like any other.
static void job_free(Job *job)
{
    job_set_status(job, JOB_STATUS_NULL);
    for (Job **p = &jobs; *p; p = &(*p)->next) {
        if (*p == job) {
            *p = job->next;
            break;
        }
    }
    g_free(job->error);
    g_free(job->id);
    g_free(job);
}

Job *job_create(const char *job_id, const JobDriver *driver, void *, AioContext *, int flags,
                void (*cb)(void *opaque, int ret), void *opaque, Error **errp)
{
    // The driver's own record starts with Job, so the allocation must cover at least that.
    g_assert(driver->instance_size >= sizeof(Job));
    // Only the first character is checked; an empty id fails here too, as its first byte is the
    // terminator.
    if (!g_ascii_isalpha(job_id[0])) {
        error_setg(errp, "Invalid job ID '%s'", job_id);
        return NULL;
    }
    // Asking the block layer also refuses ids held by its own jobs.
    if (blockdev_job_id_in_use(job_id)) {
        error_setg(errp, "Job ID '%s' already in use", job_id);
        return NULL;
    }
    Job *job = (Job *)g_malloc0(driver->instance_size);
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->flags = flags;
    job->cb = cb;
    job->opaque = opaque;
    // Appending at the end keeps query results in order of creation.
    Job **tail = &jobs;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = job;
    job_set_status(job, JOB_STATUS_CREATED);
    return job;
}

void job_progress_set_remaining(Job *job, uint64_t remaining) { job->progress_remaining = remaining; }

void job_progress_update(Job *job, uint64_t done)
{
    job->progress_current += done;
    // Stops at zero instead of wrapping: with 10 remaining, an update of 15 leaves 0.
    job->progress_remaining = job->progress_remaining > done ? job->progress_remaining - done : 0;
}

// The run operation has returned: through waiting and pending to
// concluded, by way of aborting on failure.
static void job_conclude(Job *job, int ret, Error *err)
{
    // A cancelled job that ran to success is reported as failed; one that failed keeps its own
    // error.
    if (ret >= 0 && job->cancelled) {
        error_setg(&err, "%s", strerror(ECANCELED));
        ret = -ECANCELED;
    }
    if (ret < 0 && !err) {
        error_setg(&err, "%s", strerror(-ret));
    }
    job_set_status(job, JOB_STATUS_WAITING);
    job_set_status(job, JOB_STATUS_PENDING);
    if (err) {
        job->error = g_strdup(error_get_pretty(err));
        error_free(err);
        job_set_status(job, JOB_STATUS_ABORTING);
    }
    // The callback runs while the job is still listed and not yet concluded.
    if (job->cb) {
        job->cb(job->opaque, ret);
    }
    job_set_status(job, JOB_STATUS_CONCLUDED);
    // Without manual dismissal the record is gone on return, so no caller may touch it afterwards.
    if (!(job->flags & JOB_MANUAL_DISMISS)) {
        job_free(job);
    }
}

static void job_co_entry(void *opaque)
{
    Job *job = (Job *)opaque;
    Error *err = NULL;
    int ret = job->driver->run(job, &err);
    // Cleared first, because concluding may free the job.
    job->co = NULL;
    job_conclude(job, ret, err);
}

void job_start(Job *job)
{
    g_assert(job->status == JOB_STATUS_CREATED);
    // Set before entering: the coroutine may run to its end, and free the job, before the enter
    // call returns.
    job_set_status(job, JOB_STATUS_RUNNING);
    job->co = yavo_coroutine_create(job_co_entry, job);
    yavo_aio_coroutine_enter(yavo_get_aio_context(), job->co);
}

void job_standin_query(JobInfoList ***tail)
{
    for (Job *j = jobs; j; j = j->next) {
        JobInfo *info = g_new0(JobInfo, 1);
        info->id = g_strdup(j->id);
        info->type = j->driver->job_type;
        info->status = j->status;
        info->current_progress = (int64_t)j->progress_current;
        // The total is derived: 30 done and 70 remaining give 100.
        info->total_progress = (int64_t)(j->progress_current + j->progress_remaining);
        info->error = g_strdup(j->error);
        JobInfoList *e = g_new0(JobInfoList, 1);
        e->value = info;
        **tail = e;
        *tail = &e->next;
    }
}

// The return value only tells whether the id was found here; a refused verb also returns true,
// with the error set.
bool job_standin_apply_verb(const char *id, JobVerb verb, Error **errp)
{
    Job *j = job_find(id);
    if (!j) {
        return false;
    }
    JobStatus st = j->status;
    bool early = st == JOB_STATUS_CREATED || st == JOB_STATUS_RUNNING || st == JOB_STATUS_PAUSED ||
                 st == JOB_STATUS_READY || st == JOB_STATUS_STANDBY;
    bool ok;
    switch (verb) {
    case JOB_VERB_CANCEL:
        ok = early || st == JOB_STATUS_WAITING || st == JOB_STATUS_PENDING;
        break;
    case JOB_VERB_PAUSE:
    case JOB_VERB_RESUME:
        ok = early;
        break;
    case JOB_VERB_COMPLETE:
        ok = st == JOB_STATUS_READY || st == JOB_STATUS_STANDBY;
        break;
    case JOB_VERB_FINALIZE:
        ok = st == JOB_STATUS_PENDING;
        break;
    default:
        ok = st == JOB_STATUS_CONCLUDED;
        break;
    }
    // Tested before the status, so a job that is not paused gets this message in any state.
    if (verb == JOB_VERB_RESUME && !j->user_paused) {
        error_setg(errp, "Can't resume a job that was not paused");
        return true;
    }
    if (!ok) {
        error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", j->id,
                   yapi_enum_lookup(&JobStatus_lookup, st), yapi_enum_lookup(&JobVerb_lookup, verb));
        return true;
    }
    switch (verb) {
    case JOB_VERB_CANCEL:
        // The step cannot be interrupted; its result is dropped.
        j->cancelled = true;
        break;
    case JOB_VERB_PAUSE:
        if (j->user_paused) {
            error_setg(errp, "Job is already paused");
        }
        j->user_paused = true;
        break;
    case JOB_VERB_RESUME:
        j->user_paused = false;
        break;
    case JOB_VERB_DISMISS:
        // The job pointer is invalid from here on.
        job_free(j);
        break;
    default:
        break;
    }
    return true;
}
