// Keyboard and mouse input sent to a machine from the viewer's panels: the
// input command's argument vectors, the guest shortcut table, the send-keys
// dialog and the "Keyboard and mouse" panel.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frontend/ui/forms/native_list.h"

namespace orvik::input_ui {

// The "input" vector of one form's values for operation "key", "move",
// "button" or "wheel"; INVALID_ARGUMENT for values the command must not get.
std::vector<std::string> arguments(const std::string& vm, const std::string& operation,
                                   const std::map<std::string, std::string>& values);

// The 30 guest shortcuts: key value and label.
std::vector<std::pair<std::string, std::string>> shortcuts();

// The send-keys dialog: the chosen shortcut is sent inside a control session
// opened for it and closed again, whatever happens.
void send_shortcut(const std::string& vm, const native_list::Form& form, const native_list::Run& run);

// The "Keyboard and mouse" panel.
struct Editor {
  std::string vm;
  std::string context;
  native_list::Form form;
  native_list::Choose choose;
  native_list::Run run;
  std::function<bool()> has_control;
  std::function<void()> acquire;
  std::function<void()> release;
  std::map<std::string, std::string> key_values = {{"action", "key"}, {"key", "ctrl+alt+delete"}};
  std::map<std::string, std::string> move_values = {{"mode", "relative"}, {"x", "0"}, {"y", "0"}};
  std::map<std::string, std::string> button_values = {{"button", "left"}, {"state", "click"}};
  std::map<std::string, std::string> wheel_values = {{"steps", "1"}};

  // Runs the panel until the user closes it; releases control on the way out.
  void open();
  // Shows one operation's form once.
  void edit(const std::string& operation);
};

}  // namespace orvik::input_ui
