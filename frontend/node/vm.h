// Typed operations on this node's machines for the accounts of other
// computers: the resolved target, the public results and task receipts
// both ends check, the node's dispatch with its task journal, and the
// executor hook through which the command line runs an operation locally.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

class Store;

// One request's target after resolution on the node: the authorized data
// root, the configuration record read during resolution and the binding as
// the request gave it.
struct NodeVmTarget {
  std::filesystem::path root;
  Json::Value config;
  Json::Value target;
};

// Called with the opened store and the machine's configuration record right
// before a local effect; throws to veto it.
using NodeVmCommitGuard = std::function<void(const Store&, const Json::Value&)>;

// (operation, target, arguments, request id, timeout in ms, commit guard) ->
// the local command's result envelope.
using NodeVmExecutor = std::function<Json::Value(const std::string& operation, const NodeVmTarget& target,
                                                 const Json::Value& arguments, const std::string& request_id,
                                                 int timeout_ms, NodeVmCommitGuard guard)>;

// The channel action an operation needs ("start".."reset" their own name,
// every change "configure"); NODE_REMOTE_OPERATION_UNSUPPORTED otherwise.
std::string node_vm_action(const std::string& operation);
// The operations a task may carry.
bool node_vm_supported(const Json::Value& operation);

// Resolves a request's target inside the channel's granted location; every
// refusal names why, nothing is changed. `kept`: the channel checks read
// the kept answer (node_channel_kept), for what repeats such as frames.
NodeVmTarget node_resolve_vm_target(const NodeChannelAdmission& admission, const Json::Value& target,
                                    CloudCall gateway, bool kept = false);

// The closed public form of a local outcome (`strict`: refuse, instead of
// drop, a member outside it).
Json::Value node_vm_status_projection(const Json::Value& outcome, const Json::Value& target, bool strict);
void validate_node_vm_public_result(const Json::Value& result, const std::string& request_id,
                                    const Json::Value& target);
void validate_node_vm_deletion_result(const Json::Value& data, const Json::Value& target);
// The stored public result of a local result envelope.
Json::Value node_vm_result_for(const Json::Value& local, const std::string& request_id,
                               const std::string& internal_request_id, const Json::Value& target,
                               const std::string& operation);

// A receipt ("orvik-node-task/1") for the request body the client sent, or
// read back by its full request reference; NODE_PROTOCOL_ERROR otherwise.
void validate_node_vm_receipt(const Json::Value& receipt, const Json::Value& request);
void validate_node_vm_receipt_ref(const Json::Value& receipt, const std::string& reference);

// The machine's configuration record from a scoped configuration of a
// "config-apply" task: every medium keeps the path the machine has now under
// that key, so no path crosses in either direction.
Json::Value node_vm_restore_configuration(const NodeVmTarget& target, const Json::Value& arguments);
// The read-only "show" answer ("orvik-node-vm/1") and the check both ends
// apply to it.
Json::Value node_vm_inspect(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway);
void validate_node_vm_description(const Json::Value& description, const Json::Value& binding,
                                  const std::string& request_id);

// Counts the ".json" files of a journal directory other than `own` and adds
// their bytes; every entry must be a regular file that is not a link (else
// `code` with `unexpected`) and no ".json" file larger than 262144 bytes
// (else `code` with `oversized`).
void node_journal_scan(const std::filesystem::path& dir, const std::filesystem::path& own, const char* code,
                       const char* unexpected, const char* oversized, std::size_t& count, std::uintmax_t& total);

// Serves one VM payload of an admitted channel; always returns the reply.
Json::Value node_vm_dispatch(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway,
                             NodeVmExecutor executor);

// The executor the serving node passes to the dispatch; the command line
// installs the one that runs the local command.
void set_node_vm_executor(NodeVmExecutor executor);
// The host runtime's handler of VM payloads: the dispatch with the installed
// executor.
Json::Value node_vm_serve(const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway);

}  // namespace orvik
