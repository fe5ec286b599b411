// The agent Skill setup page: the three clients with their Skill state, the
// five setup actions, a preview and a confirmation before any change.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <string>

#include "frontend/ui/forms/native_list.h"

namespace orvik::setup_ui {

using Options = std::map<std::string, std::string>;
// Runs the setup command with these options; its data, or a thrown orvik::Error.
using Setup = std::function<Json::Value(const Options&)>;

void open(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& confirm,
          const Setup& setup);
// The setup options of a submitted form; INVALID_ARGUMENT for a missing client,
// project directory or export directory.
Options options(const std::string& action, const native_list::Values& values);

}  // namespace orvik::setup_ui
