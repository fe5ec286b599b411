// Block jobs: the rate limiter, creation on a node, the speed verb, the
// error policy with its I/O status and events, queries and the block-job
// commands.
#include <errno.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/blockjob.h"
#include "schema/ymp-support.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-emit-events.h"
#include "yobject/yobject.h"

namespace {

// Each step's delay is the time left until the current slice ends, counted from the step's own
// clock reading. At 1000 bytes/s the slice opens at 1 ms and ends at 101 ms. 50 and 49 bytes leave
// room, and the 100th byte at 20 ms uses up the quota, so the wait is 101 - 20 = 81 ms. Another
// 100 bytes at 30 ms stretch the end to 201 ms, giving 171 ms.
TEST(RateLimiterTest, SlicesAllowTheirQuotaThenDelay)
{
    const int64_t MS = 1000000;
    struct Step {
        int64_t now;
        uint64_t bytes;
        int64_t delay;
    };
    struct Case {
        uint64_t speed;
        std::vector<Step> steps;
    } cases[] = {
        // Unlimited: never a delay.
        {0, {{0, 1 << 30, 0}, {MS, 1 << 30, 0}}},
        // 1000 bytes/s in 100 ms slices: 100 bytes per slice; past the
        // quota the slice stretches in proportion.
        {1000, {{MS, 50, 0}, {10 * MS, 49, 0}, {20 * MS, 1, 81 * MS}, {30 * MS, 100, 171 * MS}}},
        // A new slice starts once the old one has ended (the first one
        // at the first call after time 0).
        {1000, {{MS, 100, 100 * MS}, {200 * MS, 10, 0}}},
        // A quota below one byte is one byte.
        {1, {{MS, 0, 0}, {MS, 1, 100 * MS}}},
    };
    // The steps of one case share a limiter, so their order matters; each case starts with a fresh
    // one so that no dispatched bytes carry over.
    for (const Case &c : cases) {
        RateLimiter rl;
        ratelimit_init(&rl);
        ratelimit_set_speed(&rl, c.speed, 100 * MS);
        for (const Step &s : c.steps) {
            EXPECT_EQ(ratelimit_calculate_delay_at(&rl, s.bytes, s.now), s.delay)
                << "speed " << c.speed << " at " << s.now;
        }
        ratelimit_destroy(&rl);
    }
}

// Points at the running fixture's vector, because the event sink is a plain function without
// access to the fixture.
std::vector<std::string> *events;

// Keeps BLOCK_JOB_ERROR alone and flattens it to "operation action", such as "read report", the
// form the error policy table compares against.
void capture(YapiEventId id, YDict *ymp, void *)
{
    if (id == YAPI_EVENT_BLOCK_JOB_ERROR) {
        YDict *data = ydict_get_ydict(ymp, "data");
        events->push_back(std::string(ydict_get_str(data, "operation")) + " " + ydict_get_str(data, "action"));
    }
}

struct TestBlockJob {
    BlockJob common;
};

int test_run(Job *, Error **)
{
    return 0;
}

// The change callback stays null, which is why block-job-change on such a job is expected to be
// refused.
const BlockJobDriver test_driver = {
    .job_driver =
        {
            .instance_size = sizeof(TestBlockJob),
            .type = JOB_TYPE_STREAM,
            .run = test_run,
            .user_resume = block_job_user_resume,
            .free = block_job_free,
        },
};

// A job that sleeps off its rate limit until told to stop.
struct LoopJob {
    // Must stay the first member: loop_run and the drain test cast between the job pointer and
    // LoopJob, and instance_size covers the whole struct.
    BlockJob common;
    bool stop;
    // Counts passes of the loop, so a test can tell a running job from a parked one.
    int rounds;
};

int loop_run(Job *job, Error **)
{
    LoopJob *l = (LoopJob *)job;
    while (!l->stop && !job_is_cancelled(job)) {
        l->rounds++;
        // The loop gives up control here, which lets the main loop run and a pause take hold. The
        // drain test creates the job with speed 0, so no byte quota holds it back.
        block_job_ratelimit_sleep(&l->common);
    }
    return 0;
}

const BlockJobDriver loop_driver = {
    .job_driver =
        {
            .instance_size = sizeof(LoopJob),
            .type = JOB_TYPE_COMMIT,
            .run = loop_run,
            .user_resume = block_job_user_resume,
            .free = block_job_free,
        },
};

class BlockJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        events = &events_;
        yapi_event_set_sink(capture, nullptr);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "null-co");
        ydict_put_str(o, "node-name", "bjnode");
        bs_ = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }
    void TearDown() override
    {
        // Jobs hold links to the node, so they are ended before its reference is dropped. This
        // also finishes a loop job that was told to stop but not waited for.
        job_cancel_sync_all();
        bdrv_unref(bs_);
        // The sink goes before the pointer is cleared, since capture uses events without a null
        // check.
        yapi_event_set_sink(nullptr, nullptr);
        events = nullptr;
    }
    // Asks for no permissions and shares all of them, with speed 0 for no limit. With the default
    // errp an unexpected failure aborts; a test that expects one passes its own pointer.
    BlockJob *create(const char *id, Error **errp = &error_abort)
    {
        return block_job_create(id, &test_driver, nullptr, bs_, 0, BLK_PERM_ALL, 0, JOB_DEFAULT, nullptr, nullptr,
                                errp);
    }
    BlockDriverState *bs_ = nullptr;
    std::vector<std::string> events_;
};

TEST_F(BlockJobTest, CreationNeedsAnIdAndBlocksTheNode)
{
    Error *err = nullptr;
    EXPECT_EQ(create(nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
    BlockJob *job = create("bj0");
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(block_job_has_bdrv(job, bs_));
    EXPECT_EQ(block_job_get("bj0"), job);
    Error *busy = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(bs_, BLOCK_OP_TYPE_RESIZE, &busy));
    // The text after the node name is the job's blocker, which ends in the type name taken from
    // test_driver.
    EXPECT_STREQ(error_get_pretty(busy), "Node 'bjnode' is busy: block device is in use by block job: stream");
    error_free(busy);
    // Ends the job without starting it. The pointer must not be used afterwards, so the checks
    // below go through the id and the node.
    job_early_fail(&job->job);
    EXPECT_EQ(block_job_get("bj0"), nullptr);
    EXPECT_FALSE(bdrv_op_is_blocked(bs_, BLOCK_OP_TYPE_RESIZE, nullptr));
}

TEST_F(BlockJobTest, SpeedQueryAndChangeThroughTheCommands)
{
    BlockJob *job = create("bj1");
    Error *err = nullptr;
    ymp_block_job_set_speed("bj1", -1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'speed' expects a non-negative value");
    error_free(err);
    // error_free does not reset the pointer, and the next failing call needs an empty one to store
    // its error in.
    err = nullptr;
    ymp_block_job_set_speed("bj1", 4096, &error_abort);
    BlockJobInfoList *list = ymp_query_block_jobs(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->device, "bj1");
    EXPECT_EQ(list->value->speed, 4096);
    EXPECT_EQ(list->value->type, JOB_TYPE_STREAM);
    EXPECT_EQ(list->value->io_status, BLOCK_DEVICE_IO_STATUS_OK);
    // Holds only if earlier tests left no job behind.
    EXPECT_EQ(list->next, nullptr);
    yapi_free_BlockJobInfoList(list);
    BlockJobChangeOptions change = {};
    // The id borrows a literal, so these options live on the stack and are never passed to a
    // yapi_free function.
    change.id = (char *)"bj1";
    change.type = JOB_TYPE_STREAM;
    ymp_block_job_change(&change, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Job type does not support change");
    error_free(err);
    err = nullptr;
    ymp_block_job_pause("nope", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Block job 'nope' not found");
    error_free(err);
    job_early_fail(&job->job);
}

TEST_F(BlockJobTest, DrainOfItsNodePausesTheJob)
{
    BlockJob *job = block_job_create("bj3", &loop_driver, nullptr, bs_, 0, BLK_PERM_ALL, 0, JOB_DEFAULT, nullptr,
                                     nullptr, &error_abort);
    LoopJob *l = (LoopJob *)job;
    job_start(&job->job);
    // Job sleeps run on the main loop's timers; each wait returns once
    // something happened, and the bound only guards against a hang.
    auto run_until = [](auto cond) {
        for (int i = 0; i < 100000 && !cond(); i++) {
            main_loop_wait(0);
        }
        return cond();
    };
    ASSERT_TRUE(run_until([&] { return l->rounds > 2; }));
    // The drain returns only once the job has parked.
    bdrv_drained_begin(bs_);
    EXPECT_TRUE(job->job.paused);
    // Taken while the job is parked: the count must stay the same over a pass of the main loop and
    // grow again after the drain ends.
    int rounds = l->rounds;
    main_loop_wait(1);
    EXPECT_EQ(l->rounds, rounds);
    bdrv_drained_end(bs_);
    ASSERT_TRUE(run_until([&] { return l->rounds > rounds; }));
    l->stop = true;
}

// The ENOSPC policy stops only for ENOSPC: a read failing with EIO is just reported and leaves the
// status OK. A stop records NOSPACE for ENOSPC and FAILED for EIO.
TEST_F(BlockJobTest, ErrorPolicyActsAndStopsOnce)
{
    struct Case {
        BlockdevOnError policy;
        bool is_read;
        int error;
        BlockErrorAction action;
        BlockDeviceIoStatus iostatus;
        const char *event;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, true, EIO, BLOCK_ERROR_ACTION_REPORT, BLOCK_DEVICE_IO_STATUS_OK, "read report"},
        {BLOCKDEV_ON_ERROR_IGNORE, false, EIO, BLOCK_ERROR_ACTION_IGNORE, BLOCK_DEVICE_IO_STATUS_OK, "write ignore"},
        {BLOCKDEV_ON_ERROR_ENOSPC, true, EIO, BLOCK_ERROR_ACTION_REPORT, BLOCK_DEVICE_IO_STATUS_OK, "read report"},
        {BLOCKDEV_ON_ERROR_ENOSPC, false, ENOSPC, BLOCK_ERROR_ACTION_STOP, BLOCK_DEVICE_IO_STATUS_NOSPACE,
         "write stop"},
        {BLOCKDEV_ON_ERROR_AUTO, false, ENOSPC, BLOCK_ERROR_ACTION_STOP, BLOCK_DEVICE_IO_STATUS_NOSPACE,
         "write stop"},
        {BLOCKDEV_ON_ERROR_STOP, true, EIO, BLOCK_ERROR_ACTION_STOP, BLOCK_DEVICE_IO_STATUS_FAILED, "read stop"},
    };
    for (const Case &c : cases) {
        BlockJob *job = create("bj2");
        // A job that has not started counts one pause already.
        int base = job->job.pause_count;
        // Emptied for each case so that the comparison below proves exactly one event per error.
        events_.clear();
        EXPECT_EQ(block_job_error_action(job, c.policy, c.is_read, c.error), c.action);
        EXPECT_EQ(job->iostatus, c.iostatus);
        EXPECT_EQ(events_, std::vector<std::string>{c.event});
        if (c.action == BLOCK_ERROR_ACTION_STOP) {
            // A second stop adds no second pause; a user resume clears the status.
            block_job_error_action(job, c.policy, c.is_read, c.error);
            EXPECT_EQ(job->job.pause_count, base + 1);
            EXPECT_TRUE(job->job.user_paused);
            // The _locked call needs the job lock, and the pause fields are reset under the same
            // lock. Together they undo the stop by hand, bringing the count from base + 1 back to
            // base.
            job_lock();
            block_job_iostatus_reset_locked(job);
            job->job.user_paused = false;
            job->job.pause_count = base;
            job_unlock();
            EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_OK);
        } else {
            EXPECT_EQ(job->job.pause_count, base);
        }
        // Removes the job so that the next case can reuse the id "bj2".
        job_early_fail(&job->job);
    }
}

}  // namespace
