// Internal snapshots through the format-independent layer: reverting a
// disk whose writes are being tracked by dirty bitmaps.
#include <errno.h>

#include <gtest/gtest.h>

#include "block/block_test_helpers.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"

namespace {

// Exercises the snapshot layer with real qcow2 images and with a stub format that records how it
// is called. The first test takes a snapshot, overwrites the disk and checks that a revert is
// refused, with the data untouched, while a dirty bitmap exists on either node involved. The
// second registers the stub and runs create, goto and delete through the public calls; its
// callbacks count in two file-level counters whether the node was quiesced.
class SnapshotTest : public ScratchImageTest {
protected:
    SnapshotTest() : ScratchImageTest("orvik-snapshot-XXXXXX") {}

    // A qcow2 image of 1 MiB opened writable; with raw_on_top the qcow2
    // node sits under a raw node, which passes snapshots down to it.
    void open(bool raw_on_top)
    {
        create_qcow2_image(img_, 1 << 20);
        YDict *q = ydict_new();
        ydict_put_str(q, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", img_.c_str());
        ydict_put(q, "file", f);
        YDict *o = q;
        if (raw_on_top) {
            // The qcow2 options become the "file" child of a new raw dictionary, so a single open
            // builds both nodes.
            o = ydict_new();
            ydict_put_str(o, "driver", "raw");
            ydict_put(o, "file", q);
        }
        blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    static InternalSnapshotInfo info(const char *name)
    {
        InternalSnapshotInfo sn;
        memset(&sn, 0, sizeof(sn));
        g_strlcpy(sn.name, name, sizeof(sn.name));
        // All bits set is the -1 that stands for no instruction count; the zeroed vm_state_size
        // likewise means no machine state.
        sn.icount = UINT64_MAX;
        return sn;
    }
};

TEST_F(SnapshotTest, RevertIsRefusedWhileDirtyBitmapsTrackTheDisk)
{
    for (bool raw_on_top : {false, true}) {
        SCOPED_TRACE(raw_on_top ? "raw over qcow2" : "qcow2");
        open(raw_on_top);
        BlockDriverState *top = blk_bs(blk_);
        BlockDriverState *qcow2 = raw_on_top ? top->file->bs : top;
        std::vector<uint8_t> a(4096, 0xa1), b(4096, 0xb2), got(4096);
        // Pattern a is written before the snapshot and b after it, so a later read tells the
        // states apart: b means the disk was not reverted, a means it was.
        ASSERT_EQ(blk_pwrite(blk_, 0, a.size(), a.data()), 0);
        InternalSnapshotInfo sn = info("before");
        ASSERT_EQ(bdrv_snapshot_create(top, &sn), 0);
        ASSERT_EQ(blk_pwrite(blk_, 0, b.size(), b.data()), 0);

        // A bitmap on the node reverted, or on the one below it that
        // actually holds the snapshot: the revert changes nothing.
        for (BlockDriverState *owner : {top, qcow2}) {
            // Without the raw node, top and qcow2 are the same node and the check simply runs
            // twice.
            BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(owner, 65536, "track", &error_abort);
            Error *err = nullptr;
            EXPECT_EQ(bdrv_snapshot_goto(top, "before", &err), -EBUSY);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), "Device has active dirty bitmaps");
            error_free(err);
            err = nullptr;
            // The all-drives call returns plain -1 instead of an errno value, and its message is
            // only required to contain the per-node text.
            EXPECT_EQ(bdrv_all_goto_snapshot("before", false, nullptr, &err), -1);
            ASSERT_NE(err, nullptr);
            EXPECT_NE(strstr(error_get_pretty(err), "Device has active dirty bitmaps"), nullptr)
                << error_get_pretty(err);
            error_free(err);
            ASSERT_EQ(blk_pread(blk_, 0, got.size(), got.data()), 0);
            EXPECT_EQ(got, b);
            // Released before the next round, so that each refusal is due to one bitmap alone and
            // the final revert meets none.
            bdrv_release_dirty_bitmap(bm);
        }

        // Without bitmaps the revert goes through.
        ASSERT_EQ(bdrv_snapshot_goto(top, "before", &error_abort), 0);
        ASSERT_EQ(blk_pread(blk_, 0, got.size(), got.data()), 0);
        EXPECT_EQ(got, a);
        blk_unref(blk_);
        blk_ = nullptr;
        // The second pass builds its image under the same path and has to start from a new file.
        unlink(img_.c_str());
    }
}

// A format whose snapshot operations note whether the node was drained
// while they ran.
struct SnapNode {
    int snapshots;
};
int drained_seen;
int undrained_seen;

// A quiesce counter above zero means the node is inside a drained section at the moment of the
// call.
void note_drain(BlockDriverState *bs)
{
    (bs->quiesce_counter > 0 ? drained_seen : undrained_seen)++;
}

// Keeps no data: the length is fixed at 1 MiB and the snapshot callbacks only count and report
// success.
const BlockNodeDriver snap_driver = {
    .format_name = "test-snap",
    .instance_size = sizeof(SnapNode),
    .bdrv_open = [](BlockDriverState *, YDict *, int, Error **) { return 0; },
    .bdrv_close = [](BlockDriverState *) {},
    .bdrv_co_getlength = [](BlockDriverState *) -> int64_t { return 1 << 20; },
    .bdrv_snapshot_create =
        [](BlockDriverState *bs, InternalSnapshotInfo *) {
            note_drain(bs);
            ((SnapNode *)bs->opaque)->snapshots++;
            return 0;
        },
    .bdrv_snapshot_goto =
        [](BlockDriverState *bs, const char *) {
            note_drain(bs);
            return 0;
        },
    .bdrv_snapshot_delete =
        [](BlockDriverState *bs, const char *, const char *, Error **) {
            note_drain(bs);
            return 0;
        },
};

TEST_F(SnapshotTest, ChangesRunWhileTheNodeIsDrained)
{
    bdrv_register(&snap_driver);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "test-snap");
    blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    BlockDriverState *bs = blk_bs(blk_);
    InternalSnapshotInfo sn = info("s");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    ASSERT_EQ(bdrv_snapshot_goto(bs, "s", &error_abort), 0);
    ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "s", &error_abort), 0);
    // Create, goto and delete each reach their callback once, which makes three.
    EXPECT_EQ(drained_seen, 3);
    EXPECT_EQ(undrained_seen, 0);
    // Back at zero, so each drained section that was begun has also been ended.
    EXPECT_EQ(bs->quiesce_counter, 0u);
}

}  // namespace
