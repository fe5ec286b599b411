// The native remote viewer window under GTK: the controls sit in the
// window's fixed container at the toolkit's pixels, a 16 ms timer ticks the
// session and refreshes the title, the status line and the buttons, and the
// canvas paints the newest frame's own rows through cairo (black around the
// frame rectangle) and turns the keyboard, the pointer and the wheel into
// the session's input events while the user controls the machine.
//
// Relative pointer input confines the pointer with an X11 grab to an
// input-only window over the frame rectangle: the toolkit's own grab
// cannot confine it.
#include "frontend/ui/viewer/node_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/input_ui.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/native.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"
#include "frontend/ui/viewer/node_window_input.h"
#include "frontend/ui/viewer/node_window_paint.h"

namespace orvik {
namespace {

constexpr int kTake = 201, kRelease = 202, kSendKeys = 203, kRefresh = 204, kTargetBox = 206, kStatus = 207;
constexpr int kShortcut = 1000;

const Json::Value& at(const Json::Value& v, const char* name) {
  return v.isObject() ? v[name] : Json::Value::nullSingleton();
}

struct RemoteWindow {
  NodeViewerSession session;
  bool pointer_capture_enabled = true;
  int deadline_ms = 0;
  GtkWidget* window = nullptr;
  GtkWidget* canvas = nullptr;
  GtkWidget* target_box = nullptr;
  GtkWidget* status_label = nullptr;
  GtkWidget* buttons[4] = {};
  bool captured = false;
  bool was_controlling = false;
  // The input-only window the pointer is confined to while captured.
  ::Window confine = 0;
  // X11 keeps no earlier confinement to restore: a release only ungrabs.
  bool had_previous_clip = false;
  NodeCanvasInput input;
  std::shared_ptr<const DisplayFrame> shown_frame;
  std::shared_ptr<const Json::Value> last_status = std::make_shared<const Json::Value>();
  std::string local_error;
  std::string fatal_error;
  std::string pending_shortcut;
  bool shortcut_sent = false;
  // A click asked for control while another window held the input focus:
  // control is taken when the focus arrives (the click that activates the
  // window), unless the window loses it or control is released first.
  bool take_on_focus = false;
  std::uint64_t started_at = 0;
  std::uint64_t surface_generation = 0;
  std::string title;
  std::string known_name, known_node;  // from the caller, until the node's record
  std::string status_text;
  // What the controls were last set from: while it all stands (and no
  // shortcut waits), a tick sets nothing again.
  const bool idle_paths = node_viewer_idle_paths();
  std::shared_ptr<const Json::Value> settled_status;
  std::shared_ptr<const DisplayFrame> settled_frame;
  std::string settled_local_error, settled_fatal_error;
  std::uint32_t render_count = 0;
  int laid_out_width = -1, laid_out_height = -1;
  guint timer = 0;
  bool closed = false;
  std::unique_ptr<DesktopSettingsWatch> desktop;

  RemoteWindow(const Json::Value& target, CloudCall api, NodePeerConnector connector, int deadline)
      : session(target, std::move(api), std::move(connector), "sdl"), deadline_ms(deadline) {}

  // "orvik · MACHINE · NODE", the machine's place held by the catalogue's
  // words while no name is known.
  static std::string title_of(const std::string& name, const std::string& node) {
    std::string t = "orvik · " + (name.empty() ? ui::text("remote_vm") : name);
    if (!node.empty()) t += " · " + node;
    return t;
  }

  int px(int n) const { return window_px(window, n); }
  // Whether the keyboard focus of the display lies in this window. The X
  // server's focus, not the toolkit's activation: an open menu of the
  // window holds a grab that makes the toolkit see the window inactive.
  bool foreground() const {
    GdkWindow* top = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (top == nullptr || !GDK_IS_X11_WINDOW(top)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(top);
    const ::Window own = GDK_WINDOW_XID(top);
    ::Window focus = 0;
    int revert = 0;
    // Another program's window may go away while it is asked about.
    GdkDisplay* gdk_display = gdk_window_get_display(top);
    gdk_x11_display_error_trap_push(gdk_display);
    XGetInputFocus(display, &focus, &revert);
    bool ours = false;
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
      if (focus == own) {
        ours = true;
        break;
      }
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return ours;
  }
  bool controlling() const { return at(at(*last_status, "control"), "controlling") == Json::Value(true); }

  NodeFrameRect frame_rect() const {
    const DisplayFrame* f = shown_frame.get();
    return node_frame_rect(gtk_widget_get_allocated_width(canvas), gtk_widget_get_allocated_height(canvas),
                           f != nullptr ? f->width : 0, f != nullptr ? f->height : 0);
  }

  NodeCanvasView view() const {
    const Json::Value& frame = at(*last_status, "frame");
    NodeCanvasView v;
    v.controlling = controlling();
    v.absolute = at(frame, "absolute_input") == Json::Value(true);
    v.relative = at(frame, "relative_input") == Json::Value(true);
    if (shown_frame) {
      v.frame_width = shown_frame->width;
      v.frame_height = shown_frame->height;
    }
    v.rect = frame_rect();
    return v;
  }

  // Forgets a shortcut waiting for control and a take waiting for the focus.
  void drop_pending() {
    pending_shortcut.clear();
    shortcut_sent = false;
    take_on_focus = false;
  }

  // Confines the pointer to the frame rectangle, hides it and puts it at
  // the rectangle's centre, where relative movement is measured from.
  void capture_mouse() {
    GdkWindow* top = gtk_widget_get_window(window);
    GdkWindow* area = gtk_widget_get_window(canvas);
    if (top == nullptr || area == nullptr || !GDK_IS_X11_WINDOW(top)) {
      throw Error("VIEWER_FAILED", "Cannot capture the Viewer pointer");
    }
    const NodeFrameRect r = frame_rect();
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(canvas, window, r.left, r.top, &x, &y);
    Display* display = GDK_WINDOW_XDISPLAY(top);
    const ::Window parent = GDK_WINDOW_XID(top);
    confine = XCreateWindow(display, parent, x, y, unsigned(std::max(1, r.right - r.left)),
                            unsigned(std::max(1, r.bottom - r.top)), 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XMapWindow(display, confine);
    GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(top), GDK_BLANK_CURSOR);
    // Owner events: the pointer's events reach the toolkit's own windows
    // as ever; the grab only keeps the pointer inside.
    const int grabbed =
        XGrabPointer(display, parent, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, confine, gdk_x11_cursor_get_xcursor(blank), CurrentTime);
    if (grabbed != GrabSuccess) {
      XDestroyWindow(display, confine);
      confine = 0;
      XFlush(display);
      g_object_unref(blank);
      throw Error("VIEWER_FAILED", "Cannot capture the Viewer pointer");
    }
    gdk_window_set_cursor(area, blank);
    g_object_unref(blank);
    captured = true;
    had_previous_clip = false;
    const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    input.set_pointer(cx, cy);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(canvas, window, cx, cy, &wx, &wy);
    XWarpPointer(display, None, parent, 0, 0, 0, 0, wx, wy);
    XFlush(display);
  }

  void release_mouse() {
    if (!captured) return;
    captured = false;
    GdkWindow* top = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (top != nullptr && GDK_IS_X11_WINDOW(top)) {
      Display* display = GDK_WINDOW_XDISPLAY(top);
      XUngrabPointer(display, CurrentTime);
      if (confine != 0) XDestroyWindow(display, confine);
      XFlush(display);
    }
    confine = 0;
    if (GdkWindow* area = canvas != nullptr ? gtk_widget_get_window(canvas) : nullptr) {
      gdk_window_set_cursor(area, nullptr);  // the arrow again
    }
    input.forget_pointer();
  }

  // After a failure: no shortcut, no capture, no control.
  void release() {
    drop_pending();
    release_mouse();
    try {
      session.release_control();
    } catch (const Error&) {
    }
  }

  void event(const std::string& action, const Json::Value& arguments) {
    session.input(action, arguments, "viewer-native-" + uuid(), surface_generation);
  }

  // Runs one handler of the window; a failure shows as the status line's
  // error (kept in `local_error`, or in `error` when given) and gives
  // everything back.
  template <typename F>
  void guarded(F&& f, std::string* error = nullptr) {
    std::string& into = error != nullptr ? *error : local_error;
    try {
      f();
    } catch (const Error& e) {
      into = e.code;
      release();
    } catch (const std::exception&) {
      into = "NODE_VIEW_UNAVAILABLE";
      release();
    }
  }

  // Carries out what a canvas event asks; true when it is handled.
  bool apply(const NodeCanvasStep& step) {
    // Taking or giving back control is a new request: an earlier one's
    // error no longer describes the window.
    if (step.take_control || step.release) local_error.clear();
    guarded([&] {
      if (step.release) {
        drop_pending();
        release_mouse();
        session.release_control();
      }
      if (step.take_control) {
        gtk_widget_grab_focus(canvas);
        if (foreground()) {
          session.set_active(true);
          session.take_control();
        } else {
          take_on_focus = true;
          gtk_window_present(GTK_WINDOW(window));
        }
      }
      for (const NodeCanvasEvent& e : step.events) event(e.action, e.arguments);
    });
    return step.handled;
  }

  bool key(GdkEventKey* e) {
    const unsigned evdev = e->hardware_keycode >= 8 ? e->hardware_keycode - 8u : 0u;
    return apply(input.key(e->type == GDK_KEY_PRESS, evdev, e->keyval, controlling()));
  }

  void focus_lost() {
    drop_pending();
    release_mouse();
    guarded([&] { session.set_active(false); });
  }

  void layout() {
    if (canvas == nullptr) return;
    const int W = gtk_widget_get_allocated_width(fixed_of(window));
    const int H = gtk_widget_get_allocated_height(fixed_of(window));
    if (W != laid_out_width || H != laid_out_height) release_mouse();  // the rectangle moves
    laid_out_width = W;
    laid_out_height = H;
    const int margin = px(12), gap = px(8), height = px(34), line = height + gap;
    int x = margin, y = margin;
    for (GtkWidget* button : buttons) {
      const int width = std::clamp(native_text_size(button).width + px(30), px(100), std::max(px(100), W - 2 * margin));
      if (x + width > W - margin && x > margin) {
        y += line;
        x = margin;
      }
      move_control(button, ui::rtl() ? W - width - x : x, y, width, height);
      x += width + gap;
    }
    y += line;
    move_control(target_box, margin, y, std::max(1, W - 2 * margin), px(26));
    y += px(32);
    move_control(status_label, margin, y, std::max(1, W - 2 * margin), px(42));
    y += px(48);
    move_control(canvas, margin, y, std::max(1, W - 2 * margin), std::max(1, H - margin - y));
  }

  // A new resolution: the pointer is let go, the font and the window
  // follow the new pixels, and the controls are placed again.
  void dpi_changed(int old_dpi, int new_dpi) {
    settled_status.reset();
    release_mouse();
    int width = 0, height = 0;
    const bool resize = scaled_window_size(window, old_dpi, new_dpi, &width, &height);
    apply_font(window, native_font(window, 16, 400));
    if (resize) resize_window(window, width, height);
    gtk_widget_set_size_request(window, px(720), px(480));
    layout();
  }

  // The desktop's appearance changed: the palette is read again and the
  // whole window repainted with it.
  void palette() {
    settled_status.reset();
    native_surface_brush();
    gtk_widget_queue_draw(window);
  }

  void paint(cairo_t* cr) {
    if (paint_node_frame(cr, gtk_widget_get_allocated_width(canvas), gtk_widget_get_allocated_height(canvas),
                         shown_frame.get())) {
      ++render_count;
    }
  }

  void tick() {
    if (fatal_error.empty()) guarded([&] { session.tick(); }, &fatal_error);
    last_status = session.shown_status();
    std::shared_ptr<const DisplayFrame> f = session.frame();
    if (f != shown_frame) {
      shown_frame = std::move(f);
      gtk_widget_queue_draw(canvas);
    }
    if (idle_paths && pending_shortcut.empty() && last_status == settled_status && shown_frame == settled_frame &&
        local_error == settled_local_error && fatal_error == settled_fatal_error) {
      if (deadline_ms > 0 && host_uptime_ms() - started_at >= std::uint64_t(deadline_ms)) close();
      return;
    }
    const Json::Value& control = at(*last_status, "control");
    const bool active = controlling();
    guarded([&] {
      if (active) {
        surface_generation = at(control, "surface_generation").isUInt64() ? at(control, "surface_generation").asUInt64() : 0;
        if (!was_controlling) {
          const Json::Value& frame = at(*last_status, "frame");
          if (pending_shortcut.empty() && at(frame, "relative_input") == Json::Value(true) &&
              at(frame, "absolute_input") != Json::Value(true) && pointer_capture_enabled && !captured &&
              foreground()) {
            capture_mouse();
          }
          was_controlling = true;
        }
      } else {
        surface_generation = 0;
        release_mouse();
        was_controlling = false;
      }
      // A guest shortcut: sent once control came, control given back once
      // the input has drained; dropped when control failed.
      if (!pending_shortcut.empty()) {
        if (!shortcut_sent && active) {
          Json::Value arguments(Json::objectValue);
          arguments["key"] = pending_shortcut;
          shortcut_sent = true;
          event("key", arguments);
        } else if (shortcut_sent && at(control, "pending").isIntegral() && at(control, "pending").asUInt64() == 0 &&
                   at(control, "in_flight") != Json::Value(true)) {
          drop_pending();
          session.release_control();
        } else if (!at(control, "last_error").isNull()) {
          drop_pending();
        }
      }
    });

    const std::string role = at(*last_status, "root_role").asString();
    const bool interactive = (role == "operator" || role == "manager") && shown_frame && fatal_error.empty() &&
                             at(*last_status, "last_error").isNull();
    gtk_widget_set_sensitive(buttons[0], interactive && !active && at(control, "state") != "acquiring");
    gtk_widget_set_sensitive(buttons[1], active);
    gtk_widget_set_sensitive(buttons[2], interactive);
    gtk_widget_set_sensitive(buttons[3], TRUE);

    const Json::Value& name = at(at(at(*last_status, "view"), "config"), "name");
    const Json::Value& node = at(*last_status, "node_name");
    const std::string t = title_of(name.isString() && !name.asString().empty() ? name.asString() : known_name,
                                   node.isString() && !node.asString().empty() ? node.asString() : known_node);
    if (t != title) {
      title = t;
      set_text(window, title);
    }

    const std::string state = at(*last_status, "state").asString();
    const std::string key = state == "connected"      ? "node_connected"
                            : state == "connecting"   ? "node_connecting"
                            : state == "disconnected" ? "node_disconnected"
                                                      : state;
    std::string line = ui::text(key) + " · " + (active ? ui::text("control_active") + " · F12" : ui::text("view_only"));
    std::string error = !fatal_error.empty()                         ? fatal_error
                        : !local_error.empty()                       ? local_error
                        : at(*last_status, "last_error").isString()   ? at(*last_status, "last_error").asString()
                        : at(control, "last_error").isString()       ? at(control, "last_error").asString()
                                                                     : std::string();
    if (!error.empty()) line += " · " + error;
    if (line != status_text) {
      status_text = line;
      set_text(status_label, status_text);
    }
    settled_status = last_status;
    settled_frame = shown_frame;
    settled_local_error = local_error;
    settled_fatal_error = fatal_error;
    if (deadline_ms > 0 && host_uptime_ms() - started_at >= std::uint64_t(deadline_ms)) close();
  }

  // The guest shortcuts, below the send keys button.
  void send_keys_menu() {
    GtkWidget* menu = gtk_menu_new();
    const auto shortcuts = input_ui::shortcuts();
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
      GtkWidget* item = gtk_menu_item_new_with_label(shortcuts[i].second.c_str());
      g_object_set_data(G_OBJECT(item), "orvik-command", GINT_TO_POINTER(kShortcut + int(i)));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
                         static_cast<RemoteWindow*>(p)->command(
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvik-command")));
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    popup_menu(menu, window, buttons[2]);
  }

  void shortcut(int index) {
    const auto shortcuts = input_ui::shortcuts();
    if (index < 0 || std::size_t(index) >= shortcuts.size()) throw Error("INVALID_ARGUMENT", "Unknown guest shortcut");
    if (!foreground()) {
      throw Error("NODE_VIEW_INPUT_INACTIVE", "Activate the Viewer before sending guest keys");
    }
    gtk_widget_grab_focus(canvas);
    session.set_active(true);
    last_status = session.shown_status();
    const Json::Value& control = at(*last_status, "control");
    surface_generation = at(control, "surface_generation").isUInt64() ? at(control, "surface_generation").asUInt64() : 0;
    if (controlling()) {
      Json::Value arguments(Json::objectValue);
      arguments["key"] = shortcuts[std::size_t(index)].first;
      event("key", arguments);
      return;
    }
    session.take_control();
    pending_shortcut = shortcuts[std::size_t(index)].first;
    shortcut_sent = false;
  }

  void command(int id) {
    local_error.clear();
    guarded([&] {
      if (id == kTake) {
        gtk_widget_grab_focus(canvas);
        session.set_active(foreground());
        session.take_control();
      } else if (id == kRelease) {
        drop_pending();
        release_mouse();
        session.release_control();
      } else if (id == kSendKeys) {
        send_keys_menu();
      } else if (id == kRefresh) {
        fatal_error.clear();
        drop_pending();
        release_mouse();
        session.release_control();
        session.refresh();
      } else if (id >= kShortcut) {
        shortcut(id - kShortcut);
      }
    });
  }

  void activation_changed() {
    const bool active = foreground();
    if (!active) {
      drop_pending();
      release_mouse();
    }
    guarded([&] {
      session.set_active(active);
      if (active && take_on_focus) {
        take_on_focus = false;
        session.take_control();
      }
    });
  }

  void minimised(bool iconified) {
    release_mouse();
    guarded([&] {
      session.set_visible(!iconified);
      if (iconified) {
        drop_pending();
        session.set_active(false);
      }
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    drop_pending();
    release_mouse();
    try {
      session.set_active(false);
    } catch (const Error&) {
    }
    release();
    gtk_main_quit();
  }

  // Follows the desktop's appearance settings and its resolution.
  void watch_desktop() {
    desktop = std::make_unique<DesktopSettingsWatch>(+[](void* p) { static_cast<RemoteWindow*>(p)->palette(); }, this);
    on_dpi_change(window, +[](void* p, int old_dpi, int new_dpi) { static_cast<RemoteWindow*>(p)->dpi_changed(old_dpi, new_dpi); },
                  this);
    g_signal_connect_swapped(window, "notify::scale-factor", G_CALLBACK(+[](gpointer p) {
                               auto* w = static_cast<RemoteWindow*>(p);
                               w->dpi_changed(native_dpi(), native_dpi());
                             }),
                             this);
  }
};

gboolean on_tick(gpointer p) {
  static_cast<RemoteWindow*>(p)->tick();
  return G_SOURCE_CONTINUE;
}

void on_button(WindowHandle button, void* p) { static_cast<RemoteWindow*>(p)->command(control_id(button)); }

// The canvas's pointer, button, wheel and focus events.
void connect_canvas(RemoteWindow& rw) {
  gtk_widget_add_events(rw.canvas, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                       GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                       GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(rw.canvas, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer p) -> gboolean {
                     static_cast<RemoteWindow*>(p)->paint(cr);
                     return TRUE;
                   }),
                   &rw);
  const auto button = +[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
    auto* w = static_cast<RemoteWindow*>(p);
    // Double and triple clicks come as presses of their own too.
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return FALSE;
    return w->apply(w->input.button(e->type == GDK_BUTTON_PRESS, e->button, w->controlling()));
  };
  g_signal_connect(rw.canvas, "button-press-event", G_CALLBACK(button), &rw);
  g_signal_connect(rw.canvas, "button-release-event", G_CALLBACK(button), &rw);
  g_signal_connect(rw.canvas, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer p) -> gboolean {
                     auto* w = static_cast<RemoteWindow*>(p);
                     return w->apply(w->input.motion(int(e->x), int(e->y), w->view()));
                   }),
                   &rw);
  g_signal_connect(rw.canvas, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer p) -> gboolean {
                     auto* w = static_cast<RemoteWindow*>(p);
                     const int delta = e->direction == GDK_SCROLL_UP ? 120 : e->direction == GDK_SCROLL_DOWN ? -120 : 0;
                     return w->apply(w->input.wheel(delta, w->controlling()));
                   }),
                   &rw);
  g_signal_connect(rw.canvas, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer p) -> gboolean {
                     static_cast<RemoteWindow*>(p)->focus_lost();
                     return FALSE;
                   }),
                   &rw);
  // Keys reach the window first: while the canvas has the focus, it takes
  // them before the window's mnemonics and focus keys do.
  const auto key = +[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
    auto* w = static_cast<RemoteWindow*>(p);
    return gtk_widget_has_focus(w->canvas) && w->key(e);
  };
  g_signal_connect(rw.window, "key-press-event", G_CALLBACK(key), &rw);
  g_signal_connect(rw.window, "key-release-event", G_CALLBACK(key), &rw);
}

}  // namespace

bool node_viewer_window_available() {
  try {
    native_init();
    return true;
  } catch (const Error&) {
    return false;
  }
}

Json::Value node_viewer_window(const Json::Value& target, CloudCall api, NodePeerConnector connector,
                               int deadline_ms) {
  if (deadline_ms < 0 || deadline_ms > 60000) throw Error("INVALID_ARGUMENT", "Native Viewer deadline is invalid");
  Json::Value binding = target;
  std::string known[2];
  const char* const shown[2] = {"name", "node_name"};
  for (int i = 0; i < 2 && binding.isObject(); ++i) {
    if (!binding.isMember(shown[i])) continue;
    const Json::Value& text = binding[shown[i]];
    if (!text.isString() || text.asString().size() > 256) {
      throw Error("INVALID_ARGUMENT", "Use a VM name, an unambiguous VM ID or a node/VM reference");
    }
    known[i] = text.asString();
    binding.removeMember(shown[i]);
  }
  validate_vm_target_binding(binding);  // before the display is asked for
  native_init();
  RemoteWindow rw(binding, std::move(api), std::move(connector), deadline_ms);
  rw.known_name = known[0];
  rw.known_node = known[1];
  rw.title = RemoteWindow::title_of(rw.known_name, rw.known_node);
  rw.window = native_window("OrvikNodeViewer", rw.title, nullptr);
  if (rw.window == nullptr) throw Error("VIEWER_FAILED", "Cannot create native remote Viewer");
  gtk_window_set_default_size(GTK_WINDOW(rw.window), 1100, 760);
  gtk_widget_set_size_request(rw.window, rw.px(720), rw.px(480));
  static const std::pair<int, const char*> kButtons[] = {
      {kTake, "take_control"}, {kRelease, "release_control"}, {kSendKeys, "send_keys"}, {kRefresh, "refresh"}};
  for (int i = 0; i < 4; ++i) {
    rw.buttons[i] = widget(rw.window, BUTTON, ui::text(kButtons[i].second), style::tabstop, 0, 0, 1, 1,
                           kButtons[i].first);
    if (rw.buttons[i] == nullptr) throw Error("VIEWER_FAILED", "Cannot create native Viewer button");
    on_click(rw.buttons[i], on_button, &rw);
  }
  const Json::Value status = rw.session.status();
  rw.target_box = widget(rw.window, EDIT, at(at(status, "target"), "ref").asString(),
                         style::tabstop | style::read_only, 0, 0, 1, 1, kTargetBox);
  rw.status_label = widget(rw.window, STATIC, "", 0, 0, 0, 1, 1, kStatus);
  rw.canvas = gtk_drawing_area_new();
  if (rw.target_box == nullptr || rw.status_label == nullptr || rw.canvas == nullptr) {
    throw Error("VIEWER_FAILED", "Cannot create native remote Viewer controls");
  }
  gtk_widget_set_name(rw.canvas, "OrvikNodeCanvas");
  gtk_widget_set_can_focus(rw.canvas, TRUE);
  set_accessible_name(rw.canvas, "Guest display");
  gtk_fixed_put(GTK_FIXED(fixed_of(rw.window)), rw.canvas, 0, 0);
  apply_font(rw.window, native_font(rw.window, 16, 400));
  connect_canvas(rw);
  g_signal_connect(fixed_of(rw.window), "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer p) {
                     static_cast<RemoteWindow*>(p)->layout();
                   }),
                   &rw);
  // A close request, or the X window destroyed from outside: the viewer ends.
  for (const char* signal : {"delete-event", "destroy-event"}) {
    g_signal_connect(rw.window, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       static_cast<RemoteWindow*>(p)->close();
                       return TRUE;
                     }),
                     &rw);
  }
  g_signal_connect(rw.window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                     auto* w = static_cast<RemoteWindow*>(p);
                     if (!w->closed) w->activation_changed();
                   }),
                   &rw);
  g_signal_connect(rw.window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     auto* w = static_cast<RemoteWindow*>(p);
                     if (!w->closed && (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
                       w->minimised((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
                     }
                     return FALSE;
                   }),
                   &rw);
  rw.watch_desktop();
  // The title, the status line and the buttons show the session's state
  // from the window's first appearance: until the first tick every button
  // would be offered, control too, before any frame is shown.
  rw.started_at = host_uptime_ms();
  rw.tick();
  gtk_widget_show_all(rw.window);
  rw.layout();
  rw.timer = g_timeout_add(16, on_tick, &rw);
  gtk_window_present(GTK_WINDOW(rw.window));
  gtk_main();
  g_source_remove(rw.timer);
  rw.release_mouse();
  Json::Value result = rw.session.status();
  result["native"] = object({{"framework", "gtk"}, {"render_count", Json::UInt(rw.render_count)}, {"closed", true}});
  gtk_widget_destroy(rw.window);
  return result;
}

}  // namespace orvik
