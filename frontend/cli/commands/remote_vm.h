// Commands on machines that another node serves, and the executor through
// which this node runs the tasks other computers send it.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "frontend/cli/args.h"
#include "frontend/node/vm.h"

namespace orvik {

// One hardware or network change of a machine that another node serves,
// sent as a journaled client task; the converted receipt.
Json::Value node_cloud_vm_hardware(const std::string& reference, const std::string& operation,
                                   const Json::Value& arguments, const std::string& request_id, int timeout_ms,
                                   const Json::Value& inventory);
// The settings resources of a machine that another node serves.
Json::Value node_cloud_vm_resources(const Json::Value& binding, const std::string& request_id, int timeout_ms);

}  // namespace orvik

namespace orvik::commands {

// Runs one accepted task as the local command line under the task's
// internal request id, with the commit guard before the effect.
Json::Value node_vm_local_execute(const std::string& operation, const NodeVmTarget& target,
                                  const Json::Value& arguments, const std::string& request_id, int timeout_ms,
                                  NodeVmCommitGuard guard);

// Whether the line is an operation a remote machine accepts.
bool remote_vm_word(const Args& args);
// The answer of a line whose request id already names a task sent to a
// node, whatever the inventory says now.
std::optional<Json::Value> remote_vm_replay(Args& args, const std::string& request_id);
// The typed operation of a remote hardware or network edit line ("" for
// any other line).
std::string remote_hardware_operation(const Args& args);
// Whether the line reads a remote machine's settings resources
// (config resources, media catalog).
bool remote_resources_word(const Args& args);
// The exact argument document of a remote edit line for `operation`;
// INVALID_ARGUMENT before anything is sent.
Json::Value remote_edit_arguments(const std::string& operation, Args& args);
// The edit line's change sent to the machine's node.
Json::Value remote_hardware_command(Args& args, const std::string& request_id, const Json::Value& inventory,
                                    int timeout_ms);
// Whether the line is a read-only view of a remote machine's description
// (show, device list, media list, network show, network nic|forward list).
bool remote_list_word(const Args& args);
// The options of such a view and of config show: only json, request-id,
// timeout (and --nic for the network lists); INVALID_ARGUMENT otherwise.
void remote_view_options(const Args& args);
// That view, from the node's description of the machine `binding`.
Json::Value remote_list_command(Args& args, const std::string& request_id, const Json::Value& binding,
                                int timeout_ms);
// The settings resources (or the retained disks) of the machine `binding`.
Json::Value remote_resources_command(Args& args, const std::string& request_id, const Json::Value& binding,
                                     int timeout_ms);
// Sends the line's operation to the node of the machine it names; with
// `inventory` (the document the selection read), no second query.
Json::Value remote_vm_command(Args& args, const std::string& request_id, const Json::Value& inventory);

// Uploads the target machine for a node task: captured once under the
// request id, the upload continued by every repeat, the commit guard
// checked before the capture, before it is published and along the upload.
Json::Value node_vm_push_execute(const NodeVmTarget& target, const Json::Value& arguments,
                                 const std::string& request_id, int timeout_ms, const NodeVmCommitGuard& guard);
// Whether the line is a `cloud push`.
bool remote_push_line(const Args& args);
// The upload plan (`plan_only`) or the upload of a node's machine; `pinned`
// (or null) is the placement the caller expects.
Json::Value node_cloud_vm_push(const std::string& reference, const Json::Value& arguments,
                               const std::string& request_id, int timeout_ms, bool plan_only,
                               const Json::Value& inventory, const Json::Value& pinned);
// A `cloud push` line whose machine another node serves.
Json::Value remote_cloud_push(Args& args, const std::string& request_id, const Json::Value& inventory);

// `screen info` or `screen capture` of a machine another node serves, whose
// entry the selection read in `inventory`.
Json::Value remote_screen_command(Args& args, const std::string& request_id, const Json::Value& inventory);
// `view` of such a machine: starts the native remote viewer.
Json::Value remote_view_command(Args& args, const std::string& request_id, const Json::Value& inventory);

}  // namespace orvik::commands
