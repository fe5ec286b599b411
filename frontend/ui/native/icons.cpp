// Painting the built-in icons.
#include "frontend/ui/native/icons.h"

#include <gtk/gtk.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvik::ui {

const unsigned char* icon_mask(Icon icon) {
  // Indexed by the value of Icon, so the order must match the enum. A new icon needs its entry
  // here and a higher bound in the check below.
  static const unsigned char* const masks[] = {
      nullptr,        icon_monitor, icon_plus,     icon_play,     icon_stop,      icon_power,    icon_settings,
      icon_search,    icon_folder,  icon_disk,     icon_cd,       icon_record,    icon_mouse,    icon_network,
      icon_more,      icon_chevron, icon_check,    icon_sun,      icon_moon,      icon_globe,    icon_arrow,
      icon_warning,   icon_refresh, icon_copy,     icon_eye,      icon_eye_off,   icon_languages, icon_eject,
      icon_close,     icon_cpu,     icon_memory,   icon_keyboard, icon_info,      icon_floppy};
  int i = static_cast<int>(icon);
  if (i <= 0 || i > 33) return nullptr;
  return masks[i];
}

}  // namespace orvik::ui

namespace orvik {

namespace {

#if defined(__SSE2__)
// (f * c + b * (255 - c) + 127) / 255 for eight 16-bit lanes; the division
// is exact for every value the sum can take (at most 65152).
inline __m128i blend_channel(__m128i c, __m128i ic, __m128i f, __m128i b) {
  // The two weights add up to 255, so the sum is at most 255 * 255 + 127 = 65152 and fits 16 bits.
  // The lanes must be read as unsigned, which is why the shifts below are logical.
  const __m128i v =
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(f, c), _mm_mullo_epi16(b, ic)), _mm_set1_epi16(127));
  // Divides by 255 as (v + 1 + (v >> 8)) >> 8. For v = 65152 that is (65152 + 1 + 254) >> 8 =
  // 65407 >> 8 = 255, the same as the integer division.
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, _mm_set1_epi16(1)), _mm_srli_epi16(v, 8)), 8);
}
#endif

}  // namespace

namespace {

// The blend of the 80 x 80 mask into rows of `stride` pixels.
void blend_rows(const unsigned char* mask, Colour fg, Colour bg, std::uint32_t* rows, std::size_t stride) {
  const unsigned fr = red(fg), fgn = green(fg), fb = blue(fg);
  const unsigned br = red(bg), bgn = green(bg), bb = blue(bg);
#if defined(__SSE2__)
  // Sixteen pixels at a time; runs of pure background or pure ink (most of
  // an icon) are stored without arithmetic.
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i vfr = _mm_set1_epi16(short(fr)), vfg = _mm_set1_epi16(short(fgn)), vfb = _mm_set1_epi16(short(fb));
  const __m128i vbr = _mm_set1_epi16(short(br)), vbg = _mm_set1_epi16(short(bgn)), vbb = _mm_set1_epi16(short(bb));
  const __m128i k255 = _mm_set1_epi16(255), alpha = _mm_set1_epi16(static_cast<short>(0xFF00));
  // For coverage 0 the formula gives exactly the background and for 255 exactly the ink, so the
  // stored shortcuts match what the arithmetic would give.
  const __m128i background = _mm_set1_epi32(static_cast<int>(0xFF000000u | br << 16 | bgn << 8 | bb));
  const __m128i ink = _mm_set1_epi32(static_cast<int>(0xFF000000u | fr << 16 | fgn << 8 | fb));
  // A row of 80 is five groups of 16, so no group crosses into the next row; i = 96 is row 1,
  // column 16.
  for (int i = 0; i < 6400; i += 16) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
    // The pointer counts registers of four pixels, hence four stores per group.
    auto* out = reinterpret_cast<__m128i*>(rows + (i / 80) * stride + i % 80);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(m, zero)) == 0xFFFF) {
      for (int k = 0; k < 4; ++k) _mm_storeu_si128(out + k, background);
      continue;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(m, full)) == 0xFFFF) {
      for (int k = 0; k < 4; ++k) _mm_storeu_si128(out + k, ink);
      continue;
    }
    // Widening the mask bytes to 16 bits leaves room for eight in a register, so the low half
    // fills registers 0 and 1 and the high half 2 and 3.
    for (int half = 0; half < 2; ++half) {
      const __m128i c = half == 0 ? _mm_unpacklo_epi8(m, zero) : _mm_unpackhi_epi8(m, zero);
      const __m128i ic = _mm_sub_epi16(k255, c);
      const __m128i r = blend_channel(c, ic, vfr, vbr);
      const __m128i g = blend_channel(c, ic, vfg, vbg);
      const __m128i b = blend_channel(c, ic, vfb, vbb);
      const __m128i low = _mm_or_si128(b, _mm_slli_epi16(g, 8));  // B, G bytes
      const __m128i high = _mm_or_si128(r, alpha);                // R, A bytes
      // Interleaving gives the bytes B, G, R, A in memory, which is 0xAARRGGBB as a little-endian
      // word.
      _mm_storeu_si128(out + 2 * half, _mm_unpacklo_epi16(low, high));
      _mm_storeu_si128(out + 2 * half + 1, _mm_unpackhi_epi16(low, high));
    }
  }
#else
  // Coverage has 256 values, so each blend is worked out once and then looked up. The formula is
  // the same as above and gives the same pixels.
  std::uint32_t table[256];
  for (unsigned c = 0; c < 256; ++c) {
    unsigned r = (fr * c + br * (255 - c) + 127) / 255;
    unsigned g = (fgn * c + bgn * (255 - c) + 127) / 255;
    unsigned b = (fb * c + bb * (255 - c) + 127) / 255;
    table[c] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  for (int i = 0; i < 6400; ++i) rows[(i / 80) * stride + i % 80] = table[mask[i]];
#endif
}

}  // namespace

bool blend_icon(ui::Icon icon, Colour fg, Colour bg, std::uint32_t pixels[6400]) {
  const unsigned char* mask = ui::icon_mask(icon);
  if (mask == nullptr) return false;
  blend_rows(mask, fg, bg, pixels, 80);
  return true;
}

namespace {

// The cairo target's pixels at the rectangle when the icon can be written
// straight into them: an image surface, a plain integer translation, the
// rectangle inside the surface and inside the clip.
std::uint32_t* direct_target(cairo_t* cr, const Rect& rect, int* stride) {
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
  // Both formats use 32 bits per pixel, which the row writer depends on.
  const cairo_format_t format = cairo_image_surface_get_format(target);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return nullptr;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  double dx = 0, dy = 0;
  cairo_surface_get_device_offset(target, &dx, &dy);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0) return nullptr;
  // User coordinates reach a pixel through the translation plus the surface's device offset, so
  // both count. A fractional sum would need filtering and is turned down.
  const double ox = m.x0 + dx, oy = m.y0 + dy;
  if (ox != static_cast<int>(ox) || oy != static_cast<int>(oy)) return nullptr;
  const int left = rect.left + static_cast<int>(ox), top = rect.top + static_cast<int>(oy);
  const int surface_width = cairo_image_surface_get_width(target);
  const int surface_height = cairo_image_surface_get_height(target);
  // The writer stores full 80 x 80 pixels without clipping, so a partly visible icon has to go
  // through cairo.
  if (left < 0 || top < 0 || left + 80 > surface_width || top + 80 > surface_height) return nullptr;
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  if (x1 > rect.left || y1 > rect.top || x2 < rect.right || y2 < rect.bottom) return nullptr;
  // A clip narrower than the surface may have holes: only one rectangle will do.
  if (x1 > -ox || y1 > -oy || x2 < surface_width - ox || y2 < surface_height - oy) {
    // The list reports an error status when the clip cannot be expressed as rectangles, and that
    // also rules out direct writing. It has to be destroyed in either case.
    cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr);
    const bool one_rectangle = clips->status == CAIRO_STATUS_SUCCESS && clips->num_rectangles <= 1;
    cairo_rectangle_list_destroy(clips);
    if (!one_rectangle) return nullptr;
  }
  // Cairo must finish pending drawing before the pixels are touched directly; the caller marks the
  // surface dirty afterwards.
  cairo_surface_flush(target);
  unsigned char* data = cairo_image_surface_get_data(target);
  if (data == nullptr) return nullptr;
  *stride = cairo_image_surface_get_stride(target);
  // The stride is in bytes, and so is the offset: four per pixel to the left.
  return reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(top) * *stride + left * 4);
}

}  // namespace

void paint_icon(cairo_t* cr, const Rect& rect, ui::Icon icon, Colour fg, Colour bg) {
  // An empty rectangle would lead to a scale of zero, which puts the context into an error state.
  if (ui::icon_mask(icon) == nullptr || rect.width() <= 0 || rect.height() <= 0) return;
  const bool exact = rect.width() == 80 && rect.height() == 80;
  int stride = 0;
  if (exact) {
    if (std::uint32_t* direct = direct_target(cr, rect, &stride)) {
      // Pixel for pixel, blended straight into the target's rows.
      blend_rows(ui::icon_mask(icon), fg, bg, direct, static_cast<std::size_t>(stride) / 4);
      cairo_surface_mark_dirty(cairo_get_target(cr));
      return;
    }
  }
  // The surface below uses this array without copying it, so the array must outlive all drawing
  // from the surface.
  alignas(16) std::uint32_t pixels[6400];
  blend_icon(icon, fg, bg, pixels);
  cairo_surface_t* image = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                               CAIRO_FORMAT_ARGB32, 80, 80, 80 * 4);
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.width(), rect.height());
  // The clip is set before the scale, while the coordinates are still those of the rectangle; it
  // limits the paint call to the rectangle.
  cairo_clip(cr);
  cairo_translate(cr, rect.left, rect.top);
  // A 40 x 40 rectangle scales by 0.5.
  if (!exact) cairo_scale(cr, rect.width() / 80.0, rect.height() / 80.0);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  // Filtering at the border repeats the edge pixels; otherwise it would mix in transparent ones,
  // and the source operator would write those into the target.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  // Brings back the caller's clip, matrix, source and operator, after which the image can be
  // finished.
  cairo_restore(cr);
  cairo_surface_finish(image);
  cairo_surface_destroy(image);
}

GdkPixbuf* app_icon(bool small) {
  // The application's picture: the monitor icon in the accent colour on
  // white, rendered once per size.
  static GdkPixbuf* icons[2] = {nullptr, nullptr};
  // A reference to the static slot, so the assignment below fills the cache and later calls return
  // the same picture.
  GdkPixbuf*& icon = icons[small ? 1 : 0];
  if (icon == nullptr) {
    int size = small ? 16 : 48;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    paint_icon(cr, {0, 0, size, size}, ui::Icon::monitor, rgb(0x08, 0x6B, 0xCB), rgb(0xFF, 0xFF, 0xFF));
    cairo_destroy(cr);
    // The pixbuf holds its own pixels, so the surface can go right after.
    icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
  }
  return icon;
}

void set_app_icon(WindowHandle window) {
  GList* list = nullptr;
  list = g_list_append(list, app_icon(true));
  list = g_list_append(list, app_icon(false));
  gtk_window_set_icon_list(GTK_WINDOW(window), list);
  // Frees the list nodes alone; the pixbufs stay with the cache in app_icon.
  g_list_free(list);
}

}  // namespace orvik
