// The remote viewer canvas's input: key names, the frame rectangle and the
// events keys, buttons, the pointer and the wheel become.
#include "frontend/ui/viewer/node_window_input.h"

#include <gtest/gtest.h>

#include "frontend/node/input.h"
#include "frontend/platform/error.h"

#include <set>
#include <string>

namespace orvik {
namespace {

TEST(NodeCanvasKeys, NamesOfKeys) {
  struct Case {
    unsigned evdev, keyval;
    const char* name;
  };
  const Case cases[] = {
      {1, 0, "esc"},          {2, 0, "1"},           {11, 0, "0"},          {14, 0, "backspace"},
      {28, 0, "ret"},         {96, 0, "kp_enter"},   {29, 0, "ctrl"},       {97, 0, "ctrl_r"},
      {30, 0, "a"},           {41, 0, "grave_accent"}, {54, 0, "shift_r"},  {57, 0, "spc"},
      {83, 0, "kp_decimal"},  {86, 0, "less"},       {87, 0, "f11"},        {98, 0, "kp_divide"},
      {100, 0, "alt_r"},      {102, 0, "home"},      {103, 0, "up"},        {104, 0, "pgup"},
      {105, 0, "left"},       {106, 0, "right"},     {107, 0, "end"},       {108, 0, "down"},
      {109, 0, "pgdn"},       {110, 0, "insert"},    {111, 0, "delete"},    {125, 0, "meta_l"},
      {126, 0, "meta_r"},     {127, 0, "menu"},
      // Pause and Print by their key symbols, wherever the keyboard has them.
      {119, kKeyvalPause, "pause"}, {99, kKeyvalPrint, "print"}, {0, kKeyvalPrint, "print"},
      // No name: codes between the table's ranges, beyond it, and 0.
      {84, 0, ""},            {85, 0, ""},           {89, 0, ""},           {99, 0, ""},
      {101, 0, ""},           {119, 0, ""},          {128, 0, ""},          {0, 0, ""},
      {0x7fffffff, 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(node_key_name(c.evdev, c.keyval), c.name) << c.evdev;
}

TEST(NodeCanvasKeys, TheTableHoldsOneHundredAndThreeDistinctNames) {
  std::set<std::string> names;
  int named = 0;
  for (unsigned code = 0; code < 256; ++code) {
    const std::string n = node_key_name(code, 0);
    if (n.empty()) continue;
    ++named;
    names.insert(n);
  }
  EXPECT_EQ(named, 103);
  EXPECT_EQ(names.size(), 103u);
  EXPECT_EQ(names.count("pause") + names.count("print"), 0u);
  // Every name is one the node takes.
  names.insert("pause");
  names.insert("print");
  for (const std::string& n : names) {
    Json::Value a(Json::objectValue);
    a["key"] = n;
    EXPECT_NO_THROW(validate_node_input_arguments("key-down", a)) << n;
  }
}

TEST(NodeCanvasKeys, KeysWhileControlling) {
  NodeCanvasInput in;
  // A held key: one press, its auto-repeats nothing, one release.
  NodeCanvasStep s = in.key(true, 30, 'a', true);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].action, "key-down");
  EXPECT_EQ(s.events[0].arguments["key"], "a");
  EXPECT_TRUE(s.handled);
  for (int i = 0; i < 3; ++i) {
    s = in.key(true, 30, 'a', true);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.handled);
  }
  s = in.key(false, 30, 'a', true);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].action, "key-up");
  // Pressed again after its release: a new press.
  EXPECT_EQ(in.key(true, 30, 'a', true).events.size(), 1u);
  // A key without a name is swallowed.
  s = in.key(true, 89, 0, true);
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(s.handled);
}

TEST(NodeCanvasKeys, F12ReleasesAndNeverReachesTheGuest) {
  for (bool controlling : {true, false}) {
    NodeCanvasInput in;
    NodeCanvasStep down = in.key(true, 88, kKeyvalF12, controlling);
    EXPECT_TRUE(down.release);
    EXPECT_TRUE(down.handled);
    EXPECT_TRUE(down.events.empty());
    NodeCanvasStep up = in.key(false, 88, kKeyvalF12, controlling);
    EXPECT_FALSE(up.release);
    EXPECT_TRUE(up.handled);
    EXPECT_TRUE(up.events.empty());
  }
}

TEST(NodeCanvasKeys, KeysWhileViewingGoToTheWindow) {
  NodeCanvasInput in;
  NodeCanvasStep s = in.key(true, 15, 0xff09, false);  // Tab: the focus chain's
  EXPECT_FALSE(s.handled);
  EXPECT_TRUE(s.events.empty());
  // A key held since before control came is still a repeat.
  EXPECT_TRUE(in.key(true, 15, 0xff09, true).events.empty());
  EXPECT_EQ(in.key(false, 15, 0xff09, true).events.at(0).action, "key-up");
}

TEST(NodeCanvasPointer, FrameRectangle) {
  struct Case {
    int w, h;
    std::uint32_t fw, fh;
    NodeFrameRect r;
  };
  const Case cases[] = {
      {960, 1000, 1920, 1080, {0, 230, 960, 770}},
      {1280, 960, 640, 480, {0, 0, 1280, 960}},
      {512, 384, 1024, 768, {0, 0, 512, 384}},
      {1076, 500, 720, 400, {88, 0, 988, 500}},
      {100, 100, 0, 480, {0, 0, 100, 100}},
      {1, 1, 4096, 8, {0, 0, 1, 1}},  // never below one pixel
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_frame_rect(c.w, c.h, c.fw, c.fh), c.r) << c.w << "x" << c.h << " " << c.fw << "x" << c.fh;
  }
}

TEST(NodeCanvasPointer, AbsoluteMoves) {
  NodeCanvasInput in;
  NodeCanvasView v{true, true, false, 1024, 768, {10, 20, 522, 404}};
  struct Case {
    int x, y;
    bool sent;
    int gx, gy;
  };
  const Case cases[] = {
      {110, 71, true, 200, 102},  // canvas offset (100, 51) of a half-size frame
      {10, 20, true, 0, 0},       // the left and top edges
      {521, 403, true, 1022, 766},
      {522, 100, false, 0, 0},  // one past the last pixel
      {100, 404, false, 0, 0},
      {9, 100, false, 0, 0},
      {-32768, 32767, false, 0, 0}};
  for (const Case& c : cases) {
    NodeCanvasStep s = in.motion(c.x, c.y, v);
    ASSERT_EQ(s.events.size(), c.sent ? 1u : 0u) << c.x << "," << c.y;
    if (!c.sent) continue;
    EXPECT_EQ(s.events[0].action, "move");
    EXPECT_EQ(s.events[0].arguments["mode"], "absolute");
    EXPECT_EQ(s.events[0].arguments["x"].asInt(), c.gx);
    EXPECT_EQ(s.events[0].arguments["y"].asInt(), c.gy);
  }
  // Not controlling, or no frame yet: nothing.
  v.controlling = false;
  EXPECT_TRUE(in.motion(110, 71, v).events.empty());
  v.controlling = true;
  v.frame_width = 0;
  EXPECT_TRUE(in.motion(110, 71, v).events.empty());
}

TEST(NodeCanvasPointer, RelativeMoves) {
  NodeCanvasInput in;
  const NodeCanvasView v{true, false, true, 720, 400, {0, 0, 720, 400}};
  // The first movement after a release only records its place.
  EXPECT_TRUE(in.motion(100, 100, v).events.empty());
  NodeCanvasStep s = in.motion(103, 98, v);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].arguments["mode"], "relative");
  EXPECT_EQ(s.events[0].arguments["x"].asInt(), 3);
  EXPECT_EQ(s.events[0].arguments["y"].asInt(), -2);
  EXPECT_TRUE(in.motion(103, 98, v).events.empty());  // no movement
  // After a capture: measured from the centre.
  in.set_pointer(360, 200);
  s = in.motion(350, 210, v);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].arguments["x"].asInt(), -10);
  EXPECT_EQ(s.events[0].arguments["y"].asInt(), 10);
  in.forget_pointer();
  EXPECT_TRUE(in.motion(0, 0, v).events.empty());
  // Neither mode: nothing.
  const NodeCanvasView none{true, false, false, 720, 400, {0, 0, 720, 400}};
  EXPECT_TRUE(in.motion(5, 5, none).events.empty());
}

TEST(NodeCanvasPointer, Buttons) {
  NodeCanvasInput in;
  // Viewing: a press asks for control and sends nothing; the release
  // nothing at all.
  NodeCanvasStep s = in.button(true, 1, false);
  EXPECT_TRUE(s.take_control);
  EXPECT_TRUE(s.events.empty());
  s = in.button(false, 1, false);
  EXPECT_FALSE(s.take_control);
  EXPECT_TRUE(s.events.empty());
  struct Case {
    unsigned button;
    bool down;
    const char* name;
    const char* state;
  };
  const Case cases[] = {{1, true, "left", "down"}, {1, false, "left", "up"}, {2, true, "middle", "down"},
                        {3, false, "right", "up"}, {8, true, nullptr, nullptr}, {0, true, nullptr, nullptr}};
  for (const Case& c : cases) {
    s = in.button(c.down, c.button, true);
    EXPECT_FALSE(s.take_control);
    ASSERT_EQ(s.events.size(), c.name ? 1u : 0u) << c.button;
    if (!c.name) continue;
    EXPECT_EQ(s.events[0].action, "button");
    EXPECT_EQ(s.events[0].arguments["button"], c.name);
    EXPECT_EQ(s.events[0].arguments["state"], c.state);
  }
}

TEST(NodeCanvasPointer, Wheel) {
  NodeCanvasInput in;
  const std::pair<int, int> cases[] = {{240, 2}, {120, 1}, {-120, -1}, {-119, 0}, {119, 0},
                                       {30000, 100}, {-30000, -100}, {0, 0}};
  for (const auto& [delta, steps] : cases) {
    NodeCanvasStep s = in.wheel(delta, true);
    ASSERT_EQ(s.events.size(), steps != 0 ? 1u : 0u) << delta;
    if (steps != 0) {
      EXPECT_EQ(s.events[0].arguments["steps"].asInt(), steps);
    }
  }
  EXPECT_TRUE(in.wheel(240, false).events.empty());
}

}  // namespace
}  // namespace orvik
