// Hardware changes on a machine of another computer as users type them:
// computer B serves its machines (`orvik node serve`, a process of its own),
// computer A creates a disk, adds a device, ejects and re-attaches the
// retained disk and adds a network card and a port forward on B's stopped
// machine by name, each as a journaled task that B runs once.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_node_test::Serving;

int json_files(const fs::path& dir) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".json" ? 1 : 0;
  return n;
}

// The exit status and output of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, out};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {::pclose(pipe), out};
}

class RemoteHardwareTwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) GTEST_SKIP() << reason;
    server_.open_home();
    server_.start_server();
    server_.control("POST", "/test/nodes/control", object({{"owners", object({{"*", "owner_shared"}})}}));
    b_.join(server_);
    vm_id_ = b_.data({"create", "vm1", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
    b_.data({"root", "register", b_.default_root().string()});
    const Json::Value roots = b_.data({"root", "list"});
    for (const Json::Value& r : roots["roots"]) {
      if (fs::path(r["path"].asString()) == b_.default_root()) root_id_ = r["root_id"].asString();
    }
    ASSERT_FALSE(root_id_.empty()) << encode(roots);
    const Json::Value registered = b_.data({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":manager"});
    ASSERT_EQ(registered["enrollment_confirmed_current"], true) << encode(registered);
    a_.join(server_);
  }
  void TearDown() override {
    if (!a_.base.empty()) a_.close_home();
    if (!b_.base.empty()) b_.close_home();
    server_.close_home();
  }
  // B's configuration, as B's own `config show` prints it.
  Json::Value shown() { return b_.data({"config", "show", "vm1"}); }
  std::string revision() { return std::to_string(shown()["config_revision"].asUInt64()); }
  fs::path config_file() const { return b_.default_root() / "vms" / vm_id_ / "config.json"; }
  fs::path b_tasks() const { return b_.node_control() / "vm-tasks"; }
  // A's run of `line`. A channel that could not be opened under load (no
  // direct path found in time, or B's inventory not reached) is tried again
  // as a user would: under the same request id, so it never acts twice.
  ProgramRun a_run(const std::vector<std::string>& line) {
    ProgramRun r;
    for (int attempt = 0; attempt < 4; ++attempt) {
      r = a_.run(line);
      const Json::Value& error = r.envelope["error"];
      const std::string code = error["code"].asString();
      const std::string cause = error["details"]["cause_code"].asString();
      if (code != "NODE_DIRECT_CONNECTION_FAILED" && code != "INVENTORY_INCOMPLETE" &&
          cause != "NODE_DIRECT_CONNECTION_FAILED") {
        break;
      }
    }
    return r;
  }
  // The line run on A under `id` must succeed with a completed receipt of
  // `operation`; run again under the same id it returns the same receipt
  // from B's journal, with no second effect.
  Json::Value twice(std::vector<std::string> line, const std::string& id, const std::string& operation) {
    line.insert(line.end(), {"--request-id", id, "--json"});
    const ProgramRun first = a_run(line);
    EXPECT_EQ(first.envelope["ok"], true) << first.out;
    const Json::Value& receipt = first.envelope["data"]["task_receipt"];
    EXPECT_EQ(receipt["operation"], operation) << first.out;
    EXPECT_EQ(receipt["state"], "completed") << first.out;
    EXPECT_EQ(receipt["request_ref"], receipt["target"]["node_id"].asString() + "/" + root_id_ + "/vm/" + id);
    const std::string config = orvik_cloud_test::slurp(config_file());
    const int tasks = json_files(b_tasks());
    const ProgramRun again = a_run(line);
    EXPECT_EQ(again.envelope["ok"], true) << again.out;
    EXPECT_EQ(again.envelope["data"]["task_receipt"], receipt);
    EXPECT_EQ(orvik_cloud_test::slurp(config_file()), config) << "a repeat changed B's machine";
    EXPECT_EQ(json_files(b_tasks()), tasks);
    return receipt;
  }

  orvik_cloud_test::CloudPeer server_;
  orvik_node_test::Computer a_, b_;
  std::string root_id_, vm_id_;
};

TEST_F(RemoteHardwareTwoComputers, AChangesTheHardwareOfBsStoppedMachine) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());

  // A new 64 MiB qcow2 disk on B, read by an independent reader.
  twice({"storage", "create", "vm1", "--device", "disk0", "--disk-mib", "64", "--format", "qcow2", "--revision",
         revision()},
        "hw-storage", "storage-create");
  const Json::Value stored = decode(orvik_cloud_test::slurp(config_file()));
  ASSERT_TRUE(stored["media"]["disk0"].isObject()) << encode(stored);
  EXPECT_EQ(stored["media"]["disk0"]["format"], "qcow2");
  const fs::path disk = fs::path(stored["media"]["disk0"]["path"].asString()).is_absolute()
                            ? fs::path(stored["media"]["disk0"]["path"].asString())
                            : config_file().parent_path() / stored["media"]["disk0"]["path"].asString();
  const auto [status, info] = shell("qcowinfo '" + disk.string() + "'");
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("67108864"), std::string::npos) << info;

  const Json::Value device = object({{"id", "d2"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 1}});
  orvik_cloud_test::spit(a_.base / "device.json", encode(device));
  twice({"device", "add", "vm1", "--file", (a_.base / "device.json").string(), "--revision", revision()}, "hw-device",
        "device-add");
  bool added = false;
  const Json::Value devices = shown()["devices"];
  for (const Json::Value& d : devices) added = added || encode(d) == encode(device);
  EXPECT_TRUE(added) << encode(shown());

  twice({"media", "eject", "vm1", "--device", "disk0", "--revision", revision()}, "hw-eject", "media-eject");
  EXPECT_FALSE(shown()["media"].isMember("disk0"));

  // The disk B keeps for the machine, from B's settings resources.
  const ProgramRun catalog = a_run({"media", "catalog", "vm1", "--json"});
  ASSERT_EQ(catalog.envelope["ok"], true) << catalog.out;
  const Json::Value& retained = catalog.envelope["data"]["retained_media"];
  ASSERT_EQ(retained.size(), 1u) << catalog.out;
  EXPECT_EQ(catalog.envelope["data"].size(), 3u) << catalog.out;
  EXPECT_EQ(catalog.out.find(b_.default_root().string()), std::string::npos) << catalog.out;
  twice({"media", "attach", "vm1", "--device", "disk0", "--asset", retained[0]["asset_id"].asString(),
         "--asset-revision", retained[0]["asset_revision"].asString(), "--writable", "--revision", revision()},
        "hw-attach", "media-attach");
  EXPECT_EQ(shown()["media"]["disk0"]["readonly"], false);
  EXPECT_EQ(decode(orvik_cloud_test::slurp(config_file()))["media"]["disk0"]["path"], stored["media"]["disk0"]["path"]);

  orvik_cloud_test::spit(a_.base / "nic.json", encode(object({{"mode", "nat"}, {"model", "e1000"}})));
  twice({"network", "nic", "add", "vm1", "--file", (a_.base / "nic.json").string(), "--revision", revision()},
        "hw-nic", "nic-add");
  const ProgramRun resources = a_run({"config", "resources", "vm1", "--json"});
  ASSERT_EQ(resources.envelope["ok"], true) << resources.out;
  // The machine's own disabled card and the new one.
  std::string nic;
  for (const Json::Value& card : resources.envelope["data"]["interfaces"]) {
    if (card["model"] == "e1000" && card["enabled"] == true) nic = card["id"].asString();
  }
  ASSERT_FALSE(nic.empty()) << resources.out;

  const Json::Value rule =
      object({{"name", "web"}, {"protocol", "tcp"}, {"host_port", 18080}, {"guest_port", 80}, {"enabled", true}});
  orvik_cloud_test::spit(a_.base / "rule.json", encode(rule));
  twice({"network", "forward", "add", "vm1", "--nic", nic, "--file", (a_.base / "rule.json").string(), "--revision",
         revision()},
        "hw-forward", "forward-add");
  const std::string after = encode(shown());
  EXPECT_NE(after.find("\"host_port\":18080"), std::string::npos) << after;
  // A's read-only views of the same machine.
  const ProgramRun forwards = a_run({"network", "forward", "list", "vm1", "--nic", nic, "--json"});
  ASSERT_EQ(forwards.envelope["ok"], true) << forwards.out;
  ASSERT_EQ(forwards.envelope["data"]["forwards"].size(), 1u) << forwards.out;
  EXPECT_EQ(forwards.envelope["data"]["forwards"][0]["nic_id"], nic);
  EXPECT_EQ(forwards.envelope["data"]["forwards"][0]["host_port"], 18080);
  const ProgramRun none = a_run({"network", "nic", "list", "vm1", "--nic", "nic-" + std::string(32, '0'), "--json"});
  EXPECT_EQ(none.envelope["error"]["code"], "NIC_NOT_FOUND") << none.out;
  const ProgramRun listed = a_run({"device", "list", "vm1", "--json"});
  ASSERT_EQ(listed.envelope["ok"], true) << listed.out;
  EXPECT_EQ(listed.envelope["data"]["devices"].size(), 4u) << listed.out;
  EXPECT_EQ(listed.envelope["data"]["config_revision"], shown()["config_revision"]);

  // A stale revision is B's own refusal, reported as the task's failure.
  const ProgramRun stale = a_run({"media", "eject", "vm1", "--device", "disk0", "--revision", "1", "--request-id",
                                   "hw-stale", "--json"});
  EXPECT_EQ(stale.envelope["ok"], false) << stale.out;
  EXPECT_EQ(stale.envelope["data"].isNull() ? stale.envelope["error"]["details"]["task_receipt"]["state"]
                                            : stale.envelope["data"]["task_receipt"]["state"],
            "failed")
      << stale.out;
}

// A task whose answer B never saved (B stopped between the effect and the
// record) is settled from the local command's own request journal: the
// receipt comes back completed and nothing runs twice.
TEST_F(RemoteHardwareTwoComputers, AnInterruptedChangeIsSettledFromBsLocalJournal) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  orvik_cloud_test::spit(a_.base / "nic.json", encode(object({{"mode", "nat"}, {"model", "e1000"}})));
  const std::vector<std::vector<std::string>> lines = {
      {"storage", "create", "vm1", "--device", "disk0", "--disk-mib", "8", "--format", "raw"},
      {"network", "nic", "add", "vm1", "--file", (a_.base / "nic.json").string()}};
  int n = 0;
  for (std::vector<std::string> line : lines) {
    const std::string id = "hw-settle-" + std::to_string(++n);
    line.insert(line.end(), {"--revision", revision(), "--request-id", id, "--json"});
    const ProgramRun first = a_run(line);
    ASSERT_EQ(first.envelope["ok"], true) << first.out;
    const std::string config = orvik_cloud_test::slurp(config_file());
    // B's task record as an interruption leaves it: attempted, no result.
    fs::path task;
    for (const auto& entry : fs::directory_iterator(b_tasks())) {
      if (entry.path().extension() != ".json") continue;
      if (decode(orvik_cloud_test::slurp(entry.path()))["request_id"] == id) task = entry.path();
    }
    ASSERT_FALSE(task.empty());
    Json::Value record = decode(orvik_cloud_test::slurp(task));
    const Json::Value result = record["result"];
    record["state"] = "attempted";
    record["result"] = Json::Value();
    orvik_cloud_test::spit(task, encode(record));

    const ProgramRun again = a_run(line);
    ASSERT_EQ(again.envelope["ok"], true) << again.out;
    EXPECT_EQ(again.envelope["data"]["task_receipt"]["state"], "completed");
    EXPECT_EQ(again.envelope["data"]["task_receipt"]["result"]["data"], result["data"]);
    EXPECT_EQ(orvik_cloud_test::slurp(config_file()), config);
    EXPECT_EQ(decode(orvik_cloud_test::slurp(task))["state"], "completed");
  }
}

}  // namespace
}  // namespace orvik
