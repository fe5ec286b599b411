// The "Application tools" panel: host diagnostics, hardware capabilities,
// presets and compatibility evidence, plus the per-user history of network
// service requests.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"

namespace orvik::maintenance_ui {

class Panel {
 public:
  std::filesystem::path root;
  native_list::Form form;
  native_list::Choose choose;
  native_list::Confirm confirm;
  native_list::Run run;
  std::function<Json::Value()> history;
  std::function<void(const Json::Value&)> remember;
  bool windows = false;

  // The start list until the user closes it; a failed row shows as its note.
  void open();
  // One JSON value in a read-only view.
  void details(const std::string& title, const Json::Value& value);
  void presets();
  void compatibility();
  // The network service page and the lookup of an earlier request.
  void service();
  void original(bool service_request);

 private:
  void journalled(const std::string& id, const std::string& operation);
};

// Runs the panel's argument vectors in process: "--root" ROOT in front,
// except for the service commands, which concern the whole computer.
Json::Value call(const std::filesystem::path& root, std::vector<std::string> args);

// gui-service-requests.json beside the interface preferences file.
std::filesystem::path history_path();
// The parsed history; an empty array when there is none yet.
Json::Value history();
// Inserts or replaces (by request_id) one record under the history's lock.
void remember(const Json::Value& record);

}  // namespace orvik::maintenance_ui
