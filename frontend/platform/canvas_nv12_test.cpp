#include "frontend/platform/canvas_nv12.h"

#include <gtest/gtest.h>

#include <random>

#include "frontend/platform/frame_channel.h"

namespace {

using orvik::DisplayFrame;

DisplayFrame solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t x = 0) {
  DisplayFrame f;
  f.width = width;
  f.height = height;
  f.pixels.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = b;
    f.pixels[i + 1] = g;
    f.pixels[i + 2] = r;
    f.pixels[i + 3] = x;
  }
  return f;
}

DisplayFrame noise(uint32_t width, uint32_t height, std::mt19937& rng) {
  DisplayFrame f;
  f.width = width;
  f.height = height;
  f.pixels.resize(size_t(width) * height * 4);
  for (auto& byte : f.pixels) byte = uint8_t(rng());
  return f;
}

struct Colour {
  uint8_t r, g, b;
  int y, u, v;
};

TEST(CanvasNv12, PrimaryColoursGiveTheirLimitedRangeValuesOnBothPaths) {
  const Colour colours[] = {{0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 82, 90, 240},
                            {0, 255, 0, 144, 54, 34},    {0, 0, 255, 41, 240, 110}};
  for (const Colour& c : colours) {
    for (uint8_t fourth : {uint8_t(0), uint8_t(0xFF)}) {
      const DisplayFrame frame = solid(64, 64, c.r, c.g, c.b, fourth);
      for (const auto& out : {orvik::canvas_nv12(frame, 64, 64), orvik::canvas_nv12_unscaled_sse2(frame, 64, 64)}) {
        ASSERT_EQ(out.size(), 64u * 64 * 3 / 2);
        EXPECT_EQ(out[0], c.y);
        EXPECT_EQ(out[64 * 64 - 1], c.y);
        EXPECT_EQ(out[64 * 64], c.u);
        EXPECT_EQ(out[64 * 64 + 1], c.v);
        EXPECT_EQ(out.back(), c.v);
      }
    }
  }
}

TEST(CanvasNv12, BlockAveragesRoundDown) {
  for (const auto& [values, average] : std::vector<std::pair<std::array<uint8_t, 4>, int>>{{{1, 1, 1, 2}, 1},
                                                                                           {{0, 0, 0, 3}, 0}}) {
    DisplayFrame frame = solid(4, 2, 0, 0, 0);
    // The left 2x2 block: pixels (0,0), (1,0), (0,1), (1,1).
    const size_t at[4] = {0, 4, 16, 20};
    for (int i = 0; i < 4; ++i) frame.pixels[at[i]] = values[i];
    const int u = ((112 * average + 128) >> 8) + 128, v = ((-18 * average + 128) >> 8) + 128;
    for (const auto& out : {orvik::canvas_nv12(frame, 4, 2), orvik::canvas_nv12_unscaled_sse2(frame, 4, 2)}) {
      EXPECT_EQ(out[8], u);
      EXPECT_EQ(out[9], v);
    }
  }
}

// The picture's place in the canvas: the scaled size and the offsets of the
// first lit luma byte.
struct Placement {
  uint32_t frame_w, frame_h, canvas_w, canvas_h;
  uint32_t u, v, left, top;
};

TEST(CanvasNv12, FitsWithoutEnlargingCentredOnEvenOffsets) {
  const Placement cases[] = {
      {1920, 1080, 1280, 720, 1280, 720, 0, 0},
      {1024, 768, 1280, 720, 960, 720, 160, 0},
      {640, 480, 1280, 720, 640, 480, 320, 120},
      {3, 100, 64, 200, 2, 100, 30, 50},
      {1, 1, 64, 64, 2, 2, 30, 30},
      {721, 401, 640, 480, 640, 354, 0, 62},
  };
  for (const Placement& c : cases) {
    const DisplayFrame frame = solid(c.frame_w, c.frame_h, 255, 255, 255);
    const auto out = orvik::canvas_nv12_unscaled_sse2(frame, c.canvas_w, c.canvas_h);
    ASSERT_EQ(out.size(), size_t(c.canvas_w) * c.canvas_h * 3 / 2);
    for (uint32_t y = 0; y < c.canvas_h; ++y) {
      for (uint32_t x = 0; x < c.canvas_w; ++x) {
        const bool inside = x >= c.left && x < c.left + c.u && y >= c.top && y < c.top + c.v;
        ASSERT_EQ(out[size_t(y) * c.canvas_w + x], inside ? 235 : 16)
            << c.frame_w << "x" << c.frame_h << " at " << x << "," << y;
      }
    }
    const size_t chroma = size_t(c.canvas_w) * c.canvas_h;
    for (size_t i = chroma; i < out.size(); ++i) ASSERT_EQ(out[i], 128);
  }
}

// The vector path against the scaling converter on random pictures of the
// sizes it takes and of sizes it hands over (odd heights, widths that are no
// multiple of 4, canvases of another size).
TEST(CanvasNv12, VectorPathEqualsTheScalingConverterOnRandomFrames) {
  std::mt19937 rng(1234);
  struct Size {
    uint32_t w, h, cw, ch;
  };
  std::vector<Size> sizes = {{1280, 720, 1280, 720}, {1282, 720, 1282, 720}, {1280, 721, 1280, 720},
                             {4, 2, 4, 2},           {640, 480, 1280, 720},  {1920, 1080, 1280, 720},
                             {66, 65, 64, 64}};
  for (int i = 0; i < 60; ++i) {
    const uint32_t w = 1 + uint32_t(rng() % 300), h = 1 + uint32_t(rng() % 200);
    sizes.push_back({w, h, w & ~1u ? w & ~1u : 2, h & ~1u ? h & ~1u : 2});
    sizes.push_back({w * 4, h * 2, w * 4, h * 2});
    sizes.push_back({w, h, 2 + 2 * uint32_t(rng() % 200), 2 + 2 * uint32_t(rng() % 150)});
  }
  // One canvas reused from size to size, as the recorder keeps it, holds
  // nothing of the picture before.
  std::vector<uint8_t> reused(7, 0xAB);
  for (const Size& s : sizes) {
    const DisplayFrame frame = noise(s.w, s.h, rng);
    const std::vector<uint8_t> expected = orvik::canvas_nv12(frame, s.cw, s.ch);
    ASSERT_EQ(orvik::canvas_nv12_unscaled_sse2(frame, s.cw, s.ch), expected)
        << s.w << "x" << s.h << " on " << s.cw << "x" << s.ch;
    orvik::canvas_nv12_unscaled_sse2(frame, s.cw, s.ch, reused);
    ASSERT_EQ(reused, expected) << "reused, " << s.w << "x" << s.h << " on " << s.cw << "x" << s.ch;
    orvik::canvas_nv12_unscaled_sse2(noise(s.w, s.h, rng), s.cw, s.ch, reused);
  }
}

TEST(CanvasNv12, AFrameWithoutItsPixelsGivesTheBlackCanvas) {
  DisplayFrame frame = solid(64, 64, 255, 255, 255);
  frame.pixels.resize(100);
  const auto black = orvik::canvas_nv12(DisplayFrame{}, 64, 64);
  EXPECT_EQ(orvik::canvas_nv12_unscaled_sse2(frame, 64, 64), black);
  EXPECT_EQ(orvik::canvas_nv12(frame, 1280, 720).size(), 1382400u);
  EXPECT_EQ(black[0], 16);
  EXPECT_EQ(black.back(), 128);
}

}  // namespace
