// The browser page as users drive it: headless Chromium through
// chromium-driver and python3-selenium, a private per-user folder and a free
// port per case (testing/web_page.py holds the checks of each case).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/platform/test_support.h"

namespace {

class WebPage : public ::testing::TestWithParam<const char*> {};

TEST_P(WebPage, Scenario) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil", "/usr/bin/openssl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  const orvik_test::CommandRun run =
      orvik_test::run_command(std::string("/usr/bin/python3 ") + ORVIK_WEB_PAGE + " '" + exe + "' " + GetParam());
  if (run.exit_code == 77) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebPage, ::testing::Values("page", "screen", "fuzz", "images"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
