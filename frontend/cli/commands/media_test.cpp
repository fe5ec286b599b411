// Media commands on a stopped machine, run through the built executable:
// the entries attach writes, eject, the catalog, and the refusals in the
// order the options are judged.
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

using Media = orvik_test::CommandSession;

// Drives the media commands on one machine per test and reads their JSON answers. Each attach or
// eject names the revision it starts from, and a successful one raises it by exactly one, so the
// steps form a chain in which every command needs the number left by the one before. The second
// test gives lines that must be refused and shows which fault is reported when several could be,
// then checks that the revision has not moved.
TEST_F(Media, AttachWritesTheEntryAndEjectRemovesIt) {
  const Json::Value made = create("alpha");
  const std::string iso = write_document("boot.iso", Json::Value("x"));
  const std::string img = write_document("data.img", Json::Value("x"));
  // The rows run in order on the same machine, and both floppy0 rows write the same entry, so the
  // third also shows that a new attach replaces the old one and its read-only flag.
  struct Case {
    Words options;
    const char* device;
    bool readonly;
  } cases[] = {
      {{"--path", iso, "--format", "raw", "--writable"}, "cd0", true},  // a CD is read-only whatever is asked
      {{"--path", img, "--format", "raw"}, "floppy0", true},            // read-only unless --writable
      {{"--path", img, "--format", "raw", "--writable"}, "floppy0", false},
      {{"--path", img, "--format", "raw", "--writable"}, "disk0", false},
  };
  unsigned revision = made["config_revision"].asUInt();
  for (const Case& c : cases) {
    // The revision passed is the current one, counted along by the loop.
    Words line = {"media", "attach", "alpha", "--device", c.device, "--revision", std::to_string(revision)};
    line.insert(line.end(), c.options.begin(), c.options.end());
    const Json::Value config = data(line);
    const Json::Value& entry = config["media"][c.device];
    EXPECT_EQ(entry["readonly"].asBool(), c.readonly) << c.device;
    EXPECT_EQ(entry["ownership"].asString(), "external");
    EXPECT_EQ(entry["format"].asString(), "raw");
    EXPECT_TRUE(fs::path(entry["path"].asString()).is_absolute());
    // Raises the count before comparing, which checks the step of one and prepares the next row.
    // Starting from 1, the four rows give 2, 3, 4 and 5.
    EXPECT_EQ(config["config_revision"].asUInt(), ++revision);
  }
  // The path is stored as it was given, and the later attachments to other devices have left the
  // cd0 entry in place.
  EXPECT_EQ(data({"media", "list", "alpha"})["cd0"]["path"].asString(), iso);

  Json::Value ejected = data({"media", "eject", "alpha", "--device", "cd0", "--revision", std::to_string(revision)});
  EXPECT_FALSE(ejected["media"].isMember("cd0"));
  EXPECT_TRUE(fs::exists(iso));  // the file is left alone
  // Ejecting an empty drive still makes a new revision.
  ejected = data({"media", "eject", "alpha", "--device", "cd0", "--revision", std::to_string(++revision)});
  // The first eject took 5 and made 6; the second was sent with 6, so 7 is expected here.
  EXPECT_EQ(ejected["config_revision"].asUInt(), revision + 1);
  EXPECT_TRUE(data({"media", "catalog", "alpha"}).isArray());
}

// Pairs of rows fix the order of the checks. "frobnicate" with device x answers that the device is
// not found, and only with the valid cd0 is the unknown operation reported, so the device is
// judged first. Likewise a catalog line with both an extra word and --device is refused for
// --device.
TEST_F(Media, RefusalsComeInTheirOrder) {
  create("alpha");
  const std::string img = write_document("data.img", Json::Value("x"));
  // The id and revision belong to no asset of this data root, so the one row whose options are
  // complete gets past the option checks and is refused by the store.
  const std::string asset = "disk-0123456789abcdef0123456789abcdef";
  const std::string asset_revision(64, 'a');
  struct Case {
    Words line;
    const char* code;
    const char* message;
  } cases[] = {
      {{"media", "attach", "alpha", "--device", "disk0", "--path", img, "--format", "raw", "--readonly", "--writable"},
       "INVALID_ARGUMENT", "Choose readonly or writable"},
      {{"media", "attach", "alpha", "--device", "disk0", "--path", img}, "INVALID_ARGUMENT",
       "Media requires --path and explicit --format"},
      {{"media", "attach", "alpha", "--device", "disk0", "--asset-revision", asset_revision}, "INVALID_ARGUMENT",
       "--asset-revision requires --asset"},
      {{"media", "attach", "alpha", "--device", "disk0", "--asset", asset, "--asset-revision", asset_revision},
       "INVALID_ARGUMENT",
       "Asset attachment requires --asset-revision and exactly one of --readonly/--writable, without a file path or "
       "format"},
      {{"media", "attach", "alpha", "--device", "disk0", "--asset", asset, "--asset-revision", asset_revision,
        "--writable"},
       "MEDIA_REFERENCE_UNAVAILABLE", nullptr},  // the store's refusal, passed through
      {{"media", "frobnicate", "alpha", "--device", "x"}, "NOT_FOUND", "Device not found"},
      {{"media", "frobnicate", "alpha", "--device", "cd0"}, "INVALID_ARGUMENT", "Unknown media operation"},
      {{"media", "catalog", "alpha", "extra"}, "INVALID_ARGUMENT", "Use media catalog VM_REF"},
      {{"media", "catalog", "alpha", "extra", "--device", "cd0"}, "INVALID_ARGUMENT",
       "Media catalog does not accept --device"},
  };
  for (const Case& c : cases) {
    Words line = c.line;
    // The other operations get the machine's true revision, so a missing or stale one cannot be
    // the cause of the refusal. The number 1 fits every row because no refusal raises it.
    if (line[1] != "catalog") {
      line.push_back("--revision");
      line.push_back("1");
    }
    const Json::Value e = error(line);
    EXPECT_EQ(e["code"].asString(), c.code) << line[1] << " " << (c.message ? c.message : "");
    // A null message means that only the code is compared, as the wording is the store's own.
    if (c.message) {
      EXPECT_EQ(e["message"].asString(), c.message);
    }
  }
  EXPECT_EQ(data({"show", "alpha"})["config"]["config_revision"].asUInt(), 1u);  // nothing changed
}

}  // namespace
