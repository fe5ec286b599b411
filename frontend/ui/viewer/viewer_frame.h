// Composition of a machine's frame into the viewer's canvas: the frame is
// scaled with its aspect ratio kept (nearest pixel at or before the exact
// position) and centred on the background colour. GUI-free.
#pragma once

#include <cstdint>
#include <vector>

#include "frontend/platform/display_damage.h"
#include "frontend/platform/frame_channel.h"

namespace orvik {

// The canvas background: red 12, green 14, blue 18 as x8r8g8b8.
inline constexpr std::uint32_t kViewerBackground = 0x000C0E12;

// Where the frame lands inside an output of w x h pixels.
struct FrameRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The drawn area of a frame_width x frame_height frame in a w x h output;
// all zero when the frame or the output is empty.
FrameRect fit_frame(std::uint32_t frame_width, std::uint32_t frame_height, int w, int h);

// Fills `out` (resized to w x h) with the background and the scaled frame;
// returns the frame's area (all zero without a frame). A frame whose pixel
// buffer is shorter than width x height x 4 bytes is treated as no frame.
FrameRect compose_frame(const DisplayFrame& frame, int w, int h, std::vector<std::uint32_t>& out);

// Rewrites, in `out` as compose_frame left it for a frame of the same size
// and the same w x h, the output pixels that show frame pixels inside
// `damage`; returns the output area rewritten, all zero when no output
// pixel shows a damaged one (or `out` does not fit).
FrameRect compose_damage(const DisplayFrame& frame, int w, int h, const DamageRect& damage,
                         std::vector<std::uint32_t>& out);

}  // namespace orvik
