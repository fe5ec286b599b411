// `orvik cloud push` and `orvik cloud task resume` as a user drives them:
// machines made by `orvik create`, the built executable as a process, the
// loopback cloud test server as the service (it re-checks every document
// with the package kit and rebuilds committed versions).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "frontend/cloud/push/push.h"
#include "frontend/cloud/push/transfer.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace {

namespace fs = std::filesystem;
using orvik::object;
using orvik_cloud_test::slurp;

// Drives whole uploads and resumes through the built executable and judges them from three sides:
// the JSON envelope it prints, the test server's request log, and the capture and transfer records
// under the data folder. A test makes a machine, optionally tells the server through `control` or
// `script` to hold, lose or alter an answer, then pushes and compares the three. Those settings
// have to be in place before the process that should meet them starts. `reset_log` marks where a
// new phase begins, so request counts taken after it cover that phase alone.
class Push : public orvik_cloud_test::CloudTest {
 protected:
  // The base set-up goes first because signing in needs what it prepares. A fatal assertion here
  // makes GoogleTest skip the test body, so no test runs its pushes without an account.
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  }
  fs::path root() const { return base / "appdata" / "orvik" / "data"; }
  // A stopped modern-x64 machine whose disk holds `megabytes` MiB of
  // distinct non-zero bytes (one 8 MiB object each, whole).
  fs::path machine(const std::string& name, int megabytes) {
    // The request id is derived from the machine's name, so two machines in one test need
    // different names to be separate creations.
    const Json::Value made = orvik({"create", name, "--preset", "modern-x64", "--disk-mib", "64", "--request-id",
                                    "create-" + name})
                                 .envelope;
    EXPECT_TRUE(made["ok"].asBool()) << orvik::encode(made);
    const fs::path disk = root() / "vms" / made["data"]["vm_id"].asString() / "disks" / "disk0.qcow2";
    // Opening with both `in` and `out` keeps the existing file and writes over it in place; `out`
    // alone would truncate the qcow2 image that `create` just made.
    std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
    // The first MiB is left as created, so the image's leading bytes, header included, survive the
    // fill.
    out.seekp(1 << 20);
    // Each round writes 1 MiB of one letter followed by the machine's name, so the content differs
    // between rounds and between machines. For `machine("vm1", 3)` that is 3 * (1048576 + 3) =
    // 3145737 bytes, starting at offset 1048576.
    for (int i = 0; i < megabytes; ++i) out << std::string(1 << 20, static_cast<char>('a' + i % 26)) << name;
    return disk;
  }
  // Returns the envelope of failed pushes as well as successful ones; callers check `ok`
  // themselves before they rely on `data`.
  Json::Value push(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"cloud", "push"};
    args.insert(args.end(), words.begin(), words.end());
    return orvik(args).envelope;
  }
  // The server's log of push traffic: the machine's selection first asks the
  // node directory (a signed-in user's names may live on other nodes), which
  // is not the transfer's own.
  Json::Value log(const std::string& prefix) {
    Json::Value out(Json::arrayValue);
    // The base class's name is spelled out because a plain `log(prefix)` would call this method
    // again without end.
    for (const Json::Value& e : CloudTest::log(prefix)) {
      // `rfind(text, 0)` can match at position 0 only, which makes this a starts-with test.
      if (e["path"].asString().rfind("/api/v1/nodes", 0) != 0) out.append(e);
    }
    return out;
  }
  // The folder name is computed from the request id, so a test can find the record even when the
  // push was killed and printed nothing. The file is read afresh on every call, as is the transfer
  // record below.
  Json::Value capture(const std::string& request_id) {
    return orvik::decode(slurp(root() / "cloud" / "uploads" / orvik::push::capture_id(request_id) / "capture.json"));
  }
  Json::Value transfer(const std::string& request_id) {
    return orvik::decode(slurp(root() / "cloud" / "uploads" / orvik::push::capture_id(request_id) / "transfer.json"));
  }
  // The X-Request-IDs of the API requests of the log, in order.
  std::vector<std::string> request_ids(const Json::Value& entries) {
    // One id is kept per entry, duplicates included, so positions here line up with positions in
    // `entries`; the retry test relies on that order.
    std::vector<std::string> ids;
    for (const Json::Value& e : entries) ids.push_back(e["headers"]["X-Request-ID"].asString());
    return ids;
  }
  int count(const Json::Value& entries, const std::string& method, const std::string& path_pattern) {
    int n = 0;
    for (const Json::Value& e : entries) {
      // `regex_match` has to cover the entire logged path, query string included, so patterns for
      // signed or paged URLs end in `.*`. The comparison yields 0 or 1, which is added to the
      // count.
      n += e["method"].asString() == method && std::regex_match(e["path"].asString(), std::regex(path_pattern));
    }
    return n;
  }
  // Starts the executable without waiting for it.
  pid_t start(const std::vector<std::string>& args) {
    // The parent returns at once with the child's pid and must later reap it with `waitpid`. The
    // child sends its standard output to /dev/null, so its result can be seen only in the log and
    // the records.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<std::string> argv = {std::getenv("ORVIK_EXE")};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      // `raw` holds pointers into the strings of `argv`, so `argv` must be complete before this
      // loop and stay unchanged until `execv`; the null pointer added afterwards ends the list as
      // `execv` requires.
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      // Reached only if `execv` failed. `_exit` ends the child without running the exit handlers
      // or flushing the stdio buffers it inherited from the test process.
      _exit(127);
    }
    return pid;
  }
};

const std::regex kSubrequest("push-[0-9a-f]{40}");

TEST_F(Push, PrivatePushCommitsAVersionTheServerRebuildsAndRepeatsAnswerFromTheRecord) {
  const fs::path disk = machine("vm1", 3);
  const Json::Value first = push({"vm1", "lab", "--version", "v1", "--request-id", "up1"});
  ASSERT_TRUE(first["ok"].asBool()) << orvik::encode(first);
  const Json::Value& result = first["data"];
  EXPECT_TRUE(std::regex_match(result["version_id"].asString(), std::regex("ver_[0-9a-f]{32}")));
  EXPECT_EQ(result["label"], "v1");
  EXPECT_EQ(result["repository"], "lab");
  EXPECT_EQ(result["replayed"], false);
  const Json::Value record = capture("up1");
  EXPECT_EQ(result["manifest_sha256"], record["manifest_sha256"]);
  EXPECT_EQ(result["object_count"], record["object_count"]);

  // The service's copy rebuilds to the very bytes of the machine's disk.
  const fs::path out = base / "rebuilt";
  // The server answers with an object whose member names are assets and whose values are paths of
  // the rebuilt files; the loop below picks the disk by name.
  const Json::Value rebuilt = control("POST", "/test/rebuild",
                                      object({{"version_id", result["version_id"]}, {"out", out.string()}}));
  // Without this flag an answer that names no disk would pass, since the loop would compare
  // nothing.
  bool compared = false;
  for (const auto& name : rebuilt.getMemberNames()) {
    if (name.find("disk0") == std::string::npos) continue;
    EXPECT_EQ(slurp(rebuilt[name].asString()), slurp(disk));
    compared = true;
  }
  EXPECT_TRUE(compared) << orvik::encode(rebuilt);

  // Every API request carries a sub-request id; only the creations carry a key.
  const Json::Value api = log("/api/v1/");
  // A lower bound on the traffic keeps the checks in the loop from passing on an empty or nearly
  // empty log.
  ASSERT_GT(api.size(), 10u);
  for (const Json::Value& e : api) {
    EXPECT_TRUE(std::regex_match(e["headers"]["X-Request-ID"].asString(), kSubrequest)) << orvik::encode(e);
    const bool creation = e["method"] == "POST" && (e["path"] == "/api/v1/repositories" || e["path"] == "/api/v1/tasks");
    // Comparing the two booleans checks both directions: a creation without a key fails, and so
    // does any other request that has one.
    EXPECT_EQ(e["headers"].isMember("Idempotency-Key"), creation) << orvik::encode(e);
    if (creation) {
      EXPECT_EQ(e["headers"]["Idempotency-Key"], e["headers"]["X-Request-ID"]);
    }
    // The lease proof never travels where it is not asked for.
    EXPECT_FALSE(e["path"].asString().find("proof") != std::string::npos);
  }
  // The first logged request is the first page of the repository listing; its id is recomputed
  // here from the request id and the step name, which pins the naming that repeats depend on.
  EXPECT_EQ(api[0]["headers"]["X-Request-ID"], orvik::push::subrequest("up1", "repository-list-0"));
  const Json::Value saved = transfer("up1");
  EXPECT_EQ(saved["state"], "completed");
  EXPECT_EQ(saved["verified_objects"], record["object_count"]);
  // The lease proof and the signed URLs' signatures reach no file of the
  // user's folders and no output.
  std::vector<std::string> secrets;
  // Lease proofs are gathered from the request bodies that carry them, so the search below looks
  // for the values really used in this run.
  for (const Json::Value& e : api) {
    if (e["body"].isObject() && e["body"].isMember("proof")) secrets.push_back(e["body"]["proof"].asString());
  }
  for (const Json::Value& e : log("/storage/")) {
    const std::string path = e["path"].asString();
    // Takes the text from `signature=` to the end of the path. If a storage URL had no signature,
    // `find` would give `npos` and `substr` would throw, failing the test rather than adding a
    // useless search text.
    secrets.push_back(path.substr(path.find("signature=")));
  }
  ASSERT_GT(secrets.size(), 2u);
  std::string everything = orvik::encode(first);
  for (const char* folder : {"appdata", "home", "data", "config", "run", "cache"}) {
    for (const auto& entry : fs::recursive_directory_iterator(base / folder)) {
      // Files of 1 MiB or more are left out of the search, which keeps bulk disk content out of
      // the string; records, settings and logs below that size are covered.
      if (entry.is_regular_file() && entry.file_size() < (1 << 20)) everything += slurp(entry.path());
    }
  }
  for (const std::string& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;

  // The first outcome, for the account that made it only.
  {
    // The enclosing block ends this store's life before the next push starts as a separate process
    // on the same data folder.
    orvik::Store store(root(), false);
    const std::string subject =
        orvik::cloud_account_credentials(30000, false)["account"]["globalUserId"].asString();
    EXPECT_EQ(orvik::cloud_push_original_result(store, "up1", subject)["version_id"], result["version_id"]);
    // An unknown request id gives null, whereas a known one asked for by another account, or by an
    // empty account id, is an error.
    EXPECT_TRUE(orvik::cloud_push_original_result(store, "never", subject).isNull());
    for (const std::string& other : {std::string("user_other"), std::string()}) {
      const orvik::Error e =
          orvik_cloud_test::error_of([&] { orvik::cloud_push_original_result(store, "up1", other); });
      EXPECT_EQ(e.code, "CAPTURE_CORRUPT");
      EXPECT_STREQ(e.what(), "Original transfer belongs to different input or account");
    }
  }

  // Asked again: the stored result, without one API request.
  reset_log();
  // The words must equal those of the first push, because the saved record is bound to its input;
  // the log was cleared just before, so the zero below counts this call's requests.
  const Json::Value again = push({"vm1", "lab", "--version", "v1", "--request-id", "up1"});
  ASSERT_TRUE(again["ok"].asBool()) << orvik::encode(again);
  EXPECT_EQ(again["data"]["version_id"], result["version_id"]);
  EXPECT_EQ(again["data"]["replayed"], true);
  EXPECT_EQ(log("/api/v1/").size(), 0u);
  // And by its task id.
  const Json::Value resumed = orvik({"cloud", "task", "resume", saved["task_id"].asString()}).envelope;
  ASSERT_TRUE(resumed["ok"].asBool()) << orvik::encode(resumed);
  EXPECT_EQ(resumed["data"]["version_id"], result["version_id"]);
  EXPECT_EQ(resumed["data"]["replayed"], true);
}

// What a push made is the account's: the repository, the version, the task
// and the stored bytes are in the account's answers, and the label names
// that one version for good.
TEST_F(Push, APushIsTheAccountsAndItsLabelIsTakenOnce) {
  machine("lab", 2);
  const Json::Value first = push({"lab", "lab", "--version", "v1", "--request-id", "up1"});
  ASSERT_TRUE(first["ok"].asBool()) << orvik::encode(first);
  const Json::Value& result = first["data"];
  // Uses `EXPECT` because GoogleTest's fatal `ASSERT` macros return without a value and cannot
  // stand in a lambda that returns one.
  const auto word = [&](std::vector<std::string> words) {
    const Json::Value answer = orvik(words).envelope;
    EXPECT_TRUE(answer["ok"].asBool()) << orvik::encode(answer);
    return answer["data"];
  };
  const Json::Value listed = word({"cloud", "list"});
  ASSERT_EQ(listed["count"], 1) << orvik::encode(listed);
  EXPECT_EQ(listed["repositories"][0]["id"], result["repository_id"]);
  EXPECT_EQ(listed["repositories"][0]["slug"], "lab");
  const Json::Value versions = word({"cloud", "versions", result["repository_id"].asString()});
  ASSERT_EQ(versions["count"], 1) << orvik::encode(versions);
  EXPECT_EQ(versions["versions"][0]["id"], result["version_id"]);
  EXPECT_EQ(versions["versions"][0]["label"], "v1");
  EXPECT_EQ(versions["versions"][0]["state"], "active");
  EXPECT_EQ(versions["versions"][0]["stored_bytes"], result["stored_bytes"]);
  const Json::Value tasks = word({"cloud", "task", "list"});
  ASSERT_EQ(tasks["count"], 1) << orvik::encode(tasks);
  EXPECT_EQ(tasks["tasks"][0]["id"], result["task_id"]);
  EXPECT_EQ(tasks["tasks"][0]["stage"], "completed");
  EXPECT_EQ(word({"cloud", "task", "show", result["task_id"].asString()})["task"]["id"], result["task_id"]);
  // The account holds one version at this point, so its used bytes must equal that version's
  // stored bytes; the check would not hold in this form after the later pushes.
  EXPECT_EQ(word({"cloud", "quota"})["quota"]["used_bytes"], result["stored_bytes"]);

  // Another push of label v1 under a new request id is refused at its
  // commit; the repository keeps its one v1.
  const Json::Value second = push({"lab", "lab", "--version", "v1", "--request-id", "up2"});
  ASSERT_FALSE(second["ok"].asBool()) << orvik::encode(second);
  EXPECT_EQ(second["error"]["code"].asString() + " " + second["error"]["message"].asString(),
            "ALREADY_EXISTS Version label already exists in this repository");
  // Counting again after the refusal shows that the failed commit left no second version behind.
  EXPECT_EQ(word({"cloud", "versions", result["repository_id"].asString()})["count"], 1);
  // Under a label of its own the same machine is a second version.
  const Json::Value third = push({"lab", "lab", "--version", "v2", "--request-id", "up3"});
  ASSERT_TRUE(third["ok"].asBool()) << orvik::encode(third);
  EXPECT_EQ(word({"cloud", "versions", result["repository_id"].asString()})["count"], 2);
  EXPECT_EQ(word({"cloud", "list"})["count"], 1);
}

// A pushed version pulls back: every asset the package kit rebuilds from
// the pulled cache equals the pushed machine's file.
TEST_F(Push, APushedVersionPullsBackToTheSameFiles) {
  const fs::path disk = machine("vm1", 2);
  const Json::Value pushed = push({"vm1", "lab", "--version", "v1", "--request-id", "up1"});
  ASSERT_TRUE(pushed["ok"].asBool()) << orvik::encode(pushed);
  const Json::Value pulled = orvik({"cloud", "pull", "cloud://lab:v1", "--request-id", "down1"}).envelope;
  ASSERT_TRUE(pulled["ok"].asBool()) << orvik::encode(pulled);
  EXPECT_EQ(pulled["data"]["resolved_reference"], "cloud://lab:v1");
  EXPECT_EQ(pulled["data"]["cache"]["object_count"], pushed["data"]["object_count"]);

  const std::string digest = pushed["data"]["manifest_sha256"].asString();
  const fs::path objects = root() / "cloud" / "objects";
  const fs::path manifest = base / "manifest.json";
  // The manifest is itself an object of the cache, filed under the first two digits of its digest:
  // digest `ab12...` lies at `objects/ab/ab12...`. It is copied out because the kit takes it as a
  // separate file.
  orvik_cloud_test::spit(manifest, slurp(objects / digest.substr(0, 2) / digest));
  const auto rebuilt = orvik_test::run_kit(
      {"reassemble", "--manifest", manifest.string(), "--objects", objects.string(), "--out", (base / "out").string()});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(slurp(base / "out" / "disk0"), slurp(disk));
  // The disk is at `<machine>/disks/disk0.qcow2`, so two steps up lead to the machine's folder,
  // where the firmware variables are kept.
  const fs::path vars = disk.parent_path().parent_path() / "firmware-state" / "uefi-vars.fd";
  ASSERT_TRUE(fs::exists(vars));
  EXPECT_EQ(slurp(base / "out" / "firmware-state"), slurp(vars));
}

TEST_F(Push, OfficialPushLeavesAnUnpublishedDraft) {
  machine("vm1", 1);
  const Json::Value answer = push({"vm1", "official://base", "--version", "2026.1", "--request-id", "off1"});
  ASSERT_TRUE(answer["ok"].asBool()) << orvik::encode(answer);
  EXPECT_EQ(answer["data"]["published"], false);
  EXPECT_EQ(answer["data"]["system"], "base");
  EXPECT_EQ(answer["data"]["version_label"], "2026.1");
  EXPECT_TRUE(std::regex_match(answer["data"]["draft_id"].asString(), std::regex("draft_[0-9a-f]{32}")));
  const Json::Value api = log("/api/v1/");
  for (const Json::Value& e : api) {
    // The keyed requests differ from a private push: here the upload's creation and its commit
    // both carry an idempotency key, while a private commit carries none.
    const bool keyed = e["method"] == "POST" && (e["path"] == "/api/v1/admin/uploads" ||
                                                 std::regex_match(e["path"].asString(), std::regex(".*/commit")));
    EXPECT_EQ(e["headers"].isMember("Idempotency-Key"), keyed) << orvik::encode(e);
  }
  EXPECT_EQ(count(api, "POST", "/api/v1/admin/uploads/task_[0-9a-f]{32}/commit"), 1);
}

TEST_F(Push, AKilledPushRepeatsTheSameStepsAndCompletes) {
  machine("vm1", 4);
  // A first process captures and stops before the upload starts.
  const std::vector<std::string> words = {"cloud", "push", "vm1", "lab", "--request-id", "up2"};
  // Holding the repository listing for 60 seconds parks the first process on that request, so it
  // can be killed before it creates a repository or task.
  script("GET", "/api/v1/repositories", Json::Value(Json::arrayValue).append(object({{"hold_ms", 60000}})));
  {
    const pid_t pid = start(words);
    bool listing = false;
    // Polls up to 1200 times at 50 ms, about 60 seconds, and stops as soon as the request shows in
    // the log.
    for (int i = 0; i < 1200 && !listing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      listing = log("/api/v1/repositories").size() > 0;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Asserted after the kill and the wait, so a failure does not leave the child running or
    // unreaped.
    ASSERT_TRUE(listing);
  }
  const Json::Value objects = capture("up2")["objects"];
  // Object index 2 is about to be held, so at least four objects guarantee that it exists and that
  // more work remains after it.
  ASSERT_GE(objects.size(), 4u);
  const std::string third = objects[2]["digest"].asString();
  // With the third object's upload held, the second process stops mid-transfer with two objects
  // done, which is the count expected of the saved record below.
  script("PUT", "/storage/" + third, Json::Value(Json::arrayValue).append(object({{"hold_ms", 60000}})));
  reset_log();
  const pid_t pid = start(words);
  bool held = false;
  for (int i = 0; i < 1200 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = count(log("/storage/"), "PUT", "/storage/" + third + ".*") > 0;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(held);
  // Copied before the log is reset, since it is the list of steps the last run has to repeat.
  const Json::Value before = log("/api/v1/");
  EXPECT_EQ(transfer("up2")["uploaded_objects"], 2);

  reset_log();
  const Json::Value done = orvik(words).envelope;
  ASSERT_TRUE(done["ok"].asBool()) << orvik::encode(done);
  const Json::Value after = log("/api/v1/");
  // The killed process had already created the repository and the task, so the last run must take
  // both from the record and create neither.
  EXPECT_EQ(count(after, "POST", "/api/v1/(repositories|tasks)"), 0);
  // Every step the killed process sent comes again under the same id.
  const std::vector<std::string> second_ids = request_ids(after);
  const std::set<std::string> second(second_ids.begin(), second_ids.end());
  for (const Json::Value& e : before) {
    // Creations are exempt because the check above requires that they do not come again;
    // repository reads are exempt below, as a run that knows its repository need not repeat them.
    if (e["method"] == "POST" && std::regex_match(e["path"].asString(), std::regex("/api/v1/(repositories|tasks)"))) {
      continue;
    }
    if (e["method"] == "GET" && e["path"].asString().rfind("/api/v1/repositories", 0) == 0) continue;
    EXPECT_TRUE(second.count(e["headers"]["X-Request-ID"].asString())) << orvik::encode(e);
  }
  EXPECT_EQ(done["data"]["object_count"], capture("up2")["object_count"]);
}

TEST_F(Push, ALostCommitIsRecoveredFromTheVersionPagesAndDuplicatesAreNotUploaded) {
  machine("vm1", 2);
  // This first push stores the content and makes the repository's first version, which gives the
  // next push duplicates to skip and the recovery a second page to read.
  ASSERT_TRUE(push({"vm1", "lab", "--request-id", "base1"})["ok"].asBool());
  // One version a page, so the recovery follows a cursor.
  control("POST", "/test/push_settings", object({{"page_size", 1}, {"lose_commit", 1}}));
  reset_log();
  const Json::Value lost = push({"vm1", "lab", "--request-id", "up3"});
  EXPECT_FALSE(lost["ok"].asBool());
  // The same content is held already: nothing goes to storage.
  EXPECT_EQ(log("/storage/").size(), 0u);
  const Json::Value saved = transfer("up3");
  // The commit's answer was lost, so the record must stay open; a completed state here would claim
  // a result the client never received.
  EXPECT_NE(saved["state"], "completed");

  reset_log();
  const Json::Value resumed = orvik({"cloud", "task", "resume", saved["task_id"].asString()}).envelope;
  ASSERT_TRUE(resumed["ok"].asBool()) << orvik::encode(resumed);
  EXPECT_EQ(resumed["data"]["replayed"], true);
  // No `--version` was given, and as the repository's second version the upload is labelled `2`.
  EXPECT_EQ(resumed["data"]["label"], "2");
  const Json::Value api = log("/api/v1/");
  ASSERT_EQ(count(api, "GET", "/api/v1/repositories/repo_[0-9a-f]{32}/versions\\?limit=200.*"), 2);
  // Recovery pages are numbered from zero, so the second and last page carries step
  // `version-recovery-1`.
  EXPECT_EQ(api[api.size() - 1]["headers"]["X-Request-ID"], orvik::push::subrequest("up3", "version-recovery-1"));
  // The expected ending `&cursor=c1` is 10 characters long, hence the size minus 10. It shows that
  // the second page was asked for with the cursor from the first.
  EXPECT_EQ(api[api.size() - 1]["path"].asString().substr(api[api.size() - 1]["path"].asString().size() - 10),
            "&cursor=c1");
  EXPECT_EQ(transfer("up3")["state"], "completed");

  // Wrong inputs to the resume.
  for (const std::string& bad : {"task_" + std::string(32, 'A'), std::string("task_1")}) {
    // One id has the right length but upper-case letters, the other is too short; both are refused
    // as arguments.
    EXPECT_EQ(orvik({"cloud", "task", "resume", bad}).envelope["error"]["code"], "INVALID_ARGUMENT");
  }
  // This id is well formed, so it passes the argument check and fails later, because no saved
  // transfer on this computer has it.
  const Json::Value missing = orvik({"cloud", "task", "resume", "task_" + std::string(32, '0')}).envelope;
  EXPECT_EQ(missing["error"]["code"], "RESUME_DATA_MISSING");
  EXPECT_EQ(missing["error"]["details"]["task_id"], "task_" + std::string(32, '0'));
}

// A completed task whose version or draft on the service carries another
// manifest than the capture's is not taken as this upload's result; the
// service's own answer settles it afterwards.
TEST_F(Push, ARecoveredVersionOrDraftOfAnotherManifestIsRefused) {
  machine("vm1", 1);
  // One row per kind of destination: `kind` names the service answer to alter, `member` is the
  // dotted path inside it, and `message` is the refusal expected from the resume.
  struct Recovery {
    const char* destination;
    const char* kind;
    const char* member;
    const char* message;
  };
  const Recovery cases[] = {
      {"lab", "version-list", "versions.0.manifest_sha256",
       "Recovered Cloud version does not match the completed upload"},
      {"official://base", "task-read", "draft.manifest_sha256",
       "Recovered official draft does not match the completed upload"},
  };
  int n = 0;
  for (const Recovery& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string id = "lost" + std::to_string(++n);
    // Set again in each round, because a lost commit is what leaves a task completed on the
    // service but open in the local record.
    control("POST", "/test/push_settings", object({{"lose_commit", 1}}));
    EXPECT_FALSE(push({"vm1", c.destination, "--version", "v1", "--request-id", id})["ok"].asBool());
    const std::string task = transfer(id)["task_id"].asString();
    Json::Value change;
    change["kind"] = c.kind;
    change["set"][c.member] = std::string(64, '0');
    // The altered answer is used up by the refused resume: the next resume sends the same words
    // without any reset and must succeed.
    control("POST", "/test/push_tamper", change);
    const Json::Value refused = orvik({"cloud", "task", "resume", task}).envelope;
    EXPECT_EQ(refused["error"]["code"], "CLOUD_PROTOCOL_ERROR") << orvik::encode(refused);
    EXPECT_EQ(refused["error"]["message"], c.message);
    // A refusal must leave the record open; were it marked completed, the second resume could not
    // go back to the service for the proper result.
    EXPECT_NE(transfer(id)["state"], "completed");
    const Json::Value resumed = orvik({"cloud", "task", "resume", task}).envelope;
    ASSERT_TRUE(resumed["ok"].asBool()) << orvik::encode(resumed);
    EXPECT_EQ(resumed["data"]["manifest_sha256"], capture(id)["manifest_sha256"]);
    EXPECT_EQ(transfer(id)["state"], "completed");
  }
}

// A transfer record belongs to the account that made it: another account
// signed in on this computer neither continues nor replays it, by request
// id or by task id, and sends nothing for it.
TEST_F(Push, AnotherAccountNeitherContinuesNorReplaysASavedTransfer) {
  machine("vm1", 1);
  ASSERT_TRUE(push({"vm1", "lab", "--request-id", "done1"})["ok"].asBool());
  // Leaves the account with two kinds of record, `done1` completed and `open1` unfinished, so both
  // replaying and continuing are tried from the other account.
  control("POST", "/test/push_settings", object({{"lose_commit", 1}}));
  ASSERT_FALSE(push({"vm1", "lab", "--request-id", "open1"})["ok"].asBool());
  const auto subject = [] { return orvik::cloud_account_credentials(30000, false)["account"]["globalUserId"]; };
  const Json::Value first = subject();
  ASSERT_TRUE(orvik({"logout"}).envelope["ok"].asBool());
  ASSERT_EQ(sign_in("another-user")["data"]["status"], "signed_in");
  // Guards the premise of the test: if both sign-ins gave the same account, the refusals below
  // would mean nothing.
  ASSERT_NE(subject(), first);
  // The records are kept as encoded text so that any change made by a refused request, in whatever
  // member, shows in the comparison at the end.
  const std::string records[] = {orvik::encode(transfer("done1")), orvik::encode(transfer("open1"))};
  reset_log();
  const std::vector<std::vector<std::string>> asks = {
      {"cloud", "push", "vm1", "lab", "--request-id", "done1"},
      {"cloud", "task", "resume", transfer("done1")["task_id"].asString()},
      {"cloud", "push", "vm1", "lab", "--request-id", "open1"},
      {"cloud", "task", "resume", transfer("open1")["task_id"].asString()}};
  for (const std::vector<std::string>& words : asks) {
    SCOPED_TRACE(words[1] + " " + words.back());
    const Json::Value refused = orvik(words).envelope;
    EXPECT_EQ(refused["error"]["code"], "REQUEST_CONFLICT") << orvik::encode(refused);
    EXPECT_EQ(refused["error"]["message"], "Saved Cloud upload belongs to different input or account");
  }
  EXPECT_EQ(log("/api/v1/").size(), 0u) << orvik::encode(log("/api/v1/"));
  EXPECT_EQ(orvik::encode(transfer("done1")), records[0]);
  EXPECT_EQ(orvik::encode(transfer("open1")), records[1]);
}

TEST_F(Push, StorageOutagesAndWithheldUploadsAreWaitedOut) {
  machine("vm1", 1);
  control("POST", "/test/push_settings", object({{"storage_unavailable", 1}, {"withhold_until_renewal", 1}}));
  const Json::Value done = push({"vm1", "lab", "--request-id", "up4"});
  ASSERT_TRUE(done["ok"].asBool()) << orvik::encode(done);
  const Json::Value api = log("/api/v1/");
  // The ids are computed from the step names, which lets the test find the first authorization in
  // the log and read what follows it.
  const std::string authorize = orvik::push::subrequest("up4", "authorize-1");
  const std::string wait = orvik::push::subrequest("up4", "storage-wait-task");
  std::vector<std::string> ids = request_ids(api);
  const auto first = std::find(ids.begin(), ids.end(), authorize);
  ASSERT_NE(first, ids.end());
  // Makes sure two more entries exist before the iterators after `first` are read.
  ASSERT_LT(first + 2, ids.end());
  EXPECT_EQ(*(first + 1), wait);
  // The retried authorization carries the same id as the first, so the outage appears as
  // authorize, wait, authorize: one step repeated, not a new one.
  EXPECT_EQ(*(first + 2), authorize);
  // The held upload was answered once a renewal came.
  EXPECT_GE(count(api, "PATCH", "/api/v1/tasks/task_[0-9a-f]{32}/lease"), 1);
  for (const Json::Value& e : api) {
    if (e["method"] == "PATCH") {
      // Renewals share a single id however many are sent, so their number, which depends on
      // timing, does not matter here.
      EXPECT_EQ(e["headers"]["X-Request-ID"], orvik::push::subrequest("up4", "lease-renew"));
    }
  }
}

}  // namespace

namespace {

// One service answer changed, and what the transfer makes of it.
struct BadAnswer {
  const char* kind;
  Json::Value change;
  const char* code;
  const char* message;
};

// Runs one push per table row with a single service answer altered, and expects the error code and
// message of the check that the altered member should meet.
TEST_F(Push, ServiceAnswersAreCheckedMemberByMember) {
  machine("vm1", 1);
  // The path is one dotted key, such as `task.manifest_sha256`, under `set`; `drop` lists its path
  // under `delete`. The answer to change is named later, when the loop adds `kind`.
  const auto set = [](const char* path, const Json::Value& value) {
    Json::Value change;
    change["set"][path] = value;
    return change;
  };
  const auto drop = [](const char* path) { return orvik::object({{"delete", orvik::array({path})}}); };
  const char* protocol = "CLOUD_PROTOCOL_ERROR";
  // The rows cover wrong identities, missing members, wrong types and values out of range.
  // `"true"` is a string where a boolean belongs, a proof of 1025 characters is too long, and a
  // fence of 0, an object size of 0 and a revision of -1 are all refused.
  const std::vector<BadAnswer> cases = {
      {"repository-create", set("repository.slug", "other"), protocol, "Created Cloud repository is invalid"},
      {"task-create", set("task.manifest_sha256", std::string(64, '0')), protocol,
       "Created Cloud transfer task is invalid"},
      {"task-read", set("stage", "canceled"), "TRANSFER_TERMINAL", "Cloud upload task cannot continue"},
      {"lease", set("lease.holder", "orvik-other"), protocol, "Cloud lease credential is invalid"},
      {"lease", set("lease.proof", std::string(1025, 'p')), protocol, "Cloud lease credential is invalid"},
      {"lease", set("lease.fence", 0), protocol, "Cloud lease fence is invalid"},
      {"object-plan", drop("task"), protocol, "Cloud planned task is invalid"},
      {"authorize", set("deduplicated", "true"), protocol, "Cloud deduplication fact is invalid"},
      {"authorize", set("object.digest", std::string(64, 'f')), protocol,
       "Cloud object authorization has wrong identity"},
      {"authorize", set("object.size", 0), protocol, "Cloud object size is invalid"},
      {"verify", set("object.state", "pending"), protocol, "Cloud streamed verification has wrong identity"},
      {"verification", set("revision", -1), protocol, "Cloud task revision is invalid"},
      {"commit", drop("version"), protocol, "Cloud private version is invalid"},
      {"commit", set("version.manifest_sha256", std::string(64, '0')), protocol, "Committed Cloud version is invalid"},
  };
  int n = 0;
  for (const BadAnswer& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + orvik::encode(c.change));
    // Works on a copy because the table is const and the trace above prints the change without its
    // `kind`.
    Json::Value change = c.change;
    change["kind"] = c.kind;
    control("POST", "/test/push_tamper", change);
    // A fresh request each time, so every step is reached again.
    const Json::Value failed = push({"vm1", "lab", "--request-id", "bad" + std::to_string(++n)});
    EXPECT_EQ(failed["error"]["code"], c.code);
    EXPECT_EQ(failed["error"]["message"], c.message);
    // A canceled task is the one row that ends as a terminal transfer rather than a protocol
    // error, and its details must name the stage that stopped it.
    if (std::string(c.kind) == "task-read") {
      EXPECT_EQ(failed["error"]["details"]["stage"], "canceled");
    }
  }
}

}  // namespace
