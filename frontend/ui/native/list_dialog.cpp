// The native list dialog.
#include "frontend/ui/native/list_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "frontend/platform/error.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Action button i gets the id kAction + i, so the actions take a range upward from 800, above the
// other ids.
constexpr int kHeading = 700, kNote = 701, kList = 702, kAction = 800, kClose = 2;

// Rounds up, so 7 actions at 3 per line give 3 lines; b must not be 0.
int ceil_div(std::size_t a, std::size_t b) { return static_cast<int>((a + b - 1) / b); }

// The first line of actions is part of the 300, and each further line of three adds 44. Seven
// actions give 300 + 2 * 44 = 388; four give 344, which is raised to 360.
int compact_min_height(std::size_t actions) {
  return std::max(360, 300 + 44 * std::max(0, ceil_div(actions, 3) - 1));
}

}  // namespace

int list_dialog_height(bool compact, std::size_t rows, std::size_t actions) {
  if (!compact) return 680;
  // Five rows and six actions give 260 + 130 + 44 = 434. The row count is capped before the cast,
  // which keeps the sum small for very long lists.
  int by_rows = 260 + 26 * static_cast<int>(std::min<std::size_t>(rows, 100)) +
                44 * std::max(0, ceil_div(actions, 4) - 1);
  // The cap of 620 is applied last and so wins over the minimum when there are very many actions.
  return std::min(620, std::max(by_rows, compact_min_height(actions)));
}

// Everything the signal handlers share: the widgets, a copy of the page and the outcome. The
// handlers hold a raw pointer to it, so it has to outlive the window.
struct NativeListDialog::State {
  GtkWidget* window = nullptr;
  GtkWidget* owner = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* heading = nullptr;
  GtkWidget* note = nullptr;
  GtkWidget* close = nullptr;
  // Entry i belongs to page.actions[i]; both the enabling and the click rely on that.
  std::vector<GtkWidget*> buttons;
  NativeFont font;
  native_list::Page page;
  native_list::Choice choice;
  // Tells a chosen action from a plain close; done alone ends the modal loop in both cases.
  bool has_choice = false;
  bool done = false;
  int width = 0, height = 0;
  unsigned dpi = 96;  // the resolution the dialog was last laid out for

  int scale(int n) const { return window_px(window, n); }

  // The smallest size the user can drag the window to: at most the work
  // area and the window's own size.
  void limit_size(const WorkArea& area, int w, int h) {
    GdkGeometry hints{};
    hints.min_width = std::min(scale(640), area.width);
    hints.min_height = page.compact ? std::min(scale(compact_min_height(page.actions.size())), area.height)
                                    : std::min(scale(540), area.height);
    hints.min_width = std::min(hints.min_width, w);
    hints.min_height = std::min(hints.min_height, h);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // The key of the selected row, "" when none.
  std::string selected_key() const {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return {};
    GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
    // The list has no sub-levels, so the first index is the row number, which matches page.rows
    // because the store is filled in that order. The array belongs to the path and is read before
    // the path is freed.
    int index = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    if (index < 0 || static_cast<std::size_t>(index) >= page.rows.size()) return {};
    return page.rows[index].key;
  }

  // Enables the buttons whose action is admissible for the selected row. It runs on each selection
  // change and once before the dialog is shown.
  void update_actions() {
    const std::string key = selected_key();
    for (std::size_t i = 0; i < buttons.size() && i < page.actions.size(); ++i) {
      gtk_widget_set_sensitive(buttons[i], native_list::admissible(page, page.actions[i], key) ? TRUE : FALSE);
    }
  }

  void choose(std::size_t index) {
    if (index >= page.actions.size()) return;
    native_list::Choice c{page.actions[index].id, selected_key()};
    // A refused choice changes nothing and the dialog stays open.
    if (!native_list::allowed(page, c)) return;
    choice = c;
    has_choice = true;
    done = true;
  }

  // Double click and Enter end up here. The first admissible action with the primary id is taken;
  // when there is none, nothing happens.
  void primary() {
    if (page.primary.empty() || page.actions.empty()) return;
    const std::string key = selected_key();
    for (std::size_t i = 0; i < page.actions.size(); ++i) {
      if (page.actions[i].id == page.primary && native_list::admissible(page, page.actions[i], key)) {
        choose(i);
        return;
      }
    }
  }

  void place(GtkWidget* control, int x, int y, int w, int h) {
    // Mirrors the position for right-to-left windows: at width 1000, a control of width 170 at x =
    // 20 moves to 810. The layout code can therefore think left to right throughout.
    if (gtk_widget_get_direction(window) == GTK_TEXT_DIR_RTL) x = width - x - w;
    move_control(control, x, y, w, h);
  }

  // Works from both ends: the heading goes down from the top, the close button and the action
  // lines go up from the bottom, and the list takes the height left between them after the note.
  // Width and height must be set before the call.
  void layout() {
    if (window == nullptr || list == nullptr) return;
    const int W = width, H = height, M = scale(20), G = scale(8);
    const std::size_t A = buttons.size();
    int bw0 = scale(170), bh = scale(32);
    // All action buttons share one size, that of the largest, so they line up in columns.
    for (GtkWidget* b : buttons) {
      TextSize size = action_size(b);
      bw0 = std::max(bw0, size.width);
      bh = std::max(bh, size.height);
    }
    const int f = W - 2 * M;
    // The height depends on how the text wraps at the usable width, so it is measured anew for
    // each layout.
    const int heading_height = std::max(scale(34), native_wrapped_height(heading, f, text(heading)) + scale(8));
    const int note_height = std::max(scale(32), native_wrapped_height(note, f, text(note)) + scale(8));
    // A very long label must not make a button wider than the usable width.
    const int bw = std::min(bw0, f);
    // n buttons need n * bw + (n - 1) * G, hence the added G. With unscaled sizes, a width of 900
    // gives f = 860 and (860 + 8) / (170 + 8) = 4 per line. At least one is kept, which also keeps
    // the divisions below from dividing by 0.
    const int n = std::max(1, (f + G) / (bw + G));
    const int lines = A == 0 ? 0 : ceil_div(A, static_cast<std::size_t>(n));
    const int close_top = H - M - scale(34);
    // With H = 600, 32 high buttons and two lines, the first line starts at 600 - 20 - 34 - 8 - 2
    // * 40 = 458.
    const int first_line = H - M - scale(34) - G - lines * (bh + G);
    const int list_top = M + heading_height;
    const int list_height = std::max(scale(60), first_line - G - note_height - list_top);
    place(heading, M, M, f, heading_height);
    place(list, M, list_top, f, list_height);
    place(note, M, list_top + list_height + G, f, note_height);
    for (std::size_t i = 0; i < A; ++i) {
      const int column = static_cast<int>(i) % n, line = static_cast<int>(i) / n;
      place(buttons[i], M + column * (bw + G), first_line + line * (bh + G), bw, bh);
    }
    place(close, W - M - scale(110), close_top, scale(110), scale(34));
    const std::size_t columns = std::max<std::size_t>(page.columns.size(), 1);
    // Columns share the width equally: three in 860 get 840 / 3 = 280. Below 110 they stop
    // shrinking and may together be wider than the list.
    const int column_width = std::max(scale(110), (f - scale(20)) / static_cast<int>(columns));
    for (std::size_t c = 0; c < page.columns.size(); ++c) {
      GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(list), static_cast<int>(c));
      if (column != nullptr) gtk_tree_view_column_set_fixed_width(column, column_width);
    }
    gtk_widget_queue_draw(window);
  }
};

NativeListDialog::NativeListDialog() : state_(new State) {}

NativeListDialog::~NativeListDialog() {
  // The window goes first, because its destroy handler still writes to the state.
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
  delete state_;
}

WindowHandle NativeListDialog::window() const { return state_->window; }

// Builds the window hidden, fills and lays it out, then blocks in the modal loop until a handler
// sets done. The result is the stored choice, or nothing when the dialog was closed without one.
std::optional<native_list::Choice> NativeListDialog::show(WindowHandle owner, const native_list::Page& page) {
  State& s = *state_;
  s.owner = owner;
  s.page = page;
  s.done = s.has_choice = false;
  GtkWidget* window = native_window("OrvikNativeList", page.title, owner);
  if (window == nullptr) throw Error("VIEWER_FAILED", "Cannot create network workspace");
  s.window = window;
  s.dpi = static_cast<unsigned>(native_dpi());
  // Runs however the window is destroyed. Clearing the pointer keeps later callbacks and the
  // clean-up below off a dead window, and done ends the loop.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<State*>(p);
                     st->window = nullptr;
                     st->done = true;
                   }),
                   &s);
  const WorkArea area = work_area(owner);
  int width = s.scale(page.compact ? 900 : 1060);
  int height = s.scale(list_dialog_height(page.compact, page.rows.size(), page.actions.size()));
  width = std::min(width, area.width - s.scale(24));
  height = std::min(height, area.height - s.scale(24));

  const bool right_to_left = ui::rtl();
  s.heading = widget(window, STATIC, page.heading, right_to_left ? style::right : 0, 0, 0, 10, 10, kHeading);
  // The text for an empty list comes first and the page's note follows on a new line; with rows
  // present, only the note is shown.
  std::string note = page.rows.empty() ? page.empty_text : std::string();
  if (!page.note.empty()) note += (note.empty() ? "" : "\n") + page.note;
  s.note = widget(window, STATIC, note, right_to_left ? style::right : 0, 0, 0, 10, 10, kNote);

  s.list = widget(window, LISTVIEW, "", style::tabstop, 0, 0, 10, 10, kList);
  // A list store needs at least one column, even for a page that names none.
  const std::size_t columns = std::max<std::size_t>(page.columns.size(), 1);
  std::vector<GType> types(columns, G_TYPE_STRING);
  GtkListStore* store = gtk_list_store_newv(static_cast<int>(columns), types.data());
  for (std::size_t c = 0; c < page.columns.size(); ++c) {
    w(page.columns[c]);
    GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
    g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* column =
        gtk_tree_view_column_new_with_attributes(page.columns[c].c_str(), renderer, "text", int(c), nullptr);
    gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_resizable(column, TRUE);
    // A provisional width; the layout sets the real one, which the fixed sizing above makes
    // possible.
    gtk_tree_view_column_set_fixed_width(column, s.scale(150));
    gtk_tree_view_append_column(GTK_TREE_VIEW(s.list), column);
  }
  int selected_index = -1;
  for (std::size_t r = 0; r < page.rows.size(); ++r) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    const auto& row = page.rows[r];
    // Cells beyond the last column are dropped, and missing ones stay empty.
    for (std::size_t c = 0; c < row.cells.size() && c < columns; ++c) {
      w(row.cells[c]);
      gtk_list_store_set(store, &iter, int(c), row.cells[c].c_str(), -1);
    }
    // With repeated keys the first matching row is selected.
    if (row.key == page.selected && selected_index < 0) selected_index = static_cast<int>(r);
  }
  // The view takes its own reference to the model, so the one from creation is given up next.
  gtk_tree_view_set_model(GTK_TREE_VIEW(s.list), GTK_TREE_MODEL(store));
  g_object_unref(store);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(s.list));
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  set_accessible_name(s.list, page.title);
  if (selected_index >= 0) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(selected_index, -1);
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(s.list), path, nullptr, FALSE);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
  } else {
    gtk_tree_selection_unselect_all(selection);
  }
  // Connected after the initial selection, so the buttons get their first state from the explicit
  // update_actions call further down.
  g_signal_connect(selection, "changed", G_CALLBACK(+[](GtkTreeSelection*, gpointer p) {
                     static_cast<State*>(p)->update_actions();
                   }),
                   &s);
  g_signal_connect(s.list, "row-activated", G_CALLBACK(+[](GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer p) {
                     static_cast<State*>(p)->primary();
                   }),
                   &s);
  for (std::size_t i = 0; i < page.actions.size(); ++i) {
    GtkWidget* b = widget(window, BUTTON, page.actions[i].label, style::tabstop, 0, 0, 10, 10, kAction + int(i));
    bind_action(b, ui::Icon::none, ButtonStyle::normal, false);
    // The index travels with the button, since the click handler captures nothing and receives
    // only the button and the state.
    g_object_set_data(G_OBJECT(b), "orvik-index", GINT_TO_POINTER(i));
    on_click(b, [](GtkWidget* b, void* p) {
      static_cast<State*>(p)->choose(
          static_cast<std::size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "orvik-index"))));
    }, &s);
    s.buttons.push_back(b);
  }
  s.close = widget(window, BUTTON, ui::text("close"), style::tabstop, 0, 0, 10, 10, kClose);
  g_signal_connect(s.close, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) { static_cast<State*>(p)->done = true; }),
                   &s);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<State*>(p)->done = true;
                     // TRUE keeps GTK from destroying the window itself; that happens after the
                     // loop has ended.
                     return TRUE;
                   }),
                   &s);
  // This handler sees a key before the focused widget does. Enter is passed on when a button has
  // the focus, so that button is pressed; anywhere else it runs the primary action.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* win, GdkEventKey* key, gpointer p) -> gboolean {
                     auto* st = static_cast<State*>(p);
                     if (key->keyval == GDK_KEY_Escape) {
                       st->done = true;
                       return TRUE;
                     }
                     if (key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter) {
                       GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(win));
                       if (focus != nullptr && GTK_IS_BUTTON(focus)) return FALSE;
                       st->primary();
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   &s);
  relayout_on_resize(
      window, &s.width, &s.height,
      [](void* p) {
        auto* st = static_cast<State*>(p);
        if (st->window != nullptr) st->layout();
      },
      &s);
  // The font must be in place before the layout, which measures labels and wrapped texts with it.
  s.font = native_font(window, 14, 400);
  apply_font(window, s.font);
  s.update_actions();
  // The layout reads the size from the state, so it is stored first.
  s.width = width;
  s.height = height;
  s.layout();
  s.limit_size(area, width, height);
  relayout_on_font_change(s.close, [](void* p) {
    auto* st = static_cast<State*>(p);
    if (st->window != nullptr) st->layout();
  }, &s);
  // Another display resolution: the font, the window's size and its
  // minimum follow it, then the layout.
  on_dpi_change(window, [](void* p, int old_dpi, int new_dpi) {
    auto* st = static_cast<State*>(p);
    if (st->window == nullptr) return;
    st->dpi = static_cast<unsigned>(new_dpi);
    int w = 0, h = 0;
    const bool resize = refont_for_dpi(st->window, st->font, old_dpi, new_dpi, &w, &h);
    // The controls go first to where the new size puts them: the window
    // cannot become smaller than the controls it holds.
    st->width = w;
    st->height = h;
    st->layout();
    // The minimum changes before the resize, since a larger one left from the old resolution would
    // hold the window above its new size.
    st->limit_size(work_area(st->window), w, h);
    if (resize) resize_window(st->window, w, h);
  }, &s);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  // Centres the window in the work area: 900 in a width of 1920 leaves 510 on each side.
  gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  {
    // The block keeps the modal frame alive until the window is destroyed and ends it before the
    // result is returned.
    ModalFrame frame(window, owner);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(s.list);
    // Handlers end the loop through this flag, so any new way out of the dialog has to set it.
    run_modal_loop(s.done);
    // The window may already be gone if something else destroyed it during the loop.
    if (s.window != nullptr) {
      gtk_widget_destroy(s.window);
      s.window = nullptr;
    }
  }
  if (s.has_choice) return s.choice;
  return std::nullopt;
}

native_list::Choose choose_callback(WindowHandle owner) {
  // The owner is looked up at the time of the call, and each call gets a dialog of its own that is
  // torn down on return.
  return [owner](const native_list::Page& page) {
    NativeListDialog dialog;
    return dialog.show(active_dialog_owner(owner), page);
  };
}

}  // namespace orvik
