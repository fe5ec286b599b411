// The records both ends of a remote VM operation check alike: what a local
// outcome may tell, the stored public result, the task receipt and the
// command result a client makes of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frontend/image/canonical_json.h"
#include "frontend/node/client.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Each identity is a prefix and 32 repeated characters. The target and the references are built
// from these same constants, so a case that swaps one value, such as a vm_id ending in 32 times
// 'd', disagrees with the target in that value alone.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');
const std::string kVm = "vm-" + std::string(32, 'c');

// The same six members go into the request body, the receipt and the calls that make results, so
// the identity checks start from agreement and a case breaks just what it means to break.
Json::Value binding() {
  return object({{"schema", "orvik-vm-target/1"}, {"ref", kNode + "/" + kVm}, {"node_id", kNode},
                 {"root_id", kRoot}, {"vm_id", kVm}, {"placement_revision", 1}});
}

// Turns the outcome into one string: "CODE: text" when an Error was thrown, empty when the action
// returned. One comparison thus covers refusal and acceptance. Another exception type is not
// caught and fails the test.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.code + ": " + e.what();
  }
  return "";
}

// The outcome carries the local request ID "nodevm-x". Callers hand node_vm_result_for the same ID
// as its third argument, while "r1" is the ID of the remote request.
Json::Value local_success(Json::Value data) { return success(std::move(data), "nodevm-x", "completed"); }

Json::Value body(const std::string& operation = "start") {
  return object({{"schema_version", 1}, {"operation", operation}, {"request_id", "r1"}, {"target", binding()},
                 {"arguments", Json::Value(Json::objectValue)}});
}

// Has exactly eleven members. The digest is taken over body(operation), so a receipt made for
// another operation matches only a body made for that same operation.
Json::Value receipt(const std::string& state, const Json::Value& result, const std::string& operation = "start") {
  return object({{"schema", "orvik-node-task/1"}, {"request_id", "r1"}, {"request_ref", kNode + "/" + kRoot + "/vm/r1"},
                 {"request_sha256", digest(cloud_canonical_json(body(operation)))}, {"target", binding()},
                 {"operation", operation}, {"state", state}, {"accepted_at", "2026-01-01T00:00:00Z"},
                 {"updated_at", "2026-01-01T00:00:01Z"}, {"result", result}, {"receipt_is_current_authority", false}});
}

TEST(NodeVmPublicResults, LocalOutcomesKeepOnlyTheirPublicFacts) {
  // Making a result drops root_path without an error. Reading a stored one, below, refuses the
  // same field, since a stored result should already have been reduced.
  const Json::Value stored = node_vm_result_for(
      local_success(object({{"vm_id", kVm}, {"name", "vm1"}, {"state", "running"}, {"root_path", "/home/x"}})), "r1",
      "nodevm-x", binding(), "");
  EXPECT_EQ(stored["data"], object({{"vm_id", kVm}, {"name", "vm1"}, {"state", "running"}}));
  EXPECT_EQ(code_of([] {
              node_vm_status_projection(object({{"root_path", "/x"}}), binding(), true);
            }),
            "NODE_LOCAL_PROTOCOL_ERROR: Stored VM outcome has a private or unknown field");
  const char* invalid = "NODE_LOCAL_PROTOCOL_ERROR: Local VM outcome field has an invalid type or identity";
  struct Case {
    const char* what;
    Json::Value outcome;
    bool refused;
  };
  // Each outcome holds a single field, so a refusal can come from that field alone. The name limit
  // is tested on both sides: 200 bytes pass, 201 do not, and an empty name is refused too.
  const std::vector<Case> cases = {
      {"name of 200 bytes", object({{"name", std::string(200, 'n')}}), false},
      {"name of 201 bytes", object({{"name", std::string(201, 'n')}}), true},
      {"empty name", object({{"name", ""}}), true},
      {"revision 0", object({{"config_revision", 0}}), true},
      {"revision 1", object({{"config_revision", 1}}), false},
      {"another machine", object({{"vm_id", "vm-" + std::string(32, 'd')}}), true},
      {"upper-case state", object({{"state", "Running"}}), true},
      {"a power action", object({{"power_action", "hard_reset"}}), false},
      {"another policy", object({{"disk_policy", "deleted"}}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { node_vm_status_projection(c.outcome, binding(), true); }), c.refused ? invalid : "")
        << c.what;
  }
}

TEST(NodeVmPublicResults, FailuresCarryOnlyTheirCode) {
  // A timeout does not tell whether the operation took effect, so its state is "unknown"; an
  // invalid argument, further down, gives "rejected".
  const Json::Value slow = node_vm_result_for(failure(Error("NETWORK_TIMEOUT", "at /home/x"), "nodevm-x"), "r1",
                                              "nodevm-x", binding(), "");
  EXPECT_EQ(slow["operation_state"], "unknown");
  EXPECT_EQ(slow["error"]["code"], "NETWORK_TIMEOUT");
  // Searches the whole encoded result, so the path from the error text would be found in whichever
  // member it had slipped into.
  EXPECT_EQ(encode(slow).find("/home/x"), std::string::npos);
  EXPECT_EQ(node_vm_result_for(failure(Error("INVALID_ARGUMENT", "no"), "nodevm-x"), "r1", "nodevm-x", binding(), "")
                ["operation_state"],
            "rejected");
  Json::Value lower = failure(Error("INVALID_ARGUMENT", "no"), "nodevm-x");
  // Starts from a well-formed failure and spoils just the code, which has to be upper case here.
  lower["error"]["code"] = "invalid";
  EXPECT_EQ(code_of([&] { node_vm_result_for(lower, "r1", "nodevm-x", binding(), ""); }),
            "NODE_LOCAL_PROTOCOL_ERROR: Local command returned an invalid error");
  // The outcome answers "nodevm-x" but "r1" is given as the expected local ID, so it counts as the
  // answer to some other request.
  EXPECT_EQ(code_of([] { node_vm_result_for(local_success(object({})), "r1", "r1", binding(), ""); }),
            "NODE_LOCAL_PROTOCOL_ERROR: Local command did not return its original request");
  // A deletion tells only that the files were kept.
  const std::string id = "deleted-" + std::string(32, 'e');
  // The local state "deleting" is stored as "deleted", and disk_policy "retained" is added
  // although the local outcome does not mention it.
  const Json::Value deleted = node_vm_result_for(
      local_success(object({{"vm_id", kVm}, {"deletion_id", id}, {"state", "deleting"}})), "r1", "nodevm-x",
      binding(), "delete");
  EXPECT_EQ(deleted["data"], object({{"vm_id", kVm}, {"deletion_id", id}, {"state", "deleted"}, {"disk_policy", "retained"}}));
  // With "delete" an extra name is refused, not dropped, even though the same field is public for
  // other operations.
  EXPECT_EQ(code_of([&] {
              node_vm_result_for(local_success(object({{"vm_id", kVm}, {"deletion_id", id}, {"name", "x"}})), "r1",
                                 "nodevm-x", binding(), "delete");
            }),
            "NODE_LOCAL_PROTOCOL_ERROR: Logical deletion receipt must retain files without exposing host paths");
  // The reverse case: a deletion_id is valid only in the result of a "delete".
  EXPECT_EQ(code_of([&] {
              node_vm_result_for(local_success(object({{"deletion_id", id}})), "r1", "nodevm-x", binding(), "start");
            }),
            "NODE_LOCAL_PROTOCOL_ERROR: Deletion fields cannot describe another operation");
}

TEST(NodeVmReceipts, OnlyTheExactFormIsAccepted) {
  const Json::Value done =
      node_vm_result_for(local_success(object({{"state", "running"}})), "r1", "nodevm-x", binding(), "");
  // Differs from `done` in operation_state alone, so the cases using it test how the receipt's
  // state and its result's state fit together.
  Json::Value pending = done;
  pending["operation_state"] = "pending";
  const std::string refused = "NODE_PROTOCOL_ERROR: Remote original task receipt differs from its exact request identity";
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> change;
    bool accepted;
  };
  // A receipt state allows only certain results: "completed" refuses a pending one, "unknown"
  // takes it, and "accepted" may not hold the finished one. The digest case keeps the length of 64
  // characters, so it is the value that fails, not the form.
  const std::vector<Case> cases = {
      {"as made", [](Json::Value&) {}, true},
      {"a twelfth member", [](Json::Value& r) { r["extra"] = 1; }, false},
      {"no result member", [](Json::Value& r) { r.removeMember("result"); }, false},
      {"current authority", [](Json::Value& r) { r["receipt_is_current_authority"] = true; }, false},
      {"authority as text", [](Json::Value& r) { r["receipt_is_current_authority"] = "false"; }, false},
      {"completed but pending", [&](Json::Value& r) { r["result"] = pending; }, false},
      {"unknown and pending", [&](Json::Value& r) { r["state"] = "unknown"; r["result"] = pending; }, true},
      {"accepted with a result", [](Json::Value& r) { r["state"] = "accepted"; }, false},
      {"another reference", [](Json::Value& r) { r["request_ref"] = kNode + "/" + kRoot + "/vm/r2"; }, false},
      {"another digest", [](Json::Value& r) { r["request_sha256"] = std::string(64, '0'); }, false},
      {"a start with an upload", [](Json::Value& r) { r["result"]["data"]["cloud_upload"] = 1; }, false},
  };
  for (const Case& c : cases) {
    // A fresh receipt for each case keeps one change from leaking into the next.
    Json::Value r = receipt("completed", done);
    c.change(r);
    EXPECT_EQ(code_of([&] { validate_node_vm_receipt(r, body()); }), c.accepted ? "" : refused) << c.what;
  }
  // Member order on the wire does not matter: the digest is over canonical JSON.
  EXPECT_EQ(code_of([&] { validate_node_vm_receipt(receipt("completed", done), decode(encode(body()))); }), "");
  // This check has no request body to compare; the expected reference ending in "r1" or "r2"
  // decides.
  EXPECT_EQ(code_of([&] { validate_node_vm_receipt_ref(receipt("completed", done), kNode + "/" + kRoot + "/vm/r1"); }),
            "");
  EXPECT_EQ(code_of([&] { validate_node_vm_receipt_ref(receipt("completed", done), kNode + "/" + kRoot + "/vm/r2"); }),
            refused);
}

TEST(NodeVmReceipts, CommandResultsNeverCallAnUnconfirmedTaskFailed) {
  // An attempted task has no result yet. The client reports OUTCOME_UNKNOWN and hands on the whole
  // receipt in the details, so the caller can still follow the task.
  const Json::Value attempted = node_vm_command_result(receipt("attempted", Json::Value()), "r1");
  EXPECT_EQ(attempted["ok"], false);
  EXPECT_EQ(attempted["operation_state"], "unknown");
  EXPECT_EQ(attempted["error"]["code"], "OUTCOME_UNKNOWN");
  EXPECT_EQ(attempted["error"]["details"]["task_receipt"], receipt("attempted", Json::Value()));
  const Json::Value failed_result =
      node_vm_result_for(failure(Error("VM_BUSY", "x"), "nodevm-x"), "r1", "nodevm-x", binding(), "");
  // A failed receipt does hold a result, so its own code and "rejected" state come through in
  // place of OUTCOME_UNKNOWN.
  const Json::Value failed = node_vm_command_result(receipt("failed", failed_result), "r1");
  EXPECT_EQ(failed["error"]["code"], "VM_BUSY");
  EXPECT_EQ(failed["operation_state"], "rejected");
  // The stored data is empty here, so both members checked below are added by
  // node_vm_command_result: a receipt describes a past outcome, not the present state.
  const Json::Value done = node_vm_command_result(
      receipt("completed", node_vm_result_for(local_success(object({})), "r1", "nodevm-x", binding(), "")), "r1");
  EXPECT_EQ(done["data"]["state_is_current"], false);
  EXPECT_EQ(done["data"]["location"], object({{"kind", "node"}, {"node_id", kNode}}));
  // The receipt is sound but belongs to "r1"; asking for "r2" must not return another request's
  // outcome.
  EXPECT_EQ(code_of([] { node_vm_command_result(receipt("attempted", Json::Value()), "r2"); }),
            "NODE_PROTOCOL_ERROR: Remote original task receipt differs from its exact request identity");
}

}  // namespace
}  // namespace orvik
