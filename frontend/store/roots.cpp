// Registry of the user's data roots and the root command that changes it.
#include "frontend/store/roots.h"

#include <optional>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

fs::path entry_dir(const Json::Value& entry) {
  const Json::Value& path = member(entry, "path");
  return fs::path(path.isString() ? path.asString() : std::string());
}

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The key of an entry's directory; empty for an entry without a path text,
// which then matches nothing.
std::string entry_key(const Json::Value& entry) {
  const Json::Value& path = member(entry, "path");
  if (!path.isString() || path.asString().empty()) return "";
  return store::path_key(path.asString());
}

fs::path known_lock_path() { return store::user_folder() / "known-data-roots.lock"; }

}  // namespace

namespace store {

fs::path registry_path() { return user_folder() / "roots.json"; }

std::string path_key(const fs::path& path) {
  std::string key = utf8(fs::weakly_canonical(fs::absolute(path)));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

Json::Value load_registry() {
  const fs::path file = registry_path();
  Json::Value registry = exists_entry(file) ? read_json(file)
                                            : object({{"schema_version", 1}, {"roots", Json::Value(Json::arrayValue)}});
  if (!is_int(member(registry, "schema_version"), 1) || !member(registry, "roots").isArray()) {
    throw Error("INVALID_STATE", "Unsupported host root registry");
  }
  const std::string default_key = path_key(default_root());
  Json::Value default_id;
  bool matched = false;
  for (Json::Value& entry : registry["roots"]) {
    if (!entry.isObject()) continue;
    const std::string key = entry_key(entry);
    if (!key.empty() && key == default_key) {
      entry["default"] = true;
      default_id = entry["root_id"];
      matched = true;
    }
  }
  if (!matched) {
    Store opened(default_root(), true);
    default_id = opened.record["root_id"];
    for (const Json::Value& entry : registry["roots"]) {
      if (member(entry, "root_id") == default_id) {
        throw Error("ROOT_IDENTITY_CONFLICT", "Default root identity is registered at another path");
      }
    }
    registry["roots"].append(object({{"root_id", default_id}, {"path", utf8(opened.root)}, {"default", true}}));
  }
  if (!member(registry, "selected_root_id").isString()) registry["selected_root_id"] = default_id;
  return registry;
}

bool independently_known_root(const fs::path& path, const Json::Value& root_id) {
  const fs::path file = references_file();
  if (!fs::is_regular_file(file)) return false;
  Json::Value known = read_json(file);
  if (!known.isArray()) return false;
  const std::string key = path_key(path);
  bool seen = false;
  for (const Json::Value& element : known) {
    const std::string element_key = entry_key(element);
    if (element_key.empty() || element_key != key) continue;
    if (member(element, "root_id") != root_id) return false;
    seen = true;
  }
  return seen;
}

Json::Value inspect_entry(const Json::Value& entry) {
  Json::Value result = entry.isObject() ? entry : Json::Value(Json::objectValue);
  result["available"] = false;
  result["machines"] = Json::Value(Json::arrayValue);
  try {
    const fs::path dir = entry_dir(entry);
    if (!fs::is_regular_file(dir / "root.json")) throw Error("ROOT_UNAVAILABLE", "Registered directory is unavailable");
    const Json::Value observed = member(read_json(dir / "root.json"), "root_id");
    if (observed != member(entry, "root_id")) {
      throw Error("ROOT_IDENTITY_CHANGED", "Registered path contains a different data root",
                  object({{"path", utf8(dir)}, {"registered_root_id", member(entry, "root_id")},
                          {"observed_root_id", observed}}));
    }
    Store opened(dir, true);
    result["available"] = true;
    for (const Json::Value& config : opened.configs()) {
      Json::Value machine = opened.status(config, 1500);
      if (!machine.isObject()) machine = Json::Value(Json::objectValue);
      const Json::Value placement = vm_placement_metadata(opened, config);
      for (const std::string& key : placement.getMemberNames()) machine[key] = placement[key];
      machine["requested_execution"] = member(config, "execution");
      result["machines"].append(machine);
    }
  } catch (const Error& error) {
    result["error"] = object({{"code", error.code}, {"message", error.what()}, {"details", error.details}});
  } catch (const std::exception& error) {
    result["error"] = object({{"code", "ROOT_UNAVAILABLE"}, {"message", error.what()}});
  }
  return result;
}

}  // namespace store

fs::path selected_root() {
  const fs::path file = store::registry_path();
  if (!exists_entry(file)) return default_root();
  const Json::Value registry = read_json(file);
  const Json::Value& selected = member(registry, "selected_root_id");
  const Json::Value& roots = member(registry, "roots");
  const Json::Value* found = nullptr;
  if (roots.isArray()) {
    for (const Json::Value& entry : roots) {
      if (member(entry, "root_id") == selected) {
        found = &entry;
        break;
      }
    }
  }
  if (!found) throw Error("INVALID_STATE", "Selected data root is not registered");
  const fs::path dir = entry_dir(*found);
  if (!exists_entry(dir / "root.json")) {
    throw Error("ROOT_UNAVAILABLE", "Selected data directory is unavailable; use --root or root select");
  }
  if (member(read_json(dir / "root.json"), "root_id") != member(*found, "root_id")) {
    throw Error("ROOT_IDENTITY_CHANGED", "Selected data root identity has changed");
  }
  return dir;
}

namespace {

void register_root(Json::Value& registry, const std::string& directory, bool explicit_registration) {
  if (directory.empty()) throw Error("INVALID_ARGUMENT", "Use root register <directory>");
  const fs::path dir = fs::weakly_canonical(fs::absolute(fs::path(directory)));
  const std::string dir_key = store::path_key(dir);
  Json::Value repair_id;  // null: no repair
  for (const Json::Value& entry : registry["roots"]) {
    if (entry_key(entry) != dir_key) continue;
    if (!fs::is_regular_file(dir / "root.json")) {
      throw Error("ROOT_UNAVAILABLE",
                  "Restore the registered directory and its original root.json before registering it again");
    }
    const Json::Value observed = member(read_json(dir / "root.json"), "root_id");
    if (observed == member(entry, "root_id")) continue;
    FileLock known(known_lock_path(), true);
    if (!explicit_registration || !store::independently_known_root(dir, observed)) {
      throw Error("ROOT_IDENTITY_CHANGED",
                  "Directory identity differs; explicit registration can repair only a stale management entry "
                  "matching the existing reference registry",
                  object({{"path", utf8(dir)}, {"registered_root_id", member(entry, "root_id")},
                          {"observed_root_id", observed}}));
    }
    repair_id = observed;
  }
  Store opened(dir, true);
  const Json::Value root_id = opened.record["root_id"];
  std::optional<FileLock> known;
  if (!repair_id.isNull()) {
    known.emplace(known_lock_path(), true);
    bool still = root_id == repair_id && member(read_json(opened.root / "root.json"), "root_id") == repair_id &&
                 store::independently_known_root(opened.root, repair_id);
    if (!still) {
      throw Error("ROOT_IDENTITY_CHANGED", "Directory identity changed during registration; no management repair was saved");
    }
  }
  const std::string root_key = store::path_key(opened.root);
  const std::string identity = writable_file_identity(opened.root / "root.json");
  bool found = false;
  for (Json::Value& entry : registry["roots"]) {
    if (!entry.isObject()) continue;
    const fs::path entry_root = entry_dir(entry);
    const std::string key = entry_key(entry);
    bool same = !key.empty() && key == root_key;
    if (!same && !key.empty() && exists_entry(entry_root / "root.json")) {
      same = writable_file_identity(entry_root / "root.json") == identity;
    }
    const bool same_id = member(entry, "root_id") == root_id;
    if (same && !same_id) {
      if (repair_id.isNull() || key != root_key) {
        throw Error("ROOT_IDENTITY_CHANGED",
                    "Registered path identity changed; restore the original directory or explicitly register its "
                    "original path");
      }
      const Json::Value previous = entry["root_id"];
      entry["root_id"] = repair_id;
      entry["registration_repair"] = object({{"previous_root_id", previous},
                                             {"root_id", repair_id},
                                             {"at", timestamp()},
                                             {"basis", "existing_reference_registry"}});
      if (member(registry, "selected_root_id") == previous) registry["selected_root_id"] = repair_id;
      found = true;
    } else if (same) {
      found = true;
    } else if (same_id) {
      if (exists_entry(entry_root / "root.json")) {
        throw Error("ROOT_IDENTITY_CONFLICT", "A copy of this data root is already registered",
                    object({{"registered_path", member(entry, "path")}}));
      }
      entry["path"] = utf8(opened.root);
      found = true;
    }
  }
  if (!found) registry["roots"].append(object({{"root_id", root_id}, {"path", utf8(opened.root)}, {"default", false}}));
  save_json(store::registry_path(), registry);
}

void select_or_unregister(Json::Value& registry, const std::string& action, const std::string& target) {
  const std::string target_key = target.empty() ? std::string() : store::path_key(fs::path(target));
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const Json::Value& entry : registry["roots"]) {
    const bool matches = member(entry, "root_id") == Json::Value(target) ||
                         (!target_key.empty() && entry_key(entry) == target_key);
    if (!matches) {
      kept.append(entry);
      continue;
    }
    if (action == "select") {
      if (store::inspect_entry(entry)["available"] != Json::Value(true)) {
        throw Error("ROOT_UNAVAILABLE", "Cannot select an unavailable data root");
      }
      registry["selected_root_id"] = member(entry, "root_id");
      kept.append(entry);
      found = true;
    } else {
      if (member(entry, "default") == Json::Value(true)) {
        throw Error("INVALID_ARGUMENT", "The default data directory cannot be unregistered");
      }
      found = true;
    }
  }
  if (!found) throw Error("NOT_FOUND", "Registered data root not found");
  registry["roots"] = kept;
  bool selected_kept = false;
  const Json::Value* last_default = nullptr;
  for (const Json::Value& entry : kept) {
    if (member(entry, "root_id") == member(registry, "selected_root_id")) selected_kept = true;
    if (member(entry, "default") == Json::Value(true)) last_default = &entry;
  }
  if (!selected_kept && last_default) registry["selected_root_id"] = member(*last_default, "root_id");
  save_json(store::registry_path(), registry);
}

}  // namespace

Json::Value roots_command(const std::string& action, const std::string& directory, bool explicit_registration,
                          bool inspect) {
  FileLock lock(store::user_folder() / "roots.lock", true);
  Json::Value registry = store::load_registry();
  if (action == "list") {
    save_json(store::registry_path(), registry);
  } else if (action == "register") {
    register_root(registry, directory, explicit_registration);
  } else if (action == "unregister" || action == "select") {
    select_or_unregister(registry, action, directory);
  } else {
    throw Error("INVALID_ARGUMENT", "Use root list/register/unregister/select");
  }
  Json::Value result = registry;
  if (!inspect) return result;
  Json::Value inspected(Json::arrayValue);
  for (const Json::Value& entry : registry["roots"]) inspected.append(store::inspect_entry(entry));
  result["roots"] = inspected;
  return result;
}

}  // namespace orvik
