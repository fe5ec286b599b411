// Requests through block backends: durable writes (BDRV_REQ_FUA reaches a
// driver that honours it and is made good by a flush for one that does
// not; a backend whose write cache is off makes every write durable), the
// checks of the medium and the byte range, asynchronous requests, and
// requests of a guest device held while the disk is drained.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/graph-lock.h"
#include "hw/core/ydev.h"
#include "util/aio.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// The disk's whole length, 1048576 bytes: the size of the data vector, the length the driver
// reports and the edge that the range checks below are aimed at.
const int64_t kSize = 1 << 20;

// A memory disk that records what reaches it: the flags of every write and
// zero write (in order, "w"/"z" then the FUA bit) and the number of
// flushes. Options: "fua" (its writes honour FUA), "zeroes" (it has zero
// writes, honouring FUA with "fua"), "fail-at" (writes there fail).
struct RecNode {
    // The disk's contents. The read, write and zero callbacks index it with the request's offset
    // directly, so they rely on a request having been checked against kSize before it gets here.
    std::vector<uint8_t> data;
    std::string log;
    int flushes;
    // Start offset of the write that fails, or -1 for none. It is compared with a request's first
    // byte only, so a write that merely covers this offset succeeds.
    int64_t fail_at;
    bool zeroes;
};

// The node opened last. The fixture's open() hands it to the test, because the backend API gives
// no view of the driver's state. It dangles once that node is closed.
RecNode *last_node;

// Sets up the node's state and turns the options into per-node capabilities. An option that was
// recognised is removed from the dictionary after it has been read.
int rec_open(BlockDriverState *bs, YDict *options, int, Error **)
{
    // The state holds a vector and a string, so it has to be constructed in the raw opaque memory.
    // The empty parentheses also zero the plain members: flushes starts at 0 and zeroes at false.
    RecNode *n = new (bs->opaque) RecNode();
    n->data.assign(kSize, 0);
    n->fail_at = -1;
    if (ydict_haskey(options, "fua")) {
        bs->supported_write_flags = BDRV_REQ_FUA;
        ydict_del(options, "fua");
    }
    if (ydict_haskey(options, "zeroes")) {
        n->zeroes = true;
        // Copies what the "fua" step has just set, so that step must stay first. With "zeroes"
        // alone the copied value has no FUA bit, and a durable zero write then needs a flush.
        bs->supported_zero_flags = bs->supported_write_flags;
        ydict_del(options, "zeroes");
    }
    if (ydict_haskey(options, "fail-at")) {
        n->fail_at = g_ascii_strtoll(ydict_get_str(options, "fail-at"), nullptr, 10);
        ydict_del(options, "fail-at");
    }
    last_node = n;
    return 0;
}

// Counterpart of the placement new in rec_open: it runs the destructor so that the vector and the
// string give up their memory, and leaves the opaque block itself alone.
void rec_close(BlockDriverState *bs) { ((RecNode *)bs->opaque)->~RecNode(); }

int rec_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
               BdrvRequestFlags)
{
    yavo_iovec_from_buf(yiov, 0, ((RecNode *)bs->opaque)->data.data() + offset, bytes);
    return 0;
}

// Logs first, then fails or stores. A failed write therefore still shows up in the log but leaves
// the data unchanged.
int rec_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                BdrvRequestFlags flags)
{
    RecNode *n = (RecNode *)bs->opaque;
    // Upper case means that the FUA bit arrived at the driver. A request that was made durable by
    // a flush instead shows as lower case plus a higher flush count.
    n->log += (flags & BDRV_REQ_FUA) ? "W" : "w";
    if (offset == n->fail_at) {
        return -EIO;
    }
    yavo_iovec_to_buf(yiov, 0, n->data.data() + offset, bytes);
    return 0;
}

// The callback is in the driver table for every node, so support is decided per node at run time.
// A refusal leaves a "-" in the log, which lets a test tell a fallback write ("-w") from a direct
// one ("w").
int rec_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    RecNode *n = (RecNode *)bs->opaque;
    if (!n->zeroes) {
        // Without zero support of its own the node asks for the fallback.
        n->log += "-";
        return -ENOTSUP;
    }
    n->log += (flags & BDRV_REQ_FUA) ? "Z" : "z";
    memset(n->data.data() + offset, 0, bytes);
    return 0;
}

// The contents live in memory, so there is nothing to write out. Counting the calls is the whole
// purpose.
int rec_flush(BlockDriverState *bs)
{
    ((RecNode *)bs->opaque)->flushes++;
    return 0;
}

int64_t rec_getlength(BlockDriverState *) { return kSize; }

// instance_size must cover RecNode, since rec_open constructs one in the node's opaque memory.
const BlockNodeDriver rec_driver = {
    .format_name = "test-durable",
    .instance_size = sizeof(RecNode),
    .bdrv_open = rec_open,
    .bdrv_close = rec_close,
    .bdrv_co_preadv = rec_preadv,
    .bdrv_co_pwritev = rec_pwritev,
    .bdrv_co_pwrite_zeroes = rec_pwrite_zeroes,
    .bdrv_co_flush_to_disk = rec_flush,
    .bdrv_co_getlength = rec_getlength,
};

// Fixture with one backend at a time in blk_. open() builds it over a fresh recording node,
// write() sends a request straight to the node, and TearDown releases whatever a test left behind.
class DurableWrites : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        // SetUp runs before each test while the driver table is shared by the whole process, so
        // the static flag keeps the driver from being registered a second time.
        static bool registered;
        if (!registered) {
            bdrv_register(&rec_driver);
            registered = true;
        }
    }
    void TearDown() override
    {
        // Tests that release the backend themselves set blk_ to null afterwards. Without that the
        // reference would be dropped twice.
        if (blk_) {
            blk_unref(blk_);
        }
    }

    // A backend over a recording node with the given driver options
    // ("fua", "zeroes", "fail-at=N"), opened with extra open flags.
    RecNode *open(std::initializer_list<const char *> opts, int flags = 0)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "test-durable");
        for (const char *opt : opts) {
            const char *eq = strchr(opt, '=');
            // Splits at the first equals sign: "fail-at=8192" gives key "fail-at" with value
            // "8192", while a bare "fua" gives key "fua" with value "on".
            std::string key = eq ? std::string(opt, eq - opt) : opt;
            ydict_put_str(o, key.c_str(), eq ? eq + 1 : "on");
        }
        // Overwrites blk_ without releasing the old backend, so a test that opens several in turn
        // must unref the previous one first.
        blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR | flags, &error_abort);
        return last_node;
    }

    // Writes 4096 bytes with bdrv_co_pwrite, below the backend's own entry points, so the flags
    // given here are not combined with the backend's write cache setting. Returns the result of
    // the write.
    int write(int flags, int64_t offset = 0)
    {
        std::vector<uint8_t> buf(4096, 0x5a);
        BlockDriverState *bs = blk_bs(blk_);
        // The coroutine entry is a lambda without captures that gets a single opaque pointer, so
        // arguments and result travel in this struct. It and the buffer live on this stack frame,
        // so the coroutine has to finish before write() returns.
        struct W {
            BlockBackend *blk;
            int64_t offset;
            uint8_t *buf;
            int flags;
            int ret;
        } w = {blk_, offset, buf.data(), flags, 0};
        bool done = false;
        bdrv_run_co_in(bs,
                       [](void *o) {
                           W *w = (W *)o;
                           // The lock covers reading the node's parent link as well as the write
                           // that goes through it.
                           bdrv_graph_co_rdlock();
                           w->ret = bdrv_co_pwrite(blk_bs(w->blk)->parents, w->offset, 4096,
                                                   w->buf, (BdrvRequestFlags)w->flags);
                           bdrv_graph_co_rdunlock();
                       },
                       &w, &done);
        return w.ret;
    }

    BlockBackend *blk_ = nullptr;
};

// Each row gives the write's flags and the trace it must leave. The failing row writes at 8192,
// the node's fail-at offset: the log gets its "w", the result is -EIO and no flush follows. With
// BDRV_O_NO_FLUSH the FUA bit is dropped even for a driver that honours it, hence "w" and not "W".
TEST_F(DurableWrites, FuaIsPassedOrEmulatedByOneFlush)
{
    struct Case {
        const char *name;
        std::initializer_list<const char *> opts;
        int open_flags;
        int write_flags;
        int64_t offset;
        int ret;
        const char *log;
        int flushes;
    } cases[] = {
        {"plain write", {}, 0, 0, 0, 0, "w", 0},
        {"emulated", {}, 0, BDRV_REQ_FUA, 0, 0, "w", 1},
        {"failed write owes no flush", {"fail-at=8192"}, 0, BDRV_REQ_FUA, 8192, -EIO, "w", 0},
        {"honoured by the driver", {"fua"}, 0, BDRV_REQ_FUA, 0, 0, "W", 0},
        {"node ignores flushes", {}, BDRV_O_NO_FLUSH, BDRV_REQ_FUA, 0, 0, "w", 0},
        {"honoured, node ignores flushes", {"fua"}, BDRV_O_NO_FLUSH, BDRV_REQ_FUA, 0, 0, "w", 0},
    };
    // A new node for each row, so the log and the flush count start out empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecNode *n = open(c.opts, c.open_flags);
        EXPECT_EQ(write(c.write_flags, c.offset), c.ret);
        EXPECT_EQ(n->log, c.log);
        EXPECT_EQ(n->flushes, c.flushes);
        // This closes the node and ends the life of n, so the log and the counter have to be
        // compared before it.
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

// Checks that durability survives both ways of writing zeroes. Where the final request can carry
// FUA the log ends in a capital letter and no flush is counted. Otherwise it ends in lower case
// and exactly one flush makes up for it.
TEST_F(DurableWrites, ZeroWritesWithFua)
{
    struct Case {
        const char *name;
        std::initializer_list<const char *> opts;
        const char *log;
        int flushes;
    } cases[] = {
        // 1 MiB of zeroes through the fallback goes as one write and one
        // flush after it.
        {"fallback", {}, "-w", 1},
        {"fallback, writes honour FUA", {"fua"}, "-W", 0},
        {"zero write without FUA", {"zeroes"}, "z", 1},
        {"zero write honouring FUA", {"fua", "zeroes"}, "Z", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecNode *n = open(c.opts);
        EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, kSize, BDRV_REQ_FUA), 0);
        EXPECT_EQ(n->log, c.log);
        EXPECT_EQ(n->flushes, c.flushes);
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

// With the cache off, plain requests without any FUA flag must come out durable. The first node
// does not honour FUA, so this shows as flushes. The second one does, so it shows as the flag.
TEST_F(DurableWrites, BackendWithoutWriteCacheMakesEveryWriteDurable)
{
    std::vector<uint8_t> buf(4096, 1);
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "write cache on" : "write cache off");
        RecNode *n = open({});
        EXPECT_TRUE(blk_enable_write_cache(blk_));  // a new backend caches
        blk_set_enable_write_cache(blk_, cache);
        ASSERT_EQ(blk_pwrite(blk_, 0, buf.size(), buf.data()), 0);
        ASSERT_EQ(blk_pwrite_zeroes(blk_, 4096, 4096, 0), 0);
        // The first "w" is the data write. The "-w" is the zero write, refused by the node and
        // then sent as an ordinary write.
        EXPECT_EQ(n->log, "w-w");
        // One flush for each of the two requests, so two with the cache off. The refused zero
        // attempt adds none of its own.
        EXPECT_EQ(n->flushes, cache ? 0 : 2);
        blk_unref(blk_);
        blk_ = nullptr;

        n = open({"fua"});
        blk_set_enable_write_cache(blk_, cache);
        ASSERT_EQ(blk_pwrite(blk_, 0, buf.size(), buf.data()), 0);
        EXPECT_EQ(n->log, cache ? "w" : "W");
        // Zero in both rounds: with the cache off the write already carried FUA, so a flush on top
        // would be redundant.
        EXPECT_EQ(n->flushes, 0);
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Checks, asynchronous requests and held requests

bool tray_open_cb(void *opaque) { return *(bool *)opaque; }
// The opaque pointer is the test's own bool, read anew on each call, so the test opens and closes
// the tray by assigning to that variable.
const BlockDevOps tray_ops = {
    .change_media_cb = [](void *, bool, Error **) {},
    .is_tray_open = tray_open_cb,
};

TEST_F(DurableWrites, ByteRangeAndMediumChecks)
{
    open({});
    std::vector<uint8_t> buf(512, 7);
    // A range may end exactly at the end of the disk: kSize + 0 is accepted, while kSize + 1 and
    // (kSize - 1) + 2 both reach one byte too far.
    EXPECT_EQ(blk_pread(blk_, kSize, 0, buf.data()), 0);  // empty, at the end
    EXPECT_EQ(blk_pread(blk_, kSize, 1, buf.data()), -EIO);
    EXPECT_EQ(blk_pread(blk_, kSize - 1, 2, buf.data()), -EIO);
    EXPECT_EQ(blk_pread(blk_, -512, 512, buf.data()), -EIO);
    // A negative length is refused like a range beyond the end, before it could be taken for a
    // huge unsigned size.
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, -1, 0), -EIO);
    EXPECT_EQ(blk_pdiscard(blk_, kSize, 512), -EIO);

    // An open tray hides the medium from every request.
    bool tray = true;
    DeviceState dev = {};
    dev.id = (char *)"cd";
    // The attachment refers to a DeviceState on this stack frame, so it has to be detached before
    // the test returns.
    ASSERT_EQ(blk_attach_dev(blk_, &dev), 0);
    blk_set_dev_ops(blk_, &tray_ops, &tray);
    EXPECT_EQ(blk_pread(blk_, 0, 512, buf.data()), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite(blk_, 0, 512, buf.data()), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, 512, 0), -ENOMEDIUM);
    EXPECT_EQ(blk_pdiscard(blk_, 0, 512), -ENOMEDIUM);
    EXPECT_EQ(blk_flush(blk_), -ENOMEDIUM);
    Error *err = nullptr;
    // Truncation reports twice, through the return value and through an error object, and both
    // must speak of the missing medium.
    EXPECT_EQ(blk_truncate(blk_, kSize, false, PREALLOC_MODE_OFF, &err), -ENOMEDIUM);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No medium inserted");
    error_free(err);
    tray = false;
    // Closing the tray is enough to bring the medium back: the root node was never taken out, so
    // the same backend serves requests again at once.
    EXPECT_EQ(blk_pread(blk_, 0, 512, buf.data()), 0);
    EXPECT_EQ(blk_flush(blk_), 0);
    blk_detach_dev(blk_, &dev);

    EXPECT_EQ(blk_nb_sectors(blk_), kSize / 512);
    EXPECT_EQ(blk_get_request_alignment(blk_), 1u);
    EXPECT_EQ(blk_get_max_transfer(blk_), 0x7fffffffu);

    // Without a medium.
    BlockBackend *empty = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    EXPECT_EQ(blk_pread(empty, 0, 512, buf.data()), -ENOMEDIUM);
    EXPECT_EQ(blk_nb_sectors(empty), -ENOMEDIUM);
    // Starts at a value other than 0, so that the check shows the call really stored a zero.
    uint64_t sectors = 1;
    blk_get_geometry(empty, &sectors);
    EXPECT_EQ(sectors, 0u);
    EXPECT_EQ(blk_get_request_alignment(empty), 512u);
    // The limit is rounded down to the alignment: 0x7fffffff cut to a multiple of 512 is
    // 0x7ffffe00. The disk above has alignment 1 and keeps the full 0x7fffffff.
    EXPECT_EQ(blk_get_max_transfer(empty), 0x7ffffe00u);
    // This backend is not in blk_, so TearDown would not release it.
    blk_unref(empty);
}

// Completion callbacks must not run inside the call that starts the request, even when the driver
// finished at once or the request was refused up front. A caller may still be setting up its own
// state at that point.
TEST_F(DurableWrites, AsyncRequestsCompleteAfterTheStartingCallReturned)
{
    RecNode *n = open({});
    AioContext *ctx = yavo_get_aio_context();
    std::vector<uint8_t> buf(4096, 0x3c);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf.data(), buf.size());
    AioDone w, r, z, f, bad, aborted;
    blk_aio_pwritev(blk_, 8192, &v, 0, aio_done_cb, &w);
    blk_aio_pwrite_zeroes(blk_, 0, 4096, 0, aio_done_cb, &z);
    blk_aio_flush(blk_, aio_done_cb, &f);
    // Starts at the end of the disk, so it fails the range check. The error has to arrive through
    // the callback like any other result.
    blk_aio_pdiscard(blk_, kSize, 4096, aio_done_cb, &bad);
    blk_abort_aio_request(blk_, aio_done_cb, &aborted, -ECANCELED);
    // The driver ran, but nobody heard of it yet.
    EXPECT_EQ(n->log, "w-w");
    // The sum covers the refused and the aborted request too, so neither may report early.
    EXPECT_EQ(w.calls + z.calls + f.calls + bad.calls + aborted.calls, 0);
    blk_drain(blk_);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(z.ret, 0);
    EXPECT_EQ(f.ret, 0);
    EXPECT_EQ(bad.ret, -EIO);
    EXPECT_EQ(aborted.ret, -ECANCELED);
    EXPECT_EQ(n->data[8192], 0x3c);

    std::vector<uint8_t> got(4096);
    YAVOIOVector rv;
    yavo_iovec_init(&rv, 1);
    yavo_iovec_add(&rv, got.data(), got.size());
    blk_aio_preadv(blk_, 8192, &rv, 0, aio_done_cb, &r);
    EXPECT_EQ(r.calls, 0);
    // Polls without blocking until no progress is made. That is enough here because the memory
    // driver does not wait for anything outside the loop.
    while (aio_poll(ctx, false)) {
    }
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(got, buf);
    // The requests only point at the vectors, so these are destroyed after every completion has
    // been seen.
    yavo_iovec_destroy(&rv);
    yavo_iovec_destroy(&v);
}

// Requests that wait for the host (the file protocol's worker threads)
// complete from their coroutine once the loop runs.
TEST_F(DurableWrites, AsyncRequestsOnAFileWaitForTheHost)
{
    char *dir = g_dir_make_tmp("orvik-blkaio-XXXXXX", nullptr);
    std::string file = std::string(dir) + "/f.raw";
    // The length is passed explicitly because the contents are all NUL bytes and could not be
    // measured as a string.
    ASSERT_TRUE(g_file_set_contents(file.c_str(), std::string(65536, '\0').c_str(), 65536, nullptr));
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", file.c_str());
    blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    std::vector<uint8_t> buf(4096, 0x42), got(4096);
    YAVOIOVector v, rv;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf.data(), buf.size());
    yavo_iovec_init(&rv, 1);
    yavo_iovec_add(&rv, got.data(), got.size());
    AioDone w, f, r;
    blk_aio_pwritev(blk_, 4096, &v, 0, aio_done_cb, &w);
    blk_aio_flush(blk_, aio_done_cb, &f);
    EXPECT_EQ(w.calls, 0);
    // The completions depend on other threads, so polling until the loop is idle could stop too
    // soon. The wait is for both callbacks, write and flush.
    ASSERT_TRUE(test_poll_until(yavo_get_aio_context(), [&] { return w.calls && f.calls; }));
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(f.ret, 0);
    blk_aio_preadv(blk_, 4096, &rv, 0, aio_done_cb, &r);
    blk_drain(blk_);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(got, buf);
    yavo_iovec_destroy(&v);
    yavo_iovec_destroy(&rv);
    // The backend is closed before its file is unlinked, and the file has to go before rmdir,
    // which removes only an empty directory.
    blk_unref(blk_);
    blk_ = nullptr;
    unlink(file.c_str());
    rmdir(dir);
    g_free(dir);
}

// Two writes to the same sector are started inside a drained section. With queuing they must wait
// at the backend until the section ends; with queuing disabled they go through to the driver at
// once.
TEST_F(DurableWrites, DeviceRequestsWaitWhileTheDiskIsDrained)
{
    for (bool queuing : {true, false}) {
        SCOPED_TRACE(queuing ? "queuing" : "queuing disabled");
        RecNode *n = open({});
        DeviceState dev = {};
        dev.id = (char *)"disk";
        ASSERT_EQ(blk_attach_dev(blk_, &dev), 0);
        blk_set_disable_request_queuing(blk_, !queuing);
        // Different contents for the same offset make the order visible: byte 0 ends up as 2 only
        // if the second write was carried out last.
        std::vector<uint8_t> first(512, 1), second(512, 2);
        YAVOIOVector v1, v2;
        yavo_iovec_init(&v1, 1);
        yavo_iovec_add(&v1, first.data(), first.size());
        yavo_iovec_init(&v2, 1);
        yavo_iovec_add(&v2, second.data(), second.size());
        AioDone d1, d2;

        BlockDriverState *bs = blk_bs(blk_);
        bdrv_drained_begin(bs);
        blk_aio_pwritev(blk_, 0, &v1, 0, aio_done_cb, &d1);
        blk_aio_pwritev(blk_, 0, &v2, 0, aio_done_cb, &d2);
        // Gives the requests every chance to run before the check, so an empty log means they are
        // being held and not just that the loop has not turned yet.
        while (aio_poll(yavo_get_aio_context(), false)) {
        }
        if (queuing) {
            // Held at the backend: nothing reached the disk.
            EXPECT_EQ(n->log, "");
            EXPECT_EQ(d1.calls + d2.calls, 0);
        } else {
            EXPECT_EQ(n->log, "ww");
        }
        bdrv_drained_end(bs);
        // Ending the section lets held requests go on, and this waits for them. Only then may the
        // results be read and the vectors destroyed.
        blk_drain(blk_);
        EXPECT_EQ(n->log, "ww");
        EXPECT_EQ(d1.ret, 0);
        EXPECT_EQ(d2.ret, 0);
        // In the order in which they came.
        EXPECT_EQ(n->data[0], 2);
        yavo_iovec_destroy(&v1);
        yavo_iovec_destroy(&v2);
        blk_detach_dev(blk_, &dev);
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

// Provokes a conflict between two backends on one node and checks that the message identifies both
// sides: the holder by its device's id, the newcomer, which has neither name nor device, as
// unnamed.
TEST_F(DurableWrites, PermissionConflictsNameTheBackend)
{
    open({});
    BlockDriverState *bs = blk_bs(blk_);
    // The second mask is what others may do. It leaves out BLK_PERM_WRITE, which is just what the
    // second backend asks for.
    ASSERT_EQ(blk_set_perm(blk_, BLK_PERM_CONSISTENT_READ, BLK_PERM_CONSISTENT_READ, &error_abort), 0);
    DeviceState dev = {};
    dev.id = (char *)"virtio-disk0";
    ASSERT_EQ(blk_attach_dev(blk_, &dev), 0);
    Error *err = nullptr;
    BlockBackend *writer = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_ALL, &err);
    // A failed creation returns null, so there is no second backend to release.
    EXPECT_EQ(writer, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "unshared by block device 'virtio-disk0'"), nullptr)
        << error_get_pretty(err);
    EXPECT_NE(strstr(error_get_pretty(err), "required by an unnamed block device"), nullptr)
        << error_get_pretty(err);
    error_free(err);
    blk_detach_dev(blk_, &dev);
}

}  // namespace
