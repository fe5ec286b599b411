// The remote viewer canvas's keys, pointer and wheel as remote input
// events; the toolkit's event handlers only feed this.
#include "frontend/ui/viewer/node_window_input.h"

#include <algorithm>
#include <array>
#include <map>

namespace orvik {
namespace {

// Evdev codes 1 to 83 and 86 to 88 are the keyboard's set-1 scan codes;
// the keys of the extended set have codes of their own.
const std::map<unsigned, std::string>& key_names() {
  static const std::map<unsigned, std::string> names = [] {
    static const std::array<const char*, 83> base = {
        "esc",         "1",          "2",          "3",         "4",         "5",          "6",
        "7",           "8",          "9",          "0",         "minus",     "equal",      "backspace",
        "tab",         "q",          "w",          "e",         "r",         "t",          "y",
        "u",           "i",          "o",          "p",         "bracket_left", "bracket_right", "ret",
        "ctrl",        "a",          "s",          "d",         "f",         "g",          "h",
        "j",           "k",          "l",          "semicolon", "apostrophe", "grave_accent", "shift",
        "backslash",   "z",          "x",          "c",         "v",         "b",          "n",
        "m",           "comma",      "dot",        "slash",     "shift_r",   "asterisk",   "alt",
        "spc",         "caps_lock",  "f1",         "f2",        "f3",        "f4",         "f5",
        "f6",          "f7",         "f8",         "f9",        "f10",       "num_lock",   "scroll_lock",
        "kp_7",        "kp_8",       "kp_9",       "kp_subtract", "kp_4",    "kp_5",       "kp_6",
        "kp_add",      "kp_1",       "kp_2",       "kp_3",      "kp_0",      "kp_decimal"};
    std::map<unsigned, std::string> m;
    for (unsigned i = 0; i < base.size(); ++i) m.emplace(i + 1, base[i]);
    const std::pair<unsigned, const char*> more[] = {
        {86, "less"},       {87, "f11"},     {88, "f12"},    {96, "kp_enter"}, {97, "ctrl_r"},  {98, "kp_divide"},
        {100, "alt_r"},     {102, "home"},   {103, "up"},    {104, "pgup"},    {105, "left"},   {106, "right"},
        {107, "end"},       {108, "down"},   {109, "pgdn"},  {110, "insert"},  {111, "delete"}, {125, "meta_l"},
        {126, "meta_r"},    {127, "menu"}};
    for (const auto& [code, name] : more) m.emplace(code, name);
    return m;
  }();
  return names;
}

NodeCanvasStep send(const char* action, Json::Value arguments) {
  NodeCanvasStep step;
  step.handled = true;
  step.events.push_back({action, std::move(arguments)});
  return step;
}

Json::Value pair(const char* a, Json::Value x, const char* b, Json::Value y) {
  Json::Value v(Json::objectValue);
  v[a] = std::move(x);
  v[b] = std::move(y);
  return v;
}

}  // namespace

std::string node_key_name(unsigned evdev, unsigned keyval) {
  if (keyval == kKeyvalPause) return "pause";
  if (keyval == kKeyvalPrint) return "print";
  const auto& names = key_names();
  const auto it = names.find(evdev);
  return it == names.end() ? std::string() : it->second;
}

NodeFrameRect node_frame_rect(int width, int height, std::uint32_t frame_width, std::uint32_t frame_height) {
  if (frame_width == 0 || frame_height == 0) return {0, 0, width, height};
  const double s = std::min(double(height) / frame_height, double(width) / frame_width);
  const int w = std::max(1, int(frame_width * s));
  const int h = std::max(1, int(frame_height * s));
  const int left = (width - w) / 2, top = (height - h) / 2;
  return {left, top, left + w, top + h};
}

NodeCanvasStep NodeCanvasInput::key(bool down, unsigned evdev, unsigned keyval, bool controlling) {
  // Whether the key was already down, whatever the control state: a key
  // held since before control was taken repeats too.
  const bool repeat = down ? !held_.insert(evdev).second : false;
  if (!down) held_.erase(evdev);
  NodeCanvasStep step;
  if (keyval == kKeyvalF12) {
    step.handled = true;
    step.release = down;
    return step;
  }
  if (!controlling) return step;
  step.handled = true;
  const std::string name = node_key_name(evdev, keyval);
  if (name.empty() || repeat) return step;
  Json::Value arguments(Json::objectValue);
  arguments["key"] = name;
  return send(down ? "key-down" : "key-up", std::move(arguments));
}

NodeCanvasStep NodeCanvasInput::button(bool down, unsigned button, bool controlling) {
  NodeCanvasStep step;
  if (!controlling) {
    step.take_control = down;
    step.handled = true;
    return step;
  }
  static const char* const names[] = {"left", "middle", "right"};
  if (button < 1 || button > 3) return step;
  return send("button", pair("button", names[button - 1], "state", down ? "down" : "up"));
}

NodeCanvasStep NodeCanvasInput::motion(int x, int y, const NodeCanvasView& view) {
  NodeCanvasStep step;
  if (!view.controlling || view.frame_width == 0 || view.frame_height == 0) return step;
  const NodeFrameRect& r = view.rect;
  if (view.absolute) {
    if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) return step;
    const std::int64_t gx = (std::int64_t(x) - r.left) * view.frame_width / (std::int64_t(r.right) - r.left);
    const std::int64_t gy = (std::int64_t(y) - r.top) * view.frame_height / (std::int64_t(r.bottom) - r.top);
    Json::Value a = pair("x", Json::Int64(gx), "y", Json::Int64(gy));
    a["mode"] = "absolute";
    return send("move", std::move(a));
  }
  if (!view.relative) return step;
  const bool moved = has_last_pointer_ && (x != last_x_ || y != last_y_);
  const std::int64_t dx = std::int64_t(x) - last_x_, dy = std::int64_t(y) - last_y_;
  set_pointer(x, y);
  if (!moved) return step;
  Json::Value a = pair("x", Json::Int64(dx), "y", Json::Int64(dy));
  a["mode"] = "relative";
  return send("move", std::move(a));
}

NodeCanvasStep NodeCanvasInput::wheel(int delta, bool controlling) {
  NodeCanvasStep step;
  if (!controlling) return step;
  const int steps = std::clamp(delta / 120, -100, 100);
  if (steps == 0) return step;
  Json::Value a(Json::objectValue);
  a["steps"] = steps;
  return send("wheel", std::move(a));
}

void NodeCanvasInput::set_pointer(int x, int y) {
  last_x_ = x;
  last_y_ = y;
  has_last_pointer_ = true;
}

}  // namespace orvik
