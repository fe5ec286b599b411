// Keyboard and pointer input from the machine endpoint: each request becomes
// one or two input-send-event commands, and every key or button left down is
// remembered so that the end of a session or the lease upkeep lets go of it.
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/ymp.h"

namespace orvik {

namespace input_tracking {

// Marks KEYS and BUTTONS held and sends their events; an engine that refused
// them pressed nothing, so the marks go again. Any other failure leaves the
// marks: the keys may be down in the guest, and a later release lets go.
template <typename Send>
void press(std::set<std::string>& held_keys, std::set<std::string>& held_buttons, const std::vector<std::string>& keys,
           const std::vector<std::string>& buttons, Send send) {
  // Copies are restored on refusal, instead of erasing the new names, because a name may have been
  // held already: with "a" held, a refused second press of "a" must leave it held.
  const std::set<std::string> keys_before = held_keys;
  const std::set<std::string> buttons_before = held_buttons;
  // Marked before sending, so that a failure midway cannot leave a key down in the guest that
  // release() does not know about.
  held_keys.insert(keys.begin(), keys.end());
  held_buttons.insert(buttons.begin(), buttons.end());
  try {
    send();
  } catch (const Error& error) {
    if (error.code == "ENGINE_REJECTED") {
      held_keys = keys_before;
      held_buttons = buttons_before;
    }
    throw;
  }
}

}  // namespace input_tracking

namespace {

constexpr int kTapMs = 50;

// Sleeps the whole time, resuming after interruptions.
void pause_ms(int ms) {
  // 1500 ms splits into 1 s and 500000000 ns, as tv_nsec must stay below one second. nanosleep
  // writes the unslept time back into `left`, so the loop continues with the remainder.
  timespec left{ms / 1000, long(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

Json::Value motion_event(const char* type, const char* axis, int64_t value) {
  Json::Value data(Json::objectValue);
  data["axis"] = axis;
  data["value"] = Json::Int64(value);
  Json::Value event(Json::objectValue);
  event["type"] = type;
  event["data"] = data;
  return event;
}

// A member of the wrong type counts as missing: a numeric "mode" gives the fallback, not an error.
std::string string_member(const Json::Value& request, const char* name, const char* fallback) {
  const Json::Value& value = request[name];
  return value.isString() ? value.asString() : std::string(fallback);
}

[[noreturn]] void not_a_key() { throw Error("INVALID_ARGUMENT", "A physical YAVO qcode key name is required"); }

// The engine's key names of physical keys, matched exactly. A name outside
// them is refused here, so that the engine never sees (nor echoes back)
// arbitrary bytes as a key.
bool physical_key(const std::string& name) {
  // Built once, on the first call, and only read after that.
  static const std::set<std::string> names = {
    "shift", "shift_r", "alt", "alt_r", "ctrl", "ctrl_r", "menu", "esc", "1", "2", "3", "4", "5", "6", "7",
    "8", "9", "0", "minus", "equal", "backspace", "tab", "q", "w", "e", "r", "t", "y", "u", "i", "o", "p",
    "bracket_left", "bracket_right", "ret", "a", "s", "d", "f", "g", "h", "j", "k", "l", "semicolon",
    "apostrophe", "grave_accent", "backslash", "z", "x", "c", "v", "b", "n", "m", "comma", "dot", "slash",
    "asterisk", "spc", "caps_lock", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "num_lock",
    "scroll_lock", "kp_divide", "kp_multiply", "kp_subtract", "kp_add", "kp_enter", "kp_decimal", "sysrq",
    "kp_0", "kp_1", "kp_2", "kp_3", "kp_4", "kp_5", "kp_6", "kp_7", "kp_8", "kp_9", "less", "f11", "f12",
    "print", "home", "pgup", "pgdn", "end", "left", "up", "down", "right", "insert", "delete", "stop", "again",
    "props", "undo", "front", "copy", "open", "paste", "find", "cut", "lf", "help", "meta_l", "meta_r",
    "compose", "pause", "ro", "hiragana", "henkan", "yen", "muhenkan", "katakanahiragana", "kp_comma",
    "kp_equals", "power", "sleep", "wake", "audionext", "audioprev", "audiostop", "audioplay", "audiomute",
    "volumeup", "volumedown", "mediaselect", "mail", "calculator", "computer", "ac_home", "ac_back",
    "ac_forward", "ac_refresh", "ac_bookmarks", "lang1", "lang2", "f13", "f14", "f15", "f16", "f17", "f18",
    "f19", "f20", "f21", "f22", "f23", "f24",
  };
  return names.count(name) != 0;
}

// The request's `key` when its length may name a key (a combination is
// checked part by part by the caller).
std::string key_text(const Json::Value& request) {
  const std::string key = string_member(request, "key", "");
  if (key.empty() || key.size() > 64) not_a_key();
  return key;
}

std::string key_name(const Json::Value& request) {
  const std::string key = key_text(request);
  if (!physical_key(key)) not_a_key();
  return key;
}

// A whole JSON number in the signed 32-bit range (5.0 counts).
bool coordinate(const Json::Value& value, int32_t* out) {
  if (!value.isNumeric() || value.isBool()) return false;
  const double d = value.asDouble();
  // The range is tested before the cast because converting an out-of-range double to int32_t is
  // undefined. Every 32-bit integer is exact in a double, so nothing is lost; 5.5 fails the floor
  // test.
  if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
  *out = int32_t(d);
  return true;
}

}  // namespace

// Checks its arguments before sending, so a refused request presses nothing. handle() keeps the
// machine busy for the whole call, including the pause inside a tap, so no other dispatched
// operation falls between press and release.
Json::Value Runtime::input(const Json::Value& request, const std::string& action) {
  auto send = [this](const Json::Value& events) {
    Json::Value arguments(Json::objectValue);
    arguments["events"] = events;
    engine->command("input-send-event", arguments, kEngineCommandMs);
  };
  auto one = [](const Json::Value& event) {
    Json::Value events(Json::arrayValue);
    events.append(event);
    return events;
  };

  if (action == "key-down" || action == "key-up") {
    const std::string key = key_name(request);
    // A held key needs a session because the session's end or expiry is what lets go of it if the
    // client disappears.
    if (control_session.isNull())
      throw Error("CONTROL_SESSION_REQUIRED", "Held keys require an explicit control session");
    const Json::Value events = one(key_event(key, action == "key-down"));
    if (action == "key-down") {
      input_tracking::press(held_keys, held_buttons, {key}, {}, [&] { send(events); });
    } else {
      send(events);
      // Forgotten only after the engine took the key-up; if send() throws, the key stays marked
      // and a later release() lets go of it.
      held_keys.erase(key);
    }
  } else if (action == "key") {
    const std::string key = key_text(request);
    std::vector<std::string> parts;
    bool valid = true;
    size_t begin = 0;
    // Splits at each plus sign: "ctrl+alt+delete" gives three parts. A leading, doubled or
    // trailing plus gives an empty part and is refused; for a trailing one, `begin` equals the
    // length, which substr() allows.
    for (;;) {
      const size_t plus = key.find('+', begin);
      const std::string part = key.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin);
      // A key already held is refused, because the tap's closing key-up would let go of a key its
      // session still wants down.
      if (part.empty() || held_keys.count(part) != 0) valid = false;
      for (const std::string& earlier : parts) {
        if (earlier == part) valid = false;
      }
      parts.push_back(part);
      if (plus == std::string::npos) break;
      begin = plus + 1;
    }
    if (!valid || parts.size() > 8) throw Error("INVALID_ARGUMENT", "Invalid or already held key combination");
    // All parts are checked before any event is built, so one unknown name stops the whole
    // combination.
    for (const std::string& part : parts) {
      if (!physical_key(part)) not_a_key();
    }
    Json::Value downs(Json::arrayValue);
    for (const std::string& part : parts) downs.append(key_event(part, true));
    input_tracking::press(held_keys, held_buttons, parts, {}, [&] { send(downs); });
    pause_ms(kTapMs);
    Json::Value ups(Json::arrayValue);
    // Released in reverse order: "ctrl+alt+delete" goes down as ctrl, alt, delete and comes up as
    // delete, alt, ctrl, so the modifiers outlast the key they modify.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) ups.append(key_event(*part, false));
    send(ups);
    // If sending the key-ups threw, this is not reached; the marks stay, and without a session the
    // next lease_upkeep() releases them.
    for (const std::string& part : parts) held_keys.erase(part);
  } else if (action == "move") {
    const std::string mode = string_member(request, "mode", "relative");
    if (mode != "absolute" && mode != "relative")
      throw Error("INVALID_ARGUMENT", "Mouse mode must be absolute or relative");
    const bool tablet = config["input"] == Json::Value("usb-tablet");
    // Refuses both mismatches: absolute movement without the tablet, and relative movement with
    // it.
    if ((mode == "absolute") != tablet)
      throw Error("NOT_SUPPORTED", "Requested mouse mode is unavailable for the configured input device");
    int32_t x = 0, y = 0;
    if (!coordinate(request["x"], &x) || !coordinate(request["y"], &y))
      throw Error("INVALID_ARGUMENT", "Mouse coordinates must be integers");
    Json::Value events(Json::arrayValue);
    if (mode == "absolute") {
      // The bounds and the scale come from a frame captured for this request, so they follow the
      // current screen size.
      const Frame frame = capture(false);
      if (x < 0 || y < 0 || int64_t(x) >= int64_t(frame.width) || int64_t(y) >= int64_t(frame.height))
        throw Error("INVALID_ARGUMENT", "Coordinates outside original framebuffer");
      // Dividing by size - 1 maps the last pixel to the end of the axis: at width 1920, x = 1919
      // gives 32767 and x = 960 gives 16392. A one-pixel side uses 1 to avoid dividing by zero.
      // The product needs 64 bits, since a large coordinate times 32767 overflows 32.
      const int64_t wdiv = frame.width > 1 ? int64_t(frame.width) - 1 : 1;
      const int64_t hdiv = frame.height > 1 ? int64_t(frame.height) - 1 : 1;
      events.append(motion_event("abs", "x", int64_t(x) * 32767 / wdiv));
      events.append(motion_event("abs", "y", int64_t(y) * 32767 / hdiv));
    } else {
      // llabs widens first, so -2147483648 is measured correctly, which a 32-bit absolute value
      // could not do.
      if (std::llabs(x) > 32767 || std::llabs(y) > 32767)
        throw Error("INVALID_ARGUMENT", "Relative movement too large");
      events.append(motion_event("rel", "x", x));
      events.append(motion_event("rel", "y", y));
    }
    send(events);
  } else if (action == "button") {
    const std::string button = string_member(request, "button", "");
    const std::string state = string_member(request, "state", "click");
    if (button != "left" && button != "middle" && button != "right")
      throw Error("INVALID_ARGUMENT", "Button must be left, middle or right");
    if (state != "click" && state != "down" && state != "up")
      throw Error("INVALID_ARGUMENT", "Button state must be click, down or up");
    // A click presses and releases within one request, so it needs no session of its own; a lone
    // down or up does.
    if (state != "click" && control_session.isNull())
      throw Error("CONTROL_SESSION_REQUIRED", "Held buttons require a control session");
    // The click's closing release would end a hold that an earlier "down" started.
    if (state == "click" && held_buttons.count(button) != 0) throw Error("INVALID_ARGUMENT", "Button already held");
    // Both "click" and "down" begin with a press, so only "up" gives false here.
    const Json::Value events = one(button_event(button, state != "up"));
    if (state == "up") {
      send(events);
      held_buttons.erase(button);
    } else {
      input_tracking::press(held_keys, held_buttons, {}, {button}, [&] { send(events); });
      if (state == "click") {
        pause_ms(kTapMs);
        send(one(button_event(button, false)));
        // Reached only once the release was sent; after a failure the button stays marked for a
        // later release().
        held_buttons.erase(button);
      }
    }
  } else if (action == "wheel") {
    const Json::Value& value = request["steps"];
    // A missing or fractional value becomes 0, which the range check below refuses.
    const int64_t steps = value.isIntegral() ? value.asInt64() : 0;
    if (steps < -100 || steps > 100 || steps == 0)
      throw Error("INVALID_ARGUMENT", "Wheel steps must be -100..100, excluding zero");
    const std::string name = steps > 0 ? "wheel-up" : "wheel-down";
    Json::Value events(Json::arrayValue);
    // Each step is a press and a release of the wheel button: -3 gives three "wheel-down" pairs,
    // six events in one command. As each press is paired with its release in that command, the
    // wheel is not tracked in held_buttons.
    for (int64_t i = 0; i < std::llabs(steps); ++i) {
      events.append(button_event(name, true));
      events.append(button_event(name, false));
    }
    send(events);
  } else {
    throw Error("INVALID_ARGUMENT", "Unknown input operation");
  }

  Json::Value result(Json::objectValue);
  result["submitted"] = true;
  // The engine took the events, but nothing here observes what the guest did with them.
  result["guest_result_verified"] = false;
  result["runtime_id"] = runtime_id;
  result["epoch"] = Json::UInt64(control_epoch);
  return result;
}

}  // namespace orvik
