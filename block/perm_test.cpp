// Permissions between the users of a node, and switching nodes between
// read-only and read-write.
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

class PermTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-perm-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        image_ = std::string(dir_) + "/disk.qcow2";
        Error *err = nullptr;
        ASSERT_EQ(bdrv_create_file(image_.c_str(), 0, &err), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "node-name", "perm-new-file");
        ydict_put_str(fo, "filename", image_.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &err);
        ASSERT_NE(fbs, nullptr) << error_get_pretty(err);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "perm-new-file");
        ydict_put_int(co, "size", 4 << 20);
        ASSERT_EQ(bdrv_create(co, &err), 0) << error_get_pretty(err);
        ydict_unref(co);
        bdrv_unref(fbs);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    YDict *qcow2_opts(const char *node_name = nullptr)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        if (node_name) {
            ydict_put_str(o, "node-name", node_name);
        }
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", image_.c_str());
        ydict_put(o, "file", f);
        return o;
    }

    char *dir_ = nullptr;
    std::string image_;
};

TEST(PermNames, JoinedInBitOrder)
{
    struct {
        uint64_t perm;
        const char *names;
    } cases[] = {
        {0, ""},
        {BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, "consistent read, write unchanged"},
        {BLK_PERM_ALL, "consistent read, write, write unchanged, resize"},
        {BLK_PERM_RESIZE, "resize"},
    };
    for (auto &c : cases) {
        g_autofree char *n = bdrv_perm_names(c.perm);
        EXPECT_STREQ(n, c.names);
    }
}

TEST_F(PermTest, SecondWriterThatIsNotSharedIsRefused)
{
    BlockDriverState *bs = bdrv_open(nullptr, qcow2_opts("perm-disk"), BDRV_O_RDWR, &error_abort);
    const uint64_t rw = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    BlockBackend *a = blk_new(rw, BLK_PERM_CONSISTENT_READ);
    BlockBackend *b = blk_new(rw, BLK_PERM_CONSISTENT_READ);
    ASSERT_EQ(blk_insert_bs(a, bs, &error_abort), 0);
    Error *err = nullptr;
    EXPECT_EQ(blk_insert_bs(b, bs, &err), -EPERM);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Permission conflict on node 'perm-disk': permissions 'write' are both required "
                 "by an unnamed block device (uses node 'perm-disk' as 'root' child) and unshared "
                 "by an unnamed block device (uses node 'perm-disk' as 'root' child).");
    error_free(err);
    EXPECT_EQ(blk_bs(b), nullptr);
    // A reader that lets the writer write gets in.
    BlockBackend *c = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    EXPECT_EQ(blk_insert_bs(c, bs, &error_abort), 0);
    // Giving permissions up always works; asking for unshared ones does not.
    EXPECT_EQ(blk_set_perm(c, 0, BLK_PERM_ALL, &error_abort), 0);
    err = nullptr;
    EXPECT_LT(blk_set_perm(c, rw, BLK_PERM_ALL, &err), 0);
    error_free(err);
    blk_unref(a);
    EXPECT_EQ(blk_set_perm(c, rw, BLK_PERM_ALL, &error_abort), 0);
    blk_unref(b);
    blk_unref(c);
    bdrv_unref(bs);
}

TEST_F(PermTest, TwoReadWriteFormatNodesCannotShareOneFile)
{
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "perm-file");
    ydict_put_str(fo, "filename", image_.c_str());
    BlockDriverState *file = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *o1 = ydict_new();
    ydict_put_str(o1, "driver", "qcow2");
    ydict_put_str(o1, "file", "perm-file");
    BlockDriverState *one = bdrv_open(nullptr, o1, BDRV_O_RDWR, &error_abort);
    YDict *o2 = ydict_new();
    ydict_put_str(o2, "driver", "qcow2");
    ydict_put_str(o2, "node-name", "perm-two");
    ydict_put_str(o2, "file", "perm-file");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open(nullptr, o2, BDRV_O_RDWR, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "Permission conflict on node 'perm-file'"), nullptr)
        << error_get_pretty(err);
    error_free(err);
    EXPECT_EQ(bdrv_find_node("perm-two"), nullptr);
    bdrv_unref(one);
    bdrv_unref(file);
}

TEST_F(PermTest, WriterOnReadOnlyNodeIsRefused)
{
    BlockDriverState *bs = bdrv_open(nullptr, qcow2_opts(), 0, &error_abort);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    Error *err = nullptr;
    EXPECT_EQ(blk_insert_bs(blk, bs, &err), -EPERM);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Block node is read-only");
    error_free(err);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(PermTest, ReopenSwitchesReadOnlyAndBackWithoutLosingData)
{
    BlockBackend *blk = blk_new_open(nullptr, qcow2_opts("perm-rw"), 0, &error_abort);
    BlockDriverState *bs = blk_bs(blk);
    std::vector<uint8_t> d(70000, 0x3C), got(d.size());
    EXPECT_EQ(blk_pwrite(blk, 4096, d.size(), d.data()), -EPERM);

    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &error_abort), 0);
    EXPECT_FALSE(bdrv_is_read_only(bs));
    EXPECT_FALSE(bdrv_is_read_only(bdrv_file_bs(bs)));
    // The backend asked for reading only; it must ask for writing too.
    EXPECT_EQ(blk_pwrite(blk, 4096, d.size(), d.data()), -EPERM);
    ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort), 0);
    ASSERT_EQ(blk_pwrite(blk, 4096, d.size(), d.data()), 0);

    // A writer keeps the node read-write.
    Error *err = nullptr;
    EXPECT_EQ(bdrv_reopen_set_read_only(bs, true, &err), -EPERM);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Read-only block node 'perm-rw' cannot support read-write users");
    error_free(err);
    EXPECT_FALSE(bdrv_is_read_only(bs));
    ASSERT_EQ(blk_pwrite(blk, 0, 512, d.data()), 0);

    ASSERT_EQ(blk_set_perm(blk, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort), 0);
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &error_abort), 0);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_TRUE(bdrv_is_read_only(bdrv_file_bs(bs)));
    ASSERT_EQ(blk_pread(blk, 4096, got.size(), got.data()), 0);
    EXPECT_TRUE(got == d);
    blk_unref(blk);

    blk = blk_new_open(nullptr, qcow2_opts(), BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(blk_pread(blk, 4096, got.size(), got.data()), 0);
    EXPECT_TRUE(got == d);
    BdrvCheckResult r;
    memset(&r, 0, sizeof(r));
    ASSERT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    blk_unref(blk);
}

}  // namespace
