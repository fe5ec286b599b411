// The modal form dialog.
#include "frontend/ui/native/form.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend/platform/error.h"
#include "frontend/ui/native/form_rules.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Controls made per field take their base plus the field index: field 3 has input 103, label 2003
// and side button 3003. The ranges stay apart for up to 1000 fields or sections.
constexpr int kSubmit = 1, kCancel = 2, kInput = 100, kLabel = 2000, kSide = 3000, kSection = 4000, kStatus = 5000;

// A control may carry an enclosing widget under "orvik-frame". Showing or hiding has to act on
// that one; a control without the data stands for itself.
GtkWidget* outer(GtkWidget* control) {
  auto* frame = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(control), "orvik-frame"));
  return frame != nullptr ? frame : control;
}

// Null is accepted because side_buttons holds null for a field that has no button.
void show_control(GtkWidget* control, bool visible) {
  if (control == nullptr) return;
  if (visible) gtk_widget_show(outer(control));
  else gtk_widget_hide(outer(control));
}

}  // namespace

// Signal handlers get a raw pointer to this struct as their user data, so it has to outlive the
// window. The vectors labels, side_buttons and copy_side run parallel to fields and are read with
// the same index.
struct Form::State {
  GtkWidget* window = nullptr;
  GtkWidget* owner = nullptr;
  GtkWidget* scroller = nullptr;  // the scrolling content window
  GtkWidget* content = nullptr;   // the fixed container inside it
  GtkWidget* status = nullptr;
  GtkWidget* submit_button = nullptr;
  GtkWidget* cancel_button = nullptr;
  NativeFont font;
  std::vector<Field> fields;
  std::vector<GtkWidget*> labels;
  std::vector<GtkWidget*> side_buttons;  // null where a field has none
  std::vector<bool> copy_side;           // true: copy button, false: browse button
  // The distinct non-empty section names in order of first appearance. When it is empty, the form
  // has no section buttons and shows all fields.
  std::vector<std::string> sections;
  std::vector<GtkWidget*> section_buttons;
  FormSubmit submit;
  // Setting done ends the modal loop. accepted is set along with it only after the submit callback
  // has returned, so done alone means cancelled or closed.
  bool done = false;
  bool accepted = false;
  bool read_only = false;
  std::size_t current_section = 0;
  int width = 0, height = 0;  // the client size laid out for
  // Refilled by rows() and read by reveal(), so it is only as fresh as the last layout. Fields
  // outside the current section have 0.
  std::vector<int> input_top;  // y of each input in the content

  int px(int n) const { return window_px(window, n); }
  bool rtl() const { return gtk_widget_get_direction(window) == GTK_TEXT_DIR_RTL; }
  bool field_read_only(const Field& f) const { return read_only || f.read_only; }
  // The test for no sections comes first, since indexing an empty list with current_section would
  // be out of range.
  bool shown(std::size_t i) const { return sections.empty() || fields[i].section == sections[current_section]; }
  // Two lines at least; a longer message (a reason and a file path) gets
  // the lines it wraps to at `width`, so it never runs over the buttons.
  int status_height(int width = 0) const {
    const std::string message = text(status);
    // Only a read-only form gives up the status area when there is no message. An editable form
    // keeps it reserved, so a short message does not move the content.
    if (!read_only && message.empty()) return 0;
    int h = std::max(2 * native_text_size(status, std::string("Ag国")).height, px(58));
    if (width > 0 && !message.empty()) h = std::max(h, native_wrapped_height(status, width, message) + px(4));
    return h;
  }

  // Callers compute x as if for left to right, and this mirrors it for right to left: at client
  // width 600, a control with x 0 and width 500 goes to x 100. Negative sizes become 0.
  void place(GtkWidget* control, int client_width, int x, int y, int w, int h) {
    if (rtl()) x = client_width - x - w;
    move_control(control, x, y, std::max(w, 0), std::max(h, 0));
  }

  void layout();
  // With place_rows false this only measures and refills input_top; with true it also shows, hides
  // and moves the controls. layout() uses the first form to find out whether a scroll bar is
  // needed.
  int rows(int cw, bool place_rows);
  void submit_form();
  void set_status(const std::string& message);
  void reveal(std::size_t i, bool to_top);
  void side_button(std::size_t i);
};

// Rows of the content at width cw; returns the content height.
int Form::State::rows(int cw, bool place_rows) {
  const int bh = action_size(cancel_button).height;
  const int line = native_text_size(cancel_button, std::string("Ag国हिंदी")).height + px(4);
  int y = 0;
  input_top.assign(fields.size(), 0);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (!shown(i)) {
      if (place_rows) {
        // Switching sections has no hiding step of its own: the controls of the other sections
        // disappear here, on the placing pass.
        show_control(labels[i], false);
        show_control(f.control, false);
        show_control(side_buttons[i], false);
      }
      continue;
    }
    const int lw = cw - px(4);
    // A label takes the height it wraps to, but at least one line measured on a sample of Latin,
    // Chinese and Devanagari, so rows with short labels are equally high.
    const int s = std::max(line, native_wrapped_height(labels[i], lw, f.label));
    const int ih = f.multiline ? px(240) : bh;
    // The side button is a square of the action height. At scale 1 with cw 600 and bh 32, the
    // input spans 0 to 556 and the button 560 to 592.
    const int iw = lw - (side_buttons[i] != nullptr ? bh + px(8) : 0);
    input_top[i] = y + s + px(4);
    if (place_rows) {
      show_control(labels[i], true);
      show_control(f.control, true);
      show_control(side_buttons[i], true);
      place(labels[i], cw, 0, y, lw, s);
      place(f.control, cw, 0, y + s + px(4), iw, ih);
      if (side_buttons[i] != nullptr) place(side_buttons[i], cw, cw - bh - px(8), y + s + px(4), bh, bh);
    }
    y += s + ih + px(20);
  }
  // With no row shown y is still 0, and the clamp keeps the height from going negative.
  return std::max(y - px(20), 0);
}

// Works from the stored width and height, not from the window's own size, so callers set those
// first. Section buttons are laid from the top, the action buttons and status from the bottom, and
// the scroller gets what remains. After the window is destroyed it does nothing.
void Form::State::layout() {
  if (window == nullptr) return;
  const int W = width, H = height;
  const int m = px(24), e = px(8);
  const TextSize b2 = action_size(cancel_button);
  const int bh = b2.height;
  // Section buttons in rows.
  int x = m, y = px(16), row_height = bh;
  for (std::size_t j = 0; j < section_buttons.size(); ++j) {
    GtkWidget* b = section_buttons[j];
    NativeAction* a = action_of(b);
    a->selected = j == current_section;
    a->wrap = false;
    TextSize size = action_size(b);
    // A button wider than the content area is cut to that width and its text wrapped, which can
    // make it taller. wrap is reset to false above, so a wider window undoes this on the next
    // layout.
    if (size.width > W - 2 * m) {
      a->wrap = true;
      size.width = W - 2 * m;
      size.height = std::max(size.height, native_wrapped_height(b, W - 2 * m - px(24), text(b)) + px(16));
    }
    // Starts a new row when the button would pass the right margin. The x > m test keeps a
    // full-width button from leaving an empty row when it is already first in its row.
    if (x > m && x + size.width > W - m) {
      x = m;
      y += row_height + e;
      row_height = bh;
    }
    // The tallest button sets the row height, so a wrapped one does not overlap the row below.
    row_height = std::max(row_height, size.height);
    place(b, W, x, y, size.width, size.height);
    gtk_widget_queue_draw(b);
    x += size.width + e;
  }
  const int content_top = section_buttons.empty() ? px(16) : y + row_height + px(20);
  const int sh = status_height(W - 2 * m);
  // The scroller gets the height left between the section buttons and the status area, but never
  // less than 60 scaled pixels, even if the window is too low for that.
  const int content_height = std::max(px(60), H - bh - m - e - sh - content_top - e);
  place(scroller, W, m, content_top, W - 2 * m, content_height);
  place(status, W, m, H - bh - m - e - sh, W - 2 * m, sh);
  show_control(status, sh > 0);
  place(cancel_button, W, m, H - bh - m, b2.width, bh);
  TextSize b1 = action_size(submit_button);
  place(submit_button, W, m + b2.width + e, H - bh - m, b1.width, bh);
  // The content: rows at the full width, narrowed by the scroll bar when
  // they do not fit.
  int cw = W - 2 * m;
  // A dry run at full width. If the rows need more height than the scroller has, the scroll bar's
  // width is taken off; labels may then wrap into more lines, which is why the placing pass
  // computes the total again.
  int total = rows(cw, false);
  if (total > content_height) {
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller));
    int bar_width = 0;
    if (bar != nullptr) gtk_widget_get_preferred_width(bar, &bar_width, nullptr);
    cw -= bar_width + 2;
  }
  total = rows(cw, true);
  // The scrolled window takes its scroll range from this size request.
  gtk_widget_set_size_request(content, cw, total);
  gtk_widget_queue_draw(window);
}

// Scrolls as little as needed to bring input i into view, using the positions of the last layout.
// With to_top the index is not read, so a caller may pass 0.
void Form::State::reveal(std::size_t i, bool to_top) {
  GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  if (to_top) {
    gtk_adjustment_set_value(adj, 0);
    return;
  }
  // The heights here have to match the ones rows() gives the inputs, or the bottom edge is
  // misjudged.
  const int bh = action_size(cancel_button).height;
  const int top = input_top[i];
  const int bottom = top + (fields[i].multiline ? px(240) : bh);
  const double value = gtk_adjustment_get_value(adj), page = gtk_adjustment_get_page_size(adj);
  if (top < value) {
    // The 28 extra pixels leave room for a label line above the input: at scale 1, a top of 250
    // scrolls to 222. The clamp stops at the start of the content.
    gtk_adjustment_set_value(adj, std::max(top - px(28), 0));
  } else if (bottom > value + page) {
    // Moves just far enough for the bottom edge to show: with value 0, page 400 and an input from
    // 480 to 512, the new value is 112.
    gtk_adjustment_set_value(adj, value + (bottom - (value + page)));
  }
}

// The text is stored before layout() runs, because status_height() reads it back from the label to
// decide how many lines to reserve.
void Form::State::set_status(const std::string& message) {
  std::string shown_text = message;
  try {
    // The result is dropped; the call is made for the exception it throws on malformed text, which
    // is then replaced by a fixed message.
    w(shown_text);
  } catch (const std::exception&) {
    shown_text = "Malformed UTF-8 text";
  }
  set_text(status, shown_text);
  set_accessible_name(status, shown_text);
  layout();
}

// Collects the inputs, has them checked, then calls the submit callback. A refusal and a failing
// callback end in the same catch block, which shows the message and leaves the form open with its
// input intact.
void Form::State::submit_form() {
  if (read_only) return;
  try {
    // Entries line up with fields by index and include those of sections not on screen, so the
    // check sees the whole form.
    std::vector<FormEntry> entries(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].choices.empty()) {
        // A drop-down reports its index, not its text; GTK gives -1 when nothing is selected.
        entries[i].choice = gtk_combo_box_get_active(GTK_COMBO_BOX(fields[i].control));
      } else {
        entries[i].text = text(fields[i].control);
      }
    }
    auto checked = check_submission(fields, entries, read_only);
    if (auto* refusal = std::get_if<FormRefusal>(&checked)) {
      if (refusal->focus) {
        const Field& f = fields[refusal->field];
        // The refused field may be in another section, so that section becomes current first.
        // Without sections the loop does not run.
        for (std::size_t j = 0; j < sections.size(); ++j) {
          if (sections[j] == f.section) current_section = j;
        }
        // The layout has to come before the focus and the scrolling: it makes the control visible
        // and refreshes the position that reveal() reads.
        layout();
        gtk_widget_grab_focus(f.control);
        reveal(refusal->field, refusal->to_top);
      }
      throw Error("INVALID_ARGUMENT", refusal->message);
    }
    // Both flags are set after the callback returns. If it throws, they stay false and the modal
    // loop goes on.
    submit(std::get<FormValues>(checked));
    accepted = true;
    done = true;
  } catch (const std::exception& error) {
    set_status(error.what());
  }
}

void Form::State::side_button(std::size_t i) {
  Field& f = fields[i];
  // A copy button puts the field's value on the clipboard; the other kind lets the user pick a
  // file and writes its path into the input.
  if (copy_side[i]) {
    std::string value;
    if (f.choices.empty()) {
      value = text(f.control);
    } else {
      int index = gtk_combo_box_get_active(GTK_COMBO_BOX(f.control));
      // Copies the underlying choice, not the label displayed for it. With nothing selected, the
      // value stays empty.
      if (index >= 0 && std::size_t(index) < f.choices.size()) value = f.choices[index];
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
      set_status(ui::text("copy_failed"));
      return;
    }
    gtk_clipboard_set_text(clipboard, value.c_str(), -1);
    // Asks for the contents to be kept by a clipboard manager, so that they can outlast this
    // process.
    gtk_clipboard_store(clipboard);
    set_status(ui::text("copied"));
    return;
  }
  std::string path = choose_file(window);
  // An empty path means the dialog was cancelled, and the input keeps its text.
  if (path.empty()) return;
  try {
    set_text(f.control, path);
  } catch (const std::exception& error) {
    set_status(error.what());
  }
}

namespace {
// One handler serves all side buttons; the field index is kept as data on the button itself.
void on_side_button(GtkWidget* b, void* p) {
  static_cast<Form::State*>(p)->side_button(
      static_cast<std::size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "orvik-index"))));
}
}  // namespace

Form::Form() : state_(new State) {}

Form::~Form() {
  // Destroying the window runs the "destroy" handler, which writes to the state, so the state is
  // deleted after it.
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
  delete state_;
}

WindowHandle Form::window() const { return state_->window; }

bool Form::show(WindowHandle owner, const std::string& title, std::vector<Field> fields, FormSubmit submit,
                bool read_only, const std::string& submit_label) {
  State& s = *state_;
  s.fields = std::move(fields);
  s.submit = std::move(submit);
  s.read_only = read_only;
  s.owner = owner;
  s.done = s.accepted = false;
  for (const Field& f : s.fields) {
    // Keeps the first appearance only: fields in sections A, B, A give the buttons A, B.
    if (!f.section.empty() && std::find(s.sections.begin(), s.sections.end(), f.section) == s.sections.end()) {
      s.sections.push_back(f.section);
    }
  }
  GtkWidget* window = native_window("OrvikNativeForm", title, owner);
  if (window == nullptr) throw Error("VIEWER_FAILED", "Cannot create native form");
  s.window = window;
  // Also covers a window destroyed from elsewhere: the null pointer stops layout(), show() and the
  // destructor from using it again, and done ends the modal loop.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<State*>(p);
                     st->window = nullptr;
                     st->done = true;
                   }),
                   &s);
  // Size: by the number of fields, taller with sections or multi-line
  // inputs, within the work area.
  bool multiline = std::any_of(s.fields.begin(), s.fields.end(), [](const Field& f) { return f.multiline; });
  // px() scales by s.window, so this can only be computed once the window is stored.
  int width = s.px(720);
  // Before scaling, three fields give 86 * 3 + 160 = 418. Seven would give 762 and are held at
  // 720. With sections the height is 760 whatever the number of fields.
  int height = s.sections.empty() ? std::min(86 * static_cast<int>(s.fields.size()) + 160, 720) : 760;
  height = s.px(height);
  if (multiline) height = std::max(height, s.px(500));
  const WorkArea area = work_area(owner);
  width = std::min(width, area.width - 32);
  height = std::min(height, area.height - 32);

  // The content window and the controls.
  GtkWidget* fixed = fixed_of(window);
  s.scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s.scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // With overlay scrolling off, the bar takes up its own width, which is what layout() subtracts
  // from the rows.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(s.scroller), FALSE);
  s.content = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(s.scroller), s.content);
  gtk_fixed_put(GTK_FIXED(fixed), s.scroller, 0, 0);
  gtk_widget_show_all(s.scroller);

  for (std::size_t j = 0; j < s.sections.size(); ++j) {
    // The position 0, 0 and size 10 by 10 are placeholders here and for the controls below;
    // layout() sets the real ones.
    GtkWidget* b = widget(window, BUTTON, s.sections[j], style::tabstop, 0, 0, 10, 10, kSection + int(j));
    bind_action(b, ui::Icon::none, ButtonStyle::normal, false);
    s.section_buttons.push_back(b);
    g_object_set_data(G_OBJECT(b), "orvik-index", GINT_TO_POINTER(j));
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer p) {
                       auto* st = static_cast<State*>(p);
                       st->current_section = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "orvik-index"));
                       st->reveal(0, true);
                       st->layout();
                     }),
                     &s);
  }
  const bool right_to_left = ui::rtl();
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    Field& f = s.fields[i];
    const bool ro = s.field_read_only(f);
    GtkWidget* label = widget(s.content, STATIC, f.label, right_to_left ? style::right : 0, 0, 0, 10, 10,
                              kLabel + int(i));
    s.labels.push_back(label);
    if (!f.choices.empty()) {
      f.control = widget(s.content, COMBOBOX, "", style::tabstop, 0, 0, 10, 10, kInput + int(i));
      int active = 0;
      for (std::size_t c = 0; c < f.choices.size(); ++c) {
        // choice_labels may be shorter than choices; a choice without a label of its own gets the
        // text from option_text().
        std::string shown = c < f.choice_labels.size() ? f.choice_labels[c] : ui::option_text(f.choices[c]);
        w(shown);
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(f.control), shown.c_str());
        // The test for 0 keeps the first match among duplicates. If no choice equals the value,
        // the first one is selected.
        if (f.choices[c] == f.value && active == 0) active = static_cast<int>(c);
      }
      gtk_combo_box_set_active(GTK_COMBO_BOX(f.control), active);
      // A disabled drop-down still reports its active index, so its copy button keeps working.
      if (ro) gtk_widget_set_sensitive(f.control, FALSE);
    } else {
      unsigned flags = style::tabstop | (f.multiline ? style::multiline : 0) | (ro ? style::read_only : 0);
      if (f.key == "document" && f.multiline) flags |= style::ltr;
      f.control = widget(s.content, EDIT, f.value, flags, 0, 0, 10, 10, kInput + int(i));
      // Only a single-line input submits on Enter; in a multi-line one the key has to insert a
      // line break.
      if (!f.multiline) {
        g_signal_connect(f.control, "activate", G_CALLBACK(+[](GtkEntry*, gpointer p) {
                           static_cast<State*>(p)->submit_form();
                         }),
                         &s);
      }
    }
    set_accessible_name(f.control, f.label);
    g_object_set_data(G_OBJECT(f.control), "orvik-index", GINT_TO_POINTER(i));
    // Moving the focus by keyboard can reach an input outside the visible part, so taking the
    // focus scrolls to it. FALSE lets GTK go on with its own focus handling.
    g_signal_connect(f.control, "focus-in-event", G_CALLBACK(+[](GtkWidget* c, GdkEvent*, gpointer p) -> gboolean {
                       static_cast<State*>(p)->reveal(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c), "orvik-index")),
                                                      false);
                       return FALSE;
                     }),
                     &s);
    GtkWidget* side = nullptr;
    bool copy = false;
    // Read-only is tested first, so a read-only path field gets a copy button and not a browse
    // button.
    if (ro) {
      side = widget(s.content, BUTTON, ui::text("copy_value"), style::tabstop, 0, 0, 10, 10, kSide + int(i));
      bind_action(side, ui::Icon::copy, ButtonStyle::borderless, true);
      copy = true;
    } else if (f.key == "path" || f.key == "file") {
      side = widget(s.content, BUTTON, ui::text("browse_file"), style::tabstop, 0, 0, 10, 10, kSide + int(i));
      bind_action(side, ui::Icon::folder, ButtonStyle::borderless, true);
    }
    if (side != nullptr) {
      g_object_set_data(G_OBJECT(side), "orvik-index", GINT_TO_POINTER(i));
      on_click(side, on_side_button, &s);
    }
    // Pushed even when null, to keep the indexes in step with fields.
    s.side_buttons.push_back(side);
    s.copy_side.push_back(copy);
  }
  s.cancel_button = widget(window, BUTTON, ui::text(read_only ? "close" : "cancel"), style::tabstop, 0, 0, 10, 10,
                           kCancel);
  bind_action(s.cancel_button, ui::Icon::none, ButtonStyle::normal, false);
  s.submit_button = widget(window, BUTTON, submit_label.empty() ? ui::text("save") : submit_label, style::tabstop,
                           0, 0, 10, 10, kSubmit);
  bind_action(s.submit_button, ui::Icon::none, ButtonStyle::primary, false);
  if (read_only) gtk_widget_hide(s.submit_button);
  s.status = widget(window, STATIC, "", right_to_left ? style::right : 0, 0, 0, 10, 10, kStatus);
  gtk_label_set_selectable(GTK_LABEL(s.status), FALSE);
  g_signal_connect(s.cancel_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<State*>(p)->done = true;
                   }),
                   &s);
  on_click(s.submit_button, [](GtkWidget*, void* p) { static_cast<State*>(p)->submit_form(); }, &s);
  // TRUE stops GTK from destroying the window at once. It is destroyed after the loop ends, so the
  // controls stay valid for code still running.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<State*>(p)->done = true;
                     return TRUE;
                   }),
                   &s);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* win, GdkEventKey* key, gpointer p) -> gboolean {
                     auto* st = static_cast<State*>(p);
                     if (key->keyval == GDK_KEY_Escape) {
                       st->done = true;
                       return TRUE;
                     }
                     if (key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter) {
                       GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(win));
                       // A text view needs Enter for a line break and a focused button for its own
                       // click, so the key is passed on. With other kinds of focus, or none, Enter
                       // submits below.
                       if (focus != nullptr && (GTK_IS_TEXT_VIEW(focus) || GTK_IS_BUTTON(focus))) return FALSE;
                       if (focus != nullptr && GTK_IS_ENTRY(focus)) return FALSE;  // its activate submits
                       st->submit_form();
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
  // Font, then layout at the initial size.
  s.font = native_font(window, 14, 400);
  // The font comes before the layout because the heights and wrapping are measured from it.
  apply_font(window, s.font);
  s.width = width;
  s.height = height;
  s.layout();
  if (read_only) {
    // Shrink to the tallest section.
    const int bh = action_size(s.cancel_button).height;
    const int line = native_text_size(s.cancel_button, std::string("Ag国")).height + s.px(4);
    // The same label width that rows() uses when there is no scroll bar.
    const int cw = width - 2 * s.px(24) - s.px(4);
    std::map<std::string, int> sums;
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      const Field& f = s.fields[i];
      int lh = std::max(line, native_wrapped_height(s.labels[i], cw, f.label));
      // Adds up row heights per section; without sections all fields fall under the empty name.
      // Taking the largest sum lets the window keep its size when the section changes.
      sums[f.section] += lh + (f.multiline ? s.px(240) : bh) + s.px(20);
    }
    int largest = 0;
    for (const auto& [section, sum] : sums) largest = std::max(largest, sum);
    int top = s.px(16);
    if (!s.sections.empty()) top = s.px(16) + bh + s.px(20);
    int wanted = largest + bh + top + s.status_height() + s.px(40);
    // Only ever lowers the height chosen above. At scale 1 with a height of 600, a wanted 250
    // becomes 340 and a wanted 900 stays at 600; a one-field form that opened at 246 remains 246.
    height = std::min(std::max(wanted, s.px(340)), height);
    s.height = height;
    s.layout();
  }
  GdkGeometry hints{};
  // The minimum never exceeds the opening size, as otherwise the hint would force a small form to
  // grow.
  hints.min_width = std::min(s.px(560), width);
  hints.min_height = std::min(s.px(read_only ? 340 : 400), height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  relayout_on_font_change(s.cancel_button, [](void* p) { static_cast<State*>(p)->layout(); }, &s);
  // Another display resolution: the font, the minimum size and the window
  // follow it, then the layout.
  on_dpi_change(window, [](void* p, int old_dpi, int new_dpi) {
    auto* st = static_cast<State*>(p);
    if (st->window == nullptr) return;
    int w = 0, h = 0;
    const bool resize = refont_for_dpi(st->window, st->font, old_dpi, new_dpi, &w, &h);
    // The controls go first to where the new size puts them: the window
    // cannot become smaller than the controls it holds.
    st->width = w;
    st->height = h;
    st->layout();
    // As when the form opened: at most the form's own size.
    GdkGeometry limits{};
    limits.min_width = std::min(st->px(560), w);
    limits.min_height = std::min(st->px(st->read_only ? 340 : 400), h);
    gtk_window_set_geometry_hints(GTK_WINDOW(st->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (resize) resize_window(st->window, w, h);
  }, &s);
  // Centred on the owner, kept inside the work area.
  int x = area.x + (area.width - width) / 2, y = area.y + (area.height - height) / 2;
  if (owner != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(owner);
    // Only a visible owner window is used for centring; otherwise the position centred in the work
    // area stands.
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) {
      int ox = 0, oy = 0, ow = 0, oh = 0;
      gtk_window_get_position(GTK_WINDOW(top), &ox, &oy);
      gtk_window_get_size(GTK_WINDOW(top), &ow, &oh);
      x = ox + (ow - width) / 2;
      y = oy + (oh - height) / 2;
    }
  }
  // Pulls the form back inside the work area: with the area at 0, 1000 wide, and a form of 600, x
  // ends between 0 and 400. The inner max keeps the upper bound from falling below the lower one,
  // which std::clamp requires.
  x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - width));
  y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - height));
  gtk_window_move(GTK_WINDOW(window), x, y);

  // Modal run.
  WindowHandle previous_owner = modal_form_owner;
  modal_form_owner = window;
  bool accepted = false;
  {
    // The block bounds the frame's lifetime: it ends after the window is destroyed and before the
    // previous owner is restored.
    ModalFrame frame(window, owner);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    // Focus starts on the first field of the current section; the others are hidden.
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      if (s.shown(i)) {
        gtk_widget_grab_focus(s.fields[i].control);
        break;
      }
    }
    run_modal_loop(s.done);
    accepted = s.accepted;
    if (s.window != nullptr) {
      gtk_widget_destroy(s.window);
      s.window = nullptr;
    }
  }
  modal_form_owner = previous_owner;
  // The widgets died with the window, so the pointers are cleared rather than left dangling.
  for (Field& f : s.fields) f.control = nullptr;
  return accepted;
}

int number(const std::string& value) {
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long n = std::strtol(begin, &end, 10);
  // " +7" gives 7, while "7 " fails because text is left over and "" because nothing was read. The
  // length comparison rejects an embedded null character, at which strtol would stop as if the
  // text ended there.
  bool ok = end != begin && *end == '\0' && errno == 0 && n >= 0 && n <= 1048576 &&
            value.find_first_of("0123456789") != std::string::npos && std::strlen(begin) == value.size();
  if (!ok) throw Error("INVALID_ARGUMENT", ui::text("invalid_nonnegative"));
  return static_cast<int>(n);
}

namespace {

std::string run_file_dialog(WindowHandle owner, bool save, bool media, const std::string& proposed) {
  native_init();
  WindowHandle parent = active_dialog_owner(owner);
  GtkWidget* top = parent != nullptr ? gtk_widget_get_toplevel(parent) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      nullptr, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, ui::text("cancel").c_str(),
      GTK_RESPONSE_CANCEL, ui::text(save ? "save" : "open_file").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  if (dialog == nullptr) return {};
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(dialog), "OrvikFileDialog", "OrvikFileDialog");
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (media) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, ui::text("media").c_str());
    for (const char* pattern : {"*.iso", "*.img", "*.ima", "*.qcow2", "*.raw"}) {
      gtk_file_filter_add_pattern(filter, pattern);
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, ui::text("all_files").c_str());
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  // Restricts the choice to local files, since the result is returned as a file name and not as a
  // URI.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, proposed.c_str());
  }
  // Stays empty for any response other than accept, which is how callers see a cancelled dialog.
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name != nullptr) path = name;
    // The chooser hands over ownership of the string; g_free also accepts null.
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace

std::string choose_file(WindowHandle owner) { return run_file_dialog(owner, false, true, ""); }

std::string choose_any_file(WindowHandle owner, bool save, const std::string& proposed_name) {
  return run_file_dialog(owner, save, false, proposed_name);
}

// The callback keeps the owner handle by value, but looks up the active dialog owner only when it
// is called, so the handle has to remain valid until then.
native_list::Form form_callback(WindowHandle owner) {
  return [owner](const std::string& title, const std::vector<network_ui::Field>& fields,
                 const native_list::Submit& submit, bool read_only, const std::string& label) {
    std::vector<Field> converted;
    for (const network_ui::Field& f : fields) {
      Field g;
      g.key = f.key;
      g.label = f.label;
      g.value = f.value;
      g.choices = f.choices;
      g.read_only = f.read_only;
      g.required = f.required;
      g.choice_labels = f.choice_labels;
      g.multiline = f.multiline;
      // The section is left empty, so forms opened through this callback have no section buttons
      // and show all their fields at once.
      converted.push_back(std::move(g));
    }
    Form form;
    return form.show(active_dialog_owner(owner), title, std::move(converted),
                     [&submit](const FormValues& values) {
                       if (submit) submit(values);
                     },
                     read_only, label);
  };
}

native_list::File file_callback(WindowHandle owner) {
  // The proposed name takes effect only when saving; the open dialog does not use it.
  return [owner](bool save) { return choose_any_file(owner, save, "vm-config.json"); };
}

}  // namespace orvik
