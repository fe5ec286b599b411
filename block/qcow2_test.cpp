// qcow2 over file through block backends: creation, data round trips,
// backing chains, the check and its repairs, and damaged images.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/snapshot.h"
#include "block/yavo-io.h"
#include "yapi/visitor.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Reads a big-endian 32-bit value at byte o, the byte order qcow2 uses for its metadata. The casts
// matter: a uint8_t is promoted to signed int, and shifting a byte of 0x80 or more left by 24
// would run into the sign bit. The caller must supply at least o + 4 bytes, as the indexing has no
// bounds check.
uint32_t be32_at(const std::vector<uint8_t> &b, size_t o)
{
    return (uint32_t)b[o] << 24 | (uint32_t)b[o + 1] << 16 | (uint32_t)b[o + 2] << 8 | b[o + 3];
}
// Joins two 32-bit reads, high word first, so the buffer must reach byte o + 8. The high half is
// widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t be64_at(const std::vector<uint8_t> &b, size_t o)
{
    return (uint64_t)be32_at(b, o) << 32 | be32_at(b, o + 4);
}

// Fixture that gives each test its own scratch directory. The helpers fall into two groups:
// create, open_blk and check go through the block layer, while read_file, write_file and the
// put_be functions work on the image file directly, to see or damage what is really on disk.
class Qcow2Test : public ::testing::Test {
protected:
    // The main context and the block layer are set up before a test touches an image. A failed
    // assertion in SetUp makes gtest skip the test body, so no test runs without a directory.
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        // GLib replaces the XXXXXX with characters that make the name unique, so tests running at
        // the same time do not share images.
        dir_ = g_dir_make_tmp("orvik-blk-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // Creates a qcow2 image the way the front end does: a file node, then
    // creation over it, then the node goes away.
    void create(const std::string &file, int64_t size, const char *backing = nullptr,
                const char *backing_fmt = nullptr, int64_t cluster_size = 0,
                const char *prealloc = nullptr)
    {
        // The ASSERT macros return from the function they stand in, which is why this helper is
        // void. A failure here ends create but not the calling test, which goes on with whatever
        // file is left.
        Error *err = nullptr;
        // The file has to exist before the node is opened on it. It starts empty, and creating the
        // format over it gives it its length.
        ASSERT_EQ(bdrv_create_file(file.c_str(), 0, &err), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        // The name links the two steps: the creation options below refer to the open node by this
        // string, so the node must stay open until bdrv_create has returned.
        ydict_put_str(fo, "node-name", "new-file");
        ydict_put_str(fo, "filename", file.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &err);
        ASSERT_NE(fbs, nullptr) << error_get_pretty(err);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "new-file");
        ydict_put_int(co, "size", size);
        ydict_put_str(co, "version", "v3");
        // A null or zero argument leaves its key out altogether, so the format driver picks its
        // own default. CreatedImageHeader relies on this and finds 64 KiB clusters in an image
        // made with cluster_size 0.
        if (backing) {
            ydict_put_str(co, "backing-file", backing);
        }
        if (backing_fmt) {
            ydict_put_str(co, "backing-fmt", backing_fmt);
        }
        if (cluster_size) {
            ydict_put_int(co, "cluster-size", cluster_size);
        }
        if (prealloc) {
            ydict_put_str(co, "preallocation", prealloc);
        }
        int ret = bdrv_create(co, &err);
        // Released before the result is asserted, because a failing ASSERT_EQ leaves the function
        // at once and would skip a later release.
        ydict_unref(co);
        ASSERT_EQ(ret, 0) << error_get_pretty(err);
        // This drops the last reference if creation kept none. The lookup that follows proves it,
        // and it also means the next create can use the same node name again.
        bdrv_unref(fbs);
        EXPECT_EQ(bdrv_find_node("new-file"), nullptr);
    }

    // no_flush: skip the host flushes that order metadata on disk, for
    // tests of many small allocations that do not test that order.
    BlockBackend *open_blk(const std::string &file, bool rw, Error **errp, const char *fmt = "qcow2",
                           bool no_flush = false)
    {
        // Opens the image through open_image_over_file with the options collected here. On failure
        // the tests expect a null backend and the reason in errp; on success they release the
        // backend with blk_unref, and they do so before they look at the file itself.
        YDict *o = ydict_new();
        if (no_flush) {
            ydict_put_bool(o, "cache.no-flush", true);
        }
        // Every test here that calls blk_pdiscard opens its image through this helper, and so with
        // this option. Keep it when changing the helper, as those tests expect discarded ranges to
        // read as zeros and their clusters to be given back.
        ydict_put_str(o, "discard", "unmap");
        return open_image_over_file(file, rw, errp, fmt, o);
    }

    // Reads through a descriptor of its own, past the block layer, so the result is what the file
    // holds and not what a node has cached. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value; after a short read the rest of the buffer stays zero.
    std::vector<uint8_t> read_file(const std::string &file, size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(file.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), len, off), (ssize_t)len);
        close(fd);
        return b;
    }
    void write_file(const std::string &file, size_t off, const void *data, size_t len)
    {
        // Opened without O_CREAT or O_TRUNC: the image must exist, and the bytes around the range
        // are kept. A write past the end extends the file. The tests do this while no node has the
        // image open, so no cached metadata can disagree with the patch.
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data, len, off), (ssize_t)len);
        close(fd);
    }
    // Patches one 64-bit field in the byte order of the format. The tests use it for header
    // offsets and feature bits as well as for L1 and L2 entries.
    void put_be64(const std::string &file, size_t off, uint64_t v)
    {
        uint64_t be = GUINT64_TO_BE(v);
        write_file(file, off, &be, 8);
    }
    // For the 32-bit header fields. The width must match the field: writing the L1 entry count at
    // byte 36 with put_be64 would also overwrite the upper half of the field, and the L1 table
    // offset at byte 40 would receive part of the count.
    void put_be32(const std::string &file, size_t off, uint32_t v)
    {
        uint32_t be = GUINT32_TO_BE(v);
        write_file(file, off, &be, 4);
    }

    // Checks a closed image by opening it, running bdrv_check and closing it again. The findings
    // come back in the counters, while the return value of bdrv_check tells whether the check
    // could run, so it is expected to be 0 on a damaged image too. If the image does not open, the
    // caller gets zero counters and a recorded test failure.
    BdrvCheckResult check(const std::string &file, BdrvCheckMode fix)
    {
        Error *err = nullptr;
        // The image is opened for writing only when repairs are asked for. A check with mode 0
        // therefore leaves the file as it was and can be used to look at damage before the repair.
        BlockBackend *blk = open_blk(file, fix != 0, &err);
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        EXPECT_NE(blk, nullptr) << (err ? error_get_pretty(err) : "");
        if (blk) {
            EXPECT_EQ(bdrv_check(blk_bs(blk), &r, fix), 0);
            blk_unref(blk);
        }
        return r;
    }

    // Set in SetUp and handed to remove_scratch_dir in TearDown; path() builds its names from it
    // in between.
    char *dir_ = nullptr;
};

// Pins the layout of a new image byte by byte: header, refcount table, refcount block and L1 table
// in clusters 0 to 3. Several later tests patch these fixed positions, so a change of layout
// breaks them as well.
TEST_F(Qcow2Test, CreatedImageHeader)
{
    struct Case {
        int64_t size;
        // Size divided by 512 MiB, rounded up. One L2 table of 64 KiB holds 8192 entries of 8
        // bytes, each for a 64 KiB cluster, which makes 512 MiB. So 32 GiB needs 64 entries, 1 GiB
        // needs 2, and 1 MiB still needs 1.
        uint32_t l1_entries;
    } cases[] = {{INT64_C(34359738368), 64}, {INT64_C(1073741824), 2}, {INT64_C(1) << 20, 1}};
    for (const Case &c : cases) {
        std::string f = path("disk.qcow2");
        create(f, c.size);
        // The whole first cluster is read at once, as it holds both the fixed header and the
        // header extensions checked below.
        std::vector<uint8_t> h = read_file(f, 0, 65536);
        EXPECT_EQ(be32_at(h, 0), 0x514649FBu);
        EXPECT_EQ(be32_at(h, 4), 3u);
        EXPECT_EQ(be64_at(h, 8), 0u);              // no backing file
        EXPECT_EQ(be32_at(h, 20), 16u);            // 64 KiB clusters
        EXPECT_EQ(be64_at(h, 24), (uint64_t)c.size);
        EXPECT_EQ(be32_at(h, 32), 0u);             // no encryption
        EXPECT_EQ(be32_at(h, 36), c.l1_entries);
        EXPECT_EQ(be64_at(h, 40), 196608u);        // L1 in cluster 3
        EXPECT_EQ(be64_at(h, 48), 65536u);         // refcount table in cluster 1
        EXPECT_EQ(be32_at(h, 56), 1u);
        EXPECT_EQ(be32_at(h, 60), 0u);
        EXPECT_EQ(be64_at(h, 72), 0u);             // no feature bits
        EXPECT_EQ(be64_at(h, 80), 0u);
        EXPECT_EQ(be64_at(h, 88), 0u);
        EXPECT_EQ(be32_at(h, 96), 4u);             // 16-bit refcounts
        // The header length is also where the extensions begin, which is why the next checks read
        // at byte 112.
        EXPECT_EQ(be32_at(h, 100), 112u);
        EXPECT_EQ(h[104], 0);                      // zlib
        EXPECT_EQ(be32_at(h, 112), 0x6803F857u);   // feature name table first
        EXPECT_EQ(be32_at(h, 116), 384u);
        // An extension starts with 4 bytes of type and 4 bytes of length, so its data begins at
        // 112 + 8 = 120. An entry of the name table has a type byte and a bit number in front of
        // the name, hence the + 2.
        EXPECT_STREQ((const char *)&h[120 + 2], "dirty bit");
        // The next extension header follows the 384 data bytes directly, because 384 is already a
        // multiple of 8 and needs no padding. A type of 0 ends the list.
        EXPECT_EQ(be32_at(h, 120 + 384), 0u);      // end of extensions
        // The refcount table names the block in cluster 2, which counts
        // clusters 0 to 3.
        std::vector<uint8_t> rt = read_file(f, 65536, 16);
        // 131072 is 2 * 65536, the start of cluster 2. The second entry is 0 because a single
        // block is enough for so small a file.
        EXPECT_EQ(be64_at(rt, 0), 131072u);
        EXPECT_EQ(be64_at(rt, 8), 0u);
        // Ten bytes are five 16-bit counts: one for each of the four clusters in use, and the
        // first count after them, which must still be 0.
        std::vector<uint8_t> rb = read_file(f, 131072, 10);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ((rb[i * 2] << 8) | rb[i * 2 + 1], 1) << i;
        }
        EXPECT_EQ((rb[8] << 8) | rb[9], 0);
        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
        // The next round creates its image under the same name, so the old one is removed first.
        unlink(f.c_str());
    }
}

// Runs through creation options that must be refused, with the exact message for each. One file
// node serves the whole table, so a refused creation also has to leave that node usable for the
// next one.
TEST_F(Qcow2Test, CreationErrors)
{
    std::string f = path("bad.qcow2");
    ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "new-file");
    ydict_put_str(fo, "filename", f.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    // Each row breaks one rule and keeps the other values valid, so the expected message cannot be
    // hidden by another check. For example, 8 is an allowed refcount width, and that row fails
    // because of version v2; the last row uses v3, and 3 is not a power of two.
    struct Case {
        int64_t size, cluster, refbits;
        const char *version, *msg;
    } cases[] = {
        {1000, 65536, 16, "v3", "Image size must be a multiple of 512 bytes"},
        {1 << 20, 1000, 16, "v3", "Cluster size must be a power of two between 512 and 2048k"},
        {1 << 20, 4 << 20, 16, "v3", "Cluster size must be a power of two between 512 and 2048k"},
        {1 << 20, 65536, 8, "v2", "Different refcount widths than 16 bits require compatibility "
                                  "level 1.1 or above (use version=v3 or greater)"},
        {1 << 20, 65536, 3, "v3", "Refcount width must be a power of two and may not exceed 64 bits"},
    };
    for (const Case &c : cases) {
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "new-file");
        ydict_put_int(co, "size", c.size);
        ydict_put_int(co, "cluster-size", c.cluster);
        ydict_put_int(co, "refcount-bits", c.refbits);
        ydict_put_str(co, "version", c.version);
        // Reset for each row: err must be null on entry to the call, and the message is freed at
        // the end of the round.
        Error *err = nullptr;
        EXPECT_LT(bdrv_create(co, &err), 0);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
        ydict_unref(co);
    }
    bdrv_unref(fbs);
}

// Applies the same random writes to the image and to a vector in memory, then compares the two,
// once through the node that wrote and once through a new one. The second comparison shows that
// closing the image put all the mapping on disk.
TEST_F(Qcow2Test, RandomWritesReadBackBeforeAndAfterReopen)
{
    const int64_t size = 64 << 20;
    struct Case {
        int64_t cluster;
    } cases[] = {{65536}, {512}, {4096}};
    for (const Case &c : cases) {
        std::string f = path("rw.qcow2");
        create(f, size, nullptr, nullptr, c.cluster);
        // Starts as zeros because a new image without a backing file reads as zeros. Ranges that
        // no write touches are thereby checked too.
        std::vector<uint8_t> model(size, 0);
        // Seeded with the cluster size, so the sequence is repeatable and differs between the
        // rounds.
        std::mt19937_64 rng(c.cluster);
        Error *err = nullptr;
        // With clusters smaller than 64 KiB, 200 writes of up to 100000 bytes allocate many
        // clusters, so those rounds go without the host flushes. The reopen below reads through
        // the running host, which does not depend on them.
        BlockBackend *blk = open_blk(f, true, &err, "qcow2", c.cluster < 65536);
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        ASSERT_EQ(blk_getlength(blk), size);
        for (int i = 0; i < 200; i++) {
            // Lengths run from 1 to 100000 and the offset stays below size - len, so a write
            // cannot pass the end. Hardly any of them is aligned, which makes most writes begin
            // and end inside a cluster and fill the rest of it in.
            int64_t len = 1 + rng() % 100000;
            int64_t off = rng() % (size - len);
            std::vector<uint8_t> data(len);
            for (auto &b : data) {
                b = (uint8_t)rng();
            }
            ASSERT_EQ(blk_pwrite(blk, off, len, data.data()), 0);
            memcpy(&model[off], data.data(), len);
        }
        std::vector<uint8_t> got(size);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        blk_unref(blk);

        blk = open_blk(f, false, &err);
        ASSERT_NE(blk, nullptr);
        // Overwrites the earlier result, which equals the model. Without this a read that returned
        // 0 but filled nothing in would still compare equal.
        std::fill(got.begin(), got.end(), 0xAA);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        // Out of range requests fail without touching anything.
        EXPECT_EQ(blk_pread(blk, size - 10, 20, got.data()), -EIO);
        // The backend was opened with rw false, so a write is refused for lack of permission and
        // not as an I/O error.
        EXPECT_EQ(blk_pwrite(blk, 0, 512, got.data()), -EPERM);
        blk_unref(blk);

        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.check_errors, 0);
        unlink(f.c_str());
    }
}

// Zeroes one unaligned range and discards one aligned range of a fully written image, then checks
// every byte and the refcounts.
TEST_F(Qcow2Test, ZeroWritesAndDiscardReadAsZeros)
{
    std::string f = path("z.qcow2");
    create(f, 4 << 20);
    BlockBackend *blk = open_blk(f, true, &error_abort);
    std::vector<uint8_t> ones(4 << 20, 0x11), got(4 << 20);
    ASSERT_EQ(blk_pwrite(blk, 0, ones.size(), ones.data()), 0);
    // Covers bytes 1000 to 200999. With 64 KiB clusters that is the tail of cluster 0, all of
    // clusters 1 and 2, and the first 4392 bytes of cluster 3. The two partly covered clusters
    // must keep their other bytes, so they cannot simply be marked as zero.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1000, 200000, 0), 0);
    // Starts and ends on cluster boundaries: 1 MiB is 16 whole clusters. Their data clusters are
    // expected to be released, and the check at the end would count any that were not as leaks.
    ASSERT_EQ(blk_pdiscard(blk, 1 << 20, 1 << 20), 0);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    for (size_t i = 0; i < got.size(); i++) {
        bool zero = (i >= 1000 && i < 201000) || (i >= (1u << 20) && i < (2u << 20));
        // ASSERT stops at the first wrong byte; EXPECT could print a line for millions of them.
        ASSERT_EQ(got[i], zero ? 0 : 0x11) << i;
    }
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Builds a chain of three files, top over mid over a raw base. It checks reads through the chain,
// the functions that walk it, and that writes to the top change neither of the files below.
TEST_F(Qcow2Test, BackingChainReadsThroughToRawBase)
{
    const int64_t size = 8 << 20;
    std::string base = path("base.raw"), mid = path("mid.qcow2"), top = path("top.qcow2");
    std::vector<uint8_t> model(size);
    for (int64_t i = 0; i < size; i++) {
        // Because 7 is odd, the pattern takes all 256 byte values before it repeats. A read from a
        // wrong offset therefore shows, unless it is off by a multiple of 256.
        model[i] = (uint8_t)(i * 7 + 3);
    }
    {
        int fd = open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, model.data(), size), size);
        close(fd);
    }
    // The base is recorded by a relative name, which is resolved against the directory of the
    // image and not the working directory of the test. The top records a full path, so both forms
    // are covered.
    create(mid, size, "base.raw", "raw");
    create(top, size, mid.c_str(), "qcow2");
    BlockBackend *blk = open_blk(mid, true, &error_abort);
    std::vector<uint8_t> d(70000, 0x5A);
    // Bytes 100000 to 169999 cover parts of clusters 1 and 2. The middle image has to fill the
    // remainder of both clusters from the raw base when it allocates them.
    ASSERT_EQ(blk_pwrite(blk, 100000, d.size(), d.data()), 0);
    memcpy(&model[100000], d.data(), d.size());
    blk_unref(blk);
    blk = open_blk(top, true, &error_abort);
    std::vector<uint8_t> e(3000, 0xC3);
    // Lies wholly inside the range just written to the middle image. The top copies the rest of
    // cluster 2 from below, and that cluster is a mix: the 0x5A bytes end at 170000 and the base
    // pattern follows up to 196607.
    ASSERT_EQ(blk_pwrite(blk, 160000, e.size(), e.data()), 0);
    memcpy(&model[160000], e.data(), e.size());
    std::vector<uint8_t> got(size);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);
    BlockDriverState *bs = blk_bs(blk);
    BlockDriverState *midbs = bdrv_backing_bs(bs);
    ASSERT_NE(midbs, nullptr);
    BlockDriverState *basebs = bdrv_backing_bs(midbs);
    ASSERT_NE(basebs, nullptr);
    EXPECT_STREQ(bdrv_get_format_name(basebs), "raw");
    // Walking the chain.
    EXPECT_EQ(bdrv_backing_chain_next(bs), midbs);
    EXPECT_EQ(bdrv_backing_chain_next(basebs), nullptr);
    EXPECT_TRUE(bdrv_chain_contains(bs, basebs));
    EXPECT_TRUE(bdrv_chain_contains(bs, bs));
    EXPECT_FALSE(bdrv_chain_contains(midbs, bs));
    // The overlay of a node is the one directly above it in the chain that starts at bs. The top
    // node has none, so asking for its own overlay gives null.
    EXPECT_EQ(bdrv_find_overlay(bs, basebs), midbs);
    EXPECT_EQ(bdrv_find_overlay(bs, midbs), bs);
    EXPECT_EQ(bdrv_find_overlay(bs, bs), nullptr);
    EXPECT_EQ(bdrv_find_base(bs), basebs);
    // Names as recorded, as given relative to the image or in full.
    EXPECT_EQ(bdrv_find_backing_image(bs, "base.raw"), basebs);
    EXPECT_EQ(bdrv_find_backing_image(bs, "./base.raw"), basebs);
    EXPECT_EQ(bdrv_find_backing_image(bs, mid.c_str()), midbs);
    EXPECT_EQ(bdrv_find_backing_image(bs, "other.raw"), nullptr);
    // The backing files are opened read-only: a write through the top
    // cannot reach them.
    EXPECT_TRUE(bdrv_is_read_only(midbs));
    EXPECT_TRUE(bdrv_is_read_only(basebs));
    struct stat mst;
    ASSERT_EQ(stat(mid.c_str(), &mst), 0);
    // Keeps the bytes of the middle file as they are now. They are compared after the large write
    // through the top and after the chain is closed, when anything held back would have been
    // written.
    std::vector<uint8_t> mid_before = read_file(mid, 0, mst.st_size);
    std::vector<uint8_t> f(200000, 0x11);
    // Bytes 90000 to 289999 touch clusters 1 to 4. Cluster 2 is already in the top, while the
    // others still come from the layers below, so one request mixes writing in place with
    // allocation.
    ASSERT_EQ(blk_pwrite(blk, 90000, f.size(), f.data()), 0);
    memcpy(&model[90000], f.data(), f.size());
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);
    blk_unref(blk);
    EXPECT_TRUE(read_file(mid, 0, mst.st_size) == mid_before);
    // The base was never written.
    std::vector<uint8_t> raw = read_file(base, 100000, 4);
    // 100000 * 7 + 3 is 700003, whose low byte is 0x63. Had a write reached the base, it would
    // hold 0x5A from the middle image or 0x11 from the top.
    EXPECT_EQ(raw[0], (uint8_t)(100000 * 7 + 3));
    // The overlay alone checks clean.
    BdrvCheckResult r = check(top, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

TEST_F(Qcow2Test, BackingNameLongerThanTheLimitIsRefused)
{
    std::string f = path("long.qcow2");
    create(f, 1 << 20);
    // Point the header at a 260-byte name.
    std::string name(260, 'a');
    // The name ends at byte 60260, inside cluster 0. Its position is therefore acceptable and the
    // length is what makes the open fail.
    write_file(f, 60000, name.data(), name.size());
    // Header byte 8 holds the offset of the backing file name and byte 16 its length.
    put_be64(f, 8, 60000);
    put_be32(f, 16, 260);
    Error *err = nullptr;
    EXPECT_EQ(open_blk(f, false, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Backing file name too long");
    error_free(err);
}

// Plants a cluster with a refcount but no user, then follows it through a report, a repair and a
// second report.
TEST_F(Qcow2Test, CheckReportsAndFixesLeakedCluster)
{
    std::string f = path("leak.qcow2");
    create(f, 16 << 20);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions, 0);
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.check_errors, 0);
    EXPECT_EQ(r.corruptions_fixed, 0);
    EXPECT_EQ(r.leaks_fixed, 0);
    // A new image ends after its four metadata clusters, so the first free cluster is number 4.
    EXPECT_EQ(r.image_end_offset, 4 * 65536);
    // Cluster 5: referenced by nothing, counted once.
    std::vector<uint8_t> z(65536 * 2, 0);
    // Extends the file with clusters 4 and 5, so that the cluster counted below lies inside the
    // file.
    write_file(f, 4 * 65536, z.data(), z.size());
    uint16_t one = GUINT16_TO_BE(1);
    // The refcount block is in cluster 2 and its entries are 2 bytes wide, so the count of cluster
    // 5 is at 2 * 65536 + 10.
    write_file(f, 2 * 65536 + 5 * 2, &one, 2);
    r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks, 1);
    EXPECT_EQ(r.corruptions, 0);
    // After a repair, leaks counts what is still left and leaks_fixed what was put right. The
    // check that follows opens the file again, which proves that the repair was written out.
    r = check(f, BDRV_FIX_LEAKS);
    EXPECT_EQ(r.leaks_fixed, 1);
    EXPECT_EQ(r.leaks, 0);
    r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

// An image with the dirty bit set is repaired when it is opened for writing and left untouched
// when it is opened read-only.
TEST_F(Qcow2Test, DirtyImageIsRepairedOnReadWriteOpen)
{
    std::string f = path("dirty.qcow2");
    create(f, 16 << 20);
    uint16_t one = GUINT16_TO_BE(1);
    std::vector<uint8_t> z(65536 * 8, 0);
    write_file(f, 4 * 65536, z.data(), z.size());
    // Counts cluster 7, which nothing uses. This gives the open something to repair; with a
    // consistent image the last check could not tell a repair from merely clearing the bit.
    write_file(f, 2 * 65536 + 7 * 2, &one, 2);
    put_be64(f, 72, 1);  // dirty bit
    BlockBackend *blk = open_blk(f, false, &error_abort);  // read-only: left alone
    blk_unref(blk);
    // Byte 72 holds the incompatible feature bits, of which bit 0 is the dirty bit. A read-only
    // open must not write, so the bit has to survive it.
    EXPECT_EQ(be64_at(read_file(f, 72, 8), 0), 1u);
    blk = open_blk(f, true, &error_abort);
    blk_unref(blk);
    // Comparing the whole field with 0 shows that the dirty bit is gone and that the repair set no
    // other bit, such as the corrupt bit.
    EXPECT_EQ(be64_at(read_file(f, 72, 8), 0), 0u);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

// Damages one header field at a time and expects the open to fail with the message that belongs to
// it. As the other fields stay valid, the table also pins which check catches which value.
TEST_F(Qcow2Test, DamagedHeadersAreRefused)
{
    struct Case {
        // Byte offset of the field in the header. CreatedImageHeader checks most of these
        // positions on an undamaged image.
        size_t off;
        int width;
        // Values lie just outside what is allowed or far beyond it. 196609 is one byte past a
        // cluster start, 0x500000 L1 entries of 8 bytes would take 40 MiB, and a refcount order of
        // 7 means 2^7 = 128 bits.
        uint64_t value;
        const char *msg;
    } cases[] = {
        {0, 4, 0x12345678, "Image is not in qcow2 format"},
        {4, 4, 4, "Unsupported qcow2 version 4"},
        {20, 4, 30, "Unsupported cluster size: 2^30"},
        {20, 4, 8, "Unsupported cluster size: 2^8"},
        {100, 4, 100, "qcow2 header too short"},
        {100, 4, 70000, "qcow2 header exceeds cluster size"},
        {8, 8, 70000, "Invalid backing file offset"},
        {36, 4, 0x500000, "Active L1 table too large"},
        {40, 8, 196609, "Active L1 table offset invalid"},
        {36, 4, 0, "L1 table is too small"},
        {56, 4, 0, "Image does not contain a reference count table"},
        {48, 8, 65537, "Reference count table offset invalid"},
        {56, 4, 0x100000, "Reference count table too large"},
        {96, 4, 7, "Reference count entry width too large; may not exceed 64 bits"},
        {96, 4, 0xffffff67, "Reference count entry width too large; may not exceed 64 bits"},
        {72, 8, 0x20, "Unsupported qcow2 feature(s): Unknown incompatible feature: 20"},
        {32, 4, 1, "Use of AES-CBC encrypted qcow2 images is no longer supported in system "
                   "emulators"},
        {64, 8, 65537, "Snapshot table offset invalid"},
    };
    std::string f = path("hdr.qcow2");
    for (const Case &c : cases) {
        // A new image for each row, so damage does not add up. At 1 GiB it needs two L1 entries,
        // which is why an entry count of 0 is reported as too small.
        create(f, 1 << 30);
        if (c.width == 4) {
            put_be32(f, c.off, (uint32_t)c.value);
        } else {
            put_be64(f, c.off, c.value);
        }
        // The snapshot table offset matters only if there are snapshots, and a new image has none.
        // Setting the count at byte 60 to 1 makes the bad offset count.
        if (c.off == 64) {
            put_be32(f, 60, 1);
        }
        Error *err = nullptr;
        EXPECT_EQ(open_blk(f, false, &err), nullptr) << c.msg;
        ASSERT_NE(err, nullptr) << c.msg;
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
        unlink(f.c_str());
    }
}

// Points the L1 table, and then an L1 entry, at 1 TiB in a file of a few clusters. Reads must give
// zeros, and a write must neither succeed nor stretch the file to that offset.
TEST_F(Qcow2Test, TablesPastEndOfFileReadAsZeros)
{
    std::string f = path("eof.qcow2");
    create(f, 1 << 30);
    int64_t len_before;
    {
        struct stat st;
        stat(f.c_str(), &st);
        len_before = st.st_size;
    }
    // The L1 table moved far past the end of the file.
    put_be64(f, 40, INT64_C(1) << 40);
    BlockBackend *blk = open_blk(f, false, &error_abort);
    // Filled with 0xEE so that zeros can only come from the read.
    std::vector<uint8_t> got(1 << 20, 0xEE);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    for (uint8_t b : got) {
        ASSERT_EQ(b, 0);
    }
    blk_unref(blk);
    // An L1 entry naming an L2 table past the end reads zeros too; a write
    // through it does not grow the file there.
    put_be64(f, 40, 196608);
    // L1 entry 0 with offset 1 TiB. Bit 63 says that the table is used once, so a write would
    // change it in place and not copy it first.
    put_be64(f, 196608, (INT64_C(1) << 40) | (UINT64_C(1) << 63));
    blk = open_blk(f, true, &error_abort);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    for (uint8_t b : got) {
        ASSERT_EQ(b, 0);
    }
    // A range read as zeros is not a place to write metadata to, so the request fails. The buffer
    // still holds the zeros of the read above; its contents do not matter here.
    EXPECT_EQ(blk_pwrite(blk, 0, 4096, got.data()), -EIO);
    blk_unref(blk);
    // Bit 1 of the feature field is the corrupt bit. It has to be on disk after the close, so that
    // later opens know of the damage.
    EXPECT_EQ(be64_at(read_file(f, 72, 8), 0) & 2, 2u);
    struct stat st;
    stat(f.c_str(), &st);
    // Allows for one more cluster than before, far below the 1 TiB that a write at the bad offset
    // would have produced.
    EXPECT_LE(st.st_size, len_before + 65536);
}

// Makes the mapping lead a guest write onto metadata. The write must be refused before it does
// harm, the node must stop serving requests, and the image must be marked so that it can no longer
// be opened for writing.
TEST_F(Qcow2Test, WriteOverMetadataMarksImageCorrupt)
{
    struct Case {
        // A label for failure messages; it takes no part in the choice of the branch below.
        const char *what;
        // Bit 63 marks the table as used once. With it set, a write updates the table where it
        // lies, which is what brings the update onto the metadata.
        uint64_t l1_entry;  // L1 entry 0
    } cases[] = {
        // L2 table in place over the refcount table.
        {"refcount table", 65536 | (UINT64_C(1) << 63)},
        // L2 table in place over the header.
        {"header", 0 | (UINT64_C(1) << 63) | 0},
    };
    for (const Case &c : cases) {
        std::string f = path("ovl.qcow2");
        create(f, 1 << 30);
        // Masks off bit 63 and looks at the offset. The first row leaves 65536 and is stored as it
        // is; the second leaves 0, which would mean no L2 table, so that row takes the other
        // branch.
        if (c.l1_entry & ~(UINT64_C(1) << 63)) {
            put_be64(f, 196608, c.l1_entry);
        } else {
            // A data cluster over the header: an L2 table whose entry 0
            // names cluster 0 with the copied bit... offset 0 is
            // unallocated, so aim it at the L1 table instead.
            std::vector<uint8_t> z(65536, 0);
            write_file(f, 4 * 65536, z.data(), z.size());
            put_be64(f, 196608, (4 * 65536) | (UINT64_C(1) << 63));
            uint16_t one = GUINT16_TO_BE(1);
            // Counts the new L2 table in cluster 4, so the planted mapping is the single thing
            // wrong with the image.
            write_file(f, 2 * 65536 + 4 * 2, &one, 2);
            // L2 entry 0 maps the first guest cluster to cluster 3, where the L1 table is, and
            // claims that cluster as used once. A write to guest offset 0 would then go straight
            // over the L1 table.
            put_be64(f, 4 * 65536, 196608 | (UINT64_C(1) << 63));
        }
        Error *err = nullptr;
        BlockBackend *blk = open_blk(f, true, &err);
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        std::vector<uint8_t> d(4096, 0x77);
        // The request fails as a whole with -EIO. Nothing of the 0x77 data may reach the metadata
        // cluster.
        EXPECT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), -EIO) << c.what;
        // Every later request fails.
        EXPECT_EQ(blk_pread(blk, 1 << 20, d.size(), d.data()), -EIO) << c.what;
        blk_unref(blk);
        EXPECT_EQ(be64_at(read_file(f, 72, 8), 0) & 2, 2u) << c.what;
        EXPECT_EQ(open_blk(f, true, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "qcow2: Image is corrupt; cannot be opened read/write");
        error_free(err);
        err = nullptr;
        // Opening read-only must still work, so that data can be copied out of an image marked
        // corrupt.
        blk = open_blk(f, false, &err);
        EXPECT_NE(blk, nullptr);
        blk_unref(blk);
        unlink(f.c_str());
    }
}

// Fills an image with so much data that the first refcount table is too small and must be replaced
// by a larger one elsewhere in the file.
TEST_F(Qcow2Test, GrowsRefcountTableForSmallClusters)
{
    // 512-byte clusters with 16-bit refcounts: one block covers 256
    // clusters and the first table holds 64 blocks (8 MiB of file).
    std::string f = path("grow.qcow2");
    const int64_t size = 32 << 20;
    create(f, size, nullptr, nullptr, 512);
    BlockBackend *blk = open_blk(f, true, &error_abort, "qcow2", true);
    std::vector<uint8_t> d(1 << 20);
    for (int64_t off = 0; off < size; off += d.size()) {
        // Gives each 1 MiB piece its own byte value, from 1 to 32. A piece that ends up in the
        // place of another, or is lost and reads as zeros, is then noticed.
        memset(d.data(), (int)(off >> 20) + 1, d.size());
        ASSERT_EQ(blk_pwrite(blk, off, d.size(), d.data()), 0);
    }
    blk_unref(blk);
    blk = open_blk(f, false, &error_abort);
    for (int64_t off = 0; off < size; off += d.size()) {
        ASSERT_EQ(blk_pread(blk, off, d.size(), d.data()), 0);
        // Compares the first and last byte of each piece, enough to see a swapped or absent piece
        // without comparing all 32 MiB.
        ASSERT_EQ(d[0], (uint8_t)((off >> 20) + 1));
        ASSERT_EQ(d[d.size() - 1], (uint8_t)((off >> 20) + 1));
    }
    blk_unref(blk);
    // Header byte 48 holds the offset of the refcount table. In a new image it lies in cluster 1,
    // which starts at byte 512 here, so another value means that the table was moved.
    EXPECT_NE(be64_at(read_file(f, 48, 8), 0), 512u);  // the table moved
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

}  // namespace

namespace {

// Writers that allocate clusters at the same time share the L2 tables and the refcounts. The test
// checks that no data is lost and that the counts still agree with the mapping.
TEST_F(Qcow2Test, ConcurrentWritersInterleaveSafely)
{
    std::string f = path("conc.qcow2");
    create(f, 32 << 20, nullptr, nullptr, 4096);
    BlockBackend *blk = open_blk(f, true, &error_abort);
    // 32 coroutines write interleaved pieces (several per cluster and
    // across clusters) at once; every piece must land.
    std::vector<ConcurrentWrite> w(32);
    for (int i = 0; i < 32; i++) {
        w[i].blk = blk;
        // Spreads the pieces over four lanes 1 MiB apart. In a lane the starts are 12000 bytes
        // apart and a piece is 3000 long, so none overlap and each has one right answer. A 4 KiB
        // L2 table maps 2 MiB, so the 32 writers need just two such tables between them.
        w[i].offset = (int64_t)i * 3000 + (i % 4) * (1 << 20);
        w[i].data.assign(3000, (uint8_t)(i + 1));
    }
    // Returns once the writes are done, with the result of each in its ret field. The vector has
    // its full size from the start, so its elements do not move while the coroutines use them.
    ASSERT_TRUE(run_concurrent_writes(w));
    for (auto &x : w) {
        EXPECT_EQ(x.ret, 0);
        std::vector<uint8_t> got(x.data.size());
        ASSERT_EQ(blk_pread(blk, x.offset, got.size(), got.data()), 0);
        EXPECT_TRUE(got == x.data) << x.offset;
    }
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

// Opens the file node with cache.direct and sends requests that suit no sector size.
TEST_F(Qcow2Test, DirectIoFileNodeWithUnalignedRequests)
{
    std::string f = path("direct.qcow2");
    create(f, 4 << 20);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "filename", f.c_str());
    ydict_put_bool(fo, "cache.direct", true);
    // The file options are nested as a dictionary of their own, since cache.direct has to apply to
    // the file node and not to the qcow2 node above it.
    ydict_put(o, "file", fo);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &err);
    if (!blk) {
        // Some file systems (tmpfs) refuse O_DIRECT.
        GTEST_SKIP() << error_get_pretty(err);
    }
    std::vector<uint8_t> d(777, 0x3C), got(777);
    // 12345 is 57 bytes past a 512-byte boundary and 777 is no multiple of 512. Direct I/O needs
    // aligned requests, so the block layer must widen them and keep the bytes around the range.
    ASSERT_EQ(blk_pwrite(blk, 12345, d.size(), d.data()), 0);
    ASSERT_EQ(blk_pread(blk, 12345, got.size(), got.data()), 0);
    EXPECT_TRUE(got == d);
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

// The null drivers have no storage behind them: writes succeed and are dropped. The loop covers
// both variants, and the last part checks that an unknown option is refused by name.
TEST_F(Qcow2Test, NullDriversReadZerosWhenAsked)
{
    for (const char *drv : {"null-co", "null-aio"}) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", drv);
        ydict_put_int(o, "size", 1 << 20);
        ydict_put_bool(o, "read-zeroes", true);
        BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        EXPECT_EQ(blk_getlength(blk), 1 << 20);
        std::vector<uint8_t> buf(4096, 0xFF);
        EXPECT_EQ(blk_pwrite(blk, 0, buf.size(), buf.data()), 0);
        EXPECT_EQ(blk_pread(blk, 0, buf.size(), buf.data()), 0);
        // The same buffer was sent as 0xFF bytes and is then read into. A zero shows both that the
        // read filled it and that the write was not kept.
        EXPECT_EQ(buf[0], 0);
        // Begins 100 bytes before the end and asks for 200. A request that crosses the end fails
        // as a whole and is not cut short.
        EXPECT_EQ(blk_pread(blk, (1 << 20) - 100, 200, buf.data()), -EIO);
        blk_unref(blk);
    }
    Error *err = nullptr;
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "colour", "red");
    EXPECT_EQ(blk_new_open(nullptr, o, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unexpected option 'colour'");
    error_free(err);
}

}  // namespace

namespace {

// Builds a snapshot table by hand whose single entry names an L1 table at an impossible offset,
// and expects the check to report it and stop with an error.
TEST_F(Qcow2Test, CheckCountsSnapshotTablesOutsideTheFileAsCorrupt)
{
    std::string f = path("snap.qcow2");
    create(f, 1 << 20);
    // One snapshot entry in cluster 4 whose L1 table lies at the very top of
    // the offset range.
    std::vector<uint8_t> entry(65536, 0);
    write_file(f, 4 * 65536, entry.data(), entry.size());
    // The first field of a snapshot entry is the offset of its L1 table. This value is aligned to
    // 64 KiB, so it does not fail as misaligned, but adding one more cluster to it wraps around to
    // 0. Range checks written as offset + length must cope with that.
    put_be64(f, 4 * 65536, UINT64_C(0xFFFFFFFFFFFF0000));
    // The number of L1 entries follows the offset. With 0 there would be no table to look for.
    put_be32(f, 4 * 65536 + 8, 1);
    uint16_t one = GUINT16_TO_BE(1);
    // Counts cluster 4, so the snapshot table itself is in order and the L1 offset is what is
    // wrong.
    write_file(f, 2 * 65536 + 4 * 2, &one, 2);
    // Byte 60 of the header is the number of snapshots and byte 64 the offset of their table.
    put_be32(f, 60, 1);
    put_be64(f, 64, 4 * 65536);
    // The table is counted as a corruption; reading it fails the check
    // with an error instead of touching memory or the file out of range.
    BlockBackend *blk = open_blk(f, false, &error_abort);
    BdrvCheckResult r;
    // Calls bdrv_check directly because the check() helper expects it to return 0. Here the error
    // is the expected result.
    EXPECT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), -EIO);
    EXPECT_GE(r.corruptions, 1);
    EXPECT_EQ(r.check_errors, 1);
    blk_unref(blk);
}

}  // namespace

namespace {

// A cluster in use whose refcount is 0 is more dangerous than a leak, as the allocator could hand
// it out again. The test removes such a count and repairs it in two ways: by an explicit check
// with repairs, and by opening an image marked dirty.
TEST_F(Qcow2Test, MissingReferenceIsRepairedByRebuildingTheRefcounts)
{
    for (bool via_dirty_open : {false, true}) {
        std::string f = path("rebuild.qcow2");
        create(f, 4 << 20);
        BlockBackend *blk = open_blk(f, true, &error_abort);
        std::vector<uint8_t> d(70000, 0x6B), got(70000);
        // Covers parts of guest clusters 1 and 2. The first write to a new image allocates the L2
        // table in cluster 4 and the data in clusters 5 and 6.
        ASSERT_EQ(blk_pwrite(blk, 100000, d.size(), d.data()), 0);
        blk_unref(blk);
        // The first data cluster (cluster 5, after the L2 table in 4) loses
        // its reference.
        uint16_t zero = 0;
        write_file(f, 2 * 65536 + 5 * 2, &zero, 2);
        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_GE(r.corruptions, 1);
        // In this round setting the dirty bit is enough: the open for writing runs the repair and
        // clears the bit.
        if (via_dirty_open) {
            put_be64(f, 72, 1);
            blk = open_blk(f, true, &error_abort);
            blk_unref(blk);
            EXPECT_EQ(be64_at(read_file(f, 72, 8), 0), 0u);
        } else {
            // Both kinds of repair are asked for. Rebuilding the counts may itself leave clusters
            // behind, so leaks must be 0 at the end as well as corruptions.
            r = check(f, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
            EXPECT_EQ(r.corruptions, 0);
            EXPECT_GE(r.corruptions_fixed, 1);
            EXPECT_EQ(r.leaks, 0);
        }
        r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << via_dirty_open;
        // The data survived and new writes do not land on it.
        blk = open_blk(f, true, &error_abort);
        // Large enough to need several new clusters. If cluster 5 were still counted as free, it
        // could be given to this write, and the old data read back next would show 0x21.
        std::vector<uint8_t> e(200000, 0x21);
        ASSERT_EQ(blk_pwrite(blk, 2 << 20, e.size(), e.data()), 0);
        ASSERT_EQ(blk_pread(blk, 100000, got.size(), got.data()), 0);
        EXPECT_TRUE(got == d);
        blk_unref(blk);
        r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << via_dirty_open;
        unlink(f.c_str());
    }
}

}  // namespace

namespace {

// Checks how a range is described by one layer and by the whole chain. The middle image has data
// at 1 MiB and a zero cluster at 2 MiB, the top has data at 3 MiB, and the raw base ends at 1 MiB.
TEST_F(Qcow2Test, BlockStatusOfDataZeroesAndBackingLayers)
{
    const int64_t size = 4 << 20;
    std::string base = path("short.raw"), mid = path("mid.qcow2"), top = path("top.qcow2");
    {
        // A raw base of 1 MiB, shorter than the images above it.
        std::vector<uint8_t> b(1 << 20, 0x77);
        int fd = open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
        close(fd);
    }
    create(mid, size, "short.raw", "raw");
    create(top, size, mid.c_str(), "qcow2");
    BlockBackend *blk = open_blk(mid, true, &error_abort);
    std::vector<uint8_t> d(65536, 0x42);
    ASSERT_EQ(blk_pwrite(blk, 1 << 20, d.size(), d.data()), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 << 20, 65536, 0), 0);
    blk_unref(blk);

    blk = open_blk(top, true, &error_abort);
    std::vector<uint8_t> e(4096, 0x24);
    ASSERT_EQ(blk_pwrite(blk, 3 << 20, e.size(), e.data()), 0);
    BlockDriverState *topbs = blk_bs(blk);
    BlockDriverState *midbs = bdrv_backing_bs(topbs);
    BlockDriverState *basebs = bdrv_backing_bs(midbs);

    int64_t pnum = -1, map = -1;
    BlockDriverState *file = nullptr;
    // Data of the middle image lies where the map says in its file.
    int ret = bdrv_block_status(midbs, (1 << 20) + 100, 65536, &pnum, &map, &file);
    EXPECT_EQ(ret, BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED | BDRV_BLOCK_OFFSET_VALID);
    // The answer covers the longest run with the same status from the queried byte. The data ends
    // with its cluster, so 100 bytes fewer than asked for are reported.
    EXPECT_EQ(pnum, 65536 - 100);
    ASSERT_EQ(file, bdrv_file_bs(midbs));
    EXPECT_EQ(read_file(mid, map, 4), std::vector<uint8_t>(4, 0x42));
    // A zero cluster is defined by the layer and reads as zeroes.
    ret = bdrv_block_status(midbs, 2 << 20, 1 << 20, &pnum, nullptr, nullptr);
    EXPECT_EQ(ret & (BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED | BDRV_BLOCK_DATA),
              BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED);
    // 1 MiB was asked for, but the run ends after one cluster, because what follows is not
    // allocated in this layer.
    EXPECT_EQ(pnum, 65536);
    // Unallocated in a layer with a backing file: neither data nor zero,
    // except past the end of the backing file.
    ret = bdrv_block_status(midbs, 0, 1 << 20, &pnum, nullptr, nullptr);
    // The base covers the whole first MiB, so this layer can say nothing about the contents and
    // sets no flag.
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(pnum, 1 << 20);
    ret = bdrv_block_status(midbs, (2 << 20) + 65536, 65536, &pnum, nullptr, nullptr);
    // ZERO without ALLOCATED: the layer does not define the range, but the backing file is too
    // short to reach it, so it is known to read as zeros.
    EXPECT_EQ(ret, BDRV_BLOCK_ZERO);
    // At the end and for no bytes.
    EXPECT_EQ(bdrv_block_status(midbs, size, 512, &pnum, nullptr, nullptr), BDRV_BLOCK_EOF);
    EXPECT_EQ(pnum, 0);
    EXPECT_EQ(bdrv_block_status(midbs, 0, 0, &pnum, nullptr, nullptr), 0);
    // The last bytes carry the end mark.
    ret = bdrv_block_status(midbs, size - 512, 512, &pnum, nullptr, nullptr);
    EXPECT_TRUE(ret & BDRV_BLOCK_EOF);

    // Which layer defines a range: 1 the top, 2 the middle, 3 the base.
    struct {
        int64_t offset;
        // The search runs from the top down to this node, or through the whole chain if it is
        // null.
        BlockDriverState *base;
        // Tells whether base itself is searched too. The two rows for offset 0 with basebs differ
        // in this alone and give 0 and 3.
        bool include_base;
        // Position of the layer that defines the range, counted from 1 at the top, or 0 if no
        // searched layer does. The row at 1 MiB with midbs gives 0, as the data is in the middle
        // image and that one is left out.
        int depth;
    } layers[] = {
        {3 << 20, nullptr, false, 1},
        {1 << 20, nullptr, false, 2},
        {2 << 20, nullptr, false, 2},
        {0, nullptr, false, 3},
        {0, basebs, false, 0},
        {0, basebs, true, 3},
        {1 << 20, midbs, false, 0},
    };
    for (auto &l : layers) {
        EXPECT_EQ(bdrv_is_allocated_above(topbs, l.base, l.include_base, l.offset, 4096, &pnum),
                  l.depth)
            << l.offset;
        EXPECT_GT(pnum, 0);
    }
    EXPECT_EQ(bdrv_is_allocated(topbs, 3 << 20, 4096, &pnum), 1);
    // Unlike the function above, this one looks at a single layer. The data at 1 MiB belongs to
    // the middle image, so the top does not have it.
    EXPECT_EQ(bdrv_is_allocated(topbs, 1 << 20, 4096, &pnum), 0);
    // Past the short base the chain reads zeroes defined by the base.
    ret = bdrv_block_status_above(topbs, nullptr, (1 << 20) + 65536, 4096, &pnum, nullptr, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED), BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED);
    EXPECT_EQ(file, basebs);
    // Over the base's own bytes the chain reaches the raw file.
    ret = bdrv_block_status_above(topbs, nullptr, 4096, 4096, &pnum, &map, &file);
    EXPECT_TRUE(ret & BDRV_BLOCK_DATA);
    // A raw image maps guest offsets one to one onto its file, so offset 4096 of the chain is at
    // 4096 in the base file.
    EXPECT_EQ(map, 4096);
    EXPECT_EQ(file, bdrv_file_bs(basebs));
    blk_unref(blk);
}

// Checks the text printed by the map and alloc commands for an image with a single 128 KiB run of
// data at 1 MiB.
TEST_F(Qcow2Test, YavoIoMapAndAlloc)
{
    std::string img = path("map.qcow2");
    create(img, 4 << 20);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    std::vector<uint8_t> d(131072, 1);
    ASSERT_EQ(blk_pwrite(blk, 1 << 20, d.size(), d.data()), 0);
    g_autoptr(GString) out = g_string_new("");
    ASSERT_EQ(yavo_io_command(blk, "map", out), 0);
    EXPECT_STREQ(out->str,
                 "1 MiB (0x100000) bytes not allocated at offset 0 bytes (0x0)\n"
                 "128 KiB (0x20000) bytes     allocated at offset 1 MiB (0x100000)\n"
                 "2.875 MiB (0x2e0000) bytes not allocated at offset 1.125 MiB (0x120000)\n");
    // The commands append to the string, so it is emptied before the next comparison.
    g_string_truncate(out, 0);
    // The range from 960 KiB to 1216 KiB contains the whole run from 1024 KiB to 1152 KiB, which
    // gives 131072 allocated bytes out of 262144.
    ASSERT_EQ(yavo_io_command(blk, "alloc 960k 256k", out), 0);
    EXPECT_STREQ(out->str, "131072/262144 bytes allocated at offset 960 KiB\n");
    g_string_truncate(out, 0);
    // 4 MiB is exactly the end of the image. Nothing is left to count there, and the command is
    // still expected to succeed.
    ASSERT_EQ(yavo_io_command(blk, "alloc 4M", out), 0);
    EXPECT_STREQ(out->str, "0/0 bytes allocated at offset 4 MiB\n");
    blk_unref(blk);
}

}  // namespace

namespace {

// Counters of a check of the node itself: all zero on a consistent image.
int check_problems(BlockDriverState *bs)
{
    // Works on a node that is already open, so it can be used in the middle of a test, whereas
    // check() opens the file itself. The callers compare the sum with 0, so it does not matter
    // which counter was raised.
    BdrvCheckResult r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(bdrv_check(bs, &r, (BdrvCheckMode)0), 0);
    return r.corruptions + r.leaks + r.check_errors;
}

// Returns the snapshots as "id:name" strings in the order of the table. A negative result from
// bdrv_snapshot_list skips the loop and gives an empty list. The array comes back as one
// allocation, which is freed here.
std::vector<std::string> snapshot_names(BlockDriverState *bs)
{
    InternalSnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        out.push_back(std::string(list[i].id_str) + ":" + list[i].name);
    }
    g_free(list);
    return out;
}

// Fills in a request for a new snapshot. The ID stays empty, and bdrv_snapshot_create stores the
// one it chose in the same struct, where the tests read it. The date and clock values are fixed so
// that they can be compared after a reopen.
InternalSnapshotInfo snapshot_info(const char *name, uint64_t vm_state_size = 0)
{
    InternalSnapshotInfo sn;
    memset(&sn, 0, sizeof(sn));
    // g_strlcpy cuts a long name to the size of the field and terminates it.
    g_strlcpy(sn.name, name, sizeof(sn.name));
    sn.date_sec = 1700000000;
    sn.vm_clock_nsec = 12345;
    sn.icount = UINT64_MAX;
    sn.vm_state_size = vm_state_size;
    return sn;
}

// Takes two snapshots between three rounds of writes, moves back and forth between them, deletes
// them and reopens the image. The check runs after most steps, since each of them changes the
// refcounts of many shared clusters.
TEST_F(Qcow2Test, InternalSnapshotsCreateRevertDeleteAndStayConsistent)
{
    const int64_t size = 4 << 20;
    std::string img = path("snap.qcow2");
    create(img, size);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    BlockDriverState *bs = blk_bs(blk);
    std::mt19937 rng(7);
    // Three generations of contents, each written at random places.
    std::vector<std::vector<uint8_t>> gen(3, std::vector<uint8_t>(size));
    std::vector<uint8_t> cur(size, 0);
    const char *names[] = {"first", "second"};
    for (int g = 0; g < 3; g++) {
        for (int k = 0; k < 20; k++) {
            // The offset is below size - 100000 and the length at most 100000, so no write passes
            // the end.
            int64_t off = rng() % (size - 100000), len = 1 + rng() % 100000;
            // Gives the values 1 to 20, 41 to 60 and 81 to 100 in the three rounds. No two writes
            // share a value and none writes zeros, so stale data from another round cannot pass as
            // right.
            std::vector<uint8_t> d(len, (uint8_t)(g * 40 + k + 1));
            ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0);
            memcpy(&cur[off], d.data(), len);
        }
        gen[g] = cur;
        // Only the first two rounds end in a snapshot. The third stays in the active image alone
        // and is lost at the first revert.
        if (g < 2) {
            InternalSnapshotInfo sn = snapshot_info(names[g]);
            ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
            EXPECT_STREQ(sn.id_str, g == 0 ? "1" : "2");
            EXPECT_EQ(check_problems(bs), 0);
        }
    }
    EXPECT_EQ(snapshot_names(bs), (std::vector<std::string>{"1:first", "2:second"}));
    std::vector<uint8_t> got(size);

    // Revert by name, then by ID; each time the image checks clean and a
    // write afterwards does not reach the snapshot.
    struct {
        const char *id;
        int gen;
    } gotos[] = {{"first", 0}, {"2", 1}, {"1", 0}};
    for (auto &g : gotos) {
        ASSERT_EQ(bdrv_snapshot_goto(bs, g.id, &error_abort), 0) << g.id;
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == gen[g.gen]) << g.id;
        EXPECT_EQ(check_problems(bs), 0) << g.id;
        std::vector<uint8_t> d(70000, 0xEE);
        ASSERT_EQ(blk_pwrite(blk, 30000, d.size(), d.data()), 0);
        EXPECT_EQ(check_problems(bs), 0) << g.id;
    }
    // Undoes the last write of the loop, so that the active image equals gen[1]. The comparisons
    // from here to the end of the test depend on it.
    ASSERT_EQ(bdrv_snapshot_goto(bs, "second", &error_abort), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == gen[1]);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "nope", &err), -ENOENT);
    error_free(err);
    err = nullptr;
    // An ID with a name that is not its own matches nothing.
    EXPECT_EQ(bdrv_snapshot_delete(bs, "2", "first", &err), -ENOENT);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't find the snapshot");
    error_free(err);
    err = nullptr;
    // Without an ID and a name there is nothing to look for, which is an invalid call and not a
    // failed search.
    EXPECT_EQ(bdrv_snapshot_delete(bs, nullptr, nullptr, &err), -EINVAL);
    error_free(err);

    ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "first", &error_abort), 0);
    EXPECT_EQ(check_problems(bs), 0);
    EXPECT_EQ(snapshot_names(bs), (std::vector<std::string>{"2:second"}));
    InternalSnapshotInfo sn = snapshot_info("third");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    // One snapshot is left at this point, with ID 2. A number taken from the count would be 2
    // again, so the new ID must come from the highest one in use.
    EXPECT_STREQ(sn.id_str, "3");
    blk_unref(blk);

    // Everything is on disk: a new open sees the same list and contents.
    blk = open_blk(img, true, &error_abort);
    bs = blk_bs(blk);
    EXPECT_EQ(snapshot_names(bs), (std::vector<std::string>{"2:second", "3:third"}));
    // The null name means that the ID alone decides. The struct is filled from the disk, so the
    // fields compared next have been through the snapshot table.
    ASSERT_TRUE(bdrv_snapshot_find_by_id_and_name(bs, "3", nullptr, &sn, &error_abort));
    EXPECT_EQ(sn.date_sec, 1700000000u);
    EXPECT_EQ(sn.vm_clock_nsec, 12345u);
    EXPECT_EQ(sn.icount, UINT64_MAX);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == gen[1]);
    // The two deletions name the snapshot in different ways: by ID alone, then by ID and name. The
    // active image shares its clusters with them and must read the same afterwards.
    ASSERT_EQ(bdrv_snapshot_delete(bs, "2", nullptr, &error_abort), 0);
    ASSERT_EQ(bdrv_snapshot_delete(bs, "3", "third", &error_abort), 0);
    EXPECT_TRUE(snapshot_names(bs).empty());
    EXPECT_EQ(check_problems(bs), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == gen[1]);
    blk_unref(blk);
    BdrvCheckResult r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// A snapshot records the disk size and the saved machine state along with the data, and reverting
// to it brings both back after the active image has changed them.
TEST_F(Qcow2Test, SnapshotKeepsDiskSizeAndMachineState)
{
    std::string img = path("vm.qcow2");
    create(img, 1 << 20);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    YDict *f = ydict_new();
    ydict_put_str(f, "driver", "file");
    ydict_put_str(f, "filename", img.c_str());
    ydict_put(o, "file", f);
    // BDRV_O_RESIZE is added because the test changes the length of the image with blk_truncate
    // below. open_blk does not take such a flag, so the options are built here.
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, &error_abort);
    BlockDriverState *bs = blk_bs(blk);
    std::vector<uint8_t> state(300000);
    for (size_t i = 0; i < state.size(); i++) {
        state[i] = (uint8_t)(i * 13 + 5);
    }
    // The machine state has its own offsets, starting at 0, and does not show up in the guest's
    // disk: the length compared after the revert is 1 MiB, with 300000 bytes of state stored.
    ASSERT_EQ(bdrv_save_vmstate(bs, state.data(), 0, state.size()), 0);
    // The size goes into the snapshot entry. It is what tells a reader later how much state
    // belongs to the snapshot.
    InternalSnapshotInfo sn = snapshot_info("with-state", state.size());
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    EXPECT_EQ(check_problems(bs), 0);
    // The active image no longer holds the state; the snapshot does.
    std::vector<uint8_t> got(state.size());
    // After the snapshot is taken, the same state offsets of the active image read as zeros, so
    // new state does not have to overwrite shared clusters.
    ASSERT_EQ(bdrv_load_vmstate(bs, got.data(), 0, got.size()), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(state.size(), 0));

    ASSERT_EQ(blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk), 2 << 20);
    std::vector<uint8_t> d(4096, 9);
    // Writes the last 4 KiB of the enlarged disk, a range the snapshot does not have, so the
    // revert has to drop mapped clusters as well as the size.
    ASSERT_EQ(blk_pwrite(blk, (2 << 20) - 4096, d.size(), d.data()), 0);
    // Puts other state at the same offset. If it went into the clusters of the snapshot, the
    // comparison after the revert would fail.
    ASSERT_EQ(bdrv_save_vmstate(bs, d.data(), 0, d.size()), 0);

    ASSERT_EQ(bdrv_snapshot_goto(bs, "with-state", &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk), 1 << 20);
    ASSERT_EQ(bdrv_load_vmstate(bs, got.data(), 0, got.size()), 0);
    EXPECT_TRUE(got == state);
    EXPECT_EQ(check_problems(bs), 0);
    InternalSnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 1);
    EXPECT_EQ(list[0].vm_state_size, state.size());
    g_free(list);
    ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "with-state", &error_abort), 0);
    EXPECT_EQ(check_problems(bs), 0);
    blk_unref(blk);
}

// Loads a snapshot for reading without making it the active state. It requires a read-only node,
// must not change the file and ends with the node.
TEST_F(Qcow2Test, SnapshotLoadedTemporarilyOnReadOnlyNode)
{
    std::string img = path("tmp.qcow2");
    create(img, 1 << 20);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    std::vector<uint8_t> a(65536, 0xA1), b(65536, 0xB2), got(65536);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data()), 0);
    InternalSnapshotInfo sn = snapshot_info("old");
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    ASSERT_EQ(blk_pwrite(blk, 0, b.size(), b.data()), 0);
    Error *err = nullptr;
    // Refused on a writable node: writes would go through the tables of the snapshot, which the
    // node uses without having made a copy on disk.
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, "old", &err), -EINVAL);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device is not readonly");
    error_free(err);
    blk_unref(blk);

    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // Taken after the writing node is closed, so everything it had to write is included.
    std::vector<uint8_t> before = read_file(img, 0, st.st_size);
    blk = open_blk(img, false, &error_abort);
    ASSERT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(blk_bs(blk), "old", &error_abort), 0);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == a);
    blk_unref(blk);
    // Compares the file byte by byte after the node is gone, to prove that the temporary load
    // wrote nothing.
    EXPECT_TRUE(read_file(img, 0, st.st_size) == before);
    blk = open_blk(img, false, &error_abort);
    // A new open starts from the active tables again and sees the later data.
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == b);
    blk_unref(blk);
}

// Covers the functions that work on the whole set of drives at once: take, find, revert and delete
// a snapshot of the same name on two images. In these calls false with a null list stands for no
// selection, which here takes in both drives.
TEST_F(Qcow2Test, SnapshotsAcrossAllDrives)
{
    std::string one = path("one.qcow2"), two = path("two.qcow2");
    create(one, 1 << 20);
    create(two, 1 << 20);
    BlockBackend *b1 = open_blk(one, true, &error_abort);
    BlockBackend *b2 = open_blk(two, true, &error_abort);
    std::vector<uint8_t> a(4096, 1), b(4096, 2), got(4096);
    ASSERT_EQ(blk_pwrite(b1, 0, a.size(), a.data()), 0);
    ASSERT_EQ(blk_pwrite(b2, 0, a.size(), a.data()), 0);

    EXPECT_TRUE(bdrv_all_can_snapshot(false, nullptr, &error_abort));
    BlockDriverState *vmbs = bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &error_abort);
    // With no node name given, the first drive that can hold the machine state is chosen.
    EXPECT_EQ(vmbs, blk_bs(b1));
    Error *err = nullptr;
    EXPECT_EQ(bdrv_all_find_vmstate_bs("missing", false, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "vmstate block device 'missing' does not exist");
    error_free(err);

    std::vector<uint8_t> state(1000, 0x5C);
    ASSERT_EQ(bdrv_save_vmstate(vmbs, state.data(), 0, state.size()), 0);
    InternalSnapshotInfo sn = snapshot_info("machine");
    ASSERT_EQ(bdrv_all_create_snapshot(&sn, vmbs, state.size(), false, nullptr, &error_abort), 0);
    EXPECT_EQ(bdrv_all_has_snapshot("machine", false, nullptr, &error_abort), 1);
    EXPECT_EQ(bdrv_all_has_snapshot("other", false, nullptr, &error_abort), 0);
    InternalSnapshotInfo found;
    ASSERT_EQ(bdrv_snapshot_find(blk_bs(b1), &found, "machine"), 0);
    EXPECT_EQ(found.vm_state_size, state.size());
    ASSERT_EQ(bdrv_snapshot_find(blk_bs(b2), &found, "machine"), 0);
    // The state is stored on one drive only. The other gets a snapshot of the same name with size
    // 0, and that difference shows which image holds the state.
    EXPECT_EQ(found.vm_state_size, 0u);

    ASSERT_EQ(blk_pwrite(b1, 0, b.size(), b.data()), 0);
    ASSERT_EQ(blk_pwrite(b2, 0, b.size(), b.data()), 0);
    // One call must take both drives back; the loop below then finds the first contents on each of
    // them.
    ASSERT_EQ(bdrv_all_goto_snapshot("machine", false, nullptr, &error_abort), 0);
    for (BlockBackend *blk : {b1, b2}) {
        ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
        EXPECT_TRUE(got == a);
    }
    std::vector<uint8_t> sgot(state.size());
    ASSERT_EQ(bdrv_load_vmstate(vmbs, sgot.data(), 0, sgot.size()), 0);
    EXPECT_TRUE(sgot == state);
    ASSERT_EQ(bdrv_all_delete_snapshot("machine", false, nullptr, &error_abort), 0);
    EXPECT_EQ(bdrv_all_has_snapshot("machine", false, nullptr, &error_abort), 0);
    EXPECT_EQ(check_problems(blk_bs(b1)), 0);
    EXPECT_EQ(check_problems(blk_bs(b2)), 0);

    err = nullptr;
    // A list of one element on the stack, naming a node that does not exist. It is passed with
    // true, so the list is used in place of the whole set.
    strList dev = {nullptr, (char *)"nosuch"};
    EXPECT_FALSE(bdrv_all_can_snapshot(true, &dev, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No block device node 'nosuch'");
    error_free(err);
    blk_unref(b1);
    blk_unref(b2);
}

}  // namespace

namespace {

// A pass-through node whose writes and flushes start failing after a given
// number of them, and keep failing: the storage went away in the middle of
// an operation.
int fail_countdown = -1;

// Decides for one write, flush or truncate whether it fails. A negative countdown turns failures
// off. With 2, two calls succeed and bring it to 0, and the third and later ones fail, because the
// value stays at 0 until a test resets it.
bool fail_now()
{
    if (fail_countdown < 0) {
        return false;
    }
    if (fail_countdown == 0) {
        return true;
    }
    fail_countdown--;
    return false;
}

// Removes the filename key from the options, as this driver has no use for it. The node below is
// described by its own file.file options.
int failing_open(BlockDriverState *, YDict *options, int, Error **)
{
    ydict_del(options, "filename");
    return 0;
}
void failing_close(BlockDriverState *) {}
// Reads are passed on and not counted, so the position of a failure depends on the changes made to
// the storage alone.
int failing_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *qiov,
                   BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, qiov, flags);
}
// Counts each write before it is passed on. A failing one does not reach the file at all, so the
// file holds the writes up to that point and no half-finished one.
int failing_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *qiov,
                    BdrvRequestFlags flags)
{
    return fail_now() ? -EIO : bdrv_co_pwritev(bs->file, offset, bytes, qiov, flags);
}
// Flushes use the same countdown as writes, so an operation can also be stopped between two writes
// whose order a flush was meant to secure.
int failing_flush(BlockDriverState *) { return fail_now() ? -EIO : 0; }
// Changes of the file length count as well, since shrinking or growing an image depends on them.
int failing_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp)
{
    return fail_now() ? -EIO : bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
}
int64_t failing_getlength(BlockDriverState *bs) { return bdrv_co_getlength(bs->file->bs); }
int failing_reopen(BDRVReopenState *, BlockReopenQueue *, Error **) { return 0; }

const BlockNodeDriver failing_driver = {
    .format_name = "test-failing",
    .is_format = true,
    .protocol = true,  // grows with the file below it
    .bdrv_open = failing_open,
    .bdrv_close = failing_close,
    .bdrv_co_preadv = failing_preadv,
    .bdrv_co_pwritev = failing_pwritev,
    .bdrv_co_flush_to_os = failing_flush,
    .bdrv_co_truncate = failing_truncate,
    .bdrv_co_getlength = failing_getlength,
    .bdrv_reopen_prepare = failing_reopen,
};

// Runs op on the image over the failing node with the storage failing
// after n writes, for every n until op no longer meets a failure; after each
// try the image must check without corruption and show either the state
// before op or the one after it.
YDict *ydict_clone_shallow_test(const std::string &img)
{
    // Builds new options for a plain qcow2 node over a file node, with dotted keys in place of a
    // nested dictionary. The failing driver is left out, so the repair that uses them can write.
    YDict *po = ydict_new();
    ydict_put_str(po, "driver", "qcow2");
    ydict_put_str(po, "file.driver", "file");
    ydict_put_str(po, "file.filename", img.c_str());
    return po;
}

// Tries op once for each possible point of failure. In each round it restores the image, opens it
// over the failing node, runs op with n calls allowed, closes it and examines the file through a
// plain node. The state callback reads that node and says whether it shows the contents from
// before op or from after it; both count as right as long as the storage failed.
void fail_at_every_write(Qcow2Test *t, const std::string &img, const char *what,
                         const std::function<void(BlockDriverState *)> &op,
                         const std::function<void(BlockBackend *, bool *, bool *)> &state)
{
    bdrv_register(&failing_driver);
    // Holds the untouched image. Every round starts from it, so damage from one failure point does
    // not carry over to the next.
    std::string copy = img + ".orig";
    {
        std::vector<uint8_t> all;
        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        int fd = open(img.c_str(), O_RDONLY);
        all.resize(st.st_size);
        ASSERT_EQ(pread(fd, all.data(), all.size(), 0), (ssize_t)all.size());
        close(fd);
        fd = open(copy.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
        close(fd);
    }
    // There is no upper limit: the loop ends in the first round in which op leaves some of its
    // allowance unused.
    for (int n = 0;; n++) {
        // Moves the saved original over the used image. The copy is gone after that, so it is made
        // again at once for the next round.
        ASSERT_EQ(rename(copy.c_str(), img.c_str()), 0);
        {
            // Keep the original for the next round.
            std::string cmd = "cp '" + img + "' '" + copy + "'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
        // Three layers: qcow2 on the failing node on the real file. Both lower layers get the same
        // path, but only the innermost one opens it.
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "test-failing");
        ydict_put_str(o, "file.filename", img.c_str());
        ydict_put_str(o, "file.file.driver", "file");
        ydict_put_str(o, "file.file.filename", img.c_str());
        BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        // Set after the open, so that reading the header and tables, or a repair on opening, is
        // not part of the count.
        fail_countdown = n;
        op(blk_bs(blk));
        // Also true when op used exactly n calls and met no failure. That costs one more round, in
        // which the value stays above 0 and the strict checks apply.
        bool failed = fail_countdown == 0;
        // The node is closed while the failure still lasts, so metadata written back on closing is
        // lost too, as it would be if the storage had really gone. The countdown is switched off
        // after that.
        blk_unref(blk);
        fail_countdown = -1;

        Error *err = nullptr;
        YDict *po = ydict_new();
        ydict_put_str(po, "driver", "qcow2");
        ydict_put_str(po, "file.driver", "file");
        ydict_put_str(po, "file.filename", img.c_str());
        // Flags 0 open the image read-only. The check then sees what the interruption left, with
        // no repair done on opening.
        blk = blk_new_open(nullptr, po, 0, &err);
        ASSERT_NE(blk, nullptr) << what << " failing after " << n << ": " << error_get_pretty(err);
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        // The report printed by the check is captured because the counters do not tell harmful
        // corruptions from harmless ones; its text is searched below.
        testing::internal::CaptureStderr();
        ASSERT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
        std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.check_errors, 0) << what << " failing after " << n;
        // A COPIED flag on a shared cluster would let a write change the
        // other user's data: never left behind.
        EXPECT_EQ(report.find("_entry=8"), std::string::npos)
            << what << " failing after " << n << ":\n" << report;
        if (r.corruptions || r.leaks) {
            // What an interruption leaves (leaked clusters, COPIED flags
            // that only cost a copy) is repaired completely.
            blk_unref(blk);
            // Replaces the read-only node with a writable one. blk stays on the repaired image, so
            // the state callback below judges the contents after the repair.
            blk = blk_new_open(nullptr, ydict_clone_shallow_test(img), BDRV_O_RDWR, &error_abort);
            BdrvCheckResult fix;
            memset(&fix, 0, sizeof(fix));
            ASSERT_EQ(bdrv_check(blk_bs(blk), &fix, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS)), 0);
            EXPECT_EQ(fix.corruptions, 0) << what << " failing after " << n;
            EXPECT_EQ(fix.check_errors, 0) << what << " failing after " << n;
            memset(&fix, 0, sizeof(fix));
            // A second pass without repairs, since the first one reports what it did and not what
            // a new reader of the metadata would find.
            ASSERT_EQ(bdrv_check(blk_bs(blk), &fix, (BdrvCheckMode)0), 0);
            EXPECT_EQ(fix.corruptions + fix.leaks + fix.check_errors, 0) << what << " after repair " << n;
        }
        bool before = false, after = false;
        state(blk, &before, &after);
        // Either result is accepted after a failure; a mixture of the two is not.
        EXPECT_TRUE(before || after) << what << " failing after " << n << " snapshots "
                                     << snapshot_names(blk_bs(blk)).size();
        if (!failed) {
            EXPECT_TRUE(after) << what << " " << n << " snapshots "
                               << snapshot_names(blk_bs(blk)).size();
            // r comes from the check made before any repair. An operation that ran to its end must
            // not leave clusters behind for a later repair to collect.
            EXPECT_EQ(r.leaks, 0) << what;
        }
        blk_unref(blk);
        if (!failed) {
            break;
        }
    }
    // The loop ends with op completed, so img now holds its result. A caller can run the next
    // operation on it directly, as the snapshot test does with create, goto and delete.
    unlink(copy.c_str());
    (void)t;
}

// Runs create, revert and delete of a snapshot on the same image, each with the storage failing at
// every point. Each part starts from the result of the one before, so their order matters.
TEST_F(Qcow2Test, SnapshotOperationsInterruptedByFailingStorageLeaveConsistentImages)
{
    std::string img = path("fail.qcow2");
    create(img, 1 << 20);
    std::vector<uint8_t> a(300000, 0xA5), b(100000, 0x5B), got(300000);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(blk_pwrite(blk, 5000, a.size(), a.data()), 0);
    InternalSnapshotInfo sn = snapshot_info("base");
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    // Overwrites the first 100000 of the 300000 bytes after the snapshot. The active image then
    // shares some clusters with the snapshot and has copies of others, so both kinds are involved
    // in the operations below.
    ASSERT_EQ(blk_pwrite(blk, 5000, b.size(), b.data()), 0);
    blk_unref(blk);
    // The expected active contents: b in front, followed by the rest of a.
    std::vector<uint8_t> with_b = a;
    memcpy(with_b.data(), b.data(), b.size());

    // Compares from offset 5000, where both writes began. A failed read counts as different
    // contents.
    auto contents_are = [&](BlockBackend *blk, const std::vector<uint8_t> &want) {
        std::vector<uint8_t> g(want.size());
        return blk_pread(blk, 5000, g.size(), g.data()) == 0 && g == want;
    };
    auto count = [&](BlockBackend *blk) {
        InternalSnapshotInfo *list = nullptr;
        int n = bdrv_snapshot_list(blk_bs(blk), &list);
        g_free(list);
        return n;
    };

    fail_at_every_write(
        this, img, "create",
        [](BlockDriverState *bs) {
            InternalSnapshotInfo sn2 = snapshot_info("second");
            int r = bdrv_snapshot_create(bs, &sn2);
            // An error is fine once the countdown has reached 0. With any other value the storage
            // was still working, so the operation failed for a reason of its own.
            if (fail_countdown != 0 && r < 0) {
                ADD_FAILURE() << "create failed without a storage failure: " << r << " countdown " << fail_countdown;
            }
        },
        [&](BlockBackend *blk, bool *before, bool *after) {
            // Creating a snapshot must not change the active contents, so they are part of both
            // states. The two differ in whether the snapshot is listed, and the count must agree
            // with that.
            bool data = contents_are(blk, with_b);
            InternalSnapshotInfo f;
            bool has = bdrv_snapshot_find(blk_bs(blk), &f, "second") == 0;
            *before = data && !has && count(blk) == 1;
            *after = data && has && count(blk) == 2;
        });
    fail_at_every_write(
        this, img, "goto",
        [](BlockDriverState *bs) {
            Error *err = nullptr;
            // The result is ignored because a failure is expected in most rounds. The state
            // callback decides from the contents whether the revert took place.
            bdrv_snapshot_goto(bs, "base", &err);
            error_free(err);
        },
        [&](BlockBackend *blk, bool *before, bool *after) {
            *before = contents_are(blk, with_b);
            *after = contents_are(blk, a);
        });
    fail_at_every_write(
        this, img, "delete",
        [](BlockDriverState *bs) {
            Error *err = nullptr;
            int r = bdrv_snapshot_delete(bs, nullptr, "base", &err);
            if (r < 0 && fail_countdown != 0) {
                ADD_FAILURE() << "delete failed without a storage failure: " << error_get_pretty(err);
            }
            error_free(err);
        },
        [&](BlockBackend *blk, bool *before, bool *after) {
            // The revert above left the snapshot's contents.
            bool data = contents_are(blk, a);
            *before = data && count(blk) == 2;
            *after = data && count(blk) == 1;
        });
}

}  // namespace

namespace {

// Compressed writes, from packing and refusals to overwriting, discarding and writing again.
TEST_F(Qcow2Test, CompressedWritesPackAndReadBack)
{
    // 1 MiB is 16 clusters, so cluster 16 is the last one and has only 1024 bytes.
    const int64_t size = (1 << 20) + 1024;  // the last cluster is short
    std::string img = path("c.qcow2");
    create(img, size);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    // Compressible data: a repeating text; incompressible: random bytes.
    std::vector<uint8_t> text(65536 * 4), noise(65536);
    for (size_t i = 0; i < text.size(); i++) {
        // The text is 25 characters long with its final space and repeats without a break, which
        // compresses very well.
        text[i] = "orvik compressed cluster "[i % 25];
    }
    std::mt19937 rng(3);
    for (auto &b : noise) {
        b = (uint8_t)rng();
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, text.size(), text.data()), 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 5 * 65536, noise.size(), noise.data()), 0);
    std::vector<uint8_t> tail(1024, 0x7E);
    // Shorter than a cluster, but it reaches the end of the image, which makes it acceptable as a
    // compressed write.
    ASSERT_EQ(blk_pwrite_compressed(blk, 16 * 65536, tail.size(), tail.data()), 0);
    struct {
        int64_t offset;
        int expect;
    } refused[] = {
        {4096, -EINVAL},     // not at a cluster start
        {0, -EIO},           // the cluster already holds data
    };
    for (auto &r : refused) {
        EXPECT_EQ(blk_pwrite_compressed(blk, r.offset, 65536, text.data()), r.expect) << r.offset;
    }
    int64_t pnum;
    // No OFFSET_VALID flag: the compressed bytes in the file are not the guest's data, so there is
    // no offset at which a caller could read them directly.
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 0, 65536, &pnum, nullptr, nullptr),
              BDRV_BLOCK_DATA | BDRV_BLOCK_COMPRESSED | BDRV_BLOCK_ALLOCATED);
    // Random data did not shrink and was stored normally.
    EXPECT_TRUE(bdrv_block_status(blk_bs(blk), 5 * 65536, 65536, &pnum, nullptr, nullptr) &
                BDRV_BLOCK_OFFSET_VALID);
    blk_unref(blk);

    // Four compressed clusters share one host cluster.
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // Seven clusters: header, refcount table, refcount block, L1 table, L2 table, one for the
    // compressed data and one for the noise. Stored normally, the text and the tail would take
    // five clusters where the compressed data takes one.
    EXPECT_LE(st.st_size, 7 * 65536);
    blk = open_blk(img, true, &error_abort);
    std::vector<uint8_t> got(text.size());
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == text);
    got.resize(noise.size());
    ASSERT_EQ(blk_pread(blk, 5 * 65536, got.size(), got.data()), 0);
    EXPECT_TRUE(got == noise);
    got.resize(tail.size());
    ASSERT_EQ(blk_pread(blk, 16 * 65536, got.size(), got.data()), 0);
    EXPECT_TRUE(got == tail);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    // Overwriting part of a compressed cluster turns it into a normal one.
    std::vector<uint8_t> d(100, 1);
    // Changes 100 bytes in the middle of cluster 1. The rest of the cluster has to be unpacked and
    // written along with them, and the full comparison below checks that.
    ASSERT_EQ(blk_pwrite(blk, 65536 + 10, d.size(), d.data()), 0);
    memcpy(&text[65536 + 10], d.data(), d.size());
    got.resize(text.size());
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == text);
    // Dropping every compressed cluster gives the shared host cluster back.
    ASSERT_EQ(blk_pdiscard(blk, 0, 4 * 65536), 0);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    BdrvCheckResult r;
    memset(&r, 0, sizeof(r));
    ASSERT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.bfi.compressed_clusters, 1u);  // the short last one
    g_autoptr(GString) out = g_string_new("");
    // 128k is the start of cluster 2, which was just discarded. A cluster without data can take a
    // compressed write again, unlike the refused one at offset 0.
    EXPECT_EQ(yavo_io_command(blk, "write -c -P 0x33 128k 64k", out), 0) << out->str;
    blk_unref(blk);
}

}  // namespace

namespace {

// Images made with each preallocation mode must have all clusters mapped from the start and still
// read as zeros. The second half does the same for the part added by growing an image.
TEST_F(Qcow2Test, PreallocatedImagesMapEveryClusterAndReadZeros)
{
    const int64_t size = 4 << 20;
    for (const char *mode : {"metadata", "falloc", "full"}) {
        SCOPED_TRACE(mode);
        std::string img = path((std::string(mode) + ".qcow2").c_str());
        create(img, size, nullptr, nullptr, 0, mode);
        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        // Holds for metadata mode too: the clusters are assigned offsets in the file, so its
        // length covers them even if no storage stands behind them.
        EXPECT_GE(st.st_size, size);
        if (strcmp(mode, "metadata")) {
            // st_blocks counts units of 512 bytes and shows the storage really assigned, while
            // st_size would also include holes.
            EXPECT_GE((int64_t)st.st_blocks * 512, size);  // storage reserved
        }
        BlockBackend *blk = open_blk(img, true, &error_abort);
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(blk_bs(blk), 0, size, &pnum, &map, &file);
        EXPECT_TRUE(ret & BDRV_BLOCK_ALLOCATED);
        EXPECT_TRUE(ret & BDRV_BLOCK_OFFSET_VALID);
        EXPECT_EQ(pnum, size);  // one contiguous run
        std::vector<uint8_t> got(size, 1);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_EQ(got, std::vector<uint8_t>(size, 0));
        // Writes land in the clusters already there.
        std::vector<uint8_t> d(65536, 0x61);
        // Covers parts of clusters 3 and 4. Both are mapped and used once, so the write needs no
        // new cluster and the file length compared below must not change.
        ASSERT_EQ(blk_pwrite(blk, 65536 * 3 + 100, d.size(), d.data()), 0);
        EXPECT_EQ(check_problems(blk_bs(blk)), 0);
        struct stat st2;
        ASSERT_EQ(stat(img.c_str(), &st2), 0);
        EXPECT_EQ(st2.st_size, st.st_size);
        blk_unref(blk);
    }

    // Growing with preallocation maps only the new clusters.
    std::string img = path("grow.qcow2");
    create(img, 1 << 20);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", img.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, &error_abort);
    std::vector<uint8_t> d(1000, 0x33);
    // Allocates cluster 0 and nothing else of the first MiB.
    ASSERT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), 0);
    ASSERT_EQ(blk_truncate(blk, 3 << 20, false, PREALLOC_MODE_METADATA, &error_abort), 0);
    int64_t pnum;
    // From cluster 1 to the old end nothing may have been mapped. The next check finds the 2 MiB
    // added by the truncate mapped in full.
    EXPECT_EQ(bdrv_is_allocated(blk_bs(blk), 65536, (1 << 20) - 65536, &pnum), 0);
    EXPECT_EQ(bdrv_is_allocated(blk_bs(blk), 1 << 20, 2 << 20, &pnum), 1);
    std::vector<uint8_t> got(3 << 20, 1);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    std::vector<uint8_t> want(3 << 20, 0);
    memcpy(want.data(), d.data(), d.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    Error *err = nullptr;
    // Preallocation makes no sense for a smaller size, and the request is refused.
    EXPECT_EQ(blk_truncate(blk, 1 << 20, false, PREALLOC_MODE_METADATA, &err), -EINVAL);
    error_free(err);
    blk_unref(blk);
}

}  // namespace

namespace {

// Discards and zero writes on clusters shared with a snapshot must take them from the active image
// alone.
TEST_F(Qcow2Test, DiscardAndZeroWritesAfterSnapshotKeepTheSnapshot)
{
    const int64_t size = 2 << 20;
    std::string img = path("dz.qcow2");
    create(img, size);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    std::vector<uint8_t> a(size), got(size);
    for (int64_t i = 0; i < size; i++) {
        // The value changes every 4 KiB and repeats after 1 MiB, so a block read from the wrong
        // place in its MiB is noticed.
        a[i] = (uint8_t)(i / 4096 + 1);
    }
    ASSERT_EQ(blk_pwrite(blk, 0, size, a.data()), 0);
    InternalSnapshotInfo sn = snapshot_info("keep");
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    // The first MiB is discarded and the next 512 KiB are written as zeros. The last 512 KiB stay
    // shared and serve as a control.
    ASSERT_EQ(blk_pdiscard(blk, 0, 1 << 20), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1 << 20, 512 << 10, 0), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    std::vector<uint8_t> want = a;
    memset(want.data(), 0, (1 << 20) + (512 << 10));
    EXPECT_TRUE(got == want);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "keep", &error_abort), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == a);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    // After the revert the active image uses the very clusters of the snapshot. Deleting it must
    // lower their counts and not free them, so the contents are compared once more.
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), nullptr, "keep", &error_abort), 0);
    EXPECT_EQ(check_problems(blk_bs(blk)), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == a);
    blk_unref(blk);
}

}  // namespace

namespace {

// One image sits on the failing node and the other on a plain file. A flush of all nodes has to
// report the failure of the first.
TEST_F(Qcow2Test, FlushAllReportsAFailingNodeAndFlushesTheOthers)
{
    bdrv_register(&failing_driver);
    std::string a = path("fa.qcow2"), b = path("fb.qcow2");
    create(a, 1 << 20);
    create(b, 1 << 20);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "test-failing");
    ydict_put_str(o, "file.filename", a.c_str());
    ydict_put_str(o, "file.file.driver", "file");
    ydict_put_str(o, "file.file.filename", a.c_str());
    BlockBackend *fa = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    BlockBackend *fb = open_blk(b, true, &error_abort);
    std::vector<uint8_t> d(4096, 7);
    ASSERT_EQ(blk_pwrite(fa, 0, d.size(), d.data()), 0);
    ASSERT_EQ(blk_pwrite(fb, 0, d.size(), d.data()), 0);
    bdrv_drain_all();
    EXPECT_EQ(bdrv_flush_all(), 0);
    // At 0 the next write or flush through the failing node already fails. The writes and the
    // first flush above ran with the countdown switched off.
    fail_countdown = 0;
    EXPECT_EQ(bdrv_flush_all(), -EIO);
    fail_countdown = -1;
    // With the storage back the flush succeeds again, so the earlier error does not stick to the
    // node.
    EXPECT_EQ(bdrv_flush_all(), 0);
    blk_unref(fa);
    blk_unref(fb);
}

// 4 KiB clusters: one L2 table covers 2 MiB, so cutting an 8 MiB image to
// 2.5 MiB drops whole L2 tables as well as clusters of a kept one.
TEST_F(Qcow2Test, ShrinkGivesBackClustersAndKeepsTheRest)
{
    std::string img = path("shrink.qcow2");
    const int64_t MiB = 1 << 20;
    create(img, 8 * MiB, nullptr, nullptr, 4096);
    std::vector<uint8_t> a(65536, 0xA1), b(65536, 0xB2), c(65536, 0xC3), got(65536);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data()), 0);
    // 3 MiB belongs to the second L2 table, which covers 2 to 4 MiB and survives the cut with some
    // of its entries cleared. The data at 7 MiB belongs to the fourth table, which goes as a
    // whole.
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, b.size(), b.data()), 0);
    ASSERT_EQ(blk_pwrite(blk, 7 * MiB, c.size(), c.data()), 0);
    blk_unref(blk);
    struct stat before;
    ASSERT_EQ(stat(img.c_str(), &before), 0);

    blk = open_blk(img, true, &error_abort);
    Error *err = nullptr;
    // Must fail before anything is changed, so the length is compared right after it.
    EXPECT_EQ(blk_truncate(blk, 2 * MiB, false, PREALLOC_MODE_FALLOC, &err), -EINVAL);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Preallocation can't be used for shrinking an image");
    error_free(err);
    EXPECT_EQ(blk_getlength(blk), 8 * MiB);

    // 2.5 MiB is 640 clusters of 4 KiB, so the cut falls on a cluster boundary inside the second
    // L2 table.
    ASSERT_EQ(blk_truncate(blk, 5 * MiB / 2, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk), 5 * MiB / 2);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, a);
    blk_unref(blk);

    struct stat after;
    ASSERT_EQ(stat(img.c_str(), &after), 0);
    // Both sizes are taken with the image closed. The file itself must get shorter, not just the
    // guest size in the header.
    EXPECT_LT(after.st_size, before.st_size);
    BdrvCheckResult r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);

    // The size is on disk; growing again shows zeroes where the cut data was.
    blk = open_blk(img, true, &error_abort);
    EXPECT_EQ(blk_getlength(blk), 5 * MiB / 2);
    // Growing again brings the old offsets back into range. An entry left in the kept L2 table, or
    // an old table still named by the L1 table, would show the former data here.
    ASSERT_EQ(blk_truncate(blk, 8 * MiB, false, PREALLOC_MODE_OFF, &error_abort), 0);
    for (int64_t off : {3 * MiB, 7 * MiB}) {
        ASSERT_EQ(blk_pread(blk, off, got.size(), got.data()), 0);
        EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << off;
    }
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, a);
    blk_unref(blk);
    r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// A snapshot keeps the data the active image cuts off.
TEST_F(Qcow2Test, ShrinkKeepsSnapshotData)
{
    std::string img = path("shrinksn.qcow2");
    const int64_t MiB = 1 << 20;
    create(img, 8 * MiB, nullptr, nullptr, 4096);
    std::vector<uint8_t> c(65536, 0xC3), got(65536);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    // Written close to the end, far behind the later cut at 1 MiB, so after the cut the snapshot
    // is its only user.
    ASSERT_EQ(blk_pwrite(blk, 7 * MiB, c.size(), c.data()), 0);
    InternalSnapshotInfo sn = {};
    g_strlcpy(sn.name, "keep", sizeof(sn.name));
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    ASSERT_EQ(blk_truncate(blk, 1 * MiB, false, PREALLOC_MODE_OFF, &error_abort), 0);
    blk_unref(blk);
    // The cut lowers the counts of clusters the snapshot still uses. The check runs before the
    // revert, as the revert changes the counts again.
    BdrvCheckResult r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);

    blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "keep", &error_abort), 0);
    // The revert also brings back the size recorded in the snapshot.
    EXPECT_EQ(blk_getlength(blk), 8 * MiB);
    ASSERT_EQ(blk_pread(blk, 7 * MiB, got.size(), got.data()), 0);
    EXPECT_EQ(got, c);
    blk_unref(blk);
    r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Shrinks an image with the storage failing at every point, using the same driver loop as the
// snapshot operations.
TEST_F(Qcow2Test, ShrinkInterruptedByFailingStorageLeavesConsistentImages)
{
    std::string img = path("shrinkfail.qcow2");
    const int64_t MiB = 1 << 20;
    create(img, 8 * MiB, nullptr, nullptr, 4096);
    std::vector<uint8_t> a(65536, 0xA1), c(65536, 0xC3);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data()), 0);
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, c.size(), c.data()), 0);
    ASSERT_EQ(blk_pwrite(blk, 7 * MiB, c.size(), c.data()), 0);
    blk_unref(blk);
    fail_at_every_write(
        this, img, "shrink",
        [&](BlockDriverState *bs) {
            // blk_truncate needs a backend, while op is given the node. A second backend is
            // attached for the purpose; it asks for the rights to write and resize and shares
            // everything, because the first backend is still attached.
            BlockBackend *b = blk_new(BLK_PERM_RESIZE | BLK_PERM_WRITE, BLK_PERM_ALL);
            ASSERT_EQ(blk_insert_bs(b, bs, &error_abort), 0);
            Error *err = nullptr;
            // The error is dropped, as most rounds are meant to fail; the length found afterwards
            // tells how far the operation got.
            blk_truncate(b, 2 * MiB, false, PREALLOC_MODE_OFF, &err);
            error_free(err);
            blk_unref(b);
        },
        [&](BlockBackend *b, bool *before, bool *after) {
            // Data in front of the cut has to survive in every round, whatever the length is.
            std::vector<uint8_t> got(65536);
            ASSERT_EQ(blk_pread(b, 0, got.size(), got.data()), 0);
            ASSERT_EQ(got, a);
            // The guest size is either the old or the new one. A value in between would set
            // neither flag and fail in the caller.
            int64_t len = blk_getlength(b);
            *after = len == 2 * MiB;
            *before = len == 8 * MiB;
        });
}

// With 512-byte clusters one refcount block counts 256 clusters: a shrink
// that gives back the clusters at the end leaves blocks that count nothing,
// and those go too.
TEST_F(Qcow2Test, ShrinkDropsRefcountBlocksThatCountNothing)
{
    std::string img = path("shrinkrt.qcow2");
    const int64_t MiB = 1 << 20;
    create(img, 4 * MiB, nullptr, nullptr, 512);
    std::vector<uint8_t> a(4096, 0xA1), tail(MiB, 0x7e);
    BlockBackend *blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data()), 0);
    // 1 MiB is 2048 clusters of 512 bytes, and at 256 clusters to a block it takes at least 8
    // refcount blocks to count them.
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, tail.size(), tail.data()), 0);
    blk_unref(blk);
    // Counts the refcount blocks by reading the table from the file, so the image must be closed
    // when this is called.
    auto blocks_in_use = [&]() {
        // Bytes 48 to 55 of the header hold the offset of the refcount table and bytes 56 to 59
        // its length in clusters, which is why 12 bytes are enough.
        std::vector<uint8_t> h = read_file(img, 48, 12);
        uint64_t off = 0;
        for (int i = 0; i < 8; i++) {
            off = off << 8 | h[i];
        }
        uint32_t clusters = (uint32_t)h[8] << 24 | h[9] << 16 | h[10] << 8 | h[11];
        std::vector<uint8_t> t = read_file(img, off, clusters * 512);
        int n = 0;
        for (size_t i = 0; i + 8 <= t.size(); i += 8) {
            // An entry is 8 bytes long and names a block if it is not 0. As only that matters, the
            // bytes are combined without decoding the offset.
            bool set = false;
            for (int k = 0; k < 8; k++) {
                set |= t[i + k] != 0;
            }
            n += set;
        }
        return n;
    };
    int before = blocks_in_use();
    EXPECT_GE(before, 8);

    blk = open_blk(img, true, &error_abort);
    // Cuts off the 1 MiB of data at the end and leaves the 4 KiB at the start.
    ASSERT_EQ(blk_truncate(blk, 256 * 1024, false, PREALLOC_MODE_OFF, &error_abort), 0);
    std::vector<uint8_t> got(a.size());
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, a);
    blk_unref(blk);
    int after = blocks_in_use();
    EXPECT_LT(after, before);
    // At least one block must stay, because the header and the tables themselves are still
    // counted.
    EXPECT_GE(after, 1);
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // What is left is 4 KiB of data and the metadata, so the file ends up smaller than even the
    // new guest size.
    EXPECT_LT(st.st_size, 256 * 1024);
    BdrvCheckResult r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);

    // The image keeps working: it grows again and new clusters get counted.
    blk = open_blk(img, true, &error_abort);
    ASSERT_EQ(blk_truncate(blk, 4 * MiB, false, PREALLOC_MODE_OFF, &error_abort), 0);
    // Needs refcount blocks for 1 MiB of data again, so entries cleared by the shrink must be
    // usable for new blocks.
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, tail.size(), tail.data()), 0);
    blk_unref(blk);
    r = check(img, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

}  // namespace
