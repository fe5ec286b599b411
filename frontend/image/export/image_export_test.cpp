// `orvik image export` as a user runs it: machines made by `orvik create`,
// the output checked with sha256sum, the package kit and qcowinfo, repeats
// and interruptions by SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/test_support.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/image/canonical_json.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::run_tool;
using orvik_test::Words;

using orvik_test::read_file;

// The helpers fit together by fixed names: machine() creates vm1 under the request id create-vm1,
// and export_words() exports that same vm1 with cd0 ejected. A test therefore calls machine()
// once, before it uses the words.
class Export : public orvik_test::CommandSession {
 protected:
  // A stopped modern-x64 machine whose disk holds `written` bytes of
  // random data at 1 MiB.
  Json::Value machine(std::size_t written) {
    const Json::Value config =
        data({"create", "vm1", "--preset", "modern-x64", "--disk-mib", "64", "--request-id", "create-vm1"});
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    std::string bytes(written, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::fstream disk(disk0(config), std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the existing qcow2 file. Writing from its end
    // makes it `written` bytes longer and leaves what create wrote in place.
    disk.seekp(0, std::ios::end);
    disk << bytes;
    return config;
  }
  fs::path disk0(const Json::Value& config) const { return vm_dir(config) / "disks" / "disk0.qcow2"; }
  // The same output and id give the same words again, which is how the tests repeat a request.
  Words export_words(const fs::path& output, const std::string& id) {
    return {"image", "export", "vm1", "--output", output.string(), "--eject-device", "cd0", "--request-id", id};
  }
  // Every file below `dir` with its modification time.
  static std::map<std::string, long long> files(const fs::path& dir) {
    // Directories are listed too, so two equal maps also mean that no entry was added to or
    // removed from a directory in between.
    std::map<std::string, long long> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // Whole nanoseconds, so that a rewrite within the same second still shows: 2 s and 5 ns
      // become 2000000005.
      out[fs::relative(e.path(), dir).string()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return out;
  }
};

// One export is followed from its files through the rebuilt disk to the journal, then the same
// machine is used for a repeat, three refusals and a swapped output.
TEST_F(Export, StoppedMachineBecomesAVerifiedDirectory) {
  const Json::Value config = machine(3 << 20);
  // Nothing in this test creates `out`, so the export has to make the parent directory as well.
  const fs::path output = home_ / "out" / "img";
  const Json::Value result = data(export_words(output, "exp-1"));
  EXPECT_EQ(result["format"].asString(), "orvik-image-directory/1");
  EXPECT_EQ(result["output"].asString(), output.string());
  EXPECT_TRUE(std::regex_match(result["request_ref"].asString(),
                               std::regex("node-[0-9a-f]{32}/root-[0-9a-f]{32}/export/exp-1")));

  // Only image.json and objects/aa/<digest>, every object named by its SHA-256.
  std::size_t objects = 0;
  for (const auto& [name, time] : files(output)) {
    if (name == "image.json" || name == "objects") continue;
    if (std::regex_match(name, std::regex("objects/[0-9a-f]{2}"))) continue;
    std::smatch m;
    // Group 1 is the directory, group 2 the whole digest and group 3 its first two digits. For
    // objects/ab/abcd... groups 1 and 3 are both ab, and 2 + 62 digits make the 64 of a SHA-256.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("objects/([0-9a-f]{2})/(([0-9a-f]{2})[0-9a-f]{62})"))) << name;
    EXPECT_EQ(m[1].str(), m[3].str());
    const orvik_test::ToolResult sum = run_tool({"/usr/bin/sha256sum", (output / name).string()});
    // sha256sum prints the 64 digits first and the file name after them, hence the cut.
    EXPECT_EQ(sum.out.substr(0, 64), m[2].str());
    ++objects;
  }
  // The loop passes over image.json and the directories, so this count holds object files alone.
  EXPECT_EQ(objects, result["object_count"].asUInt64());

  // The kit rebuilds the disk and the UEFI state byte for byte.
  const Json::Value descriptor = orvik_test::parse(read_file(output / "image.json"));
  // The manifest is itself stored as an object, so its digest gives its path below objects/.
  const std::string m = descriptor["manifest_sha256"].asString();
  const fs::path rebuilt = home_ / "rebuilt";
  const orvik_test::ToolResult kit =
      run_tool({"/usr/bin/python3", ORVIK_PACKAGE_KIT, "reassemble", "--manifest",
                (output / "objects" / m.substr(0, 2) / m).string(), "--objects", (output / "objects").string(),
                "--out", rebuilt.string()});
  ASSERT_EQ(kit.status, 0) << kit.err;
  EXPECT_EQ(run_tool({"/usr/bin/cmp", (rebuilt / "disk0").string(), disk0(config).string()}).status, 0);
  EXPECT_EQ(run_tool({"/usr/bin/cmp", (rebuilt / "firmware-state").string(),
                      (vm_dir(config) / "firmware-state" / "uefi-vars.fd").string()})
                .status,
            0);
  const orvik_test::ToolResult info = run_tool({"/usr/bin/qcowinfo", (rebuilt / "disk0").string()});
  EXPECT_EQ(info.status, 0) << info.err;
  // 64 MiB from --disk-mib is 64 * 1048576 = 67108864 bytes, the capacity that the rebuilt disk
  // must still report.
  EXPECT_NE(info.out.find("67108864"), std::string::npos) << info.out;

  // The journal answers request show.
  const Json::Value shown = data({"request", "show", result["request_ref"].asString()});
  EXPECT_EQ(shown["state"].asString(), "completed");
  EXPECT_EQ(shown["result"], result);

  // Repeated: the same answer, not a file touched.
  const auto before = files(output);
  EXPECT_EQ(data(export_words(output, "exp-1")), result);
  EXPECT_EQ(files(output), before);
  // The same id for another output, an output inside the data root, an
  // existing output.
  const Json::Value conflict = error(export_words(home_ / "out" / "other", "exp-1"));
  EXPECT_EQ(conflict["code"].asString(), "REQUEST_CONFLICT");
  EXPECT_EQ(conflict["message"].asString(), "Export request already belongs to another source or output");
  const Json::Value inside = error(export_words(root() / "images" / "mine", "exp-2"));
  EXPECT_EQ(inside["message"].asString(), "Export output must be outside the source data root");
  const Json::Value existing = error(export_words(output, "exp-3"));
  EXPECT_EQ(existing["code"].asString(), "ALREADY_EXISTS");

  // An output replaced by another valid image is noticed.
  const fs::path second = home_ / "out" / "second";
  std::fstream disk(disk0(config), std::ios::in | std::ios::out | std::ios::binary);
  // Seven bytes are overwritten in place; machine() added 3 MiB, so offset 200000 lies inside the
  // file. The next export thus has other content than the first.
  disk.seekp(200000);
  disk << "changed";
  disk.close();
  data(export_words(second, "exp-4"));
  // Both directories are complete exports, so checking the one at `output` for validity would find
  // nothing. The repeat has to compare it with what exp-1 recorded.
  fs::rename(output, home_ / "out" / "first");
  fs::rename(second, output);
  EXPECT_EQ(error(export_words(output, "exp-1"))["message"].asString(), "Completed export output changed");
}

// The machine has a disk image attached to cd0 and the words make no choice for it. A plan is
// still given, while the export itself is refused and hands back that plan as its details.
TEST_F(Export, PlanAndRefusalsWriteNoJournal) {
  data({"create", "vm1", "--preset", "dos", "--disk-mib", "16", "--request-id", "create-vm1"});
  std::ofstream(home_ / "x.iso", std::ios::binary) << std::string(2048, 'i');
  data({"media", "attach", "vm1", "--device", "cd0", "--path", (home_ / "x.iso").string(), "--format", "raw",
        "--revision", "1"});
  const fs::path output = home_ / "img";
  // No request id is given here: a plan is not journaled.
  const Json::Value plan = data({"image", "export", "vm1", "--output", output.string(), "--plan"});
  EXPECT_EQ(plan["operation"].asString(), "image.export");
  EXPECT_EQ(plan["output"].asString(), output.string());
  EXPECT_EQ(plan["provenance"], orvik_test::parse(R"({"kind":"private-local"})"));
  EXPECT_EQ(plan["target"]["repository"].asString(), "local-image");
  // A machine made from an official image names it in its provenance.
  const Json::Value config = data({"show", "vm1"})["config"];
  // The file is written by hand, so the test needs no machine that really came from an official
  // image.
  const fs::path source = vm_dir(config) / "cloud-source.json";
  const std::string manifest(64, 'b');
  std::ofstream(source) << R"({"namespace":"official","resolved_reference":"official://base:2026.1","manifest_sha256":")"
                        << manifest << R"("})";
  // The plan carries over the reference and the manifest digest under its own names and leaves the
  // namespace out. It is asked for anew, as `plan` was made before the file existed.
  EXPECT_EQ(data({"image", "export", "vm1", "--output", output.string(), "--plan"})["provenance"]["official_source"],
            orvik_test::parse(R"({"reference":"official://base:2026.1","manifest_sha256":")" + manifest + "\"}"));
  // The refusal below is compared with the earlier `plan`, which has no official source, so the
  // file must be gone first.
  fs::remove(source);
  const Json::Value refused = error({"image", "export", "vm1", "--output", output.string(), "--request-id", "r1"});
  EXPECT_EQ(refused["code"].asString(), "EXTERNAL_DEPENDENCY_REQUIRES_ACTION");
  EXPECT_EQ(refused["message"].asString(), "Choose include/eject for external media");
  EXPECT_EQ(refused["details"], plan);
  // The journal is named after the request id. A refused request must not leave one, or r1 would
  // count as accepted.
  EXPECT_FALSE(fs::exists(root() / "images" / "exports" / "r1.json"));

  // Two rows sit just past a limit: a name of 256 bytes where Linux file systems commonly allow
  // 255, and a timeout one above 86400000. The texts are compared whole, so a changed message
  // needs a change here.
  const struct {
    Words words;
    const char* code;
    const char* message;
  } cases[] = {
      {{"image", "export", "vm1"}, "INVALID_ARGUMENT", "Use image export VM_REF --output NEW_DIRECTORY [--plan]"},
      {{"image", "export", "vm1", "--output", "/tmp/x", "--version", "2"}, "INVALID_ARGUMENT",
       "Image export does not accept --version"},
      {{"image", "export", "vm1", "--output", (home_ / std::string(256, 'n')).string()}, "PATH_TOO_LONG",
       "Choose a shorter image output directory before exporting"},
      {{"image", "export", "vm1", "--output", (home_ / "img").string(), "--timeout", "86400001"}, "INVALID_ARGUMENT",
       "Timeout must be 1..86400000 milliseconds for this command"},
  };
  for (const auto& c : cases) {
    const Json::Value e = error(c.words);
    EXPECT_EQ(e["code"].asString(), c.code);
    EXPECT_EQ(e["message"].asString(), c.message);
  }
}

// Two runs are killed at different stages and a third must finish the same request. The journal is
// then set back by hand to stand for a stop between the rename and the last journal write.
TEST_F(Export, KilledExportsCompleteOnceOnRepeat) {
  // 24 MiB of data keeps the capture and the staging busy for longer, which leaves more time for
  // each kill to land inside them.
  machine(24 << 20);
  const fs::path output = home_ / "out" / "img";
  fs::create_directories(output.parent_path());
  const Words words = export_words(output, "exp-k");
  const fs::path journal = root() / "images" / "exports" / "exp-k.json";

  // Killed inside the capture: its lock is held here until the export has
  // accepted the request, then the export runs until its capture stage
  // directory appears.
  const fs::path uploads = root() / "cloud" / "uploads";
  {
    // This must equal the name that the export derives from the request id: two rounds of digest,
    // each cut to 32 digits. Under another name the lock held here would hold nothing back.
    const std::string capture = "capture_" + orvik::digest("image-export-" + orvik::digest("exp-k").substr(0, 32)).substr(0, 32);
    fs::create_directories(uploads);
    // A flock belongs to the open file, which an inherited descriptor shares. O_CLOEXEC keeps the
    // started program from holding the lock after it is closed here.
    const int lock = ::open((uploads / (capture + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const pid_t pid = start(words);
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid answers 0 while the child runs. The loop thus ends on the journal or
    // on an early exit, and `ended` remembers which.
    while (!fs::exists(journal) && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(lock);
    auto staging = [&] {
      // With an error code, a directory that cannot be opened gives an empty range instead of an
      // exception, which here means not yet.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(uploads, ec)) {
        if (e.path().filename().string().rfind(".stage-", 0) == 0) return true;
      }
      return false;
    };
    // The test of `ended` comes first, because a child that was already reaped cannot be waited
    // for again. The poll is shorter than the one above, since the stage directory may be there
    // only briefly.
    while (ended == 0 && !staging() && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Once reaped, the pid may belong to another process, so only a child still running is killed.
    // Waiting after the kill makes sure it is gone before the next run starts.
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The next part reads the stage path from this journal, so there is no use in going on without
  // it.
  ASSERT_TRUE(fs::exists(journal));

  // Killed while staging (or later: any moment must do).
  const fs::path stage = fs::u8path(orvik_test::parse(read_file(journal))["stage"].asString());
  {
    // Staging may begin and end between two polls, so the output also ends the wait. The kill then
    // falls after the rename, and the checks below must hold all the same.
    const pid_t pid = start(words);
    int status = 0;
    pid_t ended = 0;
    while (!fs::exists(stage) && !fs::exists(output) && (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The third run has the same words and is left to end by itself.
  const Json::Value result = data(words);
  EXPECT_EQ(result["output"].asString(), output.string());
  EXPECT_FALSE(fs::exists(stage));
  // One output, nothing else left in its parent.
  std::vector<std::string> names;
  // The parent is listed whole, so a leftover under any name would fail the test, not just the
  // known stage.
  for (const auto& e : fs::directory_iterator(output.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"img"});

  // Interrupted after the rename, before the journal said so: completes
  // without a second rename.
  Json::Value record = orvik_test::parse(read_file(journal));
  // The state goes back to publishing and the result is taken out, while the finished directory
  // stays at `output`.
  record["state"] = "publishing";
  record.removeMember("result");
  std::ofstream(journal, std::ios::trunc) << record.toStyledString();
  struct stat before {};
  ::stat(output.c_str(), &before);
  EXPECT_EQ(data(words), result);
  struct stat after {};
  ::stat(output.c_str(), &after);
  // A directory moved into place anew would bring its own inode number, so an equal number shows
  // that the first one stayed.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(orvik_test::parse(read_file(journal))["state"].asString(), "completed");
}

// A request accepted earlier whose staging directory was left behind in one
// of several states: the repeat judges what it finds there.
TEST_F(Export, LeftStagingIsJudgedBeforeItIsUsed) {
  // One real export supplies the journal that is copied and the objects that are compared. Each
  // case then gets its own id, output and stage.
  const Json::Value config = machine(2 << 20);
  const fs::path first = home_ / "out" / "first";
  data(export_words(first, "exp-a"));
  const Json::Value accepted = orvik_test::parse(read_file(root() / "images" / "exports" / "exp-a.json"));
  const Json::Value descriptor = orvik_test::parse(read_file(first / "image.json"));
  const std::string some = descriptor["objects"][0]["digest"].asString();
  const fs::path some_object = fs::path("objects") / some.substr(0, 2) / some;

  int n = 0;
  // Writes the journal of a new request for `output` staged at `stage`.
  auto journal_for = [&](const fs::path& output, const fs::path& stage) {
    const std::string id = "exp-left-" + std::to_string(++n);
    Json::Value j = accepted;
    // An accepted request that has not ended carries neither a result nor an end time.
    j.removeMember("result");
    j.removeMember("finished_at");
    j["request_id"] = id;
    j["state"] = "capturing";
    j["stage"] = stage.string();
    j["plan"]["output"] = output.string();
    // The fingerprint covers the machine, the output and the include and eject choices, so it is
    // computed again for the new output. It must match what export_words() asks for, an empty
    // include list and cd0 ejected, or the repeat would be taken for a different request.
    j["fingerprint"] = orvik::digest(orvik::cloud_canonical_json(
        orvik::object({{"vm_id", config["vm_id"]},
                       {"output", output.string()},
                       {"include", Json::Value(Json::arrayValue)},
                       {"eject", orvik::array({"cd0"})}})));
    std::ofstream(root() / "images" / "exports" / (id + ".json")) << orvik::encode(j);
    return id;
  };
  const std::string digits(32, 'c');
  const fs::path out = home_ / "out";

  // An altered object in the staging directory is not overwritten.
  fs::path stage = out / (".vmimg-" + digits);
  fs::create_directories(stage / some_object.parent_path());
  std::string altered = read_file(first / some_object);
  // One bit is flipped in the middle and the length stays the same, so only the content can give
  // the change away.
  altered[altered.size() / 2] ^= 1;
  std::ofstream(stage / some_object, std::ios::binary) << altered;
  std::string id = journal_for(out / "a", stage);
  Json::Value e = error(export_words(out / "a", id));
  EXPECT_EQ(e["message"].asString(), "Original export staging object changed");
  // The failure is also kept in the journal, with the same message as the command gave.
  EXPECT_EQ(orvik_test::parse(read_file(root() / "images" / "exports" / (id + ".json")))["last_error"]["message"],
            e["message"]);
  // A staging place in another directory, or of another name.
  id = journal_for(out / "b", home_ / (".vmimg-" + digits));
  EXPECT_EQ(error(export_words(out / "b", id))["message"].asString(),
            "Export staging location does not match the original request");
  id = journal_for(out / "c", out / ".staging");
  EXPECT_EQ(error(export_words(out / "c", id))["message"].asString(),
            "Export staging location does not match the original request");
  // The older staging name moves to the current one and the export ends.
  const std::string other(32, 'd');
  // The directory is left empty, so the export has to fill it. The source machine is unchanged
  // since exp-a, which is why the manifest digest must come out the same.
  fs::create_directories(out / (".orvik-export-" + other));
  id = journal_for(out / "d", out / (".orvik-export-" + other));
  EXPECT_EQ(data(export_words(out / "d", id))["manifest_sha256"], descriptor["manifest_sha256"]);
  EXPECT_FALSE(fs::exists(out / (".orvik-export-" + other)));
  // Neither name may remain, as the stage has become the output.
  EXPECT_FALSE(fs::exists(out / (".vmimg-" + other)));
}

}  // namespace
