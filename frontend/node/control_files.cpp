#include "frontend/node/control_files.h"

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
    if (e.code != "INVALID") throw;
    invalid();
  }
  out = decode(text);
  return true;
}

bool node_exact_members(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.isMember(name)) return false;
  }
  return true;
}

bool node_text_matches(const Json::Value& value, const char* pattern) {
  return value.isString() && full_match(value.asString(), pattern);
}

}  // namespace orvik
