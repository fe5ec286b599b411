// Small helpers the node control files share: where they live and the
// bounded reader every control file is read with.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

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

// What the files under some names are now, each name examined itself (a
// link is not followed; a missing file has an empty stamp). Writers replace
// these files whole or change them in place, and either shows in the stamp
// (identity, size, modification and change times), so an answer read from
// them may be kept while the stamps taken before the read stay equal.
// `settled` is false while a file changed so recently that a change in the
// same tick of the file system's clock could leave its stamp as it was:
// such an answer is read again.
struct NodeFileStamps {
  std::vector<std::string> names;
  struct Stamp {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned mode = 0;
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> stamps;
  bool settled = true;
  bool operator==(const NodeFileStamps& other) const { return names == other.names && stamps == other.stamps; }
};
NodeFileStamps node_file_stamps(const std::vector<std::filesystem::path>& paths);

// The steady-clock time before which a RATE_LIMITED gateway answer asks not
// to be called again (the epoch of the clock when `e` asks nothing).
std::chrono::steady_clock::time_point node_rate_limited_until(const Error& e);

}  // namespace orvik
