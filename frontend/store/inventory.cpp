// The machine inventory of this host's data roots, the query that selects
// its sources, and the inventory's text table.
#include "frontend/store/inventory.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Times a changed configuration is read again before the listing gives up
// on seeing one settled state of it.
constexpr int kIdentityReads = 8;

// "vm-" and 32 lower-case hexadecimal digits.
bool permanent_id(std::string_view id) {
  if (id.size() != 35 || id.compare(0, 3, "vm-") != 0) return false;
  for (std::size_t i = 3; i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The machine's directory must hold `config`, read from it as `stamp`. A
// writer replaces the file atomically: while the same file is under the name
// nothing changed. A file replaced since the listing read it is the machine's
// newer state, which replaces `config` when it still names this machine; it
// is read again until one file holds still between its reading and the
// check, so the record is always one whole state, old or new.
bool settled_configuration(const std::string& vms, const std::string& id, Json::Value& config, FileStamp stamp) {
  const std::string file = vms + id + "/config.json";
  for (int read = 0; read < kIdentityReads; ++read) {
    FileStamp now;
    if (!file_stamp(file.c_str(), now)) return false;
    if (now == stamp) return true;
    Json::Value fresh = read_json(file, stamp);
    if (member(fresh, "vm_id") != Json::Value(id)) return false;
    config = std::move(fresh);
  }
  return false;
}

Json::Value root_entries(const std::optional<fs::path>& root) {
  Json::Value entries(Json::arrayValue);
  if (root) {
    const fs::path path = fs::weakly_canonical(fs::absolute(*root));
    Json::Value entry = object({{"path", utf8(path)}});
    if (regular_file(path / "root.json")) entry["root_id"] = member(read_json(path / "root.json"), "root_id");
    entries.append(entry);
    return entries;
  }
  const fs::path registry = store::registry_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(registry, ec))) {
    const Json::Value document = read_json(registry);
    if (!store::is_int(member(document, "schema_version"), 1) || !member(document, "roots").isArray()) {
      throw Error("INVALID_STATE", "Unsupported host root registry");
    }
    for (const Json::Value& entry : member(document, "roots")) {
      if (!member(entry, "path").isString() || !member(entry, "root_id").isString()) {
        throw Error("INVALID_STATE", "Malformed registered data root");
      }
      entries.append(entry);
    }
  }
  const fs::path fallback = default_root();
  const std::string fallback_key = store::path_key(fallback);
  bool listed = false;
  for (const Json::Value& entry : entries) {
    const fs::path path = fs::u8path(member(entry, "path").asString());
    std::error_code same_error;
    if ((fs::equivalent(path, fallback, same_error) && !same_error) || store::path_key(path) == fallback_key) {
      listed = true;
      break;
    }
  }
  if (!listed && regular_file(fallback / "root.json")) {
    entries.append(object({{"path", utf8(fallback)}, {"root_id", member(read_json(fallback / "root.json"), "root_id")}}));
  }
  return entries;
}

}  // namespace

namespace {

// selector_may_name for the id `vm_id` of the machine called `name`, or
// without a name that is a text.
bool may_name_id(std::string_view selector, std::string_view vm_id, const std::string_view* name) {
  if (name && *name == selector) return true;
  const std::size_t slash = selector.rfind('/');
  const std::string_view key = slash == std::string_view::npos ? selector : selector.substr(slash + 1);
  // The shortest id prefix a selector may use: "vm-" and four digits.
  return key.size() >= 7 && vm_id.substr(0, key.size()) == key;
}

}  // namespace

bool selector_may_name(const std::string& selector, const std::string& vm_id, const Json::Value& name) {
  const char* begin = nullptr;
  const char* end = nullptr;
  const bool text = name.isString() && name.getString(&begin, &end);
  const std::string_view called = text ? std::string_view(begin, static_cast<std::size_t>(end - begin)) : std::string_view();
  return may_name_id(selector, vm_id, text ? &called : nullptr);
}

namespace {

// The inventory (see vm_inventory) begun at `started`. With `leave_out`, a
// selection in a single data root leaves the machines it cannot name out of
// the root's listing as soon as their index entries show it (see
// Store::configs): in one root no such machine can be a copy of another, so
// only the root's failure could still count them, and a failed root is
// listed again in full.
Json::Value inventory_since(const std::optional<fs::path>& root, bool running_only, int timeout_ms,
                            const std::string* selector, Clock::time_point started, bool leave_out) {
  const std::string node_id = text_of(member(local_node_identity(), "node_id"));

  Json::Value document = object({
      {"schema", "orvik-inventory/1"},
      {"complete", true},
      {"observed_at", timestamp()},
      {"node_id", node_id},
      {"machines", Json::Value(Json::arrayValue)},
      {"sources", Json::Value(Json::arrayValue)},
      {"errors", Json::Value(Json::arrayValue)},
      {"unverified_sources", Json::Value(Json::arrayValue)},
      {"unverified_instances", Json::Value(Json::arrayValue)},
      {"remote_sources", object({{"state", "not_implemented"}, {"stage", "P1"}})},
  });

  const Json::Value entries = root_entries(root);
  const Clock::time_point deadline = started + std::chrono::milliseconds(timeout_ms);
  const Json::Value location = object({{"kind", "local"}, {"node_id", node_id}});
  const Json::Value permissions = object({{"scope", "current-os-user"}});
  const Json::Value capabilities = object({{"execution_location", "local"}});
  std::vector<std::string> seen_keys;
  // Every machine listed, in listing order: its id, its record's place in
  // `machines` (kNoRecord for a machine the selection leaves out) and its
  // root's id.
  constexpr Json::ArrayIndex kNoRecord = ~Json::ArrayIndex(0);
  struct Copy {
    std::string id;
    Json::ArrayIndex position;
    std::size_t root;
  };
  std::vector<Copy> copies;
  std::vector<Json::Value> copy_roots;
  Store::MayName may_name;
  if (selector && leave_out) {
    std::vector<std::string> keys;
    for (const Json::Value& entry : entries) {
      const std::string key = store::path_key(fs::u8path(member(entry, "path").asString()));
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    if (keys.size() == 1) {
      may_name = [selector](std::string_view vm_id, std::string_view name) {
        // An id of another shape is refused by the listing itself.
        return !permanent_id(vm_id) || may_name_id(*selector, vm_id, &name);
      };
    }
  }

  for (const Json::Value& entry : entries) {
    const fs::path path = fs::u8path(member(entry, "path").asString());
    const std::string key = store::path_key(path);
    if (std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end()) continue;
    seen_keys.push_back(key);

    Json::Value source = object({
        {"kind", "local-root"},
        {"node_id", node_id},
        {"root_id", member(entry, "root_id")},
        {"path", utf8(path)},
        {"observed_at", timestamp()},
        {"connection_state", "online"},
        {"complete", true},
    });
    auto fail = [&](const Json::Value& error) {
      source["complete"] = false;
      source["connection_state"] = "unavailable";
      source["error"] = error;
    };
    try {
      if (Clock::now() >= deadline) {
        throw Error("INVENTORY_SOURCE_TIMEOUT", "Inventory query budget expired before this source");
      }
      Store store(path, false);
      const Json::Value& observed = member(store.record, "root_id");
      if (!member(entry, "root_id").isNull() && member(entry, "root_id") != observed) {
        throw Error("ROOT_IDENTITY_CHANGED", "Registered path contains another root",
                    object({{"registered_root_id", member(entry, "root_id")}, {"observed_root_id", observed}}));
      }
      source["root_id"] = observed;
      const Json::Value root_path(utf8(store.root));
      const std::string vms = (store.root / "vms").native() + "/";
      std::vector<FileStamp> stamps;
      // What the records below and the status of a machine use.
      static const std::vector<const char*> used = {"vm_id", "name", "config_revision", "execution"};
      std::vector<Json::Value> configs = store.configs(&stamps, nullptr, &used, may_name ? &may_name : nullptr);
      for (std::size_t index = 0; index < configs.size(); ++index) {
        Json::Value& config = configs[index];
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 1) throw Error("INVENTORY_SOURCE_TIMEOUT", "Inventory query budget expired within this source");
        const Json::Value vm_id = member(config, "vm_id");
        const std::string id = text_of(vm_id);
        const bool observed_machine = !selector || selector_may_name(*selector, id, member(config, "name"));
        // A machine the selection cannot name keeps only what the listing
        // has just checked against its file; the others are read again
        // should their file have changed since.
        if (!vm_id.isString() || !permanent_id(id) ||
            (observed_machine && !settled_configuration(vms, id, config, stamps[index]))) {
          throw Error("VM_IDENTITY_INVALID", "VM configuration does not match its permanent directory identity");
        }
        if (!observed_machine && member(config, "name").isString()) {
          // A machine the selection can neither choose nor refuse for its
          // shape: no record, only its identity for the conflict check.
          if (copy_roots.empty() || copy_roots.back() != observed) copy_roots.push_back(observed);
          copies.push_back({id, kNoRecord, copy_roots.size() - 1});
          continue;
        }
        Json::Value machine;
        if (observed_machine) {
          machine = store.status(config, static_cast<int>(std::min<long long>(1500, left)));
          if (!machine.isObject()) machine = Json::Value(Json::objectValue);
        } else {
          // A machine the selection cannot choose whose name is no text: its
          // runtime is not asked, and its record holds what the selection
          // checks (identity, name, reference, root) and nothing more.
          machine = Json::Value(Json::objectValue);
          machine[Json::StaticString("name")] = member(config, "name");
        }
        machine[Json::StaticString("vm_id")] = vm_id;
        machine[Json::StaticString("node_id")] = node_id;
        machine[Json::StaticString("ref")] = node_id + "/" + id;
        machine[Json::StaticString("root_id")] = observed;
        machine[Json::StaticString("root_path")] = root_path;
        if (observed_machine) {
          machine[Json::StaticString("placement_revision")] = 1;
          machine[Json::StaticString("connection_state")] = "online";
          machine[Json::StaticString("location")] = location;
          machine[Json::StaticString("config_revision")] = member(config, "config_revision");
          machine[Json::StaticString("observed_at")] = timestamp();
          // The configuration is not used again: its member moves.
          Json::Value execution;
          if (config.isObject()) config.removeMember("execution", &execution);
          machine[Json::StaticString("requested_execution")] = std::move(execution);
          machine[Json::StaticString("permissions")] = permissions;
          machine[Json::StaticString("capabilities")] = capabilities;
        }
        if (member(machine, "state") == Json::Value("unknown")) {
          document["unverified_instances"].append(machine);
          if (running_only) document["complete"] = false;
        }
        if (copy_roots.empty() || copy_roots.back() != observed) copy_roots.push_back(observed);
        copies.push_back({id, document["machines"].size(), copy_roots.size() - 1});
        document["machines"].append(std::move(machine));
      }
    } catch (const Error& error) {
      fail(source_error(error));
    } catch (const std::exception& error) {
      fail(object({{"code", "ROOT_UNAVAILABLE"}, {"message", error.what()}, {"details", Json::Value(Json::objectValue)}}));
    }
    if (may_name && source["complete"] != Json::Value(true)) {
      return inventory_since(root, running_only, timeout_ms, selector, started, false);
    }
    if (source["complete"] != Json::Value(true)) {
      document["complete"] = false;
      document["errors"].append(source);
      document["unverified_sources"].append(source);
    }
    document["sources"].append(source);
  }

  if (!document["sources"].empty() && copies.empty() && document["errors"].size() == document["sources"].size()) {
    throw Error("INVENTORY_UNAVAILABLE", "No selected inventory source could be read", document);
  }

  // Copies of one id side by side, in ascending byte order of the ids and
  // in listing order among themselves.
  std::stable_sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.id < b.id; });
  for (std::size_t first = 0, end; first < copies.size(); first = end) {
    for (end = first + 1; end < copies.size() && copies[end].id == copies[first].id;) ++end;
    if (end - first < 2) continue;
    document["complete"] = false;
    Json::Value roots(Json::arrayValue);
    for (std::size_t i = first; i < end; ++i) {
      if (copies[i].position != kNoRecord) document["machines"][copies[i].position]["identity_conflict"] = true;
      roots.append(copy_roots[copies[i].root]);
    }
    document["errors"].append(object({{"code", "VM_IDENTITY_CONFLICT"}, {"vm_id", copies[first].id}, {"roots", roots}}));
  }

  // Sorted by (name, ref) through their keys; the records themselves are
  // moved once, into their place.
  Json::Value& listed = document["machines"];
  struct SortKey {
    std::string name;
    std::string ref;
    Json::ArrayIndex index;
  };
  std::vector<SortKey> keys;
  keys.reserve(listed.size());
  for (Json::ArrayIndex index = 0; index < listed.size(); ++index) {
    keys.push_back({text_of(member(listed[index], "name")), text_of(member(listed[index], "ref")), index});
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.ref < b.ref;
  });
  Json::Value ordered(Json::arrayValue);
  for (const SortKey& key : keys) {
    Json::Value& machine = listed[key.index];
    if (running_only && (member(machine, "state") != Json::Value("running") ||
                         member(machine, "identity_conflict") == Json::Value(true))) {
      continue;
    }
    ordered.append(std::move(machine));
  }
  document["machines"] = std::move(ordered);
  return document;
}

}  // namespace

Json::Value vm_inventory(const std::optional<fs::path>& root, bool running_only, int timeout_ms,
                         const std::string* selector) {
  if (timeout_ms < 1 || timeout_ms > 300000) {
    throw Error("INVALID_ARGUMENT", "Inventory timeout must be 1..300000 milliseconds");
  }
  return inventory_since(root, running_only, timeout_ms, selector, Clock::now(), true);
}

namespace {
NodeInventoryQuery& node_inventory_query() {
  static NodeInventoryQuery query;
  return query;
}
}  // namespace

void set_node_inventory_query(NodeInventoryQuery query) { node_inventory_query() = std::move(query); }

Json::Value query_vm_inventory(const std::optional<fs::path>& root, bool running_only, const Json::Value& filters,
                               int timeout_ms, const std::string* selector) {
  if (timeout_ms < 1 || timeout_ms > 300000 || !filters.isObject()) {
    throw Error("INVALID_ARGUMENT", "Invalid inventory query options");
  }
  const Json::Value& local = member(filters, "local");
  const Json::Value& cloud = member(filters, "cloud");
  const Json::Value& node = member(filters, "node");
  if ((!local.isNull() && !local.isBool()) || (!cloud.isNull() && !cloud.isBool()) ||
      (!node.isNull() && !node.isString())) {
    throw Error("INVALID_ARGUMENT", "Invalid inventory source filter");
  }
  if (node.isString() && node.asString().empty()) {
    throw Error("INVALID_ARGUMENT", "Select an explicit enrolled node ID or name");
  }
  const bool want_local = local.isBool() && local.asBool();
  const bool want_cloud = cloud.isBool() && cloud.asBool();
  const bool want_node = node.isString();
  if (int(want_local) + int(want_cloud) + int(want_node) > 1 || (root && (want_cloud || want_node))) {
    throw Error("INVALID_ARGUMENT", "Inventory source filters are mutually exclusive");
  }
  if (want_cloud) {
    throw Error("CAPABILITY_UNAVAILABLE", "Hosted compute inventory is not enabled; Cloud image storage is separate");
  }
  const Clock::time_point query_started = Clock::now();

  Json::Value document;
  if (want_node) {
    document = object({
        {"schema", "orvik-inventory/1"},
        {"node_id", member(local_node_identity(), "node_id")},
        {"complete", true},
        {"observed_at", timestamp()},
        {"machines", Json::Value(Json::arrayValue)},
        {"sources", Json::Value(Json::arrayValue)},
        {"errors", Json::Value(Json::arrayValue)},
        {"unverified_sources", Json::Value(Json::arrayValue)},
        {"unverified_instances", Json::Value(Json::arrayValue)},
    });
  } else {
    document = vm_inventory(root, running_only, timeout_ms, selector);
  }
  if (want_local || root) {
    document["remote_sources"] = object({{"state", "not_requested"}, {"stage", "P2"}});
    return document;
  }
  const NodeInventoryQuery& nodes = node_inventory_query();
  bool signed_in = false;
  try {
    signed_in = nodes.signed_in && nodes.signed_in();
  } catch (const Error& e) {
    if (want_node) throw;
    document["complete"] = false;
    const Json::Value entry = object({{"kind", "node-directory"},
                                      {"connection_state", "unavailable"},
                                      {"complete", false},
                                      {"error", object({{"code", e.code}, {"message", "Cloud credentials are unavailable"}})}});
    for (const char* name : {"sources", "errors", "unverified_sources"}) document[name].append(entry);
    document["remote_sources"] = object({{"state", "unavailable"}, {"stage", "P2"}});
    return document;
  }
  if (!signed_in || !nodes.query) {
    if (want_node) throw Error("CLOUD_LOGIN_REQUIRED", "Log in normally before querying an enrolled node");
    document["remote_sources"] = object({{"state", "not_authenticated"}, {"stage", "P2"}});
    return document;
  }
  const long long left =
      timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - query_started).count();
  if (left >= 1) {
    return nodes.query(document, !want_node, want_node ? filters["node"].asString() : std::string(), running_only,
                       static_cast<int>(left));
  }
  if (want_node) throw Error("INVENTORY_SOURCE_TIMEOUT", "Inventory query reached its deadline");
  document["complete"] = false;
  const Json::Value entry = object({{"kind", "node-directory"},
                                    {"connection_state", "unavailable"},
                                    {"complete", false},
                                    {"error", object({{"code", "INVENTORY_SOURCE_TIMEOUT"},
                                                      {"message", "Inventory query reached its deadline"}})}});
  for (const char* name : {"sources", "errors", "unverified_sources"}) document[name].append(entry);
  document["remote_sources"] = object({{"state", "query_timeout"}, {"stage", "P2"}});
  return document;
}

namespace {

// Text as one Markdown table cell: the characters that would end the cell
// or the row, or change what follows, are escaped.
std::string cell(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '|' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string inventory_table(const Json::Value& inventory) {
  std::string table = "| Name | Ref | State | Location |\n|---|---|---|---|\n";
  for (const Json::Value& machine : member(inventory, "machines")) {
    std::string location;
    if (member(member(machine, "location"), "kind") == Json::Value("local")) {
      location = "local";
    } else if (machine.isObject() && member(machine, "node_name").isString()) {
      location = machine["node_name"].asString();
    } else {
      location = text_of(member(machine, "node_id"));
    }
    const std::string connection = text_of(member(machine, "connection_state"));
    if (!connection.empty() && connection != "online") location += " (" + connection + ")";
    std::string state = text_of(member(machine, "state"));
    if (member(machine, "identity_conflict") == Json::Value(true)) state += " (identity conflict)";
    const Json::Value& name = member(machine, "name");
    table += "| " + cell(name.isString() ? name.asString() : encode(name)) + " | " + cell(text_of(member(machine, "ref"))) +
             " | " + cell(state) + " | " + cell(location) + " |\n";
  }
  if (member(inventory, "complete") != Json::Value(true)) {
    table += "\nINCOMPLETE: inspect JSON sources/errors for unavailable or conflicting data.\n";
  }
  return table;
}

}  // namespace orvik
