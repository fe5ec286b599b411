// Random requests and websocket messages against a running web service
// (testing/web_fuzz.py). A short run by default; ORVIK_WEB_FUZZ_SECONDS
// makes it longer and ORVIK_WEB_FUZZ_SEED replays one seed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "frontend/web/testing/script_run.h"

namespace {

TEST(WebFuzz, RandomTrafficKeepsTheServiceAnswering) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const char* seconds = std::getenv("ORVIK_WEB_FUZZ_SECONDS");
  const char* seed = std::getenv("ORVIK_WEB_FUZZ_SEED");
  std::string line = std::string("/usr/bin/python3 ") + ORVIK_WEB_FUZZ + " '" + exe + "' " +
                     (seconds ? seconds : "10") + (seed ? std::string(" ") + seed : std::string());
  orvik_web_test::script_passes(line);
}

}  // namespace
