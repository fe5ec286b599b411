// Painting the remote viewer's canvas: the frame's own rows stretched into
// the frame rectangle, black around it.
#pragma once

#include "frontend/platform/frame_channel.h"

struct _cairo;

namespace orvik {

// Paints a canvas of width x height through `context`: black, and the
// frame (when there is one with pixels) scaled to fit with nearest
// sampling. True when a frame was painted.
bool paint_node_frame(_cairo* context, int width, int height, const DisplayFrame* frame);

}  // namespace orvik
