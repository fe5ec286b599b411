// The built-in monochrome icons: 80 x 80 coverage masks rendered at build
// time from the SVG icons of frontend/assets/icons, painted in any two
// colours at any size.
#pragma once

#include <cstdint>

#include "frontend/ui/native/native.h"

struct _cairo;
struct _GdkPixbuf;

namespace orvik::ui {

enum class Icon : int {
  none = 0,
  monitor,
  plus,
  play,
  stop,
  power,
  settings,
  search,
  folder,
  disk,
  cd,
  record,
  mouse,
  network,
  more,
  chevron,
  check,
  sun,
  moon,
  globe,
  arrow,
  warning,
  refresh,
  copy,
  eye,
  eye_off,
  languages,
  eject,
  close,
  cpu,
  memory,
  keyboard,
  info,
  floppy,
};

// 6400 coverage bytes each: rows from the top, 0 background, 255 ink.
extern const unsigned char icon_monitor[6400], icon_plus[6400], icon_play[6400], icon_stop[6400],
    icon_power[6400], icon_settings[6400], icon_search[6400], icon_folder[6400], icon_disk[6400], icon_cd[6400],
    icon_record[6400], icon_mouse[6400], icon_network[6400], icon_more[6400], icon_chevron[6400],
    icon_check[6400], icon_sun[6400], icon_moon[6400], icon_globe[6400], icon_arrow[6400], icon_warning[6400],
    icon_refresh[6400], icon_copy[6400], icon_eye[6400], icon_eye_off[6400], icon_languages[6400],
    icon_eject[6400], icon_close[6400], icon_cpu[6400], icon_memory[6400], icon_keyboard[6400], icon_info[6400],
    icon_floppy[6400];

// The mask of an icon; null for none and values above 33.
const unsigned char* icon_mask(Icon icon);

}  // namespace orvik::ui

namespace orvik {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// The 80 x 80 picture of the icon: each channel is
// (fg * c + bg * (255 - c) + 127) / 255 for coverage c, stored as 0xAARRGGBB
// with alpha 255. False (nothing written) for none and values above 33.
bool blend_icon(ui::Icon icon, Colour foreground, Colour background, std::uint32_t pixels[6400]);

// Paints the icon over the whole rectangle of the cairo context (background
// where the mask is 0): 80 x 80 copies pixel for pixel, other sizes are
// filtered. Nothing is painted for none and values above 33.
void paint_icon(_cairo* context, const Rect& rect, ui::Icon icon, Colour foreground, Colour background);

// The application icon for window captions: 16 px when small, 48 px else.
// Shared: callers never free it.
_GdkPixbuf* app_icon(bool small);

// Gives a top-level window the application icon.
void set_app_icon(WindowHandle window);

}  // namespace orvik
