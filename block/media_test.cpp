// The backend side of a guest device: removable media, the tray and its
// lock through the media commands, medium changes with their events, size
// changes, the error policy and the I/O status. A test device stands for
// the guest's drive: it logs what the backend asks of it.
#include <errno.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/throttle-groups.h"
#include "hw/core/ydev.h"
#include "schema/ymp-support.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block.h"
#include "yapi/yapi-emit-events.h"
#include "yobject/yobject.h"

namespace {

// A drive with a tray the guest may lock; it opens its tray when the
// medium is unloaded and closes it when one is loaded.
struct TestDrive {
    bool tray_open = false;
    bool locked = false;
    bool refuse_load = false;
    std::vector<std::string> log;
};

void drive_change_media(void *opaque, bool load, Error **errp)
{
    TestDrive *d = (TestDrive *)opaque;
    if (load && d->refuse_load) {
        error_setg(errp, "The tray is stuck");
        return;
    }
    d->log.push_back(load ? "load" : "unload");
    d->tray_open = !load;
}

void drive_eject_request(void *opaque, bool force)
{
    ((TestDrive *)opaque)->log.push_back(force ? "eject-request force" : "eject-request");
}

bool drive_is_locked(void *opaque) { return ((TestDrive *)opaque)->locked; }
bool drive_is_tray_open(void *opaque) { return ((TestDrive *)opaque)->tray_open; }
void drive_resize(void *opaque) { ((TestDrive *)opaque)->log.push_back("resize"); }

const BlockDevOps cd_ops = {
    .change_media_cb = drive_change_media,
    .eject_request_cb = drive_eject_request,
    .is_medium_locked = drive_is_locked,
    .is_tray_open = drive_is_tray_open,
    .resize_cb = drive_resize,
};
// Removable media without a tray (a floppy drive, say).
const BlockDevOps trayless_ops = {
    .change_media_cb = drive_change_media,
};
// A fixed disk.
const BlockDevOps disk_ops = {
    .resize_cb = drive_resize,
};

struct Event {
    std::string name;
    std::string text;
};

void capture(YapiEventId id, YDict *ymp, void *opaque)
{
    auto *events = (std::vector<Event> *)opaque;
    YDict *d = ydict_get_ydict(ymp, "data");
    if (id == YAPI_EVENT_DEVICE_TRAY_MOVED) {
        events->push_back({"DEVICE_TRAY_MOVED", std::string(ydict_get_str(d, "id")) +
                                                    (ydict_get_bool(d, "tray-open") ? " open" : " closed")});
    } else if (id == YAPI_EVENT_BLOCK_IO_ERROR) {
        std::string t = std::string(ydict_get_str(d, "operation")) + " " + ydict_get_str(d, "action") +
                        " " + ydict_get_str(d, "reason");
        if (ydict_haskey(d, "nospace")) {
            t += ydict_get_bool(d, "nospace") ? " nospace" : " space";
        }
        events->push_back({"BLOCK_IO_ERROR", t});
    }
}

class MediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        yapi_event_set_sink(capture, &events_);
    }
    void TearDown() override
    {
        yapi_event_set_sink(nullptr, nullptr);
        for (auto &a : attached_) {
            blk_detach_dev(a.first, a.second);
            g_free(a.second->id);
            g_free(a.second);
        }
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        for (const char *name : {"m0", "m1", "m2"}) {
            if (BlockDriverState *bs = bdrv_find_node(name)) {
                bdrv_unref(bs);
            }
        }
    }

    // A backend with a medium (a null node named NODE) and a device of
    // the given id and callbacks.
    BlockBackend *backend(const char *id, const BlockDevOps *ops, TestDrive *drive, const char *node)
    {
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        backends_.push_back(blk);
        DeviceState *dev = g_new0(DeviceState, 1);
        dev->id = g_strdup(id);
        EXPECT_EQ(blk_attach_dev(blk, dev), 0);
        attached_.push_back({blk, dev});
        blk_set_dev_ops(blk, ops, drive);
        if (node) {
            EXPECT_EQ(blk_insert_bs(blk, null_node(node), &error_abort), 0);
            bdrv_unref(bdrv_find_node(node));
        }
        return blk;
    }

    static BlockDriverState *null_node(const char *name)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "null-co");
        ydict_put_str(o, "node-name", name);
        ydict_put_int(o, "size", 1 << 20);
        return bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    // The error of a command, or "".
    template <typename F>
    static std::string run(F f)
    {
        Error *err = nullptr;
        f(&err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    std::vector<Event> events_;
    std::vector<BlockBackend *> backends_;
    std::vector<std::pair<BlockBackend *, DeviceState *>> attached_;
};

TEST_F(MediaTest, LockedTrayOpensOnlyWhenForcedAndTheGuestIsAsked)
{
    TestDrive cd;
    BlockBackend *blk = backend("cd0", &cd_ops, &cd, "m0");
    EXPECT_TRUE(blk_dev_has_removable_media(blk));
    EXPECT_TRUE(blk_dev_has_tray(blk));
    EXPECT_TRUE(blk_is_available(blk));
    cd.locked = true;

    // Without force the guest is asked and the command succeeds; the tray
    // stays closed until the guest opens it.
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray(nullptr, "cd0", false, false, e); }), "");
    EXPECT_EQ(cd.log, std::vector<std::string>({"eject-request"}));
    EXPECT_FALSE(cd.tray_open);
    EXPECT_TRUE(events_.empty());
    // Eject needs the tray open: locked, it refuses and the medium stays.
    EXPECT_EQ(run([](Error **e) { ymp_eject(nullptr, "cd0", false, false, e); }),
              "Device 'cd0' is locked and force was not specified, wait for tray to open and try again");
    EXPECT_NE(blk_bs(blk), nullptr);
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_remove_medium("cd0", e); }), "Tray of device 'cd0' is not open");

    // Forced: the guest is told, and the tray opens anyway.
    cd.log.clear();
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray(nullptr, "cd0", true, true, e); }), "");
    EXPECT_EQ(cd.log, std::vector<std::string>({"eject-request force", "unload"}));
    EXPECT_TRUE(blk_dev_is_tray_open(blk));
    EXPECT_TRUE(blk_is_inserted(blk));
    EXPECT_FALSE(blk_is_available(blk));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].text, "cd0 open");
    // An open tray stays open: nothing more happens.
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray(nullptr, "cd0", false, false, e); }), "");
    EXPECT_EQ(events_.size(), 1u);

    EXPECT_EQ(run([](Error **e) { ymp_blockdev_remove_medium("cd0", e); }), "");
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_FALSE(blk_is_inserted(blk));
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_close_tray(nullptr, "cd0", e); }), "");
    EXPECT_FALSE(cd.tray_open);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].text, "cd0 closed");
}

TEST_F(MediaTest, MediumChangesRaiseTrayEventsInOrder)
{
    TestDrive cd;
    BlockBackend *blk = backend("cd0", &cd_ops, &cd, nullptr);
    BlockDriverState *m1 = null_node("m1");

    // A closed tray takes no medium.
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_insert_medium("cd0", "m1", e); }), "Tray of the device is not open");
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray(nullptr, "cd0", false, false, e); }), "");
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_insert_medium("cd0", "nosuch", e); }), "Node 'nosuch' not found");
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_insert_medium("cd0", "m1", e); }), "");
    EXPECT_EQ(blk_bs(blk), m1);
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_insert_medium("cd0", "m1", e); }),
              "Node 'm1' is already in use");

    // A load the device refuses: the error, no event, the tray stays open.
    cd.refuse_load = true;
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_close_tray(nullptr, "cd0", e); }), "The tray is stuck");
    EXPECT_TRUE(cd.tray_open);
    cd.refuse_load = false;
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_close_tray(nullptr, "cd0", e); }), "");
    // Closing a closed tray does nothing.
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_close_tray(nullptr, "cd0", e); }), "");

    // Eject: the tray opens, the medium goes.
    EXPECT_EQ(run([](Error **e) { ymp_eject(nullptr, "cd0", false, false, e); }), "");
    EXPECT_EQ(blk_bs(blk), nullptr);
    std::vector<std::string> texts;
    for (auto &ev : events_) {
        texts.push_back(ev.text);
    }
    EXPECT_EQ(texts, std::vector<std::string>({"cd0 open", "cd0 closed", "cd0 open"}));
    EXPECT_EQ(cd.log, std::vector<std::string>({"unload", "load", "unload"}));
    bdrv_unref(m1);
}

TEST_F(MediaTest, ChangeMediumOpensMovesAndClosesTheTray)
{
    TestDrive cd;
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    backends_.push_back(blk);
    DeviceState *dev = g_new0(DeviceState, 1);
    dev->id = g_strdup("cd0");
    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    attached_.push_back({blk, dev});
    blk_set_dev_ops(blk, &cd_ops, &cd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "m0");
    ydict_put_str(o, "discard", "unmap");
    ydict_put_str(o, "detect-zeroes", "unmap");
    BlockDriverState *old = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(blk_insert_bs(blk, old, &error_abort), 0);
    bdrv_unref(old);

    char *tmp = nullptr;
    int fd = g_file_open_tmp("orvik-media-XXXXXX", &tmp, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    Error *err = nullptr;
    ymp_blockdev_change_medium(nullptr, "cd0", tmp, "raw", false, false, true,
                               BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY, &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    BlockDriverState *now = blk_bs(blk);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(bdrv_get_format_name(now), "raw");
    EXPECT_TRUE(bdrv_is_read_only(now));
    // "unmap" needs a discard mode the new medium need not have.
    EXPECT_EQ(now->detect_zeroes, 1);
    EXPECT_FALSE(cd.tray_open);
    EXPECT_EQ(cd.log, std::vector<std::string>({"unload", "load"}));
    std::vector<std::string> texts;
    for (auto &ev : events_) {
        texts.push_back(ev.text);
    }
    EXPECT_EQ(texts, std::vector<std::string>({"cd0 open", "cd0 closed"}));

    // Locked and not forced: the guest is asked, the medium stays.
    cd.locked = true;
    ymp_blockdev_change_medium(nullptr, "cd0", tmp, "raw", false, false, false,
                               BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Device 'cd0' is locked and force was not specified, wait for tray to open and try again");
    error_free(err);
    EXPECT_EQ(blk_bs(blk), now);
    EXPECT_EQ(cd.log.back(), "eject-request");
    unlink(tmp);
    g_free(tmp);
}

TEST_F(MediaTest, TraylessAndFixedDevices)
{
    TestDrive fd, hd;
    BlockBackend *fblk = backend("fd0", &trayless_ops, &fd, "m0");
    backend("hd0", &disk_ops, &hd, "m1");
    EXPECT_TRUE(blk_dev_has_removable_media(fblk));
    EXPECT_FALSE(blk_dev_has_tray(fblk));

    // Without a tray, opening succeeds and changes nothing; the medium can
    // go, and the device is told it was unloaded.
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray(nullptr, "fd0", false, false, e); }), "");
    EXPECT_TRUE(fd.log.empty());
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_remove_medium("fd0", e); }), "");
    EXPECT_EQ(blk_bs(fblk), nullptr);
    EXPECT_EQ(fd.log, std::vector<std::string>({"unload"}));
    BlockDriverState *m2 = null_node("m2");
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_insert_medium("fd0", "m2", e); }), "");
    EXPECT_EQ(fd.log, std::vector<std::string>({"unload", "load"}));
    bdrv_unref(m2);
    // The tray never moved: no event.
    EXPECT_TRUE(events_.empty());

    // A fixed disk keeps its medium.
    for (auto f : {+[](Error **e) { ymp_blockdev_open_tray(nullptr, "hd0", false, false, e); },
                   +[](Error **e) { ymp_blockdev_remove_medium("hd0", e); },
                   +[](Error **e) { ymp_eject(nullptr, "hd0", false, false, e); },
                   +[](Error **e) { ymp_blockdev_close_tray(nullptr, "hd0", e); }}) {
        EXPECT_EQ(run(f), "Device 'hd0' is not removable");
    }
    EXPECT_EQ(run([](Error **e) { ymp_blockdev_open_tray("x", "hd0", false, false, e); }),
              "Need exactly one of 'device' and 'id'");
}

TEST_F(MediaTest, DeviceAttachmentResizeAndEjectEvent)
{
    TestDrive hd;
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    backends_.push_back(blk);
    DeviceState *dev = g_new0(DeviceState, 1);
    DeviceState *other = g_new0(DeviceState, 1);
    ASSERT_EQ(blk_attach_dev(blk, dev), 0);
    EXPECT_EQ(blk_attach_dev(blk, other), -EBUSY);
    EXPECT_EQ(blk_get_attached_dev(blk), dev);
    attached_.push_back({blk, dev});
    g_free(other);
    blk_set_dev_ops(blk, &disk_ops, &hd);
    // Without a root node the eject still raises the event, naming the
    // device by "" when it has neither id nor path.
    blk_eject(blk, true);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].text, " open");
    // A resize of the medium reaches the device.
    char *tmp = nullptr;
    int fd = g_file_open_tmp("orvik-media-XXXXXX", &tmp, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", tmp);
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    EXPECT_EQ(blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(hd.log, std::vector<std::string>({"resize"}));
    blk_remove_bs(blk);
    unlink(tmp);
    g_free(tmp);
}

TEST_F(MediaTest, ErrorPolicyDecidesTheAction)
{
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    backends_.push_back(blk);
    // A new backend reports read errors and stops on a full disk.
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_ENOSPC);
    struct {
        int policy;
        int error;
        int action;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_STOP, EIO, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, BLOCK_ERROR_ACTION_IGNORE},
    };
    for (auto &c : cases) {
        // Reads and writes follow the same rule.
        blk_set_on_error(blk, c.policy, c.policy);
        EXPECT_EQ(blk_get_error_action(blk, true, c.error), c.action) << c.policy;
        EXPECT_EQ(blk_get_error_action(blk, false, c.error), c.action) << c.policy;
    }
}

TEST_F(MediaTest, IoStatusKeepsTheFirstErrorAndTheEventSaysWhy)
{
    bool stop_prepared = false, stopped = false;
    static bool *prepared_p, *stopped_p;
    prepared_p = &stop_prepared;
    stopped_p = &stopped;
    blk_vmstop_request_prepare_hook = [] { *prepared_p = true; };
    blk_vmstop_request_hook = [] { *stopped_p = true; };

    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    backends_.push_back(blk);
    blk_iostatus_enable(blk);
    EXPECT_TRUE(blk_iostatus_is_enabled(blk));
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    // "enospc": an I/O error is only reported, the status stays "ok".
    blk_error_action(blk, blk_get_error_action(blk, false, EIO), false, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    EXPECT_FALSE(stopped);
    blk_error_action(blk, blk_get_error_action(blk, false, ENOSPC), false, ENOSPC);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    EXPECT_TRUE(stop_prepared);
    EXPECT_TRUE(stopped);
    // The first error since the reset stays.
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, true, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    blk_iostatus_reset(blk);
    blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, true, EIO);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_FAILED);
    // With policies that never stop, the status is not tracked and the
    // event has no "nospace".
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_FALSE(blk_iostatus_is_enabled(blk));
    blk_error_action(blk, BLOCK_ERROR_ACTION_REPORT, false, ENOSPC);
    std::vector<std::string> texts;
    for (auto &ev : events_) {
        EXPECT_EQ(ev.name, "BLOCK_IO_ERROR");
        texts.push_back(ev.text);
    }
    EXPECT_EQ(texts, std::vector<std::string>({
                         "write report Input/output error space",
                         "write stop No space left on device nospace",
                         "read stop Input/output error space",
                         "read stop Input/output error space",
                         "write report No space left on device",
                     }));
    blk_vmstop_request_prepare_hook = nullptr;
    blk_vmstop_request_hook = nullptr;
}

}  // namespace

namespace {

// I/O limits and latency histograms reach a backend by its device's id.
TEST_F(MediaTest, LimitsAndHistogramsByDeviceId)
{
    module_call_init(MODULE_INIT_YOM);
    throttle_groups_init();
    TestDrive hd;
    BlockBackend *blk = backend("hd7", &disk_ops, &hd, "m0");
    BlockIOThrottle limits = {};
    limits.id = (char *)"hd7";
    limits.bps = 1 << 20;
    EXPECT_EQ(run([&](Error **e) { ymp_block_set_io_throttle(&limits, e); }), "");
    EXPECT_NE(blk_get_public(blk)->throttle_group_member.throttle_state, nullptr);
    limits.bps = 0;
    EXPECT_EQ(run([&](Error **e) { ymp_block_set_io_throttle(&limits, e); }), "");
    EXPECT_EQ(blk_get_public(blk)->throttle_group_member.throttle_state, nullptr);
    EXPECT_EQ(run([](Error **e) {
                  ymp_block_latency_histogram_set("hd7", false, nullptr, false, nullptr, false, nullptr,
                                                  false, nullptr, false, nullptr, e);
              }),
              "");
    limits.id = (char *)"nosuch";
    EXPECT_EQ(run([&](Error **e) { ymp_block_set_io_throttle(&limits, e); }), "Device 'nosuch' not found");
    EXPECT_EQ(run([](Error **e) {
                  ymp_block_latency_histogram_set("nosuch", false, nullptr, false, nullptr, false,
                                                  nullptr, false, nullptr, false, nullptr, e);
              }),
              "Device 'nosuch' not found");
}

}  // namespace
