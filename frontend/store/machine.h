// What a machine needs on disk before its engine starts, and the engine's
// argument vector.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

class Store;

// Writes (built-in bundle) or verifies (bundle of another build) the
// configuration's pinned firmware bundle under resources/, and gives a UEFI
// machine its own variable store firmware-state/uefi-vars.fd.
void prepare_firmware(const Store& store, const Json::Value& config);

// Absolute canonical file of a medium entry; refuses internal media outside
// the machine directory, missing files and qcow2 images that depend on other
// files.
std::filesystem::path media_path(const Store& store, const Json::Value& config, const Json::Value& medium);

// Refuses `path` as an image file of `format`: not a regular file, a file of
// the kernel's interface file systems (/proc, /sys...), or for "qcow2" a file
// without a standalone qcow2 header.
void check_image_file(const std::filesystem::path& path, const std::string& format);

// Refuses `path` (an existing file) as a writable medium when it is, by
// path, symbolic link or hard link, a file of a data root this user has used
// or registered or of the per-user folders: the product's own state.
void check_writable_image(const std::filesystem::path& path);

// The engine arguments that build the machine `config` describes. `backends`
// maps NIC ids to prepared network backends; the two-argument form uses none.
std::vector<std::string> engine_args(const Store& store, const Json::Value& config, const Json::Value& backends);
std::vector<std::string> engine_args(const Store& store, const Json::Value& config);

namespace store {

// The whole regular file at `path` when it holds at most `limit` bytes, else
// RESOURCE_MISSING "Pinned firmware asset is missing or too large".
std::string read_bounded_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace store
}  // namespace orvik
