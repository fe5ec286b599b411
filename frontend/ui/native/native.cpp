// Metrics, fonts, window texts, the palette and modal loops of the native
// windows (GTK 3 on X11).
#include "frontend/ui/native/native.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/text/text.h"

namespace orvik {

// Zero means no override: native_font then takes the desktop's text scaling.
// take_validation_text_scale stores only 100 to 225 here.
int native_validation_text_percent = 0;
// While set and still alive, this window wins over the active one in active_dialog_owner. Being
// thread-local, a value set on one thread is not seen by another.
thread_local WindowHandle modal_form_owner = nullptr;

namespace {

// Set once GTK has opened the display. Until then the font, DPI and colour functions that test it
// answer with fixed fallbacks instead of asking the toolkit.
bool started = false;
// The windows made by native_window and not yet destroyed. The pointers are only compared, never
// followed, so window_alive may be asked about a widget that is already gone.
std::set<GtkWidget*>& live_windows() {
  static std::set<GtkWidget*> windows;
  return windows;
}

// The GSettings value of a key, null when the schema or the key is not installed.
// The settings of an installed schema, null when the schema is missing.
GSettings* installed_settings(const char* schema_id, const char* key = nullptr) {
  // The schema is looked up first because GSettings aborts the process when asked for a schema
  // that is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = nullptr;
  // Reading a key the schema lacks aborts as well, so a missing key gives null here. The new
  // settings object holds its own reference to the schema, which is why ours is dropped below.
  if (key == nullptr || g_settings_schema_has_key(schema, key)) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

// The caller owns the returned value and must unref it.
GVariant* setting(const char* schema_id, const char* key) {
  GSettings* settings = installed_settings(schema_id, key);
  if (settings == nullptr) return nullptr;
  GVariant* value = g_settings_get_value(settings, key);
  g_object_unref(settings);
  return value;
}

int mul_div(int n, int num, int den) {
  long long v = static_cast<long long>(n) * num;
  long long half = den / 2;
  return static_cast<int>(v >= 0 ? (v + half) / den : (v - half) / den);
}

// A layout made from a widget measures with that widget's font and direction; without one it uses
// the default font map. The caller unrefs the layout.
PangoLayout* layout_for(GtkWidget* widget, const std::string& text) {
  if (widget != nullptr) return gtk_widget_create_pango_layout(widget, text.c_str());
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  g_object_unref(context);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

Colour from_rgba(const GdkRGBA& c) {
  // Channels outside 0 to 1 are clamped before scaling, so the result always fits a byte: 0.5
  // becomes 128, 1.2 becomes 255.
  auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return rgb(byte(c.red), byte(c.green), byte(c.blue));
}

bool high_contrast_on() {
  GVariant* v = setting("org.gnome.desktop.a11y.interface", "high-contrast");
  if (v == nullptr) return false;
  // A value of another type counts as off, as does a missing setting above; reading it as a
  // boolean without the check would be an error in GLib.
  bool on = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  g_variant_unref(v);
  return on;
}

// Atomic because post_quit may run on any thread while the GUI thread's loops read them.
std::atomic<bool> quit_flag{false};
std::atomic<int> quit_value{0};

}  // namespace

std::string colour_text(Colour c) {
  // Holds the hash sign, six hex digits and the terminating null, for example #101821.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", red(c), green(c), blue(c));
  return buffer;
}

// After a success further calls return at once. After a failure `started` stays false, so the next
// call tries again.
void native_init() {
  if (started) return;
  // Must come before gtk_init_check, which picks the backend and opens the display.
  gdk_set_allowed_backends("x11");
  // The checking form reports a missing display to the caller, where plain gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) throw Error("VIEWER_FAILED", "Cannot open the display");
  started = true;
}

int native_dpi() {
  if (!started) return 96;
  GdkScreen* screen = gdk_screen_get_default();
  double resolution = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
  if (resolution <= 0) {
    // No Xft.dpi on the display: GTK then draws at 96 dpi scaled by
    // GDK_DPI_SCALE, as its own fonts do.
    resolution = 96;
    // Text that is no number reads as 0 and is ignored. A scale of 1.25 gives 96 * 1.25 = 120 dpi.
    if (const char* scale = std::getenv("GDK_DPI_SCALE")) {
      double s = std::atof(scale);
      if (s > 0) resolution *= s;
    }
  }
  return static_cast<int>(std::lround(resolution));
}

// The percentage in `value`, or 0 for null, for text that does not start with a number and for
// anything outside 100 to 225: "150" gives 150, while "99" and "226" give 0.
int validation_text_percent(const char* value) {
  if (value == nullptr) return 0;
  const int percent = std::atoi(value);
  return percent >= 100 && percent <= 225 ? percent : 0;
}

void take_validation_text_scale() {
  // A zero result leaves the current override as it is.
  if (const int percent = validation_text_percent(std::getenv("ORVIK_NATIVE_PRESENTATION_TEXT_SCALE"))) {
    native_validation_text_percent = percent;
  }
}

// Converts 96-dpi pixels to pixels at the display's DPI: 14 at 144 dpi gives 21. The window is not
// consulted; one resolution serves them all.
int window_px(WindowHandle, int n) { return mul_div(n, native_dpi(), 96); }

int native_text_percent() {
  GVariant* v = setting("org.gnome.desktop.interface", "text-scaling-factor");
  if (v == nullptr) return 100;
  double factor = g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE) ? g_variant_get_double(v) : 1.0;
  g_variant_unref(v);
  int percent = static_cast<int>(std::lround(factor * 100));
  // Scaling below 100% is not followed and 225% is the ceiling: a factor of 0.8 gives 100, 1.25
  // gives 125 and 3.0 gives 225.
  return std::clamp(percent, 100, 225);
}

// `size` is in 96-dpi pixels. Only the family comes from the desktop font; its own size and style
// are ignored.
NativeFont native_font(WindowHandle window, int size, int weight) {
  NativeFont font;
  font.family = "Sans";
  if (started) {
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    if (name != nullptr) {
      PangoFontDescription* desc = pango_font_description_from_string(name);
      // The family string belongs to the description, so it is copied before the description is
      // freed.
      if (const char* family = pango_font_description_get_family(desc)) font.family = family;
      pango_font_description_free(desc);
      g_free(name);
    }
  }
  int percent = native_validation_text_percent != 0 ? native_validation_text_percent : native_text_percent();
  // Scales in two steps, each rounded: size 14 at 120 dpi gives 18, and at 150% text that gives
  // 27, where a single rounding of 26.25 would give 26.
  font.pixel_height = mul_div(window_px(window, size), percent, 100);
  font.weight = weight;
  return font;
}

void apply_font(WindowHandle window, const NativeFont& font) {
  if (window == nullptr) return;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  // An absolute size is in device units, so Pango does not apply the resolution again;
  // pixel_height already contains it.
  pango_font_description_set_absolute_size(desc, font.pixel_height * PANGO_SCALE);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_font(window, desc);
  G_GNUC_END_IGNORE_DEPRECATIONS
  pango_font_description_free(desc);
  // Goes down through nested containers, so one call on a window reaches the controls inside it.
  if (GTK_IS_CONTAINER(window)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(window));
    for (GList* c = children; c != nullptr; c = c->next) apply_font(GTK_WIDGET(c->data), font);
    // Only the list is freed; the widgets in it still belong to their container.
    g_list_free(children);
  }
}

// Titles, labels, entries and button labels are borrowed from the widget and copied on return.
// Text views and combo boxes hand out a new string, which is copied and freed in their branch.
// Null, an unset text or another kind of widget gives an empty string.
std::string text(WindowHandle window) {
  if (window == nullptr) return {};
  const char* t = nullptr;
  if (GTK_IS_WINDOW(window)) {
    t = gtk_window_get_title(GTK_WINDOW(window));
  } else if (GTK_IS_LABEL(window)) {
    t = gtk_label_get_text(GTK_LABEL(window));
  } else if (GTK_IS_ENTRY(window)) {
    t = gtk_entry_get_text(GTK_ENTRY(window));
  } else if (GTK_IS_TEXT_VIEW(window)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(window));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = all != nullptr ? all : "";
    g_free(all);
    return result;
  } else if (GTK_IS_COMBO_BOX_TEXT(window)) {
    gchar* active = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(window));
    std::string result = active != nullptr ? active : "";
    g_free(active);
    return result;
  } else if (GTK_IS_BUTTON(window)) {
    // Text stored under this key takes precedence over the button's label, so measuring and
    // reading a button both use it.
    t = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "orvik-text"));
    if (t == nullptr) t = gtk_button_get_label(GTK_BUTTON(window));
  }
  return t != nullptr ? t : "";
}

// Measures `value` in the window's font, or the window's own text when `value` is null. There is
// no wrapping, so only line breaks in the text add lines.
TextSize native_text_size(WindowHandle window, const std::string* value) {
  std::string t = value != nullptr ? *value : text(window);
  PangoLayout* layout = layout_for(window, t);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return {width, height};
}

int native_wrapped_height(WindowHandle window, int width, const std::string& value) {
  PangoLayout* layout = layout_for(window, value);
  // Pango takes the width in its own units, PANGO_SCALE to a pixel. It is kept at 1 pixel or more
  // because a width of -1 means no wrapping at all.
  pango_layout_set_width(layout, std::max(width, 1) * PANGO_SCALE);
  // Breaks between words, and inside a word only when it is too long for a line by itself.
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return h;
}

Colour system_colour(SystemColour which) {
  // Both tables are indexed by the numeric value of SystemColour, so their entries must stay in
  // the enum's order and match each other in number.
  static const char* names[] = {"theme_base_color",        "theme_bg_color",          "theme_fg_color",
                                "insensitive_fg_color",    "theme_selected_bg_color", "theme_selected_fg_color",
                                "theme_fg_color"};
  static const Colour fallback[] = {rgb(255, 255, 255), rgb(240, 240, 240), rgb(0, 0, 0),   rgb(109, 109, 109),
                                    rgb(0, 120, 215),   rgb(255, 255, 255), rgb(0, 0, 0)};
  int i = static_cast<int>(which);
  if (!started) return fallback[i];
  // A style context resolves theme colours through a widget path. Describing a bare GtkWindow
  // gives it one without creating a widget.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, gdk_screen_get_default());
  GdkRGBA colour;
  Colour result = fallback[i];
  // A theme that does not define the name leaves the fallback in place.
  if (gtk_style_context_lookup_color(context, names[i], &colour)) result = from_rgba(colour);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return result;
}

NativePalette native_palette() {
  // Tested first, so high contrast wins over a dark preference; its colours come from the theme
  // instead of the fixed sets below.
  if (high_contrast_on()) {
    return {system_colour(SystemColour::window),    system_colour(SystemColour::button_face),
            system_colour(SystemColour::window_text), system_colour(SystemColour::window_text),
            system_colour(SystemColour::gray_text), system_colour(SystemColour::highlight),
            system_colour(SystemColour::highlight), true,
            false};
  }
  if (ui::dark_requested(ui::system_prefers_dark())) {
    return {rgb(0x10, 0x18, 0x21), rgb(0x17, 0x22, 0x2E), rgb(0x35, 0x47, 0x5B), rgb(0xEC, 0xF3, 0xFB),
            rgb(0xA8, 0xB7, 0xC8), rgb(0x13, 0x6F, 0xCA), rgb(0x1B, 0x3A, 0x59), false,
            true};
  }
  return {rgb(0xF3, 0xF6, 0xFA), rgb(0xFF, 0xFF, 0xFF), rgb(0xCE, 0xD8, 0xE3), rgb(0x17, 0x28, 0x3D),
          rgb(0x52, 0x64, 0x7A), rgb(0x08, 0x6B, 0xCB), rgb(0xE2, 0xEF, 0xFF), false,
          false};
}

Colour sidebar_colour(const NativePalette& palette) {
  // In high contrast the sidebar adds no shade of its own to the theme's colours.
  if (palette.high_contrast) return palette.surface;
  return palette.dark ? rgb(0x13, 0x1E, 0x29) : rgb(0xF7, 0xF9, 0xFC);
}

// Keeps one style provider for the whole process and rebuilds it when the palette has changed. The
// cache owns the provider, so callers must neither unref it nor keep it past a later call.
NativeBrush native_surface_brush() {
  static NativeBrush cached{0, nullptr};
  static NativePalette cached_palette{};
  NativePalette p = native_palette();
  if (cached.provider != nullptr && cached.colour == p.surface && cached_palette.text == p.text &&
      cached_palette.dark == p.dark) {
    return cached;
  }
  GdkScreen* screen = started ? gdk_screen_get_default() : nullptr;
  // The old rules leave the screen before the new ones are added; the screen holds its own
  // reference and would otherwise go on applying both.
  if (cached.provider != nullptr) {
    if (screen != nullptr) {
      gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(cached.provider));
    }
    g_object_unref(cached.provider);
  }
  std::string surface = colour_text(p.surface), ink = colour_text(p.text), border = colour_text(p.border);
  std::string css = ".orvik-surface { background-color: " + surface + "; color: " + ink + "; }\n" +
                    ".orvik-surface label { color: " + ink + "; }\n" +
                    ".orvik-surface entry, .orvik-surface textview text, .orvik-surface treeview.view "
                    "{ background-color: " + surface + "; color: " + ink + "; }\n" +
                    ".orvik-surface entry { border-color: " + border + "; }\n" +
                    ".orvik-surface treeview.view:selected { background-color: " + colour_text(p.accent) +
                    "; color: #FFFFFF; }\n" +
                    ".orvik-surface scrolledwindow, .orvik-surface viewport { background-color: " + surface +
                    "; }\n" +
                    ".orvik-surface treeview.view header button, .orvik-surface combobox button "
                    "{ background-image: none; background-color: " + surface + "; color: " + ink +
                    "; border-color: " + border + "; }\n";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  if (screen != nullptr) {
    // Installed for the screen and not for one window, so a rebuilt provider recolours each widget
    // with the orvik-surface class, and its children, without visiting them.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", p.dark ? TRUE : FALSE, nullptr);
  }
  cached = {p.surface, provider};
  cached_palette = p;
  return cached;
}

void use_surface_brush(WindowHandle window) {
  // Makes sure the rules are installed; the class added next has no effect without them.
  native_surface_brush();
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "orvik-surface");
}

// Knows only windows made by native_window; any other widget counts as not alive.
bool window_alive(WindowHandle window) {
  return window != nullptr && live_windows().count(window) != 0;
}

// Picks the window a new dialog should sit on: the live modal form owner first, then the active
// window if it belongs to the same family as `window`, else `window` itself. With main window M
// and its open dialog D active, asking for M gives D, because both lead back to M.
WindowHandle active_dialog_owner(WindowHandle window) {
  if (modal_form_owner != nullptr && window_alive(modal_form_owner)) return modal_form_owner;
  GtkWidget* active = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next) {
    if (gtk_window_is_active(GTK_WINDOW(t->data))) active = GTK_WIDGET(t->data);
  }
  g_list_free(toplevels);
  if (active == nullptr) return window;
  // Follows the transient-for links up to the window that has no owner. Null stays null, so a null
  // `window` never matches the active one.
  auto root = [](GtkWidget* w) {
    while (w != nullptr && GTK_IS_WINDOW(w)) {
      GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(w));
      if (owner == nullptr) break;
      w = GTK_WIDGET(owner);
    }
    return w;
  };
  GtkWidget* top = window != nullptr ? gtk_widget_get_toplevel(window) : nullptr;
  return root(active) == root(top) ? active : window;
}

void present_window(WindowHandle window) {
  if (window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A widget has no GdkWindow before it is realised, so its state can only be read after that
  // test.
  if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) && GTK_IS_WINDOW(window)) {
    gtk_window_deiconify(GTK_WINDOW(window));
  }
  gtk_widget_show(window);
  if (GTK_IS_WINDOW(window)) gtk_window_present(GTK_WINDOW(window));
}

// ---- modal loops ----

void post_quit(int code) {
  // The code is stored before the flag, so whoever sees the quit also reads its code.
  quit_value = code;
  quit_flag = true;
  // A loop may be asleep waiting for events; without the wakeup it would notice the quit only at
  // the next one.
  g_main_context_wakeup(nullptr);
}

bool quit_posted() { return quit_flag; }
int quit_code() { return quit_value; }

// `done` is read through the reference after each iteration and is not atomic, so it must be set
// by handlers dispatched on this thread. A quit leaves the flag set, which is how the outer loops
// end in turn.
void run_modal_loop(const bool& done) {
  while (!done && !quit_flag) g_main_context_iteration(nullptr, TRUE);
}

void run_off_window(WindowHandle owner, const std::function<void()>& work) {
  GtkWidget* top = owner != nullptr ? gtk_widget_get_toplevel(owner) : nullptr;
  // Only a window that takes input now is disabled and later enabled again, so a nested run does
  // not enable a window its caller had disabled.
  const bool disable = top != nullptr && gtk_widget_get_sensitive(top);
  if (disable) {
    // Cleared should the window go while the work runs.
    g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&top));
    gtk_widget_set_sensitive(top, FALSE);
  }
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      // An exception leaving the thread function would terminate the process, so it is carried
      // over to the calling thread.
      failure = std::current_exception();
    }
    // Set last, after `failure` is written, since the loop below stops as soon as it sees it.
    finished = true;
    // A wakeup before the loop blocks is kept until it polls again.
    g_main_context_wakeup(nullptr);
  });
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  // The loop above does not stop for a posted quit: the worker refers to this call's local
  // variables, so the function must not return before it has ended.
  worker.join();
  if (disable && top != nullptr) {
    // The weak pointer refers to a local variable and must be removed before the function returns.
    g_object_remove_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&top));
    gtk_widget_set_sensitive(top, TRUE);
  }
  // Rethrown last, so the owner takes input again even when the work failed.
  if (failure) std::rethrow_exception(failure);
}

ModalFrame::ModalFrame(WindowHandle window, WindowHandle owner) : window_(window), owner_(owner) {
  gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
  if (owner_ != nullptr) {
    // The owner may be a control inside a window; only a top-level window can be the transient
    // parent.
    GtkWidget* top = gtk_widget_get_toplevel(owner_);
    if (GTK_IS_WINDOW(top)) gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(top));
  }
}

ModalFrame::~ModalFrame() {
  if (owner_ != nullptr && window_alive(gtk_widget_get_toplevel(owner_))) {
    GtkWidget* top = gtk_widget_get_toplevel(owner_);
    // A hidden owner is left alone, because presenting a window also shows it.
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) gtk_window_present(GTK_WINDOW(top));
  }
}

WindowHandle native_window(const char* window_class, const std::string& title, WindowHandle owner) {
  // Makes the first window start the toolkit, so this can throw when the display does not open.
  native_init();
  w(title);  // window texts are checked UTF-8
  // Set before the window is created, so that it and its controls start out with the interface's
  // direction.
  gtk_widget_set_default_direction(ui::rtl() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), window_class, window_class);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  set_app_icon(window);
  use_surface_brush(window);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  // A plain pointer for finding the container again; the window owns it as its child.
  g_object_set_data(G_OBJECT(window), "orvik-fixed", fixed);
  gtk_widget_show(fixed);
  live_windows().insert(window);
  // Paired with the insert above: destruction takes the window off the list, whoever causes it.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) { live_windows().erase(w); }), nullptr);
  if (owner != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(owner);
    if (GTK_IS_WINDOW(top)) gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(top));
  }
  return window;
}

namespace {

// `width` and `height` point at the caller's variables, which must stay valid as long as the
// window can be resized.
struct ResizeWatch {
  int* width;
  int* height;
  void (*layout)(void*);
  void* state;
};

gboolean resize_layout(gpointer p) {
  auto* call = static_cast<ResizeWatch*>(p);
  call->layout(call->state);
  return G_SOURCE_REMOVE;
}

void resize_watch_free(gpointer p) { delete static_cast<ResizeWatch*>(p); }

void resize_watch_closure_free(gpointer p, GClosure*) { delete static_cast<ResizeWatch*>(p); }

// Runs in the middle of the toolkit's own size allocation, so it only records the new size and
// leaves the layout to the idle loop.
void resize_allocated(GtkWidget* window, GdkRectangle*, gpointer p) {
  auto* w = static_cast<ResizeWatch*>(p);
  int size[2] = {0, 0};
  gtk_window_get_size(GTK_WINDOW(window), &size[0], &size[1]);
  // Moving controls in a layout causes another allocation of the same size. It ends here, which
  // keeps the layout from triggering itself without end.
  if (size[0] == *w->width && size[1] == *w->height) return;
  *w->width = size[0];
  *w->height = size[1];
  // The queued call gets its own copy, because the window's watch may be freed before it runs.
  // This priority comes ahead of GTK's redrawing, so the controls are placed before the new size
  // is drawn.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, resize_layout, new ResizeWatch(*w), resize_watch_free);
}

}  // namespace

void relayout_on_resize(WindowHandle window, int* width, int* height, void (*layout)(void* state), void* state) {
  // The closure owns the watch and frees it when the handler is disconnected, at the latest with
  // the window.
  g_signal_connect_data(window, "size-allocate", G_CALLBACK(resize_allocated),
                        new ResizeWatch{width, height, layout, state}, resize_watch_closure_free, GConnectFlags(0));
}

namespace {

// `idle` is the id of the queued layout, or 0 when none is waiting.
struct FontWatch {
  TextSize measured;
  void (*layout)(void*);
  void* state;
  guint idle = 0;
};

}  // namespace

void relayout_on_font_change(WindowHandle control, void (*layout)(void* state), void* state) {
  if (control == nullptr) return;
  auto* watch = new FontWatch{native_text_size(control), layout, state};
  g_signal_connect(control, "style-updated", G_CALLBACK(+[](GtkWidget* c, gpointer p) {
                     auto* w = static_cast<FontWatch*>(p);
                     const TextSize now = native_text_size(c);
                     // Style updates that do not alter the text's size, such as a change of
                     // colour, need no layout.
                     if (now.width == w->measured.width && now.height == w->measured.height) return;
                     w->measured = now;
                     // One queued layout covers all updates that arrive before it runs.
                     if (w->idle != 0) return;
                     w->idle = g_idle_add(+[](gpointer q) -> gboolean {
                       auto* ww = static_cast<FontWatch*>(q);
                       // Cleared before the layout, so that a style update during it can queue
                       // another.
                       ww->idle = 0;
                       ww->layout(ww->state);
                       return G_SOURCE_REMOVE;
                     }, w);
                   }),
                   watch);
  g_signal_connect(control, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* w = static_cast<FontWatch*>(p);
                     // A layout still queued would use the watch after it is deleted, so it is
                     // cancelled first.
                     if (w->idle != 0) g_source_remove(w->idle);
                     delete w;
                   }),
                   watch);
}

namespace {

// `dpi` is the resolution last reported to the callback, `idle` the queued check or 0, and
// `handler` the connection to the toolkit's settings.
struct DpiWatch {
  GtkWidget* window;
  int dpi;
  void (*changed)(void*, int, int);
  void* state;
  guint idle = 0;
  gulong handler = 0;
};

gboolean dpi_check(gpointer p) {
  auto* watch = static_cast<DpiWatch*>(p);
  // This source ends when the function returns; with the old id left in place no further check
  // would ever be queued.
  watch->idle = 0;
  const int now = native_dpi();
  if (now != watch->dpi) {
    const int old = watch->dpi;
    // Stored before the callback, so a check that runs while the callback is still busy compares
    // with the new value. Going from 96 to 144 dpi calls changed(state, 96, 144) once.
    watch->dpi = now;
    watch->changed(watch->state, old, now);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_dpi_change(WindowHandle window, void (*changed)(void* state, int old_dpi, int new_dpi), void* state) {
  GtkSettings* settings = gtk_settings_get_default();
  if (window == nullptr || settings == nullptr) return;
  auto* watch = new DpiWatch{window, native_dpi(), changed, state};
  // The toolkit takes the new resolution in its own handler of this
  // notification; the check runs after it, from the idle loop.
  watch->handler = g_signal_connect_swapped(settings, "notify::gtk-xft-dpi", G_CALLBACK(+[](gpointer p) {
                                              auto* w = static_cast<DpiWatch*>(p);
                                              // Several notifications before the loop is idle lead
                                              // to a single check.
                                              if (w->idle == 0) w->idle = g_idle_add(dpi_check, w);
                                            }),
                                            watch);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* w = static_cast<DpiWatch*>(p);
                     // The settings object outlives the window, so its handler has to be
                     // disconnected here or it would be called with a deleted watch.
                     if (GtkSettings* s = gtk_settings_get_default()) g_signal_handler_disconnect(s, w->handler);
                     if (w->idle != 0) g_source_remove(w->idle);
                     delete w;
                   }),
                   watch);
}

// Calls `changed` straight from the signal, once per notification, so one change of theme may call
// it several times. `this` is registered as the handlers' data, so the object must stay at its
// address while it lives.
DesktopSettingsWatch::DesktopSettingsWatch(void (*changed)(void* state), void* state) : changed_(changed), state_(state) {
  const auto notify = G_CALLBACK(+[](gpointer p) {
    auto* w = static_cast<DesktopSettingsWatch*>(p);
    w->changed_(w->state_);
  });
  for (const char* id : {"org.gnome.desktop.interface", "org.gnome.desktop.a11y.interface"}) {
    GSettings* settings = installed_settings(id);
    if (settings == nullptr) continue;
    g_signal_connect_swapped(settings, "changed", notify, this);
    // Keeps the reference: a settings object reports changes only while it exists. The destructor
    // releases it.
    settings_.push_back(G_OBJECT(settings));
  }
  if (GtkSettings* toolkit = gtk_settings_get_default()) {
    for (const char* name : {"notify::gtk-font-name", "notify::gtk-theme-name"}) {
      g_signal_connect_swapped(toolkit, name, notify, this);
    }
  }
}

DesktopSettingsWatch::~DesktopSettingsWatch() {
  // The handlers are found by their data, `this`; any left connected would call into a destroyed
  // object.
  if (GtkSettings* toolkit = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(toolkit, this);
  for (GObject* settings : settings_) {
    g_signal_handlers_disconnect_by_data(settings, this);
    g_object_unref(settings);
  }
}

bool scaled_window_size(WindowHandle window, int old_dpi, int new_dpi, int* width, int* height) {
  if (window == nullptr || !GTK_IS_WINDOW(window) || old_dpi <= 0 || new_dpi <= 0) return false;
  if (GdkWindow* gdk = gtk_widget_get_window(window)) {
    if (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return false;
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // The size the window would have without the work area's limit, kept
  // while the window has the size it was given last: a window cut to the
  // screen at a high resolution gets its whole size back at a lower one.
  struct Wanted {
    int width, height, given_width, given_height;
  };
  // A 1200 by 800 window going from 96 to 192 dpi wants 2400 by 1600 but is given 1920 by 1040 on
  // such a work area. Back at 96 dpi it still has the given size, so the scaling starts from 2400
  // by 1600 and returns 1200 by 800. Had the user resized it in between, its actual size would be
  // used.
  auto* wanted = static_cast<Wanted*>(g_object_get_data(G_OBJECT(window), "orvik-dpi-size"));
  if (wanted != nullptr && wanted->given_width == w && wanted->given_height == h) {
    w = wanted->width;
    h = wanted->height;
  }
  const int scaled_w = mul_div(w, new_dpi, old_dpi), scaled_h = mul_div(h, new_dpi, old_dpi);
  // The frame the window manager draws around it lies inside the work
  // area too.
  int frame_w = 0, frame_h = 0;
  // Before the window is realised there is no frame to measure and it counts as zero.
  if (GdkWindow* gdk = gtk_widget_get_window(window)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    frame_w = std::max(0, frame.width - gdk_window_get_width(gdk));
    frame_h = std::max(0, frame.height - gdk_window_get_height(gdk));
  }
  const WorkArea area = work_area(window);
  *width = std::clamp(scaled_w, 1, std::max(1, area.width - frame_w));
  *height = std::clamp(scaled_h, 1, std::max(1, area.height - frame_h));
  // Remembers both the unlimited size and the one handed out, so the caller must resize to the
  // latter for the match above to work. Setting the data frees the previous record.
  g_object_set_data_full(G_OBJECT(window), "orvik-dpi-size", new Wanted{scaled_w, scaled_h, *width, *height},
                         +[](gpointer p) { delete static_cast<Wanted*>(p); });
  return true;
}

bool refont_for_dpi(WindowHandle window, NativeFont& font, int old_dpi, int new_dpi, int* width, int* height) {
  font = native_font(window, 14, 400);
  apply_font(window, font);
  const bool resize = scaled_window_size(window, old_dpi, new_dpi, width, height);
  // scaled_window_size leaves the outputs untouched when it returns false, so the current size is
  // filled in for the caller to lay out with the new font.
  if (!resize) gtk_window_get_size(GTK_WINDOW(window), width, height);
  return resize;
}

void resize_window(WindowHandle window, int width, int height) {
  // Only the size: a move in the same request makes window managers keep
  // the old size (the size is already at most the work area's).
  if (window != nullptr && GTK_IS_WINDOW(window)) gtk_window_resize(GTK_WINDOW(window), width, height);
}

WorkArea work_area(WindowHandle window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  // An unrealised window is on no monitor yet, so the choice falls to the primary monitor, then to
  // the first one, and with none at all to 1024 by 768 at the origin.
  if (window != nullptr && gtk_widget_get_window(window) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  WorkArea area{0, 0, 1024, 768};
  if (monitor != nullptr) {
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    area = {r.x, r.y, r.width, r.height};
  }
  return area;
}

}  // namespace orvik

namespace orvik {

void free_menu_when_closed(WindowHandle menu) {
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destruction waits for the idle loop because a menu deactivates before the
                     // chosen item is activated; destroying it at once would lose the choice.
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
}

void popup_menu(WindowHandle menu, WindowHandle owner, WindowHandle anchor, bool end_edge) {
  gtk_widget_show_all(menu);
  if (owner != nullptr) gtk_menu_attach_to_widget(GTK_MENU(menu), owner, nullptr);
  // Connected before the menu opens. The menu destroys itself after closing, so the caller must
  // not use it again.
  free_menu_when_closed(menu);
  // Opens below the anchor: the menu's top corner meets the anchor's bottom corner, on the right
  // side for end_edge and on the left otherwise.
  gtk_menu_popup_at_widget(GTK_MENU(menu), anchor, end_edge ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST,
                           end_edge ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace orvik
