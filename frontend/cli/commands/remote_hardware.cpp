// Hardware and network edits of a machine that another node serves: the
// command line becomes one exact, revision-bound argument document, sent to
// the node as a journaled client task; and the read-only views of it (its
// description, devices, media, cards and forwards, and the settings
// resources a remote editor chooses from).
#include <map>
#include <set>

#include "frontend/cli/commands/remote_vm.h"
#include "frontend/network/network.h"
#include "frontend/node/client.h"
#include "frontend/node/control.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

// The first option outside `allowed` (with json, request-id, timeout and
// revision), in name order, fails with `prefix` and its name.
void options_within(const Args& args, std::set<std::string> allowed, const std::string& prefix) {
  // The set was taken by value, so these shared options are added to a copy and callers list only
  // what is special to their operation.
  allowed.insert({"json", "request-id", "timeout", "revision"});
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw invalid(prefix + name);
  }
}

// The default of 0 is not reached from the two builders below, since both refuse a line without
// --revision before they call this.
Json::Value revision_of(const Args& args) { return Json::Value(static_cast<Json::Int64>(args.number("revision", 0))); }

// The argument document of a device, storage or media edit.
Json::Value hardware_edit(const std::string& operation, Args& args) {
  // The three words are the group, the verb and the machine, as in "device add vm1".
  if (args.words.size() != 3 || !args.has("revision")) {
    throw invalid("Remote hardware edits require an exact VM reference and --revision");
  }
  // Adding or updating a device takes its whole description from --file; the other operations name
  // an existing device with --device. Each form refuses the option of the other.
  const bool described = operation == "device-add" || operation == "device-update";
  std::set<std::string> allowed = {described ? "file" : "device"};
  if (operation == "storage-create") allowed.insert({"disk-mib", "format"});
  if (operation == "media-attach") allowed.insert({"asset", "asset-revision", "readonly", "writable"});
  // This runs before the check for a missing file, so "device add vm1 --device d1 --revision 2" is
  // told that --device is not accepted, not that a file is missing.
  options_within(args, allowed, "Remote hardware edits do not accept --");
  if (described && !args.has("file")) throw invalid("Device description requires a client JSON file");
  Json::Value arguments = object({{"revision", revision_of(args)}});
  // The "device" member is a JSON document for a described operation and a plain id otherwise. A
  // missing --device becomes an empty string, which is left to the validator in
  // remote_edit_arguments.
  arguments["device"] = described ? args.document() : Json::Value(args.get("device", ""));
  if (operation == "storage-create") {
    // Without --disk-mib the size becomes 0, and validate_node_vm_arguments then refuses the
    // document.
    arguments["disk_mib"] = Json::Value(static_cast<Json::Int64>(args.number("disk-mib", 0)));
    arguments["format"] = args.get("format", "");
  }
  if (operation == "media-attach") {
    // The two flags compare equal when both are given or both are absent, so one test refuses both
    // cases. After it, the absence of --readonly means that --writable was given.
    if (args.has("readonly") == args.has("writable")) throw invalid("Choose exactly one of --readonly/--writable");
    arguments["asset"] = args.get("asset", "");
    arguments["asset_revision"] = args.get("asset-revision", "");
    arguments["readonly"] = args.has("readonly");
  }
  return arguments;
}

// The argument document of a NIC or forwarding edit.
Json::Value network_edit(const std::string& operation, Args& args) {
  // The four words are "network", the kind, the verb and the machine, so a line that leaves out
  // the machine is refused here.
  if (args.words.size() != 4 || !args.has("revision")) {
    throw invalid("Remote NIC/forward edits require an exact VM reference and --revision");
  }
  // Each operation lists its own options. The lookup uses at(), which throws std::out_of_range for
  // a name without a row, so a new network operation needs an entry here. nic-add takes no --nic,
  // because the card is described by its file alone.
  static const std::map<std::string, std::set<std::string>> extra = {
      {"nic-add", {"file", "allow-lan", "network-revision"}},
      {"nic-update", {"nic", "file", "allow-lan", "network-revision"}},
      {"nic-remove", {"nic"}},
      {"forward-add", {"nic", "file", "allow-lan"}},
      {"forward-update", {"nic", "file", "allow-lan"}},
      {"forward-remove", {"nic", "rule"}}};
  options_within(args, extra.at(operation), "Remote network edits do not accept --");
  // Add and update carry a document; only the two remove operations work from ids alone.
  const bool changes = operation.find("-remove") == std::string::npos;
  if (changes && !args.has("file")) throw invalid("Network edit requires a client JSON file");
  const bool card = operation.rfind("nic-", 0) == 0;
  Json::Value arguments = object({{"revision", revision_of(args)}});
  // The "nic" member has two shapes: the card's document for nic-add and nic-update, and the id
  // from --nic for nic-remove and all forward operations.
  arguments["nic"] = card && changes ? args.document() : Json::Value(args.get("nic", ""));
  // The card is named twice on an update, by --nic and by the id in the file. They must agree, or
  // the edit could change a different card from the one named on the line.
  if (operation == "nic-update" && member(arguments["nic"], "id") != Json::Value(args.get("nic", ""))) {
    throw invalid("NIC description and --nic must match");
  }
  // A forward edit adds "rule", as a document for add and update and as the id from --rule for
  // remove. Card edits never have this member.
  if (!card) arguments["rule"] = changes ? args.document() : Json::Value(args.get("rule", ""));
  // The member is left out when the flag is absent and is never written as false.
  if (args.has("allow-lan")) arguments["allow_lan"] = true;
  // Only nic-add and nic-update get here with this option, since the table above refuses it for
  // the other operations.
  if (args.has("network-revision")) {
    arguments["network_revision"] = Json::Value(static_cast<Json::Int64>(args.number("network-revision", 0)));
  }
  return arguments;
}

}  // namespace

// The arguments are validated again because callers can reach this function without going through
// remote_edit_arguments. Both checks come before the client command, so a refused edit sends
// nothing.
Json::Value node_cloud_vm_hardware(const std::string& reference, const std::string& operation,
                                   const Json::Value& arguments, const std::string& request_id, int timeout_ms,
                                   const Json::Value& inventory) {
  validate_node_vm_arguments(operation, arguments);
  if (!node_vm_hardware_operation(operation)) throw invalid("Select an explicit node hardware operation");
  // The inventory and the reference are captured by value, so the callback does not depend on the
  // caller's objects. An inventory that was passed in is returned as it is and the budget is not
  // used; a null one leads to a query for this reference within the budget.
  const auto observe = [inventory, reference](int budget_ms) {
    if (!inventory.isNull()) return inventory;
    const Json::Value filters(Json::objectValue);
    return query_vm_inventory(std::nullopt, false, filters, budget_ms, &reference);
  };
  const Json::Value receipt = node_vm_client_command(reference, operation, request_id, timeout_ms,
                                                     node_cloud_gateway(), node_cloud_connect_peer, observe, arguments,
                                                     Json::Value());
  return node_vm_command_result(receipt, request_id);
}

Json::Value node_cloud_vm_resources(const Json::Value& binding, const std::string& request_id, int timeout_ms) {
  return node_vm_client_resources(binding, request_id, timeout_ms, node_cloud_gateway(), node_cloud_connect_peer);
}

namespace commands {

// Returns the operation name, or an empty string when the line is not a remote edit. Three words
// join the first two, so "storage create vm1" gives "storage-create"; four words drop "network",
// so "network nic add vm1" gives "nic-add".
std::string remote_hardware_operation(const Args& args) {
  const std::vector<std::string>& w = args.words;
  if (w.size() == 3) {
    static const std::set<std::string> named = {"device-add",     "device-update", "device-remove",
                                                "storage-create", "media-attach",  "media-eject"};
    const std::string operation = w[0] + "-" + w[1];
    if (named.count(operation)) return operation;
  }
  if (w.size() == 4 && w[0] == "network" && node_vm_network_operation(w[1] + "-" + w[2])) return w[1] + "-" + w[2];
  return "";
}

// The word count matters: "media catalog vm1" asks for the resources of a machine, while "media
// catalog" without a reference does not match.
bool remote_resources_word(const Args& args) {
  const std::vector<std::string>& w = args.words;
  return w.size() == 3 && ((w[0] == "config" && w[1] == "resources") || (w[0] == "media" && w[1] == "catalog"));
}

Json::Value remote_edit_arguments(const std::string& operation, Args& args) {
  // The builders fill in missing values as "" or 0. The validation that follows judges those, so
  // it must stay between building the document and returning it.
  const Json::Value arguments =
      node_vm_network_operation(operation) ? network_edit(operation, args) : hardware_edit(operation, args);
  validate_node_vm_arguments(operation, arguments);
  return arguments;
}

// Call this only for a line that remote_hardware_operation recognises, because an empty operation
// name is not handled here. The machine is the last word in both the three-word and the four-word
// form.
Json::Value remote_hardware_command(Args& args, const std::string& request_id, const Json::Value& inventory,
                                    int timeout_ms) {
  const std::string operation = remote_hardware_operation(args);
  const Json::Value arguments = remote_edit_arguments(operation, args);
  return node_cloud_vm_hardware(args.words.back(), operation, arguments, request_id, timeout_ms, inventory);
}

// The length is checked before the words are indexed, so a short line is answered with false and
// nothing is read past its end.
bool remote_list_word(const Args& args) {
  const std::vector<std::string>& w = args.words;
  if (w.size() == 2) return w[0] == "show";
  if (w.size() == 3) return ((w[0] == "device" || w[0] == "media") && w[1] == "list") || (w[0] == "network" && w[1] == "show");
  return w.size() == 4 && w[0] == "network" && (w[1] == "nic" || w[1] == "forward") && w[2] == "list";
}

// Needs at least one word. Unlike the edits, a view does not accept --revision, and --nic passes
// only for the network views.
void remote_view_options(const Args& args) {
  const std::string& word = args.words[0];
  const bool network = word == "network";
  const char* prefix = word == "show" || word == "config" ? "Remote VM inspection does not accept --"
                       : network                          ? "Remote network lists do not accept --"
                                                          : "Remote hardware lists do not accept --";
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "timeout" && !(network && name == "nic")) {
      throw invalid(prefix + name);
    }
  }
}

// Every view is cut from one inspection of the machine, so the config_revision in the answer
// belongs to the same reading as the items listed with it.
Json::Value remote_list_command(Args& args, const std::string& request_id, const Json::Value& binding,
                                int timeout_ms) {
  const std::string& word = args.words[0];
  const bool network = word == "network";
  remote_view_options(args);
  const Json::Value description =
      node_vm_client_inspect(binding, request_id, timeout_ms, node_cloud_gateway(), node_cloud_connect_peer);
  if (word == "show") return success(description, request_id, "completed");
  const Json::Value& config = description["config"];
  Json::Value data = object({{"target", description["target"]}, {"config_revision", config["config_revision"]}});
  if (!network) {
    // The same name is used as the key in the configuration and in the answer.
    const char* list = word == "device" ? "devices" : "media";
    data[list] = config[list];
    return success(data, request_id, "completed");
  }
  // "network show vm1" has "show" as its second word, so it lists interfaces just as "network nic
  // list" does.
  const bool forwards = args.words[1] == "forward";
  Json::Value items(Json::arrayValue);
  // Without --nic this starts as true, so a machine with no cards gives an empty list and not
  // NIC_NOT_FOUND.
  bool found = !args.has("nic");
  for (const Json::Value& card : network_interfaces(config)) {
    if (args.has("nic") && member(card, "id") != Json::Value(args.get("nic", ""))) continue;
    found = true;
    if (!forwards) {
      items.append(card);
      continue;
    }
    // The rules of all selected cards go into one flat list, so each gets the id of its card. The
    // loop variable is a copy, which leaves the inspected configuration unchanged.
    for (Json::Value rule : member(card, "forwards")) {
      rule["nic_id"] = member(card, "id");
      items.append(rule);
    }
  }
  // A card that matches but has no forwards still counts as found and gives an empty list; only an
  // id that matches no card is an error.
  if (!found) throw Error("NIC_NOT_FOUND", "NIC does not belong to this node VM");
  data[forwards ? "forwards" : "interfaces"] = items;
  return success(data, request_id, "completed");
}

// Both words make the same request. Settings resources return the whole answer, while the media
// catalog keeps only the target, the revision and the retained media.
Json::Value remote_resources_command(Args& args, const std::string& request_id, const Json::Value& binding,
                                     int timeout_ms) {
  const bool catalog = args.words[0] == "media";
  // Options are checked before the node is asked, so a refused line costs no request.
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "timeout") {
      throw invalid(std::string(catalog ? "Remote media catalog" : "Remote settings resources") +
                    " does not accept --" + name);
    }
  }
  const Json::Value resources = node_cloud_vm_resources(binding, request_id, timeout_ms);
  if (!catalog) return success(resources["resources"], request_id, "completed");
  const Json::Value& r = resources["resources"];
  return success(object({{"target", r["target"]},
                         {"config_revision", r["config_revision"]},
                         {"retained_media", r["retained_media"]}}),
                 request_id, "completed");
}

}  // namespace commands
}  // namespace orvik
