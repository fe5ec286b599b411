// The request path keeps overlapping requests apart: serialising requests
// (read-modify-write, BDRV_REQ_SERIALISING) exclude every request they
// overlap, other requests only wait for serialising ones. A test driver
// parks its requests until the test lets them go, so every interleaving
// here is fixed by the test.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_int.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/coroutine-int.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

namespace {

// ---------------------------------------------------------------------------
// A memory-backed driver whose requests can be held in the driver.

struct Parked {
    std::string what;
    Coroutine *co;
};

struct Gate {
    std::vector<uint8_t> data;
    std::vector<std::string> log;  // requests as they reach the driver
    std::vector<Parked> parked;
    bool hold = false;
    int max_niov = 0;  // most vector elements a request brought
};

Gate *g_gate;

void gate_enter(const std::string &what)
{
    g_gate->log.push_back(what);
    if (g_gate->hold) {
        g_gate->parked.push_back({what, yavo_coroutine_self()});
        yavo_coroutine_yield();
    }
}

std::string range(const char *op, int64_t offset, int64_t bytes)
{
    return std::string(op) + " " + std::to_string(offset) + "+" + std::to_string(bytes);
}

int gate_open(BlockDriverState *, YDict *options, int, Error **)
{
    ydict_del(options, "size");
    return 0;
}
void gate_close(BlockDriverState *) {}
int gate_preadv(BlockDriverState *, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                BdrvRequestFlags)
{
    gate_enter(range("read", offset, bytes));
    g_gate->max_niov = MAX(g_gate->max_niov, yiov->niov);
    yavo_iovec_from_buf(yiov, 0, g_gate->data.data() + offset, bytes);
    return 0;
}
int gate_pwritev(BlockDriverState *, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                 BdrvRequestFlags)
{
    gate_enter(range("write", offset, bytes));
    g_gate->max_niov = MAX(g_gate->max_niov, yiov->niov);
    yavo_iovec_to_buf(yiov, 0, g_gate->data.data() + offset, bytes);
    return 0;
}
int gate_flush(BlockDriverState *)
{
    gate_enter("flush");
    return 0;
}
int64_t gate_getlength(BlockDriverState *) { return (int64_t)g_gate->data.size(); }
void gate_refresh_limits(BlockDriverState *bs, Error **) { bs->bl.request_alignment = 512; }

const BlockNodeDriver gate_driver = {
    .format_name = "test-gate",
    .bdrv_open = gate_open,
    .bdrv_close = gate_close,
    .bdrv_co_preadv = gate_preadv,
    .bdrv_co_pwritev = gate_pwritev,
    .bdrv_co_flush_to_disk = gate_flush,
    .bdrv_co_getlength = gate_getlength,
    .bdrv_refresh_limits = gate_refresh_limits,
};

// One request run in a coroutine of its own.
struct Op {
    std::function<int()> fn;
    int ret = INT_MIN;
    bool done = false;
};

void op_entry(void *opaque)
{
    Op *op = (Op *)opaque;
    op->ret = op->fn();
    op->done = true;
}

void settle()
{
    while (aio_poll(yavo_get_aio_context(), false)) {
    }
}

class TrackedRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        bdrv_register(&gate_driver);
        gate_.data.assign(8192, 0);
        for (size_t i = 0; i < gate_.data.size(); i++) {
            gate_.data[i] = (uint8_t)(i / 512 + 1);
        }
        g_gate = &gate_;
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "test-gate");
        bs_ = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        child_.bs = bs_;
        child_.name = (char *)"test";
        child_.perm = BLK_PERM_ALL;
    }
    void TearDown() override
    {
        for (Op *op : ops_) {
            EXPECT_TRUE(op->done);
            delete op;
        }
        bdrv_unref(bs_);
        g_gate = nullptr;
    }

    Op *start(std::function<int()> fn)
    {
        Op *op = new Op{std::move(fn)};
        ops_.push_back(op);
        yavo_coroutine_enter(yavo_coroutine_create(op_entry, op));
        settle();
        return op;
    }
    Op *read(int64_t offset, int64_t bytes, BdrvRequestFlags flags = BDRV_REQ_NONE)
    {
        auto *buf = new std::vector<uint8_t>(bytes);
        bufs_.emplace_back(buf);
        return start([=, this] {
            return bdrv_co_pread(&child_, offset, bytes, buf->data(), flags);
        });
    }
    Op *write(int64_t offset, int64_t bytes, uint8_t fill,
              BdrvRequestFlags flags = BDRV_REQ_NONE)
    {
        auto *buf = new std::vector<uint8_t>(bytes, fill);
        bufs_.emplace_back(buf);
        return start([=, this] {
            return bdrv_co_pwrite(&child_, offset, bytes, buf->data(), flags);
        });
    }
    // Lets the parked request WHAT go on.
    void release(const std::string &what)
    {
        for (size_t i = 0; i < gate_.parked.size(); i++) {
            if (gate_.parked[i].what == what) {
                Coroutine *co = gate_.parked[i].co;
                gate_.parked.erase(gate_.parked.begin() + i);
                yavo_coroutine_enter(co);
                settle();
                return;
            }
        }
        ADD_FAILURE() << "nothing parked as " << what;
    }
    void release_all()
    {
        gate_.hold = false;
        while (!gate_.parked.empty()) {
            release(gate_.parked.front().what);
        }
    }
    bool reached(const std::string &what) const
    {
        for (const auto &l : gate_.log) {
            if (l == what) {
                return true;
            }
        }
        return false;
    }

    Gate gate_;
    BlockDriverState *bs_ = nullptr;
    BdrvChild child_{};
    std::vector<Op *> ops_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> bufs_;
};

// Flushes pass one at a time; each covers the writes completed before it
// came, and one with nothing new to cover does not reach the disk again.
TEST_F(TrackedRequests, FlushesPassOneAtATimeAndSkipWhatIsAlreadyOnDisk)
{
    auto flush = [this] { return start([this] { return bdrv_co_flush(bs_); }); };
    auto flushes = [this] { return std::count(gate_.log.begin(), gate_.log.end(), "flush"); };
    EXPECT_EQ(flush()->ret, 0);
    EXPECT_EQ(flushes(), 0);  // nothing written yet
    EXPECT_EQ(write(0, 512, 1)->ret, 0);
    EXPECT_EQ(flush()->ret, 0);
    EXPECT_EQ(flush()->ret, 0);
    EXPECT_EQ(flushes(), 1);

    EXPECT_EQ(write(0, 512, 2)->ret, 0);
    gate_.hold = true;
    Op *a = flush();  // held in the driver
    Op *b = flush();  // waits for a
    EXPECT_EQ(flushes(), 2);
    gate_.hold = false;
    // Completes while b waits, after b took its measure.
    EXPECT_EQ(write(512, 512, 3)->ret, 0);
    EXPECT_FALSE(b->done);
    release("flush");
    EXPECT_TRUE(a->done);
    EXPECT_TRUE(b->done);
    EXPECT_EQ(flushes(), 2);  // b had nothing a did not flush
    EXPECT_EQ(flush()->ret, 0);
    EXPECT_EQ(flushes(), 3);  // the write that came during the wait
}

TEST_F(TrackedRequests, OverlappingPlainRequestsDoNotWaitForEachOther)
{
    gate_.hold = true;
    Op *a = read(0, 1024);
    Op *b = write(512, 1024, 0xaa);
    Op *c = read(512, 512);
    EXPECT_TRUE(reached("read 0+1024"));
    EXPECT_TRUE(reached("write 512+1024"));
    EXPECT_TRUE(reached("read 512+512"));
    EXPECT_EQ(bs_->serialising_count, 0u);
    release_all();
    EXPECT_EQ(a->ret, 0);
    EXPECT_EQ(b->ret, 0);
    EXPECT_EQ(c->ret, 0);
    EXPECT_EQ(bs_->tracked_requests, nullptr);
}

TEST_F(TrackedRequests, ReadModifyWriteWaitsForOverlappingRequestsAndHoldsOthersBack)
{
    gate_.hold = true;
    // A plain write in flight over block 1.
    Op *w = write(512, 512, 0x11);
    // A partial write of block 1 must not read the block before that write
    // has landed.
    Op *rmw = write(600, 10, 0x22);
    EXPECT_FALSE(reached("read 512+512"));
    EXPECT_EQ(bs_->serialising_count, 1u);
    // A read elsewhere goes on; one of block 1 waits for the partial write.
    Op *other = read(2048, 512);
    EXPECT_TRUE(reached("read 2048+512"));
    release("write 512+512");
    EXPECT_TRUE(w->done);
    EXPECT_TRUE(reached("read 512+512"));
    Op *late = read(1000, 30);
    EXPECT_FALSE(reached("read 512+1024"));
    EXPECT_EQ(std::count(gate_.log.begin(), gate_.log.end(), "read 512+512"), 1);
    release("read 512+512");
    EXPECT_TRUE(reached("write 512+512"));
    EXPECT_FALSE(late->done);
    // The partial write's write-back is the second write of block 1.
    release("write 512+512");
    EXPECT_TRUE(rmw->done);
    EXPECT_TRUE(reached("read 512+1024"));
    release_all();
    EXPECT_EQ(rmw->ret, 0);
    EXPECT_EQ(other->ret, 0);
    EXPECT_EQ(late->ret, 0);
    // Both writes landed, the partial one last.
    EXPECT_EQ(gate_.data[599], 0x11);
    EXPECT_EQ(gate_.data[600], 0x22);
    EXPECT_EQ(gate_.data[609], 0x22);
    EXPECT_EQ(gate_.data[610], 0x11);
    EXPECT_EQ(bs_->serialising_count, 0u);
}

TEST_F(TrackedRequests, NoWaitSerialisingWriteFailsAtOnceWhenSomethingOverlaps)
{
    gate_.hold = true;
    Op *r = read(1024, 512);
    Op *busy = write(1024, 512, 0x33, (BdrvRequestFlags)(BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT));
    EXPECT_TRUE(busy->done);
    EXPECT_EQ(busy->ret, -EBUSY);
    EXPECT_FALSE(reached("write 1024+512"));
    // Beside the read it goes through.
    Op *ok = write(2048, 512, 0x33, (BdrvRequestFlags)(BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT));
    EXPECT_TRUE(reached("write 2048+512"));
    release_all();
    EXPECT_EQ(r->ret, 0);
    EXPECT_EQ(ok->ret, 0);
    EXPECT_EQ(gate_.data[1024], 3);
    EXPECT_EQ(gate_.data[2048], 0x33);
}

TEST_F(TrackedRequests, SerialisingRequestPassesOverOneThatWaitsItself)
{
    gate_.hold = true;
    // A: partial write of block 0, parked in its read.
    Op *a = write(10, 10, 0x44);
    EXPECT_TRUE(reached("read 0+512"));
    // B: a read of blocks 0 and 1 waits for A.
    Op *b = read(0, 1024);
    EXPECT_FALSE(reached("read 0+1024"));
    // C: serialising over block 1 only. It overlaps B, which is waiting, and
    // not A: it goes on.
    Op *c = write(512, 512, 0x55, BDRV_REQ_SERIALISING);
    EXPECT_TRUE(reached("write 512+512"));
    // A ends; B looks again and now waits for C.
    release("read 0+512");
    release("write 0+512");
    EXPECT_TRUE(a->done);
    EXPECT_FALSE(reached("read 0+1024"));
    release("write 512+512");
    EXPECT_TRUE(c->done);
    EXPECT_TRUE(reached("read 0+1024"));
    release_all();
    EXPECT_EQ(b->ret, 0);
    // B saw both writes.
    EXPECT_EQ((*bufs_[1])[10], 0x44);
    EXPECT_EQ((*bufs_[1])[512], 0x55);
}

TEST_F(TrackedRequests, SerialisingWidensTheOverlapRangeToTheAlignment)
{
    start([this] {
        BdrvTrackedRequest req, other;
        tracked_request_begin(&req, bs_, 100, 10, TRACKED_WRITE);
        EXPECT_EQ(req.overlap_offset, 100);
        EXPECT_EQ(req.overlap_bytes, 10);
        bdrv_make_request_serialising(&req, 512);
        EXPECT_TRUE(req.serialising);
        EXPECT_EQ(req.overlap_offset, 0);
        EXPECT_EQ(req.overlap_bytes, 512);
        // Later calls only widen.
        bdrv_make_request_serialising(&req, 64);
        EXPECT_EQ(req.overlap_offset, 0);
        EXPECT_EQ(req.overlap_bytes, 512);
        bdrv_make_request_serialising(&req, 4096);
        EXPECT_EQ(req.overlap_bytes, 4096);
        EXPECT_EQ(bs_->serialising_count, 1u);
        EXPECT_EQ(bdrv_co_get_self_request(bs_), &req);
        // A request beside the serialising one finds no conflict.
        tracked_request_begin(&other, bs_, 5000, 10, TRACKED_READ);
        EXPECT_EQ(bdrv_find_conflicting_request(&other), nullptr);
        tracked_request_end(&other);
        tracked_request_end(&req);
        EXPECT_EQ(bs_->serialising_count, 0u);
        EXPECT_EQ(bdrv_co_get_self_request(bs_), nullptr);
        return 0;
    });
}

// Unaligned requests are widened to whole blocks: only the partial blocks
// at the edges are read (once when they are one or two adjacent blocks).
TEST_F(TrackedRequests, PaddingReadsOnlyTheEdges)
{
    struct Case {
        int64_t offset, bytes;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {100, 10, {"read 0+512", "write 0+512"}},
        {500, 30, {"read 0+1024", "write 0+1024"}},
        {500, 600, {"read 0+512", "read 1024+512", "write 0+1536"}},
        {512, 100, {"read 512+512", "write 512+512"}},
        {1000, 1048, {"read 512+512", "write 512+1536"}},
        {1024, 1024, {"write 1024+1024"}},
    };
    for (const Case &c : cases) {
        gate_.log.clear();
        std::vector<uint8_t> before = gate_.data;
        Op *w = write(c.offset, c.bytes, 0x77);
        EXPECT_EQ(w->ret, 0);
        EXPECT_EQ(gate_.log, c.log) << c.offset << "+" << c.bytes;
        for (int64_t i = 0; i < (int64_t)gate_.data.size(); i++) {
            bool in = i >= c.offset && i < c.offset + c.bytes;
            ASSERT_EQ(gate_.data[i], in ? 0x77 : before[i]) << c.offset << " at " << i;
        }
    }
    // A read reads the whole blocks and returns the middle.
    gate_.log.clear();
    Op *r = read(700, 10);
    EXPECT_EQ(r->ret, 0);
    EXPECT_EQ(gate_.log, (std::vector<std::string>{"read 512+512"}));
    EXPECT_EQ(0, memcmp(bufs_.back()->data(), &gate_.data[700], 10));
    // Unaligned and empty: nothing reaches the driver.
    gate_.log.clear();
    EXPECT_EQ(write(3, 0, 0x99)->ret, 0);
    EXPECT_EQ(read(3, 0)->ret, 0);
    EXPECT_TRUE(gate_.log.empty());
}

// Reads and data writes longer than a signed 32-bit count allows are
// refused before anything reaches the driver or touches the buffer.
TEST(RequestLimits, OversizedDataRequestsAreRefused)
{
    test_main_ctx();
    bdrv_init();
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_int(o, "size", INT64_C(1) << 40);
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    struct Run {
        BdrvChild child;
        uint8_t small[16];
        int read_ret, write_ret;
    } r{};
    r.child.bs = bs;
    r.child.perm = BLK_PERM_ALL;
    bool done;
    bdrv_run_co(
        [](void *op) {
            Run *r = (Run *)op;
            // One element claiming more bytes than it has: refused unread.
            struct iovec iov = {r->small, (size_t)0x7ffffe00 + 512};
            YAVOIOVector v;
            yavo_iovec_init_external(&v, &iov, 1);
            r->read_ret = bdrv_co_preadv(&r->child, 0, iov.iov_len, &v, BDRV_REQ_NONE);
            r->write_ret = bdrv_co_pwritev(&r->child, 0, iov.iov_len, &v, BDRV_REQ_NONE);
        },
        &r, &done);
    EXPECT_EQ(r.read_ret, -EIO);
    EXPECT_EQ(r.write_ret, -EIO);
    bdrv_unref(bs);
}

// Synchronous wrappers called outside a coroutine run each call in a pooled
// coroutine and give it back: many calls, including ones whose coroutine
// yields to the loop before it ends, leave no more coroutines alive than the
// first one did.
TEST(SyncWrappers, ReuseTheirCoroutines)
{
    test_main_ctx();
    bdrv_init();
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_int(o, "size", 1 << 20);
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    auto yielding_call = [] {
        bool done;
        bdrv_run_co(
            [](void *) {
                aio_co_schedule(yavo_get_aio_context(), yavo_coroutine_self());
                yavo_coroutine_yield();
            },
            nullptr, &done);
        EXPECT_TRUE(done);
    };
    ASSERT_EQ(bdrv_getlength(bs), 1 << 20);
    yielding_call();
    unsigned live = yavo_coroutine_live_count();
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(bdrv_getlength(bs), 1 << 20);
        yielding_call();
    }
    EXPECT_EQ(yavo_coroutine_live_count(), live);
    bdrv_unref(bs);
}

// A vector of 1024 elements with a head and a tail still reaches the driver
// with 1024 elements: the first caller elements go through bounce memory.
TEST_F(TrackedRequests, PaddingKeepsLongVectorsWithinTheLimit)
{
    const int n = 1024, each = 4;
    const int64_t offset = 100, bytes = n * each;
    for (bool write_it : {true, false}) {
        std::vector<uint8_t> mem(bytes);
        for (int64_t i = 0; i < bytes; i++) {
            mem[i] = write_it ? (uint8_t)(i * 3 + 1) : 0;
        }
        Op *op = start([&] {
            YAVOIOVector v;
            yavo_iovec_init(&v, n);
            for (int i = 0; i < n; i++) {
                yavo_iovec_add(&v, mem.data() + i * each, each);
            }
            int ret = write_it ? bdrv_co_pwritev(&child_, offset, bytes, &v, BDRV_REQ_NONE)
                               : bdrv_co_preadv(&child_, offset, bytes, &v, BDRV_REQ_NONE);
            yavo_iovec_destroy(&v);
            return ret;
        });
        EXPECT_EQ(op->ret, 0);
        EXPECT_EQ(gate_.max_niov, n);
        EXPECT_EQ(0, memcmp(mem.data(), &gate_.data[offset], bytes)) << write_it;
        if (write_it) {
            EXPECT_EQ(gate_.data[offset - 1], 1);
            EXPECT_EQ(gate_.data[offset + bytes], (offset + bytes) / 512 + 1);
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Copy offload between memory nodes, one of which may refuse it.

const int64_t kMemSize = 65536;

struct MemNode {
    uint8_t data[kMemSize];
    int copies_to;  // offloaded copies that landed here
};

int mem_open(BlockDriverState *, YDict *options, int, Error **)
{
    ydict_del(options, "size");
    return 0;
}
void mem_close(BlockDriverState *) {}
int mem_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
               BdrvRequestFlags)
{
    yavo_iovec_from_buf(yiov, 0, ((MemNode *)bs->opaque)->data + offset, bytes);
    return 0;
}
int mem_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                BdrvRequestFlags)
{
    yavo_iovec_to_buf(yiov, 0, ((MemNode *)bs->opaque)->data + offset, bytes);
    return 0;
}
int64_t mem_getlength(BlockDriverState *) { return kMemSize; }
int mem_copy_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                  int64_t dst_offset, int64_t bytes, BdrvRequestFlags rf, BdrvRequestFlags wf)
{
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, rf, wf);
}
int mem_copy_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                int64_t dst_offset, int64_t bytes, BdrvRequestFlags, BdrvRequestFlags)
{
    MemNode *from = (MemNode *)src->bs->opaque;
    MemNode *to = (MemNode *)bs->opaque;
    memcpy(to->data + dst_offset, from->data + src_offset, bytes);
    to->copies_to++;
    return 0;
}

const BlockNodeDriver mem_driver = {
    .format_name = "test-mem",
    .instance_size = sizeof(MemNode),
    .bdrv_open = mem_open,
    .bdrv_close = mem_close,
    .bdrv_co_preadv = mem_preadv,
    .bdrv_co_pwritev = mem_pwritev,
    .bdrv_co_copy_range_from = mem_copy_from,
    .bdrv_co_copy_range_to = mem_copy_to,
    .bdrv_co_getlength = mem_getlength,
};

BlockNodeDriver plain_mem_driver()
{
    BlockNodeDriver d = mem_driver;
    d.format_name = "test-mem-plain";
    d.bdrv_co_copy_range_from = nullptr;
    d.bdrv_co_copy_range_to = nullptr;
    return d;
}
const BlockNodeDriver plain_driver = plain_mem_driver();

struct CopyCase {
    const char *name;
    bool raw_src, raw_dst;  // through a raw node above the memory node
    bool plain_dst;         // the destination cannot copy
    bool read_only_dst;     // the destination link lacks write permission
    int64_t src_offset, dst_offset, bytes;
    int flags;              // write flags
    int want;
};

class CopyRange : public ::testing::TestWithParam<CopyCase> {};

BlockDriverState *open_node(const char *name, const char *driver, const char *file)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", driver);
    ydict_put_str(o, "node-name", name);
    if (file) {
        ydict_put_str(o, "file", file);
    }
    return bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
}

TEST_P(CopyRange, CopiesWhereBothSidesCan)
{
    const CopyCase &c = GetParam();
    test_main_ctx();
    bdrv_init();
    bdrv_register(&mem_driver);
    bdrv_register(&plain_driver);
    BlockDriverState *src_mem = open_node("csrc", "test-mem", nullptr);
    BlockDriverState *dst_mem = open_node("cdst", c.plain_dst ? "test-mem-plain" : "test-mem",
                                          nullptr);
    BlockDriverState *src = c.raw_src ? open_node("csrc-raw", "raw", "csrc") : src_mem;
    BlockDriverState *dst = c.raw_dst ? open_node("cdst-raw", "raw", "cdst") : dst_mem;
    MemNode *s = (MemNode *)src_mem->opaque, *d = (MemNode *)dst_mem->opaque;
    for (int64_t i = 0; i < kMemSize; i++) {
        s->data[i] = (uint8_t)(i * 7 + 1);
        d->data[i] = 0xee;
    }
    struct Run {
        BdrvChild src, dst;
        const CopyCase *c;
        int ret;
    } r{};
    r.src.bs = src;
    r.src.perm = BLK_PERM_CONSISTENT_READ;
    r.dst.bs = dst;
    r.dst.perm = c.read_only_dst ? BLK_PERM_CONSISTENT_READ : BLK_PERM_ALL;
    r.c = &c;
    bool done;
    bdrv_run_co(
        [](void *o) {
            Run *r = (Run *)o;
            r->ret = bdrv_co_copy_range(&r->src, r->c->src_offset, &r->dst, r->c->dst_offset,
                                        r->c->bytes, BDRV_REQ_NONE,
                                        (BdrvRequestFlags)r->c->flags);
        },
        &r, &done);
    EXPECT_EQ(r.ret, c.want);
    if (c.want == 0 && !(c.flags & BDRV_REQ_ZERO_WRITE)) {
        EXPECT_EQ(0, memcmp(d->data + c.dst_offset, s->data + c.src_offset, c.bytes));
        EXPECT_EQ(d->copies_to, 1);
        EXPECT_EQ(dst->wr_highest_offset, (uint64_t)(c.dst_offset + c.bytes));
    } else if (c.want == 0) {
        for (int64_t i = 0; i < c.bytes; i++) {
            ASSERT_EQ(d->data[c.dst_offset + i], 0) << i;
        }
        EXPECT_EQ(d->copies_to, 0);
    } else {
        EXPECT_EQ(d->data[c.dst_offset > 0 ? c.dst_offset : 0], 0xee);
        EXPECT_EQ(d->copies_to, 0);
    }
    // Bytes around the range are untouched; the source never changes.
    if (c.want == 0 && c.dst_offset > 0) {
        EXPECT_EQ(d->data[c.dst_offset - 1], 0xee);
    }
    EXPECT_EQ(s->data[100], (uint8_t)(100 * 7 + 1));
    EXPECT_EQ(src->tracked_requests, nullptr);
    EXPECT_EQ(dst->tracked_requests, nullptr);
    if (c.raw_dst) {
        bdrv_unref(dst);
    }
    if (c.raw_src) {
        bdrv_unref(src);
    }
    bdrv_unref(dst_mem);
    bdrv_unref(src_mem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRange,
    ::testing::Values(
        CopyCase{"direct", false, false, false, false, 512, 4096, 8192, 0, 0},
        CopyCase{"through_raw", true, true, false, false, 100, 3, 1000, 0, 0},
        CopyCase{"raw_source_only", true, false, false, false, 0, 0, kMemSize, 0, 0},
        CopyCase{"destination_cannot", false, true, true, false, 0, 0, 4096, 0, -ENOTSUP},
        CopyCase{"zero_write_ignores_source", false, true, true, false, 0, 1024, 2048,
                 BDRV_REQ_ZERO_WRITE, 0},
        CopyCase{"read_only_destination", false, false, false, true, 0, 0, 4096, 0, -EPERM},
        CopyCase{"negative_offset", false, false, false, false, 0, -1, 4096, 0, -EIO},
        CopyCase{"too_long", false, false, false, false, 0, 0, 0x7ffffe00 + 512LL, 0, -EIO},
        CopyCase{"past_the_end_of_a_format", false, true, false, false, 0, kMemSize - 10, 20,
                 0, -EIO}),
    [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

}  // namespace
