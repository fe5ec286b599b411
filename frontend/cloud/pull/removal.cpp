// The `cloud cache` command: the listing and the two-phase removal of one
// complete cache with the objects no other complete cache uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using namespace pull;

// Declared noreturn, so callers may use it as the last step of a failed check and the code after
// it can rely on the condition holding.
[[noreturn]] void corrupt(const char* message) { throw Error("CACHE_CORRUPT", message); }

// Looks at the entry itself and does not follow a link, so a dangling symlink still counts as
// present.
bool present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Digests listed by the complete caches of the data root (records that fail
// to load count for nothing), counted once per cache; `except` is left out.
std::map<std::string, std::uint64_t> references(const Store& store, const std::string& except) {
  // Starts empty, so a digest that no counted cache lists has no entry; callers test this with
  // count() or read it as 0 through operator[].
  std::map<std::string, std::uint64_t> count;
  for (const Json::Value& entry : caches(store, false)) {
    if (entry["state"].asString() != "complete" || entry["cache_id"].asString() == except) continue;
    for (const Json::Value& object : entry["objects"]) ++count[object["digest"].asString()];
  }
  return count;
}

// Copies only the members a caller needs from the saved record; the trash path and the object list
// stay in the file.
Json::Value removal_result(const Json::Value& record, bool replayed) {
  return object({{"cache_id", record["cache_id"]},
                 {"state", record["state"]},
                 {"released_bytes", record["released_bytes"]},
                 {"released_objects", record["released_objects"]},
                 {"cleanup_pending", record["cleanup_pending"]},
                 {"replayed", replayed}});
}

// Runs before continue_removal touches the disk, because the record decides which directory is
// moved and which objects are deleted. The ID and trash path must equal the ones the caller worked
// out again from the cache ID, so a record cannot point the removal at another place.
void validate_record(const Json::Value& record, const fs::path& cache_dir, const fs::path& trash_dir) {
  if (!record.isObject()) corrupt("Cache removal record must be an object");
  // A missing or non-string state becomes an empty string, which matches none of the four states
  // and is rejected below.
  const std::string state = record["state"].isString() ? record["state"].asString() : std::string();
  if (state != "prepared" && state != "removed" && state != "cleanup_pending" && state != "completed") {
    corrupt("Cache removal state is invalid");
  }
  // Both finished states carry completed_at, since continue_removal writes it even when some
  // cleanup is left over.
  const bool finished = state == "cleanup_pending" || state == "completed";
  if (finished) {
    exact_fields(record,
                 {"schema_version", "cache_id", "state", "trash_path", "exclusive", "released_bytes",
                  "released_objects", "cleanup_pending", "created_at", "completed_at"},
                 "Cache removal record");
  } else {
    exact_fields(record,
                 {"schema_version", "cache_id", "state", "trash_path", "exclusive", "released_bytes",
                  "released_objects", "cleanup_pending", "created_at"},
                 "Cache removal record");
  }
  // Checks the type and a minimum length of 20 characters only; the text is not parsed as a time.
  auto long_text = [&](const char* member) {
    return record[member].isString() && record[member].asString().size() >= 20;
  };
  const bool values = is_unsigned(record["schema_version"]) && record["schema_version"].asUInt64() == 1 &&
                      record["cache_id"].isString() && record["cache_id"].asString() == cache_dir.filename().string() &&
                      record["trash_path"].isString() && record["trash_path"].asString() == trash_dir.string() &&
                      long_text("created_at") && is_unsigned(record["released_bytes"]) &&
                      is_unsigned(record["released_objects"]) && is_unsigned(record["cleanup_pending"]) &&
                      record["exclusive"].isArray() && record["exclusive"].size() <= 1000000 &&
                      (!finished || long_text("completed_at"));
  if (!values) corrupt("Cache removal record values are invalid");
  std::set<std::string> seen;
  for (const Json::Value& object : record["exclusive"]) {
    exact_fields(object, {"digest", "size"}, "Cache removal object");
    const std::string digest = object["digest"].isString() ? object["digest"].asString() : std::string();
    // The insert comes last, so only a digest that passed the other tests is remembered. A
    // repeated digest is refused because it would be counted twice in the released total.
    if (!cloud_match(digest, digest_pattern()) || !is_unsigned(object["size"]) || object["size"].asUInt64() < 1 ||
        object["size"].asUInt64() > kObjectLimit || !seen.insert(digest).second) {
      corrupt("Cache removal object set is invalid");
    }
  }
  // The pending count may exceed the object count by one, because the trash directory is counted
  // as well. With 3 objects the limits are 3 released and 4 pending.
  const std::uint64_t n = record["exclusive"].size();
  if (record["released_objects"].asUInt64() > n || record["cleanup_pending"].asUInt64() > n + 1) {
    corrupt("Cache removal counters are invalid");
  }
}

// Drives a record from its saved state to the end, for a fresh removal as well as a repeated one.
// The order is directory move, state "removed", object deletion, trash deletion, final counters. A
// run that stops part way can be repeated, since files that are already gone count as released.
Json::Value continue_removal(const Store& store, Json::Value record, const fs::path& path, const fs::path& cache_dir,
                             const fs::path& trash_dir, bool replayed) {
  validate_record(record, cache_dir, trash_dir);
  if (record["state"].asString() == "prepared") {
    // Exactly one of the two directories must exist in this state. Only the cache directory means
    // the move has not happened yet; only the trash directory means an earlier run moved it but
    // stopped before saving "removed", so the rename is skipped.
    const bool cache_there = present(cache_dir);
    const bool trash_there = present(trash_dir);
    if (cache_there && trash_there) corrupt("Cache removal has two live directory copies");
    if (!cache_there && !trash_there) corrupt("Cache removal lost both directory states");
    // RENAME_NOREPLACE makes the call fail if the target has appeared, instead of replacing it. A
    // rename works only within one file system, so the cache and trash roots must share one.
    if (cache_there && ::renameat2(AT_FDCWD, cache_dir.c_str(), AT_FDCWD, trash_dir.c_str(), RENAME_NOREPLACE) != 0) {
      throw Error("IO_ERROR", "Cannot atomically remove the cache directory");
    }
    record["state"] = "removed";
    save_json(path, record);
  }
  // A finished removal returns its saved counters and deletes nothing; replayed is true here
  // whatever the caller passed.
  if (record["state"].asString() == "completed") return removal_result(record, true);
  // A cache published since the removal was prepared may list an exclusive
  // object again: it keeps it, and the object counts as released.
  const std::map<std::string, std::uint64_t> others = references(store, cache_dir.filename().string());
  // The totals start from zero on each run and are worked out over the whole list, so a retry
  // replaces the old counters and does not add to them.
  std::uint64_t released = 0, bytes = 0;
  for (const Json::Value& object : record["exclusive"]) {
    const std::string digest = object["digest"].asString();
    if (others.count(digest)) {
      ++released;
      continue;
    }
    const fs::path object_file = object_path(store, digest);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(object_file, ec);
    bool gone = ec || status.type() == fs::file_type::not_found;
    // Only a regular file is deleted. A directory or symlink at that path is left alone and stays
    // in the pending count.
    if (!gone && fs::is_regular_file(status) && direct_child(object_file, object_file.parent_path())) {
      gone = fs::remove(object_file, ec) && !ec;
    }
    // A file that an earlier run deleted adds its size again here, which keeps released_bytes
    // complete after a retry. An object kept for another cache adds no bytes.
    if (gone) {
      ++released;
      bytes += object["size"].asUInt64();
    }
  }
  std::error_code trash_error;
  fs::remove_all(trash_dir, trash_error);
  // With 3 objects, 2 of them released and a trash directory that could not be deleted, this gives
  // 3 + 1 - 2 = 2. A trash directory that no longer exists is not an error for remove_all.
  const std::uint64_t pending = record["exclusive"].size() + (trash_error ? 1 : 0) - released;
  record["released_bytes"] = Json::UInt64(bytes);
  record["released_objects"] = Json::UInt64(released);
  record["cleanup_pending"] = Json::UInt64(pending);
  record["state"] = pending ? "cleanup_pending" : "completed";
  record["completed_at"] = timestamp();
  save_json(path, record);
  return removal_result(record, replayed);
}

Json::Value remove_cache(const Store& store, const std::string& cache_id, bool plan) {
  // The ID is matched before it is used, because it becomes a file name under the removal root and
  // a directory name under the cache and trash roots.
  if (!cloud_match(cache_id, cache_id_pattern())) throw Error("INVALID_ARGUMENT", "Cache ID is invalid");
  for (const fs::path& dir : {cache_root(store), object_root(store), removal_root(store), trash_root(store)}) {
    create_private_directories(dir);
  }
  // The lock object lives until the function returns, so counting references, writing the record
  // and deleting objects happen under one lock.
  FileLock lock(cache_lock_path(store), true);
  const fs::path path = removal_root(store) / (cache_id + ".json");
  const fs::path cache_dir = cache_root(store) / cache_id;
  const fs::path trash_dir = trash_root(store) / cache_id;
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) {
    if (!regular_child(path, removal_root(store))) corrupt("Cache removal record is unsafe");
    Json::Value record = read_json(path);
    // A completed removal whose cache was pulled anew removes the new cache.
    const bool renewed = record.isObject() && record["state"] == "completed" && present(cache_dir);
    if (!renewed) {
      if (plan) throw Error("NOT_FOUND", "Cache has already been removed");
      // An existing record is carried on from its saved state, so repeating the command after an
      // interruption finishes the work and reports it as replayed.
      return continue_removal(store, record, path, cache_dir, trash_dir, true);
    }
  }
  if (!present(cache_dir)) throw Error("NOT_FOUND", "Cache was not found");
  const Json::Value cache = load_complete_cache(store, cache_dir, true, "");
  std::map<std::string, std::uint64_t> count = references(store, "");
  Json::Value exclusive(Json::arrayValue);
  std::uint64_t exclusive_bytes = 0;
  for (const Json::Value& object : cache["objects"]) {
    // The count includes the cache being removed, so 1 means no other complete cache lists the
    // digest. If this cache lists x and y and another lists y, x has count 1 and is exclusive,
    // while y has count 2 and is kept.
    if (count[object["digest"].asString()] != 1) continue;
    // The namespace is spelled out because the loop variable object hides the function of the same
    // name.
    exclusive.append(orvik::object({{"digest", object["digest"]}, {"size", object["size"]}}));
    exclusive_bytes += object["size"].asUInt64();
  }
  // A plan stops here, before a record is written or anything is moved; the shared number is the
  // cache's object count less the exclusive ones.
  if (plan) {
    return object({{"cache_id", cache_id},
                   {"version_id", cache["version_id"]},
                   {"exclusive_bytes", Json::UInt64(exclusive_bytes)},
                   {"exclusive_objects", Json::UInt64(exclusive.size())},
                   {"shared_objects", Json::UInt64(cache["objects"].size() - exclusive.size())},
                   {"plan", true}});
  }
  Json::Value record = object({{"schema_version", 1},
                               {"cache_id", cache_id},
                               {"state", "prepared"},
                               {"trash_path", trash_dir.string()},
                               {"exclusive", exclusive},
                               {"released_bytes", 0},
                               {"released_objects", 0},
                               {"cleanup_pending", Json::UInt64(exclusive.size())},
                               {"created_at", timestamp()}});
  // The record must be on disk before the directory moves, as it holds the only list of objects to
  // delete once the cache has gone to the trash. It also replaces the completed record of an
  // earlier removal of the same ID.
  save_json(path, record);
  return continue_removal(store, record, path, cache_dir, trash_dir, false);
}

}  // namespace

// Arguments of the wrong type fall back instead of failing: a plan that is not a JSON boolean
// counts as false, so the removal is carried out, and a cache_id that is not a string becomes
// empty and goes to the pattern check in remove_cache.
Json::Value cloud_cache_command(const Store& store, const std::string& operation, const Json::Value& arguments) {
  const bool plan = arguments["plan"].isBool() && arguments["plan"].asBool();
  const std::string cache_id = arguments["cache_id"].isString() ? arguments["cache_id"].asString() : std::string();
  if (operation == "list") {
    const Json::Value list = caches(store, true);
    return object({{"caches", list}, {"count", Json::UInt64(list.size())}});
  }
  if (operation == "remove") return remove_cache(store, cache_id, plan);
  throw Error("INVALID_ARGUMENT", "Use cloud cache list or cloud cache remove <cache-id>");
}

}  // namespace orvik
