// Block nodes in event-loop contexts: moving a graph (qcow2 over file,
// with and without io_uring) into an I/O thread and back, requests from
// the main thread that run in the node's thread, refusals that leave every
// node where it was, context notifiers, and a drain that waits for a
// request held in the I/O thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/drive.h"
#include "hw/core/ydev.h"
#include "block/node-context.h"
#include "block/options.h"
#include "block/snapshot.h"
#include "block/graph-lock.h"
#include "util/block-graph.h"
#include "util/aio-wait.h"
#include "util/coroutine.h"
#include "util/module.h"

namespace {

// A filter that notes where each request runs and can hold one read until
// it is released.
struct ProbeState {
    AioContext *last_ctx;
    int last_tid;
    bool hold;               // the next read waits for release
    Coroutine *held;         // set (atomically) while it waits
    bool released;
    bool finished;           // the held read is back from the file
};

int probe_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    g_strlcpy(bs->filename, bs->file->bs->filename, sizeof(bs->filename));
    return 0;
}

void probe_close(BlockDriverState *) {}

void probe_note(BlockDriverState *bs)
{
    ProbeState *s = (ProbeState *)bs->opaque;
    s->last_ctx = yavo_get_current_aio_context();
    s->last_tid = yavo_get_thread_id();
}

int probe_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                    BdrvRequestFlags flags)
{
    ProbeState *s = (ProbeState *)bs->opaque;
    probe_note(bs);
    if (s->hold) {
        s->hold = false;
        __atomic_store_n(&s->held, yavo_coroutine_self(), __ATOMIC_SEQ_CST);
        aio_wait_kick();
        while (!__atomic_load_n(&s->released, __ATOMIC_SEQ_CST)) {
            yavo_coroutine_yield();
        }
        int ret = bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
        __atomic_store_n(&s->finished, true, __ATOMIC_SEQ_CST);
        return ret;
    }
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

int probe_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                     BdrvRequestFlags flags)
{
    probe_note(bs);
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

int probe_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

int64_t probe_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

const BlockNodeDriver probe_driver = {
    .format_name = "ctx-probe",
    .instance_size = sizeof(ProbeState),
    .is_filter = true,
    .bdrv_open = probe_open,
    .bdrv_close = probe_close,
    .bdrv_co_preadv = probe_co_preadv,
    .bdrv_co_pwritev = probe_co_pwritev,
    .bdrv_co_flush_to_disk = probe_co_flush,
    .bdrv_co_getlength = probe_co_getlength,
};

TestIOThread iothread;

class NodeContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        test_main_ctx();
        bdrv_init();
        if (!bdrv_find_format("ctx-probe")) {
            bdrv_register(&probe_driver);
        }
        iothread.start();
    }
    static void TearDownTestSuite() { iothread.stop(); }

    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-nodectx-XXXXXX", nullptr);
        img_ = std::string(dir_) + "/img.qcow2";
        create_qcow2_image(img_, 4 << 20);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // probe ("top") over qcow2 ("fmt") over file ("proto").
    BlockBackend *open_stack(const char *aio, Error **errp = &error_abort)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "ctx-probe");
        ydict_put_str(o, "node-name", "top");
        ydict_put_str(o, "file.driver", "qcow2");
        ydict_put_str(o, "file.node-name", "fmt");
        ydict_put_str(o, "file.file.driver", "file");
        ydict_put_str(o, "file.file.node-name", "proto");
        ydict_put_str(o, "file.file.aio", aio);
        ydict_put_str(o, "file.file.filename", img_.c_str());
        return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
    }

    static ProbeState *probe(BlockBackend *blk) { return (ProbeState *)blk_bs(blk)->opaque; }

    static void expect_all_in(BlockBackend *blk, AioContext *ctx)
    {
        EXPECT_EQ(blk_get_aio_context(blk), ctx);
        for (BlockDriverState *bs = blk_bs(blk); bs; bs = bs->file ? bs->file->bs : nullptr) {
            EXPECT_EQ(bdrv_get_aio_context(bs), ctx) << bs->node_name;
        }
    }

    char *dir_ = nullptr;
    std::string img_;
};

struct CoRead {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> buf;
    int ret = -EINPROGRESS;
    AioContext *ctx_after = nullptr;
    bool done = false;
};

void co_read_entry(void *opaque)
{
    CoRead *r = (CoRead *)opaque;
    r->ret = blk_co_pread(r->blk, r->offset, (int64_t)r->buf.size(), r->buf.data());
    r->ctx_after = yavo_get_current_aio_context();
    r->done = true;
}

TEST_F(NodeContextTest, RequestsFromTheMainThreadRunInTheNodesIOThread)
{
    AioContext *main_ctx = yavo_get_aio_context();
    for (const char *aio : {"threads", "io_uring"}) {
        SCOPED_TRACE(aio);
        Error *err = nullptr;
        BlockBackend *blk = open_stack(aio, &err);
        if (!blk && !strcmp(aio, "io_uring")) {
            // A kernel without io_uring refuses that road at open.
            EXPECT_NE(strstr(error_get_pretty(err), "AIO"), nullptr) << error_get_pretty(err);
            error_free(err);
            continue;
        }
        ASSERT_TRUE(blk) << error_get_pretty(err);
        expect_all_in(blk, main_ctx);

        ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
        expect_all_in(blk, iothread.ctx);
        // Each link's parent runs where its child does.
        BlockDriverState *fmt = bdrv_find_node("fmt");
        EXPECT_EQ(bdrv_child_get_parent_aio_context(blk_bs(blk)->parents), iothread.ctx);
        EXPECT_EQ(bdrv_child_get_parent_aio_context(fmt->parents), iothread.ctx);

        std::vector<uint8_t> data(65536), back(65536);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 7 + 3);
        }
        ASSERT_EQ(blk_pwrite(blk, 131072, (int64_t)data.size(), data.data()), 0);
        EXPECT_EQ(probe(blk)->last_ctx, iothread.ctx);
        EXPECT_EQ(probe(blk)->last_tid, iothread.tid);
        ASSERT_EQ(blk_pread(blk, 131072, (int64_t)back.size(), back.data()), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(probe(blk)->last_tid, iothread.tid);
        EXPECT_EQ(blk_flush(blk), 0);

        // A coroutine of the main loop: the request hops over and back.
        CoRead r{blk, 131072, std::vector<uint8_t>(4096)};
        Coroutine *co = yavo_coroutine_create(co_read_entry, &r);
        yavo_coroutine_enter(co);
        ASSERT_TRUE(test_poll_until(main_ctx, [&] { return r.done; }));
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.ctx_after, main_ctx);
        EXPECT_EQ(probe(blk)->last_ctx, iothread.ctx);
        EXPECT_TRUE(std::equal(r.buf.begin(), r.buf.end(), data.begin()));

        // Back into the main loop: the same data, read there.
        ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
        expect_all_in(blk, main_ctx);
        std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(blk_pread(blk, 131072, (int64_t)back.size(), back.data()), 0);
        EXPECT_EQ(back, data);
        EXPECT_EQ(probe(blk)->last_tid, yavo_get_thread_id());
        blk_unref(blk);
    }
    // What was written is in the image for the next open too.
    BlockBackend *blk = open_stack("threads");
    std::vector<uint8_t> back(16);
    ASSERT_EQ(blk_pread(blk, 131072 + 16, 16, back.data()), 0);
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i], (uint8_t)((i + 16) * 7 + 3));
    }
    blk_unref(blk);
}

// An empty drive ("-drive if=none") named ID given the existing node as
// its medium.
static const char *drive_over(BlockDriverState *node, const char *id)
{
    std::string opts = std::string("if=none,id=") + id;
    EXPECT_TRUE(drive_new(opts.c_str(), &error_abort));
    BlockBackend *b = blk_by_name(id);
    EXPECT_EQ(blk_insert_bs(b, node, &error_abort), 0);
    return id;
}

TEST_F(NodeContextTest, RefusalsLeaveEveryNodeWhereItWas)
{
    AioContext *main_ctx = yavo_get_aio_context();
    struct Case {
        const char *what;
        // Adds a user of "fmt" that is asked; returns what to release.
        std::function<std::function<void()>(BlockDriverState *fmt)> add_user;
        const char *message;  // null: the move succeeds
    };
    const Case cases[] = {
        {"an anonymous backend",
         [](BlockDriverState *fmt) {
             BlockBackend *b = blk_new(0, BLK_PERM_ALL);
             EXPECT_EQ(blk_insert_bs(b, fmt, &error_abort), 0);
             return std::function<void()>([b] { blk_unref(b); });
         },
         "Cannot change iothread of active block backend"},
        {"a user that cannot move",
         [](BlockDriverState *fmt) {
             BdrvChild *c = bdrv_root_attach(fmt, "root", "the test's reader", BLK_PERM_CONSISTENT_READ,
                                             BLK_PERM_ALL, &error_abort);
             return std::function<void()>([c] { bdrv_root_detach(c); });
         },
         "Changing iothreads is not supported by the test's reader"},
        {"a drive with a guest device",
         [](BlockDriverState *fmt) {
             BlockBackend *b = blk_by_name(drive_over(fmt, "drive-dev0"));
             DeviceState *dev = g_new0(DeviceState, 1);
             EXPECT_EQ(blk_attach_dev(b, dev), 0);
             return std::function<void()>([b, dev] {
                 blk_detach_dev(b, dev);
                 g_free(dev);
                 drive_cleanup_all();
             });
         },
         "Cannot change iothread of active block backend"},
        {"a drive without a device",
         [](BlockDriverState *fmt) {
             BlockBackend *b = blk_by_name(drive_over(fmt, "drive-nodev0"));
             return std::function<void()>([b] {
                 // It followed the node there and back.
                 EXPECT_EQ(blk_get_aio_context(b), yavo_get_aio_context());
                 drive_cleanup_all();
             });
         },
         nullptr},
        {"an anonymous backend that lets others move it",
         [](BlockDriverState *fmt) {
             BlockBackend *b = blk_new(0, BLK_PERM_ALL);
             EXPECT_EQ(blk_insert_bs(b, fmt, &error_abort), 0);
             blk_set_allow_aio_context_change(b, true);
             return std::function<void()>([b] {
                 // It followed the node there and back.
                 EXPECT_EQ(blk_get_aio_context(b), yavo_get_aio_context());
                 blk_unref(b);
             });
         },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockBackend *blk = open_stack("threads");
        // The probe's own backend may follow: only the added user decides.
        blk_set_allow_aio_context_change(blk, true);
        BlockDriverState *fmt = bdrv_find_node("fmt");
        ASSERT_TRUE(fmt);
        std::function<void()> release = c.add_user(fmt);
        Error *err = nullptr;
        int ret = bdrv_try_change_aio_context(bdrv_find_node("proto"), iothread.ctx, nullptr, &err);
        if (c.message) {
            EXPECT_EQ(ret, -EPERM);
            ASSERT_TRUE(err);
            EXPECT_STREQ(error_get_pretty(err), c.message);
            error_free(err);
            expect_all_in(blk, main_ctx);
        } else {
            EXPECT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
            expect_all_in(blk, iothread.ctx);
            for (BlockBackend *b = blk_all_next(nullptr); b; b = blk_all_next(b)) {
                EXPECT_EQ(blk_get_aio_context(b), iothread.ctx);
            }
            EXPECT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
        }
        // Nothing stays drained.
        EXPECT_EQ(fmt->quiesce_counter, 0u);
        release();
        blk_unref(blk);
    }
}

// The synchronous operations of a node in an I/O thread (queries, checks,
// snapshots, resizing) run there and give what they give in the main loop.
TEST_F(NodeContextTest, NodeOperationsWorkWhileTheNodeIsInAnIOThread)
{
    BlockBackend *blk = open_stack("threads");
    std::vector<uint8_t> data(65536, 0x3c);
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data()), 0);
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    BlockDriverState *fmt = bdrv_find_node("fmt");

    EXPECT_EQ(bdrv_getlength(fmt), 4 << 20);
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(fmt, 0, 65536, &pnum), 1);
    EXPECT_EQ(pnum, 65536);
    EXPECT_EQ(bdrv_is_allocated(fmt, 1 << 20, 65536, &pnum), 0);
    BdrvCheckResult check;
    EXPECT_EQ(bdrv_check(fmt, &check, (BdrvCheckMode)0), 0);
    EXPECT_EQ(check.corruptions + check.leaks + check.check_errors, 0);

    InternalSnapshotInfo sn = {};
    g_strlcpy(sn.name, "before", sizeof(sn.name));
    ASSERT_EQ(bdrv_snapshot_create(fmt, &sn), 0);
    std::vector<uint8_t> other(65536, 0x77), back(65536);
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)other.size(), other.data()), 0);
    ASSERT_EQ(bdrv_snapshot_goto(fmt, "before", &error_abort), 0);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data()), 0);
    EXPECT_EQ(back, data);

    // A backend made for the node starts where the node runs; when it
    // goes, the node stays there (the probe's own backend keeps it).
    BlockBackend *reader = blk_new_with_bs(fmt, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    EXPECT_EQ(blk_get_aio_context(reader), iothread.ctx);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(blk_pread(reader, 0, (int64_t)back.size(), back.data()), 0);
    EXPECT_EQ(back, data);
    blk_unref(reader);
    ASSERT_EQ(bdrv_truncate(fmt, 8 << 20, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(bdrv_getlength(fmt), 8 << 20);
    expect_all_in(blk, iothread.ctx);
    EXPECT_EQ(probe(blk)->last_tid, iothread.tid);
    blk_unref(blk);
}

// A backend under I/O limits takes its throttle timers along.
TEST_F(NodeContextTest, ThrottledBackendMovesItsTimers)
{
    BlockBackend *blk = open_stack("threads");
    blk_io_limits_enable(blk, "ctx-group");
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1000000;
    blk_set_io_limits(blk, &cfg);
    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;
    EXPECT_EQ(tgm->aio_context, yavo_get_aio_context());
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    EXPECT_EQ(tgm->aio_context, iothread.ctx);
    std::vector<uint8_t> data(4096, 0x21), back(4096);
    ASSERT_EQ(blk_pwrite(blk, 8192, 4096, data.data()), 0);
    ASSERT_EQ(blk_pread(blk, 8192, 4096, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(probe(blk)->last_tid, iothread.tid);
    ASSERT_EQ(blk_set_aio_context(blk, yavo_get_aio_context(), &error_abort), 0);
    EXPECT_EQ(tgm->aio_context, yavo_get_aio_context());
    blk_io_limits_disable(blk);
    blk_unref(blk);
}

// A node opened over an existing node of another context: the existing
// node comes over when it can, else the new node joins it.
TEST_F(NodeContextTest, NewParentsAndExistingChildrenShareOneContext)
{
    AioContext *main_ctx = yavo_get_aio_context();
    for (bool child_can_move : {true, false}) {
        SCOPED_TRACE(child_can_move ? "child moves" : "parent moves");
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "node-name", "lone");
        ydict_put_str(fo, "filename", img_.c_str());
        BlockDriverState *file = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
        BlockBackend *user = blk_new_with_bs(file, 0, BLK_PERM_ALL, &error_abort);
        ASSERT_EQ(blk_set_aio_context(user, iothread.ctx, &error_abort), 0);
        if (child_can_move) {
            blk_set_allow_aio_context_change(user, true);
        }
        YDict *qo = ydict_new();
        ydict_put_str(qo, "driver", "qcow2");
        ydict_put_str(qo, "node-name", "over");
        ydict_put_str(qo, "file", "lone");
        BlockDriverState *fmt = bdrv_open(nullptr, qo, BDRV_O_RDWR, &error_abort);
        AioContext *want = child_can_move ? main_ctx : iothread.ctx;
        EXPECT_EQ(bdrv_get_aio_context(fmt), want);
        EXPECT_EQ(bdrv_get_aio_context(file), want);
        EXPECT_EQ(blk_get_aio_context(user), want);
        EXPECT_EQ(bdrv_getlength(fmt), 4 << 20);
        bdrv_unref(fmt);
        blk_unref(user);
        bdrv_unref(file);
    }
}

struct NotifierLog {
    std::vector<std::string> events;
    AioContext *attached_ctx = nullptr;
};

void log_attached(AioContext *ctx, void *opaque)
{
    NotifierLog *log = (NotifierLog *)opaque;
    log->events.push_back("attached");
    log->attached_ctx = ctx;
}

void log_detach(void *opaque)
{
    ((NotifierLog *)opaque)->events.push_back("detach");
}

TEST_F(NodeContextTest, NotifiersOfNodesAndBackendsAreToldAroundAMove)
{
    BlockBackend *blk = open_stack("threads");
    blk_set_allow_aio_context_change(blk, true);
    NotifierLog node_log, blk_log;
    BlockDriverState *proto = bdrv_find_node("proto");
    bdrv_add_aio_context_notifier(proto, log_attached, log_detach, &node_log);
    blk_add_aio_context_notifier(blk, log_attached, log_detach, &blk_log);
    ASSERT_EQ(bdrv_try_change_aio_context(proto, iothread.ctx, nullptr, &error_abort), 0);
    EXPECT_EQ(node_log.events, (std::vector<std::string>{"detach", "attached"}));
    EXPECT_EQ(node_log.attached_ctx, iothread.ctx);
    EXPECT_EQ(blk_log.events, (std::vector<std::string>{"detach", "attached"}));
    EXPECT_EQ(blk_log.attached_ctx, iothread.ctx);
    // Moving to where it already is tells nobody.
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    EXPECT_EQ(node_log.events.size(), 2u);
    bdrv_remove_aio_context_notifier(proto, log_attached, log_detach, &node_log);
    blk_remove_aio_context_notifier(blk, log_attached, log_detach, &blk_log);
    ASSERT_EQ(blk_set_aio_context(blk, yavo_get_aio_context(), &error_abort), 0);
    EXPECT_EQ(node_log.events.size(), 2u);
    EXPECT_EQ(blk_log.events.size(), 2u);
    blk_unref(blk);
}

TEST_F(NodeContextTest, DrainWaitsForARequestHeldInTheIOThread)
{
    AioContext *main_ctx = yavo_get_aio_context();
    BlockBackend *blk = open_stack("threads");
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    BlockDriverState *top = blk_bs(blk);
    ProbeState *s = probe(blk);
    s->hold = true;
    CoRead r{blk, 0, std::vector<uint8_t>(4096)};
    Coroutine *co = yavo_coroutine_create(co_read_entry, &r);
    yavo_coroutine_enter(co);
    ASSERT_TRUE(test_poll_until(main_ctx, [&] { return __atomic_load_n(&s->held, __ATOMIC_SEQ_CST) != nullptr; }));
    EXPECT_GT(__atomic_load_n(&top->in_flight, __ATOMIC_SEQ_CST), 0u);
    EXPECT_FALSE(r.done);

    // Released by the main loop while the drain polls it: the drain has
    // begun by then and returns only once the request is back.
    struct Release {
        ProbeState *s;
        BlockDriverState *top;
        unsigned quiesce_seen;
    } rel = {s, top, 0};
    aio_bh_schedule_oneshot(
        main_ctx,
        [](void *opaque) {
            Release *rel = (Release *)opaque;
            rel->quiesce_seen = rel->top->quiesce_counter;
            __atomic_store_n(&rel->s->released, true, __ATOMIC_SEQ_CST);
            aio_co_wake(rel->s->held);
        },
        &rel);
    bdrv_drained_begin(top);
    EXPECT_EQ(rel.quiesce_seen, 1u);
    EXPECT_EQ(__atomic_load_n(&top->in_flight, __ATOMIC_SEQ_CST), 0u);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(s->last_ctx, iothread.ctx);
    bdrv_drained_end(top);
    EXPECT_EQ(top->quiesce_counter, 0u);
    blk_unref(blk);
}

// A graph change from the main loop waits for a request that holds the
// graph in the I/O thread: the request is let go by a bottom half that only
// the change's own polling runs, and the change lands after it is done.
TEST_F(NodeContextTest, GraphChangeWaitsForARequestInTheIOThread)
{
    AioContext *main_ctx = yavo_get_aio_context();
    BlockBackend *blk = open_stack("threads");
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    BlockDriverState *top = blk_bs(blk);
    ProbeState *s = probe(blk);
    s->hold = true;
    CoRead r{blk, 0, std::vector<uint8_t>(4096)};
    // Issued in the I/O thread, so its read lock counts there.
    aio_co_enter(iothread.ctx, yavo_coroutine_create(co_read_entry, &r));
    ASSERT_TRUE(test_poll_until(
        main_ctx, [&] { return __atomic_load_n(&s->held, __ATOMIC_SEQ_CST) != nullptr; }));
    EXPECT_EQ(bdrv_graph_total_reader_count(), 1);

    struct Release {
        ProbeState *s;
        BlockDriverState *top;
        int readers_seen, parents_seen;
        bool finished_seen;
    } rel = {s, top, -1, -1, true};
    aio_bh_schedule_oneshot(
        main_ctx,
        [](void *opaque) {
            Release *rel = (Release *)opaque;
            rel->readers_seen = bdrv_graph_total_reader_count();
            rel->parents_seen = bdrv_parent_count(rel->top);
            rel->finished_seen = __atomic_load_n(&rel->s->finished, __ATOMIC_SEQ_CST);
            __atomic_store_n(&rel->s->released, true, __ATOMIC_SEQ_CST);
            aio_co_wake(rel->s->held);
        },
        &rel);
    BdrvChild *extra =
        bdrv_root_attach(top, "extra", "graph-lock test", 0, BLK_PERM_ALL, &error_abort);
    ASSERT_TRUE(extra);
    // While the change waited, the request held the graph and the link was
    // not there yet; once it returns, the request has finished its read.
    EXPECT_EQ(rel.readers_seen, 1);
    EXPECT_EQ(rel.parents_seen, 1);
    EXPECT_FALSE(rel.finished_seen);
    EXPECT_TRUE(__atomic_load_n(&s->finished, __ATOMIC_SEQ_CST));
    EXPECT_EQ(bdrv_parent_count(top), 2);
    EXPECT_EQ(top->quiesce_counter, 0u);

    bdrv_root_detach(extra);
    ASSERT_TRUE(
        test_poll_until(main_ctx, [&] { return __atomic_load_n(&r.done, __ATOMIC_SEQ_CST); }));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(s->last_ctx, iothread.ctx);
    EXPECT_EQ(bdrv_graph_total_reader_count(), 0);
    ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
    blk_unref(blk);
}

// A request that arrives while the graph is write-locked waits before it
// looks at the backend's root link, and goes on once the writer leaves.
TEST_F(NodeContextTest, RequestArrivingDuringAWriteSectionWaitsForItsEnd)
{
    AioContext *main_ctx = yavo_get_aio_context();
    BlockBackend *blk = open_stack("threads");
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    BlockDriverState *top = blk_bs(blk);
    ProbeState *s = probe(blk);
    s->last_ctx = nullptr;

    bdrv_graph_wrlock();
    CoRead r{blk, 0, std::vector<uint8_t>(4096)};
    yavo_coroutine_enter(yavo_coroutine_create(co_read_entry, &r));
    test_drain(main_ctx);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(s->last_ctx, nullptr);
    EXPECT_EQ(__atomic_load_n(&top->in_flight, __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(bdrv_graph_total_reader_count(), 0);
    bdrv_graph_wrunlock();

    ASSERT_TRUE(test_poll_until(main_ctx, [&] { return r.done; }));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(s->last_ctx, iothread.ctx);
    EXPECT_EQ(r.ctx_after, main_ctx);
    ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
    blk_unref(blk);
}

// A coroutine of the I/O thread that changes the graph hands the change to
// the main loop and goes on in its own thread once it is made.
struct CoChange {
    BlockDriverState *top;
    int parents_attached = -1, parents_detached = -1;
    AioContext *ctx_after = nullptr;
    bool done = false;
};

void co_change_entry(void *opaque)
{
    CoChange *ch = (CoChange *)opaque;
    BdrvChild *c =
        bdrv_root_attach(ch->top, "co-root", "graph-lock test", 0, BLK_PERM_ALL, &error_abort);
    ch->parents_attached = bdrv_parent_count(ch->top);
    bdrv_root_detach(c);
    ch->parents_detached = bdrv_parent_count(ch->top);
    ch->ctx_after = yavo_get_current_aio_context();
    __atomic_store_n(&ch->done, true, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

TEST_F(NodeContextTest, GraphChangeFromAnIOThreadCoroutineIsMadeByTheMainLoop)
{
    AioContext *main_ctx = yavo_get_aio_context();
    BlockBackend *blk = open_stack("threads");
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    CoChange ch;
    ch.top = blk_bs(blk);
    aio_co_enter(iothread.ctx, yavo_coroutine_create(co_change_entry, &ch));
    ASSERT_TRUE(
        test_poll_until(main_ctx, [&] { return __atomic_load_n(&ch.done, __ATOMIC_SEQ_CST); }));
    EXPECT_EQ(ch.parents_attached, 2);
    EXPECT_EQ(ch.parents_detached, 1);
    EXPECT_EQ(ch.ctx_after, iothread.ctx);
    expect_all_in(blk, iothread.ctx);
    ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
    blk_unref(blk);
}

// A coroutine of the I/O thread that drains a node hands the drain to the
// main loop; however quickly the main loop is done, the coroutine wakes
// once per hand-over and goes on in its own thread.
struct CoDrain {
    BlockDriverState *top;
    int rounds = 0;
    bool done = false;
};

void co_drain_entry(void *opaque)
{
    CoDrain *d = (CoDrain *)opaque;
    for (int i = 0; i < 50; i++) {
        bdrv_drained_begin(d->top);
        bdrv_drained_end(d->top);
        if (yavo_get_current_aio_context() == iothread.ctx) {
            d->rounds++;
        }
    }
    __atomic_store_n(&d->done, true, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

TEST_F(NodeContextTest, DrainsFromAnIOThreadCoroutineComeBackOncePerHandOver)
{
    AioContext *main_ctx = yavo_get_aio_context();
    BlockBackend *blk = open_stack("threads");
    ASSERT_EQ(blk_set_aio_context(blk, iothread.ctx, &error_abort), 0);
    CoDrain d;
    d.top = blk_bs(blk);
    aio_co_enter(iothread.ctx, yavo_coroutine_create(co_drain_entry, &d));
    ASSERT_TRUE(
        test_poll_until(main_ctx, [&] { return __atomic_load_n(&d.done, __ATOMIC_SEQ_CST); }));
    EXPECT_EQ(d.rounds, 50);
    EXPECT_EQ(d.top->quiesce_counter, 0u);
    ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
    blk_unref(blk);
}

}  // namespace
