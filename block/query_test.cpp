// query-block and query-named-block-nodes over drives, a backing chain,
// throttled backends and snapshots.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "block/yapi.h"
#include "hw/core/ydev.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "yapi/yapi-builtin-types.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

namespace {

class QueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-query-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        drive_cleanup_all();
        remove_scratch_dir(dir_);
    }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    void create_raw(const std::string &file, off_t size)
    {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    void create_qcow2(const std::string &file, int64_t size, const char *backing,
                      const char *backing_fmt)
    {
        Error *err = nullptr;
        ASSERT_EQ(bdrv_create_file(file.c_str(), 0, &err), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "node-name", "new-file");
        ydict_put_str(fo, "filename", file.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &err);
        ASSERT_NE(fbs, nullptr) << error_get_pretty(err);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "new-file");
        ydict_put_int(co, "size", size);
        ydict_put_str(co, "version", "v3");
        if (backing) {
            ydict_put_str(co, "backing-file", backing);
            ydict_put_str(co, "backing-fmt", backing_fmt);
        }
        int ret = bdrv_create(co, &err);
        ydict_unref(co);
        ASSERT_EQ(ret, 0) << error_get_pretty(err);
        bdrv_unref(fbs);
    }

    static BlockInfo *find(BlockInfoList *l, const char *device)
    {
        for (; l; l = l->next) {
            if (!strcmp(l->value->device, device)) {
                return l->value;
            }
        }
        return nullptr;
    }

    char *dir_ = nullptr;
};

TEST_F(QueryTest, DrivesChainsAndThrottling)
{
    create_raw(path("base.raw"), 1 << 20);
    create_qcow2(path("top.qcow2"), 1 << 20, "base.raw", "raw");
    ASSERT_TRUE(drive_new(("if=none,id=disk0,format=qcow2,file=" + path("top.qcow2")).c_str(),
                          &error_abort));
    ASSERT_TRUE(drive_new(("if=none,id=disk1,format=raw,file=" + path("base.raw")).c_str(),
                          &error_abort));
    ASSERT_TRUE(drive_new("if=none,id=cd0,media=cdrom", &error_abort));
    // A backend of no drive has no name and is not listed.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", path("base.raw").c_str());
    BlockBackend *anon = blk_new_open(nullptr, o, 0, &error_abort);

    BlockIOThrottle t = {};
    t.device = (char *)"disk1";
    t.bps = 1000000;
    ymp_block_set_io_throttle(&t, &error_abort);

    for (bool flat : {false, true}) {
        BlockInfoList *list = ymp_query_block(true, flat, &error_abort);
        int n = 0;
        for (BlockInfoList *l = list; l; l = l->next) {
            n++;
        }
        EXPECT_EQ(n, 3);

        BlockInfo *disk0 = find(list, "disk0");
        ASSERT_TRUE(disk0 && disk0->inserted);
        // Without a guest device a drive counts as removable.
        EXPECT_TRUE(disk0->removable);
        EXPECT_FALSE(disk0->ydev);
        BlockDeviceInfo *di = disk0->inserted;
        EXPECT_STREQ(di->drv, "qcow2");
        EXPECT_FALSE(di->ro);
        EXPECT_EQ(di->backing_file_depth, flat ? 0 : 1);
        EXPECT_EQ(std::string(di->backing_file), path("base.raw"));
        ASSERT_TRUE(di->image);
        EXPECT_EQ(di->image->virtual_size, 1 << 20);
        EXPECT_TRUE(di->image->has_cluster_size);
        EXPECT_EQ(di->image->cluster_size, 65536);
        EXPECT_TRUE(di->image->has_dirty_flag);
        EXPECT_STREQ(di->image->backing_filename, "base.raw");
        EXPECT_STREQ(di->image->backing_filename_format, "raw");
        EXPECT_EQ(std::string(di->image->full_backing_filename), path("base.raw"));
        EXPECT_TRUE(di->cache->writeback);
        EXPECT_FALSE(di->image->has_snapshots);
        if (flat) {
            EXPECT_FALSE(di->image->backing_image);
        } else {
            ASSERT_TRUE(di->image->backing_image);
            EXPECT_STREQ(di->image->backing_image->format, "raw");
            EXPECT_FALSE(di->image->backing_image->has_cluster_size);
        }
        int children = 0;
        for (BlockdevChildList *c = di->children; c; c = c->next) {
            children++;
        }
        EXPECT_EQ(children, 2);  // file and backing
        EXPECT_FALSE(di->group);
        EXPECT_EQ(di->bps, 0);

        BlockInfo *disk1 = find(list, "disk1");
        ASSERT_TRUE(disk1 && disk1->inserted);
        EXPECT_EQ(disk1->inserted->bps, 1000000);
        EXPECT_FALSE(disk1->inserted->has_bps_max);
        EXPECT_FALSE(disk1->inserted->has_bps_max_length);
        EXPECT_FALSE(disk1->inserted->has_iops_size);
        EXPECT_STREQ(disk1->inserted->group, "disk1");
        EXPECT_FALSE(disk1->inserted->image->has_snapshots);

        BlockInfo *cd = find(list, "cd0");
        ASSERT_TRUE(cd);
        EXPECT_TRUE(cd->removable);
        EXPECT_FALSE(cd->has_tray_open);  // only a device has a tray
        EXPECT_FALSE(cd->inserted);
        yapi_free_BlockInfoList(list);
    }

    // Every node is listed, the backend-less view has no throttling.
    BlockDeviceInfoList *nodes = ymp_query_named_block_nodes(false, false, &error_abort);
    int n = 0;
    bool saw_base_image = false;
    for (BlockDeviceInfoList *l = nodes; l; l = l->next, n++) {
        EXPECT_FALSE(l->value->group);
        saw_base_image |= !strcmp(l->value->drv, "raw");
    }
    EXPECT_EQ(n, 7);  // qcow2, its file, raw base, its file; raw, its file; the anonymous file
    EXPECT_TRUE(saw_base_image);
    yapi_free_BlockDeviceInfoList(nodes);
    blk_unref(anon);
}

// A CD-ROM drive whose tray the guest controls.
struct TrayDevice {
    bool open = true;
    bool locked = true;
};

const BlockDevOps tray_ops = {
    .change_media_cb = [](void *, bool, Error **) {},
    .is_medium_locked = [](void *o) { return ((TrayDevice *)o)->locked; },
    .is_tray_open = [](void *o) { return ((TrayDevice *)o)->open; },
};

TEST_F(QueryTest, GuestDevicesDescribeTheirBackends)
{
    create_raw(path("d.raw"), 65536);
    DriveInfo *cd = drive_new("if=none,id=cd0,media=cdrom", &error_abort);
    ASSERT_TRUE(cd);
    TrayDevice tray;
    DeviceState cd_dev = {};
    cd_dev.id = (char *)"ide1-cd0";
    ASSERT_EQ(blk_attach_dev(cd->blk, &cd_dev), 0);
    blk_set_dev_ops(cd->blk, &tray_ops, &tray);

    // A backend made for a device from a node: no name, but listed by the
    // device's path; a stopping error policy reports the I/O status.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", path("d.raw").c_str());
    BlockBackend *anon = blk_new_open(nullptr, o, 0, &error_abort);
    DeviceState disk_dev = {};
    disk_dev.canonical_path = (char *)"/machine/peripheral-anon/device[0]";
    ASSERT_EQ(blk_attach_dev(anon, &disk_dev), 0);
    blk_set_on_error(anon, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_STOP);
    blk_iostatus_enable(anon);
    blk_iostatus_set_err(anon, ENOSPC);
    // A backend of neither name nor device stays out.
    o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", path("d.raw").c_str());
    BlockBackend *hidden = blk_new_open(nullptr, o, 0, &error_abort);

    BlockInfoList *list = ymp_query_block(false, false, &error_abort);
    int n = 0;
    for (BlockInfoList *l = list; l; l = l->next) {
        n++;
    }
    EXPECT_EQ(n, 2);
    BlockInfo *c = find(list, "cd0");
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->ydev, "ide1-cd0");
    EXPECT_TRUE(c->removable);
    EXPECT_TRUE(c->locked);
    EXPECT_TRUE(c->has_tray_open);
    EXPECT_TRUE(c->tray_open);
    EXPECT_FALSE(c->inserted);
    EXPECT_FALSE(c->has_io_status);  // "report"/"enospc" are not tracked until enabled
    BlockInfo *d = find(list, "");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->ydev, "/machine/peripheral-anon/device[0]");
    EXPECT_FALSE(d->removable);  // the device has no removable media
    EXPECT_FALSE(d->locked);
    EXPECT_FALSE(d->has_tray_open);
    ASSERT_TRUE(d->has_io_status);
    EXPECT_EQ(d->io_status, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    ASSERT_TRUE(d->inserted);
    EXPECT_STREQ(d->inserted->drv, "file");
    yapi_free_BlockInfoList(list);

    tray.open = false;
    tray.locked = false;
    list = ymp_query_block(false, false, &error_abort);
    c = find(list, "cd0");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->locked);
    EXPECT_TRUE(c->has_tray_open);
    EXPECT_FALSE(c->tray_open);
    yapi_free_BlockInfoList(list);

    // The statistics list the same backends, devices by their path.
    BlockStatsList *stats = ymp_query_blockstats(false, false, &error_abort);
    n = 0;
    bool saw_anon = false;
    for (BlockStatsList *l = stats; l; l = l->next, n++) {
        if (!strcmp(l->value->device, "")) {
            saw_anon = true;
            EXPECT_STREQ(l->value->ydev, "/machine/peripheral-anon/device[0]");
        } else {
            EXPECT_STREQ(l->value->device, "cd0");
            EXPECT_STREQ(l->value->ydev, "ide1-cd0");
        }
    }
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(saw_anon);
    yapi_free_BlockStatsList(stats);

    blk_unref(hidden);
    blk_detach_dev(anon, &disk_dev);
    blk_unref(anon);
    blk_detach_dev(cd->blk, &cd_dev);
}

TEST_F(QueryTest, SnapshotsAreListed)
{
    create_qcow2(path("snap.qcow2"), 1 << 20, nullptr, nullptr);
    DriveInfo *d =
        drive_new(("if=none,id=disk0,format=qcow2,file=" + path("snap.qcow2")).c_str(),
                  &error_abort);
    ASSERT_TRUE(d);
    InternalSnapshotInfo sn = {};
    g_strlcpy(sn.name, "first", sizeof(sn.name));
    sn.vm_clock_nsec = 3723004000000ULL;  // 1 h 2 min 3.004 s
    sn.icount = (uint64_t)-1;
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(d->blk), &sn), 0);

    BlockInfoList *list = ymp_query_block(false, false, &error_abort);
    ASSERT_TRUE(list && list->value->inserted);
    ImageInfo *img = list->value->inserted->image;
    ASSERT_TRUE(img->has_snapshots);
    ASSERT_TRUE(img->snapshots);
    SnapshotInfo *si = img->snapshots->value;
    EXPECT_STREQ(si->name, "first");
    EXPECT_EQ(si->vm_clock_sec, 3723);
    EXPECT_EQ(si->vm_clock_nsec, 4000000);
    EXPECT_FALSE(si->has_icount);
    EXPECT_FALSE(img->snapshots->next);
    yapi_free_BlockInfoList(list);

    // A raw node cannot list snapshots; the error names the drive.
    create_raw(path("r.raw"), 65536);
    d = drive_new(("if=none,id=raw0,format=raw,file=" + path("r.raw")).c_str(), &error_abort);
    SnapshotInfoList *sl = nullptr;
    Error *err = nullptr;
    BlockDriverState *rbs = blk_bs(d->blk);
    int ret = bdrv_query_snapshot_info_list(rbs->file->bs, &sl, &err);
    EXPECT_EQ(ret, -ENOTSUP);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string(error_get_pretty(err)).find("does not support internal snapshots"),
              std::string::npos);
    error_free(err);
}

uint64List *u64list(std::initializer_list<uint64_t> values)
{
    uint64List *head = nullptr, **tail = &head;
    for (uint64_t v : values) {
        uint64List *e = g_new0(uint64List, 1);
        e->value = v;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// The test accelerator is on in this test program: every latency is
// accounted as exactly 1 ms.
TEST(Accounting, HistogramBinsAndBadBoundaries)
{
    const uint64_t ms = 1000000;
    struct Case {
        std::initializer_list<uint64_t> boundaries;
        int bin;
    } cases[] = {
        {{ms - 1}, 1},           {{ms}, 1},
        {{ms + 1}, 0},           {{10, 50, ms}, 3},
        {{10, ms, 2 * ms}, 2},   {{10, 50, ms - 1, ms + 1}, 3},
        {{1, 2, 3, 4, 5, ms + 1}, 5},
    };
    for (const Case &c : cases) {
        BlockAcctStats stats = {};
        block_acct_init(&stats);
        uint64List *b = u64list(c.boundaries);
        ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, b), 0);
        yapi_free_uint64List(b);
        BlockAcctCookie cookie;
        block_acct_start(&stats, &cookie, 512, BLOCK_ACCT_READ);
        block_acct_done(&stats, &cookie);
        block_acct_done(&stats, &cookie);  // a closed cookie counts nothing
        BlockLatencyHistogram *h = &stats.latency_histogram[BLOCK_ACCT_READ];
        ASSERT_EQ(h->nbins, (int)c.boundaries.size() + 1);
        for (int i = 0; i < h->nbins; i++) {
            EXPECT_EQ(h->bins[i], i == c.bin ? 1u : 0u) << "bin " << i;
        }
        EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_READ], 1u);

        for (auto bad : {u64list({0, 5}), u64list({5, 5}), u64list({7, 3}), (uint64List *)nullptr}) {
            EXPECT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_READ, bad), -EINVAL);
            yapi_free_uint64List(bad);
            EXPECT_EQ(h->nbins, (int)c.boundaries.size() + 1);
        }
        block_latency_histograms_clear(&stats);
        EXPECT_EQ(h->nbins, 0);
        EXPECT_FALSE(h->bins);
        block_acct_cleanup(&stats);
    }
}

TEST(Accounting, FailedInvalidAndIntervals)
{
    BlockAcctStats stats = {};
    block_acct_init(&stats);
    const uint32_t intervals[] = {60, 0, 3600};
    Error *err = nullptr;
    EXPECT_FALSE(block_acct_setup(&stats, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_OFF, intervals, 3, &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Invalid interval length: 0");
    error_free(err);
    ASSERT_TRUE(stats.intervals);
    EXPECT_EQ(stats.intervals->interval_length, 60u);
    EXPECT_FALSE(stats.intervals->next);
    EXPECT_TRUE(stats.account_invalid);
    EXPECT_FALSE(stats.account_failed);

    uint64List *b = u64list({10});
    ASSERT_EQ(block_latency_histogram_set(&stats, BLOCK_ACCT_WRITE, b), 0);
    yapi_free_uint64List(b);
    BlockAcctCookie cookie;
    block_acct_start(&stats, &cookie, 4096, BLOCK_ACCT_WRITE);
    block_acct_failed(&stats, &cookie);
    EXPECT_EQ(stats.failed_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats.nr_ops[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats.nr_bytes[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats.total_time_ns[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats.last_access_time_ns, 0);
    EXPECT_EQ(stats.latency_histogram[BLOCK_ACCT_WRITE].bins[1], 1u);

    block_acct_invalid(&stats, BLOCK_ACCT_FLUSH);
    EXPECT_EQ(stats.invalid_ops[BLOCK_ACCT_FLUSH], 1u);
    block_acct_merge_done(&stats, BLOCK_ACCT_READ, 3);
    EXPECT_EQ(stats.merged[BLOCK_ACCT_READ], 3u);
    block_acct_cleanup(&stats);
}

int64_t vclock;
const CpusClockOps vclock_ops = {[] { return vclock; }, [](int64_t t) { vclock = t; }};

TEST_F(QueryTest, BlockstatsPerBackendAndPerNode)
{
    // Statistics run on the virtual clock under the test accelerator.
    cpus_set_clock_ops(&vclock_ops);
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
    vclock = 5000000000LL;
    create_raw(path("a.raw"), 1 << 20);
    create_raw(path("b.raw"), 1 << 20);
    DriveInfo *a = drive_new(("if=none,id=disk0,format=raw,file=" + path("a.raw")).c_str(),
                             &error_abort);
    ASSERT_TRUE(drive_new(("if=none,id=disk1,format=raw,file=" + path("b.raw")).c_str(),
                          &error_abort));
    BlockAcctStats *st = blk_get_stats(a->blk);
    const uint32_t intervals[] = {60, 3600};
    ASSERT_TRUE(block_acct_setup(st, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, intervals, 2,
                                 &error_abort));
    BlockAcctCookie c;
    block_acct_start(st, &c, 4096, BLOCK_ACCT_READ);
    block_acct_done(st, &c);
    block_acct_start(st, &c, 512, BLOCK_ACCT_WRITE);
    block_acct_failed(st, &c);
    block_acct_invalid(st, BLOCK_ACCT_UNMAP);
    char buf[512] = {};
    ASSERT_EQ(blk_pwrite(a->blk, 8192, sizeof(buf), buf), 0);

    BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
    ASSERT_TRUE(list && list->next && !list->next->next);
    BlockStats *s0 = list->value;
    EXPECT_STREQ(s0->device, "disk0");
    EXPECT_TRUE(s0->node_name);
    BlockDeviceStats *d = s0->stats;
    EXPECT_EQ(d->rd_bytes, 4096);
    EXPECT_EQ(d->rd_operations, 1);
    EXPECT_EQ(d->rd_total_time_ns, 1000000);
    EXPECT_EQ(d->failed_wr_operations, 1);
    EXPECT_EQ(d->wr_operations, 0);
    EXPECT_EQ(d->invalid_unmap_operations, 1);
    EXPECT_TRUE(d->has_idle_time_ns);
    EXPECT_EQ(d->idle_time_ns, 0);
    EXPECT_TRUE(d->account_invalid && d->account_failed);
    EXPECT_FALSE(d->rd_latency_histogram);
    ASSERT_TRUE(d->timed_stats && d->timed_stats->next);
    EXPECT_EQ(d->timed_stats->value->interval_length, 60);
    EXPECT_EQ(d->timed_stats->next->value->interval_length, 3600);
    EXPECT_EQ(d->timed_stats->value->max_rd_latency_ns, 1000000);
    // The raw node's data child (the file) has the write's end offset.
    ASSERT_TRUE(s0->parent);
    EXPECT_EQ(s0->parent->stats->wr_highest_offset, 8192 + 512);
    EXPECT_FALSE(s0->backing);

    BlockStats *s1 = list->next->value;
    EXPECT_STREQ(s1->device, "disk1");
    EXPECT_FALSE(s1->stats->has_idle_time_ns);
    EXPECT_EQ(s1->stats->rd_operations, 0);
    yapi_free_BlockStatsList(list);

    list = ymp_query_blockstats(true, true, &error_abort);
    int n = 0;
    for (BlockStatsList *l = list; l; l = l->next, n++) {
        EXPECT_FALSE(l->value->device);
        EXPECT_TRUE(l->value->node_name);
    }
    EXPECT_EQ(n, 4);
    yapi_free_BlockStatsList(list);
}

TEST_F(QueryTest, LatencyHistogramCommand)
{
    create_raw(path("h.raw"), 1 << 20);
    DriveInfo *d = drive_new(("if=none,id=hd0,format=raw,file=" + path("h.raw")).c_str(),
                             &error_abort);
    BlockAcctStats *st = blk_get_stats(d->blk);
    uint64List *common = u64list({10, 2000000});
    uint64List *zap = u64list({5});
    ymp_block_latency_histogram_set("hd0", true, common, false, nullptr, false, nullptr, true, zap,
                                    false, nullptr, &error_abort);
    EXPECT_EQ(st->latency_histogram[BLOCK_ACCT_READ].nbins, 3);
    EXPECT_EQ(st->latency_histogram[BLOCK_ACCT_FLUSH].nbins, 3);
    EXPECT_EQ(st->latency_histogram[BLOCK_ACCT_ZONE_APPEND].nbins, 2);
    BlockAcctCookie c;
    block_acct_start(st, &c, 512, BLOCK_ACCT_READ);
    block_acct_done(st, &c);
    BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
    ASSERT_TRUE(list && list->value->stats->rd_latency_histogram);
    BlockLatencyHistogramInfo *h = list->value->stats->rd_latency_histogram;
    ASSERT_TRUE(h->boundaries && h->boundaries->next && !h->boundaries->next->next);
    ASSERT_TRUE(h->bins && h->bins->next && h->bins->next->next);
    EXPECT_EQ(h->bins->next->value, 1u);  // 1 ms lies between 10 ns and 2 ms
    yapi_free_BlockStatsList(list);

    // A bad list stops at its kind: read and write are set before flush fails.
    uint64List *bad = u64list({7, 7});
    Error *err = nullptr;
    ymp_block_latency_histogram_set("hd0", false, nullptr, false, nullptr, false, nullptr, false,
                                    nullptr, true, bad, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Device 'hd0' set flush boundaries fail");
    error_free(err);
    err = nullptr;
    ymp_block_latency_histogram_set("nope", false, nullptr, false, nullptr, false, nullptr, false,
                                    nullptr, false, nullptr, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nope' not found");
    error_free(err);

    // Only the id: every histogram is cleared.
    ymp_block_latency_histogram_set("hd0", false, nullptr, false, nullptr, false, nullptr, false,
                                    nullptr, false, nullptr, &error_abort);
    for (int t = 0; t < BLOCK_MAX_IOTYPE; t++) {
        EXPECT_EQ(st->latency_histogram[t].nbins, 0);
    }
    yapi_free_uint64List(common);
    yapi_free_uint64List(zap);
    yapi_free_uint64List(bad);
}

TEST_F(QueryTest, BlockGraphListsBackendsNodesAndLinks)
{
    create_raw(path("g.raw"), 1 << 20);
    ASSERT_TRUE(drive_new(("if=none,id=gd0,format=raw,file=" + path("g.raw")).c_str(),
                          &error_abort));
    XDbgBlockGraph *g = ymp_x_debug_query_block_graph(&error_abort);
    std::vector<XDbgBlockGraphNode *> nodes;
    for (XDbgBlockGraphNodeList *l = g->nodes; l; l = l->next) {
        nodes.insert(nodes.begin(), l->value);  // the list is newest first
    }
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]->id, 1u);
    EXPECT_EQ(nodes[0]->type, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND);
    EXPECT_STREQ(nodes[0]->name, "gd0");
    EXPECT_EQ(nodes[1]->type, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER);
    EXPECT_EQ(nodes[2]->type, X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER);

    std::vector<XDbgBlockGraphEdge *> edges;
    for (XDbgBlockGraphEdgeList *l = g->edges; l; l = l->next) {
        edges.insert(edges.begin(), l->value);
    }
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_STREQ(edges[0]->name, "root");
    EXPECT_EQ(edges[0]->parent, 1u);
    // Ids follow first appearance: the root node is met on the backend's
    // link, before the nodes are listed (the file node was opened first).
    EXPECT_EQ(edges[0]->child, 2u);
    EXPECT_EQ(nodes[1]->id + nodes[2]->id, 5u);
    bool reads = false, writes = false;
    for (BlockPermissionList *p = edges[0]->perm; p; p = p->next) {
        reads |= p->value == BLOCK_PERMISSION_CONSISTENT_READ;
        writes |= p->value == BLOCK_PERMISSION_WRITE;
    }
    EXPECT_TRUE(reads && writes);
    EXPECT_STREQ(edges[1]->name, "file");
    EXPECT_EQ(edges[1]->parent, 2u);
    EXPECT_EQ(edges[1]->child, 3u);
    yapi_free_XDbgBlockGraph(g);
}

}  // namespace

// The resolved backing name comes from the image's own name, also when
// the backing file is not opened; the guest's write cache is the drive's.
TEST_F(QueryTest, BackingNameResolvedWithoutTheBackingNode)
{
    create_raw(path("base.raw"), 1 << 20);
    create_qcow2(path("top.qcow2"), 1 << 20, "base.raw", "raw");
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", path("top.qcow2").c_str());
    ydict_put_null(o, "backing");
    BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
    ImageInfo *info = bdrv_query_image_info(blk_bs(blk), false, false, &error_abort);
    EXPECT_STREQ(info->backing_filename, "base.raw");
    EXPECT_EQ(std::string(info->full_backing_filename), path("base.raw"));
    EXPECT_FALSE(info->backing_image);
    yapi_free_ImageInfo(info);
    blk_unref(blk);

    ASSERT_TRUE(drive_new(("if=none,id=wt,format=raw,cache=writethrough,file=" + path("base.raw"))
                              .c_str(),
                          &error_abort));
    BlockInfoList *list = ymp_query_block(false, false, &error_abort);
    BlockInfo *wt = find(list, "wt");
    ASSERT_TRUE(wt && wt->inserted);
    EXPECT_FALSE(wt->inserted->cache->writeback);
    EXPECT_FALSE(wt->inserted->cache->direct);
    yapi_free_BlockInfoList(list);
}
