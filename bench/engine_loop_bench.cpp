// Cost of the engine's inner loop: a coroutine switch, a bottom-half
// round trip and a worker-pool round trip.

#include <benchmark/benchmark.h>

#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread-pool.h"

namespace {

AioContext *main_ctx()
{
    if (!yavo_get_aio_context()) {
        yavo_init_main_loop(&error_abort);
    }
    return yavo_get_aio_context();
}

// One iteration: enter a coroutine that yields back (two switches).
void BM_CoroutineEnterYield(benchmark::State &state)
{
    main_ctx();
    static bool stop;
    stop = false;
    Coroutine *co = yavo_coroutine_create(
        [](void *) {
            while (!stop) {
                yavo_coroutine_yield();
            }
        },
        nullptr);
    for (auto _ : state) {
        yavo_coroutine_enter(co);
    }
    stop = true;
    yavo_coroutine_enter(co);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CoroutineEnterYield);

// Create, run to completion and pool a coroutine.
void BM_CoroutineCreateRun(benchmark::State &state)
{
    main_ctx();
    for (auto _ : state) {
        yavo_coroutine_enter(yavo_coroutine_create([](void *) {}, nullptr));
    }
}
BENCHMARK(BM_CoroutineCreateRun);

// Schedule a bottom half and run it with a non-blocking aio_poll.
void BM_BottomHalfRoundTrip(benchmark::State &state)
{
    AioContext *ctx = main_ctx();
    static int64_t runs;
    YAVOBH *bh = aio_bh_new_full(ctx, [](void *) { runs++; }, nullptr, "bench", nullptr);
    for (auto _ : state) {
        yavo_bh_schedule(bh);
        aio_poll(ctx, false);
    }
    yavo_bh_delete(bh);
    aio_poll(ctx, false);
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_BottomHalfRoundTrip);

// N coroutines each hand a request that does nothing to the worker pool
// and wait for it; the context polls (blocking) until all are back.
void BM_PoolRoundTrip(benchmark::State &state)
{
    AioContext *ctx = main_ctx();
    static int pending;
    int n = (int)state.range(0);
    for (auto _ : state) {
        pending = n;
        for (int i = 0; i < n; i++) {
            yavo_coroutine_enter(yavo_coroutine_create(
                [](void *) {
                    thread_pool_submit_co([](void *) { return 0; }, nullptr);
                    pending--;
                },
                nullptr));
        }
        while (pending) {
            aio_poll(ctx, true);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PoolRoundTrip)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
