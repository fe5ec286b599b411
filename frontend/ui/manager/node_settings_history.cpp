// The pending native settings requests of one account, one bounded page at
// a time, read straight from the node settings journals: never more than
// 4096 record files listed, 64 read per page, 8192 bytes each, within the
// caller's time budget; nothing is created or changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/node_settings_files.h"
#include "frontend/ui/manager/nodes.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

using namespace node_settings_files;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxFiles = 4096;
constexpr int kPageFiles = 64;
const std::string kPrefix = "gui-pending-node-settings-";
const std::string kExtension = ".json";

[[noreturn]] void invalid(const char* message) { throw Error("NODE_CLIENT_HISTORY_INVALID", message); }

void check_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) throw Error("NODE_CHANNEL_TIMEOUT", "Native task listing reached its deadline");
}

Json::Value empty_page() {
  return object({{"entries", Json::Value(Json::arrayValue)},
                 {"next_cursor", ""},
                 {"complete", true},
                 {"state_is_current", false}});
}

// The key of a record file name, or "" for any other name.
std::string key_of(const char* name) {
  const std::string text = name;
  if (text.size() != kPrefix.size() + 64 + kExtension.size() || text.compare(0, kPrefix.size(), kPrefix) != 0 ||
      text.compare(text.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
    return "";
  }
  std::string key = text.substr(kPrefix.size(), 64);
  return full_match(key, "[0-9a-f]{64}") ? key : "";
}

struct Directory {
  explicit Directory(DIR* d) : dir(d) {}
  ~Directory() {
    if (dir) ::closedir(dir);
  }
  DIR* dir;
};

// The record file keys of the journal directory, in ascending order.
std::vector<std::string> collect(const fs::path& forms, Clock::time_point deadline) {
  const int fd = ::open(forms.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) invalid("Preserve redirected native task history");
    throw io_error(errno, forms.string());
  }
  Directory directory(::fdopendir(fd));
  if (!directory.dir) {
    ::close(fd);
    throw io_error(errno, forms.string());
  }
  std::vector<std::string> keys;
  while (true) {
    check_deadline(deadline);
    errno = 0;
    const dirent* entry = ::readdir(directory.dir);
    if (!entry) {
      if (errno != 0) throw io_error(errno, forms.string());
      break;
    }
    std::string key = key_of(entry->d_name);
    if (key.empty()) continue;
    struct stat st {};
    if (::fstatat(::dirfd(directory.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw io_error(errno, (forms / entry->d_name).string());
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRecordLimit) {
      invalid("Preserve invalid native task history");
    }
    keys.push_back(std::move(key));
    if (keys.size() > kMaxFiles) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Native task history reached its bounded listing capacity");
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool account_text(const Json::Value& value) {
  return value.isString() && full_match(value.asString(), "[A-Za-z0-9_-]{1,200}");
}

}  // namespace

Json::Value manager_node_settings_history_page(const Json::Value& authority, const std::string& cursor,
                                               int budget_ms) {
  if (!authority.isObject() || authority.size() != 2 || !account_text(authority["app_id"]) ||
      !account_text(authority["owner_id"])) {
    throw Error("NODE_AUTHORITY_CHANGED", "Use the current normal account");
  }
  if (budget_ms < 1 || budget_ms > 15000 || !(cursor.empty() || full_match(cursor, "[0-9a-f]{64}"))) {
    throw Error("INVALID_ARGUMENT", "Use the bounded native task page cursor");
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
  const fs::path control = control_directory();
  if (!directories_sound(control)) invalid("Preserve redirected native task history");
  const fs::path forms = control / "forms";
  const std::vector<std::string> keys = collect(forms, deadline);
  if (keys.empty()) return empty_page();

  Json::Value page = empty_page();
  Json::Value& entries = page["entries"];
  const Error refused("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid native task history");
  int examined = 0;
  std::string last;
  for (const std::string& key : keys) {
    if (key <= cursor) continue;
    if (examined == kPageFiles) break;
    check_deadline(deadline);
    std::string text;
    if (!read_record(forms / (kPrefix + key + kExtension), text, refused)) invalid("Preserve invalid native task history");
    const Json::Value record = decode(text);
    last = key;
    if (!record.isObject() || !record["resolved"].isBool()) invalid("Preserve invalid native request metadata");
    ++examined;
    if (record["schema_version"] != Json::Value(1)) invalid("Preserve invalid native request metadata");
    const std::string operation = manager_node_pending_operation(record);
    if (record["resolved"].asBool() || record["authority"] != authority) continue;
    const Json::Value& target = record["target"];
    validate_vm_target_binding(target);
    const Json::Value& id = record["request_id"];
    if (!id.isString() || !full_match(id.asString(), "[A-Za-z0-9_-]{1,100}") || digest(encode(target)) != key ||
        record["request_ref"] != Json::Value(target["node_id"].asString() + "/" + target["root_id"].asString() +
                                             "/vm/" + id.asString())) {
      invalid("Original native task identity differs");
    }
    entries.append(object({{"request_id", id},
                           {"request_ref", record["request_ref"]},
                           {"target", target},
                           {"operation", operation},
                           {"state", "unknown"},
                           {"origin", "native-settings"}}));
  }
  const bool more = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k > last && k > cursor; });
  page["next_cursor"] = more ? last : "";
  page["complete"] = !more;
  return page;
}

}  // namespace orvik
