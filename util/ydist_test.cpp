// Distributions and text histograms.
#include "util/ydist.h"

#include <gtest/gtest.h>
#include <math.h>

#include <glib.h>

#include <string>

namespace {

// The glyphs are the lower one-eighth, three-eighths and five-eighths blocks and the full block,
// so a taller bar stands for a larger count.
const std::string B1 = "\u2581", B3 = "\u2583", B5 = "\u2585", B8 = "\u2588";

// Copies the text before freeing it, since ydist_pr and ydist_pr_plain results are released here
// with g_free. The pointer must not be null, because std::string cannot be built from null.
std::string take(char *s)
{
    std::string r(s);
    g_free(s);
    return r;
}

TEST(YDistTest, AddKeepsSortedUniqueEntries)
{
    YDist d;
    ydist_init(&d);
    // The values arrive unsorted and with 1.0 twice, so the checks below cover both ordering and
    // merging: three entries, four samples.
    for (double x : {3.0, 1.0, 2.0, 1.0}) {
        ydist_inc(&d, x);
    }
    // An ASSERT rather than an EXPECT, so that a wrong entry count ends the test before entries[2]
    // is read.
    ASSERT_EQ(ydist_unique_entries(&d), 3u);
    EXPECT_EQ(d.entries[0].x, 1);
    EXPECT_EQ(d.entries[0].count, 2u);
    EXPECT_EQ(d.entries[1].x, 2);
    EXPECT_EQ(d.entries[2].x, 3);
    EXPECT_EQ(ydist_sample_count(&d), 4u);
    EXPECT_EQ(ydist_xmin(&d), 1);
    EXPECT_EQ(ydist_xmax(&d), 3);
    ydist_destroy(&d);
}

TEST(YDistTest, Average)
{
    YDist d;
    ydist_init(&d);
    EXPECT_TRUE(isnan(ydist_avg(&d)));
    EXPECT_TRUE(isnan(ydist_xmin(&d)));
    ydist_add(&d, 1, 1);
    ydist_add(&d, 3, 3);
    // The weighted mean is (1*1 + 3*3) / 4 = 2.5; ignoring the counts would give 2.
    EXPECT_DOUBLE_EQ(ydist_avg(&d), 2.5);
    // Many entries exercise the pairwise split.
    YDist many;
    ydist_init(&many);
    for (int i = 1; i <= 100; i++) {
        ydist_inc(&many, i);
    }
    EXPECT_DOUBLE_EQ(ydist_avg(&many), 50.5);
    ydist_destroy(&many);
    ydist_destroy(&d);
}

TEST(YDistTest, Histograms)
{
    YDist empty;
    ydist_init(&empty);
    EXPECT_EQ(take(ydist_pr(&empty, 4, YDIST_PR_LABELS | YDIST_PR_BORDER)), "(empty)");
    EXPECT_EQ(take(ydist_pr_plain(&empty, 4)), "(empty)");
    ydist_destroy(&empty);

    YDist one;
    ydist_init(&one);
    ydist_add(&one, 5, 3);
    // A single distinct value spans no range to divide, so one full block is expected whether 0 or
    // 7 groups are requested.
    EXPECT_EQ(take(ydist_pr_plain(&one, 0)), B8);
    EXPECT_EQ(take(ydist_pr_plain(&one, 7)), B8);
    ydist_destroy(&one);

    YDist d;
    ydist_init(&d);
    for (int i = 0; i < 4; i++) {
        ydist_add(&d, i, i + 1);
    }
    // Counts 1 to 4 fit a scale of eight heights from lowest to highest: 0, 2.33, 4.67 and 7, cut
    // to 0, 2, 4 and 7.
    EXPECT_EQ(take(ydist_pr_plain(&d, 4)), B1 + B3 + B5 + B8);
    YDist binned;
    ydist_bin__internal(&binned, &d, 4);
    ASSERT_EQ(binned.n, 4u);
    // The range 0 to 3 in four bins gives a width of 0.75, so bin 1 starts at 0.75. The maximum,
    // 3, belongs to the last bin, which therefore holds count 4.
    EXPECT_DOUBLE_EQ(binned.entries[1].x, 0.75);
    EXPECT_EQ(binned.entries[3].count, 4u);
    ydist_destroy(&binned);
    EXPECT_EQ(take(ydist_pr(&d, 4, YDIST_PR_BORDER)), "|" + B1 + B3 + B5 + B8 + "|");
    ydist_destroy(&d);

    // Equal non-zero counts: full blocks; zero counts: spaces.
    YDist flat;
    ydist_init(&flat);
    ydist_add(&flat, 0, 2);
    ydist_add(&flat, 1, 2);
    ydist_add(&flat, 3, 2);
    // The bins are 0.75 wide and 2 falls in no sample, so the third bin, from 1.5 to 2.25, is
    // empty and prints as a space.
    EXPECT_EQ(take(ydist_pr_plain(&flat, 4)), B8 + B8 + " " + B8);
    ydist_destroy(&flat);

    // Every bin with the same non-zero count: the scale is undefined, all
    // bins are drawn full.
    YDist same;
    ydist_init(&same);
    ydist_add(&same, 0, 2);
    ydist_add(&same, 1, 2);
    EXPECT_EQ(take(ydist_pr_plain(&same, 2)), B8 + B8);
    ydist_destroy(&same);
}

TEST(YDistTest, Labels)
{
    YDist d;
    ydist_init(&d);
    ydist_inc(&d, 0.25);
    ydist_inc(&d, 0.75);
    // The range 0.25 to 0.75 splits at 0.5, and the labels show these bounds times 100. Only the
    // last bin includes its upper bound, hence the closing square bracket.
    EXPECT_EQ(take(ydist_pr(&d, 2, YDIST_PR_LABELS | YDIST_PR_PERCENT | YDIST_PR_100X)),
              "[25.0,50.0)%" + B8 + B8 + "[50.0,75.0]%");
    EXPECT_EQ(take(ydist_pr(&d, 2, YDIST_PR_LABELS | YDIST_PR_NODECIMAL | YDIST_PR_NOBINRANGE)),
              "0" + B8 + B8 + "1");
    ydist_destroy(&d);
}

}  // namespace
