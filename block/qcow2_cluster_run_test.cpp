// qcow2 writes that allocate runs of clusters: a run across L2 tables and
// refcount blocks lies at contiguous host offsets, partial first and last
// clusters are filled from what they held (backing file, compressed and
// zero clusters), and a write or flush cut short by an I/O error leaves an
// image that checks without corruption.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

class Qcow2RunTest : public ScratchImageTest {
protected:
    Qcow2RunTest() : ScratchImageTest("orvik-q2run-XXXXXX") {}

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    struct Layout {
        int64_t cluster = 65536;
        bool extl2 = false;
        int refcount_bits = 16;
    };

    void create(const std::string &file, int64_t size, const Layout &l, const std::string &backing = "")
    {
        YDict *co = ydict_new();
        ydict_put_int(co, "cluster-size", l.cluster);
        ydict_put_bool(co, "extended-l2", l.extl2);
        ydict_put_int(co, "refcount-bits", l.refcount_bits);
        if (!backing.empty()) {
            ydict_put_str(co, "backing-file", backing.c_str());
            ydict_put_str(co, "backing-fmt", "qcow2");
        }
        create_qcow2_image(file, size, co);
    }

    // The image over its file, or over blkdebug with RULES (the JSON list
    // of "inject-error") when given.
    BlockBackend *open(const std::string &file, const char *rules = nullptr)
    {
        std::string proto = R"({"driver": "file", "filename": ")" + file + "\"}";
        if (rules) {
            proto = R"({"driver": "blkdebug", "inject-error": )" + std::string(rules) +
                    R"(, "image": )" + proto + "}";
        }
        std::string json = R"({"driver": "qcow2", "file": )" + proto + "}";
        YDict *o = yobject_to_ydict(yobject_from_json(json.c_str(), &error_abort));
        return blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    BdrvCheckResult check(const std::string &file)
    {
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        BlockBackend *blk = open_image_over_file(file, false, &error_abort);
        EXPECT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
        blk_unref(blk);
        return r;
    }

    // Where guest cluster OFFSET lies in the image file (-1: nowhere).
    int64_t host_of(BlockBackend *blk, int64_t offset)
    {
        int64_t pnum = 0, map = -1;
        int ret = bdrv_block_status(blk_bs(blk), offset, 1, &pnum, &map, nullptr);
        return (ret & BDRV_BLOCK_OFFSET_VALID) ? map : -1;
    }

    static std::vector<uint8_t> pattern(size_t len, uint8_t seed)
    {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; i++) {
            v[i] = (uint8_t)(seed + i * 7 + (i >> 9));
        }
        return v;
    }

    static uint64_t be64_at(const std::string &b, size_t o)
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | (uint8_t)b[o + i];
        }
        return v;
    }
};

// One write whose clusters all need new host clusters gets them as one
// contiguous run, also where it crosses an L2 table or a refcount block
// (which is then placed outside the run). Every case reads back and checks
// clean.
TEST_F(Qcow2RunTest, RunAcrossL2TablesAndRefcountBlocksIsContiguous)
{
    const int64_t MiB = 1 << 20;
    struct {
        const char *name;
        Layout layout;
        int64_t size;
        int64_t first_write;  // a write before, so metadata exists already
        int64_t offset, bytes;
    } cases[] = {
        // One L2 table maps 512 MiB: the run crosses the first table's end.
        {"64 KiB clusters, two L2 tables", {}, 1024 * MiB, 0, 512 * MiB - 3 * 65536 - 1000,
         6 * 65536 + 3000},
        // 64 entries per L2 table and per refcount block (64-bit counts).
        {"512-byte clusters, 64-bit refcounts", {512, false, 64}, 4 * MiB, 4096, 20000, 90000},
        // 256 clusters per refcount block: the second block is made for the run.
        {"512-byte clusters, 16-bit refcounts", {512, false, 16}, 4 * MiB, 0, 700, 127000},
        {"extended L2 entries", {16384, true, 16}, 16 * MiB, 0, 3 * 16384 + 1636, 9 * 16384},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(img_.c_str());
        create(img_, c.size, c.layout);
        BlockBackend *blk = open(img_);
        int64_t cs = c.layout.cluster;
        int64_t first = c.offset & ~(cs - 1), last = (c.offset + c.bytes - 1) & ~(cs - 1);
        // What the clusters around the write read: a window of the disk.
        int64_t from = first >= cs ? first - cs : 0, to = last + 2 * cs;
        std::vector<uint8_t> model(to - from, 0);
        if (c.first_write >= 0) {
            std::vector<uint8_t> f = pattern(512, 0x31);
            ASSERT_EQ(blk_pwrite(blk, c.first_write, f.size(), f.data()), 0);
            for (int64_t i = 0; i < 512; i++) {
                if (c.first_write + i >= from && c.first_write + i < to) {
                    model[c.first_write + i - from] = f[i];
                }
            }
        }
        std::vector<uint8_t> d = pattern(c.bytes, 0x52);
        ASSERT_EQ(blk_pwrite(blk, c.offset, c.bytes, d.data()), 0);
        memcpy(model.data() + (c.offset - from), d.data(), d.size());

        int64_t h0 = host_of(blk, first);
        ASSERT_GT(h0, 0);
        for (int64_t g = first; g <= last; g += cs) {
            ASSERT_EQ(host_of(blk, g), h0 + (g - first)) << "guest " << g;
        }
        if (c.layout.cluster == 512) {
            // The run spans the areas of more than one refcount block.
            int per_block = 512 * 8 / c.layout.refcount_bits;
            int64_t hl = h0 + (last - first);
            EXPECT_NE(h0 / (512 * per_block), hl / (512 * per_block));
        }
        std::vector<uint8_t> got(model.size());
        ASSERT_EQ(blk_pread(blk, from, got.size(), got.data()), 0);
        EXPECT_TRUE(got == model);
        blk_unref(blk);

        BdrvCheckResult r = check(img_);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.leaks, 0);
        EXPECT_EQ(r.check_errors, 0);
    }
}

// A write from inside one cluster to inside another, over a backing file:
// the parts of the first and last cluster it leaves alone keep what the
// image showed there before (backing data, a compressed cluster, a zero
// cluster), with and without subclusters.
TEST_F(Qcow2RunTest, PartialEdgeClustersKeepWhatTheyHeld)
{
    struct {
        const char *name;
        bool extl2;
        bool prepare;  // first cluster compressed, last cluster zero in the top image
    } cases[] = {
        {"over backing data", false, false},
        {"over compressed and zero clusters", false, true},
        {"subclusters over backing data", true, false},
        {"subclusters over compressed and zero clusters", true, true},
    };
    const int64_t C = 65536, size = 16 * C;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = path("base.qcow2");
        unlink(base.c_str());
        unlink(img_.c_str());
        Layout l;
        l.extl2 = c.extl2;
        create(base, size, Layout{});
        std::vector<uint8_t> model = pattern(size, 0x10);
        {
            BlockBackend *b = open(base);
            ASSERT_EQ(blk_pwrite(b, 0, size, model.data()), 0);
            blk_unref(b);
        }
        create(img_, size, l, base);
        BlockBackend *blk = open(img_);
        if (c.prepare) {
            std::vector<uint8_t> z = pattern(C, 0x99);
            ASSERT_EQ(blk_pwrite_compressed(blk, 1 * C, C, z.data()), 0);
            memcpy(model.data() + C, z.data(), C);
            ASSERT_EQ(blk_pwrite_zeroes(blk, 4 * C, C, 0), 0);
            memset(model.data() + 4 * C, 0, C);
        }
        int64_t off = C + 5000, len = 3 * C + 20000;  // clusters 1 to 4
        std::vector<uint8_t> d = pattern(len, 0x77);
        ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0);
        memcpy(model.data() + off, d.data(), len);
        std::vector<uint8_t> got(size);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        for (int64_t i = 0; i < size; i++) {
            ASSERT_EQ(got[i], model[i]) << "byte " << i;
        }
        blk_unref(blk);
        BdrvCheckResult r = check(img_);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
        // Read again after the image was closed: the tables on disk say the same.
        blk = open(img_);
        ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
        EXPECT_EQ(got, model);
        blk_unref(blk);
    }
}

// A write of a run (or the flush that writes its L2 table) fails on one
// of the image file's writes. The request reports the error, the file as
// it stands right then (what a crash would leave) and the image after
// closing check without corruption (clusters counted but not yet named by
// a table are leaks, which the check may report), and the range reads
// either all old or all new data.
TEST_F(Qcow2RunTest, WriteCutShortLeavesAnImageWithoutCorruption)
{
    enum Where { DATA, REFCOUNT, L2_TABLE };
    struct {
        const char *name;
        Where where;
    } cases[] = {
        {"data write of the run", DATA},
        {"refcount update of the run", REFCOUNT},
        {"L2 table written at flush", L2_TABLE},
    };
    // 4 KiB clusters with 64-bit counts: the run's first count starts a
    // sector of its refcount block (blkdebug fails requests by the sector
    // they start in).
    const int64_t C = 4096, size = 1024 * C;
    Layout layout;
    layout.cluster = C;
    layout.refcount_bits = 64;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(img_.c_str());
        create(img_, size, layout);
        std::vector<uint8_t> old = pattern(C, 0x21);
        {
            // The L2 table and the refcount block exist before the run,
            // and the image file ends at a multiple of 64 clusters.
            BlockBackend *b = open(img_);
            ASSERT_EQ(blk_pwrite(b, 0, C, old.data()), 0);
            ASSERT_EQ(blk_flush(b), 0);
            int64_t clusters = (int64_t)read_file_bytes(img_).size() / C;
            std::vector<uint8_t> fill((64 - clusters % 64) % 64 * C, 0x33);
            if (!fill.empty()) {
                ASSERT_EQ(blk_pwrite(b, C, fill.size(), fill.data()), 0);
            }
            blk_unref(b);
        }
        std::string bytes = read_file_bytes(img_);
        int64_t file_end = (int64_t)bytes.size();
        ASSERT_EQ(file_end % (64 * C), 0);
        uint64_t l2 = be64_at(bytes, be64_at(bytes, 40)) & UINT64_C(0x00fffffffffffe00);
        uint64_t refblock = be64_at(bytes, be64_at(bytes, 48));
        ASSERT_NE(l2, 0u);
        ASSERT_NE(refblock, 0u);
        // The run (guest clusters 100 to 105) goes to the end of the file.
        int64_t off = 100 * C, len = 6 * C;
        int64_t target = c.where == DATA       ? file_end + 2 * C
                         : c.where == REFCOUNT ? refblock + (file_end / C) * 8
                                               : l2 + 100 * 8;
        std::string rules = R"([{"event": "none", "iotype": "write", "errno": 5, "once": true, "sector": )" +
                            std::to_string(target / 512) + "}]";
        BlockBackend *blk = open(img_, rules.c_str());
        std::vector<uint8_t> d = pattern(len, 0x64);
        int wret = blk_pwrite(blk, off, len, d.data());
        int fret = wret < 0 ? 0 : blk_flush(blk);
        if (c.where == L2_TABLE) {
            EXPECT_EQ(wret, 0);
            EXPECT_EQ(fret, -EIO);
        } else {
            EXPECT_EQ(wret, -EIO);
        }
        // What a crash at this point leaves on disk.
        std::string crash = path("crash.qcow2");
        ASSERT_TRUE(g_file_set_contents(crash.c_str(), read_file_bytes(img_).data(),
                                        (gssize)read_file_bytes(img_).size(), nullptr));
        BdrvCheckResult r = check(crash);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.check_errors, 0);
        blk_unref(blk);

        r = check(img_);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.check_errors, 0);
        if (c.where != L2_TABLE) {
            // A failed request leaves none of its clusters counted.
            EXPECT_EQ(r.leaks, 0);
        }
        blk = open(img_);
        std::vector<uint8_t> got(len), first(C);
        ASSERT_EQ(blk_pread(blk, off, len, got.data()), 0);
        ASSERT_EQ(blk_pread(blk, 0, C, first.data()), 0);
        EXPECT_EQ(first, old);
        if (c.where == L2_TABLE) {
            // Closing wrote the table the flush could not.
            EXPECT_EQ(got, d);
        } else {
            EXPECT_EQ(got, std::vector<uint8_t>(len, 0));
        }
        blk_unref(blk);
    }
}

}  // namespace
