// Writable media that are the disks of machines: another machine's disk, in
// this data root or another, and a machine's own disk, named by path. Each
// is refused at attach and at start and says whose disk it is; read-only
// use stays allowed.
#include <json/value.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

using Ownership = orvik_test::CommandSession;

// All three attaches are sent with revision 1, and so is the read-only one at the end. That works
// only while each refusal leaves the configuration untouched, so the order of the steps is part of
// the test.
TEST_F(Ownership, AnotherMachinesDiskIsNeverAttachedWritable) {
  const Json::Value victim = data({"create", "victim", "--preset", "dos", "--request-id", "c-victim"});
  const fs::path other_root = home_ / "other-root";
  // This machine is created under a second data root, so its disk path is put together from that
  // root and the returned vm_id.
  const Json::Value remote = data({"create", "remote", "--preset", "dos", "--root", other_root.string(),
                                   "--request-id", "c-remote"});
  create("attacker");
  const std::string victim_disk = (vm_dir(victim) / "disks" / "disk0.qcow2").string();
  const std::string remote_disk =
      (other_root / "vms" / remote["vm_id"].asString() / "disks" / "disk0.qcow2").string();
  // A hard link names the same image under another path.
  const std::string linked = (home_ / "linked.img").string();
  // The link has a different path string but the same inode, so a comparison of paths alone would
  // miss it. Hard links need both names on one filesystem.
  fs::create_hard_link(victim_disk, linked);

  // The owner is the machine name that must appear somewhere in the refusal message, so a bare
  // error code is not enough to pass.
  struct Case {
    std::string path;
    const char* format;
    const char* owner;
  } cases[] = {
      {victim_disk, "raw", "victim"},  // a qcow2 disk declared raw
      {linked, "raw", "victim"},
      {remote_disk, "raw", "remote"},
  };
  for (const Case& c : cases) {
    const Json::Value e = error({"media", "attach", "attacker", "--device", "floppy0", "--path", c.path, "--format",
                                 c.format, "--writable", "--revision", "1"});
    EXPECT_EQ(e["code"].asString(), "MEDIA_IN_USE") << c.path;
    EXPECT_NE(e["message"].asString().find(c.owner), std::string::npos) << e["message"].asString();
  }
  // The revision is still 1 after three refusals, which shows that none of them stored a change.
  EXPECT_EQ(data({"show", "attacker"})["config"]["config_revision"].asUInt(), 1u);

  // Read-only use of the same image is allowed.
  const Json::Value attached = data({"media", "attach", "attacker", "--device", "floppy0", "--path", victim_disk,
                                     "--format", "raw", "--readonly", "--revision", "1"});
  EXPECT_TRUE(attached["media"]["floppy0"]["readonly"].asBool());
}

// The message must say "own disk", so the user is not sent looking for another machine that holds
// the image.
TEST_F(Ownership, AMachinesOwnDiskByPathIsRefusedAsItsOwn) {
  const Json::Value self = data({"create", "self", "--preset", "dos", "--request-id", "c-self"});
  const std::string disk = (vm_dir(self) / "disks" / "disk0.qcow2").string();
  const Json::Value e = error({"media", "attach", "self", "--device", "floppy0", "--path", disk, "--format", "raw",
                               "--writable", "--revision", "1"});
  EXPECT_EQ(e["code"].asString(), "MEDIA_IN_USE");
  EXPECT_NE(e["message"].asString().find("own disk"), std::string::npos) << e["message"].asString();
}

// The configuration file is written directly, past the attach command and its check, so start has
// to find the conflict by itself.
TEST_F(Ownership, StartRefusesAConfigurationThatWritesAnotherMachinesDisk) {
  const Json::Value victim = data({"create", "victim", "--preset", "dos", "--request-id", "c-victim"});
  const Json::Value attacker = create("attacker");
  const std::string victim_disk = (vm_dir(victim) / "disks" / "disk0.qcow2").string();
  // A configuration written before the rule existed.
  Json::Value config = attacker;
  config["media"]["floppy0"]["path"] = victim_disk;
  config["media"]["floppy0"]["ownership"] = "external";
  config["media"]["floppy0"]["format"] = "raw";
  config["media"]["floppy0"]["readonly"] = false;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before start reads it.
  std::ofstream(vm_dir(attacker) / "config.json") << config.toStyledString();
  const Json::Value e = error({"start", "attacker", "--request-id", "s1"});
  EXPECT_EQ(e["code"].asString(), "MEDIA_IN_USE");
  EXPECT_NE(e["message"].asString().find("victim"), std::string::npos) << e["message"].asString();
  // The refusal must leave no runtime record behind, as one would describe a machine that never
  // ran.
  EXPECT_FALSE(fs::exists(vm_dir(attacker) / "runtime.json"));
}

// An image that cannot be opened cannot be shown to be free, so the attach is refused with the
// same code as a disk that has an owner.
TEST_F(Ownership, UnreadableWritableImageIsRefusedOnAStoppedMachine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  create("alpha");
  const std::string img = write_document("locked.img", Json::Value("x"));
  // Taking away every permission also stops the file's owner, under whom the command runs, from
  // opening it.
  fs::permissions(img, fs::perms::none);
  const Json::Value e = error({"media", "attach", "alpha", "--device", "floppy0", "--path", img, "--format", "raw",
                               "--writable", "--revision", "1"});
  EXPECT_EQ(e["code"].asString(), "MEDIA_IN_USE");
  EXPECT_EQ(e["message"].asString(), "Cannot open writable image for ownership verification");
}

}  // namespace
