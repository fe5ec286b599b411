// Controls of the native windows: creation at fixed pixels, the owner-drawn
// action buttons and accessibility names.
#pragma once

#include <string>

#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/native.h"

namespace orvik {

enum class ButtonStyle : std::uint32_t { normal = 0, primary = 1, borderless = 2, danger = 3 };

// The state of one action button, owned by the button.
struct NativeAction {
  ui::Icon icon = ui::Icon::none;
  ButtonStyle style = ButtonStyle::normal;
  bool icon_only = false;
  bool hover = false;
  bool selected = false;
  bool wrap = false;
  bool on_sidebar = false;
  bool return_down = false;  // Enter is held on the button
  std::string name;
};

// Control classes of orvik::widget.
inline constexpr const char* STATIC = "STATIC";          // a label, plain text
inline constexpr const char* EDIT = "EDIT";              // a one-line entry or, with multiline, a text view
inline constexpr const char* COMBOBOX = "COMBOBOX";      // a drop-down list of texts
inline constexpr const char* BUTTON = "BUTTON";          // an action button
inline constexpr const char* LISTVIEW = "SysListView32"; // a report list (tree view in a scrolled window)

// Style flags of orvik::widget.
namespace style {
inline constexpr unsigned tabstop = 1u << 0;
inline constexpr unsigned multiline = 1u << 1;   // EDIT: several lines
inline constexpr unsigned read_only = 1u << 2;   // EDIT: not editable
inline constexpr unsigned right = 1u << 3;       // STATIC: right-aligned text
inline constexpr unsigned password = 1u << 4;    // EDIT: masked
inline constexpr unsigned ltr = 1u << 5;         // always left to right
}  // namespace style

// The fixed container of a window whose controls sit at pixel positions.
WindowHandle fixed_of(WindowHandle window);

// Creates a child control in the parent's fixed container at (x, y) with
// the size, keeping `id` as its control id; buttons become actions (id 1:
// check icon, primary; id 2: close icon, normal; others plain normal).
WindowHandle widget(WindowHandle parent, const char* window_class, const std::string& text, unsigned style_flags,
                    int x, int y, int width, int height, int id);

// The control id given to orvik::widget, -1 for other windows.
int control_id(WindowHandle control);
// The control with that id inside the window (searched through containers).
WindowHandle find_control(WindowHandle window, int id);

// Moves a control to (x, y) with the size inside its fixed container.
void move_control(WindowHandle control, int x, int y, int width, int height);

// Sets a control's text (label, entry, text view, button, window caption).
// The text must be valid UTF-8 (orvik::w throws otherwise).
void set_text(WindowHandle control, const std::string& text);

// Makes the button an action (first call) and sets its look; null is ignored.
void bind_action(WindowHandle button, ui::Icon icon, ButtonStyle style, bool icon_only);

// The button's action state, null when it is not an action.
NativeAction* action_of(WindowHandle button);

// Runs fn(button, data) when the button is clicked, from the main loop
// rather than from inside the event (or accessibility request) that clicked
// it, so that a modal dialog the command opens never nests inside that
// dispatch. Skipped when the button's window is gone by then.
void on_click(WindowHandle button, void (*fn)(WindowHandle button, void* data), void* data);

// The size the button wants: height max(text height + px(16), px(36));
// icon-only buttons are square; others text width + px(52) with an icon,
// + px(24) without, at least the height.
TextSize action_size(WindowHandle button);

// Draws an action button (the cairo context of its draw signal); false for
// a window that is not a button.
bool draw_native_button(WindowHandle button, _cairo* context);

// Re-reads the button's text into its name, tooltip and accessibility name.
void sync_action_name(WindowHandle button, NativeAction& action);

// The name screen readers announce for the window; a change is announced.
void set_accessible_name(WindowHandle window, const std::string& utf8);

// Draws the manager's search box decoration: the magnifier and, while the
// box is empty, the placeholder. Installed on an entry by install_search_box.
bool native_search_proc(WindowHandle entry, _cairo* context);
void install_search_box(WindowHandle entry);

}  // namespace orvik
