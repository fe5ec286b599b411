// The job core driven as the job commands drive it: statuses and their
// events, verbs per status, pauses, cancellation, transactions.
#include <errno.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/job.h"
#include "schema/ymp-support.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-emit-events.h"
#include "yobject/yobject.h"

namespace {

// A job that parks until the test lets it go, then returns `result`.
struct TestJob {
    // Must stay the first member: the driver and the tests cast between Job and TestJob in both
    // directions, and instance_size asks for room for the whole TestJob behind the job record.
    Job common;
    int result;
    // Setting this wakes nobody. The coroutine sees it only when something else enters the job, as
    // release() or a resume does.
    bool go;
    bool ran;
    int cb_ret;
    bool cb_called;
    int user_resumes;
};

// Returns `result` even when cancellation ended the loop, so a cancelled job with result 0 still
// returns 0 here; the -ECANCELED that the callback then sees comes from the job core.
int test_job_run(Job *job, Error **)
{
    TestJob *t = (TestJob *)job;
    t->ran = true;
    // The condition is tested again after each wakeup, because a job can also be entered for
    // reasons other than release(). If `go` is already set at the first test, the job never
    // yields.
    while (!t->go && !job_is_cancelled(job)) {
        job_yield(job);
    }
    return t->result;
}

void test_job_user_resume(Job *job) { ((TestJob *)job)->user_resumes++; }

// Soft cancels stay soft.
bool test_job_cancel(Job *, bool force) { return force; }

const JobDriverOps test_job_driver = {
    .instance_size = sizeof(TestJob),
    .type = JOB_TYPE_CREATE,
    .run = test_job_run,
    .user_resume = test_job_user_resume,
    .cancel = test_job_cancel,
};

void completion_cb(void *opaque, int ret)
{
    TestJob *t = (TestJob *)opaque;
    t->cb_called = true;
    t->cb_ret = ret;
}

// Points at the running fixture's map from SetUp to TearDown and is null otherwise. capture() uses
// it unchecked, so the sink may be installed only while it is set.
std::map<std::string, std::vector<std::string>> *events;

// Files each status change under its job's id in order of arrival, so jobs of one transaction can
// be checked separately. Other events are dropped.
void capture(YapiEventId id, YDict *ymp, void *)
{
    if (id != YAPI_EVENT_JOB_STATUS_CHANGE) {
        return;
    }
    YDict *data = ydict_get_ydict(ymp, "data");
    (*events)[ydict_get_str(data, "id")].push_back(ydict_get_str(data, "status"));
}

class JobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        events = &events_;
        yapi_event_set_sink(capture, nullptr);
    }
    void TearDown() override
    {
        // Jobs left over from the test are cancelled while the sink and the map are still in
        // place, since their last status changes pass through capture(). The sink goes next, and
        // the map pointer last.
        job_cancel_sync_all();
        yapi_event_set_sink(nullptr, nullptr);
        events = nullptr;
    }

    // Manual dismissal is the default so that a finished job stays in "concluded", where its
    // status can be queried and the TestJob fields can still be read.
    TestJob *create(const char *id, int flags = JOB_FLAG_MANUAL_DISMISS, JobTransaction *txn = nullptr,
                    int result = 0)
    {
        Job *job = job_create(id, &test_job_driver, txn, yavo_get_aio_context(), flags, completion_cb,
                              nullptr, &error_abort);
        TestJob *t = (TestJob *)job;
        t->result = result;
        // The TestJob's address is known only once job_create has returned, so the callback
        // argument is filled in here. This has to happen before job_start, as completion_cb writes
        // through it.
        job->opaque = t;
        return t;
    }
    static void release(TestJob *t)
    {
        // Set before the job is entered, so that the woken loop finds it true instead of yielding
        // again.
        t->go = true;
        job_enter(&t->common);
    }
    static void settle() { test_drain(yavo_get_aio_context()); }
    // Runs a user command by job id and returns its error message, or an empty string if it raised
    // no error.
    static std::string verb(void (*f)(const char *, Error **), const char *id)
    {
        Error *err = nullptr;
        f(id, &err);
        std::string m = err ? error_get_pretty(err) : "";
        error_free(err);
        return m;
    }
    static JobStatus status(const char *id)
    {
        // Also the answer when no listed job has this id, so a dismissed job reads as "null"
        // rather than failing the test.
        JobStatus st = JOB_STATUS_NULL;
        JobInfoList *list = ymp_query_jobs(&error_abort);
        for (JobInfoList *l = list; l; l = l->next) {
            if (!strcmp(l->value->id, id)) {
                st = l->value->status;
            }
        }
        yapi_free_JobInfoList(list);
        return st;
    }

    std::map<std::string, std::vector<std::string>> events_;
};

using Seq = std::vector<std::string>;

TEST_F(JobTest, CreationChecksTheId)
{
    struct {
        const char *id;
        int flags;
        const char *msg;
    } cases[] = {
        {"1bad", 0, "Invalid job ID '1bad'"},
        {"a b", 0, "Invalid job ID 'a b'"},
        {"j", JOB_FLAG_INTERNAL, "Cannot specify job ID for internal job"},
        {nullptr, 0, "An explicit job ID is required"},
    };
    for (auto &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(job_create(c.id, &test_job_driver, nullptr, yavo_get_aio_context(), c.flags, nullptr,
                             nullptr, &err),
                  nullptr);
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }
    TestJob *t = create("j1");
    Error *err = nullptr;
    EXPECT_EQ(job_create("j1", &test_job_driver, nullptr, yavo_get_aio_context(), 0, nullptr, nullptr, &err),
              nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Job ID 'j1' already in use");
    error_free(err);
    // The job was never started, so it goes from "created" straight to "null". The event list also
    // shows that the refused duplicate emitted nothing under the same id.
    job_early_fail(&t->common);
    EXPECT_EQ(events_["j1"], (Seq{"created", "null"}));
}

TEST_F(JobTest, SuccessRunsThroughTheStatusesAndWaitsForDismissal)
{
    TestJob *t = create("j1");
    job_start(&t->common);
    settle();
    EXPECT_EQ(status("j1"), JOB_STATUS_RUNNING);
    EXPECT_EQ(verb(ymp_job_dismiss, "j1"), "Job 'j1' in state 'running' cannot accept command verb 'dismiss'");
    EXPECT_EQ(verb(ymp_job_finalize, "j1"), "Job 'j1' in state 'running' cannot accept command verb 'finalize'");
    // The test job never calls job_transition_to_ready, so it stays in "running", where "complete"
    // is refused.
    EXPECT_EQ(verb(ymp_job_complete, "j1"), "Job 'j1' in state 'running' cannot accept command verb 'complete'");
    release(t);
    settle();
    EXPECT_TRUE(t->cb_called);
    EXPECT_EQ(t->cb_ret, 0);
    EXPECT_EQ(status("j1"), JOB_STATUS_CONCLUDED);
    EXPECT_EQ(verb(ymp_job_dismiss, "j1"), "");
    // Without JOB_FLAG_MANUAL_FINALIZE the job still passes through "waiting" and "pending", but
    // does not stop there.
    EXPECT_EQ(events_["j1"], (Seq{"created", "running", "waiting", "pending", "concluded", "null"}));
    EXPECT_EQ(verb(ymp_job_dismiss, "j1"), "Job not found");
}

TEST_F(JobTest, UserPauseParksTheJobAndResumeLetsItGo)
{
    TestJob *t = create("j1");
    job_start(&t->common);
    settle();
    EXPECT_EQ(verb(ymp_job_resume, "j1"), "Can't resume a job that was not paused");
    EXPECT_EQ(verb(ymp_job_pause, "j1"), "");
    settle();
    EXPECT_EQ(status("j1"), JOB_STATUS_PAUSED);
    EXPECT_EQ(verb(ymp_job_pause, "j1"), "Job is already paused");
    // A drained section's pause is not the user's.
    job_pause(&t->common);
    // Two pauses are held now, the user's and the one from job_pause. This lifts only the first,
    // so the job stays parked and a second job-resume is refused although the status is still
    // "paused".
    EXPECT_EQ(verb(ymp_job_resume, "j1"), "");
    EXPECT_EQ(t->user_resumes, 1);
    settle();
    EXPECT_EQ(status("j1"), JOB_STATUS_PAUSED);
    EXPECT_EQ(verb(ymp_job_resume, "j1"), "Can't resume a job that was not paused");
    // No release() is needed: the resume below wakes the coroutine, which then finds `go` set.
    t->go = true;
    job_resume(&t->common);
    settle();
    EXPECT_EQ(status("j1"), JOB_STATUS_CONCLUDED);
    EXPECT_EQ(events_["j1"], (Seq{"created", "running", "paused", "running", "waiting", "pending", "concluded"}));
}

TEST_F(JobTest, JobPausedBeforeItsStartRunsNothing)
{
    TestJob *t = create("j1");
    // Taken before the start, this pause holds the job ahead of its run function, which is why
    // `ran` stays false until the resume.
    job_pause(&t->common);
    job_start(&t->common);
    settle();
    EXPECT_FALSE(t->ran);
    EXPECT_EQ(status("j1"), JOB_STATUS_PAUSED);
    t->go = true;
    job_resume(&t->common);
    settle();
    EXPECT_TRUE(t->ran);
    EXPECT_EQ(status("j1"), JOB_STATUS_CONCLUDED);
}

TEST_F(JobTest, CancelEndsWithEcanceledAndDismissesConcludedJobs)
{
    TestJob *t = create("j1");
    job_start(&t->common);
    settle();
    EXPECT_EQ(verb(ymp_job_pause, "j1"), "");
    settle();
    // Cancelling a user-paused job undoes the pause first.
    EXPECT_EQ(verb(ymp_job_cancel, "j1"), "");
    EXPECT_EQ(t->user_resumes, 1);
    settle();
    // The run function returned 0, but a forced cancellation overrides that result.
    EXPECT_EQ(t->cb_ret, -ECANCELED);
    JobInfoList *list = ymp_query_jobs(&error_abort);
    ASSERT_TRUE(list);
    EXPECT_STREQ(list->value->error, strerror(ECANCELED));
    yapi_free_JobInfoList(list);
    EXPECT_EQ(events_["j1"], (Seq{"created", "running", "paused", "running", "aborting", "concluded"}));
    EXPECT_EQ(verb(ymp_job_cancel, "j1"), "Job 'j1' in state 'concluded' cannot accept command verb 'cancel'");
    // The internal cancel dismisses a concluded job even with manual dismissal.
    job_lock();
    // Lookup and cancel share one locked section, so the job cannot go away between them.
    job_cancel_locked(job_get_locked("j1"), true);
    job_unlock();
    EXPECT_EQ(events_["j1"].back(), "null");
}

TEST_F(JobTest, OneFailingMemberCancelsTheTransaction)
{
    JobTransaction *txn = job_txn_new();
    TestJob *a = create("a", JOB_FLAG_MANUAL_DISMISS, txn);
    TestJob *b = create("b", JOB_FLAG_MANUAL_DISMISS, txn, -EIO);
    TestJob *c = create("c", JOB_FLAG_MANUAL_DISMISS, txn);
    // The test's own reference is dropped only after the last create() that is passed the
    // transaction; from here on its jobs keep it alive.
    job_txn_unref(txn);
    for (TestJob *t : {a, b, c}) {
        job_start(&t->common);
    }
    settle();
    // query-jobs lists the newest first.
    JobInfoList *list = ymp_query_jobs(&error_abort);
    std::vector<std::string> ids;
    for (JobInfoList *l = list; l; l = l->next) {
        ids.push_back(l->value->id);
    }
    yapi_free_JobInfoList(list);
    EXPECT_EQ(ids, (Seq{"c", "b", "a"}));
    // Only b is let go. It fails with -EIO, and a and c, whose `go` stays false, leave their loops
    // through cancellation. Each thus reports -ECANCELED while b keeps its own error.
    release(b);
    settle();
    EXPECT_EQ(a->cb_ret, -ECANCELED);
    EXPECT_EQ(b->cb_ret, -EIO);
    EXPECT_EQ(c->cb_ret, -ECANCELED);
    for (const char *id : {"a", "b", "c"}) {
        EXPECT_EQ(status(id), JOB_STATUS_CONCLUDED) << id;
        EXPECT_EQ(events_[id].back(), "concluded") << id;
    }
}

TEST_F(JobTest, ManualFinalizationHoldsTheWholeTransactionPending)
{
    JobTransaction *txn = job_txn_new();
    TestJob *a = create("a", JOB_FLAG_MANUAL_DISMISS | JOB_FLAG_MANUAL_FINALIZE, txn);
    TestJob *b = create("b", JOB_FLAG_MANUAL_DISMISS, txn);
    job_txn_unref(txn);
    job_start(&a->common);
    job_start(&b->common);
    settle();
    release(a);
    settle();
    // Job a has returned, but it cannot move past "waiting" while b is still running.
    EXPECT_EQ(status("a"), JOB_STATUS_WAITING);
    release(b);
    settle();
    EXPECT_EQ(status("a"), JOB_STATUS_PENDING);
    EXPECT_EQ(status("b"), JOB_STATUS_PENDING);
    EXPECT_FALSE(a->cb_called);
    // Job b lacks the manual flag, yet a's flag held it in "pending" too. Finalizing either member
    // finalizes both, and the statuses are checked without draining the loop in between.
    EXPECT_EQ(verb(ymp_job_finalize, "b"), "");
    EXPECT_EQ(status("a"), JOB_STATUS_CONCLUDED);
    EXPECT_EQ(status("b"), JOB_STATUS_CONCLUDED);
    EXPECT_EQ(a->cb_ret, 0);
}

TEST_F(JobTest, SoftCancelAfterTheRunIsIgnoredAndAutoDismissFrees)
{
    // Leaves out manual dismissal, so finalizing also frees the job and `t` must not be touched
    // after that.
    TestJob *t = create("j1", JOB_FLAG_MANUAL_FINALIZE);
    job_start(&t->common);
    settle();
    release(t);
    settle();
    EXPECT_EQ(status("j1"), JOB_STATUS_PENDING);
    job_lock();
    // The run has already returned 0 and the cancel is not forced, so the job later goes to
    // "concluded" without "aborting".
    job_cancel_locked(job_get_locked("j1"), false);
    job_unlock();
    EXPECT_EQ(verb(ymp_job_finalize, "j1"), "");
    // Finalised with its own result and dismissed automatically.
    EXPECT_EQ(events_["j1"], (Seq{"created", "running", "waiting", "pending", "concluded", "null"}));
    EXPECT_EQ(verb(ymp_job_cancel, "j1"), "Job not found");
}

}  // namespace
