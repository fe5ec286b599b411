// Tests of waiting while polling, deferred calls and control blocks.

#include <gtest/gtest.h>

#include <unistd.h>

#include "util/aio-wait.h"
#include "util/loop_test_helpers.h"

namespace {

// Checks how often deferred calls run, when waits return and how request blocks are counted. The
// wait tests poll from the main context and end the wait with bottom halves, one of them run in a
// separate thread. The callbacks are lambdas without captures, so they report through static
// variables.
TEST(DeferCallTest, RunsOnceAtOutermostEnd)
{
    static int calls;
    calls = 0;
    auto fn = [](void *) { calls++; };
    defer_call(fn, nullptr);
    defer_call(fn, nullptr);
    EXPECT_EQ(calls, 2);  // outside a section: every time

    defer_call_begin();
    defer_call_begin();
    for (int i = 0; i < 3; i++) {
        defer_call(fn, nullptr);
    }
    static int other;
    defer_call(fn, &other);  // another opaque is another entry
    defer_call_end();
    EXPECT_EQ(calls, 2);  // inner end: nothing yet
    defer_call_end();
    // The three calls with a null opaque collapse into one entry and &other adds a second, so 2
    // becomes 4.
    EXPECT_EQ(calls, 4);
}

TEST(DeferCallTest, EndWithoutBeginAborts)
{
    // The death test runs the statement in a child process, so this thread's nesting level is
    // untouched.
    EXPECT_DEATH(defer_call_end(), "nesting_level > 0");
}

TEST(AioWaitTest, KickWithoutWaiterSchedulesNothing)
{
    AioContext *ctx = test_main_ctx();
    test_drain(ctx);
    aio_wait_kick();
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST(AioWaitTest, BhOneshotInMainContextRunsDuringWait)
{
    AioContext *ctx = test_main_ctx();
    static int ran;
    ran = 0;
    aio_wait_bh_oneshot(ctx, [](void *) { ran++; }, nullptr);
    EXPECT_EQ(ran, 1);
}

TEST(AioWaitTest, BhOneshotInIOThreadWaitsForIt)
{
    test_main_ctx();
    static TestIOThread io;
    io.start();
    static int ran_tid;
    ran_tid = 0;
    aio_wait_bh_oneshot(
        io.ctx,
        [](void *) {
            // The delay gives the caller time to start waiting; returning too early would leave
            // ran_tid at 0.
            usleep(10000);
            ran_tid = yavo_get_thread_id();
        },
        nullptr);
    EXPECT_EQ(ran_tid, io.tid);
    io.stop();
}

TEST(AioWaitTest, WaitWhilePollReturnsWhenConditionClears)
{
    AioContext *ctx = test_main_ctx();
    static bool flag;
    flag = true;
    YAVOBH *bh = aio_bh_new_full(ctx, [](void *) { flag = false; }, nullptr, "clear", nullptr);
    yavo_bh_schedule(bh);
    // The flag is still true at the first check, so at least one poll runs and the macro yields
    // true.
    EXPECT_TRUE(AIO_WAIT_WHILE_POLL(ctx, flag));
    // The flag is already false, so the loop body is skipped and the macro yields false without
    // polling.
    EXPECT_FALSE(AIO_WAIT_WHILE_POLL(ctx, flag));
    yavo_bh_delete(bh);
    test_drain(ctx);
}

struct TestAIOCB {
    // Must stay first: the reference functions cast the request pointer straight to BlockAIOCB.
    BlockAIOCB common;
    int extra;
};

TEST(AiocbTest, RefcountFreesAtZero)
{
    static const AIOCBInfo info = {nullptr, sizeof(TestAIOCB)};
    TestAIOCB *acb = static_cast<TestAIOCB *>(yavo_aio_get(&info, nullptr, nullptr, nullptr));
    EXPECT_EQ(acb->common.refcnt, 1);
    EXPECT_EQ(acb->common.aiocb_info, &info);
    acb->extra = 5;  // the concrete part is allocated too
    yavo_aio_ref(acb);
    yavo_aio_unref(acb);
    EXPECT_EQ(acb->common.refcnt, 1);
    // Drops the count from 1 to 0 and frees the block, so acb must not be read afterwards.
    yavo_aio_unref(acb);
}

}  // namespace
