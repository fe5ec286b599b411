// Interrupted node VM tasks settled from the local records the test writes
// into a data root holding a machine made by the product: the local
// command's request record, the deletion witness and the upload records.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/resources.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_reconcile.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/platform/host.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;

const std::string kInternal = "nodevm-" + std::string(64, 'a');
const char* const kRetained = "All instance files retained; external files untouched";

class NodeVmReconcile : public orvik_node_test::LocalMachineTest {
 protected:

  Json::Value task(const std::string& operation, const std::string& state,
                   const Json::Value& arguments = Json::Value(Json::objectValue)) const {
    return object({{"scope", object({{"app_id", "app"}, {"owner_id", "owner_1"}, {"node_id", node_id},
                                     {"root_id", root_id}})},
                   {"request_id", "r1"},
                   {"internal_request_id", kInternal},
                   {"body", object({{"schema_version", 1}, {"operation", operation}, {"request_id", "r1"},
                                    {"target", target}, {"arguments", arguments}})},
                   {"state", state},
                   {"result", Json::Value()}});
  }
  fs::path journal_file() const { return default_root() / "requests" / (kInternal + ".json"); }
  // The local command's record of the task.
  void journal(const std::string& command, const Json::Value& words, const std::string& state,
               const Json::Value& result) const {
    fs::create_directories(default_root() / "requests");
    Json::Value record = object({{"request_id", kInternal}, {"fingerprint", digest(encode(words))},
                                 {"command", command}, {"vm_id", vm_id}, {"state", state}});
    if (!result.isNull()) record["result"] = result;
    spit(journal_file(), encode(record));
  }
  // The arguments of a configuration change from revision 1, the
  // configuration it wrote (`written` revision) and the words of its line.
  Json::Value apply_arguments() const {
    return object({{"config", node_vm_config_projection(config)}, {"revision", 1}});
  }
  Json::Value written(int revision) const {
    Json::Value out = config;
    out["config_revision"] = revision;
    return out;
  }
  Json::Value apply_words(const Json::Value& restored) const {
    return array({"config", "apply", vm_id, object({{"file", "node-configuration"}, {"revision", "1"}}), restored});
  }
  Json::Value restored() const {
    return node_vm_restore_configuration(NodeVmTarget{default_root(), written(2), target}, apply_arguments());
  }
  Json::Value deleted(const std::string& deletion_id) const {
    return success(object({{"vm_id", vm_id}, {"deletion_id", deletion_id},
                           {"retained_path", (default_root() / "vms" / vm_id).string()}}),
                   kInternal, "completed");
  }
  fs::path witness_file() const { return default_root() / "vms" / vm_id / "deletion.json"; }
  void witness(const Json::Value& record, std::size_t size = 0) const {
    std::string text = encode(record);
    if (size > text.size()) text.append(size - text.size(), ' ');
    spit(witness_file(), text);
  }
  Json::Value witness_record(const std::string& deletion_id) const {
    return object({{"deletion_id", deletion_id}, {"vm_id", vm_id}, {"config", config}, {"disk_policy", kRetained}});
  }

};

using Reconciler = void (*)(Json::Value&);

struct Case {
  const char* what;
  Reconciler reconcile;
  std::string operation, state;
  std::function<void()> prepare;
  // Empty: the task stays as it was; a state name; or an error message.
  std::string expect;
  Json::Value arguments = Json::Value(Json::objectValue);
};

void check(const Case& c, const Json::Value& before) {
  Json::Value t = before;
  if (c.expect.find(' ') != std::string::npos) {
    const Error e = orvik_cloud_test::error_of([&] { c.reconcile(t); });
    EXPECT_EQ(e.code, "NODE_TASK_HISTORY_INVALID") << c.what;
    EXPECT_EQ(std::string(e.what()), c.expect) << c.what;
    EXPECT_EQ(t, before) << c.what;
    return;
  }
  ASSERT_NO_THROW(c.reconcile(t)) << c.what;
  if (c.expect.empty()) {
    EXPECT_EQ(t, before) << c.what;
    return;
  }
  EXPECT_EQ(t["state"], c.expect) << c.what << " " << encode(t);
  ASSERT_TRUE(t["result"].isObject()) << c.what;
  EXPECT_EQ(t["result"]["request_id"], "r1") << c.what;
  EXPECT_EQ(encode(t).find(fs::path(default_root()).string()), std::string::npos) << c.what;
}

TEST_F(NodeVmReconcile, StartTasksFollowTheLocalStartRecord) {
  const Json::Value empty(Json::objectValue);
  const Json::Value start = array({"start", vm_id, empty});
  const Json::Value running = success(object({{"vm_id", vm_id}, {"state", "running"}}), kInternal, "completed");
  const Json::Value refused = failure(Error("START_FAILED", "no"), kInternal);
  const std::vector<Case> cases = {
      {"no local record", node_vm_reconcile_start, "start", "attempted", [] {}, ""},
      {"completed", node_vm_reconcile_start, "start", "unknown",
       [&] { journal("start", start, "completed", running); }, "completed"},
      {"failed", node_vm_reconcile_start, "start", "attempted", [&] { journal("start", start, "failed", refused); },
       "failed"},
      // A stopped machine shows no outcome of this request.
      {"pending, machine stopped", node_vm_reconcile_start, "start", "attempted",
       [&] { journal("start", start, "pending", Json::Value()); }, ""},
      {"recorded for a start with an option", node_vm_reconcile_start, "start", "attempted",
       [&] { journal("start", array({"start", vm_id, object({{"wait", "true"}})}), "completed", running); },
       "Local original start request does not match"},
      {"another command", node_vm_reconcile_start, "start", "attempted",
       [&] { journal("reset", start, "completed", running); }, "Local original start request does not match"},
      {"a completed task", node_vm_reconcile_start, "start", "completed",
       [&] { journal("start", start, "completed", running); }, ""},
      {"an accepted task", node_vm_reconcile_start, "start", "accepted",
       [&] { journal("start", start, "completed", running); }, ""},
      {"another operation", node_vm_reconcile_start, "reset", "attempted",
       [&] { journal("start", start, "completed", running); }, ""},
  };
  for (const Case& c : cases) {
    fs::remove(journal_file());
    c.prepare();
    check(c, task(c.operation, c.state, c.arguments));
  }
}

TEST_F(NodeVmReconcile, ConfigurationTasksNeedTheNextRevisionAndTheSameDocument) {
  const Json::Value arguments = apply_arguments();
  const Json::Value words = apply_words(restored());
  const auto applied = [&](int revision) { return success(written(revision), kInternal, "completed"); };
  Json::Value other_memory = restored();
  other_memory["memory_mib"] = other_memory["memory_mib"].asInt() + 1;
  Json::Value other_machine = written(2);
  other_machine["vm_id"] = "vm-" + std::string(32, '1');
  const std::vector<Case> cases = {
      {"no local record", node_vm_reconcile_configuration, "config-apply", "attempted", [] {}, "", arguments},
      {"applied", node_vm_reconcile_configuration, "config-apply", "unknown",
       [&] { journal("config", words, "completed", applied(2)); }, "completed", arguments},
      // A failed change proves nothing about what the machine holds now.
      {"failed", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("config", words, "failed", failure(Error("CONFIG_CONFLICT", "no"), kInternal)); }, "",
       arguments},
      {"pending", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("config", words, "pending", Json::Value()); }, "", arguments},
      {"the same revision", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("config", words, "completed", applied(1)); }, "Local configuration outcome revision differs",
       arguments},
      {"another machine's configuration", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("config", words, "completed", success(other_machine, kInternal, "completed")); },
       "Local configuration outcome revision differs", arguments},
      {"another document", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("config", apply_words(other_memory), "completed", applied(2)); },
       "Local original configuration semantic fingerprint differs", arguments},
      {"another command", node_vm_reconcile_configuration, "config-apply", "attempted",
       [&] { journal("device", words, "completed", applied(2)); }, "Local original configuration request differs",
       arguments},
  };
  for (const Case& c : cases) {
    fs::remove(journal_file());
    c.prepare();
    check(c, task(c.operation, c.state, c.arguments));
  }
}

TEST_F(NodeVmReconcile, DeletionTasksNeedTheirExactWitness) {
  const std::string id = "deleted-" + std::string(32, 'c');
  const Json::Value empty(Json::objectValue);
  const Json::Value words = array({"delete", vm_id, empty});
  const auto recorded = [&] { journal("delete", words, "completed", deleted(id)); };
  const auto with = [&](const char* name, const Json::Value& value) {
    Json::Value w = witness_record(id);
    w[name] = value;
    return w;
  };
  Json::Value moved_config = config;
  moved_config["vm_id"] = "vm-" + std::string(32, '2');
  const std::vector<Case> cases = {
      {"no local record", node_vm_reconcile_deletion, "delete", "attempted", [] {}, ""},
      {"witnessed", node_vm_reconcile_deletion, "delete", "unknown",
       [&] { recorded(), witness(witness_record(id)); }, "completed"},
      {"a witness of exactly 2 MiB", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { recorded(), witness(witness_record(id), 2097152); }, "completed"},
      {"a witness one byte over", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { recorded(), witness(witness_record(id), 2097153); }, "Preserve unavailable or aliased deletion witness"},
      {"no witness", node_vm_reconcile_deletion, "delete", "attempted", recorded,
       "Preserve unavailable or aliased deletion witness"},
      {"a witness linked to a valid file", node_vm_reconcile_deletion, "delete", "attempted",
       [&] {
         recorded();
         spit(default_root() / "witness.json", encode(witness_record(id)));
         fs::create_symlink(default_root() / "witness.json", witness_file());
       },
       "Preserve unavailable or aliased deletion witness"},
      {"another disk policy", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { recorded(), witness(with("disk_policy", "All instance files retained; external files untouched.")); },
       "Deletion witness differs from the exact local result"},
      {"another deletion", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { recorded(), witness(with("deletion_id", "deleted-" + std::string(32, 'd'))); },
       "Deletion witness differs from the exact local result"},
      {"another machine's configuration", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { recorded(), witness(with("config", moved_config)); },
       "Deletion witness differs from the exact local result"},
      {"a failed deletion", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { journal("delete", words, "failed", failure(Error("RECORDING_BUSY", "no"), kInternal)); }, ""},
      {"recorded for another line", node_vm_reconcile_deletion, "delete", "attempted",
       [&] { journal("delete", array({"delete", vm_id, object({{"force", "true"}})}), "completed", deleted(id)); },
       "Original local deletion receipt differs"},
  };
  for (const Case& c : cases) {
    fs::remove(journal_file());
    fs::remove(witness_file());
    c.prepare();
    check(c, task(c.operation, c.state, c.arguments));
  }
  // A task whose target names another root than the data root it is kept in.
  recorded();
  witness(witness_record(id));
  Json::Value foreign = task("delete", "attempted");
  foreign["body"]["target"]["root_id"] = "root-" + std::string(32, '3');
  check(Case{"another root", node_vm_reconcile_deletion, "delete", "attempted", [] {},
             "Original deletion root or history differs"},
        foreign);
}

// A `requests` folder that is a link is refused only when the record is
// reached through it; without a record the task stays as it was.
TEST_F(NodeVmReconcile, ARedirectedRequestJournalIsRefusedWhenItHoldsTheRecord) {
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(default_root() / "requests");
  fs::create_symlink(elsewhere, default_root() / "requests");
  const Json::Value empty(Json::objectValue);
  struct Row {
    Reconciler reconcile;
    const char* operation;
    const char* message;
  };
  for (const Row& row : {Row{node_vm_reconcile_start, "start", "Local request journal cannot be redirected"},
                         Row{node_vm_reconcile_configuration, "config-apply",
                             "Local configuration history cannot be redirected"},
                         Row{node_vm_reconcile_deletion, "delete", "Original deletion root or history differs"}}) {
    const Json::Value arguments = std::string(row.operation) == "config-apply" ? apply_arguments() : empty;
    fs::remove(elsewhere / (kInternal + ".json"));
    check(Case{row.operation, row.reconcile, row.operation, "attempted", [] {}, "", arguments},
          task(row.operation, "attempted", arguments));
    spit(elsewhere / (kInternal + ".json"), "{}");
    check(Case{row.operation, row.reconcile, row.operation, "attempted", [] {}, row.message, arguments},
          task(row.operation, "attempted", arguments));
  }
}

TEST_F(NodeVmReconcile, AnUploadWithoutItsResultStaysAsItWas) {
  const Json::Value arguments = object({{"repository", "lab"}, {"version", ""},
                                        {"include_devices", Json::Value(Json::arrayValue)},
                                        {"eject_devices", Json::Value(Json::arrayValue)},
                                        {"template_init_device", ""}});
  for (const char* state : {"attempted", "unknown", "accepted", "completed"}) {
    const Json::Value before = task("cloud-push", state, arguments);
    Json::Value t = before;
    node_vm_reconcile_cloud_push(t);
    EXPECT_EQ(t, before) << state;
    EXPECT_FALSE(node_vm_push_resumable(t)) << state;
  }
}

}  // namespace
}  // namespace orvik
