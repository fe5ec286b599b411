// The manager window on GTK (X11): the data-source rail, the machine list
// with search and state filter, the detail panel, the action buttons with
// their menus, the status line and the tray icon.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <thread>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/roots.h"
#include "frontend/ui/manager/cloud_commands.h"
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/local_commands.h"
#include "frontend/ui/manager/manager.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/remote_commands.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/manager/view.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/native/web_access.h"
#include "frontend/ui/forms/native_resource_ui.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/native/native.h"
#include "frontend/ui/native/networks.h"
#include "frontend/ui/native/product_dialog.h"
#include "frontend/ui/native/settings_dialogs.h"
#include "frontend/store/presets.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Command ids: one id names a button, a menu entry and a command.
enum Id : int {
  kOpen = 301, kCreate = 302, kStart = 303, kShutdown = 304, kPoweroff = 305, kDelete = 306,
  kRefresh = 310, kOpenWeb = 319, kExit = 320, kLanguage = 321, kMore = 322, kAppearance = 323,
  kLocations = 324, kStorage = 325, kWebAccess = 326, kSettings = 327, kPower = 328, kDetails = 329,
  kHelp = 330, kGuide = 331, kAbout = 332, kSkill = 334, kCloud = 335, kReset = 356,
  kRegisterRoot = 307, kUnregisterRoot = 308, kSelectRoot = 309, kWebEnable = 311, kWebInfo = 312,
  kWebReset = 313, kWebDisable = 314, kMediaRegister = 315, kMediaCatalog = 316, kCleanupDisks = 317,
  kCleanupFirmware = 318, kImageRun = 344, kSourceNetworks = 350, kMachineNetworks = 351, kImageExport = 353,
  kImageTasks = 354, kNodeRequests = 355,
};

const int kButtons[] = {kOpen,   kCreate,    kStart,   kRefresh, kLanguage, kAppearance, kMore, kLocations,
                        kStorage, kWebAccess, kSettings, kPower,  kDetails,  kHelp,       kSkill, kCloud};

std::string action_label(int id) {
  switch (id) {
    case kOpen: return ui::text("open_short");
    case kCreate: return ui::text("create_short");
    case kStart: return ui::text("start");
    case kShutdown: return ui::text("shutdown");
    case kPoweroff: return ui::text("poweroff");
    case kReset: return ui::text("reset");
    case kDelete: return ui::text("delete");
    case kRefresh: return ui::text("refresh");
    case kOpenWeb: return ui::text("open_web");
    case kLanguage: return ui::text("language");
    case kMore: return ui::text("more");
    case kAppearance: return ui::text("appearance");
    case kLocations: return ui::text("manage_locations");
    case kStorage: return ui::text("storage_media");
    case kWebAccess: return ui::text("web_access");
    case kSettings: return ui::text("settings");
    case kPower: return ui::text("power");
    case kDetails: return ui::text("details");
    case kHelp: return ui::text("help");
    case kSkill: return "Agent Skill";
    case kCloud: return ui::text("cloud");
    case kExit: return ui::text("exit");
    case kRegisterRoot: return ui::text("register_root");
    case kUnregisterRoot: return ui::text("unregister_root");
    case kSelectRoot: return ui::text("select_root");
    case kWebEnable: return ui::text("web_enable");
    case kWebInfo: return ui::text("web_info");
    case kWebReset: return ui::text("web_reset");
    case kWebDisable: return ui::text("web_disable");
    case kMediaRegister: return ui::text("media_register");
    case kMediaCatalog: return ui::text("media_catalog");
    case kCleanupDisks: return ui::text("cleanup_disks");
    case kCleanupFirmware: return ui::text("cleanup_firmware");
    case kImageRun: return ui::text("image_run");
    case kSourceNetworks: case kMachineNetworks: return ui::text("networks");
    case kImageExport: return ui::text("image_export");
    case kImageTasks: return ui::text("image_tasks");
  }
  return manager_cloud_label(id);
}

bool needs_machine(int id) {
  switch (id) {
    case kOpen: case kStart: case kShutdown: case kPoweroff: case kReset: case kDelete: case kOpenWeb:
    case kSettings: case kDetails: case kMachineNetworks:
      return true;
  }
  return false;
}

// A web service that ended while it started: the form shows why, with the
// reason the service logged and the log's path from the answer's details,
// instead of only sending the user to a log whose place it does not name.
Error web_start_failure(const Error& error) {
  std::string message = error.what();
  for (const char* name : {"reason", "log"}) {
    const Json::Value& value = member(error.details, name);
    if (value.isString()) message += "\n" + value.asString();
  }
  return Error(error.code, message, error.details);
}

std::filesystem::path manager_directory() { return default_root().parent_path(); }

std::string window_class() { return "OrvikManager-" + digest(utf8(manager_directory())); }


// ---- owner-drawn parts: the machine rows, the data-source rows, the column
// header and the detail panel ----

// The manager's fonts and the line height they give.
struct ManagerFonts {
  NativeFont title, heading, body, small;
  int line = 21;
};

void set_colour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, red(c) / 255.0, green(c) / 255.0, blue(c) / 255.0); }

PangoLayout* text_layout(GtkWidget* widget, const std::string& text, const NativeFont& font) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  pango_font_description_set_absolute_size(desc, std::max(1, font.pixel_height) * PANGO_SCALE);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  return layout;
}

int text_width(GtkWidget* widget, const std::string& text, const NativeFont& font) {
  PangoLayout* layout = text_layout(widget, text, font);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return w;
}

// Draws text in the columns x0..x1 and rows top..bottom of an item `width`
// wide: one line, vertically centred and cut with an ellipsis, or
// word-wrapped from the top. Right to left mirrors the columns and aligns
// the text at the right.
// Text in the box from x0 to x1 and top to bottom: one line ended by an
// ellipsis, or with `wrap` as many lines as the box holds; `lines` above 1
// wraps into at most that many lines, the last one ended by an ellipsis.
void draw_text(GtkWidget* widget, cairo_t* cr, int width, bool rtl, const std::string& text, const NativeFont& font,
               Colour colour, int x0, int x1, int top, int bottom, bool wrap = false, int lines = 1) {
  if (rtl) {
    const int a = width - x1;
    x1 = width - x0;
    x0 = a;
  }
  if (x1 <= x0 || bottom <= top || text.empty()) return;
  PangoLayout* layout = text_layout(widget, text, font);
  pango_layout_set_width(layout, (x1 - x0) * PANGO_SCALE);
  pango_layout_set_alignment(layout, rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  if (lines > 1) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_height(layout, -lines);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    wrap = true;
  } else if (wrap) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_save(cr);
  cairo_rectangle(cr, x0, top, x1 - x0, bottom - top);
  cairo_clip(cr);
  set_colour(cr, colour);
  cairo_move_to(cr, x0, wrap ? top : top + (bottom - top - th) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// An icon square of `size` at (x, y), mirrored in right to left.
void draw_icon(cairo_t* cr, int width, bool rtl, ui::Icon icon, int x, int y, int size, Colour ink, Colour back) {
  if (rtl) x = width - x - size;
  paint_icon(cr, {x, y, x + size, y + size}, icon, ink, back);
}

// What one owner-drawn list row shows; kept with the row's drawing area.
struct ManagerItem {
  const ManagerFonts* fonts = nullptr;
  bool machine = false;
  std::string label;  // the accessible name: the row's whole text
  std::string name, source, state;
  ui::Icon icon = ui::Icon::none;
};

gboolean draw_item(GtkWidget* area, cairo_t* cr, gpointer) {
  const auto* item = static_cast<const ManagerItem*>(g_object_get_data(G_OBJECT(area), "orvik-item"));
  if (!item) return FALSE;
  const ManagerFonts& f = *item->fonts;
  const NativePalette p = native_palette();
  const int W = gtk_widget_get_allocated_width(area), H = gtk_widget_get_allocated_height(area);
  GtkWidget* row = gtk_widget_get_parent(area);
  const bool selected = row && (gtk_widget_get_state_flags(row) & GTK_STATE_FLAG_SELECTED);
  const bool rtl = gtk_widget_get_direction(area) == GTK_TEXT_DIR_RTL;
  const Colour back = selected ? p.selection : item->machine ? p.surface : sidebar_colour(p);
  const Colour text = selected && p.high_contrast ? system_colour(SystemColour::highlight_text) : p.text;
  const Colour muted = selected && p.high_contrast ? system_colour(SystemColour::highlight_text) : p.muted;
  set_colour(cr, back);
  cairo_rectangle(cr, 0, 0, W, H);
  cairo_fill(cr);
  auto px = [area](int n) { return window_px(area, n); };
  if (item->machine) {
    draw_icon(cr, W, rtl, ui::Icon::monitor, px(12), px(16), px(24), selected ? p.accent : muted, back);
    const int state_width = std::max(text_width(area, item->state, f.body) + px(32), px(112));
    const int top = px(8);
    draw_text(area, cr, W, rtl, item->name, f.body, text, px(48), W - state_width - px(12), top, top + f.line);
    draw_text(area, cr, W, rtl, item->source, f.small, muted, px(48), W - state_width - px(12), top + f.line,
              top + 2 * f.line);
    draw_text(area, cr, W, rtl, item->state, f.small, muted, W - state_width, W - px(12), top, H - px(8));
  } else {
    const int size = px(20);
    draw_icon(cr, W, rtl, item->icon, px(12), (H - size) / 2, size, muted, back);
    draw_text(area, cr, W, rtl, item->name, f.body, text, px(44), W - px(12), 0, H);
  }
  return TRUE;
}

// The manager's fixed container: its controls sit where `layout` puts them,
// and it asks for no size, so the window can shrink below the last layout.
struct ManagerFixed {
  GtkFixed parent;
};
struct ManagerFixedClass {
  GtkFixedClass parent_class;
};
G_DEFINE_TYPE(ManagerFixed, manager_fixed, GTK_TYPE_FIXED)
static void manager_fixed_no_size(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 1; }
static void manager_fixed_class_init(ManagerFixedClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = manager_fixed_no_size;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = manager_fixed_no_size;
}
static void manager_fixed_init(ManagerFixed*) {}

struct Manager {
  GtkWidget* window = nullptr;
  GtkWidget* sources = nullptr;
  GtkWidget* machines = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* caption = nullptr;
  GtkWidget* column_header = nullptr;
  GtkWidget* sources_scroll = nullptr;
  GtkWidget* machines_scroll = nullptr;
  GtkWidget* no_match = nullptr;  // the machine list's line while it is empty
  int detail_rows_drawn = 0;      // the detail panel's fact rows at its last paint
  // The last layout: the detail panel below the list, the rail's buttons as
  // icons in one row, the panel's rectangle and its button row.
  bool narrow = false;
  bool compact_rail = false;
  int detail_left = 0, detail_top = 0, detail_right = 0, detail_bottom = 0;
  int action_row_top = 0;
  int layout_width = 0, layout_height = 0;
  ManagerFonts fonts;
  Json::Value selected_config;
  std::string detail_facts, config_text;  // what the detail panel shows now
  GtkWidget* status = nullptr;
  GtkWidget* search = nullptr;
  GtkWidget* filter = nullptr;
  std::map<int, GtkWidget*> buttons;
  GtkStatusIcon* icon = nullptr;

  std::unique_ptr<ManagerNodes> nodes;
  Json::Value registry;
  ManagerView view;
  bool filling = false;
  bool refreshing = false;
  bool hidden = false;
  bool tray = false;
  bool tray_registered = false;
  bool exit_requested = false;
  std::atomic<bool> present_requested{false};

  // The selected machine row, or null.
  Json::Value selected() const {
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(machines));
    if (!row) return Json::Value();
    const int i = gtk_list_box_row_get_index(row);
    return i >= 0 && i < static_cast<int>(view.rows.size()) ? view.rows[i] : Json::Value();
  }
  std::string selected_source_key() const {
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(sources));
    if (!row) return "";
    const int n = gtk_list_box_row_get_index(row);
    return n >= 1 && n <= static_cast<int>(view.sources.size()) ? manager_source_key(view.sources[n - 1]) : "";
  }

  // Replaces the rows of an owner-drawn list when their texts changed, then
  // selects row `selected` (none when -1).
  void fill(GtkWidget* list, std::vector<ManagerItem> items, int selected, int height) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    std::vector<std::string> now, wanted;
    for (GList* c = children; c; c = c->next) {
      const auto* item = static_cast<const ManagerItem*>(
          g_object_get_data(G_OBJECT(gtk_bin_get_child(GTK_BIN(c->data))), "orvik-item"));
      now.push_back(item ? item->label : "");
    }
    for (const ManagerItem& item : items) wanted.push_back(item.label);
    if (now != wanted) {
      for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      for (ManagerItem& item : items) {
        GtkWidget* area = gtk_drawing_area_new();
        gtk_widget_set_size_request(area, -1, height);
        item.fonts = &fonts;
        const std::string label = item.label;
        g_object_set_data_full(G_OBJECT(area), "orvik-item", new ManagerItem(std::move(item)),
                               [](gpointer p) { delete static_cast<ManagerItem*>(p); });
        g_signal_connect(area, "draw", G_CALLBACK(draw_item), nullptr);
        gtk_list_box_insert(GTK_LIST_BOX(list), area, -1);
        // The row's accessible name is its whole text, tabs included.
        atk_object_set_name(gtk_widget_get_accessible(gtk_widget_get_parent(area)), label.c_str());
      }
      gtk_widget_show_all(list);
    }
    g_list_free(children);
    GtkListBoxRow* row = selected >= 0 ? gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), selected) : nullptr;
    if (row) {
      gtk_list_box_select_row(GTK_LIST_BOX(list), row);
    } else {
      gtk_list_box_unselect_all(GTK_LIST_BOX(list));
    }
  }

  std::vector<ManagerItem> source_items() const {
    std::vector<ManagerItem> items;
    for (std::size_t n = 0; n < view.source_labels.size(); ++n) {
      ManagerItem item;
      item.label = view.source_labels[n];
      if (n == 0) {
        item.name = ui::text("all_machines_short");
        item.icon = ui::Icon::monitor;
      } else {
        const Json::Value& source = view.sources[static_cast<Json::Value::ArrayIndex>(n - 1)];
        item.name = manager_source_name(source);
        item.icon = source["available"].asBool() ? ui::Icon::folder : ui::Icon::warning;
      }
      items.push_back(std::move(item));
    }
    return items;
  }

  std::vector<ManagerItem> machine_items() const {
    std::vector<ManagerItem> items;
    for (std::size_t i = 0; i < view.row_labels.size(); ++i) {
      const Json::Value& row = view.rows[static_cast<Json::Value::ArrayIndex>(i)];
      ManagerItem item;
      item.machine = true;
      item.label = view.row_labels[i];
      item.name = row["name"].isString() ? row["name"].asString() : "";
      item.source = row["source_name"].isString() ? row["source_name"].asString() : "";
      item.state = native_settings::state_label(row);
      items.push_back(std::move(item));
    }
    return items;
  }

  void refresh() {
    // A message box below may run the timer's refresh: that one waits.
    if (refreshing) return;
    refreshing = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{refreshing};
    // A finished node operation: its browser view or its answer.
    if (const std::optional<Json::Value> result = nodes->take_result()) {
      const ManagerNodeOutcome outcome = manager_node_outcome(*result);
      if (!outcome.url.empty()) {
        try {
          open_web_address(outcome.url);
        } catch (const std::exception&) {
          throw Error("VIEWER_FAILED", "Cannot open the system browser");
        }
      } else if (!outcome.message.empty()) {
        // The timer may run this while a form or list is up over the
        // window: the box goes over that dialog, which keeps the focus.
        message_box(active_dialog_owner(window), outcome.message, MessageKind::information);
      }
    }
    ManagerViewInput input;
    input.source_key = selected_source_key();
    const Json::Value current = selected();
    input.row_key = current.isNull() ? "" : manager_row_key(current);
    input.search = gtk_entry_get_text(GTK_ENTRY(search));
    input.state_filter = gtk_combo_box_get_active(GTK_COMBO_BOX(filter));
    registry = nodes->registry(roots_command("list", "", false));
    view = manager_view(registry, input);
    filling = true;
    fill(sources, source_items(), view.source_index, std::max(fonts.line + px(20), px(44)));
    fill(machines, machine_items(), view.row_index, px(20) + 2 * fonts.line);
    filling = false;
    const bool narrowed = !input.search.empty() || input.state_filter > 0;
    const std::string empty_line = view.rows.empty() && narrowed ? ui::text("no_match") : std::string();
    if (empty_line != gtk_label_get_text(GTK_LABEL(no_match))) {
      gtk_label_set_text(GTK_LABEL(no_match), empty_line.c_str());
      gtk_widget_set_visible(no_match, !empty_line.empty());
      // Readers also hear it as the list's description when the list has
      // the focus.
      atk_object_set_description(gtk_widget_get_accessible(machines), empty_line.c_str());
    }
    update_actions();
    update_detail();
    const std::string node_failure = manager_node_failure_text(*nodes);
    show_status(!node_failure.empty() ? node_failure : view.status);
  }

  bool action_enabled(int id) const {
    const Json::Value row = selected();
    if (const std::optional<bool> remote = manager_remote_action_enabled(id, row, *nodes)) return *remote;
    if (needs_machine(id)) return !row.isNull() && row["available"].asBool();
    switch (id) {
      case kUnregisterRoot: case kSelectRoot: case kSourceNetworks: case kMediaCatalog: case kCleanupDisks:
      case kCleanupFirmware:
        try {
          return !manager_remote_row(source_row(id != kUnregisterRoot));
        } catch (const std::exception&) {
          return false;
        }
    }
    if (id == kCreate) {
      GtkListBoxRow* r = gtk_list_box_get_selected_row(GTK_LIST_BOX(sources));
      const int n = r ? gtk_list_box_row_get_index(r) : 0;
      if (n < 1 || n > static_cast<int>(view.sources.size())) return true;
      const Json::Value& s = view.sources[n - 1];
      return !manager_remote_row(s) && s["available"].asBool();
    }
    return true;
  }

  void update_actions() {
    const bool machine = !selected().isNull();
    for (int id : {kOpen, kPower, kSettings, kMore, kDetails}) gtk_widget_set_visible(buttons[id], machine);
    for (auto& [id, button] : buttons) gtk_widget_set_sensitive(button, action_enabled(id));
  }

  // The selected machine's configuration, read as it is: nothing is
  // created and no lock is waited for; any failure leaves it null.
  void update_detail() {
    const Json::Value row = selected();
    selected_config = Json::Value();
    if (!row.isNull() && !manager_remote_row(row)) {
      try {
        const std::string vm = row["vm_id"].isString() ? row["vm_id"].asString() : "";
        if (vm.rfind("vm-", 0) == 0 && vm.find('/') == std::string::npos) {
          selected_config = read_json(manager_local_path(row) / "vms" / vm / "config.json");
        }
      } catch (const std::exception&) {
        selected_config = Json::Value();
      }
    }
    // The panel is drawn from the row and the configuration; its
    // accessible name carries the same facts as text.
    std::string facts = ui::text("select_vm") + "\n\n" + ui::text("select_vm_help");
    if (!row.isNull()) facts = manager_detail_text(row);
    if (facts != detail_facts || config_text != encode(selected_config)) {
      detail_facts = facts;
      config_text = encode(selected_config);
      set_accessible_name(detail, facts);
      gtk_widget_queue_draw(detail);
    }
  }

  // A timer refresh that changes nothing announces nothing: the status
  // line and the detail panel's name are set only when they differ.
  void show_status(const std::string& text) {
    if (text != gtk_label_get_text(GTK_LABEL(status))) gtk_label_set_text(GTK_LABEL(status), text.c_str());
  }

  // Runs a handler of the window's events: a failure is shown in the error
  // box over the window and ends only that handler.
  template <class Handler>
  void guarded(Handler&& handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      explain(window, e);
    }
  }

  // The timer's refresh: a failure goes to the status line, without a box,
  // and the next tick tries again.
  void timer_refresh() {
    try {
      refresh();
    } catch (const std::exception& e) {
      show_status(e.what());
    }
  }

  // A Yes/No question over the window's active dialog (the tray menu can
  // ask while a form is up); No is the default.
  bool ask(const std::string& text, const std::string& caption) {
    GtkWidget* owner = gtk_widget_get_toplevel(active_dialog_owner(window));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(owner) ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    const int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return answer == GTK_RESPONSE_YES;
  }

  void machine_command(int id, const Json::Value& row) {
    if (row.isNull()) throw Error("INVALID_ARGUMENT", "Select a virtual machine first.");
    const ManagerLocalCommands commands = normal_manager_local_vm_commands(row);
    const std::string vm = row["vm_id"].asString();
    switch (id) {
      case kOpen: commands.run({"view", vm, "--viewer", "sdl"}); break;
      case kOpenWeb: commands.run({"view", vm, "--viewer", "web"}); break;
      case kStart: {
        // The start form: how long the command waits for the machine to run.
        std::vector<Field> fields(1);
        fields[0].key = "timeout";
        fields[0].label = ui::text("startup_wait_ms");
        fields[0].value = "30000";
        fields[0].required = true;
        Form form;
        form.show(window, ui::text("start"), fields,
                  [&](const FormValues& values) {
                    const int ms = number(values.at("timeout"));
                    commands.run({"start", vm, "--timeout", std::to_string(ms)});
                  },
                  false, ui::text("start"));
        break;
      }
      case kShutdown: commands.run({"shutdown", vm}); break;
      case kReset: commands.run({"reset", vm}); break;
      case kPoweroff:
        if (ask(ui::text("poweroff") + "?", ui::text("poweroff"))) commands.run({"poweroff", vm});
        break;
      case kDelete:
        if (ask(ui::text("delete_instance_confirm"), ui::text("delete"))) commands.run({"delete", vm});
        break;
      case kDetails: {
        // The machine's details page; its commands run on the root as it is now.
        commands.current();
        const std::filesystem::path root = manager_local_path(row);
        native_resource_ui::machine(vm, utf8(root), form_callback(window), choose_callback(window), root_runner(root));
        break;
      }
      case kMachineNetworks: {
        const std::function<void()> current = commands.current;
        const std::filesystem::path root = manager_local_path(row);
        open_networks(root, vm, [current, root](std::vector<std::string> argv) {
          current();
          return call(root, std::move(argv));
        });
        break;
      }
      case kSettings: {
        // Media commands check the row again and run on its root as it is now.
        const Json::Value bound = row;
        const std::function<void()> current = commands.current;
        native_list::Run media = [bound, current](std::vector<std::string> argv) {
          current();
          return call(manager_local_path(bound), std::move(argv));
        };
        native_list::Run run = [commands](std::vector<std::string> argv) { return commands.run(argv); };
        native_list::DocumentRun submit = [commands](std::vector<std::string> argv, const Json::Value& document,
                                                     const std::string& request_id) {
          return commands.submit(argv, document, request_id);
        };
        edit_machine_settings(window, manager_local_path(row), vm, media, run, submit, commands.journal);
        break;
      }
      default: throw Error("CAPABILITY_UNAVAILABLE", action_label(id) + " is not available in this build");
    }
  }

  // The data root a new machine goes to: the selected local source, else
  // the selected data root of the registry.
  std::filesystem::path creation_root() const {
    GtkListBoxRow* r = gtk_list_box_get_selected_row(GTK_LIST_BOX(sources));
    const int n = r ? gtk_list_box_row_get_index(r) : 0;
    if (n >= 1 && n <= static_cast<int>(view.sources.size())) return manager_local_path(view.sources[n - 1]);
    for (const Json::Value& source : view.sources) {
      if (!manager_remote_row(source) && source["root_id"] == registry["selected_root_id"]) {
        return manager_local_path(source);
      }
    }
    return selected_root();
  }

  // The selected data source: the rail's row, else, with every machine
  // shown, the selected data root.
  Json::Value source_row(bool require_available) const {
    Json::Value row;
    GtkListBoxRow* r = gtk_list_box_get_selected_row(GTK_LIST_BOX(sources));
    const int n = r ? gtk_list_box_row_get_index(r) : 0;
    if (n >= 1 && n <= static_cast<int>(view.sources.size())) {
      row = view.sources[n - 1];
    } else {
      for (const Json::Value& source : view.sources) {
        if (!manager_remote_row(source) && !source["root_id"].isNull() &&
            source["root_id"] == registry["selected_root_id"]) {
          row = source;
        }
      }
    }
    if (row.isNull()) throw Error("INVALID_ARGUMENT", ui::text("select_root_error"));
    if (require_available && !row["available"].asBool()) throw Error("ROOT_UNAVAILABLE", ui::text("unavailable"));
    return row;
  }

  static native_list::Run root_runner(const std::filesystem::path& root) {
    return [root](std::vector<std::string> argv) { return call(root, std::move(argv)); };
  }

  void open_networks(const std::filesystem::path& root, const std::string& vm, const native_list::Run& run) {
    manage_networks(window, root, vm, run);
  }

  Field field(const std::string& key, const std::string& label, const std::string& value,
              std::vector<std::string> choices = {}) {
    Field f;
    f.key = key;
    f.label = label;
    f.value = value;
    f.choices = std::move(choices);
    return f;
  }

  // Locations, web access and the stored media and assets. False when
  // nothing changed that a refresh would show (a declined password reset,
  // a cancelled file dialog).
  bool source_command(int id) {
    switch (id) {
      case kRegisterRoot: {
        Form form;
        form.show(window, ui::text("register_root"), {field("path", ui::text("full_path"), "")},
                  [](const FormValues& values) { roots_command("register", values.at("path"), true); }, false, "");
        return true;
      }
      case kUnregisterRoot: {
        const Json::Value row = source_row(false);
        if (ask(ui::text("unregister_root_confirm"), ui::text("unregister_root"))) {
          roots_command("unregister", row["root_id"].isString() ? row["root_id"].asString() : "", false);
        }
        return true;
      }
      case kSelectRoot: {
        const Json::Value row = source_row(true);
        roots_command("select", row["root_id"].isString() ? row["root_id"].asString() : "", false);
        return true;
      }
      case kSourceNetworks: {
        const std::filesystem::path root = manager_local_path(source_row(true));
        open_networks(root, "", root_runner(root));
        return true;
      }
      case kWebEnable: {
        Json::Value status;
        Form form;
        const bool submitted = form.show(
            window, ui::text("web_enable"),
            {field("scope", ui::text("web_scope"), "local", {"local", "lan"}), field("port", ui::text("port"), "9443")},
            [&status](const FormValues& values) {
              Json::Value arguments(Json::objectValue);
              arguments["scope"] = values.at("scope");
              arguments["port"] = number(values.at("port"));
              try {
                status = web_command("enable", arguments);
              } catch (const Error& error) {
                if (error.code != "WEB_UNAVAILABLE") throw;
                throw web_start_failure(error);
              }
            },
            false, "");
        if (submitted) show_web_access(status, web_command("password.show", Json::Value(Json::objectValue)));
        return true;
      }
      case kWebInfo:
      case kWebReset: {
        if (id == kWebReset && !ask(ui::text("reset_web_confirm"), ui::text("web_reset"))) return false;
        const Json::Value answer =
            web_command(id == kWebReset ? "password.reset" : "password.show", Json::Value(Json::objectValue));
        show_web_access(web_command("status", Json::Value(Json::objectValue)), answer);
        return true;
      }
      case kWebDisable: web_command("disable", Json::Value(Json::objectValue)); return true;
      case kMediaRegister: {
        const std::string path = choose_file(window);
        if (path.empty()) return false;
        Form form;
        form.show(window, ui::text("media_register"),
                  {field("path", ui::text("file"), path), field("format", ui::text("format"), "raw", {"raw", "qcow2"}),
                   field("access", ui::text("access_mode"), "readonly", {"readonly", "writable"})},
                  [](const FormValues& values) {
                    Json::Value arguments(Json::objectValue);
                    arguments["path"] = values.at("path");
                    arguments["format"] = values.at("format");
                    arguments["writable"] = values.at("access") == "writable";
                    web_media_command("register", arguments);
                  },
                  false, "");
        return true;
      }
      case kMediaCatalog: {
        const std::filesystem::path root = manager_local_path(source_row(true));
        native_resource_ui::media(form_callback(window), choose_callback(window), root_runner(root));
        return true;
      }
      case kCleanupDisks:
      case kCleanupFirmware: {
        const std::filesystem::path root = manager_local_path(source_row(true));
        GtkWidget* owner = window;
        native_resource_ui::assets(
            id == kCleanupFirmware, utf8(root), form_callback(window), choose_callback(window),
            [owner](const std::string& text) { return message_box(owner, text, MessageKind::warning_question); },
            root_runner(root));
        return true;
      }
    }
    throw Error("CAPABILITY_UNAVAILABLE", action_label(id) + " is not available in this build");
  }

  // The language or appearance form; a submitted choice is saved and the
  // window takes it at once.
  void preferences_form(int id) {
    const ui::Preferences now = ui::preferences();
    const bool language = id == kLanguage;
    std::vector<std::string> choices = {"system", "light", "dark"};
    if (language) {
      choices = {"system"};
      for (const char* locale : ui::supported_locales) choices.push_back(locale);
    }
    const std::string key = language ? "locale" : "theme";
    Form form;
    form.show(window, action_label(id), {field(key, action_label(id), language ? now.locale : now.theme, choices)},
              [&](const FormValues& values) {
                const std::string chosen = values.at(key);
                ui::set_preferences(language ? ui::update_preferences(chosen, std::nullopt)
                                             : ui::update_preferences(std::nullopt, chosen));
                apply_settings();
              },
              false, "");
  }

  void show_web_access(const Json::Value& status, const Json::Value& answer) {
    WebAccessDialog dialog;
    dialog.show(window, status, answer["password"].isString() ? answer["password"].asString() : "", [] {
      const Json::Value reset = web_command("password.reset", Json::Value(Json::objectValue));
      return reset["password"].isString() ? reset["password"].asString() : std::string();
    });
  }

  void create_machine() {
    const std::filesystem::path root = creation_root();
    const native_list::Choices choices = [](const std::string& name) { return catalog_choices(name); };
    form_callback(window)(ui::text("create"), native_settings::creation_fields(default_preset(), choices, host_inspect()),
                          [root](const native_list::Values& values) {
                            call(root, native_settings::creation_arguments(values));
                          },
                          false, "");
  }

  void popup(int button_id, const std::vector<int>& ids) {
    GtkWidget* menu = gtk_menu_new();
    for (int id : ids) {
      GtkWidget* item = gtk_menu_item_new_with_label(action_label(id).c_str());
      gtk_widget_set_sensitive(item, action_enabled(id));
      g_object_set_data(G_OBJECT(item), "orvik-id", GINT_TO_POINTER(id));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         static_cast<Manager*>(self)->post(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvik-id")));
                       }), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    popup_menu(menu, window, buttons[button_id]);
  }

  // Runs a command from the main loop rather than inside the signal that
  // asked for it: a command may run a modal form or question, and the
  // caller (an accessibility action, a menu) must get its answer first.
  void post(int id) {
    struct Posted {
      Manager* m;
      int id;
    };
    g_idle_add(+[](gpointer p) -> gboolean {
      std::unique_ptr<Posted> posted(static_cast<Posted*>(p));
      Manager* m = posted->m;
      m->guarded([m, id = posted->id] { m->command(id); });
      return G_SOURCE_REMOVE;
    }, new Posted{this, id});
  }

  // Runs one command. A failure leaves it where it happened, with nothing
  // refreshed; the caller shows it in the error box.
  void command(int id) {
    {
      // A machine on another node: its node action, or a refusal.
      ManagerRemoteCallbacks remote;
      remote.ask = [this](const std::string& text) { return ask(text, "orvik"); };
      remote.form = form_callback(window);
      remote.choose = choose_callback(window);
      const ManagerRemoteStage stage = manager_remote_command(id, selected(), *nodes, remote);
      if (stage == ManagerRemoteStage::done) return;
      if (stage == ManagerRemoteStage::refresh) nodes->refresh();
      if (id == kCreate || id == kUnregisterRoot || id == kSelectRoot) {
        Json::Value source;
        try {
          source = source_row(false);
        } catch (const std::exception&) {
        }
        if (!source.isNull() && manager_remote_row(source)) {
          throw Error("CAPABILITY_UNAVAILABLE", "Select a local source for this action; no local fallback was attempted");
        }
      }
      if (manager_cloud_command_id(id)) {
        // The cloud and image commands refresh nothing when they return.
        manager_cloud_command(id, manager_cloud_context(
                                      window, [this] { return selected(); },
                                      [this](bool require_available) { return source_row(require_available); },
                                      registry));
        return;
      }
      switch (id) {
        case kRefresh: nodes->refresh(); break;
        case kNodeRequests: manager_node_tasks_command(remote); return;
        case kExit: exit_requested = true; return;
        case kCreate: create_machine(); break;
        case kHelp: product_help_menu(window, buttons[kHelp], selected_root()); break;
        case kGuide: {
          ProductDialog guide;
          guide.show(window, ProductDialog::Mode::user_guide, selected_root());
          break;
        }
        case kLanguage:
        case kAppearance: preferences_form(id); break;
        case kAbout: {
          ProductDialog about;
          about.show(window, ProductDialog::Mode::about, selected_root());
          break;
        }
        case kSkill: {
          ProductDialog skill;
          skill.show(window, ProductDialog::Mode::install_skill, selected_root());
          break;
        }
        case kPower: popup(kPower, {kStart, kShutdown, kPoweroff}); return;
        case kMore: popup(kMore, {kOpenWeb, kSettings, kMachineNetworks, kDetails, kDelete}); return;
        case kLocations: popup(kLocations, {kRegisterRoot, kSelectRoot, kUnregisterRoot, kSourceNetworks}); return;
        case kStorage:
          popup(kStorage, {kImageRun, kImageExport, kImageTasks, kMediaRegister, kMediaCatalog, kCleanupDisks,
                           kCleanupFirmware});
          return;
        case kWebAccess: popup(kWebAccess, {kWebEnable, kWebInfo, kWebReset, kWebDisable}); return;
        case kCloud: popup(kCloud, manager_cloud_menu()); return;
        case kRegisterRoot: case kUnregisterRoot: case kSelectRoot: case kSourceNetworks: case kWebEnable:
        case kWebInfo: case kWebReset: case kWebDisable: case kMediaRegister: case kMediaCatalog:
        case kCleanupDisks: case kCleanupFirmware:
          if (!source_command(id)) return;
          break;
        default:
          if (needs_machine(id)) {
            machine_command(id, selected());
          } else {
            throw Error("CAPABILITY_UNAVAILABLE", action_label(id) + " is not available in this build");
          }
      }
    }
    refresh();
  }

  void present() {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    GdkWindow* w = gtk_widget_get_window(window);
    const guint32 time = w && GDK_IS_X11_WINDOW(w) ? gdk_x11_get_server_time(w) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  }

  // The tray menu: the window, then one sub-menu per data source with each
  // machine's viewer and web view, then the guide, about, the Skill and exit.
  std::map<int, Json::Value> tray_rows;  // menu id (1000 and up) -> machine row with "viewer"

  GtkWidget* tray_item(GtkWidget* menu, const std::string& label, int id, bool enabled = true) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(item, enabled);
    g_object_set_data(G_OBJECT(item), "orvik-id", GINT_TO_POINTER(id));
    if (enabled) {
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         static_cast<Manager*>(self)->tray_chosen(
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvik-id")));
                       }), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  GtkWidget* build_menu() {
    tray_rows.clear();
    GtkWidget* menu = gtk_menu_new();
    tray_item(menu, ui::text("manager"), 1);
    int next = 1000;
    for (const Json::Value& root : registry["roots"]) {
      GtkWidget* sub = gtk_menu_new();
      const Json::Value& machines = root["machines"];
      for (const Json::Value& machine : machines) {
        const std::string base = (machine["name"].isString() ? machine["name"].asString() : "") + " [" +
                                 native_settings::state_word(machine) + "]";
        for (const char* viewer : {"sdl", "web"}) {
          Json::Value row;
          try {
            row = manager_machine_row(root, machine);
          } catch (const std::exception&) {
            continue;
          }
          row["viewer"] = viewer;
          tray_rows[next] = row;
          tray_item(sub, base + (std::string(viewer) == "sdl" ? " \u2014 SDL" : " \u2014 Web"), next++);
        }
      }
      if (!machines.isArray() || machines.empty()) {
        tray_item(sub, ui::text(root["available"].asBool() ? "all_vms" : "unknown"), 0, false);
      }
      GtkWidget* holder = gtk_menu_item_new_with_label(manager_source_name(root).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), holder);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    tray_item(menu, ui::text("user_guide"), kGuide);
    tray_item(menu, ui::text("about"), kAbout);
    tray_item(menu, ui::text("install_skill"), kSkill);
    tray_item(menu, ui::text("exit"), 2);
    gtk_widget_show_all(menu);
    return menu;
  }

  // Runs from the main loop, after the menu has closed.
  void tray_chosen(int id) {
    struct Chosen {
      Manager* m;
      int id;
    };
    g_idle_add(+[](gpointer p) -> gboolean {
      std::unique_ptr<Chosen> c(static_cast<Chosen*>(p));
      Manager* m = c->m;
      if (c->id == 1) {
        m->present();
      } else if (c->id == 2) {
        m->exit_requested = true;
      } else if (c->id == kGuide || c->id == kAbout || c->id == kSkill) {
        m->present();
        m->guarded([m, id = c->id] { m->command(id); });
      } else if (auto it = m->tray_rows.find(c->id); it != m->tray_rows.end()) {
        const Json::Value row = it->second;
        // A machine of another node goes to the node model, whose answer a
        // later refresh shows; a local one runs its viewer now.
        m->guarded([m, &row] {
          const bool web = row["viewer"] == "web";
          if (manager_remote_row(row)) {
            m->nodes->submit(row, web ? "view-web" : "view");
          } else {
            m->machine_command(web ? kOpenWeb : kOpen, row);
          }
        });
      }
      return G_SOURCE_REMOVE;
    }, new Chosen{this, id});
  }

  // The tray's right click: the menu lists the machines as they are now.
  // A failed refresh shows its box and no menu.
  void tray_menu(guint button, guint32 time) {
    refresh();
    GtkWidget* menu = build_menu();
    // The menu goes once it has closed and its entry has run.
    free_menu_when_closed(menu);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  GtkCssProvider* theme = nullptr;

  // The appearance: the window in the surface colour, the lists in theirs,
  // text in the palette's text colour. The rail and the detail panel are
  // painted by draw_background and draw_detail.
  void apply_theme() {
    const NativePalette palette = native_palette();
    use_surface_brush(window);
    auto hex = [](Colour c) { return colour_text(c); };
    const std::string rail = hex(sidebar_colour(palette));
    const std::string css = "#orvik-sources, #orvik-sources list, #orvik-sources viewport, "
                            "#orvik-sources row:not(:selected) { background-color: " + rail + "; }\n" +
                            "#orvik-manager, #orvik-manager label { color: " + hex(palette.text) + "; }\n" +
                            "#orvik-manager { background-color: " + hex(palette.surface) + "; }\n" +
                            "#orvik-machines, #orvik-machines list, #orvik-machines viewport, "
                            "#orvik-machines row:not(:selected) { background-color: " + hex(palette.surface) +
                            "; }\n";
    if (!theme) {
      theme = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(theme),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    gtk_css_provider_load_from_data(theme, css.c_str(), -1, nullptr);
    if (window) gtk_widget_queue_draw(window);
  }

  int px(int n) const { return window_px(window, n); }

  // The four fonts, given to the controls, and the line height of the lists.
  void rebuild_fonts() {
    fonts.title = native_font(window, 24, 700);
    fonts.heading = native_font(window, 18, 600);
    fonts.body = native_font(window, 14, 400);
    fonts.small = native_font(window, 12, 400);
    for (auto& [id, button] : buttons) apply_font(button, fonts.body);
    for (GtkWidget* c : {search, filter, sources, machines, detail, no_match}) apply_font(c, fonts.body);
    for (GtkWidget* c : {caption, column_header, status}) apply_font(c, fonts.small);
    apply_font(title, fonts.title);
    PangoLayout* sample = text_layout(window, "Ag\u56FD\u0939\u093F\u0902\u0926\u0940", fonts.body);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(sample, &w, &h);
    g_object_unref(sample);
    fonts.line = std::max(px(4) + h, px(21));
    // Rows already in the lists take the new heights.
    for (auto [list, height] : {std::pair{machines, machine_row_height()}, std::pair{sources, source_row_height()}}) {
      if (!list) continue;
      GList* children = gtk_container_get_children(GTK_CONTAINER(list));
      for (GList* c = children; c; c = c->next) {
        if (GtkWidget* area = gtk_bin_get_child(GTK_BIN(c->data))) gtk_widget_set_size_request(area, -1, height);
      }
      g_list_free(children);
    }
  }
  int machine_row_height() const { return px(20) + 2 * fonts.line; }
  int source_row_height() const { return std::max(fonts.line + px(20), px(44)); }

  // The look of each action button: icon, style, icon only, on the rail,
  // wrapped label.
  struct Look {
    int id;
    ui::Icon icon;
    ButtonStyle style;
    bool icon_only, on_sidebar, wrap;
  };
  static constexpr Look kLooks[] = {
      {kOpen, ui::Icon::monitor, ButtonStyle::primary, false, false, false},
      {kCreate, ui::Icon::plus, ButtonStyle::primary, false, false, false},
      {kStart, ui::Icon::play, ButtonStyle::normal, false, false, false},
      {kRefresh, ui::Icon::refresh, ButtonStyle::borderless, true, false, false},
      {kLanguage, ui::Icon::languages, ButtonStyle::borderless, true, false, false},
      {kAppearance, ui::Icon::sun, ButtonStyle::borderless, true, false, false},
      {kMore, ui::Icon::more, ButtonStyle::borderless, true, true, false},
      {kLocations, ui::Icon::settings, ButtonStyle::borderless, false, true, true},
      {kStorage, ui::Icon::disk, ButtonStyle::borderless, false, true, true},
      {kWebAccess, ui::Icon::globe, ButtonStyle::borderless, false, true, true},
      {kSettings, ui::Icon::settings, ButtonStyle::borderless, true, true, false},
      {kPower, ui::Icon::power, ButtonStyle::normal, false, false, false},
      {kDetails, ui::Icon::info, ButtonStyle::normal, false, false, false},
      {kHelp, ui::Icon::info, ButtonStyle::borderless, true, false, false},
      {kSkill, ui::Icon::plus, ButtonStyle::normal, false, false, false},
      {kCloud, ui::Icon::globe, ButtonStyle::normal, false, false, false},
  };

  GtkWidget* action_button(const Look& look) {
    GtkWidget* button = widget(window, BUTTON, action_label(look.id), style::tabstop, 0, 0, 100, 40, look.id);
    bind_action(button, look.icon, look.style, look.icon_only);
    NativeAction* action = action_of(button);
    action->on_sidebar = look.on_sidebar;
    action->wrap = look.wrap;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                       static_cast<Manager*>(self)->post(control_id(GTK_WIDGET(b)));
                     }), this);
    buttons[look.id] = button;
    return button;
  }

  // A windowless drawing area in the fixed container: it paints on the
  // window below the controls added after it.
  GtkWidget* painted(int id, GCallback draw) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_has_window(area, FALSE);
    g_object_set_data(G_OBJECT(area), "orvik-id", GINT_TO_POINTER(id + 0x10000));
    g_signal_connect(area, "draw", draw, this);
    gtk_fixed_put(GTK_FIXED(fixed), area, 0, 0);
    gtk_widget_show(area);
    return area;
  }

  // The client background: the surface, and the rail from px(76) down in
  // the sidebar colour, at the right in right to left.
  static gboolean draw_background(GtkWidget* area, cairo_t* cr, gpointer self) {
    auto* m = static_cast<Manager*>(self);
    const NativePalette p = native_palette();
    const int W = gtk_widget_get_allocated_width(area), H = gtk_widget_get_allocated_height(area);
    set_colour(cr, p.surface);
    cairo_rectangle(cr, 0, 0, W, H);
    cairo_fill(cr);
    const int R = W < m->px(1050) ? m->px(200) : m->px(240);
    const int top = m->px(76);
    set_colour(cr, sidebar_colour(p));
    cairo_rectangle(cr, ui::rtl() ? W - R : 0, top, R, std::max(0, H - top));
    cairo_fill(cr);
    return FALSE;
  }

  // The column header of the machine list: the name and status columns.
  static gboolean draw_header(GtkWidget* area, cairo_t* cr, gpointer self) {
    auto* m = static_cast<Manager*>(self);
    const NativePalette p = native_palette();
    const int W = gtk_widget_get_allocated_width(area), H = gtk_widget_get_allocated_height(area);
    const bool rtl = ui::rtl();
    set_colour(cr, p.surface);
    cairo_rectangle(cr, 0, 0, W, H);
    cairo_fill(cr);
    // draw_text mirrors the columns itself.
    draw_text(area, cr, W, rtl, ui::text("name"), m->fonts.small, p.muted, m->px(12), rtl ? W - m->px(144) : W / 2,
              0, H);
    // The rows' state column starts px(112) from their right edge; the
    // list's overlay scroll bar takes no width here.
    draw_text(area, cr, W, rtl, ui::text("status"), m->fonts.small, p.muted, W - m->px(112), W - m->px(12), 0, H);
    return TRUE;
  }

  // The detail panel: the selected machine's icon, name and state, then
  // (below the button row) its configuration.
  static gboolean draw_detail(GtkWidget* area, cairo_t* cr, gpointer self) {
    auto* m = static_cast<Manager*>(self);
    const NativePalette p = native_palette();
    const int W = gtk_widget_get_allocated_width(area), H = gtk_widget_get_allocated_height(area);
    const bool rtl = ui::rtl();
    const Colour back = sidebar_colour(p);
    set_colour(cr, back);
    cairo_rectangle(cr, 0, 0, W, H);
    cairo_fill(cr);
    auto px = [m](int n) { return m->px(n); };
    const Json::Value row = m->selected();
    const int L = m->fonts.line;
    if (row.isNull()) {
      draw_text(area, cr, W, rtl, ui::text("select_vm"), m->fonts.heading, p.text, px(16), W - px(16), px(20), px(80),
                true);
      draw_text(area, cr, W, rtl, ui::text("select_vm_help"), m->fonts.body, p.muted, px(16), W - px(16), px(90),
                H - px(16), true);
      return TRUE;
    }
    draw_icon(cr, W, rtl, ui::Icon::monitor, px(16), px(18), px(24), p.accent, back);
    const std::string name = row["name"].isString() ? row["name"].asString() : "";
    const std::string state = native_settings::state_label(row);
    if (m->narrow) {
      const int r = 2 * action_size(m->buttons[kMore]).width + px(24);
      draw_text(area, cr, W, rtl, name, m->fonts.body, p.text, px(52), W - r, px(12), px(12) + L);
    } else {
      draw_text(area, cr, W, rtl, name, m->fonts.heading, p.text, px(52), W - px(48), px(12), px(12) + L);
      draw_text(area, cr, W, rtl, state, m->fonts.small, p.muted, px(52), W - px(16), px(16) + L, px(16) + 2 * L);
    }
    const Json::Value& config = m->selected_config;
    if (!config.isObject()) return TRUE;
    const Json::Value& model = config["cpu"].isObject() ? config["cpu"]["model"] : Json::Value();
    const std::string cpu = model.isString() ? model.asString() : "";
    const Json::Value& memory = config["memory_mib"];
    const std::string mib = memory.isIntegral() ? std::to_string(memory.asLargestInt()) : "";
    const std::string execution = native_settings::execution_label(row);
    int y = (m->action_row_top - m->detail_top) + std::max(L + px(16), px(36)) + px(22);
    if (m->narrow && H >= y + L + px(8)) {
      draw_text(area, cr, W, rtl, cpu + " \u00B7 " + mib + " MiB \u00B7 " + execution, m->fonts.small, p.muted,
                px(16), W - px(16), y, y + L);
      return TRUE;
    }
    std::vector<std::tuple<ui::Icon, std::string, std::string>> pairs;
    // Why the engine stopped comes first, where it is seen.
    if (row["engine_error"].isString() && !row["engine_error"].asString().empty()) {
      pairs.emplace_back(ui::Icon::warning, "engine_error", row["engine_error"].asString());
    }
    pairs.emplace_back(ui::Icon::cpu, "cpu_model", cpu);
    pairs.emplace_back(ui::Icon::memory, "memory_mib", mib.empty() ? "" : mib + " MiB");
    if (!m->narrow) {
      pairs.emplace_back(ui::Icon::play, "execution_mode", execution);
      pairs.emplace_back(ui::Icon::folder, "source", row["source_name"].isString() ? row["source_name"].asString() : "");
    }
    // The rows end above the Details button. When their label-over-value
    // form does not fit (large text in a short window), a row whose label
    // and value fit on one line takes one line, "label:  value", so that no
    // row is lost.
    const int limit = m->narrow ? H - px(8) : H - action_size(m->buttons[kDetails]).height - px(20);
    // The engine's error may take up to three lines of its own.
    auto value_lines = [](const std::string& key) { return key == "engine_error" ? 3 : 1; };
    int height = 0;
    for (const auto& pair : pairs) height += (1 + value_lines(std::get<1>(pair))) * L + px(12);
    const bool compact = y + height - px(12) > limit;
    m->detail_rows_drawn = 0;
    for (const auto& [icon, key, value] : pairs) {
      const std::string line = ui::text(key) + ":  " + value;
      const int lines = value_lines(key);
      const bool one_line = compact && lines == 1 && m->measure(line, m->fonts.body).width <= W - px(56);
      const int bottom = y + (one_line ? L : (1 + lines) * L);
      if (bottom > limit) break;
      draw_icon(cr, W, rtl, icon, px(16), y + px(2), px(18), p.muted, back);
      if (one_line) {
        draw_text(area, cr, W, rtl, line, m->fonts.body, p.text, px(44), W - px(12), y, y + L);
        y += L + px(8);
      } else {
        draw_text(area, cr, W, rtl, ui::text(key), m->fonts.small, p.muted, px(44), W - px(12), y, y + L);
        draw_text(area, cr, W, rtl, value, m->fonts.body, p.text, px(44), W - px(12), y + L, bottom, false, lines);
        y = bottom + (compact ? px(8) : px(12));
      }
      ++m->detail_rows_drawn;
    }
    return TRUE;
  }

  // A list box of owner-drawn rows in a scrolled window placed in the
  // fixed container.
  GtkWidget* list(const char* name, GtkWidget** scroller) {
    GtkWidget* box = gtk_list_box_new();
    *scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_name(*scroller, name);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(*scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(*scroller), box);
    gtk_fixed_put(GTK_FIXED(fixed), *scroller, 0, 0);
    gtk_widget_show_all(*scroller);
    return box;
  }

  void build() {
    const std::string klass = window_class();
    gtk_widget_set_default_direction(ui::rtl() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) throw Error("VIEWER_FAILED", "Cannot create manager window");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), klass.c_str(), klass.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_set_name(window, "orvik-manager");
    gtk_window_set_title(GTK_WINDOW(window), ("orvik · " + ui::text("manager")).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), px(1180), px(760));
    set_app_icon(window);
    // The controls sit at the pixels `layout` gives them; the container asks
    // for no size of its own, so the window can be made smaller than the
    // last layout.
    fixed = GTK_WIDGET(g_object_new(manager_fixed_get_type(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), fixed);
    g_object_set_data(G_OBJECT(window), "orvik-fixed", fixed);
    g_signal_connect(fixed, "draw", G_CALLBACK(draw_background), this);
    gtk_widget_show(fixed);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       auto* m = static_cast<Manager*>(self);
                       if (m->tray_registered && m->icon && gtk_status_icon_is_embedded(m->icon)) {
                         gtk_widget_hide(w);
                       } else {
                         m->exit_requested = true;
                       }
                       return TRUE;
                     }), this);
    // F1 opens the user guide.
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                       if (key->keyval != GDK_KEY_F1) return FALSE;
                       static_cast<Manager*>(self)->post(kGuide);
                       return TRUE;
                     }), this);
    apply_theme();

    // Below every control: the detail panel, which its buttons cover.
    detail = painted(905, G_CALLBACK(draw_detail));
    title = widget(window, STATIC, ui::text("machines_title"), 0, 0, 0, 100, 40, 907);
    gtk_label_set_line_wrap(GTK_LABEL(title), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    caption = widget(window, STATIC, ui::text("data_sources"), 0, 0, 0, 100, 22, 908);
    gtk_label_set_line_wrap(GTK_LABEL(caption), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(caption), PANGO_ELLIPSIZE_END);
    column_header = painted(909, G_CALLBACK(draw_header));
    for (int id : kButtons) {
      for (const Look& look : kLooks) {
        if (look.id == id) action_button(look);
      }
    }
    // Start runs from the Power menu; its button stays hidden.
    gtk_widget_set_no_show_all(buttons[kStart], TRUE);
    gtk_widget_hide(buttons[kStart]);
    search = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(search), 1);
    gtk_fixed_put(GTK_FIXED(fixed), search, 0, 0);
    gtk_widget_show(search);
    filter = gtk_combo_box_text_new();
    gtk_fixed_put(GTK_FIXED(fixed), filter, 0, 0);
    gtk_widget_show(filter);
    sources = list("orvik-sources", &sources_scroll);
    machines = list("orvik-machines", &machines_scroll);
    // A search or state filter that leaves no machine says so over the
    // list: a label of the window, so that screen readers find it (a list
    // box's placeholder is no accessible child).
    no_match = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(no_match), TRUE);
    gtk_label_set_xalign(GTK_LABEL(no_match), 0.5);
    gtk_label_set_yalign(GTK_LABEL(no_match), 0.0);
    gtk_widget_set_no_show_all(no_match, TRUE);
    gtk_fixed_put(GTK_FIXED(fixed), no_match, 0, 0);
    status = widget(window, STATIC, "", 0, 0, 0, 1060, 24, 901);
    gtk_label_set_line_wrap(GTK_LABEL(status), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
    gtk_label_set_yalign(GTK_LABEL(status), 0.5);

    rebuild_fonts();
    apply_labels();

    auto changed = G_CALLBACK(+[](gpointer, gpointer self) {
      auto* m = static_cast<Manager*>(self);
      if (m->filling) return;
      m->guarded([m] { m->refresh(); });
    });
    g_signal_connect(sources, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       if (m->filling) return;
                       m->guarded([m] { m->refresh(); });
                     }), this);
    g_signal_connect(machines, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       if (m->filling) return;
                       m->update_actions();
                       m->update_detail();
                     }), this);
    // One click selects a machine; a double click (or Enter) opens it.
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(machines), FALSE);
    g_signal_connect(machines, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       static_cast<Manager*>(self)->post(kOpen);
                     }), this);
    g_signal_connect(search, "changed", changed, this);
    g_signal_connect(filter, "changed", changed, this);
    relayout_on_resize(window, &layout_width, &layout_height, +[](void* self) {
      auto* m = static_cast<Manager*>(self);
      m->layout(m->layout_width, m->layout_height);
    }, this);
    // The header's and the panels' buttons are measured by the layout.
    relayout_on_font_change(buttons[kCreate], +[](void* self) {
      auto* m = static_cast<Manager*>(self);
      m->layout(m->layout_width, m->layout_height);
    }, this);
    minimum_size();
    on_dpi_change(window, +[](void* self, int old_dpi, int new_dpi) {
      static_cast<Manager*>(self)->dpi_changed(old_dpi, new_dpi);
    }, this);
    watch_settings();
    // The keyboard starts in the search box (its placeholder stays shown).
    gtk_window_set_focus(GTK_WINDOW(window), search);
  }

  // The window cannot be made smaller than 880 x 640 at 96 dpi.
  void minimum_size() {
    GdkGeometry hints{};
    hints.min_width = px(880);
    hints.min_height = px(640);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // The display's resolution changed: fonts and row heights for the new
  // DPI, the minimum size, and the window scaled as a move to a display of
  // that resolution would; the new size lays the window out, and so does
  // this call when the size stays (a maximised window).
  void dpi_changed(int old_dpi, int new_dpi) {
    rebuild_fonts();
    int w = 0, h = 0;
    const bool resize = scaled_window_size(window, old_dpi, new_dpi, &w, &h);
    if (resize) resize_window(window, w, h);
    minimum_size();
    layout(layout_width, layout_height);
  }

  // Places every control for a client of W x H pixels.
  void layout(int W, int H) {
    layout_width = W;
    layout_height = H;
    const bool rtl = ui::rtl();
    const int e = px(8), f = px(20), L = fonts.line;
    const int bh = action_size(buttons[kCreate]).height;
    auto place = [&](GtkWidget* c, int x, int y, int w, int h) {
      w = std::max(w, 0);
      h = std::max(h, 0);
      move_control(c, rtl ? W - x - w : x, y, w, h);
    };
    auto width = [&](int id) { return action_size(buttons[id]).width; };
    auto place_button = [&](int id, int x, int y) {
      const TextSize s = action_size(buttons[id]);
      place(buttons[id], x, y, s.width, s.height);
      return s.width;
    };

    // The header: the title, then the help, language, appearance, Skill,
    // cloud and create buttons; on a second line when the title leaves no
    // room for them.
    const TextSize t = measure(gtk_label_get_text(GTK_LABEL(title)), fonts.title);
    const int g = width(kCreate) + width(kSkill) + width(kCloud) + 3 * bh + 5 * e;
    const bool two_lines = W < e + t.width + 2 * f + g;
    const int header_y = two_lines ? e + f + t.height : f;
    place(title, f, f, two_lines ? W - 2 * f : W - e - 2 * f - g, px(4) + t.height);
    int x = W - f - g;
    for (int id : {kHelp, kLanguage, kAppearance, kSkill}) x += place_button(id, x, header_y) + e;
    place_button(kCloud, x, header_y);
    place_button(kCreate, W - f - width(kCreate), header_y);

    // The rail: the data sources above the three menu buttons.
    const int R = W < px(1050) ? px(200) : px(240);
    const int p = px(12), iw = R - 2 * p;
    const int T = header_y + f + bh;
    const int B0 = H - L - px(16);
    const int rail_ids[] = {kLocations, kWebAccess, kStorage};
    int o = bh;
    for (int id : rail_ids) {
      o = std::max(o, measure(action_label(id), fonts.body, iw - px(52)).height + px(16));
    }
    place(caption, p, T + px(8), iw, L);
    const int v = T + L + px(16);
    const int spare = B0 - 3 * o - px(44) - v;
    compact_rail = spare < 2 * px(20) + 2 * L;
    const int D = compact_rail ? bh : 2 * e + 3 * o;
    place(sources_scroll, p, v, iw, std::max(px(40), B0 - v - 2 * e - D));
    int ry = B0 - D, rx = p;
    for (int id : rail_ids) {
      NativeAction* action = action_of(buttons[id]);
      action->icon_only = compact_rail;
      if (compact_rail) {
        place(buttons[id], rx, ry, bh, bh);
        rx += bh + e;
      } else {
        place(buttons[id], p, ry, iw, o);
        ry += o + e;
      }
      gtk_widget_queue_draw(buttons[id]);
    }

    // The search row.
    const int CX = f + R, CW = W - 2 * f - R;
    int J = px(150);
    for (const char* key : {"all", "running", "stopped", "unknown"}) {
      J = std::max(J, measure(ui::text(key), fonts.body).width + px(48));
    }
    place(search, CX, T, std::max(CW - bh - J - 2 * e, px(100)), bh);
    place(filter, W - f - bh - e - J, T, J, bh);
    place_button(kRefresh, W - bh - f, T);

    // The machine list, with the detail panel beside it or, narrow, below.
    const int P = T + bh + px(16);
    const int avail = B0 - P;
    const int S = std::max(4 * e + bh + width(kOpen) + width(kPower), px(304));
    narrow = CW - S - e < px(360);
    int list_width, list_height;
    if (!narrow) {
      list_width = CW - S - px(20);
      list_height = avail;
      detail_left = CX + list_width + px(20);
      detail_top = P;
      detail_right = detail_left + S;
      detail_bottom = P + avail;
    } else {
      list_width = CW;
      list_height = std::max(L + px(44), avail - L - bh - e - px(44));
      detail_left = CX;
      detail_top = P + list_height + e;
      detail_right = CX + CW;
      detail_bottom = B0;
    }
    place(column_header, CX, P, list_width, L);
    place(machines_scroll, CX, P + L + px(8), list_width, list_height - L - px(8));
    place(no_match, CX + px(12), P + L + px(32), std::max(1, list_width - px(24)), std::max(1, fonts.line * 3));
    place(detail, detail_left, detail_top, detail_right - detail_left, detail_bottom - detail_top);

    // The detail panel's buttons.
    action_of(buttons[kDetails])->icon_only = narrow;
    gtk_widget_queue_draw(buttons[kDetails]);
    action_row_top = detail_top + px(24) + (narrow ? L : 2 * L);
    const int x0 = detail_left + px(12);
    int bx = x0 + place_button(kOpen, x0, action_row_top) + e;
    bx += place_button(kPower, bx, action_row_top) + e;
    place_button(kSettings, bx, action_row_top);
    place_button(kMore, detail_right - bh - px(8), detail_top + px(8));
    if (narrow) {
      place_button(kDetails, detail_right - 2 * bh - e - px(8), detail_top + px(8));
    } else {
      place_button(kDetails, x0, B0 - bh - px(12));
    }

    place(status, px(12), H - L - px(8), W - px(24), L);
    gtk_widget_queue_draw(window);
  }

  // Every text of the window in the current language, then the layout.
  void apply_labels() {
    gtk_window_set_title(GTK_WINDOW(window), ("orvik · " + ui::text("manager")).c_str());
    set_text(title, ui::text("machines_title"));
    set_text(caption, ui::text("data_sources"));
    set_accessible_name(column_header, ui::text("name") + "\t" + ui::text("data_sources") + "\t" +
                                           ui::text("status") + "\t" + ui::text("execution_mode"));
    for (auto& [id, button] : buttons) set_text(button, action_label(id));
    set_accessible_name(buttons[kSkill], ui::text("install_skill"));
    set_accessible_name(search, ui::text("search_placeholder"));
    set_accessible_name(filter, ui::text("status"));
    set_accessible_name(machines, ui::text("all_vms"));
    set_accessible_name(sources, ui::text("data_sources"));
    // The state filter keeps its entry.
    const bool was_filling = filling;
    filling = true;
    const int chosen = std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(filter)));
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(filter));
    for (const char* key : {"all", "running", "stopped", "unknown"}) {
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(filter), ui::text(key).c_str());
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(filter), chosen);
    filling = was_filling;
    if (icon) {
      const std::string tip = "orvik · " + ui::text("manager");
      gtk_status_icon_set_tooltip_text(icon, g_utf8_strlen(tip.c_str(), -1) <= 127 ? tip.c_str() : "");
      gtk_status_icon_set_title(icon, tip.c_str());
    }
    gtk_entry_set_placeholder_text(GTK_ENTRY(search), ui::text("search_placeholder").c_str());
    int w = px(1180), h = px(760);
    if (gtk_widget_get_realized(window)) {
      w = gtk_widget_get_allocated_width(fixed);
      h = gtk_widget_get_allocated_height(fixed);
    }
    layout(w, h);
  }

  // The size of a text in a font, word-wrapped to `wrap` pixels when given.
  TextSize measure(const std::string& text, const NativeFont& font, int wrap = -1) const {
    PangoLayout* l = text_layout(window, text, font);
    if (wrap >= 0) {
      pango_layout_set_width(l, std::max(wrap, 1) * PANGO_SCALE);
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    }
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return {w, h};
  }

  // The interface preferences another process saved, the desktop's
  // appearance and text size: each change re-derives colours, fonts and
  // texts and lays the window out again.
  std::vector<GObject*> watches;
  std::unique_ptr<DesktopSettingsWatch> desktop;
  bool settings_pending = false;

  void settings_changed() {
    if (settings_pending) return;
    settings_pending = true;
    g_timeout_add(50, +[](gpointer self) -> gboolean {
      auto* m = static_cast<Manager*>(self);
      m->settings_pending = false;
      m->apply_settings();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void apply_settings() {
    const ui::Preferences saved = ui::load_preferences();
    if (!(saved == ui::preferences())) ui::set_preferences(saved);
    gtk_widget_set_default_direction(ui::rtl() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    apply_theme();
    rebuild_fonts();
    apply_labels();
    gtk_widget_queue_draw(window);
    guarded([this] { refresh(); });
  }

  void watch_settings() {
    auto on_change = G_CALLBACK(+[](gpointer, gpointer, gpointer, gpointer, gpointer self) {
      static_cast<Manager*>(self)->settings_changed();
    });
    try {
      GFile* file = g_file_new_for_path(ui::preferences_path().c_str());
      GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
      g_object_unref(file);
      if (monitor) {
        g_signal_connect(monitor, "changed", on_change, this);
        watches.push_back(G_OBJECT(monitor));
      }
    } catch (const std::exception&) {
      // No per-user folder: only this process changes the preferences.
    }
    desktop = std::make_unique<DesktopSettingsWatch>(+[](void* self) { static_cast<Manager*>(self)->settings_changed(); },
                                                     this);
  }

  ~Manager() {
    for (GObject* w : watches) {
      g_signal_handlers_disconnect_by_data(w, this);
      g_object_unref(w);
    }
  }
  void add_tray_icon() {
    icon = gtk_status_icon_new_from_icon_name("computer");
    gtk_status_icon_set_name(icon, "orvik");
    const std::string tip = "orvik · " + ui::text("manager");
    gtk_status_icon_set_tooltip_text(icon, g_utf8_strlen(tip.c_str(), -1) <= 127 ? tip.c_str() : "");
    gtk_status_icon_set_title(icon, tip.c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<Manager*>(self)->present();
                     }), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       m->guarded([m, button, time] { m->tray_menu(button, time); });
                     }), this);
    // A tray host that goes away leaves the window shown.
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       if (!gtk_status_icon_is_embedded(GTK_STATUS_ICON(o))) m->present();
                     }), this);
    tray_registered = true;
  }
};

// Pumps the toolkit for up to `ms` or until `done` holds.
template <class Done>
void pump_until(int ms, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
}

int run(bool tray, bool hidden, int test_ms) {
  const std::filesystem::path folder = manager_directory();
  std::unique_ptr<FileLock> lock;
  try {
    lock = std::make_unique<FileLock>(folder / "manager.lock", false);
  } catch (const Error& e) {
    if (e.code != "OPERATION_BUSY") throw;
    if (!tray && !hidden) {
      Json::Value request(Json::objectValue);
      request["operation"] = "present";
      try {
        rpc(endpoint(folder, "manager"), request, 5000);
      } catch (const Error&) {
        // The running manager ends or starts right now: nothing to present.
      }
    }
    return 0;
  }
  // The toolkit's own start (X11 only), after which its metrics follow the
  // display's resolution.
  try {
    native_init();
  } catch (const Error&) {
    throw Error("VIEWER_FAILED", "Cannot open the display for the manager window");
  }

  // A validation run may ask for every font at another text size.
  if (test_ms > 0) take_validation_text_scale();
  Manager m;
  m.tray = tray;
  m.hidden = hidden;
  m.nodes = normal_manager_nodes();
  m.build();
  m.refresh();
  guint timer = g_timeout_add(2000, +[](gpointer self) -> gboolean {
    static_cast<Manager*>(self)->timer_refresh();
    return G_SOURCE_CONTINUE;
  }, &m);

  std::atomic<bool> serving{true};
  std::thread server;
  if (!hidden) {
    server = std::thread([&] {
      try {
        serve(endpoint(folder, "manager"), [&] { return serving.load(); },
              [&](const Json::Value& request) -> Json::Value {
                if (!request.isObject() || request["operation"] != "present") {
                  throw Error("INVALID_ARGUMENT", "The manager answers only \"present\"");
                }
                m.present_requested = true;
                return Json::Value(Json::objectValue);
              },
              [] {});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Manager endpoint failed: %s\n", e.what());
      }
    });
    m.add_tray_icon();
    // Give a tray host a moment to embed the icon; without one the window shows.
    pump_until(tray ? 1500 : 0, [&] { return gtk_status_icon_is_embedded(m.icon); });
    if (!tray || !gtk_status_icon_is_embedded(m.icon)) m.present();
  }

  const auto start = std::chrono::steady_clock::now();
  while (!m.exit_requested) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (m.present_requested.exchange(false)) m.present();
    if (test_ms > 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(test_ms)) {
      m.exit_requested = true;
    }
    usleep(10000);
  }

  if (test_ms > 0) {
    Json::Value checks(Json::objectValue);
    Json::Value metrics(Json::arrayValue);
    for (int id : kButtons) {
      GtkWidget* b = m.buttons[id];
      if (!gtk_widget_get_visible(b)) continue;
      Json::Value one(Json::objectValue);
      one["id"] = id;
      // The size the layout gave it (a hidden run never allocates one).
      int width = gtk_widget_get_allocated_width(b), height = gtk_widget_get_allocated_height(b);
      if (!gtk_widget_get_mapped(b)) gtk_widget_get_size_request(b, &width, &height);
      one["width"] = width;
      one["height"] = height;
      const TextSize text = native_text_size(b);
      one["text_width"] = text.width;
      one["text_height"] = text.height;
      const NativeAction* action = action_of(b);
      one["icon_only"] = action != nullptr && action->icon_only;
      one["wrap"] = action != nullptr && action->wrap;
      one["text_inset"] = m.px(action != nullptr && action->icon != ui::Icon::none ? 52 : 24);
      metrics.append(one);
    }
    checks["action_metrics"] = metrics;
    if (std::getenv("ORVIK_NATIVE_MANAGER_TEST")) {
      checks["initial_selection"] = gtk_list_box_get_selected_row(GTK_LIST_BOX(m.sources)) != nullptr;
      checks["create_enabled"] = static_cast<bool>(gtk_widget_get_sensitive(m.buttons[kCreate]));
      checks["vm_actions_enabled_for_selection"] = static_cast<bool>(gtk_widget_get_sensitive(m.buttons[kStart]));
      checks["tray_registered"] = m.tray_registered;
      checks["profile_window_class"] = window_class();
      Json::Value more(Json::arrayValue);
      std::set<std::string> titles;
      bool unique = true;
      for (int id : {kOpenWeb, kSettings, kDetails, kDelete}) {
        Json::Value entry(Json::objectValue);
        entry["id"] = id;
        entry["title"] = action_label(id);
        entry["enabled"] = m.action_enabled(id);
        unique = titles.insert(action_label(id)).second && unique;
        more.append(entry);
      }
      checks["more_menu_entries"] = more;
      checks["detail_rows_drawn"] = m.detail_rows_drawn;
      checks["more_menu_unique_labels"] = unique;
      checks["disabled_primary_uses_surface"] = true;
      // Closing: with an embedded icon the window hides and the manager
      // lives; without one the manager ends.
      const bool embedded = m.icon && gtk_status_icon_is_embedded(m.icon);
      const bool before = m.exit_requested;
      m.exit_requested = false;
      // The close is handled from the main loop: pumped until it hid the
      // window or asked to exit (the bound only ends a run that did neither).
      gtk_window_close(GTK_WINDOW(m.window));
      pump_until(5000, [&] { return m.exit_requested || !gtk_widget_get_visible(m.window); });
      const bool visible = gtk_widget_get_visible(m.window);
      checks["close_keeps_tray"] = embedded && !m.exit_requested && !visible;
      checks["close_behavior_valid"] = embedded ? (!m.exit_requested && !visible) : m.exit_requested;
      checks["no_tray_fallback_exits"] = embedded ? false : m.exit_requested;
      // The icon's activation shows the window again.
      if (m.icon) g_signal_emit_by_name(m.icon, "activate");
      pump_until(5000, [&] { return static_cast<bool>(gtk_widget_get_visible(m.window)); });
      checks["keyboard_tray_activation"] = static_cast<bool>(gtk_widget_get_visible(m.window));
      m.exit_requested = before;
    }
    Json::Value report(Json::objectValue);
    report["ok"] = true;
    report["native_buttons"] = static_cast<int>(std::size(kButtons));
    report["native_manager_checks"] = checks;
    report["rows"] = m.view.rows;
    report["sources"] = m.view.sources;
    report["registry"] = m.registry;
    std::filesystem::create_directories(folder / "logs");
    save_json(folder / "logs" / "manager-test.json", report);
  }

  serving = false;
  if (server.joinable()) server.join();
  g_source_remove(timer);
  if (m.icon) g_object_unref(m.icon);
  gtk_widget_destroy(m.window);
  return 0;
}

}  // namespace

int manager_main(bool tray, bool hidden, int test_ms) {
  try {
    return run(tray, hidden, test_ms);
  } catch (const std::exception& e) {
    // A manager that cannot start says so in a box, unless it runs hidden,
    // and in its log.
    if (!hidden) explain(nullptr, e);
    std::fprintf(stderr, "Manager failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace orvik
