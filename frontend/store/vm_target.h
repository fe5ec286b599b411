// Turning what a user typed into exactly one machine: target bindings
// ("orvik-vm-target/1"), selection from an inventory document, resolution of
// a local machine to its data root, and the lookup of durable request
// references.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvik {

// A resolved local machine.
struct VmTarget {
  std::filesystem::path root;  // the data root that holds it
  Json::Value configuration;   // its configuration record
  Json::Value machine;         // its entry of the local inventory
};

// Resolves a name, a machine id, a prefix of one ("vm-" and at least 4
// hexadecimal digits) or this node's node/VM reference among the machines of
// `root`, or of every registered data root.
VmTarget resolve_vm_target(const std::string& selector, const std::optional<std::filesystem::path>& root);
// The same against `inventory`, an inventory document the caller has just
// read that covers `root`, so that the machines are not listed twice.
VmTarget resolve_vm_target(const std::string& selector, const std::optional<std::filesystem::path>& root,
                           const Json::Value* inventory);

// The request record named by a durable reference
// "node-.../root-.../run|export/REQUEST_ID".
Json::Value query_placement_request(const std::string& reference, const std::optional<std::filesystem::path>& root);
// Where the record of the run or export (`kind` "run" or "export")
// `request_id` lies in the data root `root`.
std::filesystem::path placement_request_file(const std::filesystem::path& root, const std::string& kind,
                                             const std::string& request_id);
// The record of the run or export (`kind` "run" or "export") `request_id`
// in the data root `root`, as stored; a run that left its machine staged
// also gets `staging` (store::run_stage_note). RESOURCE_MISSING when there is
// no such record, REQUEST_CONFLICT when it names another request.
Json::Value placement_request_record(const std::filesystem::path& root, const std::string& kind,
                                     const std::string& request_id);

// Throws INVALID_ARGUMENT unless `binding` is an exact target binding.
void validate_vm_target_binding(const Json::Value& binding);
// The binding of one inventory machine entry.
Json::Value vm_target_binding(const Json::Value& machine);
// The one machine entry of `inventory` that `selector` names, or the reason
// why no single machine can be chosen.
Json::Value select_vm_inventory_target(const Json::Value& inventory, const std::string& selector);

}  // namespace orvik
