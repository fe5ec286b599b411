// The `network` command: its subcommands, the locks each takes, and the
// hand-over of changes to the request journal and the change bodies.
#include "frontend/network/checks.h"
#include "frontend/network/command.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

using net::check;
using net::Command;

namespace {

const Json::Value kNoDetails(Json::objectValue);

// `what` names the feature with its verb ("Network reconciliation is").
[[noreturn]] void unavailable(const std::string& what) {
  throw Error("CAPABILITY_UNAVAILABLE", what + " not available in this build");
}

// `connect` or `disconnect` of a running machine: its runtime supervisor
// changes the cable and the stored configuration.
Json::Value cable_at_run_time(const Store& store, const Command& command, const Json::Value& config,
                              const std::string& request_id) {
  const bool connect = command.word(1) == "connect";
  Json::Value request = object({{"op", "network.set"},
                                {"nic_id", command.get("nic", "")},
                                {"mode", connect ? "nat" : "disconnected"},
                                {"link_state", connect ? "connected" : "disconnected"},
                                {"revision", Json::Value(Json::UInt64(command.number("revision")))},
                                {"vm_id", member(config, "vm_id")},
                                {"root_id", member(store.record, "root_id")},
                                {"request_id", request_id}});
  if (command.has("session-id")) {
    request["session_id"] = command.get("session-id", "");
    request["epoch"] = Json::Value(Json::UInt64(command.number("epoch")));
  }
  const std::uint64_t timeout = command.has("timeout") ? command.number("timeout") : 15000;
  const Json::Value reply =
      rpc(endpoint(store.root, text_of(member(config, "vm_id"))), request, static_cast<int>(timeout));
  if (member(reply, "ok") == Json::Value(true)) return member(reply, "data");
  const Json::Value& error = member(reply, "error");
  Json::Value details = member(error, "details");
  if (!details.isObject()) details = Json::Value(Json::objectValue);
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

// A change of one machine's cards, forwards or cable (the machine word at
// `position`).
Json::Value machine_change(Store& store, const Command& command, const std::string& request_id,
                           const net::MachineCheck& machine_check, const Json::Value& definitions,
                           const std::string& action, std::size_t position, const fs::path& dir) {
  const std::string operation = command.word(1);
  std::set<std::string> permitted = {"revision", "nic"};
  network_require_settled(store, Json::Value(), request_id);
  if (operation == "attach") {
    permitted.insert({"mode", "network", "network-revision", "nat-cidr"});
  } else if (operation != "nic" && operation != "forward") {
    check(operation == "connect" || operation == "disconnect", "Unknown network operation", "INVALID_ARGUMENT",
          kNoDetails);
    permitted.insert({"session-id", "epoch"});
  } else {
    check(action == "add" || action == "update" || action == "remove", "Unknown NIC/forward operation",
          "INVALID_ARGUMENT", kNoDetails);
    if (action != "remove") permitted.insert({"file", "allow-lan"});
    if (operation == "nic" && action != "remove") permitted.insert("network-revision");
    if (operation == "forward" && action == "remove") permitted.insert("rule");
    if (operation == "nic" && action == "add") permitted.erase("nic");
    if (operation == "nic" && action != "add") {
      check(command.has("nic"), "--nic is required", "NIC_REQUIRED", kNoDetails);
    }
  }
  command.arguments(position + 1, permitted);

  FileLock operation_lock(dir / "operation.lock", false);
  const Json::Value config = read_json(dir / "config.json");
  if (machine_check) machine_check(store, config);
  check(!entry_exists(dir / "deletion.json"), "VM was deleted", "NOT_FOUND", kNoDetails);
  const bool cable = operation == "connect" || operation == "disconnect";
  if (cable && !lock_available(dir / "runtime.lock")) return cable_at_run_time(store, command, config, request_id);
  net::require_stopped(store, config);
  FileLock runtime_lock(dir / "runtime.lock", false);

  const net::MachineChange body{command, config, operation, action, definitions, store, dir};
  std::function<void()> hook;
  if (machine_check) {
    hook = [&] { machine_check(store, read_json(dir / "config.json")); };
  }
  return net::mutation(store, command, request_id, body, hook);
}

// `network inspect NET_ID`: the definition, its members, what the broker
// observes of it and its host binding.
Json::Value inspect(const Store& store, const Json::Value& definition, const Json::Value& members) {
  Json::Value effective = object({{"state", "inactive"}});
  bool running = false;
  for (const Json::Value& card : members) {
    if (!lock_available(store.vm_dir(text_of(member(card, "vm_id"))) / "runtime.lock")) running = true;
  }
  try {
    const Json::Value status = network_backend_calls().status(store);
    for (const Json::Value& network : member(status, "networks")) {
      if (member(network, "network_id") != member(definition, "network_id")) continue;
      effective = network;
      effective["runtime_id"] = member(status, "runtime_id");
      effective["observed_at"] = member(status, "observed_at");
    }
  } catch (const Error&) {
    if (running) effective["state"] = "unknown";
  }
  if (running && effective["state"] == Json::Value("inactive")) effective["state"] = "unknown";
  Json::Value binding = object({{"state", member(definition, "type") == Json::Value("bridged") ? "unbound"
                                                                                                : "not_required"}});
  if (member(definition, "type") == Json::Value("bridged")) {
    // Nor does it have the bridge planner that would bind the network.
    binding["reason"] = "NETWORK_HOST_PREPARATION_REQUIRED";
  }
  return object({{"network", definition}, {"members", members}, {"effective", effective}, {"host_binding", binding}});
}

}  // namespace

Json::Value network_command(Store& store, const std::vector<std::string>& words,
                            const std::map<std::string, std::string>& options, const std::string& request_id,
                            const std::function<void(const Store&, const Json::Value&)>& machine_check,
                            const Json::Value& document) {
  const Command command{words, options, document};
  const std::string subcommand = command.word(1);
  if (machine_check) {
    const bool fixed = words.size() == 4 && (subcommand == "nic" || subcommand == "forward") &&
                       (words[2] == "add" || words[2] == "update" || words[2] == "remove");
    check(fixed, "Guarded network execution requires a fixed VM NIC or forwarding operation", "INVALID_ARGUMENT",
          kNoDetails);
  }
  // The host inventory reads only the host: no lock is taken for it.
  if (subcommand == "adapters") {
    command.arguments(2, {});
    return network_host_adapters();
  }
  if (subcommand == "capabilities") {
    command.arguments(words.size() == 3 ? 3 : 2, {});
    Json::Value report = network_host_capabilities();
    if (words.size() == 3) report["hardware"] = network_hardware_capacity(store.resolve(command.word(2)));
    return report;
  }

  std::unique_ptr<FileLock> lock = network_transaction(store, false);
  const Json::Value definitions = net::load_registry(store)["networks"];
  if (subcommand == "reconcile") {
    const std::string network_id = command.word(2);
    const Json::Value& definition = definitions[Json::ArrayIndex(net::network_index(definitions, network_id))];
    return net::reconcile_command(store, command, definition, request_id);
  }
  if (subcommand == "list") {
    command.arguments(2, {});
    return definitions;
  }
  if (subcommand == "inspect" || subcommand == "members") {
    command.arguments(3, {});
    const std::string network_id = command.word(2);
    const Json::Value& definition = definitions[Json::ArrayIndex(net::network_index(definitions, network_id))];
    const Json::Value members = network_members(store, network_id);
    return subcommand == "members" ? members : inspect(store, definition, members);
  }
  if (subcommand == "create" || subcommand == "update" || subcommand == "delete") {
    network_require_settled(store, Json::Value(), request_id);
    if (subcommand == "create") {
      command.arguments(2, {"file"});
    } else {
      command.arguments(3, subcommand == "update" ? std::set<std::string>{"file", "revision"}
                                                  : std::set<std::string>{"revision"});
    }
    return net::mutation(store, command, request_id, net::DefinitionChange{command, subcommand, store}, nullptr);
  }
  if (subcommand == "host") {
    if (command.word(2) == "inspect") {
      command.arguments(3, {});
      return object({{"identity", network_host_identity()},
                     {"capabilities", network_host_capabilities()},
                     {"adapters", network_host_adapters()}});
    }
    const std::string action = command.word(2);
    if (action != "prepare" && action != "remove") {
      throw Error("INVALID_ARGUMENT", "Use network host inspect, network host prepare or network host remove");
    }
    const NetworkBridgeCalls& bridge = network_bridge_calls();
    if (!bridge.prepare_plan) unavailable("Host network preparation is");
    network_require_settled(store, Json::Value(), request_id);
    if (command.has("plan-id")) {
      command.arguments(3, {"plan-id"});
      const Json::Value plan = bridge.read_plan(command.get("plan-id", ""));
      const Json::Value& planned = member(plan, "action");
      check((planned.isNull() ? std::string("prepare") : text_of(planned)) == action,
            "Host plan action does not match the command", "INVALID_ARGUMENT", object({}));
      // Carrying a plan out is the privileged network host service's; every
      // member of the network must be stopped first.
      if (!network_host_calls().execute) unavailable("The privileged network host service is");
      const std::string network_id = text_of(member(member(plan, "context"), "network_id"));
      const Json::Value& network = definitions[Json::ArrayIndex(net::network_index(definitions, network_id))];
      for (const Json::Value& card : network_members(store, network_id)) {
        net::require_stopped(store, store.resolve(text_of(member(card, "vm_id"))));
      }
      return network_host_calls().execute(store, network, plan, request_id);
    }
    if (action == "remove") {
      command.arguments(3, {"network", "plan"});
      check(command.has("plan"), "Use network host remove --network ID --plan", "INVALID_ARGUMENT", object({}));
      const std::string network_id = command.get("network", "");
      return bridge.remove_plan(store, definitions[Json::ArrayIndex(net::network_index(definitions, network_id))]);
    }
    command.arguments(3, {"mode", "network", "adapter", "network-revision", "plan"});
    check(command.get("mode", "") == "bridged" && command.has("plan"),
          "Use network host prepare --mode bridged --network ID --adapter ID --network-revision N --plan",
          "INVALID_ARGUMENT", object({}));
    const std::string network_id = command.get("network", "");
    const Json::Value& definition = definitions[Json::ArrayIndex(net::network_index(definitions, network_id))];
    const Json::Value& revision = member(definition, "revision");
    check(revision.isIntegral() && revision.asUInt64() == command.number("network-revision"),
          "The selected network revision changed", "NETWORK_CONFLICT", object({}));
    return bridge.prepare_plan(store, definition, command.get("adapter", ""));
  }

  const bool nested = subcommand == "nic" || subcommand == "forward";
  const std::string action = nested ? command.word(2) : subcommand;
  const std::size_t position = nested ? 3 : 2;
  const Json::Value config = store.resolve(command.word(position));
  if (machine_check) machine_check(store, config);
  const fs::path dir = store.vm_dir(text_of(member(config, "vm_id")));
  if (subcommand == "show" || (nested && action == "list")) {
    if (subcommand == "show") {
      command.arguments(3, {"nic"});
    } else if (subcommand == "nic") {
      command.arguments(4, {});
    } else {
      command.arguments(4, {"nic"});
    }
    const Json::Value view = network_show(store, config, command.get("nic", ""));
    if (subcommand != "forward") return view;
    Json::Value rules(Json::arrayValue);
    for (const Json::Value& card : view["interfaces"]) {
      for (const Json::Value& rule : member(card, "forwards")) {
        Json::Value copy = rule;
        copy["nic_id"] = member(card, "id");
        rules.append(copy);
      }
    }
    return rules;
  }
  return machine_change(store, command, request_id, machine_check, definitions, action, position, dir);
}

}  // namespace orvik
