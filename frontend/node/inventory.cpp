// The inventory a node answers on an admitted list channel.
#include "frontend/node/control.h"

namespace orvik {

Json::Value node_inventory_dispatch(const NodeChannelAdmission&, const Json::Value& request, const CloudCall&) {
  return node_unavailable_response(request, "Remote inventory");
}

}  // namespace orvik
