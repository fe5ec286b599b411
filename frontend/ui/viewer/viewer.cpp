// The viewer window: a GTK top-level on X11 with the toolbar, the canvas
// (a drawing area painting the composed frame one to one) and the status
// line, driven by its own loop of GLib dispatches and periodic steps.
#include "frontend/ui/viewer/viewer.h"

#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <gtk/gtk-a11y.h>
#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "frontend/cli/identity.h"
#include "frontend/cli/router.h"
#include "frontend/cli/tray.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/store.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/capture_ui.h"
#include "frontend/ui/forms/input_ui.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/product_dialog.h"
#include "frontend/ui/native/settings_dialogs.h"
#include "frontend/store/presets.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/native.h"
#include "frontend/ui/native/networks.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"
#include "frontend/ui/viewer/viewer_frame.h"
#include "frontend/ui/viewer/viewer_input_queue.h"
#include "frontend/ui/viewer/viewer_keys.h"

namespace orvik {
namespace {

// Reads the monotonic clock, so setting the wall clock does not disturb the intervals computed
// from it. 12 s and 345678901 ns give 12345.
std::uint64_t tick_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1000000;
}

Error viewer_error(const std::string& message) { return Error("VIEWER_FAILED", message); }

// The pause of a pass of the loop while the window is view-only and
// unused: the engine publishes a changing screen no more often.
constexpr gulong kStillPassUs = 33000;
// After an unchanged picture, a still window reads the channel again no
// sooner than this (a changing one reads every picture).
constexpr std::uint64_t kStillRereadMs = 60;

// The canvas: a drawing area whose accessible object names, among its
// attributes, how many new guest frames the canvas has painted
// ("frames-painted") and the frame channel's counter of the last one
// ("frame-counter"). An accessibility client reads them when it asks; the
// window announces nothing while it paints.
void canvas_counters(GtkWidget* canvas, std::uint64_t& painted, std::uint64_t& counter);

// GObject casts between a type and its parent by address, so the parent structure has to stay the
// first member; the same holds for the class structure and for the canvas types below.
struct OrvikCanvasAccessible {
  GtkWidgetAccessible parent;
};
struct OrvikCanvasAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
// The macro also defines the parent class pointer through which canvas_attributes reaches the
// inherited attributes.
G_DEFINE_TYPE(OrvikCanvasAccessible, orvik_canvas_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

AtkAttributeSet* canvas_attributes(AtkObject* object) {
  // The inherited attributes come first and are kept; the two counters are added to that list,
  // which then passes to the caller.
  AtkAttributeSet* set = ATK_OBJECT_CLASS(orvik_canvas_accessible_parent_class)->get_attributes(object);
  GtkWidget* canvas = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  // An accessible object can outlive its widget. The inherited attributes are all there is to give
  // then.
  if (canvas == nullptr) return set;
  std::uint64_t painted = 0, counter = 0;
  canvas_counters(canvas, painted, counter);
  for (const auto& [name, value] : {std::pair{"frames-painted", painted}, std::pair{"frame-counter", counter}}) {
    // The receiver frees the set with GLib's allocator, names and values included, so the node and
    // both strings have to be GLib allocations of their own, even for the constant names.
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(std::to_string(value).c_str());
    set = g_slist_prepend(set, attribute);
  }
  return set;
}

// Replaces the attribute getter for this class alone; canvas_attributes still calls the one it
// replaces.
void orvik_canvas_accessible_class_init(OrvikCanvasAccessibleClass* klass) {
  ATK_OBJECT_CLASS(klass)->get_attributes = canvas_attributes;
}
void orvik_canvas_accessible_init(OrvikCanvasAccessible*) {}

struct OrvikCanvas {
  GtkDrawingArea parent;
};
struct OrvikCanvasClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(OrvikCanvas, orvik_canvas, GTK_TYPE_DRAWING_AREA)

void orvik_canvas_class_init(OrvikCanvasClass* klass) {
  // Tells GTK to create the accessible type above for each canvas. Without this the canvas would
  // get the stock accessible object and the counters could not be read.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), orvik_canvas_accessible_get_type());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_DRAWING_AREA);
}
void orvik_canvas_init(OrvikCanvas*) {}

// One toolbar action: command id, text key, icon, style, icon-only.
struct ViewerAction {
  // The id ties the parts together: create() gives it to the widget, button() looks it up, the
  // visibility rules are asked by it and command() runs it.
  int id;
  const char* key;
  int icon;
  ButtonStyle style;
  bool icon_only;
};

// buttons_ is filled in this order and read by the same index, so entry i here and buttons_[i] are
// the same action. Reordering the table is harmless, but a button created outside it would break
// that pairing.
constexpr ViewerAction kActions[] = {
    {105, "take_control", 12, ButtonStyle::primary, false},
    {106, "release_control", 12, ButtonStyle::normal, false},
    {124, "send_keys", 14, ButtonStyle::normal, false},
    {101, "start", 3, ButtonStyle::primary, false},
    {112, "record_start", 11, ButtonStyle::normal, false},
    {113, "record_stop", 4, ButtonStyle::normal, false},
    {119, "power", 5, ButtonStyle::normal, false},
    {121, "capture_tools", 14, ButtonStyle::normal, false},
    {122, "input_tools", 14, ButtonStyle::normal, false},
    {118, "devices", 9, ButtonStyle::borderless, true},
    {107, "settings", 6, ButtonStyle::borderless, true},
    {114, "refresh", 22, ButtonStyle::borderless, true},
    {123, "help", 32, ButtonStyle::borderless, true},
    {108, "attach_media", 8, ButtonStyle::normal, false},
    {109, "eject_media", 27, ButtonStyle::normal, false},
    {110, "add_device", 2, ButtonStyle::normal, false},
    {111, "remove_device", 28, ButtonStyle::normal, false},
    {115, "modify_device", 6, ButtonStyle::normal, false},
    {116, "create_disk", 9, ButtonStyle::normal, false},
    {117, "network", 13, ButtonStyle::normal, false},
    {120, "more", 14, ButtonStyle::borderless, true},
};
// The toolbar's order from the leading edge; layout() wraps it into rows. Each id must also be in
// kActions, because layout() uses the result of button() without a null check.
constexpr int kFlow[] = {105, 106, 124, 101, 112, 113, 119, 121, 122};
// The icon slots at the end of the first row, left to right; "refresh"
// has a slot of its own beside "help".
constexpr int kSlots[] = {118, 107, 114, 123};

// Widgets and members are touched on the GTK thread only. The state query in the background works
// on copies and hands its result back through a future, which poll_state() collects. Input goes
// out through input_queue_, so that a handler does not wait for the engine. Errors are caught at
// the signal handlers and in step(), since they must not unwind through GTK.
class Viewer {
 public:
  // The accessible object's code is a free function and needs the private counters.
  friend void canvas_counters(GtkWidget* canvas, std::uint64_t& painted, std::uint64_t& counter);
  // The queue's endpoint is built from the members root_ and vm_, not from the parameters, which
  // have been moved from by then. That works because both members are declared before input_queue_
  // and so are initialized first.
  Viewer(std::filesystem::path root, std::string vm, bool hidden)
      : root_(std::move(root)), vm_(std::move(vm)), input_queue_(endpoint(root_, vm_)), hidden_(hidden) {}
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void create();
  // Dispatches GLib events and calls step() in turn until quit_ is set, by closing the window or,
  // when test_ms is above 0, after that many milliseconds.
  void run(int test_ms);
  // The self-check after a timed run: the report record; throws
  // VIEWER_FAILED when a check fails.
  Json::Value self_check();

 private:
  // Static, with its own root and vm, because it also runs on a background thread where no member
  // may be touched. Collects the machine's details and the recorder's status in one object, the
  // form apply_state() takes.
  static Json::Value query_state(const std::filesystem::path& root, const std::string& vm);
  void apply_state(const Json::Value& snapshot);
  void poll_state();
  void refresh();
  void update_status();
  bool update_toolbar_visibility();
  void layout(int width, int height);
  void step();
  void poll_frame_channel();
  bool present_damage(std::uint32_t width, std::uint32_t height, const DamageRect& damage);
  // View-only and no user event for a second.
  bool still(std::uint64_t now) const { return control_.isNull() && now - last_activity_ > 1000; }
  // Still, and no changed picture for a tenth of a second: a screen the
  // guest keeps rewriting is read and painted at the engine's rate.
  bool resting(std::uint64_t now) const { return still(now) && now - last_change_ > 100; }
  void draw(cairo_t* cr);
  void paint();
  void canvas_size(int& w, int& h) const;
  Json::Value verify_case(const std::string& name);
  Json::Value busy_frame_check();
  Json::Value test_state_refresh();
  Json::Value test_input();
  bool control_held();
  void input_pass();
  void pump();
  void save_png(const std::filesystem::path& path) const;
  void command(int id);
  Json::Value invoke(std::vector<std::string> argv);
  void take_control();
  void relinquish();
  void power_menu(GtkWidget* anchor);
  void settings();
  void capture(const std::string& action);
  void input_tools();
  std::string selected() const;
  void rebuild_devices(const std::string& keep);
  void toggle_devices();
  void device_command(int id);
  void device_form(int id);
  std::uint64_t revision() const;
  void event(Json::Value operation);
  bool absolute_pointer() const;
  void capture_mouse();
  void release_capture();
  void move(double x, double y);
  void relative_move(double dx, double dy);
  bool top_level_key(GdkEventKey* e);
  void key(GdkEventKey* e);
  void pointer_button(GdkEventButton* e);
  int px(int n) const { return window_px(window_, n); }
  GtkWidget* button(int id) const;
  void report(const std::exception& e);

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_canvas_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_canvas_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_canvas_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_canvas_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
  static gboolean on_canvas_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_timer(gpointer self);
  static void on_button(WindowHandle button, void* self);
  static void on_button_id(Viewer* v, int id);
  static void post_command(Viewer* v, int id);
  bool confirm(const std::string& caption, const std::string& question);
  void explain(const std::exception& e);

  std::filesystem::path root_;
  std::string vm_;
  ViewerInputQueue input_queue_;
  bool hidden_ = false;
  bool captured_ = false;
  // The pointer position the next captured motion is measured from, in canvas pixels.
  int last_x_ = 0, last_y_ = 0;
  double remainder_x_ = 0, remainder_y_ = 0;
  // The button whose next release is dropped, 0 for none. pointer_button() sets it after the click
  // that took control, so the guest does not get a release without its press.
  unsigned swallowed_button_ = 0;
  std::set<int> held_keys_;  // scancodes down, to tell key repeats
  // The input self-checks: the operations produced while an array, and
  // the events they feed to the input handlers as the window's signals
  // would.
  Json::Value recorded_;
  struct TestEvent {
    enum Kind { key, button, motion, captured_motion } kind;
    bool down = false;
    unsigned evdev = 0;
    guint keyval = 0;
    double x = 0, y = 0, dx = 0, dy = 0;
  };
  std::deque<TestEvent> test_events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  GtkWidget* status_label_ = nullptr;
  GtkWidget* device_list_ = nullptr;   // the device panel's rows
  GtkWidget* device_title_ = nullptr;
  GtkWidget* device_note_ = nullptr;
  // Ids in the order of the list's rows: selected() turns a row index into an id through it.
  std::vector<std::string> device_ids_;
  // Counts the rebuilds of the rows. 0 means never built, which makes the first apply_state()
  // build them even for a machine without devices.
  std::uint64_t device_generation_ = 0;
  bool devices_open_ = false;
  std::vector<GtkWidget*> buttons_;
  // A null control_ means view-only; otherwise it holds the lease, whose session_id and epoch go
  // with each input event and command that takes them.
  Json::Value settings_, state_, control_, recording_;
  std::future<Json::Value> state_poll_;
  // state_generation_ rises with each synchronous refresh, and poll_generation_ keeps its value
  // from when the background query started. If they differ at the end, the query's answer is older
  // than what is shown and is thrown away.
  std::uint64_t state_generation_ = 0, poll_generation_ = 0;
  // The last composed status line, which is not necessarily what the label shows: report() writes
  // past it.
  std::string status_text_;
  std::string version_;
  DisplayFrame frame_;
  FrameReader frame_reader_;
  std::uint32_t painted_width_ = 0, painted_height_ = 0;  // the frame size the canvas shows
  FrameRect frame_rect_;
  std::vector<std::uint32_t> canvas_pixels_;
  // The size canvas_pixels_ was composed for. When the canvas's size differs, the buffer has to be
  // composed anew before it is drawn.
  int output_width_ = 0, output_height_ = 0;
  // The window size last laid out. Setting the width to -1 asks for a new layout, which the next
  // step() makes because no real width matches.
  int layout_width_ = -1, layout_height_ = -1;
  int canvas_width_ = 0, canvas_height_ = 0;  // as laid out
  std::uint32_t frames_rendered_ = 0;
  // The channel counter of the frame composed into the canvas buffer, of
  // the one the canvas last drew, and the number of new frames drawn.
  std::uint64_t composed_counter_ = 0, drawn_counter_ = 0, frames_painted_ = 0;
  bool canvas_painted_ = false;  // the canvas shows what the members hold
  std::uint64_t last_change_ = 0;  // when a read last brought changed pixels
  // Guards against a nested step(): the timer can fire while a step is running.
  bool stepping_ = false;
  // repaint_ demands a whole paint even without a new picture, for example after a layout.
  // new_frame_ says a picture was read that present_damage() could not paint in part. paint()
  // clears both.
  bool repaint_ = true;
  bool new_frame_ = false;
  // Set while a dialog of the viewer is up. The focus then leaves the canvas, and
  // on_canvas_focus_out() must not take that for the user going away.
  bool modal_ = false;
  bool quit_ = false;
  bool iconified_ = false;
  // 0 makes the state be asked again at the next step instead of up to a second later.
  std::uint64_t last_state_poll_ = 0;
  std::uint64_t last_renewal_ = 0;
  // on_timer() compares with this to learn whether the loop is stepping by itself.
  std::uint64_t last_step_ = 0;
  std::uint64_t last_activity_ = 0;  // the last window event
  std::uint64_t next_read_ = 0;      // a still window reads the channel again from then
  guint timer_ = 0;
};

// The order matters. The timer holds a bare pointer to this object, so it goes first; giving
// control back writes to the status label, so it comes before the window is destroyed. An
// exception must not leave a destructor, hence the empty handler.
Viewer::~Viewer() {
  if (timer_ != 0) g_source_remove(timer_);
  try {
    relinquish();
  } catch (...) {
  }
  // Waits for the query without reading its result, so a failure of it is dropped here.
  if (state_poll_.valid()) state_poll_.wait();
  if (window_ != nullptr && window_alive(window_)) gtk_widget_destroy(window_);
}

// Finds the widget by its place in kActions. The power menu's commands 102, 103 and 104 have no
// button, so they give nullptr, as does an unknown id.
GtkWidget* Viewer::button(int id) const {
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    if (kActions[i].id == id) return buttons_[i];
  }
  return nullptr;
}

// Builds the widgets, connects the signals, lays the window out and loads the first state before
// the window is shown. That first query runs in the foreground: when it fails, the exception ends
// the viewer instead of showing an empty window.
void Viewer::create() {
  // SDL reads these variables to take its functions from another library. Being set is enough to
  // refuse, even with an empty value.
  if (std::getenv("SDL_DYNAMIC_API") != nullptr || std::getenv("SDL3_DYNAMIC_API") != nullptr) {
    throw viewer_error("External SDL runtime overrides are not supported");
  }
  native_init();
  version_ = product_identity()["version"].asString();
  window_ = native_window("OrvikViewer", "orvik", nullptr);
  if (window_ == nullptr) throw viewer_error("Cannot create native viewer");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 850);
  GdkGeometry hints{};
  hints.min_width = px(720);
  hints.min_height = px(520);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The pointer attached to the window and, below, to the canvas is not counted in any way, so the
  // viewer has to live as long as both widgets.
  g_object_set_data(G_OBJECT(window_), "OrvikViewer", this);

  for (const ViewerAction& a : kActions) {
    GtkWidget* b = widget(window_, BUTTON, ui::text(a.key), style::tabstop, 0, 0, 100, 34, a.id);
    bind_action(b, static_cast<ui::Icon>(a.icon), a.style, a.icon_only);
    on_click(b, &Viewer::on_button, this);
    buttons_.push_back(b);
  }

  canvas_ = GTK_WIDGET(g_object_new(orvik_canvas_get_type(), nullptr));
  // A drawing area takes no focus by default, and without the focus no key would reach the canvas.
  gtk_widget_set_can_focus(canvas_, TRUE);
  // A drawing area does not ask for pointer, scroll or key events by itself; each kind a handler
  // below is connected for has to be in this mask.
  gtk_widget_add_events(canvas_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_object_set_data(G_OBJECT(canvas_), "orvik-id", GINT_TO_POINTER(900 + 0x10000));
  g_object_set_data(G_OBJECT(canvas_), "OrvikViewer", this);
  gtk_fixed_put(GTK_FIXED(fixed_of(window_)), canvas_, 0, 0);
  gtk_widget_show(canvas_);
  set_accessible_name(canvas_, "canvas");
  status_label_ = widget(window_, STATIC, "", 0, 0, 0, 100, 20, 902);
  device_title_ = widget(window_, STATIC, ui::text("devices"), 0, 0, 0, 100, 20, 903);
  device_note_ = widget(window_, STATIC, "", 0, 0, 0, 100, 0, 904);
  device_list_ = gtk_list_box_new();
  set_accessible_name(device_list_, ui::text("devices"));
  // The selected row decides which device buttons are shown or enabled. The handler only marks the
  // layout as outdated and leaves the moving of widgets to the next step.
  g_signal_connect(device_list_, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                     auto* v = static_cast<Viewer*>(self);
                     if (v->update_toolbar_visibility()) v->layout_width_ = -1;
                   }), this);
  gtk_fixed_put(GTK_FIXED(fixed_of(window_)), device_list_, 0, 0);
  // The panel starts closed. This keeps a show-all on the window from revealing its parts; only
  // update_toolbar_visibility() shows them.
  gtk_widget_set_no_show_all(device_list_, TRUE);
  gtk_widget_hide(device_title_);
  gtk_widget_set_no_show_all(device_title_, TRUE);
  gtk_widget_hide(device_note_);
  gtk_widget_set_no_show_all(device_note_, TRUE);

  g_signal_connect(canvas_, "draw", G_CALLBACK(&Viewer::on_draw), this);
  // Press and release share one handler, which tells them apart by the event's type; the keys
  // below do the same.
  g_signal_connect(canvas_, "button-press-event", G_CALLBACK(&Viewer::on_canvas_button), this);
  g_signal_connect(canvas_, "button-release-event", G_CALLBACK(&Viewer::on_canvas_button), this);
  g_signal_connect(canvas_, "key-press-event", G_CALLBACK(&Viewer::on_canvas_key), this);
  g_signal_connect(canvas_, "key-release-event", G_CALLBACK(&Viewer::on_canvas_key), this);
  g_signal_connect(canvas_, "motion-notify-event", G_CALLBACK(&Viewer::on_canvas_motion), this);
  g_signal_connect(canvas_, "scroll-event", G_CALLBACK(&Viewer::on_canvas_scroll), this);
  g_signal_connect(canvas_, "focus-out-event", G_CALLBACK(&Viewer::on_canvas_focus_out), this);
  // GTK gives a key to the window before the focused widget, so this handler sees F12 ahead of the
  // canvas and can keep it from going further.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&Viewer::on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(&Viewer::on_key), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Viewer::on_window_state), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Viewer::on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Viewer::on_delete), this);
  // A window destroyed from outside (a window manager's or a tool's close
  // that destroys the X window) ends the viewer the same way.
  g_signal_connect(window_, "destroy-event", G_CALLBACK(&Viewer::on_delete), this);

  // Visibility has to be settled first, because layout() gives hidden toolbar buttons no place in
  // the rows.
  update_toolbar_visibility();
  // A first layout for the default size. step() repeats it as soon as the window's real allocation
  // differs.
  layout(1120, 850);
  ++state_generation_;
  apply_state(query_state(root_, vm_));
  last_state_poll_ = tick_ms();
  // Runs on_timer() also inside the nested main loops of dialogs and menus, where run() does not
  // get to step.
  timer_ = g_timeout_add(8, &Viewer::on_timer, this);
  if (!hidden_) gtk_widget_show(window_);
}

// ---------------------------------------------------------------------------
// State

Json::Value Viewer::query_state(const std::filesystem::path& root, const std::string& vm) {
  Json::Value snapshot(Json::objectValue);
  snapshot["detail"] = call(root, {"show", vm});
  // Only the recorder's query is wrapped: a failing "show" goes to the caller, and so does a
  // recorder error other than NOT_SUPPORTED.
  try {
    snapshot["record"] = call(root, {"record", "status", vm});
  } catch (const Error& e) {
    // A build without the recorder still shows the machine.
    if (e.code != "NOT_SUPPORTED") throw;
    snapshot["record"] = Json::Value();
  }
  return snapshot;
}

// Takes over a snapshot from query_state() and brings the status line, buttons, device rows and
// title in line with it. The old runtime id and settings are copied first, since the comparisons
// below need them after the members have changed.
void Viewer::apply_state(const Json::Value& snapshot) {
  const Json::Value previous_runtime = state_.isObject() ? state_["runtime_id"] : Json::Value();
  const Json::Value previous_settings = settings_;
  const Json::Value& detail = snapshot["detail"];
  settings_ = detail.isObject() ? detail["config"] : Json::Value();
  state_ = detail.isObject() ? detail["runtime"] : Json::Value();
  recording_ = snapshot["record"];
  const Json::Value runtime_id = state_.isObject() ? state_["runtime_id"] : Json::Value();
  // Another runtime id means the machine was started anew, so the old picture and the mapping
  // behind it no longer belong to it. They also go while the machine is not running, and the
  // repaint then clears the canvas.
  if (runtime_id != previous_runtime || !state_.isObject() || state_["state"] != "running") {
    frame_ = DisplayFrame{};
    frame_reader_.release();
    repaint_ = true;
  }
  update_status();
  if (update_toolbar_visibility()) layout_width_ = -1;
  auto member = [](const Json::Value& v, const char* key) { return v.isObject() ? v[key] : Json::Value(); };
  // Rebuilding destroys the rows and with them the selection and scroll position, so it is done
  // only when the devices or media really differ. A poll every second would otherwise disturb the
  // user's choice.
  if (member(settings_, "devices") != member(previous_settings, "devices") ||
      member(settings_, "media") != member(previous_settings, "media") || device_generation_ == 0) {
    std::string keep;
    // selected() throws when no row is chosen; keep then stays empty and nothing is selected
    // again.
    try {
      keep = selected();
    } catch (const Error&) {
    }
    rebuild_devices(keep);
  }
  const Json::Value name = settings_.isObject() ? settings_["name"] : Json::Value();
  const Json::Value previous_name = previous_settings.isObject() ? previous_settings["name"] : Json::Value();
  if (name != previous_name && name.isString()) {
    gtk_window_set_title(GTK_WINDOW(window_), (name.asString() + " — orvik").c_str());
  }
}

// Collects a finished background query, then starts the next one when its time has come. At most
// one query runs at once: while one is unfinished the function returns at the first test.
void Viewer::poll_state() {
  if (state_poll_.valid()) {
    if (state_poll_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    // Moved out before get(), which may throw. The member is then empty already, and the next call
    // can start a new query instead of meeting the same failed future.
    std::future<Json::Value> done = std::move(state_poll_);
    // For example, a query started at generation 5 ends after a refresh has made it 6. Its answer
    // was read before that refresh and would bring back old state, so it is not applied.
    if (poll_generation_ == state_generation_) {
      apply_state(done.get());  // a failure goes to the step's handler
    } else {
      // An outdated query's failure says nothing about the present state, so it is dropped as
      // well.
      try {
        done.get();
      } catch (...) {
      }
    }
  }
  const std::uint64_t now = tick_ms();
  // Starts a query once a full second has passed since the last one started or the last refresh.
  // Callers that set last_state_poll_ to 0 get it at the next step.
  if (now - last_state_poll_ > 999) {
    last_state_poll_ = now;
    poll_generation_ = state_generation_;
    // The path and name are captured by copy, not through this object, so the thread shares no
    // data with the window.
    state_poll_ = std::async(std::launch::async, [root = root_, vm = vm_] { return query_state(root, vm); });
  }
}

// Asks for the state and waits for it, so the window shows a command's effect when this returns.
// Raising the generation makes a background query still under way count as outdated.
void Viewer::refresh() {
  ++state_generation_;
  apply_state(query_state(root_, vm_));
  last_state_poll_ = tick_ms();
}

// Compares with the last composed line, not with the label. A message that report() put there
// therefore stays until the state itself changes the line.
void Viewer::update_status() {
  const std::string line = viewer_status_line(version_, settings_, state_, recording_, !control_.isNull());
  if (line == status_text_) return;
  set_text(status_label_, line);
  set_accessible_name(status_label_, line);
  status_text_ = line;
}

// Gathers what the button rules depend on, then applies them. The result tells whether a button
// appeared or vanished, in which case callers ask for a new layout; a change of sensitivity alone
// moves nothing and does not count.
bool Viewer::update_toolbar_visibility() {
  ToolbarFacts facts;
  if (state_.isObject() && state_["state"].isString()) facts.run_state = state_["state"].asString();
  if (recording_.isObject() && recording_["state"].isString()) facts.record_state = recording_["state"].asString();
  facts.controlling = !control_.isNull();
  facts.devices_open = devices_open_;
  std::string sel;
  try {
    sel = selected();
    facts.device_selected = true;
  } catch (const Error&) {
  }
  const Json::Value& media = settings_.isObject() ? settings_["media"] : Json::Value::nullSingleton();
  // A device has media when the configuration's "media" object has a member with its id.
  facts.selected_has_media = facts.device_selected && media.isObject() && media.isMember(sel);
  bool changed = false;
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    const bool visible = viewer_action_visible(kActions[i].id, facts);
    if (gtk_widget_get_visible(buttons_[i]) != gboolean(visible)) {
      gtk_widget_set_visible(buttons_[i], visible);
      changed = true;
    }
    gtk_widget_set_sensitive(buttons_[i], viewer_action_enabled(kActions[i].id, facts));
  }
  if (device_list_ != nullptr) {
    gtk_widget_set_visible(device_list_, devices_open_);
    gtk_widget_set_visible(device_title_, devices_open_);
    gtk_widget_set_visible(device_note_, devices_open_);
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Layout

void Viewer::layout(int W, int H) {
  if (canvas_ == nullptr) return;
  // Noting the size first is what tells step() that this size is done, and it also clears a
  // request made with -1.
  layout_width_ = W;
  layout_height_ = H;
  const bool rtl = ui::rtl();
  // Mirrors a left edge x for a control of width e in right-to-left languages. In a window 1000
  // wide, x 12 and width 100 become 888, the same 12 from the right edge.
  auto at = [&](int x, int e) { return rtl ? W - x - e : x; };
  const int gap = px(8), margin = px(12), top = px(10);
  const int bh = action_size(button(105)).height;
  const int slots = int(std::size(kSlots));
  // Keeps the end of each row free for the icon slots. With a width of 1120, gap 8, button height
  // 34 and margin 12 this is 1120 - 4 * 42 - 12 = 940.
  const int limit = W - slots * (gap + bh) - margin;
  int x = margin, y = top;
  for (int id : kFlow) {
    GtkWidget* b = button(id);
    if (!gtk_widget_get_visible(b)) continue;
    const int w = action_size(b).width;
    // A button that would pass the limit starts a new row. The second test keeps a button that is
    // alone too wide in the row it is in, instead of leaving that row empty.
    if (x + w > limit && x > margin) {
      y += gap + bh;
      x = margin;
    }
    move_control(b, at(x, w), y, w, bh);
    x += w + gap;
  }
  for (int k = 0; k < slots; ++k) {
    // Counts back from the trailing edge. With the numbers above, slot 0 starts at 948 and slot 3
    // at 1074, which ends 12 before the edge.
    const int sx = W - margin - (slots - 1 - k) * (gap + bh) - bh;
    move_control(button(kSlots[k]), at(sx, bh), top, bh, bh);
  }
  const int content_top = y + bh + px(10);
  // The line's height is measured on a fixed sample with a Latin descender and a CJK character, so
  // it does not change with the message shown.
  const std::string sample = "Ag国";
  const int status_h = std::max(native_text_size(status_label_, sample).height + px(12), px(30));
  const int status_top = H - status_h;
  // The device panel beside the canvas, or below it in a narrow window.
  int pw = devices_open_ ? std::max(action_size(button(110)).width + px(32), px(304)) : 0;
  int canvas_x = 0, cw = W, ch = 0, panel_top = content_top, panel_x = 0, span = W;
  if (devices_open_ && W < px(940)) {
    // Stacks the panel under the canvas. The canvas keeps at least 180 units of height; beyond
    // that the panel gets 270. With content_top 54 and status_top 820 the boundary is max(234,
    // 550) = 550, so the canvas is 496 high.
    const int bottom = std::max(content_top + px(180), status_top - px(270));
    ch = std::max(bottom - content_top, 0);
    panel_top = bottom;
    panel_x = margin;
    pw = W;
    span = W;
  } else {
    // Side by side: the canvas takes what the panel leaves, but at least 200 units. A width of
    // 1120 and a panel of 304 give 816. In right-to-left languages the canvas starts after the
    // panel.
    cw = devices_open_ ? std::max(px(200), W - pw) : W;
    canvas_x = rtl ? pw : 0;
    ch = std::max(H - content_top - status_h, 0);
    panel_x = cw + margin;
    // The panel's trailing edge, which the "more" button is placed against below.
    span = pw + cw;
  }
  gtk_fixed_move(GTK_FIXED(fixed_of(window_)), canvas_, canvas_x, content_top);
  gtk_widget_set_size_request(canvas_, cw, ch);
  canvas_width_ = cw;
  canvas_height_ = ch;
  {
    // The panel's controls are placed even while it is closed and they are hidden. Its width is 0
    // then, so the clamps here and below keep sizes from going negative.
    const int inner = std::max(pw - 2 * margin, 0);
    const int net_y = status_top - bh - px(16);
    move_control(device_title_, at(panel_x, inner), panel_top + px(8), inner, bh);
    const int add_w = action_size(button(110)).width;
    move_control(button(110), at(panel_x, add_w), panel_top + bh + px(12), add_w, bh);
    const int list_top = panel_top + 2 * bh + px(24);
    // The list fills the space between the "add" button and the two rows at the bottom, but never
    // less than 40 units.
    const int list_h = std::max({net_y - bh - list_top - px(22), 0, px(40)});
    gtk_fixed_move(GTK_FIXED(fixed_of(window_)), device_list_, at(panel_x, inner), list_top);
    gtk_widget_set_size_request(device_list_, inner, list_h);
    // Attach and eject get the same place, so only one of the two can usefully be visible at a
    // time. The width leaves room for the "more" button in the same row.
    for (int id : {108, 109}) {
      const int w = std::max(std::min(action_size(button(id)).width, pw - 3 * margin - bh), 0);
      move_control(button(id), at(panel_x, w), net_y - gap - bh, w, bh);
    }
    move_control(button(120), rtl ? margin + W - span : span - margin - bh, net_y - gap - bh, bh, bh);
    const int net_w = action_size(button(117)).width;
    move_control(button(117), at(panel_x, net_w), net_y, net_w, bh);
    move_control(device_note_, at(panel_x, inner), net_y + bh + px(4), inner, 0);
  }
  move_control(status_label_, margin, status_top + px(4), std::max(W - 2 * margin, 0), std::max(status_h - px(8), 0));
  // The canvas may have a new size or place, so the next poll_frame_channel() composes it whole.
  repaint_ = true;
}

// ---------------------------------------------------------------------------
// The loop

void Viewer::run(int test_ms) {
  const std::uint64_t start = tick_ms();
  last_activity_ = start;
  // The user's events (and a window moved or resized) count as activity;
  // the window's own redraws do not.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer self) {
        switch (event->type) {
          case GDK_MOTION_NOTIFY:
          case GDK_BUTTON_PRESS:
          case GDK_BUTTON_RELEASE:
          case GDK_KEY_PRESS:
          case GDK_KEY_RELEASE:
          case GDK_SCROLL:
          case GDK_ENTER_NOTIFY:
          case GDK_FOCUS_CHANGE:
          case GDK_CONFIGURE:
            static_cast<Viewer*>(self)->last_activity_ = tick_ms();
            break;
          default:
            break;
        }
        // This handler replaces GTK's own. An event not passed on here would never reach a widget.
        gtk_main_do_event(event);
      },
      this, nullptr);
  GMainContext* context = g_main_context_default();
  while (!quit_) {
    const std::uint64_t pass = tick_ms();
    // Bounded by number and by about 3 ms, so a flood of events cannot hold back step() and with
    // it the pictures and the renewal of control.
    for (int i = 0; i < 128 && !quit_; ++i) {
      if (!g_main_context_iteration(context, FALSE)) break;
      if (tick_ms() - pass > 3) break;
    }
    step();
    const std::uint64_t now = tick_ms();
    if (test_ms > 0 && now - start >= std::uint64_t(test_ms)) quit_ = true;
    // A view-only window nobody uses looks again once per refresh of the
    // engine's display (its pictures come no faster) instead of every 8 ms.
    g_usleep(resting(now) ? kStillPassUs : 8000);
  }
}

// A failure of the periodic work: control goes back first, so that the
// status line written by the release does not cover the message, which
// then stays until the status line's content changes.
void Viewer::report(const std::exception& e) {
  const std::string message = e.what();
  try {
    relinquish();
  } catch (...) {
  }
  // Written to the label directly. status_text_ keeps the composed line, so update_status() sees
  // no difference and leaves the message alone.
  set_text(status_label_, message);
  set_accessible_name(status_label_, message);
}

// One round of periodic work: layout if needed, renewal of control, the queue's failures, the
// state, then the picture. A standard exception from any of them ends this round only and goes to
// report(), which gives control back.
void Viewer::step() {
  if (stepping_ || canvas_ == nullptr) return;
  stepping_ = true;
  try {
    const std::uint64_t now = tick_ms();
    last_step_ = now;
    const int W = gtk_widget_get_allocated_width(fixed_of(window_));
    const int H = gtk_widget_get_allocated_height(fixed_of(window_));
    // A widget not allocated yet reports 1x1, which is no size to lay out for.
    if (W > 1 && H > 1 && (W != layout_width_ || H != layout_height_)) layout(W, H);
    // The renewal goes through event() like any input, so it keeps its order in the queue and
    // carries the lease's ids.
    if (!control_.isNull() && now - last_renewal_ >= 2000) {
      last_renewal_ = now;
      Json::Value renew(Json::objectValue);
      renew["op"] = "control.renew";
      event(renew);
    }
    // Sending happens away from the handlers, so a failed send shows up here, at the next step.
    input_queue_.check();
    poll_state();
    poll_frame_channel();
  } catch (const std::exception& e) {
    report(e);
  }
  stepping_ = false;
}

// First reads a newer picture if the machine runs and a read is due, then paints if anything on
// the canvas is outdated. The painting half also works without a channel; self_check() relies on
// that.
void Viewer::poll_frame_channel() {
  const std::uint64_t now = tick_ms();
  if (state_.isObject() && state_["state"] == "running" && state_["frame_channel"].isString() &&
      (repaint_ || now >= next_read_ || !still(now))) {
    try {
      // poll() overwrites frame_, so the size of the picture now shown is noted before the call.
      const std::uint32_t width = frame_.width, height = frame_.height;
      DamageRect damage;
      // Cleared before each read: the wait applies only after a picture that turned out unchanged,
      // and any other outcome reads again on the next pass.
      next_read_ = 0;
      if (frame_reader_.poll(state_["frame_channel"].asString(), frame_, damage)) {
        if (!damage.empty()) last_change_ = now;
        // When the changed part cannot be painted alone, the flag makes the code below paint the
        // whole canvas in this same call.
        if (!present_damage(width, height, damage)) {
          new_frame_ = true;
        } else if (damage.empty() && still(now)) {
          // The same picture again: a still window compares every other one.
          next_read_ = now + kStillRereadMs;
        }
      }
    } catch (const Error& e) {
      // A channel that has no complete picture at the moment is normal. The picture held stays,
      // and a later pass tries again.
      if (e.code != "FRAME_UNAVAILABLE") throw;
    }
  }
  // Nothing is painted while iconified. on_window_state() asks for a whole repaint when the window
  // comes back.
  if (iconified_) return;
  int w = 0, h = 0;
  canvas_size(w, h);
  if (w <= 0 || h <= 0) return;
  // Nothing new to show: no paint, also while no frame has come (a stopped
  // machine's canvas is painted once and then left alone).
  if (canvas_painted_ && !new_frame_ && !repaint_ && w == output_width_ && h == output_height_) return;
  paint();
}

// A newer frame of the size shown (the frame held was WIDTH x HEIGHT),
// painted over a canvas that shows its predecessor: only the output of
// the pixels that changed is composed and drawn again, nothing when none
// did (an engine publishes unchanged pictures too). False when the frame
// needs a whole paint.
bool Viewer::present_damage(std::uint32_t width, std::uint32_t height, const DamageRect& damage) {
  int w = 0, h = 0;
  canvas_size(w, h);
  // Partial painting is right only if the buffer holds exactly the previous picture at the present
  // sizes. A pending repaint, a skipped picture, or a change of the frame's or the canvas's size
  // rules it out.
  if (repaint_ || new_frame_ || iconified_ || frames_rendered_ == 0 || frame_.width != width ||
      frame_.height != height || width != painted_width_ || height != painted_height_ || w != output_width_ ||
      h != output_height_ || canvas_pixels_.size() != std::size_t(w) * std::size_t(h)) {
    return false;
  }
  if (damage.empty()) return true;
  const FrameRect area = compose_damage(frame_, w, h, damage, canvas_pixels_);
  // The changed pixels have no output on the canvas, so what is shown is still right and nothing
  // is drawn or counted.
  if (area.width <= 0) return true;
  ++frames_rendered_;
  composed_counter_ = frame_.frame_counter;
  // Only marks the area; GTK calls on_draw() later, which copies from the buffer as it is then.
  if (gtk_widget_get_mapped(canvas_)) gtk_widget_queue_draw_area(canvas_, area.x, area.y, area.width, area.height);
  return true;
}

// The canvas's size: its allocation once shown, else the laid-out size (a
// hidden self-check run paints all the same).
void Viewer::canvas_size(int& w, int& h) const {
  if (gtk_widget_get_mapped(canvas_)) {
    w = gtk_widget_get_allocated_width(canvas_);
    h = gtk_widget_get_allocated_height(canvas_);
  } else {
    w = canvas_width_;
    h = canvas_height_;
  }
}

// Composes the frame into the canvas buffer and has the canvas show it.
void Viewer::paint() {
  int w = 0, h = 0;
  canvas_size(w, h);
  if (w <= 0 || h <= 0) return;
  // The flags are cleared only after this call, so if composing throws, the paint is still due.
  frame_rect_ = compose_frame(frame_, w, h, canvas_pixels_);
  output_width_ = w;
  output_height_ = h;
  painted_width_ = frame_.width;
  painted_height_ = frame_.height;
  repaint_ = false;
  new_frame_ = false;
  canvas_painted_ = true;
  // Painting an empty canvas does not count. self_check() therefore takes a count of 0 to mean
  // that no guest picture was ever shown.
  if (frame_.width != 0) ++frames_rendered_;
  composed_counter_ = frame_.frame_counter;
  if (gtk_widget_get_mapped(canvas_)) gtk_widget_queue_draw(canvas_);
}

// Copies the composed buffer to the widget. GTK may ask for this at any time, for example when the
// window is uncovered, without a new picture.
void Viewer::draw(cairo_t* cr) {
  const int w = gtk_widget_get_allocated_width(canvas_);
  const int h = gtk_widget_get_allocated_height(canvas_);
  if (w <= 0 || h <= 0) return;
  // GTK can draw with a new allocation before the next step has composed for it. The buffer is
  // brought to that size here, because the surface below assumes w * h pixels.
  if (w != output_width_ || h != output_height_ || canvas_pixels_.size() != std::size_t(w) * std::size_t(h)) {
    frame_rect_ = compose_frame(frame_, w, h, canvas_pixels_);
    output_width_ = w;
    output_height_ = h;
    painted_width_ = frame_.width;
    painted_height_ = frame_.height;
    composed_counter_ = frame_.frame_counter;
  }
  // Drawing the same picture again does not count, so frames_painted_ grows only when the canvas
  // shows a different one.
  if (frame_.width != 0 && composed_counter_ != drawn_counter_) {
    drawn_counter_ = composed_counter_;
    ++frames_painted_;
  }
  // The surface uses the buffer in place, without a copy, so it must be gone before the buffer is
  // resized. It is destroyed at the end of this function. Each pixel has 4 bytes, hence the
  // stride.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(canvas_pixels_.data()), CAIRO_FORMAT_RGB24, w, h, w * 4);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface, 0, 0);
  // Takes pixels as they are, without blending neighbours, should the drawing be scaled.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
}

void canvas_counters(GtkWidget* canvas, std::uint64_t& painted, std::uint64_t& counter) {
  const auto* viewer = static_cast<const Viewer*>(g_object_get_data(G_OBJECT(canvas), "OrvikViewer"));
  // The results are left as the caller set them; canvas_attributes() starts both at 0.
  if (viewer == nullptr) return;
  painted = viewer->frames_painted_;
  counter = viewer->drawn_counter_;
}

// ---------------------------------------------------------------------------
// Self-check

void Viewer::save_png(const std::filesystem::path& path) const {
  // Writes the composed canvas, background included, not the guest's frame.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = std::uint32_t(output_width_);
  image.height = std::uint32_t(output_height_);
  image.format = PNG_FORMAT_BGRA;  // x8r8g8b8 in memory order
  std::vector<std::uint32_t> opaque(canvas_pixels_);
  // The top byte of each pixel is unused on the canvas but is alpha in the PNG, where 0 would make
  // the picture transparent. It is set on a copy, so the canvas buffer stays as it was.
  for (std::uint32_t& p : opaque) p |= 0xFF000000u;
  if (!png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), output_width_ * 4, nullptr)) {
    throw viewer_error(std::string("Cannot write ") + path.string() + ": " + image.message);
  }
}

// Compares the canvas with what it should show at 13 * 17 = 221 points spread from corner to
// corner. Throws at the first difference and otherwise returns a record for the report.
Json::Value Viewer::verify_case(const std::string& name) {
  int w = 0, h = 0;
  canvas_size(w, h);
  std::string detail = name + ": canvas " + std::to_string(w) + "x" + std::to_string(h) + ", rendered " +
                       std::to_string(output_width_) + "x" + std::to_string(output_height_);
  const FrameRect& r = frame_rect_;
  // The sizes and the picture's rectangle are tested first. The samples are read only if these
  // hold, so no index below can leave the buffer.
  bool ok = output_width_ == w && output_height_ == h && r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 &&
            r.x + r.width <= w && r.y + r.height <= h &&
            canvas_pixels_.size() == std::size_t(w) * std::size_t(h);
  for (int row = 0; ok && row <= 12; ++row) {
    for (int col = 0; ok && col <= 16; ++col) {
      // Row 0 is the top line and row 12 the last: with a height of 650, row 12 gives 649 and row
      // 6 gives 324.
      const int py = (h - 1) * row / 12, px = (w - 1) * col / 16;
      std::uint32_t expected = kViewerBackground;
      if (px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height) {
        // Goes back from the canvas to the guest's pixel. With a frame 800 wide shown 400 wide,
        // the point 100 pixels into the rectangle comes from column 200.
        const std::uint32_t fx = frame_.width * std::uint32_t(px - r.x) / std::uint32_t(r.width);
        const std::uint32_t fy = frame_.height * std::uint32_t(py - r.y) / std::uint32_t(r.height);
        std::memcpy(&expected, &frame_.pixels[(std::size_t(fy) * frame_.width + fx) * 4], 4);
      }
      // The top byte carries no colour, so it is masked on both sides.
      expected &= 0xFFFFFF;
      const std::uint32_t got = canvas_pixels_[std::size_t(py) * std::size_t(w) + std::size_t(px)] & 0xFFFFFF;
      if (got != expected) {
        ok = false;
        detail += ", pixel " + std::to_string(px) + "," + std::to_string(py) + " expected " +
                  std::to_string(expected) + " got " + std::to_string(got);
      }
    }
  }
  if (!ok) {
    Json::Value details(Json::objectValue);
    details["case"] = name;
    throw Error("VIEWER_FAILED", "Static guest repaint failed: " + detail, details);
  }
  Json::Value entry(Json::objectValue);
  entry["case"] = name;
  entry["width"] = w;
  entry["height"] = h;
  entry["frame_id"] = Json::UInt64(frame_.frame_counter);
  entry["pixels_match"] = true;
  return entry;
}

Json::Value Viewer::self_check() {
  // The checks below repaint the picture the run left behind, so without one there is nothing to
  // compare.
  if (frames_rendered_ == 0 || frame_.width == 0) throw viewer_error("No guest frame rendered");
  // The static repaint check: the frame held, without the frame channel.
  if (timer_ != 0) g_source_remove(timer_);
  // With the timer gone, step() runs only where a check calls it.
  timer_ = 0;
  const Json::Value saved_state = state_["state"];
  // Any state but "running" keeps poll_frame_channel() from reading, so the repaints below must
  // come from the held frame. The member is changed directly because apply_state() would drop that
  // frame.
  state_["state"] = "stopped";
  Json::Value checks(Json::arrayValue);
  const std::pair<int, int> sizes[] = {{1100, 1400}, {1120, 650}, {850, 650}, {1400, 800}};
  // Each layout changes the canvas's size and asks for a repaint, while the guest's picture stays
  // the same.
  for (const auto& [W, H] : sizes) {
    layout(W, H);
    poll_frame_channel();
    checks.append(verify_case("resize_without_guest_change"));
  }
  // Overwrites the whole buffer with one colour; the repaint has to bring back each sampled pixel.
  std::fill(canvas_pixels_.begin(), canvas_pixels_.end(), 0x00FF00FFu);  // damage
  repaint_ = true;
  poll_frame_channel();
  checks.append(verify_case("exposure_without_guest_change"));
  // With no new picture, size or request, another pass must paint nothing, so the count has to
  // stay the same.
  const std::uint32_t rendered = frames_rendered_;
  poll_frame_channel();
  if (frames_rendered_ != rendered) throw viewer_error("Undamaged static viewer repaints continuously");
  Json::Value last(Json::objectValue);
  last["case"] = "unchanged_frame_does_not_repaint";
  last["ok"] = true;
  checks.append(last);
  state_["state"] = saved_state;

  const Store store(root_, false);
  const std::filesystem::path image = store.vm_dir(vm_) / "logs" / "viewer-render.png";
  save_png(image);
  Json::Value controls(Json::arrayValue);
  for (GtkWidget* b : buttons_) {
    if (!GTK_IS_BUTTON(b)) throw viewer_error("Toolbar is not a native button");
    controls.append("Button");
  }
  if (gtk_widget_get_toplevel(canvas_) != window_) throw viewer_error("SDL screen is not embedded");
  // These stay null in the report unless ORVIK_NATIVE_INPUT_TEST is set. The checks behind them
  // take control of the machine and send it input.
  Json::Value busy_frame, responsiveness, input_checks;
  if (std::getenv("ORVIK_NATIVE_INPUT_TEST") != nullptr) {
    busy_frame = busy_frame_check();
    responsiveness = test_state_refresh();
    input_checks = test_input();
  }
  Json::Value report(Json::objectValue);
  report["ok"] = true;
  report["native_controls"] = controls;
  report["sdl_embedded"] = true;
  report["renderer"] = "software";
  report["frames_rendered"] = frames_rendered_;
  report["source_width"] = frame_.width;
  report["source_height"] = frame_.height;
  report["static_repaint_checks"] = checks;
  report["input_checks"] = input_checks;
  report["responsiveness"] = responsiveness;
  report["busy_frame"] = busy_frame;
  report["image"] = utf8(image);
  save_json(store.vm_dir(vm_) / "logs" / "viewer-test.json", report);
  return report;
}

// The time limits of the input, state and busy-frame checks hold unless
// ORVIK_NATIVE_INPUT_TEST_UNTIMED is set: a loaded host (a test suite run)
// then gets the checks' findings without their clocks.
bool timed_checks() { return std::getenv("ORVIK_NATIVE_INPUT_TEST_UNTIMED") == nullptr; }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A frame channel header of 176 bytes in a private shared-memory object
// whose writer is forever in the middle of an update (an odd sequence);
// the object is unlinked when this ends, on every path.
class BusyChannel {
 public:
  // The uuid in the name and O_EXCL together make sure that the object is new and belongs to this
  // check alone.
  BusyChannel() : name_("orvik-viewer-busy-test-" + uuid()) {
    const std::string object = "/" + name_;
    fd_ = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw viewer_error("Cannot create private display test mapping");
    // Set at once, so that cleanup() removes the name if a later stage fails. The calls before
    // each throw are needed because C++ runs no destructor for an object whose constructor did not
    // finish.
    linked_ = true;
    if (::ftruncate(fd_, off_t(frame_layout::kMetadataSize)) != 0) {
      cleanup();
      throw viewer_error("Cannot create private display test mapping");
    }
    void* view = ::mmap(nullptr, frame_layout::kMetadataSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
      cleanup();
      throw viewer_error("Cannot map private display test header");
    }
    view_ = view;
    // The third word is the sequence, and 1 is odd. ftruncate() filled the rest of the object with
    // zeros.
    const std::uint32_t words[3] = {frame_layout::kMagic, frame_layout::kVersion, 1};
    std::memcpy(view_, words, sizeof words);
  }
  ~BusyChannel() { cleanup(); }
  BusyChannel(const BusyChannel&) = delete;
  BusyChannel& operator=(const BusyChannel&) = delete;
  std::string channel() const { return "Local\\" + name_; }

 private:
  // Each resource is released only if it was acquired and is then marked as gone, so this can be
  // called at any stage of the construction.
  void cleanup() {
    if (view_ != nullptr) ::munmap(view_, frame_layout::kMetadataSize);
    view_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (linked_) ::shm_unlink(("/" + name_).c_str());
    linked_ = false;
  }
  std::string name_;
  int fd_ = -1;
  bool linked_ = false;
  void* view_ = nullptr;
};

// Evdev codes of the keys the input checks press.
constexpr unsigned kEvdevZ = 44, kEvdevB = 48, kEvdevLeftShift = 42, kEvdevF12 = 88;

// A paint from a channel whose writer is mid-update keeps the old picture
// and returns at once.
Json::Value Viewer::busy_frame_check() {
  // Measures one blocking read of the busy channel as a yardstick, then makes the viewer paint
  // eight times from the same channel. The picture must stay, each pass must still paint, and in
  // timed runs the longest pass must be under 100 ms and shorter than the blocking read.
  BusyChannel busy;
  const Json::Value saved_channel = state_["frame_channel"];
  const std::uint64_t saved_counter = frame_.frame_counter;
  const std::uint32_t saved_rendered = frames_rendered_;
  auto start = std::chrono::steady_clock::now();
  try {
    read_frame(busy.channel(), frame_.frame_counter, true);
  } catch (const Error& e) {
    // The read is expected to give up in this way; only the time it took matters.
    if (e.code != "FRAME_UNAVAILABLE") throw;
  }
  const double blocking_ms = ms_since(start);
  double longest = 0;
  state_["frame_channel"] = busy.channel();
  try {
    for (int i = 0; i < 8; ++i) {
      // Forces both the attempt to read and a paint from the held frame, so that frames_rendered_
      // rises by one each time.
      repaint_ = true;
      start = std::chrono::steady_clock::now();
      poll_frame_channel();
      longest = std::max(longest, ms_since(start));
    }
  } catch (...) {
    // The real channel has to be back on each way out, or the viewer would go on reading one that
    // is about to be removed.
    state_["frame_channel"] = saved_channel;
    throw;
  }
  state_["frame_channel"] = saved_channel;
  Json::Value result(Json::objectValue);
  result["complete_frame_preserved"] = frame_.frame_counter == saved_counter;
  result["frames_presented"] = frames_rendered_ - saved_rendered;
  result["blocking_read_ms"] = blocking_ms;
  result["max_nonblocking_paint_ms"] = longest;
  if (!result["complete_frame_preserved"].asBool() || frames_rendered_ - saved_rendered != 8 ||
      (timed_checks() && (longest >= 100 || longest >= blocking_ms))) {
    throw viewer_error("Incomplete display frame stalls viewer or replaces good pixels");
  }
  return result;
}

// Asks the engine instead of looking at control_, so the checks can compare both sides.
bool Viewer::control_held() {
  const Json::Value shown = call(root_, {"show", vm_});
  return shown["runtime"]["control"]["held"].asBool();
}

// One pass over the test events as the window's signals deliver them: at
// most 128 events; consecutive captured motion merges (up to 512 events).
// Failures propagate.
void Viewer::input_pass() {
  input_queue_.check();
  for (int handled = 0; handled < 128 && !test_events_.empty(); ++handled) {
    TestEvent e = test_events_.front();
    // Taken off before it is handled, so an event whose handler throws is not met again in the
    // next pass.
    test_events_.pop_front();
    switch (e.kind) {
      case TestEvent::key: {
        GdkEventKey key{};
        key.type = e.down ? GDK_KEY_PRESS : GDK_KEY_RELEASE;
        key.keyval = e.keyval;
        // X11 key codes lie 8 above the evdev ones, and key() takes the 8 off again: 44 becomes 52
        // and then 44.
        key.hardware_keycode = guint16(e.evdev + 8);
        // The same order as in the window: F12 is consumed first, and only other keys go to the
        // canvas.
        if (!top_level_key(&key)) this->key(&key);
        break;
      }
      case TestEvent::button: {
        GdkEventButton b{};
        b.type = e.down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE;
        b.button = 1;
        b.x = e.x;
        b.y = e.y;
        pointer_button(&b);
        break;
      }
      case TestEvent::motion:
        if (!control_.isNull()) move(e.x, e.y);
        break;
      case TestEvent::captured_motion: {
        // The movements add up and the last position wins. 1200 waiting events of 0.25 become
        // three of 128, 128 and 44, together still 300.
        for (int merged = 0; merged < 511 && !test_events_.empty() &&
                             test_events_.front().kind == TestEvent::captured_motion;
             ++merged) {
          e.x = test_events_.front().x;
          e.y = test_events_.front().y;
          e.dx += test_events_.front().dx;
          e.dy += test_events_.front().dy;
          test_events_.pop_front();
        }
        if (control_.isNull() || frame_.width == 0) break;
        if (absolute_pointer()) {
          move(e.x, e.y);
        } else {
          relative_move(e.dx, e.dy);
        }
        break;
      }
    }
  }
}

// Passes until no test event waits (at most 5 s), then the input queue
// idle and its failure, if any, thrown.
void Viewer::pump() {
  // The limit covers only the handling of the events; it is looked at after each pass, not within
  // one.
  const std::uint64_t start = tick_ms();
  while (!test_events_.empty()) {
    input_pass();
    if (tick_ms() - start > 5000) throw viewer_error("Viewer input queue did not drain");
  }
  // Waits before checking, so that a failure of the last send is noticed here and not by a later
  // check.
  input_queue_.wait_idle();
  input_queue_.check();
}

Json::Value Viewer::test_state_refresh() {
  // Finishes a query left over from the run. Its answer is outdated through the new generation,
  // and the poll_state() below only clears it away.
  if (state_poll_.valid()) state_poll_.wait();
  ++state_generation_;
  apply_state(query_state(root_, vm_));
  last_state_poll_ = tick_ms();
  poll_state();
  Json::Value refresh_ms(Json::arrayValue);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ++state_generation_;
    apply_state(query_state(root_, vm_));
    last_state_poll_ = tick_ms();
    refresh_ms.append(ms_since(start));
  }
  // The same state applied again keeps the device rows and their selection.
  Json::Value same(Json::objectValue);
  same["detail"]["config"] = settings_;
  same["detail"]["runtime"] = state_;
  same["record"] = recording_;
  const std::uint64_t generation = device_generation_;
  // The machine needs at least one device: without a first row, the check of the kept selection
  // cannot pass.
  GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(device_list_), 0);
  if (first != nullptr) gtk_list_box_select_row(GTK_LIST_BOX(device_list_), first);
  for (int i = 0; i < 8; ++i) apply_state(same);
  GtkListBoxRow* chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(device_list_));
  const bool kept = first != nullptr && device_generation_ == generation && chosen != nullptr &&
                    gtk_list_box_row_get_index(chosen) == 0;

  // A background query held back by a gate while the window goes on.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  state_poll_ = std::async(std::launch::async, [opened, root = root_, vm = vm_] {
    // The limit lets the thread end even if the gate is never opened; destroying the future would
    // otherwise wait for it without end.
    opened.wait_for(std::chrono::seconds(2));
    Json::Value snapshot = query_state(root, vm);
    // Marks this answer. If it were ever applied, the name would give it away.
    snapshot["detail"]["config"]["name"] = "obsolete background snapshot";
    return snapshot;
  });
  // Makes the query count as current for now, so that it is the refresh further down, and nothing
  // else, that outdates it.
  poll_generation_ = state_generation_;
  last_state_poll_ = tick_ms();
  bool pending = false, released = false, discarded = false;
  double longest = 0;
  std::uint32_t frames = 0;
  try {
    const std::uint32_t rendered = frames_rendered_;
    // The first pass below handles the F12 and gives control back, all while the query is still
    // waiting at the gate.
    take_control();
    test_events_.push_back(TestEvent{TestEvent::key, true, kEvdevF12, GDK_KEY_F12});
    for (int i = 0; i < 8; ++i) {
      const auto start = std::chrono::steady_clock::now();
      repaint_ = true;
      input_pass();
      step();
      longest = std::max(longest, ms_since(start));
    }
    // If the query is still unfinished after the eight rounds, none of them can have waited for
    // it.
    pending = state_poll_.valid() && state_poll_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    released = control_.isNull() && !control_held();
    gate.set_value();
    state_poll_.wait();
    // The order under test: the old query has finished, a newer state is applied, and only then
    // does poll_state() come upon the old answer.
    ++state_generation_;
    apply_state(query_state(root_, vm_));
    last_state_poll_ = tick_ms();
    const Json::Value name = settings_["name"];
    poll_state();
    discarded = settings_["name"] == name && name != "obsolete background snapshot";
    frames = frames_rendered_ - rendered;
  } catch (...) {
    try {
      // The gate may have been opened before the failure; opening it twice throws future_error,
      // which means nothing here.
      gate.set_value();
    } catch (const std::future_error&) {
    }
    throw;
  }
  if (!pending || !kept || !released || !discarded || frames < 8 || (timed_checks() && longest >= 100)) {
    throw viewer_error("Background status query blocks display/input or overwrites newer state");
  }
  Json::Value result(Json::objectValue);
  result["synchronous_refresh_ms"] = refresh_ms;
  result["query_pending_during_ui_work"] = pending;
  result["frames_while_query_pending"] = frames;
  result["max_ui_tick_ms"] = longest;
  result["f12_while_query_pending"] = released;
  result["stale_result_discarded"] = discarded;
  result["unchanged_devices_keep_selection"] = kept;
  return result;
}

Json::Value Viewer::test_input() {
  Json::Value checks(Json::objectValue);
  const Json::Value nonblocking = ViewerInputQueue::test_nonblocking(timed_checks());
  test_events_.clear();
  // An array here makes event() record each operation. The checks then read what was produced, not
  // what the guest did with it.
  recorded_ = Json::Value(Json::arrayValue);
  // The helpers only queue events; they are handled when pump() or input_pass() runs.
  auto key = [&](unsigned evdev, bool down, guint keyval = 0) {
    test_events_.push_back(TestEvent{TestEvent::key, down, evdev, keyval});
  };
  auto click = [&](bool down) {
    TestEvent e{TestEvent::button, down};
    // The middle of the picture, since a click beside it would not take control.
    e.x = frame_rect_.x + frame_rect_.width * 0.5;
    e.y = frame_rect_.y + frame_rect_.height * 0.5;
    test_events_.push_back(e);
  };
  auto captured_motion = [&](double dx, double dy) {
    TestEvent e{TestEvent::captured_motion};
    e.x = frame_rect_.x + frame_rect_.width * 0.5;
    e.y = frame_rect_.y + frame_rect_.height * 0.5;
    e.dx = dx;
    e.dy = dy;
    test_events_.push_back(e);
  };
  try {
    // View-only until a click.
    key(kEvdevZ, true);
    key(kEvdevZ, false);
    pump();
    checks["readonly_until_click"] = control_.isNull() && recorded_.empty();

    // The first click takes control and is not sent, nor its release.
    click(true);
    click(false);
    pump();
    checks["first_click_captured_without_guest_click"] =
        !control_.isNull() && recorded_.empty() && swallowed_button_ == 0;

    // Two moves of the captured pointer arrive as relative moves; motion
    // of a pointer not captured is not.
    captured_ = true;
    last_x_ = last_y_ = 100;
    move(107, 97);
    move(110, 95);
    captured_ = false;
    test_events_.push_back(TestEvent{TestEvent::motion, false, 0, 0, 110.0 - 1000, 95.0 + 1000});
    pump();
    int sx = 0, sy = 0;
    for (const Json::Value& op : recorded_) {
      if (op["op"] == "input.move") {
        sx += op["x"].asInt();
        sy += op["y"].asInt();
      }
    }
    checks["embedded_native_mouse_motion"] = sx == 10 && sy == -5;
    recorded_ = Json::Value(Json::arrayValue);

    // A burst of captured motion, a click and a key.
    for (int i = 0; i < 1200; ++i) captured_motion(0.25, -0.25);
    click(true);
    click(false);
    key(kEvdevB, true);
    key(kEvdevB, false);
    const std::uint64_t burst_start = tick_ms();
    pump();
    const std::uint64_t burst_ms = tick_ms() - burst_start;
    Json::Value submitted = recorded_;
    // Ends the recording before the long loop below, whose moves would otherwise pile up in it.
    recorded_ = Json::Value();

    // Continuous input for longer than a lease keeps control.
    const std::uint64_t renew_start = tick_ms();
    // step() is what renews the lease, every 2 seconds. Input alone would not, so both are called
    // in each round.
    while (tick_ms() - renew_start < 11000) {
      captured_motion(1, -1);
      input_pass();
      step();
      if (control_.isNull()) throw viewer_error("Continuous input lost control during renewal");
      g_usleep(4000);
    }
    input_queue_.wait_idle();
    input_queue_.check();
    const bool renewed = control_held();

    // F12 gives control back; the Shift held before it was sent.
    key(kEvdevLeftShift, true);
    // Handled on its own first, so that the Shift press is sent before F12; giving control back
    // drops what is still queued.
    pump();
    key(kEvdevF12, true, GDK_KEY_F12);
    key(kEvdevF12, false, GDK_KEY_F12);
    pump();
    const bool f12 = control_.isNull() && !control_held();

    // Another owner holds control: the click takes nothing.
    const Json::Value other = call(root_, {"control", "open", vm_, "--owner-kind", "web"});
    bool not_stolen = false;
    try {
      click(true);
      pump();
    } catch (const Error& e) {
      test_events_.clear();
      if (e.code != "CONTROL_BUSY") {
        try {
          call(root_, {"control", "close", vm_, "--session-id", other["session_id"].asString(), "--epoch",
                       std::to_string(other["epoch"].asUInt64())});
        } catch (const Error&) {
        }
        throw;
      }
      not_stolen = control_.isNull();
    }
    call(root_, {"control", "close", vm_, "--session-id", other["session_id"].asString(), "--epoch",
                 std::to_string(other["epoch"].asUInt64())});

    // Losing the application's activation gives control back.
    test_events_.clear();
    click(true);
    click(false);
    pump();
    // Calls the handler directly, because a hidden window gets no focus events.
    on_focus_out(window_, nullptr, this);
    const bool focus = control_.isNull() && !control_held();

    checks["other_viewer_not_stolen"] = not_stolen;
    checks["focus_loss_releases_control"] = focus;
    checks["f12_releases_control"] = f12;
    checks["motion_events"] = 1200;
    checks["nonblocking_dispatch"] = nonblocking;
    checks["continuous_input_past_lease"] = renewed;
    checks["burst_ms"] = Json::UInt64(burst_ms);
    checks["submitted"] = submitted;
  } catch (...) {
    // Stops the recording and drops waiting events, so that neither affects what runs after the
    // failure.
    recorded_ = Json::Value();
    test_events_.clear();
    throw;
  }
  return checks;
}

// ---------------------------------------------------------------------------
// Commands and control

Json::Value Viewer::invoke(std::vector<std::string> argv) {
  // A command never overtakes queued input.
  input_queue_.wait_idle();
  // A failed send stops the command: it would otherwise run although the input before it had not
  // arrived.
  input_queue_.check();
  // The lease goes with every command that takes one; a command with a
  // fixed set of options without it (such as "record status") runs as it is.
  if (!control_.isNull() && !command_refuses_option(argv, "session-id")) {
    // A lease is named by both its session and its epoch, so the two are added together.
    argv.insert(argv.end(), {"--session-id", control_["session_id"].asString(), "--epoch",
                             std::to_string(control_["epoch"].asUInt64())});
  }
  return call(root_, std::move(argv));
}

// May be called while control is held: the lease is then kept, and only the focus and the pointer
// are taken again. A refusal by the engine throws before anything has changed.
void Viewer::take_control() {
  if (control_.isNull()) control_ = call(root_, {"control", "open", vm_, "--owner-kind", "sdl"});
  if (!hidden_) {
    try {
      gtk_widget_grab_focus(canvas_);
      // A PS/2 mouse reports movement only, so the pointer is confined to the canvas and its
      // movements are passed on.
      if (settings_.isObject() && settings_["input"] == "ps2") capture_mouse();
    } catch (...) {
      // The lease is already open at this point. It is given back so that control is not held by a
      // window that cannot use it.
      relinquish();
      throw;
    }
  }
  last_state_poll_ = 0;
  // The first renewal is due 2 seconds from now.
  last_renewal_ = tick_ms();
  update_status();
  if (update_toolbar_visibility()) layout_width_ = -1;
}

// Gives up everything that belongs to being in control. It can be called in any state, also
// view-only, so handlers and the destructor need not ask first.
void Viewer::relinquish() {
  swallowed_button_ = 0;
  remainder_x_ = remainder_y_ = 0;
  held_keys_.clear();
  release_capture();
  // What was not sent yet is dropped; the send in flight completes.
  input_queue_.discard();
  input_queue_.wait_idle();
  if (!control_.isNull()) {
    const Json::Value lease = control_;
    // Cleared before the call, so the window is view-only even if closing fails, and a second call
    // does not close the same lease again.
    control_ = Json::Value();
    try {
      call(root_, {"control", "close", vm_, "--session-id", lease["session_id"].asString(), "--epoch",
                   std::to_string(lease["epoch"].asUInt64())});
    } catch (const Error&) {
      // The lease may have lapsed already.
    }
  }
  last_state_poll_ = 0;
  // The label does not exist yet when the destructor runs after an early failure in create().
  if (status_label_ != nullptr) {
    update_status();
    if (update_toolbar_visibility()) layout_width_ = -1;
  }
}

void Viewer::power_menu(GtkWidget* anchor) {
  GtkWidget* menu = gtk_menu_new();
  // Each menu item owns one of these: the destroy function passed with the signal deletes it
  // together with the connection.
  struct Item {
    Viewer* viewer;
    int id;
  };
  // An entry without a key stands for a separator.
  const std::pair<int, const char*> items[] = {{102, "shutdown"}, {0, nullptr}, {104, "reset"}, {103, "poweroff"}};
  for (const auto& [id, key] : items) {
    if (key == nullptr) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(ui::text(key).c_str());
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* it = static_cast<Item*>(p);
          post_command(it->viewer, it->id);
        }),
        new Item{this, id}, +[](gpointer p, GClosure*) { delete static_cast<Item*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  popup_menu(menu, window_, anchor, ui::rtl());
}

bool Viewer::confirm(const std::string& caption, const std::string& question) {
  // The question box takes the focus; with this set, control is kept while the user answers. It is
  // reset on the exception's path too, or later focus losses would be ignored.
  modal_ = true;
  bool yes = false;
  try {
    yes = message_box(window_, question, MessageKind::warning_question, caption);
  } catch (...) {
    modal_ = false;
    throw;
  }
  modal_ = false;
  return yes;
}

// Runs a button's or menu item's command. Errors go to on_button_id(), which shows them in a box.
// Commands that may change the machine refresh the state afterwards, so the window does not wait
// for the next poll.
void Viewer::command(int id) {
  switch (id) {
    case 105:
      take_control();
      return;
    case 106:
      relinquish();
      return;
    case 101:
      invoke({"start", vm_});
      refresh();
      return;
    case 119:
      power_menu(button(119));
      return;
    case 102:
      invoke({"shutdown", vm_});
      refresh();
      return;
    case 103:
      // The state is refreshed whether the user agreed or not; only the command itself depends on
      // the answer.
      if (confirm(ui::text("poweroff"), ui::text("poweroff") + "?")) invoke({"poweroff", vm_});
      refresh();
      return;
    case 104: {
      const std::string name = settings_.isObject() ? settings_["name"].asString() : std::string();
      if (confirm(ui::text("reset"), ui::text("reset") + " — " + name + "?")) invoke({"reset", vm_});
      refresh();
      return;
    }
    case 114:
      refresh();
      return;
    case 107:
      settings();
      refresh();
      return;
    case 112:
    case 113:
    case 121:
      capture(id == 112 ? "start" : id == 113 ? "stop" : "");
      refresh();
      return;
    case 122:
      input_tools();
      refresh();
      return;
    case 123:
      // Control goes back before the menu opens, since the keyboard is needed for the menu from
      // then on.
      relinquish();
      product_help_menu(window_, button(123), root_);
      return;
    case 118:
      toggle_devices();
      return;
    case 108:
    case 109:
    case 110:
    case 111:
    case 115:
    case 116:
    case 117:
    case 120:
      device_command(id);
      return;
    case 124:
      // The shortcut is sent without the viewer's lease, hence a plain call instead of invoke().
      relinquish();
      input_ui::send_shortcut(vm_, form_callback(window_),
                              [this](std::vector<std::string> argv) { return call(root_, std::move(argv)); });
      return;
    default:
      throw Error("CAPABILITY_UNAVAILABLE", "This viewer action is not available in this build");
  }
}

// The settings editor: media changes and network cable connections go
// through invoke, so that they carry the lease and follow queued input;
// every other settings command runs directly.
void Viewer::settings() {
  native_list::Run through_viewer = [this](std::vector<std::string> argv) { return invoke(std::move(argv)); };
  edit_machine_settings(window_, root_, vm_, through_viewer, nullptr, nullptr, native_request_journal::Journal{});
}

// The screenshot and recording panel: "start" and "stop" run that action
// at once, an empty action opens the panel.
void Viewer::capture(const std::string& action) {
  GtkWidget* owner = window_;
  capture_ui::Editor editor;
  editor.vm = vm_;
  editor.context = utf8(root_) + "\n" + vm_;
  editor.journal = native_request_journal::local(root_, "recording-" + vm_);
  editor.run = [this](std::vector<std::string> argv) { return invoke(std::move(argv)); };
  editor.save_as = [owner](const std::string& proposed) { return choose_any_file(owner, true, proposed); };
  editor.confirm = [owner](const std::string& message) {
    // The owner is looked up when the question is asked, so the box belongs to the dialog then in
    // front and not to the main window.
    return message_box(active_dialog_owner(owner), message, MessageKind::warning_question, ui::text("capture_tools"));
  };
  editor.choose = choose_callback(window_);
  editor.form = form_callback(window_);
  if (action == "start") {
    editor.start();
  } else if (action == "stop") {
    // Stopping works on the recorder's status as it is now, asked for directly, instead of the
    // copy in recording_, which can be a second old.
    editor.stop(call(root_, {"record", "status", vm_}));
  } else {
    editor.open();
  }
}

// The keyboard and mouse tools: the viewer gives control back first; while
// the panel is open, losing focus does not release the lease it takes.
void Viewer::input_tools() {
  relinquish();
  modal_ = true;
  try {
    input_ui::Editor editor;
    editor.vm = vm_;
    editor.context = utf8(root_) + "\n" + vm_;
    editor.form = form_callback(window_);
    editor.choose = choose_callback(window_);
    editor.run = [this](std::vector<std::string> argv) { return invoke(std::move(argv)); };
    editor.has_control = [this] { return !control_.isNull(); };
    editor.acquire = [this] {
      // Opens the lease without take_control(), which would move the focus to the canvas and might
      // capture the mouse while the user works in the panel.
      control_ = call(root_, {"control", "open", vm_, "--owner-kind", "sdl"});
      last_renewal_ = tick_ms();
    };
    editor.release = [this] { relinquish(); };
    editor.open();
  } catch (...) {
    modal_ = false;
    throw;
  }
  modal_ = false;
}

// ---------------------------------------------------------------------------
// The device panel

namespace {

// What one row of the device list shows; kept with the row.
struct DeviceRow {
  // Belongs to the row's drawing area, which deletes it when it is destroyed. media is a file
  // name, empty when the drive has none.
  std::string id, kind, media;
};

gboolean draw_device_row(GtkWidget* area, cairo_t* cr, gpointer) {
  const auto* row = static_cast<const DeviceRow*>(g_object_get_data(G_OBJECT(area), "orvik-device"));
  if (row == nullptr) return FALSE;
  const NativePalette p = native_palette();
  const int W = gtk_widget_get_allocated_width(area), H = gtk_widget_get_allocated_height(area);
  // The selection is a state of the list row around the area, not of the area itself.
  GtkWidget* parent = gtk_widget_get_parent(area);
  const bool selected = parent && (gtk_widget_get_state_flags(parent) & GTK_STATE_FLAG_SELECTED);
  const bool rtl = gtk_widget_get_direction(area) == GTK_TEXT_DIR_RTL;
  const Colour back = selected ? p.selection : p.surface;
  auto colour = [cr](Colour c) { cairo_set_source_rgb(cr, red(c) / 255.0, green(c) / 255.0, blue(c) / 255.0); };
  colour(back);
  cairo_rectangle(cr, 0, 0, W, H);
  cairo_fill(cr);
  auto px = [area](int n) { return window_px(area, n); };
  const ui::Icon icon = row->kind == "cdrom" ? ui::Icon::cd : row->kind == "floppy" ? ui::Icon::floppy : ui::Icon::disk;
  // The icon column is 8 to 28 units from the leading edge, on the right in right-to-left
  // languages.
  const int ix = rtl ? W - px(28) : px(8);
  paint_icon(cr, {ix, px(10), ix + px(20), px(30)}, icon, p.muted, back);
  auto line = [&](const std::string& text, Colour c, int top, int height) {
    PangoLayout* layout = gtk_widget_create_pango_layout(area, text.c_str());
    // The text keeps clear of the icon. In an area 280 wide it runs from 40 to 272, or from 8 to
    // 240 when mirrored.
    const int x0 = rtl ? px(8) : px(40), x1 = rtl ? W - px(40) : W - px(8);
    pango_layout_set_width(layout, std::max(x1 - x0, 1) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_alignment(layout, rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    colour(c);
    // Centres the line in its band, whatever height the font gives it.
    cairo_move_to(cr, x0, top + (height - th) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  };
  const int th = native_text_size(area, std::string("Ag\u56FD")).height;
  line(row->id + " \u00B7 " + row->kind, p.text, px(6), th + px(4));
  line(row->media.empty() ? ui::text("empty_media") : row->media, p.muted, px(6) + th + px(4), th + px(4));
  return TRUE;
}

}  // namespace

// The id of the selected device row; INVALID_ARGUMENT "Select a device
// first." when none is.
std::string Viewer::selected() const {
  GtkListBoxRow* row = device_list_ ? gtk_list_box_get_selected_row(GTK_LIST_BOX(device_list_)) : nullptr;
  const int i = row ? gtk_list_box_row_get_index(row) : -1;
  // The upper bound matters while rebuild_devices() runs: a row is selected there before its id
  // has been added, and this makes it count as no selection.
  if (i < 0 || static_cast<std::size_t>(i) >= device_ids_.size()) {
    throw Error("INVALID_ARGUMENT", ui::text("select_device_error"));
  }
  return device_ids_[static_cast<std::size_t>(i)];
}

// One row per device of the configuration, the row of `keep` selected again.
void Viewer::rebuild_devices(const std::string& keep) {
  ++device_generation_;
  GList* children = gtk_container_get_children(GTK_CONTAINER(device_list_));
  // The list returned is a copy, so destroying the rows does not upset the walk. Only its nodes
  // are freed afterwards; the widgets are not owned by it.
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  device_ids_.clear();
  const Json::Value& devices = settings_.isObject() ? settings_["devices"] : Json::Value::nullSingleton();
  const Json::Value& media = settings_.isObject() ? settings_["media"] : Json::Value::nullSingleton();
  const int th = native_text_size(device_list_, std::string("Ag\u56FD")).height;
  if (devices.isArray()) {
    for (const Json::Value& device : devices) {
      auto* row = new DeviceRow;
      row->id = device["id"].isString() ? device["id"].asString() : "";
      row->kind = device["kind"].isString() ? device["kind"].asString() : "";
      if (media.isObject() && media.isMember(row->id) && media[row->id]["path"].isString()) {
        row->media = std::filesystem::path(media[row->id]["path"].asString()).filename().string();
      }
      // The row is painted by hand and has no text a screen reader could find, so its contents are
      // put together as the accessible name: id, kind, bus and slot, then a tab and the media or a
      // dash.
      std::string text = row->id + "  " + row->kind + "  " + (device["bus"].isString() ? device["bus"].asString() : "") +
                         ":" + (device["slot"].isIntegral() ? std::to_string(device["slot"].asLargestInt()) : "") +
                         "\t" + (row->media.empty() ? "\u2014" : row->media);
      GtkWidget* area = gtk_drawing_area_new();
      gtk_widget_set_size_request(area, -1, 2 * th + px(24));
      g_object_set_data_full(G_OBJECT(area), "orvik-device", row, [](gpointer p) { delete static_cast<DeviceRow*>(p); });
      g_signal_connect(area, "draw", G_CALLBACK(draw_device_row), nullptr);
      gtk_list_box_insert(GTK_LIST_BOX(device_list_), area, -1);
      // The list box wraps the area in a row of its own. That row carries the name, the visibility
      // and the selection.
      GtkWidget* list_row = gtk_widget_get_parent(area);
      atk_object_set_name(gtk_widget_get_accessible(list_row), text.c_str());
      gtk_widget_show(area);
      gtk_widget_show(list_row);
      // Selecting signals at once, before the id is added below, so the handler still finds
      // nothing selected. The update after the loop sets the buttons right.
      if (!keep.empty() && row->id == keep) gtk_list_box_select_row(GTK_LIST_BOX(device_list_), GTK_LIST_BOX_ROW(list_row));
      device_ids_.push_back(row->id);
    }
  }
  if (update_toolbar_visibility()) layout_width_ = -1;
}

void Viewer::toggle_devices() {
  devices_open_ = !devices_open_;
  update_toolbar_visibility();
  if (NativeAction* action = action_of(button(118))) action->selected = devices_open_;
  gtk_widget_queue_draw(button(118));
  layout_width_ = -1;  // the step lays the window out for its size
}

// A configuration without a number here counts as revision 0.
std::uint64_t Viewer::revision() const {
  const Json::Value& r = settings_.isObject() ? settings_["config_revision"] : Json::Value::nullSingleton();
  return r.isIntegral() ? r.asUInt64() : 0;
}

void Viewer::device_command(int id) {
  // Read before any dialog opens. The command then names the configuration the user was looking
  // at, not one that a poll brought in meanwhile.
  const std::string rev = std::to_string(revision());
  switch (id) {
    case 108: {
      // Throws when no device is selected, before the user is asked for a file in vain.
      const std::string sel = selected();
      const std::string path = choose_file(window_);
      // No file chosen: nothing has changed, so there is nothing to refresh.
      if (path.empty()) return;
      std::vector<Field> fields(3);
      fields[0] = {"path", ui::text("file"), path};
      fields[1] = {"format", ui::text("format"), "raw", {"raw", "qcow2"}};
      fields[2] = {"access", ui::text("access_mode"), "readonly", {"readonly", "writable"}};
      Form form;
      form.show(window_, ui::text("attach_media"), fields,
                [&](const FormValues& v) {
                  invoke({"media", "attach", vm_, "--device", sel, "--path", v.at("path"), "--format", v.at("format"),
                          "--" + v.at("access"), "--revision", rev});
                },
                false, "");
      break;
    }
    case 109:
      invoke({"media", "eject", vm_, "--device", selected(), "--revision", rev});
      break;
    case 110:
    case 115:
      device_form(id);
      break;
    case 111: {
      const std::string sel = selected();
      if (confirm(ui::text("remove_device"), ui::text("remove_device") + " \u2014 " + sel + "?")) {
        invoke({"device", "remove", vm_, "--device", sel, "--revision", rev});
      }
      break;
    }
    case 116: {
      const std::string sel = selected();
      std::vector<Field> fields(2);
      fields[0] = {"size", ui::text("capacity_mib"), "1024"};
      fields[1] = {"format", ui::text("format"), "qcow2", {"qcow2", "raw"}};
      Form form;
      form.show(window_, ui::text("create_disk"), fields,
                [&](const FormValues& v) {
                  invoke({"storage", "create", vm_, "--device", sel, "--disk-mib", v.at("size"), "--format",
                          v.at("format"), "--revision", rev});
                },
                false, "");
      break;
    }
    case 117: {
      manage_networks(window_, root_, vm_, [this](std::vector<std::string> argv) {
        // Plugging a cable in or out goes through invoke(), which waits for queued input and adds
        // the lease. Managing the networks themselves concerns no lease and runs directly.
        const bool cable = argv.size() > 1 && argv[0] == "network" && (argv[1] == "connect" || argv[1] == "disconnect");
        return cable ? invoke(std::move(argv)) : call(root_, std::move(argv));
      });
      break;
    }
    case 120: {
      // Called only for its exception: without a selected device the menu is not opened.
      selected();
      GtkWidget* menu = gtk_menu_new();
      const bool stopped = state_.isObject() && state_["state"] == "stopped";
      struct Item {
        Viewer* viewer;
        int id;
      };
      for (int item_id : {108, 109, 115, 111, 116}) {
        static const std::map<int, const char*> keys = {
            {108, "attach_media"}, {109, "eject_media"}, {115, "modify_device"}, {111, "remove_device"},
            {116, "create_disk"}};
        GtkWidget* item = gtk_menu_item_new_with_label(ui::text(keys.at(item_id)).c_str());
        // Attaching and ejecting media stay available while the machine runs; changing the
        // hardware needs it stopped.
        gtk_widget_set_sensitive(item, item_id == 108 || item_id == 109 || stopped);
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
              auto* it = static_cast<Item*>(p);
              post_command(it->viewer, it->id);
            }),
            new Item{this, item_id}, +[](gpointer p, GClosure*) { delete static_cast<Item*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      popup_menu(menu, window_, button(120));
      return;  // the chosen item refreshes
    }
  }
  refresh();
}

// The add-device (110) and edit-device (115) form: the document is saved
// in the machine's forms folder and applied with the revision read here.
void Viewer::device_form(int id) {
  const std::uint64_t rev = revision();
  // Stays null when adding, or when the selected id is no longer in the configuration. The form
  // then starts from the default values.
  Json::Value device;
  if (id == 115) {
    const std::string sel = selected();
    const Json::Value& devices = settings_.isObject() ? settings_["devices"] : Json::Value::nullSingleton();
    if (devices.isArray()) {
      for (const Json::Value& d : devices) {
        if (d["id"] == sel) device = d;
      }
    }
  }
  const std::vector<std::string> kinds = catalog_choices("device_kinds");
  const std::vector<std::string> buses = catalog_choices("storage_buses");
  auto text = [&](const char* key, const std::string& fallback) {
    return device.isObject() && device[key].isString() ? device[key].asString() : fallback;
  };
  std::vector<Field> fields(4);
  fields[0] = {"id", ui::text("device_id"), text("id", "disk1")};
  fields[1] = {"kind", ui::text("device_type"), text("kind", "disk"), kinds};
  fields[2] = {"bus", ui::text("bus"), text("bus", buses.empty() ? "" : buses.front()), buses};
  fields[3] = {"slot", ui::text("slot"),
               device.isObject() && device["slot"].isIntegral() ? std::to_string(device["slot"].asLargestInt()) : "1"};
  const std::string original = device.isObject() && device["id"].isString() ? device["id"].asString() : "";
  Form form;
  form.show(window_, ui::text(id == 110 ? "add_device" : "modify_device"), fields,
            [&](const FormValues& v) {
              Json::Value document(Json::objectValue);
              document["id"] = v.at("id");
              document["kind"] = v.at("kind");
              document["bus"] = v.at("bus");
              document["slot"] = number(v.at("slot"));
              // The id names the device to update, so a changed one is refused, inside the form's
              // own submission, before any document is written.
              if (id == 115 && v.at("id") != original) {
                throw Error("INVALID_ARGUMENT", ui::text("device_id_immutable"));
              }
              from_form(root_, vm_, "device", document, rev, id == 110 ? "add" : "update");
            },
            false, "");
}

// ---------------------------------------------------------------------------
// Input

void Viewer::event(Json::Value operation) {
  // Recorded before the ids are added, so that the self-checks see the bare operation, without
  // values that differ from run to run.
  if (recorded_.isArray()) recorded_.append(operation);
  operation["vm_id"] = vm_;
  operation["root_id"] = state_.isObject() ? state_["root_id"] : Json::Value();
  operation["request_id"] = "input-" + uuid();
  operation["session_id"] = control_.isObject() ? control_["session_id"] : Json::Value();
  operation["epoch"] = control_.isObject() ? control_["epoch"] : Json::Value();
  // Only queued here, so the caller does not wait for the engine.
  input_queue_.push(operation);
}

bool Viewer::absolute_pointer() const { return settings_.isObject() && settings_["input"] == "usb-tablet"; }

// Grabs the pointer if that has not happened yet, then puts it in the middle of the canvas. move()
// calls it again near the edges, where only the second part applies.
void Viewer::capture_mouse() {
  GdkWindow* area = gtk_widget_get_window(canvas_);
  const int w = gtk_widget_get_allocated_width(canvas_);
  const int h = gtk_widget_get_allocated_height(canvas_);
  // The canvas has no window before it is realized.
  if (area == nullptr || w <= 0 || h <= 0) throw viewer_error("Cannot capture an empty guest display");
  GdkDisplay* display = gdk_window_get_display(area);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (!captured_) {
    GdkCursor* blank = gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
    // Only the pointer is grabbed, not the keyboard. The blank cursor hides it, since the guest
    // draws its own.
    const GdkGrabStatus status =
        gdk_seat_grab(seat, area, GDK_SEAT_CAPABILITY_POINTER, TRUE, blank, nullptr, nullptr, nullptr);
    g_object_unref(blank);
    if (status != GDK_GRAB_SUCCESS) throw viewer_error("Cannot capture mouse in guest display");
    captured_ = true;
  }
  // The middle is noted as the last position before the pointer is sent there, so the motion event
  // this causes measures as no movement.
  last_x_ = w / 2;
  last_y_ = h / 2;
  int ox = 0, oy = 0;
  // The warp needs screen coordinates, so the canvas's origin is added.
  gdk_window_get_origin(area, &ox, &oy);
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(area), ox + last_x_, oy + last_y_);
}

void Viewer::release_capture() {
  if (!captured_) return;
  captured_ = false;
  if (GdkWindow* area = gtk_widget_get_window(canvas_)) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(area)));
    gdk_window_set_cursor(area, nullptr);  // the arrow again
  }
}

// A pointer position in canvas pixels while in control.
void Viewer::move(double x, double y) {
  if (frame_.width == 0) return;
  if (absolute_pointer()) {
    const FrameRect& r = frame_rect_;
    if (r.width <= 0 || r.height <= 0) return;
    // Scales from the canvas to the guest. With the rectangle at 100, 800 wide and a frame 1600
    // wide, x 500 becomes (500 - 100) * 1600 / 800 = 800.
    const int gx = int((float(x) - float(r.x)) * float(frame_.width) / float(r.width));
    const int gy = int((float(y) - float(r.y)) * float(frame_.height) / float(r.height));
    // The left and top edges are also tested in canvas units, because the conversion to int rounds
    // towards zero: at a scale of 1, half a pixel left of the picture would give 0 and pass for
    // its first column.
    if (float(x) < float(r.x) || float(y) < float(r.y) || gx < 0 || gy < 0 || gx >= int(frame_.width) ||
        gy >= int(frame_.height)) {
      return;
    }
    Json::Value op(Json::objectValue);
    op["op"] = "input.move";
    op["mode"] = "absolute";
    op["x"] = gx;
    op["y"] = gy;
    event(op);
    return;
  }
  if (!captured_) return;
  // Whole pixels are compared with whole pixels, so rounding errors do not add up from move to
  // move.
  const int ix = int(std::lround(x)), iy = int(std::lround(y));
  const int dx = ix - last_x_, dy = iy - last_y_;
  last_x_ = ix;
  last_y_ = iy;
  if (dx != 0 || dy != 0) relative_move(dx, dy);
  // Near the edge: back to the middle, so that the pointer never stops. A
  // hidden viewer (a self-check run) never holds the pointer.
  int w = 0, h = 0;
  canvas_size(w, h);
  // In a canvas 640 wide, positions 16 to 623 are left alone; beyond them the pointer is brought
  // back to the middle.
  if (!hidden_ && !(last_x_ > 15 && last_y_ > 15 && last_x_ < w - 16 && last_y_ < h - 16)) capture_mouse();
}

// A relative move; fractions and what lies beyond the limits are carried
// into the next one.
void Viewer::relative_move(double dx, double dy) {
  const double ax = dx + remainder_x_, ay = dy + remainder_y_;
  // Four moves of 0.25 send nothing three times and then 1. A move of 40000 sends 32767 and leaves
  // 7233 for the next. Truncation keeps the sign, so it works the same way for negative moves.
  const int sx = int(std::clamp(ax, -32767.0, 32767.0)), sy = int(std::clamp(ay, -32767.0, 32767.0));
  remainder_x_ = ax - sx;
  remainder_y_ = ay - sy;
  if (sx == 0 && sy == 0) return;
  Json::Value op(Json::objectValue);
  op["op"] = "input.move";
  op["mode"] = "relative";
  op["x"] = sx;
  op["y"] = sy;
  event(op);
}

// F12 at the top level: gives control back and goes nowhere; true when the
// key was F12.
bool Viewer::top_level_key(GdkEventKey* e) {
  if (e->keyval != GDK_KEY_F12) return false;
  // Only the press acts. The release is consumed as well, so that the canvas gets no half of the
  // key.
  if (e->type == GDK_KEY_PRESS) relinquish();
  return true;
}

void Viewer::key(GdkEventKey* e) {
  if (control_.isNull()) return;
  // Takes off the 8 that X11 adds to evdev codes. Smaller values become 0 instead of wrapping
  // around.
  const int scancode = evdev_scancode(e->hardware_keycode >= 8 ? e->hardware_keycode - 8u : 0u);
  const bool down = e->type == GDK_KEY_PRESS;
  if (down) {
    // X11 repeats the press of a held key. The set already has the code then, and only the first
    // press goes on.
    if (!held_keys_.insert(scancode).second) return;  // a repeat
  } else {
    held_keys_.erase(scancode);
  }
  const std::string name = qcode(scancode);
  // A key without a name in the guest's key table is not sent.
  if (name.empty()) return;
  Json::Value op(Json::objectValue);
  op["op"] = down ? "input.key-down" : "input.key-up";
  op["key"] = name;
  event(op);
}

void Viewer::pointer_button(GdkEventButton* e) {
  const bool down = e->type == GDK_BUTTON_PRESS;
  if (!down && e->type != GDK_BUTTON_RELEASE) return;  // double and triple clicks come as presses too
  // Tested before the question of control, since this release belongs to a click that the guest
  // was never sent, whether control is still held or not.
  if (!down && e->button == swallowed_button_) {
    swallowed_button_ = 0;
    return;
  }
  if (control_.isNull()) {
    const FrameRect& r = frame_rect_;
    // Only a left click within the picture takes control, not one on the border around it or on an
    // empty canvas.
    if (down && e->button == 1 && frame_.width != 0 && e->x >= r.x && e->y >= r.y && e->x < r.x + r.width &&
        e->y < r.y + r.height) {
      take_control();
      // Set only once control was really taken. If take_control() throws, the window stays
      // view-only and ignores the release anyway.
      swallowed_button_ = 1;  // the click that takes control is not sent
    }
    return;
  }
  // The number is an index into the names below, so other buttons have to stop here.
  if (e->button < 1 || e->button > 3) return;
  // A click gives a drawing area no focus by itself, and without it the keys would go elsewhere.
  if (down && !hidden_) gtk_widget_grab_focus(canvas_);
  static const char* const names[] = {"", "left", "middle", "right"};
  Json::Value op(Json::objectValue);
  op["op"] = "input.button";
  op["button"] = names[e->button];
  op["state"] = down ? "down" : "up";
  event(op);
}

// ---------------------------------------------------------------------------
// Signal handlers

void Viewer::on_button(WindowHandle b, void* self) { on_button_id(static_cast<Viewer*>(self), control_id(b)); }

// A menu's choice runs from the main loop, not inside the activation that
// chose it: the command may open a modal form, and the caller (a click, an
// accessibility action) must get its answer first.
void Viewer::post_command(Viewer* v, int id) {
  // Allocated for the wait in the main loop and freed by the callback, also when the command
  // fails.
  struct Posted {
    Viewer* viewer;
    int id;
  };
  g_idle_add(+[](gpointer p) -> gboolean {
    std::unique_ptr<Posted> posted(static_cast<Posted*>(p));
    on_button_id(posted->viewer, posted->id);
    // Runs once: keeping the source would repeat the command at each idle moment.
    return G_SOURCE_REMOVE;
  }, new Posted{v, id});
}

void Viewer::on_button_id(Viewer* v, int id) {
  // GTK calls in here from C code, which an exception must not cross, so it ends in the error box.
  try {
    v->command(id);
  } catch (const std::exception& e) {
    v->explain(e);
  }
}

// The error box; input is not taken while it is up.
void Viewer::explain(const std::exception& e) {
  // The box takes the focus from the window; the flag keeps on_canvas_focus_out() from giving
  // control back for that.
  modal_ = true;
  orvik::explain(window_, e);
  modal_ = false;
}

gboolean Viewer::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<Viewer*>(self)->draw(cr);
  return TRUE;
}

gboolean Viewer::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  try {
    return v->top_level_key(event);  // F12 never reaches the focused control
  } catch (const std::exception& e) {
    v->report(e);
  }
  // After a failure the key counts as handled and does not reach the canvas.
  return TRUE;
}

gboolean Viewer::on_canvas_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  try {
    v->pointer_button(event);
  } catch (const std::exception& e) {
    v->report(e);
  }
  return TRUE;
}

gboolean Viewer::on_canvas_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  try {
    v->key(event);
  } catch (const std::exception& e) {
    v->report(e);
  }
  return TRUE;  // keys of the canvas belong to the machine
}

gboolean Viewer::on_canvas_motion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  // View-only motion is left to GTK, as the guest gets none.
  if (v->control_.isNull()) return FALSE;
  try {
    v->move(event->x, event->y);
  } catch (const std::exception& e) {
    v->report(e);
  }
  return TRUE;
}

gboolean Viewer::on_canvas_scroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  if (v->control_.isNull()) return FALSE;
  int steps = 0;
  if (event->direction == GDK_SCROLL_UP) steps = 1;
  if (event->direction == GDK_SCROLL_DOWN) steps = -1;
  // GTK counts smooth scrolling down as positive and the guest's steps up as positive, hence the
  // minus. The fraction is cut off: a delta of -1.0 gives 1 step, and 0.4 gives none.
  if (event->direction == GDK_SCROLL_SMOOTH) steps = int(std::clamp(-event->delta_y, -100.0, 100.0));
  if (steps == 0) return TRUE;
  try {
    Json::Value op(Json::objectValue);
    op["op"] = "input.wheel";
    op["steps"] = steps;
    v->event(op);
  } catch (const std::exception& e) {
    v->report(e);
  }
  return TRUE;
}

gboolean Viewer::on_canvas_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  // The focus went to one of the viewer's own dialogs, so the user has not left.
  if (v->modal_) return FALSE;
  try {
    v->relinquish();
  } catch (const std::exception& e) {
    v->report(e);
  }
  // GTK still has to do its own work for the lost focus.
  return FALSE;
}

// The window's focus going elsewhere releases control as the canvas's does.
gboolean Viewer::on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self) {
  return on_canvas_focus_out(widget, event, self);
}

gboolean Viewer::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Acts only when the window becomes iconified, not on other state changes while it is.
  if (iconified && !v->iconified_) {
    try {
      v->relinquish();
    } catch (const std::exception& e) {
      v->report(e);
    }
  }
  // Pictures read in the meantime were not painted, so the whole canvas is due.
  if (!iconified && v->iconified_) v->repaint_ = true;
  v->iconified_ = iconified;
  return FALSE;
}

gboolean Viewer::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Viewer*>(self)->quit_ = true;
  return TRUE;  // the window stays until the loop ends
}

// The loop steps itself; the timer keeps the window going in modal loops,
// when the loop has not stepped for a period.
gboolean Viewer::on_timer(gpointer self) {
  auto* v = static_cast<Viewer*>(self);
  // While run() is stepping often enough there is nothing to do. In a dialog's own loop this keeps
  // pictures, state and the lease's renewal going.
  if (tick_ms() - v->last_step_ >= 8) v->step();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int viewer_main(const std::filesystem::path& root, const std::string& vm, bool hidden, int test_ms) {
  try {
    // Comes before the window is created, so that the widgets are built with the scale of the
    // timed run.
    if (test_ms > 0) take_validation_text_scale();
    // Lives inside the try block: when something throws, its destructor has given control back and
    // closed the window before the error is shown below.
    Viewer viewer(root, vm, hidden);
    viewer.create();
    // The desktop tray runs beside a viewer the user opened.
    if (!hidden && test_ms == 0) {
      // The viewer works without the tray, so its failure is only printed.
      try {
        ensure_tray();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Desktop tray unavailable: %s\n", e.what());
      }
    }
    viewer.run(test_ms);
    if (test_ms > 0) viewer.self_check();
    return 0;
  } catch (const std::exception& e) {
    // A hidden run has nobody to close a box, so the message goes to stderr only. Either way the
    // result is 1.
    if (!hidden) orvik::explain(nullptr, e);
    std::fprintf(stderr, "Viewer failed: %s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace orvik
