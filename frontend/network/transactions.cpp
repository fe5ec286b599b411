// Crash-safe network changes: the per-user lock, write lists and their
// commit, configuration transaction records and the guard that refuses work
// while an unfinished change of another request could collide with it.
#include <algorithm>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

using net::demand;

namespace {

// Passed to store.status by require_stopped, and only once the runtime lock has turned out to be
// held.
constexpr int kStatusTimeoutMs = 1500;


// A missing file and a file holding JSON null give the same result, so a caller that must tell
// them apart checks entry_exists as well, as commit_writes does.
Json::Value read_or_null(const fs::path& path) { return entry_exists(path) ? read_json(path) : Json::Value(); }

// Builds the error without throwing it. The details carry the id of the blocking request, which
// tells the caller what to recover first.
Error pending(const char* message, const Json::Value& record, const Json::Value& state) {
  return Error("NETWORK_TRANSACTION_PENDING", message,
               object({{"request_id", member(record, "request_id")}, {"state", state}}));
}

// Text member, the empty string when missing, as JSON for comparisons.
Json::Value text_or_empty(const Json::Value& record, const char* key) {
  return record.isMember(key) ? record[key] : Json::Value("");
}

bool is_one_of(const Json::Value& value, std::initializer_list<const char*> words) {
  return value.isString() && net::one(value.asString(), words);
}

// The reservations of one machine kept in order.
std::string machine_reservations(const Json::Value& document, const Json::Value& vm_id) {
  // A document that is not an array encodes like an empty selection, so a leases file yet to be
  // created equals one without entries for this machine. Order counts: the same reservations
  // rearranged compare as different.
  Json::Value selected(Json::arrayValue);
  if (document.isArray()) {
    for (const Json::Value& reservation : document) {
      if (member(reservation, "vm_id") == vm_id) selected.append(reservation);
    }
  }
  return encode(selected);
}

// Decides whether one planned write concerns the machine in `config`. Ids on the entry and its two
// documents are tried first; the registry and the leases file serve many machines, so for those
// the change itself is compared.
bool entry_touches(const Json::Value& entry, const Json::Value& config) {
  const Json::Value& vm_id = member(config, "vm_id");
  if (member(entry, "vm_id") == vm_id) return true;
  const Json::Value& before = member(entry, "before");
  const Json::Value& after = member(entry, "after");
  if (before.isObject() && member(before, "vm_id") == vm_id) return true;
  if (after.isObject() && member(after, "vm_id") == vm_id) return true;
  const Json::Value& path = member(entry, "path");
  // The generic form uses forward slashes, so the literals below match even if the path was
  // recorded with backslashes.
  const std::string target = path.isString() ? fs::path(path.asString()).generic_string() : std::string();
  if (target == "networks/registry.json") {
    // Only networks that differ count: a registry write altering network A does not hold up a
    // machine whose interfaces all use network B.
    const std::set<std::string> changed = net::changed_networks(member(before, "networks"), member(after, "networks"));
    for (const Json::Value& nic : network_interfaces(config)) {
      const Json::Value& network_id = member(nic, "network_id");
      if (network_id.isString() && changed.count(network_id.asString())) return true;
    }
  }
  if (target == "networks/leases.json") {
    return machine_reservations(after, vm_id) != machine_reservations(before, vm_id);
  }
  return false;
}

}  // namespace

// network_commit_config and network_recover_config_commit do not call this themselves; the caller
// owns the returned lock object.
std::unique_ptr<FileLock> network_transaction(const Store&, bool wait) {
  // One lock per user, whatever data root the command names.
  return std::make_unique<FileLock>(default_root().parent_path() / "network-operations.lock", wait);
}

// Scans the records of both directories and throws at the first unfinished one that could collide;
// nothing is written. Records of `request_id` itself are passed over so that a request can resume
// its own work. A null `config` stands for a change not tied to one machine, and then every
// unfinished record of another request blocks.
void network_require_settled(const Store& store, const Json::Value& config, const std::string& request_id) {
  const Json::Value own(request_id);
  for (const fs::path& dir : {store.root / "requests", store.root / "networks" / "config-transactions"}) {
    // directory_iterator would throw on a missing directory, which here simply means there are no
    // records.
    if (!entry_exists(dir)) continue;
    for (const fs::directory_entry& item : fs::directory_iterator(dir)) {
      // With the error code, an entry that cannot be examined is skipped instead of ending the
      // scan with an exception.
      std::error_code ec;
      if (!item.is_regular_file(ec) || item.path().extension() != ".json") continue;
      const Json::Value record = read_json(item.path());
      if (!record.isObject()) continue;
      const Json::Value request = text_or_empty(record, "request_id");

      // In these two states the host may be half changed, so a configuration with an interface on
      // the same network has to wait.
      if (is_one_of(member(record, "operation"), {"network.host.prepare", "network.host.remove"}) &&
          is_one_of(member(record, "state"), {"applying", "outcome_unknown"}) && request != own) {
        bool blocks = config.isNull();
        if (!blocks) {
          for (const Json::Value& nic : network_interfaces(config)) {
            if (member(nic, "network_id") == member(record, "network_id")) blocks = true;
          }
        }
        if (blocks) {
          throw pending("Recover the original bridge host request before changing or starting this network", record,
                        member(record, "state"));
        }
      }

      // A "prepared" record may have none, some or all of its writes on disk. One marked
      // "completed" no longer blocks.
      const Json::Value& writes = member(record, "writes");
      if (text_or_empty(record, "state") == Json::Value("prepared") && writes.isArray() && request != own) {
        bool blocks = config.isNull();
        for (const Json::Value& entry : writes) {
          if (blocks) break;
          blocks = entry_touches(entry, config);
        }
        if (blocks) {
          throw pending("Recover the original network request before changing or starting this configuration",
                        record, "prepared");
        }
      }
    }
  }
}

namespace net {

// Returns the ids of networks added, removed or altered, matching by id so that list order is
// irrelevant. With A and B before, and an edited A plus C after, the result is A, B and C. A value
// that is not an array counts as an empty list.
std::set<std::string> changed_networks(const Json::Value& before, const Json::Value& after) {
  std::set<std::string> changed;
  auto list = [](const Json::Value& value) { return value.isArray() ? value : Json::Value(Json::arrayValue); };
  const Json::Value old_list = list(before);
  const Json::Value new_list = list(after);
  // The result points into the list passed in, so that list must outlive it; the local copies
  // above do.
  auto find = [](const Json::Value& networks, const Json::Value& id) -> const Json::Value* {
    for (const Json::Value& network : networks) {
      if (member(network, "network_id") == id) return &network;
    }
    return nullptr;
  };
  for (const Json::Value& network : old_list) {
    const Json::Value& id = member(network, "network_id");
    const Json::Value* counterpart = find(new_list, id);
    if (!counterpart || encode(*counterpart) != encode(network)) changed.insert(text_of(id));
  }
  // Networks present in both lists were compared in the first pass, so only additions remain.
  for (const Json::Value& network : new_list) {
    const Json::Value& id = member(network, "network_id");
    if (!find(old_list, id)) changed.insert(text_of(id));
  }
  return changed;
}

// Only extends the list; the disk is untouched. The `before` captured here is what commit_writes
// later compares with the file, so the target must not change in between. It must also lie under
// the store root, or transaction_path will reject the recorded path.
void write_plan(const Store& store, Json::Value& writes, const fs::path& target, const Json::Value& after) {
  const std::string path = utf8(target.lexically_relative(store.root));
  const Json::Value before = read_or_null(target);
  writes.append(object({{"path", path}, {"before", before}, {"after", after}}));
}

// Turns a recorded entry back into the file to write. Entries may come from a record read back
// during recovery, so the path is checked each time: "networks/leases.json" resolves under the
// root, while "", "/x" and "a/../x" throw INVALID_STATE.
fs::path transaction_path(const Store& store, const Json::Value& entry) {
  if (entry.isObject() && entry.isMember("scope")) {
    demand(entry["scope"] == Json::Value("forward_binding"), "Unknown transaction scope", "INVALID_STATE");
    // The user's forward authorization record, outside the data root: its
    // path is computed again (and its directory's protection checked), and
    // the entry must name exactly that file.
    const fs::path target = network_forward_binding_path(store, text_of(member(entry, "vm_id")));
    demand(member(entry, "path") == Json::Value(utf8(target)), "Invalid forward binding transaction target",
           "INVALID_STATE");
    return target;
  }
  const Json::Value& path = member(entry, "path");
  const bool readable = path.isString() && valid_utf8(path.asString()) &&
                        path.asString().find('\0') == std::string::npos;
  demand(readable, "Invalid transaction path", "INVALID_STATE");
  const fs::path relative = fs::u8path(path.asString());
  // Joining an absolute path would discard store.root and yield that path alone.
  demand(!relative.empty() && !relative.has_root_path(), "Invalid transaction path", "INVALID_STATE");
  for (const fs::path& component : relative) {
    demand(component != "..", "Invalid transaction traversal", "INVALID_STATE");
  }
  return store.root / relative;
}

// Works in two passes: every target is checked before any is written, so a conflict leaves all
// files as they were. A target must match its `before` or its `after`; anything else is newer
// state and throws. If a crash came after the first of three writes, a repeat finds `holds` as
// true, false, false and writes the last two.
void commit_writes(const Store& store, const Json::Value& writes, const std::string& request_id) {
  // A target that already holds its document is left as it is: a change
  // that keeps the reservations, or a repeat that finishes a half-done
  // commit, rewrites nothing the broker or another reader watches.
  std::vector<bool> holds;
  for (const Json::Value& entry : writes) {
    const Json::Value current = read_or_null(transaction_path(store, entry));
    const std::string now = encode(current);
    // Existence is tested too because a missing file reads as null and would otherwise pass for a
    // written null document.
    const bool done = entry_exists(transaction_path(store, entry)) && encode(member(entry, "after")) == now;
    const bool known = encode(member(entry, "before")) == now || encode(member(entry, "after")) == now;
    if (!known) {
      throw Error("STATE_UNKNOWN", "An interrupted network transaction conflicts with newer state",
                  object({{"request_id", request_id}, {"path", member(entry, "path")}}));
    }
    holds.push_back(done);
  }
  for (Json::ArrayIndex i = 0; i < writes.size(); ++i) {
    if (holds[i]) continue;
    const Json::Value& entry = writes[i];
    const fs::path target = transaction_path(store, entry);
    store::create_private_directories(target.parent_path());
    save_json(target, member(entry, "after"));
  }
}

// The name depends on the request id alone, so a repeat of the request finds the same record.
fs::path transaction_record_path(const Store& store, const std::string& request_id) {
  return store.root / "networks" / "config-transactions" / (digest(request_id) + ".json");
}

// A free runtime lock counts as stopped and skips the status query. With the lock held this always
// throws; the status only selects which error.
void require_stopped(const Store& store, const Json::Value& config) {
  const fs::path dir = store.vm_dir(text_of(member(config, "vm_id")));
  if (lock_available(dir / "runtime.lock")) return;
  const Json::Value status = store.status(config, kStatusTimeoutMs);
  if (member(member(status, "control"), "held") == Json::Value(true)) {
    throw Error("CONTROL_BUSY", "An active controller owns this VM");
  }
  throw Error("REQUIRES_STOPPED", "Stop the VM before changing its network configuration");
}

}  // namespace net

// Plans all writes, stores them as a "prepared" record, applies them, then marks the record
// "completed". A crash before the record exists has changed no target; after that,
// network_recover_config_commit can finish from the record.
void network_commit_config(const Store& store, const Json::Value& current, const Json::Value& next,
                           const std::string& request_id, bool allow_lan) {
  const Json::Value reservations = network_reservations(store, next, Json::Value());
  Json::Value writes(Json::arrayValue);
  net::write_plan(store, writes, store.root / "networks" / "leases.json", reservations);
  net::binding_plan(store, writes, current, next, reservations, allow_lan);
  net::write_plan(store, writes, store.vm_dir(text_of(member(next, "vm_id"))) / "config.json", next);

  const fs::path record_path = net::transaction_record_path(store, request_id);
  // Even a completed record is a conflict, so a repeated request has to go through
  // network_recover_config_commit first.
  demand(!entry_exists(record_path), "Configuration request already has a network transaction", "REQUEST_CONFLICT");
  Json::Value record =
      object({{"request_id", request_id}, {"state", "prepared"}, {"writes", writes}, {"after", next}});
  store::create_private_directories(record_path.parent_path());
  // This must precede commit_writes, since recovery relies on the recorded before and after
  // documents.
  save_json(record_path, record);
  net::commit_writes(store, writes, request_id);
  // If a crash prevents this update, every target already holds its `after`, and recovery only has
  // to mark the record.
  record["state"] = "completed";
  save_json(record_path, record);
}

// Returns null when the request left no record, otherwise the configuration it set. Repeating the
// call is harmless: a completed record is just read and its `after` returned.
Json::Value network_recover_config_commit(const Store& store, const std::string& request_id) {
  const fs::path record_path = net::transaction_record_path(store, request_id);
  if (!entry_exists(record_path)) return Json::Value();
  Json::Value record = read_json(record_path);
  const bool valid = record.isObject() && member(record, "request_id") == Json::Value(request_id) &&
                     member(record, "writes").isArray();
  demand(valid, "Invalid network configuration transaction", "INVALID_STATE");
  if (member(record, "state") != Json::Value("completed")) {
    // The machine may have been started since the interruption, so this is checked before any
    // write. Completed records skip it and can be answered while the machine runs.
    net::require_stopped(store, member(record, "after"));
    net::commit_writes(store, record["writes"], request_id);
    record["state"] = "completed";
    save_json(record_path, record);
  }
  return member(record, "after");
}

}  // namespace orvik
