// Bitmaps, bit search and the byte FIFO, checked against a plain
// one-bool-per-bit model where the edges matter.
#include "util/bitmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "util/fifo8.h"

namespace {

constexpr long W = BITS_PER_LONG;

TEST(BitmapTest, SetAndClearAcrossWordBoundary)
{
    DECLARE_BITMAP(map, 4 * W);
    bitmap_zero(map, 4 * W);
    // The run covers bits W - 2 to W + 1, two on each side of the boundary. Clearing W - 1 and W
    // then leaves one bit in each word: bit W - 2 in the first and bit 1 in the second.
    bitmap_set(map, W - 2, 4);
    EXPECT_EQ(map[0], 3UL << (W - 2));
    EXPECT_EQ(map[1], 3UL);
    bitmap_clear(map, W - 1, 2);
    EXPECT_EQ(map[0], 1UL << (W - 2));
    EXPECT_EQ(map[1], 2UL);
}

// Applies the same random operations to a plain map, to a map changed through the atomic functions
// where the test has them, and to the bool model, then compares all three after each step.
TEST(BitmapTest, RunsMatchModel)
{
    // Seven bits beyond whole words keep the masked last word in play.
    const long n = 5 * W + 7;
    std::mt19937 rng(1234);
    std::vector<bool> model(n);
    unsigned long *map = bitmap_new(n);
    unsigned long *atomic_map = bitmap_new(n);

    for (int iter = 0; iter < 2000; iter++) {
        long start = (long)(rng() % n);
        // The range runs from 0 to n - start, so empty runs and runs up to the last bit can both
        // occur.
        long len = (long)(rng() % (n - start + 1));
        int op = rng() % 3;
        if (op == 0) {
            bitmap_set(map, start, len);
            bitmap_set_atomic(atomic_map, start, len);
            for (long i = start; i < start + len; i++) {
                model[i] = true;
            }
        } else if (op == 1) {
            bitmap_clear(map, start, len);
            bitmap_clear(atomic_map, start, len);
            for (long i = start; i < start + len; i++) {
                model[i] = false;
            }
        } else {
            bool any = false;
            for (long i = start; i < start + len; i++) {
                any |= model[i];
                model[i] = false;
            }
            // The return value must say whether a bit of the run was set beforehand, which is
            // false for an empty run.
            EXPECT_EQ(bitmap_test_and_clear(map, start, len), any);
            EXPECT_EQ(bitmap_test_and_clear_atomic(atomic_map, start, len), any);
        }
        ASSERT_TRUE(bitmap_equal(map, atomic_map, n));
        long count = 0;
        for (long i = 0; i < n; i++) {
            ASSERT_EQ((bool)test_bit(i, map), model[i]) << "bit " << i;
            count += model[i];
        }
        EXPECT_EQ(bitmap_count_one(map, n), count);

        // Searches from a random offset.
        unsigned long off = rng() % (n + 1);
        // Both start at n because the searches return the size when nothing matches. off can equal
        // n itself, which exercises the early return.
        unsigned long next_set = n, next_zero = n;
        for (long i = (long)off; i < n; i++) {
            if (model[i] && next_set == (unsigned long)n) {
                next_set = i;
            }
            if (!model[i] && next_zero == (unsigned long)n) {
                next_zero = i;
            }
        }
        EXPECT_EQ(find_next_bit(map, n, off), next_set);
        EXPECT_EQ(find_next_zero_bit(map, n, off), next_zero);
        unsigned long last = n;
        for (long i = n - 1; i >= 0; i--) {
            if (model[i]) {
                last = i;
                break;
            }
        }
        EXPECT_EQ(find_last_bit(map, n), last);
    }
    g_free(map);
    g_free(atomic_map);
}

TEST(BitmapTest, SearchEdges)
{
    DECLARE_BITMAP(map, 3 * W);
    bitmap_zero(map, 3 * W);
    EXPECT_EQ(find_next_bit(map, 3 * W, 0), (unsigned long)(3 * W));
    EXPECT_EQ(find_last_bit(map, 3 * W), (unsigned long)(3 * W));
    set_bit(5, map);
    // Bit 5 is set, yet a search starting at the size has nothing left to look at.
    EXPECT_EQ(find_next_bit(map, 3 * W, 3 * W), (unsigned long)(3 * W));
    EXPECT_EQ(find_next_bit(map, 5, 0), 5UL);  // below size only
    // Bits beyond size are ignored by searches.
    set_bit(2 * W + 3, map);
    // The size makes 2 * W + 3 the first excluded position, so the bit just set there is masked
    // off and the search falls back to bit 5 in word 0.
    EXPECT_EQ(find_last_bit(map, 2 * W + 3), 5UL);
    bitmap_fill(map, 3 * W);
    EXPECT_EQ(find_next_zero_bit(map, 3 * W, 0), (unsigned long)(3 * W));
}

TEST(BitmapTest, ComplementAndLogic)
{
    DECLARE_BITMAP(src, 2 * W);
    DECLARE_BITMAP(dst, 2 * W);
    bitmap_zero(src, 2 * W);
    slow_bitmap_complement(dst, src, W + 1);
    EXPECT_EQ(dst[0], ~0UL);
    EXPECT_EQ(dst[1], 1UL);  // only the bit inside the size

    DECLARE_BITMAP(a, W);
    DECLARE_BITMAP(b, W);
    a[0] = 0b1100;
    b[0] = 0b1010;
    EXPECT_TRUE(slow_bitmap_and(dst, a, b, W));
    EXPECT_EQ(dst[0], 0b1000UL);
    EXPECT_TRUE(slow_bitmap_andnot(dst, a, b, W));
    EXPECT_EQ(dst[0], 0b0100UL);
    slow_bitmap_xor(dst, a, b, W);
    EXPECT_EQ(dst[0], 0b0110UL);
    EXPECT_TRUE(slow_bitmap_intersects(a, b, W));
    // The only common bit is number 3, and a size of 3 covers bits 0 to 2.
    EXPECT_FALSE(slow_bitmap_intersects(a, b, 3));
    b[0] = 0b0011;
    // 1100 and 0011 share nothing, so the result is false and dst[0] becomes 0, which the last
    // check depends on.
    EXPECT_FALSE(slow_bitmap_and(dst, a, b, W));
    EXPECT_TRUE(bitmap_full(dst, 0));
    EXPECT_TRUE(bitmap_empty(dst, W));
}

TEST(BitmapTest, FindNextZeroAreaHonoursAlignment)
{
    const unsigned long n = 3 * W;
    DECLARE_BITMAP(map, 3 * W);
    bitmap_zero(map, n);
    bitmap_set(map, 0, 5);
    bitmap_set(map, 9, 1);
    unsigned long idx = bitmap_find_next_zero_area(map, n, 0, 4, 3);
    EXPECT_EQ(idx, 12UL);  // 8 is aligned but bit 9 is set
    EXPECT_EQ(idx & 3, 0UL);
    for (unsigned long i = idx; i < idx + 4; i++) {
        EXPECT_FALSE(test_bit(i, map));
    }
    // No room: the end of the first candidate, beyond size.
    EXPECT_GT(bitmap_find_next_zero_area(map, n, 0, n, 0), n);
}

TEST(BitmapTest, CopyWithOffsets)
{
    const unsigned long n = 4 * W;
    std::mt19937 rng(99);
    DECLARE_BITMAP(src, 4 * W);
    for (auto &w : src) {
        // mt19937 yields 32 bits per call, so two calls fill a word.
        w = ((unsigned long)rng() << 32) | rng();
    }
    // 0 and W take the whole-word copy path, 1 and 17 the shifting one, and W + 5 also has to skip
    // a word first.
    for (unsigned long shift : {0UL, 1UL, 17UL, (unsigned long)W, (unsigned long)W + 5}) {
        for (unsigned long nbits : {1UL, 30UL, (unsigned long)W, (unsigned long)(2 * W + 3)}) {
            if (shift + nbits > n) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "shift " << shift << " nbits " << nbits);
            DECLARE_BITMAP(dst, 4 * W);
            // Starting from all ones means that a copy which fails to clear old bits shows up
            // wherever the source has a 0.
            bitmap_fill(dst, n);
            bitmap_copy_with_src_offset(dst, src, shift, nbits);
            for (unsigned long i = 0; i < nbits; i++) {
                ASSERT_EQ(test_bit(i, dst), test_bit(shift + i, src)) << i;
            }

            DECLARE_BITMAP(dst2, 4 * W);
            bitmap_fill(dst2, n);
            bitmap_copy_with_dst_offset(dst2, src, shift, nbits);
            for (unsigned long i = 0; i < nbits; i++) {
                ASSERT_EQ(test_bit(shift + i, dst2), test_bit(i, src)) << i;
            }
            // Bits of the first written word below the shift are kept.
            for (unsigned long i = shift & ~(W - 1); i < shift; i++) {
                ASSERT_TRUE(test_bit(i, dst2)) << i;
            }
        }
    }
}

// Every run of a map allocated to its exact size: the atomic forms agree
// with the plain ones and touch nothing outside the run (or the map).
TEST(BitmapTest, AtomicRunsMatchPlainRunsEverywhere)
{
    // One size ends on a word boundary, the other leaves five bits in its last word.
    for (long n : {3 * W, 2 * W + 5}) {
        for (long start = 0; start <= n; start++) {
            for (long nr = 0; start + nr <= n; nr++) {
                unsigned long *plain = bitmap_new(n);
                unsigned long *atomic = bitmap_new(n);
                bitmap_set(plain, start, nr);
                bitmap_set_atomic(atomic, start, nr);
                ASSERT_TRUE(bitmap_equal(plain, atomic, n)) << start << "+" << nr;
                ASSERT_EQ(bitmap_count_one(atomic, n), nr) << start << "+" << nr;
                // The whole run has just been set, so only an empty run reports nothing.
                bool any = nr > 0;
                ASSERT_EQ(bitmap_test_and_clear(plain, start, nr), any);
                ASSERT_EQ(bitmap_test_and_clear_atomic(atomic, start, nr), any);
                ASSERT_TRUE(bitmap_empty(atomic, n)) << start << "+" << nr;
                g_free(plain);
                g_free(atomic);
            }
        }
    }
}

// One thread sets runs while another harvests the map word by word; every
// bit set must show up in exactly the harvested union. The runs cover a
// partial first word, whole words and a partial last word, and the last run
// ends exactly at the end of a map allocated to its exact size.
TEST(BitmapTest, AtomicSetAndHarvestLoseNothing)
{
    struct Run {
        long start, nr;
    };
    const long n = 64 * W;
    std::vector<Run> runs;
    // Each run leaves the third bit clear, so a stray set would show in the final comparison. With
    // 64-bit words the run at 63 takes one bit from each of two words.
    for (long i = 0; i + 2 <= 8 * W; i += 3) {
        runs.push_back({i, 2});  // short runs, some across a word boundary
    }
    runs.push_back({8 * W, 2 * W});             // aligned whole words
    runs.push_back({11 * W + 5, 3 * W});        // partial, whole, partial
    runs.push_back({16 * W + W - 1, W + 2});    // one bit, one word, two bits
    runs.push_back({20 * W, W});                // exactly one aligned word
    runs.push_back({n - 3 * W - 7, 3 * W + 7}); // up to the last bit

    unsigned long *map = bitmap_new(n);
    unsigned long *seen = bitmap_new(n);
    unsigned long *tmp = bitmap_new(n);
    std::atomic<bool> done{false};

    std::thread setter([&] {
        for (int round = 0; round < 20; round++) {
            for (const Run &r : runs) {
                bitmap_set_atomic(map, r.start, r.nr);
            }
        }
        done = true;
    });
    for (;;) {
        // done has to be read before the harvest. If it is true, the setter has finished and this
        // harvest sees its last bits; read afterwards, it could turn true behind a harvest that
        // had missed some.
        bool finished = done;
        bitmap_copy_and_clear_atomic(tmp, map, n);
        for (long k = 0; k < (long)BITS_TO_LONGS(n); k++) {
            // A bit may be set and harvested in several rounds, so the words are accumulated with
            // OR.
            seen[k] |= tmp[k];
        }
        if (finished) {
            break;
        }
    }
    setter.join();
    bitmap_copy_and_clear_atomic(tmp, map, n);
    for (long k = 0; k < (long)BITS_TO_LONGS(n); k++) {
        seen[k] |= tmp[k];
    }

    std::vector<bool> expect(n);
    for (const Run &r : runs) {
        for (long i = r.start; i < r.start + r.nr; i++) {
            expect[i] = true;
        }
    }
    for (long i = 0; i < n; i++) {
        // Checks both directions: a lost bit and one outside the runs each fail.
        ASSERT_EQ((bool)test_bit(i, seen), (bool)expect[i]) << i;
    }
    g_free(map);
    g_free(seen);
    g_free(tmp);
}

TEST(Fifo8Test, WrapAroundPopsInOrder)
{
    Fifo8 fifo;
    fifo8_create(&fifo, 4);
    const uint8_t first[] = {1, 2, 3};
    fifo8_push_all(&fifo, first, 3);
    EXPECT_EQ(fifo8_pop(&fifo), 1);
    EXPECT_EQ(fifo8_pop(&fifo), 2);
    EXPECT_EQ(fifo8_pop(&fifo), 3);
    // head is now 3: push two bytes, wrapping.
    const uint8_t two[] = {7, 8};
    fifo8_push_all(&fifo, two, 2);
    EXPECT_EQ(fifo.data[3], 7);
    EXPECT_EQ(fifo.data[0], 8);

    uint32_t n;
    const uint8_t *p = fifo8_peek_bufptr(&fifo, 2, &n);
    EXPECT_EQ(n, 1u);  // only one contiguous byte before the end
    EXPECT_EQ(*p, 7);

    uint8_t out[2];
    // Unlike the pointer form, the copying peek joins both pieces, and it leaves the count at 2.
    EXPECT_EQ(fifo8_peek_buf(&fifo, out, 2), 2u);
    EXPECT_EQ(fifo8_num_used(&fifo), 2u);
    EXPECT_EQ(fifo8_pop_buf(&fifo, out, 2), 2u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_TRUE(fifo8_is_empty(&fifo));
    // Asking for 0 bytes is allowed even when the queue is empty.
    EXPECT_EQ(fifo8_pop_buf(&fifo, out, 0), 0u);

    const uint8_t four[] = {1, 2, 3, 4};
    fifo8_push_all(&fifo, four, 4);
    EXPECT_TRUE(fifo8_is_full(&fifo));
    fifo8_drop(&fifo, 3);
    EXPECT_EQ(fifo8_peek(&fifo), 4);
    EXPECT_EQ(fifo8_num_free(&fifo), 3u);
    fifo8_destroy(&fifo);
}

TEST(Fifo8Test, OverflowAndUnderflowAssert)
{
    Fifo8 fifo;
    fifo8_create(&fifo, 2);
    fifo8_push(&fifo, 1);
    fifo8_push(&fifo, 2);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the parent's fifo still holds two bytes
    // afterwards; the text is matched against the child's error output.
    EXPECT_DEATH(fifo8_push(&fifo, 3), "fifo->num < fifo->capacity");
    uint8_t out[3];
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fifo8_pop_buf(&fifo, out, 3), "max > 0 && max <= fifo->num");
    // Empties the queue, so that the pop below has nothing to take.
    fifo8_reset(&fifo);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fifo8_pop(&fifo), "fifo->num > 0");
    fifo8_destroy(&fifo);
}

}  // namespace
