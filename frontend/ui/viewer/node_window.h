// The native window of a machine on another node: the newest frame scaled
// into the canvas, the connection and control state on its status line,
// and the buttons that take and release control and refresh the session.
#pragma once

#include <json/value.h>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

// Whether a native remote viewer window can open here (a display answers).
bool node_viewer_window_available();

// Runs the window until it is closed (or `deadline_ms` after it opened, 0
// for none) and returns the session's last status with `native`. `target`
// is the machine's target binding, optionally with the "name" and
// "node_name" the caller's inventory knows, which the title shows until the
// node's own record names them.
Json::Value node_viewer_window(const Json::Value& target, CloudCall api, NodePeerConnector connector,
                               int deadline_ms);

}  // namespace orvik
