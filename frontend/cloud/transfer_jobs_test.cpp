// GUI transfer jobs as their callers drive them: the job files read back
// into stages, the listing of a data root, and real detached workers (this
// program hands the worker role to the built executable) exporting a
// machine made by `orvik create`, killed and started again.
#include "frontend/cloud/transfer_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cmake/test-main.h"
#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/test_support.h"

// Started as a job's worker, this program becomes the product in that role
// (the same process, so its id and creation stamp stay those launch.json
// recorded); any other role must not run the suite again.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "__gui-transfer") == 0) {
    const char* exe = std::getenv("ORVIK_EXE");
    if (!exe) return 2;
    // Only the program name changes; the other arguments reach the executable as launch gave them.
    // execv returns only on failure, which the 2 below reports.
    argv[0] = const_cast<char*>(exe);
    ::execv(exe, argv);
    return 2;
  }
  if (argc > 1 && std::strncmp(argv[1], "__", 2) == 0) return 0;
  return orvik_test_main(argc, argv);
}

namespace {

namespace fs = std::filesystem;
namespace jobs = orvik::native_transfer_jobs;
using orvik_test::Words;

// A valid identity: 32 lower-case hex digits. Tests derive invalid ones from its form.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Gives each test a data root together with helpers that write job files by hand, wait for a stage
// and find live workers. The job functions are called in this process, while workers run as real
// children.
class Jobs : public orvik_test::CommandSession {
 protected:
  void SetUp() override {
    CommandSession::SetUp();
    // This process and the workers it starts see the folders of the runs.
    for (const std::string& entry : environment()) {
      // Splits at the first '=' only, so a value that contains another one stays whole.
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  // Spelled out here and not taken from jobs::directory, which refuses links, and so that the
  // tests pin the layout on disk.
  fs::path job(const std::string& id) const { return root() / "forms" / "transfers" / ("job-" + id); }

  // A request.json as `start` writes it, with `change` applied.
  void request(const std::string& id, const Words& words,
               const std::function<void(Json::Value&)>& change = nullptr) {
    // Leaves out created_at and product, which a reader does not check. `change` runs last and can
    // therefore spoil any field, the words included.
    Json::Value r = orvik::object({{"schema_version", 1}, {"id", id}, {"request_id", id}, {"root", root().string()}});
    for (const std::string& w : words) r["arguments"].append(w);
    if (change) change(r);
    fs::create_directories(job(id));
    std::ofstream(job(id) / "request.json") << orvik::encode(r);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

  // Turns the expected error into an object with code and message. When the call succeeds the test
  // is marked failed and a null value returned; other exceptions pass through.
  static Json::Value failure_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const orvik::Error& e) {
      return orvik::object({{"code", e.code}, {"message", e.what()}});
    }
    ADD_FAILURE() << "no failure";
    return Json::Value();
  }

  // Waits (60 s at most) until the job's record satisfies `done`.
  Json::Value await(const std::string& id, const std::function<bool(const Json::Value&)>& done) {
    Json::Value record;
    for (int i = 0; i < 6000; ++i) {
      record = jobs::read(root(), id);
      if (done(record)) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last record is returned after a timeout too, so the caller's own checks still run and
    // show how far the job came.
    ADD_FAILURE() << "job did not get there: " << record.toStyledString();
    return record;
  }

  // The processes that run the worker role of `id`.
  static std::vector<pid_t> workers(const std::string& id) {
    // Searches /proc, whose all-digit names are processes. A process that ends during the search
    // yields an empty command line and is not counted.
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Arguments in cmdline are separated by NUL. The length 15 takes in the 14 letters and the
      // NUL behind them, which a plain C string would drop, so only a complete argument matches.
      if (line.find(std::string("__gui-transfer\0", 15)) != std::string::npos && line.find(id) != std::string::npos) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }
};

TEST_F(Jobs, IdentityAndWordsAreRefusedBeforeAnyFile) {
  // Covers an upper-case identity, one of 31 digits, words that are no transfer, a resume without
  // its task, and words that set root or request id. The length 3 keeps the NUL inside "a\0b".
  const struct {
    Words words;
    std::string id;
    const char* code;
    const char* message;
  } cases[] = {
      {{"image", "export", "vm1"}, "0123456789ABCDEF0123456789abcdef", "INVALID_ARGUMENT",
       "Invalid native transfer identity"},
      {{"image", "export", "vm1"}, kId.substr(1), "INVALID_ARGUMENT", "Invalid native transfer identity"},
      {{}, kId, "INVALID_ARGUMENT", "Only Cloud transfers can run in this worker"},
      {{"ls"}, kId, "INVALID_ARGUMENT", "Only Cloud transfers can run in this worker"},
      {{"image"}, kId, "INVALID_ARGUMENT", "Only Cloud transfers can run in this worker"},
      {{"cloud", "task", "resume"}, kId, "INVALID_ARGUMENT", "Only Cloud transfers can run in this worker"},
      {{"run", "img", "--root=/elsewhere"}, kId, "INVALID_ARGUMENT",
       "Transfer identity and data root are fixed by the original request"},
      {{"image", "export", "vm1", "--request-id", "x"}, kId, "INVALID_ARGUMENT",
       "Transfer identity and data root are fixed by the original request"},
      {{"cloud", "pull", std::string("a\0b", 3)}, kId, "INVALID_ARGUMENT",
       "Transfer identity and data root are fixed by the original request"},
  };
  for (const auto& c : cases) {
    const Json::Value e = failure_of([&] { jobs::start(root(), c.words, c.id); });
    EXPECT_EQ(e["code"].asString(), c.code) << c.id;
    EXPECT_EQ(e["message"].asString(), c.message) << c.id;
  }
  // No refusal above may have created a directory, not even the parent of the jobs.
  EXPECT_FALSE(fs::exists(root() / "forms"));

  // A job directory that is a link, whatever it points to.
  fs::create_directories(root() / "forms" / "transfers");
  // The target is an existing directory, so only a look at the entry itself can tell that it is a
  // link.
  fs::create_directory_symlink(home_, job(kId));
  const Json::Value link = failure_of([&] { jobs::read(root(), kId); });
  EXPECT_EQ(link["code"].asString(), "LOCAL_STATE_INVALID");
  EXPECT_EQ(link["message"].asString(), "Native transfer directory cannot be a symbolic link");
}

// Writes the job files directly and starts no worker, so that each combination of result, lock and
// launch record can be checked against its stage.
TEST_F(Jobs, StagesFollowTheJobFiles) {
  request(kId, {"image", "export", "vm1", "--output", "/tmp/x"});
  const struct {
    const char* result;  // "" for none
    const char* stage;
  } cases[] = {
      {"", "unknown"},
      {R"({"ok":true,"data":{}})", "completed"},
      {R"({"ok":false,"error":{"code":"OUTCOME_UNKNOWN","message":"m","details":{}}})", "unknown"},
      {R"({"ok":false,"error":{"code":"NOT_FOUND","message":"m","details":{}}})", "failed"},
      {R"({"ok":false})", "failed"},
  };
  for (const auto& c : cases) {
    // Every case starts without a result; otherwise the one before would still be read where the
    // table says none.
    fs::remove(job(kId) / "result.json");
    if (*c.result) file(job(kId) / "result.json", c.result);
    const Json::Value record = jobs::read(root(), kId);
    EXPECT_EQ(record["stage"].asString(), c.stage) << c.result;
    EXPECT_FALSE(record["active"].asBool());
    EXPECT_EQ(record.isMember("result"), *c.result != '\0') << c.result;
    EXPECT_FALSE(record.isMember("previous_result"));
  }

  // A worker holding the lock: the stored result is an earlier run's.
  {
    orvik::FileLock held(job(kId) / "worker.lock", false);
    const Json::Value record = jobs::read(root(), kId);
    EXPECT_TRUE(record["active"].asBool());
    EXPECT_EQ(record["stage"].asString(), "transferring");
    // This is the {"ok":false} that the last case of the table left in result.json.
    EXPECT_EQ(record["previous_result"]["ok"], Json::Value(false));
    EXPECT_FALSE(record.isMember("result"));
  }
  // The process launch.json names: alive only with its own creation stamp.
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // This process serves as one that surely lives. The right stamp makes the job active, stamp + 1
  // stands for a reused process id, and 0 is refused outright.
  const uint64_t stamp = orvik::process_creation_stamp(self);
  const struct {
    uint64_t stamp;
    bool active;
  } launches[] = {{stamp, true}, {stamp + 1, false}, {0, false}};
  for (const auto& l : launches) {
    file(job(kId) / "launch.json", orvik::encode(orvik::object({{"pid", self}, {"creation_stamp", Json::Value::UInt64(l.stamp)}})));
    EXPECT_EQ(jobs::read(root(), kId)["active"].asBool(), l.active) << l.stamp;
  }
  fs::remove(job(kId) / "launch.json");

  // The content is passed through unchecked, even with a request_id of another job.
  file(job(kId) / "state.json", R"({"stage":"failed","request_id":"x"})");
  EXPECT_EQ(jobs::read(root(), kId)["worker"]["stage"].asString(), "failed");
  // A result of the wrong shape fails the read, and is not reported as a failed transfer: `ok` as
  // a string, no object at all, and `ok` missing.
  for (const char* bad : {R"({"ok":"yes"})", "[]", R"({"data":1})"}) {
    file(job(kId) / "result.json", bad);
    const Json::Value e = failure_of([&] { jobs::read(root(), kId); });
    EXPECT_EQ(e["message"].asString(), "Invalid native transfer result") << bad;
  }
}

TEST_F(Jobs, RequestsAreCheckedAgainstIdentityAndRoot) {
  // Stored cloud transfers without their leading word read with it, and a
  // resumption names its task.
  const std::string push = std::string(31, '1') + "2";
  // Written without "cloud" on purpose; the descriptor has to add it before it validates the
  // words.
  request(push, {"push", "img", "--version", "1"});
  EXPECT_EQ(jobs::descriptor(root(), push)["arguments"], orvik::decode(R"(["cloud","push","img","--version","1"])"));
  const std::string resume = std::string(31, '3') + "4";
  request(resume, {"cloud", "task", "resume", "task_" + std::string(32, 'e')});
  EXPECT_EQ(jobs::read(root(), resume)["task_id"].asString(), "task_" + std::string(32, 'e'));

  // The same root by another spelling (a link to it, a trailing separator).
  fs::create_directory_symlink(root(), home_ / "alias");
  // The stored text names the link and so differs from the root; only the comparison of resolved
  // paths accepts it.
  request(kId, {"image", "export", "vm1"}, [&](Json::Value& r) { r["root"] = (home_ / "alias").string(); });
  EXPECT_EQ(jobs::read(root(), kId)["stage"].asString(), "unknown");
  // Here the caller comes in through the link, with a final separator that has to be stripped
  // before the comparison.
  EXPECT_EQ(jobs::read(home_ / "alias" / "", kId)["stage"].asString(), "unknown");

  const std::string mismatch = "Native transfer record does not match its identity or data root";
  // Each case spoils one field of a valid request. The last two pass the identity check and fail
  // on their words, hence the other messages.
  const struct {
    std::function<void(Json::Value&)> change;
    const char* message;
  } cases[] = {
      {[](Json::Value& r) { r["root"] = "/elsewhere"; }, mismatch.c_str()},
      {[](Json::Value& r) { r.removeMember("root"); }, mismatch.c_str()},
      {[](Json::Value& r) { r["schema_version"] = 2; }, mismatch.c_str()},
      {[](Json::Value& r) { r.removeMember("schema_version"); }, mismatch.c_str()},
      {[](Json::Value& r) { r["id"] = std::string(32, 'f'); }, mismatch.c_str()},
      {[](Json::Value& r) { r["request_id"] = std::string(32, 'f'); }, mismatch.c_str()},
      {[](Json::Value& r) { r["arguments"] = "image export"; }, mismatch.c_str()},
      {[](Json::Value& r) { r["arguments"].append(7); }, "Invalid native transfer arguments"},
      {[](Json::Value& r) { r["arguments"].append("--root"); },
       "Transfer identity and data root are fixed by the original request"},
  };
  for (const auto& c : cases) {
    // Writes the whole file anew, so the changes of earlier cases do not add up.
    request(kId, {"image", "export", "vm1"}, c.change);
    const Json::Value e = failure_of([&] { jobs::read(root(), kId); });
    EXPECT_EQ(e["message"].asString(), c.message);
  }
}

TEST_F(Jobs, ListingSkipsWhatIsNotAJob) {
  // At this point not even forms/transfers exists, which must give an empty array and no error.
  EXPECT_EQ(jobs::list(root()), Json::Value(Json::arrayValue));
  const std::string second = std::string(32, 'b');
  request(kId, {"image", "export", "vm1"});
  request(second, {"cloud", "pull", "r/img"});
  const fs::path base = root() / "forms" / "transfers";
  // From here on come the decoys: a link to a real job, a plain file with a valid job name, an
  // upper-case and a 31-digit identity, a foreign name and a launch lock. Each fails a different
  // test of the listing.
  fs::create_directory_symlink(job(kId), base / ("job-" + std::string(32, 'c')));
  file(base / ("job-" + std::string(32, 'd')), "{}");
  fs::create_directories(base / ("job-" + std::string(32, 'E')));
  fs::create_directories(base / ("job-" + std::string(31, 'e')));
  fs::create_directories(base / "other");
  file(base / ("launch-" + kId + ".lock"), "");
  // A set, because the order in which a directory is read is not defined.
  std::set<std::string> ids;
  for (const Json::Value& record : jobs::list(root())) ids.insert(record["id"].asString());
  EXPECT_EQ(ids, (std::set<std::string>{kId, second}));

  // One damaged job fails the listing.
  file(job(second) / "request.json", "[]");
  const Json::Value e = failure_of([&] { jobs::list(root()); });
  EXPECT_EQ(e["code"].asString(), "LOCAL_STATE_INVALID");
}

// Follows one export through its whole life: two starts at once, a look at the running worker, a
// conflicting start, a kill, a new launch to completion, and repeats that must change nothing.
TEST_F(Jobs, WorkersExportOnceThroughKillsAndRepeats) {
  data({"create", "vm1", "--preset", "modern-x64", "--disk-mib", "64", "--request-id", "create-vm1"});
  const fs::path output = home_ / "out" / "img";
  fs::create_directories(output.parent_path());
  const Words words = {"image", "export", "vm1", "--output", output.string(), "--eject-device", "cd0"};

  // The export waits on its capture lock, held here: the worker stays in
  // the middle of its run until the test lets it go.
  const fs::path uploads = root() / "cloud" / "uploads";
  fs::create_directories(uploads);
  // Has to give the same name as the export derives from the job identity. If the two differ, the
  // lock below holds nobody up and the worker may finish before it is examined.
  const std::string capture = "capture_" + orvik::digest("image-export-" + orvik::digest(kId).substr(0, 32)).substr(0, 32);
  // O_CLOEXEC keeps the descriptor out of the workers started below. An inherited copy would share
  // this flock, and closing it here would then not release the lock.
  const int capture_lock = ::open((uploads / (capture + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(capture_lock, 0);
  ASSERT_EQ(::flock(capture_lock, LOCK_EX), 0);

  // Two starts of one identity at once: one request, one worker.
  Json::Value answers[2];
  {
    // The launch lock lets one start through at a time, and it does not matter which thread comes
    // first.
    std::thread other([&] { answers[1] = jobs::start(root(), words, kId); });
    answers[0] = jobs::start(root(), words, kId);
    other.join();
  }
  for (const Json::Value& a : answers) {
    EXPECT_TRUE(a["active"].asBool());
    // The start that spawned the worker answers "starting"; the other one finds it alive and
    // answers "transferring".
    EXPECT_TRUE(a["stage"].asString() == "starting" || a["stage"].asString() == "transferring") << a["stage"].asString();
    EXPECT_EQ(a["id"].asString(), kId);
    EXPECT_EQ(a["request_id"].asString(), kId);
    EXPECT_EQ(a["root"].asString(), root().string());
  }
  struct stat st {};
  ASSERT_EQ(::stat((job(kId) / "request.json").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(orvik::read_json(job(kId) / "request.json")["product"]["product"].asString(), "orvik");

  const fs::path journal = root() / "images" / "exports" / (kId + ".json");
  // Both signs are needed: the journal shows that the export has begun, state.json that the worker
  // reported it. The capture lock then keeps it there.
  await(kId, [&](const Json::Value& r) {
    return fs::exists(journal) && r["worker"]["stage"].asString() == "transferring";
  });
  const std::vector<pid_t> running = workers(kId);
  ASSERT_EQ(running.size(), 1u);
  const pid_t pid = running[0];
  // Holds because main replaces itself by execv, which keeps the process id that launch recorded.
  EXPECT_EQ(static_cast<pid_t>(orvik::read_json(job(kId) / "launch.json")["pid"].asInt()), pid);
  // A session of its own, and no descriptor of the launch lock.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces, so the fields are counted from the
  // last ')'. From "123 (orvik) S 1 123 123" this leaves "S 1 123 123": state, parent, group and
  // session.
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, parent, group, session;
  fields >> state >> parent >> group >> session;
  // Session and group equal to its own process id mean that the worker leads both and does not
  // belong to those of its starter.
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_EQ(group, std::to_string(pid));
  std::vector<std::string> open_files;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // A descriptor closed since the directory was listed gives an empty name instead of an
    // exception.
    open_files.push_back(fs::read_symlink(fd.path(), ec).string());
  }
  EXPECT_FALSE(open_files.empty());
  // With an inherited descriptor the worker could keep the launch lock held after start has
  // returned, and later starts of this identity would wait for it.
  for (const std::string& f : open_files) EXPECT_EQ(f.find("launch-"), std::string::npos) << f;

  // The same identity with other words.
  Words other = words;
  // Only the last word changes, from "cd0" to "disk1", and the comparison must notice it while the
  // worker still runs.
  other.back() = "disk1";
  const Json::Value conflict = failure_of([&] { jobs::start(root(), other, kId); });
  EXPECT_EQ(conflict["code"].asString(), "REQUEST_CONFLICT");
  EXPECT_EQ(conflict["message"].asString(), "Transfer request has different arguments");

  // Killed mid-export: no result, nobody alive.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // SIGKILL leaves the worker no chance to write anything. The kernel drops its lock, and the
  // stage has to follow from the missing result alone.
  const Json::Value killed = await(kId, [](const Json::Value& r) { return !r["active"].asBool(); });
  EXPECT_EQ(killed["stage"].asString(), "unknown");
  EXPECT_FALSE(killed.isMember("result"));
  ::close(capture_lock);

  // Started again: the same request runs to its end.
  const Json::Value again = jobs::launch(root(), kId);
  // launch answers from its own spawn and does not wait for the worker to take its lock.
  EXPECT_EQ(again["stage"].asString(), "starting");
  EXPECT_TRUE(again["active"].asBool());
  // Cannot be satisfied too early: launch.json already names the new process when launch returns,
  // so the job counts as active until that process ends.
  const Json::Value done = await(kId, [](const Json::Value& r) { return !r["active"].asBool(); });
  ASSERT_EQ(done["stage"].asString(), "completed") << done.toStyledString();
  EXPECT_EQ(done["result"]["request_id"].asString(), kId);
  EXPECT_EQ(done["result"]["data"]["output"].asString(), output.string());
  EXPECT_EQ(done["worker"]["stage"].asString(), "completed");
  EXPECT_TRUE(fs::exists(output / "image.json"));

  // Completed: neither a start nor a worker run it again, nor touch a file.
  const std::string launched = orvik_test::read_file(job(kId) / "launch.json");
  const std::string result = orvik_test::read_file(job(kId) / "result.json");
  EXPECT_EQ(jobs::start(root(), words, kId)["stage"].asString(), "completed");
  // Calls the worker role directly, past the check in launch, so that the worker's own test for a
  // stored success is what returns 0.
  const orvik_test::Outcome repeat = run({"__gui-transfer", "--root", root().string(), "--job", kId});
  EXPECT_EQ(repeat.status, 0) << repeat.err;
  EXPECT_EQ(orvik_test::read_file(job(kId) / "launch.json"), launched);
  EXPECT_EQ(orvik_test::read_file(job(kId) / "result.json"), result);
  EXPECT_EQ(jobs::list(root()).size(), 1u);
}

// The words begin with an accepted command, so they pass the validation and fail only inside the
// worker. The failure must end up in the job's result and not in the answer of start.
TEST_F(Jobs, ACommandThatDoesNotParseEndsFailed) {
  // The empty request id makes start create an identity of its own.
  const Json::Value started = jobs::start(root(), {"image", "export", "--no-such-option"}, "");
  const std::string id = started["id"].asString();
  EXPECT_TRUE(orvik::full_match(id, "[0-9a-f]{32}"));
  const Json::Value done = await(id, [](const Json::Value& r) { return !r["active"].asBool(); });
  EXPECT_EQ(done["stage"].asString(), "failed");
  EXPECT_EQ(done["result"]["ok"], Json::Value(false));
  EXPECT_EQ(done["result"]["error"]["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(done["worker"]["stage"].asString(), "failed");

  // A second worker while one holds the job: refused on standard error.
  orvik::FileLock held(job(id) / "worker.lock", false);
  const orvik_test::Outcome busy = run({"__gui-transfer", "--root", root().string(), "--job", id});
  // The lock is refused before the worker writes any file. The error goes to standard error with
  // status 2, and standard output stays empty.
  EXPECT_EQ(busy.status, 2);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(orvik_test::one_envelope(busy.err)["error"]["code"].asString(), "OPERATION_BUSY");
}

}  // namespace
