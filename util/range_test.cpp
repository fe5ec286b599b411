// Range lists, reserved regions, the interval tree and IOVA trees.
#include "util/range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <glib.h>

#include "util/interval-tree.h"
#include "util/iova-tree.h"
#include "util/reserved-region.h"

namespace {

using Bounds = std::vector<std::pair<uint64_t, uint64_t>>;

// Copies the bounds out, so the result can be compared as a plain value and stays valid after the
// list is freed.
Bounds to_bounds(GList *l)
{
    Bounds out;
    for (; l; l = l->next) {
        Range *r = (Range *)l->data;
        out.push_back({r->lob, r->upb});
    }
    return out;
}

// Allocated with GLib because range_list_insert takes ownership and calls g_free on a range that
// it merges into another.
Range *new_range(uint64_t lob, uint64_t upb)
{
    Range *r = g_new0(Range, 1);
    range_set_bounds(r, lob, upb);
    return r;
}

TEST(RangeTest, CompareAndTouching)
{
    Range a, b;
    range_set_bounds(&a, 0, 9);
    range_set_bounds(&b, 10, 19);
    // b.lob - 1 is 9, which is not above a.upb, so adjacent ranges count as equal and can be
    // merged.
    EXPECT_EQ(range_compare(&a, &b), 0);  // touching
    range_set_bounds(&b, 11, 19);
    // Now b.lob - 1 is 10, above 9: value 10 lies between the two and keeps them apart.
    EXPECT_EQ(range_compare(&a, &b), -1);
    EXPECT_EQ(range_compare(&b, &a), 1);
    range_set_bounds(&a, 0, UINT64_MAX);  // the whole space
    EXPECT_EQ(range_size(&a), 0u);        // wraps: 2^64
    // A lob of 0 skips the subtraction in the comparison, so the full range is not mistaken for
    // one that lies after b.
    EXPECT_EQ(range_compare(&a, &b), 0);
    Range e = range_empty;
    EXPECT_TRUE(range_is_empty(&e));
}

TEST(RangeTest, ListInsertMerges)
{
    GList *l = nullptr;
    l = range_list_insert(l, new_range(20, 29));
    l = range_list_insert(l, new_range(0, 9));
    EXPECT_EQ(to_bounds(l), (Bounds{{0, 9}, {20, 29}}));
    // Fills the gap exactly: {0, 9} first grows to {0, 19}, which then touches {20, 29} and
    // absorbs it.
    l = range_list_insert(l, new_range(10, 19));
    EXPECT_EQ(to_bounds(l), (Bounds{{0, 29}}));
    l = range_list_insert(l, new_range(40, 50));
    l = range_list_insert(l, new_range(35, 36));
    // One insert swallows several elements: {0, 29} becomes {0, 45}, takes in {35, 36}, then
    // reaches 50 through {40, 50}.
    l = range_list_insert(l, new_range(25, 45));
    EXPECT_EQ(to_bounds(l), (Bounds{{0, 50}}));
    g_list_free_full(l, g_free);
}

TEST(RangeTest, InverseArray)
{
    GList *in = nullptr;
    in = range_list_insert(in, new_range(10, 19));
    in = range_list_insert(in, new_range(30, 39));
    struct Case {
        uint64_t low, high;
        Bounds want;
    };
    // The input holds 10..19 and 30..39. For 15..35 the window starts and ends inside a range,
    // leaving just the gap 20..29; for 0..5 the leading piece is cut at 5; for 40..60 both ranges
    // lie below the window, so all of it is returned.
    const Case cases[] = {
        {0, 49, {{0, 9}, {20, 29}, {40, 49}}},
        {15, 35, {{20, 29}}},
        {0, 5, {{0, 5}}},
        {40, 60, {{40, 60}}},
    };
    for (const Case &c : cases) {
        GList *out = nullptr;
        range_inverse_array(in, &out, c.low, c.high);
        EXPECT_EQ(to_bounds(out), c.want) << c.low << ".." << c.high;
        g_list_free_full(out, g_free);
    }
    GList *out = nullptr;
    // With no input ranges the whole window is the inverse.
    range_inverse_array(nullptr, &out, 5, 7);
    EXPECT_EQ(to_bounds(out), (Bounds{{5, 7}}));
    g_list_free_full(out, g_free);
    g_list_free_full(in, g_free);
}

ReservedRegion *new_region(uint64_t lob, uint64_t upb, unsigned type)
{
    ReservedRegion *r = g_new0(ReservedRegion, 1);
    range_set_bounds(&r->range, lob, upb);
    r->type = type;
    return r;
}

std::vector<std::tuple<uint64_t, uint64_t, unsigned>> regions(GList *l)
{
    std::vector<std::tuple<uint64_t, uint64_t, unsigned>> out;
    for (; l; l = l->next) {
        ReservedRegion *r = (ReservedRegion *)l->data;
        out.emplace_back(r->range.lob, r->range.upb, r->type);
    }
    return out;
}

TEST(ReservedRegionTest, NewerRegionWins)
{
    using T = std::vector<std::tuple<uint64_t, uint64_t, unsigned>>;
    GList *l = nullptr;
    l = resv_region_list_insert(l, new_region(0, 10, 1));
    // The older region surrounds the new one, so it is split into 0..4 and 7..10, both keeping
    // type 1.
    l = resv_region_list_insert(l, new_region(5, 6, 2));  // split
    EXPECT_EQ(regions(l), (T{{0, 4, 1}, {5, 6, 2}, {7, 10, 1}}));
    // Both regions start at 0; the newer takes 0..2 and the older keeps 3..4. Touching regions
    // stay separate entries, as each has its own type.
    l = resv_region_list_insert(l, new_region(0, 2, 3));  // equal lobs
    EXPECT_EQ(regions(l), (T{{0, 2, 3}, {3, 4, 1}, {5, 6, 2}, {7, 10, 1}}));
    // 3..4 shrinks to 3..3, 5..6 disappears and 7..10 is cut to 9..10.
    l = resv_region_list_insert(l, new_region(4, 8, 4));  // swallows and trims
    EXPECT_EQ(regions(l), (T{{0, 2, 3}, {3, 3, 1}, {4, 8, 4}, {9, 10, 1}}));
    l = resv_region_list_insert(l, new_region(20, 30, 5));
    // Inserted after 20..30 but expected before it, which checks the ordering without any overlap.
    l = resv_region_list_insert(l, new_region(15, 16, 6));
    EXPECT_EQ(regions(l), (T{{0, 2, 3}, {3, 3, 1}, {4, 8, 4}, {9, 10, 1}, {15, 16, 6},
                             {20, 30, 5}}));
    g_list_free_full(l, g_free);
}

TEST(IntervalTreeTest, OverlapQueryInStartOrder)
{
    IntervalTreeRoot root = {};
    IntervalTreeNode a = {}, b = {}, c = {};
    a.start = 0;
    a.last = 10;
    b.start = 5;
    b.last = 6;
    c.start = 20;
    c.last = 30;
    // Inserted out of start order, so the order of the results must come from the tree.
    interval_tree_insert(&c, &root);
    interval_tree_insert(&a, &root);
    interval_tree_insert(&b, &root);
    std::vector<IntervalTreeNode *> got;
    // Both ends are inclusive: b ends at 6, the first queried value, and c starts at 20, the last
    // one.
    for (IntervalTreeNode *n = interval_tree_iter_first(&root, 6, 20); n;
         n = interval_tree_iter_next(n, 6, 20)) {
        got.push_back(n);
    }
    EXPECT_EQ(got, (std::vector<IntervalTreeNode *>{&a, &b, &c}));
    EXPECT_EQ(interval_tree_iter_first(&root, 11, 19), nullptr);
    EXPECT_EQ(interval_tree_iter_first(&root, 31, 40), nullptr);
    interval_tree_remove(&a, &root);
    // With a gone, b still matches because its start 5 equals the end of the query.
    EXPECT_EQ(interval_tree_iter_first(&root, 0, 5), &b);
    interval_tree_remove(&b, &root);
    interval_tree_remove(&c, &root);
    EXPECT_EQ(interval_tree_iter_first(&root, 0, UINT64_MAX), nullptr);
}

// Checks red-black properties and the augmented values; returns the black
// height.
int check_subtree(RBNode *n, uint64_t *max_last)
{
    if (!n) {
        *max_last = 0;
        return 1;
    }
    // The cast relies on the tree node sitting at the very start of IntervalTreeNode.
    IntervalTreeNode *node = (IntervalTreeNode *)n;
    // The lowest bit of rb_parent_color is the colour, set for black; the parent pointer shares
    // the same word.
    bool red = !(n->rb_parent_color & 1);
    if (red) {
        // A red node may not have a red child; an absent child counts as black.
        EXPECT_TRUE(!n->rb_left || (n->rb_left->rb_parent_color & 1));
        EXPECT_TRUE(!n->rb_right || (n->rb_right->rb_parent_color & 1));
    }
    for (RBNode *child : {n->rb_left, n->rb_right}) {
        if (child) {
            // Masking the two low bits leaves the parent address, which must lead back to this
            // node.
            EXPECT_EQ((RBNode *)(child->rb_parent_color & ~(uintptr_t)3), n);
        }
    }
    uint64_t ml = 0, mr = 0;
    int hl = check_subtree(n->rb_left, &ml);
    int hr = check_subtree(n->rb_right, &mr);
    // Both sides must have the same number of black nodes on the way down, which keeps the tree
    // balanced.
    EXPECT_EQ(hl, hr);
    // subtree_last must be the largest end in the whole subtree; a stale value would make a query
    // skip matching nodes.
    uint64_t m = std::max({node->last, n->rb_left ? ml : 0, n->rb_right ? mr : 0});
    EXPECT_EQ(node->subtree_last, m);
    *max_last = m;
    return hl + (red ? 0 : 1);
}

TEST(IntervalTreeTest, RandomInsertRemoveMatchesBruteForce)
{
    // The fixed seed repeats the same sequence of operations, so a failing step can be reproduced.
    std::mt19937_64 rng(42);
    const int N = 400;
    // Sized once and not resized afterwards, because the tree links point into this storage.
    std::vector<IntervalTreeNode> nodes(N);
    std::vector<bool> in(N, false);
    IntervalTreeRoot root = {};
    for (int i = 0; i < N; i++) {
        nodes[i].start = rng() % 10000;
        nodes[i].last = nodes[i].start + rng() % 300;
    }
    for (int step = 0; step < 3000; step++) {
        int i = (int)(rng() % N);
        // Each step toggles one node, so a node is not inserted twice or removed while absent.
        if (in[i]) {
            interval_tree_remove(&nodes[i], &root);
        } else {
            interval_tree_insert(&nodes[i], &root);
        }
        in[i] = !in[i];

        // The full structure check visits each linked node, so it runs on every 50th step, 60
        // times in all.
        if (step % 50 == 0) {
            uint64_t ml;
            check_subtree(root.rb_root.rb_node, &ml);
            // The root, when there is one, must be black.
            EXPECT_FALSE(root.rb_root.rb_node && (root.rb_root.rb_node->rb_parent_color & 1) == 0);
        }
        uint64_t qs = rng() % 10500, ql = qs + rng() % 500;
        std::multiset<std::pair<uint64_t, IntervalTreeNode *>> want;
        for (int k = 0; k < N; k++) {
            // Two inclusive intervals overlap when each starts no later than the other ends; this
            // linear scan is the reference for the tree query.
            if (in[k] && nodes[k].start <= ql && nodes[k].last >= qs) {
                want.insert({nodes[k].start, &nodes[k]});
            }
        }
        std::vector<uint64_t> got_starts;
        std::set<IntervalTreeNode *> got;
        for (IntervalTreeNode *n = interval_tree_iter_first(&root, qs, ql); n;
             n = interval_tree_iter_next(n, qs, ql)) {
            got_starts.push_back(n->start);
            got.insert(n);
        }
        // Equal sizes together with the membership checks below make the two sets identical.
        ASSERT_EQ(got.size(), want.size()) << "step " << step;
        // Equal starts may come in either order, so only the start values are checked for sorting.
        ASSERT_TRUE(std::is_sorted(got_starts.begin(), got_starts.end()));
        for (auto &w : want) {
            ASSERT_TRUE(got.count(w.second));
        }
    }
}

TEST(IovaTreeTest, InsertFindRemove)
{
    IOVATree *t = iova_tree_new();
    // The size is inclusive: 0xfff from 0x1000 covers 0x1000 to 0x1fff.
    DMAMap m = {0x1000, 0x80000, 0xfff, 3};
    EXPECT_EQ(iova_tree_insert(t, &m), IOVA_OK);
    EXPECT_EQ(iova_tree_insert(t, &m), IOVA_ERR_OVERLAP);
    DMAMap noperm = {0x5000, 0, 0xff, 0};
    EXPECT_EQ(iova_tree_insert(t, &noperm), IOVA_ERR_INVALID);
    // Adding 0xff to UINT64_MAX - 1 would wrap past the end of the address space, so the insert is
    // refused.
    DMAMap wrap = {UINT64_MAX - 1, 0, 0xff, 1};
    EXPECT_EQ(iova_tree_insert(t, &wrap), IOVA_ERR_INVALID);

    // A size of 0 asks for the single address 0x1800, which lies inside the first mapping.
    DMAMap probe = {0x1800, 0, 0, 0};
    const DMAMap *found = iova_tree_find(t, &probe);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->iova, 0x1000u);

    // The search goes by translated address: 0x80010 to 0x80020 lies within 0x80000 to 0x80fff,
    // and the iova of 0 plays no part.
    DMAMap by_addr = {0, 0x80010, 0x10, 0};
    found = iova_tree_find_iova(t, &by_addr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->iova, 0x1000u);
    by_addr.translated_addr = 0x90000;
    EXPECT_EQ(iova_tree_find_iova(t, &by_addr), nullptr);

    DMAMap m2 = {0x3000, 0, 0xfff, 1};
    iova_tree_insert(t, &m2);
    DMAMap wide = {0x0, 0, 0x10000, 0};
    iova_tree_remove(t, wide);  // removes both
    EXPECT_EQ(iova_tree_find(t, &probe), nullptr);
    iova_tree_destroy(t);
}

TEST(IovaTreeTest, AllocFirstFit)
{
    IOVATree *t = iova_tree_new();
    DMAMap m = {0, 0x100000, 0xfff, 1};
    // The allocator writes the chosen address back into the map; an empty tree gives the start of
    // the window.
    EXPECT_EQ(iova_tree_alloc_map(t, &m, 0x1000, UINT64_MAX), IOVA_OK);
    EXPECT_EQ(m.iova, 0x1000u);
    DMAMap m2 = {0, 0x200000, 0xfff, 1};
    EXPECT_EQ(iova_tree_alloc_map(t, &m2, 0x1000, UINT64_MAX), IOVA_OK);
    EXPECT_EQ(m2.iova, 0x2000u);
    DMAMap m3 = {0, 0x300000, 0xfff, 1};
    // The two mappings fill 0x1000 to 0x2fff completely, so nothing is left in this window.
    EXPECT_EQ(iova_tree_alloc_map(t, &m3, 0x1000, 0x2fff), IOVA_ERR_NOMEM);
    // The lower limit lies above the upper one, which is an invalid request rather than a lack of
    // space.
    EXPECT_EQ(iova_tree_alloc_map(t, &m3, 0x2000, 0x1000), IOVA_ERR_INVALID);

    // A hole left by a removal is reused first.
    iova_tree_remove(t, m);
    DMAMap m4 = {0, 0, 0x7ff, 1};
    EXPECT_EQ(iova_tree_alloc_map(t, &m4, 0x1000, UINT64_MAX), IOVA_OK);
    EXPECT_EQ(m4.iova, 0x1000u);
    iova_tree_destroy(t);

    IOVATree *g = gpa_tree_new();
    DMAMap a = {0, 0x1000, 0xfff, 1};
    EXPECT_EQ(gpa_tree_insert(g, &a), IOVA_OK);
    // The iova values are far apart, but 0x1800 falls inside 0x1000 to 0x1fff, so this tree
    // detects overlap by translated address.
    DMAMap b = {0x99999, 0x1800, 0x10, 1};
    EXPECT_EQ(gpa_tree_insert(g, &b), IOVA_ERR_OVERLAP);
    iova_tree_destroy(g);
}

}  // namespace
