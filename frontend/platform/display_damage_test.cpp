/*
 * Checks the rectangle search against fixed cases and against a plain scan that shares no code
 * with it. Frames start as equal copies of one fill value, single channels are then changed, and
 * all four edges are compared, since an empty result has exact values too.
 */
#include "frontend/platform/display_damage.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using orvik::DamageRect;
using orvik::display_damage;

std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint8_t fill = 0x40) {
  return std::vector<uint8_t>(size_t(w) * h * 4, fill);
}

void set_pixel(std::vector<uint8_t>& f, uint32_t w, uint32_t x, uint32_t y, uint8_t channel, uint8_t v) {
  f[(size_t(y) * w + x) * 4 + channel] = v;
}

// Pixel by pixel, the obvious way.
DamageRect reference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w, uint32_t h) {
  // The same inverted start as in the tested function, so empty results also compare equal.
  DamageRect r{w, h, 0, 0};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * 4;
      if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) {
        r.left = std::min(r.left, x);
        r.right = std::max(r.right, x + 1);
        r.top = std::min(r.top, y);
        r.bottom = y + 1;
      }
    }
  }
  return r;
}

void expect_rect(const DamageRect& r, uint32_t l, uint32_t t, uint32_t rt, uint32_t b) {
  EXPECT_EQ(r.left, l);
  EXPECT_EQ(r.top, t);
  EXPECT_EQ(r.right, rt);
  EXPECT_EQ(r.bottom, b);
}

TEST(DisplayDamage, SameFramesAndFourthByteChangesAreEmptyAndCarryTheSize) {
  auto a = frame(37, 11);
  auto b = a;
  expect_rect(display_damage(a.data(), b.data(), 37, 11), 37, 11, 0, 0);
  // Channel 3 is the fourth byte; a whole row of such changes makes the rows differ but must not
  // count as damage.
  for (uint32_t x = 0; x < 37; ++x) set_pixel(b, 37, x, 5, 3, 0xEE);
  DamageRect r = display_damage(a.data(), b.data(), 37, 11);
  expect_rect(r, 37, 11, 0, 0);
  EXPECT_TRUE(r.empty());
}

TEST(DisplayDamage, OnePixelAndZeroSizes) {
  auto a = frame(16, 16);
  auto b = a;
  set_pixel(b, 16, 5, 7, 1, 0x41);
  // Pixel (5, 7) gives right 6 and bottom 8, as both are exclusive.
  expect_rect(display_damage(a.data(), b.data(), 16, 16), 5, 7, 6, 8);
  expect_rect(display_damage(a.data(), b.data(), 16, 0), 16, 0, 0, 0);
  expect_rect(display_damage(a.data(), b.data(), 0, 16), 0, 16, 0, 0);
}

TEST(DisplayDamage, RandomChangesMatchAPixelByPixelScan) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    // Widths from 1 to 70 include rows shorter than one block of four pixels and rows that end in
    // a partial block.
    const uint32_t w = 1 + rng() % 70, h = 1 + rng() % 9;
    auto a = frame(w, h);
    auto b = a;
    const int changes = rng() % 5;
    // A change may hit the fourth byte or write the old value again, so some rounds with changes
    // still expect an empty rectangle.
    for (int i = 0; i < changes; ++i) set_pixel(b, w, rng() % w, rng() % h, rng() % 4, uint8_t(rng()));
    const DamageRect got = display_damage(a.data(), b.data(), w, h);
    const DamageRect want = reference(a, b, w, h);
    ASSERT_EQ(got.left, want.left) << w << "x" << h << " round " << round;
    ASSERT_EQ(got.top, want.top);
    ASSERT_EQ(got.right, want.right);
    ASSERT_EQ(got.bottom, want.bottom);
  }
}

}  // namespace
