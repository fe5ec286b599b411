// Inside the node settings journal: what a path is without following a
// link, the node-control directory without creating it, and the bounded
// read of one record through the descriptor that was checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik {
class Error;
}

namespace orvik::node_settings_files {

constexpr std::uint64_t kRecordLimit = 8192;

enum class Kind { absent, directory, file, other };
Kind examine(const std::filesystem::path& path);

// "node-control" beside the default data root; nothing is created.
std::filesystem::path control_directory();
// True when the directory and its "forms" are each absent or a real directory.
bool directories_sound(const std::filesystem::path& control);
// False when nothing is there; `refused` for a link, anything but a regular
// file, or more than 8192 bytes.
bool read_record(const std::filesystem::path& path, std::string& text, const Error& refused);

}  // namespace orvik::node_settings_files
