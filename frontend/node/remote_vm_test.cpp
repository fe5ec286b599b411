// Operations on a machine of another computer as users run them: computer
// B serves its machines (`orvik node serve`, a process of its own),
// computer A starts and stops one of them by name (`orvik start vm1`),
// both signed in to one account of the cloud test server, all inside a
// private network namespace. B's engine really runs the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_node_test::Computer;
using orvik_node_test::Serving;
using orvik_cloud_test::ProgramRun;

// Whether `value` holds a member called `name` at any depth.
bool holds_member(const Json::Value& value, const std::string& name) {
  if (value.isObject()) {
    for (const std::string& key : value.getMemberNames()) {
      if (key == name || holds_member(value[key], name)) return true;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (holds_member(item, name)) return true;
    }
  }
  return false;
}

int json_files(const fs::path& dir) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().extension() == ".json" ? 1 : 0;
  return n;
}

class RemoteVmTwoComputers : public orvik_node_test::ServedMachine {
 protected:
  std::string b_state() { return b_data({"show", "vm1"})["runtime"]["state"].asString(); }
  // The kinds and states of the transports of A's one client task.
  std::string transports() const {
    const fs::path dir = a_.node_control() / "client-vm-tasks";
    EXPECT_EQ(json_files(dir), 1);
    std::string out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".json") continue;
      const Json::Value record = decode(orvik_cloud_test::slurp(entry.path()));
      for (const Json::Value& t : record["transports"]) {
        out += (out.empty() ? "" : ", ") + t["kind"].asString() + " " + t["state"].asString();
      }
    }
    return out;
  }
};

TEST_F(RemoteVmTwoComputers, AConfiguresTheMachineOfBWithoutAnyPath) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const ProgramRun shown = a_.run({"config", "show", "vm1", "--json"});
  ASSERT_EQ(shown.envelope["ok"], true) << shown.out;
  Json::Value document = shown.envelope["data"];
  EXPECT_EQ(document["schema"], "orvik-node-configuration/1");
  EXPECT_FALSE(holds_member(document, "path")) << shown.out;
  EXPECT_EQ(document["config"]["media"]["cd0"]["media_ref"], "cd0");
  const Json::Int64 revision = document["config"]["config_revision"].asInt64();
  const fs::path config = b_.default_root() / "vms" / document["target"]["vm_id"].asString() / "config.json";

  document["config"]["memory_mib"] = 64;
  orvik_cloud_test::spit(a_.base / "doc.json", encode(document));
  const ProgramRun applied = a_.run({"config", "apply", "vm1", "--file", (a_.base / "doc.json").string(), "--revision",
                                     std::to_string(revision), "--request-id", "c1", "--json"});
  ASSERT_EQ(applied.envelope["ok"], true) << applied.out;
  EXPECT_EQ(applied.envelope["data"]["task_receipt"]["operation"], "config-apply");
  const Json::Value changed = decode(orvik_cloud_test::slurp(config));
  EXPECT_EQ(changed["config_revision"].asInt64(), revision + 1);
  EXPECT_EQ(changed["memory_mib"], 64);
  EXPECT_EQ(changed["media"]["cd0"]["path"], iso_.string());

  // A medium B's machine lacks, and an external medium made internal: refused, B's file unchanged.
  const std::string before = orvik_cloud_test::slurp(config);
  document["config"]["config_revision"] = revision + 1;
  Json::Value missing = document;
  missing["config"]["media"]["floppy0"] = object(
      {{"media_ref", "floppy0"}, {"ownership", "external"}, {"format", "raw"}, {"readonly", true}});
  Json::Value moved = document;
  moved["config"]["media"]["cd0"]["ownership"] = "internal";
  for (const auto& [id, changed_doc, code] :
       {std::tuple<const char*, Json::Value, const char*>{"c2", missing, "MEDIA_REFERENCE_UNAVAILABLE"},
        {"c3", moved, "MEDIA_REFERENCE_CHANGED"}}) {
    orvik_cloud_test::spit(a_.base / "doc.json", encode(changed_doc));
    const ProgramRun refused = a_.run({"config", "apply", "vm1", "--file", (a_.base / "doc.json").string(),
                                       "--revision", std::to_string(revision + 1), "--request-id", id, "--json"});
    EXPECT_EQ(refused.envelope["error"]["code"], code) << refused.out;
    EXPECT_EQ(orvik_cloud_test::slurp(config), before) << id;
  }
}

TEST_F(RemoteVmTwoComputers, AStartsAndStopsTheMachineOfBOnce) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());

  auto mark = std::chrono::steady_clock::now();
  const auto seconds = [&mark] {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
    mark = std::chrono::steady_clock::now();
    return s;
  };
  const ProgramRun started = a_.run({"start", "vm1", "--request-id", "s1", "--json"});
  const double remote_start = seconds();
  ASSERT_EQ(started.envelope["ok"], true) << started.out;
  const Json::Value& data = started.envelope["data"];
  const Json::Value& receipt = data["task_receipt"];
  EXPECT_EQ(receipt["schema"], "orvik-node-task/1");
  EXPECT_EQ(receipt["state"], "completed");
  EXPECT_EQ(receipt["operation"], "start");
  EXPECT_EQ(data["state_is_current"], false);
  const std::string node_id = receipt["target"]["node_id"].asString();
  EXPECT_EQ(receipt["target"]["root_id"], root_id_);
  const std::string ref = node_id + "/" + root_id_ + "/vm/s1";
  EXPECT_EQ(data["request_ref"], ref);
  EXPECT_EQ(data["location"]["kind"], "node");
  EXPECT_EQ(b_state(), "running");
  EXPECT_EQ(json_files(b_tasks()), 1);
  // B ran it as its own start line, whose journal record settles an interrupted task.
  int local_records = 0;
  for (const auto& entry : fs::directory_iterator(b_.default_root() / "requests")) {
    if (entry.path().extension() != ".json" || entry.path().filename().string().rfind("nodevm-", 0) != 0) continue;
    const Json::Value local = decode(orvik_cloud_test::slurp(entry.path()));
    EXPECT_EQ(local["fingerprint"],
              digest(encode(array({"start", receipt["target"]["vm_id"], Json::Value(Json::objectValue)}))));
    ++local_records;
  }
  EXPECT_EQ(local_records, 1);

  // The same request again: the same receipt, answered from B's journal.
  const ProgramRun again = a_.run({"start", "vm1", "--request-id", "s1", "--json"});
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  EXPECT_EQ(again.envelope["data"]["task_receipt"], receipt);
  EXPECT_EQ(json_files(b_tasks()), 1);
  // A's journal asked B the second time instead of sending the task again.
  EXPECT_EQ(transports(), "submit finished, query finished");

  // The same request id for another operation is refused on A; nothing reaches B.
  const ProgramRun conflict = a_.run({"poweroff", "vm1", "--request-id", "s1", "--json"});
  EXPECT_EQ(conflict.envelope["error"]["code"], "REQUEST_CONFLICT") << conflict.out;
  EXPECT_EQ(json_files(b_tasks()), 1);

  const ProgramRun reset = a_.run({"reset", "vm1", "--request-id", "x1", "--json"});
  ASSERT_EQ(reset.envelope["ok"], true) << reset.out;
  EXPECT_EQ(reset.envelope["data"]["task_receipt"]["operation"], "reset");
  EXPECT_EQ(b_state(), "running");

  // A graceful reboot this guest cannot take fails on B: A gets B's code with the failed receipt.
  const ProgramRun reboot = a_.run({"reboot", "vm1", "--request-id", "b1", "--json"});
  EXPECT_EQ(reboot.envelope["error"]["code"], "NOT_SUPPORTED") << reboot.out;
  EXPECT_EQ(reboot.envelope["error"]["details"]["task_receipt"]["state"], "failed");
  const ProgramRun shutdown = a_.run({"shutdown", "vm1", "--request-id", "h1", "--json"});
  ASSERT_EQ(shutdown.envelope["ok"], true) << shutdown.out;
  EXPECT_EQ(shutdown.envelope["data"]["task_receipt"]["result"]["data"]["accepted"], true);

  const ProgramRun off = a_.run({"poweroff", "vm1", "--request-id", "p1", "--json"});
  ASSERT_EQ(off.envelope["ok"], true) << off.out;
  EXPECT_EQ(off.envelope["data"]["task_receipt"]["state"], "completed");
  EXPECT_EQ(b_state(), "stopped");
  EXPECT_EQ(json_files(b_tasks()), 5);

  // Figures (not checks): the same start run on B itself, and reading a task back from A.
  seconds();
  b_data({"start", "vm1"});
  const double local_start = seconds();
  b_data({"poweroff", "vm1"});
  seconds();
  const ProgramRun read_back = a_.run({"request", "show", ref, "--json"});
  const double read_seconds = seconds();
  EXPECT_EQ(read_back.envelope["data"], receipt) << read_back.out;
  std::printf("start from A %.3f s, on B %.3f s; request show from A %.3f s\n", remote_start, local_start,
              read_seconds);

  // Deleted from A: B keeps the machine's files; A learns only that they were kept.
  const std::string vm_id = receipt["target"]["vm_id"].asString();
  const ProgramRun deleted = a_.run({"delete", "vm1", "--request-id", "d1", "--json"});
  ASSERT_EQ(deleted.envelope["ok"], true) << deleted.out;
  const Json::Value& result = deleted.envelope["data"]["task_receipt"]["result"]["data"];
  ASSERT_TRUE(result["deletion_id"].isString()) << deleted.out;
  EXPECT_EQ(result, object({{"deletion_id", result["deletion_id"]}, {"disk_policy", "retained"}, {"state", "deleted"},
                            {"vm_id", vm_id}}));
  const Json::Value kept = decode(orvik_cloud_test::slurp(b_.default_root() / "vms" / vm_id / "deletion.json"));
  EXPECT_EQ(kept["disk_policy"], "All instance files retained; external files untouched");
  EXPECT_EQ(deleted.out.find(b_.base.string()), std::string::npos) << deleted.out;
  // No host path of B crosses in any answer.
  EXPECT_EQ(started.out.find(b_.base.string()), std::string::npos) << started.out;
  EXPECT_EQ(off.out.find(b_.base.string()), std::string::npos) << off.out;
}

// B ends after running the task and before its answer leaves: A reports the
// outcome as unknown with the request's reference and sends nothing twice;
// once B serves again the same command asks B and returns its receipt, and
// `request show` reads the same receipt by its reference.
// Against a gateway that keeps connections, A's start (its inventory, its
// checks, both channels' signalling) takes up one connection again instead
// of a handshake per request; B's serving loop and channel workers keep
// theirs too.
TEST_F(RemoteVmTwoComputers, AStartTakesUpItsKeptGatewayConnection) {
  server_.control("POST", "/test/connections/keep", object({{"keep", true}}));
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  server_.control("POST", "/test/reset_log");
  const int before = server_.control("GET", "/test/connections")["connections"].asInt();
  const ProgramRun started = a_.run({"start", "vm1", "--request-id", "kept1", "--json"});
  ASSERT_EQ(started.envelope["ok"], true) << started.out;
  EXPECT_EQ(started.envelope["data"]["task_receipt"]["state"], "completed");
  const int connections = server_.control("GET", "/test/connections")["connections"].asInt() - before;
  int requests = 0;
  const Json::Value log = server_.control("GET", "/test/log");
  for (const Json::Value& entry : log) {
    requests += entry["path"].asString().rfind("/test/", 0) == 0 ? 0 : 1;
  }
  // B's channel workers go on from the read that brought them the client's
  // first signal: on a worker's connection its first post of signals never
  // follows a second read of them from the start.
  std::map<std::string, Json::Value> last_on;  // connection -> its last request
  std::set<std::string> posted;
  for (const Json::Value& entry : log) {
    const std::string path = entry["path"].asString();
    const std::string bare = path.substr(0, path.find('?'));
    const std::string connection = std::to_string(entry["connection"].asInt64());
    const bool node_side = bare.find("/rtc/") != std::string::npos && bare.size() > 5 &&
                           bare.compare(bare.size() - 5, 5, "/node") == 0;
    if (node_side && entry["method"] == "POST" && posted.insert(bare).second) {
      const Json::Value& before = last_on[connection];
      EXPECT_FALSE(before["method"] == "GET" && before["path"] == bare + "?cursor=0") << bare;
    }
    last_on[connection] = entry;
  }
  EXPECT_EQ(posted.size(), 2u);
  // A alone makes over twenty requests; one connection for A, one for each
  // of B's two channel workers, and a few spare for B's own steps.
  EXPECT_GE(requests, 30);
  EXPECT_LE(connections, 8) << requests << " requests";
  EXPECT_EQ(b_state(), "running");
}

TEST_F(RemoteVmTwoComputers, ALostAnswerIsUnknownAndTheSameRequestAsksAgain) {
  auto serving = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving->ready());
  server_.control("POST", "/test/vmops/hold", object({{"tasks_dir", b_tasks().string()}, {"state", "completed"}}));
  ProgramRun lost;
  std::thread command([&] { lost = a_.run({"start", "vm1", "--request-id", "s2", "--timeout", "15000", "--json"}); });
  bool completed = false;
  for (int i = 0; i < 600 && !completed; ++i) {
    for (const auto& entry : fs::directory_iterator(b_.node_control())) {
      if (entry.path().filename() != "vm-tasks") continue;
      for (const auto& task : fs::directory_iterator(entry.path())) {
        if (task.path().extension() == ".json" &&
            decode(orvik_cloud_test::slurp(task.path()))["state"] == "completed") {
          completed = true;
        }
      }
    }
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(completed);
  serving->kill();
  command.join();
  EXPECT_EQ(lost.envelope["error"]["code"], "OUTCOME_UNKNOWN") << lost.out;
  EXPECT_EQ(lost.envelope["operation_state"], "unknown");
  const std::string ref = lost.envelope["error"]["details"]["request_ref"].asString();
  EXPECT_EQ(ref.substr(ref.size() - 6), "/vm/s2") << lost.out;
  server_.control("POST", "/test/vmops/release");
  EXPECT_EQ(b_state(), "running");

  serving = std::make_unique<Serving>(b_.env, b_.base / "serve2.out");
  ASSERT_TRUE(serving->ready());
  const ProgramRun again = a_.run({"start", "vm1", "--request-id", "s2", "--json"});
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  const Json::Value& receipt = again.envelope["data"]["task_receipt"];
  EXPECT_EQ(receipt["state"], "completed");
  EXPECT_EQ(receipt["request_ref"], ref);
  EXPECT_EQ(json_files(b_tasks()), 1);
  EXPECT_EQ(transports(), "submit attempted, query finished");
  const ProgramRun shown = a_.run({"request", "show", ref, "--json"});
  ASSERT_EQ(shown.envelope["ok"], true) << shown.out;
  EXPECT_EQ(shown.envelope["data"], receipt);
}

// B's `node serve` ends at each step of A's remote start (at its own exit
// point there, as if killed): once B serves again, the repeat of the same
// request settles, B having started vm1 once, and `request show` with the
// plain request id reads A's own journal of the task. No answer carries the
// gateway's signalling codes.
TEST_F(RemoteVmTwoComputers, AStartSettlesWhereverBWasKilled) {
  const char* const steps[] = {"rtc-signalled-start", "vm-received", "vm-accepted", "vm-attempted", "vm-applied",
                               "vm-saved"};
  int local_starts = 0;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string id = std::string("k-") + step;
    std::vector<std::string> env = b_.env;
    env.push_back(std::string("ORVIK_TEST_EXIT_AT=") + step);
    {
      Serving killed(env, b_.base / "killed.out");
      ASSERT_TRUE(killed.ready());
      const ProgramRun first = a_.run({"start", "vm1", "--request-id", id, "--timeout", "15000", "--json"});
      EXPECT_EQ(first.envelope["ok"], false) << first.out;
      EXPECT_EQ(first.out.find("SIGNAL_OFFSET"), std::string::npos) << first.out;
      EXPECT_EQ(killed.wait(), 86);
    }
    Serving serving(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving.ready());
    const ProgramRun again = a_.run({"start", "vm1", "--request-id", id, "--json"});
    ASSERT_EQ(again.envelope["ok"], true) << again.out;
    const Json::Value& receipt = again.envelope["data"]["task_receipt"];
    EXPECT_EQ(receipt["state"], "completed");
    EXPECT_EQ(receipt["request_id"], id);
    EXPECT_EQ(b_state(), "running");
    // One local start line for this task, whichever run made it.
    int records = 0;
    for (const auto& entry : fs::directory_iterator(b_.default_root() / "requests")) {
      records += entry.path().extension() == ".json" && entry.path().filename().string().rfind("nodevm-", 0) == 0;
    }
    EXPECT_EQ(records, ++local_starts);
    const ProgramRun shown = a_.run({"request", "show", id, "--json"});
    ASSERT_EQ(shown.envelope["ok"], true) << shown.out;
    EXPECT_EQ(shown.envelope["data"]["state"], "completed") << shown.out;
    EXPECT_EQ(shown.envelope["data"]["last_receipt"], receipt) << shown.out;
    EXPECT_EQ(shown.envelope["data"]["request_ref"], receipt["request_ref"]) << shown.out;
    b_data({"poweroff", "vm1"});
  }
}

// The root re-granted "view" while B checks the channel before the effect:
// nothing runs, the task stays accepted and A cannot tell the outcome; with
// "manager" back the same command asks B, finds the task accepted, sends it
// and B runs it once.
TEST_F(RemoteVmTwoComputers, ARevokedGrantRunsNothingUntilTheSameRequestIsSentAgain) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  server_.control("POST", "/test/vmops/hold",
                  object({{"tasks_dir", b_tasks().string()}, {"state", "accepted"}, {"grant", "view"}}));
  const ProgramRun refused = a_.run({"start", "vm1", "--request-id", "g1", "--timeout", "15000", "--json"});
  EXPECT_EQ(refused.envelope["error"]["code"], "OUTCOME_UNKNOWN") << refused.out;
  EXPECT_EQ(refused.envelope["operation_state"], "unknown");
  // B refuses with NODE_PERMISSION_DENIED; the channel's own re-check may
  // close the channel first, which A cannot tell apart: both are unknown.
  EXPECT_TRUE(refused.envelope["error"]["details"]["cause_code"].isString()) << refused.out;
  ASSERT_EQ(json_files(b_tasks()), 1);
  for (const auto& entry : fs::directory_iterator(b_tasks())) {
    if (entry.path().extension() == ".json") {
      EXPECT_EQ(decode(orvik_cloud_test::slurp(entry.path()))["state"], "accepted");
    }
  }
  EXPECT_EQ(b_state(), "stopped");

  server_.control("POST", "/test/vmops/grant", object({{"role", "manager"}}));
  const ProgramRun again = a_.run({"start", "vm1", "--request-id", "g1", "--json"});
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  EXPECT_EQ(again.envelope["data"]["task_receipt"]["state"], "completed");
  EXPECT_EQ(b_state(), "running");
  EXPECT_EQ(json_files(b_tasks()), 1);
  EXPECT_EQ(transports(), "submit attempted, query finished");
}

}  // namespace
}  // namespace orvik
