// Tests of the concurrent hash table.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "util/rcu.h"
#include "util/thread.h"
#include "util/yht.h"

namespace {

bool cmp_int(const void *a, const void *b)
{
    return *static_cast<const int *>(a) == *static_cast<const int *>(b);
}

// Reads the size through the public statistics, as the map type is opaque here. The statistics own
// two distributions and must be destroyed after the value is copied.
size_t head_buckets(const YHT *ht)
{
    YhtStats stats;
    yht_statistics_init(ht, &stats);
    size_t n = stats.head_buckets;
    yht_statistics_destroy(&stats);
    return n;
}

size_t count_entries(const YHT *ht)
{
    YhtStats stats;
    yht_statistics_init(ht, &stats);
    size_t n = stats.entries;
    yht_statistics_destroy(&stats);
    return n;
}

TEST(YhtTest, InitSizes)
{
    struct {
        size_t elems, buckets;
    } cases[] = {{0, 1}, {4, 1}, {8, 2}, {9, 2}, {12, 4}, {1000, 256}};
    for (const auto &c : cases) {
        YHT ht;
        yht_init(&ht, cmp_int, c.elems, 0);
        EXPECT_EQ(head_buckets(&ht), c.buckets) << c.elems;
        yht_destroy(&ht);
    }
}

TEST(YhtTest, InsertDuplicateReturnsExisting)
{
    YHT ht;
    yht_init(&ht, cmp_int, 16, 0);
    // Equal values at different addresses: cmp_int treats them as duplicates, while the returned
    // pointer shows which object is stored.
    int a = 5, b = 5;
    void *existing = nullptr;
    EXPECT_TRUE(yht_insert(&ht, &a, 5, &existing));
    EXPECT_FALSE(yht_insert(&ht, &b, 5, &existing));
    EXPECT_EQ(existing, &a);
    int key = 5;
    rcu_read_lock();
    EXPECT_EQ(yht_lookup(&ht, &key, 5), &a);
    // The key is equal but the hash is not. With 4 buckets, hash 5 selects bucket 1 and hash 6
    // bucket 2, so the entry is not found.
    EXPECT_EQ(yht_lookup(&ht, &key, 6), nullptr);
    rcu_read_unlock();
    int c = 7;
    EXPECT_FALSE(yht_remove(&ht, &c, 7));
    EXPECT_TRUE(yht_remove(&ht, &a, 5));
    EXPECT_FALSE(yht_remove(&ht, &a, 5));
    yht_destroy(&ht);
}

// Five entries of one chain: removing the first moves the fifth into slot 0
// and the chain stays packed, so every other entry is still found.
TEST(YhtTest, RemoveKeepsChainPacked)
{
    YHT ht;
    yht_init(&ht, cmp_int, 0, 0);  // one bucket: everything collides
    int v[5] = {1, 2, 3, 4, 5};
    for (int &x : v) {
        ASSERT_TRUE(yht_insert(&ht, &x, 0, nullptr));
    }
    ASSERT_TRUE(yht_remove(&ht, &v[0], 0));
    std::vector<int> seen;
    yht_iter(
        &ht, [](void *p, uint32_t, void *up) {
            static_cast<std::vector<int> *>(up)->push_back(*static_cast<int *>(p));
        },
        &seen);
    // Iteration follows slot order, so the expected list shows 5 in the first slot and the others
    // unmoved.
    EXPECT_EQ(seen, (std::vector<int>{5, 2, 3, 4}));
    rcu_read_lock();
    for (int i = 1; i < 5; i++) {
        EXPECT_EQ(yht_lookup(&ht, &v[i], 0), &v[i]);
    }
    rcu_read_unlock();
    // Remove from the middle and the end too.
    ASSERT_TRUE(yht_remove(&ht, &v[2], 0));
    // Removing 3 moved 4 from slot 3 into slot 2. Now 4 is the last entry and is simply cleared,
    // leaving 5 and 2.
    ASSERT_TRUE(yht_remove(&ht, &v[3], 0));
    EXPECT_EQ(count_entries(&ht), 2u);
    yht_destroy(&ht);
}

TEST(YhtTest, IterRemoveAndReset)
{
    YHT ht;
    yht_init(&ht, cmp_int, 64, 0);
    static int v[40];
    for (int i = 0; i < 40; i++) {
        v[i] = i;
        // Only hashes 0, 1 and 2 are used, so 40 entries form three chains of 14, 13 and 13. Each
        // spans four buckets, and iter_remove has to refill slots across bucket borders.
        ASSERT_TRUE(yht_insert(&ht, &v[i], (uint32_t)i % 3, nullptr));
    }
    yht_iter_remove(
        &ht, [](void *p, uint32_t, void *) { return *static_cast<int *>(p) % 2 == 0; }, nullptr);
    EXPECT_EQ(count_entries(&ht), 20u);
    rcu_read_lock();
    EXPECT_EQ(yht_lookup(&ht, &v[3], 0), &v[3]);
    EXPECT_EQ(yht_lookup(&ht, &v[4], 1), nullptr);
    rcu_read_unlock();
    EXPECT_FALSE(yht_reset_size(&ht, 64));  // same size: emptied only
    EXPECT_EQ(count_entries(&ht), 0u);
    EXPECT_TRUE(yht_reset_size(&ht, 1024));
    EXPECT_EQ(head_buckets(&ht), 256u);
    yht_destroy(&ht);
}

TEST(YhtTest, AutoResizeDoublesWithReadersRunning)
{
    // The table, values and flags are static because the reader lambda captures nothing, which
    // lets it convert to a plain function pointer.
    static YHT ht;
    yht_init(&ht, cmp_int, 64, YHT_MODE_AUTO_RESIZE);  // 16 buckets, threshold 2
    static int v[2000];
    for (int i = 0; i < 2000; i++) {
        v[i] = i;
    }
    // Preload some entries readers will keep finding.
    for (int i = 0; i < 10; i++) {
        // Inserted before the readers start and never removed, so any failed lookup of these ten
        // is a real miss, even in the middle of a resize.
        ASSERT_TRUE(yht_insert(&ht, &v[i], (uint32_t)i, nullptr));
    }
    static std::atomic<bool> stop;
    static std::atomic<bool> missed;
    stop = false;
    missed = false;
    YavoThread readers[2];
    for (auto &t : readers) {
        yavo_thread_create(
            &t, "yht-reader",
            [](void *) -> void * {
                // The thread registers before its first read-side section so that grace periods
                // take it into account.
                rcu_register_thread();
                while (!stop) {
                    // The section is closed and reopened on each pass; a single section for the
                    // whole run would hold back the freeing of old maps.
                    rcu_read_lock();
                    for (int i = 0; i < 10; i++) {
                        if (yht_lookup(&ht, &v[i], (uint32_t)i) != &v[i]) {
                            missed = true;
                        }
                    }
                    rcu_read_unlock();
                }
                rcu_unregister_thread();
                return nullptr;
            },
            nullptr, YAVO_THREAD_JOINABLE);
    }
    // Colliding hashes (multiples of 16) grow chains in bucket 0.
    for (int i = 10; i < 2000; i++) {
        // Bucket 0 already holds v[0], so v[13] adds the first chained bucket, v[17] the second
        // and v[21] the third. That exceeds the threshold of 2 and doubles the table to 32 heads.
        ASSERT_TRUE(yht_insert(&ht, &v[i], (uint32_t)(i * 16), nullptr));
    }
    stop = true;
    for (auto &t : readers) {
        yavo_thread_join(&t);
    }
    // Checked after the joins, when no reader can still set the flag.
    EXPECT_FALSE(missed.load());
    EXPECT_GT(head_buckets(&ht), 16u);
    EXPECT_EQ(count_entries(&ht), 2000u);
    rcu_read_lock();
    for (int i = 10; i < 2000; i++) {
        // Each entry must be reachable by its original hash after the resizes, which shows that
        // the copies kept the hashes and lost nothing.
        ASSERT_EQ(yht_lookup(&ht, &v[i], (uint32_t)(i * 16)), &v[i]);
    }
    rcu_read_unlock();
    drain_call_rcu();  // old maps are freed after a grace period
    yht_destroy(&ht);
}

}  // namespace
