// The native window toolkit: pixel scaling, fonts, window texts and the
// colour palette every native window of the front end draws with.
//
// Windows are GTK 3 widgets on the X11 back end; this header keeps GTK out
// of its includers: a window is an opaque widget pointer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct _GObject;
struct _GtkWidget;

namespace orvik {

// A top-level window or a control inside one.
using WindowHandle = _GtkWidget*;

// A colour as 0x00BBGGRR (red in the low byte).
using Colour = std::uint32_t;
constexpr Colour rgb(unsigned r, unsigned g, unsigned b) { return Colour(r | (g << 8) | (b << 16)); }
constexpr unsigned red(Colour c) { return c & 0xFF; }
constexpr unsigned green(Colour c) { return (c >> 8) & 0xFF; }
constexpr unsigned blue(Colour c) { return (c >> 16) & 0xFF; }
// "#RRGGBB".
std::string colour_text(Colour c);

// Starts the toolkit on the X11 back end; once per process, on the GUI
// thread. Throws VIEWER_FAILED when no display can be opened.
void native_init();

// The font resolution of the display in dots per inch (X resources and
// GDK_DPI_SCALE), 96 when the toolkit is not started.
int native_dpi();

// n in 96-dpi pixels scaled to the display: n * dpi / 96, rounded half away
// from zero. The window may be null.
int window_px(WindowHandle window, int n);

// A font: the desktop's interface font family at a pixel height.
struct NativeFont {
  std::string family;
  int pixel_height = 0;  // the character (em) height in device pixels
  int weight = 400;      // 400 normal, 600 semibold, 700 bold
  bool operator==(const NativeFont&) const = default;
};

// The family of gtk-font-name at size px(size) scaled by the text size in
// percent (native_validation_text_percent when set, else
// native_text_percent). A value owned by the caller.
NativeFont native_font(WindowHandle window, int size, int weight);

// Gives the control (and, for a container, every control inside it) the font.
void apply_font(WindowHandle window, const NativeFont& font);

// Calls changed(state) on each change of the desktop's appearance while it
// lives: the interface and accessibility settings (colour scheme, high
// contrast, text size) and the toolkit's theme and font. On the GUI thread.
class DesktopSettingsWatch {
 public:
  DesktopSettingsWatch(void (*changed)(void* state), void* state);
  ~DesktopSettingsWatch();
  DesktopSettingsWatch(const DesktopSettingsWatch&) = delete;
  DesktopSettingsWatch& operator=(const DesktopSettingsWatch&) = delete;

 private:
  void (*changed_)(void*);
  void* state_;
  std::vector<_GObject*> settings_;
};

// The user's text size in percent, 100..225: GSettings
// org.gnome.desktop.interface text-scaling-factor x 100; 100 when the schema
// is missing.
int native_text_percent();

// Shows a pop-up menu below `anchor` (at the end edge in a right-to-left
// interface), attached to `owner` so that it is one of the window's
// accessible children, and destroys it once it has closed and the entry
// chosen in it has run: a closed menu leaves no window behind.
void popup_menu(WindowHandle menu, WindowHandle owner, WindowHandle anchor, bool end_edge = false);
// Destroys the menu once it has closed (from the main loop, after the
// chosen entry's signal).
void free_menu_when_closed(WindowHandle menu);

struct TextSize {
  int width = 0;
  int height = 0;
};

// The size in pixels of the text (the window's own text when null) in the
// window's current font.
TextSize native_text_size(WindowHandle window, const std::string* text = nullptr);
inline TextSize native_text_size(WindowHandle window, const std::string& text) { return native_text_size(window, &text); }

// Height of the text word-wrapped to max(width, 1) pixels in the window's font.
int native_wrapped_height(WindowHandle window, int width, const std::string& text);

// The window's text (caption, label, entry or button text) as UTF-8.
std::string text(WindowHandle window);

// UTF-8 to UTF-16. Throws std::range_error for malformed UTF-8 (overlong
// forms, surrogates, values above U+10FFFF, cut sequences).
std::u16string w(std::string_view utf8);

// The colours of the native windows in the current appearance.
struct NativePalette {
  Colour background;
  Colour surface;
  Colour border;
  Colour text;
  Colour muted;
  Colour accent;
  Colour selection;
  bool high_contrast;
  bool dark;
};

// High contrast when org.gnome.desktop.a11y.interface high-contrast is on
// (the GTK theme's colours); otherwise dark or light by the interface
// preference and the desktop's color-scheme. Computed on every call.
NativePalette native_palette();

// System colours of high contrast, from the GTK theme.
enum class SystemColour { window, button_face, window_text, gray_text, highlight, highlight_text, button_text };
Colour system_colour(SystemColour which);

// The left rail's colour (the manager's sidebar): #F7F9FC light, #131E29 dark,
// the surface in high contrast.
Colour sidebar_colour(const NativePalette& palette);

// The style sheet painting every native window's background in the
// palette's surface colour, text in its text colour. Cached with its colour
// and rebuilt only when the colour changes; never freed by callers. The
// handle is the toolkit's style provider.
struct NativeBrush {
  Colour colour;
  void* provider;
};
NativeBrush native_surface_brush();

// Gives a top-level window the surface brush (style class "orvik-surface").
void use_surface_brush(WindowHandle window);

// When non-zero (100..225) replaces the user's text size for every font the
// process creates.
extern int native_validation_text_percent;

// The text size a validation run asks for: the C library's atoi of `value`
// when it lies in 100..225, else 0 (also for a null value).
int validation_text_percent(const char* value);
// Sets native_validation_text_percent from ORVIK_NATIVE_PRESENTATION_TEXT_SCALE
// when that asks for a size in range; leaves it alone otherwise. For the
// validation runs of the manager and the viewer.
void take_validation_text_scale();

// The form shown modally on this thread, null when none.
extern thread_local WindowHandle modal_form_owner;

// The window that should own a dialog opened from `window`: the open form,
// else the active window when it belongs to the same owner chain, else
// `window` itself.
WindowHandle active_dialog_owner(WindowHandle window);

// Restores a minimised window or shows it, then raises and focuses it.
void present_window(WindowHandle window);

// True while the window exists (it has not been destroyed).
bool window_alive(WindowHandle window);

}  // namespace orvik
