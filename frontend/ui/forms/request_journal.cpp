/*
 * Keeps at most one pending request per scope in a JSON file, so that a different change cannot
 * start while the outcome of an earlier one is unknown. local() checks the scope and returns three
 * closures that share the same paths and hold no record in memory, so each call reads the file
 * anew. begin and resolve take the scope's lock before they read, compare and write; pending reads
 * without it. A request goes from begin to resolve, which keeps the file but marks it resolved,
 * and the next begin may then replace it.
 */
#include "frontend/ui/forms/request_journal.h"

#include <memory>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace fs = std::filesystem;

namespace orvik::native_request_journal {

namespace {

// The scope becomes part of a file name, so '/' and '.' are refused and it cannot lead out of the
// forms directory.
bool valid_scope(const std::string& scope) {
  if (scope.empty() || scope.size() > 128) return false;
  for (unsigned char c : scope) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The type is tested before the value: 1.0 and true are refused as versions though they could
// convert to 1.
bool valid_record(const Json::Value& record) {
  if (!record.isObject()) return false;
  const Json::Value& version = member(record, "schema_version");
  const bool integer = version.type() == Json::intValue || version.type() == Json::uintValue;
  if (!integer || version.asLargestInt() != 1) return false;
  const Json::Value& id = member(record, "request_id");
  return id.isString() && !id.asString().empty() && member(record, "resolved").isBool() &&
         member(record, "signature").isString();
}

// The record on disk when it is pending, else null; INVALID_STATE for a
// record that is not valid.
Json::Value read_pending(const fs::path& file) {
  if (!entry_exists(file)) return Json::Value();
  Json::Value record = read_json(file);
  if (!valid_record(record)) {
    throw Error("INVALID_STATE", "Native request record is invalid; preserve it for diagnosis");
  }
  if (record["resolved"].asBool()) return Json::Value();
  return record;
}

struct Paths {
  fs::path dir;
  fs::path record;
  fs::path lock;
};

// The directory comes first because the lock file lives in it. The caller holds the lock for as
// long as it keeps the returned pointer.
std::unique_ptr<FileLock> take_lock(const Paths& paths) {
  try {
    create_private_directories(paths.dir);
  } catch (const fs::filesystem_error& error) {
    throw file_system_failure(error);
  }
  return std::make_unique<FileLock>(paths.lock, /*wait=*/false);
}

}  // namespace

Journal local(const fs::path& base, const std::string& scope) {
  if (!valid_scope(scope)) throw Error("INVALID_ARGUMENT", "Invalid native request scope");
  // Shared ownership keeps the paths alive in the closures after local() returns, and in copies of
  // the Journal.
  auto paths = std::make_shared<const Paths>(Paths{base / "forms", base / "forms" / ("gui-pending-" + scope + ".json"),
                                                   base / "forms" / ("gui-pending-" + scope + ".lock")});
  Journal journal;
  journal.pending = [paths] { return read_pending(paths->record); };
  journal.begin = [paths](const Json::Value& record) {
    // A record the journal could not read back would block the scope for good.
    const Json::Value& id = member(record, "request_id");
    if (!id.isString() || id.asString().empty() || !member(record, "signature").isString()) {
      throw Error("INVALID_ARGUMENT", "Native request record needs a request id and a signature");
    }
    // Taken before the read, so no other holder can write between the comparison and the save.
    std::unique_ptr<FileLock> lock = take_lock(*paths);
    const Json::Value current = read_pending(paths->record);
    if (!current.isNull() && (member(current, "request_id") != member(record, "request_id") ||
                              member(current, "signature") != member(record, "signature"))) {
      throw Error("OUTCOME_UNKNOWN", "Check the original request before another change", current);
    }
    Json::Value copy = record;
    // Set after the copy, so values the caller supplied for these two members are overridden.
    copy["schema_version"] = 1;
    copy["resolved"] = false;
    save_json(paths->record, copy);
  };
  journal.resolve = [paths](const std::string& request_id) {
    std::unique_ptr<FileLock> lock = take_lock(*paths);
    Json::Value current = read_pending(paths->record);
    // Nothing pending, or already resolved: repeating a resolve does no harm, whatever the id.
    if (current.isNull()) return;
    if (member(current, "request_id") != Json::Value(request_id)) {
      throw Error("OUTCOME_UNKNOWN", "Another native request is pending", current);
    }
    current["resolved"] = true;
    save_json(paths->record, current);
  };
  return journal;
}

}  // namespace orvik::native_request_journal
