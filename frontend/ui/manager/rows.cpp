/*
 * Turns inventory documents into the rows the manager shows and acts on, and re-proves a chosen
 * row before use. manager_registry builds the list of sources from a root listing and a node
 * status, and manager_machine_row then merges a source with one of its machine entries. Commands
 * go back the other way: manager_current_local_row looks a selected row up again in a fresh
 * registry, while ManagerVmTarget does the same against one inventory document. Remote rows are
 * kept free of client paths throughout, so a node's data can't be taken for a local directory.
 * Nothing here keeps mutable shared state.
 */
#include "frontend/ui/manager/rows.h"

#include <map>
#include <regex>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/store/vm_target.h"

namespace orvik {

namespace {

Error fail(const char* code, const char* message) { return Error(code, message); }

// A member of an object; null for any other value, so that outside
// documents of another shape read as missing members.
const Json::Value& at(const Json::Value& v, const char* name) {
  // The null singleton outlives any caller, so a reference can be returned even when there is no
  // object to point into.
  return v.isObject() ? v[name] : Json::Value::nullSingleton();
}

// The fallback covers a missing or null member alone. A value of another type reads as false even
// when the fallback is true, so the string "true" in "available" counts as not available.
bool member_true(const Json::Value& row, const char* name, bool fallback) {
  const Json::Value& v = row.isObject() ? row[name] : Json::Value::nullSingleton();
  if (v.isNull()) return fallback;
  return v.isBool() && v.asBool();
}

std::string text_of(const Json::Value& row, const char* name) {
  if (!row.isObject()) return "";
  const Json::Value& v = row[name];
  return v.isString() ? v.asString() : "";
}

bool has_member(const Json::Value& row, const char* name) { return row.isObject() && row.isMember(name); }

std::string location_kind(const Json::Value& row) {
  if (!row.isObject() || !row["location"].isObject()) return "";
  return text_of(row["location"], "kind");
}

// Accepts the fixed names plus the three verbs after either prefix: "nic-add" leaves "add" and
// passes, while "nic-address" leaves "address" and is refused.
bool hardware_change(const std::string& action) {
  static const std::set<std::string> named = {"device-add",    "device-update", "device-remove",
                                              "storage-create", "media-attach", "media-eject"};
  if (named.count(action)) return true;
  for (const char* prefix : {"nic-", "forward-"}) {
    const std::string p = prefix;
    if (action.rfind(p, 0) == 0) {
      const std::string rest = action.substr(p.size());
      if (rest == "add" || rest == "update" || rest == "remove") return true;
    }
  }
  return false;
}

}  // namespace

// Either mark is enough, because source rows may carry the flag without a "location", while
// machine entries from a node may have the location without the flag.
bool manager_remote_row(const Json::Value& row) {
  return member_true(row, "manager_remote", false) || location_kind(row) == "node";
}

std::string manager_source_key(const Json::Value& row) {
  if (row.isObject() && row["source_key"].isString()) return row["source_key"].asString();
  return text_of(row, "root_id");
}

// Without a "ref", a row with source key "r1" and vm_id "v1" gets "r1:v1"; a source row without a
// vm_id gets "r1:", with the colon kept.
std::string manager_row_key(const Json::Value& row) {
  if (row.isObject() && row["ref"].isString()) return row["ref"].asString();
  return manager_source_key(row) + ":" + text_of(row, "vm_id");
}

Json::Value manager_machine_row(const Json::Value& source, const Json::Value& entry) {
  // The source's members without its machine list: copying the whole
  // source for each of its machines would cost the square of their number.
  Json::Value row(Json::objectValue);
  if (source.isObject()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      if (it.name() != "machines") row[it.name()] = *it;
    }
  }
  const Json::Value src_root = source.isObject() ? source["root_id"] : Json::Value();
  const Json::Value entry_root = entry.isObject() ? entry["root_id"] : Json::Value();
  // The comparison is on JSON values, so a root id missing on both sides counts as equal, while
  // one missing on a single side is refused.
  if (!entry.isObject() || entry_root != src_root) {
    throw fail("INVENTORY_INVALID", "Manager VM differs from its source root");
  }
  // The entry is copied after the source and wins where both have a member. The derived members
  // below must therefore be set later, or an entry could supply its own "available" or
  // "source_key".
  for (const std::string& name : entry.getMemberNames()) row[name] = entry[name];
  const bool source_remote = manager_remote_row(source);
  if (source_remote) {
    // A path in the entry itself is an error, whereas one inherited from the source row is dropped
    // quietly by the removals below.
    if (entry.isMember("path") || entry.isMember("root_path")) {
      throw fail("INVENTORY_INVALID", "Remote manager VM cannot supply a client path");
    }
    row["manager_remote"] = true;
    row.removeMember("path");
    row.removeMember("root_path");
  }
  row["source_key"] = manager_source_key(source);
  const Json::Value& connection = entry["connection_state"];
  // A missing connection state counts as online, since local entries may have none; a present
  // value must be exactly the string "online".
  const bool online = connection.isNull() || (connection.isString() && connection.asString() == "online");
  // Three conditions must hold together: the source says it is available, the entry is online, and
  // manager_registry has not marked the identity as listed twice.
  row["available"] = member_true(source, "available", false) && online && !member_true(entry, "identity_conflict", false);
  // Tests the merged row rather than the source, so an entry whose own location is a node is
  // covered too. The old state has to be saved before it is overwritten.
  if (manager_remote_row(row) && !row["available"].asBool()) {
    row["last_observed_state"] = row["state"];
    row["state"] = "unknown";
  }
  return row;
}

std::filesystem::path manager_local_path(const Json::Value& row) {
  if (manager_remote_row(row)) {
    throw fail("NODE_LOCAL_PATH_UNAVAILABLE",
               "Select a local data source for this operation; a remote VM has no client filesystem path");
  }
  const std::string text = text_of(row, "path");
  if (text.empty()) throw fail("ROOT_UNAVAILABLE", "The selected local source has no verified directory");
  std::filesystem::path path(text);
  if (!path.is_absolute()) throw fail("ROOT_UNAVAILABLE", "The selected local directory is not absolute");
  return path;
}

// Proves a selection in stages: first the source by root id and path, then, if a machine was
// selected, its identity across the local sources, and last its placement. The row returned comes
// from the registry, not from the selection.
Json::Value manager_current_local_row(const Json::Value& selection, const Json::Value& registry) {
  const std::filesystem::path path = manager_local_path(selection);
  if (!registry.isObject() || !registry["roots"].isArray()) {
    throw fail("INVENTORY_INVALID", "Refresh the local manager directory");
  }
  const Json::Value& roots = registry["roots"];
  const Json::Value root_id = selection["root_id"];
  const Json::Value* match = nullptr;
  for (const Json::Value& source : roots) {
    if (manager_remote_row(source)) continue;
    if (at(source, "root_id") != root_id) {
      // The same directory under another root id means its contents were replaced, which is
      // reported apart from a root that is merely gone.
      if (at(source, "path") == selection["path"]) {
        throw fail("ROOT_IDENTITY_CHANGED", "The selected directory now contains a different data root");
      }
      continue;
    }
    // The loop runs on after a match so that a second source with the same root id is noticed
    // instead of the first one being taken.
    if (match) {
      throw fail("ROOT_IDENTITY_CONFLICT", "The selected root appears more than once; refresh before continuing");
    }
    match = &source;
  }
  if (!match || !member_true(*match, "available", false)) {
    throw fail("ROOT_UNAVAILABLE", "The selected local data source is no longer available");
  }
  if (manager_local_path(*match) != path) {
    throw fail("VM_LOCATION_CHANGED", "The selected data root moved; refresh and explicitly select its new location");
  }
  // A selection without "vm_id" is a source row, and the registry's source is returned as it
  // stands, with its machine list.
  if (!selection.isMember("vm_id")) return *match;
  const Json::Value binding = vm_target_binding(selection);
  const Json::Value vm_id = selection["vm_id"];
  for (const Json::Value& source : roots) {
    // The selected root is skipped here; copies of the machine inside it are caught by the loop
    // that follows.
    if (manager_remote_row(source) || at(source, "root_id") == root_id || !at(source, "machines").isArray()) continue;
    for (const Json::Value& entry : at(source, "machines")) {
      if (entry.isObject() && entry["vm_id"] == vm_id) {
        throw fail("VM_IDENTITY_CONFLICT", "The selected permanent VM identity appears in another local source");
      }
    }
  }
  std::optional<Json::Value> found;
  if (at(*match, "machines").isArray()) {
    for (const Json::Value& entry : at(*match, "machines")) {
      if (!entry.isObject() || entry["vm_id"] != vm_id) continue;
      if (found) throw fail("VM_IDENTITY_CONFLICT", "The selected VM has conflicting local observations");
      found = manager_machine_row(*match, entry);
    }
  }
  if (!found) throw fail("NOT_FOUND", "The selected local VM no longer exists");
  // The binding of the fresh row must equal the one taken from the selection, so a machine that
  // still exists but is bound differently is refused.
  if (location_kind(*found) != "local" || !member_true(*found, "available", false) ||
      vm_target_binding(*found) != binding) {
    throw fail("VM_LOCATION_CHANGED", "The selected local VM placement changed; refresh before continuing");
  }
  return *found;
}

// Refuses on connection and identity before looking at the role. Here "connection_state" must be
// present and "online", unlike in manager_machine_row, while a missing "available" passes.
bool manager_node_action_available(const Json::Value& row, const std::string& action) {
  if (!manager_remote_row(row) || !member_true(row, "available", true)) return false;
  if (text_of(row, "connection_state") != "online" || member_true(row, "identity_conflict", false)) return false;
  const std::string role = text_of(row, "manager_role");
  // Roles become levels so that a higher one includes the lower: "operator" is 2 and may start a
  // machine but not delete it, which needs 3. An unknown role gives 0 and is refused even viewing.
  int level = role == "view" ? 1 : role == "operator" ? 2 : role == "manager" ? 3 : 0;
  if (level == 0) return false;
  static const std::set<std::string> viewing = {"show", "view", "view-web", "resources"};
  static const std::set<std::string> operating = {"start", "reset", "reboot", "poweroff", "shutdown"};
  static const std::set<std::string> managing = {"delete", "cloud-push", "config-apply"};
  if (viewing.count(action)) return true;
  if (operating.count(action)) return level >= 2;
  if (managing.count(action)) return level >= 3;
  // An action in none of the sets is allowed just when it is a known hardware change and the level
  // is 3; an unknown name gives false.
  return hardware_change(action) && level >= 3;
}

Json::Value manager_registry(Json::Value listing, const Json::Value& status) {
  if (!listing.isObject() || !at(listing, "roots").isArray()) {
    throw fail("INVENTORY_INVALID", "Manager requires its normal local root registry");
  }
  Json::Value registry = std::move(listing);
  registry["manager_directory_state"] = at(status, "state").isString() ? at(status, "state") : Json::Value("unavailable");
  registry["manager_directory_error"] = at(status, "error_code").isString() ? at(status, "error_code") : Json::Value("");
  const Json::Value& inventory = at(status, "inventory");
  // Collects the local source keys first, so that a node source whose key is already taken is
  // detected when it is appended.
  std::set<std::string> keys;
  // A permanent identity listed more than once (a machine directory copied
  // into another root) names no one machine: every copy is unavailable.
  std::map<std::string, int> listed;
  // Counting needs a full pass of its own: the first copy of an identity can't be marked until the
  // later roots have been read.
  for (Json::Value& source : registry["roots"]) {
    if (!source.isObject()) throw fail("INVENTORY_INVALID", "Manager requires its normal local root registry");
    source["source_key"] = source["root_id"];
    keys.insert(manager_source_key(source));
    if (!source["machines"].isArray()) continue;
    for (const Json::Value& entry : source["machines"]) {
      if (entry.isObject() && entry["vm_id"].isString()) ++listed[entry["vm_id"].asString()];
    }
  }
  for (Json::Value& source : registry["roots"]) {
    if (!source["machines"].isArray()) continue;
    for (Json::Value& entry : source["machines"]) {
      // With one vm_id in two roots the count is 2 and both entries are marked, which
      // manager_machine_row turns into "available" false.
      if (entry.isObject() && entry["vm_id"].isString() && listed[entry["vm_id"].asString()] > 1) {
        entry["identity_conflict"] = true;
      }
    }
  }
  const bool actionable = at(status, "actionable").isBool() && at(status, "actionable").asBool();
  if (inventory.isObject() && inventory["sources"].isArray()) {
    for (const Json::Value& observed : inventory["sources"]) {
      const std::string kind = text_of(observed, "kind");
      if (kind != "node-root" && kind != "node-directory") continue;
      Json::Value row = observed;
      row["manager_remote"] = true;
      row.removeMember("path");
      row.removeMember("root_path");
      // A node root is keyed by both ids, as in "n1/r1", so equal root ids on two nodes stay
      // apart. The directory source has one fixed key, so a second one is refused as a duplicate.
      row["source_key"] =
          kind == "node-root" ? text_of(observed, "node_id") + "/" + text_of(observed, "root_id") : "node-directory";
      if (!keys.insert(row["source_key"].asString()).second) {
        throw fail("INVENTORY_INVALID", "Manager received duplicate node sources");
      }
      // An online source is still unavailable while the status as a whole is not actionable.
      row["available"] = actionable && text_of(observed, "connection_state") == "online";
      row["manager_generation"] = at(status, "generation");
      row["manager_authority"] = inventory["manager_authority"];
      Json::Value machines(Json::arrayValue);
      if (inventory["machines"].isArray()) {
        for (const Json::Value& m : inventory["machines"]) {
          // Both ids must match for a machine to be placed under this source. Testing the location
          // first also ensures that "m" is an object before its members are read.
          if (location_kind(m) == "node" && m["node_id"] == observed["node_id"] && m["root_id"] == observed["root_id"]) {
            machines.append(m);
          }
        }
      }
      row["machines"] = machines;
      registry["roots"].append(row);
    }
  }
  // The placeholder stands for an inventory that is null; one that is present but has no "sources"
  // array adds no row.
  if (inventory.isNull()) {
    Json::Value placeholder(Json::objectValue);
    placeholder["source_key"] = "node-directory";
    placeholder["manager_remote"] = true;
    placeholder["available"] = false;
    placeholder["connection_state"] = registry["manager_directory_state"];
    placeholder["error_code"] = registry["manager_directory_error"];
    placeholder["machines"] = Json::Value(Json::arrayValue);
    registry["roots"].append(placeholder);
  }
  return registry;
}

ManagerVmTarget::ManagerVmTarget(Json::Value binding_, Json::Value row_, bool local_,
                                 std::optional<std::filesystem::path> root_)
    : binding(std::move(binding_)), row(std::move(row_)), local(local_), root(std::move(root_)) {}

// The reference must match the whole pattern, so a display name or a partial id is refused before
// the inventory is searched.
ManagerVmTarget ManagerVmTarget::from_inventory(const Json::Value& inventory, const std::string& reference) {
  static const std::regex complete("node-[0-9a-f]{32}/vm-[0-9a-f]{32}");
  if (!std::regex_match(reference, complete)) {
    throw fail("INVALID_ARGUMENT", "Select the complete VM reference from the manager inventory");
  }
  Json::Value row = select_vm_inventory_target(inventory, reference);
  Json::Value binding = vm_target_binding(row);
  const bool local = location_kind(row) == "local";
  Json::Value expected(Json::objectValue);
  expected["kind"] = local ? "local" : "node";
  expected["node_id"] = binding["node_id"];
  // Compares the whole location object, so an extra member, a different kind or another node id
  // fails alike.
  if (row["location"] != expected) {
    throw fail("INVENTORY_INVALID", "VM location differs from its selected node identity");
  }
  std::optional<std::filesystem::path> root;
  if (local) {
    const Json::Value& text = row["root_path"];
    // A machine counts as local to this client just when its node id is also that of the
    // inventory. The path text may be at most 16384 bytes long.
    if (inventory["node_id"] != binding["node_id"] || !text.isString() || text.asString().empty() ||
        text.asString().size() > 16384) {
      throw fail("INVENTORY_INVALID", "Local VM has no verified current-user directory");
    }
    std::filesystem::path path(text.asString());
    if (!path.is_absolute()) throw fail("INVENTORY_INVALID", "Local VM directory must be absolute");
    root = path;
  } else if (row.isMember("root_path") || row.isMember("path")) {
    throw fail("INVENTORY_INVALID", "Remote VM inventory must not supply a client host pathname");
  }
  return ManagerVmTarget(binding, row, local, root);
}

// Leaves this target unchanged and returns a new one. When the lookup by the old reference fails,
// the list is searched by vm_id to tell a machine that moved from one that is gone.
ManagerVmTarget ManagerVmTarget::revalidate(const Json::Value& inventory) const {
  const std::string reference = binding["ref"].asString();
  std::optional<ManagerVmTarget> next;
  try {
    next = from_inventory(inventory, reference);
  } catch (const Error& e) {
    // Other errors, such as a malformed inventory, pass through unchanged, as does the original
    // error when no differing binding is found.
    if ((e.code == "NOT_FOUND" || e.code == "TARGET_UNAVAILABLE") && inventory.isObject() &&
        inventory["machines"].isArray()) {
      for (const Json::Value& m : inventory["machines"]) {
        if (!m.isObject() || m["vm_id"] != binding["vm_id"]) continue;
        if (vm_target_binding(m) != binding) {
          throw fail("VM_LOCATION_CHANGED", "The selected VM moved; refresh and explicitly select its current location");
        }
      }
    }
    throw;
  }
  // Finding the reference again is not enough: the complete binding and the local or node kind
  // must be the same as when the machine was selected.
  if (next->binding != binding || next->local != local) {
    throw fail("VM_LOCATION_CHANGED", "The selected VM placement changed before the action");
  }
  return *next;
}

const std::filesystem::path& ManagerVmTarget::local_root() const {
  // The constructor is public and takes "local" and "root" separately, so both are checked before
  // the optional is read.
  if (!local || !root) throw fail("NODE_LOCAL_PATH_UNAVAILABLE", "A remote VM has no local manager directory");
  return *root;
}

}  // namespace orvik
