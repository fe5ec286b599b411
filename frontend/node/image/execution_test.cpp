// The execution's receipts read from the task record and the cloud run's
// journal as the test writes it: every state, and every journal that must
// be preserved instead of trusted; the client's receipt check.
#include <unistd.h>

#include "frontend/node/image/testing/image_fixture.h"

namespace {

using namespace orvik_image_test;

// Holds one accepted task, "run-1" with the name "copy", and writes the cloud run's journal by
// hand. The tests can thus put the task into a state without starting a machine.
class NodeImageExecution : public NodeImageHome {
 protected:
  // The base set-up has to come first, as the accept call uses its `access`.
  void SetUp() override {
    NodeImageHome::SetUp();
    orvik::node_image_task_accept(access, body("run-1", Package({10}).source(), "copy"));
  }
  // Repeats the derivation of the run id, because the one in the implementation has internal
  // linkage. If the two drift apart, the journal lands under a name the reader does not look for.
  std::string run_id() const {
    return "node-image-" + orvik::digest(orvik::cloud_canonical_json(access.scope) + "\nrun-1").substr(0, 40);
  }
  fs::path journal() const { return root / "cloud" / "runs" / (run_id() + ".json"); }
  // Brings the task record to the point where a journal is accepted: the transfer marked, then the
  // execution begun.
  void start() {
    orvik::node_image_task_transfer_mark(access, "run-1");
    orvik::node_image_task_execution_begin(access, "run-1");
  }
  // A journal that the reader accepts for the given state, with an error only for "failed" and a
  // result only for "completed". The invocation must equal the one rebuilt from the accepted task,
  // so "copy" and x86_64 follow the body used in SetUp().
  Json::Value normal(const std::string& state) const {
    Json::Value j = object({{"schema_version", 2},
                            {"request_id", run_id()},
                            {"invocation", object({{"reference", orvik::utf8(orvik::node_image_staging_path(access, "run-1"))},
                                                   {"name", "copy"},
                                                   {"arch", "x86_64"},
                                                   {"init_user", ""},
                                                   {"public_key_file", ""},
                                                   {"network_mapping", Json::Value()}})},
                            {"planned_vm_id", "vm-" + std::string(32, 'a')},
                            {"state", state}});
    if (state == "failed") j["error"] = object({{"code", "START_FAILED"}});
    if (state == "completed") {
      j["result"] = object({{"vm_id", j["planned_vm_id"]}, {"name", "copy"}, {"vm_state", "running"}});
    }
    return j;
  }
  std::string reference() const { return kNode + "/" + root_id + "/image/run-1"; }
};

// The steps build on each other: an unmarked task, a journal that came too early, a marked task
// without a journal, the table of journals, the replay and last the replaced folder. Moving one
// changes what the following ones find.
TEST_F(NodeImageExecution, TheReceiptFollowsTheRecords) {
  const std::string history =
      "NODE_IMAGE_HISTORY_INVALID: Preserve the original image execution journal; no replacement was created";
  const Json::Value before = orvik::node_image_execution_read(access, "run-1");
  EXPECT_EQ(before["state"], "not_started");
  EXPECT_TRUE(before["vm_id"].isNull() && before["result"].isNull() && before["error"].isNull());
  EXPECT_EQ(before["receipt_is_current_authority"], false);
  EXPECT_EQ(failure([&] { orvik::validate_node_image_execution_receipt(before, reference(), ""); }), "");
  // A journal while the execution was never marked is not trusted.
  spill(journal(), orvik::encode(normal("completed")));
  EXPECT_EQ(failure([&] { orvik::node_image_execution_read(access, "run-1"); }), history);
  fs::remove(journal());
  // The early journal had to be removed before this mark. Left in place it would now be accepted,
  // and the next read would give "completed" instead of "unknown".
  start();
  EXPECT_EQ(orvik::node_image_execution_read(access, "run-1")["state"], "unknown");
  EXPECT_EQ(failure([&] { orvik::node_image_execute(access, "run-1", 1000); }),
            "OUTCOME_UNKNOWN: Original execution was attempted but its normal journal is absent; preserve history");
  // The values just outside 1 to 86400000. The task is marked and has no journal at this point, so
  // the error also shows that the timeout is checked before the history.
  for (const std::string timeout : {"0", "86400001"}) {
    EXPECT_EQ(failure([&] { orvik::node_image_execute(access, "run-1", std::stoi(timeout)); }),
              "INVALID_ARGUMENT: Use the normal finite image execution timeout");
  }
  // Starts from an accepted journal and applies one change, so a refusal in the table can be put
  // down to that change. `same` leaves the journal as it is.
  const auto with = [&](const std::string& state, const std::function<void(Json::Value&)>& change) {
    Json::Value j = normal(state);
    change(j);
    return orvik::encode(j);
  };
  const auto same = [](Json::Value&) {};
  // The two failed codes sit on both sides of the reader's limit of 100 bytes. In the 1 MiB case
  // the padding alone fills 1048576 bytes, so the members around it push the file over the limit.
  struct Case {
    const char* name;
    std::string text;
    std::string state;  // "" when refused
  } cases[] = {
      {"creating", with("creating", same), "creating"},
      {"starting", with("starting", same), "starting"},
      {"unknown", with("unknown", same), "unknown"},
      {"failed", with("failed", same), "failed"},
      {"completed", with("completed", same), "completed"},
      {"failed code of 100 bytes", with("failed", [](Json::Value& j) { j["error"]["code"] = std::string(100, 'A'); }),
       "failed"},
      {"failed code of 101 bytes", with("failed", [](Json::Value& j) { j["error"]["code"] = std::string(101, 'A'); }),
       ""},
      {"schema version 1", with("completed", [](Json::Value& j) { j["schema_version"] = 1; }), ""},
      {"another request", with("completed", [](Json::Value& j) { j["request_id"] = "node-image-x"; }), ""},
      {"a first-start user", with("completed", [](Json::Value& j) { j["invocation"]["init_user"] = "root"; }), ""},
      {"upper-case machine",
       with("completed", [](Json::Value& j) { j["planned_vm_id"] = "vm-" + std::string(32, 'A'); }), ""},
      {"state running", with("running", same), ""},
      {"result of another machine",
       with("completed", [](Json::Value& j) { j["result"]["vm_id"] = "vm-" + std::string(32, 'b'); }), ""},
      {"result of another name", with("completed", [](Json::Value& j) { j["result"]["name"] = "other"; }), ""},
      {"1 MiB and one byte", with("completed", [](Json::Value& j) { j["pad"] = std::string(1048576, ' '); }), ""},
      {"not JSON", "{", ""},
  };
  for (const Case& c : cases) {
    spill(journal(), c.text);
    // Taken after the journal is written and compared after a refusal: the reader must neither
    // repair, remove nor add anything under the folder.
    const auto files = snapshot(root / "cloud");
    Json::Value receipt;
    const std::string outcome = failure([&] { receipt = orvik::node_image_execution_read(access, "run-1"); });
    if (c.state.empty()) {
      EXPECT_EQ(outcome, history) << c.name;
      EXPECT_EQ(snapshot(root / "cloud"), files) << c.name;
      continue;
    }
    EXPECT_EQ(outcome, "") << c.name;
    EXPECT_EQ(receipt["state"], c.state) << c.name;
    // The planned machine is reported for each accepted state, also for "creating" and "failed",
    // where there is no result.
    EXPECT_EQ(receipt["vm_id"], "vm-" + std::string(32, 'a')) << c.name;
    // A client accepts codes of at most 64 characters only.
    const bool long_code = receipt["error"].isObject() && receipt["error"]["code"].asString().size() > 64;
    EXPECT_EQ(failure([&] { orvik::validate_node_image_execution_receipt(receipt, reference(), ""); }).empty(),
              !long_code)
        << c.name;
  }
  // A completed run is replayed by execute without another run.
  spill(journal(), orvik::encode(normal("completed")));
  // Execute returns from the finished journal before it opens the received package, so no received
  // objects are needed here.
  const Json::Value completed = orvik::node_image_execute(access, "run-1", 1000);
  EXPECT_EQ(completed["result"], object({{"vm_id", "vm-" + std::string(32, 'a')},
                                         {"name", "copy"},
                                         {"vm_state", "running"},
                                         {"guest_readiness", "unverified"}}));
  // Ties the replayed receipt to the digest of the task record and not to something in the
  // journal.
  EXPECT_EQ(completed["request_sha256"],
            orvik::node_image_task_original(access, "run-1")["body_sha256"]);
  // A link in place of the run journals' folder.
  fs::remove_all(root / "cloud");
  fs::create_directories(root / "aside");
  // The link leads to a real but empty directory. If it were followed, no journal would be found
  // and the marked task would read as "unknown"; the history error shows that the link itself is
  // refused.
  fs::create_directory_symlink(root / "aside", root / "cloud");
  EXPECT_EQ(failure([&] { orvik::node_image_execution_read(access, "run-1"); }), history);
}

// Needs no root or task, since the check works on the receipt value alone. Each refused case
// departs from an accepted form in one respect.
TEST(NodeImageExecutionReceipt, OnlyTheBoundedFormPasses) {
  const std::string ref = kNode + "/root-" + std::string(32, 'b') + "/image/run-1";
  const std::string refused = "NODE_PROTOCOL_ERROR: Original image execution result differs from its bounded contract";
  // Builds the eight members the check demands, with the digest fixed to 64 times 'c'. State,
  // machine, result and error stay free, so combinations that do not belong together can be made.
  const auto receipt = [&](const std::string& state, Json::Value vm, Json::Value result, Json::Value error) {
    return object({{"schema", "orvik-node-image-execution/1"}, {"request_ref", ref},
                   {"request_sha256", std::string(64, 'c')}, {"state", state}, {"vm_id", vm}, {"result", result},
                   {"error", error}, {"receipt_is_current_authority", false}});
  };
  const std::string vm = "vm-" + std::string(32, 'a');
  // `state` is the machine's state inside the result, not the state of the execution.
  const auto result = [&](const std::string& state, const std::string& name) {
    return object({{"vm_id", vm}, {"name", name}, {"vm_state", state}, {"guest_readiness", "unverified"}});
  };
  // This receipt and the next two are valid "not_started" ones with a single defect, so the state
  // rules cannot be what refuses them.
  Json::Value ninth = receipt("not_started", Json::Value(), Json::Value(), Json::Value());
  ninth["extra"] = 1;
  Json::Value current = receipt("not_started", Json::Value(), Json::Value(), Json::Value());
  current["receipt_is_current_authority"] = true;
  Json::Value upper = receipt("not_started", Json::Value(), Json::Value(), Json::Value());
  upper["request_sha256"] = std::string(64, 'C');
  // `sha` is the digest the caller expects, and empty means none. The same "unknown" receipt
  // therefore passes with "" and is refused when 64 times 'd' is expected.
  struct Case {
    const char* name;
    Json::Value receipt;
    std::string sha;
    bool ok;
  } cases[] = {
      {"not started", receipt("not_started", Json::Value(), Json::Value(), Json::Value()), "", true},
      {"any digest when none is expected", receipt("unknown", Json::Value(), Json::Value(), Json::Value()), "", true},
      {"another digest expected", receipt("unknown", Json::Value(), Json::Value(), Json::Value()),
       std::string(64, 'd'), false},
      {"completed", receipt("completed", vm, result("running", "copy"), Json::Value()), "", true},
      {"ninth member", ninth, "", false},
      {"current authority", current, "", false},
      {"not started with a machine", receipt("not_started", vm, Json::Value(), Json::Value()), "", false},
      {"paused", receipt("completed", vm, result("paused", "copy"), Json::Value()), "", false},
      {"name of 201 bytes", receipt("completed", vm, result("running", std::string(201, 'n')), Json::Value()), "",
       false},
      {"lower-case code", receipt("failed", vm, Json::Value(), object({{"code", "not_found"}})), "", false},
      {"upper-case digest", upper, "", false},
  };
  // The whole error text is compared, so a refusal that came out as a JSON library exception
  // instead of the protocol error would fail the test.
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { orvik::validate_node_image_execution_receipt(c.receipt, ref, c.sha); }),
              c.ok ? "" : refused)
        << c.name;
  }
}

}  // namespace
