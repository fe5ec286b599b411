// The node's upload of one of its machines for a task another computer
// sent, against the loopback cloud test server: the executor the serving
// node runs, its commit guard, the public result, and the reconciliation of
// the task from the upload records when its outcome was not saved.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/cloud/push/push.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/session.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_push.h"
#include "frontend/node/vm_reconcile.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class NodeVmPush : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
    const Json::Value made = orvik({"create", "vm1", "--preset", "modern-x64", "--disk-mib", "64"}).envelope;
    ASSERT_EQ(made["ok"], true) << encode(made);
    const fs::path disk = root() / "vms" / made["data"]["vm_id"].asString() / "disks" / "disk0.qcow2";
    std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(1 << 20);
    out << std::string(1 << 20, 'n');
    out.close();
    ASSERT_EQ(orvik({"root", "register", root().string()}).status, 0);
    config = made["data"];
    const std::string node_id = local_node_identity()["node_id"].asString();
    binding = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + config["vm_id"].asString()},
                      {"node_id", node_id}, {"root_id", Store(root(), false).record["root_id"]},
                      {"vm_id", config["vm_id"]}, {"placement_revision", 1}});
  }
  fs::path root() const { return base / "appdata" / "orvik" / "data"; }
  Json::Value arguments() const {
    return object({{"repository", "lab"}, {"version", ""}, {"include_devices", Json::Value(Json::arrayValue)},
                   {"eject_devices", Json::Value(Json::arrayValue)}, {"template_init_device", ""}});
  }
  Json::Value run(const std::string& request_id, const NodeVmCommitGuard& guard) {
    return commands::node_vm_local_execute("cloud-push", NodeVmTarget{root(), config, binding}, arguments(),
                                           request_id, 60000, guard);
  }

  Json::Value config, binding;
};

TEST_F(NodeVmPush, TheUploadIsCapturedOnceUnderItsGuardAndReportedWithoutPaths) {
  int guarded = 0;
  const Json::Value local = run("nodevm-up1", [&](const Store& store, const Json::Value& seen) {
    EXPECT_EQ(seen, store.resolve(config["vm_id"].asString()));
    ++guarded;
  });
  ASSERT_EQ(local["ok"], true) << encode(local);
  EXPECT_GE(guarded, 2);  // before the capture copies anything and before it is published
  const Json::Value& data = local["data"];
  EXPECT_EQ(data["vm_id"], config["vm_id"]);
  EXPECT_NO_THROW(validate_node_cloud_push_projection(data["cloud_upload"])) << encode(data);
  EXPECT_EQ(data["cloud_upload"]["repository"], "lab");
  EXPECT_EQ(encode(local).find(root().string()), std::string::npos) << encode(local);
  const Json::Value result = node_vm_result_for(local, "up1", "nodevm-up1", binding, "cloud-push");
  EXPECT_EQ(result["data"], data);

  // The same request again continues from its capture and reports the same version.
  const Json::Value again = run("nodevm-up1", [](const Store&, const Json::Value&) {});
  ASSERT_EQ(again["ok"], true) << encode(again);
  EXPECT_EQ(again["data"]["cloud_upload"]["version_id"], data["cloud_upload"]["version_id"]);

  // A task of that upload whose outcome was not saved is settled from the upload records.
  const std::string owner = cloud_account_credentials(1000, false)["account"]["globalUserId"].asString();
  Json::Value task = object({{"scope", object({{"app_id", "app_orvik"}, {"owner_id", owner},
                                               {"node_id", binding["node_id"]}, {"root_id", binding["root_id"]}})},
                             {"request_id", "up1"},
                             {"internal_request_id", "nodevm-up1"},
                             {"body", object({{"schema_version", 1}, {"operation", "cloud-push"}, {"request_id", "up1"},
                                              {"target", binding}, {"arguments", arguments()}})},
                             {"state", "unknown"},
                             {"result", Json::Value()}});
  EXPECT_TRUE(node_vm_push_resumable(task));
  node_vm_reconcile_cloud_push(task);
  EXPECT_EQ(task["state"], "completed");
  EXPECT_EQ(task["result"], result);
}

TEST_F(NodeVmPush, AVetoBeforeTheCaptureLeavesNothingToContinue) {
  const Json::Value vetoed = run("nodevm-up2", [](const Store&, const Json::Value&) {
    throw Error("VM_LOCATION_CHANGED", "VM location changed before the local effect");
  });
  EXPECT_EQ(vetoed["ok"], false);
  EXPECT_EQ(vetoed["error"]["code"], "VM_LOCATION_CHANGED") << encode(vetoed);
  EXPECT_EQ(vetoed["operation_state"], "rejected");
  EXPECT_TRUE(cloud_push_original_capture(Store(root(), false), "nodevm-up2").isNull());
  EXPECT_EQ(node_vm_result_for(vetoed, "up2", "nodevm-up2", binding, "cloud-push")["error"]["code"],
            "VM_LOCATION_CHANGED");
}

}  // namespace
}  // namespace orvik
