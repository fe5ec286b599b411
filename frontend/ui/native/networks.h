// The native entry of the network editor: binds it to a window of this
// process, a data root, a machine and a command runner for that root.
#pragma once

#include <filesystem>
#include <string>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/native.h"

namespace orvik {

// Opens the network editor of the machine (`vm` empty: the network
// registry) over `owner`, with the GUI request journal of scope "network"
// of the root, and returns when the user leaves it. The editor's errors
// reach the caller.
void manage_networks(WindowHandle owner, const std::filesystem::path& root, const std::string& vm,
                     native_list::Run run);

}  // namespace orvik
