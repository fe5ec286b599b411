// The `input` and `control` words on a machine of another node: the line is
// checked (words, action and values, session pairing, options), turned into
// one operation with its argument document, and handed to the input role,
// whose envelope is the command's result. Nothing falls back to a local
// machine.
#include "frontend/cli/commands/remote_input.h"

#include <set>

#include "frontend/node/input.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::commands {
namespace {

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

}  // namespace

bool remote_input_word(const Args& args) {
  return !args.words.empty() && (args.words[0] == "input" || args.words[0] == "control");
}

std::optional<Json::Value> remote_input_replay(Args& args, const std::string& request_id, bool root,
                                               int timeout_ms) {
  if (!remote_input_word(args) || !full_match(request_id, "[A-Za-z0-9_-]{1,100}") ||
      !node_input_has_request(request_id)) {
    return std::nullopt;
  }
  if (root) throw Error("REQUEST_CONFLICT", "An original client input request cannot be retargeted with --root");
  return remote_input_command(args, Json::Value(), timeout_ms, true, request_id);
}

Json::Value remote_input_command(Args& args, const Json::Value& binding, int timeout_ms, bool reattach,
                                 const std::string& request_id) {
  if (args.words.size() != 3) throw invalid("Control/input requires one exact VM reference");
  const std::string& word = args.words[0];
  const std::string& action = args.words[1];
  std::set<std::string> allowed = {"json", "request-id", "timeout"};
  Json::Value arguments(Json::objectValue);
  Json::Value session;
  if (word == "control") {
    if (action == "open") {
      allowed.insert("owner-kind");
      arguments["owner_kind"] = args.get("owner-kind", "cli");
    } else if (action != "renew" && action != "close") {
      throw invalid("Use control open/renew/close VM_REF");
    }
  } else {
    if (action == "key" || action == "key-down" || action == "key-up") {
      allowed.insert("key");
      arguments["key"] = args.get("key", "");
    } else if (action == "button") {
      allowed.insert({"button", "state"});
      arguments["button"] = args.get("button", "");
      arguments["state"] = args.get("state", "click");
    } else if (action == "wheel") {
      allowed.insert("steps");
      const std::string steps = args.get("steps", "");
      if (!full_match(steps, "-?[0-9]{1,3}")) throw invalid("Wheel steps must be an integer");
      arguments["steps"] = std::stoi(steps);
    } else if (action == "move") {
      allowed.insert({"mode", "x", "y"});
      const std::string x = args.get("x", "");
      const std::string y = args.get("y", "");
      if (!full_match(x, "-?[0-9]{1,8}") || !full_match(y, "-?[0-9]{1,8}")) {
        throw invalid("Input coordinates must be integers");
      }
      arguments["mode"] = args.get("mode", "relative");
      arguments["x"] = std::stoi(x);
      arguments["y"] = std::stoi(y);
    }
    validate_node_input_arguments(action, arguments);
  }
  if (!(word == "control" && action == "open")) {
    allowed.insert({"session-id", "epoch"});
    if (args.has("session-id") != args.has("epoch")) {
      throw Error("CONTROL_SESSION_REQUIRED", "Provide both session-id and epoch");
    }
    if (args.has("session-id")) {
      session = object({{"session_id", args.get("session-id", "")}, {"epoch", Json::UInt64(args.number("epoch", 0))}});
    }
  }
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw invalid("Remote input/control does not accept --" + name);
  }
  const std::string operation = word + "-" + action;
  const std::string& reference = args.words[2];
  if (reattach) {
    return node_input_cli_original(reference, operation, arguments, session, request_id, timeout_ms);
  }
  return node_input_cli_command(binding, reference, operation, arguments, session, request_id, timeout_ms);
}

}  // namespace orvik::commands
