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

// Eight columns of two rows: every sum fits 16-bit lanes (luma below 65536
// unsigned, chroma within -28432..28688 signed), so eight pixels share each
// multiply.
struct Sse2Constants {
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  const __m128i luma_r = _mm_set1_epi16(66), luma_g = _mm_set1_epi16(129), luma_b = _mm_set1_epi16(25);
  const __m128i round = _mm_set1_epi16(128), sixteen = _mm_set1_epi16(16);
  const __m128i low_word = _mm_set1_epi32(0xFFFF);
  // Chroma lanes alternate U and V.
  const __m128i chroma_r = _mm_setr_epi16(-38, 112, -38, 112, -38, 112, -38, 112);
  const __m128i chroma_g = _mm_setr_epi16(-74, -94, -74, -94, -74, -94, -74, -94);
  const __m128i chroma_b = _mm_setr_epi16(112, -18, 112, -18, 112, -18, 112, -18);
};

// Blue, green and red of eight pixels as 16-bit lanes.
inline void channels(const Sse2Constants& k, const uint8_t* pixels, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
  b = _mm_packs_epi32(_mm_and_si128(lo, k.low_byte), _mm_and_si128(hi, k.low_byte));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), k.low_byte), _mm_and_si128(_mm_srli_epi32(hi, 8), k.low_byte));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), k.low_byte),
                      _mm_and_si128(_mm_srli_epi32(hi, 16), k.low_byte));
}

inline __m128i luma8(const Sse2Constants& k, __m128i b, __m128i g, __m128i r) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, k.luma_r), _mm_mullo_epi16(g, k.luma_g)),
                                    _mm_add_epi16(_mm_mullo_epi16(b, k.luma_b), k.round));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), k.sixteen);
}

// The averages of the four 2x2 blocks, each repeated in both 16-bit halves
// of its 32-bit lane (for the U and the V lane).
inline __m128i block_average(const Sse2Constants& k, __m128i row0, __m128i row1) {
  const __m128i columns = _mm_add_epi16(row0, row1);
  const __m128i pairs = _mm_and_si128(_mm_add_epi16(columns, _mm_srli_epi32(columns, 16)), k.low_word);
  const __m128i average = _mm_srli_epi32(pairs, 2);
  return _mm_or_si128(average, _mm_slli_epi32(average, 16));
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
      __m128i b0, g0, r0, b1, g1, r1;
      channels(k, row0 + c * 4, b0, g0, r0);
      channels(k, row1 + c * 4, b1, g1, r1);
      const __m128i y_bytes = _mm_packus_epi16(luma8(k, b0, g0, r0), luma8(k, b1, g1, r1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(luma0 + c), y_bytes);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(luma1 + c), _mm_srli_si128(y_bytes, 8));
      const __m128i bm = block_average(k, b0, b1), gm = block_average(k, g0, g1), rm = block_average(k, r0, r1);
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rm, k.chroma_r), _mm_mullo_epi16(gm, k.chroma_g)),
                                        _mm_add_epi16(_mm_mullo_epi16(bm, k.chroma_b), k.round));
      const __m128i uv = _mm_add_epi16(_mm_srai_epi16(sum, 8), k.round);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + c), _mm_packus_epi16(uv, uv));
    }
    // A last group of four columns goes through the same arithmetic with
    // the other half of the lanes left at zero.
    if (whole != width) {
      alignas(16) uint8_t tail0[32] = {}, tail1[32] = {};
      std::memcpy(tail0, row0 + whole * 4, 16);
      std::memcpy(tail1, row1 + whole * 4, 16);
      __m128i b0, g0, r0, b1, g1, r1;
      channels(k, tail0, b0, g0, r0);
      channels(k, tail1, b1, g1, r1);
      const __m128i y_bytes = _mm_packus_epi16(luma8(k, b0, g0, r0), luma8(k, b1, g1, r1));
      const uint32_t top4 = static_cast<uint32_t>(_mm_cvtsi128_si32(y_bytes));
      const uint32_t bottom4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(y_bytes, 8)));
      std::memcpy(luma0 + whole, &top4, 4);
      std::memcpy(luma1 + whole, &bottom4, 4);
      const __m128i bm = block_average(k, b0, b1), gm = block_average(k, g0, g1), rm = block_average(k, r0, r1);
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rm, k.chroma_r), _mm_mullo_epi16(gm, k.chroma_g)),
                                        _mm_add_epi16(_mm_mullo_epi16(bm, k.chroma_b), k.round));
      const __m128i uv = _mm_add_epi16(_mm_srai_epi16(sum, 8), k.round);
      const uint32_t uv4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(uv, uv)));
      std::memcpy(chroma + whole, &uv4, 4);
    }
  }
}

}  // namespace orvik
