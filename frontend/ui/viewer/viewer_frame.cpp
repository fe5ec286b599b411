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
  const std::size_t W = std::size_t(w);
  out.resize(W * std::size_t(h));
  const std::uint64_t need = std::uint64_t(frame.width) * frame.height * 4;
  if (frame.width == 0 || frame.height == 0 || frame.pixels.size() < need) {
    std::fill(out.begin(), out.end(), kViewerBackground);
    return {};
  }
  const FrameRect r = fit_frame(frame.width, frame.height, w, h);
  // Only the bars get the background: the picture covers the rest.
  std::fill(out.begin(), out.begin() + std::ptrdiff_t(std::size_t(r.y) * W), kViewerBackground);
  std::fill(out.begin() + std::ptrdiff_t(std::size_t(r.y + r.height) * W), out.end(), kViewerBackground);
  std::vector<std::uint32_t> column(std::size_t(r.width));
  // Byte offsets of each output column's source pixel in its row.
  for (int i = 0; i < r.width; ++i) {
    column[i] = std::uint32_t(std::uint64_t(i) * frame.width / std::uint64_t(r.width) * 4);
  }
  const auto* source = reinterpret_cast<const std::uint8_t*>(frame.pixels.data());
  const std::uint32_t* columns = column.data();
  std::uint64_t previous_row = ~std::uint64_t(0);
  for (int j = 0; j < r.height; ++j) {
    std::uint32_t* line_out = out.data() + std::size_t(r.y + j) * W;
    std::fill(line_out, line_out + r.x, kViewerBackground);
    std::fill(line_out + r.x + r.width, line_out + W, kViewerBackground);
    std::uint32_t* target = line_out + r.x;
    const std::uint64_t row = std::uint64_t(j) * frame.height / std::uint64_t(r.height);
    if (row == previous_row) {
      // An enlarged picture repeats the row above.
      std::memcpy(target, target - W, std::size_t(r.width) * 4);
      continue;
    }
    previous_row = row;
    const std::uint8_t* line = source + row * frame.width * 4;
    int i = 0;
    for (; i + 4 <= r.width; i += 4) {
      std::uint32_t p0, p1, p2, p3;
      std::memcpy(&p0, line + columns[i], 4);
      std::memcpy(&p1, line + columns[i + 1], 4);
      std::memcpy(&p2, line + columns[i + 2], 4);
      std::memcpy(&p3, line + columns[i + 3], 4);
      target[i] = p0 & 0x00FFFFFF;
      target[i + 1] = p1 & 0x00FFFFFF;
      target[i + 2] = p2 & 0x00FFFFFF;
      target[i + 3] = p3 & 0x00FFFFFF;
    }
    for (; i < r.width; ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, line + columns[i], 4);
      target[i] = pixel & 0x00FFFFFF;
    }
  }
  return r;
}

}  // namespace orvik
