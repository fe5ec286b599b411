#include "frontend/platform/canvas_nv12.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "frontend/platform/frame_channel.h"

namespace orvik {

namespace {

inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }

inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

bool whole_picture(const DisplayFrame& frame) {
  return frame.width > 0 && frame.height > 0 &&
         frame.pixels.size() >= static_cast<uint64_t>(frame.width) * frame.height * 4;
}

std::vector<uint8_t> black_canvas(uint32_t width, uint32_t height) {
  const uint64_t luma_bytes = static_cast<uint64_t>(width) * height;
  std::vector<uint8_t> out(luma_bytes * 3 / 2, 128);
  std::memset(out.data(), 16, luma_bytes);
  return out;
}

}  // namespace

std::vector<uint8_t> canvas_nv12(const DisplayFrame& frame, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = black_canvas(width, height);
  if (out.empty() || width < 2 || height < 2 || !whole_picture(frame)) return out;
  const uint32_t w = frame.width, h = frame.height;
  const double scale = std::min({double(width) / w, 1.0, double(height) / h});
  const uint32_t u = std::max<uint32_t>(static_cast<uint32_t>(w * scale) & ~1u, 2);
  const uint32_t v = std::max<uint32_t>(static_cast<uint32_t>(h * scale) & ~1u, 2);
  std::vector<uint64_t> columns(u);
  for (uint32_t x = 0; x < u; ++x) {
    columns[x] = std::min<uint64_t>(static_cast<uint64_t>(double(x) * w / u), w - 1) * 4;
  }
  const uint32_t left = ((width - u) / 2) & ~1u;
  const uint32_t top = ((height - v) / 2) & ~1u;
  const uint8_t* pixels = frame.pixels.data();
  const uint64_t stride = static_cast<uint64_t>(w) * 4;
  uint8_t* luma_plane = out.data();
  uint8_t* chroma_plane = out.data() + static_cast<uint64_t>(width) * height;
  for (uint32_t y = 0; y < v; y += 2) {
    const uint8_t* rows[2] = {
        pixels + std::min<uint64_t>(static_cast<uint64_t>(double(y) * h / v), h - 1) * stride,
        pixels + std::min<uint64_t>(static_cast<uint64_t>(double(y + 1) * h / v), h - 1) * stride};
    uint8_t* luma_rows[2] = {luma_plane + static_cast<uint64_t>(top + y) * width + left,
                             luma_plane + static_cast<uint64_t>(top + y + 1) * width + left};
    uint8_t* chroma = chroma_plane + static_cast<uint64_t>((top + y) / 2) * width + left;
    for (uint32_t x = 0; x < u; x += 2) {
      int sum_r = 0, sum_g = 0, sum_b = 0;
      for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
          const uint8_t* p = rows[r] + columns[x + c];
          luma_rows[r][x + c] = static_cast<uint8_t>(luma(p[2], p[1], p[0]));
          sum_b += p[0];
          sum_g += p[1];
          sum_r += p[2];
        }
      }
      const int rm = sum_r / 4, gm = sum_g / 4, bm = sum_b / 4;
      chroma[x] = clamp_byte(((-38 * rm - 74 * gm + 112 * bm + 128) >> 8) + 128);
      chroma[x + 1] = clamp_byte(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
    }
  }
  return out;
}

namespace {

// A pixel's bytes blue, green, red, unused read as two 16-bit words give
// (blue, red) under a mask and (green, unused) shifted down, so that one
// multiply-add per word pair weighs two channels: four pixels a register,
// in 32-bit lanes. The rounding and the offsets of 16 (luma) and 128
// (chroma) are one bias added before the shift.
struct Sse2Constants {
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  const __m128i luma_br = _mm_setr_epi16(25, 66, 25, 66, 25, 66, 25, 66);
  const __m128i luma_gx = _mm_setr_epi16(129, 0, 129, 0, 129, 0, 129, 0);
  const __m128i luma_bias = _mm_set1_epi32(128 + (16 << 8));
  // Each 2x2 block's average sits in two lanes: U in the first, V in the second.
  const __m128i chroma_br = _mm_setr_epi16(112, -38, -18, 112, 112, -38, -18, 112);
  const __m128i chroma_gx = _mm_setr_epi16(-74, 0, -94, 0, -74, 0, -94, 0);
  const __m128i chroma_bias = _mm_set1_epi32(128 + (128 << 8));
};

// Luma of four pixels (32-bit lanes) from their (blue, red) and (green, unused) words.
inline __m128i luma4(const Sse2Constants& k, __m128i br, __m128i gx) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, k.luma_br), _mm_madd_epi16(gx, k.luma_gx));
  return _mm_srli_epi32(_mm_add_epi32(sum, k.luma_bias), 8);
}

// U, V, U, V (32-bit lanes) of the two 2x2 blocks of four columns of two
// rows, given the rows' word sums.
inline __m128i chroma2(const Sse2Constants& k, __m128i br, __m128i gx) {
  // Neighbouring pixels added: each block's sum in both of its lanes.
  br = _mm_add_epi16(br, _mm_shuffle_epi32(br, _MM_SHUFFLE(2, 3, 0, 1)));
  gx = _mm_add_epi16(gx, _mm_shuffle_epi32(gx, _MM_SHUFFLE(2, 3, 0, 1)));
  br = _mm_srli_epi16(br, 2);  // the averages, rounded down
  gx = _mm_srli_epi16(gx, 2);
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, k.chroma_br), _mm_madd_epi16(gx, k.chroma_gx));
  return _mm_srai_epi32(_mm_add_epi32(sum, k.chroma_bias), 8);
}

// Eight columns of two rows: 8 luma bytes of each row and 8 chroma bytes.
inline void convert8x2(const Sse2Constants& k, const uint8_t* row0, const uint8_t* row1, uint8_t* luma0,
                       uint8_t* luma1, uint8_t* chroma, int columns) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 16));
  const __m128i br_a0 = _mm_and_si128(a0, k.low_byte), gx_a0 = _mm_srli_epi16(a0, 8);
  const __m128i br_a1 = _mm_and_si128(a1, k.low_byte), gx_a1 = _mm_srli_epi16(a1, 8);
  const __m128i br_b0 = _mm_and_si128(b0, k.low_byte), gx_b0 = _mm_srli_epi16(b0, 8);
  const __m128i br_b1 = _mm_and_si128(b1, k.low_byte), gx_b1 = _mm_srli_epi16(b1, 8);
  const __m128i top = _mm_packs_epi32(luma4(k, br_a0, gx_a0), luma4(k, br_a1, gx_a1));
  const __m128i bottom = _mm_packs_epi32(luma4(k, br_b0, gx_b0), luma4(k, br_b1, gx_b1));
  const __m128i y_bytes = _mm_packus_epi16(top, bottom);
  const __m128i uv = _mm_packs_epi32(chroma2(k, _mm_add_epi16(br_a0, br_b0), _mm_add_epi16(gx_a0, gx_b0)),
                                     chroma2(k, _mm_add_epi16(br_a1, br_b1), _mm_add_epi16(gx_a1, gx_b1)));
  const __m128i uv_bytes = _mm_packus_epi16(uv, uv);
  if (columns == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma0), y_bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma1), _mm_srli_si128(y_bytes, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma), uv_bytes);
    return;
  }
  const uint32_t top4 = static_cast<uint32_t>(_mm_cvtsi128_si32(y_bytes));
  const uint32_t bottom4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(y_bytes, 8)));
  const uint32_t uv4 = static_cast<uint32_t>(_mm_cvtsi128_si32(uv_bytes));
  std::memcpy(luma0, &top4, 4);
  std::memcpy(luma1, &bottom4, 4);
  std::memcpy(chroma, &uv4, 4);
}

}  // namespace

std::vector<uint8_t> canvas_nv12_unscaled_sse2(const DisplayFrame& frame, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  canvas_nv12_unscaled_sse2(frame, width, height, out);
  return out;
}

void canvas_nv12_unscaled_sse2(const DisplayFrame& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  if (frame.width != width || frame.height != height || width % 4 != 0 || height % 2 != 0 || width == 0 ||
      height == 0 || !whole_picture(frame)) {
    out = canvas_nv12(frame, width, height);
    return;
  }
  const uint64_t luma_bytes = static_cast<uint64_t>(width) * height;
  // Every byte is written below: an unchanged size keeps the old storage.
  out.resize(luma_bytes * 3 / 2);
  const Sse2Constants k;
  const uint8_t* pixels = frame.pixels.data();
  const uint64_t stride = static_cast<uint64_t>(width) * 4;
  const uint32_t whole = width & ~7u;
  for (uint32_t y = 0; y < height; y += 2) {
    const uint8_t* row0 = pixels + y * stride;
    const uint8_t* row1 = row0 + stride;
    uint8_t* luma0 = out.data() + static_cast<uint64_t>(y) * width;
    uint8_t* luma1 = luma0 + width;
    uint8_t* chroma = out.data() + luma_bytes + static_cast<uint64_t>(y / 2) * width;
    for (uint32_t c = 0; c < whole; c += 8) {
      convert8x2(k, row0 + c * 4, row1 + c * 4, luma0 + c, luma1 + c, chroma + c, 8);
    }
    // A last group of four columns goes through the same arithmetic with
    // the other half of the lanes left at zero.
    if (whole != width) {
      alignas(16) uint8_t tail0[32] = {}, tail1[32] = {};
      std::memcpy(tail0, row0 + whole * 4, 16);
      std::memcpy(tail1, row1 + whole * 4, 16);
      convert8x2(k, tail0, tail1, luma0 + whole, luma1 + whole, chroma + whole, 4);
    }
  }
}

}  // namespace orvik
