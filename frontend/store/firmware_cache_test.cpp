// Firmware bundle caches: listing, plans and removal against real files.
#include "frontend/store/firmware_cache.h"

#include <unistd.h>

#include "frontend/platform/ids.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::PrivateHome;
using testing_support::read_file;
using testing_support::write_file;

// Exercises the firmware command on real directories under a private home. The fixture builds
// bundles whose directory name is the digest of their manifest, and pins them by writing small
// machine configurations; the tests then compare records, error codes and what is left on disk.
// They cover listing, planning, removal, damaged caches, links, bad arguments and a lock that is
// already held.
class FirmwareCache : public PrivateHome {
 protected:
  Store& store() {
    // Created on first use and then shared by the helpers, so files written through store().root
    // are the ones the command sees.
    if (!store_) store_ = std::make_unique<Store>(default_root(), true);
    return *store_;
  }
  // A bundle directory named after its manifest's digest, holding the files
  // the manifest lists; returns the identifier.
  std::string make_bundle(const std::string& manifest = R"([{"name":"bios.bin"}])",
                          const std::vector<std::pair<std::string, std::string>>& files = {{"bios.bin", "firmware"}}) {
    const std::string id = digest(manifest);
    const fs::path dir = store().root / "resources" / id;
    write_file(dir / "manifest.json", manifest);
    for (const auto& [name, text] : files) write_file(dir / name, text);
    return id;
  }
  // Writes just the fields the reference scan reads, plus a type; the rest of a machine
  // configuration is not needed here.
  void pin(const std::string& vm_id, const std::string& bundle) {
    write_file(store().root / "vms" / vm_id / "config.json",
               R"({"vm_id":")" + vm_id + R"(","firmware":{"bundle":")" + bundle + R"(","type":"bios"}})");
  }
  Json::Value cleanup(const std::string& bundle, bool plan) {
    Json::Value arguments(Json::objectValue);
    arguments["bundle"] = bundle;
    arguments["plan"] = plan;
    return firmware_command(store(), "cleanup", arguments);
  }
  std::unique_ptr<Store> store_;
};

TEST_F(FirmwareCache, ListsOnlyBundleNamesAndReportsBrokenOnesInPlace) {
  EXPECT_EQ(firmware_command(store(), "list", Json::Value()).size(), 0u);
  const std::string good = make_bundle();
  // The manifest does not list notes.txt, so this bundle must show up as an error entry while the
  // good one is still listed.
  const std::string extra = make_bundle(R"([{"name":"uefi.fd"}])", {{"uefi.fd", "x"}, {"notes.txt", "y"}});
  // Has the right length, but upper-case letters do not match the bundle pattern. Together with
  // the directory other it must be skipped, leaving two entries from four directories.
  fs::create_directories(store().root / "resources" / std::string(64, 'A'));
  fs::create_directories(store().root / "resources" / "other");
  const Json::Value list = firmware_command(store(), "list", Json::Value());
  ASSERT_EQ(list.size(), 2u);
  for (const Json::Value& entry : list) {
    if (entry["bundle"].asString() == good) {
      EXPECT_TRUE(entry["can_remove"].asBool());
      // The asset holds the word firmware, 8 bytes, and the manifest's own size is counted too.
      EXPECT_EQ(entry["bytes"].asUInt64(), 8u + read_file(store().root / "resources" / good / "manifest.json").size());
      ASSERT_EQ(entry["files"].size(), 2u);
      EXPECT_EQ(entry["files"][0]["name"].asString(), "bios.bin");
      // Pins the order that cleanup relies on: assets first, manifest last.
      EXPECT_EQ(entry["files"][1]["name"].asString(), "manifest.json");
    } else {
      EXPECT_EQ(entry["bundle"].asString(), extra);
      EXPECT_FALSE(entry["can_remove"].asBool());
      EXPECT_EQ(entry["error"]["code"].asString(), "INVALID_STATE");
      EXPECT_EQ(entry["error"]["message"].asString(), "Cache contains unrecognized files; cleanup refused");
    }
  }
}

TEST_F(FirmwareCache, PlanDeletesNothingAndCleanupRemovesTheDirectory) {
  const std::string id = make_bundle();
  const fs::path dir = store().root / "resources" / id;
  const Json::Value plan = cleanup(id, true);
  EXPECT_TRUE(plan["can_remove"].asBool());
  // The removed field exists only after a real cleanup, so callers can tell a plan from a
  // deletion.
  EXPECT_FALSE(plan.isMember("removed"));
  EXPECT_TRUE(fs::exists(dir / "bios.bin"));
  const Json::Value done = cleanup(id, false);
  EXPECT_TRUE(done["removed"].asBool());
  EXPECT_FALSE(fs::exists(dir));
  // A bundle that is already gone: removed, and the plan says it does not exist.
  EXPECT_FALSE(cleanup(id, true)["exists"].asBool());
  EXPECT_FALSE(cleanup(id, true).isMember("removed"));
  EXPECT_TRUE(cleanup(id, false)["removed"].asBool());
}

TEST_F(FirmwareCache, PinnedBundleIsRefusedWithItsRecord) {
  const std::string id = make_bundle();
  pin("vm-a", id);
  // A machine pinned to a different bundle must not appear among the references, which is why
  // exactly one is expected.
  pin("vm-b", std::string(64, '0'));
  const Json::Value plan = cleanup(id, true);
  EXPECT_FALSE(plan["can_remove"].asBool());
  ASSERT_EQ(plan["references"].size(), 1u);
  EXPECT_EQ(plan["references"][0].asString(), "vm-a");
  Error e = testing_support::error_of([&] { cleanup(id, false); });
  EXPECT_EQ(e.code, "RESOURCE_IN_USE");
  EXPECT_STREQ(e.what(), "Firmware bundle is pinned by an instance");
  // The refusal carries the inspection record as its details, so the caller learns which machine
  // holds the bundle without asking again.
  EXPECT_EQ(e.details["references"][0].asString(), "vm-a");
  EXPECT_TRUE(fs::exists(store().root / "resources" / id / "bios.bin"));
}

TEST_F(FirmwareCache, EmptyDirectoryIsRemovedUnlessPinned) {
  // A valid name that no manifest was hashed to; an empty directory is accepted because the
  // inspection returns before it reads a manifest.
  const std::string id(64, 'e');
  fs::create_directories(store().root / "resources" / id);
  pin("vm-a", id);
  EXPECT_ORVIK_ERROR(cleanup(id, false), "RESOURCE_IN_USE", "Firmware bundle is pinned by an instance");
  // Deleting the machine directory drops the reference, since pins are read afresh from the
  // configurations on each call.
  fs::remove_all(store().root / "vms" / "vm-a");
  const Json::Value plan = cleanup(id, true);
  EXPECT_EQ(plan["files"].size(), 0u);
  EXPECT_EQ(plan["bytes"].asUInt64(), 0u);
  EXPECT_TRUE(cleanup(id, false)["removed"].asBool());
  EXPECT_FALSE(fs::exists(store().root / "resources" / id));
}

TEST_F(FirmwareCache, BadCachesFailTheInspectionAndKeepEveryFile) {
  struct Case {
    const char* what;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> files;
    const char* code;
    const char* message;
  };
  // Names f0.bin to f128.bin, 129 entries and so one more than the limit of 128, while the text
  // stays far below the size limit for manifests.
  const std::string many = [] {
    std::string text = "[";
    for (int i = 0; i < 129; ++i) text += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(.bin"})";
    return text + "]";
  }();
  const Case cases[] = {
      {"extension", R"([{"name":"bios.exe"}])", {}, "RESOURCE_CORRUPT", "Invalid firmware asset name"},
      {"directory part", R"([{"name":"a/bios.bin"}])", {}, "RESOURCE_CORRUPT", "Invalid firmware asset name"},
      {"repeated", R"([{"name":"a.bin"},{"name":"a.bin"}])", {}, "RESOURCE_CORRUPT", "Invalid firmware asset name"},
      {"manifest named", R"([{"name":"manifest.json"}])", {}, "RESOURCE_CORRUPT", "Invalid firmware asset name"},
      {"not an array", R"({"name":"a.bin"})", {}, "RESOURCE_CORRUPT", "Invalid firmware asset list"},
      {"too many", many, {}, "RESOURCE_CORRUPT", "Invalid firmware asset list"},
      {"extra file", R"([{"name":"a.bin"}])", {{"b.bin", "x"}}, "INVALID_STATE",
       "Cache contains unrecognized files; cleanup refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is named after the faulty manifest's own digest, so the digest check passes
    // and the later rule is the one that fails. In the extra file case a.bin is absent too, but
    // that alone is tolerated.
    const std::string id = make_bundle(c.manifest, c.files);
    // A plan fails just like a removal, because the inspection runs before the plan flag is looked
    // at.
    for (bool plan : {true, false}) EXPECT_ORVIK_ERROR(cleanup(id, plan), c.code, c.message);
    EXPECT_TRUE(fs::exists(store().root / "resources" / id / "manifest.json"));
    fs::remove_all(store().root / "resources" / id);
  }
  // A manifest that does not hash to its directory's name, one that is not
  // JSON, one that is missing, and one over the size limit.
  const std::string id = make_bundle();
  // Only a trailing space is added: the JSON means the same, but the digest covers the exact
  // bytes.
  write_file(store().root / "resources" / id / "manifest.json", R"([{"name":"bios.bin"}] )");
  EXPECT_ORVIK_ERROR(cleanup(id, false), "RESOURCE_CORRUPT", "Firmware manifest does not match the bundle");
  const std::string broken = make_bundle("[", {});
  // The text hashes to its directory's name, so the failure comes from decoding and has a
  // different code than the other cases.
  EXPECT_EQ(testing_support::error_of([&] { cleanup(broken, false); }).code, "INVALID_ARGUMENT");
  // bios.bin stays behind, so the directory does not count as emptied and the manifest is still
  // required.
  fs::remove(store().root / "resources" / id / "manifest.json");
  EXPECT_ORVIK_ERROR(cleanup(id, false), "RESOURCE_CORRUPT", "Firmware cache manifest is missing or invalid");
  // 1048577 spaces and two brackets make 1048579 bytes, above the limit of 1048576, so the file is
  // refused by size before it is hashed.
  const std::string big = make_bundle(std::string(1048577, ' ') + "[]", {});
  EXPECT_ORVIK_ERROR(cleanup(big, true), "RESOURCE_CORRUPT", "Firmware cache manifest is missing or invalid");
  EXPECT_TRUE(fs::exists(store().root / "resources" / id / "bios.bin"));
}

TEST_F(FirmwareCache, LinksAreNeverFollowed) {
  // A listed file that is a link to a file outside the cache.
  const std::string id = make_bundle(R"([{"name":"bios.bin"}])", {});
  write_file(base / "outside.bin", "keep");
  // The link has a name the manifest lists, so it passes the name checks and is stopped only by
  // the regular-file test.
  fs::create_symlink(base / "outside.bin", store().root / "resources" / id / "bios.bin");
  EXPECT_ORVIK_ERROR(cleanup(id, false), "INVALID_STATE", "Firmware asset must be a regular cache file");
  // A bundle directory that is a link.
  const std::string linked(64, 'b');
  fs::create_directories(base / "elsewhere");
  // The target is an empty directory, which would pass as removable if the link were not refused
  // before the contents are scanned.
  fs::create_directory_symlink(base / "elsewhere", store().root / "resources" / linked);
  EXPECT_ORVIK_ERROR(cleanup(linked, false), "INVALID_STATE", "Firmware bundle cannot be a redirected directory");
  // The resources directory itself redirected.
  fs::remove_all(store().root / "resources");
  // The target exists, so the refusal comes from the path resolving elsewhere and not from a
  // missing directory.
  fs::create_directory_symlink(base / "elsewhere", store().root / "resources");
  EXPECT_ORVIK_ERROR(firmware_command(store(), "list", Json::Value()), "INVALID_STATE",
                     "Firmware cache must not redirect outside its root");
  EXPECT_EQ(read_file(base / "outside.bin"), "keep");
}

TEST_F(FirmwareCache, ArgumentsAndTheOperationsLock) {
  EXPECT_ORVIK_ERROR(firmware_command(store(), "remove", Json::Value()), "INVALID_ARGUMENT",
                     "Use firmware list or cleanup");
  // Empty, too short, 64 characters in upper case, and a path that climbs out of the resources
  // directory.
  for (const char* bad : {"", "abc", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", "../x"}) {
    EXPECT_ORVIK_ERROR(cleanup(bad, true), "INVALID_ARGUMENT", "A firmware bundle SHA256 is required");
  }
  const std::string id = make_bundle();
  {
    // Held by the same process, yet the command must still report busy at once instead of waiting;
    // the inner block releases it afterwards.
    FileLock held(store().root / "operations.lock", false);
    EXPECT_EQ(testing_support::error_of([&] { cleanup(id, false); }).code, "OPERATION_BUSY");
  }
  EXPECT_TRUE(fs::exists(store().root / "resources" / id));
}

}  // namespace
}  // namespace orvik
