#include <gtest/gtest.h>
#include <cairo.h>

#include <cstdint>
#include <cstring>

#include "frontend/ui/native/icons.h"

namespace orvik {
namespace {

struct Canvas {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cairo_t* cr = cairo_create(surface);
  Canvas() {
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_paint(cr);
  }
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  std::uint32_t at(int x, int y) {
    cairo_surface_flush(surface);
    auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
  }
};

constexpr std::uint32_t kMagenta = 0xFFFF00FF;

// Painted at 80 x 80 the picture is the blend pixel for pixel, whether the
// pixels are written straight into an image (no clip) or through cairo (a
// clip of two rectangles), and nothing outside the rectangle changes.
TEST(PaintIcon, At80ItIsTheBlendPixelForPixel) {
  std::uint32_t expected[6400];
  const Colour fg = rgb(0x17, 0x28, 0x3D), bg = rgb(0xE2, 0xEF, 0xFF);
  ASSERT_TRUE(blend_icon(ui::Icon::globe, fg, bg, expected));
  for (bool clipped : {false, true}) {
    Canvas canvas;
    if (clipped) {
      cairo_rectangle(canvas.cr, 0, 0, 100, 50);
      cairo_rectangle(canvas.cr, 0, 50, 100, 50);
      cairo_clip(canvas.cr);
    }
    paint_icon(canvas.cr, {10, 5, 90, 85}, ui::Icon::globe, fg, bg);
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 80; ++x) ASSERT_EQ(canvas.at(10 + x, 5 + y), expected[y * 80 + x]) << x << "," << y;
    }
    EXPECT_EQ(canvas.at(9, 5), kMagenta);
    EXPECT_EQ(canvas.at(90, 84), kMagenta);
    EXPECT_EQ(canvas.at(10, 4), kMagenta);
    EXPECT_EQ(canvas.at(10, 85), kMagenta);
  }
}

TEST(PaintIcon, SmallSizesStayInsideAndUnknownIconsPaintNothing) {
  Canvas canvas;
  paint_icon(canvas.cr, {20, 20, 40, 40}, ui::Icon::check, rgb(0, 0, 0), rgb(255, 255, 255));
  EXPECT_EQ(canvas.at(19, 19), kMagenta);
  EXPECT_EQ(canvas.at(40, 40), kMagenta);
  EXPECT_EQ(canvas.at(20, 20), 0xFFFFFFFFu);  // the corner is background
  paint_icon(canvas.cr, {0, 0, 80, 80}, ui::Icon::none, 0, 0);
  paint_icon(canvas.cr, {0, 0, 80, 80}, static_cast<ui::Icon>(34), 0, 0);
  EXPECT_EQ(canvas.at(0, 0), kMagenta);
  EXPECT_EQ(canvas.at(79, 79), kMagenta);
}

}  // namespace
}  // namespace orvik
