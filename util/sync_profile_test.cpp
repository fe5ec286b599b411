#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/sync-profile.h"
#include "util/thread.h"

namespace {

std::string report(unsigned max, YSPSortBy by, bool merge)
{
    testing::internal::CaptureStdout();
    ysp_report(max, by, merge);
    return testing::internal::GetCapturedStdout();
}

int count_lines(const std::string &s)
{
    int n = 0;
    for (char c : s) {
        n += c == '\n';
    }
    return n;
}

/*
 * The rows of a report that belong to this file's call sites. Other
 * threads of the test program may lock mutexes while the profiler is on:
 * a reset hands the old snapshot to the RCU callback thread, which then
 * takes its own locks and the big lock, and a lock it began while the
 * profiler was on is counted when it returns, even after a later reset.
 * Their rows are left out, and reports asked for rows are asked for
 * enough that foreign rows sorting first cannot push this file's out.
 */
std::vector<std::string> own_rows(const std::string &report)
{
    std::vector<std::string> rows;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("sync_profile_test.cpp:") != std::string::npos) {
            rows.push_back(line);
        }
    }
    return rows;
}

/* The acquisition count column of a report row. */
unsigned long long row_count(const std::string &row)
{
    std::istringstream in(row);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) {
        fields.push_back(f);
    }
    return fields.size() >= 2 ? std::stoull(fields[fields.size() - 2]) : ~0ull;
}

TEST(SyncProfile, MeasuresCallSitesAndResets)
{
    YavoMutex a, b, c;
    yavo_mutex_init(&a);
    yavo_mutex_init(&b);
    yavo_mutex_init(&c);

    ysp_disable();
    EXPECT_FALSE(ysp_is_enabled());
    ysp_enable();
    EXPECT_TRUE(ysp_is_enabled());
    ysp_reset();
    EXPECT_TRUE(own_rows(report(100, YSP_SORT_BY_TOTAL_WAIT_TIME, false)).empty());

    /* One call site used on three mutexes. */
    for (YavoMutex *m : { &a, &b, &c }) {
        yavo_mutex_lock(m);
        yavo_mutex_unlock(m);
    }
    std::string merged = report(100, YSP_SORT_BY_TOTAL_WAIT_TIME, true);
    EXPECT_NE(merged.find("[           3]"), std::string::npos) << merged;
    EXPECT_NE(merged.find("util/sync_profile_test.cpp:"), std::string::npos) << merged;
    std::string split = report(100, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    EXPECT_EQ(own_rows(split).size(), 3u) << split;

    /* A failed trylock counts its wait but no acquisition. */
    ysp_reset();
    yavo_mutex_lock(&a);
    EXPECT_NE(yavo_mutex_trylock(&a), 0);
    yavo_mutex_unlock(&a);
    std::string t = report(100, YSP_SORT_BY_AVG_WAIT_TIME, false);
    std::vector<std::string> rows = own_rows(t);
    ASSERT_EQ(rows.size(), 2u) << t;
    EXPECT_EQ(row_count(rows[0]) + row_count(rows[1]), 1u) << t;
    EXPECT_EQ(count_lines(report(1, YSP_SORT_BY_AVG_WAIT_TIME, false)), 4);

    /* Switched off, nothing is counted; a report is its header and rules. */
    ysp_disable();
    EXPECT_FALSE(ysp_is_enabled());
    ysp_reset();
    yavo_mutex_lock(&a);
    yavo_mutex_unlock(&a);
    std::string off = report(100, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    EXPECT_TRUE(own_rows(off).empty()) << off;
    EXPECT_EQ(off.rfind("Type ", 0), 0u) << off;
    EXPECT_GE(count_lines(off), 3) << off;
    yavo_mutex_destroy(&a);
    yavo_mutex_destroy(&b);
    yavo_mutex_destroy(&c);
}

} // namespace
