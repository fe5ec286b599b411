/*
 * Checks that ensure_tray starts nothing while manager.lock is held, judging by the log file a
 * started child would leave.
 */
#include "frontend/cli/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "frontend/platform/host.h"
#include "frontend/platform/lock.h"

namespace orvik {
namespace {

// Points LOCALAPPDATA at a private directory for the test's duration.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-tray-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A variable that was unset leaves saved_ empty, and TearDown then unsets it again.
    if (const char* old = getenv("LOCALAPPDATA")) saved_ = old;
    setenv("LOCALAPPDATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("LOCALAPPDATA", saved_->c_str(), 1);
    else unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(TrayTest, NothingStartsWhileAManagerHoldsTheLock) {
  const std::filesystem::path folder = default_root().parent_path();
  // Stops the test before it locks anything outside the private directory.
  ASSERT_EQ(folder.parent_path(), dir_);
  FileLock held(folder / "manager.lock", false);
  ensure_tray();
  EXPECT_FALSE(std::filesystem::exists(folder / "logs" / "manager.log"));
}

}  // namespace
}  // namespace orvik
