// `screen info` and `screen capture` on a machine that another node serves:
// the node describes its screen and sends one frozen picture, which is
// written on this computer.
#include <algorithm>
#include <set>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/node/screen.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"

namespace orvik::commands {

Json::Value remote_screen_command(Args& args, const std::string& request_id, const Json::Value& inventory) {
  const std::vector<std::string>& w = args.words;
  if (w.size() != 3 || (w[1] != "info" && w[1] != "capture")) {
    throw Error("INVALID_ARGUMENT", "Use screen info VM_REF or screen capture VM_REF [--output FILE]");
  }
  const bool capture = w[1] == "capture";
  std::set<std::string> allowed = {"json", "request-id", "timeout"};
  if (capture) allowed.insert("output");
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Remote screen operation does not accept --" + name);
  }
  std::optional<std::filesystem::path> output;
  if (args.has("output")) output = std::filesystem::u8path(args.get("output", ""));
  const int timeout = static_cast<int>(std::clamp<std::uint64_t>(args.number("timeout", 60000), 1, 300000));
  const Json::Value binding = vm_target_binding(select_vm_inventory_target(inventory, w[2]));
  return success(node_cloud_vm_screen(binding, request_id, capture, timeout, output), request_id, "completed");
}

}  // namespace orvik::commands
