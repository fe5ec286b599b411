// The client's task journal as a command meets it before anything is sent:
// request ids, the file of a request, records edited by hand or made for
// another operation, and a journal folder that is not a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/client.h"
#include "frontend/node/testing/scripted_node.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Each test puts a journal into a chosen state, then calls the client's journal functions and
// checks the error code, the returned value and often the bytes left on disk. Most tests write
// task files through store(), which builds one valid record and lets a lambda spoil or alter it;
// the last test lets the command create its own record against a scripted node. The expected paths
// and hashes are computed here again, so a change of the journal's file naming or record layout
// must be made in the fixture as well.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');
const std::string kVm = "vm-" + std::string(32, 'c');

// The home is opened before each test and closed after it, and base is the folder the journal
// paths hang from. GoogleTest builds a new fixture object for each test, so the tests can reuse
// ids such as r1.
class NodeVmClientJournal : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override { open_home(); }
  void TearDown() override { close_home(); }
  fs::path control() const { return base / "appdata" / "orvik" / "node-control"; }
  fs::path tasks() const { return control() / "client-vm-tasks"; }
  // The file name is a digest over a versioned prefix, a newline and the request id, so r1 is
  // hashed as "orvik-client-vm-task/1", newline, "r1". The account is not part of it: tasks of two
  // accounts under one id share a path, and only the scope inside the record tells them apart.
  fs::path file_of(const std::string& id) const {
    return tasks() / (digest("orvik-client-vm-task/1\n" + id) + ".json");
  }
  // Only the account authority; a node is never reached in these tests.
  static Json::Value authority(const std::string&, const std::string& path, const Json::Value&, const std::string&,
                               int) {
    // A command that got past the journal checks and asked for another path would end with
    // NODE_OFFLINE, which differs from the codes the journal tests expect.
    if (path != "/nodes/authority") throw Error("NODE_OFFLINE", "not reached in this test");
    return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                   {"observed_at", "2026-01-01T00:00:00Z"}, {"authority_expires_at", "2026-01-01T01:00:00Z"}});
  }
  // A stored task of request `id` for a start of the machine.
  void store(const std::string& id, const std::function<void(Json::Value&)>& change) {
    // The reference joins node and VM only, while the root id stands in its own member. The
    // request_ref of a task, built further down, does contain the root.
    const Json::Value target = object({{"schema", "orvik-vm-target/1"}, {"ref", kNode + "/" + kVm}, {"node_id", kNode},
                                       {"root_id", kRoot}, {"vm_id", kVm}, {"placement_revision", 1}});
    const Json::Value body = object({{"schema_version", 1}, {"operation", "start"}, {"request_id", id},
                                     {"target", target}, {"arguments", Json::Value(Json::objectValue)}});
    Json::Value record = object({{"schema_version", 1},
                                 {"scope", object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}})},
                                 {"request_id", id},
                                 {"input_reference", "vm1"},
                                 {"body", body},
                                 {"body_sha256", digest(cloud_canonical_json(body))},
                                 {"send_attempted", false},
                                 {"last_receipt", Json::Value()},
                                 {"transports", Json::Value(Json::arrayValue)},
                                 {"updated_at", "2026-01-01T00:00:00Z"}});
    // The lambda runs after body_sha256 was computed. Changing scope, send_attempted or transports
    // therefore keeps the hash valid, but a lambda that edits the body must also recompute the
    // hash unless a mismatch is wanted.
    change(record);
    fs::create_directories(tasks());
    orvik_cloud_test::spit(file_of(id), encode(record));
  }
  // Returns the code and message of the Error as one string, or an empty string if the command
  // went through, so one comparison covers both. The reference is fixed to vm1, the same as
  // input_reference in store(), which leaves the operation and the stored record as the things a
  // test varies.
  std::string command(const std::string& operation, const std::string& id) {
    try {
      node_vm_client_command(
          "vm1", operation, id, 5000, authority,
          [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; },
          [](int) -> Json::Value { throw Error("NODE_OFFLINE", "not reached in this test"); },
          Json::Value(Json::objectValue), Json::Value());
    } catch (const Error& e) {
      return e.code + ": " + e.what();
    }
    return "";
  }
};

TEST_F(NodeVmClientJournal, RequestIdsAndTheirFiles) {
  // The ids fail in three ways against the form the node side uses, 1 to 100 letters, digits,
  // underscores or hyphens: a dot, 101 characters, and no character at all.
  for (const std::string& id : {std::string("a.b"), std::string(101, 'a'), std::string()}) {
    EXPECT_EQ(orvik_cloud_test::error_of([&] { node_vm_client_has_request(id); }).code, "INVALID_ARGUMENT") << id;
  }
  EXPECT_FALSE(node_vm_client_has_request("r1"));
  // A directory stands where the task file would be, and it still counts as a request. An id is
  // thus taken as soon as something occupies its path, whether or not it is a readable record.
  fs::create_directories(file_of("r1"));
  EXPECT_TRUE(node_vm_client_has_request("r1"));
  fs::remove(file_of("r1"));
  // A node-control folder that is a link is refused even when it leads to a real folder.
  fs::create_directories(base / "elsewhere");
  // The real folder has to go first, because a symbolic link cannot be created over an existing
  // path.
  fs::remove_all(control());
  fs::create_directory_symlink(base / "elsewhere", control());
  EXPECT_EQ(orvik_cloud_test::error_of([] { node_vm_client_has_request("r1"); }).code, "ACCESS_DENIED");
}

TEST_F(NodeVmClientJournal, StoredTasksAreCheckedAndNeverRewritten) {
  // The hash is replaced after store() computed the right one, so the body no longer answers to
  // it. The file is read before and after the command to show that a refused record is left byte
  // for byte as it was.
  store("r1", [](Json::Value& r) { r["body_sha256"] = std::string(64, '0'); });
  const std::string edited = orvik_cloud_test::slurp(file_of("r1"));
  EXPECT_EQ(command("start", "r1"), "NODE_CLIENT_HISTORY_INVALID: Original client VM identity or semantic hash differs");
  EXPECT_EQ(orvik_cloud_test::slurp(file_of("r1")), edited);
  // The command looks under r2 and finds the file although another owner wrote it, since the owner
  // is not in the file name. The scope in the record is what causes the refusal.
  store("r2", [](Json::Value& r) { r["scope"]["owner_id"] = "owner2"; });
  EXPECT_EQ(command("start", "r2"),
            "NODE_AUTHORITY_CHANGED: Original client VM task belongs to a different normal account");
  // The record is left as store() built it, a start of vm1. Asking for poweroff under the same id
  // is the only difference, and an id stays bound to its first operation.
  store("r3", [](Json::Value&) {});
  EXPECT_EQ(command("poweroff", "r3"),
            "REQUEST_CONFLICT: Original VM operation, document or caller selection differs; query its saved request "
            "reference");
  // The rest of the record is as store() made it, so the refusal comes from this one transport
  // entry.
  store("r4", [](Json::Value& r) {
    r["transports"] = array({object({{"request_id", "vm-channel-1"}, {"kind", "submit"}, {"target", object({})},
                                     {"state", "prepared"}})});
  });
  EXPECT_EQ(command("start", "r4"), "NODE_CLIENT_HISTORY_INVALID: Original client task fields differ");
}

TEST_F(NodeVmClientJournal, HistoryPagesListThisAccountsTasks) {
  const Json::Value scope = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}});
  // With no task stored the page is empty, not an error.
  EXPECT_EQ(node_vm_client_history_page(scope, "", 1000)["entries"].size(), 0u);
  store("r1", [](Json::Value&) {});
  store("r2", [](Json::Value& r) { r["send_attempted"] = true; });
  store("r3", [](Json::Value& r) { r["scope"]["owner_id"] = "owner2"; });
  // A save running now leaves its temporary file: the listing goes on.
  orvik_cloud_test::spit(tasks() / (".orvik-" + std::string(32, 'a') + ".tmp"), "{");
  const Json::Value page = node_vm_client_history_page(scope, "", 1000);
  EXPECT_EQ(page["complete"], true);
  EXPECT_EQ(page["state_is_current"], false);
  std::map<std::string, std::string> states;
  for (const Json::Value& entry : page["entries"]) {
    states[entry["request_id"].asString()] = entry["state"].asString();
    EXPECT_EQ(entry["origin"], "client-history");
    // The reference has the form node/root/vm/request id, which is also the form
    // node_vm_client_observe_existing takes in the next test.
    EXPECT_EQ(entry["request_ref"], kNode + "/" + kRoot + "/vm/" + entry["request_id"].asString());
  }
  // r1 was never sent, so it is unsubmitted. r2 was marked as sent but has no receipt, so its
  // outcome is unknown. r3 belongs to owner2 and is left out without failing the page.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"r1", "unsubmitted"}, {"r2", "unknown"}}));
  EXPECT_EQ(orvik_cloud_test::error_of([&] { node_vm_client_history_page(scope, "zz", 1000); }).code,
            "INVALID_ARGUMENT");
  // Unlike the temporary file above, an entry with a foreign name stops the whole listing instead
  // of being skipped.
  orvik_cloud_test::spit(tasks() / "notes.txt", "x");
  EXPECT_EQ(orvik_cloud_test::error_of([&] { node_vm_client_history_page(scope, "", 1000); }).code,
            "NODE_CLIENT_HISTORY_INVALID");
}

// A receipt the node listed is kept as the last receipt of the task this
// computer sent under its request id, and of no other.
TEST_F(NodeVmClientJournal, ObservedReceiptsAreKeptInTheirOwnTask) {
  const Json::Value owner = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}});
  store("r1", [](Json::Value& r) { r["send_attempted"] = true; });
  // The body is read back from the stored file so that request_sha256 below is the digest of
  // exactly what the journal holds.
  const Json::Value body = decode(orvik_cloud_test::slurp(file_of("r1")))["body"];
  const std::string ref = kNode + "/" + kRoot + "/vm/r1";
  const Json::Value result = node_vm_result_for(
      success(object({{"vm_id", kVm}, {"state", "running"}}), "nodevm-1", "completed"), "r1", "nodevm-1",
      body["target"], "");
  const Json::Value receipt = object({{"schema", "orvik-node-task/1"},
                                      {"request_id", "r1"},
                                      {"request_ref", ref},
                                      {"request_sha256", digest(cloud_canonical_json(body))},
                                      {"target", body["target"]},
                                      {"operation", "start"},
                                      {"state", "completed"},
                                      {"accepted_at", "2026-01-01T00:00:01Z"},
                                      {"updated_at", "2026-01-01T00:00:02Z"},
                                      {"result", result},
                                      {"receipt_is_current_authority", false}});
  // Observing fills last_receipt and leaves send_attempted and transports alone. The listed state
  // then follows the receipt: a sent task without one was unknown in the test above, and here it
  // is completed.
  EXPECT_TRUE(node_vm_client_observe_existing(owner, ref, receipt));
  const Json::Value kept = decode(orvik_cloud_test::slurp(file_of("r1")));
  EXPECT_EQ(kept["last_receipt"], receipt);
  EXPECT_EQ(kept["send_attempted"], true);
  EXPECT_EQ(kept["transports"], Json::Value(Json::arrayValue));
  const Json::Value page = node_vm_client_history_page(owner, "", 1000);
  EXPECT_EQ(page["entries"][0]["state"], "completed");

  // No task of that request id: nothing is written.
  Json::Value other = receipt;
  // The id is changed in the three members that carry it, so the receipt agrees with the reference
  // passed in. The missing task then gives false and no file, not an error.
  other["request_id"] = "r9";
  other["request_ref"] = kNode + "/" + kRoot + "/vm/r9";
  other["result"]["request_id"] = "r9";
  EXPECT_FALSE(node_vm_client_observe_existing(owner, kNode + "/" + kRoot + "/vm/r9", other));
  EXPECT_FALSE(fs::exists(file_of("r9")));
  // A receipt for another body under the same id, another account, another reference.
  store("r2", [](Json::Value&) {});
  // Only the ids and the operation are changed. request_sha256 is still the digest of r1's body,
  // which differs from r2's because the request id is part of the body, and r2 was stored as a
  // start, not a reset.
  Json::Value foreign = receipt;
  foreign["request_id"] = "r2";
  foreign["request_ref"] = kNode + "/" + kRoot + "/vm/r2";
  foreign["result"]["request_id"] = "r2";
  foreign["operation"] = "reset";
  const std::string before = orvik_cloud_test::slurp(file_of("r2"));
  EXPECT_EQ(orvik_cloud_test::error_of([&] { node_vm_client_observe_existing(owner, foreign["request_ref"].asString(),
                                                                             foreign); })
                .code,
            "NODE_PROTOCOL_ERROR");
  EXPECT_EQ(orvik_cloud_test::slurp(file_of("r2")), before);
  EXPECT_EQ(orvik_cloud_test::error_of([&] { node_vm_client_observe_existing(owner, ref + "x", receipt); }).code,
            "NODE_PROTOCOL_ERROR");
  // An owner without app_id and a complete owner with another owner_id both end in the same code,
  // so a partial scope is not treated as a match.
  const Error e = orvik_cloud_test::error_of(
      [&] { node_vm_client_observe_existing(object({{"owner_id", "owner1"}}), ref, receipt); });
  EXPECT_EQ(e.code, "NODE_AUTHORITY_CHANGED");
  EXPECT_EQ(std::string(e.what()), "Use the current normal account");
  EXPECT_EQ(orvik_cloud_test::error_of([&] {
              node_vm_client_observe_existing(object({{"app_id", "app_orvik"}, {"owner_id", "owner2"}}), ref, receipt);
            }).code,
            "NODE_AUTHORITY_CHANGED");
}

// A send whose peer connection failed is repeated on a channel of its own:
// the channel of the failed attempt holds that attempt's signals at the
// gateway, which no new peer can continue. The task and its request id stay.
TEST_F(NodeVmClientJournal, AFailedConnectionIsRepeatedOnAFreshChannel) {
  orvik_node_test::ScriptedNode node;
  const Json::Value target = orvik_node_test::scripted_target();
  Json::Value machine = target;
  machine.removeMember("schema");
  machine["name"] = "vm1";
  machine["connection_state"] = "online";
  machine["location"] = object({{"kind", "node"}, {"node_id", target["node_id"]}});
  const Json::Value inventory = object({{"schema", "orvik-inventory/1"},
                                        {"machines", array({machine})},
                                        {"sources", Json::Value(Json::arrayValue)},
                                        {"complete", true}});
  std::vector<std::string> channels;
  // Both calls use the same request id and arguments, so the second one is a repeat of task f1.
  // The callback notes the channel's own request id before it throws, which gives the test one
  // entry per connection attempt.
  const auto start = [&] {
    return orvik_cloud_test::error_of([&] {
             node_vm_client_command(
                 "vm1", "start", "f1", 5000, node.gateway(),
                 [&](const NodeChannelAdmission& admission) -> std::unique_ptr<NodePeerStream> {
                   channels.push_back(admission.channel["request_id"].asString());
                   throw Error("NODE_CONNECTION_FAILED", "WebRTC direct connection failed");
                 },
                 [&](int) { return inventory; }, Json::Value(Json::objectValue), Json::Value());
           })
        .code;
  };
  EXPECT_EQ(start(), "NODE_CONNECTION_FAILED");
  EXPECT_EQ(start(), "NODE_CONNECTION_FAILED");
  // The assertion ends the test here if an attempt is missing, before the elements are read by
  // index.
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_NE(channels[0], channels[1]);
  const Json::Value record = decode(orvik_cloud_test::slurp(file_of("f1")));
  // No stream was ever returned, so the task still counts as not sent. Each attempt has left its
  // own transport entry, in the order in which the channels were opened.
  EXPECT_EQ(record["send_attempted"], false);
  ASSERT_EQ(record["transports"].size(), 2u);
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    EXPECT_EQ(record["transports"][i]["request_id"], channels[i]);
    EXPECT_EQ(record["transports"][i]["state"], "attempted");
  }
}

}  // namespace
}  // namespace orvik
