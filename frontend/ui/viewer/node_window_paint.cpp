// The remote viewer canvas's painting through cairo.
#include "frontend/ui/viewer/node_window_paint.h"

#include <cairo.h>

#include "frontend/ui/viewer/node_window_input.h"

namespace orvik {

bool paint_node_frame(cairo_t* cr, int width, int height, const DisplayFrame* f) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  if (f == nullptr || f->width == 0 || f->height == 0 ||
      f->pixels.size() < std::size_t(f->width) * f->height * 4) {
    cairo_paint(cr);
    return false;
  }
  const NodeFrameRect r = node_frame_rect(width, height, f->width, f->height);
  // Black only around the frame rectangle: the frame covers the rest.
  cairo_rectangle(cr, 0, 0, width, r.top);
  cairo_rectangle(cr, 0, r.bottom, width, height - r.bottom);
  cairo_rectangle(cr, 0, r.top, r.left, r.bottom - r.top);
  cairo_rectangle(cr, r.right, r.top, width - r.right, r.bottom - r.top);
  cairo_fill(cr);
  // Blue, green, red, unused per pixel: cairo's RGB24 on this byte order.
  cairo_surface_t* image = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(f->pixels.data()), CAIRO_FORMAT_RGB24, int(f->width), int(f->height),
      int(f->width) * 4);
  const bool painted = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS;
  if (painted) {
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr);
    cairo_translate(cr, r.left, r.top);
    cairo_scale(cr, double(r.right - r.left) / f->width, double(r.bottom - r.top) / f->height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // A straight copy: the frame's pixels replace the canvas's.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(image);
  return painted;
}

}  // namespace orvik
