// Node identity (node.json, bound to the machine id and the per-user folder)
// and the machine and request references that carry it.
#include "frontend/store/node.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace store {

std::optional<std::string> machine_guid() {
  for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream file(source, std::ios::binary);
    if (!file) continue;
    std::string line;
    if (!std::getline(file, line)) continue;
    // The identity is one line; the registry value it stands for has at
    // most 255 characters.
    if (line.empty() || line.size() > 255) continue;
    return line;
  }
  return std::nullopt;
}

Json::Value node_identity(const std::optional<std::string>& guid) {
  const fs::path folder = user_folder();
  FileLock lock(folder / "node.lock", true);
  if (!guid) throw Error("NODE_IDENTITY_UNAVAILABLE", "Cannot read this host's stable identity");
  const std::string binding = digest(*guid + "\n" + utf8(folder));
  const fs::path file = folder / "node.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    Json::Value record = read_json(file);
    const Json::Value null_value;
    const Json::Value& version = record.isObject() ? record["schema_version"] : null_value;
    if (!is_int(version, 1)) {
      throw Error("NODE_IDENTITY_INVALID", "Invalid local node identity; preserve the original metadata");
    }
    const Json::Value& node_id = record["node_id"];
    if (!full_match(node_id.isString() ? node_id.asString() : std::string(), "node-[0-9a-f]{32}")) {
      throw Error("NODE_IDENTITY_INVALID", "Invalid local node identity; preserve the original metadata");
    }
    if (record["host_binding"] != Json::Value(binding)) {
      throw Error("NODE_IDENTITY_CHANGED", "Node metadata belongs to a different host or user profile");
    }
    return record;
  }
  Json::Value record = object({
      {"schema_version", 1},
      {"node_id", "node-" + uuid()},
      {"host_binding", binding},
      {"created_at", timestamp()},
  });
  atomic_write(file, encode(record), /*replace=*/false, /*retry=*/true, /*inherit_security=*/false);
  return record;
}

}  // namespace store

Json::Value local_node_identity() {
  // The machine id is set when the system is installed and stays while it
  // runs; it is read once per process.
  static const std::optional<std::string> guid = store::machine_guid();
  // One command asks for the identity many times. A record checked once is
  // given again while node.json is the same unchanged file under the same
  // per-user folder: the file is only ever created whole, never rewritten.
  struct Checked {
    std::string folder;
    FileStamp stamp;
    Json::Value record;
  };
  static std::mutex mutex;
  static std::optional<Checked> checked;
  const fs::path folder = store::user_folder();
  const std::string folder_text = utf8(folder);
  FileStamp before;
  const bool present = file_stamp(folder / "node.json", before);
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (guid && present && checked && checked->folder == folder_text && before == checked->stamp) {
      return checked->record;
    }
  }
  Json::Value record = store::node_identity(guid);
  // Kept only when the file checked is the one stamped before the check.
  FileStamp after;
  if (present && file_stamp(folder / "node.json", after) && after == before) {
    std::lock_guard<std::mutex> hold(mutex);
    checked = Checked{folder_text, after, record};
  }
  return record;
}

std::string local_vm_ref(const std::string& vm_id) { return local_node_identity()["node_id"].asString() + "/" + vm_id; }

Json::Value vm_placement_metadata(const Store& store, const Json::Value& config) {
  const std::string node_id = local_node_identity()["node_id"].asString();
  const Json::Value& vm_id = config["vm_id"];
  return object({
      {"ref", node_id + "/" + (vm_id.isString() ? vm_id.asString() : std::string())},
      {"node_id", node_id},
      {"root_id", store.record["root_id"]},
      {"root_path", utf8(store.root)},
      {"placement_revision", 1},
      {"connection_state", "online"},
      {"location", object({{"kind", "local"}, {"node_id", node_id}})},
  });
}

Json::Value local_request_reference(const Store& store, const std::string& kind, const std::string& request_id) {
  const std::string node_id = local_node_identity()["node_id"].asString();
  return Json::Value(node_id + "/" + store.record["root_id"].asString() + "/" + kind + "/" + request_id);
}

}  // namespace orvik
