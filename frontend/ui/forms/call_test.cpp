// The in-process command bridge and form documents, against the command
// line linked into this test program and read back by the built executable.
#include "frontend/ui/forms/call.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "frontend/cli/router.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;

namespace {

// What the last line run in process looked like, and the mode of the file
// it was handed, seen while the command ran.
std::vector<std::string> last_line;
unsigned file_mode = 0;
unsigned folder_mode = 0;

// Stands between the bridge and the real command line: it notes the words and file modes, then
// passes the line on unchanged. The modes must be read here, because from_form removes the file
// once the command returns.
Json::Value recording_runner(std::vector<std::string> argv) {
  last_line = argv;
  // Stopping one short of the end keeps argv[i + 1] in range when "--file" is the last word.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--file") continue;
    struct stat st {};
    // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
    if (stat(argv[i + 1].c_str(), &st) == 0) file_mode = st.st_mode & 07777;
    if (stat(fs::path(argv[i + 1]).parent_path().c_str(), &st) == 0) folder_mode = st.st_mode & 07777;
  }
  return orvik::run_cli(std::move(argv));
}

// Each test starts with a new machine "a" without a disk; vm holds its generated id, which
// from_form needs in place of the name.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::set_command_line_runner(&recording_runner);
    Json::Value created = home.data({"create", "a", "--preset", "dos", "--disk-mib", "0"});
    vm = created["vm_id"].asString();
    ASSERT_FALSE(vm.empty());
  }
  Home home;
  std::string vm;
};

// The bridge must give the same code, message and details as the envelope obtained through Home
// for the same failing command.
TEST_F(CallTest, DataOrTheCommandsError) {
  Json::Value list = orvik::call(home.root(), {"list"});
  EXPECT_EQ(last_line, (Words{"--root", home.root().string(), "list"}));
  EXPECT_TRUE(list.isArray() || list.isObject());
  EXPECT_EQ(orvik::call(home.root(), {"show", "a"})["config"]["vm_id"], vm);
  EXPECT_EQ(orvik::root_runner(home.root())({"show", "a"})["config"]["vm_id"], vm);
  EXPECT_EQ(last_line[1], home.root().string());
  orvik::Error e = error_of([&] { orvik::call(home.root(), {"show", "nope"}); });
  Json::Value envelope = home.envelope({"show", "nope"});
  EXPECT_EQ(e.code, envelope["error"]["code"].asString());
  EXPECT_EQ(e.what(), envelope["error"]["message"].asString());
  EXPECT_EQ(e.details, envelope["error"]["details"]);
}

TEST_F(CallTest, FormDocumentsOfAnExistingMachine) {
  const Json::Value cd0 = orvik::object({{"id", "cd0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", 3}});
  Json::Value config = orvik::from_form(home.root(), vm, "device", cd0, 1, "update");
  // The file name holds a fresh uuid, so word 6 is compared with itself here; its folder is
  // checked on the next line.
  EXPECT_EQ(last_line, (Words{"--root", home.root().string(), "device", "update", vm, "--file", last_line[6],
                              "--revision", "1"}));
  EXPECT_EQ(fs::path(last_line[6]).parent_path(), home.root() / "vms" / vm / "forms");
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_TRUE(fs::is_empty(home.root() / "vms" / vm / "forms"));
  Json::Value devices = home.data({"device", "list", "a"});
  bool found = false;
  // The list is accepted either as a bare array or as an object with a "devices" member.
  for (const Json::Value& d : devices.isArray() ? devices : devices["devices"]) {
    if (d["id"] == "cd0") found = d == cd0;
  }
  EXPECT_TRUE(found) << orvik::encode(devices);

  // A refused document is removed too; config always applies; revisions in decimal.
  for (std::uint64_t revision : {std::uint64_t{0}, std::uint64_t{18446744073709551615ull}}) {
    // Both ends of the 64-bit range are refused as revisions, yet must reach the command
    // undistorted: the second as 18446744073709551615, not as a negative number. The verb "add" is
    // passed to show that "config" ignores it.
    orvik::Error e = error_of([&] { orvik::from_form(home.root(), vm, "config", config, revision, "add"); });
    EXPECT_FALSE(e.code.empty());
    EXPECT_EQ(last_line[2], "config");
    EXPECT_EQ(last_line[3], "apply");
    EXPECT_EQ(last_line.back(), std::to_string(revision));
    EXPECT_TRUE(fs::is_empty(home.root() / "vms" / vm / "forms"));
  }
}

TEST_F(CallTest, NoMachineNoFolder) {
  const std::string ghost = "vm-0123456789abcdef0123456789abcdef";
  // Cleared because the variable outlives each test; staying empty proves that the refusal came
  // before any command ran.
  last_line.clear();
  orvik::Error e = error_of([&] { orvik::from_form(home.root(), ghost, "device", Json::Value(), 1, "add"); });
  EXPECT_EQ(e.code, "NOT_FOUND");
  EXPECT_FALSE(fs::exists(home.root() / "vms" / ghost));
  EXPECT_TRUE(last_line.empty());
  // An id of the wrong form gets its own code, unlike a well-formed id without a machine.
  EXPECT_EQ(error_of([&] { orvik::from_form(home.root(), "../x", "device", Json::Value(), 1, "add"); }).code,
            "INVALID_ARGUMENT");
}

// The label joins two texts with a line break, and the other members keep their defaults.
TEST(FieldTables, PresetField) {
  orvik::network_ui::Field f = orvik::optional_preset_field("disk", "disk_mib");
  EXPECT_EQ(f.key, "disk");
  EXPECT_EQ(f.label, "Disk MiB (0 creates none)\nLeave empty to use the selected preset.");
  EXPECT_TRUE(f.value.empty() && f.choices.empty() && !f.required && !f.read_only && !f.multiline);
}

}  // namespace
