// Backend entry points beside plain I/O: status queries over a backing
// chain, cancelling asynchronous requests, making a medium zero or empty,
// machine state, block sizes and geometry, aligned buffers; and the limits
// a node takes again from its children when the graph changes. A memory
// disk of this file answers where the build's drivers cannot.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// The 1 MiB disk is 16 chunks of 64 KiB. A Disk sizes data and chunks from these two constants and
// indexes them without a range check, so requests must stay inside kSize.
const int64_t kSize = 1 << 20;
const int64_t kChunk = 1 << 16;

enum Chunk : uint8_t { UNALLOC, DATA, ZERO };

// The disk keeps, per 64 KiB chunk, whether it holds data, reads as
// zeroes or is unallocated (then its backing node defines it). Options:
// "mem-align" (buffer alignment it asks for).
struct Disk {
    std::vector<uint8_t> data;
    std::vector<Chunk> chunks;
    std::vector<uint8_t> vmstate;
    std::string log;
    int64_t mem_align = 0;
    bool refuse_limits = false;  // the next limit refresh fails
    int empty_ret = 0;           // result of emptying
    int vm_ret = 0;              // result of machine-state access
    int flush_ret = 0;
    int flushes = 0;
    bool hold = false;           // reads wait for release()
    // The one parked read. There is room for a single coroutine, so a test may have just one read
    // under way while hold is set.
    Coroutine *held = nullptr;
};

Disk *disk(BlockDriverState *bs) { return (Disk *)bs->opaque; }

int disk_open(BlockDriverState *bs, YDict *options, int, Error **)
{
    // The block layer owns the memory behind opaque, so the object is built in place here and
    // disk_close runs the destructor by hand; otherwise the vectors and the string would leak.
    Disk *d = new (bs->opaque) Disk();
    d->data.assign(kSize, 0);
    d->chunks.assign(kSize / kChunk, UNALLOC);
    const char *v = ydict_get_try_str(options, "mem-align");
    // Base 0 takes decimal as well as hexadecimal, so "65536" and "0x10000" give the same value.
    // The number is read before the entry is deleted, since v may point into the dictionary.
    d->mem_align = v ? g_ascii_strtoll(v, nullptr, 0) : 0;
    ydict_del(options, "mem-align");
    return 0;
}

void disk_close(BlockDriverState *bs) { disk(bs)->~Disk(); }

int disk_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                BdrvRequestFlags)
{
    Disk *d = disk(bs);
    if (d->hold) {
        // The coroutine is recorded before it yields, so that release_bh can find it. The copy
        // below runs only after the wake-up.
        d->held = yavo_coroutine_self();
        yavo_coroutine_yield();
    }
    yavo_iovec_from_buf(yiov, 0, d->data.data() + offset, bytes);
    return 0;
}

// Marks each chunk the range touches, even in part, because the end is rounded up: offset 0 with
// 512 bytes gives (512 + 65535) / 65536 = 1, so chunk 0 is marked whole. A zero-length range at a
// chunk boundary marks nothing.
void mark(Disk *d, int64_t offset, int64_t bytes, Chunk c)
{
    for (int64_t i = offset / kChunk; i < (offset + bytes + kChunk - 1) / kChunk; i++) {
        d->chunks[i] = c;
    }
}

int disk_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                 BdrvRequestFlags)
{
    Disk *d = disk(bs);
    yavo_iovec_to_buf(yiov, 0, d->data.data() + offset, bytes);
    mark(d, offset, bytes, DATA);
    return 0;
}

int disk_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes, BdrvRequestFlags)
{
    Disk *d = disk(bs);
    d->log += "z" + std::to_string(offset / kChunk) + "+" + std::to_string(bytes / kChunk) + " ";
    memset(d->data.data() + offset, 0, bytes);
    mark(d, offset, bytes, ZERO);
    return 0;
}

// Reports the longest run, within the request, of chunks in the same state as the first one. With
// chunks 0-1 DATA and 2 ZERO, a query from 0 steps end to 65536 and 131072, stops at chunk 2 and
// returns 131072 bytes.
int disk_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    Disk *d = disk(bs);
    Chunk c = d->chunks[offset / kChunk];
    int64_t end = offset;
    while (end < offset + bytes && d->chunks[end / kChunk] == c) {
        // Steps to the next chunk boundary, so a start inside a chunk is aligned after one step.
        // That can pass the end of the request: offset 4096 with 4096 bytes moves end to 65536,
        // and the MIN below cuts the answer back to 4096.
        end = (end / kChunk + 1) * kChunk;
    }
    *pnum = MIN(end, offset + bytes) - offset;
    *map = offset;
    *file = bs;
    // The driver says only what the chunk holds; 0 sends a chain query on to the backing node. The
    // ALLOCATED bit that the status test expects beside DATA is added by the block layer, not
    // here.
    return c == DATA ? BDRV_BLOCK_DATA : c == ZERO ? BDRV_BLOCK_ZERO : 0;
}

int64_t disk_getlength(BlockDriverState *) { return kSize; }

void disk_refresh_limits(BlockDriverState *bs, Error **errp)
{
    Disk *d = disk(bs);
    if (d->refuse_limits) {
        error_setg(errp, "test disk refuses its limits");
        return;
    }
    // Without an alignment of its own the disk leaves the values it finds in bl. That is how a
    // node shows its child's 65536 in the limit tests.
    if (d->mem_align) {
        bs->bl.min_mem_alignment = d->mem_align;
        bs->bl.opt_mem_alignment = d->mem_align;
    }
}

int disk_flush(BlockDriverState *bs)
{
    disk(bs)->flushes++;
    return disk(bs)->flush_ret;
}

int disk_make_empty(BlockDriverState *bs)
{
    Disk *d = disk(bs);
    d->log += "empty ";
    if (!d->empty_ret) {
        d->chunks.assign(d->chunks.size(), UNALLOC);
    }
    return d->empty_ret;
}

int disk_save_vmstate(BlockDriverState *bs, YAVOIOVector *yiov, int64_t pos)
{
    Disk *d = disk(bs);
    if (!d->vm_ret) {
        // The area only grows: 100 bytes saved at position 8 make it 108 bytes, with the first 8
        // zero-filled. A later save at a lower position keeps what lies beyond it.
        d->vmstate.resize(MAX(d->vmstate.size(), pos + yiov->size));
        yavo_iovec_to_buf(yiov, 0, d->vmstate.data() + pos, yiov->size);
        // The state area is the disk's own storage: a later flush has
        // something to make durable.
        __atomic_fetch_add(&bs->write_generation, 1, __ATOMIC_SEQ_CST);
    }
    return d->vm_ret;
}

int disk_load_vmstate(BlockDriverState *bs, YAVOIOVector *yiov, int64_t pos)
{
    Disk *d = disk(bs);
    if (!d->vm_ret) {
        yavo_iovec_from_buf(yiov, 0, d->vmstate.data() + pos, yiov->size);
    }
    return d->vm_ret;
}

int disk_probe_blocksizes(BlockDriverState *, BlockSizes *bsz)
{
    bsz->log = 512;
    bsz->phys = 4096;
    return 0;
}

int disk_probe_geometry(BlockDriverState *, HDGeometry *geo)
{
    *geo = {16, 63, 100};
    return 0;
}

// A format-like disk that may have a backing node and knows everything.
const BlockNodeDriver bq_disk = {
    .format_name = "bq-disk",
    .instance_size = sizeof(Disk),
    .supports_backing = true,
    .bdrv_open = disk_open,
    .bdrv_close = disk_close,
    .bdrv_co_preadv = disk_preadv,
    .bdrv_co_pwritev = disk_pwritev,
    .bdrv_co_pwrite_zeroes = disk_pwrite_zeroes,
    .bdrv_co_flush_to_disk = disk_flush,
    .bdrv_co_getlength = disk_getlength,
    .bdrv_co_block_status = disk_block_status,
    .bdrv_refresh_limits = disk_refresh_limits,
    .bdrv_co_save_vmstate = disk_save_vmstate,
    .bdrv_co_load_vmstate = disk_load_vmstate,
    .bdrv_make_empty = disk_make_empty,
    .bdrv_probe_blocksizes = disk_probe_blocksizes,
    .bdrv_probe_geometry = disk_probe_geometry,
};

// The same disk that knows nothing of itself and cannot be emptied.
const BlockNodeDriver bq_plain = {
    .format_name = "bq-plain",
    .instance_size = sizeof(Disk),
    .bdrv_open = disk_open,
    .bdrv_close = disk_close,
    .bdrv_co_preadv = disk_preadv,
    .bdrv_co_pwritev = disk_pwritev,
    .bdrv_co_getlength = disk_getlength,
    .bdrv_refresh_limits = disk_refresh_limits,
};

// Owns what the tests create: the helpers record each node and backend, and TearDown drops the
// reference taken at creation. A test therefore releases none of them itself, even if it stops
// early at a failed ASSERT.
class BackendQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        static bool registered;
        if (!registered) {
            bdrv_register(&bq_disk);
            bdrv_register(&bq_plain);
            registered = true;
        }
    }
    void TearDown() override
    {
        // Backends go first, so that they have let go of their nodes before the fixture's own
        // references to those are dropped.
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
    }

    // A node from options "key=value", without backing node; the test
    // drops it.
    BlockDriverState *node(const char *name, const char *driver = "bq-disk",
                           std::initializer_list<const char *> opts = {})
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", driver);
        ydict_put_str(o, "node-name", name);
        for (const char *opt : opts) {
            // Each option must contain an equals sign, since eq is used unchecked. The first one
            // splits it: "mem-align=65536" gives the key "mem-align" and the value "65536", and
            // any later equals sign stays in the value.
            const char *eq = strchr(opt, '=');
            ydict_put_str(o, std::string(opt, eq - opt).c_str(), eq + 1);
        }
        // bdrv_open takes over the dictionary. With error_abort a failure ends the process, so the
        // returned node needs no null check.
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_NO_BACKING,
                                         &error_abort);
        nodes_.push_back(bs);
        return bs;
    }
    BlockBackend *backend(BlockDriverState *bs)
    {
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                            BLK_PERM_ALL, &error_abort);
        blks_.push_back(blk);
        return blk;
    }
    BlockBackend *empty_backend()
    {
        BlockBackend *blk = blk_new(BLK_PERM_ALL, BLK_PERM_ALL);
        blks_.push_back(blk);
        return blk;
    }

    std::vector<BlockBackend *> blks_;
    std::vector<BlockDriverState *> nodes_;
};

// ---------------------------------------------------------------------------
// Status over a chain: top <- base, top holds chunk 0, base chunk 1.

TEST_F(BackendQuery, StatusAndAllocationAboveThroughTheRoot)
{
    BlockDriverState *base = node("base");
    BlockDriverState *top = node("top");
    ASSERT_EQ(bdrv_set_backing_hd(top, base, &error_abort), 0);
    BlockBackend *blk = backend(top);
    std::vector<uint8_t> buf(kChunk, 7);
    // Both writes go through disk_pwritev, which marks the chunk as DATA. Base is written
    // directly, below top, so chunk 1 stays unallocated in top.
    ASSERT_EQ(blk_pwrite(blk, 0, kChunk, buf.data()), 0);
    ASSERT_EQ(bdrv_pwrite(base, kChunk, kChunk, buf.data()), 0);

    // want_depth counts layers from the top: 1 is top, 2 is base, 0 is nobody. A null base means
    // the whole chain. The length ends where the answer changes: from chunk 1, top alone is
    // unallocated to the end (983040 bytes), but once base is asked too, its single data chunk
    // limits the answer to 65536.
    struct Case {
        const char *what;
        BlockDriverState *base;
        bool include_base;
        int64_t offset;
        int want_depth;
        int64_t want_pnum;
    } cases[] = {
        {"top defines", nullptr, false, 0, 1, kChunk},
        {"base defines", nullptr, false, kChunk, 2, kChunk},
        {"nobody defines", nullptr, false, 2 * kChunk, 0, kSize - 2 * kChunk},
        {"base excluded", base, false, kChunk, 0, kSize - kChunk},
        {"base included", base, true, kChunk, 2, kChunk},
    };
    for (const Case &c : cases) {
        int64_t pnum = -1;
        int64_t ret = run_co([&] {
            return blk_co_is_allocated_above(blk, c.base, c.include_base, c.offset,
                                             kSize - c.offset, &pnum);
        });
        EXPECT_EQ(ret, c.want_depth) << c.what;
        EXPECT_EQ(pnum, c.want_pnum) << c.what;
    }

    // Precise status: data of the top, data of base, and zeroes at the
    // end of the chain (allocated nowhere).
    struct Status {
        // The disk maps each offset to itself, so map must equal the offset asked for whichever
        // layer answers. want_file is that layer; for the zeroes that neither layer holds it is
        // base, the last one asked.
        int64_t offset;
        int want;
        BlockDriverState *want_file;
    } statuses[] = {
        {0, BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED, top},
        {kChunk, BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED, base},
        {2 * kChunk, BDRV_BLOCK_ZERO, base},
    };
    for (const Status &s : statuses) {
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int64_t ret = run_co([&] {
            return blk_co_block_status_above(blk, nullptr, s.offset, kChunk, &pnum, &map, &file);
        });
        EXPECT_EQ(ret, s.want) << s.offset;
        EXPECT_EQ(file, s.want_file) << s.offset;
        EXPECT_EQ(map, s.offset) << s.offset;
    }

    // Without a medium there is nothing to ask.
    BlockBackend *none = empty_backend();
    int64_t pnum;
    EXPECT_EQ(run_co([&] { return blk_co_is_allocated_above(none, nullptr, false, 0, 1, &pnum); }),
              -ENOMEDIUM);
    EXPECT_EQ(run_co([&] {
                  return blk_co_block_status_above(none, nullptr, 0, 1, &pnum, nullptr, nullptr);
              }),
              -ENOMEDIUM);
}

// ---------------------------------------------------------------------------
// Cancelling

void release_bh(void *opaque)
{
    Disk *d = (Disk *)opaque;
    Coroutine *co = d->held;
    // Both fields are cleared before the wake-up, because aio_co_wake may run the read on to its
    // end straight away, and the disk must then already be ready for the next request.
    d->held = nullptr;
    d->hold = false;
    aio_co_wake(co);
}

TEST_F(BackendQuery, CancelWaitsForTheRequestAndAsyncCancelDoesNot)
{
    BlockDriverState *bs = node("disk");
    BlockBackend *blk = backend(bs);
    Disk *d = disk(bs);
    std::vector<uint8_t> buf(512);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf.data(), buf.size());

    for (bool wait : {true, false}) {
        d->hold = true;
        AioDone done;
        BlockAIOCB *acb = blk_aio_preadv(blk, 0, &v, 0, aio_done_cb, &done);
        // The request runs up to the disk's yield before blk_aio_preadv returns, so held is
        // already set here; the bottom half scheduled next depends on it.
        ASSERT_TRUE(d->held);
        // The disk lets the read go from the main loop.
        aio_bh_schedule_oneshot(yavo_get_aio_context(), release_bh, d);
        if (wait) {
            blk_aio_cancel(acb);
            EXPECT_EQ(done.calls, 1);  // the request ended before the cancel returned
            EXPECT_EQ(done.ret, 0);
        } else {
            blk_aio_cancel_async(acb);
            EXPECT_EQ(done.calls, 0);
            // Draining runs the loop until the request is finished, which also lets the bottom
            // half run. By then done, a local of this pass, is no longer in use.
            blk_drain(blk);
            EXPECT_EQ(done.calls, 1);
        }
    }
    yavo_iovec_destroy(&v);

    // A record of a kind that can end early is asked to.
    static int early_cancels;
    static const AIOCBInfo early_info = {
        [](BlockAIOCB *acb) {
            // The hook completes the request and drops the reference from blk_aio_get before it
            // returns, so both kinds of cancel find it finished and the two passes expect the same
            // counts.
            early_cancels++;
            acb->cb(acb->opaque, -ECANCELED);
            yavo_aio_unref(acb);
        },
        sizeof(BlockAIOCB)};
    for (bool wait : {true, false}) {
        AioDone done;
        early_cancels = 0;
        BlockAIOCB *acb = blk_aio_get(&early_info, blk, aio_done_cb, &done);
        if (wait) {
            blk_aio_cancel(acb);
        } else {
            blk_aio_cancel_async(acb);
        }
        EXPECT_EQ(early_cancels, 1);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, -ECANCELED);
    }
}

// ---------------------------------------------------------------------------
// Zero and empty media

TEST_F(BackendQuery, MakeZeroWritesOnlyWhatDoesNotReadAsZeroes)
{
    BlockDriverState *bs = node("disk");
    BlockBackend *blk = backend(bs);
    Disk *d = disk(bs);
    // Chunks 0-1 data, 2 zero, 3 unallocated (zero: no backing), 4 data.
    mark(d, 0, 2 * kChunk, DATA);
    mark(d, 2 * kChunk, kChunk, ZERO);
    mark(d, 4 * kChunk, kChunk, DATA);
    EXPECT_EQ(blk_make_zero(blk, BDRV_REQ_MAY_UNMAP), 0);
    // Adjacent data chunks 0 and 1 are zeroed by one write. Chunks 2, 3 and 5 to 15 already read
    // as zeroes and are stepped over, so just one more write follows, for chunk 4.
    EXPECT_EQ(d->log, "z0+2 z4+1 ");
    // Everything reads as zeroes now: nothing more to write.
    d->log.clear();
    EXPECT_EQ(blk_make_zero(blk, 0), 0);
    EXPECT_EQ(d->log, "");
    EXPECT_EQ(blk_make_zero(empty_backend(), 0), -ENOMEDIUM);
}

TEST_F(BackendQuery, MakeEmpty)
{
    struct Case {
        const char *driver;  // null: no medium
        int empty_ret;
        int want;
        const char *error;
    } cases[] = {
        {"bq-disk", 0, 0, ""},
        {"bq-disk", -EIO, -EIO, "Failed to empty e1: Input/output error"},
        {"bq-plain", 0, -ENOTSUP, "bq-plain does not support emptying nodes"},
        {nullptr, 0, -ENOMEDIUM, "No medium inserted"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The nodes stay open until TearDown, so their names must differ. The second row becomes
        // "e1", which its expected message spells out: moving rows means changing that text.
        std::string name = "e" + std::to_string(n++);
        BlockBackend *blk = empty_backend();
        Disk *d = nullptr;
        if (c.driver) {
            BlockDriverState *bs = node(name.c_str(), c.driver);
            blk = backend(bs);
            d = disk(bs);
            d->empty_ret = c.empty_ret;
            mark(d, 0, kChunk, DATA);
            // The error names the node's file: it has none but its name.
            g_strlcpy(bs->filename, name.c_str(), sizeof(bs->filename));
        }
        Error *err = nullptr;
        EXPECT_EQ(blk_make_empty(blk, &err), c.want) << name;
        EXPECT_EQ(take_error(&err), c.error) << name;
        if (d && c.want == 0) {
            EXPECT_EQ(d->log, "empty ");
            EXPECT_EQ(d->chunks[0], UNALLOC);
        }
    }
}

// ---------------------------------------------------------------------------
// Machine state

TEST_F(BackendQuery, SaveVmstateFlushesWithoutWriteCache)
{
    // A successful save returns the byte count, here 100. With the write cache off a flush follows
    // it, and a flush error replaces the count; when the save itself fails, no flush is sent.
    struct Case {
        bool write_cache;
        int vm_ret;
        int flush_ret;
        int want;
        int want_flushes;
    } cases[] = {
        {true, 0, 0, 100, 0},
        {false, 0, 0, 100, 1},
        {false, 0, -EIO, -EIO, 1},
        {false, -ENOSPC, 0, -ENOSPC, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        BlockDriverState *bs = node(("vm" + std::to_string(n++)).c_str());
        BlockBackend *blk = backend(bs);
        Disk *d = disk(bs);
        blk_set_enable_write_cache(blk, c.write_cache);
        d->vm_ret = c.vm_ret;
        d->flush_ret = c.flush_ret;
        std::vector<uint8_t> state(100, 0x5a);
        // n has already been raised for the node name, so a failure in the first row, node vm0,
        // prints 1.
        EXPECT_EQ(blk_save_vmstate(blk, state.data(), 8, 100), c.want) << n;
        EXPECT_EQ(d->flushes, c.want_flushes) << n;
        if (c.want == 100) {
            std::vector<uint8_t> got(100);
            EXPECT_EQ(blk_load_vmstate(blk, got.data(), 8, 100), 0);
            EXPECT_EQ(got, state);
        }
    }
    BlockBackend *none = empty_backend();
    uint8_t b[4] = {};
    EXPECT_EQ(blk_save_vmstate(none, b, 0, 4), -ENOMEDIUM);
    EXPECT_EQ(blk_load_vmstate(none, b, 0, 4), -ENOMEDIUM);
}

// ---------------------------------------------------------------------------
// Block sizes and geometry

TEST_F(BackendQuery, ProbesReachTheNodeThatKnowsThrough)
{
    auto open = [&](const char *json) {
        YObject *obj = yobject_from_json(json, &error_abort);
        BlockDriverState *bs = bdrv_open(nullptr, yobject_to_ydict(obj), BDRV_O_RDWR,
                                         &error_abort);
        nodes_.push_back(bs);
        return backend(bs);
    };
    // The filter passes both probes on. A raw window keeps the block sizes only when it starts on
    // a physical block: 4096 is a multiple of the disk's 4096, 512 is not. It reports no geometry
    // in either case.
    struct Case {
        const char *what;
        BlockBackend *blk;
        int want_sizes, want_geo;
    } cases[] = {
        {"disk", backend(node("p0")), 0, 0},
        {"plain", backend(node("p1", "bq-plain")), -ENOTSUP, -ENOTSUP},
        {"filter", open(R"({"driver": "blkreplay", "image": {"driver": "bq-disk"}})"), 0, 0},
        {"raw window at a block", open(R"({"driver": "raw", "offset": "4096",
                                           "file": {"driver": "bq-disk"}})"),
         0, -ENOTSUP},
        {"raw window inside a block", open(R"({"driver": "raw", "offset": "512",
                                               "file": {"driver": "bq-disk"}})"),
         -ENOTSUP, -ENOTSUP},
        {"no medium", empty_backend(), -ENOMEDIUM, -ENOMEDIUM},
    };
    for (const Case &c : cases) {
        BlockSizes bsz = {};
        HDGeometry geo = {};
        EXPECT_EQ(blk_probe_blocksizes(c.blk, &bsz), c.want_sizes) << c.what;
        EXPECT_EQ(blk_probe_geometry(c.blk, &geo), c.want_geo) << c.what;
        if (c.want_sizes == 0) {
            EXPECT_EQ(bsz.log, 512u) << c.what;
            EXPECT_EQ(bsz.phys, 4096u) << c.what;
        }
        if (c.want_geo == 0) {
            EXPECT_EQ(geo.heads, 16u) << c.what;
            EXPECT_EQ(geo.sectors, 63u) << c.what;
            EXPECT_EQ(geo.cylinders, 100u) << c.what;
        }
    }
}

TEST_F(BackendQuery, RegularFileKnowsNoBlockSizes)
{
    char path[] = "/tmp/orvik-bq-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", path);
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    ASSERT_TRUE(blk);
    blks_.push_back(blk);
    BlockSizes bsz;
    HDGeometry geo;
    EXPECT_EQ(blk_probe_blocksizes(blk, &bsz), -ENOTSUP);
    EXPECT_EQ(blk_probe_geometry(blk, &geo), -ENOTSUP);
    // Removing the name while the backend still has the file open is fine on POSIX; the contents
    // go when TearDown closes it.
    unlink(path);
}

// ---------------------------------------------------------------------------
// Aligned buffers

TEST_F(BackendQuery, BuffersAreAlignedForTheMedium)
{
    long page = sysconf(_SC_PAGESIZE);
    // A host with 64 KiB pages expects 65536, one with 4 KiB pages 4096. If sysconf fails it
    // returns -1 and the minimum of 4096 is used.
    uintptr_t host = page > 4096 ? (uintptr_t)page : 4096;
    struct Case {
        const char *what;
        BlockBackend *blk;
        uintptr_t align;
    } cases[] = {
        {"disk asking for 64 KiB", backend(node("a0", "bq-disk", {"mem-align=65536"})), 65536},
        {"no medium", empty_backend(), host},
        {"no backend", nullptr, host},
    };
    for (const Case &c : cases) {
        for (size_t size : {(size_t)0, (size_t)1, (size_t)100000}) {
            void *p = blk_blockalign(c.blk, size);
            void *q = blk_try_blockalign(c.blk, size);
            ASSERT_TRUE(p && q) << c.what;
            EXPECT_EQ((uintptr_t)p % c.align, 0u) << c.what;
            EXPECT_EQ((uintptr_t)q % c.align, 0u) << c.what;
            memset(q, 0, size ? size : c.align);  // size 0 still gives one unit
            yavo_vfree(p);
            yavo_vfree(q);
        }
    }
}

// ---------------------------------------------------------------------------
// Limits after graph changes: a node takes the buffer alignment of the
// children that hold its data.

TEST_F(BackendQuery, GraphChangesRefreshTheParentsLimits)
{
    BlockDriverState *top = node("top");
    BlockDriverState *big = node("big", "bq-disk", {"mem-align=65536"});
    // Measured before any link exists. The check that it is below 65536 matters: otherwise the
    // comparisons that follow could not tell a refreshed limit from a stale one.
    const uint64_t small = top->bl.min_mem_alignment;
    ASSERT_LT(small, 65536u);

    // A backing node set and taken away again.
    ASSERT_EQ(bdrv_set_backing_hd(top, big, &error_abort), 0);
    EXPECT_EQ(top->bl.min_mem_alignment, 65536u);
    ASSERT_EQ(bdrv_set_backing_hd(top, nullptr, &error_abort), 0);
    EXPECT_EQ(top->bl.min_mem_alignment, small);

    // An overlay put on top of big takes its limits.
    BlockDriverState *overlay = node("overlay");
    ASSERT_EQ(bdrv_append(overlay, big, &error_abort), 0);
    EXPECT_EQ(overlay->bl.min_mem_alignment, 65536u);

    // The link of a parent moved to another node, alone or with all the
    // node's parents: the parent follows the new node.
    BlockDriverState *other = node("other");
    ASSERT_EQ(bdrv_replace_child_bs(overlay->backing, other, &error_abort), 0);
    EXPECT_EQ(overlay->bl.min_mem_alignment, small);
    // The overlay's link is the one that leads to `other` now, so replacing `other` by big brings
    // the overlay back to 65536.
    ASSERT_EQ(bdrv_replace_node(other, big, &error_abort), 0);
    EXPECT_EQ(overlay->bl.min_mem_alignment, 65536u);
}

TEST_F(BackendQuery, RefusedLimitsUndoTheGraphChange)
{
    BlockDriverState *top = node("top");
    BlockDriverState *big = node("big", "bq-disk", {"mem-align=65536"});
    BlockDriverState *other = node("other");
    ASSERT_EQ(bdrv_set_backing_hd(top, big, &error_abort), 0);
    // Set after the first link is made, because making it refreshes top's limits too and would
    // fail.
    disk(top)->refuse_limits = true;

    // Three ways to move top off big, each of which recomputes top's limits. Since each must leave
    // the graph as it was, they can run one after another on the same nodes.
    struct Case {
        const char *what;
        std::function<int(Error **)> change;
    } cases[] = {
        {"set backing", [&](Error **e) { return bdrv_set_backing_hd(top, other, e); }},
        {"replace link", [&](Error **e) { return bdrv_replace_child_bs(top->backing, other, e); }},
        {"replace node", [&](Error **e) { return bdrv_replace_node(big, other, e); }},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_LT(c.change(&err), 0) << c.what;
        EXPECT_EQ(take_error(&err), "test disk refuses its limits") << c.what;
        EXPECT_EQ(top->backing->bs, big) << c.what;
        EXPECT_EQ(top->bl.min_mem_alignment, 65536u) << c.what;
    }

    // An overlay whose limits are refused is not put on top.
    BlockDriverState *overlay = node("overlay");
    disk(overlay)->refuse_limits = true;
    Error *err = nullptr;
    EXPECT_LT(bdrv_append(overlay, top, &err), 0);
    EXPECT_EQ(take_error(&err), "test disk refuses its limits");
    EXPECT_FALSE(overlay->backing);
}

}  // namespace
