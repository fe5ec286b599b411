// Synchronous commit of a node into its backing image.
#include <errno.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/blockdev-cmds.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Builds a 1 MiB base and a 4 MiB overlay as qcow2 nodes, then takes bdrv_commit through its
// refusals before a commit that succeeds. The refusals run first, so that the base's unchanged
// length shows they did nothing; the later checks read the merged data through both nodes. The
// fixture holds the reference to top_, and the base lives on through the backing link, so the
// plain base pointer is good as long as top_ is open.
class CommitTest : public ScratchImageTest {
protected:
    CommitTest() : ScratchImageTest("orvik-commit-XXXXXX") {}
    void TearDown() override
    {
        bdrv_unref(top_);
        ScratchImageTest::TearDown();
    }

    // A qcow2 node over a new image of SIZE bytes; backing: a node or null.
    BlockDriverState *open_qcow2(const char *name, int64_t size, BlockDriverState *backing,
                                 bool read_only)
    {
        std::string f = std::string(dir_) + "/" + name;
        create_qcow2_image(f, size);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "node-name", name);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", f.c_str());
        if (backing) {
            // The backing node is passed by its node name, so it must be open already.
            ydict_put_str(o, "backing", backing->node_name);
        } else {
            ydict_put_null(o, "backing");
        }
        return bdrv_open(nullptr, o, read_only ? 0 : BDRV_O_RDWR, &error_abort);
    }

    static bool holds(BlockDriverState *bs, int64_t offset, int64_t len, uint8_t byte)
    {
        // The buffer starts as zeros, so a failed read could look like a match when byte is 0;
        // starting ok from the read's result rules that out.
        std::vector<uint8_t> buf(len);
        bool ok = bdrv_pread(bs, offset, len, buf.data()) == 0;
        for (uint8_t b : buf) {
            ok = ok && b == byte;
        }
        return ok;
    }

    BlockDriverState *top_ = nullptr;
};

TEST_F(CommitTest, CopiesWhatTheNodeHoldsAndGrowsAShorterBackingImage)
{
    BlockDriverState *base = open_qcow2("base", 1 << 20, nullptr, true);
    top_ = open_qcow2("top", 4 << 20, base, false);
    bdrv_unref(base);  // the backing link holds it
    EXPECT_EQ(bdrv_commit(base), -ENOTSUP);

    std::vector<uint8_t> data(64 << 10, 0x3c);
    // The write at 3 MiB lies past the base's 1 MiB end, so the commit has to grow the base before
    // it copies.
    ASSERT_EQ(bdrv_pwrite(top_, 3 << 20, data.size(), data.data()), 0);
    ASSERT_EQ(bdrv_pwrite(top_, 0, 4096, data.data()), 0);

    // Blocked either way: nothing happens.
    Error *job = nullptr;
    error_setg(&job, "job uses it");
    bdrv_op_block(top_, BLOCK_OP_TYPE_COMMIT_SOURCE, job);
    EXPECT_EQ(bdrv_commit(top_), -EBUSY);
    bdrv_op_unblock(top_, BLOCK_OP_TYPE_COMMIT_SOURCE, job);
    bdrv_op_block(base, BLOCK_OP_TYPE_COMMIT_TARGET, job);
    EXPECT_EQ(bdrv_commit(top_), -EBUSY);
    bdrv_op_unblock(base, BLOCK_OP_TYPE_COMMIT_TARGET, job);
    error_free(job);
    EXPECT_EQ(bdrv_getlength(base), 1 << 20);

    ASSERT_EQ(bdrv_commit(top_), 0);
    EXPECT_EQ(bdrv_getlength(base), 4 << 20);
    EXPECT_TRUE(holds(base, 3 << 20, 64 << 10, 0x3c));
    EXPECT_TRUE(holds(base, 0, 4096, 0x3c));
    // This gap crosses the base's old end at 1 MiB, so it also shows that the grown part reads as
    // zeros.
    EXPECT_TRUE(holds(base, 4096, (3 << 20) - 4096, 0));
    EXPECT_TRUE(holds(top_, 3 << 20, 64 << 10, 0x3c));
    // The overlay gave everything back: it reads through to the base.
    for (int64_t off : {(int64_t)0, (int64_t)3 << 20}) {
        int64_t n = 0;
        EXPECT_EQ(bdrv_is_allocated(top_, off, 64 << 10, &n), 0) << off;
    }
    BdrvCheckResult check;
    ASSERT_EQ(bdrv_check(top_, &check, (BdrvCheckMode)0), 0);
    EXPECT_EQ(check.corruptions + check.leaks + check.check_errors, 0);
    // The backing image was made writable for the commit only.
    EXPECT_TRUE(bdrv_is_read_only(base));
    // Still the backing image, still blocked by its overlay.
    EXPECT_EQ(bdrv_backing_bs(top_), base);
    EXPECT_TRUE(bdrv_op_is_blocked(base, BLOCK_OP_TYPE_RESIZE, nullptr));
}

}  // namespace
