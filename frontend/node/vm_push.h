// Uploading a node's machine to the cloud for another computer's account:
// the one check of the upload arguments, the node's upload plan with every
// host path removed, and the public form of a finished upload.
#pragma once

#include <json/value.h>

#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

class Store;

// Exactly {repository, version, include_devices, eject_devices,
// template_init_device}; INVALID_ARGUMENT otherwise.
void validate_node_cloud_push_arguments(const Json::Value& arguments);

// The plan with `local_path` removed from every element of its asset and
// action lists (a copy).
Json::Value node_cloud_push_plan_projection(const Json::Value& plan);

// The public members of an upload result, checked.
Json::Value node_cloud_push_projection(const Json::Value& result);
// NODE_LOCAL_PROTOCOL_ERROR unless `projection` is exactly the public form
// of a private version or an official draft.
void validate_node_cloud_push_projection(const Json::Value& projection);

// The upload plan of machine `vm_id` of `store` for upload arguments (host
// paths included: it stays on this node).
Json::Value node_cloud_push_local_plan(Store& store, const std::string& vm_id, const Json::Value& arguments);

// The node's answer to a "cloud-push-plan" request: {target, plan}.
Json::Value node_vm_push_plan(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway);

// The node's upload plan of the machine, asked over a channel of the
// "configure" grant.
Json::Value node_vm_client_push_plan(const Json::Value& binding, const Json::Value& arguments,
                                     const std::string& request_id, int budget_ms, const CloudCall& cloud,
                                     const NodePeerConnector& connector);

}  // namespace orvik
