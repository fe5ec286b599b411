// The browser page as users drive it: headless Chromium through
// chromium-driver and python3-selenium, a private per-user folder and a free
// port per case (testing/web_page.py holds the checks of each case).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "frontend/web/testing/script_run.h"

namespace {

class WebPage : public ::testing::TestWithParam<const char*> {};

TEST_P(WebPage, Scenario) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/certutil", "/usr/bin/openssl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string line = std::string("/usr/bin/python3 ") + ORVIK_WEB_PAGE + " '" + exe + "' " + GetParam();
  orvik_web_test::script_passes(line);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebPage, ::testing::Values("page", "screen", "fuzz", "images"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
