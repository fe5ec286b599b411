// Tests that leave the process dirty on purpose: each one fails when an
// earlier test of the same process ran, so the program passes run whole only
// when every test has a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

int tests_in_this_process = 0;

void one_test_per_process()
{
    ++tests_in_this_process;
    EXPECT_EQ(tests_in_this_process, 1) << "another test ran in this process before";
    // The environment is the process's too.
    EXPECT_EQ(getenv("ORVIK_LEFTOVER"), nullptr);
    setenv("ORVIK_LEFTOVER", "1", 1);
}

TEST(Leftovers, First) { one_test_per_process(); }
TEST(Leftovers, Second) { one_test_per_process(); }
TEST(Leftovers, Third) { one_test_per_process(); }
TEST(Leftovers, Fourth) { one_test_per_process(); }
TEST(MoreLeftovers, Fifth) { one_test_per_process(); }
TEST(MoreLeftovers, Sixth) { one_test_per_process(); }
TEST(MoreLeftovers, Seventh) { one_test_per_process(); }
TEST(MoreLeftovers, Eighth) { one_test_per_process(); }

}  // namespace
