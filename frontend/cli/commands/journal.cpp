// The request journal: mutating commands are recorded under their request id
// before they run, so that a repeated command returns the first outcome
// instead of acting twice. Also the request commands that read records back.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/files.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/images.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/input.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/network/network.h"
#include "frontend/store/start_observation.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/nodes.h"

namespace fs = std::filesystem;

namespace orvik::commands {

namespace {

constexpr int kReconcileStatusMs = 1500;

// The text whose digest identifies a request's arguments.
std::string argument_summary(Args& args) {
  Json::Value summary(Json::arrayValue);
  for (const std::string& word : args.words) summary.append(word);
  Json::Value options(Json::objectValue);
  for (const auto& [name, value] : args.options) {
    if (name == "request-id" || name == "root" || name == "json" || name == "timeout") continue;
    options[name] = value;
  }
  summary.append(options);
  if (args.has("file")) summary.append(args.document());
  return encode(summary);
}

fs::path record_path(const Store& store, const std::string& request_id) {
  return store.root / "requests" / (request_id + ".json");
}

// The options of a reference lookup: --root refused, the allowed ones, the
// time-out range; returns the time-out.
int lookup_options(Args& args, const char* root_message, const char* label, const char* timeout_message,
                   std::uint64_t fallback) {
  if (args.has("root")) throw Error("INVALID_ARGUMENT", root_message);
  static const std::set<std::string> allowed = {"json", "request-id", "timeout"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", std::string(label) + " does not accept --" + name);
  }
  const std::uint64_t timeout = args.number("timeout", fallback);
  if (timeout < 1 || timeout > 300000) throw Error("INVALID_ARGUMENT", timeout_message);
  return static_cast<int>(timeout);
}

[[noreturn]] void no_nodes(const std::string& feature) {
  throw Error("CAPABILITY_UNAVAILABLE", feature + " is not available in this build");
}

}  // namespace

bool is_mutation(const Args& args) {
  const std::string& first = args.word(0);
  if (first == "create" || first == "delete" || first == "start") return true;
  // A power operation asked again must not act again on a machine that has
  // since been started anew.
  if (first == "shutdown" || first == "poweroff" || first == "reset" || first == "reboot") return true;
  if (first == "config") return args.word(1) == "apply";
  if (first == "device") return args.word(1) != "list";
  if (first == "media") return args.word(1) != "list" && args.word(1) != "catalog";
  if (first == "storage") return args.word(1) == "create";
  return false;
}

namespace {

std::uint64_t revision_of(const Json::Value& value) {
  return value.isIntegral() && (value.isUInt64() || value.asInt64() >= 0) ? value.asUInt64() : 0;
}

void settle_failed(Json::Value& record, const char* message, const Json::Value& details) {
  record["state"] = "failed";
  record["result"] = failure(Error("REQUEST_INTERRUPTED", message, details), text_of(member(record, "request_id")));
}

void settle_completed(Json::Value& record, const Json::Value& data) {
  record["state"] = "completed";
  record["result"] = success(data, text_of(member(record, "request_id")), "completed");
}

// The request, other than `record`'s own, whose finished change of the
// same machine wrote `revision`; empty when none did.
std::string writer_of(const Store& store, const Json::Value& record, std::uint64_t revision) {
  std::error_code ec;
  for (fs::directory_iterator it(store.root / "requests", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    try {
      const Json::Value other = read_json(it->path());
      if (member(other, "request_id") == member(record, "request_id")) continue;
      if (member(other, "vm_id") != member(record, "vm_id")) continue;
      const Json::Value& data = member(member(other, "result"), "data");
      if (member(member(other, "result"), "ok") == Json::Value(true) &&
          member(data, "config_revision").isIntegral() && revision_of(member(data, "config_revision")) == revision) {
        return text_of(member(other, "request_id"));
      }
    } catch (const Error&) {
    }
  }
  return std::string();
}

// A pending request whose command no longer runs (no process holds its
// lock) is settled from what the machine shows: a deletion record means the
// deletion finished; a configuration still at the revision the change named
// means nothing was applied; a revision raised and written by no other
// request means this one wrote it. What cannot be told apart stays pending.
void settle_abandoned(const Store& store, Json::Value& record) {
  const std::string command = text_of(member(record, "command"));
  const std::string vm_id = text_of(member(record, "vm_id"));
  if (vm_id.empty()) return;
  const fs::path dir = store.vm_dir(vm_id);
  // A change in progress under another request, or a running supervisor
  // finishing a live change, leaves the record as it is.
  if (!existing_lock_available(dir / "operation.lock")) return;
  // A live media change the supervisor has prepared but not finished.
  if (entry_exists(dir / "media-transaction.json") &&
      member(read_json(dir / "media-transaction.json"), "state") == Json::Value("prepared")) {
    return;
  }
  const Json::Value details = object({{"vm_id", vm_id}});
  if (command == "delete") {
    if (entry_exists(dir / "deletion.json")) {
      const Json::Value deletion = read_json(dir / "deletion.json");
      const std::string deletion_id = text_of(member(deletion, "deletion_id"));
      settle_completed(record, object({{"vm_id", vm_id},
                                       {"deletion_id", deletion_id},
                                       {"retained_path", utf8(dir)},
                                       {"retention_manifest",
                                        utf8(store.root / "retained" / deletion_id / "retention.json")}}));
    } else if (entry_exists(dir / "config.json")) {
      settle_failed(record, "The deletion ended before it deleted the VM; nothing was applied, delete it again", details);
    }
    return;
  }
  if (entry_exists(dir / "deletion.json")) return;
  if (command == "create") {
    // The machine id was made for this request: a machine under it is the
    // one this request created, changed since.
    if (entry_exists(dir / "config.json")) {
      settle_completed(record, read_json(dir / "config.json"));
    } else {
      settle_failed(record, "The creation ended before the VM was made; nothing was applied, create it again",
                    details);
    }
    return;
  }
  if (!entry_exists(dir / "config.json")) return;
  const Json::Value config = read_json(dir / "config.json");
  if (command == "start") {
    if (!existing_lock_available(dir / "runtime.lock")) return;
    settle_failed(record, "The start ended before the VM started; nothing was applied, start it again", details);
    return;
  }
  const Json::Value& named = member(record, "revision");
  if (!named.isIntegral()) return;
  const std::uint64_t expected = revision_of(named);
  const std::uint64_t current = revision_of(member(config, "config_revision"));
  Json::Value conflict = details;
  conflict["current_revision"] = member(config, "config_revision");
  if (current == expected) {
    settle_failed(record, "The change ended before it was applied; nothing was applied, repeat it with a new request ID",
                  conflict);
  } else if (current > expected) {
    if (writer_of(store, record, expected + 1).empty()) {
      settle_completed(record, config);
    } else {
      settle_failed(record, "Another request changed the VM first; this change was not applied", conflict);
    }
  }
}

}  // namespace

Json::Value reconcile_request(const Store& store, Json::Value record, bool abandoned) {
  const Json::Value& state = member(record, "state");
  if (state != Json::Value("pending") && state != Json::Value("unknown")) return record;
  Json::Value reconciled = record;
  try {
    const Json::Value config = store.resolve(text_of(member(record, "vm_id")));
    const Json::Value status = store.status(config, kReconcileStatusMs);
    reconciled["current_vm"] = status;
    if (member(record, "command") == Json::Value("create")) {
      if (store::is_int(member(config, "config_revision"), 1)) {
        reconciled["state"] = "completed";
        reconciled["result"] = success(config, text_of(member(record, "request_id")), "completed");
      }
    } else {
      reconciled = reconcile_start_observation(reconciled, status);
    }
  } catch (const Error&) {
    reconciled = record;
  }
  if (abandoned && member(reconciled, "state") == Json::Value("pending")) {
    try {
      settle_abandoned(store, reconciled);
    } catch (const Error&) {
    }
  }
  return reconciled;
}

// A machine change that was interrupted after its network configuration
// transaction was recorded stays "pending" in the journal, while the data
// root refuses every other change until that transaction is finished. A
// repeat of the request finishes it, under the same locks as a change, and
// settles the record with the configuration it wrote; the edit itself is not
// run again. Returns nothing when the request left no such transaction.
std::optional<Json::Value> settle_network_change(const Store& store, Json::Value record) {
  const Json::Value& command = member(record, "command");
  if (member(record, "state") != Json::Value("pending") || command == Json::Value("create") ||
      command == Json::Value("start")) {
    return std::nullopt;
  }
  const std::string request_id = text_of(member(record, "request_id"));
  const std::string vm_id = text_of(member(record, "vm_id"));
  if (vm_id.empty()) return std::nullopt;
  std::unique_ptr<FileLock> network = network_transaction(store, false);
  FileLock operation(store.vm_dir(vm_id) / "operation.lock", false);
  const Json::Value after = network_recover_config_commit(store, request_id);
  if (after.isNull()) return std::nullopt;
  record["state"] = "completed";
  record["result"] = success(after, request_id, "completed");
  record["finished_at"] = timestamp();
  return record;
}

namespace {

// The journaled run of one request: `machine` names the machine the request
// is about (empty for a change of no machine), `act` runs it; `keep` turns
// the envelope into the one recorded and `reveal` a recorded one back into
// the answer (the identity when they are empty).
Json::Value run_journaled(Store& store, Args& args, const std::string& request_id,
                          const std::function<std::string()>& machine, const std::function<Json::Value()>& act,
                          const JournalSecrets& secrets) {
  auto keep = [&](const Json::Value& envelope) { return secrets.keep ? secrets.keep(envelope) : envelope; };
  auto reveal = [&](const Json::Value& envelope) { return secrets.reveal ? secrets.reveal(envelope) : envelope; };
  FileLock lock(store.root / "requests" / (request_id + ".lock"), false);
  const std::string fingerprint = digest(argument_summary(args));
  const fs::path file = record_path(store, request_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    const std::string& command = args.word(0);
    const std::string vm_id = machine();
    Json::Value record = object({
        {"request_id", request_id},
        {"fingerprint", fingerprint},
        {"command", command},
        {"vm_id", vm_id},
        {"state", "pending"},
        {"accepted_at", timestamp()},
    });
    // The revision a change names tells, after a crash, whether it was applied.
    if (args.has("revision")) record["revision"] = Json::Value(Json::UInt64(args.number("revision", 0)));
    save_json(file, record);
    exit_point((command + "-journaled").c_str());
    Json::Value envelope;
    try {
      envelope = success(act(), request_id, "completed");
      record["state"] = "completed";
    } catch (const Error& error) {
      envelope = failure(error, request_id);
      record["state"] = error.code == "OUTCOME_UNKNOWN" ? "unknown" : "failed";
    }
    record["result"] = keep(envelope);
    record["finished_at"] = timestamp();
    save_json(file, record);
    return envelope;
  }
  const Json::Value stored = read_json(file);
  if (member(stored, "fingerprint") != Json::Value(fingerprint)) {
    throw Error("REQUEST_CONFLICT", "Request ID already used with different arguments");
  }
  if (std::optional<Json::Value> settled = settle_network_change(store, stored)) {
    save_json(file, *settled);
    return (*settled)["result"];
  }
  // This process holds the request's lock: no other runs it.
  const Json::Value reconciled = reconcile_request(store, stored, true);
  if (member(reconciled, "state") != member(stored, "state")) save_json(file, reconciled);
  if (reconciled.isMember("result")) return reveal(reconciled["result"]);
  return success(reconciled, request_id, "pending");
}

}  // namespace

Json::Value journal_run(Store& store, Args& args, const std::string& request_id) {
  auto machine = [&] {
    const std::string& command = args.word(0);
    if (command == "create") return "vm-" + uuid();
    const bool second = command == "device" || command == "config" || command == "media" || command == "storage";
    return text_of(member(store.resolve(args.word(second ? 2 : 1)), "vm_id"));
  };
  std::string vm_id;
  return run_journaled(
      store, args, request_id, [&] { return vm_id = machine(); },
      [&] { return execute(store, args, request_id, vm_id); }, JournalSecrets{});
}

Json::Value journal_call(Store& store, Args& args, const std::string& request_id,
                         const std::function<Json::Value()>& act, const JournalSecrets& secrets) {
  return run_journaled(
      store, args, request_id, [] { return std::string(); }, act, secrets);
}

std::optional<Json::Value> replay_request(Args& args, const std::string& request_id, std::size_t position,
                                          const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / "requests" / (request_id + ".json"), ec)) return std::nullopt;
  Store store(root, false);
  const Json::Value stored = read_json(record_path(store, request_id));
  const std::string vm_id = text_of(member(stored, "vm_id"));
  if (vm_id.empty()) return std::nullopt;
  // The record holds the machine id the first run resolved; the word given
  // now must still name that machine (its name, its id or an id prefix, or
  // a node/VM reference ending in it), else these are other arguments.
  const std::string reference = args.word(position);
  std::string name;
  if (fs::is_regular_file(store.vm_dir(vm_id) / "config.json", ec)) {
    name = text_of(member(read_json(store.vm_dir(vm_id) / "config.json"), "name"));
  }
  const std::string tail = "/" + vm_id;
  const bool names_it =
      (!name.empty() && reference == name) ||
      (reference.size() >= 7 && vm_id.compare(0, reference.size(), reference) == 0) ||
      (reference.size() > tail.size() && reference.compare(reference.size() - tail.size(), tail.size(), tail) == 0);
  if (!names_it) throw Error("REQUEST_CONFLICT", "Request ID already used with different arguments");
  args.words[position] = vm_id;
  return journal_run(store, args, request_id);
}

bool drop_interrupted_request(const Store& store, const std::string& request_id) {
  FileLock lock(store.root / "requests" / (request_id + ".lock"), false);
  const fs::path file = record_path(store, request_id);
  if (!entry_exists(file)) return false;
  const Json::Value record = read_json(file);
  if (member(record, "state") != Json::Value("failed") ||
      member(member(member(record, "result"), "error"), "code") != Json::Value("REQUEST_INTERRUPTED")) {
    return false;
  }
  fs::remove(file);
  return true;
}

Json::Value request_show(Store& store, Args& args) {
  if (args.word(1) != "show") throw Error("INVALID_ARGUMENT", "Use request show");
  const std::string& id = args.word(2);
  if (!full_match(id, "[a-zA-Z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Invalid request ID");
  // Runs and exports keep their records where they work; their plain
  // request id names them as well as their durable reference does.
  if (!entry_exists(record_path(store, id))) {
    for (const char* kind : {"run", "export"}) {
      if (entry_exists(placement_request_file(store.root, kind, id))) {
        return placement_request_record(store.root, kind, id);
      }
    }
    // A request this computer sent to a node: its own journal of the task.
    if (node_vm_client_has_request(id)) return node_vm_client_show(id, 15000, node_cloud_gateway());
  }
  const Json::Value record = read_json(record_path(store, id));
  // Settled only when no process holds the request; the settled record is
  // kept, so that a repeat answers the same outcome.
  const bool abandoned = lock_available(store.root / "requests" / (id + ".lock"));
  if (abandoned) {
    // A network configuration transaction of the request is finished first,
    // as its repeat would; its configuration is the outcome.
    try {
      if (std::optional<Json::Value> settled = settle_network_change(store, record)) {
        FileLock lock(store.root / "requests" / (id + ".lock"), false);
        if (read_json(record_path(store, id)) == record) save_json(record_path(store, id), *settled);
        return *settled;
      }
    } catch (const Error&) {
      return reconcile_request(store, record, false);
    }
  }
  const Json::Value reconciled = reconcile_request(store, record, abandoned);
  if (abandoned && member(reconciled, "state") != member(record, "state")) {
    FileLock lock(store.root / "requests" / (id + ".lock"), false);
    if (read_json(record_path(store, id)) == record) save_json(record_path(store, id), reconciled);
  }
  return reconciled;
}

Json::Value request_list(Args& args) {
  if (args.has("root") || args.get("source", "") != "nodes") {
    throw Error("INVALID_ARGUMENT", "Use request list --source nodes without --root");
  }
  static const std::set<std::string> allowed = {"source", "cursor", "json", "request-id"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Node task listing does not accept --" + name);
  }
  return normal_manager_node_tasks(args.get("cursor", ""));
}

Json::Value request_input_lookup(Args& args) {
  const int timeout = lookup_options(args, "A client input receipt cannot be redirected with --root",
                                     "Original input lookup", "Input lookup timeout must be 1..300000 milliseconds",
                                     15000);
  return node_cloud_input_request(args.word(2), timeout);
}

Json::Value request_remote_task_lookup(Args& args) {
  const int timeout =
      lookup_options(args, "A remote original request reference cannot be redirected with --root",
                     "Original remote task lookup", "Original remote task timeout must be 1..300000 milliseconds", 15000);
  if (args.word(2).find("/image/") != std::string::npos) return node_cloud_image_execution(args.word(2), false, timeout);
  if (args.word(2).find("/vm/") == std::string::npos) no_nodes("Original remote task lookup");
  return node_vm_client_read(args.word(2), timeout, node_cloud_gateway(), node_cloud_connect_peer);
}

Json::Value request_cache_lookup(Args& args) {
  const int timeout = lookup_options(args, "Original cache lookup cannot be redirected with --root",
                                     "Original cache lookup", "Cache lookup timeout must be 1..300000 milliseconds",
                                     90000);
  return node_cloud_cache_pull_read(args.word(2), timeout);
}

}  // namespace orvik::commands
