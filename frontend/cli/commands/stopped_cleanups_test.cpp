// Cleanups killed while they delete, and disk creations that cannot fit, as
// a user meets them with the built executable: the process is killed with
// SIGKILL right after the chosen file-system call (a preloaded library does
// it, at that exact moment), and the next command finishes the work or says
// what cannot be made; nothing half-made stays behind.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <json/writer.h>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

class StoppedCleanups : public orvik_test::CommandSession {
 protected:
  // Runs `words` in a process that kills itself after the first `call`
  // ("renameat2" or "unlinkat") on a name holding ".del": the moment a
  // deletion has moved the file aside, or has unlinked it.
  void run_killed_after(const char* call, const Words& words) {
    const fs::path library = fs::path(exe_).parent_path() / "orvik_kill_after.so";
    ASSERT_TRUE(fs::exists(library)) << library;
    extra_env_ = {"LD_PRELOAD=" + library.string(), std::string("ORVIK_KILL_AFTER_CALL=") + call,
                  "ORVIK_KILL_AFTER_PATH=.del"};
    const orvik_test::Outcome killed = run(words);
    extra_env_.clear();
    EXPECT_EQ(killed.status, -1) << "the command was not killed: " << killed.out;
    EXPECT_EQ(killed.out, "");
  }

  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool has_leftover(const fs::path& dir) {
    for (const std::string& name : names_in(dir)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".del") == 0) return true;
    }
    return false;
  }

  // A retained raw disk of a new stopped machine that nothing refers to:
  // created, then ejected. Returns its record.
  Json::Value retained_disk(const std::string& name) {
    const Json::Value config = data({"create", name, "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
    data({"storage", "create", name, "--device", "disk0", "--disk-mib", "1", "--format", "raw", "--revision", "1"});
    data({"media", "eject", name, "--device", "disk0", "--revision", "2"});
    for (const Json::Value& record : data({"storage", "list"})) {
      if (record["vm_id"] == config["vm_id"]) return record;
    }
    ADD_FAILURE() << "no owned disk recorded";
    return Json::Value();
  }
};

// Killed after the image was moved aside, and killed after it was unlinked
// but before its record was saved: the next cleanup, under the same or a new
// request id, finishes the removal; nothing of the image stays.
TEST_F(StoppedCleanups, StorageCleanupKilledWhileDeletingIsFinishedByTheNext) {
  const struct {
    const char* call;
    const char* request_id;
  } moments[] = {{"renameat2", "again-1"}, {"unlinkat", "cleanup-1"}};
  int n = 0;
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.call);
    const Json::Value record = retained_disk("disk-owner-" + std::to_string(n++));
    const std::string asset = record["asset_id"].asString();
    const fs::path image = root() / record["path"].asString();
    ASSERT_TRUE(fs::is_regular_file(image));
    const Words cleanup = {"storage", "cleanup", "--asset", asset, "--request-id", "cleanup-1"};
    run_killed_after(moment.call, cleanup);
    EXPECT_FALSE(fs::exists(image));
    if (std::string(moment.call) == "renameat2") {
      EXPECT_TRUE(has_leftover(image.parent_path()));
    }

    Words repeat = cleanup;
    repeat.back() = moment.request_id;
    const Json::Value removed = data(repeat);
    EXPECT_EQ(removed["state"], "removed");
    EXPECT_EQ(removed["asset_id"], asset);
    EXPECT_FALSE(has_leftover(image.parent_path()));
    EXPECT_EQ(data({"storage", "cleanup", "--asset", asset, "--plan"})["state"], "removed");
  }
}

// A firmware cache whose cleanup was killed midway is listed as incomplete,
// with what it lacks, and the next cleanup removes the rest.
TEST_F(StoppedCleanups, FirmwareCleanupKilledMidwayIsMarkedAndFinished) {
  // A cache no machine of its data root names: the bundle of a machine of
  // the default root, copied into a second root.
  data({"create", "pinned", "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
  for (const char* call : {"unlinkat", "renameat2"}) {
    SCOPED_TRACE(call);
    const fs::path other = home_ / (std::string("root-") + call);
    data({"--root", other.string(), "firmware", "list"});
    fs::copy(root() / "resources", other / "resources", fs::copy_options::recursive);
    const Json::Value listed = data({"--root", other.string(), "firmware", "list"});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["complete"], true);
    EXPECT_TRUE(listed[0]["missing"].empty());
    const std::string bundle = listed[0]["bundle"].asString();
    const fs::path cache = other / "resources" / bundle;
    ASSERT_GT(listed[0]["files"].size(), 2u);
    const std::string first = listed[0]["files"][0]["name"].asString();

    run_killed_after(call, {"--root", other.string(), "firmware", "cleanup", "--bundle", bundle});
    EXPECT_FALSE(fs::exists(cache / first));
    const Json::Value half = data({"--root", other.string(), "firmware", "list"});
    ASSERT_EQ(half.size(), 1u);
    EXPECT_FALSE(half[0].isMember("error")) << half;
    EXPECT_EQ(half[0]["complete"], false);
    ASSERT_EQ(half[0]["missing"].size(), 1u);
    EXPECT_EQ(half[0]["missing"][0], first);

    const Json::Value removed = data({"--root", other.string(), "firmware", "cleanup", "--bundle", bundle});
    EXPECT_EQ(removed["removed"], true);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(data({"--root", other.string(), "firmware", "list"}).empty());
  }
}

// The process may make no file as large as the raw disk asked for: the
// creation is refused before anything is made, naming the largest size that
// fits, and no temporary file stays; the largest size itself is made.
TEST_F(StoppedCleanups, RawDiskBeyondTheFileSizeLimitIsRefusedFirst) {
  data({"create", "big", "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
  in_child_ = [] {
    // A limit of 4 GiB on every file the command makes; past it the call
    // fails as a file system's own limit makes it fail.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const Json::Value refused =
      error({"storage", "create", "big", "--device", "disk0", "--disk-mib", "4097", "--format", "raw", "--revision", "1"});
  EXPECT_EQ(refused["code"], "INVALID_ARGUMENT");
  EXPECT_NE(refused["message"].asString().find("(4096 MiB); choose at most 4096 MiB"), std::string::npos) << refused;
  EXPECT_EQ(refused["details"]["limit_mib"], 4096);
  const fs::path disks = root() / "vms" / data({"show", "big"})["config"]["vm_id"].asString() / "disks";
  EXPECT_TRUE(names_in(disks).empty()) << disks;
  EXPECT_EQ(data({"show", "big"})["config"]["config_revision"], 1);

  const Json::Value made =
      data({"storage", "create", "big", "--device", "disk0", "--disk-mib", "4096", "--format", "raw", "--revision", "1"});
  EXPECT_EQ(made["config_revision"], 2);
  ASSERT_EQ(names_in(disks).size(), 1u);
  EXPECT_EQ(fs::file_size(disks / names_in(disks)[0]), 4ull << 30);
}

}  // namespace
