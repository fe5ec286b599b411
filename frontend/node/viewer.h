// The native viewer of a machine on another node.
#pragma once

namespace orvik {

// Whether the native node viewer (`__node-viewer`) can run in this build.
bool node_viewer_platform_available();

}  // namespace orvik
