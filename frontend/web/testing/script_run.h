// The one way the web tests run a checking script: a shell line whose
// standard output and error are kept; exit status 77 skips the test with
// what it printed, anything but 0 fails it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/platform/test_support.h"

namespace orvik_web_test {

inline void script_passes(const std::string& line) {
  const orvik_test::CommandRun run = orvik_test::run_command(line);
  ASSERT_NE(run.exit_code, -1) << run.output;
  if (run.exit_code == 77) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace orvik_web_test
