// The inventory words and the unified selection of the machine a command
// names.
#include <algorithm>
#include <chrono>
#include <set>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/cli/commands/remote_input.h"
#include "frontend/cli/commands/remote_vm.h"
#include "frontend/cloud/session/http.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik::commands {

namespace {

constexpr std::uint64_t kMaxSelectionMs = 300000;

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

}  // namespace

Json::Value inventory(Args& args) {
  if (args.words.size() != 1) throw invalid("Use ls or ps with options only");
  static const std::set<std::string> allowed = {"root",    "json",   "request-id", "timeout",
                                                "format",  "local",  "node",       "cloud"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw invalid("Inventory does not accept --" + name);
  }
  const int sources = int(args.has("local")) + int(args.has("node")) + int(args.has("cloud"));
  if (sources > 1 || (args.has("root") && (args.has("node") || args.has("cloud")))) {
    throw invalid("Inventory source filters are mutually exclusive");
  }
  const std::string format = args.get("format", "json");
  if (format != "json" && format != "table") throw invalid("Inventory format must be json or table");
  const std::uint64_t timeout = args.number("timeout", 15000);
  if (timeout < 1 || timeout > 300000) throw invalid("Inventory timeout must be between 1 and 300000 milliseconds");
  Json::Value filters = object({{"local", args.has("local")}, {"cloud", args.has("cloud")}});
  if (args.has("node")) filters["node"] = args.get("node", "");
  std::optional<fs::path> root;
  if (args.has("root")) root = fs::u8path(args.get("root", ""));
  return query_vm_inventory(root, args.word(0) == "ps", filters, static_cast<int>(timeout));
}

namespace {

// Resolves the machine named at `position` into `target`.
// A machine another node serves answers with that node's receipt instead.
std::optional<Json::Value> select_target(Args& args, const std::string& request_id, std::size_t position,
                                         const std::optional<fs::path>& root, std::optional<VmTarget>& target) {
  const std::string reference = args.word(position);
  const std::string& first = args.word(0);
  // The selection budget is the command's time-out, which transfer commands
  // may set far beyond what one inventory query accepts: selection never
  // takes longer than the query's own ceiling.
  const std::uint64_t timeout = std::min<std::uint64_t>(
      args.number("timeout", first == "cloud" && args.words.size() > 1 && args.words[1] == "push" ? 90000 : 15000),
      kMaxSelectionMs);
  // A request first sent to another node is answered from there, even when
  // that node does not list the machine now.
  if (!args.guard) {
    if (std::optional<Json::Value> replayed =
            remote_input_replay(args, request_id, root.has_value(), static_cast<int>(timeout))) {
      return replayed;
    }
  }
  if (!args.guard && !root) {
    if (std::optional<Json::Value> replayed = remote_vm_replay(args, request_id)) return replayed;
  }

  const bool node_reference = full_match(reference, "node-[0-9a-f]{32}/vm-[0-9a-f]{32}");
  const bool this_node =
      node_reference && reference.substr(0, 37) == text_of(member(local_node_identity(), "node_id"));
  if (args.guard || root || this_node) {
    target = resolve_vm_target(reference, root);
  } else {
    // The inventory's gateway reads and channels and a remote command's
    // share one kept connection to the gateway instead of a handshake each.
    const CloudConnectionReuse reuse;
    const auto started = std::chrono::steady_clock::now();
    Json::Value filters(Json::objectValue);
    if (node_reference) filters["node"] = reference.substr(0, 37);
    const Json::Value inventory = query_vm_inventory(std::nullopt, false, filters, static_cast<int>(timeout), &reference);
    const Json::Value entry = select_vm_inventory_target(inventory, reference);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (static_cast<long long>(timeout) - elapsed < 1) {
      throw Error("INVENTORY_SOURCE_TIMEOUT", "VM target selection reached the command deadline");
    }
    const Json::Value& kind = member(member(entry, "location"), "kind");
    if (kind == Json::Value("node") && remote_input_word(args)) {
      return remote_input_command(args, vm_target_binding(entry), static_cast<int>(timeout - elapsed), false,
                                  request_id);
    }
    if (kind == Json::Value("node")) return remote_vm_command(args, request_id, inventory);
    if (kind != Json::Value("local") || member(entry, "node_id") != member(local_node_identity(), "node_id") ||
        !member(entry, "root_path").isString()) {
      throw Error("NODE_PROTOCOL_ERROR", "VM source has no verified local root");
    }
    target = resolve_vm_target(text_of(member(entry, "ref")), fs::u8path(entry["root_path"].asString()), &inventory);
    if (member(target->machine, "root_id") != member(entry, "root_id") ||
        member(target->machine, "placement_revision") != member(entry, "placement_revision")) {
      throw Error("VM_LOCATION_CHANGED", "Local VM placement changed during unified selection");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json::Value> select_vm(Args& args, const std::string& request_id, std::size_t position,
                                     const std::optional<fs::path>& root, std::optional<VmTarget>& target) {
  try {
    if (std::optional<Json::Value> remote = select_target(args, request_id, position, root, target)) return remote;
  } catch (const Error& error) {
    // A journaled change whose machine is gone by now (a deletion that went
    // through but whose answer was lost) is answered from the journal of the
    // data root the line names, as any other repeated request is.
    if (error.code != "NOT_FOUND" || args.guard || !is_mutation(args)) throw;
    std::optional<Json::Value> replayed = replay_request(args, request_id, position, root ? *root : selected_root());
    if (!replayed) throw;
    return replayed;
  }
  args.words[position] = text_of(member(target->configuration, "vm_id"));
  return std::nullopt;
}

std::shared_ptr<Store> open_store(Args& args, const std::optional<fs::path>& root,
                                  const std::optional<VmTarget>& target) {
  std::shared_ptr<Store> store;
  if (target) {
    store = std::make_shared<Store>(target->root, false);
    if (member(store->record, "root_id") != member(target->machine, "root_id")) {
      throw Error("ROOT_IDENTITY_CHANGED", "Data root changed before the VM operation");
    }
    if (args.guard) args.guard(*store, target->configuration);
  } else {
    store = std::make_shared<Store>(root ? *root : selected_root(), true);
    if (args.guard) throw invalid("Guarded VM invocation requires an existing exact VM target");
  }
  return store;
}

}  // namespace orvik::commands
