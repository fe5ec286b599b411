// The manager's node model against a real serving node: computer B serves
// its 250 machines, the model of computer A (this process) lists them.
#include <set>
#include <thread>

#include "frontend/node/testing/two_computers.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"

namespace {

using orvik::encode;

class ManagerNodeRows : public orvik_node_test::TwoComputers {};

TEST_F(ManagerNodeRows, TheNormalModelListsTheMachinesOfBAsNodeRows) {
  orvik_node_test::Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());

  const Json::Value doc = orvik::normal_manager_node_inventory(60000);
  EXPECT_EQ(doc["schema"], "orvik-inventory/1");
  EXPECT_TRUE(doc.isMember("manager_authority")) << encode(doc["sources"]);

  auto nodes = orvik::normal_manager_nodes();
  Json::Value status = nodes->status();
  while (status["generation"].asUInt64() < 1 || status["state"] == "refreshing") {
    std::this_thread::yield();
    status = nodes->status();
  }
  EXPECT_EQ(status["state"], "ready") << encode(status);
  const Json::Value listing = orvik::decode(R"({"roots":[],"selected_root_id":null})");
  const Json::Value registry = nodes->registry(listing);
  std::set<std::string> seen, names;
  int local = 0;
  for (const Json::Value& source : registry["roots"]) {
    if (!orvik::manager_remote_row(source)) {
      local += static_cast<int>(source["machines"].size());
      continue;
    }
    EXPECT_EQ(source["root_id"], root_id_);
    for (const Json::Value& machine : source["machines"]) {
      const Json::Value row = orvik::manager_machine_row(source, machine);
      EXPECT_TRUE(orvik::manager_remote_row(row)) << encode(row);
      EXPECT_EQ(row["location"]["kind"], "node");
      EXPECT_EQ(row["node_name"], "nodeB");
      EXPECT_EQ(row["manager_role"], "manager");
      EXPECT_EQ(row["available"], true) << encode(row);
      EXPECT_FALSE(row.isMember("path"));
      EXPECT_TRUE(seen.insert(orvik::manager_row_key(row)).second) << encode(row);
      names.insert(row["name"].asString());
    }
  }
  EXPECT_EQ(seen.size(), 250u) << encode(registry);
  EXPECT_EQ(names.size(), 250u);
  EXPECT_TRUE(names.count("b0000") && names.count("b0249"));
  EXPECT_EQ(local, 0);  // the given listing holds no local root: every machine row came from the node

  b_.data({"node", "stop"});
  EXPECT_EQ(serving.wait(), 0);
}

}  // namespace
