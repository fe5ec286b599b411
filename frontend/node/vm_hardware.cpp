// Hardware changes of this node's machines: the exact NIC and forwarding
// documents, the plan that turns a change into the local command line, and
// the settlement of an interrupted change from the local command's own
// request journal.
#include "frontend/node/vm_hardware.h"

#include <sys/stat.h>

#include <initializer_list>
#include <limits>

#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/vm.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// The largest local journal file that is read, in bytes: 512 * 1024.
constexpr std::size_t kJournalBound = 524288;

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

// An object with every name of `required` and nothing outside `required`
// and `optional`.
bool members(const Json::Value& value, std::initializer_list<const char*> required,
             std::initializer_list<const char*> optional) {
  // Must come first, because JsonCpp's member functions may not be used on a number, string or
  // array.
  if (!value.isObject()) return false;
  for (const char* name : required) {
    if (!value.isMember(name)) return false;
  }
  // The second pass refuses unknown names, so a misspelt optional member makes the document
  // invalid and is not silently ignored.
  for (const std::string& name : value.getMemberNames()) {
    bool known = false;
    for (const auto* list : {&required, &optional}) {
      for (const char* allowed : *list) known = known || name == allowed;
    }
    if (!known) return false;
  }
  return true;
}

// A JSON integer (never a real) from `low` to `high`.
bool whole_in(const Json::Value& value, std::uint64_t low, std::uint64_t high) {
  // JsonCpp may hold a positive integer as signed or unsigned, so both types are accepted. The
  // sign is tested before asUInt64, which throws for a negative number; 1.0 is a real and is
  // refused.
  const bool integer = value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
  return integer && value.asUInt64() >= low && value.asUInt64() <= high;
}

bool revision_number(const Json::Value& value) {
  // The greatest 64-bit value is left out so that revision + 1, the number expected after a
  // successful change, cannot wrap round to 0.
  return whole_in(value, 1, std::numeric_limits<std::uint64_t>::max() - 1);
}

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
bool short_text(const Json::Value& value, std::size_t limit) {
  return value.isString() && value.asString().size() <= limit;
}

// A forwarding rule; `existing` when it names a rule the card has already.
bool forward_rule(const Json::Value& rule, bool existing) {
  // An existing rule must carry its rule_id. For a new one rule_id is an unknown name, so a caller
  // cannot choose the id.
  if (existing) {
    if (!members(rule, {"name", "protocol", "host_port", "guest_port", "enabled", "rule_id"},
                 {"host_address", "host_adapter_id", "guest_ipv4", "nic_id"}) ||
        !text(rule["rule_id"], "fwd-[0-9a-f]{32}")) {
      return false;
    }
  } else if (!members(rule, {"name", "protocol", "host_port", "guest_port", "enabled"},
                      {"host_address", "host_adapter_id", "guest_ipv4", "nic_id"})) {
    return false;
  }
  if (!rule["name"].isString() || rule["name"].asString().empty() || rule["name"].asString().size() > 80 ||
      !text(rule["protocol"], "tcp|udp") || !rule["enabled"].isBool() || !whole_in(rule["host_port"], 1, 65535) ||
      !whole_in(rule["guest_port"], 1, 65535)) {
    return false;
  }
  for (const char* name : {"host_address", "host_adapter_id", "guest_ipv4", "nic_id"}) {
    if (rule.isMember(name) && !short_text(rule[name], 200)) return false;
  }
  return true;
}

// A card description inside a NIC document `document`; `update` when it
// names an existing card.
bool nic_description(const Json::Value& nic, const Json::Value& document, bool update) {
  // The same pattern as for rules: an update must name its card by id, and an add that brings an
  // id is refused.
  if (update) {
    if (!members(nic, {"mode", "model", "id"},
                 {"enabled", "link_state", "slot", "mac", "nat_cidr", "network_id", "forwards"}) ||
        !text(nic["id"], "nic-[0-9a-f]{32}")) {
      return false;
    }
  } else if (!members(nic, {"mode", "model"},
                      {"enabled", "link_state", "slot", "mac", "nat_cidr", "network_id", "forwards"})) {
    return false;
  }
  // Optional members are tested only when present, since a missing one reads as null and would
  // fail its type check.
  if (!text(nic["mode"], "nat|shared-nat|internal|bridged") || !text(nic["model"], "rtl8139|e1000|virtio-net-pci") ||
      (nic.isMember("enabled") && !nic["enabled"].isBool()) ||
      (nic.isMember("link_state") && !text(nic["link_state"], "connected|disconnected")) ||
      (nic.isMember("slot") && !whole_in(nic["slot"], 0, 31)) || (nic.isMember("mac") && !short_text(nic["mac"], 64)) ||
      (nic.isMember("nat_cidr") && !short_text(nic["nat_cidr"], 64))) {
    return false;
  }
  // A nat card may mention no shared network at all, while the other three modes need both the
  // network's id and its revision. The id sits in the card but the revision beside it in the outer
  // document, which is why both are passed in.
  if (nic["mode"] == "nat") {
    if (nic.isMember("network_id") || document.isMember("network_revision")) return false;
  } else if (!text(nic["network_id"], "net-[0-9a-f]{32}") || !revision_number(document["network_revision"])) {
    return false;
  }
  if (nic.isMember("forwards")) {
    const Json::Value& forwards = nic["forwards"];
    if (!forwards.isArray() || forwards.size() > 64) return false;
    for (const Json::Value& rule : forwards) {
      // Rules listed inside a card are held to the existing form even when the card itself is new,
      // so each needs a rule_id.
      if (!forward_rule(rule, true)) return false;
    }
  }
  return true;
}

std::string decimal(const Json::Value& number) { return std::to_string(number.asUInt64()); }

// Takes no argument because it is handed to read_control_file as its error handler. It shares its
// code with history(), and node_vm_reconcile_hardware lets that code through.
[[noreturn]] void invalid_journal() {
  throw Error("NODE_TASK_HISTORY_INVALID", "Preserve invalid or oversized original VM task history");
}

[[noreturn]] void history(const char* message) { throw Error("NODE_TASK_HISTORY_INVALID", message); }

}  // namespace

// Answers false for a bad document and leaves the error to the caller. An operation that does not
// begin with "nic-" is treated as a forwarding one, so only network operations belong here.
bool node_vm_network_document(const std::string& operation, const Json::Value& a) {
  const bool nic = operation.rfind("nic-", 0) == 0;
  // "nic-update" gives "update". Without a hyphen, npos + 1 wraps to 0 and the whole name becomes
  // the verb.
  const std::string verb = operation.substr(operation.find('-') + 1);
  const bool changes = verb == "add" || verb == "update";
  bool shaped = false;
  if (nic && changes) {
    shaped = members(a, {"revision", "nic"}, {"network_revision", "allow_lan"});
  } else if (nic) {
    shaped = members(a, {"revision", "nic"}, {});
  } else if (changes) {
    shaped = members(a, {"revision", "nic", "rule"}, {"allow_lan"});
  } else {
    shaped = members(a, {"revision", "nic", "rule"}, {});
  }
  // The shape is tested first, so the later reads can rely on an object with its required members.
  // The size limit applies to the encoded document, in bytes.
  if (!shaped || encode(a).size() > 32768 || !revision_number(a["revision"]) ||
      (a.isMember("allow_lan") && !a["allow_lan"].isBool())) {
    return false;
  }
  // For these two operations "nic" is a whole card description; for all others handled here it is
  // the id of a card.
  if (nic && changes) return nic_description(a["nic"], a, verb == "update");
  if (!text(a["nic"], "nic-[0-9a-f]{32}")) return false;
  if (nic) return true;
  if (!changes) return text(a["rule"], "fwd-[0-9a-f]{32}");
  // A rule may repeat the id of its card, but only if it is the card the document names; otherwise
  // the two could point to different cards.
  return forward_rule(a["rule"], verb == "update") && (!a["rule"].isMember("nic_id") || a["rule"]["nic_id"] == a["nic"]);
}

NodeVmHardwarePlan node_vm_hardware_plan(const std::string& operation, const Json::Value& target,
                                         const Json::Value& arguments) {
  // The members below are read without further checks, so these validations have to run before
  // anything is taken from the target or the arguments.
  validate_vm_target_binding(target);
  validate_node_vm_arguments(operation, arguments);
  if (!node_vm_hardware_operation(operation)) throw Error("INVALID_ARGUMENT", "Not a typed hardware operation");
  const std::string vm_id = target["vm_id"].asString();
  const std::string prefix = operation.substr(0, operation.find('-'));
  const std::string verb = operation.substr(operation.find('-') + 1);
  const Json::Value& a = arguments;
  NodeVmHardwarePlan plan;
  plan.options["revision"] = decimal(a["revision"]);
  if (prefix == "nic" || prefix == "forward") {
    // For nic-add the words are network, nic, add and the machine's id. The id is always among the
    // words, so it also enters the fingerprint made from them.
    plan.words = {"network", prefix, verb, vm_id};
    if (operation == "nic-add" || operation == "nic-update") {
      if (operation == "nic-update") plan.options["nic"] = a["nic"]["id"].asString();
      // Only a fixed name goes into the option; the content travels in plan.document.
      plan.options["file"] = "node-network";
      if (a.isMember("network_revision")) plan.options["network-revision"] = decimal(a["network_revision"]);
      plan.document = a["nic"];
    } else {
      plan.options["nic"] = a["nic"].asString();
      if (operation == "forward-remove") {
        plan.options["rule"] = a["rule"].asString();
      } else if (prefix == "forward") {
        plan.options["file"] = "node-network";
        plan.document = a["rule"];
      }
    }
    // A missing allow_lan reads as null, so both absence and false leave the option out and lead
    // to the same fingerprint.
    if (a["allow_lan"] == true) plan.options["allow-lan"] = "true";
    return plan;
  }
  plan.words = {prefix, verb, vm_id};
  if (operation == "device-add" || operation == "device-update") {
    plan.options["file"] = "node-device";
    plan.document = a["device"];
    return plan;
  }
  plan.options["device"] = a["device"].asString();
  if (operation == "storage-create") {
    plan.options["disk-mib"] = decimal(a["disk_mib"]);
    plan.options["format"] = a["format"].asString();
  } else if (operation == "media-attach") {
    plan.options["asset"] = a["asset"].asString();
    plan.options["asset-revision"] = a["asset_revision"].asString();
    // Exactly one of the two flags is set: anything but true for readonly selects writable.
    plan.options[a["readonly"] == true ? "readonly" : "writable"] = "true";
  }
  return plan;
}

// Gives the words, then one object of options, then for non-network commands the document. A
// device-add becomes ["device", "add", id, {"file": "node-device", ...}, document]. Its digest is
// compared with the local journal, so any change of order or content here makes existing records
// fail to match.
Json::Value node_vm_hardware_signature(const NodeVmHardwarePlan& plan) {
  Json::Value signature(Json::arrayValue);
  for (const std::string& word : plan.words) signature.append(word);
  const bool network = !plan.words.empty() && plan.words[0] == "network";
  Json::Value options(Json::objectValue);
  for (const auto& [name, value] : plan.options) {
    // The network command keeps its document by content: the document
    // stands in the place of the name of the file it came in.
    if (network && name == "file" && !plan.document.isNull()) continue;
    options[name] = value;
  }
  if (network && !plan.document.isNull()) options["document"] = plan.document;
  signature.append(options);
  if (!network && !plan.document.isNull()) signature.append(plan.document);
  return signature;
}

std::vector<std::string> node_vm_hardware_line(const NodeVmHardwarePlan& plan) {
  std::vector<std::string> line = plan.words;
  for (const auto& [name, value] : plan.options) {
    line.push_back("--" + name);
    // These three are bare flags on the command line, although the plan and the signature hold
    // "true" for them.
    if (name != "allow-lan" && name != "readonly" && name != "writable") line.push_back(value);
  }
  return line;
}

// Settles a task in place when the local journal proves its outcome. Without proof the task keeps
// its state and can be tried again later; a record that contradicts the task raises an error.
void node_vm_reconcile_hardware(Json::Value& task) {
  const Json::Value& body = task["body"];
  const std::string operation = text_of(body["operation"]);
  if (!node_vm_hardware_operation(operation) || (task["state"] != "attempted" && task["state"] != "unknown")) return;
  try {
    const fs::path requests = node_authorized_root(text_of(task["scope"]["root_id"])) / "requests";
    const std::string internal = text_of(task["internal_request_id"]);
    const fs::path file = requests / (internal + ".json");
    struct stat st {};
    // Without a file there is no evidence of what the local command did, so the task stays as it
    // is. lstat looks at the entry itself and does not follow a link.
    if (::lstat(file.c_str(), &st) != 0) return;
    if (is_symbolic_link(requests)) history("Hardware history cannot be redirected");
    Json::Value local;
    if (!read_control_file(file, kJournalBound, local, invalid_journal)) return;
    const Json::Value& target = body["target"];
    // The plan is made again from the saved body, so the expected fingerprint depends on the
    // original request and not on anything in the local record.
    const NodeVmHardwarePlan plan = node_vm_hardware_plan(operation, target, body["arguments"]);
    // Network records are exempt from the vm_id comparison, but they remain tied to the machine
    // because its id is one of the words under the fingerprint.
    if (!local.isObject() || local["request_id"] != Json::Value(internal) ||
        (plan.words[0] != "network" && local["vm_id"] != target["vm_id"]) ||
        local["command"] != Json::Value(plan.words[0]) ||
        local["fingerprint"] != Json::Value(digest(encode(node_vm_hardware_signature(plan))))) {
      history("Original local hardware semantic fingerprint differs");
    }
    // A local command that has not finished proves nothing yet, so the task stays open.
    if ((local["state"] != "completed" && local["state"] != "failed") || !local["result"].isObject()) return;
    const Json::Value& result = local["result"];
    if (result["ok"] == true) {
      const Json::Value& data = result["data"];
      try {
        validate(data);
      } catch (const Error&) {
        // The error is translated because the outer catch would swallow most other codes and leave
        // an invalid outcome looking merely unsettled.
        history("Original hardware outcome revision differs");
      }
      // A success must show exactly one step: a request made at revision 7 has to end at
      // config_revision 8. The type is tested before the conversion.
      if (data["vm_id"] != target["vm_id"] || !data["config_revision"].isIntegral() ||
          data["config_revision"].asUInt64() != body["arguments"]["revision"].asUInt64() + 1) {
        history("Original hardware outcome revision differs");
      }
    }
    const Json::Value settled = node_vm_result_for(result, text_of(task["request_id"]), internal, target, "");
    task["result"] = settled;
    const Json::Value& state = settled["operation_state"];
    // An outcome that is itself unknown or pending stays "unknown", a state the check at the top
    // admits again, so a later call can still settle it. Only then does `ok` choose between
    // completed and failed.
    task["state"] = state == "unknown" || state == "pending" ? "unknown" : settled["ok"] == true ? "completed" : "failed";
  } catch (const Error& e) {
    // Other errors of this type leave the task open and do not fail the caller. Result and state
    // are assigned last, so an earlier error cannot leave a task half settled.
    if (e.code == "NODE_TASK_HISTORY_INVALID" || e.code == "NODE_LOCAL_PROTOCOL_ERROR") throw;
  }
}

}  // namespace orvik
