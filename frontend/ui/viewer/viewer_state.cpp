// GUI-free rules of the viewer: the status line and the toolbar's visibility.
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/text/text.h"
#include "frontend/ui/viewer/viewer.h"

namespace orvik {

// Decides from the facts alone whether a toolbar action is shown. An id without a case of its own
// is shown, so a new action that depends on state needs one here.
bool viewer_action_visible(int id, const ToolbarFacts& f) {
  const bool running = f.run_state == "running";
  // Finalizing still counts as recording, so 112 does not come back until it is over.
  const bool recording = f.record_state == "starting" || f.record_state == "recording" || f.record_state == "finalizing";
  switch (id) {
    case 101:
      // A pending journal shows this action in any run state, even while running.
      return f.journal_pending || f.run_state == "stopped" || f.run_state == "failed";
    case 102:
    case 103:
    case 104:
    case 119:
      return running;
    case 105:
      return running && !f.controlling;
    case 106:
      return f.controlling;
    case 108:
      return f.devices_open && !f.selected_has_media;
    case 109:
      return f.devices_open && f.selected_has_media;
    case 110:
    case 117:
    case 120:
      return f.devices_open;
    case 111:
    case 115:
    case 116:
      return false;
    case 112:
      return running && !recording;
    case 113:
      return recording;
    default:
      return true;
  }
}

// Does not look at visibility: 110 is enabled for a stopped machine even with the device panel
// closed, so both functions have to be asked.
bool viewer_action_enabled(int id, const ToolbarFacts& f) {
  switch (id) {
    case 108:
    case 109:
    case 120:
      return f.device_selected;
    case 110:
      return f.run_state == "stopped";
    case 113:
      return f.record_state != "finalizing";
    default:
      return true;
  }
}

std::string viewer_status_line(const std::string& version, const Json::Value& settings, const Json::Value& state,
                               const Json::Value& recording, bool controlling) {
  auto member_text = [](const Json::Value& v, const char* key) {
    // The object test comes first because looking up a key in, say, a JSON array is an error; a
    // missing or non-string member gives empty text.
    if (!v.isObject() || !v[key].isString()) return std::string();
    return v[key].asString();
  };
  const std::string control_text = controlling ? ui::text("take_control") + " · F12" : ui::text("view_only");
  return "orvik " + version + " · " + member_text(settings, "name") + " · " + native_settings::state_label(state) + " · " +
         control_text + " · " + ui::text("record_start") + ": " + member_text(recording, "state");
}

}  // namespace orvik
