// The browser access service as users drive it: the built orvik, a private
// per-user folder and a free port per case, openssl and curl as the peers
// (testing/web_checks.py holds the checks of each case).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend/web/testing/script_run.h"

namespace {

class WebEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(WebEndToEnd, Scenario) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
  for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string line = std::string("ORVIK_WEB_SCRIPT='") + ORVIK_WEB_SCRIPT + "' /usr/bin/python3 " + ORVIK_WEB_CHECKS + " '" + exe + "' " + GetParam();
  orvik_web_test::script_passes(line);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebEndToEnd,
                         ::testing::Values("service", "unprotected", "identity", "routes", "signin", "sessions",
                                           "busy_port", "catalog", "api", "guest", "lan", "frames", "frames_session", "hostile",
                                           "idle", "listing", "images"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
