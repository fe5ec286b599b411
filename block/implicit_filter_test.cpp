// Filters the system puts into the graph itself (implicit nodes): walks
// that look for what the user set up pass over them, they are named after
// the node below them, reopen leaves them in place, and the queries of a
// drive see the drive's own nodes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/drive.h"
#include "block/filename.h"
#include "block/throttle-groups.h"
#include "block/yapi.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

class ImplicitFilterTest : public ScratchImageTest {
protected:
    ImplicitFilterTest() : ScratchImageTest("orvik-implicit-XXXXXX") {}

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        ScratchImageTest::SetUp();
        if (!throttle_group_exists("implicit-tg")) {
            ASSERT_TRUE(object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(),
                                              "implicit-tg", &error_abort, "x-iops-total",
                                              "1000000", nullptr));
        }
    }

    void TearDown() override
    {
        drive_cleanup_all();
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
            bdrv_unref(*it);
        }
        ScratchImageTest::TearDown();
    }

    std::string path(const std::string &name) { return std::string(dir_) + "/" + name; }

    // A 1 MiB qcow2 image whose header names the qcow2 image `backing`
    // (in the same directory) when given.
    void make_image(const std::string &name, const char *backing = nullptr)
    {
        YDict *extra = ydict_new();
        if (backing) {
            ydict_put_str(extra, "backing-file", path(backing).c_str());
            ydict_put_str(extra, "backing-fmt", "qcow2");
        }
        create_qcow2_image(path(name), 1 << 20, extra);
    }

    // Opens a node from JSON options; the test keeps the reference.
    BlockDriverState *open_json(const std::string &json, int flags = BDRV_O_RDWR)
    {
        YObject *obj = yobject_from_json(json.c_str(), &error_abort);
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, yobject_to_ydict(obj), flags, &err);
        EXPECT_TRUE(bs) << take_error(&err);
        if (bs) {
            nodes_.push_back(bs);
        }
        return bs;
    }

    // The image `name` opened as qcow2 node `node_name`, with the backing
    // chain its header names.
    BlockDriverState *open_image(const std::string &name, const char *node_name)
    {
        return open_json(std::string(R"({"driver": "qcow2", "node-name": ")") + node_name +
                         R"(", "file": {"driver": "file", "filename": ")" + path(name) + "\"}}");
    }

    // A throttle filter put in the place of bs for all of bs's parents.
    BlockDriverState *insert_throttle(BlockDriverState *bs, const char *name, bool implicit)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "throttle");
        ydict_put_str(o, "node-name", name);
        ydict_put_str(o, "throttle-group", "implicit-tg");
        ydict_put_str(o, "file", bs->node_name);
        BlockDriverState *f =
            bdrv_insert_node(bs, o, bdrv_is_read_only(bs) ? 0 : BDRV_O_RDWR, &error_abort);
        if (f) {
            f->implicit = implicit;
            nodes_.push_back(f);
        }
        return f;
    }

    std::vector<BlockDriverState *> nodes_;
};

TEST_F(ImplicitFilterTest, SkippingPassesOnlyOverImplicitFilters)
{
    BlockDriverState *a = open_json(R"({"driver": "null-co", "node-name": "a"})");
    auto throttle_over = [&](const char *name, const char *child) {
        return open_json(std::string(R"({"driver": "throttle", "throttle-group": "implicit-tg", )") +
                         R"("node-name": ")" + name + R"(", "file": ")" + child + "\"}");
    };
    BlockDriverState *t1 = throttle_over("t1", "a");
    BlockDriverState *t2 = throttle_over("t2", "t1");
    BlockDriverState *t3 = throttle_over("t3", "t2");
    ASSERT_TRUE(a && t1 && t2 && t3);
    t1->implicit = true;
    t3->implicit = true;
    const struct {
        BlockDriverState *from, *want;
    } cases[] = {
        {nullptr, nullptr}, {a, a}, {t1, a}, {t2, t2}, {t3, t2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from ? c.from->node_name : "null");
        EXPECT_EQ(bdrv_skip_implicit_filters(c.from), c.want);
    }
    // Every filter counts for bdrv_skip_filters.
    EXPECT_EQ(bdrv_skip_filters(t3), a);
}

// An implicit filter inside a chain shows the name of the node below it,
// so the overlay above still opens its backing file by itself and keeps
// its plain name.
TEST_F(ImplicitFilterTest, NamesComeFromTheNodeBelow)
{
    make_image("base.qcow2");
    make_image("top.qcow2", "base.qcow2");
    BlockDriverState *top = open_image("top.qcow2", "top");
    ASSERT_TRUE(top);
    BlockDriverState *base = bdrv_backing_bs(top);
    ASSERT_TRUE(base);
    BlockDriverState *thr = insert_throttle(base, "thr", false);
    ASSERT_TRUE(thr);
    ASSERT_EQ(bdrv_backing_bs(top), thr);

    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit);
        thr->implicit = implicit;
        bdrv_refresh_filename(top);
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, top, true, &error_abort);
        ASSERT_TRUE(info && info->backing_file);
        if (implicit) {
            EXPECT_EQ(std::string(thr->filename), path("base.qcow2"));
            EXPECT_STREQ(thr->exact_filename, base->exact_filename);
            EXPECT_EQ(thr->full_open_options, base->full_open_options);
            EXPECT_EQ(std::string(top->filename), path("top.qcow2"));
            EXPECT_EQ(std::string(info->backing_file), path("base.qcow2"));
        } else {
            EXPECT_TRUE(g_str_has_prefix(thr->filename, "json:")) << thr->filename;
            EXPECT_NE(strstr(thr->filename, "throttle"), nullptr) << thr->filename;
            EXPECT_EQ(thr->exact_filename[0], 0);
            // A filter the user put there overrides the backing file.
            EXPECT_TRUE(g_str_has_prefix(top->filename, "json:")) << top->filename;
            EXPECT_EQ(std::string(info->backing_file), thr->filename);
        }
        yapi_free_BlockDeviceInfo(info);
    }
}

TEST_F(ImplicitFilterTest, ReopenLeavesImplicitChildrenInPlace)
{
    make_image("base.qcow2");
    make_image("top.qcow2", "base.qcow2");
    BlockDriverState *top = open_image("top.qcow2", "top");
    ASSERT_TRUE(top);
    BlockDriverState *base = bdrv_backing_bs(top);
    BlockDriverState *other = open_json(R"({"driver": "null-co", "node-name": "other"})", 0);
    BlockDriverState *thr = insert_throttle(base, "thr", true);
    ASSERT_TRUE(base && other && thr);

    const std::string base_name = base->node_name;
    const struct {
        const char *what;
        const char *backing;  // null: "backing": null
        bool implicit;
        int ret;
        const char *msg;
        BlockDriverState *after;
    } cases[] = {
        // The node below the filter is what the user knows: no change.
        {"node below", base_name.c_str(), true, 0, "", thr},
        {"other node", "other", true, -EPERM, "Cannot replace implicit backing child of top", thr},
        {"null", nullptr, true, -EPERM, "Cannot replace implicit backing child of top", thr},
        // A filter the user put there is replaced like any child.
        {"explicit filter", base_name.c_str(), false, 0, "", base},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        thr->implicit = c.implicit;
        YDict *o = ydict_new();
        if (c.backing) {
            ydict_put_str(o, "backing", c.backing);
        } else {
            ydict_put_null(o, "backing");
        }
        Error *err = nullptr;
        EXPECT_EQ(bdrv_reopen(top, o, true, &err), c.ret);
        EXPECT_EQ(take_error(&err), c.msg);
        EXPECT_EQ(bdrv_backing_bs(top), c.after);
    }
    EXPECT_EQ(bdrv_parent_count(other), 0);
}

// Dropping images below an implicit filter: the base takes over the
// options inheritance of the image the user called top, not of the
// filter above it.
TEST_F(ImplicitFilterTest, DropIntermediateBelowAnImplicitFilter)
{
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit);
        std::string n = implicit ? "1" : "0";
        make_image("base" + n + ".qcow2");
        make_image("mid" + n + ".qcow2", ("base" + n + ".qcow2").c_str());
        make_image("top" + n + ".qcow2", ("mid" + n + ".qcow2").c_str());
        BlockDriverState *top = open_image("top" + n + ".qcow2", ("top" + n).c_str());
        ASSERT_TRUE(top);
        BlockDriverState *mid = bdrv_backing_bs(top);
        BlockDriverState *base = bdrv_backing_bs(mid);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->inherits_from, mid);
        EXPECT_EQ(mid->inherits_from, top);
        BlockDriverState *thr = insert_throttle(mid, ("thr" + n).c_str(), implicit);
        ASSERT_TRUE(thr);

        EXPECT_EQ(bdrv_drop_intermediate(thr, base, nullptr, false), 0);
        EXPECT_EQ(bdrv_backing_bs(top), base);
        EXPECT_EQ(base->inherits_from, implicit ? top : mid);
    }
}

// A drive whose root is a filter: query-block and query-blockstats show
// the drive's own image when the system put the filter there, while
// query-named-block-nodes lists every node as it is.
TEST_F(ImplicitFilterTest, QueriesShowTheDrivesOwnNodes)
{
    make_image("base.qcow2");
    make_image("top.qcow2", "base.qcow2");
    ASSERT_TRUE(drive_new(("if=none,id=d0,node-name=top,format=qcow2,file=" + path("top.qcow2"))
                              .c_str(),
                          &error_abort));
    BlockBackend *blk = blk_by_name("d0");
    ASSERT_TRUE(blk);
    BlockDriverState *top = blk_bs(blk);
    BlockDriverState *thr = insert_throttle(top, "thr", false);
    ASSERT_TRUE(thr);
    ASSERT_EQ(blk_bs(blk), thr);

    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit);
        thr->implicit = implicit;
        const char *root = implicit ? "top" : "thr";

        BlockInfoList *list = ymp_query_block(false, false, &error_abort);
        ASSERT_TRUE(list && list->value->inserted);
        BlockDeviceInfo *di = list->value->inserted;
        EXPECT_STREQ(di->node_name, root);
        EXPECT_EQ(di->backing_file_depth, implicit ? 1 : 2);
        EXPECT_EQ(std::string(di->image->filename),
                  implicit ? path("top.qcow2") : std::string(thr->filename));
        yapi_free_BlockInfoList(list);

        BlockStatsList *stats = ymp_query_blockstats(false, false, &error_abort);
        ASSERT_TRUE(stats);
        EXPECT_STREQ(stats->value->node_name, root);
        yapi_free_BlockStatsList(stats);

        BlockDeviceInfoList *named = ymp_query_named_block_nodes(false, false, &error_abort);
        bool listed = false;
        for (BlockDeviceInfoList *l = named; l; l = l->next) {
            if (!strcmp(l->value->node_name, "thr")) {
                listed = true;
                EXPECT_EQ(l->value->backing_file_depth, 2);
            }
        }
        EXPECT_TRUE(listed);
        yapi_free_BlockDeviceInfoList(named);
    }
}

}  // namespace
