// Block transactions and external snapshots: actions apply all or nothing.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-transaction.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-transaction.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// Runs block commands against a real qcow2 image in a scratch directory and checks both the error
// text and the resulting node graph. Each test starts with drive0 on top of node base, whose first
// 1 MiB reads as 0x5a. Most tests pass JSON action lists through transaction() and then use
// root(), node lookups and reads to see whether the changes stuck or were undone. Others call the
// single commands directly. Exact messages matter, because they show which action or check stopped
// the request.
class TransactionTest : public ::testing::Test {
protected:
    // The main context and the block layer must be up before the image is created and the drive
    // opened. The data is written before any test makes a snapshot or bitmap, so it belongs to the
    // base and marks no bitmap dirty.
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-tran-XXXXXX", nullptr);
        base_ = std::string(dir_) + "/base.qcow2";
        // The image is 4 MiB but only the first quarter is filled below.
        make_qcow2(base_, 4 << 20);
        d_ = drive_new(("if=none,id=drive0,format=qcow2,node-name=base,file=" + base_).c_str(),
                       &error_abort);
        ASSERT_NE(d_, nullptr);
        std::vector<uint8_t> b(1 << 20, 0x5a);
        ASSERT_EQ(blk_pwrite(d_->blk, 0, b.size(), b.data()), 0);
        // Flushed so that the image file holds the pattern before a test reads its bytes directly.
        ASSERT_EQ(blk_flush(d_->blk), 0);
    }
    // Drives go first, then the nodes that tests added by command, and the directory last, once
    // nothing should have its images open.
    void TearDown() override
    {
        drive_cleanup_all();
        // The walk restarts from null each time, because the node just deleted cannot serve as the
        // position to continue from. The loop ends since a failed delete aborts instead of
        // returning.
        for (BlockDriverState *bs = bdrv_next_monitor_owned(nullptr); bs;
             bs = bdrv_next_monitor_owned(nullptr)) {
            ymp_blockdev_del(bs->node_name, &error_abort);
        }
        remove_scratch_dir(dir_);
    }

    // Makes an empty qcow2 image in two steps: a zero-length file is created and opened as a
    // protocol node, then the format is written through that node. The ASSERT macros return
    // without a value, so the helper has to be void.
    static void make_qcow2(const std::string &file, int64_t size)
    {
        ASSERT_EQ(bdrv_create_file(file.c_str(), 0, &error_abort), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "filename", file.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        // The format layer finds its file by node name, so fbs must stay referenced until
        // bdrv_create has returned.
        ydict_put_str(co, "file", fbs->node_name);
        ydict_put_int(co, "size", size);
        ASSERT_EQ(bdrv_create(co, &error_abort), 0);
        ydict_unref(co);
        bdrv_unref(fbs);
    }

    // Runs "transaction" with the actions given as JSON; its error or "".
    static std::string transaction(const std::string &actions_json,
                                   const std::string &props_json = "")
    {
        // An action list of [] gives {"actions": []}. The properties member is added only when
        // asked for, so that other calls run with the defaults.
        std::string json = "{\"actions\": " + actions_json;
        if (!props_json.empty()) {
            json += ", \"properties\": " + props_json;
        }
        json += "}";
        // Malformed JSON aborts the test program, so a returned message comes from the command
        // itself.
        YObject *obj = yobject_from_json(json.c_str(), &error_abort);
        Error *err = nullptr;
        YObject *ret = nullptr;
        ymp_marshal_transaction(yobject_to_ydict(obj), &ret, &err);
        yobject_unref(ret);
        yobject_unref(obj);
        // The text is copied into the string before the error that owns it is freed.
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    // Looked up afresh on each call, because a snapshot replaces the node under the same backend.
    BlockDriverState *root() { return blk_bs(d_->blk); }

    char *dir_ = nullptr;
    std::string base_;
    DriveInfo *d_ = nullptr;
};

TEST_F(TransactionTest, SnapshotSyncSendsWritesToTheOverlayAndKeepsTheBase)
{
    std::string overlay = std::string(dir_) + "/top.qcow2";
    // Raw file bytes, not guest data, so a change to metadata in the base would show up too.
    std::string before = read_file_bytes(base_);
    Error *err = nullptr;
    ymp_blockdev_snapshot_sync("drive0", nullptr, overlay.c_str(), "top", nullptr, false,
                               NEW_IMAGE_MODE_ABSOLUTE_PATHS, &err);
    // The message is evaluated only when the assertion fails, so error_get_pretty is not reached
    // with a null error.
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    BlockDriverState *top = root();
    EXPECT_STREQ(bdrv_get_node_name(top), "top");
    BlockDriverState *base = bdrv_find_node("base");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(bdrv_backing_bs(top), base);
    EXPECT_TRUE(bdrv_is_read_only(base));
    // The overlay records the path of the base, not its node name.
    EXPECT_EQ(top->backing_file, base_);

    // The write covers bytes 4096 to 12287. Reading back 1 MiB must give 0x5a up to 4095, 0x77 for
    // 8192 bytes, and 0x5a again from 12288 on, so the result mixes both layers.
    std::vector<uint8_t> w(8192, 0x77), got(1 << 20);
    ASSERT_EQ(blk_pwrite(d_->blk, 4096, w.size(), w.data()), 0);
    ASSERT_EQ(blk_flush(d_->blk), 0);
    ASSERT_EQ(blk_pread(d_->blk, 0, got.size(), got.data()), 0);
    std::vector<uint8_t> want(1 << 20, 0x5a);
    memset(&want[4096], 0x77, 8192);
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_file_bytes(base_), before);

    // A second snapshot stacks on the first; the names must be new.
    ymp_blockdev_snapshot_sync("drive0", nullptr, (std::string(dir_) + "/top2.qcow2").c_str(),
                               "top", nullptr, false, NEW_IMAGE_MODE_ABSOLUTE_PATHS, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "New overlay node-name already in use");
    error_free(err);
    // An error pointer has to be null again before it is passed to another command.
    err = nullptr;
    // Addressed by node name instead of device, the command insists on a name for the new overlay.
    ymp_blockdev_snapshot_sync(nullptr, "top", (std::string(dir_) + "/top2.qcow2").c_str(),
                               nullptr, nullptr, false, NEW_IMAGE_MODE_ABSOLUTE_PATHS, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "New overlay node-name missing");
    error_free(err);
    // Neither refused command may have moved the drive off the first overlay.
    EXPECT_EQ(root(), top);
}

TEST_F(TransactionTest, AFailingActionRollsBackTheSnapshotBeforeIt)
{
    std::string overlay = std::string(dir_) + "/top.qcow2";
    // The snapshot action is valid by itself; the abort action after it exists only to make the
    // transaction fail.
    std::string msg = transaction(
        "[{\"type\": \"blockdev-snapshot-sync\", \"data\": {\"device\": \"drive0\", "
        "\"snapshot-file\": \"" + overlay + "\", \"snapshot-node-name\": \"top\"}}, "
        "{\"type\": \"abort\", \"data\": {}}]");
    EXPECT_EQ(msg, "Transaction aborted using Abort action");
    // The file was made, but the device still uses the old image, read-write.
    struct stat st;
    EXPECT_EQ(stat(overlay.c_str(), &st), 0);
    EXPECT_STREQ(bdrv_get_node_name(root()), "base");
    EXPECT_EQ(bdrv_backing_bs(root()), nullptr);
    EXPECT_FALSE(bdrv_is_read_only(root()));
    EXPECT_EQ(bdrv_find_node("top"), nullptr);
    // A real write shows that the base is writable again, beyond what the read-only flag says.
    std::vector<uint8_t> w(4096, 0x31), got(4096);
    ASSERT_EQ(blk_pwrite(d_->blk, 0, w.size(), w.data()), 0);
    ASSERT_EQ(blk_pread(d_->blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, w);

    // The same with a failing second snapshot: the first is undone.
    msg = transaction(
        "[{\"type\": \"blockdev-snapshot-sync\", \"data\": {\"device\": \"drive0\", "
        "\"snapshot-file\": \"" + overlay + "\", \"snapshot-node-name\": \"top\"}}, "
        "{\"type\": \"blockdev-snapshot-sync\", \"data\": {\"device\": \"nosuch\", "
        "\"snapshot-file\": \"" + overlay + "2\"}}]");
    EXPECT_EQ(msg, "Cannot find device='nosuch' nor node-name=''");
    EXPECT_STREQ(bdrv_get_node_name(root()), "base");
    EXPECT_EQ(bdrv_find_node("top"), nullptr);
    // And once more, committed.
    EXPECT_EQ(transaction("[{\"type\": \"blockdev-snapshot-sync\", \"data\": {\"device\": "
                          "\"drive0\", \"snapshot-file\": \"" + overlay + "\"}}]"),
              "");
    EXPECT_STREQ(bdrv_get_node_name(bdrv_backing_bs(root())), "base");
}

TEST_F(TransactionTest, BlockdevSnapshotChecksTheOverlayNode)
{
    std::string ov = std::string(dir_) + "/ov.qcow2";
    make_qcow2(ov, 4 << 20);
    auto add = blockdev_add_json;
    // An overlay that reads through a backing file of its own is refused.
    std::string ovbase = std::string(dir_) + "/ovbase.qcow2";
    make_qcow2(ovbase, 4 << 20);
    // Backing is given explicitly as a node over ovbase.qcow2, so the overlay has a backing child
    // whatever its own header says.
    add("{\"driver\": \"qcow2\", \"node-name\": \"withbacking\", \"backing\": "
        "{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"" + ovbase +
        "\"}}, \"file\": {\"driver\": \"file\", \"filename\": \"" + ov + "\"}}");
    // A filter is no overlay, nor is a node someone already reads.
    add("{\"driver\": \"blkreplay\", \"node-name\": \"filter\", \"image\": "
        "{\"driver\": \"null-co\", \"node-name\": \"below\"}}");
    std::string ov2 = std::string(dir_) + "/ov2.qcow2";
    make_qcow2(ov2, 4 << 20);
    // The raw node reader is the parent of read, and that makes read a node in use. Its null
    // backing keeps the backing check from being the reason for refusal.
    add("{\"driver\": \"raw\", \"node-name\": \"reader\", \"file\": {\"driver\": \"qcow2\", "
        "\"node-name\": \"read\", \"backing\": null, \"file\": {\"driver\": \"file\", "
        "\"filename\": \"" + ov2 + "\"}}}");
    // Each row breaks a rule. The node is looked up as a device and as a node name, so both appear
    // in its message, while the overlay is looked up as a node name only. In the last row the
    // overlay is unsuitable too, but the missing node is reported first.
    struct Case {
        const char *node, *overlay, *msg;
    } cases[] = {
        {"drive0", "filter", "Filters cannot be used as overlays"},
        {"drive0", "read", "The overlay is already in use"},
        {"drive0", "withbacking", "The overlay already has a backing image"},
        {"drive0", "nosuch", "Cannot find device='' nor node-name='nosuch'"},
        {"nosuch", "withbacking", "Cannot find device='nosuch' nor node-name='nosuch'"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        ymp_blockdev_snapshot(c.node, c.overlay, &err);
        ASSERT_NE(err, nullptr) << c.msg;
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
        // Checked after each row, so a refusal that still changed the graph is pinned to its case.
        EXPECT_STREQ(bdrv_get_node_name(root()), "base");
    }
    // withbacking has ov.qcow2 open, and the next node opens the same file.
    ymp_blockdev_del("withbacking", &error_abort);
    ymp_blockdev_del("filter", &error_abort);
    ymp_blockdev_del("reader", &error_abort);
    // A node cannot be put on top of itself.
    add("{\"driver\": \"qcow2\", \"node-name\": \"loner\", \"backing\": null, "
        "\"file\": {\"driver\": \"file\", \"filename\": \"" + ov + "\"}}");
    Error *lerr = nullptr;
    ymp_blockdev_snapshot("loner", "loner", &lerr);
    ASSERT_NE(lerr, nullptr);
    EXPECT_STREQ(error_get_pretty(lerr),
                 "Making 'loner' a backing child of 'loner' would create a cycle");
    error_free(lerr);
    EXPECT_EQ(bdrv_backing_bs(bdrv_find_node("loner")), nullptr);
    // Removed so that the same image can be opened once more, this time as ov.
    ymp_blockdev_del("loner", &error_abort);

    add("{\"driver\": \"qcow2\", \"node-name\": \"ov\", \"backing\": null, "
        "\"file\": {\"driver\": \"file\", \"filename\": \"" + ov + "\"}}");
    // Completion mode "grouped" is only for backups: nothing happens.
    EXPECT_EQ(transaction("[{\"type\": \"blockdev-snapshot\", \"data\": {\"node\": \"drive0\", "
                          "\"overlay\": \"ov\"}}]",
                          "{\"completion-mode\": \"grouped\"}"),
              "Action 'blockdev-snapshot' does not support transaction property "
              "completion-mode = grouped");
    EXPECT_STREQ(bdrv_get_node_name(root()), "base");
    Error *err = nullptr;
    ymp_blockdev_snapshot("drive0", "ov", &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(bdrv_get_node_name(root()), "ov");
    // Nothing was ever written to ov, so the 0x5a bytes can only come from base through the new
    // backing link.
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(blk_pread(d_->blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0x5a));
    // The overlay is in use now.
    ymp_blockdev_snapshot("base", "ov", &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

TEST_F(TransactionTest, BitmapActionsAreUndoneWhenALaterActionFails)
{
    BlockDriverState *bs = root();
    // The granularity is 64 KiB, so each range set below is exactly one granule: granule 0 in b1
    // and granule 16 (1 MiB / 64 KiB) in b2.
    BdrvDirtyBitmap *b1 = bdrv_create_dirty_bitmap(bs, 65536, "b1", &error_abort);
    BdrvDirtyBitmap *b2 = bdrv_create_dirty_bitmap(bs, 65536, "b2", &error_abort);
    bdrv_set_dirty_bitmap(b1, 0, 65536);
    bdrv_set_dirty_bitmap(b2, 1 << 20, 65536);
    bdrv_disable_dirty_bitmap(b2);

    // Five actions that would succeed come before one that names a missing bitmap. They build on
    // each other: b1 is cleared and then refilled from b2, and b2 is enabled and then removed, so
    // the undo has to unwind several changes to the same bitmap.
    std::string msg = transaction(
        "[{\"type\": \"block-dirty-bitmap-add\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"new\"}},"
        " {\"type\": \"block-dirty-bitmap-clear\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"b1\"}},"
        " {\"type\": \"block-dirty-bitmap-merge\", \"data\": {\"node\": \"drive0\", \"target\": "
        "\"b1\", \"bitmaps\": [\"b2\"]}},"
        " {\"type\": \"block-dirty-bitmap-enable\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"b2\"}},"
        " {\"type\": \"block-dirty-bitmap-remove\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"b2\"}},"
        " {\"type\": \"block-dirty-bitmap-clear\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"missing\"}}]");
    EXPECT_EQ(msg, "Dirty bitmap 'missing' not found");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "new"), nullptr);
    // The same objects must still be there, not copies under the old names.
    ASSERT_EQ(bdrv_find_dirty_bitmap(bs, "b1"), b1);
    ASSERT_EQ(bdrv_find_dirty_bitmap(bs, "b2"), b2);
    // 65536 is the one granule set at the start. Had the clear and merge stayed, the dirty granule
    // would be the one at 1 MiB instead.
    EXPECT_EQ(bdrv_get_dirty_count(b1), 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(b1, 0));
    EXPECT_FALSE(bdrv_dirty_bitmap_get(b1, 1 << 20));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(b2));
    // A removal that was undone must leave b2 usable by later commands, which is what a zero
    // result from the default check stands for.
    EXPECT_EQ(bdrv_dirty_bitmap_check(b2, BDRV_BITMAP_DEFAULT, nullptr), 0);

    // Without the failing action all of it happens.
    msg = transaction(
        "[{\"type\": \"block-dirty-bitmap-add\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"new\", \"disabled\": true}},"
        " {\"type\": \"block-dirty-bitmap-clear\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"b1\"}},"
        " {\"type\": \"block-dirty-bitmap-merge\", \"data\": {\"node\": \"drive0\", \"target\": "
        "\"b1\", \"bitmaps\": [\"b2\"]}},"
        " {\"type\": \"block-dirty-bitmap-remove\", \"data\": {\"node\": \"drive0\", \"name\": "
        "\"b2\"}}]");
    EXPECT_EQ(msg, "");
    ASSERT_NE(bdrv_find_dirty_bitmap(bs, "new"), nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bdrv_find_dirty_bitmap(bs, "new")));
    // Looked up by name, since the b2 pointer must not be used once the removal is committed.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b2"), nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_get(b1, 0));
    EXPECT_TRUE(bdrv_dirty_bitmap_get(b1, 1 << 20));
}

TEST_F(TransactionTest, InternalSnapshotsRollBackWithAFailingAction)
{
    // Both actions use the name s1. The second one fails because the first has already made its
    // snapshot by then, so the snapshot really exists and has to be deleted on rollback.
    std::string msg = transaction(
        "[{\"type\": \"blockdev-snapshot-internal-sync\", \"data\": {\"device\": \"drive0\", "
        "\"name\": \"s1\"}},"
        " {\"type\": \"blockdev-snapshot-internal-sync\", \"data\": {\"device\": \"drive0\", "
        "\"name\": \"s1\"}}]");
    EXPECT_EQ(msg, "Snapshot with name 's1' already exists on device 'drive0'");
    InternalSnapshotInfo *list = nullptr;
    // The return value is the number of snapshots, so 0 means that s1 is gone.
    EXPECT_EQ(bdrv_snapshot_list(root(), &list), 0);
    g_free(list);

    // Using s1 again also tests the first rollback: a leftover would give the "already exists"
    // message instead of the one about the backup target.
    msg = transaction(
        "[{\"type\": \"blockdev-snapshot-internal-sync\", \"data\": {\"device\": \"drive0\", "
        "\"name\": \"s1\"}},"
        " {\"type\": \"blockdev-backup\", \"data\": {\"device\": \"drive0\", \"target\": "
        "\"nosuch\", \"sync\": \"full\"}}]");
    EXPECT_EQ(msg, "Cannot find device='nosuch' nor node-name='nosuch'");
    EXPECT_EQ(bdrv_snapshot_list(root(), &list), 0);
    g_free(list);

    // An empty action list is valid and succeeds without doing anything.
    EXPECT_EQ(transaction("[]"), "");
    Error *err = nullptr;
    ymp_blockdev_snapshot_internal_sync("drive0", "s2", &err);
    ASSERT_EQ(err, nullptr);
    // Exactly one entry, s2, shows that neither failed transaction left a snapshot behind.
    EXPECT_EQ(bdrv_snapshot_list(root(), &list), 1);
    EXPECT_STREQ(list[0].name, "s2");
    g_free(list);
}

}  // namespace
