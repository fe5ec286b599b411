// Random requests and websocket messages against a running web service
// (testing/web_fuzz.py). A short run by default; ORVIK_WEB_FUZZ_SECONDS
// makes it longer and ORVIK_WEB_FUZZ_SEED replays one seed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(WebFuzz, RandomTrafficKeepsTheServiceAnswering) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const char* seconds = std::getenv("ORVIK_WEB_FUZZ_SECONDS");
  const char* seed = std::getenv("ORVIK_WEB_FUZZ_SEED");
  std::string line = std::string("/usr/bin/python3 ") + ORVIK_WEB_FUZZ + " '" + exe + "' " +
                     (seconds ? seconds : "10") + (seed ? std::string(" ") + seed : std::string()) + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
