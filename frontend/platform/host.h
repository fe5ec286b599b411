// Facts about the host and the running process.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace orvik {

// The user's local application-data folder: $LOCALAPPDATA when set, else
// $XDG_DATA_HOME, else $HOME/.local/share (empty or relative values count as
// unset). Throws IO_ERROR "LOCALAPPDATA unavailable; specify --root".
std::filesystem::path local_app_data();

// The default data root: local_app_data()/orvik/data. Neither checked nor
// created. Its parent is the per-user folder.
std::filesystem::path default_root();

// Full path of the running executable. Throws IO_ERROR "Executable path
// unavailable".
std::filesystem::path executable();

// The host inspection document {os, architecture, executable, acceleration}.
// The hardware-acceleration probe opens /dev/kvm, checks the API version and
// creates a VM with one vCPU; its failures are recorded in the document.
Json::Value host_inspect();

// A stamp of when process `pid` started, non-zero while it runs, 0 when it
// is not running or cannot be observed. Equal stamps and ids mean the same
// process, also across reboots of the host.
uint64_t process_creation_stamp(uint32_t pid);

// Milliseconds since the host started (includes suspended time, never jumps).
uint64_t host_uptime_ms();

}  // namespace orvik
