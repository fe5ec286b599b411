// The request journal of network changes: one record per request id under
// requests/, holding the planned writes until they are committed, and the
// outcome that a repetition of the request answers.
#include "frontend/network/checks.h"
#include "frontend/network/command.h"
#include "frontend/network/network.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik::net {

namespace {

constexpr int kStatusTimeoutMs = 1500;

const Json::Value kNoDetails(Json::objectValue);

// The words, then the options other than the global ones, with the request
// document in place of `file`. The document counts by its content, never by
// the path it was read from: a caller that lost the answer resends the same
// document, often written to a new file (the web service and the manager's
// forms write one per try).
Json::Value argument_document(const Command& command) {
  Json::Value document(Json::arrayValue);
  for (const std::string& word : command.words) document.append(word);
  Json::Value options(Json::objectValue);
  for (const auto& [name, value] : command.options) {
    if (name == "root" || name == "json" || name == "request-id" || name == "timeout" || name == "file") continue;
    options[name] = value;
  }
  if (command.has("file")) {
    options["document"] =
        command.document.isNull() ? read_json(fs::u8path(command.get("file", ""))) : command.document;
  }
  document.append(options);
  return document;
}

Json::Value definition_of(const Json::Value& networks, const std::string& id) {
  const Json::Value* found = find_network(networks, Json::Value(id));
  return found ? *found : Json::Value();
}

// A registry change recorded before a crash is checked again against the
// machines that use its networks now.
void revalidate(const Store& store, const Json::Value& writes) {
  for (const Json::Value& entry : writes) {
    const Json::Value& path = member(entry, "path");
    if (!path.isString() || fs::path(path.asString()).generic_string() != "networks/registry.json") continue;
    const Json::Value& before = member(member(entry, "before"), "networks");
    const Json::Value& after = member(member(entry, "after"), "networks");
    for (const std::string& id : changed_networks(before, after)) {
      const Json::Value old_definition = definition_of(before, id);
      const Json::Value new_definition = definition_of(after, id);
      const bool reconfigured = member(new_definition, "ipv4") != member(old_definition, "ipv4") ||
                                member(new_definition, "type") != member(old_definition, "type");
      const Json::Value members = network_members(store, id);
      check(!new_definition.isNull() || members.empty(), "Network has acquired new members since preparation",
            "NETWORK_IN_USE", object({{"network_id", id}}));
      for (const Json::Value& card : members) {
        const Json::Value config = store.resolve(text_of(member(card, "vm_id")));
        if (reconfigured) {
          require_stopped(store, config);
          continue;
        }
        const fs::path dir = store.vm_dir(text_of(member(config, "vm_id")));
        if (lock_available(dir / "runtime.lock")) continue;
        const Json::Value status = store.status(config, kStatusTimeoutMs);
        check(member(member(status, "control"), "held") != Json::Value(true), "A member VM has an active controller",
              "CONTROL_BUSY", kNoDetails);
      }
    }
  }
}

}  // namespace

Json::Value mutation(const Store& store, const Command& command, const std::string& request_id,
                     const ChangeBody& body, const std::function<void()>& commit_hook) {
  const fs::path requests = store.root / "requests";
  store::create_private_directories(requests);
  FileLock lock(requests / (request_id + ".lock"), false);
  const Json::Value arguments = argument_document(command);
  const std::string fingerprint = digest(encode(arguments));
  const fs::path record_path = requests / (request_id + ".json");

  Json::Value record;
  bool fresh = false;
  if (entry_exists(record_path)) {
    record = read_json(record_path);
    check(member(record, "fingerprint") == Json::Value(fingerprint), "Request ID already has different arguments",
          "REQUEST_CONFLICT", kNoDetails);
    const Json::Value& result = member(record, "result");
    if (!result.isNull()) {
      if (member(result, "ok") == Json::Value(true)) return member(result, "data");
      const Json::Value& error = member(result, "error");
      Json::Value details = member(error, "details");
      if (!details.isObject()) details = Json::Value(Json::objectValue);
      throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
    }
    check(member(record, "command") == Json::Value("network") && member(record, "writes").isArray(),
          "Network request needs reconciliation", "STATE_UNKNOWN", kNoDetails);
    revalidate(store, record["writes"]);
  } else {
    Json::Value writes(Json::arrayValue);
    const Json::Value& options = arguments[arguments.size() - 1];
    const Json::Value data = body(member(options, "document"), writes);
    record = object({{"command", "network"},
                     {"request_id", request_id},
                     {"fingerprint", fingerprint},
                     {"state", "prepared"},
                     {"writes", writes},
                     {"data", data},
                     {"accepted_at", timestamp()}});
    save_json(record_path, record);
    fresh = true;
  }

  if (commit_hook) {
    try {
      commit_hook();
    } catch (const Error& error) {
      if (fresh) {
        record["state"] = "failed";
        record["result"] = failure(error, request_id);
        save_json(record_path, record);
      }
      throw;
    }
  }
  commit_writes(store, record["writes"], request_id);
  record["state"] = "completed";
  record["finished_at"] = timestamp();
  record["result"] = success(record["data"], request_id, "completed");
  save_json(record_path, record);
  return record["data"];
}

}  // namespace orvik::net
