// The client's side of typed VM operations on machines of other nodes: the
// per-user task journal ("client-vm-tasks"), written before anything is
// sent; the bounded gateway and the one-request exchange over a peer
// channel; the command that submits a task once and afterwards only asks
// the node what became of it; and the read-back of a task by its reference.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/node/client.h"
#include "frontend/node/control_files.h"
#include "frontend/node/gateway.h"
#include "frontend/node/identity.h"
#include "frontend/node/storage.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/roots.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr std::size_t kFileBound = 262144;
constexpr std::size_t kTaskFiles = 4096;
constexpr std::uintmax_t kTotalBytes = 67108864;

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

void request_id(const std::string& id) {
  if (!full_match(id, "[A-Za-z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Use a fixed original VM request ID");
}

void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject()) throw Error("NODE_CLIENT_HISTORY_INVALID", "Original client task must be an object");
  if (!node_exact_members(value, names)) throw Error("NODE_CLIENT_HISTORY_INVALID", "Original client task fields differ");
}

bool positive_int64(const Json::Value& value) { return value.isInt64() && value.asInt64() >= 1; }

// ---------------------------------------------------------------- journal

// Absent or a real directory; a link or anything else is refused.
void not_redirected(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw Error("ACCESS_DENIED", "Client VM history cannot be redirected");
  }
}

fs::path directory(bool create) {
  const fs::path control = node_control_path();
  const fs::path dir = control / "client-vm-tasks";
  not_redirected(control);
  not_redirected(dir);
  if (create) {
    node_control_storage_directory();
    ensure_private_directory(dir);
  }
  return dir;
}

std::string file_name(const std::string& id) { return digest("orvik-client-vm-task/1\n" + id) + ".json"; }

fs::path file_for(const std::string& id) {
  request_id(id);
  return directory(false) / file_name(id);
}

[[noreturn]] void unavailable_history() {
  throw Error("NODE_CLIENT_HISTORY_INVALID", "Original client VM history is unavailable or oversized");
}

Json::Value read(const fs::path& path) {
  Json::Value record;
  if (!read_control_file(path, kFileBound, record, unavailable_history)) unavailable_history();
  return record;
}

std::string reference(const Json::Value& body) {
  return body["target"]["node_id"].asString() + "/" + body["target"]["root_id"].asString() + "/vm/" +
         body["request_id"].asString();
}

void scan(const fs::path& dir, const fs::path& own, std::size_t& count, std::uintmax_t& total, const char* unexpected,
          const char* oversized) {
  node_journal_scan(dir, own, "NODE_CLIENT_HISTORY_INVALID", unexpected, oversized, count, total);
}

void save(const fs::path& path, Json::Value& record, bool locked) {
  record["updated_at"] = timestamp();
  const std::string encoded = encode(record);
  if (encoded.size() > kFileBound) {
    throw Error("NODE_CLIENT_HISTORY_FULL", "Original client VM task exceeded its journal bound");
  }
  std::optional<FileLock> lock;
  if (!locked) lock.emplace(path.parent_path() / "admission.lock", false);
  std::size_t count = 1;
  std::uintmax_t total = encoded.size();
  scan(path.parent_path(), path, count, total, "Preserve unexpected client task history entry",
       "Preserve oversized client task history");
  if (count > kTaskFiles || total > kTotalBytes) {
    throw Error("NODE_CLIENT_HISTORY_FULL", "Client task retention requires explicit maintenance");
  }
  atomic_write(path, encoded, true, true, false);
}

bool grant_fits(const Json::Value& grant, const Json::Value& body) {
  return grant["node_id"] == body["target"]["node_id"] && grant["root_id"] == body["target"]["root_id"] &&
         grant["action"] == Json::Value(node_vm_action(body["operation"].asString())) &&
         positive_int64(grant["node_revision"]) && positive_int64(grant["epoch"]) &&
         text(grant["session_id"], "ns_[0-9a-f]{32}") && text(grant["tls_fingerprint"], "[0-9a-f]{64}");
}

void checked(const Json::Value& record, const Json::Value& scope, const std::string& id) {
  exact(record, {"schema_version", "scope", "request_id", "input_reference", "body", "body_sha256", "send_attempted",
                 "last_receipt", "transports", "updated_at"});
  if (record["schema_version"] != 1) throw Error("NODE_CLIENT_HISTORY_INVALID", "Original client VM task schema differs");
  if (record["scope"] != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Original client VM task belongs to a different normal account");
  }
  const Json::Value& body = record["body"];
  if (record["request_id"] != Json::Value(id) || !record["input_reference"].isString() ||
      record["input_reference"].asString().size() > 4096 || !record["send_attempted"].isBool() || !body.isObject() ||
      body["request_id"] != Json::Value(id) || !node_vm_supported(body["operation"]) || body["schema_version"] != 1 ||
      !record["transports"].isArray() || record["transports"].size() > 64 ||
      record["body_sha256"] != Json::Value(digest(cloud_canonical_json(body)))) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Original client VM identity or semantic hash differs");
  }
  exact(body, {"schema_version", "operation", "request_id", "target", "arguments"});
  validate_vm_target_binding(body["target"]);
  validate_node_vm_arguments(body["operation"].asString(), body["arguments"]);
  std::set<std::string> seen;
  for (const Json::Value& t : record["transports"]) {
    exact(t, {"request_id", "kind", "target", "state"});
    exact(t["target"], {"node_id", "node_revision", "session_id", "epoch", "root_id", "action", "tls_fingerprint"});
    if (!text(t["request_id"], "vm-channel-[0-9a-f]{32}") || !seen.insert(t["request_id"].asString()).second ||
        !text(t["kind"], "submit|query") || !text(t["state"], "prepared|attempted|finished|abandoned") ||
        !grant_fits(t["target"], body)) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Invalid original VM transport history");
    }
  }
  node_protocol_time_ms(record["updated_at"]);
  if (!record["last_receipt"].isNull()) validate_node_vm_receipt(record["last_receipt"], body);
}

// ---------------------------------------------------------------- gateway

using Gateway = NodeVmGateway;

Json::Value rpc(NodePeerChannel& channel, const Json::Value& request, int timeout_ms) {
  channel.send_payload(request);
  const Json::Value answer = channel.receive_payload(timeout_ms);
  if (!node_exact_members(answer, {"schema_version", "request_id", "ok", "data", "error"})) {
    throw Error("NODE_PROTOCOL_ERROR", "Original VM RPC envelope differs");
  }
  if (answer["schema_version"] != 1 || answer["request_id"] != request["request_id"] || !answer["ok"].isBool()) {
    throw Error("NODE_PROTOCOL_ERROR", "Original VM RPC response differs");
  }
  if (!answer["ok"].asBool()) {
    const Json::Value& code = member(answer["error"], "code");
    if (!answer["error"].isObject() || !text(code, "[A-Z][A-Z0-9_]{0,63}")) {
      throw Error("NODE_PROTOCOL_ERROR", "Original VM RPC returned an invalid error");
    }
    throw Error(code.asString(), "Original node VM task was not returned");
  }
  if (!answer["error"].isNull()) throw Error("NODE_PROTOCOL_ERROR", "Original VM RPC has inconsistent success");
  return answer["data"];
}

// An admitted channel for `grant` under the channel request id, within the
// gateway's deadline.
NodeChannelAdmission admit(const Gateway& gateway, const std::string& channel_id, const Json::Value& grant) {
  NodeClientChannel client(gateway.bounded(), channel_id, grant);
  NodeChannelAdmission admission = client.take_connection();
  admission.deadline = std::min(admission.deadline, gateway.deadline());
  return admission;
}

Json::Value lookup_request(const Json::Value& body_or_id, const std::string& operation) {
  return object({{"schema_version", 1},
                 {"operation", "request"},
                 {"request_id", "vm-read-" + uuid()},
                 {"original_request_id", body_or_id},
                 {"task_operation", operation}});
}

// One request over a channel of its own for `grant`: its answer's data.
// With `scope`, a channel admitted for another account is refused with
// `before` before anything is sent.
Json::Value exchange(const Gateway& gateway, const Json::Value& grant, const NodePeerConnector& connector,
                     const Json::Value& request, const Json::Value* scope = nullptr, const char* before = "") {
  const NodeChannelAdmission admission = admit(gateway, "vm-channel-" + uuid(), grant);
  if (scope && (member(admission.account, "app_id") != (*scope)["app_id"] ||
                member(admission.account, "owner_id") != (*scope)["owner_id"])) {
    throw Error("NODE_AUTHORITY_CHANGED", before);
  }
  NodePeerChannel channel(admission, connector, node_channel_guard(admission, gateway.bounded()));
  channel.handshake();
  const Json::Value data = rpc(channel, request, gateway.left(30000));
  channel.close();
  return data;
}

}  // namespace

Json::Value node_vm_rpc(NodePeerChannel& channel, const Json::Value& request, int timeout_ms) {
  return rpc(channel, request, timeout_ms);
}

bool node_vm_client_has_request(const std::string& id) {
  struct stat st {};
  return ::lstat(file_for(id).c_str(), &st) == 0;
}

bool node_vm_client_observe_existing(const Json::Value& owner, const std::string& ref, const Json::Value& receipt) {
  if (!node_exact_members(owner, {"app_id", "owner_id"}) || !text(owner["app_id"], "[A-Za-z0-9_-]{1,200}") ||
      !text(owner["owner_id"], "[A-Za-z0-9_-]{1,200}")) {
    throw Error("NODE_AUTHORITY_CHANGED", "Use the current normal account");
  }
  validate_node_vm_receipt_ref(receipt, ref);
  const std::string id = receipt["request_id"].asString();
  const fs::path path = file_for(id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  FileLock task_lock(path.parent_path() / (path.stem().string() + ".lock"), false);
  Json::Value record = read(path);
  checked(record, owner, id);
  validate_node_vm_receipt(receipt, record["body"]);
  if (reference(record["body"]) != ref) {
    throw Error("REQUEST_CONFLICT", "The observed receipt belongs to another original task");
  }
  record["last_receipt"] = receipt;
  save(path, record, false);
  return true;
}

Json::Value node_vm_client_command(const std::string& input, const std::string& operation, const std::string& id,
                                   int budget_ms, const CloudCall& cloud, const NodePeerConnector& connector,
                                   const NodeObservation& observe, const Json::Value& arguments,
                                   const Json::Value& expected) {
  request_id(id);
  validate_node_vm_arguments(operation, arguments);
  if (input.empty() || input.size() > 4096 || !connector || !observe) {
    throw Error("INVALID_ARGUMENT", "Use an exact supported VM operation and original request");
  }
  if (!expected.isNull()) validate_vm_target_binding(expected);
  const Gateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const fs::path path = file_for(id);

  // A new task is recorded before anything reaches a node.
  std::optional<FileLock> admission_lock;
  Json::Value fresh;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const Json::Value inventory = observe(gateway.left(300000));
    const Json::Value entry = select_vm_inventory_target(inventory, input);
    if (member(member(entry, "location"), "kind") != "node") {
      throw Error("INVALID_ARGUMENT", "Remote client task requires an explicit remote source descriptor");
    }
    const Json::Value target = vm_target_binding(entry);
    if (!expected.isNull() && expected != target) {
      throw Error("VM_LOCATION_CHANGED", "Configuration view belongs to a different exact VM placement");
    }
    if (operation == "config-apply" && arguments["config"]["vm_id"] != target["vm_id"]) {
      throw Error("VM_IDENTITY_INVALID", "Settings belong to a different permanent VM");
    }
    const fs::path dir = directory(true);
    admission_lock.emplace(dir / "admission.lock", false);
    std::size_t count = 0;
    std::uintmax_t total = 0;
    scan(dir, fs::path(), count, total, "Unexpected client history entry", "Preserve oversized client history");
    if (count >= kTaskFiles || total >= kTotalBytes) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Client task history requires explicit maintenance");
    }
    const Json::Value body = object({{"schema_version", 1},
                                     {"operation", operation},
                                     {"request_id", id},
                                     {"target", target},
                                     {"arguments", arguments}});
    fresh = object({{"schema_version", 1},
                    {"scope", scope},
                    {"request_id", id},
                    {"input_reference", input},
                    {"body", body},
                    {"body_sha256", digest(cloud_canonical_json(body))},
                    {"send_attempted", false},
                    {"last_receipt", Json::Value()},
                    {"transports", Json::Value(Json::arrayValue)},
                    {"updated_at", timestamp()}});
  }
  const FileLock task_lock(path.parent_path() / (path.stem().string() + ".lock"), false);
  Json::Value record;
  if (::lstat(path.c_str(), &st) == 0) {
    record = read(path);
  } else {
    // A task file that went away after it was seen is not made again here.
    if (fresh.isNull()) unavailable_history();
    record = fresh;
    save(path, record, admission_lock.has_value());
  }
  admission_lock.reset();
  checked(record, scope, id);
  const Json::Value body = record["body"];
  const Json::Value& target = body["target"];
  // Documents are compared by content: a number a caller built as unsigned
  // is the same request as the one read back from the journal.
  const auto same = [](const Json::Value& a, const Json::Value& b) {
    return cloud_canonical_json(a) == cloud_canonical_json(b);
  };
  if (body["operation"] != Json::Value(operation) || !same(body["arguments"], arguments) ||
      (!expected.isNull() && !same(target, expected)) ||
      (record["input_reference"] != Json::Value(input) && target["ref"] != Json::Value(input) &&
       target["vm_id"] != Json::Value(input))) {
    throw Error("REQUEST_CONFLICT",
                "Original VM operation, document or caller selection differs; query its saved request reference");
  }
  const std::string ref = reference(body);

  for (bool retried = false;;) {
    Json::Value& transports = record["transports"];
    if (transports.size() >= 64) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Original VM task transport history reached its explicit limit");
    }
    const bool query = record["send_attempted"].asBool();
    const Json::Value::ArrayIndex n = transports.size();
    Json::ArrayIndex index = n;
    // Only a transport that never reached the gateway's signalling is taken
    // up again: one attempted holds the gateway's signals of that attempt,
    // which a new peer cannot continue.
    if (!query && n > 0 && transports[n - 1]["state"] == "prepared") {
      index = n - 1;
    } else {
      transports.append(object({{"request_id", "vm-channel-" + uuid()},
                                {"kind", query ? "query" : "submit"},
                                {"target", gateway.grant(target, node_vm_action(operation))},
                                {"state", "prepared"}}));
      save(path, record, false);
    }
    try {
      node_public_identity(true);
      const NodeChannelAdmission admission =
          admit(gateway, transports[index]["request_id"].asString(), transports[index]["target"]);
      if (member(admission.account, "app_id") != scope["app_id"] ||
          member(admission.account, "owner_id") != scope["owner_id"] || gateway.scope(false) != scope) {
        throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before this original VM request");
      }
      record["transports"][index]["state"] = "attempted";
      save(path, record, false);
      NodePeerChannel channel(admission, connector, node_channel_guard(admission, gateway.bounded()));
      channel.handshake();
      Json::Value receipt;
      bool submit = !query;
      if (query) {
        try {
          receipt = rpc(channel, lookup_request(id, operation), gateway.left(30000));
          validate_node_vm_receipt(receipt, body);
          submit = receipt["state"] == "accepted" || (operation == "cloud-push" && receipt["state"] == "unknown");
        } catch (const Error& e) {
          // The node journals a task before anything else: one it does not
          // know never reached it, and is sent now.
          if (e.code != "NOT_FOUND") throw;
          submit = true;
        }
      }
      if (submit) {
        record["send_attempted"] = true;
        save(path, record, false);
        Json::Value request = body;
        request["timeout_ms"] = gateway.left(30000);
        receipt = rpc(channel, request, gateway.left(30000));
        validate_node_vm_receipt(receipt, body);
      }
      channel.close();
      record["last_receipt"] = receipt;
      record["transports"][index]["state"] = "finished";
      save(path, record, false);
      if (gateway.scope(false) != scope) {
        throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before returning the original VM receipt");
      }
      return receipt;
    } catch (const Error& e) {
      const bool sent = record["send_attempted"].asBool();
      static const std::set<std::string> channel_codes = {"NODE_CHANNEL_CONSUMED", "NODE_CHANNEL_CLOSED",
                                                          "NODE_CHANNEL_EXPIRED", "NODE_AUTHORITY_CHANGED"};
      const bool retry = !sent && channel_codes.count(e.code) > 0;
      if (retry) record["transports"][index]["state"] = "abandoned";
      try {
        save(path, record, false);
      } catch (const Error&) {
        if (sent) {
          throw Error("OUTCOME_UNKNOWN", "Original VM result could not be saved; query its original reference",
                      object({{"request_ref", ref}, {"cause_code", e.code}}));
        }
        throw;
      }
      if (retry && !retried) {
        retried = true;
        continue;
      }
      if (sent) {
        throw Error("OUTCOME_UNKNOWN", "Query the original VM task; no new effect or alternate target was sent",
                    object({{"request_ref", ref}, {"cause_code", e.code}}));
      }
      throw;
    } catch (const std::exception&) {
      if (record["send_attempted"].asBool()) {
        throw Error("OUTCOME_UNKNOWN", "The original VM result is uncertain; query its saved reference",
                    object({{"request_ref", ref}}));
      }
      throw;
    }
  }
}

namespace {

// A client task as the user's history shows it.
Json::Value history_entry(const Json::Value& record) {
  const Json::Value& receipt = record["last_receipt"];
  return object({{"request_id", record["request_id"]},
                 {"request_ref", reference(record["body"])},
                 {"target", record["body"]["target"]},
                 {"operation", record["body"]["operation"]},
                 {"state", !receipt.isNull()                  ? receipt["state"]
                           : record["send_attempted"].asBool() ? Json::Value("unknown")
                                                               : Json::Value("unsubmitted")},
                 {"updated_at", record["updated_at"]},
                 {"origin", "client-history"}});
}

}  // namespace

Json::Value node_vm_client_show(const std::string& id, int budget_ms, const CloudCall& cloud) {
  request_id(id);
  const Gateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const fs::path path = file_for(id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("RESOURCE_MISSING", "Request ID not found");
  FileLock task_lock(path.parent_path() / (path.stem().string() + ".lock"), false);
  const Json::Value record = read(path);
  checked(record, scope, id);
  Json::Value entry = history_entry(record);
  entry["last_receipt"] = record["last_receipt"];
  return entry;
}

Json::Value node_vm_client_history_page(const Json::Value& scope, const std::string& cursor, int timeout_ms) {
  if (!node_exact_members(scope, {"app_id", "owner_id"}) || !text(scope["app_id"], "[A-Za-z0-9_-]{1,200}") ||
      !text(scope["owner_id"], "[A-Za-z0-9_-]{1,200}")) {
    throw Error("NODE_AUTHORITY_CHANGED", "Use the current normal account to read local task metadata");
  }
  if (timeout_ms < 1 || timeout_ms > 15000 || !(cursor.empty() || full_match(cursor, "[0-9a-f]{64}"))) {
    throw Error("INVALID_ARGUMENT", "Use the bounded original task page cursor");
  }
  const std::int64_t deadline = node_monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  const auto in_time = [deadline] {
    if (node_monotonic_ns() >= deadline) {
      throw Error("NODE_CHANNEL_TIMEOUT", "Original task listing reached its deadline");
    }
  };
  Json::Value page = object({{"entries", Json::Value(Json::arrayValue)},
                             {"next_cursor", ""},
                             {"complete", true},
                             {"state_is_current", false}});
  const fs::path dir = directory(false);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return page;
  std::vector<fs::path> files;
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    in_time();
    if (entry.is_symlink() || !entry.is_regular_file()) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve unexpected original task history");
    }
    const std::string name = entry.path().filename().string();
    // Lock files, and the temporary files of a save that is running now.
    if (entry.path().extension() == ".lock" || full_match(name, "\\.orvik-[0-9a-f]{32}\\.tmp")) continue;
    if (!full_match(name, "[0-9a-f]{64}\\.json") || entry.file_size() > kFileBound) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid original task metadata");
    }
    files.push_back(entry.path());
    total += entry.file_size();
  }
  if (files.size() > kTaskFiles || total > kTotalBytes) {
    throw Error("NODE_CLIENT_HISTORY_FULL", "Original task history reached its bounded listing capacity");
  }
  std::sort(files.begin(), files.end());
  std::string last;
  int examined = 0;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    if (stem <= cursor) continue;
    if (examined == 64) break;
    in_time();
    const Json::Value record = read(file);
    exact(record["scope"], {"app_id", "owner_id"});
    last = stem;
    ++examined;
    if (record["scope"] != scope) continue;
    if (!record["request_id"].isString()) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Original task has no stable request ID");
    }
    const std::string id = record["request_id"].asString();
    checked(record, scope, id);
    if (file.filename().string() != file_name(id)) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Original task filename differs from its request identity");
    }
    page["entries"].append(history_entry(record));
  }
  if (!last.empty() && files.back().stem().string() > last) {
    page["next_cursor"] = last;
    page["complete"] = false;
  }
  return page;
}

Json::Value node_vm_client_read(const std::string& ref, int budget_ms, const CloudCall& cloud,
                                const NodePeerConnector& connector) {
  const std::string pattern = "(node-[0-9a-f]{32})/(root-[0-9a-f]{32})/vm/([A-Za-z0-9_-]{1,100})";
  if (!full_match(ref, pattern.c_str()) || !connector) {
    throw Error("INVALID_ARGUMENT", "Use the full original node VM request reference");
  }
  const Gateway gateway(cloud, budget_ms);
  const Json::Value location = object({{"node_id", ref.substr(0, 37)}, {"root_id", ref.substr(38, 37)}});
  const Json::Value receipt = exchange(gateway, gateway.grant(location, "show"), connector,
                                       lookup_request(ref.substr(79), "lookup"));
  validate_node_vm_receipt_ref(receipt, ref);
  return receipt;
}

Json::Value node_vm_client_push_plan(const Json::Value& binding, const Json::Value& arguments, const std::string& id,
                                     int budget_ms, const CloudCall& cloud, const NodePeerConnector& connector) {
  validate_vm_target_binding(binding);
  request_id(id);
  validate_node_cloud_push_arguments(arguments);
  if (!connector) throw Error("INVALID_ARGUMENT", "A bounded normal VM gateway is required");
  const Gateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const Json::Value answer = exchange(gateway, gateway.grant(binding, "configure"), connector,
                                      object({{"schema_version", 1},
                                              {"operation", "cloud-push-plan"},
                                              {"request_id", id},
                                              {"target", binding},
                                              {"arguments", arguments}}));
  if (!node_exact_members(answer, {"plan", "target"}) || answer["target"] != binding ||
      !member(answer["plan"], "ready").isBool() || member(member(answer["plan"], "source"), "vm_id") != binding["vm_id"]) {
    throw Error("NODE_PROTOCOL_ERROR", "Node upload preflight returned a different source");
  }
  if (gateway.scope(false) != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Account changed during node upload preflight");
  }
  return answer["plan"];
}

Json::Value node_vm_client_inspect(const Json::Value& binding, const std::string& id, int budget_ms,
                                   const CloudCall& cloud, const NodePeerConnector& connector) {
  request_id(id);
  validate_vm_target_binding(binding);
  if (!connector) throw Error("INVALID_ARGUMENT", "A bounded normal VM gateway is required");
  const Gateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const Json::Value grant = gateway.grant(binding, "show");
  const Json::Value description = exchange(
      gateway, grant, connector,
      object({{"schema_version", 1}, {"operation", "show"}, {"request_id", id}, {"target", binding}}));
  validate_node_vm_description(description, binding, id);
  if (description["node_revision"] != grant["node_revision"]) {
    throw Error("NODE_PROTOCOL_ERROR", "VM description belongs to a different node revision");
  }
  if (gateway.scope(false) != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Node or account changed while reading the VM description");
  }
  return description;
}

Json::Value node_vm_client_resources(const Json::Value& binding, const std::string& id, int budget_ms,
                                     const CloudCall& cloud, const NodePeerConnector& connector) {
  validate_vm_target_binding(binding);
  request_id(id);
  if (!connector) throw Error("INVALID_ARGUMENT", "Settings resources require the normal node connector");
  const Gateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const Json::Value grant = gateway.grant(binding, "show");
  const Json::Value response = exchange(
      gateway, grant, connector,
      object({{"schema_version", 1}, {"operation", "settings-resources"}, {"request_id", id}, {"target", binding}}),
      &scope, "Normal account changed before node resource lookup");
  validate_node_vm_resources(response, binding, id);
  if (response["node_revision"] != grant["node_revision"] || gateway.scope(false) != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Node or account changed while reading settings resources");
  }
  return response;
}

}  // namespace orvik
