/*
 * Exercises the host functions against the machine the test runs on: choosing the data root from
 * environment variables, locating the executable, stamping process creation, reading uptime and
 * building the inspection document. Many expectations are relations between values, such as a
 * stamp staying equal or a member appearing together with its flag, because the actual numbers
 * differ from host to host. The process test also starts a real child and ends it.
 */
#include "frontend/platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace fs = std::filesystem;

namespace {

using orvik_test::error_of;
using orvik_test::ScopedEnv;
using orvik_test::TempDir;

TEST(Host, DefaultRootFollowsTheUserFolders) {
  // Rows fix the precedence: LOCALAPPDATA, then XDG_DATA_HOME, then HOME with .local/share added.
  // An empty or relative value in the first two is passed over, so "relative" and "also/relative"
  // with HOME=/home/u give /home/u/.local/share/orvik/data.
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: unavailable
  } cases[] = {
      {"/l/AppData", "/x", "/h", "/l/AppData/orvik/data"},
      {"/l/AppData/", nullptr, nullptr, "/l/AppData/orvik/data"},
      {"", "/x/data", "/h", "/x/data/orvik/data"},
      {nullptr, "/x/data", "/h", "/x/data/orvik/data"},
      {nullptr, "", "/home/u", "/home/u/.local/share/orvik/data"},
      {"relative", "also/relative", "/home/u", "/home/u/.local/share/orvik/data"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/orvik/data"},
      {"", "", "", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.local);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    if (c.expected) {
      EXPECT_EQ(orvik::default_root(), fs::path(c.expected));
    } else {
      orvik::Error e = error_of([] { orvik::default_root(); });
      EXPECT_EQ(e.code, "IO_ERROR");
      EXPECT_STREQ(e.what(), "LOCALAPPDATA unavailable; specify --root");
    }
  }
  // A value of 40001 characters is absolute yet still refused. Only the code is compared here, not
  // the message.
  std::string huge = "/" + std::string(40000, 'a');
  ScopedEnv local("LOCALAPPDATA", huge.c_str());
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(error_of([] { orvik::default_root(); }).code, "IO_ERROR");
}

TEST(Host, ExecutableIsThisProgram) {
  fs::path exe = orvik::executable();
  EXPECT_TRUE(exe.is_absolute());
  // Compares the files themselves and not their spelling, because /proc/self/exe is a symbolic
  // link.
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

TEST(Host, ProcessCreationStamps) {
  uint64_t mine = orvik::process_creation_stamp(static_cast<uint32_t>(::getpid()));
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(orvik::process_creation_stamp(static_cast<uint32_t>(::getpid())), mine);

  TempDir dir;
  orvik::Child child({"child-role", "sleep"}, dir / "log", false);
  auto pid = static_cast<uint32_t>(child.process_id());
  uint64_t stamp = orvik::process_creation_stamp(pid);
  EXPECT_NE(stamp, 0u);
  // The stamp has clock-tick resolution: a child started within the parent's
  // tick shares its stamp, so only the order is certain. The pid tells the
  // two processes apart; the stamp tells a reused pid from the first one.
  EXPECT_GE(stamp, mine);
  EXPECT_EQ(orvik::process_creation_stamp(pid), stamp);
  child.terminate();
  // Ended (still a zombie until the object goes): no stamp.
  EXPECT_EQ(orvik::process_creation_stamp(pid), 0u);
  // Pids without a process to stamp: zero, the value that is -1 as a signed 32-bit number, and a
  // positive one far above the largest pid Linux hands out.
  EXPECT_EQ(orvik::process_creation_stamp(0), 0u);
  EXPECT_EQ(orvik::process_creation_stamp(0xFFFFFFFFu), 0u);
  EXPECT_EQ(orvik::process_creation_stamp(0x7FFFFFFEu), 0u);
}

TEST(Host, UptimeIsMonotonic) {
  uint64_t a = orvik::host_uptime_ms();
  uint64_t b = orvik::host_uptime_ms();
  EXPECT_GT(a, 0u);
  // Both reads may fall in the same millisecond, so equality passes.
  EXPECT_GE(b, a);
}

TEST(Host, InspectionDocument) {
  Json::Value doc = orvik::host_inspect();
  EXPECT_EQ(doc["os"].asString(), "linux");
  EXPECT_EQ(doc["architecture"].asString(), "x86_64");
  EXPECT_EQ(doc["executable"].asString(), orvik::executable().string());
  const Json::Value& acc = doc["acceleration"];
  EXPECT_EQ(acc["compiled"], orvik::array({"tcg", "whpx"}));
  EXPECT_EQ(acc["automatic_fallback"], false);
  EXPECT_EQ(acc["host_available"]["tcg"], true);
  // Const, so that looking up an absent member yields null and does not insert one, which would
  // upset the isMember checks below.
  const Json::Value& probe = acc["whpx_probe"];
  for (const char* flag : {"api_present", "hypervisor_present", "partition_initialized", "hardware_virtualization"}) {
    EXPECT_TRUE(probe[flag].isBool()) << flag;
  }
  EXPECT_EQ(acc["host_available"]["whpx"], probe["partition_initialized"]);
  // Each number is present exactly when its step was reached.
  bool loaded = !probe.isMember("load_error");
  EXPECT_EQ(probe.isMember("capability_hresult"), probe["api_present"].asBool());
  EXPECT_EQ(probe.isMember("create_hresult"), probe["hypervisor_present"].asBool());
  // The setup and delete results appear together or not at all.
  EXPECT_EQ(probe.isMember("setup_hresult"), probe.isMember("delete_hresult"));
  if (!fs::exists("/dev/kvm")) {
    EXPECT_FALSE(loaded);
    EXPECT_EQ(probe["load_error"].asUInt(), 2u);
    EXPECT_FALSE(probe["api_present"].asBool());
    EXPECT_EQ(probe.size(), 4u);
    EXPECT_FALSE(acc["host_available"]["whpx"].asBool());
  }
  // isUInt rejects negative numbers, so a failure code with its top bit set has to be stored
  // unsigned, as 2147500037 and not -2147467259.
  for (const auto& name : probe.getMemberNames()) {
    if (!probe[name].isBool()) {
      EXPECT_TRUE(probe[name].isUInt()) << name;
    }
  }
}

}  // namespace
