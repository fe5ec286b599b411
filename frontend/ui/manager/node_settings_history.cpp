// The native node settings requests as the task pages see them. They are
// kept by the node settings dialog's journal, which this build does not
// have yet: both calls answer CAPABILITY_UNAVAILABLE.
#include "frontend/platform/error.h"
#include "frontend/ui/manager/nodes.h"

namespace orvik {

Json::Value manager_node_settings_history_page(const Json::Value&, const std::string&, int) {
  throw Error("CAPABILITY_UNAVAILABLE", "Native node settings requests are not available in this build");
}

void manager_node_settings_observe(const Json::Value&, const Json::Value&) {
  throw Error("CAPABILITY_UNAVAILABLE", "Native node settings requests are not available in this build");
}

}  // namespace orvik
