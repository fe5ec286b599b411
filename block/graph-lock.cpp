#include "block/graph-lock.h"

#include <assert.h>

#include "block/block_int.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/block-graph.h"
#include "util/coroutine.h"
#include "util/main-loop.h"
#include "util/thread.h"

// 1 while the writer holds the lock or counts readers to take it.
static int has_writer;
// Guards the slow path of readers and their wake-up by the writer.
static YavoMutex graph_lock_mutex = {PTHREAD_MUTEX_INITIALIZER, true};
static CoQueue graph_reader_queue = {nullptr, &graph_reader_queue.first};
// Write sections that began their own global drain before locking.
static int drained_wrlock_count;

static bool in_main_thread(void)
{
    return aio_context_in_home_thread(yavo_get_aio_context());
}

static unsigned reader_count(void)
{
    int n = bdrv_graph_total_reader_count();
    assert(n >= 0);
    return (unsigned)n;
}

void bdrv_graph_wrlock(void)
{
    assert(in_main_thread());
    assert(!yavo_in_coroutine());
    assert(!__atomic_load_n(&has_writer, __ATOMIC_SEQ_CST));

    // New requests stop first, so a steady stream of readers cannot starve
    // the writer.
    bool own_drain = drained_wrlock_count == 0;
    if (own_drain) {
        bdrv_drain_all_begin_nopoll();
    }
    do {
        // While polling, callbacks run by the poll may still take read locks.
        __atomic_store_n(&has_writer, 0, __ATOMIC_SEQ_CST);
        AIO_WAIT_WHILE_POLL(yavo_get_aio_context(), reader_count() >= 1);
        __atomic_store_n(&has_writer, 1, __ATOMIC_SEQ_CST);
        // Pairs with the reader's barrier between its increment and its
        // look at has_writer: one of the two sees the other.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    } while (reader_count() != 0);
    if (own_drain) {
        bdrv_drain_all_end();
    }
}

void bdrv_graph_wrlock_drained(void)
{
    assert(in_main_thread());
    bdrv_drain_all_begin();
    drained_wrlock_count++;
    bdrv_graph_wrlock();
}

void bdrv_graph_wrunlock(void)
{
    assert(in_main_thread());
    assert(__atomic_load_n(&has_writer, __ATOMIC_SEQ_CST));
    {
        YavoMutexGuard g(&graph_lock_mutex);
        __atomic_store_n(&has_writer, 0, __ATOMIC_SEQ_CST);
        YavoLockable lock = yavo_make_lockable(&graph_lock_mutex);
        yavo_co_enter_all_impl(&graph_reader_queue, &lock);
    }
    // Work scheduled during the write section (and the readers just
    // restarted) has run when the unlock returns.
    aio_bh_poll(yavo_get_aio_context());
    if (drained_wrlock_count > 0) {
        bdrv_drain_all_end();
        drained_wrlock_count--;
    }
}

void bdrv_graph_co_rdlock(void)
{
    assert(yavo_in_coroutine());
    BdrvGraphRWlock *g = yavo_get_current_aio_context()->bdrv_graph;
    assert(g);
    unsigned *depth = yavo_coroutine_graph_reads();
    if (*depth > 0) {
        // A nested section: the outer one already keeps any writer waiting,
        // and backing off here would leave the writer waiting for a count
        // that this sleeping coroutine still holds.
        __atomic_store_n(&g->reader_count, g->reader_count + 1, __ATOMIC_RELAXED);
        (*depth)++;
        return;
    }
    for (;;) {
        // Only this context's thread changes its count.
        __atomic_store_n(&g->reader_count, g->reader_count + 1, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&has_writer, __ATOMIC_SEQ_CST)) {
            (*depth)++;
            return;
        }
        YavoMutexGuard guard(&graph_lock_mutex);
        if (!__atomic_load_n(&has_writer, __ATOMIC_SEQ_CST)) {
            // The writer has left already; the increment stands.
            (*depth)++;
            return;
        }
        // Back off so that the polling writer can count to zero, and sleep
        // until it leaves.
        __atomic_store_n(&g->reader_count, g->reader_count - 1, __ATOMIC_RELAXED);
        aio_wait_kick();
        YavoLockable lock = yavo_make_lockable(&graph_lock_mutex);
        yavo_co_queue_wait_impl(&graph_reader_queue, &lock, 0);
    }
}

void bdrv_graph_co_rdunlock(void)
{
    BdrvGraphRWlock *g = yavo_get_current_aio_context()->bdrv_graph;
    assert(g && g->reader_count > 0);
    unsigned *depth = yavo_coroutine_graph_reads();
    assert(*depth > 0);
    (*depth)--;
    __atomic_store_n(&g->reader_count, g->reader_count - 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    aio_wait_kick();
}

void bdrv_graph_rdlock_main_loop(void)
{
    assert(in_main_thread());
    assert(!yavo_in_coroutine());
}

void bdrv_graph_rdunlock_main_loop(void)
{
    assert(in_main_thread());
    assert(!yavo_in_coroutine());
}

void assert_bdrv_graph_readable(void) {}

void assert_bdrv_graph_writable(void)
{
    assert(in_main_thread());
    assert(__atomic_load_n(&has_writer, __ATOMIC_SEQ_CST));
}
