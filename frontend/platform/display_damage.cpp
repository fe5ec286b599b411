/*
 * Finds the changed rectangle by narrowing each differing row from the left and then from the
 * right, four pixels at a time with SSE2 and singly at the edges. The result starts inverted, so
 * the minimum and maximum work from the first changed row on, and unchanged frames return it as it
 * is.
 */
#include "frontend/platform/display_damage.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace orvik {
namespace {

// Four pixels, the fourth byte of each masked out.
inline bool block_equal(const uint8_t* a, const uint8_t* b) {
  const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
  __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), mask);
  __m128i y = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), mask);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
}

inline bool pixel_equal(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

}  // namespace

DamageRect display_damage(const uint8_t* now, const uint8_t* before, uint32_t width, uint32_t height) {
  DamageRect r{width, height, 0, 0};
  const size_t stride = size_t(width) * 4;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* a = now + row * stride;
    const uint8_t* b = before + row * stride;
    // Most rows of a still screen are the same to the byte.
    if (std::memcmp(a, b, stride) == 0) continue;
    uint32_t x = 0;
    while (x + 4 <= width && block_equal(a + size_t(x) * 4, b + size_t(x) * 4)) x += 4;
    while (x < width && pixel_equal(a + size_t(x) * 4, b + size_t(x) * 4)) ++x;
    // Only fourth bytes differ in this row, so it adds nothing.
    if (x == width) continue;
    const uint32_t first = x;
    // Exclusive end, never below first + 1. With width 10 and only pixel 5 changed, first is 5,
    // the block 6 to 9 is skipped and n stays 6.
    uint32_t n = width;
    while (n >= first + 4 && block_equal(a + size_t(n - 4) * 4, b + size_t(n - 4) * 4)) n -= 4;
    while (n - 1 > first && pixel_equal(a + size_t(n - 1) * 4, b + size_t(n - 1) * 4)) --n;
    r.left = std::min(r.left, first);
    r.right = std::max(r.right, n);
    r.top = std::min(r.top, row);
    r.bottom = row + 1;
  }
  return r;
}

}  // namespace orvik
