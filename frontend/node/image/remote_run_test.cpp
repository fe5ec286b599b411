// A machine exported on computer A runs on node B: `orvik run --image DIR
// --on nodeB` journals its task on A, admits it on B, sends the package
// over image channels and executes it; a repeat under the same request id
// finds everything done and admits nothing new.
#include <sys/stat.h>

#include <fstream>

#include "frontend/node/testing/two_computers.h"
#include "system/firmware.h"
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

  // The private version `label` of repository lab on the test server: one
  // raw disk, a machine section and this build's BIOS, so that it runs.
  void seed_version(const std::string& label = "v1") {
    const fs::path file = server_.base / ("lab-" + label + ".img");
    {
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7 + 1));
    }
    const fs::path bundle = server_.base / "bundle";
    ASSERT_EQ(orvik_prepare_resources(bundle.c_str()), 0);
    std::string bios;
    for (const Json::Value& entry : orvik::decode(orvik_cloud_test::slurp(bundle / "manifest.json"))) {
      if (entry["name"] == "bios-256k.bin") bios = entry["sha256"].asString();
    }
    Json::Value recipe = object(
        {{"guest_arch", "x86_64"},
         {"capabilities", Json::Value(Json::arrayValue)},
         {"assets", orvik::array({object({{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", file.string()}})})},
         {"devices", orvik::array({object({{"id", "disk0"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 0},
                                           {"asset_id", "disk0"}})})},
         {"machine", object({{"serial", true}, {"memory_mib", 64}, {"audio", "off"}, {"display", "cirrus"},
                             {"input", "ps2"}, {"boot_order", "c"},
                             {"cpu", object({{"model", "pentium3"}, {"count", 1}})},
                             {"network", object({{"mode", "off"}, {"model", "e1000"}})}})},
         {"mutations", orvik::array({object({{"path", orvik::array({"firmware", "sha256"})}, {"value", bios}})})},
         {"execution", "software"}});
    server_.control("POST", "/test/version",
                    object({{"namespace", "private"},
                            {"repository", "lab"},
                            {"label", label},
                            {"aliases", Json::Value(Json::arrayValue)},
                            {"recipe", recipe},
                            {"key", ORVIK_OFFICIAL_TEST_KEY}}));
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
  EXPECT_EQ(planned["next_action"], "Run without --plan to authorize the node's zeduzo Zaver download");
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
  // On the test server A's and B's sign-ins are two accounts whose nodes
  // the first one owns, so a repeat under this id stops at the account
  // check before it reads the node: the image gateway's account is not
  // the one that pulled.
  const auto again = a_.run(line);
  EXPECT_EQ(again.envelope["error"]["code"], "NODE_AUTHORITY_CHANGED") << again.out;
  EXPECT_EQ(creating_channels(), creating_after_first_);
  std::vector<std::string> moved = line;
  moved[2] = "cloud://lab:v2";
  const auto conflict = a_.run(moved);
  EXPECT_EQ(conflict.envelope["error"]["code"], "REQUEST_CONFLICT") << conflict.out;
  EXPECT_EQ(conflict.envelope["error"]["message"], "Continue the original Cloud source and architecture");
  b_.run({"poweroff", "c1"});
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
