// Measuring new images: qcow2 from creation options and from a source
// node (its data clusters, a backing file, its persistent bitmaps), raw,
// and the refused options. Expected sizes are worked out by hand from the
// qcow2 layout: header cluster, L1 and L2 tables, refcount table and
// blocks, data.
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

namespace {

struct Opt {
    const char *key;
    const char *value;  // strings, as an option list gives them
};

// Measures a new image of FORMAT with OPTS (and source IN_BS); null with
// *msg set on failure.
BlockMeasureInfo *measure(const char *format, const std::vector<Opt> &opts,
                          BlockDriverState *in_bs, std::string *msg)
{
    YDict *d = ydict_new();
    for (const Opt &o : opts) {
        ydict_put_str(d, o.key, o.value);
    }
    const BlockNodeDriver *drv = bdrv_find_format(format);
    EXPECT_NE(drv, nullptr) << format;
    Error *err = nullptr;
    BlockMeasureInfo *info = drv ? bdrv_measure(drv, d, in_bs, &err) : nullptr;
    *msg = err ? error_get_pretty(err) : "";
    error_free(err);
    // The options measurement reads are taken out of the set.
    if (info) {
        for (const Opt &o : opts) {
            EXPECT_FALSE(ydict_haskey(d, o.key)) << o.key;
        }
    }
    ydict_unref(d);
    return info;
}

class MeasureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
    }
};

TEST_F(MeasureTest, Qcow2FromOptions)
{
    struct Case {
        std::vector<Opt> opts;
        int64_t required, fully_allocated;
    } cases[] = {
        // 16 data clusters: header, one L2 table, one L1 cluster, a
        // refcount table and one block.
        {{{"size", "1048576"}}, 327680, 1376256},
        {{{"size", "1M"}, {"compat", "0.10"}}, 327680, 1376256},
        {{{"size", "1M"}, {"preallocation", "metadata"}}, 327680, 1376256},
        {{{"size", "1M"}, {"preallocation", "falloc"}}, 1376256, 1376256},
        {{{"size", "1M"}, {"preallocation", "full"}, {"cluster_size", "65536"}}, 1376256, 1376256},
        // No data: header and the refcount structures only.
        {{{"size", "0"}}, 196608, 196608},
        // Sizes round up to whole clusters.
        {{{"size", "1"}}, 327680, 327680 + 65536},
        // 10 GiB: 20 L2 tables, 6 refcount blocks.
        {{{"size", "10G"}}, 1900544, 10737418240 + 1900544},
        // 4 KiB clusters, 64-bit refcounts: 512 refcounts per block.
        {{{"size", "1M"}, {"cluster_size", "4096"}, {"refcount_bits", "64"}}, 20480, 1048576 + 20480},
        // Extended L2 entries take 16 bytes: two L2 tables for 512 MiB.
        {{{"size", "512M"}, {"extended_l2", "on"}}, 393216, 536870912 + 393216},
        {{{"size", "512M"}}, 327680, 536870912 + 327680},
        // The backing file does not matter without a source.
        {{{"size", "1M"}, {"backing_file", "base.qcow2"}}, 327680, 1376256},
    };
    for (const Case &c : cases) {
        std::string msg;
        BlockMeasureInfo *info = measure("qcow2", c.opts, nullptr, &msg);
        ASSERT_NE(info, nullptr) << c.opts[0].value << ": " << msg;
        EXPECT_EQ(info->required, c.required) << c.opts[0].value;
        EXPECT_EQ(info->fully_allocated, c.fully_allocated) << c.opts[0].value;
        EXPECT_FALSE(info->has_bitmaps);
        yapi_free_BlockMeasureInfo(info);
    }
}

TEST_F(MeasureTest, RefusedOptions)
{
    struct Case {
        const char *format;
        std::vector<Opt> opts;
        const char *message;
    } cases[] = {
        {"qcow2", {{"size", "1M"}, {"cluster_size", "1000"}},
         "Cluster size must be a power of two between 512 and 2048k"},
        {"qcow2", {{"size", "1M"}, {"cluster_size", "4M"}},
         "Cluster size must be a power of two between 512 and 2048k"},
        {"qcow2", {{"size", "1M"}, {"compat", "2.0"}}, "Invalid compatibility level: '2.0'"},
        {"qcow2", {{"size", "1M"}, {"refcount_bits", "3"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"qcow2", {{"size", "1M"}, {"refcount_bits", "128"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {"qcow2", {{"size", "1M"}, {"compat", "0.10"}, {"refcount_bits", "8"}},
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
         "compat=1.1 or greater)"},
        {"qcow2", {{"size", "1M"}, {"extended_l2", "on"}, {"cluster_size", "4096"}},
         "Extended L2 entries are only supported with cluster sizes of at least 16384 bytes"},
        {"qcow2", {{"size", "1M"}, {"extended_l2", "on"}, {"compat", "0.10"}},
         "Extended L2 entries are only supported with compatibility level 1.1 and above (use "
         "compat=1.1 or greater)"},
        // 2^62 bytes in 512-byte clusters would need a 2^50-byte L1 table.
        {"qcow2", {{"size", "4E"}, {"cluster_size", "512"}},
         "The image size is too large (try using a larger cluster size)"},
        {"qcow2", {{"size", "1M"}, {"encrypt.format", "luks"}},
         "Encrypted images cannot be measured: this build has no cipher"},
        {"qcow2", {{"size", "lots"}},
         "Parameter 'size' expects a non-negative number below 2^64"},
        {"null-co", {{"size", "1M"}}, "Block driver 'null-co' does not support size measurement"},
    };
    for (const Case &c : cases) {
        std::string msg;
        BlockMeasureInfo *info = measure(c.format, c.opts, nullptr, &msg);
        EXPECT_EQ(info, nullptr);
        yapi_free_BlockMeasureInfo(info);
        EXPECT_EQ(msg, c.message);
    }
    // An unknown preallocation mode is refused by its enumeration.
    std::string msg;
    EXPECT_EQ(measure("qcow2", {{"size", "1M"}, {"preallocation", "some"}}, nullptr, &msg), nullptr);
    EXPECT_NE(msg.find("some"), std::string::npos) << msg;
}

TEST_F(MeasureTest, RawIsItsSize)
{
    std::string msg;
    for (auto [given, want] : std::vector<std::pair<const char *, int64_t>>{
             {"0", 0}, {"1000", 1024}, {"1M", 1048576}, {"513", 1024}}) {
        BlockMeasureInfo *info = measure("raw", {{"size", given}}, nullptr, &msg);
        ASSERT_NE(info, nullptr) << msg;
        EXPECT_EQ(info->required, want) << given;
        EXPECT_EQ(info->fully_allocated, want) << given;
        yapi_free_BlockMeasureInfo(info);
    }
}

TEST(Qcow2RefcountMetadata, CoversItself)
{
    uint64_t blocks = 0;
    // 19 clusters: one block and one table cluster.
    EXPECT_EQ(qcow2_refcount_metadata_size(19, 65536, 4, false, &blocks), 131072);
    EXPECT_EQ(blocks, 1u);
    // 32767 clusters + block + table overflow one block of 32768.
    EXPECT_EQ(qcow2_refcount_metadata_size(32767, 65536, 4, false, &blocks), 3 * 65536);
    EXPECT_EQ(blocks, 2u);
    // 1-bit refcounts in 512-byte clusters: 4096 per block, 64 blocks per
    // table cluster; 10000 clusters need 3 blocks and 1 table cluster.
    EXPECT_EQ(qcow2_refcount_metadata_size(10000, 512, 0, false, &blocks), 4 * 512);
    EXPECT_EQ(blocks, 3u);
    // Growing room: half a table cluster more, rounded up, counted as data.
    EXPECT_EQ(qcow2_refcount_metadata_size(32766, 65536, 4, true, &blocks), 3 * 65536);
    EXPECT_EQ(blocks, 2u);
}

class MeasureSourceTest : public MeasureTest {
protected:
    void SetUp() override
    {
        MeasureTest::SetUp();
        dir_ = g_dir_make_tmp("orvik-measure-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        if (blk_) {
            blk_unref(blk_);
        }
        remove_scratch_dir(dir_);
    }

    // Creates and opens a 4 MiB source image of FORMAT as node "src".
    void open_source(const char *format, const char *version = "v3")
    {
        std::string img = std::string(dir_) + "/src." + format;
        if (!strcmp(format, "qcow2")) {
            YDict *co = ydict_new();
            ydict_put_str(co, "version", version);
            create_qcow2_image(img, 4 << 20, co);
        } else {
            ASSERT_EQ(bdrv_create_file(img.c_str(), 4 << 20, &error_abort), 0);
        }
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", format);
        ydict_put_str(o, "node-name", "src");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img.c_str());
        blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    void write(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> b(bytes, 0x5a);
        ASSERT_EQ(blk_pwrite(blk_, offset, bytes, b.data()), 0);
    }

    BlockMeasureInfo *measure_source(const char *format, const std::vector<Opt> &opts)
    {
        std::string msg;
        BlockMeasureInfo *info = measure(format, opts, blk_bs(blk_), &msg);
        EXPECT_EQ(msg, "");
        return info;
    }

    char *dir_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

// 4 MiB in 64 KiB clusters: header, one L2 table, one L1 cluster, one
// refcount table cluster and one block around 64 data clusters.
constexpr int64_t kMeta4M = 5 * 65536;
constexpr int64_t kFull4M = (4 << 20) + kMeta4M;

TEST_F(MeasureSourceTest, Qcow2CountsTheSourceDataClusters)
{
    open_source("qcow2");
    BlockMeasureInfo *info = measure_source("qcow2", {});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->required, kMeta4M);  // nothing written yet
    EXPECT_EQ(info->fully_allocated, kFull4M);
    // A version 3 source stores bitmaps; it has none.
    EXPECT_TRUE(info->has_bitmaps);
    EXPECT_EQ(info->bitmaps, 0);
    yapi_free_BlockMeasureInfo(info);

    // Two data clusters (one written only in part, mid-cluster), and one
    // that reads as zeroes.
    write(0, 4096);
    write((1 << 20) + 512, 4096);
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 2 << 20, 65536, 0), 0);
    info = measure_source("qcow2", {});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->required, kMeta4M + 2 * 65536);
    EXPECT_EQ(info->fully_allocated, kFull4M);
    yapi_free_BlockMeasureInfo(info);

    // A write across a cluster boundary takes both clusters.
    write(3 * 65536 - 512, 1024);
    info = measure_source("qcow2", {{"cluster_size", "65536"}});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->required, kMeta4M + 4 * 65536);
    yapi_free_BlockMeasureInfo(info);

    // With a backing file every cluster is copied; falloc allocates all.
    for (const std::vector<Opt> &o : {std::vector<Opt>{{"backing_file", "base.qcow2"}},
                                      std::vector<Opt>{{"preallocation", "falloc"}}}) {
        info = measure_source("qcow2", o);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->required, kFull4M) << o[0].key;
        yapi_free_BlockMeasureInfo(info);
    }
    // The source's size wins over a given one.
    info = measure_source("qcow2", {{"size", "1G"}});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fully_allocated, kFull4M);
    yapi_free_BlockMeasureInfo(info);
}

TEST_F(MeasureSourceTest, Qcow2CountsPersistentBitmaps)
{
    open_source("qcow2");
    Error *err = nullptr;
    ymp_block_dirty_bitmap_add("src", "b1", true, 65536, true, true, false, false, &err);
    ASSERT_EQ(err, nullptr);
    ymp_block_dirty_bitmap_add("src", "mem", true, 65536, true, false, false, false, &err);
    ASSERT_EQ(err, nullptr);
    ymp_block_dirty_bitmap_add("src", "fine-grained", true, 512, true, true, false, false, &err);
    ASSERT_EQ(err, nullptr);
    BlockMeasureInfo *info = measure_source("qcow2", {});
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->has_bitmaps);
    // "b1": 64 bits in one data cluster, one table cluster, a 32-byte
    // entry. "fine-grained": 8192 bits in one data cluster, one table
    // cluster, a 40-byte entry. "mem" is not stored. The directory (72
    // bytes) takes one cluster.
    EXPECT_EQ(info->bitmaps, 2 * 65536 + 32 + 2 * 65536 + 40 + 65536);
    yapi_free_BlockMeasureInfo(info);

    // A version 2 target cannot hold them: no bitmap space is measured.
    info = measure_source("qcow2", {{"compat", "0.10"}});
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->has_bitmaps);
    yapi_free_BlockMeasureInfo(info);
}

TEST_F(MeasureSourceTest, SourcesThatStoreNoBitmaps)
{
    open_source("raw");
    write(65536, 4096);
    BlockMeasureInfo *info = measure_source("qcow2", {});
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->has_bitmaps);
    EXPECT_EQ(info->fully_allocated, kFull4M);
    // A raw file reports its written part as data (holes as zeroes, when the
    // file system keeps them).
    EXPECT_GE(info->required, kMeta4M + 65536);
    EXPECT_LE(info->required, kFull4M);
    yapi_free_BlockMeasureInfo(info);

    info = measure_source("raw", {});
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->required, 4 << 20);
    EXPECT_EQ(info->fully_allocated, 4 << 20);
    yapi_free_BlockMeasureInfo(info);
}

TEST_F(MeasureSourceTest, Version2SourceStoresNoBitmaps)
{
    open_source("qcow2", "v2");
    BlockMeasureInfo *info = measure_source("qcow2", {});
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->has_bitmaps);
    EXPECT_EQ(info->required, kMeta4M);
    yapi_free_BlockMeasureInfo(info);
}

}  // namespace
