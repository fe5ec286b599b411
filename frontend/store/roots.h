// The per-user registry of data roots (roots.json) and the root command.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik {

// The `root` command: `action` is "list", "register", "unregister" or
// "select"; `directory` is the directory to register, or the root id or path
// to unregister or select (ignored by "list"). Only an explicit registration
// may repair a registered entry whose root.json was re-created. Returns the
// registry with every root inspected (available, machines, error); with
// `inspect` false, for callers that only register and drop the answer, the
// roots are left as registered and no machine is listed.
Json::Value roots_command(const std::string& action, const std::string& directory, bool explicit_registration,
                          bool inspect = true);

// The selected data root, or the default root when no registry exists yet.
std::filesystem::path selected_root();

namespace store {

// roots.json in the per-user folder.
std::filesystem::path registry_path();
// Comparison key of a path: absolute and weakly canonical, as UTF-8. Paths
// compare case-sensitively on this platform.
std::string path_key(const std::filesystem::path& path);
// roots.json, completed in memory with the default root's entry and the
// selected id (creates the default root when it has no entry).
Json::Value load_registry();
// True when known-data-roots.json lists `path` and every listing of it
// carries `root_id`.
bool independently_known_root(const std::filesystem::path& path, const Json::Value& root_id);
// A registry entry with available, machines and, on failure, error.
Json::Value inspect_entry(const Json::Value& entry);

}  // namespace store
}  // namespace orvik
