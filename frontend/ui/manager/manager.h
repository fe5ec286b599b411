// The manager process: one window per user with its tray icon.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/native.h"

namespace orvik {

// The network editor the manager's "Networks" entries open: over `owner`,
// for the data root and, when not empty, one machine of it; `run` runs the
// commands on that root. The module that builds the editor installs it;
// while none is installed the entries answer CAPABILITY_UNAVAILABLE.
using ManagerNetworksEditor = std::function<void(WindowHandle owner, const std::filesystem::path& root,
                                                 const std::string& vm, const native_list::Run& run)>;
ManagerNetworksEditor& manager_networks_editor();

// The whole life of the `__manager` role. `tray`: start hidden in the tray
// when a tray host embeds the icon; `hidden`: a validation run without
// window or icon; `test_ms` > 0: end after that long and write
// logs/manager-test.json. 0 also when another manager runs (a second
// `manager` asks it to present its window).
int manager_main(bool tray, bool hidden, int test_ms);

}  // namespace orvik
