// The object cache of a data root and its complete caches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/image_paths.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace pull {

// Keeps downloaded objects under their digests and publishes cache records that list them by
// digest and size. An object lives in a subdirectory named after the first two characters of its
// digest; a cache is a directory whose cache.json names its objects. Objects have to be stored
// before the publish, because publishing loads the staged record back and looks up what it lists.
// The cloud_cache functions take the lock file in the cloud directory around their file work,
// while the loader and the listing take no lock themselves. Loading checks presence and size,
// whereas asking for or reading a single object hashes its bytes again.
fs::path cloud_root(const Store& store) { return store.root / "cloud"; }
fs::path object_root(const Store& store) { return cloud_root(store) / "objects"; }
fs::path cache_root(const Store& store) { return cloud_root(store) / "cache"; }
fs::path trash_root(const Store& store) { return cloud_root(store) / "trash"; }
fs::path removal_root(const Store& store) { return cloud_root(store) / "removals"; }
fs::path object_path(const Store& store, const std::string& digest) {
  return object_root(store) / digest.substr(0, 2) / digest;
}
fs::path cache_lock_path(const Store& store) { return cloud_root(store) / "cache.lock"; }

// Accepts 1 to 256 bytes from '!' to '~', so spaces, control characters and non-ASCII bytes are
// refused. As a newline cannot pass, publishing can use it as the separator when it hashes the
// subject into a cache ID.
bool safe_subject(const std::string& text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// Resolves links in both paths before comparing, so an entry that is a link to somewhere outside
// the directory fails even though its spelled path looks right. If either path cannot be resolved
// the answer is false.
bool direct_child(const fs::path& file, const fs::path& dir) {
  std::error_code a, b;
  const fs::path f = fs::weakly_canonical(file, a);
  const fs::path d = fs::weakly_canonical(dir, b);
  if (a || b) return false;
  return f.parent_path() == d;
}

// The status is taken of the entry itself, so a link to a regular file counts as a link and gives
// false.
bool regular_child(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  return !ec && fs::is_regular_file(status) && direct_child(file, dir);
}

// JsonCpp can hold the same number as signed or unsigned: the literal 1 that publishing assigns is
// an intValue. Both kinds are accepted, while negatives, reals and numeric strings are not.
bool is_unsigned(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}

// Replaces what `bytes` held; an empty file gives true with an empty string, and a file that
// cannot be opened leaves `bytes` as it was.
bool read_whole(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

namespace {

// An equal member count plus the presence of each name rules out both missing and extra members.
// With the names digest and size, an object that also has a third member fails on 3 against 2
// before a name is looked up.
void exact_with(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label,
                const char* code, const char* suffix) {
  if (!value.isObject()) throw Error(code, label + " must be an object");
  bool same = value.size() == names.size();
  for (std::string_view name : names) {
    if (!same) break;
    same = value.isMember(name.data(), name.data() + name.size());
  }
  if (!same) throw Error(code, label + suffix);
}

[[noreturn]] void corrupt(const char* message) { throw Error("CACHE_CORRUPT", message); }

// Reads exactly `size` bytes of a regular file opened without following a
// link; false when it cannot be opened, is no regular file of that size or
// gives fewer bytes.
bool read_exact(const fs::path& path, std::uint64_t size, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // below, even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
  bytes.assign(ok ? size : 0, '\0');
  std::uint64_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    // Zero means the file ended before the size seen above. After a false result `bytes` may be
    // partly filled, so callers must not use it.
    if (n <= 0) ok = false;
    else done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return ok;
}

// The digest becomes part of a path and the size becomes a buffer length, so both are checked
// before either is used. Empty objects are not admitted.
bool valid_identity(const std::string& digest, std::uint64_t size) {
  return cloud_match(digest, digest_pattern()) && size >= 1 && size <= kObjectLimit;
}

// The check of has_object; with `bytes` the hashed bytes are kept.
bool check_object(const Store& store, const std::string& digest, std::uint64_t size, std::string* bytes) {
  if (!valid_identity(digest, size)) throw Error("INVALID_ARGUMENT", "Cache object identity is invalid");
  // The lock file lies in the parent of the object directory, so the directories have to exist
  // before the lock is taken.
  create_private_directories(object_root(store));
  FileLock lock(cache_lock_path(store), true);
  const fs::path path = object_path(store, digest);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing file can set the error code as well as the not_found type. Only the other errors are
  // failures here; a missing object is the plain answer false.
  if (ec && status.type() != fs::file_type::not_found) {
    throw Error("IO_ERROR", "Cannot inspect an existing cache object");
  }
  if (status.type() == fs::file_type::not_found) return false;
  if (!fs::is_regular_file(status)) corrupt("Existing cache object has an unsafe type");
  if (!direct_child(path, path.parent_path())) return false;
  const std::uint64_t actual = fs::file_size(path, ec);
  if (ec) corrupt("Existing cache object has an unsafe type");
  // A wrong size, like a wrong hash below, gives false instead of an error. The caller can then
  // store the object again, which replaces the damaged file.
  if (actual != size) return false;
  std::string held;
  if (!read_exact(path, size, held)) throw Error("IO_ERROR", "Cannot read an existing cache object");
  if (orvik::digest(held) != digest) return false;
  // Hands out the same buffer that was hashed; a second read could return different bytes.
  if (bytes) *bytes = std::move(held);
  return true;
}

}  // namespace

// The three wrappers share one check and differ in the error: a mismatch here is blamed on the
// protocol, while the other two report a corrupt local cache.
void exact(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label) {
  exact_with(value, names, label, "CLOUD_PROTOCOL_ERROR", " fields do not match protocol v1");
}
void exact_local(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label) {
  exact_with(value, names, label, "CACHE_CORRUPT", " fields do not match schema v2");
}
void exact_fields(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label) {
  exact_with(value, names, label, "CACHE_CORRUPT", " fields do not match schema v1");
}

// ---- complete caches

Json::Value load_complete_cache(const Store& store, const fs::path& dir, bool verify, const std::string& expected_id) {
  // An empty `expected_id` means a published cache, whose directory name is its ID. Otherwise
  // `dir` is a stage being checked before its rename, and the ID comes from the caller. Throws on
  // the first rule broken; the caller holds the lock where one is needed.
  const std::string name = dir.filename().string();
  bool identity = direct_child(dir, cache_root(store));
  if (expected_id.empty()) {
    identity = identity && cloud_match(name, cache_id_pattern());
  } else {
    // Finding the prefix at position 0 ties the stage to its ID: the name must be ".stage-", the
    // ID, "-" and then the unique part.
    identity = identity && cloud_match(expected_id, cache_id_pattern()) && name.rfind(".stage-" + expected_id + "-", 0) == 0;
  }
  if (!identity) corrupt("Cache directory identity is invalid");
  const std::string id = expected_id.empty() ? name : expected_id;
  Json::Value record = read_json(dir / "cache.json");
  // Comes before the lookups below, since indexing a missing member of a non-const value would add
  // it as null. It also means the totals added at the end must not be saved into cache.json.
  exact_fields(record,
               {"schema_version", "cache_id", "state", "namespace", "service_id", "account_subject", "repository_id",
                "version_id", "manifest_sha256", "selector", "guest_arch", "created_at", "objects"},
               "Cache metadata");
  // A member that is not a string reads as empty text, so a wrong type ends in the corrupt error
  // below and not in a JsonCpp exception.
  auto text = [&](const char* member) { return record[member].isString() ? record[member].asString() : std::string(); };
  const std::string ns = text("namespace");
  const std::string arch = text("guest_arch");
  const Json::Value& objects = record["objects"];
  // The namespace selects the ID form: a private cache names a repository, an official one a
  // publication. The stored cache_id must equal the ID from the directory, so a renamed or copied
  // cache directory is refused.
  const bool values =
      is_unsigned(record["schema_version"]) && record["schema_version"].asUInt64() == 1 &&
      record["cache_id"].isString() && text("cache_id") == id && text("state") == "complete" &&
      (ns == "private" || ns == "official") && record["service_id"].isString() && safe_subject(text("service_id")) &&
      record["account_subject"].isString() && safe_subject(text("account_subject")) &&
      cloud_match(text("repository_id"), ns == "private" ? repository_id_pattern() : publication_id_pattern()) &&
      cloud_match(text("version_id"), version_id_pattern()) && cloud_match(text("manifest_sha256"), digest_pattern()) &&
      cloud_match(text("selector"), selector_pattern()) && (arch == "i386" || arch == "x86_64" || arch == "aarch64") &&
      record["created_at"].isString() && text("created_at").size() >= 20 && objects.isArray() && !objects.empty() &&
      objects.size() <= 1000000;
  if (!values) corrupt("Cache metadata values are invalid");
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const Json::Value& object : objects) {
    exact_fields(object, {"digest", "size"}, "Cache object");
    const std::string digest = object["digest"].isString() ? object["digest"].asString() : std::string();
    const bool size_ok = is_unsigned(object["size"]) && object["size"].asUInt64() >= 1 &&
                         object["size"].asUInt64() <= kObjectLimit;
    // The order matters: the size is known to be a valid unsigned number before it is added. A
    // failed insert means a repeated digest, which would count its bytes twice, and an unsigned
    // sum smaller than the old total means it wrapped.
    if (!cloud_match(digest, digest_pattern()) || !size_ok || !seen.insert(digest).second ||
        total + object["size"].asUInt64() < total) {
      corrupt("Cache object set is invalid");
    }
    const std::uint64_t size = object["size"].asUInt64();
    total += size;
    if (verify) {
      const fs::path path = object_path(store, digest);
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      // Checks type, place and size without reading the contents. The last `!ec` stands after
      // file_size because that call sets the code anew.
      const bool present = !ec && fs::is_regular_file(status) && direct_child(path, path.parent_path()) &&
                           fs::file_size(path, ec) == size && !ec;
      if (!present) corrupt("A cache object is missing or has the wrong size");
    }
  }
  // Derived on each load and not kept on disk: objects of 5 and 7 bytes give stored_bytes 12 and
  // object_count 2.
  record["stored_bytes"] = Json::UInt64(total);
  record["object_count"] = Json::UInt64(objects.size());
  return record;
}

Json::Value caches(const Store& store, bool verify) {
  Json::Value list(Json::arrayValue);
  const fs::path root = cache_root(store);
  std::error_code ec;
  // A store that has no cache directory yet has an empty list, not an error.
  if (!fs::exists(fs::status(root, ec)) || ec) return list;
  std::vector<Json::Value> entries;
  try {
    fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      if (ec == std::errc::permission_denied) return list;
      throw Error("IO_ERROR", "Cannot enumerate the cloud cache");
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw Error("IO_ERROR", "Cannot enumerate the cloud cache");
      const fs::directory_entry& entry = *it;
      std::error_code kind;
      const fs::file_status own = entry.symlink_status(kind);
      bool keep = false;
      // A link or an entry of unknown type is judged by what it leads to. A link to a directory
      // outside the cache root is therefore kept, and the loader then refuses it, so it is listed
      // as corrupt instead of vanishing.
      if (!kind && own.type() != fs::file_type::symlink && own.type() != fs::file_type::unknown) {
        keep = fs::is_directory(own);
      } else {
        std::error_code followed;
        keep = fs::is_directory(fs::status(entry.path(), followed)) && !followed;
      }
      if (!keep) continue;
      try {
        entries.push_back(load_complete_cache(store, entry.path(), verify, ""));
      } catch (const Error& e) {
        // One bad cache must not hide the others, so its error becomes an entry under the
        // directory name. Callers have to look at `state` before using other members.
        entries.push_back(object({{"cache_id", entry.path().filename().string()},
                                  {"state", "corrupt"},
                                  {"error", object({{"code", e.code}, {"message", std::string(e.what())}})}}));
      }
    }
    // A failed increment may leave the iterator at its end, which stops the loop before the check
    // inside it runs; without this line a partial list would pass as complete.
    if (ec) throw Error("IO_ERROR", "Cannot enumerate the cloud cache");
  } catch (const fs::filesystem_error&) {
    throw Error("IO_ERROR", "Cannot enumerate the cloud cache");
  }
  // Directory order is unspecified. Corrupt entries carry a cache_id too, so the one comparison
  // serves both kinds.
  std::sort(entries.begin(), entries.end(), [](const Json::Value& a, const Json::Value& b) {
    return a["cache_id"].asString() < b["cache_id"].asString();
  });
  for (Json::Value& e : entries) list.append(std::move(e));
  return list;
}

}  // namespace pull

using namespace pull;

bool cloud_cache_has_object(const Store& store, const std::string& digest, std::uint64_t size) {
  return check_object(store, digest, size, nullptr);
}

std::string cloud_cache_read_object(const Store& store, const std::string& digest, std::uint64_t size) {
  std::string bytes;
  // Here a missing object and one with the wrong size or hash all end in the same error, since the
  // caller asked for bytes it expects to be held.
  if (!check_object(store, digest, size, &bytes)) corrupt("A cache object failed its SHA-256 verification");
  return bytes;
}

void cloud_cache_store_object(const Store& store, const std::string& digest, const std::string& bytes) {
  image_budget_check();
  // The bytes are hashed before the lock is taken, so nothing is written under a digest that does
  // not match, and others do not wait for this hashing.
  if (!cloud_match(digest, digest_pattern()) || bytes.empty() || bytes.size() > kObjectLimit ||
      orvik::digest(bytes) != digest) {
    throw Error("OBJECT_INTEGRITY_FAILED", "Cache object failed size or SHA-256 verification");
  }
  create_private_directories(object_root(store));
  FileLock lock(cache_lock_path(store), true);
  const fs::path path = object_path(store, digest);
  create_private_directories(path.parent_path());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) throw Error("IO_ERROR", "Cannot inspect cache object path");
  if (status.type() == fs::file_type::not_found) {
    image_budget_check();
    atomic_write(path, bytes, false, true, false);
    return;
  }
  // Only a regular file in its proper directory may be replaced; a link or a directory at the path
  // is an error.
  if (!fs::is_regular_file(status) || !direct_child(path, path.parent_path())) {
    corrupt("Existing cache object has an unsafe type");
  }
  const std::uint64_t actual = fs::file_size(path, ec);
  if (ec) throw Error("IO_ERROR", "Cannot size an existing cache object");
  if (actual == bytes.size()) {
    std::string held;
    if (!read_exact(path, actual, held)) throw Error("IO_ERROR", "Cannot read an existing cache object");
    // The object is already held intact, so storing it again writes nothing. A file with another
    // size or hash falls through and is rewritten.
    if (orvik::digest(held) == digest) return;
  }
  image_budget_check();
  atomic_write(path, bytes, true, true, false);
}

Json::Value cloud_cache_load(const Store& store, const std::string& cache_id) {
  // The ID is checked before it is joined to the cache root, as it becomes a path component.
  if (!cloud_match(cache_id, cache_id_pattern())) throw Error("INVALID_ARGUMENT", "Cache ID is invalid");
  create_private_directories(cloud_root(store));
  FileLock lock(cache_lock_path(store), true);
  const fs::path dir = cache_root(store) / cache_id;
  if (!entry_exists(dir)) throw Error("NOT_FOUND", "Cache was not found");
  return load_complete_cache(store, dir, true, "");
}

Json::Value cloud_cache_publish(const Store& store, const Json::Value& metadata) {
  image_budget_check();
  if (!metadata.isObject()) throw Error("INVALID_ARGUMENT", "Cache publication metadata must be an object");
  auto text = [&](const char* member) {
    return metadata[member].isString() ? metadata[member].asString() : std::string();
  };
  const std::string version = text("version_id");
  const std::string subject = text("account_subject");
  const std::string repository = text("repository_id");
  // Metadata without a namespace means private. One that is present but not a string becomes empty
  // and fails the identity check.
  const std::string ns = metadata.isMember("namespace") ? text("namespace") : std::string("private");
  const bool identity = cloud_match(version, version_id_pattern()) && safe_subject(subject) &&
                        ((ns == "private" && cloud_match(repository, repository_id_pattern())) ||
                         (ns == "official" && cloud_match(repository, publication_id_pattern())));
  if (!identity) throw Error("INVALID_ARGUMENT", "Cache publication identity is invalid");
  // The same namespace, subject and version give the same ID, which is how a repeated publish
  // finds the earlier one. The separators keep the parts distinct: "a" with "bc" and "ab" with "c"
  // hash differently.
  const std::string cache_id = "cache_" + orvik::digest(ns + "\n" + subject + "\n" + version).substr(0, 32);
  Json::Value record = metadata;
  // These five members are set here whatever the caller passed. The other eight must come from
  // `metadata`; a missing or extra one is caught when the stage is loaded.
  record["schema_version"] = 1;
  record["cache_id"] = cache_id;
  record["state"] = "complete";
  record["namespace"] = ns;
  record["created_at"] = timestamp();
  create_private_directories(cache_root(store));
  create_private_directories(object_root(store));
  FileLock lock(cache_lock_path(store), true);
  const fs::path final_dir = cache_root(store) / cache_id;
  if (entry_exists(final_dir)) {
    Json::Value existing = load_complete_cache(store, final_dir, true, "");
    // A repeat returns the record already on disk, with its first created_at. The same version
    // with another manifest digest is a conflict, and the existing cache stays as it is.
    if (existing["version_id"] == record["version_id"] && existing["manifest_sha256"] == record["manifest_sha256"] &&
        existing["account_subject"] == record["account_subject"]) {
      existing["replayed"] = true;
      return existing;
    }
    throw Error("CACHE_CONFLICT", "Deterministic cache identity has different metadata");
  }
  // The stage is a sibling of the final directory, so the rename stays within one directory and
  // the loader's parent check holds for both names.
  const fs::path stage = cache_root(store) / (".stage-" + cache_id + "-" + uuid());
  image_budget_check();
  create_private_directories(stage);
  try {
    save_json(stage / "cache.json", record);
    // Reads the record back from disk and applies the full check, so bad metadata or an object not
    // yet stored stops the publish before the final name exists.
    Json::Value loaded = load_complete_cache(store, stage, true, cache_id);
    image_budget_check();
    // RENAME_NOREPLACE makes the call fail if the final name has appeared since the check above,
    // instead of replacing an empty directory there.
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) != 0) {
      throw Error("IO_ERROR", "Cannot atomically publish the complete Cloud cache");
    }
    // Syncing the parent directory makes the new name durable. The cache is already in place by
    // then, so failing to open the directory does not fail the publish.
    const int dir = ::open(cache_root(store).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    loaded["replayed"] = false;
    return loaded;
  } catch (...) {
    // Removal errors go into this code so that the original exception is the one that reaches the
    // caller. After a successful rename the stage name is gone and nothing is removed.
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    throw;
  }
}

}  // namespace orvik
