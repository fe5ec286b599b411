// Every test of this directory leaves the block layer as it found it: a
// node or backend still alive after a test is a reference someone forgot,
// and it would show up in the next test's queries and moves.
#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"

namespace {

template <typename T> int count_all(T *(*next)(T *))
{
    int n = 0;
    for (T *p = next(nullptr); p; p = next(p)) {
        n++;
    }
    return n;
}

// Counted at the start and the end of each test, so that only the test
// that leaks fails.
struct Census {
    int nodes, managed, backends;
};

Census take_census()
{
    return {count_all(bdrv_next_node), count_all(bdrv_next_monitor_owned), count_all(blk_all_next)};
}

class LeftoverCheck : public ::testing::EmptyTestEventListener {
    Census before_{};

    void OnTestStart(const ::testing::TestInfo &) override { before_ = take_census(); }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        Census after = take_census();
        EXPECT_EQ(after.nodes, before_.nodes) << "nodes left behind";
        EXPECT_EQ(after.managed, before_.managed) << "managed nodes left behind";
        EXPECT_EQ(after.backends, before_.backends) << "block backends left behind";
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
    return true;
}();

}  // namespace
