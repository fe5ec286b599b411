// `view` of a machine that another node serves: the native remote viewer
// starts as a process of its own and the command answers at once.
#include "frontend/cli/commands/remote_vm.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/child.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"

namespace orvik::commands {

Json::Value remote_view_command(Args& args, const std::string& request_id, const Json::Value& inventory) {
  if (args.words.size() != 2) throw Error("INVALID_ARGUMENT", "Use view VM_REF [--viewer sdl]");
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "timeout" && name != "viewer") {
      throw Error("INVALID_ARGUMENT", "Remote Viewer does not accept --" + name);
    }
  }
  const std::string viewer = args.get("viewer", "sdl");
  if (viewer == "web") {
    throw Error("CAPABILITY_UNAVAILABLE",
                "This remote VM operation has not yet been connected; no local fallback was attempted");
  }
  if (viewer != "sdl") throw Error("INVALID_ARGUMENT", "Viewer must be sdl or web");
  if (!node_viewer_platform_available()) {
    throw Error("CAPABILITY_UNAVAILABLE", "This platform's native remote Viewer is not connected yet");
  }
  const Json::Value binding = vm_target_binding(select_vm_inventory_target(inventory, args.words[1]));
  const std::filesystem::path log = default_root().parent_path() / "logs" / ("node-viewer-" + request_id + ".log");
  const Child child({"__node-viewer", encode(binding)}, log, true);
  return success(object({{"target", binding},
                         {"viewer", "sdl"},
                         {"viewer_pid", Json::UInt(child.process_id())},
                         {"mode", "read_only"},
                         {"connection_state", "connecting"}}),
                 request_id, "completed");
}

}  // namespace orvik::commands
