#include "frontend/network/broker/bridge.h"

#include "frontend/platform/error.h"

namespace orvik {

// No privileged network host service is part of this build, so no bridged
// network has an approved binding.
Json::Value network_bridge_binding(const Store&, const Json::Value&) {
  throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare this bridge locally before starting its members");
}

std::unique_ptr<NetworkBridgeSession> network_bridge_session_open(const Json::Value&, const BridgePosixNic&,
                                                                  const std::string&) {
  throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare this bridge locally before starting its members");
}

}  // namespace orvik
