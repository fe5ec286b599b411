// The job core (see job.h).
#include "block/job.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "yapi/yapi-events-job.h"

// Drives background operations as coroutines through a table of allowed status changes. job_create
// links a job into the list and a transaction, job_start enters its coroutine, and after the
// driver's run returns, job_exit carries on in the main loop, where the members of a transaction
// are finished together or aborted. job_mutex guards the list and the job state; functions ending
// in _locked expect it held, and several drop it around driver calls and wake-ups, so state read
// earlier may have changed afterwards. References keep a job allocated across those gaps. A parked
// job has busy false and is woken through job_enter_cond_locked.
struct JobTransaction {
    GSList *members;  // newest first
    // One reference per member plus one for each outside holder, so the transaction lives as long
    // as it has members.
    int refcnt;
    bool aborting;
};

static YavoMutex job_mutex = {PTHREAD_MUTEX_INITIALIZER, true};
static Job *jobs;

void job_lock(void) { yavo_mutex_lock(&job_mutex); }
void job_unlock(void) { yavo_mutex_unlock(&job_mutex); }

// Allowed status changes, [from][to].
static const bool JobSTT[JOB_STATUS__MAX][JOB_STATUS__MAX] = {
    //             U  C  R  P  Y  S  W  D  A  X  N
    /* U: */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* C: */ {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* R: */ {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* P: */ {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* Y: */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* S: */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* W: */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* D: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* A: */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* X: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* N: */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Which verb each status accepts, [verb][status].
static const bool JobVerbTable[JOB_VERB__MAX][JOB_STATUS__MAX] = {
    //                U  C  R  P  Y  S  W  D  A  X  N
    /* cancel */    {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause */     {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete */  {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    /* dismiss */   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize */  {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    /* change */    {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

// A change that JobSTT does not list ends the program, so callers must know the current status.
// Going from ABORTING to ABORTING is listed, because job_update_rc_locked can run more than once
// for a failed job; it sends no second event.
static void job_state_transition_locked(Job *job, JobStatus s1)
{
    JobStatus s0 = job->status;
    assert(s1 >= 0 && s1 < JOB_STATUS__MAX);
    assert(JobSTT[s0][s1]);
    job->status = s1;
    if (job->id && s0 != s1) {
        yapi_event_send_job_status_change(job->id, s1);
    }
}

// Only checks; the caller carries the verb out. A nonzero result means refused, with errp set:
// dismiss, for example, gets 0 for a CONCLUDED job and -EPERM in any other status.
int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp)
{
    assert(verb >= 0 && verb < JOB_VERB__MAX);
    JobStatus s0 = job->status;
    assert(s0 >= 0 && s0 < JOB_STATUS__MAX);
    if (JobVerbTable[verb][s0]) {
        return 0;
    }
    error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", job->id,
               yapi_enum_lookup(&JobStatus_lookup, s0), yapi_enum_lookup(&JobVerb_lookup, verb));
    return -EPERM;
}

JobType job_type(const Job *job) { return job->driver->type; }
const char *job_type_str(const Job *job) { return yapi_enum_lookup(&JobType_lookup, job_type(job)); }
bool job_is_internal(Job *job) { return job->id == nullptr; }

// True only for a forced cancel. After a soft one that the driver kept soft, job_cancel_requested
// is true and this is false, so the job may still end with a result of 0.
bool job_is_cancelled_locked(Job *job)
{
    assert(job->cancelled || !job->force_cancel);
    return job->force_cancel;
}

bool job_is_cancelled(Job *job)
{
    job_lock();
    bool r = job_is_cancelled_locked(job);
    job_unlock();
    return r;
}

bool job_cancel_requested(Job *job) { return job->cancelled; }

// STANDBY is what READY turns into while the job is paused, so both count.
bool job_is_ready_locked(Job *job)
{
    return job->status == JOB_STATUS_READY || job->status == JOB_STATUS_STANDBY;
}

bool job_is_ready(Job *job)
{
    job_lock();
    bool r = job_is_ready_locked(job);
    job_unlock();
    return r;
}

// Completed does not mean settled: a WAITING or PENDING job can still go to ABORTING when another
// member of its transaction fails.
bool job_is_completed_locked(Job *job)
{
    switch (job->status) {
    case JOB_STATUS_WAITING:
    case JOB_STATUS_PENDING:
    case JOB_STATUS_ABORTING:
    case JOB_STATUS_CONCLUDED:
    case JOB_STATUS_NULL:
        return true;
    default:
        assert(job->status >= 0 && job->status < JOB_STATUS__MAX);
        return false;
    }
}

bool job_is_completed(Job *job)
{
    job_lock();
    bool r = job_is_completed_locked(job);
    job_unlock();
    return r;
}

bool job_is_paused(Job *job) { return job->paused; }
bool job_user_paused_locked(Job *job) { return job->user_paused; }

// co is not cleared when the coroutine ends, so a finished job still counts as started.
static bool job_started_locked(Job *job) { return job->co != nullptr; }

Job *job_get_locked(const char *id)
{
    for (Job *j = jobs; j; j = j->next) {
        if (j->id && !strcmp(j->id, id)) {
            return j;
        }
    }
    return nullptr;
}

Job *job_next_locked(Job *job) { return job ? job->next : jobs; }

Job *job_next(Job *job)
{
    job_lock();
    Job *r = job_next_locked(job);
    job_unlock();
    return r;
}

// ---------------------------------------------------------------------------
// Transactions

JobTransaction *job_txn_new(void)
{
    JobTransaction *txn = g_new0(JobTransaction, 1);
    txn->refcnt = 1;
    return txn;
}

static void job_txn_ref_locked(JobTransaction *txn) { txn->refcnt++; }

void job_txn_unref_locked(JobTransaction *txn)
{
    if (txn && --txn->refcnt == 0) {
        assert(!txn->members);
        g_free(txn);
    }
}

void job_txn_unref(JobTransaction *txn)
{
    job_lock();
    job_txn_unref_locked(txn);
    job_unlock();
}

static void job_txn_add_job_locked(JobTransaction *txn, Job *job)
{
    assert(!job->txn);
    job->txn = txn;
    txn->members = g_slist_prepend(txn->members, job);
    job_txn_ref_locked(txn);
}

// Gives up the reference held by the membership, which may free the transaction. A caller that
// uses it afterwards needs a reference of its own.
static void job_txn_del_job_locked(Job *job)
{
    if (job->txn) {
        JobTransaction *txn = job->txn;
        txn->members = g_slist_remove(txn->members, job);
        job->txn = nullptr;
        job_txn_unref_locked(txn);
    }
}

// ---------------------------------------------------------------------------
// Life cycle

void job_ref_locked(Job *job) { job->refcnt++; }

// The last reference may go only in status NULL, with no timer armed and no transaction. The lock
// is dropped for driver->free and held again on return; the caller must not touch the job after
// giving up its reference.
void job_unref_locked(Job *job)
{
    assert(job->refcnt > 0);
    if (--job->refcnt) {
        return;
    }
    assert(job->status == JOB_STATUS_NULL);
    assert(!timer_pending(&job->sleep_timer));
    assert(!job->txn);
    if (job->driver->free) {
        job_unlock();
        job->driver->free(job);
        job_lock();
    }
    for (Job **p = &jobs; *p; p = &(*p)->next) {
        if (*p == job) {
            *p = job->next;
            break;
        }
    }
    timer_deinit(&job->sleep_timer);
    progress_destroy(&job->progress);
    error_free(job->error);
    g_free(job->id);
    g_free(job);
}

static void job_enter_cond_locked(Job *job, bool (*fn)(Job *job));

static void job_sleep_timer_cb(void *opaque)
{
    Job *job = (Job *)opaque;
    job_lock();
    job_enter_cond_locked(job, nullptr);
    job_unlock();
}

Job *job_create(const char *job_id, const JobDriverOps *driver, JobTransaction *txn,
                AioContext *ctx, int flags, void (*cb)(void *opaque, int ret), void *opaque,
                Error **errp)
{
    assert(driver->instance_size >= sizeof(Job));
    job_lock();
    if (job_id) {
        if (flags & JOB_FLAG_INTERNAL) {
            error_setg(errp, "Cannot specify job ID for internal job");
            job_unlock();
            return nullptr;
        }
        if (!id_wellformed(job_id)) {
            error_setg(errp, "Invalid job ID '%s'", job_id);
            job_unlock();
            return nullptr;
        }
        // Checked under the same hold of the lock that links the job below, so two creations
        // cannot both take one id.
        if (job_get_locked(job_id)) {
            error_setg(errp, "Job ID '%s' already in use", job_id);
            job_unlock();
            return nullptr;
        }
    } else if (!(flags & JOB_FLAG_INTERNAL)) {
        error_setg(errp, "An explicit job ID is required");
        job_unlock();
        return nullptr;
    }
    // The driver's structure begins with the Job, so the driver's size is allocated. Zeroing it
    // also leaves co null, which means not started.
    Job *job = (Job *)g_malloc0(driver->instance_size);
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->refcnt = 1;
    job->aio_context = ctx;
    job->busy = false;
    // A new job carries one pause that job_start takes back. A job_pause before the start raises
    // the count to 2, the start lowers it to 1, and the coroutine then parks at its first pause
    // point before run is called.
    job->paused = true;
    job->pause_count = 1;
    job->auto_finalize = !(flags & JOB_FLAG_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & JOB_FLAG_MANUAL_DISMISS);
    job->cb = cb;
    job->opaque = opaque;
    progress_init(&job->progress);
    notifier_list_init(&job->on_finalize_cancelled);
    notifier_list_init(&job->on_finalize_completed);
    notifier_list_init(&job->on_pending);
    notifier_list_init(&job->on_ready);
    notifier_list_init(&job->on_idle);
    job_state_transition_locked(job, JOB_STATUS_CREATED);
    timer_init_full(&job->sleep_timer, nullptr, YAVO_CLOCK_REALTIME, SCALE_NS, 0,
                    job_sleep_timer_cb, job);
    job->next = jobs;
    jobs = job;
    if (txn) {
        job_txn_add_job_locked(txn, job);
    } else {
        // A job without a given transaction gets one of its own, so completion can rely on
        // job->txn being set.
        JobTransaction *own = job_txn_new();
        job_txn_add_job_locked(own, job);
        job_txn_unref_locked(own);  // the membership keeps it
    }
    job_unlock();
    return job;
}

// Drops the reference made by job_create, so the job may be gone on return. The status table lets
// only CREATED and CONCLUDED jobs get to NULL.
static void job_do_dismiss_locked(Job *job)
{
    job->busy = false;
    job->paused = false;
    job->deferred_to_main_loop = true;
    job_txn_del_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_NULL);
    job_unref_locked(job);
}

// For a job that was not started: unlike a cancel, this calls neither the driver's abort and clean
// nor the completion callback.
void job_early_fail(Job *job)
{
    job_lock();
    assert(job->status == JOB_STATUS_CREATED);
    job_do_dismiss_locked(job);
    job_unlock();
}

void job_dismiss_locked(Job **jobptr, Error **errp)
{
    Job *job = *jobptr;
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_DISMISS, errp)) {
        return;
    }
    job_do_dismiss_locked(job);
    *jobptr = nullptr;
}

// ---------------------------------------------------------------------------
// Waking and parking

static bool job_timer_not_pending_locked(Job *job) { return !timer_pending(&job->sleep_timer); }

// The one place that wakes a parked coroutine. busy is set before the lock is dropped, so a second
// caller returns early instead of waking it twice. fn, when given, can refuse the wake-up while
// the lock is held.
static void job_enter_cond_locked(Job *job, bool (*fn)(Job *job))
{
    if (!job_started_locked(job) || job->deferred_to_main_loop || job->busy) {
        return;
    }
    if (fn && !fn(job)) {
        return;
    }
    // Any wake-up ends the sleep; a timer left armed would enter the job once more at a later
    // yield.
    timer_del(&job->sleep_timer);
    job->busy = true;
    // The coroutine takes the lock as its first step after a yield, so it must be free here.
    job_unlock();
    aio_co_wake(job->co);
    job_lock();
}

void job_enter(Job *job)
{
    job_lock();
    job_enter_cond_locked(job, nullptr);
    job_unlock();
}

// ns is an absolute time on the realtime clock, or -1 to park without a timer.
static void job_do_yield_locked(Job *job, int64_t ns)
{
    if (ns != -1) {
        timer_mod(&job->sleep_timer, ns);
    }
    job->busy = false;
    notifier_list_notify(&job->on_idle, job);
    job_unlock();
    yavo_coroutine_yield();
    job_lock();
    // The job may have been given another context while it was parked, and again while it was
    // moving, so the field is read anew under the lock until it matches the current context.
    for (AioContext *next = job->aio_context; next != yavo_get_current_aio_context();
         next = job->aio_context) {
        job_unlock();
        aio_co_reschedule_self(next);
        job_lock();
    }
    // Holds only if the wake-up came through job_enter_cond_locked, which sets busy.
    assert(job->busy);
}

static void job_pause_point_locked(Job *job)
{
    assert(job_started_locked(job));
    // A forced cancel overrides a pause, because the job has to run on to reach its end.
    if (!job->pause_count || job_is_cancelled_locked(job)) {
        return;
    }
    if (job->driver->pause) {
        job_unlock();
        job->driver->pause(job);
        job_lock();
    }
    // Tested again because the lock was dropped for driver->pause, and the pause may have been
    // lifted or the job cancelled meanwhile.
    if (job->pause_count > 0 && !job_is_cancelled_locked(job)) {
        JobStatus status = job->status;
        job_state_transition_locked(job, status == JOB_STATUS_READY ? JOB_STATUS_STANDBY
                                                                    : JOB_STATUS_PAUSED);
        job->paused = true;
        job_do_yield_locked(job, -1);
        job->paused = false;
        // Returns to the status from before the pause: RUNNING goes to PAUSED and back, READY to
        // STANDBY and back.
        job_state_transition_locked(job, status);
    }
    // Called even when the job did not park after all, so that it answers the driver->pause call
    // above.
    if (job->driver->resume) {
        job_unlock();
        job->driver->resume(job);
        job_lock();
    }
}

void job_pause_point(Job *job)
{
    job_lock();
    job_pause_point_locked(job);
    job_unlock();
}

// If a pause is pending, the pause point does the parking, without the deadline. Otherwise the job
// yields first and then honours a pause that was requested meanwhile. After a forced cancel it
// returns at once, so a driver's loop must test for that or it would spin.
static void job_park_locked(Job *job, int64_t deadline)
{
    assert(job->busy);
    if (job_is_cancelled_locked(job)) {
        return;
    }
    if (!job->pause_count) {
        job_do_yield_locked(job, deadline);
    }
    job_pause_point_locked(job);
}

void job_yield(Job *job)
{
    job_lock();
    job_park_locked(job, -1);
    job_unlock();
}

void job_sleep_ns(Job *job, int64_t ns)
{
    job_lock();
    job_park_locked(job, yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + ns);
    job_unlock();
}

void job_transition_to_ready(Job *job)
{
    job_lock();
    job_state_transition_locked(job, JOB_STATUS_READY);
    notifier_list_notify(&job->on_ready, job);
    job_unlock();
}

void job_progress_update(Job *job, uint64_t done)
{
    progress_work_done(&job->progress, done);
}

void job_progress_set_remaining(Job *job, uint64_t remaining)
{
    progress_set_remaining(&job->progress, remaining);
}

void job_progress_increase_remaining(Job *job, uint64_t delta)
{
    progress_increase_remaining(&job->progress, delta);
}

// ---------------------------------------------------------------------------
// Start and completion

static void job_exit(void *opaque);

static void job_co_entry(void *opaque)
{
    Job *job = (Job *)opaque;
    job_lock();
    assert(job->aio_context == yavo_get_current_aio_context());
    job_pause_point_locked(job);
    job_unlock();
    int ret = job->driver->run(job, &job->error);
    job_lock();
    job->ret = ret;
    // Keeps job_enter_cond_locked from waking a coroutine that is about to end. busy stays true
    // until job_exit clears it in the main loop.
    job->deferred_to_main_loop = true;
    job->busy = true;
    job_unlock();
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), job_exit, job, "job_exit");
}

void job_start(Job *job)
{
    assert(!job_started_locked(job) && job->paused && job->driver->run);
    job_lock();
    job->co = yavo_coroutine_create(job_co_entry, job);
    job->pause_count--;
    // The coroutine is entered directly below, not through job_enter_cond_locked, so busy has to
    // be set by hand; parking asserts it.
    job->busy = true;
    job->paused = false;
    job_state_transition_locked(job, JOB_STATUS_RUNNING);
    job_unlock();
    aio_co_enter(job->aio_context, job->co);
}

// Settles the result. A run that returned 0 after a forced cancel becomes -ECANCELED, and a
// failure without an error gets the text of its errno, so -5 takes strerror(5). A repeated call
// keeps the ret and error already set.
static int job_update_rc_locked(Job *job)
{
    if (!job->ret && job_is_cancelled_locked(job)) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        if (!job->error) {
            error_setg(&job->error, "%s", strerror(-job->ret));
        }
        job_state_transition_locked(job, JOB_STATUS_ABORTING);
    }
    return job->ret;
}

// Ends one member: commit or abort, then clean, then the callback, all without the lock.
// Afterwards the job leaves its transaction and may be dismissed, so a caller that goes on using
// either one needs its own reference.
static void job_finalize_single_locked(Job *job)
{
    assert(job_is_completed_locked(job));
    int ret = job_update_rc_locked(job);
    job_unlock();
    if (!ret) {
        if (job->driver->commit) {
            job->driver->commit(job);
        }
    } else if (job->driver->abort) {
        job->driver->abort(job);
    }
    if (job->driver->clean) {
        job->driver->clean(job);
    }
    if (job->cb) {
        job->cb(job->opaque, ret);
    }
    job_lock();
    if (job_started_locked(job)) {
        notifier_list_notify(job_is_cancelled_locked(job) ? &job->on_finalize_cancelled
                                                          : &job->on_finalize_completed,
                             job);
    }
    job_txn_del_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_CONCLUDED);
    // A job that was not started is dismissed even if it was created with manual dismissal.
    if (job->auto_dismiss || !job_started_locked(job)) {
        job_do_dismiss_locked(job);
    }
}

// Only records the cancel; waking the job is left to the caller. The driver's cancel method
// decides whether it is forced, and without such a method it always is.
static void job_cancel_async_locked(Job *job, bool force)
{
    if (job->driver->cancel) {
        job_unlock();
        force = job->driver->cancel(job, force);
        job_lock();
    } else {
        force = true;
    }
    if (job->user_paused) {
        if (job->driver->user_resume) {
            job_unlock();
            job->driver->user_resume(job);
            job_lock();
        }
        job->user_paused = false;
        assert(job->pause_count > 0);
        job->pause_count--;
    }
    // A soft cancel that comes after run has returned is dropped, while a forced one still turns a
    // result of 0 into -ECANCELED.
    if (force || !job->deferred_to_main_loop) {
        job->cancelled = true;
        job->force_cancel |= force;
    }
}

static void job_completed_txn_abort_locked(Job *job)
{
    JobTransaction *txn = job->txn;
    // Waiting for other members below lets them complete, and a failing one comes back here. The
    // outer call finalizes it, so the inner one returns.
    if (txn->aborting) {
        return;
    }
    txn->aborting = true;
    job_txn_ref_locked(txn);
    job_ref_locked(job);
    GSList *others = g_slist_copy(txn->members);
    for (GSList *l = others; l; l = l->next) {
        Job *other = (Job *)l->data;
        if (other != job) {
            job_cancel_async_locked(other, true);
        }
    }
    g_slist_free(others);
    // Takes the head each time because finalizing a member removes it from the list, and the list
    // may also change while the lock is dropped.
    while (txn->members) {
        Job *other = (Job *)txn->members->data;
        job_ref_locked(other);
        // This member has not completed yet. It must already carry a cancel request, or the wait
        // could last as long as its whole work.
        if (!job_is_completed_locked(other)) {
            assert(job_cancel_requested(other));
            job_finish_sync_locked(other, nullptr, nullptr);
        }
        if (other->txn == txn) {
            job_finalize_single_locked(other);
        }
        job_unref_locked(other);
    }
    job_unref_locked(job);
    job_txn_unref_locked(txn);
}

// Works in two passes, so that no commit starts before each prepare has succeeded. With three
// members, if the second prepare returns -5, the third is not prepared, rc is -5 and the
// transaction takes the abort path.
static void job_do_finalize_locked(Job *job)
{
    assert(job && job->txn);
    JobTransaction *txn = job->txn;
    job_ref_locked(job);
    int rc = 0;
    GSList *members = g_slist_copy(txn->members);
    for (GSList *l = members; l; l = l->next) {
        Job *m = (Job *)l->data;
        if (!m->ret && m->driver->prepare) {
            job_unlock();
            int r = m->driver->prepare(m);
            job_lock();
            m->ret = r;
            job_update_rc_locked(m);
        }
        if (m->ret) {
            rc = m->ret;
            break;
        }
    }
    g_slist_free(members);
    if (rc) {
        job_completed_txn_abort_locked(job);
    } else {
        // A copy, because each finalized member removes itself from the list and the last one may
        // free txn.
        members = g_slist_copy(txn->members);
        for (GSList *l = members; l; l = l->next) {
            job_finalize_single_locked((Job *)l->data);
        }
        g_slist_free(members);
    }
    job_unref_locked(job);
}

static void job_completed_txn_success_locked(Job *job)
{
    JobTransaction *txn = job->txn;
    job_state_transition_locked(job, JOB_STATUS_WAITING);
    for (GSList *l = txn->members; l; l = l->next) {
        Job *m = (Job *)l->data;
        if (!job_is_completed_locked(m)) {
            // Another member is still at work. This job stays in WAITING, and the last member to
            // finish takes the transaction further.
            return;
        }
        assert(m->ret == 0);
    }
    // One member with manual finalization holds back the whole transaction: all stay PENDING until
    // job_finalize_locked is called for one of them.
    bool all_auto = true;
    for (GSList *l = txn->members; l; l = l->next) {
        Job *m = (Job *)l->data;
        job_state_transition_locked(m, JOB_STATUS_PENDING);
        if (!m->auto_finalize) {
            notifier_list_notify(&m->on_pending, m);
            all_auto = false;
        }
    }
    if (all_auto) {
        job_do_finalize_locked(job);
    }
}

static void job_completed_locked(Job *job)
{
    assert(job && job->txn && !job_is_completed_locked(job));
    if (job_update_rc_locked(job)) {
        job_completed_txn_abort_locked(job);
    } else {
        job_completed_txn_success_locked(job);
    }
}

static void job_exit(void *opaque)
{
    Job *job = (Job *)opaque;
    job_lock();
    // Completion may dismiss the job, so a reference is held until the end.
    job_ref_locked(job);
    // The completion drains nodes; a job still looking busy would make
    // those drains wait for it forever.
    job->busy = false;
    notifier_list_notify(&job->on_idle, job);
    job_completed_locked(job);
    job_unref_locked(job);
    job_unlock();
}

// ---------------------------------------------------------------------------
// Verbs

void job_pause_locked(Job *job)
{
    job->pause_count++;
    // Wakes a sleeping job so that it gets to its pause point now and not when its timer fires.
    // Pauses nest: each one needs its own resume.
    if (!job->paused) {
        job_enter_cond_locked(job, nullptr);
    }
}

void job_pause(Job *job)
{
    job_lock();
    job_pause_locked(job);
    job_unlock();
}

void job_resume_locked(Job *job)
{
    assert(job->pause_count > 0);
    job->pause_count--;
    if (job->pause_count) {
        return;
    }
    // Lifting a pause must not cut a sleep short, so a job whose timer is still armed is left
    // alone.
    job_enter_cond_locked(job, job_timer_not_pending_locked);
}

void job_resume(Job *job)
{
    job_lock();
    job_resume_locked(job);
    job_unlock();
}

void job_user_pause_locked(Job *job, Error **errp)
{
    if (job_apply_verb_locked(job, JOB_VERB_PAUSE, errp)) {
        return;
    }
    // The user holds at most one pause, marked by user_paused; other pauses only raise
    // pause_count. A user's resume therefore cannot take back a pause that someone else made.
    if (job->user_paused) {
        error_setg(errp, "Job is already paused");
        return;
    }
    job->user_paused = true;
    job_pause_locked(job);
}

void job_user_resume_locked(Job *job, Error **errp)
{
    if (!job->user_paused || job->pause_count <= 0) {
        error_setg(errp, "Can't resume a job that was not paused");
        return;
    }
    if (job_apply_verb_locked(job, JOB_VERB_RESUME, errp)) {
        return;
    }
    if (job->driver->user_resume) {
        job_unlock();
        job->driver->user_resume(job);
        job_lock();
    }
    job->user_paused = false;
    job_resume_locked(job);
}

// What happens depends on how far the job is. A concluded one is just dismissed, one not started
// completes right here as no coroutine will do it, and one whose run has returned has its
// transaction aborted if the cancel was forced. A running job is only woken and ends by itself
// later.
void job_cancel_locked(Job *job, bool force)
{
    if (job->status == JOB_STATUS_CONCLUDED) {
        job_do_dismiss_locked(job);
        return;
    }
    job_cancel_async_locked(job, force);
    if (!job_started_locked(job)) {
        job_completed_locked(job);
    } else if (job->deferred_to_main_loop) {
        if (job_is_cancelled_locked(job)) {
            job_completed_txn_abort_locked(job);
        }
    } else {
        job_enter_cond_locked(job, nullptr);
    }
}

void job_user_cancel_locked(Job *job, bool force, Error **errp)
{
    if (job_apply_verb_locked(job, JOB_VERB_CANCEL, errp)) {
        return;
    }
    job_cancel_locked(job, force);
}

void job_complete_locked(Job *job, Error **errp)
{
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_COMPLETE, errp)) {
        return;
    }
    if (job_cancel_requested(job) || !job->driver->complete) {
        error_setg(errp, "The active block job '%s' cannot be completed", job->id);
        return;
    }
    job_unlock();
    job->driver->complete(job, errp);
    job_lock();
}

void job_finalize_locked(Job *job, Error **errp)
{
    assert(job && job->id);
    if (job_apply_verb_locked(job, JOB_VERB_FINALIZE, errp)) {
        return;
    }
    job_do_finalize_locked(job);
}

// Waits until the job counts as completed and returns its result, or -ECANCELED if a forced cancel
// met a result of 0. If finish reports an error, it returns -EBUSY without waiting.
int job_finish_sync_locked(Job *job, void (*finish)(Job *, Error **), Error **errp)
{
    job_ref_locked(job);
    if (finish) {
        Error *local_err = nullptr;
        finish(job, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            job_unref_locked(job);
            return -EBUSY;
        }
    }
    job_unlock();
    // The condition enters the job each time it is evaluated, so a job that parks again is kept
    // moving. The lock must be free, since both calls take it.
    AIO_WAIT_WHILE_POLL(job->aio_context, (job_enter(job), !job_is_completed(job)));
    job_lock();
    int ret = (job_is_cancelled_locked(job) && job->ret == 0) ? -ECANCELED : job->ret;
    job_unref_locked(job);
    return ret;
}

static void job_force_cancel_err_locked(Job *job, Error **) { job_cancel_locked(job, true); }
static void job_cancel_err_locked(Job *job, Error **) { job_cancel_locked(job, false); }

int job_cancel_sync_locked(Job *job, bool force)
{
    return job_finish_sync_locked(job, force ? job_force_cancel_err_locked : job_cancel_err_locked,
                                  nullptr);
}

int job_cancel_sync(Job *job, bool force)
{
    job_lock();
    int r = job_cancel_sync_locked(job, force);
    job_unlock();
    return r;
}

int job_complete_sync_locked(Job *job, Error **errp)
{
    return job_finish_sync_locked(job, job_complete_locked, errp);
}

void job_cancel_sync_all(void)
{
    job_lock();
    // Starts from the head each time because a cancel can free the job and other members of its
    // transaction. A job with manual dismissal takes two turns: the first brings it to CONCLUDED,
    // the second finds it there and dismisses it.
    while (jobs) {
        job_cancel_sync_locked(jobs, true);
    }
    job_unlock();
}

void job_set_aio_context(Job *job, AioContext *ctx)
{
    job_lock();
    // The job must not be running in the old context. A parked coroutine picks up the new one when
    // it wakes in job_do_yield_locked.
    assert(job->paused || job_is_completed_locked(job));
    job->aio_context = ctx;
    job_unlock();
}
