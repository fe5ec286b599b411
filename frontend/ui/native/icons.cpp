// Painting the built-in icons.
#include "frontend/ui/native/icons.h"

#include <gtk/gtk.h>

namespace orvik::ui {

const unsigned char* icon_mask(Icon icon) {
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

bool blend_icon(ui::Icon icon, Colour fg, Colour bg, std::uint32_t pixels[6400]) {
  const unsigned char* mask = ui::icon_mask(icon);
  if (mask == nullptr) return false;
  // Every coverage value has one result: blend the 256 once, then copy.
  std::uint32_t table[256];
  const unsigned fr = red(fg), fgn = green(fg), fb = blue(fg);
  const unsigned br = red(bg), bgn = green(bg), bb = blue(bg);
  for (unsigned c = 0; c < 256; ++c) {
    unsigned r = (fr * c + br * (255 - c) + 127) / 255;
    unsigned g = (fgn * c + bgn * (255 - c) + 127) / 255;
    unsigned b = (fb * c + bb * (255 - c) + 127) / 255;
    table[c] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  for (int i = 0; i < 6400; ++i) pixels[i] = table[mask[i]];
  return true;
}

void paint_icon(cairo_t* cr, const Rect& rect, ui::Icon icon, Colour fg, Colour bg) {
  alignas(16) std::uint32_t pixels[6400];
  if (!blend_icon(icon, fg, bg, pixels)) return;
  if (rect.width() <= 0 || rect.height() <= 0) return;
  cairo_surface_t* image = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                               CAIRO_FORMAT_ARGB32, 80, 80, 80 * 4);
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.width(), rect.height());
  cairo_clip(cr);
  cairo_translate(cr, rect.left, rect.top);
  bool exact = rect.width() == 80 && rect.height() == 80;
  if (!exact) cairo_scale(cr, rect.width() / 80.0, rect.height() / 80.0);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  cairo_pattern_set_filter(pattern, exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_finish(image);
  cairo_surface_destroy(image);
}

GdkPixbuf* app_icon(bool small) {
  // The application's picture: the monitor icon in the accent colour on
  // white, rendered once per size.
  static GdkPixbuf* icons[2] = {nullptr, nullptr};
  GdkPixbuf*& icon = icons[small ? 1 : 0];
  if (icon == nullptr) {
    int size = small ? 16 : 48;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    paint_icon(cr, {0, 0, size, size}, ui::Icon::monitor, rgb(0x08, 0x6B, 0xCB), rgb(0xFF, 0xFF, 0xFF));
    cairo_destroy(cr);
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
  g_list_free(list);
}

}  // namespace orvik
