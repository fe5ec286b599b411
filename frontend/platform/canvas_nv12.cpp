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

std::vector<uint8_t> canvas_nv12_unscaled_sse2(const DisplayFrame& frame, uint32_t width, uint32_t height) {
  if (frame.width != width || frame.height != height || width % 4 != 0 || height % 2 != 0 || width == 0 ||
      height == 0 || !whole_picture(frame)) {
    return canvas_nv12(frame, width, height);
  }
  const uint64_t luma_bytes = static_cast<uint64_t>(width) * height;
  std::vector<uint8_t> out(luma_bytes * 3 / 2);
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const __m128i second_word_byte = _mm_set1_epi32(0xFF0000);
  const __m128i one_in_high_word = _mm_set1_epi32(0x10000);
  // Luma: 66 R + 129 G in one multiply-add of the word pair (R, G), 25 B +
  // 128 in one of (B, 1).
  const __m128i luma_rg = _mm_setr_epi16(66, 129, 66, 129, 66, 129, 66, 129);
  const __m128i luma_b = _mm_setr_epi16(25, 128, 25, 128, 25, 128, 25, 128);
  const __m128i sixteen = _mm_set1_epi32(16);
  // Chroma lanes hold U0, V0, U1, V1: each lane gets its own coefficients.
  const __m128i chroma_rg = _mm_setr_epi16(-38, -74, 112, -94, -38, -74, 112, -94);
  const __m128i chroma_b = _mm_setr_epi16(112, 128, -18, 128, 112, 128, -18, 128);
  const __m128i offset = _mm_set1_epi32(128);
  const uint8_t* pixels = frame.pixels.data();
  const uint64_t stride = static_cast<uint64_t>(width) * 4;
  for (uint32_t y = 0; y < height; y += 2) {
    const uint8_t* row0 = pixels + y * stride;
    const uint8_t* row1 = row0 + stride;
    uint8_t* luma0 = out.data() + static_cast<uint64_t>(y) * width;
    uint8_t* luma1 = luma0 + width;
    uint8_t* chroma = out.data() + luma_bytes + static_cast<uint64_t>(y / 2) * width;
    for (uint32_t c = 0; c < width; c += 4) {
      const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + c * 4));
      const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + c * 4));
      const __m128i b0 = _mm_and_si128(p0, low_byte), b1 = _mm_and_si128(p1, low_byte);
      const __m128i g0 = _mm_and_si128(_mm_srli_epi32(p0, 8), low_byte);
      const __m128i g1 = _mm_and_si128(_mm_srli_epi32(p1, 8), low_byte);
      const __m128i r0 = _mm_and_si128(_mm_srli_epi32(p0, 16), low_byte);
      const __m128i r1 = _mm_and_si128(_mm_srli_epi32(p1, 16), low_byte);
      auto luma4 = [&](__m128i p, __m128i r, __m128i b) {
        const __m128i rg = _mm_or_si128(r, _mm_and_si128(_mm_slli_epi32(p, 8), second_word_byte));
        const __m128i b1w = _mm_or_si128(b, one_in_high_word);
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(rg, luma_rg), _mm_madd_epi16(b1w, luma_b));
        return _mm_add_epi32(_mm_srai_epi32(sum, 8), sixteen);
      };
      const __m128i y_words = _mm_packs_epi32(luma4(p0, r0, b0), luma4(p1, r1, b1));
      const __m128i y_bytes = _mm_packus_epi16(y_words, y_words);
      const uint32_t top4 = static_cast<uint32_t>(_mm_cvtsi128_si32(y_bytes));
      const uint32_t bottom4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(y_bytes, 4)));
      std::memcpy(luma0 + c, &top4, 4);
      std::memcpy(luma1 + c, &bottom4, 4);
      // Column pairs: lanes (0 + 1) and (2 + 3) of the two rows' sums.
      auto average = [](__m128i a, __m128i b) {
        const __m128i s = _mm_add_epi32(a, b);
        const __m128i pairs = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_srli_epi32(pairs, 2);
      };
      const __m128i rm = average(r0, r1), gm = average(g0, g1), bm = average(b0, b1);
      const __m128i rg = _mm_or_si128(rm, _mm_slli_epi32(gm, 16));
      const __m128i b1w = _mm_or_si128(bm, one_in_high_word);
      const __m128i sum = _mm_add_epi32(_mm_madd_epi16(rg, chroma_rg), _mm_madd_epi16(b1w, chroma_b));
      const __m128i uv = _mm_add_epi32(_mm_srai_epi32(sum, 8), offset);
      const __m128i uv_words = _mm_packs_epi32(uv, uv);
      const uint32_t uv4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(uv_words, uv_words)));
      std::memcpy(chroma + c, &uv4, 4);
    }
  }
  return out;
}

}  // namespace orvik
