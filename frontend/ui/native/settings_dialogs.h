// The settings of one local machine: the settings list, the hardware
// section forms and the machine editor's pages, with their GUI callbacks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/native/native.h"

namespace orvik {

// Shows the settings list of the machine over the owner. `media_runner`
// runs "media" commands and the network page's (when no override is
// given); `runner_override` runs every command when given; otherwise
// commands go to the in-process command line with the root. A journal whose
// `pending` is empty means the machine's local journal.
void edit_machine_settings(WindowHandle owner, const std::filesystem::path& root, const std::string& vm,
                           native_list::Run media_runner, native_list::Run runner_override,
                           native_list::DocumentRun journaled_runner, native_request_journal::Journal journal);

// The form of one hardware section; a submit applies the edited
// configuration with the revision read when the form opened, so a
// configuration changed meanwhile is refused (CONFIG_CONFLICT) and the form
// stays open.
void edit_hardware_settings(WindowHandle owner, const std::filesystem::path& root, const std::string& vm,
                            const std::string& section, native_list::Run runner,
                            native_list::DocumentRun journaled_runner, native_request_journal::Journal journal);

}  // namespace orvik
