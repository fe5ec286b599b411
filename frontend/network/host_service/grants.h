// Bridge grants: the service's journal of each host binding it approved, the
// "authorize", "grant", "outcome" and "recover" requests. Run under `guard`.
#pragma once

#include <json/value.h>

namespace orvik::host_service {

struct Peer;

Json::Value authorize_request(const Json::Value& request, const Peer& peer);
Json::Value grant_request(const Json::Value& request, const Peer& peer);
Json::Value outcome_request(const Json::Value& request, const Peer& peer);
Json::Value recover_request(const Json::Value& request, const Peer& peer);

}  // namespace orvik::host_service
