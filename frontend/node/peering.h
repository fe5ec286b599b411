// Node peering as the rest of the front end sees it: the node protocol's
// timestamps and the connector that opens a peer channel to an enrolled
// node through the cloud gateway.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>

namespace orvik {

// An open peer channel to a node; defined by the peering layer.
class NodePeerStream;

// Opens a peer channel for a channel admission (the cloud gateway's answer).
using NodeConnector = std::function<std::shared_ptr<NodePeerStream>(const Json::Value& admission)>;

// Milliseconds since the epoch of a node protocol UTC timestamp
// ("YYYY-MM-DDTHH:MM:SS", an optional fraction of 1..9 digits, then "Z" or
// an offset "+HH:MM"/"-HH:MM"). NODE_PROTOCOL_ERROR "Node control response
// or journal is invalid" for anything else.
long long node_protocol_time_ms(const Json::Value& value);

// The connector given to every node client call. This build has no peering:
// CAPABILITY_UNAVAILABLE.
std::shared_ptr<NodePeerStream> node_cloud_connect_peer(const Json::Value& admission);

}  // namespace orvik
