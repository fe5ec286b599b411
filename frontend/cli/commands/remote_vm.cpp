// Machines of other nodes from the command line: a lifecycle word or a
// deletion on a
// machine that another node serves goes there as a journaled task, and the
// serving node runs each task it accepts as the same local command line.
#include <set>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/cli/router.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"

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
  if (!lifecycle().count(operation)) {
    return failure(Error("CAPABILITY_UNAVAILABLE", "This node VM operation is not available in this build"),
                   request_id);
  }
  return run_cli_guarded({operation, target.target["vm_id"].asString(), "--root", target.root.string(),
                          "--request-id", request_id, "--timeout", std::to_string(timeout_ms)},
                         std::move(guard), Json::Value());
}

bool remote_vm_word(const Args& args) { return args.words.size() == 2 && lifecycle().count(args.words[0]) > 0; }

std::optional<Json::Value> remote_vm_replay(const Args& args, const std::string& request_id) {
  if (!remote_vm_word(args) || !full_match(request_id, "[A-Za-z0-9_-]{1,100}") ||
      !node_vm_client_has_request(request_id)) {
    return std::nullopt;
  }
  return remote_vm_command(args, request_id, Json::Value());
}

Json::Value remote_vm_command(const Args& args, const std::string& request_id, const Json::Value& inventory) {
  if (!remote_vm_word(args)) {
    throw Error("CAPABILITY_UNAVAILABLE",
                "This remote VM operation has not yet been connected; no local fallback was attempted");
  }
  const std::string reference = args.word(1);
  const int timeout = static_cast<int>(std::min<std::uint64_t>(args.number("timeout", 60000), 300000));
  const auto observe = [inventory, reference](int budget_ms) {
    if (!inventory.isNull()) return inventory;
    const Json::Value filters(Json::objectValue);
    return query_vm_inventory(std::nullopt, false, filters, budget_ms, &reference);
  };
  const Json::Value receipt =
      node_vm_client_command(reference, args.word(0), request_id, timeout, node_cloud_gateway(),
                             node_cloud_connect_peer, observe, Json::Value(Json::objectValue), Json::Value());
  return node_vm_command_result(receipt, request_id);
}

namespace {
[[maybe_unused]] const bool executor_installed = (set_node_vm_executor(node_vm_local_execute), true);
}  // namespace

}  // namespace orvik::commands
