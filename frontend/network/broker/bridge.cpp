#include "frontend/network/broker/bridge.h"

#include "frontend/platform/error.h"

namespace orvik {

// The binding itself (network_bridge_binding) is read by the bridge library.
std::unique_ptr<NetworkBridgeSession> network_bridge_session_open(const Json::Value&, const BridgePosixNic&,
                                                                  const std::string&) {
  throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare this bridge locally before starting its members");
}

}  // namespace orvik
