// "-drive" strings as the front end writes them.
#include <fcntl.h>
#include <sys/stat.h>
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
#include "block/throttle-groups.h"
#include "util/module.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/yapi-commands-block.h"

namespace {

TEST(Drive, OpensFrontEndDrivesAndRefusesBadOnes)
{
    test_main_ctx();
    g_autofree char *dir = g_dir_make_tmp("orvik-drive-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/a,b.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    std::string escaped = std::string(dir) + "/a,,b.raw";

    DriveInfo *d = drive_new(("if=none,id=drive-disk0,file=" + escaped + ",format=raw").c_str(),
                             &error_abort);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(blk_by_name("drive-disk0"), d->blk);
    EXPECT_EQ(blk_getlength(d->blk), 1 << 20);
    char buf[512] = {1};
    EXPECT_EQ(blk_pwrite(d->blk, 0, sizeof(buf), buf), 0);

    d = drive_new(("if=pflash,format=raw,readonly=on,file=" + escaped).c_str(), &error_abort);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(blk_pwrite(d->blk, 0, sizeof(buf), buf), -EPERM);
    EXPECT_EQ(drive_get_by_index(IF_PFLASH, 0), d);

    d = drive_new("if=none,id=drive-cd0,media=cdrom", &error_abort);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->is_cdrom);
    EXPECT_EQ(blk_bs(d->blk), nullptr);

    struct Case {
        std::string opts, msg;
    } cases[] = {
        {"if=none,id=drive-disk0,media=cdrom", "Duplicate ID 'drive-disk0' for drive"},
        {"if=bogus", "unsupported bus type 'bogus'"},
        {"if=none,media=tape", "'tape' invalid media"},
        {"if=none,cache=sometimes,file=" + escaped, "invalid cache option"},
        {"if=none,colour=red,format=raw,file=" + escaped,
         "Block format 'raw' does not support the option 'colour'"},
        {"if=none,readonly", "Expected '=' after parameter 'readonly'"},
        {"if=none,id=x,file=" + std::string(dir) + "/missing,format=raw",
         "Could not open '" + std::string(dir) + "/missing': No such file or directory"},
        {"if=none,id=y,file=" + escaped + ",format=qcow2", "Image is not in qcow2 format"},
        {"if=none,id=z,file=" + escaped + ",format=raw,aio=posix",
         "invalid aio option"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(drive_new(c.opts.c_str(), &err), nullptr) << c.opts;
        ASSERT_NE(err, nullptr) << c.opts;
        EXPECT_EQ(std::string(error_get_pretty(err)), c.msg);
        error_free(err);
    }
    drive_cleanup_all();
    EXPECT_EQ(blk_by_name("drive-disk0"), nullptr);
    unlink(raw.c_str());
    rmdir(dir);
}

TEST(Drive, SnapshotModeNeverWritesTheImage)
{
    test_main_ctx();
    g_autofree char *dir = g_dir_make_tmp("orvik-drive-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/keep.raw";
    std::string orig(1 << 20, 'k');
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, orig.data(), orig.size()), (ssize_t)orig.size());
    close(fd);

    DriveInfo *d = drive_new(("if=none,id=snap0,format=raw,snapshot=on,file=" + raw).c_str(),
                             &error_abort);
    ASSERT_NE(d, nullptr);
    BlockDriverState *top = blk_bs(d->blk);
    EXPECT_STREQ(bdrv_get_format_name(top), "qcow2");
    ASSERT_NE(bdrv_backing_bs(top), nullptr);
    EXPECT_TRUE(bdrv_is_read_only(bdrv_backing_bs(top)));
    EXPECT_EQ(blk_getlength(d->blk), 1 << 20);
    std::string overlay = bdrv_file_bs(top)->filename;
    EXPECT_NE(overlay.find("/vl."), std::string::npos) << overlay;
    struct stat st;
    EXPECT_EQ(stat(overlay.c_str(), &st), 0);

    std::string data(70000, 'w'), got(1 << 20, 0);
    ASSERT_EQ(blk_pwrite(d->blk, 1000, data.size(), data.data()), 0);
    ASSERT_EQ(blk_flush(d->blk), 0);
    ASSERT_EQ(blk_pread(d->blk, 0, got.size(), &got[0]), 0);
    std::string want = orig;
    want.replace(1000, data.size(), data);
    EXPECT_EQ(got, want);

    // Read-only drives in snapshot mode stay read-only.
    DriveInfo *r = drive_new(("if=none,id=snap1,format=raw,snapshot=on,readonly=on,file=" + raw).c_str(),
                             &error_abort);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(blk_pwrite(r->blk, 0, 512, data.data()), -EPERM);

    drive_cleanup_all();
    // The image is as it was, and the overlay is gone.
    std::string after(orig.size(), 0);
    fd = open(raw.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, &after[0], after.size()), (ssize_t)after.size());
    close(fd);
    EXPECT_EQ(after, orig);
    EXPECT_NE(stat(overlay.c_str(), &st), 0);
    unlink(raw.c_str());
    rmdir(dir);
}


TEST(Drive, ThrottlingOptionsSetUpLimits)
{
    module_call_init(MODULE_INIT_YOM);
    test_main_ctx();
    char *dir = g_dir_make_tmp("orvik-drive-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/t.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);

    DriveInfo *a = drive_new(("if=none,id=ta,format=raw,throttling.iops-total=100,"
                              "throttling.iops-total-max=200,throttling.group=shared,file=" + raw)
                                 .c_str(),
                             &error_abort);
    DriveInfo *b = drive_new(("if=none,id=tb,format=raw,readonly=on,bps=4096,group=shared,file=" +
                              raw).c_str(),
                             &error_abort);
    DriveInfo *c = drive_new(("if=none,id=tc,format=raw,readonly=on,file=" + raw).c_str(),
                             &error_abort);
    ThrottleGroupMember *ma = &blk_get_public(a->blk)->throttle_group_member;
    ThrottleGroupMember *mb = &blk_get_public(b->blk)->throttle_group_member;
    ASSERT_TRUE(ma->throttle_state && mb->throttle_state);
    EXPECT_EQ(ma->throttle_state, mb->throttle_state);
    EXPECT_STREQ(throttle_group_get_name(ma), "shared");
    EXPECT_FALSE(blk_get_public(c->blk)->throttle_group_member.throttle_state);
    // One group has one configuration: the last drive's.
    ThrottleConfig cfg;
    throttle_group_get_config(ma, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].avg, 4096u);

    struct Case {
        std::string opts, msg;
    } cases[] = {
        {"if=none,id=x1,iops=5,throttling.iops-total=6",
         "'throttling.iops-total' and its alias 'iops' can't be used at the same time"},
        {"if=none,id=x2,throttling.bps-read=lots", "Parameter 'throttling.bps-read' expects a number"},
        {"if=none,id=x3,throttling.bps-total=5,throttling.bps-read=5",
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"if=none,id=x4,format=raw,throttling.bps-total-min=5,file=" + raw,
         "Block format 'raw' does not support the option 'throttling.bps-total-min'"},
    };
    for (const Case &k : cases) {
        Error *err = nullptr;
        EXPECT_EQ(drive_new(k.opts.c_str(), &err), nullptr) << k.opts;
        ASSERT_NE(err, nullptr) << k.opts;
        EXPECT_EQ(std::string(error_get_pretty(err)), k.msg);
        error_free(err);
    }
    drive_cleanup_all();
    EXPECT_FALSE(throttle_group_exists("shared"));
    unlink(raw.c_str());
    rmdir(dir);
    g_free(dir);
}

}  // namespace

TEST(Drive, StatisticsOptionsSetUpAccounting)
{
    test_main_ctx();
    char *dir = g_dir_make_tmp("orvik-drive-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/s.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);

    DriveInfo *a = drive_new(("if=none,id=sa,format=raw,stats-intervals.0=60,stats-intervals.1=3600,"
                              "stats-account-failed=off,file=" + raw).c_str(),
                             &error_abort);
    BlockAcctStats *st = blk_get_stats(a->blk);
    EXPECT_TRUE(st->account_invalid);
    EXPECT_FALSE(st->account_failed);
    std::vector<unsigned> lens;
    for (BlockAcctTimedStats *t = block_acct_interval_next(st, nullptr); t; t = block_acct_interval_next(st, t)) {
        lens.push_back(t->interval_length);
    }
    EXPECT_EQ(lens, (std::vector<unsigned>{3600, 60}));  // newest first

    struct {
        std::string opts, msg;
    } cases[] = {
        {"stats-intervals.0=0", "Invalid interval length: 0"},
        {"stats-intervals.0=ten", "Invalid interval length: ten"},
        {"stats-intervals.0=4294967296", "Invalid interval length: 4294967296"},
        {"stats-intervals.1=60", "Invalid option stats-intervals.1"},
        {"stats-account-invalid=maybe", "Parameter 'stats-account-invalid' expects 'on' or 'off'"},
    };
    for (auto &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(drive_new(("if=none,id=sb,format=raw," + c.opts + ",file=" + raw).c_str(), &err),
                  nullptr)
            << c.opts;
        ASSERT_NE(err, nullptr) << c.opts;
        EXPECT_EQ(std::string(error_get_pretty(err)), c.msg);
        error_free(err);
        EXPECT_EQ(drive_get_by_id("sb"), nullptr);
    }
    drive_cleanup_all();
    unlink(raw.c_str());
    rmdir(dir);
    g_free(dir);
}

namespace {

// A drive whose device went away is deleted when the device lets go of
// it, and only then; drives of no unplugged device stay.
TEST(DriveAutoDel, OnlyAMarkedDriveIsDeletedWhenReleased)
{
    test_main_ctx();
    bdrv_init();
    DriveInfo *a = drive_new("if=none,id=ad-a,media=cdrom", &error_abort);
    DriveInfo *b = drive_new("if=none,id=ad-b,media=cdrom", &error_abort);
    ASSERT_TRUE(a && b);
    BlockBackend *blk_a = a->blk, *blk_b = b->blk;
    blockdev_auto_del(blk_a);  // not marked: stays
    EXPECT_EQ(blk_by_name("ad-a"), blk_a);
    blockdev_mark_auto_del(blk_a);
    EXPECT_EQ(blk_by_name("ad-a"), blk_a);  // the device still holds it
    blockdev_auto_del(blk_a);
    EXPECT_EQ(blk_by_name("ad-a"), nullptr);
    EXPECT_EQ(drive_get_by_id("ad-a"), nullptr);
    EXPECT_EQ(blk_by_name("ad-b"), blk_b);
    // A backend of no drive is left alone.
    BlockBackend *anon = blk_new(0, BLK_PERM_ALL);
    blockdev_mark_auto_del(anon);
    blockdev_auto_del(anon);
    blk_unref(anon);
    drive_cleanup_all();
}

}  // namespace

namespace {

// Where drives sit on their interface's buses, and the names of drives
// given no id.
TEST(DrivePlacement, BusesUnitsIndexesAndDefaultNames)
{
    test_main_ctx();
    bdrv_init();
    struct Case {
        const char *opts;
        const char *id;  // null: refused with msg
        int bus, unit;
        const char *msg;
    } cases[] = {
        {"if=ide,media=cdrom", "ide0-cd0", 0, 0, nullptr},
        {"if=ide,media=cdrom", "ide0-cd1", 0, 1, nullptr},
        {"if=ide,media=cdrom", "ide1-cd0", 1, 0, nullptr},
        {"if=ide,index=3,media=cdrom", "ide1-cd1", 1, 1, nullptr},
        {"if=ide,unit=2,media=cdrom", nullptr, 0, 0, "unit 2 too big (max is 1)"},
        {"if=ide,index=1,bus=1,media=cdrom", nullptr, 0, 0, "index cannot be used with bus and unit"},
        {"if=ide,index=0,media=cdrom", nullptr, 0, 0, "drive with bus=0, unit=0 (index=0) exists"},
        {"if=ide,bus=1,unit=1,media=cdrom", nullptr, 0, 0,
         "drive with bus=1, unit=1 (index=-1) exists"},
        {"if=ide,bus=x,media=cdrom", nullptr, 0, 0, "Parameter 'bus' expects a number"},
        {"if=ide,unit=-1,media=cdrom", nullptr, 0, 0, "Parameter 'unit' expects a number"},
        {"if=none,index=-2,media=cdrom", nullptr, 0, 0, "Parameter 'index' expects a number"},
        {"if=scsi,unit=6", "scsi0-hd6", 0, 6, nullptr},
        {"if=scsi", "scsi0-hd0", 0, 0, nullptr},
        {"if=pflash,media=cdrom", "pflash0", 0, 0, nullptr},
        {"if=pflash,media=cdrom", "pflash1", 0, 1, nullptr},
        {"if=floppy,index=5,media=cdrom", "floppy5", 0, 5, nullptr},
        {"if=none,media=cdrom", "none0", 0, 0, nullptr},
        {"if=none,id=none2,media=cdrom", "none2", 0, 1, nullptr},
        // The name its place would give is taken by another drive.
        {"if=none,media=cdrom", nullptr, 0, 0, "Duplicate ID 'none2' for drive"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        DriveInfo *d = drive_new(c.opts, &err);
        if (!c.id) {
            EXPECT_EQ(d, nullptr) << c.opts;
            ASSERT_NE(err, nullptr) << c.opts;
            EXPECT_STREQ(error_get_pretty(err), c.msg) << c.opts;
            error_free(err);
            continue;
        }
        ASSERT_NE(d, nullptr) << c.opts << ": " << (err ? error_get_pretty(err) : "");
        EXPECT_STREQ(d->id, c.id) << c.opts;
        EXPECT_EQ(d->bus, c.bus) << c.opts;
        EXPECT_EQ(d->unit, c.unit) << c.opts;
        EXPECT_EQ(blk_by_name(c.id), d->blk) << c.opts;
    }
    EXPECT_EQ(drive_get_by_index(IF_IDE, 3), drive_get_by_id("ide1-cd1"));
    EXPECT_EQ(drive_get_by_index(IF_IDE, 2), drive_get(IF_IDE, 1, 0));
    EXPECT_EQ(drive_get_by_index(IF_PFLASH, 1), drive_get_by_id("pflash1"));
    EXPECT_EQ(drive_get_by_index(IF_FLOPPY, 0), nullptr);
    EXPECT_EQ(drive_get_max_bus(IF_IDE), 1);
    EXPECT_EQ(drive_get_max_bus(IF_SCSI), 0);
    EXPECT_EQ(drive_get_max_bus(IF_SD), -1);
    drive_cleanup_all();
}

}  // namespace

namespace {

// A scratch directory with one raw image; every drive is removed at the end.
struct DriveOptions : ::testing::Test {
    void SetUp() override
    {
        test_main_ctx();
        dir = g_dir_make_tmp("orvik-drive-XXXXXX", nullptr);
        raw = std::string(dir) + "/d.raw";
        int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
    }
    void TearDown() override
    {
        drive_cleanup_all();
        unlink(raw.c_str());
        rmdir(dir);
        g_free(dir);
    }
    std::string fail(const std::string &opts)
    {
        Error *err = nullptr;
        EXPECT_EQ(drive_new(opts.c_str(), &err), nullptr) << opts;
        if (!err) {
            return "(no error)";
        }
        std::string msg = error_get_pretty(err);
        error_free(err);
        return msg;
    }
    char *dir = nullptr;
    std::string raw;
};

TEST_F(DriveOptions, PlacesDrivesOnBusesAndUnits)
{
    struct {
        const char *opts;
        const char *id;
        int bus, unit;
    } cases[] = {
        {"if=ide", "ide0-hd0", 0, 0},
        {"if=ide", "ide0-hd1", 0, 1},
        {"if=ide", "ide1-hd0", 1, 0},
        {"if=ide,index=3,media=cdrom", "ide1-cd1", 1, 1},
        {"if=scsi,unit=6", "scsi0-hd6", 0, 6},
        {"if=scsi,bus=1,media=cdrom", "scsi1-cd0", 1, 0},
        {"if=floppy", "floppy0", 0, 0},
        {"if=floppy,index=5", "floppy5", 0, 5},
        {"if=pflash", "pflash0", 0, 0},
        {"if=pflash", "pflash1", 0, 1},
        {"if=none", "none0", 0, 0},
        {"if=virtio,werror=stop,rerror=ignore", "virtio0", 0, 0},
        {"index=5", "ide2-hd1", 2, 1},
    };
    for (const auto &c : cases) {
        DriveInfo *d = drive_new(c.opts, &error_abort);
        ASSERT_NE(d, nullptr) << c.opts;
        EXPECT_STREQ(d->id, c.id) << c.opts;
        EXPECT_EQ(d->bus, c.bus) << c.opts;
        EXPECT_EQ(d->unit, c.unit) << c.opts;
        EXPECT_EQ(blk_by_name(c.id), d->blk);
    }
    EXPECT_STREQ(drive_get_by_index(IF_IDE, 3)->id, "ide1-cd1");
    EXPECT_STREQ(drive_get_by_index(IF_SCSI, 6)->id, "scsi0-hd6");
    EXPECT_STREQ(drive_get_by_index(IF_FLOPPY, 5)->id, "floppy5");
    EXPECT_EQ(drive_get_by_index(IF_FLOPPY, 1), nullptr);
    DriveInfo *ide13 = drive_get_by_index(IF_IDE, 3);
    EXPECT_EQ(blk_legacy_dinfo(ide13->blk), ide13);

    struct {
        const char *opts, *msg;
    } errors[] = {
        {"if=ide,unit=2", "unit 2 too big (max is 1)"},
        {"if=scsi,bus=0,unit=9", "unit 9 too big (max is 6)"},
        {"if=ide,index=1,unit=0", "index cannot be used with bus and unit"},
        {"if=ide,index=1,bus=1", "index cannot be used with bus and unit"},
        {"if=ide,bus=0,unit=1", "drive with bus=0, unit=1 (index=-1) exists"},
        {"if=ide,index=3", "drive with bus=1, unit=1 (index=3) exists"},
        {"if=floppy,werror=stop", "werror is not supported by this bus type"},
        {"if=pflash,rerror=stop", "rerror is not supported by this bus type"},
        {"if=xen,werror=report", "werror is not supported by this bus type"},
        {"if=none,werror=sometimes", "'sometimes' invalid write error action"},
        {"if=none,rerror=enospc", "'enospc' invalid read error action"},
        {"if=ide,unit=x", "Parameter 'unit' expects a number"},
        {"if=none,id=9lives", "Parameter 'id' expects an identifier"},
    };
    for (const auto &e : errors) {
        EXPECT_EQ(fail(e.opts), e.msg) << e.opts;
    }
}

TEST_F(DriveOptions, ReadsEveryUserKey)
{
    // Error actions and the guest's write cache are the drive's.
    DriveInfo *d = drive_new(("if=none,id=a,format=raw,werror=stop,rerror=ignore,cache=directsync,"
                              "file=" + raw).c_str(),
                             &error_abort);
    EXPECT_EQ(blk_get_on_error(d->blk, false), 3);  // stop
    EXPECT_EQ(blk_get_on_error(d->blk, true), 1);   // ignore
    EXPECT_FALSE(blk_enable_write_cache(d->blk));
    EXPECT_TRUE(blk_bs(d->blk)->open_flags & BDRV_O_NOCACHE);
    d = drive_new(("if=none,id=b,format=raw,file=" + raw + ",read-only=on").c_str(), &error_abort);
    EXPECT_EQ(blk_get_on_error(d->blk, false), 2);  // enospc
    EXPECT_EQ(blk_get_on_error(d->blk, true), 0);   // report
    EXPECT_TRUE(blk_enable_write_cache(d->blk));
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(d->blk)));

    // cache modes: the guest's write cache, host cache bypass, flushes.
    struct {
        const char *mode;
        bool writeback, direct, no_flush;
    } modes[] = {
        {"off", true, true, false},        {"none", true, true, false},
        {"directsync", false, true, false}, {"writeback", true, false, false},
        {"unsafe", true, false, true},     {"writethrough", false, false, false},
    };
    int n = 0;
    for (const auto &m : modes) {
        std::string id = "c" + std::to_string(n++);
        d = drive_new(("if=none,id=" + id + ",format=raw,readonly=on,cache=" + m.mode +
                       ",file=" + raw).c_str(),
                      &error_abort);
        ASSERT_NE(d, nullptr) << m.mode;
        int flags = blk_bs(d->blk)->open_flags;
        EXPECT_EQ(blk_enable_write_cache(d->blk), m.writeback) << m.mode;
        EXPECT_EQ((flags & BDRV_O_NOCACHE) != 0, m.direct) << m.mode;
        EXPECT_EQ((flags & BDRV_O_NO_FLUSH) != 0, m.no_flush) << m.mode;
    }
    // A derived key given explicitly wins over the mode.
    d = drive_new(("if=none,id=x,format=raw,readonly=on,cache=none,cache.direct=off,file=" + raw)
                      .c_str(),
                  &error_abort);
    EXPECT_FALSE(blk_bs(d->blk)->open_flags & BDRV_O_NOCACHE);

    // A cdrom drive is read-only; copy-on-read there is dropped with a warning.
    d = drive_new(("if=none,id=cd,media=cdrom,copy-on-read=on,format=raw,file=" + raw).c_str(),
                  &error_abort);
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(d->blk)));
    EXPECT_TRUE(d->is_cdrom);
    // aio=native opens the file for the kernel's asynchronous I/O.
    d = drive_new(("if=none,id=n,aio=native,readonly=on,file=" + raw).c_str(), &error_abort);
    EXPECT_TRUE(bdrv_file_bs(blk_bs(d->blk))->open_flags & BDRV_O_NATIVE_AIO);
    // Node options pass through to the node.
    d = drive_new(("if=none,id=nn,node-name=disk-node,discard=unmap,format=raw,file=" + raw).c_str(),
                  &error_abort);
    EXPECT_EQ(blk_bs(d->blk), bdrv_find_node("disk-node"));
    EXPECT_TRUE(blk_bs(d->blk)->open_flags & BDRV_O_UNMAP);
    // A "file:" prefix names the file protocol, with or without a format.
    d = drive_new(("if=none,id=fp,readonly=on,file=file:" + raw).c_str(), &error_abort);
    EXPECT_STREQ(bdrv_file_bs(blk_bs(d->blk))->filename, raw.c_str());
    d = drive_new(("if=none,id=fq,format=raw,readonly=on,file=file:" + raw).c_str(), &error_abort);
    EXPECT_STREQ(bdrv_file_bs(blk_bs(d->blk))->filename, raw.c_str());
    // A drive with neither file nor node options is empty.
    d = drive_new("if=none,id=empty,readonly=on", &error_abort);
    EXPECT_EQ(blk_bs(d->blk), nullptr);

    struct {
        std::string opts, msg;
    } errors[] = {
        {"if=none,readonly=on,read-only=on",
         "'read-only' and its alias 'readonly' can't be used at the same time"},
        {"if=none,read-only=maybe", "Parameter 'read-only' expects 'on' or 'off'"},
        {"if=none,copy-on-read=yes", "Parameter 'copy-on-read' expects 'on' or 'off'"},
        {"if=none,aio=io_uring,file=" + raw, "invalid aio option"},
        {"if=none,format=raw,driver=raw,file=" + raw, "Cannot specify both 'driver' and 'format'"},
        {"if=none,id=disk-node,format=raw,readonly=on,file=" + raw,
         "Device name 'disk-node' conflicts with an existing node name"},
        {"if=none,id=p0,driver=file,filename=" + raw + ",file=" + raw,
         "Can't specify 'file' and 'filename' options at the same time"},
        {"if=none,id=p1,format=raw,file=nbd:host:10809", "Unknown protocol 'nbd'"},
        {"if=none,id=p2,file=nbd:host:10809", "Unknown protocol 'nbd'"},
        {"if=none,id=y,format=raw,detect-zeroes=maybe,file=" + raw,
         "invalid parameter value: maybe"},
    };
    for (const auto &e : errors) {
        EXPECT_EQ(fail(e.opts), e.msg) << e.opts;
    }
}

}  // namespace

namespace {

// A machine may set the units per bus of an interface before its first
// drive; afterwards the process ends rather than move existing drives.
TEST(DrivePlacement, UnitsPerBusOverriddenBeforeTheFirstDrive)
{
    test_main_ctx();
    bdrv_init();
    override_max_devs(IF_SD, 0);  // nothing
    override_max_devs(IF_SD, 3);
    DriveInfo *d[4];
    for (DriveInfo *&x : d) {
        x = drive_new("if=sd,media=cdrom", &error_abort);
    }
    EXPECT_STREQ(d[0]->id, "sd00");  // bus 0, unit 0
    EXPECT_EQ(d[3]->bus, 1);
    EXPECT_EQ(d[3]->unit, 0);
    EXPECT_EQ(drive_get_max_bus(IF_SD), 1);
    EXPECT_EXIT(override_max_devs(IF_SD, 4), ::testing::ExitedWithCode(1),
                "Cannot override units-per-bus property of the sd interface, because a drive of "
                "that type has already been added.");
    drive_cleanup_all();
}

}  // namespace

namespace {

// ",," stands for a comma inside a -drive value.
std::string drive_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        out += c;
        if (c == ',') {
            out += ',';
        }
    }
    return out;
}

TEST_F(DriveOptions, JsonFileNamesCarryNodeOptions)
{
    std::string json = R"(json:{"driver": "raw", "file": {"driver": "file", "filename": ")" + raw +
                       R"("}, "node-name": "from-json"})";
    DriveInfo *d = drive_new(("if=none,id=j0,file=" + drive_escape(json)).c_str(), &error_abort);
    ASSERT_NE(d, nullptr);
    BlockDriverState *bs = blk_bs(d->blk);
    EXPECT_EQ(bs, bdrv_find_node("from-json"));
    EXPECT_STREQ(bdrv_get_format_name(bs), "raw");
    EXPECT_STREQ(bdrv_get_format_name(bdrv_file_bs(bs)), "file");
    EXPECT_FALSE(bdrv_is_read_only(bs));
    // Options given beside the name win over the same keys inside it.
    json = R"(json:{"driver": "raw", "read-only": false, "node-name": "inner", "file": {"driver": "file", "filename": ")" +
           raw + R"("}})";
    d = drive_new(("if=none,id=j1,node-name=outer,readonly=on,file=" + drive_escape(json)).c_str(),
                  &error_abort);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(blk_bs(d->blk), bdrv_find_node("outer"));
    EXPECT_EQ(bdrv_find_node("inner"), nullptr);
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(d->blk)));

    struct {
        std::string file, msg;
    } errors[] = {
        {"json:{\"driver\": ", "Could not parse the JSON options: "},
        {"json:[1, 2]", "Invalid JSON object given"},
        {"json:", "Could not parse the JSON options: "},
        {"json:{\"driver\": \"nosuch\"}", "Unknown driver 'nosuch'"},
    };
    for (const auto &e : errors) {
        std::string msg = fail("if=none,id=jx,file=" + drive_escape(e.file));
        EXPECT_EQ(msg.substr(0, e.msg.size()), e.msg) << e.file << ": " << msg;
    }
}

}  // namespace

namespace {

// An empty drive remembers whether it is read-only for the medium
// inserted later.
TEST_F(DriveOptions, EmptyDrivesOpenNewMediaAsTheyWere)
{
    struct {
        const char *opts;
        bool read_only;
    } cases[] = {
        {"if=none,id=e0", false},
        {"if=none,id=e1,readonly=on", true},
        {"if=none,id=e2,media=cdrom", true},
        {"if=floppy,id=e3", false},
    };
    for (const auto &c : cases) {
        DriveInfo *d = drive_new(c.opts, &error_abort);
        ASSERT_NE(d, nullptr) << c.opts;
        EXPECT_EQ(blk_bs(d->blk), nullptr) << c.opts;
        ymp_blockdev_change_medium(d->id, nullptr, raw.c_str(), "raw", false, false, false,
                                   BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &error_abort);
        ASSERT_NE(blk_bs(d->blk), nullptr) << c.opts;
        EXPECT_EQ(bdrv_is_read_only(blk_bs(d->blk)), c.read_only) << c.opts;
    }
    // Until a medium comes the drive takes no permission on any node.
    DriveInfo *e = drive_new("if=none,id=e4", &error_abort);
    uint64_t perm, shared;
    blk_get_perm(e->blk, &perm, &shared);
    EXPECT_EQ(perm, 0u);
}

// A removed medium leaves behind how it was open: the next one, inserted
// into the empty drive, is opened the same way.
TEST_F(DriveOptions, RemovedMediumIsRememberedForTheNext)
{
    struct {
        const char *opts;
        bool read_only, detect_zeroes;
    } cases[] = {
        {"if=none,id=r0,format=raw", false, false},
        {"if=none,id=r1,format=raw,readonly=on", true, false},
        {"if=none,id=r2,format=raw,detect-zeroes=on", false, true},
        {"if=none,id=r3,format=raw,discard=unmap,detect-zeroes=unmap", false, true},
    };
    for (const auto &c : cases) {
        DriveInfo *d = drive_new((std::string(c.opts) + ",file=" + raw).c_str(), &error_abort);
        ASSERT_NE(d, nullptr) << c.opts;
        ymp_blockdev_remove_medium(d->id, &error_abort);
        ASSERT_EQ(blk_bs(d->blk), nullptr) << c.opts;
        ymp_blockdev_change_medium(d->id, nullptr, raw.c_str(), "raw", false, false, false,
                                   BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &error_abort);
        BlockDriverState *bs = blk_bs(d->blk);
        ASSERT_NE(bs, nullptr) << c.opts;
        EXPECT_EQ(bdrv_is_read_only(bs), c.read_only) << c.opts;
        EXPECT_EQ(bs->detect_zeroes != 0, c.detect_zeroes) << c.opts;
        ymp_blockdev_remove_medium(d->id, &error_abort);
    }
}

}  // namespace

namespace {

TEST_F(DriveOptions, EmptyBackingNameMeansNoBackingFile)
{
    std::string top = std::string(dir) + "/top.qcow2";
    YDict *extra = ydict_new();
    ydict_put_str(extra, "backing-file", raw.c_str());
    ydict_put_str(extra, "backing-fmt", "raw");
    create_qcow2_image(top, 1 << 20, extra);
    DriveInfo *with = drive_new(("if=none,id=b0,format=qcow2,readonly=on,file=" + top).c_str(),
                                &error_abort);
    ASSERT_NE(bdrv_backing_bs(blk_bs(with->blk)), nullptr);
    DriveInfo *without = drive_new(
        ("if=none,id=b1,format=qcow2,readonly=on,backing=,file=" + top).c_str(), &error_abort);
    EXPECT_EQ(bdrv_backing_bs(blk_bs(without->blk)), nullptr);
    // Formats without backing files take "no backing file" too, and
    // refuse a backing file.
    DriveInfo *r = drive_new(("if=none,id=b2,format=raw,readonly=on,backing=,file=" + raw).c_str(),
                             &error_abort);
    EXPECT_EQ(bdrv_backing_bs(blk_bs(r->blk)), nullptr);
    EXPECT_EQ(fail("if=none,id=b3,format=raw,readonly=on,backing=b0,file=" + raw),
              "Driver doesn't support backing files");
    EXPECT_EQ(fail("if=none,id=b4,format=raw,readonly=on,backing.driver=raw,file=" + raw),
              "Driver doesn't support backing files");
    unlink(top.c_str());
}

}  // namespace
