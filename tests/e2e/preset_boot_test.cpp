// Each preset boots the test CD as a user starts it: created, serial port
// on, the CD attached, started by the supervisor; the guest's marker comes
// on the serial log, the machine shows running, and poweroff stops it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test CD of this build, or why there is none.
std::string test_cd(std::string* unavailable) {
  const char* exe = std::getenv("ORVIK_EXE");
  if (exe == nullptr) {
    *unavailable = "ORVIK_EXE is not set: run the test through ctest";
    return "";
  }
  const fs::path dir = fs::path(exe).parent_path() / "tests" / "guest-kit" / "iso";
  if (fs::exists(dir / "unavailable")) {
    *unavailable = "no test CD: " + read_text(dir / "unavailable");
    return "";
  }
  if (!fs::exists(dir / "boot.iso")) {
    *unavailable = "the test CD is not built in " + dir.string() + " (build the guest_iso target)";
    return "";
  }
  return (dir / "boot.iso").string();
}

class PresetBoot : public orvik_test::CommandSession {
 protected:
  // Creates NAME from PRESET with its serial port on and the test CD in
  // cd0, and starts it; GTEST_SKIPs from the caller when the engine lacks
  // a device the preset asks for. Returns the configuration.
  Json::Value start_with_cd(const std::string& name, const std::string& preset, const std::string& cd,
                            std::string* skip) {
    Json::Value config = data({"create", name, "--preset", preset, "--disk-mib", "64"});
    config["serial"] = true;
    const std::string revision = std::to_string(config["config_revision"].asUInt());
    config = data({"config", "apply", name, "--file", write_document(name + ".json", config), "--revision", revision});
    config = data({"media", "attach", name, "--device", "cd0", "--path", cd, "--format", "raw", "--revision",
                   std::to_string(config["config_revision"].asUInt())});
    const Json::Value started = command({"start", name});
    if (!started["ok"].asBool()) {
      const std::string log = read_text(vm_dir(config) / "logs" / "engine.log");
      if (log.find("is not a valid device model name") != std::string::npos ||
          log.find("not available in this build") != std::string::npos ||
          log.find("does not support") != std::string::npos) {
        *skip = "the engine lacks what preset " + preset + " needs: " + log.substr(0, log.find('\n'));
        return config;
      }
      ADD_FAILURE() << started.toStyledString() << log;
    }
    return config;
  }

  // Waits until MARKER is in the machine's serial log (true), or the limit
  // of a hung boot passes (false).
  bool serial_marker(const Json::Value& config, const std::string& marker) {
    const fs::path log = vm_dir(config) / "logs" / "serial.log";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (read_text(log).find(marker) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void boots_to_marker(const std::string& preset, const std::string& marker) {
    std::string unavailable;
    const std::string cd = test_cd(&unavailable);
    if (cd.empty()) GTEST_SKIP() << unavailable;
    std::string skip;
    const Json::Value config = start_with_cd("vm1", preset, cd, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(serial_marker(config, marker)) << read_text(vm_dir(config) / "logs" / "serial.log");
    const std::string serial = read_text(vm_dir(config) / "logs" / "serial.log");
    EXPECT_NE(serial.find("ORVIK-GRUB-READY"), std::string::npos) << serial;
    const Json::Value shown = data({"show", "vm1"});
    EXPECT_EQ(shown["runtime"]["state"].asString(), "running") << shown.toStyledString();
    data({"poweroff", "vm1"});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string state;
    while (std::chrono::steady_clock::now() < limit) {
      state = data({"show", "vm1"})["runtime"]["state"].asString();
      // "unknown" while the supervisor ends and cannot answer.
      if (state == "stopped" || state == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, "stopped");
  }
};

TEST_F(PresetBoot, Dos) { boots_to_marker("dos", "ORVIK-MB-READY"); }
TEST_F(PresetBoot, Win9x) { boots_to_marker("win9x", "ORVIK-MB-READY"); }
TEST_F(PresetBoot, Traditional) { boots_to_marker("traditional", "ORVIK-MB-READY"); }

}  // namespace
