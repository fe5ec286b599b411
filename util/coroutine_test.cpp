// Tests of coroutines: enter/yield, wake-up order, scheduling across
// threads and pool reuse.

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "util/coroutine-int.h"
#include "util/coroutine.h"
#include "util/loop_test_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, also catch stack use after return: frames then
// live on fake stacks, which the coroutine switch must carry along.
extern "C" const char *__asan_default_options(void)
{
    return "detect_stack_use_after_return=1";
}
#endif

namespace {

// Coroutines whose entry function returned go back to the pool and are
// reused: each reuse resumes the same stack (and, under AddressSanitizer,
// the same fake stack) where the previous run ended.
TEST(CoroutineTest, PooledCoroutinesAreReusedAfterTermination)
{
    static int runs;
    runs = 0;
    Coroutine *first = nullptr;
    bool reused = false;
    for (int i = 0; i < 300; i++) {
        Coroutine *co = yavo_coroutine_create(
            [](void *opaque) {
                volatile int local = *static_cast<int *>(opaque);
                yavo_coroutine_yield();
                runs += local;
            },
            &i);
        if (!first) {
            first = co;
        } else if (co == first) {
            reused = true;
        }
        yavo_coroutine_enter(co);
        EXPECT_FALSE(yavo_coroutine_entered(co));
        yavo_coroutine_enter(co);
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(runs, 299 * 300 / 2);
}

TEST(CoroutineTest, EnterYieldReenterAndTerminate)
{
    test_main_ctx();
    static std::vector<int> trace;
    trace.clear();
    Coroutine *co = yavo_coroutine_create(
        [](void *opaque) {
            trace.push_back(1);
            EXPECT_TRUE(yavo_in_coroutine());
            EXPECT_EQ(yavo_coroutine_self(), static_cast<Coroutine *>(*(Coroutine **)opaque));
            yavo_coroutine_yield();
            trace.push_back(2);
            yavo_coroutine_yield();
            trace.push_back(3);
        },
        nullptr);
    static Coroutine *self;
    self = co;
    co->entry_arg = &self;
    EXPECT_FALSE(yavo_coroutine_entered(co));
    yavo_coroutine_enter(co);
    EXPECT_EQ(trace, std::vector<int>{1});
    EXPECT_FALSE(yavo_coroutine_entered(co));  // yielded
    yavo_coroutine_enter(co);
    yavo_coroutine_enter(co);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(yavo_in_coroutine());
}

TEST(CoroutineTest, InCoroutineFalseOutside)
{
    EXPECT_FALSE(yavo_in_coroutine());
    yavo_coroutine_self();  // makes the leader current
    EXPECT_FALSE(yavo_in_coroutine());
}

TEST(CoroutineTest, DeepStackUse)
{
    // Most of the 1 MiB stack is usable.
    static int sum;
    Coroutine *co = yavo_coroutine_create(
        [](void *) {
            volatile char buf[512 * 1024];
            for (size_t i = 0; i < sizeof(buf); i += 4096) {
                buf[i] = (char)i;
            }
            sum = buf[4096];
        },
        nullptr);
    yavo_coroutine_enter(co);
    EXPECT_EQ(sum, (char)4096);
}

// A coroutine that wakes two others has them entered, in wake order, right
// after it yields, before coroutines pending earlier in the same enter.
struct WakeState {
    std::vector<std::string> order;
    Coroutine *a, *b, *c;
};
static WakeState ws;

TEST(CoroutineTest, WakeUpsRunDepthFirstInWakeOrder)
{
    test_main_ctx();
    ws = WakeState();
    // b and c wait (suspended) in this context before a wakes them.
    ws.b = yavo_coroutine_create(
        [](void *) {
            yavo_coroutine_yield();
            ws.order.push_back("b");
        },
        nullptr);
    ws.c = yavo_coroutine_create(
        [](void *) {
            yavo_coroutine_yield();
            ws.order.push_back("c");
        },
        nullptr);
    yavo_coroutine_enter(ws.b);
    yavo_coroutine_enter(ws.c);
    ws.a = yavo_coroutine_create(
        [](void *) {
            ws.order.push_back("a");
            aio_co_wake(ws.b);
            aio_co_wake(ws.c);
            ws.order.push_back("a-yield");
            yavo_coroutine_yield();
            ws.order.push_back("a-again");
        },
        nullptr);
    yavo_coroutine_enter(ws.a);
    EXPECT_EQ(ws.order, (std::vector<std::string>{"a", "a-yield", "b", "c"}));
    yavo_coroutine_enter(ws.a);
}

TEST(CoroutineTest, ReenteringRunningCoroutineAborts)
{
    test_main_ctx();
    EXPECT_DEATH(
        {
            Coroutine *co = yavo_coroutine_create(
                [](void *) { yavo_coroutine_enter(yavo_coroutine_self()); }, nullptr);
            yavo_aio_coroutine_enter(test_main_ctx(), co);
        },
        "re-entered recursively");
}

TEST(CoroutineTest, EnterIfInactiveOnRunningDoesNothing)
{
    test_main_ctx();
    static int runs;
    runs = 0;
    Coroutine *co = yavo_coroutine_create(
        [](void *) {
            runs++;
            yavo_coroutine_enter_if_inactive(yavo_coroutine_self());
        },
        nullptr);
    yavo_coroutine_enter(co);
    EXPECT_EQ(runs, 1);
}

TEST(CoroutineTest, YieldOutsideCoroutineAborts)
{
    EXPECT_DEATH(yavo_coroutine_yield(), "yielding to no one");
}

// A coroutine created on the test thread moves to an I/O thread through
// aio_co_schedule, continues there, and comes back.
struct CrossState {
    TestIOThread *io;
    AioContext *home;
    std::atomic<int> first_tid{0};
    std::atomic<int> second_tid{0};
    std::atomic<int> third_tid{0};
    std::atomic<bool> done{false};
};

TEST(CoroutineTest, RescheduleAcrossThreads)
{
    AioContext *home = test_main_ctx();
    static TestIOThread io;
    io.start();
    static CrossState *st;
    CrossState state;
    st = &state;
    state.io = &io;
    state.home = home;
    Coroutine *co = yavo_coroutine_create(
        [](void *) {
            st->first_tid = yavo_get_thread_id();
            aio_co_reschedule_self(st->io->ctx);
            st->second_tid = yavo_get_thread_id();
            EXPECT_EQ(yavo_coroutine_get_aio_context(yavo_coroutine_self()), st->io->ctx);
            aio_co_reschedule_self(st->home);
            st->third_tid = yavo_get_thread_id();
            st->done = true;
        },
        nullptr);
    yavo_coroutine_enter(co);
    ASSERT_TRUE(test_poll_until(home, [&] { return state.done.load(); }));
    EXPECT_EQ(state.first_tid.load(), yavo_get_thread_id());
    EXPECT_EQ(state.second_tid.load(), io.tid);
    EXPECT_EQ(state.third_tid.load(), yavo_get_thread_id());
    io.stop();
}

// Coroutines scheduled from other threads in order A, B are entered A first.
TEST(CoroutineTest, ScheduledFromOtherThreadsRunInOrder)
{
    AioContext *ctx = test_main_ctx();
    static std::vector<char> order;
    order.clear();
    static Coroutine *cos[2];
    cos[0] = yavo_coroutine_create([](void *) { order.push_back('A'); }, nullptr);
    cos[1] = yavo_coroutine_create([](void *) { order.push_back('B'); }, nullptr);
    for (int i = 0; i < 2; i++) {
        YavoThread t;
        yavo_thread_create(
            &t, "scheduler",
            [](void *opaque) -> void * {
                aio_co_schedule(yavo_get_aio_context(), static_cast<Coroutine *>(opaque));
                return nullptr;
            },
            cos[i], YAVO_THREAD_JOINABLE);
        yavo_thread_join(&t);
    }
    ASSERT_TRUE(test_poll_until(ctx, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
}

TEST(CoroutineTest, DoubleScheduleAborts)
{
    AioContext *ctx = test_main_ctx();
    EXPECT_DEATH(
        {
            Coroutine *co = yavo_coroutine_create([](void *) {}, nullptr);
            aio_co_schedule(ctx, co);
            aio_co_schedule(ctx, co);
        },
        "already scheduled in 'aio_co_schedule'");
}

// After 300 coroutines end on one thread the filling batch holds 44, one
// full batch stays in reserve and the surplus full batch goes global.
TEST(CoroutineTest, PoolBatchesAfter300Terminations)
{
    struct Result {
        unsigned local, batches, global_before, global_after;
    };
    static Result r;
    YavoThread t;
    yavo_thread_create(
        &t, "pool",
        [](void *) -> void * {
            Coroutine *cos[300];
            for (auto &co : cos) {
                co = yavo_coroutine_create([](void *) { yavo_coroutine_yield(); }, nullptr);
                yavo_aio_coroutine_enter(nullptr, co);
            }
            // Creation may have taken a batch from the global pool.
            r.global_before = yavo_coroutine_global_pool_size();
            EXPECT_EQ(yavo_coroutine_local_pool_size(), 0u);
            for (auto &co : cos) {
                yavo_aio_coroutine_enter(nullptr, co);
            }
            r.local = yavo_coroutine_local_pool_size();
            r.batches = yavo_coroutine_local_batches();
            r.global_after = yavo_coroutine_global_pool_size();
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    EXPECT_EQ(r.local, 44u + 128u);
    EXPECT_EQ(r.batches, 2u);
    if (r.global_before < 128) {
        EXPECT_EQ(r.global_after, r.global_before + 128);
    } else {
        EXPECT_EQ(r.global_after, r.global_before);
    }

    // A new thread reuses the global batch instead of allocating.
    static unsigned global_after_create;
    yavo_thread_create(
        &t, "reuse",
        [](void *) -> void * {
            Coroutine *co = yavo_coroutine_create([](void *) {}, nullptr);
            global_after_create = yavo_coroutine_global_pool_size();
            EXPECT_EQ(yavo_coroutine_local_pool_size(), 127u);
            yavo_aio_coroutine_enter(nullptr, co);
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    yavo_thread_join(&t);
    EXPECT_EQ(global_after_create + 128, r.global_after);
}

}  // namespace
