// Machines of other nodes from the command line: a lifecycle word or a
// deletion on a
// machine that another node serves goes there as a journaled task, and the
// serving node runs each task it accepts as the same local command line.
#include <set>
#include <vector>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/cli/router.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"

namespace orvik::commands {
namespace {

// The operations that run as the command line's own word on the machine.
const std::set<std::string>& lifecycle() {
  static const std::set<std::string> words = {"start", "shutdown", "poweroff", "reboot", "reset", "delete"};
  return words;
}

}  // namespace

Json::Value node_vm_local_execute(const std::string& operation, const NodeVmTarget& target,
                                  const Json::Value& arguments, const std::string& request_id, int timeout_ms,
                                  NodeVmCommitGuard guard) {
  validate_node_vm_arguments(operation, arguments);
  if (operation == "cloud-push") return node_vm_push_execute(target, arguments, request_id, timeout_ms, guard);
  std::vector<std::string> line = {operation, target.target["vm_id"].asString()};
  Json::Value context;
  if (node_vm_hardware_operation(operation)) {
    const NodeVmHardwarePlan plan = node_vm_hardware_plan(operation, target.target, arguments);
    line = node_vm_hardware_line(plan);
    context = plan.document;
  } else if (operation == "config-apply") {
    try {
      context = node_vm_restore_configuration(target, arguments);
    } catch (const Error& e) {
      return failure(e, request_id);
    }
    line = {"config", "apply", target.target["vm_id"].asString()};
  } else if (!lifecycle().count(operation)) {
    return failure(Error("CAPABILITY_UNAVAILABLE", "This node VM operation is not available in this build"),
                   request_id);
  }
  for (const std::string& word : {std::string("--root"), target.root.string(), std::string("--request-id"), request_id,
                                  std::string("--timeout"), std::to_string(timeout_ms)}) {
    line.push_back(word);
  }
  if (operation == "config-apply") {
    for (const std::string& word : {std::string("--revision"), std::to_string(arguments["revision"].asUInt64()),
                                    std::string("--file"), std::string("node-configuration")}) {
      line.push_back(word);
    }
  }
  return run_cli_guarded(line, std::move(guard), context);
}

bool remote_vm_word(const Args& args) {
  const std::vector<std::string>& w = args.words;
  return (w.size() == 2 && lifecycle().count(w[0]) > 0) ||
         (w.size() == 3 && w[0] == "config" && (w[1] == "show" || w[1] == "apply")) ||
         !remote_hardware_operation(args).empty() || remote_resources_word(args) || remote_list_word(args);
}

namespace {

bool configuration_show(const Args& args) { return args.words[0] == "config" && args.words[1] == "show"; }

}  // namespace

std::optional<Json::Value> remote_vm_replay(Args& args, const std::string& request_id) {
  if (remote_push_line(args) && !args.has("plan") && full_match(request_id, "[A-Za-z0-9_-]{1,100}") &&
      node_vm_client_has_request(request_id)) {
    return remote_cloud_push(args, request_id, Json::Value());
  }
  if (!remote_vm_word(args) || configuration_show(args) || remote_resources_word(args) || remote_list_word(args) ||
      !full_match(request_id, "[A-Za-z0-9_-]{1,100}") ||
      !node_vm_client_has_request(request_id)) {
    return std::nullopt;
  }
  return remote_vm_command(args, request_id, Json::Value());
}

Json::Value remote_vm_command(Args& args, const std::string& request_id, const Json::Value& inventory) {
  if (remote_push_line(args)) return remote_cloud_push(args, request_id, inventory);
  if (args.words[0] == "screen") return remote_screen_command(args, request_id, inventory);
  if (args.words[0] == "view") return remote_view_command(args, request_id, inventory);
  if (!remote_vm_word(args)) {
    throw Error("CAPABILITY_UNAVAILABLE",
                "This remote VM operation has not yet been connected; no local fallback was attempted");
  }
  const bool configuration = args.words[0] == "config";
  const std::string reference = args.words.back();
  const int timeout = static_cast<int>(std::min<std::uint64_t>(args.number("timeout", 60000), 300000));
  const auto observe = [inventory, reference](int budget_ms) {
    if (!inventory.isNull()) return inventory;
    const Json::Value filters(Json::objectValue);
    return query_vm_inventory(std::nullopt, false, filters, budget_ms, &reference);
  };
  if (!remote_hardware_operation(args).empty()) return remote_hardware_command(args, request_id, inventory, timeout);
  if (remote_resources_word(args) || remote_list_word(args)) {
    const Json::Value binding = vm_target_binding(select_vm_inventory_target(observe(timeout), reference));
    if (remote_list_word(args)) return remote_list_command(args, request_id, binding, timeout);
    return remote_resources_command(args, request_id, binding, timeout);
  }
  if (configuration_show(args)) {
    remote_view_options(args);
    const Json::Value binding = vm_target_binding(select_vm_inventory_target(observe(timeout), reference));
    const Json::Value d =
        node_vm_client_inspect(binding, request_id, timeout, node_cloud_gateway(), node_cloud_connect_peer);
    return success(object({{"schema", "orvik-node-configuration/1"},
                           {"target", d["target"]},
                           {"observed_at", d["observed_at"]},
                           {"config_view", d["config_view"]},
                           {"config", d["config"]}}),
                   request_id);
  }
  std::string operation = args.words[0];
  Json::Value arguments(Json::objectValue), expected;
  if (configuration) {
    operation = "config-apply";
    const Json::Value document = args.document();
    if (!node_exact_members(document, {"schema", "target", "observed_at", "config_view", "config"}) ||
        document["schema"] != "orvik-node-configuration/1" || document["config_view"] != "node-scoped-media-references") {
      throw Error("INVALID_ARGUMENT", "Use the complete scoped configuration document returned by the target node");
    }
    arguments = object({{"config", document["config"]},
                        {"revision", static_cast<Json::Int64>(args.number("revision", 0))}});
    expected = document["target"];
  }
  const Json::Value receipt = node_vm_client_command(reference, operation, request_id, timeout, node_cloud_gateway(),
                                                     node_cloud_connect_peer, observe, arguments, expected);
  return node_vm_command_result(receipt, request_id);
}

namespace {
[[maybe_unused]] const bool executor_installed = (set_node_vm_executor(node_vm_local_execute), true);
}  // namespace

}  // namespace orvik::commands
