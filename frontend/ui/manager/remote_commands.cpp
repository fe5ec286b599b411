#include "frontend/ui/manager/remote_commands.h"

#include "frontend/cloud/cloud_workflow.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Command ids of the manager.
enum : int {
  kOpen = 301, kStart = 303, kShutdown = 304, kPoweroff = 305, kDelete = 306, kOpenWeb = 319, kMore = 322,
  kSettings = 327, kPower = 328, kDetails = 329, kUpload = 342, kMachineNetworks = 351, kImageExport = 353,
};

// A result shown as text: a string as it is, anything else as its compact JSON.
std::string shown(const Json::Value& value) {
  if (value.isNull()) return ui::text("cloud_done");
  return value.isString() ? value.asString() : encode(value);
}

std::string text_of(const Json::Value& row, const char* name) {
  return row.isObject() && row[name].isString() ? row[name].asString() : "";
}

}  // namespace

std::string manager_remote_action(int id) {
  switch (id) {
    case kOpen: return "view";
    case kStart: return "start";
    case kShutdown: return "shutdown";
    case kPoweroff: return "poweroff";
    case kDelete: return "delete";
    case kOpenWeb: return "view-web";
    case kDetails: return "show";
  }
  return "";
}

ManagerRemoteStage manager_remote_command(int id, const Json::Value& row, ManagerNodes& nodes,
                                          const ManagerRemoteCallbacks& callbacks) {
  if (!manager_remote_row(row)) return ManagerRemoteStage::local;
  const std::string action = manager_remote_action(id);
  if (!action.empty()) {
    if (!manager_node_action_available(row, action)) {
      throw Error("NODE_PERMISSION_DENIED", "The selected node grant does not permit this action");
    }
    if (id == kPoweroff && !callbacks.ask(ui::text("poweroff") + "?")) return ManagerRemoteStage::done;
    if (id == kDelete && !callbacks.ask(ui::text("delete_instance_confirm"))) return ManagerRemoteStage::done;
    nodes.submit(row, action);
    return ManagerRemoteStage::done;
  }
  switch (id) {
    case kSettings:
      if (nodes.busy()) throw Error("OPERATION_BUSY", "Wait for the original manager operation");
      normal_manager_node_settings(row)->open(callbacks.form, callbacks.choose);
      // Changes made in the dialog show at the node model's next observation.
      nodes.refresh();
      return ManagerRemoteStage::done;
    case kUpload:
      manager_node_upload(row, callbacks.form);
      return ManagerRemoteStage::done;
    case kMachineNetworks:
    case kImageExport:
      throw Error("CAPABILITY_UNAVAILABLE",
                  "This action is not connected to the selected remote node; no local fallback was attempted");
  }
  return ManagerRemoteStage::local;
}

void manager_node_upload(const Json::Value& row, const native_list::Form& form) {
  if (!(row["available"] == Json::Value(true)) || text_of(row, "connection_state") != "online") {
    throw Error("TARGET_UNAVAILABLE",
                "The node list is refreshing or this node is unavailable; wait for its current observation");
  }
  if (!manager_node_action_available(row, "cloud-push")) {
    throw Error("NODE_PERMISSION_DENIED", "Uploading requires this node directory's manager grant");
  }
  cloud_workflow_ui::remote_upload(row, form);
}

void manager_node_tasks_command(const ManagerRemoteCallbacks& callbacks) {
  manager_node_tasks_ui(callbacks.form, callbacks.choose, normal_manager_node_tasks, normal_manager_node_task_check);
}

std::optional<bool> manager_remote_action_enabled(int id, const Json::Value& row, const ManagerNodes& nodes) {
  if (!manager_remote_row(row)) return std::nullopt;
  const std::string state = text_of(row, "state");
  const auto granted = [&](const char* action) {
    return manager_node_action_available(row, action) && !nodes.busy();
  };
  switch (id) {
    case kImageExport: return state == "stopped";
    case kStart: return granted("start") && state == "stopped";
    case kShutdown: return granted("shutdown") && state == "running";
    case kPoweroff: return granted("poweroff") && state == "running";
    case kOpen: return granted("view");
    case kOpenWeb: return granted("view-web");
    case kPower: return granted("start");
    case kDelete: return granted("delete");
    case kMore: case kSettings: case kDetails: return granted("show");
    case kUpload: return granted("cloud-push");
    case kMachineNetworks: return false;
  }
  return std::nullopt;
}

ManagerNodeOutcome manager_node_outcome(const Json::Value& envelope) {
  if (!envelope.isObject() || envelope["ok"] != Json::Value(true)) {
    const Json::Value& error = envelope.isObject() ? envelope["error"] : Json::Value::nullSingleton();
    const std::string code = text_of(error, "code");
    Json::Value details = error.isObject() && error["details"].isObject() ? error["details"] : Json::Value(Json::objectValue);
    throw Error(code.empty() ? "OUTCOME_UNKNOWN" : code, shown(envelope), details);
  }
  const Json::Value& data = envelope["data"];
  const std::string viewer = text_of(data, "viewer");
  if (viewer == "web") return {text_of(data, "url"), ""};
  if (viewer == "sdl") return {};
  return {"", shown(envelope)};
}

std::string manager_node_failure_text(const ManagerNodes& nodes) {
  const std::optional<Json::Value> last = nodes.last_result();
  if (!last || (*last)["ok"] != Json::Value(false)) return "";
  return shown(*last);
}

}  // namespace orvik
