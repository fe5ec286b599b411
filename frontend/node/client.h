// Operations on machines of other nodes: the typed operation names and
// their argument shapes, and the node client calls (description, settings
// resources, journaled commands, earlier request records and the user's
// client task history).
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

// Watches the machine's state while a command runs: budget in ms -> the
// inventory document it observed.
using NodeObservation = std::function<Json::Value(int budget_ms)>;

// True for "nic-" or "forward-" followed by "add", "update" or "remove".
bool node_vm_network_operation(const std::string& operation);
// True for the hardware changes ("device-add", "device-update",
// "device-remove", "storage-create", "media-eject", "media-attach") and the
// network changes.
bool node_vm_hardware_operation(const std::string& operation);
// Accepts only the argument shapes of the known operations; INVALID_ARGUMENT
// otherwise. Lifecycle operations take an empty object; "config-apply"
// exactly {config, revision}; hardware and network changes a bounded object
// with an exact revision (and, for the hardware changes, exactly their
// members).
void validate_node_vm_arguments(const std::string& operation, const Json::Value& arguments);

// The node's description of the machine, over a read-only channel.
Json::Value node_vm_client_inspect(const Json::Value& binding, const std::string& request_id, int budget_ms,
                                   const CloudCall& cloud, const NodePeerConnector& connector);
// The machine's settings resources on the node.
Json::Value node_vm_client_resources(const Json::Value& binding, const std::string& request_id, int budget_ms,
                                     const CloudCall& cloud, const NodePeerConnector& connector);
// Submits `operation` as a journaled client request and returns its receipt;
// `observe` watches the machine meanwhile.
Json::Value node_vm_client_command(const std::string& ref, const std::string& operation,
                                   const std::string& request_id, int budget_ms, const CloudCall& cloud,
                                   const NodePeerConnector& connector, const NodeObservation& observe,
                                   const Json::Value& arguments, const Json::Value& binding);
// The result data of a completed receipt; a failed or unconfirmed one raises.
Json::Value node_vm_command_result(const Json::Value& receipt, const std::string& request_id);
// True when something stands at the client task file of `request_id`.
bool node_vm_client_has_request(const std::string& request_id);
// The node's receipt of an earlier operation, read by its full reference.
Json::Value node_vm_client_read(const std::string& reference, int budget_ms, const CloudCall& cloud,
                                const NodePeerConnector& connector);
// The user's client task of `request_id` as its history shows it, with the
// last receipt its node returned (null when none came back); read from this
// computer's own journal only. RESOURCE_MISSING when there is no such task.
Json::Value node_vm_client_show(const std::string& request_id, int budget_ms, const CloudCall& cloud);
// One page of the user's client task history ({origin "client-history",
// entries, next_cursor, complete}).
Json::Value node_vm_client_history_page(const Json::Value& owner, const std::string& cursor, int budget_ms);
// Records the node's receipt as the last receipt of the user's local client
// task of `reference`; false when this computer sent no task of that
// request id.
bool node_vm_client_observe_existing(const Json::Value& owner, const std::string& reference,
                                     const Json::Value& receipt);

// One request and its node envelope over an open peer channel: the answer's
// data; a node's error answer raises its code.
Json::Value node_vm_rpc(NodePeerChannel& channel, const Json::Value& request, int timeout_ms);

}  // namespace orvik
