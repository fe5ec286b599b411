/*
 * Reads the JSON files of the node-control folder under a size bound, checks the shape of parsed
 * values, and stamps files so that a caller can tell whether an answer read from them still holds.
 * No state is kept between calls: the caller chooses the error for a bad file and compares the
 * stamps itself.
 */
#include "frontend/node/control_files.h"

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

std::filesystem::path node_control_path() { return default_root().parent_path() / "node-control"; }

bool read_control_file(const std::filesystem::path& path, std::size_t limit, Json::Value& out, void (*invalid)()) {
  std::string text;
  try {
    if (!read_node_file(path, limit, Error("INVALID", ""), Error("INVALID", ""), text)) return false;
  } catch (const Error& e) {
    // Only the placeholder code handed to read_node_file goes to invalid; other errors pass on as
    // they are. If invalid returned, decode would run on text that was not read properly.
    if (e.code != "INVALID") throw;
    invalid();
  }
  out = decode(text);
  return true;
}

bool node_exact_members(const Json::Value& value, std::initializer_list<const char*> names) {
  // With equal counts and each name present, no extra member can hide, as long as names has no
  // duplicate.
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.isMember(name)) return false;
  }
  return true;
}

bool node_text_matches(const Json::Value& value, const char* pattern) {
  return value.isString() && full_match(value.asString(), pattern);
}

NodeFileStamps node_file_stamps(const std::vector<std::filesystem::path>& paths) {
  // A file system's times move with a coarse clock (a few milliseconds a
  // tick); a change older than this cannot share a tick with a later one.
  constexpr long long kSettledNs = 100000000;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long settled_before = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec - kSettledNs;
  NodeFileStamps out;
  out.names.reserve(paths.size());
  out.stamps.reserve(paths.size());
  for (const std::filesystem::path& path : paths) {
    out.names.push_back(path.native());
    NodeFileStamps::Stamp& stamp = out.stamps.emplace_back();
    struct stat st {};
    // A path that cannot be examined keeps its zero stamp, so names and stamps stay aligned by
    // index.
    if (::lstat(path.c_str(), &st) != 0) continue;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.mode = st.st_mode;
    stamp.size = st.st_size;
    stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // A time ahead of the clock counts as unsettled too.
    if (stamp.changed_ns >= settled_before || stamp.modified_ns >= settled_before) out.settled = false;
  }
  return out;
}

}  // namespace orvik
