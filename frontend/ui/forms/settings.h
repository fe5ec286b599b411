// The machine settings model (new-machine form, hardware settings forms,
// execution label) and the settings page of a local machine.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"

namespace orvik::native_settings {

// The seven fields of the new-machine form. `host` is the `host inspect`
// document: where it says this computer's hypervisor cannot run guests,
// the execution choice says so under its label.
std::vector<network_ui::Field> creation_fields(const std::string& preset, const native_list::Choices& choices,
                                               const Json::Value& host = Json::Value());
// The note for the execution choice from a `host inspect` document: the
// catalogue's "hypervisor_cannot_run" text when hardware acceleration is
// unavailable or the processor offers no hardware virtualization under KVM,
// else empty.
std::string hypervisor_note(const Json::Value& host);
// The "create" vector of the submitted values; INVALID_ARGUMENT for a bad
// number or execution mode, and for a name that the command line would take
// for an option (it begins with "--").
std::vector<std::string> creation_arguments(const std::map<std::string, std::string>& values);
// The display text of a status record's execution mode.
std::string execution_label(const Json::Value& status);
// The state word of a status record: its "state", except that a running
// machine whose engine needs attention (health "attention") gives the
// engine's execution state ("internal-error", "paused", "unknown", ...).
std::string state_word(const Json::Value& status);
// The display text of that state: "Running", "Stopped", "Unknown", or for
// an engine that needs attention "Needs attention (internal-error)".
std::string state_label(const Json::Value& status);
// The fields of one settings category ("general", "compute", "firmware_boot",
// "display_input", "audio_device", "compatibility").
std::vector<network_ui::Field> hardware_fields(const Json::Value& config, const std::filesystem::path& root,
                                               const std::string& category, const native_list::Choices& choices);
// The configuration with the submitted values of one settings form applied.
Json::Value hardware_document(Json::Value config, const std::map<std::string, std::string>& values);

// The settings page of a machine: one row per category; opening a row calls
// the category editor, the network editor, or the machine editor with
// "storage" or "advanced" (which may be empty).
void open(const std::filesystem::path& root, const std::string& machine, const native_list::Choose& choose,
          const native_list::Run& run, const std::function<void(const std::string&)>& category_editor,
          const std::function<void()>& network_editor, const std::function<void(const std::string&)>& machine_editor);

}  // namespace orvik::native_settings
