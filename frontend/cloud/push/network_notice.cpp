#include "frontend/cloud/push/network_notice.h"

#include "frontend/platform/error.h"

namespace orvik::push {

Json::Value portable_network(const Json::Value&) {
  // Named-network machines need the package network section, which this
  // build does not hold yet.
  throw Error("CAPABILITY_UNAVAILABLE", "Packaging a machine on named networks is not available in this build");
}

}  // namespace orvik::push
