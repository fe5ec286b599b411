// Device control requests, zone operations, offloaded copies between
// backends, the frozen view of filters and the limits a node takes from
// its children. No driver of the build offers device control or zones, so
// a memory disk of this file does: its results must reach the caller
// unchanged, and a request it holds must keep the node busy for a drain.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/graph-lock.h"
#include "hw/core/ydev.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/loop_test_helpers.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

namespace {

// Tests the block backend's rarer request paths against a memory disk that logs the requests of
// interest and answers with a result the test sets. Three driver tables share the disk functions
// but fill different slots, which covers the coroutine form, the callback form and the refusal
// when a slot is absent. disk_open leaves the newest disk in g_disk, and a test picks it up right
// after opening a backend. The tests then compare results, buffers and the exact log text, and the
// fixture releases the backends at the end.
const int64_t kSize = 1 << 20;
// With kSize this gives 16 zones, 0 to 15. Expected numbers in the tests follow from both values:
// 983040 is 15 * 65536, the start of the last zone.
const int64_t kZone = 1 << 16;

// What the disk was asked and what it answers. Options of the node:
// "zoned" (host-managed zones of kZone bytes), "bad-limits" (its limits
// are refused), "huge-align" (it asks for an impossible alignment),
// "max-transfer", "mem-align", "max-iov" (limits it sets).
struct Disk {
    std::vector<uint8_t> data;
    // The pointers are absolute byte offsets on the disk, not offsets within a zone. A pointer
    // equal to its zone's start means the zone is empty. Zone appends and resets move it; plain
    // writes do not.
    std::vector<uint64_t> wp;  // write pointer per zone
    std::string log;
    // It is returned after the call's effects, so an error answer still leaves the buffer filled
    // or the write pointer moved.
    int answer = 0;              // result of device control and zone calls
    bool hold = false;           // device control waits for release()
    // Set while a coroutine is suspended in disk_co_ioctl. There is room for one, so a test must
    // release it before it sends another held request.
    Coroutine *held = nullptr;
    bool aio_later = false;      // callback ioctl completes from a bottom half
    int cancels = 0;
    // Limits from the options.
    bool zoned, bad_limits, huge_align;
    // 0 means that the option was not given, and disk_refresh_limits then leaves the matching
    // limit alone.
    int64_t max_transfer, mem_align, max_iov;
};

// The next open overwrites this, so a test with several disks copies the pointer after each open.
// It is good only while that disk's node is open.
Disk *g_disk;

int disk_open(BlockDriverState *bs, YDict *options, int, Error **)
{
    // The node supplies instance_size bytes of plain memory, so the vectors and the string need a
    // constructor run in place. disk_close runs the matching destructor and leaves the memory to
    // the node.
    Disk *d = new (bs->opaque) Disk();
    d->data.assign(kSize, 0);
    d->wp.assign(kSize / kZone, 0);
    for (size_t i = 0; i < d->wp.size(); i++) {
        d->wp[i] = i * kZone;
    }
    // Presence alone counts: the value is not looked at, so even "zoned=off" would switch the
    // option on. The key is removed so that it is not left over among the node's options.
    auto flag = [&](const char *key) {
        bool on = ydict_haskey(options, key);
        ydict_del(options, key);
        return on;
    };
    auto num = [&](const char *key) {
        const char *v = ydict_get_try_str(options, key);
        // The text belongs to the dictionary entry, so it has to be parsed before the key is
        // deleted.
        int64_t n = v ? g_ascii_strtoll(v, nullptr, 0) : 0;
        ydict_del(options, key);
        return n;
    };
    d->zoned = flag("zoned");
    d->bad_limits = flag("bad-limits");
    d->huge_align = flag("huge-align");
    d->max_transfer = num("max-transfer");
    d->mem_align = num("mem-align");
    d->max_iov = num("max-iov");
    g_disk = d;
    return 0;
}

void disk_close(BlockDriverState *bs) { ((Disk *)bs->opaque)->~Disk(); }

Disk *disk(BlockDriverState *bs) { return (Disk *)bs->opaque; }

int disk_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                BdrvRequestFlags)
{
    // The offset indexes the memory directly, so the request must already lie within kSize when it
    // gets here.
    yavo_iovec_from_buf(yiov, 0, disk(bs)->data.data() + offset, bytes);
    return 0;
}

int disk_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                 BdrvRequestFlags)
{
    disk(bs)->log += "w" + std::to_string(offset) + " ";
    yavo_iovec_to_buf(yiov, 0, disk(bs)->data.data() + offset, bytes);
    return 0;
}

int64_t disk_getlength(BlockDriverState *) { return kSize; }

void disk_refresh_limits(BlockDriverState *bs, Error **errp)
{
    Disk *d = disk(bs);
    // Returns before any other limit is set; the open then fails with this message.
    if (d->bad_limits) {
        error_setg(errp, "test disk refuses its limits");
        return;
    }
    // 1u << 31 is 2147483648, one more than INT32_MAX, and the open must refuse it.
    if (d->huge_align) {
        bs->bl.request_alignment = 1u << 31;
    }
    if (d->zoned) {
        bs->bl.zoned = BLK_Z_HM;
        bs->bl.zone_size = kZone;
        bs->bl.nr_zones = kSize / kZone;
    }
    if (d->max_transfer) {
        bs->bl.max_transfer = d->max_transfer;
    }
    // One option sets the memory alignments and the request alignment together. The limits test
    // relies on this: with 8192 in all three, it can show that a parent takes over the first two
    // but not the third.
    if (d->mem_align) {
        bs->bl.min_mem_alignment = d->mem_align;
        bs->bl.opt_mem_alignment = d->mem_align;
        bs->bl.request_alignment = d->mem_align;
    }
    if (d->max_iov) {
        bs->bl.max_iov = (int)d->max_iov;
    }
}

void disk_cancel_in_flight(BlockDriverState *bs) { disk(bs)->cancels++; }

// Device control: the request code is logged, the buffer gets the code
// doubled, the answer is the disk's.
int disk_co_ioctl(BlockDriverState *bs, unsigned long req, void *buf)
{
    Disk *d = disk(bs);
    d->log += "ioctl" + std::to_string(req) + " ";
    // The coroutine has to store itself before it yields, since nothing else can resume it
    // afterwards. The buffer is filled and the answer read only after the resume, and hold stays
    // set, so a later request would wait as well.
    if (d->hold) {
        d->held = yavo_coroutine_self();
        yavo_coroutine_yield();
    }
    *(unsigned long *)buf = req * 2;
    return d->answer;
}

// The record has no room beyond BlockAIOCB itself, which is why the result travels separately in a
// DiskAioIoctl.
const AIOCBInfo disk_aiocb_info = {nullptr, sizeof(BlockAIOCB)};
// For this request code the callback driver returns no record and does not call the callback; the
// caller must turn that into -ENOTSUP.
const unsigned long kNoHandle = 99;

struct DiskAioIoctl {
    BlockAIOCB *acb;
    int ret;
};

// The callback goes first because it needs the record's fields; after that the reference and the
// carrier can go. It runs either as a bottom half or straight from disk_aio_ioctl.
void disk_aio_ioctl_done(void *opaque)
{
    DiskAioIoctl *a = (DiskAioIoctl *)opaque;
    a->acb->cb(a->acb->opaque, a->ret);
    yavo_aio_unref(a->acb);
    delete a;
}

BlockAIOCB *disk_aio_ioctl(BlockDriverState *bs, unsigned long req, void *buf,
                           BlockCompletionFunc *cb, void *opaque)
{
    Disk *d = disk(bs);
    // Logged before the early return, so that the log can tell a driver that was asked and gave no
    // record from one that was not asked at all.
    d->log += "aio-ioctl" + std::to_string(req) + " ";
    if (req == kNoHandle) {
        return nullptr;
    }
    *(unsigned long *)buf = req * 2;
    // The record is the driver's: it goes with the completion, and the
    // caller only looks at whether there is one.
    BlockAIOCB *acb = (BlockAIOCB *)yavo_aio_get(&disk_aiocb_info, bs, cb, opaque);
    // The answer is copied at submission here, so changing it later does not affect a request
    // whose completion is still pending.
    DiskAioIoctl *a = new DiskAioIoctl{acb, d->answer};
    if (d->aio_later) {
        aio_bh_schedule_oneshot(yavo_get_aio_context(), disk_aio_ioctl_done, a);
    } else {
        // Here the callback runs before this function has returned, so the caller must accept a
        // completion that comes before the return value.
        disk_aio_ioctl_done(a);
    }
    return acb;
}

int disk_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                     BlockZoneDescriptor *zones)
{
    Disk *d = disk(bs);
    d->log += "report" + std::to_string(offset) + " ";
    unsigned n = 0;
    // The division rounds down to the zone that holds the offset: 32768 starts at zone 0. The loop
    // ends at the caller's capacity or after the last zone, so a report from 983040 with room for
    // 8 gives 1.
    for (int64_t z = offset / kZone; z < kSize / kZone && n < *nr_zones; z++, n++) {
        // Length and capacity are both kZone. The state depends on the write pointer alone: empty
        // at the zone's start, implicitly open anywhere else.
        zones[n] = {(uint64_t)(z * kZone), (uint64_t)kZone, (uint64_t)kZone, d->wp[z],
                    BLK_ZT_SWR, d->wp[z] == (uint64_t)(z * kZone) ? BLK_ZS_EMPTY : BLK_ZS_IOPEN};
    }
    *nr_zones = n;
    return d->answer;
}

int disk_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    Disk *d = disk(bs);
    d->log += "mgmt" + std::to_string(op) + ":" + std::to_string(offset) + "+" +
              std::to_string(len) + " ";
    // Reset is the one operation that changes the disk; the others are just logged. The end is
    // exclusive, so 65536+65536 resets zone 1 and leaves zone 2.
    if (op == BLK_ZO_RESET) {
        for (int64_t z = offset / kZone; z < (offset + len) / kZone; z++) {
            d->wp[z] = z * kZone;
        }
    }
    return d->answer;
}

int disk_zone_append(BlockDriverState *bs, int64_t *offset, YAVOIOVector *yiov,
                     BdrvRequestFlags flags)
{
    Disk *d = disk(bs);
    // The log takes the offset as requested, before it is overwritten with the place where the
    // data went. An "F" marks a FUA request.
    d->log += "append" + std::to_string(*offset) + (flags & BDRV_REQ_FUA ? "F" : "") + " ";
    // The incoming offset only selects the zone; the data goes to the write pointer. Two 1024-byte
    // appends to 65536 land at 65536 and 66560, and each reports its own start back through
    // offset.
    int64_t z = *offset / kZone;
    yavo_iovec_to_buf(yiov, 0, d->data.data() + d->wp[z], yiov->size);
    *offset = d->wp[z];
    d->wp[z] += yiov->size;
    return d->answer;
}

// Offloaded copy: the source side hands the copy to the destination side,
// which copies between the two memories.
int disk_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                         BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                         BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    disk(bs)->log += "copy-from ";
    // The block layer is called again to reach the destination's slot, so both drivers need to
    // support copying, and the destination's result becomes the result of the whole copy.
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags,
                                 write_flags);
}

int disk_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                       int64_t dst_offset, int64_t bytes, BdrvRequestFlags, BdrvRequestFlags)
{
    disk(bs)->log += "copy-to ";
    // memcpy needs ranges that do not overlap, which holds here because the test copies between
    // two separate disks.
    memcpy(disk(dst->bs)->data.data() + dst_offset, disk(src->bs)->data.data() + src_offset,
           bytes);
    return 0;
}

int disk_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *,
                         size_t yiov_offset)
{
    // The last number is the node's in-flight count at the time of the call.
    // "snap-read512+1024@16:1" means offset 512, 1024 bytes, vector offset 16 and one request in
    // flight.
    disk(bs)->log += "snap-read" + std::to_string(offset) + "+" + std::to_string(bytes) + "@" +
                     std::to_string(yiov_offset) + ":" + std::to_string(bs->in_flight) + " ";
    return disk(bs)->answer;
}

int disk_snapshot_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                               int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    disk(bs)->log += "snap-status:" + std::to_string(bs->in_flight) + " ";
    *pnum = bytes;
    *map = offset;
    *file = bs;
    // The whole range is reported as data at the same offset in this node. The disk's answer is
    // not used, so a test that sets an error still expects this status.
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

int disk_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    disk(bs)->log += "snap-discard" + std::to_string(offset) + "+" + std::to_string(bytes) +
                     ":" + std::to_string(bs->in_flight) + " ";
    return disk(bs)->answer;
}

// Everything through coroutine slots.
const BlockNodeDriver disk_co_driver = {
    .format_name = "test-ctl-co",
    .instance_size = sizeof(Disk),
    .bdrv_open = disk_open,
    .bdrv_close = disk_close,
    .bdrv_co_preadv = disk_preadv,
    .bdrv_co_pwritev = disk_pwritev,
    .bdrv_co_preadv_snapshot = disk_preadv_snapshot,
    .bdrv_co_snapshot_block_status = disk_snapshot_block_status,
    .bdrv_co_pdiscard_snapshot = disk_pdiscard_snapshot,
    .bdrv_co_copy_range_from = disk_copy_range_from,
    .bdrv_co_copy_range_to = disk_copy_range_to,
    .bdrv_co_getlength = disk_getlength,
    .bdrv_refresh_limits = disk_refresh_limits,
    .bdrv_cancel_in_flight = disk_cancel_in_flight,
    .bdrv_co_ioctl = disk_co_ioctl,
    .bdrv_co_zone_report = disk_zone_report,
    .bdrv_co_zone_mgmt = disk_zone_mgmt,
    .bdrv_co_zone_append = disk_zone_append,
};

// Device control only in the callback form.
const BlockNodeDriver disk_aio_driver = {
    .format_name = "test-ctl-aio",
    .instance_size = sizeof(Disk),
    .bdrv_open = disk_open,
    .bdrv_close = disk_close,
    .bdrv_co_preadv = disk_preadv,
    .bdrv_co_pwritev = disk_pwritev,
    .bdrv_co_getlength = disk_getlength,
    .bdrv_refresh_limits = disk_refresh_limits,
    .bdrv_aio_ioctl = disk_aio_ioctl,
};

// Neither device control, nor zones, nor copies, nor a frozen view.
const BlockNodeDriver disk_plain_driver = {
    .format_name = "test-ctl-plain",
    .instance_size = sizeof(Disk),
    .bdrv_open = disk_open,
    .bdrv_close = disk_close,
    .bdrv_co_preadv = disk_preadv,
    .bdrv_co_pwritev = disk_pwritev,
    .bdrv_co_getlength = disk_getlength,
    .bdrv_refresh_limits = disk_refresh_limits,
};

// Polls without blocking until there is no more progress. A request held by the disk does not keep
// it going, so it returns with that request still suspended.
void settle()
{
    while (aio_poll(yavo_get_aio_context(), false)) {
    }
}

// Keeps the backends that open and empty create and drops their references after each test. A
// backend opened in another way has to be added to blks_ by hand to be released too.
class ControlZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        // SetUp runs before each test, but the driver tables stay registered for the whole
        // process, so they are registered once.
        static bool registered;
        if (!registered) {
            bdrv_register(&disk_co_driver);
            bdrv_register(&disk_aio_driver);
            bdrv_register(&disk_plain_driver);
            registered = true;
        }
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
    }

    // A backend over a test disk with options "key" or "key=value".
    BlockBackend *open(const char *driver, std::initializer_list<const char *> opts = {},
                       Error **errp = &error_abort)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", driver);
        for (const char *opt : opts) {
            // "max-iov=16" becomes the key "max-iov" with the value "16"; an option without "="
            // such as "zoned" gets the value "on".
            const char *eq = strchr(opt, '=');
            std::string key = eq ? std::string(opt, eq - opt) : opt;
            ydict_put_str(o, key.c_str(), eq ? eq + 1 : "on");
        }
        BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
        // A failed open gives null, which is not stored, so TearDown needs no check.
        if (blk) {
            blks_.push_back(blk);
        }
        return blk;
    }
    // A backend with no node below it, for the cases where there is no medium.
    BlockBackend *empty()
    {
        BlockBackend *blk = blk_new(BLK_PERM_ALL, BLK_PERM_ALL);
        blks_.push_back(blk);
        return blk;
    }

    std::vector<BlockBackend *> blks_;
};

// ---------------------------------------------------------------------------

TEST_F(ControlZone, IoctlResultsPassThroughBothDriverForms)
{
    // The two -ENOTSUP cases differ in the log: request 99 reaches the driver, which gives no
    // record, while the plain driver has no slot to call.
    struct Case {
        const char *driver;
        unsigned long req;
        int answer;
        bool aio_later;
        int want;
        const char *log;
    } cases[] = {
        {"test-ctl-co", 5, 0, false, 0, "ioctl5 "},
        {"test-ctl-co", 6, -EIO, false, -EIO, "ioctl6 "},
        {"test-ctl-aio", 7, 3, false, 3, "aio-ioctl7 "},
        {"test-ctl-aio", 8, -EBUSY, true, -EBUSY, "aio-ioctl8 "},
        {"test-ctl-aio", kNoHandle, 0, false, -ENOTSUP, "aio-ioctl99 "},
        {"test-ctl-plain", 9, 0, false, -ENOTSUP, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + std::to_string(c.req));
        BlockBackend *blk = open(c.driver);
        Disk *d = g_disk;
        d->answer = c.answer;
        d->aio_later = c.aio_later;
        unsigned long buf = 0;
        EXPECT_EQ(run_co([&] { return blk_co_ioctl(blk, c.req, &buf); }, true), c.want);
        EXPECT_EQ(d->log, c.log);
        // A failing request still fills the buffer, because the disk writes it before it answers:
        // request 6 ends in -EIO and leaves 12. Only the refused ones leave 0.
        EXPECT_EQ(buf, c.want == -ENOTSUP ? 0ul : c.req * 2);

        // The asynchronous form completes with the same result, never
        // before it returned.
        d->log.clear();
        buf = 0;
        AioDone done;
        blk_aio_ioctl(blk, c.req, &buf, aio_done_cb, &done);
        // This holds even for the driver that completes within its own call: the backend delivers
        // the callback later, from the loop that blk_drain runs.
        EXPECT_EQ(done.calls, 0);
        blk_drain(blk);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, c.want);
        EXPECT_EQ(d->log, c.log);
    }
}

TEST_F(ControlZone, WithoutAMediumNothingReachesTheNode)
{
    // Static because the lambda below captures nothing, as a plain function pointer requires, and
    // could not reach a local variable.
    static bool tray_open = true;
    static const BlockDevOps tray_ops = {
        .is_tray_open = [](void *) { return tray_open; },
    };
    BlockBackend *no_root = empty();
    BlockBackend *open_tray = open("test-ctl-co", {"zoned"});
    Disk *d = g_disk;
    DeviceState dev = {};
    dev.id = (char *)"cd";
    ASSERT_EQ(blk_attach_dev(open_tray, &dev), 0);
    blk_set_dev_ops(open_tray, &tray_ops, nullptr);

    // There are two ways to have no medium: a backend with no node, and one whose node is present
    // while its device reports an open tray.
    for (BlockBackend *blk : {no_root, open_tray}) {
        SCOPED_TRACE(blk == no_root ? "no root" : "tray open");
        unsigned long buf = 0;
        unsigned int nr = 4;
        BlockZoneDescriptor zones[4];
        std::vector<uint8_t> data(512, 1);
        YAVOIOVector v;
        yavo_iovec_init(&v, 1);
        yavo_iovec_add(&v, data.data(), data.size());
        int64_t where = 0;
        EXPECT_EQ(run_co([&] { return blk_co_ioctl(blk, 1, &buf); }, true), -ENOMEDIUM);
        EXPECT_EQ(run_co([&] { return blk_co_zone_report(blk, 0, &nr, zones); }, true), -ENOMEDIUM);
        EXPECT_EQ(run_co([&] { return blk_co_zone_mgmt(blk, BLK_ZO_OPEN, 0, kZone); }, true),
                  -ENOMEDIUM);
        EXPECT_EQ(run_co([&] { return blk_co_zone_append(blk, &where, &v, 0); }, true), -ENOMEDIUM);
        AioDone a;
        blk_aio_ioctl(blk, 1, &buf, aio_done_cb, &a);
        blk_drain(blk);
        EXPECT_EQ(a.ret, -ENOMEDIUM);
        yavo_iovec_destroy(&v);
    }
    // The disk behind the open tray would have logged any request passed on to it, so an empty log
    // shows that the backend itself refused them.
    EXPECT_EQ(d->log, "");
    // The device record is on the stack while the backend lives until TearDown, so the link has to
    // go before this function returns.
    blk_detach_dev(open_tray, &dev);
}

// A drain of the node waits for a device control request the driver
// holds: the request counts in flight on the node and on the backend.
TEST_F(ControlZone, DrainWaitsForAHeldIoctl)
{
    BlockBackend *blk = open("test-ctl-co");
    BlockDriverState *bs = blk_bs(blk);
    Disk *d = g_disk;
    d->hold = true;
    unsigned long buf = 0;
    AioDone done;
    blk_aio_ioctl(blk, 4, &buf, aio_done_cb, &done);
    // The request runs in a coroutine; polling brings it to the point where the disk suspends it,
    // which the next assertion confirms.
    settle();
    ASSERT_NE(d->held, nullptr);
    EXPECT_GT(bs->in_flight, 0u);
    EXPECT_EQ(done.calls, 0);

    // The release comes from the loop the drain polls; the drain cannot
    // end before it.
    aio_bh_schedule_oneshot(
        yavo_get_aio_context(),
        [](void *o) {
            Disk *d = (Disk *)o;
            Coroutine *co = d->held;
            d->held = nullptr;
            d->log += "released ";
            // Entering the coroutine continues disk_co_ioctl after its yield, so the request ends
            // inside this bottom half.
            yavo_coroutine_enter(co);
        },
        d);
    // The bottom half is queued before this call because the call does not return while the
    // request is in flight; nothing after it could release the request.
    bdrv_drained_begin(bs);
    EXPECT_EQ(d->log, "ioctl4 released ");
    EXPECT_EQ(bs->in_flight, 0u);
    bdrv_drained_end(bs);
    // The node's drain covers the request on the node; draining the backend makes sure that its
    // completion callback has run as well.
    blk_drain(blk);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, 0);
    EXPECT_EQ(buf, 8u);
}

// A guest device's control request that comes while the disk is drained
// waits for the end of the section; a block request of a device request
// already started does not.
TEST_F(ControlZone, DeviceRequestsParkUnlessAlreadyStarted)
{
    BlockBackend *blk = open("test-ctl-co");
    BlockDriverState *bs = blk_bs(blk);
    Disk *d = g_disk;
    DeviceState dev = {};
    dev.id = (char *)"disk";
    ASSERT_EQ(blk_attach_dev(blk, &dev), 0);

    unsigned long buf = 0;
    AioDone parked;
    bdrv_drained_begin(bs);
    EXPECT_TRUE(blk_in_drain(blk));
    blk_aio_ioctl(blk, 2, &buf, aio_done_cb, &parked);
    // Polling gives the request every chance to run, so the empty log means that it is parked and
    // not merely unscheduled.
    settle();
    EXPECT_EQ(d->log, "");
    bdrv_drained_end(bs);
    EXPECT_FALSE(blk_in_drain(blk));
    blk_drain(blk);
    EXPECT_EQ(d->log, "ioctl2 ");
    EXPECT_EQ(parked.ret, 0);

    // The device request is open when the drain begins; its write runs
    // inside the drained section and the drain waits for its end.
    d->log.clear();
    struct Unit {
        BlockBackend *blk;
        std::vector<uint8_t> data = std::vector<uint8_t>(512, 7);
        // Starts at 1, which a finished write does not return, so a 0 later proves that the write
        // ran and succeeded.
        int ret = 1;
    } unit = {blk};
    bool started = false;
    // Counts the device request as in flight before the drain begins. blk_end_request in the
    // bottom half below balances it, and the drain cannot end in between.
    bdrv_run_co([](void *o) { blk_co_start_request(((Unit *)o)->blk); }, &unit, &started);
    aio_bh_schedule_oneshot(
        yavo_get_aio_context(),
        [](void *o) {
            Coroutine *co = yavo_coroutine_create(
                [](void *o) {
                    Unit *u = (Unit *)o;
                    YAVOIOVector v;
                    yavo_iovec_init(&v, 1);
                    yavo_iovec_add(&v, u->data.data(), u->data.size());
                    // Without the flag the write would park until the section ends, while the
                    // drain would wait for the device request that this write belongs to, and
                    // neither could go on.
                    u->ret = blk_co_pwritev(u->blk, 4096, 512, &v, BDRV_REQ_ALREADY_STARTED);
                    yavo_iovec_destroy(&v);
                    blk_end_request(u->blk);
                },
                o);
            yavo_coroutine_enter(co);
        },
        &unit);
    // Returns only after the bottom half has written and ended the device request, so the log and
    // the result can be checked right away.
    bdrv_drained_begin(bs);
    EXPECT_EQ(d->log, "w4096 ");
    EXPECT_EQ(unit.ret, 0);
    bdrv_drained_end(bs);
    blk_detach_dev(blk, &dev);
}

// Refusals come first, on disks of their own. Appends, reports and management then share one disk
// whose log is compared once at the end, so adding or reordering a call there changes the expected
// text.
TEST_F(ControlZone, ZoneOperationsNeedAZonedNodeAndPassResults)
{
    // Only a zoned node whose driver has the slot is asked.
    struct Refusal {
        const char *driver;
        bool zoned;
    } refusals[] = {{"test-ctl-co", false}, {"test-ctl-plain", true}};
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(std::string(r.driver) + (r.zoned ? " zoned" : ""));
        BlockBackend *blk = r.zoned ? open(r.driver, {"zoned"}) : open(r.driver);
        unsigned int nr = 2;
        BlockZoneDescriptor zones[2];
        std::vector<uint8_t> data(512, 1);
        YAVOIOVector v;
        yavo_iovec_init(&v, 1);
        yavo_iovec_add(&v, data.data(), data.size());
        int64_t where = 0;
        EXPECT_EQ(run_co([&] { return blk_co_zone_report(blk, 0, &nr, zones); }, true), -ENOTSUP);
        EXPECT_EQ(run_co([&] { return blk_co_zone_mgmt(blk, BLK_ZO_OPEN, 0, kZone); }, true),
                  -ENOTSUP);
        EXPECT_EQ(run_co([&] { return blk_co_zone_append(blk, &where, &v, 0); }, true), -ENOTSUP);
        EXPECT_EQ(g_disk->log, "");
        yavo_iovec_destroy(&v);
    }

    BlockBackend *blk = open("test-ctl-co", {"zoned"});
    Disk *d = g_disk;
    EXPECT_EQ(blk_bs(blk)->bl.zoned, BLK_Z_HM);
    std::vector<uint8_t> data(1024, 0xab);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, data.data(), data.size());

    // Appends land at the write pointer and say where.
    int64_t where = kZone;
    EXPECT_EQ(run_co([&] { return blk_co_zone_append(blk, &where, &v, 0); }, true), 0);
    // Zone 1 is still empty, so its write pointer is its start and the offset comes back
    // unchanged.
    EXPECT_EQ(where, kZone);
    where = kZone;
    AioDone ad;
    blk_aio_zone_append(blk, &where, &v, BDRV_REQ_FUA, aio_done_cb, &ad);
    blk_drain(blk);
    EXPECT_EQ(ad.ret, 0);
    EXPECT_EQ(where, kZone + 1024);
    // The second append covers bytes 1024 to 2047 of the zone, so this is its last byte.
    EXPECT_EQ(d->data[kZone + 2047], 0xab);

    // A report fills what fits and says how many.
    BlockZoneDescriptor zones[3] = {};
    unsigned int nr = 3;
    // The offset lies in the middle of zone 0, so the report starts with that whole zone.
    EXPECT_EQ(run_co([&] { return blk_co_zone_report(blk, kZone / 2, &nr, zones); }, true), 0);
    EXPECT_EQ(nr, 3u);
    EXPECT_EQ(zones[0].start, 0u);
    // Both 1024-byte appends have moved the pointer, which makes 65536 + 2048.
    EXPECT_EQ(zones[1].wp, (uint64_t)kZone + 2048);
    EXPECT_EQ(zones[1].state, BLK_ZS_IOPEN);
    EXPECT_EQ(zones[2].state, BLK_ZS_EMPTY);
    nr = 8;
    AioDone rd;
    // The range starts at the last zone, so one descriptor is written although nr asks for 8, and
    // nr comes back as 1.
    blk_aio_zone_report(blk, kSize - kZone, &nr, zones, aio_done_cb, &rd);
    blk_drain(blk);
    EXPECT_EQ(rd.ret, 0);
    EXPECT_EQ(nr, 1u);

    // Management passes the operation and range; the driver's answer is
    // the result.
    d->answer = -EIO;
    EXPECT_EQ(run_co([&] { return blk_co_zone_mgmt(blk, BLK_ZO_FINISH, 0, kZone); }, true), -EIO);
    d->answer = 0;
    AioDone md;
    blk_aio_zone_mgmt(blk, BLK_ZO_RESET, kZone, kZone, aio_done_cb, &md);
    EXPECT_EQ(md.calls, 0);
    blk_drain(blk);
    EXPECT_EQ(md.ret, 0);
    // The number after "mgmt" is the operation's enum value, 2 for finish and 3 for reset,
    // followed by offset and length. The failed finish is logged too, since its error came from
    // the disk.
    EXPECT_EQ(d->log, "append65536 append65536F report32768 report983040 mgmt2:0+65536 "
                      "mgmt3:65536+65536 ");
    yavo_iovec_destroy(&v);
}

TEST_F(ControlZone, ZoneRangesAreChecked)
{
    BlockBackend *blk = open("test-ctl-co", {"zoned"});
    Disk *d = g_disk;
    std::vector<uint8_t> data(512, 1);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, data.data(), data.size());
    // A negative offset is refused, and so is INT64_MAX - 100, where adding the 512 bytes of data
    // would overflow.
    struct Append {
        int64_t offset;
        int want;
    } appends[] = {{-512, -EIO}, {INT64_MAX - 100, -EIO}, {0, 0}};
    for (const Append &a : appends) {
        SCOPED_TRACE(a.offset);
        int64_t where = a.offset;
        EXPECT_EQ(run_co([&] { return blk_co_zone_append(blk, &where, &v, 0); }, true), a.want);
    }
    // Management covers bytes of the medium.
    struct Mgmt {
        // The first range ends exactly at the end of the medium and is allowed. The others start
        // at the end, start before 0 or have a negative length.
        int64_t offset, len;
        int want;
    } mgmts[] = {{kSize - kZone, kZone, 0}, {kSize, kZone, -EIO}, {-kZone, kZone, -EIO},
                 {0, -1, -EIO}};
    for (const Mgmt &m : mgmts) {
        SCOPED_TRACE(m.offset);
        EXPECT_EQ(run_co([&] { return blk_co_zone_mgmt(blk, BLK_ZO_OPEN, m.offset, m.len); }, true),
                  m.want);
    }
    // Of the seven calls, the two valid ones reach the driver; the rest are refused before it,
    // which matters because the disk does not check ranges itself.
    EXPECT_EQ(d->log, "append0 mgmt0:983040+65536 ");
    yavo_iovec_destroy(&v);
}

TEST_F(ControlZone, CopyRangeBetweenBackends)
{
    BlockBackend *src = open("test-ctl-co");
    Disk *ds = g_disk;
    BlockBackend *dst = open("test-ctl-co");
    Disk *dd = g_disk;
    BlockBackend *plain = open("test-ctl-plain");
    memset(ds->data.data() + 4096, 0x11, 8192);
    // The destination gets a pattern of its own, so that the byte just after the copied range
    // shows whether too much was written.
    memset(dd->data.data(), 0x22, kSize);

    EXPECT_EQ(run_co([&] { return blk_co_copy_range(src, 4096, dst, 65536, 8192, 0, 0); }, true), 0);
    EXPECT_EQ(dd->data[65536], 0x11);
    EXPECT_EQ(dd->data[65536 + 8191], 0x11);
    EXPECT_EQ(dd->data[65536 + 8192], 0x22);
    EXPECT_EQ(ds->log, "copy-from ");
    EXPECT_EQ(dd->log, "copy-to ");

    // A zero write needs nothing of the source.
    EXPECT_EQ(run_co([&] {
                  // The source holds zeros at offset 0 anyway, so the data alone could not show
                  // where the zeros came from; the unchanged source log does.
                  return blk_co_copy_range(src, 0, dst, 0, 4096, 0, BDRV_REQ_ZERO_WRITE);
              }, true),
              0);
    EXPECT_EQ(dd->data[0], 0);
    EXPECT_EQ(dd->data[4096], 0x22);
    EXPECT_EQ(ds->log, "copy-from ");

    BlockBackend *none = empty();
    struct Case {
        const char *what;
        BlockBackend *in;
        // Each case copies 8192 bytes, so an offset of kSize - 4096 runs 4096 bytes past the end.
        int64_t off_in;
        BlockBackend *out;
        int64_t off_out;
        int want;
    } cases[] = {
        {"source beyond its end", src, kSize - 4096, dst, 0, -EIO},
        {"destination beyond its end", src, 0, dst, kSize - 4096, -EIO},
        {"no source medium", none, 0, dst, 0, -ENOMEDIUM},
        {"no destination medium", src, 0, none, 0, -ENOMEDIUM},
        {"source cannot copy", plain, 0, dst, 0, -ENOTSUP},
        {"destination cannot copy", src, 0, plain, 0, -ENOTSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_co([&] {
                      return blk_co_copy_range(c.in, c.off_in, c.out, c.off_out, 8192, 0, 0);
                  }, true),
                  c.want);
    }
    // No failing case reaches the source's slot, not even the one where only the destination is
    // unable to copy.
    EXPECT_EQ(ds->log, "copy-from ");
}

// The frozen view and cancelling: passed to the driver's slot, counted in
// flight meanwhile; -ENOTSUP without the slot, -ENOMEDIUM without driver.
TEST_F(ControlZone, FrozenViewAndCancelReachTheDriver)
{
    BlockBackend *with = open("test-ctl-co");
    Disk *d = g_disk;
    BlockBackend *without = open("test-ctl-plain");
    Disk *dp = g_disk;
    std::vector<uint8_t> buf(4096);
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf.data(), buf.size());

    // A zeroed node has no driver, like a node without a medium. It is built by hand and not
    // opened, so it is released with g_free and not with bdrv_unref.
    BlockDriverState *ejected = g_new0(BlockDriverState, 1);
    BdrvChild ejected_child = {};
    ejected_child.bs = ejected;

    // The snapshot read takes a child link and the other calls take a node. For an opened disk the
    // link is the first entry in the node's parents, here the one from its backend.
    struct Case {
        BlockDriverState *bs;
        BdrvChild *child;
        int want;
    } cases[] = {
        {blk_bs(with), blk_bs(with)->parents, -EROFS},
        {blk_bs(without), blk_bs(without)->parents, -ENOTSUP},
        {ejected, &ejected_child, -ENOMEDIUM},
    };
    // Differs from the errors expected for a missing slot and a missing driver, so seeing it
    // proves that the result came from the disk.
    d->answer = -EROFS;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        EXPECT_EQ(run_co([&] { return bdrv_co_preadv_snapshot(c.child, 512, 1024, &v, 16); }, true),
                  c.want);
        EXPECT_EQ(run_co([&] { return bdrv_co_pdiscard_snapshot(c.bs, 0, 4096); }, true), c.want);
        int status = (int)run_co([&] {
            return bdrv_co_snapshot_block_status(c.bs, BDRV_BLOCK_MODE_PRECISE, 0, 4096, &pnum,
                                                 &map, &file);
        }, true);
        if (c.bs == blk_bs(with)) {
            EXPECT_EQ(status, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
            EXPECT_EQ(pnum, 4096);
            EXPECT_EQ(file, c.bs);
        } else {
            EXPECT_EQ(status, c.want);
        }
        // Cancelling returns nothing and is called on all three nodes, so it must also cope with a
        // missing slot and a missing driver. The count of 1 below belongs to the disk that has the
        // slot.
        bdrv_cancel_in_flight(c.bs);
    }
    // The ":1" in each entry shows that the request was counted in flight while the driver ran;
    // the count is back at 0 by the check below.
    EXPECT_EQ(d->log, "snap-read512+1024@16:1 snap-discard0+4096:1 snap-status:1 ");
    EXPECT_EQ(dp->log, "");
    EXPECT_EQ(d->cancels, 1);
    EXPECT_EQ(blk_bs(with)->in_flight, 0u);
    g_free(ejected);
    yavo_iovec_destroy(&v);
}

// A node's limits: its driver's over what the children that hold its data
// demand, over defaults when it has none. The request alignment and the
// zone model stay the node's own.
TEST_F(ControlZone, LimitsMergeFromDataChildrenAndDriverErrorsFailTheOpen)
{
    // This disk sets no limits, so the values are the block layer's defaults. A max_transfer of 0
    // stands for no limit, which blk_get_max_hw_transfer reports as INT32_MAX.
    BlockBackend *leaf = open("test-ctl-co");
    const BlockLimits &lb = blk_bs(leaf)->bl;
    EXPECT_EQ(lb.request_alignment, 1u);
    EXPECT_EQ(lb.min_mem_alignment, 512u);
    EXPECT_GE(lb.opt_mem_alignment, 4096u);
    EXPECT_EQ(lb.max_iov, 1024);
    EXPECT_EQ(lb.max_transfer, 0u);
    EXPECT_EQ(blk_get_max_iov(leaf), 1024);
    EXPECT_EQ(blk_get_max_hw_iov(leaf), 1024);
    EXPECT_EQ(blk_get_pwrite_zeroes_alignment(leaf), 1u);
    EXPECT_EQ(blk_get_max_hw_transfer(leaf), (uint64_t)INT32_MAX);

    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "raw");
    YDict *f = ydict_new();
    ydict_put_str(f, "driver", "test-ctl-co");
    ydict_put_str(f, "zoned", "on");
    ydict_put_str(f, "max-transfer", "65536");
    ydict_put_str(f, "mem-align", "8192");
    ydict_put_str(f, "max-iov", "16");
    ydict_put(o, "file", f);
    // Opened directly because the fixture's open takes flat options and this node needs a nested
    // "file" dictionary.
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    blks_.push_back(blk);
    const BlockLimits &file = blk_bs(blk)->file->bs->bl;
    EXPECT_EQ(file.request_alignment, 8192u);
    EXPECT_EQ(file.zoned, BLK_Z_HM);
    const BlockLimits &top = blk_bs(blk)->bl;
    // The raw node takes the transfer size, the memory alignments and the vector length over from
    // its file child.
    EXPECT_EQ(top.max_transfer, 65536u);
    EXPECT_EQ(top.min_mem_alignment, 8192u);
    EXPECT_EQ(top.opt_mem_alignment, 8192u);
    EXPECT_EQ(top.max_iov, 16);
    // The child has 8192 and host-managed zones here, so 1 and no zones show that these two are
    // not inherited.
    EXPECT_EQ(top.request_alignment, 1u);
    EXPECT_EQ(top.zoned, BLK_Z_NONE);
    EXPECT_EQ(blk_get_max_transfer(blk), 65536u);

    struct Bad {
        const char *opt;
        const char *msg;
    } bad[] = {{"bad-limits", "test disk refuses its limits"},
               {"huge-align", "Driver requires too large request alignment"}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.opt);
        Error *err = nullptr;
        // Passing an error pointer replaces the fixture's default of aborting, so a refused open
        // comes back as null with the message in err.
        EXPECT_EQ(open("test-ctl-co", {b.opt}, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), b.msg);
        error_free(err);
    }
}

}  // namespace
