// The node's inventory answer for one authorized root: machines made by the
// product itself (`orvik create`), the channel checked against a gateway of
// the test's own that answers as a current one does.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"

namespace orvik {
namespace {

constexpr std::int64_t kMs = 1000000;
const std::string kFingerprint(64, 'd');
const std::string kSession = "ns_" + std::string(32, 'c');

class NodeInventoryDispatch : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    for (const char* name : {"gamma", "alpha", "beta"}) {
      ASSERT_EQ(orvik({"create", name, "--preset", "dos", "--disk-mib", "0"}).status, 0);
    }
    ASSERT_EQ(orvik({"root", "register", default_root().string()}).status, 0);
    root_id = orvik({"root", "list", "--json"}).envelope["data"]["roots"][0]["root_id"].asString();
    node_id = text_of(local_node_identity()["node_id"]);
  }
  void TearDown() override { close_home(); }

  NodeChannelAdmission admission(const std::string& side = "node", const std::string& action = "list") const {
    const Json::Value claim = object({{"node_id", node_id}, {"root_id", root_id}, {"session_id", kSession},
                                      {"node_revision", 1}, {"epoch", 1}, {"action", action}});
    const Json::Value record = object({{"transport", "webrtc"}, {"channel_id", "rtc_" + std::string(32, 'e')},
                                       {"request_id", "rtc-read-1"}, {"claim", claim},
                                       {"node_tls_fingerprint", kFingerprint}, {"state", "ready"},
                                       {"created_at", "2024-01-01T00:00:00Z"}, {"observed_at", "2024-01-01T00:00:00Z"},
                                       {"expires_at", "2024-01-01T00:02:00Z"}});
    return {object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"}}), record,
            object({{"side", side}}), node_monotonic_ns() + 60000 * kMs};
  }
  // A gateway for which the channel is current: the account, the node entry
  // granting the root and the online session.
  CloudCall gateway() {
    return [this](const std::string&, const std::string& path, const Json::Value&, const std::string&, int) {
      ++calls;
      if (path == "/nodes/authority") {
        return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                       {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2024-01-01T01:00:00Z"}});
      }
      if (path == "/nodes/" + node_id) {
        return object({{"node_id", node_id}, {"revision", 1}, {"state", "enrolled"},
                       {"tls_fingerprint", kFingerprint}, {"protocol", "orvik-node/1"},
                       {"roots", array({object({{"root_id", root_id}, {"role", "view"}})})}});
      }
      return object({{"node_id", node_id}, {"node_revision", 1}, {"enrollment_state", "enrolled"}, {"online", true},
                     {"liveness_source", "signed-control-lease"}, {"execution_ready", false},
                     {"observed_at", "2024-01-01T00:00:00Z"},
                     {"lease", object({{"node_id", node_id}, {"node_revision", 1}, {"session_id", kSession},
                                       {"epoch", 1}, {"tls_fingerprint", kFingerprint}, {"state", "active"},
                                       {"expires_at", "2024-01-01T00:00:45Z"}})}});
    };
  }
  Json::Value request(const std::string& cursor = "", int limit = 2) const {
    return object({{"schema_version", 1}, {"operation", "list"}, {"request_id", "page-1"}, {"root_id", root_id},
                   {"cursor", cursor}, {"limit", limit}, {"running_only", false}});
  }

  std::string root_id, node_id;
  int calls = 0;
};

TEST_F(NodeInventoryDispatch, PagesBehindTheCursorAndRefusesAChangedSnapshot) {
  const Json::Value first = node_inventory_dispatch(admission(), request(), gateway());
  ASSERT_EQ(first["ok"], true) << encode(first);
  const Json::Value& page = first["data"];
  EXPECT_EQ(page["schema"], "orvik-node-inventory/1");
  ASSERT_EQ(page["machines"].size(), 2u);
  EXPECT_LT(page["machines"][0]["vm_id"].asString(), page["machines"][1]["vm_id"].asString());
  const Json::Value& item = page["machines"][0];
  EXPECT_EQ(item.size(), 14u) << encode(item);
  EXPECT_EQ(item["location"], object({{"kind", "node"}, {"node_id", node_id}}));
  EXPECT_EQ(item["permissions"], object({{"scope", "current-node-root-grant"}, {"action", "list"}}));
  const std::string cursor = page["next_cursor"].asString();
  EXPECT_EQ(cursor, page["machines"][1]["vm_id"].asString() + ":" + page["inventory_revision"].asString());

  const Json::Value second = node_inventory_dispatch(admission(), request(cursor), gateway());
  ASSERT_EQ(second["ok"], true) << encode(second);
  EXPECT_EQ(second["data"]["machines"].size(), 1u);
  EXPECT_TRUE(second["data"]["next_cursor"].isNull());
  EXPECT_TRUE(node_inventory_dispatch(admission(), request("", 3), gateway())["data"]["next_cursor"].isNull());

  // A machine renamed between the pages: the cursor's snapshot is gone.
  for (const auto& entry : std::filesystem::directory_iterator(default_root() / "vms")) {
    const std::string config = orvik_cloud_test::slurp(entry.path() / "config.json");
    const std::size_t at = config.find("\"name\":\"alpha\"");
    if (at != std::string::npos) {
      orvik_cloud_test::spit(entry.path() / "config.json", config.substr(0, at) + "\"name\":\"alpha2\"" +
                                                               config.substr(at + 14));
    }
  }
  const Json::Value changed = node_inventory_dispatch(admission(), request(cursor), gateway());
  EXPECT_EQ(changed["ok"], false);
  EXPECT_EQ(changed["error"]["code"], "INVENTORY_CHANGED");
  EXPECT_EQ(changed["error"]["message"], "The authorized node inventory request could not be completed");
}

TEST_F(NodeInventoryDispatch, RefusalsCarryTheirCodeInTheEnvelope) {
  struct Case {
    const char* name;
    Json::Value request;
    NodeChannelAdmission admission;
    const char* code;
  };
  Json::Value extra = request();
  extra["eighth"] = 1;
  Json::Value missing = request();
  missing.removeMember("cursor");
  Json::Value other_root = request();
  other_root["root_id"] = "root-" + std::string(32, 'f');
  const std::vector<Case> cases = {
      {"not an object", Json::Value(3), admission(), "INVALID_ARGUMENT"},
      {"eighth member", extra, admission(), "INVALID_ARGUMENT"},
      {"no cursor", missing, admission(), "INVALID_ARGUMENT"},
      {"limit 0", request("", 0), admission(), "INVALID_ARGUMENT"},
      {"limit 101", request("", 101), admission(), "INVALID_ARGUMENT"},
      {"bad cursor", request("vm-1"), admission(), "INVALID_ARGUMENT"},
      {"client side", request(), admission("client"), "NODE_PERMISSION_DENIED"},
      {"another action", request(), admission("node", "show"), "NODE_PERMISSION_DENIED"},
      {"another root", other_root, admission(), "NODE_PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    const Json::Value answer = node_inventory_dispatch(c.admission, c.request, gateway());
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    EXPECT_EQ(answer["request_id"], c.request.isObject() ? Json::Value("page-1") : Json::Value()) << c.name;
  }
  EXPECT_TRUE(node_inventory_dispatch(admission(), request("", 100), gateway())["ok"].asBool());
  // vms/ as a file: the directory fails, with the fixed message.
  std::filesystem::rename(default_root() / "vms", default_root() / "vms.moved");
  orvik_cloud_test::spit(default_root() / "vms", "x");
  const Json::Value broken = node_inventory_dispatch(admission(), request(), gateway());
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["error"]["code"], "NODE_ROOT_UNAVAILABLE") << encode(broken);
}

}  // namespace
}  // namespace orvik
