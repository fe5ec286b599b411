// The journals of settings changes sent to machines on other nodes: one per
// target binding in node-control/forms, each member behind a storage guard
// that refuses redirected, foreign or oversized files and leaves them as
// they are; and the settling of a journal from a task receipt read later.
#include <sys/stat.h>

#include <cerrno>

#include "frontend/node/client.h"
#include "frontend/node/storage.h"
#include "frontend/node/vm.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/node_settings_files.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"

namespace fs = std::filesystem;

namespace orvik {

namespace node_settings_files {

Kind examine(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::absent;
    throw io_error(errno, path.string());
  }
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

fs::path control_directory() { return default_root().parent_path() / "node-control"; }

bool directories_sound(const fs::path& control) {
  for (const fs::path& dir : {control, control / "forms"}) {
    const Kind kind = examine(dir);
    if (kind != Kind::absent && kind != Kind::directory) return false;
    if (kind == Kind::absent) break;
  }
  return true;
}

bool read_record(const fs::path& path, std::string& text, const Error& refused) {
  return read_node_file(path, kRecordLimit, refused, refused, text);
}

}  // namespace node_settings_files

namespace {

using namespace node_settings_files;

const char* const kInvalidOperation = "Preserve invalid native operation metadata";

// Runs before every member of a node settings journal: changes nothing.
void guard(const fs::path& control, const std::string& scope) {
  const fs::path forms = control / "forms";
  const Kind kind = examine(forms);
  if (kind != Kind::absent && kind != Kind::directory) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve redirected original task history");
  }
  // The generic journal reads the record on a descriptor of its own: the
  // guard only looks, so it examines the names without following links.
  for (const char* extension : {".json", ".lock"}) {
    const fs::path path = forms / ("gui-pending-" + scope + extension);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw io_error(errno, path.string());
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRecordLimit) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid or oversized original task history");
    }
  }
}

}  // namespace

std::string manager_node_settings_scope(const Json::Value& binding) {
  validate_vm_target_binding(binding);
  return "node-settings-" + digest(encode(binding));
}

native_request_journal::Journal manager_node_settings_journal(const Json::Value& binding) {
  const fs::path control = node_control_storage_directory();
  const std::string scope = manager_node_settings_scope(binding);
  const native_request_journal::Journal inner = native_request_journal::local(control, scope);
  native_request_journal::Journal journal;
  journal.pending = [inner, control, scope] {
    guard(control, scope);
    return inner.pending();
  };
  journal.begin = [inner, control, scope](const Json::Value& record) {
    guard(control, scope);
    inner.begin(record);
  };
  journal.resolve = [inner, control, scope](const std::string& request_id) {
    guard(control, scope);
    inner.resolve(request_id);
  };
  return journal;
}

fs::path manager_node_settings_journal_file(const Json::Value& binding) {
  return control_directory() / "forms" / ("gui-pending-" + manager_node_settings_scope(binding) + ".json");
}

std::string manager_node_pending_operation(const Json::Value& record) {
  const Json::Value& signature = record.isObject() ? record["signature"] : Json::Value::nullSingleton();
  if (signature == Json::Value("node-config/1")) return "config-apply";
  const Json::Value& operation = record.isObject() ? record["operation"] : Json::Value::nullSingleton();
  if (signature == Json::Value("node-hardware/1") && operation.isString() &&
      node_vm_hardware_operation(operation.asString())) {
    return operation.asString();
  }
  throw Error("NODE_CLIENT_HISTORY_INVALID", kInvalidOperation);
}

void manager_node_settings_observe(const Json::Value& authority, const Json::Value& receipt) {
  const Json::Value& ref = receipt.isObject() ? receipt["request_ref"] : Json::Value::nullSingleton();
  validate_node_vm_receipt_ref(receipt, ref.isString() ? ref.asString() : std::string());
  const Json::Value& state = receipt["state"];
  if (state != Json::Value("completed") && state != Json::Value("failed")) return;
  const Json::Value& target = receipt["target"];
  const fs::path control = control_directory();
  if (!directories_sound(control)) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve redirected native task history");
  }
  const std::string scope = manager_node_settings_scope(target);
  if (examine(control / "forms" / ("gui-pending-" + scope + ".json")) == Kind::absent) return;
  const Json::Value record = manager_node_settings_journal(target).pending();
  if (record.isNull()) return;
  const bool same = record["authority"] == authority && encode(receipt["target"]) == encode(record["target"]) &&
                    record["request_ref"] == receipt["request_ref"] && record["request_id"] == receipt["request_id"] &&
                    receipt["operation"] == Json::Value(manager_node_pending_operation(record));
  if (!same) throw Error("REQUEST_CONFLICT", "Preserve the unrelated native task reference");
  manager_node_settings_journal(target).resolve(receipt["request_id"].asString());
}

std::unique_ptr<ManagerNodeSettings> normal_manager_node_settings(const Json::Value& row) {
  if (!manager_remote_row(row) || !manager_node_action_available(row, "show")) {
    throw Error("NODE_PERMISSION_DENIED", "Select an online node VM with a current read grant");
  }
  const Json::Value binding = vm_target_binding(row);
  const Json::Value authority = row["manager_authority"];
  node_ops::Resources resources = [binding, authority] {
    const Json::Value result =
        normal_manager_node_action(binding, authority, "resources", "manager-resources-" + uuid());
    return result.isObject() && result.isMember("resources") ? result["resources"] : result;
  };
  return std::make_unique<ManagerNodeSettings>(binding, authority, normal_manager_node_inventory,
                                               normal_manager_node_action, normal_manager_node_request,
                                               normal_manager_node_configuration,
                                               manager_node_settings_journal(binding), resources,
                                               normal_manager_node_hardware);
}

}  // namespace orvik
