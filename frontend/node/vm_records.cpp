// The records both ends of a remote VM operation check the same way: the
// public outcome a node may report, the stored public result of a task and
// the task receipt, and the command result a client makes of a receipt.
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/node/client.h"
#include "frontend/node/control_files.h"
#include "frontend/node/resources.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

[[noreturn]] void local_protocol(const char* message) { throw Error("NODE_LOCAL_PROTOCOL_ERROR", message); }

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

const char* const kReceiptRefused = "Remote original task receipt differs from its exact request identity";
[[noreturn]] void receipt_refused() { throw Error("NODE_PROTOCOL_ERROR", kReceiptRefused); }

const char* const kFailedMessage = "The original node VM operation did not complete successfully";

bool positive_int64(const Json::Value& value) { return value.isInt64() && value.asInt64() >= 1; }

// The shared exact-member check of the module's records.
void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject()) throw Error("INVALID_ARGUMENT", "Node VM request must be an object");
  if (!node_exact_members(value, names)) throw Error("INVALID_ARGUMENT", "Node VM request fields differ from the typed contract");
}

// Whether `data` of a successful result fits its operation.
bool data_fits(const std::string& operation, const Json::Value& data, const Json::Value& target) {
  if ((operation == "cloud-push") != data.isMember("cloud_upload")) return false;
  if (operation == "delete") {
    validate_node_vm_deletion_result(data, target);
    return true;
  }
  return !data.isMember("deletion_id") && !data.isMember("disk_policy");
}

// Whether a task's state and its result agree.
bool state_fits(const std::string& state, const Json::Value& result) {
  if (state == "accepted" || state == "attempted") return result.isNull();
  if (state == "unknown") return result.isNull() || result["operation_state"] == "pending" || result["operation_state"] == "unknown";
  if (state == "completed") return !result.isNull() && result["ok"] == true && result["operation_state"] == "completed";
  if (state == "failed") return !result.isNull() && result["ok"] == false;
  return false;
}

// The structural check of a receipt.
void shape(const Json::Value& receipt) {
  if (!receipt.isObject() || encode(receipt).size() > 32768) receipt_refused();
  if (!node_exact_members(receipt, {"schema", "request_id", "request_ref", "request_sha256", "target", "operation",
                                    "state", "accepted_at", "updated_at", "result", "receipt_is_current_authority"})) {
    receipt_refused();
  }
  if (receipt["schema"] != "orvik-node-task/1" || !text(receipt["request_id"], "[A-Za-z0-9_-]{1,100}") ||
      !text(receipt["request_sha256"], "[0-9a-f]{64}") || !node_vm_supported(receipt["operation"]) ||
      !text(receipt["state"], "accepted|attempted|unknown|completed|failed") ||
      receipt["receipt_is_current_authority"] != Json::Value(false)) {
    receipt_refused();
  }
  const Json::Value& target = receipt["target"];
  validate_vm_target_binding(target);
  node_protocol_time_ms(receipt["accepted_at"]);
  node_protocol_time_ms(receipt["updated_at"]);
  if (receipt["request_ref"] != Json::Value(target["node_id"].asString() + "/" + target["root_id"].asString() +
                                            "/vm/" + receipt["request_id"].asString())) {
    receipt_refused();
  }
  const Json::Value& result = receipt["result"];
  if (!result.isNull()) {
    validate_node_vm_public_result(result, receipt["request_id"].asString(), target);
    if (result["ok"] == true && !data_fits(receipt["operation"].asString(), result["data"], target)) receipt_refused();
  }
  if (!state_fits(receipt["state"].asString(), result)) receipt_refused();
}

template <typename Check>
void guarded(Check check) {
  try {
    check();
  } catch (const Error&) {
    receipt_refused();
  }
}

}  // namespace

std::string node_vm_action(const std::string& operation) {
  static const std::set<std::string> own = {"start", "shutdown", "poweroff", "reboot", "reset"};
  if (own.count(operation)) return operation;
  if (operation == "delete" || operation == "config-apply" || operation == "cloud-push" ||
      node_vm_hardware_operation(operation)) {
    return "configure";
  }
  throw Error("NODE_REMOTE_OPERATION_UNSUPPORTED", "This typed VM operation is not enabled");
}

bool node_vm_supported(const Json::Value& operation) {
  return text(operation, "start|shutdown|poweroff|reboot|reset|config-apply|delete|cloud-push") ||
         (operation.isString() && node_vm_hardware_operation(operation.asString()));
}

Json::Value node_vm_status_projection(const Json::Value& outcome, const Json::Value& target, bool strict) {
  if (!outcome.isObject()) local_protocol("VM outcome must be an object");
  Json::Value out(Json::objectValue);
  for (const std::string& name : outcome.getMemberNames()) {
    const Json::Value& v = outcome[name];
    bool fits = true;
    if (name == "vm_id") {
      fits = text(v, "vm-[0-9a-f]{32}") && v == target["vm_id"];
    } else if (name == "name") {
      fits = v.isString() && !v.asString().empty() && v.asString().size() <= 200;
    } else if (name == "config_revision") {
      fits = positive_int64(v);
    } else if (name == "state") {
      fits = text(v, "[a-z][a-z0-9_-]{0,31}");
    } else if (name == "observed_at") {
      fits = v.isString();
      if (fits) node_protocol_time_ms(v);
    } else if (name == "runtime_id" || name == "start_request_id") {
      fits = text(v, "[A-Za-z0-9_-]{1,100}");
    } else if (name == "accepted" || name == "guest_shutdown_confirmed") {
      fits = v.isBool();
    } else if (name == "power_action") {
      fits = text(v, "forced_poweroff|hard_reset");
    } else if (name == "deletion_id") {
      fits = text(v, "deleted-[0-9a-f]{32}");
    } else if (name == "disk_policy") {
      fits = v == "retained";
    } else if (name == "cloud_upload") {
      validate_node_cloud_push_projection(v);
    } else {
      if (strict) local_protocol("Stored VM outcome has a private or unknown field");
      continue;
    }
    if (!fits) local_protocol("Local VM outcome field has an invalid type or identity");
    out[name] = v;
  }
  return out;
}

void validate_node_vm_public_result(const Json::Value& result, const std::string& request_id,
                                    const Json::Value& target) {
  exact(result, {"schema_version", "request_id", "ok", "operation_state", "data", "error"});
  if (result["schema_version"] != 1 || result["request_id"] != Json::Value(request_id) || !result["ok"].isBool() ||
      !text(result["operation_state"], "completed|pending|unknown|rejected")) {
    local_protocol("Stored VM result has an invalid identity");
  }
  if (result["ok"].asBool()) {
    if (!result["error"].isNull() || result["operation_state"] == "rejected") {
      local_protocol("Stored VM success is inconsistent");
    }
    node_vm_status_projection(result["data"], target, true);
    return;
  }
  const Json::Value& error = result["error"];
  exact(error, {"code", "message", "retry"});
  if (!result["data"].isNull() || !text(error["code"], "[A-Z][A-Z0-9_]{0,63}") || error["message"] != kFailedMessage ||
      error["retry"] != "query_original_request" || result["operation_state"] == "completed") {
    local_protocol("Stored VM error is inconsistent");
  }
}

void validate_node_vm_deletion_result(const Json::Value& data, const Json::Value& target) {
  if (!node_exact_members(data, {"deletion_id", "disk_policy", "state", "vm_id"}) || data["vm_id"] != target["vm_id"] ||
      !text(data["deletion_id"], "deleted-[0-9a-f]{32}") || data["state"] != "deleted" ||
      data["disk_policy"] != "retained") {
    local_protocol("Logical deletion receipt must retain files without exposing host paths");
  }
}

Json::Value node_vm_result_for(const Json::Value& local, const std::string& request_id,
                               const std::string& internal_request_id, const Json::Value& target,
                               const std::string& operation) {
  if (!local.isObject() || local["schema_version"] != 1 || local["request_id"] != Json::Value(internal_request_id) ||
      !local["ok"].isBool()) {
    local_protocol("Local command did not return its original request");
  }
  if (!text(local["operation_state"], "completed|pending|unknown|rejected")) {
    local_protocol("Local command returned an invalid outcome");
  }
  std::string state = local["operation_state"].asString();
  Json::Value data, error;
  if (local["ok"].asBool()) {
    if (!local["data"].isObject()) local_protocol("Local VM result must be an object");
    data = node_vm_status_projection(local["data"], target, false);
    if (operation == "cloud-push") {
      if (!node_exact_members(data, {"cloud_upload", "vm_id"}) || data["vm_id"] != target["vm_id"]) {
        local_protocol("Upload returned a different VM result");
      }
    } else if (data.isMember("cloud_upload")) {
      local_protocol("Cloud upload result cannot describe another operation");
    }
    if (operation == "delete") {
      data["state"] = "deleted";
      data["disk_policy"] = "retained";
      validate_node_vm_deletion_result(data, target);
    } else if (data.isMember("deletion_id") || data.isMember("disk_policy")) {
      local_protocol("Deletion fields cannot describe another operation");
    }
  } else {
    const Json::Value& code = member(local["error"], "code");
    if (!local["error"].isObject() || !text(code, "[A-Z][A-Z0-9_]{0,63}")) {
      local_protocol("Local command returned an invalid error");
    }
    if (full_match(code.asString(), "OUTCOME_UNKNOWN|STATE_UNKNOWN|NETWORK_ERROR|NETWORK_TIMEOUT|IO_ERROR")) {
      state = "unknown";
    }
    error = object({{"code", code}, {"message", kFailedMessage}, {"retry", "query_original_request"}});
  }
  Json::Value result = object({{"schema_version", 1},
                               {"request_id", request_id},
                               {"ok", local["ok"]},
                               {"operation_state", state},
                               {"data", data},
                               {"error", error}});
  validate_node_vm_public_result(result, request_id, target);
  return result;
}

void validate_node_vm_description(const Json::Value& d, const Json::Value& binding, const std::string& request_id) {
  const auto refused = [] {
    throw Error("NODE_PROTOCOL_ERROR", "Remote VM description differs from its typed target and configuration contract");
  };
  if (!node_exact_members(d, {"schema", "request_id", "target", "node_revision", "observed_at", "config_view", "config",
                              "runtime", "permissions"}) ||
      encode(d).size() > 163840 || d["schema"] != "orvik-node-vm/1" || d["request_id"] != Json::Value(request_id) ||
      d["target"] != binding || !positive_int64(d["node_revision"]) || d["config_view"] != "node-scoped-media-references") {
    refused();
  }
  validate_vm_target_binding(d["target"]);
  node_protocol_time_ms(d["observed_at"]);
  validate_node_vm_config_projection(d["config"]);
  const Json::Value& runtime = d["runtime"];
  if (d["config"]["vm_id"] != binding["vm_id"] || node_vm_status_projection(runtime, binding, true) != runtime ||
      runtime["vm_id"] != binding["vm_id"] || runtime["config_revision"] != d["config"]["config_revision"] ||
      runtime["name"] != d["config"]["name"] ||
      d["permissions"] != object({{"action", "show"}, {"scope", "current-node-root-grant"}})) {
    refused();
  }
}

void validate_node_vm_receipt(const Json::Value& receipt, const Json::Value& request) {
  guarded([&] {
    shape(receipt);
    if (!request.isObject() || receipt["request_id"] != request["request_id"] ||
        receipt["operation"] != request["operation"] || receipt["target"] != request["target"] ||
        receipt["request_sha256"] != Json::Value(digest(cloud_canonical_json(request)))) {
      receipt_refused();
    }
  });
}

void validate_node_vm_receipt_ref(const Json::Value& receipt, const std::string& reference) {
  guarded([&] {
    shape(receipt);
    if (receipt["request_ref"] != Json::Value(reference)) receipt_refused();
  });
}

Json::Value node_vm_command_result(const Json::Value& receipt, const std::string& request_id) {
  shape(receipt);
  if (receipt["request_id"] != Json::Value(request_id)) receipt_refused();
  const Json::Value& target = receipt["target"];
  const Json::Value details = object(
      {{"request_ref", receipt["request_ref"]}, {"target", target}, {"task_receipt", receipt}});
  const std::string state = receipt["state"].asString();
  if (state == "completed") {
    return success(object({{"vm_id", target["vm_id"]},
                           {"ref", target["ref"]},
                           {"node_id", target["node_id"]},
                           {"root_id", target["root_id"]},
                           {"placement_revision", target["placement_revision"]},
                           {"location", object({{"kind", "node"}, {"node_id", target["node_id"]}})},
                           {"request_ref", receipt["request_ref"]},
                           {"task_receipt", receipt},
                           {"state_is_current", false}}),
                   request_id, "completed");
  }
  if (state == "failed") {
    return failure(Error(receipt["result"]["error"]["code"].asString(),
                         "The original remote VM operation returned an error; inspect its receipt", details),
                   request_id);
  }
  return failure(Error("OUTCOME_UNKNOWN", "The original remote VM operation is not confirmed; query its full request reference",
                       details),
                 request_id);
}

}  // namespace orvik
