// The manager's rows: the registry of data sources with their machines, the
// keys that carry a selection across refreshes, the node role table, and the
// re-reading of a selected local row against a fresh root listing.
//
// Every function throws orvik::Error with an empty details object; the key
// and predicate functions throw nothing and read missing members as null.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvik {

// A machine row: the source row without "machines", the entry copied over
// it, "source_key" and "available" set; a remote row loses its client paths
// and, when not available, shows "state" "unknown" (the last one in
// "last_observed_state").
Json::Value manager_machine_row(const Json::Value& source, const Json::Value& entry);
// True when "manager_remote" is true or "location"."kind" is "node".
bool manager_remote_row(const Json::Value& row);
// "source_key", else "root_id", as a string ("" when neither is a string).
std::string manager_source_key(const Json::Value& row);
// "ref" when it is a string, else source key ":" vm_id.
std::string manager_row_key(const Json::Value& row);
// The data-root directory of a local row (absolute).
std::filesystem::path manager_local_path(const Json::Value& row);
// The current row of a selected local source or machine in `registry`.
Json::Value manager_current_local_row(const Json::Value& selection, const Json::Value& registry);
// The role table of node machines: whether `action` may run on `row`.
bool manager_node_action_available(const Json::Value& row, const std::string& action);

// The local root listing with the node sources appended: `status` is a node
// inventory model's status document. Without an observation one placeholder
// row "node-directory" stands for the nodes. The listing is taken by value:
// a fresh one moves in without a copy.
Json::Value manager_registry(Json::Value listing, const Json::Value& status);

// A machine selected from one inventory document, proven against it.
class ManagerVmTarget {
 public:
  ManagerVmTarget(Json::Value binding, Json::Value row, bool local, std::optional<std::filesystem::path> root);

  // The machine `reference` ("node-<32 hex>/vm-<32 hex>") of `inventory`.
  static ManagerVmTarget from_inventory(const Json::Value& inventory, const std::string& reference);
  // The same machine in a newer inventory, with the same binding and kind.
  ManagerVmTarget revalidate(const Json::Value& inventory) const;
  // The data root of a local machine.
  const std::filesystem::path& local_root() const;

  Json::Value binding;
  Json::Value row;
  bool local = false;
  std::optional<std::filesystem::path> root;
};

}  // namespace orvik
