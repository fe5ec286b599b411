#include "frontend/ui/viewer/viewer_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvik {
namespace {

// A frame whose pixel (x, y) holds x in the low 16 bits and y above.
DisplayFrame numbered(uint32_t width, uint32_t height) {
  DisplayFrame f;
  f.width = width;
  f.height = height;
  f.frame_counter = 1;
  f.pixels.resize(std::size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t v = (y << 12) | x;
      std::memcpy(&f.pixels[(std::size_t(y) * width + x) * 4], &v, 4);
    }
  }
  return f;
}

TEST(ViewerFrame, FitsByTheSmallerScaleAndCentres) {
  struct Case {
    uint32_t fw, fh;
    int w, h;
    FrameRect want;
  } cases[] = {
      {640, 480, 800, 800, {0, 100, 800, 600}},     // bars above and below
      {1024, 768, 1024, 768, {0, 0, 1024, 768}},    // one to one
      {640, 480, 1101, 480, {230, 0, 640, 480}},    // the odd pixel goes to the right bar
      {1920, 1080, 1100, 700, {0, 41, 1100, 618}},  // scaled down
      {4000, 1, 10, 10, {0, 4, 10, 1}},             // a height under one pixel is raised to 1
      {0, 480, 800, 800, {0, 0, 0, 0}},             // no frame
      {640, 480, 0, 800, {0, 0, 0, 0}},             // no output
  };
  for (const Case& c : cases) {
    const FrameRect r = fit_frame(c.fw, c.fh, c.w, c.h);
    EXPECT_EQ(r.x, c.want.x) << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.y, c.want.y) << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.width, c.want.width) << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h;
    EXPECT_EQ(r.height, c.want.height) << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h;
  }
}

TEST(ViewerFrame, SamplesThePixelAtOrBeforeTheExactPosition) {
  const DisplayFrame f = numbered(640, 480);
  std::vector<uint32_t> out;
  const FrameRect r = compose_frame(f, 800, 800, out);
  ASSERT_EQ(out.size(), 800u * 800u);
  EXPECT_EQ(r.y, 100);
  // Bars above and below; output row 100 + j shows frame row j * 480 / 600.
  EXPECT_EQ(out[0], kViewerBackground);
  EXPECT_EQ(out[99 * 800 + 400], kViewerBackground);
  EXPECT_EQ(out[700 * 800 + 400], kViewerBackground);
  for (int j : {0, 1, 4, 5, 599}) {
    for (int i : {0, 1, 4, 5, 799}) {
      const uint32_t want = (uint32_t(j * 480 / 600) << 12) | uint32_t(i * 640 / 800);
      EXPECT_EQ(out[(100 + j) * 800 + i], want) << i << "," << j;
    }
  }
}

TEST(ViewerFrame, CopiesOneToOneAndShowsBackgroundWithoutAFrame) {
  const DisplayFrame f = numbered(64, 48);
  std::vector<uint32_t> out;
  compose_frame(f, 64, 48, out);
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(out[y * 64 + x], (y << 12) | x);
  }
  DisplayFrame none;
  EXPECT_EQ(compose_frame(none, 20, 10, out).width, 0);
  EXPECT_EQ(out, std::vector<uint32_t>(200, kViewerBackground));
  // Pixels shorter than the size say: nothing of them is read.
  DisplayFrame cut = numbered(64, 48);
  cut.pixels.resize(cut.pixels.size() - 1);
  EXPECT_EQ(compose_frame(cut, 64, 48, out).width, 0);
  EXPECT_EQ(out, std::vector<uint32_t>(64 * 48, kViewerBackground));
}

// Every output pixel against the rule itself, for enlarged, reduced and odd
// sizes, with one canvas reused from call to call as the viewer keeps it.
TEST(ViewerFrame, EveryPixelFollowsTheRuleWithACanvasReused) {
  struct Size {
    uint32_t fw, fh;
    int w, h;
  } sizes[] = {{720, 400, 1120, 780}, {1920, 1080, 1100, 700}, {640, 480, 641, 479}, {3, 5, 17, 4},
               {720, 400, 720, 400},  {1, 1, 9, 9},            {800, 600, 1100, 700},
               {1000, 300, 310, 93},  {1024, 768, 1021, 766}};  // reduced past half; one pixel short
  std::vector<uint32_t> canvas(5, 0xDEADBEEF);
  for (const Size& z : sizes) {
    const DisplayFrame f = numbered(z.fw, z.fh);
    const FrameRect r = compose_frame(f, z.w, z.h, canvas);
    ASSERT_EQ(canvas.size(), std::size_t(z.w) * z.h);
    for (int y = 0; y < z.h; ++y) {
      for (int x = 0; x < z.w; ++x) {
        uint32_t expected = kViewerBackground;
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
          const uint64_t sx = uint64_t(x - r.x) * z.fw / uint64_t(r.width);
          const uint64_t sy = uint64_t(y - r.y) * z.fh / uint64_t(r.height);
          expected = ((uint32_t(sy) << 12) | uint32_t(sx)) & 0x00FFFFFF;
        }
        ASSERT_EQ(canvas[std::size_t(y) * z.w + x], expected) << z.fw << "x" << z.fh << " in " << z.w << "x" << z.h
                                                              << " at " << x << "," << y;
      }
    }
  }
}

// A canvas composed for one frame and then given only the damage of the
// next equals the next frame composed whole; the area returned covers
// every pixel that changed.
TEST(ViewerFrame, DamageRecomposesWhatChanged) {
  struct Case {
    uint32_t fw, fh;
    int w, h;
    DamageRect damage;
  } cases[] = {
      {720, 400, 1120, 700, {0, 0, 1, 1}},        // enlarged, the first pixel
      {720, 400, 1120, 700, {719, 399, 720, 400}},  // enlarged, the last pixel
      {720, 400, 1120, 700, {100, 16, 108, 32}},   // a text cell
      {1920, 1080, 1100, 700, {1919, 0, 1920, 1080}},  // reduced, the last column
      {1920, 1080, 1100, 700, {1, 1, 2, 2}},       // reduced: a pixel no output shows
      {640, 480, 640, 480, {10, 20, 300, 470}},    // one to one
      {3, 5, 17, 4, {0, 0, 3, 5}},                 // everything
  };
  for (const Case& c : cases) {
    DisplayFrame before = numbered(c.fw, c.fh);
    DisplayFrame after = before;
    for (uint32_t y = c.damage.top; y < c.damage.bottom; ++y) {
      for (uint32_t x = c.damage.left; x < c.damage.right; ++x) after.pixels[(std::size_t(y) * c.fw + x) * 4 + 2] ^= 0x80;
    }
    std::vector<uint32_t> canvas, whole;
    compose_frame(before, c.w, c.h, canvas);
    const std::vector<uint32_t> old = canvas;
    const FrameRect area = compose_damage(after, c.w, c.h, c.damage, canvas);
    compose_frame(after, c.w, c.h, whole);
    ASSERT_EQ(canvas, whole) << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        if (old[std::size_t(y) * c.w + x] == whole[std::size_t(y) * c.w + x]) continue;
        ASSERT_TRUE(x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height)
            << c.fw << "x" << c.fh << " in " << c.w << "x" << c.h << " at " << x << "," << y;
      }
    }
    // Only what shows damaged pixels is rewritten: one column or row of
    // output per source pixel at most, plus the enlargement.
    if (c.damage.right - c.damage.left == 1 && c.fw > uint32_t(c.w)) {
      EXPECT_LE(area.width, 1);
    }
  }
  // Nothing to do: no damage, a canvas of another size, no frame.
  const DisplayFrame f = numbered(64, 48);
  std::vector<uint32_t> canvas;
  compose_frame(f, 100, 100, canvas);
  EXPECT_EQ(compose_damage(f, 100, 100, DamageRect{64, 48, 0, 0}, canvas).width, 0);
  EXPECT_EQ(compose_damage(f, 101, 100, DamageRect{0, 0, 1, 1}, canvas).width, 0);
  EXPECT_EQ(compose_damage(DisplayFrame{}, 100, 100, DamageRect{0, 0, 1, 1}, canvas).width, 0);
}

}  // namespace
}  // namespace orvik
