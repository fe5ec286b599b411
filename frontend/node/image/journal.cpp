// The node's image task journal: one record file per task beside the
// default data root, written once by accept and then only marked.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/internal.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr std::uint64_t kRecordLimit = 32768;
constexpr std::uint64_t kMetadataLimit = 33554432;
constexpr std::uint64_t kSafetyMargin = 67108864;

[[noreturn]] void invalid() {
  throw Error("INVALID_ARGUMENT", "Use an exact root-scoped original image request without host paths");
}

[[noreturn]] void history(const char* message) { throw Error("NODE_TASK_HISTORY_INVALID", message); }

[[noreturn]] void full(const char* message) { throw Error("NODE_TASK_HISTORY_FULL", message); }

void check_access(const NodeImageTaskAccess& access, bool fresh) {
  node_image::checked_scope(access.scope);
  if (!access.recheck) invalid();
  const Store store(access.root, false);
  if (member(store.record, "root_id") != access.scope["root_id"]) {
    throw Error("ROOT_IDENTITY_CHANGED", "Original image task root changed; no repair was performed");
  }
  if (fresh || !access.recheck_cached) {
    access.recheck(store);
  } else {
    access.recheck_cached(store);
  }
}

Json::Value read_record(const fs::path& path) {
  std::string text;
  if (!node_image::read_file(path, kRecordLimit, false, "NODE_TASK_HISTORY_INVALID",
                             "Original image history type or size is invalid", text)) {
    history("Original image history type or size is invalid");
  }
  Json::Value record;
  try {
    record = decode(text);
    node_image::checked_record(record);
  } catch (...) {
    history("Preserve invalid original image admission history");
  }
  return record;
}

void belongs(const Json::Value& record, const Json::Value& scope, const std::string& request_id) {
  if (record["scope"] != scope || record["request_id"] != Json::Value(request_id)) {
    history("Original image history belongs to another scope or request");
  }
}

fs::path record_path(const NodeImageTaskAccess& access, const std::string& request_id, bool create) {
  return node_image_task_directory(create) / (node_image::task_key(access.scope, request_id) + ".json");
}

// The stored record of a task of this scope, read without a lock.
Json::Value stored(const NodeImageTaskAccess& access, const std::string& request_id) {
  if (!node_image::request_id_text(request_id)) invalid();
  check_access(access, false);
  const fs::path path = record_path(access, request_id, false);
  if (node_image::entry_type(path) == 0) throw Error("NOT_FOUND", "Original image admission was not found");
  Json::Value record = read_record(path);
  belongs(record, access.scope, request_id);
  check_access(access, false);
  return record;
}

// Rewrites a marked record under the journal's lock.
void rewrite(const NodeImageTaskAccess& access, const fs::path& path, Json::Value& record) {
  record["updated_at"] = timestamp();
  node_image::checked_record(record);
  check_access(access, true);
  atomic_write(path, encode(record), true, true, false);
  check_access(access, true);
}

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A temporary file of the atomic writer: ".orvik-", 32 hexadecimal digits, ".tmp".
bool writer_temporary(const std::string& name) {
  return full_match(name, "\\.orvik-[0-9a-f]{32}\\.tmp");
}

// The journal directory for a change of a record: a journal that was never
// made holds no task (its lock is not made here either).
fs::path existing_directory() {
  const fs::path dir = node_image_task_directory(false);
  if (node_image::entry_type(dir) != 'd') throw Error("NOT_FOUND", "Original image admission was not found");
  return dir;
}

}  // namespace

fs::path node_image_task_directory(bool create) {
  const fs::path control = default_root().parent_path() / "node-control";
  const fs::path tasks = control / "image-tasks";
  for (const fs::path& path : {control, tasks}) {
    const char type = node_image::entry_type(path);
    if (type != 0 && type != 'd') throw Error("ACCESS_DENIED", "Original image history cannot be redirected");
  }
  if (create) {
    node_control_storage_directory();
    try {
      create_private_directories(tasks);
    } catch (const fs::filesystem_error& e) {
      throw file_system_failure(e);
    }
  }
  return tasks;
}

Json::Value node_image_task_accept(const NodeImageTaskAccess& access, const Json::Value& body) {
  node_image::checked_body(body);
  check_access(access, true);
  if (body["location"] != node_image::location(access.scope)) {
    throw Error("NODE_PERMISSION_DENIED", "Image request is outside this root capability");
  }
  const fs::path dir = node_image_task_directory(true);
  const FileLock lock(dir / "admission.lock", false);
  check_access(access, true);
  const std::string request_id = body["request_id"].asString();
  const std::string key = node_image::task_key(access.scope, request_id);
  const fs::path path = dir / (key + ".json");
  if (node_image::entry_type(path) != 0) {
    const Json::Value record = read_record(path);
    belongs(record, access.scope, request_id);
    if (cloud_canonical_json(record["body"]) != cloud_canonical_json(body)) {
      throw Error("REQUEST_CONFLICT", "Original image admission has different source or arguments");
    }
    check_access(access, true);
    return node_image::public_record(record);
  }
  // A new run cannot take a name that a machine of the root has: refused
  // here, before any byte of the package travels, as a local run refuses it.
  const Json::Value name = decode(encode(body["arguments"]["name"]));
  for (const Json::Value& config : Store(access.root, false).configs()) {
    if (member(config, "name") == name) throw Error("ALREADY_EXISTS", "VM name already exists");
  }
  const std::string now = timestamp();
  const Json::Value record = object({{"schema_version", 1},
                                     {"scope", access.scope},
                                     {"request_id", request_id},
                                     {"body", body},
                                     {"body_sha256", digest(cloud_canonical_json(body))},
                                     {"state", "accepted"},
                                     {"accepted_at", now},
                                     {"updated_at", now}});
  node_image::checked_record(record);
  const std::string text = encode(record);
  std::uint64_t metadata = text.size();
  bool overflow = false;
  std::uint64_t reserved = node_image::reservation(body["source"], overflow);

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) throw io_error(errno, dir.string());
  std::uint64_t count = 1;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) throw io_error(errno, dir.string());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path file = dir / name;
    if (node_image::entry_type(file) != 'f') history("Preserve unexpected original image history entry");
    if (name == "admission.lock" || writer_temporary(name)) continue;
    if (!ends_with(name, ".json")) full("Original image history requires explicit maintenance");
    if (++count > 1024) full("Original image history requires explicit maintenance");
    if (count % 32 == 0) check_access(access, true);
    const Json::Value other = read_record(file);
    if (name.substr(0, name.size() - 5) != node_image::task_key(other["scope"], other["request_id"].asString())) {
      history("Original image history filename differs from its identity");
    }
    std::error_code size_error;
    metadata += fs::file_size(file, size_error);
    if (metadata > kMetadataLimit) full("Original image metadata requires explicit maintenance");
    bool over = false;
    const std::uint64_t more = node_image::reservation(other["body"]["source"], over);
    if (over || reserved > UINT64_MAX - more) {
      throw Error("NODE_IMAGE_CAPACITY", "Image reservations exceed the finite capacity");
    }
    reserved += more;
  }
  if (overflow) throw Error("NODE_IMAGE_CAPACITY", "Image reservations exceed the finite capacity");
  std::uint64_t available = 0;
  if (!node_image::available_bytes(access.root, available) || available < reserved ||
      available - reserved < kSafetyMargin) {
    throw Error("NODE_IMAGE_CAPACITY", "Original image admission lacks reserved transfer space and safety margin");
  }
  check_access(access, true);
  atomic_write(path, text, false, true, false);
  check_access(access, true);
  return node_image::public_record(record);
}

Json::Value node_image_task_read(const NodeImageTaskAccess& access, const std::string& request_id) {
  return node_image::public_record(stored(access, request_id));
}

Json::Value node_image_task_original(const NodeImageTaskAccess& access, const std::string& request_id) {
  return stored(access, request_id);
}

bool node_image_task_transfer_started(const NodeImageTaskAccess& access, const std::string& request_id) {
  return stored(access, request_id)["transfer_started"] == Json::Value(true);
}

void node_image_task_transfer_mark(const NodeImageTaskAccess& access, const std::string& request_id) {
  if (!node_image::request_id_text(request_id)) invalid();
  check_access(access, false);
  const fs::path dir = existing_directory();
  const FileLock lock(dir / "admission.lock", false);
  const fs::path path = dir / (node_image::task_key(access.scope, request_id) + ".json");
  if (node_image::entry_type(path) == 0) throw Error("NOT_FOUND", "Original image admission was not found");
  Json::Value record = read_record(path);
  belongs(record, access.scope, request_id);
  check_access(access, false);
  if (record["transfer_started"] == Json::Value(true)) return;
  record["transfer_started"] = true;
  rewrite(access, path, record);
}

bool node_image_task_execution_begin(const NodeImageTaskAccess& access, const std::string& request_id) {
  if (!node_image::request_id_text(request_id)) invalid();
  check_access(access, true);
  const fs::path dir = existing_directory();
  const FileLock lock(dir / "admission.lock", false);
  Json::Value record = node_image_task_original(access, request_id);
  if (record["execution_started"] == Json::Value(true)) return false;
  if (record["transfer_started"] != Json::Value(true)) {
    throw Error("NODE_IMAGE_DESCRIPTOR_REQUIRED", "Receive the original package before execution");
  }
  record["execution_started"] = true;
  rewrite(access, record_path(access, request_id, false), record);
  return true;
}

}  // namespace orvik
