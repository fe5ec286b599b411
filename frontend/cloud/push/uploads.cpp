// The uploads directory of a data root and the capture records in it.
#include <sys/stat.h>

#include <set>

#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace push {

fs::path uploads_directory(const Store& store) { return store.root / "cloud" / "uploads"; }

// The name depends on the request ID alone, so the same ID finds the same directory again without
// an index. The result is "capture_" plus the first 32 digits of the digest, 40 characters in all.
std::string capture_id(const std::string& request_id) { return "capture_" + digest(request_id).substr(0, 32); }

// Returns normally only if the metadata holds and each listed object can be read back with its
// recorded size and digest. cloud_push_original_capture passes the record's own fingerprint, so
// there the comparison holds by itself and the other checks decide.
void validate_capture_record(const fs::path& directory, const Json::Value& record, const std::string& fingerprint) {
  const Json::Value& objects = member(record, "objects");
  const Json::Value& schema = member(record, "schema_version");
  if (!record.isObject() || !schema.isIntegral() || schema.asLargestInt() != 1 ||
      text_of(member(record, "state")) != "complete" || text_of(member(record, "fingerprint")) != fingerprint ||
      !objects.isArray() || objects.empty()) {
    throw Error("CAPTURE_CORRUPT", "Saved Cloud capture metadata is invalid");
  }
  std::set<std::string> seen;
  std::string bytes;
  for (const Json::Value& entry : objects) {
    const std::string digest_text = text_of(member(entry, "digest"));
    const Json::Value& size_value = member(entry, "size");
    // A size that is missing, negative or not a number becomes 0, which the lower bound below
    // rejects.
    const std::uint64_t size = size_value.isUInt64() ? size_value.asUInt64() : 0;
    const Error closure("CAPTURE_CORRUPT", "Saved Cloud capture object closure is invalid");
    // The order matters: the digest becomes part of a file path, so its form is checked before
    // object_path sees it. The set insertion refuses a digest listed twice.
    if (!full_match(digest_text, "[0-9a-f]{64}") || !seen.insert(digest_text).second || size < 1 ||
        size > kRangeBytes) {
      throw closure;
    }
    switch (read_exact(object_path(directory, digest_text), size, bytes)) {
      case FileRead::wrong_type_or_size:
        throw closure;
      case FileRead::read_failed:
        throw Error("CAPTURE_CORRUPT", "Saved Cloud capture object failed SHA-256 verification");
      case FileRead::ok:
        if (digest(bytes) != digest_text) {
          throw Error("CAPTURE_CORRUPT", "Saved Cloud capture object failed SHA-256 verification");
        }
    }
  }
}

}  // namespace push

Json::Value cloud_push_original_capture(const Store& store, const std::string& request_id) {
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Use the original upload request");
  const fs::path uploads = push::uploads_directory(store);
  const std::string id = push::capture_id(request_id);
  const fs::path directory = uploads / id;
  struct stat st {};
  // lstat looks at the link itself, not its target. A path that does not exist passes here and is
  // dealt with by the next check.
  if ((::lstat(uploads.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ||
      (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    throw Error("CAPTURE_CORRUPT", "Preserve aliased original upload data");
  }
  // No directory means nothing was captured for this request, which is a null result and not an
  // error. From here on, a missing capture.json counts as corruption.
  if (::lstat(directory.c_str(), &st) != 0) return Json::Value();
  const fs::path file = directory / "capture.json";
  // The link count must be 1, so a file that is also reachable under another hard-linked name is
  // refused. The size limit of 16 MiB applies before the file is parsed.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > 16777216) {
    throw Error("CAPTURE_CORRUPT", "Preserve invalid original capture");
  }
  const Json::Value record = read_json(file);
  // The directory name carries only part of the digest, so the record must also name the full
  // request ID.
  if (member(record, "request_id") != Json::Value(request_id) || member(record, "capture_id") != Json::Value(id)) {
    throw Error("CAPTURE_CORRUPT", "Original capture request differs");
  }
  push::validate_capture_record(directory, record, text_of(member(record, "fingerprint")));
  return record;
}

}  // namespace orvik
