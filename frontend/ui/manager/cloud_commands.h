// The manager's cloud and image commands: which data source each works on,
// which callbacks it hands to which page or workflow, and what it shows
// itself (the overview, the sign-out question, the repository form).
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/native.h"

namespace orvik {

// What the cloud commands need of the manager window. Every callback is
// valid only while the command that got it runs.
struct ManagerCloudContext {
  // The selected machine row, or null when none is selected.
  std::function<Json::Value()> machine;
  // The selected data-source row; INVALID_ARGUMENT (select_root_error) when
  // none, ROOT_UNAVAILABLE (unavailable) when `require_available` and it is not.
  std::function<Json::Value(bool require_available)> source;
  // Makes a new form callback (the transfer's network map editor gets its own).
  std::function<native_list::Form()> form;
  std::function<native_list::Choose()> choose;
  native_list::Confirm review;
  native_list::Confirm question;
  std::function<void(const std::string&)> open;
  // The file chooser for an SSH public key; "" when cancelled.
  std::function<std::string()> key_file;
  // A yes/no question with a caption (No the default); true for Yes.
  std::function<bool(const std::string& text, const std::string& caption)> ask;
  // The read-only overview form: its title and lines (with their sections).
  std::function<void(const std::string& title, const std::vector<cloud_ui::DisplayField>&)> overview;
  // The manager's registry document (the run and download destinations).
  Json::Value registry;
  // Runs a cloud command's work off the window's thread while the window
  // keeps drawing; empty: in the calling thread.
  std::function<void(const std::function<void()>&)> background;
};

// True for the ids of the cloud and image commands (336..349, 352..354).
bool manager_cloud_command_id(int id);
// The label of a cloud or image command id (the Cloud menu's entries, 355
// included); "" for any other id.
std::string manager_cloud_label(int id);
// The ids of the Cloud menu, in menu order.
const std::vector<int>& manager_cloud_menu();

// Runs cloud or image command `id`. None refreshes the window. Throws the
// selection errors, the pages' and workflows' failures; 342 on a machine of
// a node runs its upload, 353 on one is refused.
void manager_cloud_command(int id, const ManagerCloudContext& context);

// The context over the manager window: forms, pages, questions, the file
// chooser and the browser, owned by `owner`.
ManagerCloudContext manager_cloud_context(WindowHandle owner, std::function<Json::Value()> machine,
                                          std::function<Json::Value(bool)> source, Json::Value registry);

}  // namespace orvik
