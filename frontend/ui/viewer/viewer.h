// The native viewer process: one machine's screen in a window of its own,
// its state on a status line and its commands on a toolbar.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik {

// Runs the viewer of machine `vm` under the data root until its window is
// closed (test_ms 0) or test_ms milliseconds have passed. `hidden` keeps the
// window unshown. Returns the process exit code: 0 after a normal close, 1
// after a failure, written as "Viewer failed: TEXT" on standard error.
int viewer_main(const std::filesystem::path& root, const std::string& vm, bool hidden, int test_ms);

// Which toolbar actions a state shows, by the facts they depend on.
struct ToolbarFacts {
  std::string run_state;     // the runtime's `state`
  std::string record_state;  // the recording status's `state`
  bool controlling = false;  // a control lease is held
  bool journal_pending = false;  // the machine's GUI journal holds a pending request or cannot be opened
  bool devices_open = false;     // the device panel is shown
  bool device_selected = false;  // a row of the device list is selected
  bool selected_has_media = false;  // the selected device holds media
};
// True when the action with that command id is shown; enabled, when it can
// be pressed.
bool viewer_action_visible(int id, const ToolbarFacts& facts);
bool viewer_action_enabled(int id, const ToolbarFacts& facts);

// The status line: "orvik VERSION · NAME · STATE · CONTROL · Start recording: STATE".
std::string viewer_status_line(const std::string& version, const Json::Value& settings, const Json::Value& state,
                               const Json::Value& recording, bool controlling);

}  // namespace orvik
