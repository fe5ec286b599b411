// `view` of a machine that another node serves: the native remote viewer
// starts as a process of its own and the command answers at once; with
// `--viewer web` the system browser opens the machine's page of this
// computer's browser gateway.
#include "frontend/cli/commands/remote_vm.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/child.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/opener.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"
#include "frontend/web/web.h"

namespace orvik::commands {

namespace {

// The machine's page of this computer's browser gateway, opened in the
// system browser.
Json::Value remote_web_view(Args& args, const std::string& request_id, const Json::Value& inventory) {
  Json::Value status = web_command("status", Json::Value(Json::objectValue));
  if (member(status, "enabled") != Json::Value(true)) status = web_command("enable", Json::Value(Json::objectValue));
  const Json::Value& urls = member(status, "urls");
  if (member(status, "state") != Json::Value("listening") || !urls.isArray() || urls.empty() || !urls[0].isString()) {
    throw Error("WEB_UNAVAILABLE", "Local browser gateway is not ready");
  }
  const Json::Value binding = vm_target_binding(select_vm_inventory_target(inventory, args.words[1]));
  const std::string url = urls[0].asString() + "#node/" + binding["node_id"].asString() + "/" +
                          binding["vm_id"].asString() + "/" + binding["root_id"].asString() + "/" +
                          std::to_string(binding["placement_revision"].asUInt64());
  try {
    open_web_address(url);
  } catch (const Error&) {
    throw Error("VIEWER_FAILED", "Cannot open the system browser", object({{"url", url}}));
  }
  return success(object({{"target", binding},
                         {"viewer", "web"},
                         {"url", url},
                         {"mode", "read_only"},
                         {"connection_state", "connecting"},
                         {"password_command", "orvik web password show"}}),
                 request_id, "completed");
}

}  // namespace

Json::Value remote_view_command(Args& args, const std::string& request_id, const Json::Value& inventory) {
  if (args.words.size() != 2) throw Error("INVALID_ARGUMENT", "Use view VM_REF [--viewer sdl|web]");
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "timeout" && name != "viewer") {
      throw Error("INVALID_ARGUMENT", "Remote Viewer does not accept --" + name);
    }
  }
  const std::string viewer = args.get("viewer", "sdl");
  if (viewer == "web") return remote_web_view(args, request_id, inventory);
  if (viewer != "sdl") throw Error("INVALID_ARGUMENT", "Viewer must be sdl or web");
  if (!node_viewer_platform_available()) {
    throw Error("CAPABILITY_UNAVAILABLE", "No desktop display for the native remote viewer; use --viewer web");
  }
  const Json::Value machine = select_vm_inventory_target(inventory, args.words[1]);
  const Json::Value binding = vm_target_binding(machine);
  // The window's title names the machine and its node from the start.
  Json::Value shown = binding;
  for (const char* name : {"name", "node_name"}) {
    const Json::Value& text = member(machine, name);
    if (text.isString() && text.asString().size() <= 256) shown[name] = text;
  }
  const std::filesystem::path log = default_root().parent_path() / "logs" / ("node-viewer-" + request_id + ".log");
  const Child child({"__node-viewer", encode(shown)}, log, true);
  return success(object({{"target", binding},
                         {"viewer", "sdl"},
                         {"viewer_pid", Json::UInt(child.process_id())},
                         {"mode", "read_only"},
                         {"connection_state", "connecting"}}),
                 request_id, "completed");
}

}  // namespace orvik::commands
