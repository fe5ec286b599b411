// The storage command's list and cleanup, through the built executable in a
// private root, checked with ls-style file tests and another root.
#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/store/storage.h"
#include "frontend/store/store.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;

namespace {

// Gives each test a private root with one machine, "a", whose preset brings exactly one owned
// disk. SetUp keeps the ID of that disk and the full path of its image, and the tests then change
// references, records or the file itself and compare what cleanup plans with what it does. The
// error() helper is for commands that must fail, while home.data() serves those expected to
// succeed. A fatal failure in SetUp keeps the test body from running.
class StorageCommand : public ::testing::Test {
 protected:
  Home home;
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty());
    ASSERT_TRUE(home.data({"create", "a", "--preset", "dos"}).isObject());
    Json::Value list = home.data({"storage", "list"});
    ASSERT_EQ(list.size(), 1u);
    asset = list[0]["asset_id"].asString();
    // The record stores the path relative to the data root.
    image = home.root() / list[0]["path"].asString();
  }
  // The check is not fatal: if the command succeeds after all, its envelope is printed and the
  // caller goes on with whatever "error" holds.
  Json::Value error(const Words& words) {
    Json::Value e = home.envelope(words);
    EXPECT_FALSE(e["ok"].asBool()) << orvik::encode(e);
    return e["error"];
  }
  std::string asset;
  fs::path image;
};

TEST_F(StorageCommand, ArgumentsAndRecordChecks) {
  // The first three fail on the argument itself: none given, capital letters, too short. The last
  // is well formed, so it gets as far as the lookup and fails there with another code.
  struct Case {
    Words words;
    const char* code;
    const char* message;
  } cases[] = {
      {{"storage", "cleanup"}, "INVALID_ARGUMENT", "Explicit owned disk asset ID required"},
      {{"storage", "cleanup", "--asset", "disk-ABCDEF00000000000000000000000000"}, "INVALID_ARGUMENT",
       "Explicit owned disk asset ID required"},
      {{"storage", "cleanup", "--asset", "disk-0"}, "INVALID_ARGUMENT", "Explicit owned disk asset ID required"},
      {{"storage", "cleanup", "--asset", "disk-00000000000000000000000000000000", "--plan"}, "RESOURCE_MISSING",
       "Unknown owned disk asset disk-00000000000000000000000000000000 in this data root; storage list shows its disks"},
  };
  for (const Case& c : cases) {
    Json::Value e = error(c.words);
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
  }
  orvik::Store store(home.root(), false);
  EXPECT_EQ(error_of([&] { orvik::storage_command(store, "create", Json::Value()); }).what(),
            std::string("Use storage list/create/cleanup"));
  // Another machine's filter.
  EXPECT_EQ(orvik::storage_command(store, "list", orvik::object({{"vm_id", "vm-other"}})).size(), 0u);

  // A record that names another asset, and one whose path leaves the disks directory.
  const fs::path record_file = home.root() / "owned-disks" / (asset + ".json");
  const Json::Value record = orvik::read_json(record_file);
  // Each case edits a copy, so the damage of one does not carry over into the next and the intact
  // record can be written back at the end.
  Json::Value renamed = record;
  renamed["asset_id"] = "disk-11111111111111111111111111111111";
  // The file keeps its name while the asset_id inside changes, so the two no longer agree.
  orvik::save_json(record_file, renamed);
  EXPECT_EQ(error({"storage", "cleanup", "--asset", asset, "--plan"})["message"], "Asset manifest identity mismatch");
  // A relative path that climbs out, an absolute one, and one that starts with the true image path
  // and then climbs. The last shows that comparing the beginning of the path would not be enough.
  for (const std::string& path : {std::string("vms/../../x.qcow2"), std::string("/etc/passwd"),
                                  record["path"].asString() + "/../../config.json"}) {
    Json::Value escaping = record;
    escaping["path"] = path;
    orvik::save_json(record_file, escaping);
    EXPECT_EQ(error({"storage", "cleanup", "--asset", asset})["message"], "Owned asset path escapes its disk directory")
        << path;
  }
  orvik::save_json(record_file, record);
}

// The holder keeps the lock until the end of the test. Even a plan, which changes nothing, is
// refused meanwhile.
TEST_F(StorageCommand, BusyTransaction) {
  FlockHolder holder(home.base() / "local" / "orvik" / "media-reference-operations.lock");
  ASSERT_TRUE(holder.held());
  Json::Value e = error({"storage", "cleanup", "--asset", asset, "--plan"});
  EXPECT_EQ(e["code"], "OPERATION_BUSY");
  EXPECT_EQ(e["message"], "Another operation holds this instance lock");
}

// One disk taken through its life: in use by its own machine, then by a machine of a second root,
// then blocked by that root being away, and at last removed. The steps build on each other,
// revisions included.
TEST_F(StorageCommand, ReferencedThenCleanedUp) {
  Json::Value plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  ASSERT_EQ(plan["references"].size(), 1u) << orvik::encode(plan);
  EXPECT_EQ(plan["references"][0]["device"], "disk0");
  EXPECT_FALSE(plan["can_remove"].asBool());
  EXPECT_EQ(plan["absolute_path"], image.string());
  EXPECT_EQ(plan["bytes"].asUInt64(), fs::file_size(image));
  Json::Value refused = error({"storage", "cleanup", "--asset", asset});
  EXPECT_EQ(refused["code"], "MEDIA_IN_USE");
  EXPECT_EQ(refused["message"], "Cannot remove an owned disk while referenced, changed, or in use");
  // The refusal carries the same references as the plan, so a caller can see what holds the disk
  // without asking again.
  EXPECT_EQ(refused["details"]["references"], plan["references"]);
  EXPECT_TRUE(fs::exists(image));

  // The same file reached from a machine of a second root through an external path.
  const fs::path second = home.base() / "second";
  // Commands for the second root are spawned directly with their own --root.
  Words words = {home.exe(), "--root", second.string(), "create", "b", "--preset", "dos", "--disk-mib", "0"};
  ASSERT_EQ(spawn(words, home.env()).status, 0);
  // Takes away the reference from "a", so that the single reference found further down can only
  // come from the second root.
  ASSERT_EQ(home.data({"media", "eject", "a", "--device", "disk0", "--revision", "1"})["config_revision"], 2);
  // Read-only, as a CD: another machine's disk is never attached writable.
  words = {home.exe(), "--root", second.string(), "media", "attach", "b", "--device", "cd0", "--path",
           image.string(), "--format", "raw", "--readonly", "--revision", "1"};
  Outcome attached = spawn(words, home.env());
  ASSERT_EQ(attached.status, 0) << attached.out;
  plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  ASSERT_EQ(plan["references"].size(), 1u) << orvik::encode(plan);
  EXPECT_NE(plan["references"][0]["root_id"], orvik::read_json(home.root() / "root.json")["root_id"]);
  // The attach above moved "b" from revision 1 to 2, hence the 2 here.
  words = {home.exe(), "--root", second.string(), "media", "eject", "b", "--device", "cd0", "--revision", "2"};
  ASSERT_EQ(spawn(words, home.env()).status, 0);

  // The second root gone: cleanup waits until it is back.
  fs::rename(second, home.base() / "moved");
  plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  ASSERT_EQ(plan["blockers"].size(), 1u);
  EXPECT_EQ(plan["blockers"][0], "unavailable_reference_root:" + second.string());
  fs::rename(home.base() / "moved", second);

  plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  EXPECT_TRUE(plan["can_remove"].asBool()) << orvik::encode(plan);
  EXPECT_TRUE(fs::exists(image)) << "a plan changes nothing";
  Json::Value removed = home.data({"storage", "cleanup", "--asset", asset});
  EXPECT_EQ(removed["state"], "removed");
  EXPECT_TRUE(removed["removed_at"].isString());
  EXPECT_FALSE(fs::exists(image));
  // Cleaning up a removed disk again succeeds and reports the removed state, with or without
  // --plan, instead of failing on the absent file.
  for (bool with_plan : {false, true}) {
    Words again = {"storage", "cleanup", "--asset", asset};
    if (with_plan) again.push_back("--plan");
    Json::Value repeat = home.data(again);
    EXPECT_EQ(repeat["state"], "removed");
    EXPECT_FALSE(repeat["can_remove"].asBool());
    EXPECT_TRUE(repeat["blockers"].empty() && repeat["references"].empty());
  }
  // The record outlives the image: the disk stays in the list, marked as removed.
  Json::Value list = home.data({"storage", "list"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "removed");
}

// The eject comes first so that no reference is left, and the blockers can only come from the
// state of the file.
TEST_F(StorageCommand, MissingAndReplacedImages) {
  ASSERT_EQ(home.data({"media", "eject", "a", "--device", "disk0", "--revision", "1"})["config_revision"], 2);
  // The new file gets the same bytes, so neither name nor contents differ and only the identity of
  // the file can give it away.
  const std::string kept = read_file(image);
  fs::remove(image);
  write_file(image, kept);  // same name, another file
  Json::Value plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  EXPECT_EQ(plan["blockers"], orvik::array({"file_identity_changed"}));
  fs::remove(image);
  plan = home.data({"storage", "cleanup", "--asset", asset, "--plan"});
  // file_missing stands alone here; the identity blocker is not reported as well. With no file to
  // measure, the plan has no "bytes" member.
  EXPECT_EQ(plan["blockers"], orvik::array({"file_missing"}));
  EXPECT_FALSE(plan.isMember("bytes"));
  Json::Value refused = error({"storage", "cleanup", "--asset", asset});
  EXPECT_EQ(refused["code"], "MEDIA_IN_USE");
  // A refused cleanup leaves the record as it was.
  EXPECT_EQ(home.data({"storage", "list"})[0]["state"], "retained");
}

}  // namespace
