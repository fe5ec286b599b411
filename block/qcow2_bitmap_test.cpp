// qcow2 persistent bitmaps: stored at close, loaded at open with the "in
// use" protocol, removed, refused where the image cannot hold them, and
// damaged directories refused.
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
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/dirty-bitmap.h"
#include "block/yapi.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-commands-transaction.h"
#include "yapi/yapi-types-transaction.h"
#include "yobject/yobject.h"

namespace {

// Tests persistent dirty bitmaps by comparing what an open node reports with the bytes in the
// image file. Free helpers read and write big-endian fields, find the bitmaps header extension and
// parse the bitmap directory it points to. The fixture creates an image, opens it as node "img",
// adds bitmaps by command and closes it, which is when they reach the file. Tests then parse the
// file, or patch bytes in a copy and open that. The order matters: a read-write open marks stored
// bitmaps in use, and a close clears the mark again unless the bitmap was already stale.
uint32_t rd32(const std::string &b, size_t p)
{
    return (uint32_t)(uint8_t)b[p] << 24 | (uint32_t)(uint8_t)b[p + 1] << 16 |
           (uint32_t)(uint8_t)b[p + 2] << 8 | (uint8_t)b[p + 3];
}
uint64_t rd64(const std::string &b, size_t p)
{
    // The high word comes first, so both halves can go through rd32. The first is widened before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t)rd32(b, p) << 32 | rd32(b, p + 4);
}
// Overwrites four bytes in place, most significant first: 0x01020304 is stored as 01 02 03 04. The
// string must already reach p + 4, as nothing is appended.
void wr32(std::string &b, size_t p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[p + i] = (char)(v >> (24 - 8 * i));
    }
}
void wr64(std::string &b, size_t p, uint64_t v)
{
    wr32(b, p, (uint32_t)(v >> 32));
    wr32(b, p + 4, (uint32_t)v);
}

void write_file(const std::string &path, const std::string &bytes)
{
    // The length is passed explicitly because an image contains zero bytes. The call replaces the
    // whole file, so no tail of an older, longer file remains.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), (gssize)bytes.size(), nullptr));
}

// Position of the bitmaps extension's data in a version 3 header, or 0.
size_t bitmaps_ext(const std::string &img)
{
    // Offset 100 holds the header length in a version 3 header, and the extensions begin right
    // after the header.
    size_t p = rd32(img, 100);
    // Each extension starts with four bytes of type and four of length, so the walk stops when
    // those eight no longer fit.
    while (p + 8 <= img.size()) {
        uint32_t type = rd32(img, p), len = rd32(img, p + 4);
        // Type 0 marks the end of the list, so the bytes after it are not extensions.
        if (type == 0) {
            return 0;
        }
        if (type == 0x23852875u) {
            // Skips the type and length words. A found position is therefore at least 8 and cannot
            // be mistaken for the 0 that means "none".
            return p + 8;
        }
        // The length excludes padding, but the next extension starts on an 8-byte boundary: data
        // of 5 bytes advances p by 8 + 8, data of 24 bytes by 8 + 24.
        p += 8 + ((len + 7) & ~7u);
    }
    return 0;
}

// One decoded directory entry. pos keeps the place of its first byte in the image, so a test can
// patch single fields of the entry in a copy of the same bytes.
struct DirEntry {
    uint64_t table_offset;
    uint32_t table_size, flags;
    uint8_t type, gran_bits;
    std::string name;
    size_t pos;  // in the file
};

// Decodes the entries named by the bitmaps extension, in file order; an image without the
// extension gives an empty list. The count and lengths are taken as they stand, so it is meant for
// images the driver wrote itself, before a test damages them.
std::vector<DirEntry> directory(const std::string &img)
{
    std::vector<DirEntry> out;
    size_t ext = bitmaps_ext(img);
    if (!ext) {
        return out;
    }
    // The extension holds the bitmap count at 0, a reserved word at 4, the directory size at 8 and
    // the directory offset at 16. The count drives the loop and the size is not consulted.
    uint32_t nb = rd32(img, ext);
    uint64_t off = rd64(img, ext + 16);
    size_t p = off;
    for (uint32_t i = 0; i < nb; i++) {
        DirEntry e;
        e.pos = p;
        e.table_offset = rd64(img, p);
        e.table_size = rd32(img, p + 8);
        e.flags = rd32(img, p + 12);
        e.type = (uint8_t)img[p + 16];
        e.gran_bits = (uint8_t)img[p + 17];
        uint16_t nlen = (uint16_t)((uint8_t)img[p + 18] << 8 | (uint8_t)img[p + 19]);
        // The name follows the 24-byte fixed part directly and has no terminator; its length comes
        // from bytes 18 and 19. This holds only for entries without extra data, whose size is the
        // word at offset 20.
        e.name = img.substr(p + 24, nlen);
        out.push_back(e);
        // Entries are padded to 8 bytes. For the name "live", 24 + 4 = 28 rounds up to 32.
        p += (24 + nlen + 7) & ~(size_t)7;
    }
    return out;
}

class Qcow2BitmapTest : public ScratchImageTest {
protected:
    Qcow2BitmapTest() : ScratchImageTest("orvik-qbm-XXXXXX") {}

    // Writes a new image over img_ and leaves it closed, so one test can call it several times for
    // different versions. The cluster size is a parameter because it decides how much of the disk
    // one cluster of bitmap data covers.
    void create(const char *version = "v3", int64_t cluster_size = 65536, int64_t size = 8 << 20)
    {
        ASSERT_EQ(bdrv_create_file(img_.c_str(), 0, &error_abort), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "filename", img_.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", fbs->node_name);
        ydict_put_int(co, "size", size);
        ydict_put_str(co, "version", version);
        ydict_put_int(co, "cluster-size", cluster_size);
        ASSERT_EQ(bdrv_create(co, &error_abort), 0);
        ydict_unref(co);
        bdrv_unref(fbs);
    }

    // Opens the image as node "img"; the error text, "" on success.
    std::string open(bool rw = true, const std::string &path = "")
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        // add() and the bitmap commands address the node by this name, so just one image can be
        // open under it at a time.
        ydict_put_str(o, "node-name", "img");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", path.empty() ? img_.c_str() : path.c_str());
        Error *err = nullptr;
        // Errors are collected here and not made fatal, since several tests expect the open to
        // fail. Callers that need the image assert that the text is empty.
        blk_ = blk_new_open(nullptr, o, rw ? BDRV_O_RDWR : 0, &err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    // Releasing the backend closes the node, and that is when persistent bitmaps are written.
    // Tests call this before they parse the file for stored contents.
    void close()
    {
        blk_unref(blk_);
        blk_ = nullptr;
    }
    BlockDriverState *bs() { return blk_bs(blk_); }
    BdrvDirtyBitmap *bitmap(const char *name) { return bdrv_find_dirty_bitmap(bs(), name); }

    static std::string add(const char *name, bool persistent, bool disabled = false,
                           uint32_t granularity = 0)
    {
        Error *err = nullptr;
        // A granularity of 0 is passed as "not given", which leaves the choice to the command.
        // Persistent and disabled are always passed as given.
        ymp_block_dirty_bitmap_add("img", name, granularity != 0, granularity, true, persistent,
                                   true, disabled, &err);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    void write(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> b(bytes, 0x3c);
        ASSERT_EQ(blk_pwrite(blk_, offset, bytes, b.data()), 0);
    }

    // Opens and closes the image itself, so the test must have closed it before. Any repair mode
    // needs a writable image, so fix also selects the open mode. The result of bdrv_check() is not
    // tested here; callers judge by the counters.
    BdrvCheckResult check(BdrvCheckMode fix = (BdrvCheckMode)0)
    {
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        EXPECT_EQ(open(fix != 0), "");
        bdrv_check(bs(), &r, fix);
        close();
        return r;
    }
};

TEST_F(Qcow2BitmapTest, StoredAtCloseAndLoadedAtOpen)
{
    create();
    ASSERT_EQ(open(), "");
    EXPECT_TRUE(bdrv_supports_persistent_dirty_bitmap(bs()));
    ASSERT_EQ(add("live", true), "");
    // A disabled bitmap does not record guest writes, so it holds just what is set by hand below.
    // Its own granularity of 4096 shows that the value is stored per bitmap.
    ASSERT_EQ(add("frozen", true, true, 4096), "");
    ASSERT_EQ(add("temp", false), "");
    write(0, 4096);
    write(5 << 20, 70000);
    bdrv_set_dirty_bitmap(bitmap("frozen"), 1 << 20, 8192);
    int64_t live = bdrv_get_dirty_count(bitmap("live"));
    // Dirty bytes are counted in whole 64 KiB granules. The 4096 bytes at 0 dirty one granule, and
    // the 70000 bytes at 5 MiB run past the first one there and dirty two, which makes 196608.
    EXPECT_EQ(live, 65536 + 2 * 65536);
    close();

    std::string img = read_file_bytes(img_);
    EXPECT_EQ(rd64(img, 88) & 1, 1u);  // autoclear "bitmaps"
    std::vector<DirEntry> d = directory(img);
    // "temp" is not persistent and must leave no entry behind.
    ASSERT_EQ(d.size(), 2u);
    for (const DirEntry &e : d) {
        EXPECT_EQ(e.type, 1);
        EXPECT_NE(e.table_offset, 0u);
        if (e.name == "live") {
            EXPECT_EQ(e.flags, 2u);  // auto, not in use
            // The granularity is stored as a power of two: 16 stands for 65536 bytes and 12 for
            // 4096.
            EXPECT_EQ(e.gran_bits, 16);
        } else {
            EXPECT_EQ(e.name, "frozen");
            // With neither bit set the bitmap is not in use and not automatically enabled, so it
            // must come back disabled after loading.
            EXPECT_EQ(e.flags, 0u);
            EXPECT_EQ(e.gran_bits, 12);
        }
    }
    BdrvCheckResult r = check();
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.corruptions, 0);

    ASSERT_EQ(open(), "");
    ASSERT_NE(bitmap("live"), nullptr);
    ASSERT_NE(bitmap("frozen"), nullptr);
    EXPECT_EQ(bitmap("temp"), nullptr);
    // The count was taken before the close, so equality shows that the contents survived the trip
    // through the file.
    EXPECT_EQ(bdrv_get_dirty_count(bitmap("live")), live);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap("live"), 5 << 20));
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bitmap("live")));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bitmap("frozen")));
    EXPECT_EQ(bdrv_get_dirty_count(bitmap("frozen")), 8192);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bitmap("live")));
    // While open the image marks them in use; the image information
    // lists them as the directory does.
    for (const DirEntry &e : directory(read_file_bytes(img_))) {
        // Bit 0 is set in the file as soon as the image is opened read-write. If the program died
        // now, the next open could tell that the stored contents are out of date.
        EXPECT_EQ(e.flags & 1, 1u) << e.name;
    }
    ImageInfo *info = bdrv_query_image_info(bs(), true, false, &error_abort);
    ASSERT_NE(info->format_specific, nullptr);
    ImageInfoSpecificQCow2 *q = info->format_specific->u.qcow2.data;
    EXPECT_STREQ(q->compat, "1.1");
    EXPECT_EQ(q->refcount_bits, 16);
    ASSERT_TRUE(q->has_bitmaps);
    int listed = 0;
    // The list order is not assumed: entries are told apart by name, and the counter shows that
    // there are exactly two.
    for (Qcow2BitmapInfoList *l = q->bitmaps; l; l = l->next, listed++) {
        std::string name = l->value->name;
        std::vector<int> flags;
        for (Qcow2BitmapInfoFlagsList *f = l->value->flags; f; f = f->next) {
            flags.push_back(f->value);
        }
        if (name == "live") {
            EXPECT_EQ(l->value->granularity, 65536u);
            EXPECT_EQ(flags, (std::vector<int>{QCOW2_BITMAP_INFO_FLAGS_IN_USE,
                                               QCOW2_BITMAP_INFO_FLAGS_AUTO}));
        } else {
            EXPECT_EQ(name, "frozen");
            EXPECT_EQ(flags, std::vector<int>{QCOW2_BITMAP_INFO_FLAGS_IN_USE});
        }
    }
    EXPECT_EQ(listed, 2);
    // The name strings and lists belong to info, so it is freed after the last comparison.
    yapi_free_ImageInfo(info);
    // New writes are stored at the next close, in a new place; the old
    // clusters are given back.
    write(7 << 20, 512);
    close();
    r = check();
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.corruptions, 0);
    ASSERT_EQ(open(false), "");
    // The bit for 7 MiB was not in the first stored version, so finding it shows that the second
    // close wrote the new contents.
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap("live"), 7 << 20));
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(bitmap("live")));
    close();
    // A read-only open leaves the flags alone.
    for (const DirEntry &e : directory(read_file_bytes(img_))) {
        EXPECT_EQ(e.flags & 1, 0u) << e.name;
    }
}

// Checks which bitmap data reaches the file. A 512-byte cluster holds 4096 bits, and at 512 bytes
// per bit that covers 2 MiB, so the 8 MiB disk needs four table entries. An entry whose range has
// no dirty bit stays 0 and takes no data cluster.
TEST_F(Qcow2BitmapTest, OnlyDirtyDataClustersAreWritten)
{
    // 512-byte clusters and granules: one data cluster covers 2 MiB.
    create("v3", 512, 8 << 20);
    ASSERT_EQ(open(), "");
    ASSERT_EQ(add("empty", true, false, 512), "");
    ASSERT_EQ(add("third", true, true, 512), "");
    // 4 MiB + 4096 falls into the third 2 MiB range, so table entry 2 is the one expected to have
    // data.
    bdrv_set_dirty_bitmap(bitmap("third"), (4 << 20) + 4096, 512);
    close();
    std::string img = read_file_bytes(img_);
    for (const DirEntry &e : directory(img)) {
        ASSERT_EQ(e.table_size, 4u) << e.name;
        for (uint32_t i = 0; i < 4; i++) {
            // Each table entry is eight bytes and gives the file offset of its data cluster.
            uint64_t t = rd64(img, e.table_offset + 8 * i);
            if (e.name == "third" && i == 2) {
                EXPECT_NE(t, 0u);
                // Granule 8200 of the disk is bit 8 of the cluster's range.
                EXPECT_EQ((uint8_t)img[t + 1], 1u);
            } else {
                EXPECT_EQ(t, 0u) << e.name << " " << i;
            }
        }
    }
    // A table entry without offset but with bit 0 reads as all dirty.
    DirEntry third;
    // The loop variable refers into a temporary list, so the entry is copied out for use after the
    // loop.
    for (const DirEntry &e : directory(img)) {
        if (e.name == "third") {
            third = e;
        }
    }
    // Entry 0 covers the first 2 MiB, which now counts as dirty throughout. Together with the
    // single 512-byte granule in entry 2 that gives 2097152 + 512 bytes.
    wr64(img, third.table_offset, 1);
    write_file(img_, img);
    // A read-only open is enough to load the contents and does not set the in-use flags.
    ASSERT_EQ(open(false), "");
    EXPECT_EQ(bdrv_get_dirty_count(bitmap("third")), (2 << 20) + 512);
    close();
}

TEST_F(Qcow2BitmapTest, StaleBitmapsAreInconsistentAndCanBeRemoved)
{
    create();
    ASSERT_EQ(open(), "");
    ASSERT_EQ(add("b", true), "");
    // The bitmap has to be in the file before it can go stale there: this close stores it, and the
    // next read-write open marks it in use.
    close();
    ASSERT_EQ(open(), "");
    write(0, 65536);
    // The data's tables on disk (a crash before that may leak the cluster).
    ASSERT_EQ(blk_flush(blk_), 0);
    // The image as a crash would leave it: the bitmap still in use.
    std::string crashed = std::string(dir_) + "/crashed.qcow2";
    // The copy is taken while the image is open, so it carries the in-use mark, whereas the close
    // of the original clears it.
    write_file(crashed, read_file_bytes(img_));
    close();

    ASSERT_EQ(open(true, crashed), "");
    BdrvDirtyBitmap *b = bitmap("b");
    ASSERT_NE(b, nullptr);
    // An in-use mark found at open means the stored bits may miss later writes. The bitmap is
    // still listed, but disabled and with nothing counted as dirty, so that nobody relies on it.
    EXPECT_TRUE(bdrv_dirty_bitmap_inconsistent(b));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(b));
    EXPECT_EQ(bdrv_get_dirty_count(b), 0);
    Error *err = nullptr;
    // Clearing would turn an unreliable bitmap into one that looks valid, so it is refused; the
    // removal further down is the way to get rid of it.
    ymp_block_dirty_bitmap_clear("img", "b", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Bitmap 'b' is inconsistent and cannot be used");
    error_free(err);
    // Closing keeps it as it is: still in use.
    close();
    std::vector<DirEntry> d = directory(read_file_bytes(crashed));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].flags & 1, 1u);

    ASSERT_EQ(open(true, crashed), "");
    ymp_block_dirty_bitmap_remove("img", "b", &error_abort);
    EXPECT_EQ(bitmap("b"), nullptr);
    close();
    std::string img = read_file_bytes(crashed);
    // Removing the last bitmap also removes the header extension. An extension that announces zero
    // bitmaps would be refused at the next open.
    EXPECT_EQ(bitmaps_ext(img), 0u);
    EXPECT_EQ(rd64(img, 88) & 1, 0u);
    // check() opens img_ and takes no path, so the member is pointed at the copy.
    img_ = crashed;
    BdrvCheckResult r = check();
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.corruptions, 0);
}

TEST_F(Qcow2BitmapTest, RefusedWhereTheImageCannotHoldThem)
{
    create("v2");
    ASSERT_EQ(open(), "");
    EXPECT_FALSE(bdrv_supports_persistent_dirty_bitmap(bs()));
    // The refusal must also undo the creation: the next line finds no bitmap "x", not even one
    // that is merely not persistent.
    EXPECT_EQ(add("x", true),
              "Can't make bitmap 'x' persistent in 'img': Cannot store dirty bitmaps in qcow2 v2 "
              "files");
    EXPECT_EQ(bitmap("x"), nullptr);
    close();

    // An empty disk has no room in the directory's terms; a disk that
    // becomes empty loses its bitmap at close, and nothing else.
    create("v3", 65536, 0);
    ASSERT_EQ(open(), "");
    EXPECT_EQ(add("x", true),
              "Can't make bitmap 'x' persistent in 'img': A bitmap of an empty disk cannot be "
              "stored");
    // Once the disk has a size the same request is accepted, so the refusal depended on the size
    // alone.
    ASSERT_EQ(blk_truncate(blk_, 1 << 20, false, PREALLOC_MODE_OFF, &error_abort), 0);
    ASSERT_EQ(add("x", true), "");
    ASSERT_EQ(blk_truncate(blk_, 0, false, PREALLOC_MODE_OFF, &error_abort), 0);
    close();
    // Shrinking the disk to 0 leaves nothing the bitmap could describe, so the close writes no
    // extension, and the check afterwards finds no leaked clusters.
    EXPECT_EQ(bitmaps_ext(read_file_bytes(img_)), 0u);
    BdrvCheckResult r = check();
    EXPECT_EQ(r.corruptions + r.leaks, 0);

    create();
    ASSERT_EQ(open(), "");
    ASSERT_EQ(add("x", true), "");
    // A duplicate name is reported without the "Can't make bitmap" prefix, unlike the refusals
    // that concern storing. The existing "x" stays and is used below.
    EXPECT_EQ(add("x", true), "Bitmap already exists: x");
    // 1024 characters is one more than the longest allowed name.
    EXPECT_EQ(add(std::string(1024, 'n').c_str(), true),
              "Can't make bitmap '" + std::string(1024, 'n') + "' persistent in 'img': Name "
              "length exceeds maximum (1023 characters)");
    // Once stored, a resize while a job holds the bitmap is refused.
    close();
    ASSERT_EQ(open(), "");
    // Stands in for a running job: while the bitmap is busy it must not be resized under its user.
    bdrv_dirty_bitmap_set_busy(bitmap("x"), true);
    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk_, 16 << 20, false, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Bitmap 'x' is currently in use by another operation and cannot be used");
    error_free(err);
    // The flag has to be cleared again, or the truncate that follows would be refused just like
    // the one before.
    bdrv_dirty_bitmap_set_busy(bitmap("x"), false);
    // Otherwise it grows with the disk.
    ASSERT_EQ(blk_truncate(blk_, 16 << 20, false, PREALLOC_MODE_OFF, &error_abort), 0);
    // 12 MiB lies past the old 8 MiB end, so this bit can be recorded only if the bitmap grew
    // together with the disk.
    write(12 << 20, 512);
    close();
    ASSERT_EQ(open(), "");
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap("x"), 12 << 20));
    EXPECT_EQ(bdrv_dirty_bitmap_size(bitmap("x")), 16 << 20);
    close();
}

TEST_F(Qcow2BitmapTest, ReopenReadOnlyAndBackKeepsTheContents)
{
    create();
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "node-name", "img");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", img_.c_str());
    // Works on the node itself because bdrv_reopen_set_read_only() takes a node. The node must
    // carry the name "img", which add() and the clear command look up.
    BlockDriverState *node = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(add("b", true), "");
    std::vector<uint8_t> data(512, 1);
    ASSERT_EQ(bdrv_pwrite(node, 1 << 20, 512, data.data()), 0);
    // Going read-only acts like a close for the bitmaps: the contents are stored and the in-use
    // mark is cleared. The file can then be parsed although the node is still open.
    ASSERT_EQ(bdrv_reopen_set_read_only(node, true, &error_abort), 0);
    BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(node, "b");
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b));
    std::vector<DirEntry> d = directory(read_file_bytes(img_));
    ASSERT_EQ(d.size(), 1u);
    // 2 is the auto bit alone: enabled at load, not in use.
    EXPECT_EQ(d[0].flags, 2u);
    Error *err = nullptr;
    ymp_block_dirty_bitmap_clear("img", "b", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Bitmap 'b' is readonly and cannot be modified");
    error_free(err);

    ASSERT_EQ(bdrv_reopen_set_read_only(node, false, &error_abort), 0);
    // b was looked up while the node was read-only and is used again here, so the test also relies
    // on the same bitmap object staying in place across the reopen.
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_TRUE(bdrv_dirty_bitmap_get(b, 1 << 20));
    // 3 is the in-use bit plus the auto bit: being writable again marks the stored copy as out of
    // date, just as a read-write open does.
    EXPECT_EQ(directory(read_file_bytes(img_))[0].flags, 3u);
    ASSERT_EQ(bdrv_pwrite(node, 3 << 20, 512, data.data()), 0);
    // Releases the only reference, which closes the node, stores the bitmap and frees the name
    // "img" for the open that follows.
    bdrv_unref(node);
    ASSERT_EQ(open(false), "");
    // The writes at 1 MiB and 3 MiB dirty one 64 KiB granule each. The first was made before the
    // read-only phase and must have survived it.
    EXPECT_EQ(bdrv_get_dirty_count(bitmap("b")), 2 * 65536);
    close();
}

// A transaction removes a stored bitmap and then fails on purpose. The removal must be rolled back
// so that the bitmap is still there, still persistent and still has its contents at the next open.
TEST_F(Qcow2BitmapTest, TransactionRemoveIsUndoneByAbort)
{
    create();
    ASSERT_EQ(open(), "");
    ASSERT_EQ(add("b", true), "");
    write(0, 512);
    // Closing and reopening first makes "b" a bitmap that exists in the file, so undoing its
    // removal concerns the stored copy as well as the one in memory.
    close();
    ASSERT_EQ(open(), "");
    Error *err = nullptr;
    {
        BlockDirtyBitmap rm = {(char *)"img", (char *)"b"};
        TransactionAction a1;
        memset(&a1, 0, sizeof(a1));
        a1.type = TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_REMOVE;
        BlockDirtyBitmapWrapper w1 = {&rm};
        a1.u.block_dirty_bitmap_remove = w1;
        TransactionAction a2;
        memset(&a2, 0, sizeof(a2));
        // This action always fails. It is placed after the removal so that there is something to
        // undo.
        a2.type = TRANSACTION_ACTION_KIND_ABORT;
        // The list is linked from the end: l2 is initialised first because l1 needs its address.
        // The nodes live on the stack and are not freed.
        TransactionActionList l2 = {nullptr, &a2}, l1 = {&l2, &a1};
        ymp_transaction(&l1, nullptr, &err);
    }
    ASSERT_NE(err, nullptr);
    error_free(err);
    ASSERT_NE(bitmap("b"), nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bitmap("b")));
    close();
    ASSERT_EQ(open(false), "");
    ASSERT_NE(bitmap("b"), nullptr);
    // Reading the bit at 0 after another close shows that the close following the abort stored the
    // old contents.
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap("b"), 0));
    close();
}

// Damaged directories and extensions, each planted in a clean image with
// one stored bitmap.
TEST_F(Qcow2BitmapTest, DamagedDirectoriesAreRefused)
{
    create();
    ASSERT_EQ(open(), "");
    ASSERT_EQ(add("b1", true), "");
    write(0, 512);
    close();
    // Serves as the pristine source: each case damages its own copy, so no damage carries over to
    // the next. The offsets found in it are valid in the copies, since patching does not move
    // anything.
    const std::string clean = read_file_bytes(img_);
    size_t ext = bitmaps_ext(clean);
    ASSERT_NE(ext, 0u);
    DirEntry e = directory(clean)[0];

    // One planted fault and the message it must cause. The directory holds a single entry of 32
    // bytes, 24 fixed plus the two-character name, padded. A stated size of 40 is therefore too
    // much, 16 is less than the fixed part, and 40 with 8 bytes of extra data is consistent, so
    // the extra data itself is reported. The lambdas capture ext and e by reference, so both must
    // outlive the table.
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
        const char *error;  // the open's message starts with it
    } cases[] = {
        {"count too high", [&](std::string &b) { wr32(b, ext, 2); },
         "Less bitmaps found than specified in header extension"},
        {"spare bytes", [&](std::string &b) { wr64(b, ext + 8, rd64(b, ext + 8) + 8); },
         "Broken bitmap directory"},
        {"directory past its size", [&](std::string &b) { wr64(b, ext + 8, 16); },
         "Broken bitmap directory"},
        {"extra data", [&](std::string &b) { wr32(b, e.pos + 20, 8); wr64(b, ext + 8, 40); },
         "Bitmap extra data is not supported"},
        {"type", [&](std::string &b) { b[e.pos + 16] = 2; },
         "Bitmap 'b1' doesn't satisfy the constraints"},
        {"granularity", [&](std::string &b) { b[e.pos + 17] = 8; },
         "Bitmap 'b1' doesn't satisfy the constraints"},
        {"unknown flag", [&](std::string &b) { wr32(b, e.pos + 12, 4); },
         "Bitmap 'b1' doesn't satisfy the constraints"},
        {"unaligned table", [&](std::string &b) { wr64(b, e.pos, e.table_offset + 512); },
         "Bitmap 'b1' doesn't satisfy the constraints"},
        {"table too small", [&](std::string &b) { wr32(b, e.pos + 8, 0); },
         "Bitmap 'b1' doesn't satisfy the constraints"},
        {"table entry with offset and bit 0",
         [&](std::string &b) { wr64(b, e.table_offset, rd64(b, e.table_offset) | 1); },
         "Could not read bitmap_table table from image for bitmap 'b1'"},
        {"reserved field", [&](std::string &b) { wr32(b, ext + 4, 1); },
         "bitmaps_ext: Reserved field is not zero"},
        {"zero bitmaps", [&](std::string &b) { wr32(b, ext, 0); },
         "found bitmaps extension with zero bitmaps"},
        {"unaligned directory", [&](std::string &b) { wr64(b, ext + 16, rd64(b, ext + 16) + 8); },
         "bitmaps_ext: invalid bitmap directory offset"},
        {"huge directory", [&](std::string &b) { wr64(b, ext + 8, 0x4000000); },
         "bitmaps_ext: bitmap directory size (67108864) exceeds the maximum supported size "
         "(67107840)"},
    };
    std::string damaged = std::string(dir_) + "/damaged.qcow2";
    for (const Case &c : cases) {
        std::string b = clean;
        c.damage(b);
        write_file(damaged, b);
        // The damage must be refused whether or not the image may be written. The file is compared
        // once after both opens, so neither may have changed it.
        for (bool rw : {false, true}) {
            std::string msg = open(rw, damaged);
            // rfind() with position 0 matches only at the start, so the message may go on with
            // further detail.
            EXPECT_EQ(msg.rfind(c.error, 0), 0u) << c.what << ": " << msg;
            // Needed if an open succeeds against expectation: the node would otherwise keep the
            // name "img" and the remaining cases would fail for the wrong reason.
            if (blk_) {
                close();
            }
        }
        // Nothing was written to the damaged image.
        EXPECT_TRUE(read_file_bytes(damaged) == b) << c.what;
    }

    // The autoclear bit cleared by a program that knows no bitmaps: they
    // are dropped, the header is rewritten without them, the clusters leak
    // and the leak check gives them back.
    std::string b = clean;
    // Offset 88 is the autoclear field, where bit 0 says that the bitmaps extension can be relied
    // on. Just this field changes; the extension and the clusters it leads to are still in the
    // file.
    wr64(b, 88, 0);
    write_file(img_, b);
    // The open has to be read-write here, because dropping the extension means rewriting the
    // header.
    ASSERT_EQ(open(), "");
    EXPECT_EQ(bitmap("b1"), nullptr);
    close();
    EXPECT_EQ(bitmaps_ext(read_file_bytes(img_)), 0u);
    BdrvCheckResult r = check();
    EXPECT_EQ(r.leaks, 3);  // directory, table, one data cluster
    EXPECT_EQ(r.corruptions, 0);
    // Repairing makes check() open the image read-write. The plain check after it confirms that
    // the three clusters really are free.
    r = check(BDRV_FIX_LEAKS);
    EXPECT_EQ(r.leaks_fixed, 3);
    r = check();
    EXPECT_EQ(r.leaks, 0);
}

}  // namespace
