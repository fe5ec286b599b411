#include "frontend/cli/node_words.h"

#include <set>

#include "frontend/cli/args.h"
#include "frontend/cli/identity.h"
#include "frontend/node/cloud.h"
#include "frontend/node/directory.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"

namespace orvik {

Json::Value node_directory_words(Args& args, const std::string& request_id) {
  if (args.words.size() < 2) {
    throw Error("INVALID_ARGUMENT", "Use node register/list/show/unregister/request/serve/status/stop");
  }
  const std::string action = args.word(1);
  std::set<std::string> allowed = {"json", "request-id"};
  Json::Value arguments(Json::objectValue);
  arguments["timeout_ms"] = static_cast<Json::UInt64>(args.number("timeout", 30000));
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Invalid request ID");
  const std::size_t words = args.words.size();
  std::string target;
  if (action == "register") {
    // Answered here, before the node directory is asked anything.
    if (words != 2 || (!args.has("name") && !args.has("grant"))) {
      throw Error("INVALID_ARGUMENT", "Use node register --name NAME --grant ROOT_ID:ROLE");
    }
    if (!args.has("name")) throw Error("INVALID_ARGUMENT", "Node registration requires --name NAME");
    if (!args.has("grant")) {
      throw Error("INVALID_ARGUMENT", "Node registration requires 1..64 explicit --grant ROOT_ID:ROLE values");
    }
    allowed.insert({"name", "grant", "revision", "timeout"});
    arguments["name"] = args.get("name", "");
    arguments["revision"] = static_cast<Json::UInt64>(args.number("revision", 0));
    arguments["grants"] = Json::Value(Json::arrayValue);
    for (const std::string& grant : args.all("grant")) arguments["grants"].append(grant);
  } else if (action == "list") {
    if (words != 2) throw Error("INVALID_ARGUMENT", "Use node list [--limit N] [--cursor NODE_ID]");
    allowed.insert({"limit", "cursor", "timeout"});
    arguments["limit"] = static_cast<Json::UInt64>(args.number("limit", 50));
    arguments["cursor"] = args.get("cursor", "");
  } else if (action == "show" || action == "unregister") {
    if (words != 3) throw Error("INVALID_ARGUMENT", "Use node " + action + " NODE");
    target = args.word(2);
    allowed.insert("timeout");
    if (action == "unregister") {
      allowed.insert("revision");
      arguments["revision"] = static_cast<Json::UInt64>(args.number("revision", 0));
    }
  } else if (action == "request") {
    if (words != 4 || (args.word(2) != "register" && args.word(2) != "unregister")) {
      throw Error("INVALID_ARGUMENT", "Use node request register|unregister REQUEST_ID");
    }
    arguments["operation"] = args.word(2);
    target = args.word(3);
    allowed.insert("timeout");
  } else {
    throw Error("INVALID_ARGUMENT", "Unknown node command");
  }
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Node " + action + " does not accept --" + name);
  }
  set_node_build_id(build_id());
  return node_directory_command(action, target, arguments, request_id, cloud_api_request);
}

}  // namespace orvik
