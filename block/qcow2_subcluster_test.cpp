// qcow2 images with extended L2 entries: 16-byte entries whose second word
// is a bitmap of 32 subclusters (allocated bits 0-31, zero bits 32-63).
// Creation, the on-disk layout of what writes leave, reads and block status
// by subcluster type, zero writes and discards, copy-on-write cut at
// subcluster boundaries, damaged bitmaps, the check, snapshots, and random
// I/O against a byte model, with and without a backing file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/snapshot.h"
#include "block/yapi.h"
#include "yapi/yapi-types-block-core.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

uint64_t be64_of(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_BE(v);
}

constexpr uint64_t kCopied = UINT64_C(1) << 63;
constexpr uint64_t kOffsetMask = UINT64_C(0x00fffffffffffe00);
constexpr uint64_t kAllZeroes = UINT64_C(0xffffffff00000000);

class Qcow2SubclusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-subcl-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    struct CreateOpts {
        int64_t size = 16 << 20;
        int64_t cluster_size = 65536;
        bool extl2 = true;
        const char *version = "v3";
        const char *backing = nullptr;
        const char *backing_fmt = nullptr;
        const char *prealloc = nullptr;
    };

    // Creates an image as the front end does; returns the creation result
    // and its message in *msg.
    int try_create(const std::string &file, const CreateOpts &o, std::string *msg = nullptr)
    {
        Error *err = nullptr;
        EXPECT_EQ(bdrv_create_file(file.c_str(), 0, &err), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "node-name", "new-file");
        ydict_put_str(fo, "filename", file.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &err);
        EXPECT_NE(fbs, nullptr);
        if (!fbs) {
            return -EIO;
        }
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "new-file");
        ydict_put_int(co, "size", o.size);
        ydict_put_str(co, "version", o.version);
        ydict_put_int(co, "cluster-size", o.cluster_size);
        ydict_put_bool(co, "extended-l2", o.extl2);
        if (o.backing) {
            ydict_put_str(co, "backing-file", o.backing);
        }
        if (o.backing_fmt) {
            ydict_put_str(co, "backing-fmt", o.backing_fmt);
        }
        if (o.prealloc) {
            ydict_put_str(co, "preallocation", o.prealloc);
        }
        int ret = bdrv_create(co, &err);
        ydict_unref(co);
        if (msg) {
            *msg = err ? error_get_pretty(err) : "";
        }
        error_free(err);
        bdrv_unref(fbs);
        return ret;
    }
    void create(const std::string &file, const CreateOpts &o)
    {
        std::string msg;
        ASSERT_EQ(try_create(file, o, &msg), 0) << msg;
    }

    BlockBackend *open_blk(const std::string &file, bool rw, Error **errp)
    {
        YDict *o = ydict_new();
        ydict_put_bool(o, "cache.no-flush", true);
        ydict_put_str(o, "discard", "unmap");
        return open_image_over_file(file, rw, errp, "qcow2", o);
    }

    std::vector<uint8_t> read_file(const std::string &file, uint64_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(file.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }
    void put_be64(const std::string &file, uint64_t off, uint64_t v)
    {
        uint64_t be = GUINT64_TO_BE(v);
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &be, 8, (off_t)off), 8);
        close(fd);
    }
    int64_t file_size(const std::string &file)
    {
        struct stat st;
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        return st.st_size;
    }

    // Where the L2 entry of a guest offset lies in the file (0: no L2
    // table), for images with 16-byte entries.
    uint64_t l2_entry_pos(const std::string &file, uint64_t guest)
    {
        std::vector<uint8_t> h = read_file(file, 0, 112);
        int cluster_bits = (int)(be64_of(&h[16]) & 0xffffffff);
        int l2_bits = cluster_bits - 4;
        uint64_t l1_off = be64_of(&h[40]);
        uint64_t l1_index = guest >> (cluster_bits + l2_bits);
        std::vector<uint8_t> l1e = read_file(file, l1_off + l1_index * 8, 8);
        uint64_t l2 = be64_of(l1e.data()) & kOffsetMask;
        if (!l2) {
            return 0;
        }
        uint64_t idx = (guest >> cluster_bits) & ((UINT64_C(1) << l2_bits) - 1);
        return l2 + idx * 16;
    }
    // The entry and bitmap of a guest offset as stored in the file.
    void l2_entry(const std::string &file, uint64_t guest, uint64_t *entry, uint64_t *bitmap)
    {
        uint64_t pos = l2_entry_pos(file, guest);
        *entry = *bitmap = 0;
        if (pos) {
            std::vector<uint8_t> b = read_file(file, pos, 16);
            *entry = be64_of(&b[0]);
            *bitmap = be64_of(&b[8]);
        }
    }

    BdrvCheckResult check(const std::string &file, BdrvCheckMode fix)
    {
        Error *err = nullptr;
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", file.c_str());
        ydict_put(o, "file", f);
        BlockBackend *blk =
            blk_new_open(nullptr, o, (fix ? BDRV_O_RDWR : 0) | BDRV_O_CHECK, &err);
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        EXPECT_NE(blk, nullptr) << (err ? error_get_pretty(err) : "");
        error_free(err);
        if (blk) {
            EXPECT_EQ(bdrv_check(blk_bs(blk), &r, fix), 0);
            blk_unref(blk);
        }
        return r;
    }

    void make_raw(const std::string &file, int64_t size, uint8_t seed)
    {
        std::vector<uint8_t> b(size);
        for (int64_t i = 0; i < size; i++) {
            b[i] = (uint8_t)(seed + i * 7 + (i >> 9));
        }
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
        close(fd);
    }

    char *dir_ = nullptr;
};

TEST_F(Qcow2SubclusterTest, CreationWritesTheFeatureBitAndChecksClusterSizes)
{
    struct Case {
        int64_t cluster;
        const char *version;
        bool extl2;
        const char *backing;
        const char *prealloc;
        const char *msg;  // null: accepted
    } cases[] = {
        {4096, "v3", true, nullptr, nullptr,
         "Extended L2 entries are only supported with cluster sizes of at least 16384 bytes"},
        {8192, "v3", true, nullptr, nullptr,
         "Extended L2 entries are only supported with cluster sizes of at least 16384 bytes"},
        {16384, "v3", true, nullptr, nullptr, nullptr},
        {65536, "v3", true, nullptr, nullptr, nullptr},
        {2 << 20, "v3", true, nullptr, nullptr, nullptr},
        {65536, "v2", true, nullptr, nullptr,
         "Extended L2 entries are only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {65536, "v3", false, "base.raw", "metadata",
         "Backing file and preallocation can only be used at the same time if extended_l2 is on"},
        {65536, "v3", true, "base.raw", "metadata", nullptr},
        {65536, "v3", true, "base.raw", "falloc", nullptr},
    };
    make_raw(path("base.raw"), 16 << 20, 1);
    int n = 0;
    for (const Case &c : cases) {
        std::string f = path(("c" + std::to_string(n++) + ".qcow2").c_str());
        CreateOpts o;
        o.cluster_size = c.cluster;
        o.version = c.version;
        o.extl2 = c.extl2;
        o.backing = c.backing;
        o.backing_fmt = c.backing ? "raw" : nullptr;
        o.prealloc = c.prealloc;
        std::string msg;
        int ret = try_create(f, o, &msg);
        if (c.msg) {
            EXPECT_LT(ret, 0) << c.cluster;
            EXPECT_EQ(msg, c.msg);
            continue;
        }
        ASSERT_EQ(ret, 0) << c.cluster << ": " << msg;
        std::vector<uint8_t> h = read_file(f, 0, 112);
        EXPECT_EQ(be64_of(&h[72]), 0x10u);  // extended L2 entries, nothing else
        Error *err = nullptr;
        BlockBackend *blk = open_blk(f, false, &err);
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        BlockDriverInfo bdi;
        memset(&bdi, 0, sizeof(bdi));
        ASSERT_EQ(bdrv_co_get_info(blk_bs(blk), &bdi), 0);
        EXPECT_EQ(bdi.cluster_size, c.cluster);
        EXPECT_EQ(bdi.subcluster_size, c.cluster / 32);
        ImageInfo *info = bdrv_query_image_info(blk_bs(blk), true, false, &error_abort);
        ASSERT_NE(info->format_specific, nullptr);
        ImageInfoSpecificQCow2 *q = info->format_specific->u.qcow2.data;
        EXPECT_TRUE(q->has_extended_l2);
        EXPECT_TRUE(q->extended_l2);
        yapi_free_ImageInfo(info);
        if (c.backing) {
            // Preallocated clusters have no allocated subclusters: the
            // backing file shows through them.
            std::vector<uint8_t> got(65536), want(65536);
            ASSERT_EQ(blk_pread(blk, 3 << 20, got.size(), got.data()), 0);
            int fd = open(path("base.raw").c_str(), O_RDONLY);
            ASSERT_EQ(pread(fd, want.data(), want.size(), 3 << 20), (ssize_t)want.size());
            close(fd);
            EXPECT_TRUE(got == want);
            uint64_t e, bm;
            l2_entry(f, 3 << 20, &e, &bm);
            EXPECT_NE(e & kOffsetMask, 0u);
            EXPECT_EQ(bm, 0u);
        }
        blk_unref(blk);
        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    }
}

TEST_F(Qcow2SubclusterTest, SmallWriteAllocatesOnlyItsSubclusters)
{
    std::string f = path("a.qcow2");
    CreateOpts o;
    create(f, o);
    int64_t before = file_size(f);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    // 4 KiB at 8 KiB into the second cluster: subclusters 4 and 5 of 2 KiB.
    std::vector<uint8_t> d(4096, 0x5a);
    ASSERT_EQ(blk_pwrite(blk, 65536 + 8192, d.size(), d.data()), 0);
    // 1 KiB inside subcluster 9: the whole subcluster is written, its other
    // bytes read as zeroes (nothing beneath).
    std::vector<uint8_t> e(1024, 0x6b);
    ASSERT_EQ(blk_pwrite(blk, 65536 + 9 * 2048 + 512, e.size(), e.data()), 0);
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(blk_pread(blk, 65536, got.size(), got.data()), 0);
    for (size_t i = 0; i < got.size(); i++) {
        uint8_t want = (i >= 8192 && i < 12288) ? 0x5a
                       : (i >= 9 * 2048 + 512 && i < 9 * 2048 + 1536) ? 0x6b
                                                                      : 0;
        ASSERT_EQ(got[i], want) << i;
    }
    blk_unref(blk);

    uint64_t entry, bitmap;
    l2_entry(f, 65536, &entry, &bitmap);
    EXPECT_TRUE(entry & kCopied);
    uint64_t host = entry & kOffsetMask;
    EXPECT_EQ(host % 65536, 0u);
    EXPECT_GE(host, (uint64_t)before);
    EXPECT_EQ(bitmap, (UINT64_C(1) << 4) | (UINT64_C(1) << 5) | (UINT64_C(1) << 9));
    // Nothing of the new cluster past subcluster 9 was written: the file
    // ends there.
    EXPECT_EQ(file_size(f), (int64_t)host + 10 * 2048);
    // The first cluster stays unallocated: its entry and bitmap are zero.
    l2_entry(f, 0, &entry, &bitmap);
    EXPECT_EQ(entry, 0u);
    EXPECT_EQ(bitmap, 0u);

    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Plants entries by hand and reads them back through the node: every
// subcluster type, block status, and an invalid bitmap.
TEST_F(Qcow2SubclusterTest, ReadsAndBlockStatusFollowSubclusterTypes)
{
    std::string base = path("base.raw"), f = path("top.qcow2");
    make_raw(base, 16 << 20, 3);
    CreateOpts o;
    o.backing = "base.raw";
    o.backing_fmt = "raw";
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> data(65536, 0x33);
    ASSERT_EQ(blk_pwrite(blk, 0, data.size(), data.data()), 0);
    blk_unref(blk);
    uint64_t entry, bitmap;
    l2_entry(f, 0, &entry, &bitmap);
    ASSERT_EQ(bitmap, 0xffffffffu);
    uint64_t pos = l2_entry_pos(f, 0);
    // Subclusters 0-7 data, 8-15 zero, 16-31 unallocated (the backing file's).
    put_be64(f, pos + 8, (UINT64_C(0xff00) << 32) | UINT64_C(0xff));

    std::vector<uint8_t> want(65536);
    {
        int fd = open(base.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, want.data(), want.size(), 0), (ssize_t)want.size());
        close(fd);
    }
    for (int i = 0; i < 8 * 2048; i++) {
        want[i] = 0x33;
    }
    memset(&want[8 * 2048], 0, 8 * 2048);

    blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == want);
    // Unaligned reads across type changes.
    ASSERT_EQ(blk_pread(blk, 8 * 2048 - 100, 300, got.data()), 0);
    EXPECT_EQ(memcmp(got.data(), &want[8 * 2048 - 100], 300), 0);
    ASSERT_EQ(blk_pread(blk, 16 * 2048 - 7, 5000, got.data()), 0);
    EXPECT_EQ(memcmp(got.data(), &want[16 * 2048 - 7], 5000), 0);

    BlockDriverState *bs = blk_bs(blk);
    struct Status {
        int64_t offset, pnum;
        int flags;  // BDRV_BLOCK_DATA / ZERO / OFFSET_VALID of the answer
    } st[] = {
        {0, 8 * 2048, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID},
        {4096, 8 * 2048 - 4096, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID},
        {8 * 2048, 8 * 2048, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID},
        {16 * 2048, 16 * 2048, BDRV_BLOCK_OFFSET_VALID},
    };
    for (const Status &s : st) {
        int64_t pnum = -1, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(bs, s.offset, 65536 - s.offset, &pnum, &map, &file);
        ASSERT_GE(ret, 0);
        EXPECT_EQ(pnum, s.pnum) << s.offset;
        EXPECT_EQ(ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID), s.flags)
            << s.offset;
        EXPECT_EQ((uint64_t)map, (entry & kOffsetMask) + s.offset) << s.offset;
    }
    blk_unref(blk);

    // A subcluster both allocated and zero: the image is corrupt, reads
    // fail with EIO and the corrupt bit is set.
    put_be64(f, pos + 8, (UINT64_C(0x1) << 32) | UINT64_C(0x1));
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions, 1);
    blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    EXPECT_EQ(blk_pread(blk, 40000, 512, got.data()), -EIO);
    blk_unref(blk);
    std::vector<uint8_t> h = read_file(f, 72, 8);
    EXPECT_EQ(be64_of(h.data()) & 0x2, 0x2u);
}

// Zero writes and discards: whole subclusters become zero bits, whole
// clusters the all-zeroes bitmap; a partial subcluster is widened only when
// the rest of it reads as zeroes.
TEST_F(Qcow2SubclusterTest, ZeroWritesAndDiscardUseTheBitmap)
{
    std::string f = path("z.qcow2");
    CreateOpts o;
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> ones(3 * 65536, 0x11), got(3 * 65536);
    ASSERT_EQ(blk_pwrite(blk, 0, ones.size(), ones.data()), 0);
    // 4 KiB aligned to subclusters in cluster 0: two zero bits, the same
    // allocation bits cleared.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096, 4096, 0), 0);
    // A whole cluster.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 65536, 0), 0);
    // 512 bytes inside a subcluster that holds data: written as data.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 * 65536 + 512, 512, 0), 0);
    blk_unref(blk);

    uint64_t e0, b0, e1, b1, e2, b2;
    l2_entry(f, 0, &e0, &b0);
    l2_entry(f, 65536, &e1, &b1);
    l2_entry(f, 2 * 65536, &e2, &b2);
    // Subclusters 2 and 3 of 2 KiB.
    EXPECT_EQ(b0 >> 32, 0xcu);
    EXPECT_EQ((uint32_t)b0, 0xfffffff3u);
    EXPECT_TRUE(e0 & kCopied);
    // The whole cluster keeps its host cluster (no unmap asked) and reads
    // as zeroes.
    EXPECT_EQ(b1, kAllZeroes);
    EXPECT_NE(e1 & kOffsetMask, 0u);
    EXPECT_EQ(b2, 0xffffffffu);

    blk = open_blk(f, true, &err);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    for (size_t i = 0; i < got.size(); i++) {
        bool zero = (i >= 4096 && i < 8192) || (i >= 65536 && i < 131072) ||
                    (i >= 2 * 65536 + 512 && i < 2 * 65536 + 1024);
        ASSERT_EQ(got[i], zero ? 0 : 0x11) << i;
    }
    // Unmapping zero write and a discard give the host clusters back.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 65536, BDRV_REQ_MAY_UNMAP), 0);
    ASSERT_EQ(blk_pdiscard(blk, 2 * 65536, 65536), 0);
    // 512 bytes in the middle of an unallocated subcluster with nothing
    // beneath: the whole subcluster becomes a zero subcluster.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 5 * 65536 + 2048 * 3 + 1024, 512, 0), 0);
    blk_unref(blk);
    l2_entry(f, 65536, &e1, &b1);
    l2_entry(f, 2 * 65536, &e2, &b2);
    EXPECT_EQ(e1, 0u);
    EXPECT_EQ(b1, kAllZeroes);
    EXPECT_EQ(e2, 0u);
    EXPECT_EQ(b2, kAllZeroes);
    uint64_t e5, b5;
    l2_entry(f, 5 * 65536, &e5, &b5);
    EXPECT_EQ(e5, 0u);
    EXPECT_EQ(b5, UINT64_C(1) << (32 + 3));

    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Random writes, zero writes and discards at subcluster granularity against
// a byte model, with and without a backing file; then a reopen and a check.
TEST_F(Qcow2SubclusterTest, RandomIoMatchesByteModel)
{
    const int64_t size = 4 << 20;
    struct Case {
        int64_t cluster;
        bool backing;
    } cases[] = {{65536, false}, {65536, true}, {16384, true}, {16384, false}};
    int n = 0;
    for (const Case &c : cases) {
        std::string base = path("base.raw");
        std::string f = path(("r" + std::to_string(n++) + ".qcow2").c_str());
        std::vector<uint8_t> model(size, 0);
        if (c.backing) {
            make_raw(base, size - 65536, (uint8_t)n);  // shorter than the image
            int fd = open(base.c_str(), O_RDONLY);
            ASSERT_EQ(pread(fd, model.data(), size - 65536, 0), size - 65536);
            close(fd);
        }
        CreateOpts o;
        o.size = size;
        o.cluster_size = c.cluster;
        o.backing = c.backing ? "base.raw" : nullptr;
        o.backing_fmt = c.backing ? "raw" : nullptr;
        create(f, o);
        Error *err = nullptr;
        BlockBackend *blk = open_blk(f, true, &err);
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        std::mt19937_64 rng(c.cluster + c.backing);
        for (int i = 0; i < 400; i++) {
            int kind = (int)(rng() % 10);
            int64_t len = (rng() % 2) ? 512 * (1 + rng() % 64) : 1 + rng() % 70000;
            int64_t off = (rng() % 3) ? 512 * (int64_t)(rng() % (size / 512)) : rng() % size;
            len = std::min(len, size - off);
            if (len <= 0) {
                continue;
            }
            if (kind < 6) {
                std::vector<uint8_t> d(len);
                for (auto &b : d) {
                    b = (uint8_t)rng();
                }
                ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0) << i;
                memcpy(&model[off], d.data(), len);
            } else if (kind < 9) {
                int flags = (rng() % 2) ? BDRV_REQ_MAY_UNMAP : 0;
                ASSERT_EQ(blk_pwrite_zeroes(blk, off, len, flags), 0) << i;
                memset(&model[off], 0, len);
            } else {
                // Discards may leave anything readable (whole clusters
                // only read as zeroes here); the model follows the node.
                ASSERT_EQ(blk_pdiscard(blk, off, len), 0) << i;
                std::vector<uint8_t> d(len);
                ASSERT_EQ(blk_pread(blk, off, len, d.data()), 0);
                int64_t cs = c.cluster;
                int64_t a = (off + cs - 1) / cs * cs, b = (off + len) / cs * cs;
                for (int64_t k = a; k < b; k++) {
                    ASSERT_EQ(d[k - off], 0) << "discarded cluster byte " << k;
                }
                memcpy(&model[off], d.data(), len);
            }
            if (i % 50 == 0) {
                std::vector<uint8_t> got(size);
                ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
                ASSERT_TRUE(got == model) << "after step " << i;
            }
        }
        std::vector<uint8_t> got(size);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        blk_unref(blk);
        blk = open_blk(f, false, &err);
        ASSERT_NE(blk, nullptr);
        std::fill(got.begin(), got.end(), 0xAA);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        blk_unref(blk);
        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.check_errors, 0);
    }
}

TEST_F(Qcow2SubclusterTest, CheckCountsBadBitmaps)
{
    std::string f = path("bad.qcow2");
    CreateOpts o;
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> d(65536, 0x44);
    ASSERT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), 0);
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    ASSERT_EQ(r.corruptions + r.leaks + r.check_errors, 0);

    struct Plant {
        uint64_t guest;
        bool keep_entry;  // else the entry becomes 0
        uint64_t bitmap;
    } plants[] = {
        // An allocated cluster with a subcluster both allocated and zero.
        {0, true, (UINT64_C(1) << 40) | (UINT64_C(1) << 8) | 0xff},
        // An unallocated cluster with an allocation bit.
        {3 * 65536, false, UINT64_C(1) << 5},
    };
    uint64_t pos0 = l2_entry_pos(f, 0);
    for (const Plant &p : plants) {
        uint64_t pos = pos0 + (p.guest / 65536) * 16;
        if (!p.keep_entry) {
            put_be64(f, pos, 0);
        }
        put_be64(f, pos + 8, p.bitmap);
    }
    r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions, 2);
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.check_errors, 0);
    // Nothing to repair them into: they stay counted.
    r = check(f, BDRV_FIX_ERRORS);
    EXPECT_EQ(r.corruptions, 2);
    EXPECT_EQ(r.corruptions_fixed, 0);
}

// A preallocated cluster (no allocated subclusters) whose offset is not
// aligned is repaired into a plain zero cluster: everything it held reads
// as zeroes.
TEST_F(Qcow2SubclusterTest, CheckRepairsUnalignedPreallocatedCluster)
{
    std::string f = path("prealloc.qcow2");
    CreateOpts o;
    o.size = 1 << 20;
    o.prealloc = "metadata";
    create(f, o);
    uint64_t entry, bitmap;
    l2_entry(f, 65536, &entry, &bitmap);
    ASSERT_NE(entry & kOffsetMask, 0u);
    ASSERT_EQ(bitmap, 0u);
    uint64_t pos = l2_entry_pos(f, 65536);
    put_be64(f, pos, (entry + 512) | kCopied);
    put_be64(f, pos + 8, UINT64_C(0xf) << 32);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_GE(r.corruptions, 1);
    r = check(f, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
    EXPECT_GE(r.corruptions_fixed, 1);
    EXPECT_EQ(r.corruptions, 0);
    l2_entry(f, 65536, &entry, &bitmap);
    EXPECT_EQ(entry, 0u);
    EXPECT_EQ(bitmap, UINT64_C(0xf) << 32);
    r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, false, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> got(65536, 0xee);
    ASSERT_EQ(blk_pread(blk, 65536, got.size(), got.data()), 0);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    blk_unref(blk);
}

InternalSnapshotInfo snapshot_info(const char *name)
{
    InternalSnapshotInfo sn;
    memset(&sn, 0, sizeof(sn));
    g_strlcpy(sn.name, name, sizeof(sn.name));
    sn.date_sec = 1700000000;
    sn.icount = UINT64_MAX;
    return sn;
}

// Internal snapshots share L2 tables of 16-byte entries; writing into a
// shared cluster copies every subcluster the old cluster held, and
// reverting brings back the old bitmaps.
TEST_F(Qcow2SubclusterTest, SnapshotsAndCopyOnWriteOfSharedClusters)
{
    const int64_t size = 2 << 20;
    std::string base = path("base.raw"), f = path("snap.qcow2");
    make_raw(base, size, 9);
    std::vector<uint8_t> model(size);
    {
        int fd = open(base.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, model.data(), size, 0), size);
        close(fd);
    }
    CreateOpts o;
    o.size = size;
    o.backing = "base.raw";
    o.backing_fmt = "raw";
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    BlockDriverState *bs = blk_bs(blk);
    auto write = [&](int64_t off, int64_t len, uint8_t v) {
        std::vector<uint8_t> d(len, v);
        ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0);
        memset(&model[off], v, len);
    };
    // Subclusters 4-5 and 20 of cluster 1 hold data; 10 reads as zeroes.
    write(65536 + 4 * 2048, 4096, 0x01);
    write(65536 + 20 * 2048, 2048, 0x02);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536 + 10 * 2048, 2048, 0), 0);
    memset(&model[65536 + 10 * 2048], 0, 2048);
    std::vector<uint8_t> before = model;
    InternalSnapshotInfo sn = snapshot_info("one");
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);

    // A write into the shared cluster moves it: the new cluster holds
    // subclusters 4 to 20, copied through the old mapping (the zero
    // subcluster among them as written zeroes) around the write.
    write(65536 + 12 * 2048 + 100, 300, 0x03);
    uint64_t e, bm;
    l2_entry(f, 65536, &e, &bm);
    EXPECT_TRUE(e & kCopied);
    EXPECT_EQ((uint32_t)bm, 0x001ffff0u);
    EXPECT_EQ(bm >> 32, 0u);
    std::vector<uint8_t> got(size);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);

    ASSERT_EQ(bdrv_snapshot_goto(bs, "one", &error_abort), 0);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == before);
    blk_unref(blk);
    // Opened for the check, the image counts what its snapshot references.
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Compressed clusters carry an all-zero bitmap; writing part of one
// rewrites the whole cluster as data.
TEST_F(Qcow2SubclusterTest, CompressedClustersAndPartialWritesIntoThem)
{
    std::string f = path("c.qcow2");
    CreateOpts o;
    o.size = 1 << 20;
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> model(1 << 20, 0);
    for (int i = 0; i < 65536; i++) {
        model[65536 + i] = (uint8_t)(i / 100);
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 65536, 65536, &model[65536]), 0);
    ASSERT_EQ(blk_flush(blk), 0);  // L2 entries reach the file at a flush
    uint64_t e, bm;
    l2_entry(f, 65536, &e, &bm);
    EXPECT_TRUE(e & (UINT64_C(1) << 62));
    EXPECT_EQ(bm, 0u);
    // A zero write into part of it is written as data (compressed clusters
    // are not zeroed in part).
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536 + 4096, 4096, 0), 0);
    memset(&model[65536 + 4096], 0, 4096);
    std::vector<uint8_t> got(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == model);
    blk_unref(blk);
    l2_entry(f, 65536, &e, &bm);
    EXPECT_FALSE(e & (UINT64_C(1) << 62));
    EXPECT_EQ(bm, 0xffffffffu);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// An image laid out by hand as the format describes it, independent of how
// this driver writes: 16 KiB clusters of 32 subclusters of 512 bytes.
TEST_F(Qcow2SubclusterTest, HandBuiltImageReadsAsLaidOut)
{
    const uint64_t cs = 16384;
    std::vector<uint8_t> img(5 * cs + 4096, 0);
    auto put32 = [&](uint64_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) {
            img[off + i] = (uint8_t)(v >> (24 - 8 * i));
        }
    };
    auto put64 = [&](uint64_t off, uint64_t v) {
        put32(off, (uint32_t)(v >> 32));
        put32(off + 4, (uint32_t)v);
    };
    put32(0, 0x514649FB);
    put32(4, 3);
    put32(20, 14);           // cluster bits
    put64(24, 1 << 20);      // size
    put32(36, 1);            // L1 entries
    put64(40, 3 * cs);       // L1 table
    put64(48, cs);           // refcount table
    put32(56, 1);
    put64(72, 0x10);         // extended L2 entries
    put32(96, 4);
    put32(100, 112);
    put64(cs, 2 * cs);       // refcount block
    for (int c = 0; c < 6; c++) {
        img[2 * cs + 2 * c + 1] = 1;
    }
    put64(3 * cs, (4 * cs) | kCopied);
    // Cluster 0: subclusters 0-7 data, 16-23 zeroes, the rest unallocated.
    put64(4 * cs, (5 * cs) | kCopied);
    put64(4 * cs + 8, UINT64_C(0x00ff0000000000ff));
    // Cluster 1: all zeroes without a host cluster; cluster 2: some zero
    // subclusters.
    put64(4 * cs + 16 + 8, kAllZeroes);
    put64(4 * cs + 32 + 8, UINT64_C(0x0000f0f000000000));
    for (int i = 0; i < 4096; i++) {
        img[5 * cs + i] = (uint8_t)(i * 7);
    }
    std::string f = path("hand.qcow2");
    {
        int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, img.data(), img.size()), (ssize_t)img.size());
        close(fd);
    }
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, false, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> got(3 * cs, 0xee);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    for (size_t i = 0; i < got.size(); i++) {
        uint8_t want = i < 4096 ? (uint8_t)(i * 7) : 0;
        ASSERT_EQ(got[i], want) << i;
    }
    int64_t pnum = -1;
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 16 * 512, cs, &pnum, nullptr, nullptr) &
                  BDRV_BLOCK_ZERO,
              BDRV_BLOCK_ZERO);
    EXPECT_EQ(pnum, 8 * 512);
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Shrinking gives back whole clusters past the new end; growing with
// metadata preallocation links clusters without allocated subclusters, so
// the new area reads as zeroes (or from the backing file).
TEST_F(Qcow2SubclusterTest, ResizeWithPreallocationKeepsBitmaps)
{
    std::string f = path("resize.qcow2");
    CreateOpts o;
    o.size = 2 << 20;
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> d(2 << 20, 0x77), got(2 << 20);
    ASSERT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), 0);
    const int64_t cut = (1 << 20) + 2048;
    ASSERT_EQ(blk_truncate(blk, cut, false, PREALLOC_MODE_OFF, &error_abort), 0);
    ASSERT_EQ(blk_flush(blk), 0);  // L2 entries reach the file at a flush
    uint64_t e, bm;
    l2_entry(f, 1 << 20, &e, &bm);
    EXPECT_NE(e, 0u);  // the cluster holding the new end stays
    l2_entry(f, (1 << 20) + 65536, &e, &bm);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(bm, 0u);
    ASSERT_EQ(blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_METADATA, &error_abort), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    l2_entry(f, (1 << 20) + 65536, &e, &bm);
    EXPECT_NE(e & kOffsetMask, 0u);
    EXPECT_EQ(bm, 0u);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    // Growing back does not promise zeroes in the rest of the cluster that
    // held the cut (no zero write was asked for); past it, zeroes.
    const size_t kept_end = (size_t)((cut + 65535) & ~65535);
    for (size_t i = 0; i < got.size(); i++) {
        if (i < (size_t)cut) {
            ASSERT_EQ(got[i], 0x77) << i;
        } else if (i >= kept_end) {
            ASSERT_EQ(got[i], 0) << i;
        }
    }
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// With an external data file every cluster lies at its guest offset there;
// subclusters still say which parts hold data.
TEST_F(Qcow2SubclusterTest, ExternalDataFileWithSubclusters)
{
    const int64_t size = 1 << 20;
    std::string img = path("df.qcow2"), data = path("df.raw");
    ASSERT_EQ(bdrv_create_file(img.c_str(), 0, &error_abort), 0);
    ASSERT_EQ(bdrv_create_file(data.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "img-file");
    ydict_put_str(fo, "filename", img.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *d = ydict_new();
    ydict_put_str(d, "driver", "file");
    ydict_put_str(d, "node-name", "data-file");
    ydict_put_str(d, "filename", data.c_str());
    BlockDriverState *dbs = bdrv_open(nullptr, d, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", "img-file");
    ydict_put_str(co, "data-file", "data-file");
    ydict_put_int(co, "size", size);
    ydict_put_bool(co, "extended-l2", true);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_create(co, &err), 0) << error_get_pretty(err);
    ydict_unref(co);
    bdrv_unref(fbs);
    bdrv_unref(dbs);
    std::vector<uint8_t> h = read_file(img, 72, 8);
    EXPECT_EQ(be64_of(h.data()), 0x14u);

    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", img.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> model(size, 0);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200; i++) {
        int64_t off = 512 * (int64_t)(rng() % (size / 512));
        int64_t len = std::min<int64_t>(1 + rng() % 20000, size - off);
        if (rng() % 4) {
            std::vector<uint8_t> b(len);
            for (auto &x : b) {
                x = (uint8_t)(rng() | 1);
            }
            ASSERT_EQ(blk_pwrite(blk, off, len, b.data()), 0);
            memcpy(&model[off], b.data(), len);
        } else {
            ASSERT_EQ(blk_pwrite_zeroes(blk, off, len, 0), 0);
            memset(&model[off], 0, len);
        }
    }
    std::vector<uint8_t> got(size);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);
    BdrvCheckResult r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    blk_unref(blk);
    // Data the guest wrote lies at its own offset in the data file.
    std::vector<uint8_t> raw = read_file(data, 0, (size_t)std::min<int64_t>(file_size(data), size));
    for (size_t i = 0; i < raw.size(); i++) {
        if (model[i]) {
            ASSERT_EQ(raw[i], model[i]) << i;
        }
    }
}

// Subclusters below 512 bytes cannot exist: such images are refused.
TEST_F(Qcow2SubclusterTest, OpenRefusesSubclustersBelow512Bytes)
{
    struct Case {
        int cluster_bits;
        const char *msg;  // null: opens
    } cases[] = {
        {13, "Unsupported subcluster size: 256"},
        {9, "Unsupported subcluster size: 16"},
        {14, nullptr},
    };
    for (const Case &c : cases) {
        std::string f = path("small.qcow2");
        CreateOpts o;
        o.cluster_size = 16384;
        create(f, o);
        int fd = open(f.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint32_t be = GUINT32_TO_BE((uint32_t)c.cluster_bits);
        ASSERT_EQ(pwrite(fd, &be, 4, 20), 4);
        close(fd);
        Error *err = nullptr;
        BlockBackend *blk = open_blk(f, false, &err);
        if (c.msg) {
            EXPECT_EQ(blk, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(error_get_pretty(err)).find(c.msg), std::string::npos)
                << error_get_pretty(err);
            error_free(err);
        } else {
            EXPECT_NE(blk, nullptr) << (err ? error_get_pretty(err) : "");
            blk_unref(blk);
        }
        unlink(f.c_str());
    }
}

// Coroutines write pieces that share subclusters and clusters at once:
// every piece lands, and what copy-on-write fills around one never
// overwrites another.
TEST_F(Qcow2SubclusterTest, ConcurrentWritersSharingSubclusters)
{
    std::string base = path("base.raw"), f = path("conc.qcow2");
    make_raw(base, 4 << 20, 5);
    CreateOpts o;
    o.size = 4 << 20;
    o.cluster_size = 16384;
    o.backing = "base.raw";
    o.backing_fmt = "raw";
    create(f, o);
    std::vector<uint8_t> model(4 << 20);
    {
        int fd = open(base.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, model.data(), model.size(), 0), (ssize_t)model.size());
        close(fd);
    }
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    for (int round = 0; round < 2; round++) {
        std::vector<ConcurrentWrite> w(48);
        for (int i = 0; i < 48; i++) {
            w[i].blk = blk;
            w[i].offset = (int64_t)i * 700 + (i % 3) * (1 << 20) + round * 333;
            w[i].data.assign(700, (uint8_t)(i + 1 + round * 64));
        }
        ASSERT_TRUE(run_concurrent_writes(w));
        for (auto &x : w) {
            EXPECT_EQ(x.ret, 0);
            memcpy(&model[x.offset], x.data.data(), x.data.size());
        }
    }
    std::vector<uint8_t> got(model.size());
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_TRUE(got == model);
    blk_unref(blk);
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.leaks + r.corruptions + r.check_errors, 0);
}

// Amending an image with subclusters: the refcount width changes with the
// data kept; a downgrade to version 2 is refused, as version 2 has no
// extended entries.
TEST_F(Qcow2SubclusterTest, AmendKeepsSubclustersAndRefusesDowngrade)
{
    std::string f = path("amend.qcow2");
    CreateOpts o;
    o.size = 1 << 20;
    create(f, o);
    Error *err = nullptr;
    BlockBackend *blk = open_blk(f, true, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    std::vector<uint8_t> d(3000, 0x3c), got(3000);
    ASSERT_EQ(blk_pwrite(blk, 70000, d.size(), d.data()), 0);
    auto amend = [&](const char *key, const char *value) {
        YDict *opts = ydict_new();
        ydict_put_str(opts, key, value);
        Error *aerr = nullptr;
        bdrv_amend_options(blk_bs(blk), opts, nullptr, nullptr, false, &aerr);
        ydict_unref(opts);
        std::string msg = aerr ? error_get_pretty(aerr) : "";
        error_free(aerr);
        return msg;
    };
    EXPECT_EQ(amend("compat", "0.10"),
              "Cannot downgrade an image with incompatible features 0x10 set");
    EXPECT_EQ(amend("refcount_bits", "8"), "");
    ASSERT_EQ(blk_pread(blk, 70000, got.size(), got.data()), 0);
    EXPECT_TRUE(got == d);
    blk_unref(blk);
    std::vector<uint8_t> h = read_file(f, 0, 104);
    EXPECT_EQ(h[7], 3);                 // still version 3
    EXPECT_EQ(be64_of(&h[72]), 0x10u);  // still extended entries
    EXPECT_EQ(h[99], 3);                // 8-bit refcounts
    BdrvCheckResult r = check(f, (BdrvCheckMode)0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Copy-on-read copies whole subclusters, not whole clusters.
TEST_F(Qcow2SubclusterTest, CopyOnReadCopiesSubclusters)
{
    std::string base = path("base.raw"), f = path("cor.qcow2");
    make_raw(base, 1 << 20, 4);
    CreateOpts o;
    o.size = 1 << 20;
    o.backing = "base.raw";
    o.backing_fmt = "raw";
    create(f, o);
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "qcow2");
    ydict_put_str(opts, "file.driver", "file");
    ydict_put_str(opts, "file.filename", f.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, opts, BDRV_O_RDWR | BDRV_O_COPY_ON_READ, &error_abort);
    std::vector<uint8_t> got(3000), want(3000);
    ASSERT_EQ(bdrv_pread(bs, 65536 + 5000, 3000, got.data()), 0);
    int fd = open(base.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, want.data(), want.size(), 65536 + 5000), (ssize_t)want.size());
    close(fd);
    EXPECT_TRUE(got == want);
    bdrv_unref(bs);
    // [5000, 8000) of the cluster lies in subclusters 2 and 3 of 2 KiB.
    uint64_t e, bm;
    l2_entry(f, 65536, &e, &bm);
    EXPECT_NE(e & kOffsetMask, 0u);
    EXPECT_EQ(bm, UINT64_C(0xc));
}

// Random writes and zero writes around internal snapshots: clusters shared
// with a snapshot are copied (every subcluster they held) before they
// change, and reverting brings back exactly what the snapshot saw.
TEST_F(Qcow2SubclusterTest, RandomIoAcrossSnapshotsMatchesByteModel)
{
    const int64_t size = 2 << 20;
    for (bool backing : {false, true}) {
        std::string base = path("base.raw");
        std::string f = path(backing ? "sb.qcow2" : "s.qcow2");
        std::vector<uint8_t> model(size, 0);
        if (backing) {
            make_raw(base, size, 21);
            int fd = open(base.c_str(), O_RDONLY);
            ASSERT_EQ(pread(fd, model.data(), size, 0), size);
            close(fd);
        }
        CreateOpts o;
        o.size = size;
        o.cluster_size = 32768;
        o.backing = backing ? "base.raw" : nullptr;
        o.backing_fmt = backing ? "raw" : nullptr;
        create(f, o);
        Error *err = nullptr;
        BlockBackend *blk = open_blk(f, true, &err);
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        std::mt19937_64 rng(backing ? 77 : 78);
        std::vector<std::vector<uint8_t>> saved;
        for (int i = 0; i < 300; i++) {
            if (i % 100 == 50) {
                InternalSnapshotInfo sn = snapshot_info(("s" + std::to_string(i)).c_str());
                ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
                saved.push_back(model);
            }
            int64_t off = 512 * (int64_t)(rng() % (size / 512));
            int64_t len = std::min<int64_t>(512 * (1 + rng() % 40), size - off);
            if (rng() % 4) {
                std::vector<uint8_t> d(len);
                for (auto &b : d) {
                    b = (uint8_t)rng();
                }
                ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0) << i;
                memcpy(&model[off], d.data(), len);
            } else {
                ASSERT_EQ(blk_pwrite_zeroes(blk, off, len, (rng() % 2) ? BDRV_REQ_MAY_UNMAP : 0), 0)
                    << i;
                memset(&model[off], 0, len);
            }
        }
        std::vector<uint8_t> got(size);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        for (size_t k = saved.size(); k-- > 0;) {
            std::string name = "s" + std::to_string(50 + 100 * (int)k);
            ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), name.c_str(), &error_abort), 0);
            ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
            EXPECT_TRUE(got == saved[k]) << name;
        }
        // Writing over the reverted image changes clusters the snapshots
        // still share.
        model = saved[0];
        for (int i = 0; i < 100; i++) {
            int64_t off = 512 * (int64_t)(rng() % (size / 512));
            int64_t len = std::min<int64_t>(512 * (1 + rng() % 40), size - off);
            std::vector<uint8_t> d(len);
            for (auto &b : d) {
                b = (uint8_t)rng();
            }
            ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0) << i;
            memcpy(&model[off], d.data(), len);
        }
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == model);
        ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "s150", &error_abort), 0);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_TRUE(got == saved[1]);
        blk_unref(blk);
        BdrvCheckResult r = check(f, (BdrvCheckMode)0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    }
}

}  // namespace
