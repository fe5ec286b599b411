// The task pool runs at most its limit of tasks at once and keeps the
// first error; the progress meter keeps work done and total together.
// Tasks here park until the test lets them go on, so the order of every
// step is fixed.
#include <errno.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/aio-task.h"
#include "block/progress-meter.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"

namespace {

struct Log {
    std::vector<std::string> events;
    std::vector<Coroutine *> parked;  // tasks waiting to go on
};

// Task functions are plain functions outside the fixture, so they reach the current test's log
// through this pointer; SetUp sets it and TearDown clears it.
Log *g_log;

struct TestTask {
    AsyncTask task;  // first, as the pool wants it
    char name[16];
    bool park;
    int result;
};

// A parking task yields in the middle, so its slot stays busy until resume_oldest enters the
// coroutine again.
int test_task_run(AsyncTask *t)
{
    TestTask *tt = (TestTask *)t;
    g_log->events.push_back(std::string("start ") + tt->name);
    if (tt->park) {
        g_log->parked.push_back(yavo_coroutine_self());
        yavo_coroutine_yield();
    }
    g_log->events.push_back(std::string("end ") + tt->name);
    return tt->result;
}

// Allocated with g_new0 because the pool releases the record with g_free, through the AsyncTask at
// its start. Names are cut to 15 characters.
AsyncTask *new_task(const std::string &name, bool park, int result = 0)
{
    TestTask *tt = g_new0(TestTask, 1);
    g_strlcpy(tt->name, name.c_str(), sizeof(tt->name));
    tt->task.run = test_task_run;
    tt->park = park;
    tt->result = result;
    return &tt->task;
}

struct Main {
    std::function<void(Main *)> body;
    bool done = false;
    AsyncTaskPool *pool = nullptr;
};

void main_entry(void *opaque)
{
    Main *m = (Main *)opaque;
    m->body(m);
    m->done = true;
}

// Polls without blocking until there is no more progress, so that an owner woken by a finished
// task has run before the test looks at the log.
void settle()
{
    while (aio_poll(yavo_get_aio_context(), false)) {
    }
}

class TaskPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        g_log = &log_;
    }
    void TearDown() override { g_log = nullptr; }
    // Returns once body first sleeps, which may be before it ends. m lies on the test's stack, so
    // a test must resume its tasks until done is true.
    void run_main(Main *m)
    {
        yavo_coroutine_enter(yavo_coroutine_create(main_entry, m));
        settle();
    }
    // Lets the oldest parked task go on.
    void resume_oldest()
    {
        ASSERT_FALSE(log_.parked.empty());
        Coroutine *co = log_.parked.front();
        // Taken off the list before it is entered, since ending this task can let a new one start
        // and park itself in the same vector.
        log_.parked.erase(log_.parked.begin());
        yavo_coroutine_enter(co);
        settle();
    }
    Log log_;
};

TEST_F(TaskPool, LimitOfOneRunsTasksOneAfterTheOther)
{
    Main m;
    m.body = [](Main *m) {
        m->pool = aio_task_pool_new(1);
        aio_task_pool_start_task(m->pool, new_task("a", true));
        g_log->events.push_back("started a");
        aio_task_pool_start_task(m->pool, new_task("b", true));
        g_log->events.push_back("started b");
        aio_task_pool_wait_all(m->pool);
        g_log->events.push_back("all done");
        EXPECT_EQ(aio_task_pool_status(m->pool), 0);
        aio_task_pool_free(m->pool);
    };
    run_main(&m);
    // b waits for a slot: it has not started.
    EXPECT_EQ(log_.events, (std::vector<std::string>{"start a", "started a"}));
    resume_oldest();
    EXPECT_EQ(log_.events, (std::vector<std::string>{"start a", "started a", "end a", "start b",
                                                      "started b"}));
    // b is parked now, so the owner sleeps in aio_task_pool_wait_all.
    EXPECT_FALSE(m.done);
    resume_oldest();
    EXPECT_TRUE(m.done);
    EXPECT_EQ(log_.events.back(), "all done");
}

// With two slots a and b start at once, and the owner sleeps inside the third start call. Ending a
// frees a slot for c; b and c are then parked, so two more resumes finish the run.
TEST_F(TaskPool, TasksRunSideBySideUpToTheLimit)
{
    Main m;
    m.body = [](Main *m) {
        m->pool = aio_task_pool_new(2);
        aio_task_pool_start_task(m->pool, new_task("a", true));
        aio_task_pool_start_task(m->pool, new_task("b", true));
        g_log->events.push_back("both started");
        aio_task_pool_start_task(m->pool, new_task("c", true));
        g_log->events.push_back("c started");
        aio_task_pool_wait_all(m->pool);
        aio_task_pool_free(m->pool);
    };
    run_main(&m);
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{"start a", "start b", "both started"}));
    resume_oldest();  // a ends, c takes its slot
    EXPECT_EQ(log_.events.back(), "c started");
    resume_oldest();
    resume_oldest();
    EXPECT_TRUE(m.done);
}

// Tasks are resumed in the order they parked, so a ends first with -EIO; the later -ENOSPC from b
// and the success of c do not replace it.
TEST_F(TaskPool, FirstErrorIsKept)
{
    Main m;
    m.body = [](Main *m) {
        m->pool = aio_task_pool_new(4);
        aio_task_pool_start_task(m->pool, new_task("a", true, -EIO));
        aio_task_pool_start_task(m->pool, new_task("b", true, -ENOSPC));
        aio_task_pool_start_task(m->pool, new_task("c", true, 0));
        aio_task_pool_wait_all(m->pool);
        EXPECT_EQ(aio_task_pool_status(m->pool), -EIO);
        aio_task_pool_free(m->pool);
    };
    run_main(&m);
    resume_oldest();
    resume_oldest();
    resume_oldest();
    EXPECT_TRUE(m.done);
    EXPECT_EQ(aio_task_pool_status(nullptr), 0);
}

// With a limit of 1, the second start goes ahead without sleeping only because a has already given
// its slot back. Neither task parks, so run_main alone brings the body to its end.
TEST_F(TaskPool, TaskThatNeverWaitsIsDoneWhenStartReturns)
{
    Main m;
    m.body = [](Main *m) {
        m->pool = aio_task_pool_new(1);
        aio_task_pool_start_task(m->pool, new_task("a", false, -EINVAL));
        // Done and freed already; the slot is free and the error kept.
        g_log->events.push_back("returned");
        EXPECT_EQ(aio_task_pool_status(m->pool), -EINVAL);
        aio_task_pool_start_task(m->pool, new_task("b", false));
        aio_task_pool_wait_all(m->pool);
        aio_task_pool_free(m->pool);
    };
    run_main(&m);
    EXPECT_TRUE(m.done);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"start a", "end a", "returned", "start b",
                                                      "end b"}));
}

TEST(ProgressMeter, KeepsDoneAndTotalTogether)
{
    ProgressMeter pm = {};
    progress_init(&pm);
    // Both start at 1 so that the zeros expected below must have been written by the snapshot.
    uint64_t cur = 1, total = 1;
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 0u);
    EXPECT_EQ(total, 0u);
    progress_work_done(&pm, 10);
    // Setting the remaining work makes the total the work done plus that amount: 10 + 5 = 15. The
    // increase below then adds 5 to the total alone, giving 20.
    progress_set_remaining(&pm, 5);
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 10u);
    EXPECT_EQ(total, 15u);
    progress_increase_remaining(&pm, 5);
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, 10u);
    EXPECT_EQ(total, 20u);
    // Nothing left: complete.
    progress_set_remaining(&pm, 0);
    progress_get_snapshot(&pm, &cur, &total);
    EXPECT_EQ(cur, total);
    progress_destroy(&pm);
}

}  // namespace
