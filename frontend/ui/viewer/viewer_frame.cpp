/*
 * Scales a 32-bit frame into a window-sized pixel buffer by nearest-pixel sampling, keeping its
 * proportions and filling the bars around it with a background color. A full compose paints bars
 * and picture; a damage compose redraws just the output pixels that show a changed source area, so
 * it relies on an earlier full compose into the same buffer. Both take the picture's place from
 * the same fit and its pixels from the same row loop, so a partial redraw matches a full one. The
 * row loop uses SSSE3 byte shuffles where the processor has them and plain pixel reads elsewhere,
 * with equal results.
 */
#include "frontend/ui/viewer/viewer_frame.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

namespace orvik {

// Takes the smaller of the two scales so that both sides fit, then centers the result. A 200x100
// frame in a 100x100 output has scales 0.5 and 1, so it becomes 100x50 at x 0, y 25. A zero size
// on either side yields the default rectangle.
FrameRect fit_frame(std::uint32_t frame_width, std::uint32_t frame_height, int w, int h) {
  FrameRect r;
  if (frame_width == 0 || frame_height == 0 || w <= 0 || h <= 0) return r;
  const float s = std::min(float(h) / float(frame_height), float(w) / float(frame_width));
  long long dw = static_cast<long long>(float(frame_width) * s);
  long long dh = static_cast<long long>(float(frame_height) * s);
  // Rounding of the float product may reach one past the output.
  dw = std::clamp<long long>(dw, 1, w);
  // The lower bound matters for very flat frames: 1000x1 in 100x100 scales to a height of 0.1,
  // which truncates to 0. Raised to 1, it also keeps compose_rows from dividing by zero.
  dh = std::clamp<long long>(dh, 1, h);
  r.width = int(dw);
  r.height = int(dh);
  r.x = (w - r.width) / 2;
  r.y = (h - r.height) / 2;
  return r;
}

namespace {

// Four output pixels taken from eight consecutive source pixels by two byte
// shuffles; the fourth byte of each comes out zero.
struct ShuffleGroup {
  std::uint32_t base;  // the first of the eight; kScalar: the group goes pixel by pixel
  // Shuffle masks: low picks from source pixels 0 to 3 after base, high from pixels 4 to 7.
  __m128i low, high;
};
constexpr std::uint32_t kScalar = ~std::uint32_t(0);

// The processor is asked once and the answer kept. shuffle_rows may run only when this is true, as
// it is compiled for SSSE3 whatever the build's baseline.
bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// The groups of the output columns [0, n) whose source pixels are
// `columns`, in a source row of `width` pixels.
std::vector<ShuffleGroup> shuffle_groups(const std::uint32_t* columns, int n, std::uint32_t width) {
  std::vector<ShuffleGroup> groups(std::size_t(n / 4));
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const std::uint32_t* c = columns + 4 * k;
    ShuffleGroup& g = groups[k];
    g.base = c[0];
    // A group needs its four pixels within eight, and all eight inside the row; otherwise the
    // 32-byte load would miss a pixel or, on the last row, could read past the frame's buffer.
    if (c[3] - c[0] > 7 || std::uint64_t(c[0]) + 8 > width) {
      g.base = kScalar;
      continue;
    }
    alignas(16) std::uint8_t low[16], high[16];
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t d = c[q] - g.base;
      for (int b = 0; b < 4; ++b) {
        // A mask byte of 0x80 makes the shuffle write zero, so each output pixel comes from one
        // half and OR joins the two. Columns 0, 2, 4, 7 take their first two pixels from low and
        // the others from high, at offsets 0 and 3 there.
        low[4 * q + b] = d < 4 && b < 3 ? std::uint8_t(4 * d + b) : 0x80;
        high[4 * q + b] = d >= 4 && b < 3 ? std::uint8_t(4 * (d - 4) + b) : 0x80;
      }
    }
    g.low = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
    g.high = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
  }
  return groups;
}

inline std::uint32_t source_pixel(const std::uint8_t* line, std::uint32_t at) {
  std::uint32_t p;
  std::memcpy(&p, line + std::size_t(at) * 4, 4);
  // Clearing the top byte gives the same value as the shuffle path, which zeroes the fourth byte.
  return p & 0x00FFFFFF;
}

// One output row (or two at once, with `Two`: two source rows read side by
// side keep more of the memory system busy).
template <bool Two>
__attribute__((target("ssse3"))) void shuffle_rows(const std::uint8_t* line0, const std::uint8_t* line1,
                                                   std::uint32_t* out0, std::uint32_t* out1,
                                                   const ShuffleGroup* groups, std::size_t count,
                                                   const std::uint32_t* columns, int n) {
  for (std::size_t k = 0; k < count; ++k) {
    const ShuffleGroup& g = groups[k];
    if (g.base == kScalar) {
      for (std::size_t q = 4 * k; q < 4 * k + 4; ++q) {
        out0[q] = source_pixel(line0, columns[q]);
        if (Two) out1[q] = source_pixel(line1, columns[q]);
      }
      continue;
    }
    const auto* s0 = reinterpret_cast<const __m128i*>(line0 + std::size_t(g.base) * 4);
    const __m128i a = _mm_loadu_si128(s0), b = _mm_loadu_si128(s0 + 1);
    if (Two) {
      const auto* s1 = reinterpret_cast<const __m128i*>(line1 + std::size_t(g.base) * 4);
      const __m128i c = _mm_loadu_si128(s1), d = _mm_loadu_si128(s1 + 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + 4 * k),
                       _mm_or_si128(_mm_shuffle_epi8(c, g.low), _mm_shuffle_epi8(d, g.high)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + 4 * k),
                     _mm_or_si128(_mm_shuffle_epi8(a, g.low), _mm_shuffle_epi8(b, g.high)));
  }
  // The n % 4 columns left after the last full group go pixel by pixel.
  for (int i = int(count) * 4; i < n; ++i) {
    out0[i] = source_pixel(line0, columns[i]);
    if (Two) out1[i] = source_pixel(line1, columns[i]);
  }
}

// Fallback for processors without SSSE3 and for spans under four columns, which have no full
// group.
void gather_row(const std::uint8_t* line, std::uint32_t* target, const std::uint32_t* columns, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t p0 = source_pixel(line, columns[i]), p1 = source_pixel(line, columns[i + 1]);
    const std::uint32_t p2 = source_pixel(line, columns[i + 2]), p3 = source_pixel(line, columns[i + 3]);
    target[i] = p0;
    target[i + 1] = p1;
    target[i + 2] = p2;
    target[i + 3] = p3;
  }
  for (; i < n; ++i) target[i] = source_pixel(line, columns[i]);
}

// Output rows [j0, j1) and columns [i0, i1) of the picture area `r`, each
// output pixel the frame's pixel at or before its exact position.
void compose_rows(const DisplayFrame& frame, const FrameRect& r, std::size_t W, std::uint32_t* out, int j0, int j1,
                  int i0, int i1) {
  const int n = i1 - i0;
  if (n <= 0) return;
  // Entry 0 belongs to output column i0, but the source index is computed from the picture's left
  // edge, so a partial redraw samples the same pixels as a full one.
  std::vector<std::uint32_t> column(static_cast<std::size_t>(n));
  // Pixel indices of each output column's source pixel in its row.
  for (int i = 0; i < n; ++i) column[i] = std::uint32_t(std::uint64_t(i + i0) * frame.width / std::uint64_t(r.width));
  const std::uint32_t* columns = column.data();
  const bool shuffle = has_ssse3() && n >= 4;
  const std::vector<ShuffleGroup> groups = shuffle ? shuffle_groups(columns, n, frame.width) : std::vector<ShuffleGroup>();
  const std::uint8_t* source = frame.pixels.data();
  const std::size_t row_bytes = std::size_t(frame.width) * 4;
  auto source_row = [&](int j) { return std::uint64_t(j) * frame.height / std::uint64_t(r.height); };
  auto target_row = [&](int j) { return out + std::size_t(r.y + j) * W + std::size_t(r.x + i0); };
  // No source row has this value, so the first row is read from the frame and never copied from
  // the row above j0, which may be stale or outside the picture.
  std::uint64_t previous_row = ~std::uint64_t(0);
  for (int j = j0; j < j1;) {
    std::uint32_t* target = target_row(j);
    const std::uint64_t row = source_row(j);
    if (row == previous_row) {
      // An enlarged picture repeats the row above.
      std::memcpy(target, target - W, std::size_t(n) * 4);
      ++j;
      continue;
    }
    const std::uint8_t* line = source + row * row_bytes;
    if (!shuffle) {
      gather_row(line, target, columns, n);
      previous_row = row;
      ++j;
      continue;
    }
    // On the last row next equals row, which forces the single-row path and keeps the pair from
    // writing past j1. Three source rows shown on four output rows map to 0, 0, 1, 2: one single
    // row, one copy, then a pair.
    const std::uint64_t next = j + 1 < j1 ? source_row(j + 1) : row;
    if (next != row) {
      shuffle_rows<true>(line, source + next * row_bytes, target, target_row(j + 1), groups.data(), groups.size(),
                         columns, n);
      // The copy branch reads the output row directly above, which after a pair is the second one.
      previous_row = next;
      j += 2;
    } else {
      shuffle_rows<false>(line, nullptr, target, nullptr, groups.data(), groups.size(), columns, n);
      previous_row = row;
      ++j;
    }
  }
}

// compose_rows does no bounds checks of its own; this test, with rows packed at four bytes a
// pixel, is what keeps its reads inside the buffer.
bool whole_picture(const DisplayFrame& frame) {
  return frame.width != 0 && frame.height != 0 &&
         frame.pixels.size() >= std::uint64_t(frame.width) * frame.height * 4;
}

// The first output index (of `count`) whose source index i * size / count
// is at least `at`.
int first_showing(std::uint64_t at, std::uint32_t size, int count) {
  // Rounds at * count / size up. With size 10 and count 4 the outputs show sources 0, 2, 5, 7; at
  // 3 gives (12 + 9) / 10 = 2, the output showing 5. The cap handles positions beyond the frame.
  return int(std::min<std::uint64_t>((at * std::uint64_t(count) + size - 1) / size, std::uint64_t(count)));
}

}  // namespace

FrameRect compose_frame(const DisplayFrame& frame, int w, int h, std::vector<std::uint32_t>& out) {
  if (w <= 0 || h <= 0) {
    out.clear();
    return {};
  }
  const std::size_t W = std::size_t(w);
  // Resizing keeps old pixels, so every pixel must be written below, as background or picture.
  out.resize(W * std::size_t(h));
  if (!whole_picture(frame)) {
    std::fill(out.begin(), out.end(), kViewerBackground);
    return {};
  }
  const FrameRect r = fit_frame(frame.width, frame.height, w, h);
  // Only the bars get the background: the picture covers the rest.
  std::fill(out.begin(), out.begin() + std::ptrdiff_t(std::size_t(r.y) * W), kViewerBackground);
  std::fill(out.begin() + std::ptrdiff_t(std::size_t(r.y + r.height) * W), out.end(), kViewerBackground);
  for (int j = 0; j < r.height; ++j) {
    std::uint32_t* line_out = out.data() + std::size_t(r.y + j) * W;
    std::fill(line_out, line_out + r.x, kViewerBackground);
    std::fill(line_out + r.x + r.width, line_out + W, kViewerBackground);
  }
  compose_rows(frame, r, W, out.data(), 0, r.height, 0, r.width);
  return r;
}

// Needs `out` as compose_frame left it for the same output and frame size, since the bars are not
// repainted. Returns the redrawn area in output coordinates, or a default rectangle with `out`
// untouched when nothing was drawn.
FrameRect compose_damage(const DisplayFrame& frame, int w, int h, const DamageRect& damage,
                         std::vector<std::uint32_t>& out) {
  if (w <= 0 || h <= 0 || !whole_picture(frame) || out.size() != std::size_t(w) * std::size_t(h) || damage.empty()) {
    return {};
  }
  const FrameRect r = fit_frame(frame.width, frame.height, w, h);
  const std::uint32_t right = std::min(damage.right, frame.width), bottom = std::min(damage.bottom, frame.height);
  // Right and bottom are exclusive, so the same function gives both ends of the half-open range.
  const int i0 = first_showing(damage.left, frame.width, r.width), i1 = first_showing(right, frame.width, r.width);
  const int j0 = first_showing(damage.top, frame.height, r.height), j1 = first_showing(bottom, frame.height, r.height);
  // A shrunken picture can skip the damaged pixels altogether: with 10 columns shown as 4, damage
  // to columns 3 and 4 gives i0 = i1 = 2.
  if (i0 >= i1 || j0 >= j1) return {};
  compose_rows(frame, r, std::size_t(w), out.data(), j0, j1, i0, i1);
  return FrameRect{r.x + i0, r.y + j0, i1 - i0, j1 - j0};
}

}  // namespace orvik
