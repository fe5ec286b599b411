/*
 * Turns form values into the command lines that send keys, pointer moves, button presses and wheel
 * steps to a machine, and drives the dialogs that collect those values. Input goes out under a
 * control session: send_shortcut opens one of its own for a single key and closes it, while
 * Editor::open uses the acquire and release callbacks and can hold control across many forms. In
 * the panel a chosen action id goes to edit, whose submission passes through arguments for
 * checking and then to run. Bad values end in INVALID_ARGUMENT before any command runs.
 */
#include "frontend/ui/forms/input_ui.h"

#include <algorithm>
#include <regex>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/text/text.h"

namespace orvik::input_ui {

using machine_ui::detail::as_text;
using machine_ui::detail::t;

namespace {

[[noreturn]] void invalid(const char* message) { throw Error("INVALID_ARGUMENT", message); }

// A missing key reads as the empty string, which the checks in arguments refuse like any other bad
// value. The static gives the returned reference something that outlives the call; a found value
// is only borrowed from the map.
const std::string& value(const std::map<std::string, std::string>& values, const char* key) {
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

// The two lists run in parallel: label n names option n, so they must keep the same order and
// length.
network_ui::Field choice_field(const char* key, const char* label_key, std::vector<std::string> options,
                               std::vector<std::string> label_keys, const std::map<std::string, std::string>& values) {
  network_ui::Field f;
  f.key = key;
  f.label = t(label_key);
  f.value = value(values, key);
  f.choices = std::move(options);
  for (const std::string& k : label_keys) f.choice_labels.push_back(t(k));
  return f;
}

network_ui::Field text_field(const char* key, std::string label, const std::map<std::string, std::string>& values) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = value(values, key);
  return f;
}

}  // namespace

std::vector<std::string> arguments(const std::string& vm, const std::string& operation,
                                   const std::map<std::string, std::string>& values) {
  if (operation == "key") {
    const std::string& action = value(values, "action");
    if (action != "key" && action != "key-down" && action != "key-up") invalid("Unknown key action");
    const std::string& key = value(values, "key");
    // Catches an empty key as well as one made of blanks, since neither has a character to find.
    // Other text goes on exactly as typed, outer blanks included.
    if (key.find_first_not_of(" \t\n\v\f\r") == std::string::npos) invalid("A physical YAVO YCODE is required");
    return {"input", action, vm, "--key", key};
  }
  if (operation == "move") {
    const std::string& mode = value(values, "mode");
    if (mode != "absolute" && mode != "relative") invalid("Unknown pointer mode");
    // The whole text must match, so "+5", "1.5" and "" fail. The digits are passed on unconverted:
    // "007" stays "007".
    static const std::regex coordinate("-?[0-9]{1,8}");
    const std::string& x = value(values, "x");
    const std::string& y = value(values, "y");
    if (!std::regex_match(x, coordinate) || !std::regex_match(y, coordinate)) invalid("Coordinates must be integers");
    return {"input", "move", vm, "--mode", mode, "--x", x, "--y", y};
  }
  if (operation == "button") {
    const std::string& button = value(values, "button");
    const std::string& state = value(values, "state");
    if ((button != "left" && button != "middle" && button != "right") ||
        (state != "click" && state != "down" && state != "up")) {
      invalid("Unknown mouse button or state");
    }
    return {"input", "button", vm, "--button", button, "--state", state};
  }
  if (operation == "wheel") {
    static const std::regex steps_pattern("-?[0-9]{1,3}");
    const std::string& steps = value(values, "steps");
    if (!std::regex_match(steps, steps_pattern)) invalid("Wheel steps must be -100..100, excluding zero");
    // The pattern allows at most three digits, so stoi can neither fail nor overflow. "000" and
    // "101" still get this far and are stopped by the range check; "-05" goes out as "-5".
    const int n = std::stoi(steps);
    if (n == 0 || n < -100 || n > 100) invalid("Wheel steps must be -100..100, excluding zero");
    return {"input", "wheel", vm, "--steps", std::to_string(n)};
  }
  invalid("Unknown input operation");
}

std::vector<std::pair<std::string, std::string>> shortcuts() {
  std::vector<std::pair<std::string, std::string>> table = {
      {"ctrl+alt+delete", "Ctrl+Alt+Del"}, {"alt+tab", "Alt+Tab"}, {"alt+f4", "Alt+F4"},
      {"ctrl+esc", "Ctrl+Esc"},            {"meta_l", "Super / Windows"}, {"print", "Print Screen"}};
  for (int n = 1; n <= 12; ++n) {
    const std::string number = std::to_string(n);
    table.emplace_back("alt+f" + number, "Alt+F" + number);
    table.emplace_back("ctrl+alt+f" + number, "Ctrl+Alt+F" + number);
  }
  return table;
}

void send_shortcut(const std::string& vm, const native_list::Form& form, const native_list::Run& run) {
  network_ui::Field field;
  field.key = "key";
  field.label = t("input_key");
  field.value = "ctrl+alt+delete";
  for (const auto& [key, label] : shortcuts()) {
    // alt+f4 is in the table twice, as a fixed entry and from the loop over the function keys, so
    // 30 entries give 29 choices. Skipping before both pushes keeps values and labels aligned.
    if (std::find(field.choices.begin(), field.choices.end(), key) != field.choices.end()) continue;
    field.choices.push_back(key);
    field.choice_labels.push_back(label);
  }
  const std::vector<std::string> options = field.choices;
  // Captures locals by reference, so it must not be called after this function has returned. A key
  // that was not offered is refused before a session is opened.
  native_list::Submit submit = [&](const native_list::Values& values) {
    const std::string& key = value(values, "key");
    if (std::find(options.begin(), options.end(), key) == options.end()) invalid("Unknown guest shortcut");
    const Json::Value session = run({"control", "open", vm, "--owner-kind", "sdl"});
    const std::vector<std::string> session_options = {"--session-id", as_text(member(session, "session_id")),
                                                      "--epoch", as_text(member(session, "epoch"))};
    // Closes the session on every way out of this submission.
    struct Close {
      const native_list::Run& run;
      const std::string& vm;
      const std::vector<std::string>& options;
      // The guard is declared after session_options and so is destroyed before them. An exception
      // leaving a destructor would end the program, so a failed close is dropped and an error from
      // the input command still reaches the form.
      ~Close() {
        std::vector<std::string> argv = {"control", "close", vm};
        argv.insert(argv.end(), options.begin(), options.end());
        try {
          run(std::move(argv));
        } catch (...) {
        }
      }
    } close{run, vm, session_options};
    std::vector<std::string> argv = {"input", "key", vm, "--key", key};
    argv.insert(argv.end(), session_options.begin(), session_options.end());
    run(std::move(argv));
  };
  form(t("send_keys"), {field}, submit, false, t("input_send"));
}

void Editor::open() {
  struct Leave {
    Editor& editor;
    // Runs on a plain return and on an exception alike. It does not ask has_control first, so
    // release is also called when control was never taken.
    ~Leave() {
      try {
        if (editor.release) editor.release();
      } catch (...) {
      }
    }
  } leave{*this};
  std::string notice;
  for (;;) {
    // Asked afresh each round, so the row and the enabled actions follow control gained or lost
    // since the last page.
    const bool u = has_control();
    native_list::Page p;
    p.title = t("input_tools");
    p.heading = context;
    p.note = notice.empty() ? t("input_release_notice") : notice;
    p.primary = "key";
    p.columns = {t("name"), t("details")};
    p.rows = {{"control", {t("input_tools"), t(u ? "input_owned" : "view_only")}}};
    auto action = [](const char* id, const char* label, bool enabled) {
      native_list::Action a;
      a.id = id;
      a.label = t(label);
      a.enabled = enabled;
      return a;
    };
    // The four input ids double as the operation names that edit expects, so renaming one here
    // means renaming it there and in arguments.
    p.actions = {action("take", "take_control", !u),   action("release", "release_control", u),
                 action("key", "input_key", u),        action("move", "input_move", u),
                 action("button", "input_button", u),  action("wheel", "input_wheel", u),
                 action("refresh", "refresh", true)};
    std::optional<native_list::Choice> choice = choose(p);
    if (!choice) return;
    // A choice the page does not admit shows the page again with its notice kept; an admitted one
    // clears the notice, so an error lasts until the next valid choice.
    if (!native_list::allowed(p, *choice)) continue;
    notice.clear();
    try {
      if (choice->action == "take") {
        acquire();
      } else if (choice->action == "release") {
        release();
      } else if (choice->action != "refresh") {
        edit(choice->action);
      }
    } catch (const Error& e) {
      notice = e.code + ": " + e.what();
    }
  }
}

void Editor::edit(const std::string& operation) {
  // Refers to the editor's own map, so submitted values become the starting values when the form
  // is next opened.
  std::map<std::string, std::string>& values = operation == "key"      ? key_values
                                               : operation == "move"   ? move_values
                                               : operation == "button" ? button_values
                                                                       : wheel_values;
  std::vector<network_ui::Field> fields;
  if (operation == "key") {
    fields = {choice_field("action", "input_action", {"key", "key-down", "key-up"}, {"input_tap", "input_down", "input_up"}, values),
              text_field("key", t("input_ycode"), values)};
  } else if (operation == "move") {
    fields = {choice_field("mode", "input_mode", {"relative", "absolute"}, {"input_relative", "input_absolute"}, values),
              text_field("x", "X", values), text_field("y", "Y", values)};
  } else if (operation == "button") {
    fields = {choice_field("button", "input_button", {"left", "middle", "right"}, {"input_left", "input_middle", "input_right"}, values),
              choice_field("state", "input_action", {"click", "down", "up"}, {"input_tap", "input_down", "input_up"}, values)};
  } else {
    fields = {text_field("steps", t("input_steps"), values)};
  }
  native_list::Submit submit = [&](const native_list::Values& submitted) {
    // Stored before the checks, so a refused entry is still there on the next opening.
    values = submitted;
    std::vector<std::string> args = arguments(vm, operation, submitted);
    // Control may have gone while the form stood open, so it is asked again right before the
    // command runs.
    if (!has_control()) throw Error("CONTROL_SESSION_REQUIRED", t("take_control"));
    run(std::move(args));
  };
  form(t("input_" + operation), fields, submit, false, t("input_send"));
}

}  // namespace orvik::input_ui
