// A machine exported on computer A runs on node B: `orvik run --image DIR
// --on nodeB` journals its task on A, admits it on B, sends the package
// over image channels and executes it; a repeat under the same request id
// finds everything done and admits nothing new.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/testing/lab_version.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"

namespace {

using orvik::object;
using orvik_node_test::Serving;
namespace fs = std::filesystem;

class RemoteImageRun : public orvik_node_test::TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    node_id_ = b_.data({"node", "status"})["node_id"].asString();
    server_.control("POST", "/test/image_tasks/first_account_owns_nodes");
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.json");
    ASSERT_TRUE(serving_->ready());
  }
  void TearDown() override {
    serving_.reset();
    TwoComputers::TearDown();
  }

  int creating_channels() {
    int n = 0;
    for (const Json::Value& action : server_.control("GET", "/test/nodes/channel_actions")) n += action == "create";
    return n;
  }

  std::vector<fs::path> records() const {
    std::vector<fs::path> out;
    const fs::path dir = a_.node_control() / "client-image-tasks";
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    }
    return out;
  }

  // The private version `label` of repository lab on the test server, its
  // disk 300000 bytes.
  void seed_version(const std::string& label = "v1") {
    const fs::path file = server_.base / ("lab-" + label + ".img");
    {
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7 + 1));
    }
    orvik_image_test::seed_lab_version(server_, label, file);
  }

  // A machine of A exported with one disk of `mib` MiB whose ranges all
  // differ, so that every 8 MiB range is an object of 32 chunks.
  fs::path export_large(int mib) {
    const fs::path disk = a_.base / "large.img";
    {
      std::ofstream out(disk, std::ios::binary);
      std::uint64_t x = 88172645463325252ULL;
      for (std::size_t i = 0; i < (static_cast<std::size_t>(mib) << 20) / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.write(reinterpret_cast<const char*>(&x), 8);
      }
    }
    a_.data({"create", "large", "--preset", "dos", "--disk-mib", "0"});
    a_.data({"media", "attach", "large", "--device", "disk0", "--path", disk.string(), "--format", "raw",
             "--writable", "--revision", "1"});
    const fs::path image = a_.base / "large-image";
    a_.data({"image", "export", "large", "--output", image.string(), "--include-device", "disk0", "--request-id",
             "exp-large"});
    return image;
  }

  // B's object journals of every image task: file name to record.
  std::map<std::string, Json::Value> staged_journals() const {
    std::map<std::string, Json::Value> out;
    const fs::path staging = b_.default_root() / "node-image-staging";
    std::error_code error;
    if (!fs::exists(staging, error)) return out;
    static const std::regex name("(descriptor|object)-[0-9a-f]{64}\\.json");
    for (const auto& entry : fs::recursive_directory_iterator(staging, error)) {
      const std::string file = entry.path().filename().string();
      if (!std::regex_match(file, name)) continue;
      try {
        out[file] = orvik::decode(orvik_cloud_test::slurp(entry.path()));
      } catch (const orvik::Error&) {
        // Being replaced just now: read at the next look.
      }
    }
    return out;
  }
  static int confirmed(const std::map<std::string, Json::Value>& journals) {
    int n = 0;
    for (const auto& [file, journal] : journals) {
      for (const Json::Value& chunk : journal["chunks"]) n += chunk.isString();
    }
    return n;
  }

  // A's `orvik ARGS` as a process of its own, its output into `output`
  // (discarded when empty).
  pid_t spawn_a(const std::vector<std::string>& args, const fs::path& output = {}) const {
    const char* exe = std::getenv("ORVIK_EXE");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      const int out = output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(null, 2);
      for (const std::string& e : a_.env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>("orvik")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe ? exe : "orvik", argv.data());
      ::_exit(127);
    }
    return pid;
  }

  std::unique_ptr<Serving> serving_;
  std::string node_id_;
  int creating_after_first_ = 0;
};

TEST_F(RemoteImageRun, AnExportedMachineRunsOnTheNodeOnce) {
  const fs::path image = a_.base / "image";
  a_.data({"create", "src", "--preset", "dos", "--disk-mib", "4"});
  a_.data({"image", "export", "src", "--output", image.string(), "--request-id", "exp-1"});
  const std::vector<std::string> line = {"run", "--image", image.string(), "--on", "nodeB", "--name", "copy",
                                         "--request-id", "remote-1", "--json"};

  // The plan contacts nobody and writes nothing.
  std::vector<std::string> plan = line;
  plan.push_back("--plan");
  const int before_plan = static_cast<int>(server_.control("GET", "/test/nodes/channel_actions").size());
  const Json::Value planned = a_.data(plan);
  EXPECT_EQ(planned.size(), 7u) << orvik::encode(planned);
  EXPECT_EQ(planned["plan_only"], true);
  EXPECT_EQ(planned["VM_created"], false);
  EXPECT_EQ(planned["request_ref"], node_id_ + "/" + root_id_ + "/image/remote-1");
  EXPECT_EQ(static_cast<int>(server_.control("GET", "/test/nodes/channel_actions").size()), before_plan);
  EXPECT_TRUE(records().empty());

  const auto first = a_.run(line);
  ASSERT_EQ(first.envelope["ok"], true) << first.out;
  EXPECT_EQ(first.envelope["operation_state"], "completed");
  const Json::Value& executed = first.envelope["data"];
  EXPECT_EQ(executed["schema"], "orvik-node-image-execution/1");
  EXPECT_EQ(executed.size(), 8u);
  EXPECT_EQ(executed["state"], "completed") << orvik::encode(executed);
  EXPECT_EQ(executed["result"]["vm_state"], "running");
  EXPECT_EQ(b_.data({"show", "copy"})["config"]["vm_id"], executed["vm_id"]);

  // A's history holds one record: sent, one transport, the node's receipt.
  const std::vector<fs::path> files = records();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(files[0].parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Json::Value record = orvik::decode(orvik_cloud_test::slurp(files[0]));
  EXPECT_EQ(record.size(), 8u);
  EXPECT_EQ(record["send_attempted"], true);
  EXPECT_EQ(record["transports"].size(), 1u);
  EXPECT_TRUE(record["last_receipt"].isObject());
  EXPECT_EQ(record["body"]["request_id"], "remote-1");

  // The same command again: the same execution, no new creating channel.
  const int creating = creating_channels();
  const Json::Value again = a_.data(line);
  EXPECT_EQ(orvik::encode(again), orvik::encode(executed));
  EXPECT_EQ(creating_channels(), creating);
  const Json::Value kept = orvik::decode(orvik_cloud_test::slurp(files[0]));
  EXPECT_EQ(kept["transports"], record["transports"]);

  // The request reference reads the node's execution record.
  const Json::Value shown = a_.data({"request", "show", node_id_ + "/" + root_id_ + "/image/remote-1", "--json"});
  EXPECT_EQ(orvik::encode(shown), orvik::encode(executed));

  // Another name under the same request id is a conflict.
  std::vector<std::string> renamed = line;
  renamed[6] = "other";
  const auto conflict = a_.run(renamed);
  EXPECT_EQ(conflict.envelope["error"]["code"], "REQUEST_CONFLICT") << conflict.out;
  b_.run({"poweroff", "copy"});
}

// A name that B's root already holds is refused when the run is admitted,
// before any byte of the package travels, and nothing is left on B.
TEST_F(RemoteImageRun, ANameTakenOnTheNodeIsRefusedBeforeTheTransfer) {
  const fs::path image = a_.base / "image";
  a_.data({"create", "src", "--preset", "dos", "--disk-mib", "4"});
  a_.data({"image", "export", "src", "--output", image.string(), "--request-id", "exp-1"});
  const Json::Value taken = b_.data({"show", "b0001"});
  const std::vector<std::string> line = {"run", "--image", image.string(), "--on", "nodeB", "--name", "b0001",
                                         "--request-id", "taken-1", "--json"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = a_.run(line);
    EXPECT_EQ(refused.envelope["error"]["code"].asString() + " " + refused.envelope["error"]["message"].asString(),
              "ALREADY_EXISTS VM name already exists")
        << refused.out;
    EXPECT_EQ(refused.envelope["error"]["details"]["request_ref"], node_id_ + "/" + root_id_ + "/image/taken-1");
  }
  // Nothing was admitted or staged on B, and its machine is as it was.
  EXPECT_TRUE(staged_journals().empty());
  const fs::path tasks = b_.node_control() / "image-tasks";
  if (fs::exists(tasks)) {
    for (const auto& entry : fs::directory_iterator(tasks)) EXPECT_NE(entry.path().extension(), ".json") << entry.path();
  }
  EXPECT_EQ(orvik::encode(b_.data({"show", "b0001"})["config"]), orvik::encode(taken["config"]));
}

// A node that says for certain why a pull cannot be done is answered with
// its code, not as a pull of unknown outcome: a version the cloud does not
// have, and a node that is offline before anything is sent.
TEST_F(RemoteImageRun, DefiniteRefusalsOfANodePullKeepTheirCodes) {
  seed_version();
  const auto missing =
      a_.run({"cloud", "pull", "cloud://lab:nope", "--on", "nodeB", "--request-id", "nope-1", "--json"});
  EXPECT_EQ(missing.envelope["error"]["code"], "VERSION_NOT_FOUND") << missing.out;
  EXPECT_EQ(missing.envelope["error"]["details"]["request_ref"], node_id_ + "/" + root_id_ + "/cache/nope-1");
  EXPECT_EQ(a_.data({"request", "show", node_id_ + "/" + root_id_ + "/cache/nope-1", "--json"})["state"],
            "not_started");

  serving_.reset();
  server_.control("POST", "/test/nodes/control_change",
                  object({{"node_id", node_id_}, {"lease_expires_in_ms", -1}}));
  const auto offline =
      a_.run({"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id", "off-1", "--json"});
  EXPECT_EQ(offline.envelope["error"]["code"], "NODE_OFFLINE") << offline.out;
  EXPECT_EQ(offline.envelope["error"]["details"]["request_ref"], node_id_ + "/" + root_id_ + "/cache/off-1");
}

// B pulls a cloud version into its own root when A asks; A keeps the
// request in its history and reads it back by its reference.
TEST_F(RemoteImageRun, ANodePullsIntoItsCacheWhenAsked) {
  seed_version();
  const std::string reference = node_id_ + "/" + root_id_ + "/cache/pull-1";
  const fs::path history = a_.node_control() / "client-cache-pulls";

  const Json::Value planned =
      a_.data({"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id", "pull-1", "--plan", "--json"});
  EXPECT_EQ(planned.size(), 9u) << orvik::encode(planned);
  EXPECT_EQ(planned["request_ref"], reference);
  EXPECT_EQ(planned["next_action"], "Run without --plan to authorize the node's orvik Cloud download");
  EXPECT_FALSE(fs::exists(history));
  const auto other_arch =
      a_.run({"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--arch", "aarch64", "--request-id", "pull-9",
              "--json"});
  EXPECT_EQ(other_arch.envelope["error"]["code"], "INCOMPATIBLE_HOST") << other_arch.out;
  EXPECT_EQ(other_arch.envelope["error"]["message"], "Pull architecture must match the selected node");
  EXPECT_FALSE(fs::exists(history));

  const Json::Value pulled =
      a_.data({"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id", "pull-1", "--json"});
  EXPECT_EQ(pulled["schema"], "orvik-node-cache-pull/1") << orvik::encode(pulled);
  EXPECT_EQ(pulled["state"], "completed");
  EXPECT_EQ(pulled["request_ref"], reference);
  const Json::Value listed = b_.data({"cloud", "cache", "list", "--json"});
  EXPECT_NE(orvik::encode(listed).find(pulled["cache"]["cache_id"].asString()), std::string::npos)
      << orvik::encode(listed);

  const Json::Value shown = a_.data({"request", "show", reference, "--json"});
  EXPECT_EQ(orvik::encode(shown), orvik::encode(pulled));
  // The repeat asks the node and sends no second pull.
  const int creating = creating_channels();
  const Json::Value again =
      a_.data({"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id", "pull-1", "--json"});
  EXPECT_EQ(orvik::encode(again), orvik::encode(pulled));
  EXPECT_EQ(creating_channels(), creating);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(history)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    const Json::Value record = orvik::decode(orvik_cloud_test::slurp(entry.path()));
    EXPECT_EQ(record.size(), 7u);
    EXPECT_EQ(record["attempted"], true);
    EXPECT_EQ(record["observed"], true);
    EXPECT_EQ(orvik::encode(record["last_receipt"]), orvik::encode(pulled));
  }
  EXPECT_EQ(files, 1);
  const auto moved = a_.run({"cloud", "pull", "cloud://lab:v2", "--on", "nodeB", "--request-id", "pull-1", "--json"});
  EXPECT_EQ(moved.envelope["error"]["code"], "REQUEST_CONFLICT") << moved.out;
}

// A cloud version is pulled on A under A's account, forwarded and run on B.
TEST_F(RemoteImageRun, ACloudImageIsPulledHereAndRunsThere) {
  seed_version();
  const std::vector<std::string> line = {"run", "--image", "cloud://lab:v1", "--on", "nodeB", "--name", "c1",
                                         "--request-id", "cloud-1", "--json"};
  std::vector<std::string> plan = line;
  plan.push_back("--plan");
  const Json::Value not_ready = a_.data(plan);
  EXPECT_EQ(not_ready["ready"], false) << orvik::encode(not_ready);
  EXPECT_EQ(not_ready["next_action"], "Run without --plan to download and transfer this image");
  EXPECT_EQ(not_ready.size(), 8u);
  std::vector<std::string> x64 = line;
  x64.insert(x64.end(), {"--arch", "x64"});
  const auto refused = a_.run(x64);
  EXPECT_EQ(refused.envelope["error"]["code"], "INCOMPATIBLE_HOST") << refused.out;
  EXPECT_EQ(refused.envelope["error"]["message"], "Requested architecture differs from the selected node");

  const auto first = a_.run(line);
  ASSERT_EQ(first.envelope["ok"], true) << first.out;
  EXPECT_EQ(first.envelope["data"]["state"], "completed") << first.out;
  const std::string pull = "node-pull-" + orvik::digest("cloud-1").substr(0, 32) + ".json";
  EXPECT_TRUE(fs::exists(a_.default_root() / "cloud" / "pulls" / pull));
  EXPECT_EQ(b_.data({"show", "c1"})["config"]["vm_id"], first.envelope["data"]["vm_id"]);
  creating_after_first_ = creating_channels();
  // A's and B's sign-ins are one account: a repeat under this id answers
  // the first run's execution and admits nothing new.
  const auto again = a_.run(line);
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  EXPECT_EQ(again.envelope["data"]["vm_id"], first.envelope["data"]["vm_id"]);
  EXPECT_EQ(again.envelope["data"]["state"], "completed");
  EXPECT_EQ(creating_channels(), creating_after_first_);
  std::vector<std::string> moved = line;
  moved[2] = "cloud://lab:v2";
  const auto conflict = a_.run(moved);
  EXPECT_EQ(conflict.envelope["error"]["code"], "REQUEST_CONFLICT") << conflict.out;
  EXPECT_EQ(conflict.envelope["error"]["message"], "Continue the original Cloud source and architecture");
  b_.run({"poweroff", "c1"});
}

// A killed in the middle of sending a package: the same command again
// finds the task, sends what B still lacks and completes; every chunk B had
// confirmed stays as it was, and no second task is admitted.
TEST_F(RemoteImageRun, AKilledUploadContinuesWithWhatTheNodeLacks) {
  const fs::path image = export_large(32);
  const std::vector<std::string> line = {"run", "--image", image.string(), "--on", "nodeB", "--name", "big",
                                         "--request-id", "killed-1", "--json"};
  const pid_t first = spawn_a(line);
  // Killed once B confirmed more than one object's worth of chunks.
  std::map<std::string, Json::Value> before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  bool ended = false;
  while (confirmed(before = staged_journals()) < 40 && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(first, nullptr, WNOHANG) == first) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ended) << "the first run ended before B confirmed 40 chunks";
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  before = staged_journals();
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(image)) {
    if (entry.is_regular_file()) total += orvik::node_image_chunk_count(entry.file_size());
  }
  ASSERT_GE(confirmed(before), 40);
  ASSERT_LT(static_cast<std::uint64_t>(confirmed(before)), total) << "killed after the whole package arrived";
  const std::vector<fs::path> files = records();
  ASSERT_EQ(files.size(), 1u);
  const Json::Value uncertain = orvik::decode(orvik_cloud_test::slurp(files[0]));
  EXPECT_EQ(uncertain["send_attempted"], true);

  const auto again = a_.run(line);
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  EXPECT_EQ(again.envelope["data"]["state"], "completed") << again.out;
  EXPECT_EQ(again.envelope["data"]["result"]["vm_state"], "running");

  // Every chunk confirmed before the kill is confirmed with the same digest
  // after it, and the package arrived whole.
  const std::map<std::string, Json::Value> after = staged_journals();
  for (const auto& [file, journal] : before) {
    ASSERT_TRUE(after.count(file)) << file;
    const Json::Value& now = after.at(file)["chunks"];
    ASSERT_EQ(now.size(), journal["chunks"].size()) << file;
    for (Json::ArrayIndex k = 0; k < now.size(); ++k) {
      if (journal["chunks"][k].isString()) {
        EXPECT_EQ(now[k], journal["chunks"][k]) << file << " " << k;
      }
    }
  }
  EXPECT_EQ(static_cast<std::uint64_t>(confirmed(after)), total);
  for (const auto& [file, journal] : after) {
    EXPECT_EQ(journal["state"], "verified") << file;
  }
  EXPECT_GE(after.size(), 5u);
  const Json::Value kept = orvik::decode(orvik_cloud_test::slurp(files[0]));
  EXPECT_EQ(kept["transports"], uncertain["transports"]);
  b_.run({"poweroff", "big"});
}

// A pull the server throttles past the node's own time for it pauses
// uncertain; its reference reads "incomplete" and the repeat completes it.
// Only B's sign-in fetched the version.
TEST_F(RemoteImageRun, AThrottledPullPausesAndTheRepeatCompletesIt) {
  seed_version();
  server_.reset_log();
  const std::string reference = node_id_ + "/" + root_id_ + "/cache/slow-1";
  const std::vector<std::string> line = {"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id",
                                         "slow-1", "--json"};
  server_.control("POST", "/test/pull_controls", object({{"range_hold_ms", 27000}}));
  const auto paused = a_.run(line);
  EXPECT_EQ(paused.envelope["error"]["code"], "OUTCOME_UNKNOWN") << paused.out;
  EXPECT_EQ(paused.envelope["error"]["message"],
            "Original node cache pull paused; query its request reference before explicitly continuing");
  EXPECT_EQ(paused.envelope["error"]["details"]["request_ref"], reference);
  EXPECT_EQ(paused.envelope["error"]["details"]["cause_code"], "OUTCOME_UNKNOWN") << paused.out;
  server_.control("POST", "/test/pull_controls", object({{"range_hold_ms", 0}}));
  const Json::Value shown = a_.data({"request", "show", reference, "--json"});
  EXPECT_EQ(shown["state"], "incomplete") << orvik::encode(shown);
  Json::Value done;
  for (int i = 0; i < 3 && done["state"] != "completed"; ++i) {
    const auto again = a_.run(line);
    done = again.envelope["data"];
    if (again.envelope["ok"] != true) {
      EXPECT_EQ(again.envelope["error"]["code"], "OUTCOME_UNKNOWN") << again.out;
    }
  }
  EXPECT_EQ(done["state"], "completed") << orvik::encode(done);
  // A opens the channels; B polls for them and fetches the version.
  std::set<std::string> a_bearers, b_bearers, fetching;
  int fetches = 0;
  for (const Json::Value& entry : server_.control("GET", "/test/log")) {
    const std::string path = entry["path"].asString();
    const std::string bearer = entry["headers"]["Authorization"].asString();
    if (entry["method"] == "POST" && std::regex_match(path, std::regex("/api/v1/nodes/node-[0-9a-f]{32}/rtc"))) {
      a_bearers.insert(bearer);
    }
    if (path.find("/rtc/pending") != std::string::npos) b_bearers.insert(bearer);
    if (path == "/api/v1/resolve" || path.rfind("/api/v1/versions/", 0) == 0) {
      fetching.insert(bearer);
      ++fetches;
    }
  }
  ASSERT_EQ(a_bearers.size(), 1u);
  ASSERT_EQ(b_bearers.size(), 1u);
  EXPECT_NE(*a_bearers.begin(), *b_bearers.begin());
  EXPECT_GE(fetches, 2);
  EXPECT_EQ(fetching, b_bearers);
}

// Two pulls of one request id at once: the second finds the first holding
// the request and is refused at once; the node gets one pull.
TEST_F(RemoteImageRun, TwoPullsOfOneRequestSendOnePull) {
  seed_version();
  server_.reset_log();
  const std::vector<std::string> line = {"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--request-id",
                                         "twice-1", "--json"};
  server_.control("POST", "/test/pull_controls", object({{"range_hold_ms", 6000}}));
  const fs::path output = a_.base / "first.json";
  const pid_t first = spawn_a(line, output);
  // The first is waiting for the node's answer once B fetches (each
  // range is held 6 s, well inside the node's 25 s for the pull).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_.control("POST", "/test/pull_controls", object({}))["open_gets"].asInt() < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto second = a_.run(line);
  EXPECT_EQ(second.envelope["error"]["code"], "OPERATION_BUSY") << second.out;
  int status = 0;
  ::waitpid(first, &status, 0);
  server_.control("POST", "/test/pull_controls", object({{"range_hold_ms", 0}}));
  const Json::Value done = orvik::decode(orvik_cloud_test::slurp(output));
  EXPECT_EQ(done["data"]["state"], "completed") << orvik::encode(done);
  int pulls = 0;
  for (const Json::Value& entry : server_.log("/api/v1/nodes/")) {
    pulls += entry["method"] == "POST" && entry["headers"]["X-Request-ID"].asString().rfind("rtc-image-", 0) == 0;
  }
  EXPECT_EQ(pulls, 1);
  // Afterwards the same id reads the same receipt and sends nothing.
  const Json::Value again = a_.data(line);
  EXPECT_EQ(orvik::encode(again), orvik::encode(done["data"]));
}

// The command line's refusals come before any network use.
TEST_F(RemoteImageRun, TheLineIsCheckedBeforeAnyRequest) {
  struct Row {
    std::vector<std::string> line;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"run", "--image", "d", "--on", "nodeB", "--name", "x", "--init-user", "u"},
       "Remote image run does not accept --init-user"},
      {{"run", "--image", "d", "--on", "nodeB", "--name", "x", "--root", "r"},
       "Use run --image SOURCE --on NODE --name NAME [--root-id ROOT_ID]; --root selects local storage only"},
      {{"run", "--image", "d", "--on", "nodeB"},
       "Use run --image SOURCE --on NODE --name NAME [--root-id ROOT_ID]; --root selects local storage only"},
      {{"run", "--image", "d", "--on", "nodeB", "--name", "x", "--timeout", "0"},
       "Remote image run timeout must be 1..86400000 milliseconds"},
      {{"run", "--image", "d", "--on", "nodeB", "--name", "x", "--timeout", "86400001"},
       "Remote image run timeout must be 1..86400000 milliseconds"},
      {{"run", "--image", "ftp://x", "--on", "nodeB", "--name", "x"},
       "Use an exported directory, cloud:// or official:// image source"},
      {{"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--root", "r"},
       "Use cloud pull IMAGE --on NODE [--root-id ROOT_ID]; --root selects local storage only"},
      {{"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--name", "x"}, "Remote Cloud pull does not accept --name"},
      {{"cloud", "pull", "cloud://lab:v1", "--on", "nodeB", "--timeout", "300001"},
       "Remote cache pull timeout must be 1..300000 milliseconds"},
  };
  const int channels = static_cast<int>(server_.control("GET", "/test/nodes/channel_actions").size());
  for (const Row& row : rows) {
    std::vector<std::string> line = row.line;
    line.push_back("--json");
    const auto r = a_.run(line);
    EXPECT_EQ(r.envelope["error"]["code"], "INVALID_ARGUMENT") << r.out;
    EXPECT_EQ(r.envelope["error"]["message"], row.message) << r.out;
  }
  EXPECT_EQ(static_cast<int>(server_.control("GET", "/test/nodes/channel_actions").size()), channels);
  EXPECT_TRUE(records().empty());
}

}  // namespace
