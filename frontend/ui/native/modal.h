// Modal runs of native windows: nested main loops and the process-wide quit.
#pragma once

#include <functional>

#include "frontend/ui/native/native.h"

namespace orvik {

// Asks every running window loop to end: the modal loops end (so do the
// loops of their callers, which see the same request) and the application's
// own loop checks quit_posted. Safe from any thread.
void post_quit(int code);
bool quit_posted();
int quit_code();

// Runs the GUI thread's main context until `done` is set or a quit is
// posted. Handlers that set `done` need nothing else: every dispatch is
// followed by a check.
void run_modal_loop(const bool& done);

// Runs `work` on a worker thread while the GUI thread's main context keeps
// dispatching (drawing, timers, accessibility); the owner's top-level window
// takes no input meanwhile. Returns when `work` has returned, rethrowing
// what it threw on the GUI thread.
void run_off_window(WindowHandle owner, const std::function<void()>& work);

// The modal frame around a dialog: the window becomes modal over its owner
// (transient, input to the owner blocked) and the owner is raised again when
// the frame ends.
class ModalFrame {
 public:
  ModalFrame(WindowHandle window, WindowHandle owner);
  ~ModalFrame();
  ModalFrame(const ModalFrame&) = delete;
  ModalFrame& operator=(const ModalFrame&) = delete;

 private:
  WindowHandle window_;
  WindowHandle owner_;
};

// A new top-level window of the toolkit: WM_CLASS `window_class`, the
// caption, the application icon, the surface colours, right to left when
// the interface is, and a fixed container for its controls.
WindowHandle native_window(const char* window_class, const std::string& title, WindowHandle owner);

// Lays a dialog out again whenever its window's size changes, once the main
// loop is idle: `width` and `height` hold the size last laid out and are
// updated; `layout` is then called with `state`. The state must outlive the
// window's loop (the dialogs' states live on the stack of their modal run,
// and `layout` does nothing once their window is gone).
void relayout_on_resize(WindowHandle window, int* width, int* height, void (*layout)(void* state), void* state);

// Lays a window out again, once the main loop is idle, whenever the text of
// `control` (a button whose size the layout measures) measures otherwise
// after a style update: a new font reaches a control's text measurements
// only once the toolkit has updated its style, after the layout that gave
// the font. Nothing runs once the control is gone.
void relayout_on_font_change(WindowHandle control, void (*layout)(void* state), void* state);

// Calls `changed` with the DPI the window was last set up for and the new
// one whenever the display's font resolution (native_dpi) changes while the
// window exists, once the main loop is idle. The toolkit's own scale factor
// needs nothing: sizes and fonts are in its logical pixels.
void on_dpi_change(WindowHandle window, void (*changed)(void* state, int old_dpi, int new_dpi), void* state);

// The size a top-level window would have had at the new DPI: its size
// times new / old, at most its work area. False (nothing to change) when it
// is maximised or full screen.
bool scaled_window_size(WindowHandle window, int old_dpi, int new_dpi, int* width, int* height);

// The first steps of following a new DPI: a new interface font for every
// control of the window (into `font`), and in width and height the size the
// window is to take: scaled_window_size's, or its current size when that is
// false, which this returns.
bool refont_for_dpi(WindowHandle window, NativeFont& font, int old_dpi, int new_dpi, int* width, int* height);

// Resizes a top-level window; its size-allocate then lays it out.
void resize_window(WindowHandle window, int width, int height);

// The work area (x, y, width, height) of the monitor under the window, or of
// the primary monitor.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};
WorkArea work_area(WindowHandle window);

}  // namespace orvik
