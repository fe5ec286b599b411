// The settings of a machine on another node: the one checked gate of typed
// node requests (manager_web_action), the settings dialog with its storage
// page and its changes that are journaled before they are sent and settled
// from the node's task receipts, the guarded journal of each target in the
// node-control directory, its history pages and the node task browser.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik {

class Error;

namespace node_ops {
// The node operations a caller offers the gate; any may be empty.
using Inventory = std::function<Json::Value(int timeout_ms)>;
using Action = std::function<Json::Value(const Json::Value& binding, const Json::Value& authority,
                                         const std::string& action, const std::string& request_id)>;
using Request = std::function<Json::Value(const Json::Value& binding, const Json::Value& authority,
                                          const std::string& reference)>;
using Configuration =
    std::function<Json::Value(const Json::Value& binding, const Json::Value& authority, const Json::Value& config,
                              std::uint64_t revision, const std::string& request_id)>;
using Tasks = std::function<Json::Value(const std::string& cursor)>;
using TaskCheck = std::function<Json::Value(const Json::Value& target, const Json::Value& authority,
                                            const std::string& reference)>;
using Hardware =
    std::function<Json::Value(const Json::Value& binding, const Json::Value& authority, const std::string& operation,
                              const Json::Value& arguments, const std::string& request_id)>;
using Resources = std::function<Json::Value()>;
}  // namespace node_ops

// One typed node request {action, params, request_id, root_id "", vm_id ""}:
// checks its shape, the account, the machine's place, the grant and the
// configuration revision, then calls one operation once and shapes its
// answer. A refusal before the node was contacted carries the details
// {effect_not_submitted true, target, request_ref}; a node's own failure
// never does.
Json::Value manager_web_action(const Json::Value& request, const node_ops::Inventory& inventory,
                               const node_ops::Action& action, const node_ops::Request& lookup,
                               const node_ops::Configuration& configuration, const node_ops::Tasks& tasks,
                               const node_ops::TaskCheck& task_check, const node_ops::Hardware& hardware);
// The same over the manager's normal node operations (the browser's node actions).
Json::Value normal_manager_web_action(const Json::Value& request);
// The gate with only the node inventory, action and request operations: the
// proof of authority and target a browser's cloud push of a node machine
// asks for first.
Json::Value normal_manager_push_authority(const Json::Value& request);

// The settings dialog of one machine on a node.
class ManagerNodeSettings {
 public:
  // INVALID_ARGUMENT for an inexact binding; CAPABILITY_UNAVAILABLE "The
  // selected node settings adapter is unavailable" when a required callback
  // is empty (resources and hardware may be).
  ManagerNodeSettings(Json::Value target, Json::Value authority, node_ops::Inventory node_inventory,
                      node_ops::Action node_action, node_ops::Request node_request,
                      node_ops::Configuration node_configuration, native_request_journal::Journal journal,
                      node_ops::Resources node_resources, node_ops::Hardware node_hardware);

  bool same_target(const Json::Value& binding) const;
  Json::Value request(const std::string& action, const Json::Value& params, const std::string& request_id) const;
  std::string reference(const std::string& request_id) const;
  // Sends a typed request through the gate; refreshes config_apply_available.
  Json::Value invoke(const Json::Value& record) const;
  // The machine's description ("orvik-node-vm/1"), read afresh.
  Json::Value inspect() const;
  // The dialog: runs until the user closes its list page.
  void open(const native_list::Form& form, const native_list::Choose& choose);
  // The storage page of the dialog.
  void storage(const native_list::Form& form, const native_list::Choose& choose);
  // A configuration apply and a hardware change, journaled before they are
  // sent; each first settles an earlier change in doubt.
  Json::Value apply(const Json::Value& document, std::uint64_t revision, const std::string& request_id);
  Json::Value apply_hardware(const std::string& operation, const Json::Value& arguments,
                             const std::string& request_id);
  // Settles the pending change from the node's task: its receipt once the
  // task has ended, nothing when nothing is pending.
  std::optional<Json::Value> recover();

  // Shows a request's outcome as indented JSON in one read-only field.
  static void show_result(const native_list::Form& form, const Json::Value& result);

  Json::Value target;
  Json::Value authority;
  node_ops::Inventory node_inventory;
  node_ops::Action node_action;
  node_ops::Request node_request;
  node_ops::Configuration node_configuration;
  native_request_journal::Journal journal;
  node_ops::Resources node_resources;
  node_ops::Hardware node_hardware;
  mutable bool config_apply_available = false;

 private:
  Json::Value change(const std::string& action, const Json::Value& params, const std::string& request_id,
                     const Json::Value& record, const std::string& operation, const char* unconfirmed);
  Json::Value owner() const;
  // The error of a page that ends it when a change is in doubt.
  bool ends_with_failure(const native_list::Form& form, const Error& error, const char* request_id);
};

// "node-settings-" and the SHA-256 of the binding's compact JSON.
std::string manager_node_settings_scope(const Json::Value& binding);
// The journal of the target in node-control/forms, every member behind the
// storage guard.
native_request_journal::Journal manager_node_settings_journal(const Json::Value& binding);
// The record file of that journal (nothing is created).
std::filesystem::path manager_node_settings_journal_file(const Json::Value& binding);
// "config-apply", or the hardware operation a record stands for.
std::string manager_node_pending_operation(const Json::Value& record);
// The settings dialog of a node row over the normal node operations.
std::unique_ptr<ManagerNodeSettings> normal_manager_node_settings(const Json::Value& row);

// The node task browser: pages from `fetch`, one task's receipt from `check`.
void manager_node_tasks_ui(const native_list::Form& form, const native_list::Choose& choose,
                           const std::function<Json::Value(const std::string& cursor)>& fetch,
                           const node_ops::TaskCheck& check);

}  // namespace orvik
