// Shared helpers of the store's tests: a private per-user folder, machines
// made from presets and error matching.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"

namespace orvik::testing_support {

// Each test gets its own LOCALAPPDATA, HOME and XDG folders under a fresh
// temporary directory, removed again afterwards.
class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    for (const char* dir : {"appdata", "home", "data", "config", "run"}) {
      std::filesystem::create_directories(base / dir);
      ::chmod((base / dir).c_str(), 0700);
    }
    saved.clear();
    const std::pair<const char*, const char*> vars[] = {{"LOCALAPPDATA", "appdata"},
                                                        {"HOME", "home"},
                                                        {"XDG_DATA_HOME", "data"},
                                                        {"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& [name, dir] : vars) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, (base / dir).c_str(), 1);
    }
  }
  // Puts the environment back as it was, so that nothing run after this
  // fixture can recreate a data root inside the removed folder.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved.clear();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  std::filesystem::path user_folder() const { return base / "appdata" / "orvik"; }
  std::filesystem::path default_root() const { return user_folder() / "data"; }

  std::filesystem::path base;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine made from a preset: the preset plus the members of one machine.
inline Json::Value machine_from(const std::string& preset_id) {
  Json::Value config = preset(preset_id);
  config["vm_id"] = "vm1";
  config["name"] = "Machine";
  config["config_revision"] = 1;
  return config;
}

// Runs `f` and returns the orvik::Error it throws (a test failure otherwise).
template <typename F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return Error("UNEXPECTED", e.what());
  }
  ADD_FAILURE() << "no error was thrown";
  return Error("NONE", "none");
}

#define EXPECT_ORVIK_ERROR(expr, code_text, message_text)              \
  do {                                                                 \
    ::orvik::Error e_ = ::orvik::testing_support::error_of([&] { expr; }); \
    EXPECT_EQ(e_.code, code_text);                                     \
    EXPECT_STREQ(e_.what(), message_text);                             \
  } while (0)

}  // namespace orvik::testing_support
