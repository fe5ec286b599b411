#include "frontend/store/node.h"

#include <regex>

#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::read_file;
using testing_support::write_file;

class NodeTest : public testing_support::PrivateHome {
 protected:
  fs::path node_file() const { return user_folder() / "node.json"; }
};

const std::string kGuid = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST_F(NodeTest, CreatedOnceThenRead) {
  Json::Value first = store::node_identity(kGuid);
  EXPECT_TRUE(std::regex_match(first["node_id"].asString(), std::regex("node-[0-9a-f]{32}")));
  EXPECT_TRUE(fs::exists(user_folder() / "node.lock"));
  EXPECT_EQ(store::node_identity(kGuid), first);
  // Extra keys of a stored record are kept.
  Json::Value extended = first;
  extended["note"] = "kept";
  write_file(node_file(), encode(extended));
  EXPECT_EQ(store::node_identity(kGuid)["note"], "kept");
}

TEST_F(NodeTest, RecordOfAnotherHostIsRefusedAndKept) {
  store::node_identity(kGuid);
  const std::string before = read_file(node_file());
  EXPECT_ORVIK_ERROR(store::node_identity(std::string("another-host")), "NODE_IDENTITY_CHANGED",
                     "Node metadata belongs to a different host or user profile");
  EXPECT_EQ(read_file(node_file()), before);
  EXPECT_ORVIK_ERROR(store::node_identity(std::nullopt), "NODE_IDENTITY_UNAVAILABLE",
                     "Cannot read this host's stable identity");
}

TEST_F(NodeTest, InvalidRecords) {
  const Json::Value good = store::node_identity(kGuid);
  struct {
    const char* member;
    Json::Value value;
  } cases[] = {{"node_id", "node-0123456789ABCDEF0123456789abcdef"},
               {"node_id", "node-0123456789abcdef"},
               {"node_id", "host-0123456789abcdef0123456789abcdef"},
               {"schema_version", 2},
               {"schema_version", 1.0},
               {"schema_version", "1"}};
  for (const auto& c : cases) {
    Json::Value record = good;
    record[c.member] = c.value;
    record["host_binding"] = "wrong too";
    write_file(node_file(), encode(record));
    EXPECT_ORVIK_ERROR(store::node_identity(kGuid), "NODE_IDENTITY_INVALID",
                       "Invalid local node identity; preserve the original metadata");
  }
  write_file(node_file(), "{broken");
  EXPECT_EQ(testing_support::error_of([] { store::node_identity(kGuid); }).code, "INVALID_ARGUMENT");
  EXPECT_EQ(read_file(node_file()), "{broken");
}

TEST_F(NodeTest, References) {
  if (!store::machine_guid()) GTEST_SKIP() << "this host has no machine id";
  Store root(base / "root", true);
  const std::string node_id = local_node_identity()["node_id"].asString();
  const std::string vm = "vm-" + std::string(32, 'c');
  EXPECT_EQ(local_vm_ref(vm), node_id + "/" + vm);
  Json::Value placement = vm_placement_metadata(root, object({{"vm_id", vm}}));
  EXPECT_EQ(placement["ref"], local_vm_ref(vm));
  EXPECT_EQ(placement["root_id"], root.record["root_id"]);
  EXPECT_EQ(placement["placement_revision"], 1);
  EXPECT_EQ(placement["connection_state"], "online");
  EXPECT_EQ(placement.size(), 7u);
  EXPECT_EQ(local_request_reference(root, "export", "a1"),
            Json::Value(node_id + "/" + root.record["root_id"].asString() + "/export/a1"));
}

}  // namespace
}  // namespace orvik
