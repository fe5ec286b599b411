// Bridge grants: the service's journal of each host binding it approved, the
// "authorize", "grant", "outcome" and "recover" requests. Run under `guard`.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik::host_service {

struct Peer;

// "bridge-grant-" + digest of {context, root_path_hash} of the plan: the
// plan's binding id.
std::string grant_id(const Json::Value& plan);

Json::Value authorize_request(const Json::Value& request, const Peer& peer);
Json::Value grant_request(const Json::Value& request, const Peer& peer);
Json::Value outcome_request(const Json::Value& request, const Peer& peer);
Json::Value recover_request(const Json::Value& request, const Peer& peer);

}  // namespace orvik::host_service
