// Port serving: the frame session of one bridged NIC between the host
// channel and its host port.
#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {

void serve_port(Pipe&, const Json::Value&, const Peer&, bool&) {
  throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Bridge ports are not available in this build");
}

Json::Value recover_port(const Json::Value&) {
  throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Bridge ports are not available in this build");
}

}  // namespace orvik::host_service
