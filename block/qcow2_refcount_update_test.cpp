// A refcount update over a range that fails part-way (a count that would
// fall below zero or pass the largest count) changes no count of the range,
// the failing one included, even when the range crosses refcount blocks.
#include <stdint.h>

#include <gtest/gtest.h>

#include <vector>

#include "block/block_test_helpers.h"
#include "block/qcow2.h"

namespace {

class Qcow2RefcountUpdateTest : public ScratchImageTest {
protected:
    Qcow2RefcountUpdateTest() : ScratchImageTest("orvik-q2rc-XXXXXX") {}

    int update(int64_t first, int64_t n, int64_t addend)
    {
        BlockDriverState *bs = blk_bs(blk_);
        return (int)run_co([&] { return qcow2_update_refcount(bs, first * C, n * C, addend); }, true);
    }
    std::vector<uint64_t> counts(int64_t first, int64_t n)
    {
        BlockDriverState *bs = blk_bs(blk_);
        std::vector<uint64_t> v((size_t)n);
        for (int64_t i = 0; i < n; i++) {
            EXPECT_EQ(run_co([&] { return qcow2_get_refcount(bs, first + i, &v[(size_t)i]); }, true), 0);
        }
        return v;
    }

    static constexpr int64_t C = 512;
};

// 64-bit counts in 512-byte clusters: one refcount block covers 64 clusters,
// so clusters 60..67 lie in two blocks. Cluster 66 is made to fail.
TEST_F(Qcow2RefcountUpdateTest, FailedRangeLeavesEveryCountAsItWas)
{
    struct Case {
        const char *what;
        std::vector<int64_t> preset;  // addends applied to cluster 66 first
        int64_t addend;
    };
    const Case cases[] = {
        {"below zero", {-1}, -1},
        {"past the largest count", {INT64_MAX, 1}, INT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        YDict *co = ydict_new();
        ydict_put_int(co, "cluster-size", C);
        ydict_put_int(co, "refcount-bits", 64);
        create_qcow2_image(img_, 1 << 20, co);
        blk_ = open_image_over_file(img_, true, &error_abort);
        std::vector<uint8_t> d(128 * C, 0x5a);
        ASSERT_EQ(blk_pwrite(blk_, 0, d.size(), d.data()), 0);
        ASSERT_EQ(counts(60, 8), std::vector<uint64_t>(8, 1));

        for (int64_t a : c.preset) {
            ASSERT_EQ(update(66, 1, a), 0);
        }
        std::vector<uint64_t> before = counts(60, 8);
        EXPECT_EQ(update(60, 8, c.addend), -EINVAL);
        EXPECT_EQ(counts(60, 8), before);

        // What is on disk agrees once the image is opened again.
        blk_unref(blk_);
        blk_ = open_image_over_file(img_, true, &error_abort);
        EXPECT_EQ(counts(60, 8), before);
        blk_unref(blk_);
        blk_ = nullptr;
        unlink(img_.c_str());
    }
}

}  // namespace
