// The viewer's "Screenshot and recording" panel. Starting a recording is
// journalled (scope "recording-<vm>") so that a start whose answer was lost
// is sent again under its first request id, never beside a second start.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik::capture_ui {

// The display text of a recording state.
std::string state_label(const std::string& state);
// The "record start" vector of the start values (width, height, fps,
// bitrate, location, output); INVALID_ARGUMENT for values out of bounds.
std::vector<std::string> start_arguments(const std::string& vm, const std::map<std::string, std::string>& values);

struct Editor {
  std::string vm;
  std::string context;
  native_list::Form form;
  native_list::Choose choose;
  native_list::Confirm confirm;
  std::function<std::string(const std::string&)> save_as;
  native_list::Run run;
  native_request_journal::Journal journal;

  void open();
  void start();
  void stop(const Json::Value& status);
  void capture();
  void details(const std::string& title, const Json::Value& value);
  Json::Value execute(const Json::Value& request);
  bool pending();
  // The save-location fields of a screenshot or recording form.
  static std::vector<network_ui::Field> location_fields(const std::map<std::string, std::string>& values);
};

}  // namespace orvik::capture_ui
