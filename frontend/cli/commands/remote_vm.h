// Commands on machines that another node serves, and the executor through
// which this node runs the tasks other computers send it.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "frontend/cli/args.h"
#include "frontend/node/vm.h"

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

}  // namespace orvik::commands
