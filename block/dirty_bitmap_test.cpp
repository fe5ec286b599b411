// Dirty bitmaps: what the write path marks, and the commands over them.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_test_helpers.h"
#include "block/dirty-bitmap.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

namespace {

// Opens a null-co node of the given size under node_name and returns a backend on it. The
// dictionary goes over to blk_new_open and is not released here. A failed open ends the test
// through error_abort, so callers need no null check.
BlockBackend *null_backend(const char *node_name, int64_t size)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", node_name);
    ydict_put_int(o, "size", size);
    return blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, &error_abort);
}

// Runs f with a fresh Error and returns its message, so a table of calls can be compared with
// expected texts. The message is put into a std::string before error_free, because the pretty text
// belongs to the error.
std::string err_of(const std::function<void(Error **)> &f)
{
    Error *err = nullptr;
    f(&err);
    std::string m = err ? error_get_pretty(err) : "";
    error_free(err);
    return m;
}

TEST(DirtyBitmap, WritesZeroWritesAndDiscardsAreMarked)
{
    test_main_ctx();
    bdrv_init();
    BlockBackend *blk = null_backend("dbm0", 1 << 20);
    BlockDriverState *bs = blk_bs(blk);
    // With a granularity of 65536 the 1 MiB node has 16 granules. The counts below are bytes of
    // dirty granules, not bytes written.
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, 65536, "b0", &error_abort);
    EXPECT_EQ(bdrv_get_dirty_count(b), 0);
    std::vector<uint8_t> d(100, 1);
    // Bytes 65546 to 65645 lie inside granule 1, so a write of 100 bytes counts as 65536.
    ASSERT_EQ(blk_pwrite(blk, 65536 + 10, d.size(), d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(b), 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(b, 65536));
    EXPECT_FALSE(bdrv_dirty_bitmap_get(b, 0));
    // The write ends at 131100, past the granule border at 131072. Granule 1 is already dirty, so
    // only granule 2 adds to the count.
    ASSERT_EQ(blk_pwrite(blk, 131000, 100, d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(b), 2 * 65536);  // the write crossed into the next granule
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(b, 0, 1 << 20), 65536);
    // A search that starts inside a dirty granule returns its own start offset, not the start of
    // the granule.
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(b, 70000, 1 << 20), 70000);
    // Granules 3 and up are still clean, which the search reports as -1.
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(b, 3 * 65536, 1 << 20), -1);

    // A disabled bitmap records nothing; the enabled one goes on.
    BdrvDirtyBitmap *off = bdrv_create_dirty_bitmap(bs, 4096, "off", &error_abort);
    bdrv_disable_dirty_bitmap(off);
    // Zero writes mark like data writes, with or without permission to unmap. Granules 8 and 10
    // become dirty, taking b from two granules to four, although the first request covers just
    // 4096 bytes.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 8 * 65536, 4096, 0), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 10 * 65536, 65536, BDRV_REQ_MAY_UNMAP), 0);
    EXPECT_EQ(bdrv_get_dirty_count(off), 0);
    EXPECT_EQ(bdrv_get_dirty_count(b), 4 * 65536);

    // Merging a finer bitmap into a coarser one covers whole granules.
    bdrv_enable_dirty_bitmap(off);
    // Both bitmaps record this write: off gains one granule of 4096 bytes, and b gains granule 15,
    // its fifth.
    ASSERT_EQ(blk_pwrite(blk, 15 * 65536 + 4096, 100, d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(off), 4096);
    // Set by hand in off alone, so that the merge has something b lacks. The 4096 bytes fall into
    // b's granule 14, which makes six; granule 15 is in both and is not counted twice.
    bdrv_set_dirty_bitmap(off, 14 * 65536 + 8192, 4096);
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(b, off, &error_abort));
    EXPECT_EQ(bdrv_get_dirty_count(b), 6 * 65536);
    bdrv_reset_dirty_bitmap(off, 0, 1 << 20);
    EXPECT_EQ(bdrv_get_dirty_count(off), 0);

    // A frozen bitmap keeps its contents while its successor records.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(b, &error_abort), 0);
    // While a successor exists the bitmap is busy, so the default check must refuse it.
    EXPECT_NE(bdrv_dirty_bitmap_check(b, BDRV_BITMAP_DEFAULT, nullptr), 0);
    // The write to granule 12 lands in the successor, and b stays at six granules until the
    // reclaim below folds it in as the seventh.
    ASSERT_EQ(blk_pwrite(blk, 12 * 65536, 100, d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(b), 6 * 65536);
    BdrvDirtyBitmap *back = bdrv_reclaim_dirty_bitmap(b, &error_abort);
    EXPECT_EQ(back, b);
    EXPECT_EQ(bdrv_get_dirty_count(b), 7 * 65536);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(b, &error_abort), 0);
    ASSERT_EQ(blk_pwrite(blk, 13 * 65536, 100, d.data()), 0);
    // Abdicating goes the other way from reclaiming: the successor takes over the name and holds
    // just what was written since it was created, here granule 13. The test goes on with next and
    // no longer uses b.
    BdrvDirtyBitmap *next = bdrv_dirty_bitmap_abdicate(b, &error_abort);
    EXPECT_STREQ(bdrv_dirty_bitmap_name(next), "b0");
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b0"), next);
    EXPECT_EQ(bdrv_get_dirty_count(next), 65536);

    // Resizing keeps what stays inside the node.
    bdrv_dirty_bitmap_truncate(bs, 13 * 65536 + 512);
    // The new end lies 512 bytes into granule 13. A partly covered granule still counts with its
    // full 65536 bytes.
    EXPECT_EQ(bdrv_get_dirty_count(next), 65536);
    // Now the node ends exactly where granule 13 starts, so the last dirty granule drops out.
    bdrv_dirty_bitmap_truncate(bs, 13 * 65536);
    EXPECT_EQ(bdrv_get_dirty_count(next), 0);
    blk_unref(blk);
}

// A discard marks what it may have changed: only a node that lets
// discards through ("discard=unmap") to a driver that takes them.
TEST(DirtyBitmap, DiscardsMarkOnlyWhatReachesTheDriver)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-dbm-XXXXXX", nullptr);
    std::string file = std::string(dir) + "/d.raw";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    // Gives the file its 1 MiB length without writing data.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    // One way to open the node, with the dirty count expected after a discard of one granule.
    struct Case {
        const char *driver;
        bool unmap;
        int64_t dirty;
    } cases[] = {
        {"file", true, 65536},
        {"file", false, 0},
        {"null-co", true, 0},  // no discard of its own: nothing changed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + (c.unmap ? " unmap" : " ignore"));
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", c.driver);
        if (!strcmp(c.driver, "file")) {
            ydict_put_str(o, "filename", file.c_str());
        } else {
            ydict_put_int(o, "size", 1 << 20);
        }
        BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | (c.unmap ? BDRV_O_UNMAP : 0),
                                         &error_abort);
        std::vector<uint8_t> d(1 << 20, 3);
        // The fill comes before the bitmap is created, so that the count below comes from the
        // discard alone. It also gives the later read a known pattern.
        ASSERT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), 0);
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "d", &error_abort);
        // The discard succeeds in all three cases, also where it changes nothing. The dirty count
        // is what tells them apart.
        ASSERT_EQ(blk_pdiscard(blk, 65536, 65536), 0);
        EXPECT_EQ(bdrv_get_dirty_count(b), c.dirty);
        // What was not discarded reads as it was.
        if (!c.unmap) {
            std::vector<uint8_t> got(65536);
            ASSERT_EQ(blk_pread(blk, 65536, got.size(), got.data()), 0);
            EXPECT_EQ(got, std::vector<uint8_t>(65536, 3));
        }
        // The bitmap belongs to the node, so it is released while the backend still keeps that
        // node open.
        bdrv_release_dirty_bitmap(b);
        blk_unref(blk);
    }
    remove_scratch_dir(dir);
}

TEST(DirtyBitmap, Commands)
{
    test_main_ctx();
    bdrv_init();
    BlockBackend *blk = null_backend("dbm1", 1 << 20);
    BlockBackend *other = null_backend("dbm2", 2 << 20);
    // The steps run in order on shared nodes and build on each other: the second add of "a" fails
    // because the first one worked, and "c" and "big" are needed further down.
    struct {
        std::function<void(Error **)> f;
        const char *error;
    } steps[] = {
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "a", false, 0, false, false, false, false, e); }, ""},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "a", false, 0, false, false, false, false, e); },
         "Bitmap already exists: a"},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "", false, 0, false, false, false, false, e); },
         "Bitmap name cannot be empty"},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "g", true, 1000, false, false, false, false, e); },
         "Granularity must be power of 2 and at least 512"},
        {[](Error **e) { ymp_block_dirty_bitmap_add("nosuch", "x", false, 0, false, false, false, false, e); },
         "Cannot find device='nosuch' nor node-name='nosuch'"},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "p", false, 0, true, true, false, false, e); },
         "Can't store persistent bitmaps to dbm1: Operation not supported"},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm1", "c", true, 4096, false, false, true, true, e); }, ""},
        {[](Error **e) { ymp_block_dirty_bitmap_add("dbm2", "big", false, 0, false, false, false, false, e); }, ""},
        {[](Error **e) { ymp_block_dirty_bitmap_clear("dbm1", "zz", e); }, "Dirty bitmap 'zz' not found"},
        {[](Error **e) { ymp_block_dirty_bitmap_enable("nosuch", "a", e); }, "Node 'nosuch' not found"},
    };
    for (auto &s : steps) {
        EXPECT_EQ(err_of(s.f), s.error);
    }
    BlockDriverState *bs = blk_bs(blk);
    BdrvDirtyBitmap *a = bdrv_find_dirty_bitmap(bs, "a");
    BdrvDirtyBitmap *c = bdrv_find_dirty_bitmap(bs, "c");
    ASSERT_TRUE(a && c);
    // "a" was added without a granularity, so this is the default the command chose.
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(a), 65536u);
    // "c" was added as disabled. It misses the first write below and records the second one after
    // being enabled.
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(c));
    std::vector<uint8_t> d(10, 1);
    ASSERT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(c), 0);
    ymp_block_dirty_bitmap_enable("dbm1", "c", &error_abort);
    ASSERT_EQ(blk_pwrite(blk, 8192, d.size(), d.data()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(c), 4096);

    // Merge: all sources or nothing.
    BlockDirtyBitmapOrStr local = {YTYPE_YSTRING, {}};
    // A plain string names a bitmap on the target node itself, while the external form below also
    // names the node.
    local.u.local = (char *)"c";
    BlockDirtyBitmapOrStr external = {YTYPE_YDICT, {}};
    external.u.external.node = (char *)"dbm2";
    external.u.external.name = (char *)"big";
    BlockDirtyBitmapOrStrList l2 = {nullptr, &external};
    BlockDirtyBitmapOrStrList l1 = {&l2, &local};
    // "a" still holds the first write. Clearing it lets the count of 0 after the failed merge show
    // that nothing was taken over.
    ymp_block_dirty_bitmap_clear("dbm1", "a", &error_abort);
    // "c" comes first in the list and would merge, but "big" sits on a node of 2 MiB and fails on
    // size. The whole command must then leave "a" untouched.
    EXPECT_EQ(err_of([&](Error **e) { ymp_block_dirty_bitmap_merge("dbm1", "a", &l1, e); }),
              "Bitmaps are of different sizes (destination size is 1048576, source size is "
              "2097152) and can't be merged");
    EXPECT_EQ(bdrv_get_dirty_count(a), 0);
    // Cuts "big" off the list. The one dirty granule of "c", 4096 bytes at 8192, falls into
    // granule 0 of "a" and counts there as 65536.
    l1.next = nullptr;
    ymp_block_dirty_bitmap_merge("dbm1", "a", &l1, &error_abort);
    EXPECT_EQ(bdrv_get_dirty_count(a), 65536);

    BlockDirtyInfoList *info = bdrv_query_dirty_bitmaps(bs);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->value->name, "c");  // newest first
    EXPECT_EQ(info->value->count, 4096);
    EXPECT_TRUE(info->value->recording);
    yapi_free_BlockDirtyInfoList(info);

    ymp_block_dirty_bitmap_disable("dbm1", "a", &error_abort);
    // The pointer a must not be used after this, so the check looks the bitmap up by name.
    ymp_block_dirty_bitmap_remove("dbm1", "a", &error_abort);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "a"), nullptr);
    EXPECT_EQ(err_of([](Error **e) { ymp_block_dirty_bitmap_remove("dbm1", "a", e); }),
              "Dirty bitmap 'a' not found");
    blk_unref(blk);
    blk_unref(other);
}

}  // namespace
