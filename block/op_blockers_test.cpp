// Operation blockers: reasons per operation kind, the blocker a backing
// link puts on its node, and the commands that refuse a blocked node.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/drive.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// The message of a blocked kind, or "" when it is not blocked.
std::string blocked(BlockDriverState *bs, BlockOpType op)
{
    Error *err = nullptr;
    bool b = bdrv_op_is_blocked(bs, op, &err);
    EXPECT_EQ(b, err != nullptr);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

Error *reason(const char *text)
{
    Error *err = nullptr;
    error_setg(&err, "%s", text);
    return err;
}

class OpBlockersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-opblk-XXXXXX", nullptr);
    }
    void TearDown() override
    {
        drive_cleanup_all();
        // Overlays first: a backing node cannot go while it is used.
        for (int round = 0; round < 4; round++) {
            for (BlockDriverState *bs = bdrv_next_monitor_owned(nullptr), *next; bs; bs = next) {
                next = bdrv_next_monitor_owned(bs);
                Error *err = nullptr;
                ymp_blockdev_del(bs->node_name, &err);
                error_free(err);
            }
        }
        EXPECT_EQ(bdrv_next_monitor_owned(nullptr), nullptr);
        remove_scratch_dir(dir_);
    }

    std::string image(const char *name)
    {
        std::string f = std::string(dir_) + "/" + name;
        create_qcow2_image(f, 4 << 20);
        return f;
    }

    static void add(const std::string &json) { blockdev_add_json(json); }

    // A qcow2 node NAME over FILE; backing: a node name, "null" or "".
    void add_qcow2(const char *name, const std::string &file, const std::string &backing = "")
    {
        std::string json = std::string("{\"driver\": \"qcow2\", \"node-name\": \"") + name +
                           "\", \"file\": {\"driver\": \"file\", \"filename\": \"" + file + "\"}";
        if (backing == "null") {
            json += ", \"backing\": null";
        } else if (!backing.empty()) {
            json += ", \"backing\": \"" + backing + "\"";
        }
        add(json + "}");
    }

    char *dir_ = nullptr;
};

TEST_F(OpBlockersTest, ReasonsStackPerKindNewestFirst)
{
    add("{\"driver\": \"null-co\", \"node-name\": \"n0\"}");
    BlockDriverState *bs = bdrv_find_node("n0");
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_RESIZE), "");
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr));

    Error *r1 = reason("first user"), *r2 = reason("second user");
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r1);
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r2);
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_RESIZE), "Node 'n0' is busy: second user");
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr));
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_EJECT), "");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, r2);
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_RESIZE), "Node 'n0' is busy: first user");
    // Unblocking takes away every entry of that reason, and only those.
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r1);
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, r2);
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, r1);
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_RESIZE), "Node 'n0' is busy: second user");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, r2);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));

    bdrv_op_block_all(bs, r1);
    for (int k = 0; k < BLOCK_OP_TYPE_MAX; k++) {
        EXPECT_EQ(blocked(bs, (BlockOpType)k), "Node 'n0' is busy: first user") << k;
    }
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_STREAM, r1);
    EXPECT_EQ(blocked(bs, BLOCK_OP_TYPE_STREAM), "");
    EXPECT_FALSE(bdrv_op_blocker_is_empty(bs));
    bdrv_op_unblock_all(bs, r1);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    error_free(r1);
    error_free(r2);
}

TEST_F(OpBlockersTest, BackingLinkBlocksAllButFourKindsOfItsNode)
{
    add_qcow2("base", image("base.qcow2"), "null");
    add_qcow2("top", image("top.qcow2"), "base");
    BlockDriverState *base = bdrv_find_node("base");
    BlockDriverState *top = bdrv_find_node("top");
    ASSERT_TRUE(base && top);
    const std::string busy = "Node 'base' is busy: node is used as backing hd of 'top'";
    struct {
        BlockOpType op;
        bool blocked;
    } kinds[] = {
        {BLOCK_OP_TYPE_BACKUP_SOURCE, false},
        {BLOCK_OP_TYPE_BACKUP_TARGET, false},
        {BLOCK_OP_TYPE_CHANGE, true},
        {BLOCK_OP_TYPE_COMMIT_SOURCE, true},
        {BLOCK_OP_TYPE_COMMIT_TARGET, false},
        {BLOCK_OP_TYPE_DRIVE_DEL, true},
        {BLOCK_OP_TYPE_EJECT, true},
        {BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, true},
        {BLOCK_OP_TYPE_INTERNAL_SNAPSHOT, true},
        {BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE, true},
        {BLOCK_OP_TYPE_MIRROR_SOURCE, true},
        {BLOCK_OP_TYPE_MIRROR_TARGET, true},
        {BLOCK_OP_TYPE_RESIZE, true},
        {BLOCK_OP_TYPE_STREAM, false},
        {BLOCK_OP_TYPE_REPLACE, true},
    };
    static_assert(sizeof(kinds) / sizeof(kinds[0]) == BLOCK_OP_TYPE_MAX);
    for (const auto &k : kinds) {
        EXPECT_EQ(blocked(base, k.op), k.blocked ? busy : "") << k.op;
    }
    // The overlay itself is free.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(top));

    // An overlay put on top takes the link over: the old top is now the
    // one blocked, by its new overlay.
    add_qcow2("ov", image("ov.qcow2"), "null");
    BlockDriverState *ov = bdrv_find_node("ov");
    ASSERT_EQ(bdrv_append(ov, top, &error_abort), 0);
    EXPECT_EQ(blocked(top, BLOCK_OP_TYPE_RESIZE),
              "Node 'top' is busy: node is used as backing hd of 'ov'");
    EXPECT_EQ(blocked(base, BLOCK_OP_TYPE_RESIZE), busy);
    bdrv_remove_overlay(ov);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(top));
    EXPECT_EQ(blocked(base, BLOCK_OP_TYPE_RESIZE), busy);

    // The blocker goes with the link.
    ymp_blockdev_del("top", &error_abort);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(base));
}

TEST_F(OpBlockersTest, CommandsRefuseABlockedNode)
{
    std::string base_file = image("base.qcow2");
    ASSERT_NE(drive_new(("if=none,id=drive0,readonly=on,format=qcow2,node-name=base,file=" +
                         base_file).c_str(), &error_abort),
              nullptr);
    add_qcow2("top", image("top.qcow2"), "base");
    add_qcow2("mid", image("mid.qcow2"), "null");
    add_qcow2("over", image("over.qcow2"), "mid");
    // The node is a drive's root, so the drive names it.
    const std::string busy = "Node 'drive0' is busy: node is used as backing hd of 'top'";
    const std::string mid_busy = "Node 'mid' is busy: node is used as backing hd of 'over'";
    struct Case {
        const char *what;
        std::function<void(Error **)> run;
        std::string msg;
    } cases[] = {
        {"resize by node name",
         [](Error **e) { ymp_block_resize(nullptr, "mid", 1 << 20, e); }, mid_busy},
        {"resize by device", [](Error **e) { ymp_block_resize("drive0", nullptr, 1 << 20, e); },
         busy},
        {"blockdev-del", [](Error **e) { ymp_blockdev_del("mid", e); }, mid_busy},
        {"eject", [](Error **e) { ymp_eject("drive0", nullptr, false, false, e); }, busy},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        c.run(&err);
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_EQ(error_get_pretty(err), c.msg) << c.what;
        error_free(err);
    }
    // Commands on root nodes, blocked by a user such as a job.
    BlockDriverState *over = bdrv_find_node("over");
    Error *job = reason("job 'j1' uses it");
    bdrv_op_block_all(over, job);
    std::string snap = std::string(dir_) + "/snap.qcow2";
    const std::string over_busy = "Node 'over' is busy: job 'j1' uses it";
    Case root_cases[] = {
        {"change-backing-file",
         [](Error **e) { ymp_change_backing_file("over", "over", "x.qcow2", e); }, over_busy},
        {"internal snapshot",
         [](Error **e) { ymp_blockdev_snapshot_internal_sync("over", "s", e); }, over_busy},
        {"internal snapshot delete",
         [](Error **e) {
             yapi_free_SnapshotInfo(
                 ymp_blockdev_snapshot_delete_internal_sync("over", nullptr, "s", e));
         },
         over_busy},
        {"external snapshot",
         [&](Error **e) {
             ymp_blockdev_snapshot_sync(nullptr, "over", snap.c_str(), nullptr, nullptr, false,
                                        NEW_IMAGE_MODE_ABSOLUTE_PATHS, e);
         },
         over_busy},
        {"blockdev-del", [](Error **e) { ymp_blockdev_del("over", e); }, over_busy},
    };
    for (const Case &c : root_cases) {
        Error *err = nullptr;
        c.run(&err);
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_EQ(error_get_pretty(err), c.msg) << c.what;
        error_free(err);
    }
    EXPECT_EQ(bdrv_find_node("over"), over);
    EXPECT_FALSE(g_file_test(snap.c_str(), G_FILE_TEST_EXISTS));
    bdrv_op_unblock_all(over, job);
    error_free(job);
    // Nothing changed: the drive still has its medium.
    EXPECT_EQ(blk_bs(blk_by_name("drive0")), bdrv_find_node("base"));
    // Once the overlays are gone the same commands go through.
    ymp_blockdev_del("top", &error_abort);
    ymp_blockdev_del("over", &error_abort);
    ymp_block_resize(nullptr, "mid", 1 << 20, &error_abort);
    ymp_eject("drive0", nullptr, false, false, &error_abort);
    EXPECT_EQ(blk_bs(blk_by_name("drive0")), nullptr);
    ymp_blockdev_del("mid", &error_abort);
}

}  // namespace
