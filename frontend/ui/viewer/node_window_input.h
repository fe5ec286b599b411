// The input half of the remote viewer's canvas, free of the toolkit: key
// names of the keyboard's evdev codes, the frame rectangle, and the events
// a key, button, pointer or wheel event of the canvas turns into.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orvik {

// Key symbols the canvas names by symbol rather than by position.
inline constexpr unsigned kKeyvalPause = 0xff13, kKeyvalPrint = 0xff61, kKeyvalF12 = 0xffc9;

// The remote key name of a key: "pause" and "print" by key symbol, else
// the evdev code (X11 hardware keycode - 8) through the key table; empty
// for a key without a name.
std::string node_key_name(unsigned evdev, unsigned keyval);

// Where a frame of frame_width x frame_height sits in a canvas of
// width x height: scaled to fit (enlarged or reduced), centred; the whole
// canvas without a frame.
struct NodeFrameRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const NodeFrameRect&) const = default;
};
NodeFrameRect node_frame_rect(int width, int height, std::uint32_t frame_width, std::uint32_t frame_height);

// One input event for the session: an action and its arguments.
struct NodeCanvasEvent {
  std::string action;
  Json::Value arguments;
};

// What one canvas event asks of the window.
struct NodeCanvasStep {
  std::vector<NodeCanvasEvent> events;  // to send, in order
  bool take_control = false;            // a click while viewing
  bool release = false;                 // F12: give control and the pointer back
  bool handled = false;                 // the toolkit's own handling is skipped
};

// The view the canvas input reads: control, the guest's pointer modes and
// the frame's size and place.
struct NodeCanvasView {
  bool controlling = false;
  bool absolute = false;
  bool relative = false;
  std::uint32_t frame_width = 0, frame_height = 0;  // 0: no frame yet
  NodeFrameRect rect;
};

// The canvas's input state: the keys held down (a press of a held key is
// an auto-repeat) and the last pointer position of relative movement.
class NodeCanvasInput {
 public:
  NodeCanvasStep key(bool down, unsigned evdev, unsigned keyval, bool controlling);
  // Buttons 1 left, 2 middle, 3 right; others are not sent.
  NodeCanvasStep button(bool down, unsigned button, bool controlling);
  NodeCanvasStep motion(int x, int y, const NodeCanvasView& view);
  // A wheel delta in 120ths of a notch, positive away from the user.
  NodeCanvasStep wheel(int delta, bool controlling);

  // Relative movement is measured from here next.
  void set_pointer(int x, int y);
  // The next movement only records its position.
  void forget_pointer() { has_last_pointer_ = false; }
  bool has_last_pointer() const { return has_last_pointer_; }

 private:
  std::set<unsigned> held_;
  bool has_last_pointer_ = false;
  int last_x_ = 0, last_y_ = 0;
};

}  // namespace orvik
