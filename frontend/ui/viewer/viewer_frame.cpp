#include "frontend/ui/viewer/viewer_frame.h"

#include <algorithm>
#include <cstring>

namespace orvik {

FrameRect fit_frame(std::uint32_t frame_width, std::uint32_t frame_height, int w, int h) {
  FrameRect r;
  if (frame_width == 0 || frame_height == 0 || w <= 0 || h <= 0) return r;
  const float s = std::min(float(h) / float(frame_height), float(w) / float(frame_width));
  long long dw = static_cast<long long>(float(frame_width) * s);
  long long dh = static_cast<long long>(float(frame_height) * s);
  // Rounding of the float product may reach one past the output.
  dw = std::clamp<long long>(dw, 1, w);
  dh = std::clamp<long long>(dh, 1, h);
  r.width = int(dw);
  r.height = int(dh);
  r.x = (w - r.width) / 2;
  r.y = (h - r.height) / 2;
  return r;
}

FrameRect compose_frame(const DisplayFrame& frame, int w, int h, std::vector<std::uint32_t>& out) {
  if (w <= 0 || h <= 0) {
    out.clear();
    return {};
  }
  out.assign(std::size_t(w) * std::size_t(h), kViewerBackground);
  const std::uint64_t need = std::uint64_t(frame.width) * frame.height * 4;
  if (frame.width == 0 || frame.height == 0 || frame.pixels.size() < need) return {};
  const FrameRect r = fit_frame(frame.width, frame.height, w, h);
  std::vector<std::uint32_t> column(std::size_t(r.width));
  for (int i = 0; i < r.width; ++i) column[i] = std::uint32_t(std::uint64_t(i) * frame.width / std::uint64_t(r.width));
  const auto* source = reinterpret_cast<const std::uint8_t*>(frame.pixels.data());
  for (int j = 0; j < r.height; ++j) {
    const std::uint64_t row = std::uint64_t(j) * frame.height / std::uint64_t(r.height);
    const std::uint8_t* line = source + row * frame.width * 4;
    std::uint32_t* target = out.data() + std::size_t(r.y + j) * std::size_t(w) + std::size_t(r.x);
    for (int i = 0; i < r.width; ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, line + std::size_t(column[i]) * 4, 4);
      target[i] = pixel & 0x00FFFFFF;
    }
  }
  return r;
}

}  // namespace orvik
