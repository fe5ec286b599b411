#include "frontend/web/image_files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <set>

#include "frontend/image/local/local_image.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik::web_image_files {

namespace fs = std::filesystem;

namespace {

bool lower_hex(const std::string& text, std::size_t digits) {
  return text.size() == digits && full_match(text, "[0-9a-f]+");
}

fs::path object_path(const fs::path& dir, const std::string& digest) {
  return dir / "objects" / digest.substr(0, 2) / digest;
}

// The stored declaration with `local_directory` set, as the local image
// readers take it.
Json::Value working_copy(const Json::Value& descriptor, const fs::path& dir) {
  Json::Value copy = descriptor;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(dir, ec);
  copy["local_directory"] = utf8(ec ? dir : canonical);
  return copy;
}

void write_new(const fs::path& path, const std::string& bytes) {
  try {
    create_private_directories(path.parent_path());
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
  atomic_write(path, bytes, false, true, false);
}

// What is free for this user on the volume of `path` (or its nearest
// existing parent).
std::uint64_t available_space(fs::path path) {
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    if (!path.has_parent_path() || path.parent_path() == path) return 0;
    path = path.parent_path();
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

fs::path directory(const fs::path& home, const std::string& id) {
  if (!lower_hex(id, 32)) throw Error("INVALID_ARGUMENT", "Invalid browser image transfer ID");
  fs::path dir = home / "images" / id;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw Error("INVALID_STATE", "Browser transfer directory cannot be a link");
  }
  return dir;
}

Json::Value begin(const fs::path& home, const std::string& id, const Json::Value& descriptor) {
  const Json::Value& objects = member(descriptor, "objects");
  if (!descriptor.isObject() || member(descriptor, "format") != Json::Value("orvik-image-directory/1") ||
      member(descriptor, "state") != Json::Value("complete") || !objects.isArray() || objects.empty() ||
      objects.size() > 1000000) {
    throw Error("PACKAGE_INVALID", "Select an exported image directory containing image.json");
  }
  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (const Json::Value& entry : objects) {
    const std::string digest = text_of(member(entry, "digest"));
    const Json::Value& size = member(entry, "size");
    if (!lower_hex(digest, 64) || !size.isIntegral() || (size.isInt64() && size.asInt64() < 0) ||
        size.asLargestUInt() == 0 || size.asLargestUInt() > kObjectLimit || !seen.insert(digest).second) {
      throw Error("PACKAGE_INVALID", "Invalid uploaded image object declaration");
    }
    total += size.asLargestUInt();
  }
  const fs::path dir = directory(home, id);
  const fs::path declared = dir / "image.json";
  if (!entry_exists(declared)) {
    if (available_space(home) < total) throw Error("INSUFFICIENT_SPACE", "Not enough space to stage this image");
    write_new(declared, encode(descriptor));
  } else if (read_json(declared) != descriptor) {
    throw Error("REQUEST_CONFLICT", "Original browser upload describes another image");
  }
  const Json::Value copy = working_copy(descriptor, dir);
  Json::Value missing(Json::arrayValue);
  std::uint64_t bytes = 0;
  for (const Json::Value& entry : objects) {
    const std::string digest = entry["digest"].asString();
    const std::uint64_t size = entry["size"].asLargestUInt();
    if (!entry_exists(object_path(dir, digest))) {
      missing.append(entry);
      bytes += size;
    } else {
      local_image_read_object(copy, digest, size);
    }
  }
  Json::Value result(Json::objectValue);
  result["upload_id"] = id;
  result["bytes"] = Json::Value::UInt64(bytes);
  result["total_bytes"] = Json::Value::UInt64(total);
  result["objects"] = missing;
  return result;
}

std::uint64_t object_size(const fs::path& home, const std::string& id, const std::string& digest) {
  if (!lower_hex(digest, 64)) throw Error("INVALID_ARGUMENT", "Invalid image object digest");
  const Json::Value declared = read_json(directory(home, id) / "image.json");
  for (const Json::Value& entry : member(declared, "objects")) {
    if (text_of(member(entry, "digest")) == digest && member(entry, "size").isIntegral()) {
      return member(entry, "size").asLargestUInt();
    }
  }
  throw Error("PACKAGE_INVALID", "Uploaded object was not declared by this transfer");
}

void store_object(const fs::path& home, const std::string& id, const std::string& digest, const std::string& bytes) {
  const std::uint64_t size = object_size(home, id, digest);
  if (bytes.size() != size || orvik::digest(bytes) != digest) {
    throw Error("PACKAGE_INVALID", "Uploaded object length or SHA-256 mismatch");
  }
  const fs::path dir = directory(home, id);
  FileLock serial(dir / ("object-" + digest + ".lock"), true);
  const fs::path path = object_path(dir, digest);
  if (entry_exists(path)) {
    local_image_read_object(working_copy(read_json(dir / "image.json"), dir), digest, size);
    return;
  }
  write_new(path, bytes);
}

}  // namespace orvik::web_image_files
