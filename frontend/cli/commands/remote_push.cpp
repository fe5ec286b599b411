// `cloud push` of a machine that another node serves: the line checked
// before anything is sent, then the node's upload plan (`--plan`) or the
// upload as a journaled task on that node.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <vector>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/cloud/push/push.h"
#include "frontend/image/image_paths.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace orvik::commands {
namespace {

// The placement `--root-id` and `--placement-revision` pin the upload to;
// null without them.
Json::Value remote_upload_target(Args& args, const std::string& reference) {
  if (!args.has("root-id") && !args.has("placement-revision")) return Json::Value();
  if (!args.has("root-id") || !args.has("placement-revision") ||
      !full_match(reference, "(node-[0-9a-f]{32})/(vm-[0-9a-f]{32})")) {
    throw Error("INVALID_ARGUMENT", "A pinned upload needs a full VM reference, root ID and placement revision");
  }
  const std::uint64_t revision = args.number("placement-revision", 0);
  if (revision < 1 || revision > 9223372036854775807ULL) {
    throw Error("INVALID_ARGUMENT", "Placement revision must be a positive signed 64-bit integer");
  }
  const Json::Value binding = object({{"schema", "orvik-vm-target/1"},
                                      {"ref", reference},
                                      {"node_id", reference.substr(0, 37)},
                                      {"root_id", args.get("root-id", "")},
                                      {"vm_id", reference.substr(38)},
                                      {"placement_revision", static_cast<Json::Int64>(revision)}});
  validate_vm_target_binding(binding);
  return binding;
}

Json::Value remote_push_arguments(Args& args) {
  if (args.words.size() != 4) {
    throw Error("INVALID_ARGUMENT", "Use cloud push VM_REF REPOSITORY [--version LABEL] [--plan]");
  }
  static const char* const allowed[] = {"eject-device", "include-device",       "json",    "placement-revision",
                                        "plan",         "request-id",           "root-id", "template-init-device",
                                        "timeout",      "version"};
  for (const auto& [name, value] : args.options) {
    if (std::find(std::begin(allowed), std::end(allowed), name) == std::end(allowed)) {
      throw Error("INVALID_ARGUMENT", "Remote upload does not accept --" + name);
    }
  }
  const auto list = [&](const char* name) {
    Json::Value out(Json::arrayValue);
    for (const std::string& id : args.all(name)) out.append(id);
    return out;
  };
  const Json::Value arguments = object({{"repository", args.words[3]},
                                        {"version", args.get("version", "")},
                                        {"include_devices", list("include-device")},
                                        {"eject_devices", list("eject-device")},
                                        {"template_init_device", args.get("template-init-device", "")}});
  validate_node_cloud_push_arguments(arguments);
  return arguments;
}

}  // namespace

Json::Value node_vm_push_execute(const NodeVmTarget& target, const Json::Value& arguments,
                                 const std::string& request_id, int timeout_ms, const NodeVmCommitGuard& guard) {
  const std::string vm_id = target.target["vm_id"].asString();
  // The commit checks again while the upload runs: at most every 500 ms
  // from the budget checks, and before every step that changes something
  // in the cloud.
  std::mutex observing;
  std::chrono::steady_clock::time_point next{};
  const auto observe = [&](bool forced) {
    std::lock_guard<std::mutex> hold(observing);
    if (!forced && std::chrono::steady_clock::now() < next) return;
    const Store store(target.root, false);
    guard(store, store.resolve(vm_id));
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  };
  try {
    Store store(target.root, false);
    const ImageOperationScope budget(static_cast<std::uint64_t>(std::max(timeout_ms, 0)), [&] { observe(false); });
    image_budget_check();
    Json::Value capture = cloud_push_original_capture(store, request_id);
    if (capture.isNull()) {
      const Json::Value plan = node_cloud_push_local_plan(store, vm_id, arguments);
      if (member(plan, "ready") != Json::Value(true)) {
        throw Error("EXTERNAL_DEPENDENCY_REQUIRES_ACTION", "Node upload requires explicit media selection");
      }
      capture = cloud_push_capture(store, plan, request_id, [&](const Store& at, const Json::Value& config) {
        if (at.resolve(vm_id) != config) throw Error("SOURCE_CHANGED", "VM changed before capture");
        guard(at, config);
      });
    }
    if (member(member(capture, "source"), "vm_id") != Json::Value(vm_id)) {
      throw Error("CAPTURE_CORRUPT", "Original capture belongs to another VM");
    }
    const Json::Value result = cloud_push_transfer(store, object({{"target", capture["target"]}}), capture,
                                                   request_id, timeout_ms, [&] { observe(true); });
    return success(object({{"vm_id", vm_id}, {"cloud_upload", node_cloud_push_projection(result)}}), request_id,
                   "completed");
  } catch (const Error& e) {
    // An upload that has its capture is continued by the same request,
    // never begun again.
    if (cloud_push_original_capture(Store(target.root, false), request_id).isNull()) return failure(e, request_id);
    return failure(Error("OUTCOME_UNKNOWN", "Original node upload paused; explicitly continue the same request",
                         object({{"cause_code", e.code}})),
                   request_id);
  }
}

bool remote_push_line(const Args& args) {
  return args.words.size() >= 2 && args.words[0] == "cloud" && args.words[1] == "push";
}

Json::Value node_cloud_vm_push(const std::string& reference, const Json::Value& arguments,
                               const std::string& request_id, int timeout_ms, bool plan_only,
                               const Json::Value& inventory, const Json::Value& pinned) {
  validate_node_cloud_push_arguments(arguments);
  const auto observe = [inventory, reference](int budget_ms) {
    if (!inventory.isNull()) return inventory;
    return query_vm_inventory(std::nullopt, false, Json::Value(Json::objectValue), budget_ms, &reference);
  };
  if (plan_only) {
    const Json::Value binding = vm_target_binding(select_vm_inventory_target(observe(timeout_ms), reference));
    if (!pinned.isNull() && pinned != binding) {
      throw Error("VM_LOCATION_CHANGED", "Selected upload location changed");
    }
    return success(node_vm_client_push_plan(binding, arguments, request_id, timeout_ms, node_cloud_gateway(),
                                            node_cloud_connect_peer),
                   request_id, "completed");
  }
  const Json::Value receipt = node_vm_client_command(reference, "cloud-push", request_id, timeout_ms,
                                                     node_cloud_gateway(), node_cloud_connect_peer, observe,
                                                     arguments, pinned);
  Json::Value result = node_vm_command_result(receipt, request_id);
  if (result["ok"] == true) result["data"]["cloud_upload"] = receipt["result"]["data"]["cloud_upload"];
  return result;
}

Json::Value remote_cloud_push(Args& args, const std::string& request_id, const Json::Value& inventory) {
  const std::string reference = args.word(2);
  const Json::Value pinned = remote_upload_target(args, reference);
  const bool plan_only = args.has("plan");
  const Json::Value arguments = remote_push_arguments(args);
  const int timeout = static_cast<int>(std::min<std::uint64_t>(args.number("timeout", 90000), 300000));
  return node_cloud_vm_push(reference, arguments, request_id, timeout, plan_only, inventory, pinned);
}

}  // namespace orvik::commands
