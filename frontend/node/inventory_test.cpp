// The node's inventory answer for one authorized root: machines made by the
// product itself (`orvik create`), the channel checked against a gateway of
// the test's own that answers as a current one does.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"

namespace orvik {
namespace {


// Gives each test a fresh home with three machines in one registered root. SetUp() fills root_id
// and node_id, which admission(), gateway() and request() then build on, so those helpers are of
// use only after it has run.
class NodeInventoryDispatch : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    for (const char* name : {"gamma", "alpha", "beta"}) {
      ASSERT_EQ(orvik({"create", name, "--preset", "dos", "--disk-mib", "0"}).status, 0);
    }
    ASSERT_EQ(orvik({"root", "register", default_root().string()}).status, 0);
    // The root ID is read back from the command's own output, so the tests use the ID the registry
    // really holds.
    root_id = orvik({"root", "list", "--json"}).envelope["data"]["roots"][0]["root_id"].asString();
    node_id = text_of(local_node_identity()["node_id"]);
    orvik_node_test::record_registration(array({object({{"root_id", root_id}, {"role", "manager"}})}));
  }
  void TearDown() override { close_home(); }

  // The defaults describe a channel that may list; a test changes the side or the action to
  // provoke a refusal.
  NodeChannelAdmission admission(const std::string& side = "node", const std::string& action = "list") const {
    return orvik_node_test::local_admission(node_id, root_id, action, side, "rtc-read-1");
  }
  // A gateway for which the channel is current (the root granted to a view).
  CloudCall gateway() { return orvik_node_test::current_gateway(node_id, root_id, "view", &calls); }
  // Sends exactly the seven members that page() demands. The default limit of 2 is below the three
  // machines, so a plain request leaves a second page.
  Json::Value request(const std::string& cursor = "", int limit = 2) const {
    return object({{"schema_version", 1}, {"operation", "list"}, {"request_id", "page-1"}, {"root_id", root_id},
                   {"cursor", cursor}, {"limit", limit}, {"running_only", false}});
  }

  std::string root_id, node_id;
  int calls = 0;
};

// Walks the three machines in pages of two, then changes one of them and reuses the old cursor.
TEST_F(NodeInventoryDispatch, PagesBehindTheCursorAndRefusesAChangedSnapshot) {
  const Json::Value first = node_inventory_dispatch(admission(), request(), gateway());
  ASSERT_EQ(first["ok"], true) << encode(first);
  const Json::Value& page = first["data"];
  EXPECT_EQ(page["schema"], "orvik-node-inventory/1");
  ASSERT_EQ(page["machines"].size(), 2u);
  EXPECT_LT(page["machines"][0]["vm_id"].asString(), page["machines"][1]["vm_id"].asString());
  const Json::Value& item = page["machines"][0];
  // Eleven members copied from the inventory plus location, permissions and capabilities. A field
  // added to or lost from the answer shows up here.
  EXPECT_EQ(item.size(), 14u) << encode(item);
  EXPECT_EQ(item["location"], object({{"kind", "node"}, {"node_id", node_id}}));
  EXPECT_EQ(item["permissions"], object({{"scope", "current-node-root-grant"}, {"action", "list"}}));
  const std::string cursor = page["next_cursor"].asString();
  // The cursor names the last machine shown, not the next one, and the revision follows the colon.
  EXPECT_EQ(cursor, page["machines"][1]["vm_id"].asString() + ":" + page["inventory_revision"].asString());

  const Json::Value second = node_inventory_dispatch(admission(), request(cursor), gateway());
  ASSERT_EQ(second["ok"], true) << encode(second);
  // Three machines less the two already shown leave one, and with nothing behind it there is no
  // further cursor.
  EXPECT_EQ(second["data"]["machines"].size(), 1u);
  EXPECT_TRUE(second["data"]["next_cursor"].isNull());
  // A page exactly as long as the list must not promise another one.
  EXPECT_TRUE(node_inventory_dispatch(admission(), request("", 3), gateway())["data"]["next_cursor"].isNull());

  // A machine renamed between the pages: the cursor's snapshot is gone.
  for (const auto& entry : std::filesystem::directory_iterator(default_root() / "vms")) {
    const std::string config = orvik_cloud_test::slurp(entry.path() / "config.json");
    // The search depends on the config being written without spaces. The text found is 14
    // characters long, so the copy resumes at at + 14.
    const std::size_t at = config.find("\"name\":\"alpha\"");
    if (at != std::string::npos) {
      orvik_cloud_test::spit(entry.path() / "config.json", config.substr(0, at) + "\"name\":\"alpha2\"" +
                                                               config.substr(at + 14));
    }
  }
  // The name is part of the digest, so the old cursor's revision no longer matches. The envelope
  // keeps the code but shows the fixed message, not the one page() threw.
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
  // One member too many and one too few: both miss the exact name list.
  Json::Value extra = request();
  extra["eighth"] = 1;
  Json::Value missing = request();
  missing.removeMember("cursor");
  Json::Value other_root = request();
  // Well formed but not the root in the claim, so it is refused as a matter of permission before
  // any lookup in the registry.
  other_root["root_id"] = "root-" + std::string(32, 'f');
  // The cases stop at different depths. The shape and limit cases fail before the admission is
  // looked at, whereas the bad cursor is a valid string at first and fails only once the inventory
  // has been read.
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
    // Refused requests still get their ID back; the bare number has none, so null is expected.
    EXPECT_EQ(answer["request_id"], c.request.isObject() ? Json::Value("page-1") : Json::Value()) << c.name;
  }
  // The highest limit still accepted, next to the refused 101 above.
  EXPECT_TRUE(node_inventory_dispatch(admission(), request("", 100), gateway())["ok"].asBool());
  // vms/ as a file: the directory fails, with the fixed message.
  std::filesystem::rename(default_root() / "vms", default_root() / "vms.moved");
  // The name exists, so the scan goes on to open it as a directory and fails with an exception
  // that is not an Error. That exercises the catch-all of the dispatch.
  orvik_cloud_test::spit(default_root() / "vms", "x");
  const Json::Value broken = node_inventory_dispatch(admission(), request(), gateway());
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["error"]["code"], "NODE_ROOT_UNAVAILABLE") << encode(broken);
}

}  // namespace
}  // namespace orvik
