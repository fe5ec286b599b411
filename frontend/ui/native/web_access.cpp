// The Web access dialog.
#include "frontend/ui/native/web_access.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/native/secret_buffer.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Overwrites a secret before its memory is released or reused.
void wipe(std::string& secret) {
  // Volatile keeps the writes although the string is not read again. They come before clear(),
  // which sets the size that bounds the loop to 0.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

constexpr gunichar kMask = 0x2022;

}  // namespace

// What the dialog's callbacks share while show() runs. `done` ends the modal loop, and `window`
// turns null as soon as the window is destroyed, so code that may run later tests it first.
// `width` and `height` are the window size that layout() works from. `urls` has the same order as
// the rows of the address box, so a row index is also an index into it.
struct WebAccessDialog::State {
  GtkWidget* window = nullptr;
  GtkWidget* scroller = nullptr;  // the scrolling content panel
  GtkWidget* content = nullptr;   // its fixed container
  GtkWidget* owner = nullptr;
  GtkWidget* password_box = nullptr;
  GtkWidget* address_box = nullptr;
  NativeFont font;
  bool done = false;
  bool password_shown = false;
  std::string password;
  std::vector<std::string> urls;
  WebPasswordReset reset;
  int width = 0, height = 0;
  unsigned dpi = 96;  // the resolution the dialog was last laid out for

  ~State() { wipe(password); }

  int scale(int n) const { return window_px(window, n); }
  GtkWidget* control(int id) const { return find_control(window, id); }

  void status(const std::string& message) {
    GtkWidget* line = control(607);
    set_text(line, message);
    // The message is also the accessible name, so assistive technology reads the current message
    // from this line.
    set_accessible_name(line, message);
  }

  // Takes the value as its own copy, so wiping it leaves the caller's string intact; the clipboard
  // holds a further copy. An empty value leaves the clipboard as it was and reports a failure.
  void copy(std::string value, bool secret) {
    if (value.empty()) {
      status(ui::text("copy_failed"));
      return;
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
      status(ui::text("copy_failed"));
    } else {
      gtk_clipboard_set_text(clipboard, value.c_str(), -1);
      status(ui::text("copied"));
    }
    if (secret) wipe(value);
  }

  void show_password(bool shown) {
    password_shown = shown;
    gtk_entry_set_visibility(GTK_ENTRY(password_box), shown ? TRUE : FALSE);
    GtkWidget* button = control(606);
    // The button names what the next press does, not the current state: while the password is
    // visible it offers to hide it.
    set_text(button, ui::text(shown ? "hide_password" : "show_password"));
    bind_action(button, shown ? ui::Icon::eye_off : ui::Icon::eye, ButtonStyle::borderless, true);
  }

  void do_reset() {
    if (!message_box(window, ui::text("reset_web_confirm"), MessageKind::question)) return;
    // A failure ends in the status line and the dialog stays open. The old password is replaced
    // only after reset() has returned and the new text has passed the check, so a refused reset
    // leaves the shown password unchanged.
    try {
      if (!reset) throw Error("CAPABILITY_UNAVAILABLE", "The web server is not available in this build");
      std::string fresh = reset();
      // Called for its check alone: malformed UTF-8 throws here, before the old password is wiped.
      w(fresh);
      wipe(password);
      password = fresh;
      // The entry's own buffer clears the characters it replaces.
      gtk_entry_set_text(GTK_ENTRY(password_box), password.c_str());
      wipe(fresh);
      // A new password starts hidden even if the old one was visible; this also brings the
      // button's text and icon back in step.
      if (password_shown) show_password(false);
      status(ui::text("completed"));
    } catch (const std::exception& error) {
      status(error.what());
    }
  }

  // Gives the row in `urls`, or -1 when nothing is selected. GTK reports no selection as -1, which
  // the first test catches before the cast to an unsigned type.
  int selected_address() const {
    int index = gtk_combo_box_get_active(GTK_COMBO_BOX(address_box));
    return index >= 0 && static_cast<std::size_t>(index) < urls.size() ? index : -1;
  }

  void place(GtkWidget* c, int content_width, int x, int y, int w, int h) {
    // Mirrors the control within the content width for right-to-left text. In a content width of
    // 695, a box at x 24 that is 609 wide moves to 695 - 24 - 609 = 62, and the button at 641, 30
    // wide, moves to 24.
    if (gtk_widget_get_direction(window) == GTK_TEXT_DIR_RTL) x = content_width - x - w;
    move_control(c, x, y, w, h);
  }

  // Places everything from measured text sizes, so it must run again whenever the font or the
  // window size changes. The scrolling panel takes the height above the close button. Inside it
  // `y` runs down the rows, and each row's controls are placed before `y` moves on by their height
  // and a gap. The close button belongs to the window, not the panel, and stays visible while the
  // rest scrolls.
  void layout() {
    const int A = scale(24), G = scale(8), W = width, H = height;
    GtkWidget* close = control(2);
    const TextSize cs = action_size(close);
    const int BH = action_size(control(604)).height;
    // The sample mixes Latin, Chinese and Devanagari letters, so one row height fits labels in
    // scripts of different heights.
    const int LH = native_text_size(control(610), std::string("Ag国हिंदी")).height + scale(4);
    // Leaves the close button a margin of A above and below: 600 - 30 - 2 * 24 = 522. The lower
    // limit of 1 keeps the height positive in a very small window.
    const int panel_height = std::max(1, H - cs.height - 2 * A);
    move_control(scroller, 0, 0, W, panel_height);
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller));
    int bar_width = 0;
    if (bar != nullptr) gtk_widget_get_preferred_width(bar, &bar_width, nullptr);
    // The scrollbar takes its own strip, so rows are measured against what is left. Without this
    // the buttons at the right edge would lie under it.
    const int Wc = W - bar_width;
    const int R = Wc - 2 * A;
    int y = scale(20);
    place(control(610), Wc, A, y, R, LH);
    y += scale(20) + LH;
    place(control(611), Wc, A, y, R, LH);
    y += LH + G;
    // With A 24, G 8, BH 30 and Wc 695, R is 647: the box runs from 24 to 633 and the copy button
    // starts at 641, one gap further on.
    place(control(601), Wc, A, y, R - G - BH, BH);
    place(control(604), Wc, Wc - A - BH, y, BH, BH);
    y += BH + scale(20);
    place(control(612), Wc, A, y, R, LH);
    y += LH + G;
    place(control(602), Wc, A, y, R - 2 * (G + BH), BH);
    place(control(606), Wc, Wc - A - 2 * BH - G, y, BH, BH);
    place(control(605), Wc, Wc - A - BH, y, BH, BH);
    y += BH + scale(20);
    place(control(613), Wc, A, y, R, LH);
    y += LH + G;
    // Two text lines high, as a fingerprint can be wider than one row. The box is 2 * LH +
    // scale(8) high and `y` moves on by 2 * LH + scale(20), which leaves a gap of scale(12).
    place(control(603), Wc, A, y, R - G - BH, 2 * LH + scale(8));
    place(control(615), Wc, Wc - A - BH, y, BH, BH);
    y += 2 * LH + scale(20);
    const int hint = native_wrapped_height(control(614), R, text(control(614))) + scale(4);
    place(control(614), Wc, A, y, R, hint);
    y += hint + scale(16);
    int x = A;
    for (int id : {608, 609}) {
      GtkWidget* b = control(id);
      const TextSize s = action_size(b);
      // Wraps a button that would cross the right margin. With Wc 695 the limit is 671: after a
      // first button 400 wide, x is 432, and a second one 300 wide would end at 732, so it goes to
      // the next row. The test x > A keeps the first button on its row however wide it is.
      if (x > A && x + s.width > Wc - A) {
        y += G + BH;
        x = A;
      }
      place(b, Wc, x, y, s.width, BH);
      x += s.width + G;
    }
    y += G + BH;
    place(control(607), Wc, A, y, R, 2 * LH);
    // The fixed container gets the full height of the rows; where this exceeds the panel, the user
    // can scroll to the rest.
    gtk_widget_set_size_request(content, Wc, y + 2 * LH + scale(8));
    int cx = W - A - cs.width;
    if (gtk_widget_get_direction(window) == GTK_TEXT_DIR_RTL) cx = A;
    move_control(close, cx, H - A - BH, cs.width, BH);
  }
};

WebAccessDialog::WebAccessDialog() : state_(new State) {}

WebAccessDialog::~WebAccessDialog() {
  // Destroyed before the state is freed, because the "destroy" handler still writes to it. The
  // window is left over here when show() threw after making it.
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
  delete state_;
}

WindowHandle WebAccessDialog::window() const { return state_->window; }

void WebAccessDialog::command(int id) {
  State& s = *state_;
  switch (id) {
    case 1:
    case 2:
      // Only ends the modal loop; show() then clears the password box and destroys the window.
      // Escape arrives here as 2 and Enter as 1.
      s.done = true;
      break;
    case 604: {
      int index = s.selected_address();
      // With no address selected, copy() gets an empty string and reports that the copy failed.
      s.copy(index >= 0 ? s.urls[index] : std::string(), false);
      break;
    }
    case 605:
      s.copy(s.password, true);
      break;
    case 615:
      s.copy(text(s.control(603)), false);
      break;
    case 606:
      s.show_password(!s.password_shown);
      break;
    case 608: {
      int index = s.selected_address();
      if (index >= 0) {
        try {
          open_web_address(s.urls[index]);
        } catch (const std::exception&) {
          // Not reported, as for any address the desktop cannot open.
        }
      }
      break;
    }
    case 609:
      s.do_reset();
      break;
    default:
      break;
  }
}

// Checks the password's UTF-8 before any window exists, then builds the controls, lays them out
// and blocks in the modal loop until `done` is set. If a later step throws, such as a malformed
// address, the destructor removes the window and wipes the password.
void WebAccessDialog::show(WindowHandle owner, const Json::Value& status, const std::string& password,
                           WebPasswordReset reset) {
  State& s = *state_;
  s.owner = owner;
  s.dpi = static_cast<unsigned>(native_dpi());
  s.reset = std::move(reset);
  w(password);
  s.password = password;
  // The object test comes before the lookup by key, which JsonCpp does not allow on an array or a
  // plain value. Entries that are not strings are skipped, and without addresses the copy and open
  // buttons are disabled.
  if (status.isObject() && status["urls"].isArray()) {
    for (const Json::Value& url : status["urls"]) {
      if (url.isString()) s.urls.push_back(url.asString());
    }
  }
  GtkWidget* window = native_window("OrvikWebAccess", ui::text("web_info"), owner);
  if (window == nullptr) throw Error("VIEWER_FAILED", "Cannot create Web access dialog");
  s.window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* st = static_cast<State*>(p);
                     // Whoever destroys the window, the pointer is cleared and the loop ends, so
                     // neither the end of show() nor the destructor destroys it a second time.
                     st->window = nullptr;
                     st->done = true;
                   }),
                   &s);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  const int percent = native_validation_text_percent != 0 ? native_validation_text_percent : native_text_percent();
  const WorkArea area = work_area(owner);
  s.width = std::min(s.scale(710), area.width - s.scale(24));
  // The height grows with the text size: 330 + 270 = 600 at 100 percent and 330 + 405 = 735 at 150
  // percent, both before scaling. The work area caps it, and the panel scrolls what no longer
  // fits.
  s.height = std::min(s.scale(330 + 270 * percent / 100), area.height - s.scale(24));

  s.scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // The vertical bar is permanent and, with overlay scrolling off, takes real width. layout() can
  // thus subtract it without knowing whether the rows fit.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s.scroller), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(s.scroller), FALSE);
  s.content = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(s.scroller), s.content);
  gtk_fixed_put(GTK_FIXED(fixed_of(window)), s.scroller, 0, 0);
  gtk_widget_show_all(s.scroller);

  const bool rtl = ui::rtl();
  const unsigned label_style = rtl ? style::right : 0;
  const int i = s.scale(100), h = s.scale(30);
  std::string state_word = status.isObject() && status["state"].isString() ? status["state"].asString() : "";
  widget(s.content, STATIC, ui::text("current_state") + ": " + ui::text(state_word), label_style, 0, 0, i, h, 610);
  widget(s.content, STATIC, ui::text("access_address"), label_style, 0, 0, i, h, 611);
  s.address_box = gtk_combo_box_text_new_with_entry();
  for (const std::string& url : s.urls) {
    w(url);
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(s.address_box), url.c_str());
  }
  if (!s.urls.empty()) gtk_combo_box_set_active(GTK_COMBO_BOX(s.address_box), 0);
  GtkWidget* address_entry = gtk_bin_get_child(GTK_BIN(s.address_box));
  gtk_editable_set_editable(GTK_EDITABLE(address_entry), FALSE);
  gtk_widget_set_direction(address_entry, GTK_TEXT_DIR_LTR);
  // The combo box is not made by widget(), which is given an id for the other controls, so its id
  // is attached by hand for layout() to find it.
  g_object_set_data(G_OBJECT(s.address_box), "orvik-id", GINT_TO_POINTER(601 + 0x10000));
  gtk_fixed_put(GTK_FIXED(s.content), s.address_box, 0, 0);
  gtk_widget_show_all(s.address_box);
  set_accessible_name(s.address_box, ui::text("access_address"));
  set_accessible_name(address_entry, ui::text("access_address"));
  GtkWidget* copy_address = widget(s.content, BUTTON, ui::text("copy_address"), style::tabstop, 0, 0, i, h, 604);
  bind_action(copy_address, ui::Icon::copy, ButtonStyle::borderless, true);
  if (s.urls.empty()) gtk_widget_set_sensitive(copy_address, FALSE);
  widget(s.content, STATIC, ui::text("password"), label_style, 0, 0, i, h, 612);
  s.password_box = widget(s.content, EDIT, "", style::tabstop | style::read_only | style::password | style::ltr, 0, 0,
                          i, h, 602);
  {
    GtkEntryBuffer* secret = secret_entry_buffer_new();
    // Must come before the password is set, or the text would first go into the entry's default
    // buffer, which is not wiped. The entry holds its own reference, so the one from creation is
    // dropped next.
    gtk_entry_set_buffer(GTK_ENTRY(s.password_box), secret);
    g_object_unref(secret);
  }
  gtk_entry_set_invisible_char(GTK_ENTRY(s.password_box), kMask);
  gtk_entry_set_input_purpose(GTK_ENTRY(s.password_box), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_text(GTK_ENTRY(s.password_box), s.password.c_str());
  set_accessible_name(s.password_box, ui::text("password"));
  GtkWidget* toggle = widget(s.content, BUTTON, ui::text("show_password"), style::tabstop, 0, 0, i, h, 606);
  bind_action(toggle, ui::Icon::eye, ButtonStyle::borderless, true);
  GtkWidget* copy_password = widget(s.content, BUTTON, ui::text("copy_password"), style::tabstop, 0, 0, i, h, 605);
  bind_action(copy_password, ui::Icon::copy, ButtonStyle::borderless, true);
  widget(s.content, STATIC, ui::text("certificate"), label_style, 0, 0, i, h, 613);
  std::string fingerprint =
      status.isObject() && status["certificate_sha256"].isString() ? status["certificate_sha256"].asString() : "";
  GtkWidget* certificate = widget(s.content, EDIT, fingerprint,
                                  style::tabstop | style::multiline | style::read_only | style::ltr, 0, 0, i, h, 603);
  set_accessible_name(certificate, ui::text("certificate"));
  GtkWidget* copy_fingerprint = widget(s.content, BUTTON, ui::text("copy_value"), style::tabstop, 0, 0, i, h, 615);
  bind_action(copy_fingerprint, ui::Icon::copy, ButtonStyle::borderless, true);
  GtkWidget* open = widget(s.content, BUTTON, ui::text("open_web"), style::tabstop, 0, 0, i, h, 608);
  bind_action(open, ui::Icon::globe, ButtonStyle::normal, false);
  if (s.urls.empty()) gtk_widget_set_sensitive(open, FALSE);
  GtkWidget* reset_button = widget(s.content, BUTTON, ui::text("web_reset"), style::tabstop, 0, 0, i, h, 609);
  bind_action(reset_button, ui::Icon::refresh, ButtonStyle::normal, false);
  widget(s.content, STATIC, ui::text("certificate_hint"), label_style, 0, 0, i, h, 614);
  widget(s.content, STATIC, "", label_style, 0, 0, i, h, 607);
  widget(window, BUTTON, ui::text("close"), style::tabstop, 0, 0, i, h, 2);

  for (int id : {2, 604, 605, 606, 608, 609, 615}) {
    on_click(s.control(id), [](GtkWidget* b, void* p) { static_cast<WebAccessDialog*>(p)->command(control_id(b)); },
             this);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<State*>(p)->done = true;
                     // TRUE stops GTK from destroying the window at once; it lives until the loop
                     // has ended and the password box has been cleared.
                     return TRUE;
                   }),
                   &s);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* win, GdkEventKey* key, gpointer p) -> gboolean {
                     if (key->keyval == GDK_KEY_Escape) {
                       static_cast<WebAccessDialog*>(p)->command(2);
                       return TRUE;
                     }
                     if (key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter) {
                       GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(win));
                       // FALSE lets a focused button handle Enter itself. With the focus
                       // elsewhere, Enter closes the dialog.
                       if (focus != nullptr && GTK_IS_BUTTON(focus)) return FALSE;
                       static_cast<WebAccessDialog*>(p)->command(1);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  // The font comes before the layout, which measures the text in it.
  s.font = native_font(window, 14, 400);
  apply_font(window, s.font);
  s.layout();
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  gtk_widget_set_size_request(window, s.width, s.height);
  relayout_on_font_change(s.control(2), [](void* p) {
    auto* st = static_cast<State*>(p);
    if (st->window != nullptr) st->layout();
  }, &s);
  // Another display resolution: the font and the window's fixed size follow
  // it, then the layout.
  on_dpi_change(window, [](void* p, int old_dpi, int new_dpi) {
    auto* st = static_cast<State*>(p);
    if (st->window == nullptr) return;
    st->dpi = static_cast<unsigned>(new_dpi);
    int w = 0, h = 0;
    if (!refont_for_dpi(st->window, st->font, old_dpi, new_dpi, &w, &h)) return;
    // Stored before layout(), which reads the size from the state and not from the window.
    st->width = w;
    st->height = h;
    st->layout();
    gtk_widget_set_size_request(st->window, w, h);
    resize_window(st->window, w, h);
  }, &s);
  int x = area.x + (area.width - s.width) / 2, y = area.y + (area.height - s.height) / 2;
  if (owner != nullptr) {
    GtkWidget* top = gtk_widget_get_toplevel(owner);
    if (GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)) {
      int ox = 0, oy = 0, ow = 0, oh = 0;
      gtk_window_get_position(GTK_WINDOW(top), &ox, &oy);
      gtk_window_get_size(GTK_WINDOW(top), &ow, &oh);
      x = ox + (ow - s.width) / 2;
      y = oy + (oh - s.height) / 2;
    }
  }
  // Keeps the window inside the work area. In an area from 0 to 1920, a dialog 710 wide over an
  // owner at 1500, 400 wide, is centred at 1345 and moved back to 1210. The inner max keeps the
  // upper bound from falling below the lower one, which std::clamp requires, when the dialog is
  // larger than the area.
  x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - s.width));
  y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - s.height));
  gtk_window_move(GTK_WINDOW(window), x, y);
  {
    ModalFrame frame(window, owner);
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(copy_password);
    run_modal_loop(s.done);
    // The window may already be gone if it was destroyed during the loop; its handler has then set
    // the pointer to null.
    if (s.window != nullptr) {
      // The entry's buffer wipes the password as it goes.
      gtk_entry_set_text(GTK_ENTRY(s.password_box), "");
      gtk_widget_destroy(s.window);
      s.window = nullptr;
    }
  }
  wipe(s.password);
}

WebPasswordReset web_password_reset(const std::string& root) {
  // Nothing runs until the returned function is called. It holds its own copy of the root, so the
  // caller's string need not outlive it.
  return [root]() {
    Json::Value data = call(root, {"web", "password", "reset"});
    if (!data.isObject() || !data["password"].isString()) {
      throw Error("INVALID_ARGUMENT", "The web server answered without a password");
    }
    return data["password"].asString();
  };
}

void check_node_parameters(const Json::Value& parameters, const std::set<std::string>& expected) {
  if (!parameters.isObject()) throw Error("INVALID_ARGUMENT", "Expected explicit node management parameters");
  std::set<std::string> names;
  for (const std::string& name : parameters.getMemberNames()) names.insert(name);
  // The names must match exactly: with "a" and "b" expected, both a missing "b" and an extra "c"
  // are refused. The values are not looked at here.
  if (names != expected) {
    throw Error("INVALID_ARGUMENT", "Node management parameters differ from the selected typed operation");
  }
}

}  // namespace orvik
