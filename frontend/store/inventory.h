// The machine inventory: the local listing of every data root of this host
// ("orvik-inventory/1"), the query across sources and its text table.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvik {

// The machines of `root`, or of every registered data root (and the default
// root when it is not registered). `running_only` keeps the machines
// confirmed running; `timeout_ms` (1..300000) is the budget of the whole
// listing. Failed sources, unverified machines and identity conflicts are
// reported inside the document with `complete` false.
// With `selector`, the listing serves the selection of one machine: only the
// machines the selector may name (by name, id, id prefix or reference) are
// asked for their runtime state and listed in `machines`. The others are
// left out, except one whose name is not a text (the selection refuses such
// a listing), whose record carries only its vm_id, name, node_id, ref,
// root_id and root_path; identity conflicts, failed sources and `complete`
// still count every machine. In a single data root a machine the selector
// cannot name, whose index entry still stands for its configuration, costs
// one look at that file (see Store::configs' `may_name`).
Json::Value vm_inventory(const std::optional<std::filesystem::path>& root, bool running_only, int timeout_ms,
                         const std::string* selector = nullptr);

// How the inventory query reaches the enrolled nodes; the node library
// installs it. `signed_in` tells whether cloud credentials are stored
// (throwing when they cannot be read); `query` is the enrolled-node query
// (document, include local, node filter, running only, timeout in ms).
struct NodeInventoryQuery {
  std::function<bool()> signed_in;
  std::function<Json::Value(const Json::Value& document, bool include_local, const std::string& node,
                            bool running_only, int timeout_ms)>
      query;
};
void set_node_inventory_query(NodeInventoryQuery query);

// The inventory of the sources selected by `filters` ({local, cloud, node}).
// Without an installed node query (or without a cloud sign-in) the nodes
// are reported as not authenticated.
Json::Value query_vm_inventory(const std::optional<std::filesystem::path>& root, bool running_only,
                               const Json::Value& filters, int timeout_ms, const std::string* selector = nullptr);

// True when `selector` may name the machine `vm_id` called `name`: the name
// itself, or an id, id prefix or node/id reference whose id part begins the
// machine's id.
bool selector_may_name(const std::string& selector, const std::string& vm_id, const Json::Value& name);

// The text table of an inventory document, one line per machine.
std::string inventory_table(const Json::Value& inventory);

}  // namespace orvik
