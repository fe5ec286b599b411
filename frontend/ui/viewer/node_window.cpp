// The native remote viewer window under GTK: the controls sit in the
// window's fixed container at the toolkit's pixels, a 16 ms timer ticks the
// session and refreshes the title, the status line and the buttons, and the
// canvas paints the newest frame's own rows through cairo (black around the
// frame rectangle).
#include "frontend/ui/viewer/node_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>

#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/native.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"

namespace orvik {
namespace {

constexpr int kTake = 201, kRelease = 202, kSendKeys = 203, kRefresh = 204, kTargetBox = 206, kStatus = 207;

struct Rect {
  int left, top, right, bottom;
};

// The frame's place in a canvas of W x H: scaled to fit (up or down),
// centred; the whole canvas without a frame.
Rect frame_rect(int W, int H, const DisplayFrame* frame) {
  if (frame == nullptr || frame->width == 0 || frame->height == 0) return {0, 0, W, H};
  const double s = std::min(double(H) / frame->height, double(W) / frame->width);
  const int width = std::max(1, int(frame->width * s));
  const int height = std::max(1, int(frame->height * s));
  const int left = (W - width) / 2, top = (H - height) / 2;
  return {left, top, left + width, top + height};
}

const Json::Value& at(const Json::Value& v, const char* name) {
  return v.isObject() ? v[name] : Json::Value::nullSingleton();
}

struct RemoteWindow {
  NodeViewerSession session;
  int deadline_ms = 0;
  GtkWidget* window = nullptr;
  GtkWidget* canvas = nullptr;
  GtkWidget* target_box = nullptr;
  GtkWidget* status_label = nullptr;
  GtkWidget* buttons[4] = {};
  std::shared_ptr<const DisplayFrame> shown_frame;
  Json::Value last_status;
  std::string local_error;
  std::string fatal_error;
  std::uint64_t started_at = 0;
  std::string title;
  std::string status_text;
  std::uint32_t render_count = 0;
  guint timer = 0;
  bool closed = false;

  RemoteWindow(const Json::Value& target, CloudCall api, NodePeerConnector connector, int deadline)
      : session(target, std::move(api), std::move(connector), "sdl"), deadline_ms(deadline) {}

  int px(int n) const { return window_px(window, n); }
  bool foreground() const { return window != nullptr && gtk_window_is_active(GTK_WINDOW(window)); }

  void release() {
    try {
      session.release_control();
    } catch (const Error&) {
    }
  }

  void layout() {
    if (canvas == nullptr) return;
    const int W = gtk_widget_get_allocated_width(fixed_of(window));
    const int H = gtk_widget_get_allocated_height(fixed_of(window));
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

  void paint(cairo_t* cr) {
    const int W = gtk_widget_get_allocated_width(canvas), H = gtk_widget_get_allocated_height(canvas);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    const DisplayFrame* f = shown_frame.get();
    if (f == nullptr || f->width == 0 || f->height == 0) return;
    const Rect r = frame_rect(W, H, f);
    // Blue, green, red, unused per pixel: cairo's RGB24 on this byte order.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(f->pixels.data()), CAIRO_FORMAT_RGB24, int(f->width), int(f->height),
        int(f->width) * 4);
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr);
    cairo_translate(cr, r.left, r.top);
    cairo_scale(cr, double(r.right - r.left) / f->width, double(r.bottom - r.top) / f->height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    ++render_count;
  }

  void tick() {
    if (fatal_error.empty()) {
      try {
        session.tick();
      } catch (const Error& e) {
        fatal_error = e.code;
        release();
      } catch (const std::exception&) {
        fatal_error = "NODE_VIEW_UNAVAILABLE";
        release();
      }
    }
    last_status = session.status();
    std::shared_ptr<const DisplayFrame> f = session.frame();
    if (f != shown_frame) {
      shown_frame = std::move(f);
      gtk_widget_queue_draw(canvas);
    }
    const Json::Value& control = at(last_status, "control");
    const bool controlling = at(control, "controlling") == Json::Value(true);
    const std::string role = at(last_status, "root_role").asString();
    const bool interactive = (role == "operator" || role == "manager") && shown_frame && fatal_error.empty() &&
                             at(last_status, "last_error").isNull();
    gtk_widget_set_sensitive(buttons[0], interactive && !controlling && at(control, "state") != "acquiring");
    gtk_widget_set_sensitive(buttons[1], controlling);
    gtk_widget_set_sensitive(buttons[2], interactive);
    gtk_widget_set_sensitive(buttons[3], TRUE);

    const Json::Value& name = at(at(at(last_status, "view"), "config"), "name");
    const Json::Value& node = at(last_status, "node_name");
    std::string t = "orvik · " + (name.isString() ? name.asString() : ui::text("remote_vm"));
    if (node.isString() && !node.asString().empty()) t += " · " + node.asString();
    if (t != title) {
      title = t;
      set_text(window, title);
    }

    const std::string state = at(last_status, "state").asString();
    const std::string key = state == "connected"      ? "node_connected"
                            : state == "connecting"   ? "node_connecting"
                            : state == "disconnected" ? "node_disconnected"
                                                      : state;
    std::string line = ui::text(key) + " · " + (controlling ? ui::text("control_active") + " · F12" : ui::text("view_only"));
    std::string error = !fatal_error.empty()                         ? fatal_error
                        : !local_error.empty()                       ? local_error
                        : at(last_status, "last_error").isString()   ? at(last_status, "last_error").asString()
                        : at(control, "last_error").isString()       ? at(control, "last_error").asString()
                                                                     : std::string();
    if (!error.empty()) line += " · " + error;
    if (line != status_text) {
      status_text = line;
      set_text(status_label, status_text);
    }
    if (deadline_ms > 0 && host_uptime_ms() - started_at >= std::uint64_t(deadline_ms)) close();
  }

  void command(int id) {
    local_error.clear();
    try {
      if (id == kTake) {
        gtk_widget_grab_focus(canvas);
        session.set_active(foreground());
        session.take_control();
      } else if (id == kRelease) {
        session.release_control();
      } else if (id == kRefresh) {
        fatal_error.clear();
        session.release_control();
        session.refresh();
      }
    } catch (const Error& e) {
      local_error = e.code;
      release();
    }
  }

  void close() {
    if (closed) return;
    closed = true;
    try {
      session.set_active(false);
    } catch (const Error&) {
    }
    release();
    gtk_main_quit();
  }
};

gboolean on_tick(gpointer p) {
  static_cast<RemoteWindow*>(p)->tick();
  return G_SOURCE_CONTINUE;
}

void on_button(WindowHandle button, void* p) { static_cast<RemoteWindow*>(p)->command(control_id(button)); }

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
  validate_vm_target_binding(target);  // before the display is asked for
  native_init();
  RemoteWindow rw(target, std::move(api), std::move(connector), deadline_ms);
  rw.window = native_window("OrvikNodeViewer", "orvik · " + ui::text("remote_vm"), nullptr);
  if (rw.window == nullptr) throw Error("VIEWER_FAILED", "Cannot create native remote Viewer");
  rw.title = "orvik · " + ui::text("remote_vm");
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
  g_signal_connect(rw.canvas, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer p) -> gboolean {
                     static_cast<RemoteWindow*>(p)->paint(cr);
                     return TRUE;
                   }),
                   &rw);
  g_signal_connect(fixed_of(rw.window), "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer p) {
                     static_cast<RemoteWindow*>(p)->layout();
                   }),
                   &rw);
  g_signal_connect(rw.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<RemoteWindow*>(p)->close();
                     return TRUE;
                   }),
                   &rw);
  g_signal_connect(rw.window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
                     auto* w = static_cast<RemoteWindow*>(p);
                     if (w->closed) return;
                     try {
                       w->session.set_active(w->foreground());
                     } catch (const Error& e) {
                       w->local_error = e.code;
                     }
                   }),
                   &rw);
  gtk_widget_show_all(rw.window);
  rw.layout();
  rw.started_at = host_uptime_ms();
  rw.timer = g_timeout_add(16, on_tick, &rw);
  gtk_window_present(GTK_WINDOW(rw.window));
  gtk_main();
  g_source_remove(rw.timer);
  Json::Value result = rw.session.status();
  result["native"] = object({{"framework", "gtk"}, {"render_count", Json::UInt(rw.render_count)}, {"closed", true}});
  gtk_widget_destroy(rw.window);
  return result;
}

}  // namespace orvik
