// The graph lock: the writer waits until every reader has left, readers
// that meet the writer sleep until it leaves. Readers here are coroutines
// that park until the test (or a bottom half run by the writer's polling)
// lets them go on, so the order of every step is fixed.
#include <glib.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "block/iothread.h"
#include "block/options.h"
#include "util/aio.h"
#include "util/block-graph.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/thread.h"
#include "yobject/yobject.h"

namespace {

std::vector<std::string> g_events;

struct Reader {
    std::string name;
    bool park;          // hold the lock until entered again
    Coroutine *co = nullptr;
    bool done = false;
};

void reader_entry(void *opaque)
{
    Reader *r = (Reader *)opaque;
    bdrv_graph_co_rdlock();
    g_events.push_back(r->name + " locked");
    if (r->park) {
        yavo_coroutine_yield();
    }
    // Sections nest.
    bdrv_graph_co_rdlock();
    bdrv_graph_co_rdunlock();
    bdrv_graph_co_rdunlock();
    g_events.push_back(r->name + " unlocked");
    r->done = true;
}

void start_reader(Reader *r)
{
    r->co = yavo_coroutine_create(reader_entry, r);
    yavo_coroutine_enter(r->co);
}

void resume_reader(void *opaque)
{
    yavo_coroutine_enter(((Reader *)opaque)->co);
}

void settle()
{
    while (aio_poll(yavo_get_aio_context(), false)) {
    }
}

class GraphLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        g_events.clear();
        ASSERT_EQ(bdrv_graph_total_reader_count(), 0);
    }
    void TearDown() override { EXPECT_EQ(bdrv_graph_total_reader_count(), 0); }
};

TEST_F(GraphLock, WriterWaitsForTheReadersItFinds)
{
    Reader r{"r", true};
    start_reader(&r);
    EXPECT_EQ(bdrv_graph_total_reader_count(), 1);
    // The reader goes on only while the writer polls.
    aio_bh_schedule_oneshot(yavo_get_aio_context(), resume_reader, &r);
    bdrv_graph_wrlock();
    g_events.push_back("writer locked");
    assert_bdrv_graph_writable();
    bdrv_graph_wrunlock();
    EXPECT_EQ(g_events, (std::vector<std::string>{"r locked", "r unlocked", "writer locked"}));
    EXPECT_TRUE(r.done);
}

TEST_F(GraphLock, ReaderMeetingTheWriterSleepsUntilItLeaves)
{
    bdrv_graph_wrlock();
    Reader r{"r", false};
    start_reader(&r);
    settle();
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(bdrv_graph_total_reader_count(), 0);
    g_events.push_back("writer unlocks");
    bdrv_graph_wrunlock();
    // Woken by the unlock itself, without another wake-up.
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"writer unlocks", "r locked", "r unlocked"}));
    EXPECT_TRUE(r.done);
}

TEST_F(GraphLock, ReadersMayStillComeWhileTheWriterPolls)
{
    // A reader started by the writer's own polling gets the lock (the writer
    // is not in yet) and is waited for like the others.
    struct Readers {
        Reader early{"early", true}, late{"late", false};
    } rs;
    start_reader(&rs.early);
    // Polled by the writer: start the late reader, then let the early one go.
    aio_bh_schedule_oneshot(
        yavo_get_aio_context(),
        [](void *o) {
            auto *rs = (Readers *)o;
            start_reader(&rs->late);
            aio_bh_schedule_oneshot(yavo_get_aio_context(), resume_reader, &rs->early);
        },
        &rs);
    bdrv_graph_wrlock();
    g_events.push_back("writer locked");
    bdrv_graph_wrunlock();
    EXPECT_EQ(g_events, (std::vector<std::string>{"early locked", "late locked", "late unlocked",
                                                  "early unlocked", "writer locked"}));
}

TEST_F(GraphLock, UnlockRunsWhatTheWriteSectionScheduled)
{
    bool ran = false;
    bdrv_graph_wrlock();
    aio_bh_schedule_oneshot(
        yavo_get_aio_context(), [](void *o) { *(bool *)o = true; }, &ran);
    EXPECT_FALSE(ran);
    bdrv_graph_wrunlock();
    EXPECT_TRUE(ran);
}

TEST_F(GraphLock, DrainedWriteSectionLeavesNodesAsItFoundThem)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "gl-null");
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    unsigned before = bs->quiesce_counter;
    bdrv_graph_wrlock_drained();
    EXPECT_GT(bs->quiesce_counter, before);
    bdrv_graph_wrunlock();
    EXPECT_EQ(bs->quiesce_counter, before);
    // The plain write section drains only while it waits for readers.
    bdrv_graph_wrlock();
    EXPECT_EQ(bs->quiesce_counter, before);
    bdrv_graph_wrunlock();
    EXPECT_EQ(bs->quiesce_counter, before);
    bdrv_unref(bs);
}

TEST_F(GraphLock, MainLoopReadSectionsOnlyCheckWhereTheyRun)
{
    bdrv_graph_rdlock_main_loop();
    assert_bdrv_graph_readable();
    bdrv_graph_rdunlock_main_loop();
    EXPECT_EQ(bdrv_graph_total_reader_count(), 0);
}

// The writer never runs in a coroutine: a coroutine's change of the graph
// is made by the main loop while the coroutine sleeps, and the coroutine
// sees it done when it wakes.
TEST_F(GraphLock, GraphChangeFromACoroutineIsMadeByTheMainLoop)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "gl-co");
    struct Change {
        BlockDriverState *bs;
        int parents_attached = -1, parents_detached = -1;
        bool done = false;
    } ch;
    ch.bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    Coroutine *co = yavo_coroutine_create(
        [](void *opaque) {
            Change *ch = (Change *)opaque;
            BdrvChild *c = bdrv_root_attach(ch->bs, "co-root", "graph-lock test", 0, BLK_PERM_ALL,
                                            &error_abort);
            ch->parents_attached = bdrv_parent_count(ch->bs);
            bdrv_root_detach(c);
            ch->parents_detached = bdrv_parent_count(ch->bs);
            ch->done = true;
        },
        &ch);
    yavo_coroutine_enter(co);
    // The coroutine waits for the main loop to make its change.
    EXPECT_FALSE(ch.done);
    EXPECT_EQ(bdrv_parent_count(ch.bs), 0);
    while (!ch.done) {
        aio_poll(yavo_get_aio_context(), true);
    }
    EXPECT_EQ(ch.parents_attached, 1);
    EXPECT_EQ(ch.parents_detached, 0);
    bdrv_unref(ch.bs);
}

// A coroutine of an I/O thread that holds a read section and opens a nested
// one while the main thread takes and leaves the write lock over and over.
// A nested section must never wait for the writer: the writer itself waits
// for the outer section, so both would wait for ever.
struct NestingReader {
    AioContext *ctx;
    bool stop = false;      // atomic
    bool in_write = false;  // atomic: the main thread holds the write lock
    unsigned rounds = 0;
    unsigned overlaps = 0;  // read sections that saw the writer inside
    YavoEvent done;
};

void nesting_reader_entry(void *opaque)
{
    NestingReader *r = (NestingReader *)opaque;
    while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
        bdrv_graph_co_rdlock();
        for (int i = 0; i < 4; i++) {
            bdrv_graph_co_rdlock();
            r->overlaps += __atomic_load_n(&r->in_write, __ATOMIC_SEQ_CST);
            bdrv_graph_co_rdunlock();
        }
        bdrv_graph_co_rdunlock();
        __atomic_store_n(&r->rounds, r->rounds + 1, __ATOMIC_RELEASE);
        if (r->rounds % 64 == 0) {
            // Let the thread's loop run now and then.
            aio_co_schedule(r->ctx, yavo_coroutine_self());
            yavo_coroutine_yield();
        }
    }
    yavo_event_set(&r->done);
}

TEST_F(GraphLock, NestedReadSectionsInAnIOThreadNeverWaitForTheWriter)
{
    module_call_init(MODULE_INIT_YOM);
    IOThread *io = iothread_create("graph-lock-io", &error_abort);
    NestingReader r;
    r.ctx = iothread_get_aio_context(io);
    yavo_event_init(&r.done, false);
    aio_co_enter(r.ctx, yavo_coroutine_create(nesting_reader_entry, &r));
    while (__atomic_load_n(&r.rounds, __ATOMIC_ACQUIRE) == 0) {
        sched_yield();
    }
    for (int i = 0; i < 20000; i++) {
        bdrv_graph_wrlock();
        __atomic_store_n(&r.in_write, true, __ATOMIC_SEQ_CST);
        assert_bdrv_graph_writable();
        __atomic_store_n(&r.in_write, false, __ATOMIC_SEQ_CST);
        bdrv_graph_wrunlock();
    }
    __atomic_store_n(&r.stop, true, __ATOMIC_RELEASE);
    yavo_event_wait(&r.done);
    iothread_destroy(io);
    EXPECT_GT(r.rounds, 0u);
    EXPECT_EQ(r.overlaps, 0u);
}

}  // namespace
