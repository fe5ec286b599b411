// The capture of stopped machines made by `orvik create`, driven in-process
// against the same data root, and the asset cutting on files of chosen
// shapes (sparse where large).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "frontend/cli/commands/test_process.h"
#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/image/image_paths.h"
#include "frontend/platform/error.h"
#include "frontend/platform/test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace {

namespace fs = std::filesystem;
using orvik::Error;
using orvik::Store;
using orvik_test::Words;

using orvik_test::read_file;

using orvik_test::error_of;

// Checks what a capture leaves on disk and how it refuses, comparing the returned record, the
// files under the uploads directory and the exact error code and text. In the machine tests
// machine() creates vm1 by a command, a Store is opened on the same data root, plan() makes the
// upload plan, and the capture takes that plan with a request ID. Damage is then done to the plan,
// the record or the published directory between calls. The asset tests go straight to
// capture_asset and share one object table, which they clear when a count or a check has to start
// afresh.
#define EXPECT_ERROR(action, code_, message_)        \
  do {                                               \
    const Error e_ = error_of([&] { action; });      \
    EXPECT_EQ(e_.code, code_);                       \
    EXPECT_EQ(std::string(e_.what()), message_);     \
  } while (0)

// Fixture for tests that need a real machine. The commands and the in-process calls meet only
// through the data root on disk, so the environment set here must agree with the one the commands
// ran under.
class Capture : public orvik_test::CommandSession {
 protected:
  void SetUp() override {
    CommandSession::SetUp();
    // This process uses the data root the commands made.
    const std::pair<const char*, const char*> vars[] = {{"HOME", "home"},          {"LOCALAPPDATA", "local"},
                                                        {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_RUNTIME_DIR", "runtime"}};
    // The base SetUp has to run first, since home_ comes from it. The final 1 overwrites values
    // already set, so in-process calls do not resolve to the directories of the user running the
    // tests.
    for (const auto& [name, dir] : vars) ::setenv(name, (home_ / dir).c_str(), 1);
  }
  // The name and the request ID are fixed, so a test calls this once. The JSON it returns serves
  // as the machine's configuration, for vm_dir and for config_revision.
  Json::Value machine(const std::string& preset) {
    return data({"create", "vm1", "--preset", preset, "--disk-mib", "16", "--request-id", "create-vm1"});
  }
  // Looks the machine up as vm1, the name machine() gives, so machine() must have run. The plan is
  // a snapshot: later changes to the machine or its files do not reach it, which the refusal tests
  // rely on.
  Json::Value plan(Store& store, const std::vector<std::string>& eject = {}) {
    return orvik::cloud_push_plan(store, "vm1", "lab", "", {}, eject, "");
  }
  fs::path uploads() const { return root() / "cloud" / "uploads"; }
  // Names in the uploads directory that begin with ".stage-".
  int stages() const {
    int n = 0;
    // With an error code the iterator of a missing directory is empty instead of throwing, so a
    // capture refused before the uploads directory exists counts as 0.
    std::error_code ec;
    // rfind from position 0 can match only at the start of the name, so ".stage-x" adds 1 and
    // "x.stage-" adds 0.
    for (const auto& e : fs::directory_iterator(uploads(), ec)) n += e.path().filename().string().rfind(".stage-", 0) == 0;
    return n;
  }
};

// Recomputes from the published files what the record claims about them, then repeats the request
// to see that it is answered from the saved capture.
TEST_F(Capture, PublishesVerifiedObjectsAndReplaysThem) {
  const Json::Value config = machine("modern-x64");
  // Some non-zero content, twice: stored once.
  {
    // Opening with both in and out keeps the existing image bytes. The inner block closes the
    // stream before plan() runs, because capture_asset refuses a file whose size is no longer the
    // plan's file_bytes.
    std::fstream disk(vm_dir(config) / "disks" / "disk0.qcow2", std::ios::in | std::ios::out | std::ios::binary);
    // The 8 MiB written from offset 1 MiB end at 9 MiB, so they cross the range boundary at 8 MiB:
    // 7 MiB fall in the first range and 1 MiB in the second.
    disk.seekp(1 << 20);
    disk << std::string(8 << 20, 'a');
  }
  Store store(root(), false);
  const Json::Value p = plan(store);
  const Json::Value record = orvik::cloud_push_capture(store, p, "r1", {});
  EXPECT_FALSE(record["replayed"].asBool());
  // The ID depends on the request ID alone, which is how a repeated request finds the same
  // directory.
  EXPECT_EQ(record["capture_id"].asString(), "capture_" + orvik::digest("r1").substr(0, 32));
  EXPECT_EQ(record["source"], p["source"]);
  EXPECT_EQ(record["fingerprint"].asString().size(), 64u);
  const fs::path dir = uploads() / record["capture_id"].asString();
  std::string last;
  std::uint64_t sum = 0;
  for (const Json::Value& o : record["objects"]) {
    const std::string d = o["digest"].asString();
    // Strictly ascending digests show at once that the list is sorted and that no object is listed
    // twice. The empty start value sorts before any digest.
    EXPECT_LT(last, d);
    last = d;
    const std::string bytes = read_file(dir / "objects" / d.substr(0, 2) / d);
    EXPECT_EQ(orvik::digest(bytes), d);
    EXPECT_EQ(bytes.size(), o["size"].asUInt64());
    sum += bytes.size();
  }
  EXPECT_EQ(record["stored_bytes"].asUInt64(), sum);
  EXPECT_EQ(record["object_count"].asUInt64(), record["objects"].size());
  EXPECT_EQ(stages(), 0);

  // The manifest: firmware state declared and listed first among capabilities.
  const std::string m = record["manifest_sha256"].asString();
  // The manifest is itself stored as an object, so it is found by its digest under the same
  // two-character directory as the ranges and pages.
  const Json::Value manifest = orvik::decode(read_file(dir / "objects" / m.substr(0, 2) / m));
  EXPECT_EQ(manifest["requirements"]["capabilities"], orvik::array({"firmware-state-v1", "package-index-v1"}));
  EXPECT_EQ(manifest["requirements"]["cpu_features"], orvik::array({"long-mode"}));
  EXPECT_EQ(manifest["firmware"]["writable_asset_id"].asString(), "firmware-state");
  EXPECT_EQ(manifest["firmware"]["resource_id"].asString(), "edk2-x86_64-code");
  EXPECT_EQ(manifest["initialization"]["kind"].asString(), "private-restore");
  EXPECT_EQ(manifest["assets"].size(), 2u);

  // The same request answers the published capture, even for a changed machine.
  Json::Value replay = orvik::cloud_push_capture(store, p, "r1", {});
  EXPECT_TRUE(replay["replayed"].asBool());
  // Only this flag may differ between the first answer and the replay. Resetting it allows the
  // whole records to be compared.
  replay["replayed"] = false;
  EXPECT_EQ(replay, record);
  EXPECT_EQ(orvik::cloud_push_original_capture(store, "r1"), record);
  EXPECT_TRUE(orvik::cloud_push_original_capture(store, "never").isNull());
  // A request ID stays bound to the plan it was first used with: the same ID with another target
  // repository is refused rather than answered with the saved capture.
  Json::Value other = p;
  other["target"]["repository"] = "other";
  EXPECT_ERROR(orvik::cloud_push_capture(store, other, "r1", {}), "CAPTURE_CORRUPT",
               "Saved Cloud capture metadata is invalid");
}

TEST_F(Capture, RefusesPlansTheMachineNoLongerMatches) {
  const Json::Value config = machine("dos");
  Store store(root(), false);
  const Json::Value p = plan(store);
  // An ID of 101 characters, an ID with a dot and a plan without its ready member all get the same
  // argument error.
  EXPECT_ERROR(orvik::cloud_push_capture(store, p, std::string(101, 'a'), {}), "INVALID_ARGUMENT",
               "Cloud capture requires a ready push plan and request ID");
  EXPECT_ERROR(orvik::cloud_push_capture(store, p, "a.b", {}), "INVALID_ARGUMENT",
               "Cloud capture requires a ready push plan and request ID");
  Json::Value unready = p;
  unready.removeMember("ready");
  EXPECT_ERROR(orvik::cloud_push_capture(store, unready, "r", {}), "INVALID_ARGUMENT",
               "Cloud capture requires a ready push plan and request ID");

  // A path that is not the medium's own resolution is never read.
  Json::Value forged = p;
  forged["included_assets"][0]["local_path"] = "/etc/passwd";
  Error e = error_of([&] { orvik::cloud_push_capture(store, forged, "forged", {}); });
  EXPECT_EQ(e.code, "SOURCE_CHANGED");
  EXPECT_EQ(std::string(e.what()), "A source asset path changed after the upload plan");
  // The phase in the details tells how far the capture got: assets here, firmware for the
  // initialization below, and no phase at all when the machine itself no longer matches the plan.
  EXPECT_EQ(e.details["capture_phase"].asString(), "assets");

  // Only the initialization differs from the good plan, so the refusal can come from nothing else.
  Json::Value private_init = p;
  private_init["initialization"] = orvik::object({{"kind", "nocloud-v1"}, {"media_device_id", "cd0"}});
  e = error_of([&] { orvik::cloud_push_capture(store, private_init, "init", {}); });
  EXPECT_EQ(std::string(e.what()), "Only official drafts may declare NoCloud initialization");
  EXPECT_EQ(e.details["capture_phase"].asString(), "firmware");
  EXPECT_EQ(stages(), 0);

  // A configuration changed after the plan.
  std::ofstream(home_ / "x.iso", std::ios::binary) << std::string(2048, 'i');
  // Attaching a medium changes the configuration while p still describes the earlier one. The
  // command is given the revision that creation returned. The disk file is not written here, so
  // the refusal does not stem from its bytes.
  data({"media", "attach", "vm1", "--device", "cd0", "--path", (home_ / "x.iso").string(), "--format", "raw",
        "--revision", std::to_string(config["config_revision"].asUInt())});
  e = error_of([&] { orvik::cloud_push_capture(store, p, "late", {}); });
  EXPECT_EQ(e.code, "SOURCE_CHANGED");
  EXPECT_EQ(std::string(e.what()), "The virtual machine changed after the upload plan");
  EXPECT_FALSE(e.details.isMember("capture_phase"));
  EXPECT_EQ(stages(), 0);
  // Besides the staging directory, the final directory of the refused request must be absent too,
  // or a later call could take it for a published capture.
  EXPECT_FALSE(fs::exists(uploads() / orvik::push::capture_id("late")));
}

TEST_F(Capture, AWriterBetweenThePassesIsCaught) {
  const Json::Value config = machine("dos");
  Store store(root(), false);
  const Json::Value p = plan(store);
  const fs::path disk = vm_dir(config) / "disks" / "disk0.qcow2";
  // Rounds up to whole 8 MiB ranges: 1 byte gives 1, 8388608 bytes give 1 and 8388609 give 2.
  const std::uint64_t ranges = (p["included_assets"][0]["file_bytes"].asUInt64() + (8 << 20) - 1) / (8 << 20);
  // The budget's authority runs before every range read: at the first read
  // of the second pass another process writes one byte into the disk.
  int calls = 0;
  std::function<void()> writer = [&] {
    // capture_asset checks the budget once before each range, so the first pass takes calls 1 to
    // ranges. With a single range the write comes at call 2, after the first pass has recorded its
    // key and before the second pass reads.
    if (++calls == static_cast<int>(ranges) + 1) {
      // conv=notrunc keeps the file's length, so the size checks still hold and only the
      // comparison of range keys can notice the changed byte at offset 100.
      const std::string command = "printf x | dd of=" + disk.string() + " bs=1 seek=100 conv=notrunc status=none";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
  };
  // The scope must stay alive across the capture, since it is what connects the writer to the
  // budget checks.
  orvik::ImageOperationScope scope(60000, writer);
  const Error e = error_of([&] { orvik::cloud_push_capture(store, p, "changing", {}); });
  EXPECT_EQ(e.code, "SOURCE_CHANGED");
  EXPECT_EQ(std::string(e.what()), "A source asset changed during Cloud capture");
  EXPECT_EQ(e.details["device_id"].asString(), "disk0");
  EXPECT_EQ(e.details["capture_phase"].asString(), "assets");
  EXPECT_EQ(stages(), 0);
}

// Each kind of damage is undone before the next is tried, so that an error can be traced to one
// cause. The flipped object comes last because it is not repaired.
TEST_F(Capture, OriginalCapturesAreJudgedWithoutTouchingThem) {
  machine("dos");
  Store store(root(), false);
  const Json::Value record = orvik::cloud_push_capture(store, plan(store), "orig", {});
  const fs::path dir = uploads() / record["capture_id"].asString();
  EXPECT_ERROR(orvik::cloud_push_original_capture(store, std::string(101, 'r')), "INVALID_ARGUMENT",
               "Use the original upload request");
  // A second hard link of capture.json.
  ASSERT_EQ(::link((dir / "capture.json").c_str(), (home_ / "extra-link").c_str()), 0);
  EXPECT_ERROR(orvik::cloud_push_original_capture(store, "orig"), "CAPTURE_CORRUPT", "Preserve invalid original capture");
  fs::remove(home_ / "extra-link");
  // Moved to another request's place, then aliased by a link.
  const fs::path other = uploads() / orvik::push::capture_id("moved");
  // The record inside still belongs to the request "orig", while the lookup for "moved" now finds
  // it by directory name.
  fs::rename(dir, other);
  EXPECT_ERROR(orvik::cloud_push_original_capture(store, "moved"), "CAPTURE_CORRUPT", "Original capture request differs");
  // The data behind the link is intact and belongs to the right request, so it is the link itself
  // that is refused.
  fs::create_directory_symlink(other, dir);
  EXPECT_ERROR(orvik::cloud_push_original_capture(store, "orig"), "CAPTURE_CORRUPT",
               "Preserve aliased original upload data");
  fs::remove(dir);
  fs::rename(other, dir);
  // Records that list too little, twice or too much.
  Json::Value r = record;
  r["objects"] = Json::Value(Json::arrayValue);
  EXPECT_ERROR(orvik::push::validate_capture_record(dir, r, r["fingerprint"].asString()), "CAPTURE_CORRUPT",
               "Saved Cloud capture metadata is invalid");
  // An object is never empty, and 8388609 is one byte more than a full range.
  for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(8388609)}) {
    r = record;
    r["objects"][0]["size"] = Json::UInt64(size);
    EXPECT_ERROR(orvik::push::validate_capture_record(dir, r, r["fingerprint"].asString()), "CAPTURE_CORRUPT",
                 "Saved Cloud capture object closure is invalid");
  }
  r = record;
  r["objects"].append(r["objects"][0]);
  EXPECT_ERROR(orvik::push::validate_capture_record(dir, r, r["fingerprint"].asString()), "CAPTURE_CORRUPT",
               "Saved Cloud capture object closure is invalid");
  // A flipped last byte of an object.
  const Json::Value& first = record["objects"][0];
  const std::string d = first["digest"].asString();
  const fs::path object = dir / "objects" / d.substr(0, 2) / d;
  std::string bytes = read_file(object);
  // Flipping one bit leaves the size unchanged, so only hashing can find it.
  bytes.back() ^= 1;
  // Owner write permission is set first, as the object may have been stored read-only and could
  // then not be reopened for writing.
  fs::permissions(object, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(object, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_ERROR(orvik::cloud_push_original_capture(store, "orig"), "CAPTURE_CORRUPT",
               "Saved Cloud capture object failed SHA-256 verification");
  EXPECT_ERROR(orvik::push::read_capture_bytes(dir, d, first["size"].asUInt64()), "CAPTURE_CORRUPT",
               "A captured object failed SHA-256 verification");
  // One byte more than the real size fails on the file's length before anything is hashed, hence
  // the other message.
  EXPECT_ERROR(orvik::push::read_capture_bytes(dir, d, first["size"].asUInt64() + 1), "CAPTURE_CORRUPT",
               "A captured object is absent or has the wrong size");

}

// Fixture that cuts plain files without a machine or a store. The uuid in the directory name keeps
// parallel runs apart, and base holds both the source files and the stage.
class Asset : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("orvik-asset-" + orvik::uuid());
    fs::create_directories(base / "stage");
  }
  void TearDown() override { fs::remove_all(base); }
  // Declares the file's present size, so the check against the plan passes and the test reaches
  // the cutting itself. Objects gather in the shared table across calls.
  orvik::push::CapturedAsset cut(const fs::path& file) {
    const Json::Value element = orvik::object({{"device_id", "disk0"},
                                               {"kind", "disk"},
                                               {"format", "raw"},
                                               {"readonly", false},
                                               {"file_bytes", Json::UInt64(fs::file_size(file))},
                                               {"logical_bytes", Json::UInt64(fs::file_size(file))}});
    return orvik::push::capture_asset(element, file, base / "stage", table);
  }
  fs::path file(const std::string& name, std::uint64_t size, const std::string& content = "") {
    const fs::path path = base / name;
    std::ofstream(path, std::ios::binary) << content;
    // Growing the file fills it with zeros, normally as a hole, so even the 32 GiB case takes
    // little disk space. Content longer than size would be cut off.
    fs::resize_file(path, size);
    return path;
  }
  fs::path base;
  orvik::push::ObjectTable table;
};

TEST_F(Asset, RangesAndPagesFollowTheFileShape) {
  // page_ranges holds the number of ranges expected on each index page. The last size is 4096 *
  // 8388608 + 1: 4096 full ranges fill the first page and the remaining byte becomes one range on
  // a second.
  const struct {
    std::uint64_t size;
    std::vector<std::uint64_t> page_ranges;
  } cases[] = {
      {1, {1}},
      {8388608, {1}},
      {8388609, {2}},
      {34359738369ull, {4096, 1}},  // 32 GiB and one byte, sparse
  };
  for (const auto& c : cases) {
    // Only the table starts afresh; the stage keeps its files. The first range of sizes 8388608
    // and 8388609 is the same "x" followed by zeros, so the later case finds that object on disk
    // and verifies it.
    table.clear();
    const fs::path f = file("f" + std::to_string(c.size), c.size, "x");
    const orvik::push::CapturedAsset asset = cut(f);
    ASSERT_EQ(asset.pages.size(), c.page_ranges.size()) << c.size;
    // Each page must begin where the one before ended, and the sum must reach the file size, so
    // the pages cover the file without gap or overlap.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < asset.pages.size(); ++i) {
      const Json::Value page = orvik::decode(asset.pages[i].text);
      EXPECT_EQ(page["ranges"].size(), c.page_ranges[i]);
      EXPECT_EQ(asset.pages[i].reference["file_offset"].asUInt64(), offset);
      offset += asset.pages[i].reference["file_bytes"].asUInt64();
      EXPECT_EQ(orvik::digest(asset.pages[i].text), asset.pages[i].reference["sha256"].asString());
    }
    EXPECT_EQ(offset, c.size);
    const Json::Value first = orvik::decode(asset.pages[0].text)["ranges"][0];
    EXPECT_FALSE(first["zero"].asBool());
    EXPECT_EQ(first["length"].asUInt64(), std::min<std::uint64_t>(c.size, 8388608));
  }
  // Zeros store nothing but their pages.
  table.clear();
  const orvik::push::CapturedAsset zeros = cut(file("zeros", 3 * 8388608ull));
  // The three zero ranges create no objects; the single entry is the page that lists them.
  EXPECT_EQ(table.size(), 1u);
  for (const Json::Value& range : orvik::decode(zeros.pages[0].text)["ranges"]) {
    EXPECT_TRUE(range["zero"].asBool());
    EXPECT_FALSE(range.isMember("sha256"));
  }
}

TEST_F(Asset, StoredObjectsAreVerifiedNotRewritten) {
  const fs::path f = file("same", 2 * 8388608ull, std::string(8388608, 'q') + std::string(8388608, 'q'));
  cut(f);
  EXPECT_EQ(table.size(), 2u);  // one range object, one page
  const std::string d = orvik::digest(std::string(8388608, 'q'));
  const fs::path object = base / "stage" / "objects" / d.substr(0, 2) / d;
  std::string other(8388608, 'q');
  // Same length, other content: the read succeeds and the digest comparison has to refuse it.
  other[5] = 'r';
  fs::remove(object);
  std::ofstream(object, std::ios::binary) << other;
  table.clear();
  EXPECT_ERROR(cut(f), "OBJECT_INTEGRITY_FAILED", "A capture object failed verification");
  fs::remove(object);
  // A directory can be opened for reading, so it is the file type check that refuses it, with the
  // message about the path.
  fs::create_directory(object);
  table.clear();
  EXPECT_ERROR(cut(f), "OBJECT_INTEGRITY_FAILED", "A capture object path is unsafe");
  // The table says 1 byte for a digest whose content has 8388608. That conflict is raised before
  // the disk is looked at, so the directory still in place does not matter.
  orvik::push::ObjectTable conflicting = {{d, 1}};
  EXPECT_ERROR(orvik::push::store_capture_object(base / "stage", d, std::string(8388608, 'q'), conflicting),
               "OBJECT_INTEGRITY_FAILED", "One capture digest has conflicting sizes");
  // A declared size of 0 is refused even though the source file exists and is not empty.
  const Json::Value empty_plan = orvik::object({{"device_id", "d"}, {"file_bytes", 0}});
  EXPECT_ERROR(orvik::push::capture_asset(empty_plan, f, base / "stage", table), "SOURCE_CHANGED",
               "A source asset changed after the upload plan");
}

TEST(PositiveNumber, AcceptsOnlyWholeCountsBelowTwoToTheSixtyThird) {
  EXPECT_EQ(orvik::positive_number(Json::Value(1), "x"), 1u);
  EXPECT_EQ(orvik::positive_number(Json::Value(Json::Int64(9223372036854775807LL)), "x"), 9223372036854775807ull);
  // 0 and 9223372036854775808, which is 2^63, are whole numbers and fail on the range; the other
  // values fail because they are not unsigned whole numbers.
  for (const Json::Value& bad : {Json::Value(0), Json::Value(-1), Json::Value(1.5), Json::Value("7"), Json::Value(),
                                 Json::Value(Json::UInt64(9223372036854775808ull)), Json::Value(Json::objectValue)}) {
    EXPECT_ERROR(orvik::positive_number(bad, "version page"), "CLOUD_PROTOCOL_ERROR", "Cloud version page is invalid");
  }
  EXPECT_ERROR(orvik::require_object(Json::Value(3), "official draft"), "CLOUD_PROTOCOL_ERROR",
               "Cloud official draft is invalid");
}

}  // namespace
