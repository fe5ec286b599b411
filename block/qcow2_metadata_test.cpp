// qcow2 metadata bookkeeping while a node is open: the overlap check
// knows the refcount blocks created since the open; a write with forced
// unit access carries the table entries of its new clusters to the disk;
// the L2 cache holds slices of tables of "l2-cache-entry-size" bytes;
// runs of clusters longer than one refcount block covers are allocated.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/qcow2.h"
#include "block/yavo-io.h"

namespace {

class Qcow2MetadataTest : public ScratchImageTest {
protected:
    Qcow2MetadataTest() : ScratchImageTest("orvik-q2meta-XXXXXX") {}

    BlockBackend *open(Error **errp, const char *entry_size = nullptr,
                       const char *l2_cache_size = nullptr)
    {
        YDict *o = ydict_new();
        if (entry_size) {
            ydict_put_str(o, "l2-cache-entry-size", entry_size);
        }
        if (l2_cache_size) {
            ydict_put_str(o, "l2-cache-size", l2_cache_size);
        }
        return open_image_over_file(img_, true, errp, "qcow2", o);
    }
    uint64_t be64_at(const std::string &b, size_t o)
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | (uint8_t)b[o + i];
        }
        return v;
    }
    void put_be64(size_t off, uint64_t v)
    {
        uint64_t be = GUINT64_TO_BE(v);
        int fd = ::open(img_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &be, 8, off), 8);
        close(fd);
    }
};

TEST_F(Qcow2MetadataTest, WritesOverRefcountBlocksMadeWhileOpenAreRefused)
{
    const int64_t C = 512;
    YDict *co = ydict_new();
    ydict_put_int(co, "cluster-size", C);
    create_qcow2_image(img_, 8 << 20, co);
    std::vector<uint8_t> d(C, 0x11);
    blk_ = open(&error_abort);
    ASSERT_EQ(blk_pwrite(blk_, 0, C, d.data()), 0);  // the first L2 table
    blk_unref(blk_);

    blk_ = open(&error_abort);
    // Far from guest cluster 0: new refcount blocks (256 clusters each).
    std::vector<uint8_t> big(1 << 20, 0x22);
    ASSERT_EQ(blk_pwrite(blk_, 4 << 20, big.size(), big.data()), 0);
    std::string b = read_file_bytes(img_);
    uint64_t reft = be64_at(b, 48);
    uint64_t last = 0;
    for (int i = 0; i < C / 8; i++) {
        uint64_t e = be64_at(b, reft + i * 8);
        if (e) {
            last = e;
        }
    }
    ASSERT_GT(last, (uint64_t)(256 * C));  // made by this session
    // Guest cluster 0 now claims that block as its data.
    uint64_t l2 = be64_at(b, be64_at(b, 40)) & UINT64_C(0x00fffffffffffe00);
    put_be64(l2, last | (UINT64_C(1) << 63));
    EXPECT_EQ(blk_pwrite(blk_, 0, C, d.data()), -EIO);
    blk_unref(blk_);
    blk_ = nullptr;
    b = read_file_bytes(img_);
    EXPECT_EQ(be64_at(b, 72) & 2, 2u);  // marked corrupt
}

TEST_F(Qcow2MetadataTest, ForcedUnitAccessWritesCarryTheirNewEntries)
{
    create_qcow2_image(img_, 8 << 20);
    blk_ = open(&error_abort);
    for (const char *cmd : {"write -P 0x5a 65536 4096", "write -f -P 0x5b 196608 4096"}) {
        GString *out = g_string_new(nullptr);
        EXPECT_EQ(yavo_io_command(blk_, cmd, out), 0) << out->str;
        g_string_free(out, true);
    }
    // What the file holds now, as a crash would leave it.
    std::string b = read_file_bytes(img_);
    uint64_t l2 = be64_at(b, be64_at(b, 40)) & UINT64_C(0x00fffffffffffe00);
    ASSERT_NE(l2, 0u);
    uint64_t e = be64_at(b, l2 + 3 * 8);
    EXPECT_NE(e & UINT64_C(0x00fffffffffffe00), 0u);
    EXPECT_EQ((uint8_t)b[(e & UINT64_C(0x00fffffffffffe00))], 0x5b);
}

// A lookup loads only the slice that holds the entry.
TEST_F(Qcow2MetadataTest, TheMappingReadsOnlyTheSliceItNeeds)
{
    const int64_t C = 65536;
    create_qcow2_image(img_, INT64_C(1) << 30);
    std::vector<uint8_t> d(4096, 0x33);
    blk_ = open(&error_abort);
    ASSERT_EQ(blk_pwrite(blk_, 1000 * C, d.size(), d.data()), 0);
    blk_unref(blk_);
    struct {
        const char *entry_size;
        int64_t slice_bytes;
    } cases[] = {{"512", 512}, {"4096", 4096}, {nullptr, 65536}};
    for (auto &c : cases) {
        blk_ = open(&error_abort, c.entry_size);
        Qcow2State *s = (Qcow2State *)blk_bs(blk_)->opaque;
        ASSERT_EQ(s->l2_cache.table_size, c.slice_bytes);
        std::vector<uint8_t> got(4096);
        ASSERT_EQ(blk_pread(blk_, 1000 * C, got.size(), got.data()), 0);
        EXPECT_EQ(got, d);
        uint64_t l2 = s->l1_table[0] & UINT64_C(0x00fffffffffffe00);
        uint64_t want = l2 + (1000 * 8 / c.slice_bytes) * c.slice_bytes;
        int held = 0;
        for (int i = 0; i < s->l2_cache.size; i++) {
            if (s->l2_cache.offsets[i]) {
                EXPECT_EQ(s->l2_cache.offsets[i], want) << c.slice_bytes;
                held++;
            }
        }
        EXPECT_EQ(held, 1) << c.slice_bytes;
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

// Writes through caches of few slices (dirty slices leave the cache all
// the time) read back with other slice sizes, and the image stays sound.
TEST_F(Qcow2MetadataTest, WritesThroughSmallSlicedCachesReadBack)
{
    const int64_t C = 65536;
    struct {
        const char *entry_size;
        const char *cache_size;
    } cases[] = {{"512", "1024"}, {"4096", "8192"}, {"65536", "131072"}, {nullptr, nullptr}};
    std::vector<int64_t> clusters = {0, 63, 64, 511, 512, 513, 1000, 4095, 4096, 8191, 8192, 12000};
    for (auto &c : cases) {
        SCOPED_TRACE(c.entry_size ? c.entry_size : "default");
        create_qcow2_image(img_, INT64_C(1) << 30);
        blk_ = open(&error_abort, c.entry_size, c.cache_size);
        for (size_t k = 0; k < clusters.size(); k++) {
            std::vector<uint8_t> d(512, (uint8_t)(k + 1));
            ASSERT_EQ(blk_pwrite(blk_, clusters[k] * C + 512, d.size(), d.data()), 0);
        }
        // Again, in place, in reverse order.
        for (size_t k = clusters.size(); k-- > 0;) {
            std::vector<uint8_t> d(512, (uint8_t)(k + 0x81));
            ASSERT_EQ(blk_pwrite(blk_, clusters[k] * C + 1024, d.size(), d.data()), 0);
        }
        blk_unref(blk_);
        for (const char *reopen_size : {"512", "65536"}) {
            blk_ = open(&error_abort, reopen_size);
            for (size_t k = 0; k < clusters.size(); k++) {
                std::vector<uint8_t> got(1536);
                ASSERT_EQ(blk_pread(blk_, clusters[k] * C, got.size(), got.data()), 0);
                for (int i = 0; i < 1536; i++) {
                    uint8_t want = i < 512 ? 0 : i < 1024 ? (uint8_t)(k + 1) : (uint8_t)(k + 0x81);
                    ASSERT_EQ(got[i], want) << clusters[k] << " " << i;
                }
            }
            BdrvCheckResult r;
            memset(&r, 0, sizeof(r));
            ASSERT_EQ(bdrv_check(blk_bs(blk_), &r, (BdrvCheckMode)0), 0);
            EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
            blk_unref(blk_);
        }
        blk_ = nullptr;
        unlink(img_.c_str());
    }
}

// Small clusters and wide counts: one refcount block covers few clusters,
// fewer than the L1 table of the image takes.
TEST_F(Qcow2MetadataTest, RunsLongerThanARefcountBlockCoversAreAllocated)
{
    struct {
        int64_t cluster_size;
        int refcount_bits;
        int64_t size;
    } cases[] = {{512, 16, INT64_C(1) << 30}, {512, 64, 256 << 20}, {1024, 64, 512 << 20}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.cluster_size * 1000 + c.refcount_bits);
        YDict *co = ydict_new();
        ydict_put_int(co, "cluster-size", c.cluster_size);
        ydict_put_int(co, "refcount-bits", c.refcount_bits);
        create_qcow2_image(img_, c.size, co);
        if (HasFatalFailure()) {
            return;
        }
        blk_ = open(&error_abort);
        std::vector<uint8_t> d(4096, 0x44), got(4096);
        ASSERT_EQ(blk_pwrite(blk_, c.size - 8192, d.size(), d.data()), 0);
        ASSERT_EQ(blk_pread(blk_, c.size - 8192, got.size(), got.data()), 0);
        EXPECT_EQ(got, d);
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        ASSERT_EQ(bdrv_check(blk_bs(blk_), &r, (BdrvCheckMode)0), 0);
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
        blk_unref(blk_);
        blk_ = nullptr;
        unlink(img_.c_str());
    }
}

}  // namespace
