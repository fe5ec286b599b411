// Input requests against the fake engine: the events each one sends, the
// refusals, and the held keys and buttons left behind.
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fixture.h"

namespace orvik {
namespace {

using testing::expect_error;
using testing::RuntimeFixture;

// Drives input requests through the runtime's handle() and compares what the fake engine recorded
// with the expected events. start() writes a machine configuration and brings up a Runtime,
// input() adds the common request members and returns the reply's data, and sent() reads the
// engine's record back. sent() covers everything since the start, so its counts are totals and an
// index follows the order of the requests. What stays held is read straight from the Runtime's
// held_keys and held_buttons.
class InputTest : public RuntimeFixture {
 protected:
  // A machine with the tablet (absolute input, 640x480 frame of the fake
  // engine) or the PS/2 mouse.
  std::unique_ptr<Runtime> start(const char* input) {
    const bool tablet = std::string(input) == "usb-tablet";
    // The configuration is joined from text pieces, and the last one carries the closing braces:
    // "ps2" gives {"input": "ps2", "pci_layout": {"display": 1}}, while the tablet also gets a
    // "usb" entry.
    write_vm("vm1", 2,
             decode(std::string(R"({"input": ")") + input + R"(", "pci_layout": )" +
                    (tablet ? R"({"display": 1, "usb": 2}})" : R"({"display": 1}})")));
    return std::make_unique<Runtime>(root, "vm1", "req-start");
  }
  // Takes the operation without its prefix, so "key" becomes "input.key". A refusal leaves
  // handle() as an Error, which is why the tests wrap this call in expect_error.
  Json::Value input(Runtime& rt, const char* op, const char* members) {
    Json::Value request = decode(members);
    request["vm_id"] = "vm1";
    request["root_id"] = root_id;
    request["op"] = std::string("input.") + op;
    request["request_id"] = "r";
    return rt.handle(request)["data"];
  }
  // The events of every input-send-event sent since the start.
  std::vector<Json::Value> sent() {
    // One entry stands for one command, not one event: a key tap adds two entries, the array of
    // presses and the array of releases.
    std::vector<Json::Value> events;
    for (const Json::Value& c : engine_commands()) {
      if (c["execute"] == "input-send-event") events.push_back(c["arguments"]["events"]);
    }
    return events;
  }
};

Json::Value key(const char* name, bool down) { return key_event(name, down); }

// Five requests make seven commands: two for the key combination (0 and 1), one for each move (2
// and 3), one for the wheel (4) and two for the click (5 and 6).
TEST_F(InputTest, TapsSendTheirEvents) {
  auto tablet = start("usb-tablet");
  Json::Value result = input(*tablet, "key", R"({"key": "ctrl+alt+delete"})");
  EXPECT_EQ(result["submitted"], true);
  EXPECT_EQ(result["guest_result_verified"], false);
  EXPECT_EQ(result["runtime_id"], tablet->runtime_id);
  input(*tablet, "move", R"({"mode": "absolute", "x": 639, "y": 240})");
  // 479.0 is a real number in the JSON but has an integral value, so it passes; the refusal table
  // has 1.5 as the counterpart.
  input(*tablet, "move", R"({"mode": "absolute", "x": 0, "y": 479.0})");
  input(*tablet, "wheel", R"({"steps": -2})");
  input(*tablet, "button", R"({"button": "left"})");
  const std::vector<Json::Value> events = sent();
  ASSERT_EQ(events.size(), 7u);
  Json::Value downs(Json::arrayValue), ups(Json::arrayValue);
  for (const char* k : {"ctrl", "alt", "delete"}) downs.append(key(k, true));
  // Keys are released in the reverse order of their presses, so the modifiers stay down until the
  // last key is up.
  for (const char* k : {"delete", "alt", "ctrl"}) ups.append(key(k, false));
  EXPECT_EQ(events[0], downs);
  EXPECT_EQ(events[1], ups);
  // Pixels are scaled so that the last one maps to 32767. For x, 639 * 32767 / 639 = 32767; for y,
  // 240 * 32767 / 479 is about 16417.7, and the fraction is dropped.
  EXPECT_EQ(events[2], decode(R"([{"type": "abs", "data": {"axis": "x", "value": 32767}},
                                  {"type": "abs", "data": {"axis": "y", "value": 16417}}])"));
  EXPECT_EQ(events[3], decode(R"([{"type": "abs", "data": {"axis": "x", "value": 0}},
                                  {"type": "abs", "data": {"axis": "y", "value": 32767}}])"));
  // Two steps down are two press and release pairs in a single command, so index 2 is the press of
  // the second step.
  EXPECT_EQ(events[4].size(), 4u);
  EXPECT_EQ(events[4][2], button_event("wheel-down", true));
  // A button request without a state is a click, and unlike the wheel it sends its press and
  // release as separate commands.
  ASSERT_EQ(events[5].size(), 1u);
  EXPECT_EQ(events[5][0], button_event("left", true));
  EXPECT_EQ(events[6][0], button_event("left", false));
  EXPECT_TRUE(tablet->held_keys.empty());
  EXPECT_TRUE(tablet->held_buttons.empty());
}

// One runtime serves the whole table, so a refusal that left something behind could disturb the
// rows after it.
TEST_F(InputTest, RefusalsSendNothing) {
  auto tablet = start("usb-tablet");
  // The rows also fix the order of the checks: button "side" with state "bad" is reported for its
  // button. A move without a mode counts as relative, which is why the tablet machine answers
  // NOT_SUPPORTED.
  struct Case {
    const char* op;
    const char* members;
    const char* code;
    const char* message;
  } cases[] = {
      {"type", "{}", "INVALID_ARGUMENT", "Unknown input operation"},
      {"key", R"({"key": ""})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key", R"({"key": "ctrl+"})", "INVALID_ARGUMENT", "Invalid or already held key combination"},
      {"key", R"({"key": "+a"})", "INVALID_ARGUMENT", "Invalid or already held key combination"},
      {"key", R"({"key": "a++b"})", "INVALID_ARGUMENT", "Invalid or already held key combination"},
      {"key", R"({"key": "a+b+a"})", "INVALID_ARGUMENT", "Invalid or already held key combination"},
      {"key", R"({"key": "a+b+c+d+e+f+g+h+i"})", "INVALID_ARGUMENT", "Invalid or already held key combination"},
      // Names that are no physical key never reach the engine.
      {"key", R"({"key": "\u0001\u001b[2Jbogus"})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key", R"({"key": "ctrl+bogus"})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key", R"({"key": "Ctrl"})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key", R"({"key": "unmapped"})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key-down", R"({"key": "bogus"})", "INVALID_ARGUMENT", "A physical YAVO qcode key name is required"},
      {"key-down", R"({"key": "a"})", "CONTROL_SESSION_REQUIRED", "Held keys require an explicit control session"},
      {"move", R"({"x": 1, "y": 1})", "NOT_SUPPORTED",
       "Requested mouse mode is unavailable for the configured input device"},
      {"move", R"({"mode": "warp", "x": 1, "y": 1})", "INVALID_ARGUMENT", "Mouse mode must be absolute or relative"},
      {"move", R"({"mode": "absolute", "x": 1.5, "y": 1})", "INVALID_ARGUMENT", "Mouse coordinates must be integers"},
      {"move", R"({"mode": "absolute", "x": 1})", "INVALID_ARGUMENT", "Mouse coordinates must be integers"},
      {"move", R"({"mode": "absolute", "x": 640, "y": 0})", "INVALID_ARGUMENT",
       "Coordinates outside original framebuffer"},
      {"move", R"({"mode": "absolute", "x": 0, "y": -1})", "INVALID_ARGUMENT",
       "Coordinates outside original framebuffer"},
      {"button", R"({"button": "side", "state": "bad"})", "INVALID_ARGUMENT", "Button must be left, middle or right"},
      {"button", R"({"button": "left", "state": "bad"})", "INVALID_ARGUMENT",
       "Button state must be click, down or up"},
      {"button", R"({"button": "left", "state": "down"})", "CONTROL_SESSION_REQUIRED",
       "Held buttons require a control session"},
      {"wheel", R"({"steps": 0})", "INVALID_ARGUMENT", "Wheel steps must be -100..100, excluding zero"},
      {"wheel", R"({"steps": 101})", "INVALID_ARGUMENT", "Wheel steps must be -100..100, excluding zero"},
  };
  for (const Case& c : cases) {
    Error error = expect_error([&] { input(*tablet, c.op, c.members); });
    EXPECT_EQ(error.code, c.code) << c.op << " " << c.members;
    EXPECT_STREQ(error.what(), c.message) << c.op << " " << c.members;
  }
  // Checked once after the loop, so it covers all rows together.
  EXPECT_TRUE(sent().empty());
  // The refusals leave handle() by exception, and that path must not leave the runtime marked
  // busy, or later operations could be turned away.
  EXPECT_FALSE(tablet->operation_busy);
}

// The range is symmetric: -32767 is accepted, while 32768 and -32768 are both one too far.
TEST_F(InputTest, RelativeMovesFitTheMouse) {
  auto mouse = start("ps2");
  input(*mouse, "move", R"({"x": -32767, "y": 5})");
  for (const char* members : {R"({"x": 32768, "y": 0})", R"({"x": 0, "y": -32768})"}) {
    EXPECT_STREQ(expect_error([&] { input(*mouse, "move", members); }).what(), "Relative movement too large");
  }
  EXPECT_EQ(expect_error([&] { input(*mouse, "move", R"({"mode": "absolute", "x": 0, "y": 0})"); }).code,
            "NOT_SUPPORTED");
  // A single command shows that the three refused moves sent nothing and that both axes of a move
  // travel together.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], decode(R"([{"type": "rel", "data": {"axis": "x", "value": -32767}},
                                  {"type": "rel", "data": {"axis": "y", "value": 5}}])"));
}

TEST_F(InputTest, HeldInputInASession) {
  auto rt = start("ps2");
  Json::Value session = rt->handle(decode(R"({"op": "control.open", "vm_id": "vm1", "request_id": "s", "root_id": ")" +
                                          root_id + "\"}"))["data"];
  // Adds the session's id and epoch, without which holding a key or button is refused. The text
  // from encode() is a temporary, but it lives until the input() call has returned.
  auto in_session = [&](const char* op, const char* members) {
    Json::Value m = decode(members);
    m["session_id"] = session["session_id"];
    m["epoch"] = session["epoch"];
    return input(*rt, op, encode(m).c_str());
  };
  in_session("key-down", R"({"key": "shift"})");
  in_session("button", R"({"button": "right", "state": "down"})");
  EXPECT_EQ(rt->held_keys, (std::set<std::string>{"shift"}));
  EXPECT_EQ(rt->held_buttons, (std::set<std::string>{"right"}));
  // Shift is held, so a tap that contains it is refused even though "a" is free; the tap's own
  // release would otherwise end the hold.
  EXPECT_STREQ(expect_error([&] { in_session("key", R"({"key": "shift+a"})"); }).what(),
               "Invalid or already held key combination");
  // The missing state means a click, and a click on a held button is refused for the same reason.
  EXPECT_STREQ(expect_error([&] { in_session("button", R"({"button": "right"})"); }).what(), "Button already held");
  // A tap of a key that is not held still works while shift and the right button are down.
  in_session("key", R"({"key": "a"})");
  in_session("button", R"({"button": "right", "state": "up"})");
  EXPECT_TRUE(rt->held_buttons.empty());

  // A key the engine refuses is not held afterwards.
  behave(R"({"reject": {"input-send-event": "device busy"}})");
  EXPECT_EQ(expect_error([&] { in_session("key-down", R"({"key": "b"})"); }).code, "ENGINE_REJECTED");
  // Only "b" is dropped after the engine's refusal; shift, held before the failed request, must
  // survive it.
  EXPECT_EQ(rt->held_keys, (std::set<std::string>{"shift"}));
  // The rejection has to be lifted first, because the key-up below is sent to the engine as well.
  behave("{}");
  in_session("key-up", R"({"key": "shift"})");
  EXPECT_TRUE(rt->held_keys.empty());
}

}  // namespace
}  // namespace orvik
