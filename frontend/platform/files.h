// Atomic publication of files and files the front end owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik {

// Writes `content` to a temporary file beside `target`, flushes it, renames it
// over the target and flushes the directory: readers see the old or the new
// file, never a mixture. `replace` false only creates (ALREADY_EXISTS when the
// target exists). `retry` retries a busy rename every 10 ms for 500 ms.
// `inherit_security` false gives the file mode 0600.
void atomic_write(const std::filesystem::path& target, const std::string& content, bool replace, bool retry,
                  bool inherit_security);

}  // namespace orvik
