// Operations on a machine of computer B from computer A, as users run them,
// for what B proves from its own records: a task whose outcome B never
// saved (B ended right after the local command) is settled from the local
// command's request record and the deletion witness, never run again; the
// upload plan of B's machine crosses without any path of B; and A lists
// its tasks. B serves as a process of its own (`orvik node serve`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/cloud/session/session.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"
#include "frontend/store/vm_target.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;
using orvik_node_test::Serving;

// The output of `jq -c FILTER` over `text`.
std::string jq(const std::string& filter, const std::string& text, const fs::path& scratch) {
  spit(scratch, text);
  const std::string command = "jq -c '" + filter + "' '" + scratch.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class RemoteVmSettle : public orvik_node_test::ServedMachine {
 protected:
  // B ended after the local command and before the task's outcome was
  // saved: its record says "attempted" and holds no result.
  void interrupt(const std::string& request_id) {
    const std::vector<fs::path> files = b_task_files(request_id);
    ASSERT_EQ(files.size(), 1u) << request_id;
    Json::Value record = decode(slurp(files[0]));
    record["state"] = "attempted";
    record["result"] = Json::Value();
    spit(files[0], encode(record));
  }
  Json::Value ok(const std::vector<std::string>& args) {
    const ProgramRun r = a_.run(args);
    EXPECT_EQ(r.envelope["ok"], true) << r.out;
    return r.envelope["data"];
  }
  // An outside client (the Python WebRTC peer) on a channel that the test
  // process, as computer A, was admitted to for `action` on B's `root_id`:
  // it sends `payloads` in order. B's replies; `closed` gets the peer's
  // closing line.
  std::vector<Json::Value> outside_client(const std::string& node_id, const std::string& root_id, const char* action,
                                          const Json::Value& payloads, Json::Value* closed = nullptr) {
    const Json::Value entry = cloud_api_request("GET", "/nodes/" + node_id, Json::Value(), "t-node", 5000);
    const Json::Value grant = object({{"node_id", node_id},
                                      {"node_revision", entry["revision"]},
                                      {"session_id", entry["presence"]["lease"]["session_id"]},
                                      {"epoch", entry["presence"]["lease"]["epoch"]},
                                      {"root_id", root_id},
                                      {"action", action},
                                      {"tls_fingerprint", entry["tls_fingerprint"]}});
    NodeClientChannel client(cloud_api_request, "vm-channel-" + uuid(), grant);
    const NodeChannelAdmission admission = client.take_connection();
    const Json::Value session = server_.control("POST", "/test/nodes/node_sign_in");
    orvik_test::Program peer({"/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", "vm-client",
                              "--gateway", server_.origin + "/api/v1", "--ca", server_.ca_file, "--token",
                              session["accessToken"].asString(), "--node", node_id, "--channel",
                              admission.channel["channel_id"].asString(), "--binding",
                              encode(node_channel_binding(admission)), "--payloads", encode(payloads)});
    std::vector<Json::Value> replies;
    for (Json::Value line = peer.line(60000); line.isObject(); line = peer.line(60000)) {
      if (line["event"] == "reply") replies.push_back(line["message"]["payload"]);
      if (line["event"] == "closed") {
        if (closed) *closed = line;
        break;
      }
    }
    return replies;
  }
};

TEST_F(RemoteVmSettle, AnUnsavedOutcomeIsSettledFromTheRecordsOfBAndNeverRunAgain) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());

  // A configuration change.
  Json::Value document = ok({"config", "show", "vm1", "--json"});
  const Json::Int64 revision = document["config"]["config_revision"].asInt64();
  const fs::path config = b_.default_root() / "vms" / document["target"]["vm_id"].asString() / "config.json";
  document["config"]["memory_mib"] = 48;
  spit(a_.base / "doc.json", encode(document));
  const std::vector<std::string> apply = {"config", "apply",  "vm1",         "--file", (a_.base / "doc.json").string(),
                                          "--revision", std::to_string(revision), "--request-id", "c1", "--json"};
  const Json::Value applied = ok(apply);
  const std::string written = slurp(config);
  ASSERT_EQ(decode(written)["config_revision"].asInt64(), revision + 1);
  interrupt("c1");
  const Json::Value settled = ok(apply);
  EXPECT_EQ(settled["task_receipt"]["state"], "completed") << encode(settled);
  EXPECT_EQ(settled["task_receipt"]["result"], applied["task_receipt"]["result"]);
  EXPECT_EQ(slurp(config), written);
  EXPECT_EQ(decode(slurp(b_task_files("c1")[0]))["state"], "completed");

  // A start.
  const std::vector<std::string> start = {"start", "vm1", "--request-id", "s1", "--json"};
  ok(start);
  interrupt("s1");
  // The start line's own record was not finished either: B's machine,
  // running under that very request, proves the start.
  const std::string internal = decode(slurp(b_task_files("s1")[0]))["internal_request_id"].asString();
  const fs::path local = b_.default_root() / "requests" / (internal + ".json");
  Json::Value unfinished = decode(slurp(local));
  unfinished["state"] = "pending";
  unfinished.removeMember("result");
  unfinished.removeMember("finished_at");
  spit(local, encode(unfinished));
  const Json::Value observed = ok(start);
  EXPECT_EQ(observed["task_receipt"]["state"], "completed") << encode(observed);
  EXPECT_EQ(observed["task_receipt"]["result"]["data"]["state"], "running");
  ok({"poweroff", "vm1", "--request-id", "p1", "--json"});

  // A deletion: the same request answers, although B lists the machine no more.
  const std::vector<std::string> remove = {"delete", "vm1", "--request-id", "d1", "--json"};
  const Json::Value deleted = ok(remove);
  interrupt("d1");
  const Json::Value again = ok(remove);
  EXPECT_EQ(again["task_receipt"]["state"], "completed") << encode(again);
  EXPECT_EQ(again["task_receipt"]["result"]["data"], deleted["task_receipt"]["result"]["data"]);
  EXPECT_EQ(b_task_files("d1").size(), 1u);

  // A witness that no longer matches B's result is refused and kept as it is.
  interrupt("d1");
  const fs::path witness = config.parent_path() / "deletion.json";
  Json::Value changed = decode(slurp(witness));
  changed["disk_policy"] = "All instance files deleted";
  spit(witness, encode(changed));
  const std::string task = slurp(b_task_files("d1")[0]);
  const ProgramRun refused = a_.run(remove);
  EXPECT_EQ(refused.envelope["error"]["code"], "OUTCOME_UNKNOWN") << refused.out;
  EXPECT_EQ(refused.envelope["error"]["details"]["cause_code"], "NODE_TASK_HISTORY_INVALID") << refused.out;
  EXPECT_EQ(slurp(b_task_files("d1")[0]), task);

  // A's own history lists every task it sent, with the reference B answers to.
  const Json::Value page = ok({"request", "list", "--source", "nodes", "--json"});
  std::vector<std::string> listed;
  for (const Json::Value& entry : page["entries"]) {
    listed.push_back(entry["request_id"].asString() + " " + entry["operation"].asString());
    EXPECT_EQ(entry["request_ref"], entry["target"]["node_id"].asString() + "/" + root_id_ + "/vm/" +
                                        entry["request_id"].asString());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"c1 config-apply", "d1 delete", "p1 poweroff", "s1 start"}))
      << encode(page);
  EXPECT_EQ(page["authority"]["owner_id"], "owner_shared");
}

TEST_F(RemoteVmSettle, ThePlanOfAnUploadOfBNamesNoPathOfB) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const ProgramRun plan = a_.run({"cloud", "push", "vm1", "lab", "--plan", "--json"});
  ASSERT_EQ(plan.envelope["ok"], true) << plan.out;
  const Json::Value& data = plan.envelope["data"];
  EXPECT_EQ(data["ready"], false);
  EXPECT_EQ(data["excluded_assets"][0]["device_id"], "cd0") << plan.out;
  EXPECT_EQ(data["required_actions"][0]["device_id"], "cd0");
  EXPECT_EQ(jq("[.. | objects | has(\"local_path\")] | any", plan.out, a_.base / "plan.json"), "false");
  EXPECT_EQ(plan.out.find(b_.base.string()), std::string::npos) << plan.out;

  const ProgramRun included =
      a_.run({"cloud", "push", "vm1", "lab", "--plan", "--include-device", "cd0", "--version", "v1", "--json"});
  ASSERT_EQ(included.envelope["ok"], true) << included.out;
  EXPECT_EQ(included.envelope["data"]["ready"], true) << included.out;
  EXPECT_EQ(included.envelope["data"]["included_assets"][0]["device_id"], "cd0");
  EXPECT_EQ(jq("[.. | objects | has(\"local_path\")] | any", included.out, a_.base / "plan.json"), "false");
  EXPECT_EQ(included.out.find(b_.base.string()), std::string::npos) << included.out;

  // A pinned placement that is not the machine's, and lines refused before anything is sent.
  const std::string ref = a_.run({"ls", "--json"}).envelope["data"]["machines"][0]["ref"].asString();
  const ProgramRun moved = a_.run({"cloud", "push", ref, "lab", "--plan", "--root-id", "root-" + std::string(32, '0'),
                                   "--placement-revision", "1", "--json"});
  EXPECT_EQ(moved.envelope["error"]["code"], "VM_LOCATION_CHANGED") << moved.out;
  const ProgramRun alone = a_.run({"cloud", "push", "vm1", "lab", "--plan", "--root-id", root_id_, "--json"});
  EXPECT_EQ(alone.envelope["error"]["message"],
            "A pinned upload needs a full VM reference, root ID and placement revision")
      << alone.out;
  const ProgramRun dotted = a_.run({"cloud", "push", "vm1", "lab", "--plan", "--version", ".v1", "--json"});
  EXPECT_EQ(dotted.envelope["error"]["code"], "INVALID_ARGUMENT") << dotted.out;

  // The upload itself: B is signed in as another user of the account than
  // the one A asks as, so B refuses it before capturing anything and the
  // task waits, accepted.
  const ProgramRun upload =
      a_.run({"cloud", "push", "vm1", "lab", "--include-device", "cd0", "--request-id", "u1", "--json"});
  EXPECT_EQ(upload.envelope["error"]["code"], "OUTCOME_UNKNOWN") << upload.out;
  EXPECT_EQ(upload.envelope["error"]["details"]["cause_code"], "NODE_AUTHORITY_CHANGED") << upload.out;
  ASSERT_EQ(b_task_files("u1").size(), 1u);
  EXPECT_EQ(decode(slurp(b_task_files("u1")[0]))["state"], "accepted");
  EXPECT_FALSE(fs::exists(b_.default_root() / "cloud" / "uploads"));
}

// An outside client (the Python WebRTC peer) on a channel admitted for
// "start" sends what the operation contract refuses: every answer is a
// failure with its code and the one fixed message, and B keeps no task.
TEST_F(RemoteVmSettle, AnOutsideClientOnAStartChannelIsRefusedWithoutATask) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const Json::Value inventory = a_.data({"ls", "--json"});
  const Json::Value binding = vm_target_binding(select_vm_inventory_target(inventory, "vm1"));
  const std::string node_id = binding["node_id"].asString();

  const auto action = [&](const char* operation) {
    return object({{"schema_version", 1}, {"operation", operation}, {"request_id", std::string("o-") + operation},
                   {"target", binding}, {"arguments", Json::Value(Json::objectValue)}, {"timeout_ms", 5000}});
  };
  Json::Value elsewhere = action("start");
  elsewhere["request_id"] = "o-root";
  elsewhere["target"]["root_id"] = "root-" + std::string(32, '0');
  Json::Value slow = action("start");
  slow["request_id"] = "o-slow";
  slow["timeout_ms"] = 30001;
  Json::Value seventh = action("start");
  seventh["request_id"] = "o-seventh";
  seventh["priority"] = 1;
  struct Case {
    Json::Value payload;
    Json::Value request_id;
    const char* code;
  };
  const std::vector<Case> cases = {
      {action("delete"), "o-delete", "NODE_PERMISSION_DENIED"},
      {elsewhere, "o-root", "NODE_PERMISSION_DENIED"},
      {slow, "o-slow", "INVALID_ARGUMENT"},
      {seventh, "o-seventh", "INVALID_ARGUMENT"},
      {object({{"schema_version", 1}, {"operation", "start"}, {"request_id", "not an id"}}), Json::Value(),
       "INVALID_ARGUMENT"},
  };
  Json::Value payloads(Json::arrayValue);
  for (const Case& c : cases) payloads.append(c.payload);
  // A payload that is not an object never reaches the dispatch: the node
  // closes the channel without an answer.
  payloads.append("start vm1");
  Json::Value closed;
  const std::vector<Json::Value> replies = outside_client(node_id, root_id_, "start", payloads, &closed);
  ASSERT_EQ(replies.size(), cases.size());
  EXPECT_EQ(closed["sent"], static_cast<int>(cases.size()) + 1) << encode(closed);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json::Value& reply = replies[i];
    EXPECT_EQ(reply, object({{"schema_version", 1},
                             {"request_id", cases[i].request_id},
                             {"ok", false},
                             {"data", Json::Value()},
                             {"error", object({{"code", cases[i].code},
                                               {"message", "The original node VM request could not be processed"}})}}))
        << i << " " << encode(reply);
  }
  EXPECT_TRUE(!fs::exists(b_tasks()) || fs::is_empty(b_tasks()));
  EXPECT_EQ(a_.data({"ls", "--json"})["machines"][0]["state"], "stopped");
}

// B registered its root for viewing only; the directory's entry, rewritten
// at the same revision, grants it to a manager and adds B's second root,
// which B never granted. B serves no more than it registered: A reads vm1
// but cannot start it, the second root is neither listed nor served, and B
// logs each refusal.
TEST_F(RemoteVmSettle, BServesNoMoreThanItRegisteredWhateverTheDirectoryGrants) {
  const fs::path second = b_.base / "second";
  b_data({"--root", second.string(), "create", "vm2", "--preset", "dos", "--disk-mib", "0", "--json"});
  b_data({"root", "register", second.string(), "--json"});
  std::string second_id;
  const Json::Value roots = b_data({"root", "list", "--json"});
  for (const Json::Value& r : roots["roots"]) {
    if (r["root_id"] != Json::Value(root_id_)) second_id = r["root_id"].asString();
  }
  ASSERT_FALSE(second_id.empty()) << encode(roots);
  const Json::Value registered =
      b_data({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":view", "--revision", "1", "--json"});
  ASSERT_EQ(registered["enrollment_confirmed_current"], true) << encode(registered);
  const std::string node_id = registered["node"]["node_id"].asString();
  const Json::Int64 revision = registered["node"]["revision"].asInt64();
  server_.control("POST", "/test/nodes/update",
                  object({{"node_id", node_id},
                          {"roots", array({object({{"root_id", root_id_}, {"role", "manager"}}),
                                           object({{"root_id", second_id}, {"role", "manager"}})})}}));
  ASSERT_EQ(b_data({"node", "show", "local", "--json"})["revision"], revision);
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());

  // A lists vm1 and reads it; the second root is refused by B.
  const Json::Value listed = a_.data({"ls", "--json"});
  std::vector<std::string> names;
  for (const Json::Value& m : listed["machines"]) names.push_back(m["name"].asString());
  EXPECT_EQ(names, std::vector<std::string>{"vm1"}) << encode(listed);
  EXPECT_NE(encode(listed).find("NODE_PERMISSION_DENIED"), std::string::npos) << encode(listed);
  // With a source refused, vm1 is named by its full reference.
  const std::string ref = listed["machines"][0]["ref"].asString();
  const ProgramRun shown = a_.run({"config", "show", ref, "--json"});
  EXPECT_EQ(shown.envelope["ok"], true) << shown.out;
  // A's start of vm1 reaches B, which refuses it before anything is journaled.
  const ProgramRun started = a_.run({"start", ref, "--request-id", "s1", "--json"});
  EXPECT_EQ(started.envelope["ok"], false) << started.out;
  EXPECT_EQ(started.envelope["error"]["details"]["cause_code"], "NODE_PERMISSION_DENIED") << started.out;
  EXPECT_EQ(b_data({"show", "vm1", "--json"})["runtime"]["state"], "stopped");

  // Channels the directory admits to B's second root, asked by the test
  // process as computer A: B answers every request with the refusal.
  const std::string vm2 = b_data({"--root", second.string(), "show", "vm2", "--json"})["config"]["vm_id"].asString();
  const Json::Value target = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm2},
                                     {"node_id", node_id}, {"root_id", second_id}, {"vm_id", vm2},
                                     {"placement_revision", 1}});
  for (const char* action : {"show", "start"}) {
    SCOPED_TRACE(action);
    Json::Value payload = object({{"schema_version", 1}, {"operation", action}, {"request_id", "o-second"},
                                  {"target", target}});
    if (std::string(action) == "start") {
      payload["arguments"] = Json::Value(Json::objectValue);
      payload["timeout_ms"] = 5000;
    }
    const std::vector<Json::Value> replies = outside_client(node_id, second_id, action, array({payload}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["ok"], false) << encode(replies[0]);
    EXPECT_EQ(replies[0]["error"]["code"], "NODE_PERMISSION_DENIED") << encode(replies[0]);
  }
  EXPECT_TRUE(!fs::exists(b_tasks()) || fs::is_empty(b_tasks()));
  EXPECT_EQ(b_data({"--root", second.string(), "show", "vm2", "--json"})["runtime"]["state"], "stopped");

  // B's log names each refusal: its root, action and both grants.
  std::set<std::string> refused;
  std::istringstream log(slurp(b_.node_control() / "refusals.log"));
  for (std::string line; std::getline(log, line);) {
    const Json::Value entry = decode(line);
    refused.insert(entry["root_id"].asString() + " " + entry["action"].asString() + " " +
                   entry["directory_role"].asString() + " " + entry["registered_role"].asString());
  }
  EXPECT_EQ(refused, (std::set<std::string>{root_id_ + " start manager view", second_id + " list manager ",
                                            second_id + " show manager ", second_id + " start manager "}));
}

}  // namespace
}  // namespace orvik
