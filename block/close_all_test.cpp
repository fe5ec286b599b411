// Shutting the block layer down closes every node, so what formats keep
// for close reaches the image.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "hw/core/ydev.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

TEST(CloseAll, ClosesDrivesAndManagedNodes)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-closeall-XXXXXX", nullptr);
    std::string a = std::string(dir) + "/a.qcow2", b = std::string(dir) + "/b.qcow2";
    std::string c = std::string(dir) + "/c.qcow2";
    create_qcow2_image(a, 1 << 20);
    create_qcow2_image(b, 1 << 20);
    create_qcow2_image(c, 1 << 20);
    blockdev_add_json(R"({"driver": "qcow2", "node-name": "managed", "file": {"driver": "file", "filename": ")" +
                 a + "\"}}");
    ymp_block_dirty_bitmap_add("managed", "bm", false, 0, true, true, false, false, &error_abort);
    ASSERT_NE(drive_new(("if=none,id=d0,format=qcow2,file=" + b).c_str(), &error_abort), nullptr);
    // A drive a guest device still holds: its backend outlives the drive
    // list, its image must not.
    ASSERT_NE(drive_new(("if=none,id=d1,format=qcow2,file=" + c).c_str(), &error_abort), nullptr);
    BlockBackend *held = blk_by_name("d1");
    DeviceState *dev = g_new0(DeviceState, 1);
    ASSERT_EQ(blk_attach_dev(held, dev), 0);

    bdrv_close_all();
    EXPECT_EQ(bdrv_next_node(nullptr), nullptr);
    EXPECT_EQ(bdrv_next_monitor_owned(nullptr), nullptr);
    EXPECT_EQ(blk_by_name("d0"), nullptr);
    EXPECT_EQ(blk_bs(held), nullptr);
    // The device took the drive's reference over when the drive list went:
    // its release drops both, as a device property's release does.
    EXPECT_EQ(blk_get_refcnt(held), 2);
    blk_detach_dev(held, dev);
    blk_unref(held);
    g_free(dev);
    EXPECT_EQ(blk_all_next(nullptr), nullptr);

    // The bitmap was stored at close: it loads consistent.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", a.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, o, 0, &error_abort);
    BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, "bm");
    ASSERT_NE(bm, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_inconsistent(bm));
    bdrv_unref(bs);
    remove_scratch_dir(dir);
}

}  // namespace
