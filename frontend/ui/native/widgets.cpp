// Controls at fixed pixels, the owner-drawn action buttons and
// accessibility names.
#include "frontend/ui/native/widgets.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

constexpr const char* kAction = "OrvikNativeAction";
constexpr const char* kId = "orvik-id";
constexpr const char* kFrame = "orvik-frame";
constexpr const char* kText = "orvik-text";

void set_source(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, red(c) / 255.0, green(c) / 255.0, blue(c) / 255.0); }

void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

gboolean on_button_draw(GtkWidget* button, cairo_t* cr, gpointer) {
  draw_native_button(button, cr);
  return TRUE;  // the button is ours alone: the theme draws nothing
}

gboolean on_crossing(GtkWidget* button, GdkEventCrossing* event, gpointer) {
  if (NativeAction* action = action_of(button)) {
    action->hover = event->type == GDK_ENTER_NOTIFY;
    gtk_widget_queue_draw(button);
  }
  return FALSE;
}

gboolean on_button_key(GtkWidget* button, GdkEventKey* event, gpointer) {
  NativeAction* action = action_of(button);
  if (action == nullptr) return FALSE;
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter) {
    return FALSE;
  }
  if (event->type == GDK_KEY_PRESS) {
    // Held down, the key repeats: the button is clicked once.
    bool repeat = action->return_down;
    action->return_down = true;
    if (!repeat && gtk_widget_is_sensitive(button)) gtk_button_clicked(GTK_BUTTON(button));
  } else {
    action->return_down = false;
  }
  return TRUE;
}

// The tip an icon-only button shows while it has the keyboard focus: its
// name, at its left edge and px(4) below it.
GtkWidget* focus_tip(GtkWidget* button, bool create) {
  auto* tip = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(button), "orvik-focus-tip"));
  if (tip == nullptr && create) {
    tip = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_type_hint(GTK_WINDOW(tip), GDK_WINDOW_TYPE_HINT_TOOLTIP);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(tip), "OrvikFocusTip", "OrvikFocusTip");
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(tip), label);
    gtk_style_context_add_class(gtk_widget_get_style_context(tip), "tooltip");
    g_object_set_data_full(G_OBJECT(button), "orvik-focus-tip", tip, [](gpointer w) {
      gtk_widget_destroy(GTK_WIDGET(w));
    });
  }
  return tip;
}

gboolean on_focus_change(GtkWidget* button, GdkEventFocus* event, gpointer) {
  gtk_widget_queue_draw(button);
  NativeAction* action = action_of(button);
  if (event->in && action != nullptr && action->icon_only && !action->name.empty()) {
    GtkWidget* tip = focus_tip(button, true);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(tip));
    gtk_label_set_text(GTK_LABEL(label), action->name.c_str());
    int x = 0, y = 0;
    GdkWindow* window = gtk_widget_get_window(button);
    GtkAllocation a;
    gtk_widget_get_allocation(button, &a);
    if (window != nullptr) gdk_window_get_origin(window, &x, &y);
    if (!gtk_widget_get_has_window(button)) {
      x += a.x;
      y += a.y;
    }
    gtk_window_move(GTK_WINDOW(tip), x, y + a.height + window_px(button, 4));
    gtk_widget_show_all(tip);
  } else if (GtkWidget* tip = focus_tip(button, false)) {
    gtk_widget_hide(tip);
  }
  return FALSE;
}

GtkWidget* frame_of(GtkWidget* control) {
  auto* frame = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(control), kFrame));
  return frame != nullptr ? frame : control;
}

}  // namespace

WindowHandle fixed_of(WindowHandle window) {
  if (window == nullptr) return nullptr;
  if (GTK_IS_FIXED(window)) return window;
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "orvik-fixed"));
}

WindowHandle widget(WindowHandle parent, const char* window_class, const std::string& value, unsigned flags, int x,
                    int y, int width, int height, int id) {
  w(value);
  GtkWidget* control = nullptr;
  GtkWidget* frame = nullptr;
  const bool right_to_left = ui::rtl();
  if (std::strcmp(window_class, STATIC) == 0) {
    control = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(control), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(control), FALSE);
    gtk_label_set_text(GTK_LABEL(control), value.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(control), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(control), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(control), 0);
    gtk_label_set_yalign(GTK_LABEL(control), 0);
    gtk_label_set_justify(GTK_LABEL(control), right_to_left || (flags & style::right) ? GTK_JUSTIFY_RIGHT
                                                                                    : GTK_JUSTIFY_LEFT);
  } else if (std::strcmp(window_class, EDIT) == 0) {
    if (flags & style::multiline) {
      control = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(control), GTK_WRAP_WORD_CHAR);
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(control)), value.c_str(), -1);
      gtk_text_view_set_editable(GTK_TEXT_VIEW(control), (flags & style::read_only) ? FALSE : TRUE);
      gtk_text_view_set_left_margin(GTK_TEXT_VIEW(control), 4);
      gtk_text_view_set_right_margin(GTK_TEXT_VIEW(control), 4);
      frame = gtk_scrolled_window_new(nullptr, nullptr);
      // The text wraps at the width it is given; a wrapped view asks for
      // the width it was last laid out at, which would keep its window
      // from ever becoming narrower again, so the frame ignores it.
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_EXTERNAL, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(frame), control);
    } else {
      control = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(control), value.c_str());
      gtk_editable_set_editable(GTK_EDITABLE(control), (flags & style::read_only) ? FALSE : TRUE);
      if (flags & style::password) gtk_entry_set_visibility(GTK_ENTRY(control), FALSE);
      gtk_entry_set_width_chars(GTK_ENTRY(control), 1);
    }
    if (flags & style::ltr) gtk_widget_set_direction(control, GTK_TEXT_DIR_LTR);
  } else if (std::strcmp(window_class, COMBOBOX) == 0) {
    control = gtk_combo_box_text_new();
  } else if (std::strcmp(window_class, BUTTON) == 0) {
    // No child label: the button is drawn here, and its size is ours alone.
    control = gtk_button_new();
    g_object_set_data_full(G_OBJECT(control), kText, g_strdup(value.c_str()), g_free);
    gtk_widget_set_app_paintable(control, TRUE);
  } else if (std::strcmp(window_class, LISTVIEW) == 0) {
    control = gtk_tree_view_new();
    frame = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(frame), control);
  } else {
    return nullptr;
  }
  gtk_widget_set_can_focus(control, (flags & style::tabstop) || !GTK_IS_LABEL(control) ? TRUE : FALSE);
  g_object_set_data(G_OBJECT(control), kId, GINT_TO_POINTER(id + 0x10000));
  if (frame != nullptr) {
    g_object_set_data(G_OBJECT(control), kFrame, frame);
    g_object_set_data(G_OBJECT(frame), kId, GINT_TO_POINTER(id + 0x10000));
    g_object_set_data(G_OBJECT(frame), "orvik-inner", control);
  }
  GtkWidget* outer = frame != nullptr ? frame : control;
  if (GtkWidget* fixed = fixed_of(parent)) gtk_fixed_put(GTK_FIXED(fixed), outer, x, y);
  gtk_widget_set_size_request(outer, std::max(width, 0), std::max(height, 0));
  gtk_widget_show_all(outer);
  if (GTK_IS_BUTTON(control)) {
    if (id == 1) {
      bind_action(control, ui::Icon::check, ButtonStyle::primary, false);
    } else if (id == 2) {
      bind_action(control, ui::Icon::close, ButtonStyle::normal, false);
    } else {
      bind_action(control, ui::Icon::none, ButtonStyle::normal, false);
    }
  }
  return control;
}

int control_id(WindowHandle control) {
  if (control == nullptr) return -1;
  gpointer p = g_object_get_data(G_OBJECT(control), kId);
  return p == nullptr ? -1 : GPOINTER_TO_INT(p) - 0x10000;
}

WindowHandle find_control(WindowHandle window, int id) {
  if (window == nullptr) return nullptr;
  if (control_id(window) == id) {
    auto* inner = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "orvik-inner"));
    return inner != nullptr ? inner : window;
  }
  if (!GTK_IS_CONTAINER(window)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(window));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_control(GTK_WIDGET(c->data), id);
  }
  g_list_free(children);
  return found;
}

void move_control(WindowHandle control, int x, int y, int width, int height) {
  GtkWidget* outer = frame_of(control);
  GtkWidget* parent = gtk_widget_get_parent(outer);
  if (parent != nullptr && GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), outer, x, y);
  gtk_widget_set_size_request(outer, std::max(width, 0), std::max(height, 0));
}

void set_text(WindowHandle control, const std::string& value) {
  w(value);
  if (GTK_IS_WINDOW(control)) {
    gtk_window_set_title(GTK_WINDOW(control), value.c_str());
  } else if (GTK_IS_LABEL(control)) {
    gtk_label_set_text(GTK_LABEL(control), value.c_str());
  } else if (GTK_IS_ENTRY(control)) {
    gtk_entry_set_text(GTK_ENTRY(control), value.c_str());
  } else if (GTK_IS_TEXT_VIEW(control)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(control)), value.c_str(), -1);
  } else if (GTK_IS_BUTTON(control)) {
    g_object_set_data_full(G_OBJECT(control), kText, g_strdup(value.c_str()), g_free);
    if (NativeAction* action = action_of(control)) sync_action_name(control, *action);
    gtk_widget_queue_draw(control);
  }
}

NativeAction* action_of(WindowHandle button) {
  if (button == nullptr) return nullptr;
  return static_cast<NativeAction*>(g_object_get_data(G_OBJECT(button), kAction));
}

void bind_action(WindowHandle button, ui::Icon icon, ButtonStyle look, bool icon_only) {
  if (button == nullptr || !GTK_IS_BUTTON(button)) return;
  NativeAction* action = action_of(button);
  if (action == nullptr) {
    action = new NativeAction;
    g_object_set_data_full(G_OBJECT(button), kAction, action,
                           [](gpointer p) { delete static_cast<NativeAction*>(p); });
    g_signal_connect(button, "draw", G_CALLBACK(on_button_draw), nullptr);
    g_signal_connect(button, "enter-notify-event", G_CALLBACK(on_crossing), nullptr);
    g_signal_connect(button, "leave-notify-event", G_CALLBACK(on_crossing), nullptr);
    g_signal_connect(button, "key-press-event", G_CALLBACK(on_button_key), nullptr);
    g_signal_connect(button, "key-release-event", G_CALLBACK(on_button_key), nullptr);
    g_signal_connect(button, "focus-in-event", G_CALLBACK(on_focus_change), nullptr);
    g_signal_connect(button, "focus-out-event", G_CALLBACK(on_focus_change), nullptr);
    gtk_widget_add_events(button, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    sync_action_name(button, *action);
  }
  action->icon = icon;
  action->style = look;
  action->icon_only = icon_only;
  gtk_widget_queue_draw(button);
}

namespace {

struct Click {
  GtkWidget* button;
  void (*fn)(WindowHandle, void*);
  void* data;
};

void clicked_later(GtkButton* button, gpointer p) {
  auto* c = static_cast<Click*>(p);
  auto* pending = new Click{GTK_WIDGET(button), c->fn, c->data};
  g_object_ref(button);
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer q) -> gboolean {
    auto* click = static_cast<Click*>(q);
    GtkWidget* top = gtk_widget_get_toplevel(click->button);
    if (!gtk_widget_in_destruction(click->button) && window_alive(top)) click->fn(click->button, click->data);
    g_object_unref(click->button);
    delete click;
    return G_SOURCE_REMOVE;
  }, pending, nullptr);
}

}  // namespace

void on_click(WindowHandle button, void (*fn)(WindowHandle, void*), void* data) {
  g_signal_connect_data(button, "clicked", G_CALLBACK(clicked_later), new Click{button, fn, data},
                        [](gpointer p, GClosure*) { delete static_cast<Click*>(p); }, GConnectFlags(0));
}

TextSize action_size(WindowHandle button) {
  TextSize t = native_text_size(button, nullptr);
  int h = std::max(t.height + window_px(button, 16), window_px(button, 36));
  NativeAction* action = action_of(button);
  if (action != nullptr && action->icon_only) return {h, h};
  bool icon = action != nullptr && action->icon != ui::Icon::none;
  int width = std::max(t.width + window_px(button, icon ? 52 : 24), h);
  return {width, h};
}

bool draw_native_button(WindowHandle button, cairo_t* cr) {
  if (button == nullptr || !GTK_IS_BUTTON(button)) return false;
  NativeAction none_action;
  NativeAction* action = action_of(button);
  const NativeAction& a = action != nullptr ? *action : none_action;
  const int W = gtk_widget_get_allocated_width(button), H = gtk_widget_get_allocated_height(button);
  const GtkStateFlags state = gtk_widget_get_state_flags(button);
  const bool pressed = (state & GTK_STATE_FLAG_ACTIVE) != 0;
  const bool disabled = !gtk_widget_is_sensitive(button);
  const bool focus = gtk_widget_has_focus(button);
  const bool hot = pressed || a.hover || a.selected;
  const NativePalette p = native_palette();
  Colour outside, shape, border, ink;
  if (p.high_contrast) {
    outside = p.surface;
    if (a.style == ButtonStyle::primary && !disabled) {
      shape = border = system_colour(SystemColour::highlight);
      ink = system_colour(SystemColour::highlight_text);
    } else {
      shape = hot ? system_colour(SystemColour::highlight) : p.surface;
      border = a.style == ButtonStyle::borderless ? shape : p.border;
      ink = disabled ? system_colour(SystemColour::gray_text)
            : hot    ? system_colour(SystemColour::highlight_text)
                     : system_colour(SystemColour::button_text);
    }
  } else {
    outside = a.on_sidebar ? sidebar_colour(p) : p.surface;
    if (a.style == ButtonStyle::primary && !disabled) {
      shape = pressed ? (p.dark ? rgb(0x0E, 0x52, 0xA6) : rgb(0x05, 0x4A, 0x99)) : p.accent;
      border = shape;
      ink = rgb(0xFF, 0xFF, 0xFF);
    } else {
      shape = hot ? p.selection : outside;
      border = a.style == ButtonStyle::borderless ? shape : p.border;
      ink = disabled                          ? p.muted
            : a.style == ButtonStyle::danger ? (p.dark ? rgb(0xFF, 0x8C, 0x84) : rgb(0xB4, 0x23, 0x18))
                                              : p.text;
    }
  }
  cairo_save(cr);
  set_source(cr, outside);
  cairo_rectangle(cr, 0, 0, W, H);
  cairo_fill(cr);
  const double line = std::max(1, window_px(button, 1));
  rounded_rectangle(cr, line / 2, line / 2, W - line, H - line, window_px(button, 12) / 2.0);
  set_source(cr, shape);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, line);
  set_source(cr, border);
  cairo_stroke(cr);

  const bool right_to_left = gtk_widget_get_direction(button) == GTK_TEXT_DIR_RTL;
  const int is = window_px(button, 20), m = window_px(button, 12);
  if (a.icon != ui::Icon::none) {
    int top = (H - is) / 2;
    int left = a.icon_only ? (W - is) / 2 : (right_to_left ? W - is - m : m);
    paint_icon(cr, {left, top, left + is, top + is}, a.icon, ink, shape);
  }
  if (!a.icon_only) {
    std::string label = text(button);
    if (label.size() > 1023 * 3) label.resize(1023 * 3);
    int left = m, right = W - m;
    if (a.icon != ui::Icon::none) {
      if (right_to_left) right -= window_px(button, 28);
      else left += window_px(button, 28);
    }
    PangoLayout* layout = gtk_widget_create_pango_layout(button, label.c_str());
    int tw = 0, th = 0;
    set_source(cr, ink);
    if (!a.wrap) {
      pango_layout_get_pixel_size(layout, &tw, &th);
      double x = left + (right - left - tw) / 2.0;
      double y = (H - th) / 2.0;
      cairo_rectangle(cr, left, 0, std::max(0, right - left), H);
      cairo_clip(cr);
      cairo_move_to(cr, x, y);
    } else {
      pango_layout_set_width(layout, std::max(1, right - left) * PANGO_SCALE);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_alignment(layout, right_to_left ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
      pango_layout_get_pixel_size(layout, &tw, &th);
      int top = 0;
      if (H >= th + 2) top = (H - th) / 2;
      cairo_move_to(cr, left, top);
    }
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  cairo_restore(cr);
  if (focus) {
    cairo_save(cr);
    const double inset = window_px(button, 3) + 0.5;
    static const double dash[] = {1.0, 1.0};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, 1);
    set_source(cr, ink);
    cairo_rectangle(cr, inset, inset, W - 2 * inset, H - 2 * inset);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  return true;
}

void sync_action_name(WindowHandle button, NativeAction& action) {
  action.name = text(button);
  set_accessible_name(button, action.name);
  gtk_widget_set_tooltip_text(button, action.name.empty() ? nullptr : action.name.c_str());
  if (GtkWidget* tip = focus_tip(button, false)) {
    gtk_label_set_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(tip))), action.name.c_str());
  }
}

void set_accessible_name(WindowHandle window, const std::string& utf8) {
  if (window == nullptr) return;
  w(utf8);
  AtkObject* accessible = gtk_widget_get_accessible(window);
  if (accessible != nullptr) atk_object_set_name(accessible, utf8.c_str());
}

bool native_search_proc(WindowHandle entry, cairo_t* cr) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return false;
  const NativePalette p = native_palette();
  const int H = gtk_widget_get_allocated_height(entry), W = gtk_widget_get_allocated_width(entry);
  const int is = window_px(entry, 20), gap = window_px(entry, 8);
  const bool right_to_left = gtk_widget_get_direction(entry) == GTK_TEXT_DIR_RTL;
  int left = right_to_left ? W - gap - is : gap;
  int top = (H - is) / 2;
  cairo_save(cr);
  paint_icon(cr, {left, top, left + is, top + is}, ui::Icon::search, p.muted, p.surface);
  if (gtk_entry_get_text_length(GTK_ENTRY(entry)) == 0) {
    std::string placeholder = ui::text("search_placeholder");
    PangoLayout* layout = gtk_widget_create_pango_layout(entry, placeholder.c_str());
    int tw = 0, th = 0;
    int x0 = right_to_left ? gap : is + 2 * gap, x1 = right_to_left ? W - is - 2 * gap : W - gap;
    pango_layout_set_width(layout, std::max(1, x1 - x0) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, right_to_left ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    pango_layout_get_pixel_size(layout, &tw, &th);
    set_source(cr, p.muted);
    cairo_move_to(cr, x0, (H - th) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  cairo_restore(cr);
  return true;
}

void install_search_box(WindowHandle entry) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return;
  g_signal_connect_after(entry, "draw", G_CALLBACK(+[](GtkWidget* e, cairo_t* cr, gpointer) -> gboolean {
                           native_search_proc(e, cr);
                           return FALSE;
                         }),
                         nullptr);
  // Room for the magnifier on the leading side.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "entry { padding-left: " + std::to_string(window_px(entry, 36)) + "px; padding-right: " +
                     std::to_string(window_px(entry, 8)) + "px; }";
  if (gtk_widget_get_direction(entry) == GTK_TEXT_DIR_RTL) {
    rule = "entry { padding-right: " + std::to_string(window_px(entry, 36)) + "px; padding-left: " +
           std::to_string(window_px(entry, 8)) + "px; }";
  }
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(entry), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace orvik
