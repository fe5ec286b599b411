// The one gate of typed management requests on machines of other nodes:
// the exact request shape, the account, the machine's current place and
// grant and the configuration revision are checked before one node
// operation is called once.
#include <map>
#include <set>

#include "frontend/node/client.h"
#include "frontend/node/images.h"
#include "frontend/node/resources.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/native/web_access.h"

namespace orvik {

namespace {

using Names = std::set<std::string>;

// Serves both as the member list for the shape check and as the list of ids to test one by one.
const Names kAuthority = {"app_id", "owner_id", "session_family_id"};

[[noreturn]] void fail(const char* code, const char* message) { throw Error(code, message); }

// The type test comes first because JsonCpp's asString would turn a number into text that could
// then match.
bool matches(const Json::Value& value, const char* pattern) {
  return value.isString() && full_match(value.asString(), pattern);
}

void check_authority(const Json::Value& authority, const char* message) {
  check_node_parameters(authority, kAuthority);
  for (const std::string& name : kAuthority) {
    if (!matches(authority[name], "[A-Za-z0-9_-]{1,200}")) fail("NODE_AUTHORITY_CHANGED", message);
  }
}

// True when `reference` is `prefix` followed by a request id.
bool under(const Json::Value& reference, const std::string& prefix) {
  if (!reference.isString()) return false;
  const std::string text = reference.asString();
  // The text must be longer than the prefix, so a bare prefix is refused. The rest may hold no
  // slash: after "node-1/root-2/vm/", "r1" passes and "r1/x" does not.
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         full_match(text.substr(prefix.size()), "[A-Za-z0-9_-]{1,100}");
}

// Reads the ids without checking them, so the place must have been validated first. A target with
// node "node-1" and root "root-2" gives "node-1/root-2/vm/" for the kind "/vm/".
std::string prefix_of(const Json::Value& place, const char* kind) {
  return place["node_id"].asString() + "/" + place["root_id"].asString() + kind;
}

// JsonCpp's == also tells signed from unsigned numbers; the encoded text is compared here instead.
bool same_text(const Json::Value& a, const Json::Value& b) { return encode(a) == encode(b); }

// The data of a result envelope, or the envelope's own error. A node's
// answer never proves that nothing was sent: the not-submitted member of
// its details is dropped.
Json::Value envelope_data(const Json::Value& envelope) {
  // Success needs the boolean true itself; 1 or "true" counts as a failure. Anything that is not
  // an object ends in an Error with empty code and message.
  if (envelope.isObject() && envelope["ok"] == Json::Value(true)) return envelope["data"];
  const Json::Value& error = envelope.isObject() ? envelope["error"] : Json::Value::nullSingleton();
  const auto text = [&](const char* name) {
    return error.isObject() && error[name].isString() ? error[name].asString() : std::string();
  };
  Json::Value details = error.isObject() && error["details"].isObject() ? error["details"] : Json::Value(Json::objectValue);
  details.removeMember("effect_not_submitted");
  throw Error(text("code"), text("message"), details);
}

// Doubles as the list of known actions: a name absent here is refused. "node.tasks" and the cache
// form of "node.tasks.check" are handled before this table is consulted.
const std::map<std::string, Names>& member_sets() {
  static const std::map<std::string, Names> sets = {
      {"node.tasks.check", {"authority", "request_ref", "target"}},
      {"node.request", {"authority", "request_ref", "target"}},
      {"node.show", {"authority", "target"}},
      {"node.resources", {"authority", "target"}},
      {"node.command", {"authority", "operation", "target"}},
      {"node.config.apply", {"authority", "config", "revision", "target"}},
      {"node.hardware", {"arguments", "authority", "operation", "target"}}};
  return sets;
}

}  // namespace

// Runs in stages: request shape, then the lookups that return early, then the choice of operation,
// then the checks against the inventory, and last a single call to the node. The callbacks may be
// empty, so each is tested before use. Errors from the inventory stage carry
// "effect_not_submitted", which tells the caller that the operation was not sent; errors from the
// final call pass through without it.
Json::Value manager_web_action(const Json::Value& request, const node_ops::Inventory& inventory,
                               const node_ops::Action& action, const node_ops::Request& lookup,
                               const node_ops::Configuration& configuration, const node_ops::Tasks& tasks,
                               const node_ops::TaskCheck& task_check, const node_ops::Hardware& hardware) {
  check_node_parameters(request, {"action", "params", "request_id", "root_id", "vm_id"});
  // Both members must be present as empty strings, since a null value does not equal "".
  if (request["root_id"] != Json::Value("") || request["vm_id"] != Json::Value("") ||
      !matches(request["request_id"], "[A-Za-z0-9_-]{1,100}")) {
    fail("INVALID_ARGUMENT", "Use the complete remote target and a stable request ID, without a local root");
  }
  if (!request["action"].isString()) fail("INVALID_ARGUMENT", "Choose a typed node action");
  const std::string name = request["action"].asString();
  const std::string request_id = request["request_id"].asString();
  const Json::Value& params = request["params"];

  if (name == "node.tasks") {
    check_node_parameters(params, {"cursor"});
    // The empty cursor passes, and so does a group name with its slash, alone or followed by 64
    // hex digits: "client/" matches, "client" does not.
    if (!matches(params["cursor"], "((client|native|cache)/([0-9a-f]{64})?)?")) {
      fail("INVALID_ARGUMENT", "Use an original task page cursor");
    }
    if (!tasks) fail("CAPABILITY_UNAVAILABLE", "Original node tasks are unavailable");
    return tasks(params["cursor"].asString());
  }
  // The "location" member selects the cache form of this action; without it the request goes on to
  // the form for machines. The object test must come first, because isMember may not be called on
  // other JSON types.
  if (name == "node.tasks.check" && params.isObject() && params.isMember("location")) {
    check_node_parameters(params, {"authority", "location", "request_ref"});
    const Json::Value& location = params["location"];
    // Must come before prefix_of, which reads the node and root ids from the location.
    validate_node_image_location(location);
    check_authority(params["authority"], "Refresh original cache tasks under the normal login");
    if (!under(params["request_ref"], prefix_of(location, "/cache/"))) {
      fail("INVALID_ARGUMENT", "Use the complete original cache request");
    }
    if (!task_check) fail("CAPABILITY_UNAVAILABLE", "Original cache lookup is unavailable");
    const std::string reference = params["request_ref"].asString();
    Json::Value answer = task_check(location, params["authority"], reference);
    validate_node_cache_pull_receipt(answer.isObject() ? answer["receipt"] : Json::Value(), reference, "");
    return answer;
  }

  const auto found = member_sets().find(name);
  if (found == member_sets().end()) fail("CAPABILITY_UNAVAILABLE", "Select an explicit node management action");
  check_node_parameters(params, found->second);
  const Json::Value& target = params["target"];
  const Json::Value& authority = params["authority"];
  validate_vm_target_binding(target);
  check_authority(authority, "Refresh the normal node directory before continuing");
  // All three are required even though a given action may not use each of them; the remaining
  // callbacks are tested in the branches that call them.
  if (!inventory || !action || !lookup) fail("CAPABILITY_UNAVAILABLE", "Normal node management is unavailable");

  // These two ask about an earlier request and return before the inventory is read, so the
  // machine's current place and grant are not compared.
  if (name == "node.request" || name == "node.tasks.check") {
    if (!under(params["request_ref"], prefix_of(target, "/vm/"))) {
      fail("INVALID_ARGUMENT", "Read the original selected node task");
    }
    const std::string reference = params["request_ref"].asString();
    const char* const conflict = "Original result belongs to a different complete VM target";
    if (name == "node.request") {
      Json::Value answer = lookup(target, authority, reference);
      // The reference names node, root and request but not the machine, so a matching reference
      // alone could still belong to another machine of that root. The answer must repeat the
      // complete target too.
      if (!answer.isObject() || !same_text(answer["target"], target) ||
          answer["request_ref"] != Json::Value(reference)) {
        fail("REQUEST_CONFLICT", conflict);
      }
      return answer;
    }
    if (!task_check) fail("CAPABILITY_UNAVAILABLE", "Original node task lookup is unavailable");
    Json::Value answer = task_check(target, authority, reference);
    const Json::Value& receipt = answer.isObject() ? answer["receipt"] : Json::Value::nullSingleton();
    validate_node_vm_receipt_ref(receipt, reference);
    if (!same_text(receipt["target"], target)) fail("REQUEST_CONFLICT", conflict);
    return answer;
  }

  std::string operation;
  if (name == "node.show") operation = "show";
  else if (name == "node.resources") operation = "resources";
  else if (name == "node.config.apply") operation = "config-apply";
  else if (!params["operation"].isString()) fail("INVALID_ARGUMENT", "Choose a typed node operation");
  else operation = params["operation"].asString();
  static const Names lifecycle = {"show",   "resources", "start",  "shutdown",    "poweroff",
                                  "reboot", "reset",     "delete", "config-apply"};
  // node.command refuses the three operations that have actions of their own. Otherwise
  // "config-apply" could arrive through it without the settings and revision checks tied to
  // node.config.apply.
  const bool supported = name == "node.hardware"
                             ? node_vm_hardware_operation(operation)
                             : lifecycle.count(operation) &&
                                   !(name == "node.command" &&
                                     (operation == "show" || operation == "resources" || operation == "config-apply"));
  if (!supported) fail("CAPABILITY_UNAVAILABLE", "Select an explicit supported VM operation");
  // The same request id on the same node and root gives the same reference, in the form that
  // node.request accepts, so a caller can look up the outcome later.
  const std::string reference = prefix_of(target, "/vm/") + request_id;

  // Everything up to the catch blocks happens before the operation is sent. A check that belongs
  // to this stage must stay inside, or its error would lose the mark that says so.
  try {
    if (name == "node.config.apply") {
      if (!configuration) fail("CAPABILITY_UNAVAILABLE", "Normal node settings are unavailable");
      Json::Value arguments(Json::objectValue);
      arguments["config"] = params["config"];
      arguments["revision"] = params["revision"];
      validate_node_vm_arguments("config-apply", arguments);
      // Ties the settings to the target, so a form filled in for one machine cannot be applied to
      // another.
      if (!params["config"].isObject() || params["config"]["vm_id"] != target["vm_id"]) {
        fail("VM_IDENTITY_INVALID", "Settings belong to a different permanent VM");
      }
    }
    if (name == "node.hardware") {
      if (!hardware) fail("CAPABILITY_UNAVAILABLE", "Node hardware adapter is unavailable");
      // Must precede the revision comparison below, which reads a member of these arguments.
      validate_node_vm_arguments(operation, params["arguments"]);
    }
    const Json::Value observed = inventory(15000);
    if (!observed.isObject() || observed["manager_authority"] != authority) {
      fail("NODE_AUTHORITY_CHANGED", "Normal account changed since this VM was selected");
    }
    // The lookup goes by "ref", which names node and machine. The whole binding is then compared,
    // because the root or the placement revision may have changed while the ref stayed the same.
    const ManagerVmTarget selected = ManagerVmTarget::from_inventory(observed, target["ref"].asString());
    if (selected.local || !same_text(selected.binding, target)) {
      fail("VM_LOCATION_CHANGED", "The selected VM moved; refresh before continuing");
    }
    // Judged on the row from the inventory, not on anything the request claims.
    if (!manager_node_action_available(selected.row, operation)) {
      fail("NODE_PERMISSION_DENIED", "This node directory grant does not permit the selected operation");
    }
    // Keeps a stale form from overwriting newer settings: opened at revision 4 and saved when the
    // row says 5, it is refused.
    if (name == "node.config.apply" && !same_text(params["revision"], selected.row["config_revision"])) {
      fail("CONFIG_CHANGED", "Settings changed since this form was opened; refresh before saving");
    }
    if (name == "node.hardware" && !same_text(params["arguments"]["revision"], selected.row["config_revision"])) {
      fail("CONFIG_CHANGED", "Hardware changed since this form was opened; refresh before continuing");
    }
  } catch (const Error& e) {
    // Code and message are kept, but the details are replaced by these three members; those of the
    // caught error are not passed on.
    throw Error(e.code, e.what(),
                object({{"effect_not_submitted", true}, {"target", target}, {"request_ref", reference}}));
  } catch (...) {
    // Any other exception, such as one from the JSON library, is reported as an unavailable
    // inventory with the same mark.
    throw Error("INVENTORY_UNAVAILABLE", "Refresh the node directory before continuing",
                object({{"effect_not_submitted", true}, {"target", target}, {"request_ref", reference}}));
  }

  // From here on the request may reach the node, so a failure no longer says that nothing was
  // sent. Each path makes one call and does not repeat it.
  if (name == "node.config.apply") {
    return envelope_data(
        configuration(target, authority, params["config"], params["revision"].asUInt64(), request_id));
  }
  if (name == "node.hardware") {
    return envelope_data(hardware(target, authority, operation, params["arguments"], request_id));
  }
  // The answer's form depends on the action: show wraps it as a description, resources checks it
  // against this target and request id, and the other commands unpack an envelope.
  Json::Value answer = action(target, authority, operation, request_id);
  if (name == "node.show") return object({{"target", target}, {"description", answer}});
  if (name == "node.resources") {
    validate_node_vm_resources(answer, target, request_id);
    return answer;
  }
  return envelope_data(answer);
}

Json::Value normal_manager_web_action(const Json::Value& request) {
  return manager_web_action(request, normal_manager_node_inventory, normal_manager_node_action,
                            normal_manager_node_request, normal_manager_node_configuration,
                            normal_manager_node_tasks, normal_manager_node_task_check,
                            normal_manager_node_hardware);
}

// With four callbacks left null, settings, hardware, the task list and both forms of the task
// check end in CAPABILITY_UNAVAILABLE once their earlier checks pass. The request lookup, show,
// resources and the lifecycle commands remain.
Json::Value normal_manager_push_authority(const Json::Value& request) {
  return manager_web_action(request, normal_manager_node_inventory, normal_manager_node_action,
                            normal_manager_node_request, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace orvik
