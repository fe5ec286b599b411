// The node's side of typed VM operations: the request checked against its
// closed form, the target resolved inside the channel's grant, the task
// journaled under its request id before any effect, the effect run once
// through the local executor, and every request answered with the task's
// receipt, which names no host path.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "frontend/cloud/session/session.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/resources.h"
#include "frontend/node/storage.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/node/vm_push.h"
#include "frontend/node/vm_reconcile.h"
#include "frontend/platform/error.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/config.h"
#include "frontend/store/inventory.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Takes one request from a granted channel through to a reply: node_vm_serve copies the installed
// executor, node_vm_dispatch turns errors into replies, and serve does the work. The state in the
// task record steers it: accepted may be run, attempted and unknown must first be settled,
// completed and failed are only reported. A record has to be on disk as attempted before the
// executor is called, because a later request relies on that to tell a started effect from one
// still waiting. Requests share the journal folder, guarded by lock files, and the executor,
// guarded by a mutex.
constexpr std::size_t kRecordBound = 262144;
// read_record passes this larger bound when it reads a file, while checked_record measures the
// re-encoded record against kRecordBound, the limit that persist writes under.
constexpr std::size_t kFileBound = 524288;
constexpr std::size_t kTaskFiles = 4096;
// Both journal limits apply together. 67108864 bytes hold 256 records of the full 262144 bytes,
// while 4096 files fit only if they average no more than 16384 bytes.
constexpr std::uintmax_t kTotalBytes = 67108864;
const char* const kId = "[A-Za-z0-9_-]{1,100}";

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

// Callers read members by name after this check without testing for their presence. The object
// test comes first so that a list or a string gets its own message.
void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject()) throw Error("INVALID_ARGUMENT", "Node VM request must be an object");
  if (!node_exact_members(value, names)) throw Error("INVALID_ARGUMENT", "Node VM request fields differ from the typed contract");
}

// The link's own type, without following it.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whole milliseconds are cut off, not rounded, and the result is held between 0 and the largest
// int. With 1999999 ns left it gives 1; with 999999 ns left, or a deadline already past, it gives
// 0, which callers treat as expired through left < 1.
int left_ms(std::int64_t deadline_ns) {
  const std::int64_t left = (deadline_ns - node_monotonic_ns()) / 1000000;
  return static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(left, 2147483647), 0));
}

// ---------------------------------------------------------------- journal

std::string key_for(const Json::Value& scope, const std::string& request_id) {
  // The scope is hashed along with the id, so the same request id from another account or for
  // another root leads to a different file. Canonical JSON keeps the key independent of member
  // order. The key also names the task's lock file and its internal request id, so changing this
  // text would cut existing records off from their requests.
  return digest("orvik-node-vm-task/1\n" + cloud_canonical_json(scope) + "\n" + request_id);
}

// The link check runs whether or not the folder is to be made. Without create only the path is
// returned, so a lookup does not create a journal.
fs::path task_directory(bool create) {
  const fs::path dir = node_control_storage_directory() / "vm-tasks";
  if (is_symbolic_link(dir)) throw Error("ACCESS_DENIED", "Node task journal cannot be redirected");
  if (create) ensure_private_directory(dir);
  return dir;
}

[[noreturn]] void invalid_history() {
  throw Error("NODE_TASK_HISTORY_INVALID", "Preserve invalid or oversized original VM task history");
}

Json::Value read_record(const fs::path& path) {
  Json::Value record;
  // invalid_history serves twice: as the callback handed to the reader and as the answer when the
  // reader returns false. Either way the file stays in place.
  if (!read_control_file(path, kFileBound, record, invalid_history)) invalid_history();
  return record;
}

// Recomputes what can be derived and compares it with what is stored, so a record is used only if
// it belongs to this scope and id. Both the body's digest and the internal id are rebuilt; a
// record copied to another task's file fails, because its id or scope no longer gives the same
// key.
void checked_record(const Json::Value& record, const Json::Value& scope, const std::string& request_id) {
  if (encode(record).size() > kRecordBound) {
    throw Error("NODE_TASK_HISTORY_INVALID", "Original VM task exceeds its journal bound");
  }
  exact(record, {"schema_version", "scope", "request_id", "body", "body_sha256", "internal_request_id", "state",
                 "accepted_at", "updated_at", "result"});
  const Json::Value& body = record["body"];
  if (record["schema_version"] != 1 || record["scope"] != scope || record["request_id"] != Json::Value(request_id) ||
      !body.isObject() || body["request_id"] != Json::Value(request_id) || !node_vm_supported(body["operation"]) ||
      !text(record["state"], "accepted|attempted|unknown|completed|failed") ||
      !text(record["body_sha256"], "[0-9a-f]{64}") ||
      record["body_sha256"] != Json::Value(digest(cloud_canonical_json(body))) ||
      record["internal_request_id"] != Json::Value("nodevm-" + key_for(scope, request_id))) {
    throw Error("NODE_TASK_HISTORY_INVALID", "Original VM task identity or content does not match");
  }
  validate_vm_target_binding(body["target"]);
  exact(body, {"schema_version", "operation", "request_id", "target", "arguments"});
  if (body["schema_version"] != 1) throw Error("NODE_TASK_HISTORY_INVALID", "Original VM task schema differs");
  // The scope comes from the channel and the target from the stored body, so both have to name the
  // same node and root.
  if (body["target"]["node_id"] != scope["node_id"] || body["target"]["root_id"] != scope["root_id"]) {
    throw Error("NODE_TASK_HISTORY_INVALID", "Original VM task scope differs");
  }
  try {
    const std::string operation = body["operation"].asString();
    validate_node_vm_arguments(operation, body["arguments"]);
    if (operation == "config-apply" && body["arguments"]["config"]["vm_id"] != body["target"]["vm_id"]) {
      // The short text is not seen outside: the catch below replaces an Error from this block with
      // the one history error.
      throw Error("INVALID_ARGUMENT", "config");
    }
    node_protocol_time_ms(record["accepted_at"]);
    node_protocol_time_ms(record["updated_at"]);
    // The receipt's own check covers the result, its data and the state.
    const Json::Value& t = body["target"];
    // The receipt is put together from the same members as in public_record, so a stored record
    // that passes here can later be sent out as a valid receipt.
    validate_node_vm_receipt_ref(
        object({{"schema", "orvik-node-task/1"},
                {"request_id", request_id},
                {"request_ref", t["node_id"].asString() + "/" + t["root_id"].asString() + "/vm/" + request_id},
                {"request_sha256", record["body_sha256"]},
                {"target", t},
                {"operation", body["operation"]},
                {"state", record["state"]},
                {"accepted_at", record["accepted_at"]},
                {"updated_at", record["updated_at"]},
                {"result", record["result"]},
                {"receipt_is_current_authority", false}}),
        t["node_id"].asString() + "/" + t["root_id"].asString() + "/vm/" + request_id);
  } catch (const Error&) {
    throw Error("NODE_TASK_HISTORY_INVALID", "Original VM task result is invalid; history was preserved");
  }
}

// Fixes the error code for this journal. The count and the total are added to, not reset, so the
// caller's starting values matter.
void scan(const fs::path& dir, const fs::path& own, std::size_t& count, std::uintmax_t& total,
          const char* unexpected, const char* oversized) {
  node_journal_scan(dir, own, "NODE_TASK_HISTORY_INVALID", unexpected, oversized, count, total);
}

// Pass locked as true only while already holding admission.lock; otherwise the lock is taken here
// and kept until the file is written. The new updated_at is set in the caller's record too, so a
// receipt built afterwards carries the same time as the file.
void persist(const fs::path& path, Json::Value& record, bool locked) {
  record["updated_at"] = timestamp();
  const std::string text = encode(record);
  if (text.size() > kRecordBound) throw Error("NODE_TASK_HISTORY_FULL", "VM task exceeds its finite journal bound");
  std::optional<FileLock> lock;
  if (!locked) lock.emplace(path.parent_path() / "admission.lock", false);
  // The record counts itself with its new size, and scan skips its old file through the own path,
  // so a rewrite is not counted twice. With 4095 other records the count is 4096 and the write
  // goes ahead; with 4096 others it is refused.
  std::size_t count = 1;
  std::uintmax_t total = text.size();
  scan(path.parent_path(), path, count, total, "Preserve unexpected task history entry", "Preserve oversized task history");
  if (count > kTaskFiles || total > kTotalBytes) {
    throw Error("NODE_TASK_HISTORY_FULL", "Original task retention requires explicit maintenance");
  }
  atomic_write(path, text, true, true, false);
}

// Leaves out the arguments, the account and the internal request id. The digest of the body lets
// the client check that the receipt answers the request it sent.
Json::Value public_record(const Json::Value& record) {
  const Json::Value& scope = record["scope"];
  return object({{"schema", "orvik-node-task/1"},
                 {"request_id", record["request_id"]},
                 {"request_ref", scope["node_id"].asString() + "/" + scope["root_id"].asString() + "/vm/" +
                                     record["request_id"].asString()},
                 {"request_sha256", record["body_sha256"]},
                 {"target", record["body"]["target"]},
                 {"operation", record["body"]["operation"]},
                 {"state", record["state"]},
                 {"accepted_at", record["accepted_at"]},
                 {"updated_at", record["updated_at"]},
                 {"result", record["result"]},
                 {"receipt_is_current_authority", false}});
}

// ---------------------------------------------------------------- effect

NodeVmCommitGuard commit_guard(const NodeChannelAdmission& admission, const CloudCall& gateway,
                               const Json::Value& binding, const Json::Value& operation) {
  // The admission, gateway and binding are captured by value, so the guard stays usable wherever
  // the executor keeps it. The store and configuration are given at the time of the call, so each
  // call compares the location found then with the one fixed in the request.
  return [admission, gateway, binding, operation](const Store& store, const Json::Value& config) {
    Json::Value placement = vm_placement_metadata(store, config);
    // vm_target_binding needs the VM id next to the placement data, so it is added before the
    // comparison. node_resolve_vm_target does the same.
    placement["vm_id"] = config["vm_id"];
    if (member(store.record, "root_id") != binding["root_id"] || config["vm_id"] != binding["vm_id"] ||
        vm_target_binding(placement) != binding) {
      throw Error("VM_LOCATION_CHANGED", "VM location changed before the local effect");
    }
    node_channel_current(admission, gateway, 5000);
    // An upload goes only to the cloud account of the client that asked for it.
    if (operation == "cloud-push" &&
        member(member(cloud_account_credentials(1000, false), "account"), "globalUserId") !=
            member(admission.account, "owner_id")) {
      throw Error("NODE_AUTHORITY_CHANGED", "Execution node must use the same Cloud account");
    }
  };
}

// The installed executor; a function's own static, so that an installation
// made while other files' statics are set up finds it constructed.
struct Installed {
  // Held only while the executor is replaced or copied, not while it runs.
  std::mutex mutex;
  NodeVmExecutor executor;
};
Installed& installed() {
  static Installed value;
  return value;
}

// Success and failure have the same five members, with null in the one that does not apply.
Json::Value reply(const Json::Value& id, bool ok, const Json::Value& data, const Json::Value& error) {
  return object({{"schema_version", 1}, {"request_id", id}, {"ok", ok}, {"data", data}, {"error", error}});
}

// Works in phases: check the request against the channel, find or create the record, settle an
// interrupted attempt, then run the effect if the state is still accepted. The locks are local
// objects, so an exception at any step releases them.
Json::Value serve(const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway,
                  const NodeVmExecutor& executor) {
  if (request.isObject()) {
    const Json::Value& op = request["operation"];
    // These three operations have request forms of their own and leave before the executor check,
    // so they are answered even when no executor is installed.
    if (op == "cloud-push-plan") return node_vm_push_plan(admission, request, gateway);
    if (op == "show") return node_vm_inspect(admission, request, gateway);
    if (op == "settings-resources") return node_vm_resources(admission, request, gateway);
  }
  if (!executor) throw Error("INVALID_ARGUMENT", "A typed local VM executor is required");
  validate_node_channel_admission(admission);
  if (member(admission.connection, "side") != "node") {
    throw Error("NODE_PERMISSION_DENIED", "VM task dispatch belongs to the enrolled node side");
  }
  if (!request.isObject()) throw Error("INVALID_ARGUMENT", "VM request must be an object");
  // A lookup asks about an earlier task and has two ids: its own request_id, used for the reply,
  // and original_request_id, which finds the record. It carries no target, arguments or timeout.
  const bool lookup = request["operation"] == "request";
  if (lookup) {
    exact(request, {"schema_version", "operation", "request_id", "original_request_id", "task_operation"});
  } else {
    exact(request, {"schema_version", "operation", "request_id", "target", "arguments", "timeout_ms"});
  }
  if (request["schema_version"] != 1 || !text(request["request_id"], kId)) {
    throw Error("INVALID_ARGUMENT", "Invalid original VM request identity");
  }
  // With task_operation set to lookup the caller does not say what the task was, so the stored
  // operation is not compared and a channel for show is enough. If an operation is named, the
  // channel needs that operation's action and the record must match it.
  const bool any_operation = lookup && request["task_operation"] == "lookup";
  const Json::Value& operation = lookup ? request["task_operation"] : request["operation"];
  std::string action = "show";
  if (!any_operation) {
    if (!node_vm_supported(operation)) {
      throw Error("NODE_REMOTE_OPERATION_UNSUPPORTED", "This typed VM operation is not enabled");
    }
    action = node_vm_action(operation.asString());
  }
  const Json::Value& claim = admission.channel["claim"];
  if (text_of(claim["action"]) != action) {
    throw Error("NODE_PERMISSION_DENIED", "The channel action differs from this VM operation");
  }
  // Account, node and root come from the admission, not from the request, so a request id can only
  // reach tasks of the channel's own account and root.
  const Json::Value scope = object({{"app_id", member(admission.account, "app_id")},
                                    {"owner_id", member(admission.account, "owner_id")},
                                    {"node_id", claim["node_id"]},
                                    {"root_id", claim["root_id"]}});
  node_channel_current(admission, gateway, 5000);
  if (!lookup) exit_point("vm-received");
  if (lookup && !text(request["original_request_id"], kId)) {
    throw Error("INVALID_ARGUMENT", "Invalid original task lookup identity");
  }
  const std::string task_id = (lookup ? request["original_request_id"] : request["request_id"]).asString();
  const std::string key = key_for(scope, task_id);
  const fs::path path = task_directory(false) / (key + ".json");

  std::optional<NodeVmTarget> resolved;
  std::optional<FileLock> admission_lock;
  Json::Value body;
  if (lookup) {
    // An unknown id is refused here, before a lock file is made for it.
    if (!present(path)) throw Error("NOT_FOUND", "Original node VM task was not found");
  } else {
    const Json::Value& target = request["target"];
    validate_vm_target_binding(target);
    if (target["node_id"] != claim["node_id"] || target["root_id"] != claim["root_id"]) {
      throw Error("NODE_PERMISSION_DENIED", "VM target is outside this channel location");
    }
    validate_node_vm_arguments(operation.asString(), request["arguments"]);
    // The configuration carries a VM id of its own, which has to agree with the target or the
    // settings would land on another machine.
    if (operation == "config-apply" && request["arguments"]["config"]["vm_id"] != target["vm_id"]) {
      throw Error("VM_IDENTITY_INVALID", "Settings belong to a different VM");
    }
    const Json::Value& timeout = request["timeout_ms"];
    if (!timeout.isIntegral() || !timeout.isInt64() || timeout.asInt64() < 1 || timeout.asInt64() > 30000) {
      throw Error("INVALID_ARGUMENT", "VM operations require a bounded timeout");
    }
    body = request;
    // The timeout is not part of the task's identity. A repeat that waits 5000 ms instead of 30000
    // keeps the same body and digest and so reaches the same record.
    body.removeMember("timeout_ms");
    if (!present(path)) {
      // Only a request with no record yet gets here. The target is resolved before the folder is
      // made or anything is written, so a refused target leaves no task behind.
      resolved = node_resolve_vm_target(admission, target, gateway);
      const fs::path dir = task_directory(true);
      // Held from the count to the first save, so two new requests cannot both take the last free
      // place.
      admission_lock.emplace(dir / "admission.lock", false);
      std::size_t count = 0;
      std::uintmax_t total = 0;
      scan(dir, fs::path(), count, total, "Unexpected original task directory entry",
           "Preserve oversized original task history");
      // Leaves room for the record about to be added: 4095 existing files pass, 4096 do not.
      // persist checks again with the record's real size.
      if (count > kTaskFiles - 1 || total > kTotalBytes - 1) {
        throw Error("NODE_TASK_HISTORY_FULL",
                    "Original task retention requires explicit maintenance; history was preserved");
      }
    }
  }
  // Kept until serve returns, so a repeat of the same request cannot work on the record while its
  // effect is running.
  FileLock task_lock(path.parent_path() / (key + ".lock"), false);
  Json::Value record;
  // Looked at again under the task lock, because another request with the same id may have created
  // the record since the first look.
  if (present(path)) {
    record = read_record(path);
    checked_record(record, scope, task_id);
    // A command has to repeat the whole body, including target and arguments. A lookup is compared
    // by operation only, and not even that when it asked for any operation.
    if ((!any_operation && record["body"]["operation"] != operation) || (!lookup && record["body"] != body)) {
      throw Error("REQUEST_CONFLICT", "Original VM request has a different operation, target or arguments");
    }
  } else {
    const std::string now = timestamp();
    record = object({{"schema_version", 1},
                     {"scope", scope},
                     {"request_id", task_id},
                     {"body", body},
                     {"body_sha256", digest(cloud_canonical_json(body))},
                     {"internal_request_id", "nodevm-" + key},
                     {"state", "accepted"},
                     {"accepted_at", now},
                     {"updated_at", now},
                     {"result", Json::Value()}});
    // The lock is already held if the first look found no file. If the file vanished between the
    // two looks, no admission lock was taken and persist takes it itself.
    persist(path, record, admission_lock.has_value());
    exit_point("vm-accepted");
  }
  // Has to be released before the saves below, which pass false and take this same lock
  // themselves.
  admission_lock.reset();

  if (record["state"] == "attempted" || record["state"] == "unknown") {
    // An interrupted effect is settled from what the local command recorded;
    // without such proof the task stays uncertain and is never run twice.
    node_vm_reconcile_start(record);
    node_vm_reconcile_configuration(record);
    node_vm_reconcile_hardware(record);
    node_vm_reconcile_deletion(record);
    node_vm_reconcile_cloud_push(record);
    // Asked after the reconcile steps, since they receive the record by reference and may have
    // settled it.
    if (node_vm_start_never_applied(record)) {
      // The serving process ended before the local start accepted the
      // request: nothing was applied, and the task waits to be run.
      record["state"] = "accepted";
    } else if (record["state"] == "attempted") {
      // A record that is already unknown, or that a step above moved to another state, keeps its
      // state.
      record["state"] = "unknown";
    }
    // This also runs for a lookup, so a mere query can move the stored task from attempted to its
    // settled state.
    persist(path, record, false);
  }
  // Only a repeated command can start the upload again; a lookup just reports the state.
  if (!lookup && node_vm_push_resumable(record)) {
    // The original capture exists: running the upload again continues it.
    record["state"] = "accepted";
    record["result"] = Json::Value();
    persist(path, record, false);
  }
  // A repeat of a finished task ends here with the stored receipt, so sending a completed start
  // again does not start the machine a second time. The channel is checked once more before
  // anything is returned.
  if (lookup || record["state"] != "accepted") {
    node_channel_current(admission, gateway, 5000);
    return public_record(record);
  }

  const Json::Value& binding = record["body"]["target"];
  // Still empty when the record existed before this request. The stored target is used, which the
  // body comparison above has shown to equal the requested one.
  if (!resolved) resolved = node_resolve_vm_target(admission, binding, gateway);
  // Named after the VM's reference alone, so commands with different request ids for the same
  // machine run one after another.
  FileLock vm_lock(path.parent_path() / (digest("orvik-node-vm-lock/1\n" + binding["ref"].asString()) + ".vm.lock"),
                   false);
  const NodeVmCommitGuard guard = commit_guard(admission, gateway, binding, record["body"]["operation"]);
  {
    const Store store(resolved->root, false);
    // A refusal here, or an expired deadline just below, leaves the record as accepted. Nothing
    // has been applied, and a repeat under the same id may still run it.
    guard(store, resolved->config);
  }
  const int left = left_ms(admission.deadline);
  if (left < 1) throw Error("NODE_CHANNEL_EXPIRED", "VM request admission expired before the effect");
  record["state"] = "attempted";
  // Must reach the disk before the executor is called. If the process ends in between, the next
  // request finds attempted and settles it; finding accepted, it would run the effect again.
  persist(path, record, false);
  exit_point("vm-attempted");
  const std::string internal = record["internal_request_id"].asString();
  try {
    // The shorter of the two limits applies: with 12000 ms of admission left and a timeout of
    // 30000, the executor gets 12000. The guard goes along so that the location and channel can be
    // checked again close to the change.
    const Json::Value local = executor(record["body"]["operation"].asString(), *resolved, record["body"]["arguments"],
                                       internal, std::min<int>(left, request["timeout_ms"].asInt()), guard);
    exit_point("vm-applied");
    const Json::Value result =
        node_vm_result_for(local, task_id, internal, binding, record["body"]["operation"].asString());
    record["result"] = result;
    const Json::Value& state = result["operation_state"];
    // An unsettled operation state outweighs the ok flag: pending with ok set to true is still
    // stored as unknown. Otherwise ok decides between completed and failed.
    record["state"] = state == "pending" || state == "unknown" ? "unknown" : result["ok"] == true ? "completed" : "failed";
  } catch (const std::exception&) {
    // An exception does not prove that nothing happened, because it may come after the local
    // change or from the check of its result. The task is therefore not marked as failed, and no
    // partial result is kept.
    record["state"] = "unknown";
    record["result"] = Json::Value();
  }
  try {
    persist(path, record, false);
  } catch (const std::exception&) {
    // The file still says attempted, so a later request under this id goes through the settling
    // steps above.
    throw Error("OUTCOME_UNKNOWN", "Original VM task result could not be saved; query its original request");
  }
  exit_point("vm-saved");
  // The result is already saved. If the channel has ended, the caller gets an error instead of the
  // receipt but can still fetch it with a lookup.
  node_channel_current(admission, gateway, 5000);
  return public_record(record);
}

}  // namespace

// Judges entries by type, name and size and never opens them. Every entry must be a regular file,
// lock files included, but only .json files are counted and held to the size bound. With
// admission.lock and two records of 900 and 1100 bytes, it adds 2 to the count and 2000 to the
// total.
void node_journal_scan(const fs::path& dir, const fs::path& own, const char* code, const char* unexpected,
                       const char* oversized, std::size_t& count, std::uintmax_t& total) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) throw Error(code, unexpected);
    if (entry.path().extension() != ".json" || entry.path() == own) continue;
    const std::uintmax_t size = entry.file_size();
    if (size > kRecordBound) throw Error(code, oversized);
    ++count;
    total += size;
  }
}

// Goes from the channel's claim to the files and then to the inventory, and requires the same
// binding at each stage. The result holds the configuration as it was read here, so a caller that
// acts later has to check again, as serve does with its guard and node_vm_inspect by rereading the
// file.
NodeVmTarget node_resolve_vm_target(const NodeChannelAdmission& admission, const Json::Value& target,
                                    CloudCall gateway, bool kept) {
  // The kept flag selects which of the two channel checks is used, at both the start and the end.
  const auto channel_current = [&] {
    kept ? node_channel_kept(admission, gateway, 5000) : node_channel_current(admission, gateway, 5000);
  };
  validate_node_channel_admission(admission);
  validate_vm_target_binding(target);
  const Json::Value& claim = admission.channel["claim"];
  if (member(admission.connection, "side") != "node" || target["node_id"] != claim["node_id"] ||
      target["root_id"] != claim["root_id"]) {
    throw Error("NODE_PERMISSION_DENIED", "This channel does not grant the requested VM location");
  }
  // The claim and the target may agree with each other and still name another node, so the id is
  // also compared with this computer's own.
  if (member(local_node_identity(), "node_id") != target["node_id"]) {
    throw Error("NODE_IDENTITY_CHANGED", "Requested VM belongs to another physical node identity");
  }
  channel_current();
  const fs::path root = node_authorized_root(target["root_id"].asString());
  const Store store(root, false);
  const fs::path dir = store.vm_dir(target["vm_id"].asString());
  for (const fs::path& p : {root / "root.json", root / "vms", dir, dir / "config.json"}) {
    if (is_symbolic_link(p)) throw Error("VM_IDENTITY_INVALID", "VM target metadata cannot be an alias");
  }
  struct stat st {};
  // A deletion.json beside the configuration makes the VM count as gone, even though its settings
  // can still be read.
  if (::lstat((dir / "config.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || present(dir / "deletion.json")) {
    throw Error("NOT_FOUND", "Requested VM no longer exists in its bound directory");
  }
  // The size is taken from lstat, so an oversized file is refused before it is read.
  if (st.st_size > 1048576) throw Error("VM_IDENTITY_INVALID", "VM configuration exceeds its metadata bound");
  const Json::Value config = read_json(dir / "config.json");
  if (!config.isObject() || config["vm_id"] != target["vm_id"] || !config["name"].isString() ||
      config["name"].asString().size() > 200 || !config["config_revision"].isInt64() ||
      config["config_revision"].asInt64() < 1) {
    throw Error("VM_IDENTITY_INVALID", "VM permanent identity does not match its bound directory");
  }
  Json::Value placement = vm_placement_metadata(store, config);
  placement["vm_id"] = config["vm_id"];
  // The whole binding is compared, including the placement revision. A request made for revision 1
  // is refused once the VM stands at revision 2, even if its ids are unchanged.
  if (vm_target_binding(placement) != target) {
    throw Error("VM_LOCATION_CHANGED", "VM location revision differs from the original request; no redirect was attempted");
  }
  const int left = left_ms(admission.deadline);
  if (left < 1) throw Error("NODE_CHANNEL_EXPIRED", "VM target admission expired");
  const std::string ref = target["ref"].asString();
  // The store has confirmed its own view; the inventory now has to select the same machine for
  // this reference. It gets at most 3000 ms: 10000 ms left gives 3000, and 1200 left gives 1200.
  const Json::Value inventory = vm_inventory(std::nullopt, false, std::min(left, 3000), &ref);
  if (vm_target_binding(select_vm_inventory_target(inventory, ref)) != target) {
    throw Error("VM_LOCATION_CHANGED", "Registered VM location differs; no alternate target was selected");
  }
  channel_current();
  // The store is opened anew because the first object was set up before the checks above, and the
  // root may have been replaced since.
  if (member(Store(root, false).record, "root_id") != target["root_id"]) {
    throw Error("ROOT_IDENTITY_CHANGED", "VM data root changed during target verification");
  }
  return NodeVmTarget{root, config, target};
}

// Turns settings that refer to media by reference back into a local configuration with paths. Each
// path is taken from the VM's current configuration under the same key, so the caller cannot bring
// in a file that the VM does not already use.
Json::Value node_vm_restore_configuration(const NodeVmTarget& target, const Json::Value& arguments) {
  validate_node_vm_arguments("config-apply", arguments);
  Json::Value config = arguments["config"];
  if (config["vm_id"] != target.target["vm_id"]) {
    throw Error("VM_IDENTITY_INVALID", "Configuration belongs to a different permanent VM");
  }
  Json::Value media(Json::objectValue);
  for (const std::string& key : config["media"].getMemberNames()) {
    Json::Value entry = config["media"][key];
    const Json::Value& current = member(member(target.config, "media"), key);
    if (!current.isObject() || !current["path"].isString()) {
      throw Error("MEDIA_REFERENCE_UNAVAILABLE", "Use an existing media reference from this VM's current description");
    }
    // Ownership and format describe the existing file, so they must stay as they are; other
    // members of the entry are taken from the request.
    if (entry["ownership"] != current["ownership"] || entry["format"] != current["format"]) {
      throw Error("MEDIA_REFERENCE_CHANGED", "A media reference cannot change file ownership or format");
    }
    entry.removeMember("media_ref");
    entry["path"] = current["path"];
    media[key] = entry;
  }
  // Replaces the whole media object, so a current entry that the request leaves out is dropped.
  // Validation follows, because only now does the configuration have its final form.
  config["media"] = media;
  validate(config);
  return config;
}

// Describes the VM without using the task journal. Configuration and running state are read at
// different moments, so the file is read again afterwards, and a difference ends the call instead
// of mixing two versions in one answer.
Json::Value node_vm_inspect(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  if (!node_exact_members(request, {"schema_version", "operation", "request_id", "target"})) {
    throw Error("NODE_PROTOCOL_ERROR", "Remote VM description differs from its typed target and configuration contract");
  }
  if (request["schema_version"] != 1 || request["operation"] != "show" || !text(request["request_id"], kId)) {
    throw Error("INVALID_ARGUMENT", "Use an exact read-only VM inspection request");
  }
  validate_node_channel_admission(admission);
  if (admission.channel["claim"]["action"] != "show") {
    throw Error("NODE_PERMISSION_DENIED", "VM inspection requires this root's current show grant");
  }
  const NodeVmTarget resolved = node_resolve_vm_target(admission, request["target"], gateway);
  const Store store(resolved.root, false);
  const int left = left_ms(admission.deadline);
  if (left < 1) throw Error("NODE_CHANNEL_EXPIRED", "VM inspection reached its admission deadline");
  // The configuration goes out as a projection, not as stored. The stored one is still needed for
  // the status query and the comparison below.
  const Json::Value config = node_vm_config_projection(resolved.config);
  const Json::Value runtime =
      node_vm_status_projection(store.status(resolved.config, std::min(left, 3000)), resolved.target, false);
  const fs::path file = store.vm_dir(resolved.target["vm_id"].asString()) / "config.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1048576 ||
      read_json(file) != resolved.config) {
    throw Error("CONFIG_CHANGED", "VM settings changed during inspection; request a fresh read");
  }
  node_channel_current(admission, gateway, 5000);
  if (member(Store(resolved.root, false).record, "root_id") != resolved.target["root_id"]) {
    throw Error("ROOT_IDENTITY_CHANGED", "VM root identity changed during inspection");
  }
  Json::Value described = runtime;
  described["vm_id"] = resolved.config["vm_id"];
  described["name"] = resolved.config["name"];
  described["config_revision"] = resolved.config["config_revision"];
  const Json::Value description = object({{"schema", "orvik-node-vm/1"},
                                          {"request_id", request["request_id"]},
                                          {"target", resolved.target},
                                          {"node_revision", admission.channel["claim"]["node_revision"]},
                                          {"observed_at", timestamp()},
                                          {"config_view", "node-scoped-media-references"},
                                          {"config", config},
                                          {"runtime", described},
                                          {"permissions", object({{"action", "show"}, {"scope", "current-node-root-grant"}})}});
  // The finished answer is checked against its own contract before it leaves, for this target and
  // request id.
  validate_node_vm_description(description, resolved.target, request["request_id"].asString());
  return description;
}

Json::Value node_vm_dispatch(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway,
                             NodeVmExecutor executor) {
  // The id is echoed only if it has a valid form; otherwise the reply carries null.
  const Json::Value id =
      request.isObject() && text(request["request_id"], kId) ? request["request_id"] : Json::Value();
  const char* const message = "The original node VM request could not be processed";
  try {
    return reply(id, true, serve(admission, request, gateway, executor), Json::Value());
  } catch (const Error& e) {
    // Only the error code is passed on. The detailed text is replaced with a fixed message, so
    // local details in it do not reach the other side.
    return reply(id, false, Json::Value(), object({{"code", e.code}, {"message", message}}));
  } catch (const std::exception&) {
    // Exceptions of other types end here, such as a file system error while the journal folder is
    // being listed.
    return reply(id, false, Json::Value(),
                 object({{"code", "NODE_TASK_HISTORY_INVALID"},
                         {"message", "The original node VM task history is unavailable"}}));
  }
}

// A request that is already running keeps the copy it took, so a replacement affects later
// requests only.
void set_node_vm_executor(NodeVmExecutor executor) {
  std::lock_guard<std::mutex> hold(installed().mutex);
  installed().executor = std::move(executor);
}

Json::Value node_vm_serve(const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway) {
  NodeVmExecutor executor;
  {
    // The executor is copied under the lock and used after its release, so a long operation does
    // not hold up other requests. If none was installed the copy is empty, and serve refuses the
    // operations that need it.
    std::lock_guard<std::mutex> hold(installed().mutex);
    executor = installed().executor;
  }
  return node_vm_dispatch(admission, request, gateway, executor);
}

}  // namespace orvik
