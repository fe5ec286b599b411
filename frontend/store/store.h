// A data root and the machines it holds.
//
// A data root is a directory with an identity record (root.json), a lock file
// (root.lock), one directory per machine under vms/ and the request records
// of mutating operations under requests/. Store is the handle of one opened
// root; it caches nothing, so every call reads the disk again.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct FileStamp;

class Store {
 public:
  // Opens the root at `root`. With `create` the root is created when missing
  // (under root.lock), given vms/ and requests/ and recorded in the per-user
  // reference registry; without it the root must already exist.
  Store(std::filesystem::path root, bool create);

  // vms/<vm_id> under the root (INVALID_ARGUMENT "Invalid VM identifier").
  std::filesystem::path vm_dir(const std::string& vm_id) const;
  // Configurations of the root's machines, sorted by name (byte order).
  // With `stamps`, also the stamp of each configuration file as read, in the
  // same order. With `bare`, also the names of the machine directories seen
  // with neither a configuration nor a deletion record. With `members`, each
  // configuration is cut down to those of its members (the ones it has) as
  // soon as it is read.
  //
  // A listing for the selection of one machine may pass `may_name`: for a
  // configuration still under the stamp of its index entry, whose vm_id and
  // name are plain texts, it tells whether the selection may name that
  // machine. One it refuses is left out of the result without a look for its
  // deletion record (a machine being deleted may be among them), and its
  // directory's name goes into `unnamed` when given. The caller answers as if
  // those machines were listed only where none of them can count.
  using MayName = std::function<bool(std::string_view vm_id, std::string_view name)>;
  std::vector<Json::Value> configs(std::vector<FileStamp>* stamps = nullptr, std::vector<std::string>* bare = nullptr,
                                   const std::vector<const char*>* members = nullptr,
                                   const MayName* may_name = nullptr, std::vector<std::string>* unnamed = nullptr) const;
  // The machine whose vm_id, else whose unique name, is `target`. A vm_id
  // is looked up in its own directory without listing the other machines.
  Json::Value resolve(const std::string& target) const;
  // Status record of a machine: stopped, failed, unknown, or the live
  // supervisor's own record.
  Json::Value status(const Json::Value& config, int timeout_ms) const;

  // Absolute, weakly canonical path of the root.
  std::filesystem::path root;
  // The root.json record (schema_version, root_id).
  Json::Value record;
};

// Records a root opened in create mode in known-data-roots.json
// (ROOT_IDENTITY_CHANGED when the path was recorded with another root id).
void remember_data_root(const std::filesystem::path& root, const Json::Value& record);

namespace store {

// Machine identifier rule: a letter, then up to 63 letters, digits, '_' or '-'.
bool valid_id(const std::string& id);
// UTF-8 text of `path` with every comma doubled, for the engine's key=value lists.
std::string kvpath(const std::filesystem::path& path);
// The per-user folder: the parent of the default data root.
std::filesystem::path user_folder();
// known-data-roots.json in the per-user folder.
std::filesystem::path references_file();
// Contents of known-data-roots.json, or [] when it does not exist.
Json::Value known_roots();
// Creates `dir` and its missing parents; the directories made here get mode
// 0700, existing ones are left as they are.
void create_private_directories(const std::filesystem::path& dir);
// True when `value` is the JSON integer `number` (a real or a text never is).
bool is_int(const Json::Value& value, long long number);

}  // namespace store
}  // namespace orvik
