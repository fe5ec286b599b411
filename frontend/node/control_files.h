// Small helpers the node control files share: where they live and the
// bounded reader every control file is read with.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>

namespace orvik {

class Error;

// node-control beside the default data root (not created).
std::filesystem::path node_control_path();

// Reads `path` when something is there: opened without following a link,
// then on the open descriptor it must be a regular file of at most `limit`
// bytes, else `invalid` is called (and must throw). False when nothing is
// there. The text is decoded strictly (decoding errors pass through).
bool read_control_file(const std::filesystem::path& path, std::size_t limit, Json::Value& out,
                       void (*invalid)());

// Whether `value` is an object with exactly the members `names`.
bool node_exact_members(const Json::Value& value, std::initializer_list<const char*> names);

// Whether `value` is a string that `pattern` matches whole.
bool node_text_matches(const Json::Value& value, const char* pattern);

// The steady-clock time before which a RATE_LIMITED gateway answer asks not
// to be called again (the epoch of the clock when `e` asks nothing).
std::chrono::steady_clock::time_point node_rate_limited_until(const Error& e);

}  // namespace orvik
