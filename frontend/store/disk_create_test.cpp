// Disk creation: the checks before anything is made, the temporary file and
// the final rename, driven by a scripted auxiliary engine.
#include "frontend/store/disk_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// Records the commands it is sent and answers query-jobs with `jobs`.
struct ScriptedEngine : DiskEngine {
  // A null `job_error` means the formatting job succeeds, and an empty `hook` means nothing extra
  // runs. The log is borrowed from the fixture, because create_disk destroys the engine before the
  // test reads the commands.
  ScriptedEngine(std::vector<std::string>* log, Json::Value job_error, std::function<void(const std::string&)> hook)
      : log(log), job_error(job_error), hook(std::move(hook)) {}
  Json::Value command(const std::string& name, const Json::Value& arguments, int) override {
    log->push_back(name);
    // The hook runs inside the command, so a test can change the disk directory at an exact point
    // of the creation.
    if (hook) hook(name);
    // create_disk makes up a random job id and looks for that same id in the query-jobs answer, so
    // it has to be kept and echoed back.
    if (name == "blockdev-create") job = arguments["job-id"].asString();
    if (name == "query-jobs") {
      // The job is concluded on the first query, so the polling loop runs once and the expected
      // command lists hold exactly one query-jobs.
      Json::Value entry = object({{"id", job}, {"status", "concluded"}});
      // create_disk tests for the presence of the "error" member, not its value. Adding it with a
      // null value would turn a success into a failure.
      if (!job_error.isNull()) entry["error"] = job_error;
      Json::Value jobs(Json::arrayValue);
      jobs.append(entry);
      return jobs;
    }
    return Json::Value();
  }
  void wait(int) override {}
  std::vector<std::string>* log;
  Json::Value job_error;
  std::function<void(const std::string&)> hook;
  std::string job;
};

class DiskCreate : public testing_support::PrivateHome {
 protected:
  void install(Json::Value job_error = Json::Value(), std::function<void(const std::string&)> hook = nullptr) {
    // The starter is process-wide and captures this fixture, so it must not outlive the test;
    // TearDown replaces it with nothing.
    set_disk_engine_starter(
        [this, job_error, hook](const fs::path&, const std::vector<std::string>& args, const fs::path&) {
          arguments = args;
          return std::make_unique<ScriptedEngine>(&commands, job_error, hook);
        });
  }
  void TearDown() override {
    set_disk_engine_starter(nullptr);
    PrivateHome::TearDown();
  }
  std::vector<std::string> commands;
  std::vector<std::string> arguments;
};

// Each refused request must fail before the engine is started or a directory is created.
TEST_F(DiskCreate, ChecksComeFirst) {
  Store store(base / "root", true);
  install();
  struct Case {
    std::uint64_t size;
    std::string format;
    std::string code;
    std::string message;
  };
  // 511 is below the minimum and 513 is not a multiple of 512. 16 TiB + 512 is aligned, so only
  // the upper bound refuses it. The format comparison is case sensitive, so "QCOW2" is unknown.
  const Case cases[] = {
      {511, "raw", "INVALID_ARGUMENT", "Disk size must be sector aligned, 512 bytes..16 TiB"},
      {513, "raw", "INVALID_ARGUMENT", "Disk size must be sector aligned, 512 bytes..16 TiB"},
      {17592186044416ull + 512, "raw", "INVALID_ARGUMENT", "Disk size must be sector aligned, 512 bytes..16 TiB"},
      {512, "QCOW2", "INVALID_ARGUMENT", "Unsupported disk format"},
  };
  for (const Case& c : cases) {
    Error e = error_of([&] { create_disk(store, base / "d" / "x.img", c.size, c.format); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // Whatever already has the name blocks creation, so a directory is refused just like a file.
  fs::create_directories(base / "taken");
  EXPECT_ORVIK_ERROR(create_disk(store, base / "taken", 512, "raw"), "ALREADY_EXISTS", "Disk file already exists");
  EXPECT_TRUE(commands.empty());
  // The parent directory is made only after the size, format and existence checks, so its absence
  // shows that they ran first.
  EXPECT_FALSE(fs::exists(base / "d"));
}

TEST_F(DiskCreate, RawIsSparseAndRenamed) {
  Store store(base / "root", true);
  install();
  const fs::path disk = base / "root" / "disks" / "a.img";
  create_disk(store, disk, 1048576, "raw");
  EXPECT_EQ(fs::file_size(disk), 1048576u);
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system. Fewer than 1
  // MiB allocated for a 1 MiB file means that it has holes.
  EXPECT_LT(st.st_blocks * 512, 1048576);
  // A raw image needs no formatting job, so the engine is only told to quit.
  EXPECT_EQ(commands, std::vector<std::string>{"quit"});
  EXPECT_EQ(arguments, (std::vector<std::string>{"-machine", "none", "-nodefaults", "-nic", "none", "-S"}));
  // One entry means that the size probe and the temporary file are both gone from the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DiskCreate, Qcow2JobFailureLeavesNoTemporaryFile) {
  Store store(base / "root", true);
  install(Json::Value("formatting failed"));
  const fs::path disk = base / "root" / "disks" / "b.qcow2";
  // The job's error string becomes the message of the IO_ERROR unchanged.
  EXPECT_ORVIK_ERROR(create_disk(store, disk, 1048576, "qcow2"), "IO_ERROR", "formatting failed");
  EXPECT_FALSE(fs::exists(disk));
  // A half-made image that no command names is never left behind.
  EXPECT_TRUE(fs::is_empty(disk.parent_path()));
  // The exception leaves create_disk at the job's entry, before job-dismiss, blockdev-del and quit
  // are sent. Its guard object then unlinks the temporary file.
  EXPECT_EQ(commands, (std::vector<std::string>{"blockdev-add", "blockdev-create", "query-jobs"}));
}

TEST_F(DiskCreate, Qcow2Sequence) {
  Store store(base / "root", true);
  install();
  const fs::path disk = base / "root" / "disks" / "c.qcow2";
  create_disk(store, disk, 1048576, "qcow2");
  // The scripted engine formats nothing; the file found here is the empty temporary file that
  // create_disk made and renamed.
  EXPECT_TRUE(fs::is_regular_file(disk));
  // The job is dismissed and the node deleted before quit, and the image is renamed only after
  // that.
  EXPECT_EQ(commands, (std::vector<std::string>{"blockdev-add", "blockdev-create", "query-jobs", "job-dismiss",
                                                "blockdev-del", "quit"}));
}

// A file that appears at the final path while the image is being built is
// never replaced by the new image.
TEST_F(DiskCreate, FileAppearingMeanwhileIsKept) {
  Store store(base / "root", true);
  const fs::path disk = base / "root" / "disks" / "e.img";
  // quit is the last command before the rename, so this file appears after the existence check has
  // passed. Only the rename that refuses to replace can still notice it.
  install(Json::Value(), [&](const std::string& name) {
    if (name == "quit") testing_support::write_file(disk, "user data");
  });
  // The failed rename surfaces as a filesystem_error, not as the Error with a code that the early
  // checks throw.
  EXPECT_THROW(create_disk(store, disk, 512, "raw"), fs::filesystem_error);
  EXPECT_EQ(testing_support::read_file(disk), "user data");
  // The image that lost its name is removed; the user's file stays alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DiskCreate, WithoutEngineNothingIsMade) {
  Store store(base / "root", true);
  set_disk_engine_starter(nullptr);
  const fs::path disk = base / "root" / "disks" / "d.img";
  EXPECT_EQ(error_of([&] { create_disk(store, disk, 512, "raw"); }).code, "ENGINE_FAILED");
  // The parent directory is made before the starter is looked up, so it exists here, but it must
  // hold neither a probe nor a temporary file.
  EXPECT_TRUE(fs::is_empty(disk.parent_path()));
}

}  // namespace
}  // namespace orvik
