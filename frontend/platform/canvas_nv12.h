// Guest screen frames as NV12 pictures of a fixed canvas size, the input of
// the screen recorder's H.264 encoder.
//
// NV12: the luma plane (canvas width x height bytes, limited range 16..235),
// then one chroma row per two luma rows holding Cb, Cr pairs for every 2x2
// block of pixels. Colours use the integer BT.601 limited-range coefficients.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik {

struct DisplayFrame;

// The frame fitted into a black canvas: scaled down (never up) with its
// aspect kept to the largest even size that fits (at least 2 x 2), centred
// at even offsets, sampled nearest-neighbour. The canvas sizes must be at
// least 2. A frame without a whole picture of pixels (fewer than width x
// height x 4 bytes, or a zero size) gives the black canvas.
std::vector<uint8_t> canvas_nv12(const DisplayFrame& frame, uint32_t width, uint32_t height);

// The same bytes, converted with SSE2 eight pixels at a time when the frame
// has exactly the canvas size, the width is a multiple of 4 and the height
// even; any other frame goes through canvas_nv12.
std::vector<uint8_t> canvas_nv12_unscaled_sse2(const DisplayFrame& frame, uint32_t width, uint32_t height);
// The same into `out`, whose storage is reused when it already has the
// canvas's size (a recorder converting frame after frame allocates once).
void canvas_nv12_unscaled_sse2(const DisplayFrame& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace orvik
