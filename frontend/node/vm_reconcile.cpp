// The evidence an interrupted task leaves on the node: the request record
// the local command keeps under the task's internal request id in the data
// root's `requests` folder, the deletion witness of a retained machine, and
// the upload records of a cloud push. A task is settled only when that
// evidence is proved to belong to exactly this task; nothing here runs an
// operation again or writes a file.
#include "frontend/node/vm_reconcile.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "frontend/cloud/push/push.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/node.h"
#include "frontend/store/start_observation.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr std::size_t kRecordBound = 524288;
constexpr std::size_t kWitnessBound = 2097152;
constexpr int kStatusMs = 1500;
const char* const kRetained = "All instance files retained; external files untouched";

[[noreturn]] void history(const char* message) { throw Error("NODE_TASK_HISTORY_INVALID", message); }

[[noreturn]] void invalid_record() {
  history("Preserve invalid or oversized original VM task history");
}

[[noreturn]] void aliased_witness() { history("Preserve unavailable or aliased deletion witness"); }

bool present(const fs::path& path) { return entry_exists(path); }

bool unsettled(const Json::Value& task, const char* operation) {
  return task["body"]["operation"] == operation && (task["state"] == "attempted" || task["state"] == "unknown");
}

// The semantic fingerprint the local command recorded for these words.
std::string fingerprint(std::initializer_list<Json::Value> words) {
  Json::Value summary(Json::arrayValue);
  for (const Json::Value& word : words) summary.append(word);
  return digest(encode(summary));
}

// What one journal-based reconciler works with.
struct Evidence {
  fs::path root;
  std::optional<Store> store;
  Json::Value local;  // the local command's request record
};

// Opens the task's data root and reads the local command's record of the
// task; false when the local command never accepted it. `redirected` is the
// reconciler's message for a `requests` folder that is a link.
bool evidence(const Json::Value& task, const char* redirected, Evidence& out) {
  out.root = node_authorized_root(task["scope"]["root_id"].asString());
  out.store.emplace(out.root, false);
  const fs::path requests = out.root / "requests";
  const fs::path file = requests / (task["internal_request_id"].asString() + ".json");
  if (!present(file)) return false;
  if (is_symbolic_link(requests)) history(redirected);
  if (!read_control_file(file, kRecordBound, out.local, invalid_record)) return false;
  return true;
}

// Whether the local record names this task's request, command and machine.
bool same_request(const Json::Value& task, const Json::Value& local, const char* command) {
  return local.isObject() && local["request_id"] == task["internal_request_id"] && local["command"] == command &&
         local["vm_id"] == task["body"]["target"]["vm_id"];
}

// Whether the local record holds a completed, successful result.
bool completed(const Json::Value& local) {
  const Json::Value& result = local["result"];
  return local["state"] == "completed" && result.isObject() && result["ok"] == true &&
         result["operation_state"] == "completed";
}

// Runs one journal-based reconciler on a copy of the task: a contradiction
// in the history passes on, any other failure (the root is gone, the runtime
// cannot be asked, a record is not JSON) leaves the task as it was.
void settle(Json::Value& task, const std::function<void(Json::Value&)>& reconcile) {
  Json::Value copy = task;
  try {
    reconcile(copy);
  } catch (const Error& e) {
    if (e.code == "NODE_TASK_HISTORY_INVALID" || e.code == "NODE_LOCAL_PROTOCOL_ERROR") throw;
    return;
  }
  task = copy;
}

Json::Value public_result(const Json::Value& task, const Json::Value& local, const std::string& operation) {
  return node_vm_result_for(local, task["request_id"].asString(), task["internal_request_id"].asString(),
                            task["body"]["target"], operation);
}

// The configuration a successful change of this task left, checked to be
// the next revision of the same machine.
void next_revision(const Json::Value& task, const Json::Value& config, const char* message) {
  try {
    validate(config);
  } catch (const Error&) {
    history(message);
  }
  const Json::Value& arguments = task["body"]["arguments"];
  if (config["vm_id"] != task["body"]["target"]["vm_id"] || !config["config_revision"].isUInt64() ||
      !arguments["revision"].isUInt64() ||
      config["config_revision"].asUInt64() != arguments["revision"].asUInt64() + 1) {
    history(message);
  }
}

}  // namespace

void node_vm_reconcile_start(Json::Value& task) {
  if (!unsettled(task, "start")) return;
  settle(task, [](Json::Value& t) {
    Evidence e;
    if (!evidence(t, "Local request journal cannot be redirected", e)) return;
    const std::string vm_id = t["body"]["target"]["vm_id"].asString();
    if (!same_request(t, e.local, "start") ||
        e.local["fingerprint"] != Json::Value(fingerprint({"start", vm_id, Json::Value(Json::objectValue)}))) {
      history("Local original start request does not match");
    }
    Json::Value local = e.local;
    if (local["state"] == "pending" || local["state"] == "unknown") {
      const Json::Value config = e.store->resolve(vm_id);
      local = reconcile_start_observation(local, e.store->status(config, kStatusMs));
    }
    if (local["state"] != "completed" && local["state"] != "failed") return;
    t["result"] = public_result(t, local["result"], "");
    t["state"] = t["result"]["ok"] == true ? "completed" : "failed";
  });
}

bool node_vm_start_never_applied(const Json::Value& task) {
  if (!unsettled(task, "start") || !task["result"].isNull()) return false;
  try {
    Evidence e;
    return !evidence(task, "Local request journal cannot be redirected", e);
  } catch (const Error&) {
    // Without a readable root nothing is proved either way.
    return false;
  }
}

void node_vm_reconcile_configuration(Json::Value& task) {
  if (!unsettled(task, "config-apply")) return;
  settle(task, [](Json::Value& t) {
    Evidence e;
    if (!evidence(t, "Local configuration history cannot be redirected", e)) return;
    if (!same_request(t, e.local, "config")) history("Local original configuration request differs");
    if (!completed(e.local)) return;
    const Json::Value& config = e.local["result"]["data"];
    next_revision(t, config, "Local configuration outcome revision differs");
    // The document the local command received, restored from the
    // configuration it wrote, must hash to what it recorded.
    const Json::Value& arguments = t["body"]["arguments"];
    const Json::Value restored =
        node_vm_restore_configuration(NodeVmTarget{e.root, config, t["body"]["target"]}, arguments);
    const Json::Value options = object(
        {{"file", "node-configuration"}, {"revision", std::to_string(arguments["revision"].asUInt64())}});
    if (e.local["fingerprint"] !=
        Json::Value(fingerprint({"config", "apply", config["vm_id"], options, restored}))) {
      history("Local original configuration semantic fingerprint differs");
    }
    t["result"] = public_result(t, e.local["result"], "");
    t["state"] = "completed";
  });
}

void node_vm_reconcile_deletion(Json::Value& task) {
  if (!unsettled(task, "delete")) return;
  settle(task, [](Json::Value& t) {
    Evidence e;
    const char* const differs = "Original deletion root or history differs";
    if (!evidence(t, differs, e)) return;
    const Json::Value& target = t["body"]["target"];
    if (member(e.store->record, "root_id") != target["root_id"]) history(differs);
    const std::string vm_id = target["vm_id"].asString();
    if (!same_request(t, e.local, "delete") ||
        e.local["fingerprint"] != Json::Value(fingerprint({"delete", vm_id, Json::Value(Json::objectValue)}))) {
      history("Original local deletion receipt differs");
    }
    if (!completed(e.local)) return;
    // The witness the deletion left in the retained machine directory.
    const fs::path dir = e.store->vm_dir(vm_id);
    const fs::path file = dir / "deletion.json";
    if (!present(file) || is_symbolic_link(e.root / "vms") || is_symbolic_link(dir)) aliased_witness();
    Json::Value witness;
    if (!read_control_file(file, kWitnessBound, witness, aliased_witness)) aliased_witness();
    const Json::Value& deletion_id = member(witness, "deletion_id");
    if (!node_text_matches(deletion_id, "deleted-[0-9a-f]{32}") ||
        deletion_id != member(member(e.local["result"], "data"), "deletion_id") ||
        member(witness, "vm_id") != Json::Value(vm_id) ||
        member(member(witness, "config"), "vm_id") != Json::Value(vm_id) ||
        member(witness, "disk_policy") != Json::Value(kRetained)) {
      history("Deletion witness differs from the exact local result");
    }
    Json::Value placement = vm_placement_metadata(*e.store, witness["config"]);
    placement["vm_id"] = vm_id;
    if (vm_target_binding(placement) != target) history("Retained deletion belongs to another placement");
    t["result"] = public_result(t, e.local["result"], "delete");
    t["state"] = "completed";
  });
}

void node_vm_reconcile_cloud_push(Json::Value& task) {
  if (!unsettled(task, "cloud-push")) return;
  const Store store(node_authorized_root(task["scope"]["root_id"].asString()), false);
  const std::string internal = task["internal_request_id"].asString();
  const Json::Value upload = cloud_push_original_result(store, internal, task["scope"]["owner_id"].asString());
  if (upload.isNull()) return;
  const Json::Value& target = task["body"]["target"];
  const Json::Value local = success(
      object({{"vm_id", target["vm_id"]}, {"cloud_upload", node_cloud_push_projection(upload)}}), internal,
      "completed");
  const Json::Value result = public_result(task, local, "cloud-push");
  task["result"] = result;
  task["state"] = "completed";
}

bool node_vm_push_resumable(const Json::Value& task) {
  if (task["body"]["operation"] != "cloud-push" || task["state"] != "unknown") return false;
  const Store store(node_authorized_root(task["scope"]["root_id"].asString()), false);
  return !cloud_push_original_capture(store, task["internal_request_id"].asString()).isNull();
}

}  // namespace orvik
