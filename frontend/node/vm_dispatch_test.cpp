// The node's dispatch of typed VM requests against machines made by the
// product itself, a channel that a gateway of the test's own keeps current,
// and an executor that records its calls instead of running anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
// Each refusal in the first test must carry this exact text beside its code, so a message that
// named the reason for one case would fail there.
const char* const kFailure = "The original node VM request could not be processed";

// Requests go through node_vm_dispatch with the recorder as executor, and the tests judge the
// reply, the `executed` count and the files under tasks(). GoogleTest builds a new fixture for
// each test, so the count starts at 0 and `answer` at its default every time.
class NodeVmDispatch : public orvik_node_test::LocalMachineTest {
 protected:

  NodeChannelAdmission admission(const std::string& action = "start", const std::string& side = "node") const {
    return orvik_node_test::local_admission(node_id, root_id, action, side, "vm-channel-1");
  }
  // A gateway for which the channel is current (the root granted to a manager).
  CloudCall gateway() const { return orvik_node_test::current_gateway(node_id, root_id, "manager"); }
  // Builds a well-formed request of six members, which the tests then spoil in one place at a
  // time. The default of 5000 lies inside the accepted timeouts.
  Json::Value request(const std::string& id, const std::string& operation = "start", int timeout = 5000) const {
    return object({{"schema_version", 1}, {"operation", operation}, {"request_id", id}, {"target", target},
                   {"arguments", Json::Value(Json::objectValue)}, {"timeout_ms", timeout}});
  }
  // Records every call; answers with `local` made for the call's request id.
  NodeVmExecutor recorder() {
    // The lambda captures the fixture, not a copy of `answer`, so a test may replace `answer`
    // between two dispatches and the next run uses the new one.
    return [this](const std::string& operation, const NodeVmTarget& resolved, const Json::Value&,
                  const std::string& internal, int, NodeVmCommitGuard guard) {
      // Counted before the guard and the answer, so a run that ends in an exception still counts.
      // The tests with a throwing `answer` depend on this order.
      ++executed;
      EXPECT_EQ(resolved.target, target);
      guard(Store(resolved.root, false), resolved.config);
      last_operation = operation;
      return answer(internal);
    };
  }
  // Admission, gateway and recorder are made anew for each call. A repeat can therefore not be
  // recognised by these arguments, apart from the request id in the payload.
  Json::Value dispatch(const Json::Value& payload, const std::string& action = "start") {
    return node_vm_dispatch(admission(action), payload, gateway(), recorder());
  }
  fs::path tasks() const { return base / "appdata" / "orvik" / "node-control" / "vm-tasks"; }

  std::string last_operation;
  int executed = 0;
  // The root_path member is extra data that must not come back: the receipt test expects only
  // vm_id, name and state, and searches the whole reply for "/secret".
  std::function<Json::Value(const std::string&)> answer = [this](const std::string& internal) {
    return success(object({{"vm_id", vm_id}, {"name", "alpha"}, {"state", "running"}, {"root_path", "/secret/root"}}),
                   internal, "completed");
  };
};

TEST_F(NodeVmDispatch, RefusalsNeverReachTheExecutor) {
  struct Case {
    const char* what;
    Json::Value payload;
    std::string action;
    // The id expected in the reply. It is null when the payload is no object and has no id to give
    // back; otherwise a refusal still repeats the caller's id.
    Json::Value request_id;
    const char* code;
  };
  Json::Value seventh = request("r1");
  seventh["extra"] = 1;
  Json::Value elsewhere = request("r1");
  // The replacement has the form of a root id, and the expected code is a denied permission, not
  // an invalid argument.
  elsewhere["target"]["root_id"] = "root-" + std::string(32, '0');
  // The timeouts 0 and 30001 fall just outside the accepted range; the next test shows 30000 being
  // accepted. The last case is a well-formed lookup on a channel that permits it, so only the
  // absent task is left to refuse.
  const std::vector<Case> cases = {
      {"not an object", Json::Value("start"), "start", Json::Value(), "INVALID_ARGUMENT"},
      {"an array", array({1}), "start", Json::Value(), "INVALID_ARGUMENT"},
      {"a seventh member", seventh, "start", "r1", "INVALID_ARGUMENT"},
      {"timeout 30001", request("r1", "start", 30001), "start", "r1", "INVALID_ARGUMENT"},
      {"timeout 0", request("r1", "start", 0), "start", "r1", "INVALID_ARGUMENT"},
      {"delete on a start channel", request("r1", "delete"), "start", "r1", "NODE_PERMISSION_DENIED"},
      {"another root", elsewhere, "start", "r1", "NODE_PERMISSION_DENIED"},
      {"an unknown operation", request("r1", "format"), "start", "r1", "NODE_REMOTE_OPERATION_UNSUPPORTED"},
      {"start on a reboot channel", request("r1"), "reboot", "r1", "NODE_PERMISSION_DENIED"},
      {"lookup of nothing",
       object({{"schema_version", 1}, {"operation", "request"}, {"request_id", "q1"}, {"original_request_id", "none"},
               {"task_operation", "lookup"}}),
       "show", "q1", "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    const Json::Value reply = dispatch(c.payload, c.action);
    EXPECT_EQ(reply["ok"], false) << c.what;
    EXPECT_EQ(reply["request_id"], c.request_id) << c.what;
    EXPECT_EQ(reply["data"], Json::Value()) << c.what;
    EXPECT_EQ(reply["error"], object({{"code", c.code}, {"message", kFailure}})) << c.what;
    // The exact size catches any member added to a refusal, which the comparisons above would let
    // through.
    EXPECT_EQ(reply.size(), 5u) << c.what;
  }
  Json::Value text_timeout = request("r1");
  // As a number 1000 would be accepted, so this refusal is about the JSON type: text is not
  // converted.
  text_timeout["timeout_ms"] = "1000";
  EXPECT_EQ(dispatch(text_timeout)["error"]["code"], "INVALID_ARGUMENT");
  // The client's end of a channel never dispatches.
  EXPECT_EQ(node_vm_dispatch(admission("start", "client"), request("r1"), gateway(), recorder())["error"]["code"],
            "NODE_PERMISSION_DENIED");
  EXPECT_EQ(executed, 0);
  // The directory may be absent or empty, and both mean that no refusal left a task record. The
  // existence test comes first because is_empty throws for a path that does not exist.
  EXPECT_FALSE(fs::exists(tasks()) && !fs::is_empty(tasks()));
}

TEST_F(NodeVmDispatch, ATaskRunsOnceAndEveryRepeatGetsItsReceipt) {
  const Json::Value first = dispatch(request("r1", "start", 30000));
  ASSERT_EQ(first["ok"], true) << encode(first);
  const Json::Value& receipt = first["data"];
  EXPECT_EQ(receipt["state"], "completed");
  EXPECT_EQ(receipt["request_ref"], node_id + "/" + root_id + "/vm/r1");
  EXPECT_EQ(receipt["result"]["data"], object({{"vm_id", vm_id}, {"name", "alpha"}, {"state", "running"}}));
  EXPECT_EQ(encode(first).find("/secret"), std::string::npos);
  EXPECT_EQ(executed, 1);
  Json::Value body = request("r1");
  // The receipt is checked against the body without its timeout, in keeping with the rule that the
  // timeout is no part of a task's identity.
  body.removeMember("timeout_ms");
  EXPECT_NO_THROW(validate_node_vm_receipt(receipt, body));

  // Figure (not a check): the dispatch of a repeated request.
  const auto before = std::chrono::steady_clock::now();
  // These repeats also count as a check: `executed` must still be 1 further down, so none of the
  // twenty may reach the executor.
  for (int i = 0; i < 20; ++i) dispatch(request("r1"));
  std::printf("repeated request dispatched in %.2f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() / 20);

  // Another timeout is the same task; another body under the id conflicts.
  EXPECT_EQ(dispatch(request("r1", "start", 100))["data"], receipt);
  Json::Value other = request("r1");
  // vm_id and ref change together, so the target still agrees with itself and the conflict comes
  // from its difference from the recorded r1.
  other["target"]["vm_id"] = "vm-" + std::string(32, '1');
  other["target"]["ref"] = node_id + "/vm-" + std::string(32, '1');
  EXPECT_EQ(dispatch(other)["error"]["code"], "REQUEST_CONFLICT");
  // The reboot goes over a reboot channel, so the grant is satisfied and the clash with the
  // recorded start is what remains.
  EXPECT_EQ(dispatch(request("r1", "reboot"), "reboot")["error"]["code"], "REQUEST_CONFLICT");
  // The same id naming a root this channel was not granted is refused for
  // the grant, before the journal is asked about the id.
  Json::Value elsewhere = request("r1");
  elsewhere["target"]["root_id"] = "root-" + std::string(32, '0');
  EXPECT_EQ(dispatch(elsewhere)["error"]["code"], "NODE_PERMISSION_DENIED");
  EXPECT_EQ(executed, 1);

  // Lookups: any operation on a "show" channel, or the task's own on its channel.
  const auto lookup = [](const char* operation) {
    // q1 is the id of the lookup itself, while original_request_id names the task that is sought.
    // The data that comes back is r1's receipt, unchanged.
    return object({{"schema_version", 1}, {"operation", "request"}, {"request_id", "q1"},
                   {"original_request_id", "r1"}, {"task_operation", operation}});
  };
  EXPECT_EQ(dispatch(lookup("lookup"), "show")["data"], receipt);
  EXPECT_EQ(dispatch(lookup("lookup"), "start")["error"]["code"], "NODE_PERMISSION_DENIED");
  EXPECT_EQ(dispatch(lookup("start"), "start")["data"], receipt);
  // The channel permits reboot, but r1 was a start, so the lookup conflicts with the record and
  // does not report the task under the wrong operation.
  EXPECT_EQ(dispatch(lookup("reboot"), "reboot")["error"]["code"], "REQUEST_CONFLICT");
  EXPECT_EQ(executed, 1);
}

TEST_F(NodeVmDispatch, UncertainOutcomesAreUnknownNeverFailed) {
  answer = [](const std::string&) -> Json::Value { throw std::runtime_error("lost"); };
  const Json::Value thrown = dispatch(request("r1"));
  EXPECT_EQ(thrown["data"]["state"], "unknown") << encode(thrown);
  EXPECT_EQ(thrown["data"]["result"], Json::Value());
  // The code of a failure decides the state: after a timeout the effect may have taken place, so
  // the task is unknown, whereas INVALID_ARGUMENT below gives a definite failure.
  answer = [](const std::string& internal) { return failure(Error("NETWORK_TIMEOUT", "slow"), internal); };
  EXPECT_EQ(dispatch(request("r2"))["data"]["state"], "unknown");
  answer = [](const std::string& internal) { return failure(Error("INVALID_ARGUMENT", "no"), internal); };
  const Json::Value failed = dispatch(request("r3"));
  EXPECT_EQ(failed["data"]["state"], "failed");
  // The executor's own message, "no", does not reach the caller. Only the code is kept, with a
  // fixed message and a hint to query the original request.
  EXPECT_EQ(failed["data"]["result"]["error"],
            object({{"code", "INVALID_ARGUMENT"},
                    {"message", "The original node VM operation did not complete successfully"},
                    {"retry", "query_original_request"}}));
  EXPECT_EQ(executed, 3);
  // The node ended after saving "attempted": the internal request id of the task.
  const auto interrupt = [this](const std::string& id) {
    std::string internal;
    for (const auto& entry : fs::directory_iterator(tasks())) {
      if (entry.path().extension() != ".json") continue;
      Json::Value record = decode(orvik_cloud_test::slurp(entry.path()));
      if (record["request_id"] != Json::Value(id)) continue;
      record["state"] = "attempted";
      // State and result are put back together, since a finished result beside "attempted" would
      // not look like an interrupted task. All other members stay as the dispatch saved them.
      record["result"] = Json::Value();
      orvik_cloud_test::spit(entry.path(), encode(record));
      internal = record["internal_request_id"].asString();
    }
    return internal;
  };
  // During the effect (the local start had recorded the request): unknown, not run again.
  const std::string internal = interrupt("r3");
  fs::create_directories(default_root() / "requests");
  // The fingerprint covers the command, the machine and an empty set of options. It has to be
  // built from the same words as the request, or the journal record would not count as belonging
  // to the task.
  const std::string fingerprint = digest(encode(array({"start", vm_id, Json::Value(Json::objectValue)})));
  orvik_cloud_test::spit(default_root() / "requests" / (internal + ".json"),
                         encode(object({{"request_id", internal},
                                        {"fingerprint", fingerprint},
                                        {"command", "start"},
                                        {"vm_id", vm_id},
                                        {"state", "pending"}})));
  EXPECT_EQ(dispatch(request("r3"))["data"]["state"], "unknown");
  // Still the three runs of r1, r2 and r3: a pending local record is enough to stop r3 from being
  // run a second time.
  EXPECT_EQ(executed, 3);
  // Before the local start recorded it: nothing was applied, and the repeat runs it once.
  answer = [this](const std::string& id) {
    return success(object({{"vm_id", vm_id}, {"state", "running"}}), id, "completed");
  };
  ASSERT_EQ(dispatch(request("r4"))["data"]["state"], "completed");
  // The returned id is not needed, because no local journal file is written for r4. That absence
  // is the one thing that sets this case apart from r3.
  interrupt("r4");
  EXPECT_EQ(dispatch(request("r4"))["data"]["state"], "completed");
  // Three earlier runs, the first run of r4 and its rerun after the interruption make 5. The
  // dispatch that follows finds a completed task and adds none.
  EXPECT_EQ(executed, 5);
  EXPECT_EQ(dispatch(request("r4"))["data"]["state"], "completed");
  EXPECT_EQ(executed, 5);
}

// The node ended between the local command and saving its outcome: the next
// request settles the task from the data root's request journal.
TEST_F(NodeVmDispatch, AnInterruptedStartIsSettledFromTheLocalJournal) {
  answer = [](const std::string&) -> Json::Value { throw std::runtime_error("ended"); };
  ASSERT_EQ(dispatch(request("r1"))["data"]["state"], "unknown");
  ASSERT_EQ(dispatch(request("r2"))["data"]["state"], "unknown");
  // Maps each request id to its internal id. The local journal names its files by the internal id,
  // so the task records must be read before any journal file can be written.
  std::map<std::string, std::string> internal;
  for (const auto& entry : fs::directory_iterator(tasks())) {
    if (entry.path().extension() != ".json") continue;
    const Json::Value record = decode(orvik_cloud_test::slurp(entry.path()));
    internal[record["request_id"].asString()] = record["internal_request_id"].asString();
  }
  // Writes a completed local record for a task. Only `words` varies between the two uses, and it
  // enters through the fingerprint alone.
  const auto journal = [&](const std::string& id, const Json::Value& words) {
    fs::create_directories(default_root() / "requests");
    orvik_cloud_test::spit(default_root() / "requests" / (internal[id] + ".json"),
                           encode(object({{"request_id", internal[id]},
                                          {"fingerprint", digest(encode(words))},
                                          {"command", "start"},
                                          {"vm_id", vm_id},
                                          {"state", "completed"},
                                          {"result", success(object({{"vm_id", vm_id}, {"state", "running"}}),
                                                             internal[id], "completed")}})));
  };
  journal("r1", array({"start", vm_id, Json::Value(Json::objectValue)}));
  const Json::Value settled = dispatch(request("r1"));
  EXPECT_EQ(settled["data"]["state"], "completed") << encode(settled);
  // This data can only come from the journal, because the executor threw and returned nothing.
  EXPECT_EQ(settled["data"]["result"]["data"], object({{"vm_id", vm_id}, {"state", "running"}}));
  // A journal record of another start line is no proof.
  journal("r2", array({"start", vm_id, object({{"wait", "true"}})}));
  EXPECT_EQ(dispatch(request("r2"))["error"]["code"], "NODE_TASK_HISTORY_INVALID");
  EXPECT_EQ(executed, 2);
}

TEST_F(NodeVmDispatch, AHandEditedRecordIsRefusedAndKept) {
  ASSERT_EQ(dispatch(request("r1"))["ok"], true);
  fs::path file;
  for (const auto& entry : fs::directory_iterator(tasks())) {
    if (entry.path().extension() == ".json") file = entry.path();
  }
  Json::Value record = decode(orvik_cloud_test::slurp(file));
  // The digest keeps its length of 64 but no longer fits the saved body.
  record["body_sha256"] = std::string(64, '0');
  const std::string edited = encode(record);
  orvik_cloud_test::spit(file, edited);
  EXPECT_EQ(dispatch(request("r1"))["error"]["code"], "NODE_TASK_HISTORY_INVALID");
  // The bytes must be unchanged: a refused record is neither repaired, replaced nor deleted.
  EXPECT_EQ(orvik_cloud_test::slurp(file), edited);
  EXPECT_EQ(executed, 1);
}

TEST_F(NodeVmDispatch, AFullJournalRefusesNewTasksAndAnswersOldOnes) {
  ASSERT_EQ(dispatch(request("r1"))["ok"], true);
  // The record of r1 and 4095 fillers make 4096. Adding 1000 gives numbers from 1001 to 5095, all
  // of four digits, so each file name has 60 + 4 = 64 characters before its extension.
  for (int i = 1; i < 4096; ++i) {
    std::ofstream(tasks() / (std::string(60, 'f') + std::to_string(1000 + i) + ".json")) << "{}";
  }
  const auto count = [this] {
    int n = 0;
    // The comparison adds 1 or 0, so other files in the directory do not disturb the count.
    for (const auto& entry : fs::directory_iterator(tasks())) n += entry.path().extension() == ".json";
    return n;
  };
  ASSERT_EQ(count(), 4096);
  EXPECT_EQ(dispatch(request("r2"))["error"]["code"], "NODE_TASK_HISTORY_FULL");
  EXPECT_EQ(count(), 4096);
  // A repeat needs no new record, so a full journal still answers it with the saved receipt and
  // without another run.
  EXPECT_EQ(dispatch(request("r1"))["data"]["state"], "completed");
  EXPECT_EQ(executed, 1);
}

}  // namespace
}  // namespace orvik
