// The per-user folders of this computer's node side and the bounded reader
// of the small files kept there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik {

class Error;

// "node-private" beside the default data root: the protected identity and
// its lock. Neither checked nor created.
std::filesystem::path node_private_storage_path();

// "node-control" beside the default data root, created owner-only (0700)
// when missing: the control agent's lock and journal, the node process's
// files and the directory request journals. A symbolic link there fails
// with ACCESS_DENIED "Node control journal cannot be a directory alias".
std::filesystem::path node_control_storage_directory();

// Reads the whole file at `path` through one descriptor opened without
// following a final link: false when nothing is there; `not_regular` when
// the name is a link or anything but a regular file, `too_large` when it
// holds more than `limit` bytes (both judged on the open descriptor, so a
// file swapped after a check is never read). Other failures are IO_ERROR.
bool read_node_file(const std::filesystem::path& path, std::uint64_t limit, const Error& not_regular,
                    const Error& too_large, std::string& out);

}  // namespace orvik
