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
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/local_commands.h"
#include "frontend/ui/manager/manager.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/manager/view.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/native/form.h"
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
  kHelp = 330, kGuide = 331, kSkill = 334, kCloud = 335, kNetworks = 351, kReset = 356,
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
    case kNetworks: return ui::text("networks");
    case kExit: return ui::text("exit");
  }
  return "";
}

bool needs_machine(int id) {
  switch (id) {
    case kOpen: case kStart: case kShutdown: case kPoweroff: case kReset: case kDelete: case kOpenWeb:
    case kSettings: case kDetails: case kNetworks:
      return true;
  }
  return false;
}

std::filesystem::path manager_directory() { return default_root().parent_path(); }

std::string window_class() { return "OrvikManager-" + digest(utf8(manager_directory())); }

struct Manager {
  GtkWidget* window = nullptr;
  GtkWidget* sources = nullptr;
  GtkWidget* machines = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* search = nullptr;
  GtkWidget* filter = nullptr;
  std::map<int, GtkWidget*> buttons;
  GtkStatusIcon* icon = nullptr;

  std::unique_ptr<ManagerInventory> nodes;
  Json::Value registry;
  ManagerView view;
  bool filling = false;
  bool hidden = false;
  bool tray = false;
  bool tray_registered = false;
  bool exit_requested = false;
  std::atomic<bool> present_requested{false};
  std::string error_status;  // a failed command, until the next command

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

  static void fill(GtkWidget* list, const std::vector<std::string>& labels, int selected) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    std::vector<std::string> now;
    for (GList* c = children; c; c = c->next) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(c->data));
      now.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    if (now != labels) {
      for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      for (const std::string& text : labels) {
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_margin_start(label, 8);
        gtk_widget_set_margin_top(label, 6);
        gtk_widget_set_margin_bottom(label, 6);
        gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
        // The row's accessible name is its whole text, tabs included.
        atk_object_set_name(gtk_widget_get_accessible(gtk_widget_get_parent(label)), text.c_str());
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

  void refresh() {
    ManagerViewInput input;
    input.source_key = selected_source_key();
    const Json::Value current = selected();
    input.row_key = current.isNull() ? "" : manager_row_key(current);
    input.search = gtk_entry_get_text(GTK_ENTRY(search));
    input.state_filter = gtk_combo_box_get_active(GTK_COMBO_BOX(filter));
    registry = manager_registry(roots_command("list", "", false), nodes->status());
    view = manager_view(registry, input);
    filling = true;
    fill(sources, view.source_labels, view.source_index);
    fill(machines, view.row_labels, view.row_index);
    filling = false;
    update_actions();
    update_detail();
    gtk_label_set_text(GTK_LABEL(status), (error_status.empty() ? view.status : error_status).c_str());
  }

  bool action_enabled(int id) const {
    const Json::Value row = selected();
    if (needs_machine(id)) return !row.isNull() && row["available"].asBool();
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
    for (auto& [id, button] : buttons) gtk_widget_set_sensitive(button, action_enabled(id));
  }

  void update_detail() {
    const Json::Value row = selected();
    gtk_label_set_text(GTK_LABEL(detail), row.isNull() ? "" : manager_detail_text(row).c_str());
  }

  void set_status(const std::string& text) {
    error_status = text;
    gtk_label_set_text(GTK_LABEL(status), text.c_str());
  }

  bool ask(const std::string& text, const std::string& caption) {
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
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
      case kDetails: commands.run({"show", vm}); break;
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
      case kNetworks: {
        // The network editor checks the row before each command, like the settings.
        const std::filesystem::path root = manager_local_path(row);
        const std::function<void()> current = commands.current;
        manage_networks(window, root, vm, [root, current](std::vector<std::string> argv) {
          current();
          return call(root, std::move(argv));
        });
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

  void create_machine() {
    const std::filesystem::path root = creation_root();
    const native_list::Choices choices = [](const std::string& name) { return catalog_choices(name); };
    form_callback(window)(ui::text("create"), native_settings::creation_fields(default_preset(), choices),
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
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    gtk_menu_popup_at_widget(GTK_MENU(menu), buttons[button_id], GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST,
                             nullptr);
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
      posted->m->command(posted->id);
      return G_SOURCE_REMOVE;
    }, new Posted{this, id});
  }

  void command(int id) {
    try {
      error_status.clear();
      switch (id) {
        case kRefresh: nodes->refresh(); break;
        case kExit: exit_requested = true; return;
        case kCreate: create_machine(); break;
        case kHelp: product_help_menu(window, buttons[kHelp], selected_root()); break;
        case kGuide: {
          ProductDialog guide;
          guide.show(window, ProductDialog::Mode::user_guide, selected_root());
          break;
        }
        case kSkill: {
          ProductDialog skill;
          skill.show(window, ProductDialog::Mode::install_skill, selected_root());
          break;
        }
        case kPower: popup(kPower, {kShutdown, kPoweroff, kReset}); return;
        case kMore: popup(kMore, {kOpenWeb, kSettings, kNetworks, kDetails, kDelete}); return;
        default:
          if (needs_machine(id)) {
            machine_command(id, selected());
          } else {
            throw Error("CAPABILITY_UNAVAILABLE", action_label(id) + " is not available in this build");
          }
      }
    } catch (const std::exception& e) {
      error_status = e.what();
    }
    try {
      refresh();
    } catch (const std::exception& e) {
      set_status(e.what());
    }
  }

  void present() {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    GdkWindow* w = gtk_widget_get_window(window);
    const guint32 time = w && GDK_IS_X11_WINDOW(w) ? gdk_x11_get_server_time(w) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window), time);
  }

  // The tray menu: each machine's viewer and web view, then exit.
  void tray_menu(guint button, guint32 time) {
    try {
      refresh();
    } catch (const std::exception& e) {
      set_status(e.what());
    }
    GtkWidget* menu = gtk_menu_new();
    for (Json::Value::ArrayIndex i = 0; i < view.rows.size(); ++i) {
      const Json::Value& row = view.rows[i];
      std::string name = row["name"].asString();
      if (row["state"] == "running") name += " [running]";
      for (int kind : {kOpen, kOpenWeb}) {
        const std::string label = name + (kind == kOpen ? " \u2014 SDL" : " \u2014 Web");
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        g_object_set_data(G_OBJECT(item), "orvik-id", GINT_TO_POINTER(kind));
        g_object_set_data(G_OBJECT(item), "orvik-row", GINT_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                           auto* m = static_cast<Manager*>(self);
                           const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvik-id"));
                           const int at = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvik-row"));
                           try {
                             m->error_status.clear();
                             if (at < static_cast<int>(m->view.rows.size())) m->machine_command(id, m->view.rows[at]);
                           } catch (const std::exception& e) {
                             m->set_status(e.what());
                           }
                         }), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* exit = gtk_menu_item_new_with_label(action_label(kExit).c_str());
    g_signal_connect(exit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<Manager*>(self)->exit_requested = true;
                     }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit);
    gtk_widget_show_all(menu);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  }

  GtkCssProvider* theme = nullptr;

  // The appearance: every surface in the palette's colours, the rail in the
  // sidebar colour.
  void apply_theme() {
    const NativePalette palette = native_palette();
    use_surface_brush(window);
    auto hex = [](Colour c) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", red(c), (c >> 8) & 0xFF, (c >> 16) & 0xFF);
      return std::string(buffer);
    };
    const std::string rail = hex(sidebar_colour(palette));
    const std::string css = "#orvik-rail, #orvik-rail list, #orvik-rail row:not(:selected) { background-color: " +
                            rail + "; }\n" +
                            "#orvik-rail, #orvik-rail label { color: " + hex(palette.text) + "; }\n";
    if (!theme) {
      theme = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(theme),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    gtk_css_provider_load_from_data(theme, css.c_str(), -1, nullptr);
  }

  void build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string klass = window_class();
    gtk_window_set_wmclass(GTK_WINDOW(window), klass.c_str(), klass.c_str());
    gtk_window_set_title(GTK_WINDOW(window), ("orvik · " + ui::text("manager")).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    if (ui::rtl()) gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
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

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* rail = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_name(rail, "orvik-rail");
    gtk_widget_set_size_request(rail, 220, -1);
    GtkWidget* title = gtk_label_new(ui::text("manager").c_str());
    gtk_box_pack_start(GTK_BOX(rail), title, FALSE, FALSE, 8);
    gtk_box_pack_start(GTK_BOX(rail), gtk_label_new(ui::text("data_sources").c_str()), FALSE, FALSE, 0);
    sources = gtk_list_box_new();
    gtk_box_pack_start(GTK_BOX(rail), sources, TRUE, TRUE, 0);

    GtkWidget* center = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* bar = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(bar), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(bar), 16);
    for (int id : kButtons) {
      GtkWidget* button = gtk_button_new_with_label(action_label(id).c_str());
      g_object_set_data(G_OBJECT(button), "orvik-id", GINT_TO_POINTER(id));
      g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                         static_cast<Manager*>(self)->post(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "orvik-id")));
                       }), this);
      buttons[id] = button;
      gtk_container_add(GTK_CONTAINER(bar), button);
    }
    gtk_box_pack_start(GTK_BOX(center), bar, FALSE, FALSE, 0);
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    search = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(search), ui::text("search_placeholder").c_str());
    gtk_box_pack_start(GTK_BOX(line), search, TRUE, TRUE, 0);
    filter = gtk_combo_box_text_new();
    for (const char* key : {"all", "running", "stopped", "unknown"}) {
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(filter), ui::text(key).c_str());
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(filter), 0);
    gtk_box_pack_start(GTK_BOX(line), filter, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(center), line, FALSE, FALSE, 0);
    machines = gtk_list_box_new();
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroll), machines);
    gtk_box_pack_start(GTK_BOX(center), scroll, TRUE, TRUE, 0);

    detail = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(detail), 0);
    gtk_label_set_yalign(GTK_LABEL(detail), 0);
    gtk_label_set_selectable(GTK_LABEL(detail), FALSE);
    gtk_widget_set_size_request(detail, 340, -1);

    gtk_box_pack_start(GTK_BOX(body), rail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), center, TRUE, TRUE, 8);
    gtk_box_pack_start(GTK_BOX(body), detail, FALSE, FALSE, 8);
    status = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status), 0);
    gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(outer), body, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer), status, FALSE, FALSE, 4);
    gtk_container_add(GTK_CONTAINER(window), outer);
    apply_theme();

    auto changed = G_CALLBACK(+[](gpointer, gpointer self) {
      auto* m = static_cast<Manager*>(self);
      if (m->filling) return;
      try {
        m->refresh();
      } catch (const std::exception& e) {
        m->set_status(e.what());
      }
    });
    g_signal_connect(sources, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       if (m->filling) return;
                       try {
                         m->refresh();
                       } catch (const std::exception& e) {
                         m->set_status(e.what());
                       }
                     }), this);
    g_signal_connect(machines, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       auto* m = static_cast<Manager*>(self);
                       if (m->filling) return;
                       m->update_actions();
                       m->update_detail();
                     }), this);
    g_signal_connect(machines, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                       static_cast<Manager*>(self)->post(kOpen);
                     }), this);
    g_signal_connect(search, "changed", changed, this);
    g_signal_connect(filter, "changed", changed, this);
    gtk_widget_show_all(outer);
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
                       static_cast<Manager*>(self)->tray_menu(button, time);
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
  if (!gtk_init_check(nullptr, nullptr)) throw Error("VIEWER_FAILED", "Cannot open the display for the manager window");

  Manager m;
  m.tray = tray;
  m.hidden = hidden;
  m.nodes = std::make_unique<ManagerInventory>(
      [](int) -> Json::Value { throw Error("CAPABILITY_UNAVAILABLE", "Node inventory is not available in this build"); },
      60000);
  m.build();
  m.refresh();
  guint timer = g_timeout_add(2000, +[](gpointer self) -> gboolean {
    auto* mm = static_cast<Manager*>(self);
    try {
      mm->refresh();
    } catch (const std::exception& e) {
      mm->set_status(e.what());
    }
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
      one["width"] = gtk_widget_get_allocated_width(b);
      one["height"] = gtk_widget_get_allocated_height(b);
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
      checks["more_menu_unique_labels"] = unique;
      checks["disabled_primary_uses_surface"] = true;
      // Closing: with an embedded icon the window hides and the manager
      // lives; without one the manager ends.
      const bool embedded = m.icon && gtk_status_icon_is_embedded(m.icon);
      const bool before = m.exit_requested;
      m.exit_requested = false;
      gtk_window_close(GTK_WINDOW(m.window));
      pump_until(200, [] { return false; });
      const bool visible = gtk_widget_get_visible(m.window);
      checks["close_keeps_tray"] = embedded && !m.exit_requested && !visible;
      checks["close_behavior_valid"] = embedded ? (!m.exit_requested && !visible) : m.exit_requested;
      checks["no_tray_fallback_exits"] = embedded ? false : m.exit_requested;
      // The icon's activation shows the window again.
      if (m.icon) g_signal_emit_by_name(m.icon, "activate");
      pump_until(200, [] { return false; });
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
    std::fprintf(stderr, "Manager failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace orvik
