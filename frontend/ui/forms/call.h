// The bridge from the native windows to the command line in this process,
// form documents handed to a command as a file, and small field tables the
// windows share.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/ui/forms/field.h"

namespace orvik {

// Runs "--root", ROOT, ARGV... in this process and returns the result's
// data; a failed result is thrown as orvik::Error with its code, message and
// details.
Json::Value call(const std::filesystem::path& root, std::vector<std::string> argv);

// A command runner bound to a data root: each vector goes through `call`
// with that root (the run callback the windows hand to the forms).
std::function<Json::Value(std::vector<std::string>)> root_runner(const std::filesystem::path& root);

// Writes `document` to vms/<vm>/forms/<uuid>.json of an existing machine
// (mode 0600) and runs COMMAND ("apply" for "config", else VERB) VM --file
// PATH --revision REVISION through call; the file is removed on every path.
// NOT_FOUND "Virtual machine not found" when the machine does not exist.
Json::Value from_form(const std::filesystem::path& root, const std::string& vm, const std::string& command,
                      const Json::Value& document, std::uint64_t revision, const std::string& verb);

// An optional number of the machine creation form: the label text, a line
// break and the "leave empty" hint; empty value.
network_ui::Field optional_preset_field(const char* key, const char* label_key);

}  // namespace orvik
