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
#include "block/drive.h"
#include "block/throttle-groups.h"
#include "util/module.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"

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
        {"if=none,colour=red", "Invalid parameter 'colour'"},
        {"if=none,readonly", "Expected '=' after parameter 'readonly'"},
        {"if=none,id=x,file=" + std::string(dir) + "/missing,format=raw",
         "Could not open '" + std::string(dir) + "/missing': No such file or directory"},
        {"if=none,id=y,file=" + escaped + ",format=qcow2", "Image is not in qcow2 format"},
        {"if=none,id=z,file=" + escaped + ",format=raw,aio=posix",
         "Parameter 'aio' does not accept value 'posix'"},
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
        {"if=none,id=x4,throttling.bps-total-min=5", "Invalid parameter 'throttling.bps-total-min'"},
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
