// Background jobs: the job record, its status machine, the user verbs,
// transactions of jobs that succeed or fail together, pausing, sleeping,
// cancellation, finalisation and dismissal. Image creation, amendment and
// the machine snapshot commands run as jobs; "query-jobs" and the "job-*"
// commands reach every job through this file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "block/progress-meter.h"
#include "util/notify.h"
#include "util/timer.h"
#include "yapi/yapi-types-job.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef struct Error Error;
typedef struct Job Job;
typedef struct JobTransaction JobTransaction;

// Creation flags.
#define JOB_FLAG_INTERNAL 1        // no id, invisible to users
#define JOB_FLAG_MANUAL_FINALIZE 2 // wait in "pending" for job-finalize
#define JOB_FLAG_MANUAL_DISMISS 4  // wait in "concluded" for job-dismiss
#define JOB_DEFAULT 0

// One job kind. Every operation but run is optional and called without
// the job lock.
typedef struct JobDriverOps {
    size_t instance_size;  // at least sizeof(Job): the job record leads
    JobType type;
    int (*run)(Job *job, Error **errp);  // in the job's coroutine
    void (*pause)(Job *job);
    void (*resume)(Job *job);
    void (*user_resume)(Job *job);
    void (*complete)(Job *job, Error **errp);
    int (*prepare)(Job *job);
    void (*commit)(Job *job);
    void (*abort)(Job *job);
    void (*clean)(Job *job);
    bool (*cancel)(Job *job, bool force);
    void (*free)(Job *job);
} JobDriverOps;

struct Job {
    char *id;
    const JobDriverOps *driver;
    Coroutine *co;
    bool auto_finalize;
    bool auto_dismiss;
    void (*cb)(void *opaque, int ret);
    void *opaque;
    ProgressMeter progress;  // work done and total work, as the job reports it
    AioContext *aio_context;
    int refcnt;
    JobStatus status;
    YAVOTimer sleep_timer;
    int pause_count;
    bool busy;
    bool paused;
    bool user_paused;
    bool cancelled;
    bool force_cancel;
    bool deferred_to_main_loop;
    int ret;
    Error *error;  // the reason of a failure
    NotifierList on_finalize_cancelled;
    NotifierList on_finalize_completed;
    NotifierList on_pending;
    NotifierList on_ready;
    NotifierList on_idle;
    Job *next;  // in the list of all jobs, newest first
    JobTransaction *txn;
};

void job_lock(void);
void job_unlock(void);

Job *job_get_locked(const char *id);
Job *job_next_locked(Job *job);
Job *job_next(Job *job);
JobType job_type(const Job *job);
const char *job_type_str(const Job *job);
bool job_is_internal(Job *job);
bool job_is_cancelled_locked(Job *job);
bool job_is_cancelled(Job *job);
bool job_cancel_requested(Job *job);
bool job_is_ready_locked(Job *job);
bool job_is_ready(Job *job);
bool job_is_completed_locked(Job *job);
bool job_is_completed(Job *job);
bool job_is_paused(Job *job);
bool job_user_paused_locked(Job *job);
void job_ref_locked(Job *job);
void job_unref_locked(Job *job);

JobTransaction *job_txn_new(void);
void job_txn_unref_locked(JobTransaction *txn);
void job_txn_unref(JobTransaction *txn);

// A new job in status "created", or null with the error set.
Job *job_create(const char *job_id, const JobDriverOps *driver, JobTransaction *txn,
                AioContext *ctx, int flags, void (*cb)(void *opaque, int ret), void *opaque,
                Error **errp);
void job_start(Job *job);
// Dismisses a job that was created but never started.
void job_early_fail(Job *job);

// In the job's coroutine.
void job_pause_point(Job *job);
void job_yield(Job *job);
void job_sleep_ns(Job *job, int64_t ns);
void job_transition_to_ready(Job *job);
void job_progress_update(Job *job, uint64_t done);
void job_progress_set_remaining(Job *job, uint64_t remaining);
void job_progress_increase_remaining(Job *job, uint64_t delta);

void job_enter(Job *job);

int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp);
void job_pause_locked(Job *job);
void job_pause(Job *job);
void job_resume_locked(Job *job);
void job_resume(Job *job);
void job_user_pause_locked(Job *job, Error **errp);
void job_user_resume_locked(Job *job, Error **errp);
void job_user_cancel_locked(Job *job, bool force, Error **errp);
void job_cancel_locked(Job *job, bool force);
void job_complete_locked(Job *job, Error **errp);
void job_finalize_locked(Job *job, Error **errp);
void job_dismiss_locked(Job **jobptr, Error **errp);
int job_finish_sync_locked(Job *job, void (*finish)(Job *, Error **), Error **errp);
int job_cancel_sync_locked(Job *job, bool force);
int job_cancel_sync(Job *job, bool force);
int job_complete_sync_locked(Job *job, Error **errp);
void job_cancel_sync_all(void);
void job_set_aio_context(Job *job, AioContext *ctx);
