// Stand-in for the shared job core until it exists: background jobs with an
// id, a driver whose run operation executes in the job's coroutine, the job
// statuses and their JOB_STATUS_CHANGE events, progress, the verbs and
// manual dismissal. To be replaced by the job core; the block layer's job
// commands list and steer these jobs through the three functions at the
// end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "yapi/yapi-types-job.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef struct Error Error;
typedef struct Job Job;

typedef struct JobDriver {
    size_t instance_size;  // at least sizeof(Job): the job record leads
    JobType job_type;
    // In the job's coroutine; 0 or negative with the error set.
    int (*run)(Job *job, Error **errp);
} JobDriver;

// Keep a concluded job until job-dismiss removes it.
#define JOB_MANUAL_DISMISS 4

struct Job {
    const JobDriver *driver;
    char *id;
    JobStatus status;
    int flags;
    uint64_t progress_current;
    uint64_t progress_remaining;
    char *error;  // the text of the failure, once concluded
    bool cancelled;
    bool user_paused;
    Coroutine *co;
    void (*cb)(void *opaque, int ret);
    void *opaque;
    Job *next;
};

// A new job in status created, or null with "Job ID '%s' already in use"
// or "Invalid job ID '%s'". TXN and CTX are unused here (no transactions;
// every job runs in the main context).
Job *job_create(const char *job_id, const JobDriver *driver, void *txn, AioContext *ctx, int flags,
                void (*cb)(void *opaque, int ret), void *opaque, Error **errp);
// Moves the job to running and enters its coroutine.
void job_start(Job *job);
void job_progress_set_remaining(Job *job, uint64_t remaining);
void job_progress_update(Job *job, uint64_t done);

// The block layer's job commands reach these jobs through the following.
bool job_standin_id_in_use(const char *id);
// Appends one JobInfo per job at *tail and advances it.
void job_standin_query(JobInfoList ***tail);
// False when no job has this id; else applies the verb (error set when the
// job's status does not allow it) and returns true.
bool job_standin_apply_verb(const char *id, JobVerb verb, Error **errp);
