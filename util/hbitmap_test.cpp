// Hierarchical bitmaps, checked against a plain bit-per-group model.
#include "util/hbitmap.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include <glib.h>

namespace {

// Model: one bool per group of 2^g items.
struct Model {
    int64_t items;
    int g;
    std::vector<bool> bits;
    // The group count is rounded up so that a short last group still gets a bool: 12 items at
    // granularity 3 give (12 + 7) >> 3 = 2 groups.
    Model(int64_t n, int gran) : items(n), g(gran), bits((size_t)((n + (1LL << gran) - 1) >> gran)) {}
    void set(int64_t start, int64_t count)
    {
        // Without this return, a zero count could still mark a group: start 9 at granularity 3
        // gives first index 1 and last index (9 - 1) >> 3 = 1.
        if (!count) {
            return;
        }
        for (int64_t b = start >> g; b <= (start + count - 1) >> g; b++) {
            bits[b] = true;
        }
    }
    void reset(int64_t start, int64_t count)
    {
        if (!count) {
            return;
        }
        // Every group the range touches is cleared, even one it covers only partly. hbitmap_reset
        // insists on whole groups instead, so callers have to align the range before using both.
        for (int64_t b = start >> g; b <= (start + count - 1) >> g; b++) {
            bits[b] = false;
        }
    }
    bool get(int64_t item) const { return bits[item >> g]; }
    uint64_t count() const
    {
        uint64_t c = 0;
        for (bool b : bits) {
            c += b;
        }
        // The result is in items and counts whole groups, so it can exceed the item total: 3001
        // items at granularity 1, all set, count as 1501 << 1 = 3002.
        return c << g;
    }
    int64_t next_dirty(int64_t start, int64_t count) const
    {
        // The end is clipped to the item count, so a query may run past it. The scan goes item by
        // item rather than group by group, because a start inside a set group must be returned as
        // it is, not rounded down.
        int64_t end = std::min(items, start + count);
        for (int64_t i = start; i < end; i++) {
            if (get(i)) {
                return i;
            }
        }
        return -1;
    }
    int64_t next_zero(int64_t start, int64_t count) const
    {
        int64_t end = std::min(items, start + count);
        for (int64_t i = start; i < end; i++) {
            if (!get(i)) {
                return i;
            }
        }
        return -1;
    }
};

// The ASSERT macros need a void function and only return from this helper. A caller that must stop
// on a mismatch has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the random test does.
void expect_matches(const HBitmap *hb, const Model &m)
{
    ASSERT_EQ(hbitmap_count(hb), m.count());
    // Iteration returns each set group once, ascending.
    std::vector<int64_t> got, want;
    if (m.items > 0) {
        HBitmapIter hbi;
        hbitmap_iter_init(&hbi, hb, 0);
        int64_t item;
        while ((item = hbitmap_iter_next(&hbi)) >= 0) {
            got.push_back(item);
        }
    }
    for (size_t b = 0; b < m.bits.size(); b++) {
        if (m.bits[b]) {
            // The iterator reports a group by its first item, so group 3 at granularity 2 is
            // expected as 12.
            want.push_back((int64_t)b << m.g);
        }
    }
    ASSERT_EQ(got, want);
}

TEST(HBitmapTest, EmptyBitmap)
{
    HBitmap *hb = hbitmap_alloc(0, 0);
    for (int i = 0; i < HBITMAP_LEVELS; i++) {
        EXPECT_EQ(hb->sizes[i], 1u);
    }
    EXPECT_EQ(hbitmap_count(hb), 0u);
    EXPECT_TRUE(hbitmap_empty(hb));
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 10), -1);
    // With no items there is nothing clear to find either, so the search for a zero fails just
    // like the search for a set bit.
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 10), -1);
    hbitmap_free(hb);
}

TEST(HBitmapTest, GranularityGroups)
{
    HBitmap *hb = hbitmap_alloc(1000, 3);
    // Item 9 lies in group 1, so setting it marks all of items 8 to 15.
    hbitmap_set(hb, 9, 1);
    EXPECT_EQ(hbitmap_count(hb), 8u);
    EXPECT_TRUE(hbitmap_get(hb, 12));
    EXPECT_TRUE(hbitmap_get(hb, 8));
    EXPECT_FALSE(hbitmap_get(hb, 16));
    EXPECT_EQ(hbitmap_next_dirty(hb, 10, 100), 10);
    EXPECT_EQ(hbitmap_next_dirty(hb, 0, 100), 8);
    EXPECT_EQ(hbitmap_next_zero(hb, 8, 100), 16);
    EXPECT_EQ(hbitmap_next_zero(hb, 3, 100), 3);  // inside a clear group
    EXPECT_EQ(hbitmap_next_dirty(hb, 16, 100), -1);

    int64_t pnum;
    EXPECT_FALSE(hbitmap_status(hb, 0, 100, &pnum));
    EXPECT_EQ(pnum, 8);
    EXPECT_TRUE(hbitmap_status(hb, 8, 100, &pnum));
    // Here the limit of 100 does not matter: the set run ends at item 16, where the state changes.
    EXPECT_EQ(pnum, 8);

    hbitmap_reset(hb, 8, 8);
    EXPECT_TRUE(hbitmap_empty(hb));
    hbitmap_free(hb);
}

TEST(HBitmapTest, ResetAlignmentRules)
{
    HBitmap *hb = hbitmap_alloc(12, 3);
    hbitmap_set(hb, 0, 12);
    hbitmap_reset(hb, 8, 4);  // allowed: reaches the item count
    EXPECT_EQ(hbitmap_count(hb), 8u);
    // The threadsafe style runs the death test in a freshly executed process, which repeats the
    // setup above. The parent's bitmap is untouched by the failing call and can still be freed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Start 4 is not a multiple of 8. The pattern matches the text of the failed assertion, so
    // rewording that condition in hbitmap_reset breaks this test.
    EXPECT_DEATH(hbitmap_reset(hb, 4, 4), "start\\) % \\(gran");
    hbitmap_free(hb);

    hb = hbitmap_alloc(100, 3);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The start is aligned this time, but 8 + 4 stops short of the 100 items, so the exemption for
    // ranges reaching the end does not apply.
    EXPECT_DEATH(hbitmap_reset(hb, 8, 4), "count\\) % \\(gran");
    hbitmap_free(hb);
}

TEST(HBitmapTest, RandomOperationsMatchModel)
{
    struct Geometry {
        int64_t items;
        int g;
    };
    // Several sizes sit just past a boundary: 33 bits need a second word, and 1057 bits need 34
    // words, which in turn need two words in the level above.
    static const Geometry geometries[] = {{1, 0}, {33, 0}, {1057, 0}, {40000, 0},
                                          {5000, 2}, {70001, 5}, {3 << 20, 9}};
    std::mt19937_64 rng(7);
    for (const Geometry &geo : geometries) {
        SCOPED_TRACE(testing::Message() << geo.items << " items, granularity " << geo.g);
        HBitmap *hb = hbitmap_alloc(geo.items, geo.g);
        Model m(geo.items, geo.g);
        const int64_t gran = 1LL << geo.g;
        for (int iter = 0; iter < 300; iter++) {
            int64_t start = (int64_t)(rng() % geo.items);
            int64_t maxlen = geo.items - start;
            // Mostly short runs, sometimes long ones.
            int64_t count = (int64_t)(rng() % (rng() % 4 ? std::min<int64_t>(maxlen, 200) : maxlen) + 1);
            count = std::min(count, maxlen);
            if (rng() % 3) {
                hbitmap_set(hb, start, count);
                m.set(start, count);
            } else {
                // Clear whole groups (or up to the end).
                start &= ~(gran - 1);
                // Capping keeps the rounded range inside the bitmap. With 70001 items at
                // granularity 5, start 70000 and count 1 become start 69984 and count 32, cut to
                // 17, which is allowed because it reaches the end.
                count = std::min(((count + gran - 1) & ~(gran - 1)), geo.items - start);
                hbitmap_reset(hb, start, count);
                m.reset(start, count);
            }
            ASSERT_NO_FATAL_FAILURE(expect_matches(hb, m));

            int64_t qs = (int64_t)(rng() % geo.items);
            // The length may be zero or run beyond the last item, so empty and clipped queries are
            // compared too.
            int64_t qc = (int64_t)(rng() % (geo.items + 10));
            ASSERT_EQ(hbitmap_next_dirty(hb, qs, qc), m.next_dirty(qs, qc)) << qs << "," << qc;
            ASSERT_EQ(hbitmap_next_zero(hb, qs, qc), m.next_zero(qs, qc)) << qs << "," << qc;
            int64_t item = (int64_t)(rng() % geo.items);
            ASSERT_EQ(hbitmap_get(hb, item), m.get(item));
        }
        hbitmap_free(hb);
    }
}

TEST(HBitmapTest, IteratorSkipsBitsClearedAfterInit)
{
    HBitmap *hb = hbitmap_alloc(4096, 0);
    hbitmap_set(hb, 100, 1);
    hbitmap_set(hb, 200, 1);
    hbitmap_set(hb, 3000, 1);
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 100);
    // The iterator holds its own pending bits per level, taken before this reset. Item 200 is in
    // word 6 and item 100 in word 3, so the change hits a word that has not been visited yet.
    hbitmap_reset(hb, 200, 1);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 3000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);

    // Starting in the middle of a word skips earlier bits.
    hbitmap_set(hb, 101, 1);
    // Items 100 and 101 share word 3, and 100 is still set, so the iterator has to mask off the
    // lower bits of its first word.
    hbitmap_iter_init(&hbi, hb, 101);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 101);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 3000);
    hbitmap_free(hb);
}

TEST(HBitmapTest, ClearInsideWordKeepsSummary)
{
    HBitmap *hb = hbitmap_alloc(1 << 16, 0);
    hbitmap_set(hb, 0, 1 << 16);
    // Word 0 keeps other set bits, so its summary bit must survive; losing it would hide items 0
    // to 4 from iteration.
    hbitmap_reset(hb, 5, 3);       // inside one word
    // Items 40 to 1039 go: the upper part of word 1, all of words 2 to 31 and the lower half of
    // word 32. Only the fully emptied words may lose their summary bits.
    hbitmap_reset(hb, 40, 1000);   // across words, partial ends
    Model m(1 << 16, 0);
    m.set(0, 1 << 16);
    m.reset(5, 3);
    m.reset(40, 1000);
    expect_matches(hb, m);
    int64_t start, count;
    ASSERT_TRUE(hbitmap_next_dirty_area(hb, 0, 1 << 16, 100, &start, &count));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(count, 5);
    // Item 5 is clear, so the area starts at 8 and runs to 39, crossing from word 0 into word 1.
    ASSERT_TRUE(hbitmap_next_dirty_area(hb, 5, 1 << 16, 100, &start, &count));
    EXPECT_EQ(start, 8);
    EXPECT_EQ(count, 32);
    ASSERT_TRUE(hbitmap_next_dirty_area(hb, 40, 1 << 16, 100, &start, &count));
    EXPECT_EQ(start, 1040);
    EXPECT_EQ(count, 100);  // limited by the maximum
    hbitmap_free(hb);
}

TEST(HBitmapTest, TruncateShrinkThenGrowLeavesRangeClear)
{
    HBitmap *hb = hbitmap_alloc(10000, 1);
    hbitmap_set(hb, 0, 10000);
    hbitmap_truncate(hb, 3001);
    EXPECT_EQ(hbitmap_count(hb), 3002u);  // the last group reaches past the end
    // Shrinking must have cleared the dropped bits, or growing back would bring the old ones into
    // view.
    hbitmap_truncate(hb, 10000);
    EXPECT_EQ(hbitmap_count(hb), 3002u);
    EXPECT_EQ(hbitmap_next_dirty(hb, 3002, 10000), -1);
    EXPECT_EQ(hbitmap_next_zero(hb, 0, 10000), 3002);
    hbitmap_free(hb);
}

TEST(HBitmapTest, MergeDifferentGranularities)
{
    const int64_t n = 4096;
    HBitmap *a = hbitmap_alloc(n, 0);
    HBitmap *b = hbitmap_alloc(n, 4);
    HBitmap *r = hbitmap_alloc(n, 2);
    hbitmap_set(a, 5, 3);
    hbitmap_set(b, 100, 1);
    hbitmap_merge(a, b, r);
    Model m(n, 2);
    m.set(5, 3);
    // Item 100 in b stands for its whole group of 16, items 96 to 111, which becomes four groups
    // of 4 in the result.
    m.set(96, 16);
    expect_matches(r, m);
    hbitmap_free(a);
    hbitmap_free(b);
    hbitmap_free(r);
}

TEST(HBitmapTest, MergeEqualOperandsIntoResultOfOtherGranularity)
{
    // a and b share a granularity but the result does not: the result's words
    // mean other items, so a word-by-word OR would be wrong.
    const int64_t n = 1 << 12;
    HBitmap *a = hbitmap_alloc(n, 0);
    HBitmap *b = hbitmap_alloc(n, 0);
    HBitmap *r = hbitmap_alloc(n, 3);
    hbitmap_set(a, 1000, 1);
    hbitmap_set(b, 2000, 2);
    hbitmap_merge(a, b, r);
    Model m(n, 3);
    m.set(1000, 1);
    m.set(2000, 2);
    expect_matches(r, m);

    // Same granularity everywhere: word merge into one of the operands.
    hbitmap_merge(a, b, a);
    Model ma(n, 0);
    ma.set(1000, 1);
    ma.set(2000, 2);
    expect_matches(a, ma);
    hbitmap_free(a);
    hbitmap_free(b);
    hbitmap_free(r);
}

TEST(HBitmapTest, SerializationRoundTrip)
{
    const int g = 2;
    const int64_t n = 64 * 4 * 10 + 7;  // ten aligned chunks and a tail
    HBitmap *hb = hbitmap_alloc(n, g);
    EXPECT_TRUE(hbitmap_is_serializable(hb));
    // The alignment is 64 bits of 4 items each, whatever the word size of 32.
    EXPECT_EQ(hbitmap_serialization_align(hb), 256u);
    EXPECT_EQ(hbitmap_serialization_size(hb, 0, 256), 8u);  // two words
    // A chunk that reaches the last bit may be short.
    EXPECT_EQ(hbitmap_serialization_size(hb, 2560, 7), 4u);

    hbitmap_set(hb, 3, 1);
    hbitmap_set(hb, 700, 300);
    hbitmap_set(hb, n - 1, 1);
    uint64_t size = hbitmap_serialization_size(hb, 0, n);
    std::vector<uint8_t> buf(size);
    hbitmap_serialize_part(hb, buf.data(), 0, n);
    EXPECT_EQ(buf[0], 0x01);  // bit 0 of byte 0 is the group of items 0..3

    HBitmap *copy = hbitmap_alloc(n, g);
    hbitmap_deserialize_part(copy, buf.data(), 0, 1024, false);
    // The first 1024 items take 256 bits, hence the offset of 32 bytes. Only the last part passes
    // true for finish, and the copy is not queried before that.
    hbitmap_deserialize_part(copy, buf.data() + 32, 1024, n - 1024, true);
    EXPECT_EQ(hbitmap_count(copy), hbitmap_count(hb));
    Error *err = nullptr;
    char *d1 = hbitmap_sha256(hb, &err);
    char *d2 = hbitmap_sha256(copy, &err);
    EXPECT_STREQ(d1, d2);
    EXPECT_EQ(strlen(d1), 64u);
    g_free(d1);
    g_free(d2);

    hbitmap_deserialize_zeroes(copy, 0, 256, true);
    EXPECT_FALSE(hbitmap_get(copy, 3));
    hbitmap_free(hb);
    hbitmap_free(copy);
}

TEST(HBitmapTest, DeserializedOnesStayInsideTheBitmap)
{
    // 70 bits: the last word holds 6 meaningful bits.
    HBitmap *hb = hbitmap_alloc(70, 0);
    hbitmap_deserialize_ones(hb, 0, 70, true);
    EXPECT_EQ(hbitmap_count(hb), 70u);
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, 0);
    int64_t item, last = -1;
    int n = 0;
    while ((item = hbitmap_iter_next(&hbi)) >= 0) {
        last = item;
        n++;
    }
    EXPECT_EQ(n, 70);
    EXPECT_EQ(last, 69);
    // Growing must not reveal bits set past the old end.
    hbitmap_truncate(hb, 200);
    // Items 70 to 199 are new after growing and must read as clear.
    EXPECT_EQ(hbitmap_next_dirty(hb, 70, 130), -1);
    hbitmap_free(hb);

    // Serialised data with bits past the end is cut at the end as well.
    hb = hbitmap_alloc(70, 0);
    // Three words are needed for 70 bits, so the 12 bytes of 0xff carry 26 set bits past the end,
    // which must not be counted.
    std::vector<uint8_t> ones(hbitmap_serialization_size(hb, 0, 70), 0xff);
    hbitmap_deserialize_part(hb, ones.data(), 0, 70, true);
    EXPECT_EQ(hbitmap_count(hb), 70u);
    hbitmap_free(hb);
}

}  // namespace
