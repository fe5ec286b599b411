// The product pages and the help menu.
#include "frontend/ui/native/product_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/ui/forms/maintenance_ui.h"
#include "frontend/ui/forms/product_ui.h"
#include "frontend/ui/forms/setup_ui.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

ProductPages& pages() {
  static ProductPages registered;
  return registered;
}

// Prefers the registered page and falls back to product_ui. Any mode other than about gets the
// help text. The page is called on each request, so its exceptions reach the caller.
std::string page_text(ProductDialog::Mode mode) {
  const ProductPages& p = pages();
  if (mode == ProductDialog::Mode::about) return p.about ? p.about() : product_ui::about();
  return p.help ? p.help() : product_ui::help();
}

// The setup command in this process with the page's options ("dry-run"
// takes no value).
Json::Value run_setup(const setup_ui::Options& options) {
  std::vector<std::string> argv = {"setup"};
  for (const auto& [key, value] : options) {
    argv.push_back("--" + key);
    if (key != "dry-run") argv.push_back(value);
  }
  const Json::Value envelope = run_command_line(std::move(argv));
  if (envelope["ok"].asBool()) return envelope["data"];
  const Json::Value& error = envelope["error"];
  // Callers get the command's failure as an Error; details that are not an object become an empty
  // one.
  throw Error(error["code"].asString(), error["message"].asString(),
              error["details"].isObject() ? error["details"] : Json::Value(Json::objectValue));
}

// The dialog's owner is looked up at each question, not when the callback is made, so the question
// sits over the form open at that time.
native_list::Confirm product_confirm(WindowHandle owner) {
  return [owner](const std::string& question) {
    return message_box(active_dialog_owner(owner), question, MessageKind::question, "orvik");
  };
}

}  // namespace

void set_product_pages(ProductPages value) { pages() = std::move(value); }

// What the GTK callbacks of an open page work on. They hold its address, so it lives on the heap
// for as long as the ProductDialog does. A null window or text box means that it is not built yet
// or already destroyed.
struct ProductDialog::State {
  Mode mode = Mode::about;
  GtkWidget* window = nullptr;
  GtkWidget* owner = nullptr;
  GtkWidget* text_box = nullptr;
  NativeFont font;
  bool done = false;
  int width = 0, height = 0;

  int px(int n) const { return window_px(window, n); }

  // The smallest size the user can drag the window to, at most its own.
  void limit_size(int w, int h) {
    GdkGeometry hints{};
    // Without the min a window cut to a small work area, say 500 wide at 96 dpi, would get a
    // minimum of 520, above its own size.
    hints.min_width = std::min(px(520), w);
    hints.min_height = std::min(px(460), h);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // Places the text above the buttons from the stored width and height. At 96 dpi with 760 x 460
  // and buttons 36 high on one line, the text is 760 - 40 = 720 wide and 460 - 60 - 36 = 364 high,
  // and the buttons start at 460 - 20 - 36 = 404.
  void layout() {
    if (text_box == nullptr) return;
    const int W = width, H = height, M = px(20), a = px(12);
    const int f = W - 2 * M;
    GtkWidget* site = find_control(window, 1);
    GtkWidget* close = find_control(window, 2);
    const TextSize ws = action_size(site), cs = action_size(close);
    const int BH = std::max(ws.height, cs.height);
    const bool one_line = cs.width + ws.width + 4 * a <= f;
    // When both buttons with their gaps do not fit the inner width they stack: website above
    // close, with a gap of a between them.
    const int area = one_line ? BH : 2 * BH + a;
    const bool rtl = gtk_widget_get_direction(window) == GTK_TEXT_DIR_RTL;
    auto place = [&](GtkWidget* c, int x, int y, int w, int h) {
      // Mirrors x for right-to-left: a control 80 wide at 20 in a width of 760 moves to 660.
      if (rtl) x = W - x - w;
      move_control(c, x, y, w, h);
    };
    place(text_box, M, M, f, std::max(px(50), H - 3 * M - area));
    place(close, M, H - M - BH, cs.width, BH);
    if (mode != Mode::user_guide) place(site, one_line ? W - M - ws.width : M, H - M - area, ws.width, BH);
  }
};

ProductDialog::ProductDialog() : state_(new State) {}

ProductDialog::~ProductDialog() {
  // Destroying the window runs the destroy handler, which writes to the state, so the state is
  // deleted after it.
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
  delete state_;
}

WindowHandle ProductDialog::window() const { return state_->window; }

void ProductDialog::output(const std::string& value) {
  State& s = *state_;
  if (s.text_box == nullptr) return;
  set_text(s.text_box, value);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(s.text_box));
  GtkTextIter start;
  // Taken after set_text, as changing the buffer invalidates iterators. Moving the cursor and the
  // view to the start shows a long text from its top.
  gtk_text_buffer_get_start_iter(buffer, &start);
  gtk_text_buffer_place_cursor(buffer, &start);
  gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(s.text_box), &start, 0, FALSE, 0, 0);
  // Screen readers hear the new text.
  set_accessible_name(s.text_box, text(s.window));
}

// Setup and maintenance hand over to their own panels and leave the state's window untouched. The
// text pages are built here, and the call blocks until they are closed.
void ProductDialog::show(WindowHandle owner, Mode mode, const std::filesystem::path& root) {
  State& s = *state_;
  s.mode = mode;
  s.owner = owner;
  if (mode == Mode::install_skill) {
    setup_ui::open(form_callback(owner), choose_callback(owner), product_confirm(owner), &run_setup);
    return;
  }
  if (mode == Mode::application_tools) {
    maintenance_ui::Panel panel;
    panel.root = root;
    panel.form = form_callback(owner);
    panel.choose = choose_callback(owner);
    panel.confirm = product_confirm(owner);
    panel.run = [root](std::vector<std::string> argv) { return maintenance_ui::call(root, std::move(argv)); };
    panel.history = &maintenance_ui::history;
    panel.remember = &maintenance_ui::remember;
    // This build has the privileged network host service, so the panel
    // offers its page.
    panel.windows = true;
    panel.open();
    return;
  }
  GtkWidget* window =
      native_window("OrvikProductDialog", ui::text(mode == Mode::about ? "about" : "user_guide"), owner);
  if (window == nullptr) throw Error("VIEWER_FAILED", "Cannot create product dialog");
  s.window = window;
  // The window can also be destroyed from outside. Nulling the pointers turns later layout and
  // output calls into no-ops, and done lets the loop end.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<State*>(p);
                     st->window = nullptr;
                     st->text_box = nullptr;
                     st->done = true;
                   }),
                   &s);
  const WorkArea area = work_area(owner);
  s.width = std::min(s.px(760), area.width - 32);
  s.height = std::min(s.px(mode == Mode::about ? 460 : 680), area.height - 32);
  int x = area.x, y = area.y;
  if (owner != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(owner);
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) gtk_window_get_position(GTK_WINDOW(top), &x, &y);
  }
  // Starts at the owner's corner and is pushed back into the work area: with x = 1500, an area
  // 1920 wide from 0 and a window of 760, x becomes 1160. The inner max keeps the upper bound from
  // falling below the lower, which std::clamp requires.
  x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - s.width));
  y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - s.height));

  // The 10 x 10 sizes are placeholders until layout runs. The last arguments are the ids: layout
  // finds the website button as 1 and close as 2.
  s.text_box = widget(window, EDIT, "", style::tabstop | style::multiline | style::read_only, 0, 0, 10, 10, 500);
  set_accessible_name(s.text_box, text(window));
  GtkWidget* close = widget(window, BUTTON, ui::text("close"), style::tabstop, 0, 0, 10, 10, 2);
  bind_action(close, ui::Icon::none, ButtonStyle::normal, false);
  GtkWidget* site = widget(window, BUTTON, ui::text("website"), style::tabstop, 0, 0, 10, 10, 1);
  bind_action(site, ui::Icon::globe, ButtonStyle::primary, false);
  // Stays hidden because the window is later shown with gtk_widget_show, which does not show its
  // children.
  if (mode == Mode::user_guide) gtk_widget_hide(site);
  on_click(close, [](GtkWidget*, void* p) { static_cast<State*>(p)->done = true; }, &s);
  on_click(site, [](GtkWidget*, void* p) {
    auto* dialog = static_cast<ProductDialog*>(p);
    if (dialog->state_->mode != Mode::about) return;
    try {
      open_product_website();
    } catch (const std::exception&) {
      dialog->output(page_text(Mode::about) + "\n\n" + ui::text("open_failed"));
    }
  }, this);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<State*>(p)->done = true;
                     // TRUE stops GTK from destroying the window itself; show does that after the
                     // loop.
                     return TRUE;
                   }),
                   &s);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer p) -> gboolean {
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     static_cast<State*>(p)->done = true;
                     return TRUE;
                   }),
                   &s);
  relayout_on_resize(
      window, &s.width, &s.height,
      [](void* p) {
        auto* st = static_cast<State*>(p);
        if (st->window != nullptr) st->layout();
      },
      &s);
  try {
    output(page_text(mode));
  } catch (const std::exception& error) {
    output(error.what());
  }
  s.font = native_font(window, 14, 400);
  apply_font(window, s.font);
  s.layout();
  s.limit_size(s.width, s.height);
  relayout_on_font_change(find_control(window, 2), [](void* p) {
    auto* st = static_cast<State*>(p);
    if (st->window != nullptr) st->layout();
  }, &s);
  // Another display resolution: the font, the window's size and its
  // minimum follow it, then the layout.
  on_dpi_change(window, [](void* p, int old_dpi, int new_dpi) {
    auto* st = static_cast<State*>(p);
    if (st->window == nullptr) return;
    int w = 0, h = 0;
    const bool resize = refont_for_dpi(st->window, st->font, old_dpi, new_dpi, &w, &h);
    // layout reads the stored size, so the new one is saved before it runs; the window itself is
    // resized last.
    st->width = w;
    st->height = h;
    st->layout();
    st->limit_size(w, h);
    if (resize) resize_window(st->window, w, h);
  }, &s);
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  gtk_window_move(GTK_WINDOW(window), x, y);
  {
    ModalFrame frame(window, owner);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(s.text_box);
    run_modal_loop(s.done);
    if (s.window != nullptr) {
      gtk_widget_destroy(s.window);
      s.window = nullptr;
    }
  }
}

// Runs the menu to its end and then acts on the choice, so a page opens with the menu already
// destroyed. Errors from opening the web site reach the caller.
void product_help_menu(WindowHandle owner, WindowHandle anchor, const std::filesystem::path& root) {
  native_init();
  GtkWidget* menu = gtk_menu_new();
  // The handlers write to these locals, which is valid because the menu is destroyed before the
  // function returns. 0 means that nothing was chosen.
  int chosen = 0;
  bool closed = false;
  auto add = [&](int id, const char* key) {
    GtkWidget* item = gtk_menu_item_new_with_label(ui::text(key).c_str());
    // The offset makes even an id of 0 a non-null pointer: 7001 is stored as 72537, and the switch
    // below expects the plain 7001 from control_id.
    g_object_set_data(G_OBJECT(item), "orvik-id", GINT_TO_POINTER(id + 0x10000));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer p) {
                       *static_cast<int*>(p) = control_id(GTK_WIDGET(item));
                     }),
                     &chosen);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  add(7001, "user_guide");
  add(7002, "website");
  add(7004, "application_tools");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add(7003, "about");
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer p) { *static_cast<bool*>(p) = true; }),
                   &closed);
  GtkWidget* at = anchor != nullptr ? anchor : owner;
  // The menu is placed at a widget only when that has a GDK window; otherwise it opens at the
  // pointer.
  if (at != nullptr && gtk_widget_get_window(at) != nullptr) {
    gtk_menu_popup_at_widget(GTK_MENU(menu), at, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  }
  run_modal_loop(closed);
  // The item's activate signal follows the menu's deactivation.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  gtk_widget_destroy(menu);
  ProductDialog dialog;
  switch (chosen) {
    case 7001:
      dialog.show(owner, ProductDialog::Mode::user_guide, root);
      break;
    case 7003:
      dialog.show(owner, ProductDialog::Mode::about, root);
      break;
    case 7004:
      dialog.show(owner, ProductDialog::Mode::application_tools, root);
      break;
    case 7002:
      open_product_website();
      break;
    default:
      break;
  }
}

}  // namespace orvik
