// Retained disk records, the per-machine catalogue and exact attachment.
#include "frontend/store/disks.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <system_error>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

const char* const kUnavailable = "Retained media identity or file is unavailable; refresh the execution node's catalog";

// Takes the condition that must hold and throws when it is false. One shared message serves all
// the record checks, so the caller learns to refresh but not which check failed.
void unavailable(bool ok) {
  if (!ok) throw Error("MEDIA_REFERENCE_UNAVAILABLE", kUnavailable);
}

// The entry itself (not a link target) is a directory whose canonical path is
// the path itself.
bool plain_directory(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  // The first test sees a link only in the last component. Comparing with the canonical path also
  // catches a link higher up: with /a/link/b the canonical path differs, so it is refused.
  fs::path canonical = fs::canonical(path, ec);
  return !ec && canonical == path;
}

// A JSON number may be held as signed or unsigned depending on how it was made, so both types
// count as long as the value is not negative.
bool u64(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}

}  // namespace

namespace store {

void retained_directory(const Store& store) {
  const fs::path dir = store.root / "owned-disks";
  std::error_code ec;
  fs::file_status status = fs::symlink_status(dir, ec);
  // A missing directory is fine, since no disk has been remembered yet. The status is that of the
  // entry itself, so even a dangling link exists here and is refused below.
  if (!fs::exists(status)) return;
  if (!plain_directory(dir)) {
    throw Error("MEDIA_REFERENCE_UNAVAILABLE", "Retained media registry cannot be redirected");
  }
}

// Checks run from the record outwards: its shape, its path, the directories on the way, then the
// image file. Null means the record is not for this machine's list; a record that is this
// machine's but does not hold up throws.
Json::Value retained_asset(const Store& store, const Json::Value& config, const fs::path& file) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(file, ec);
  // The size cap of 16384 bytes is tested before the file is read, which bounds the memory one
  // record can take.
  unavailable(fs::is_regular_file(status) && fs::file_size(file, ec) <= 16384 && !ec);
  const Json::Value record = read_json(file);
  // Ownership is decided before the other fields are checked, so a wrong field in another
  // machine's record does not fail this machine's catalogue.
  if (member(record, "vm_id") != member(config, "vm_id")) return Json::Value();
  unavailable(member(record, "root_id") == member(store.record, "root_id"));
  // The id inside must match the file name, so a record copied to a second name does not become a
  // second asset.
  unavailable(member(record, "asset_id") == Json::Value(utf8(file.stem())));
  const Json::Value& format = member(record, "format");
  // The types are settled here because the code below calls asString() on these members. A removed
  // record must pass as well, since its state is looked at afterwards.
  unavailable(is_int(member(record, "schema_version"), 1) && member(record, "path").isString() &&
              member(record, "file_identity").isString() && u64(member(record, "capacity_bytes")) &&
              member(record, "created_at").isString() && format.isString() &&
              (format.asString() == "raw" || format.asString() == "qcow2"));
  const Json::Value& state = member(record, "state");
  if (state == Json::Value("removed")) return Json::Value();
  unavailable(state == Json::Value("retained"));
  const Json::Value& vm_id = member(config, "vm_id");
  const fs::path vm = store.vm_dir(vm_id.isString() ? vm_id.asString() : std::string());
  const fs::path relative(member(record, "path").asString());
  // Joining an absolute path to the root would discard the root, so only relative paths go on.
  unavailable(!relative.has_root_name() && !relative.has_root_directory());
  // ".." is collapsed before the containment test. "vms/vm1/disks/../../../outside" becomes
  // <root>/outside, which seen from the disks directory starts with ".." and is refused; the disks
  // directory itself gives "." and is refused too.
  const fs::path image = (store.root / relative).lexically_normal();
  const fs::path disks = vm / "disks";
  const fs::path inside = image.lexically_relative(disks);
  unavailable(!inside.empty() && *inside.begin() != ".." && inside != "." && image != disks);
  // The containment test only compared text. It holds on disk only if no directory from the root
  // down to disks is a link.
  for (const fs::path& dir : {store.root, store.root / "vms", vm, disks}) unavailable(plain_directory(dir));
  unavailable(fs::is_regular_file(fs::symlink_status(image, ec)));
  // Directories below disks were not covered by the loop, so a link among them is caught here.
  fs::path canonical = fs::canonical(image, ec);
  unavailable(!ec && canonical == image);
  // Another file put at the recorded path does not count as the remembered disk.
  unavailable(member(record, "file_identity").asString() == writable_file_identity(image));
  const std::uint64_t bytes = fs::file_size(image, ec);
  unavailable(!ec);
  Json::Value view = object({
      {"asset_id", record["asset_id"]},
      {"format", record["format"]},
      {"capacity_bytes", record["capacity_bytes"]},
      {"bytes", Json::Value(static_cast<Json::UInt64>(bytes))},
      {"created_at", record["created_at"]},
  });
  // The digest is taken before asset_revision is added, so it does not depend on itself. The view
  // carries the current file size, so an image growing from 5 to 11 bytes gets a new revision
  // though its record is unchanged.
  const std::string revision = digest(encode(array({record, view})));
  view["asset_revision"] = revision;
  // The path is relative to the machine's directory, such as "disks/disk0.qcow2", while the
  // record's path is relative to the data root.
  Json::Value medium = object({
      {"path", utf8(image.lexically_relative(vm))},
      {"ownership", "internal"},
      {"format", record["format"]},
      {"readonly", false},
  });
  return object({{"view", view}, {"medium", medium}});
}

}  // namespace store

// The image must already exist, since its identity is read from the file. The capacity is the
// caller's figure and is not measured.
Json::Value remember_disk(const Store& store, const std::string& vm_id, const fs::path& image,
                          const std::string& format, std::uint64_t capacity_bytes) {
  const std::string asset_id = "disk-" + uuid();
  // Links are resolved before the path is made relative, because retained_asset later demands that
  // the image's path is its canonical one.
  const fs::path relative = fs::weakly_canonical(image).lexically_relative(store.root);
  Json::Value record = object({
      {"schema_version", 1},
      {"asset_id", asset_id},
      {"vm_id", vm_id},
      {"root_id", member(store.record, "root_id")},
      {"path", utf8(relative)},
      {"format", format},
      {"capacity_bytes", Json::Value(static_cast<Json::UInt64>(capacity_bytes))},
      {"file_identity", writable_file_identity(image)},
      {"created_at", timestamp()},
      {"state", "retained"},
  });
  save_json(store.root / "owned-disks" / (asset_id + ".json"), record);
  return record;
}

Json::Value retained_media_catalog(const Store& store, const Json::Value& config) {
  store::retained_directory(store);
  Json::Value result(Json::arrayValue);
  const fs::path dir = store.root / "owned-disks";
  std::error_code ec;
  if (fs::status(dir, ec).type() == fs::file_type::not_found) return result;
  static const std::regex pattern("disk-[0-9a-f]{32}\\.json");
  std::vector<fs::path> files;
  unsigned budget = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // Every directory entry counts, including names that are skipped below. The 4097th throws, so
    // a caller gets the whole catalogue or an error, not a shortened list.
    if (++budget > 4096) {
      throw Error("NODE_RESOURCE_CAPACITY", "Retained media registry exceeds the complete catalog budget");
    }
    if (std::regex_match(utf8(entry.path().filename()), pattern)) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the answer the same from call to call.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    Json::Value asset = store::retained_asset(store, config, file);
    if (!asset.isNull()) result.append(asset["view"]);
    // 128 views pass and the 129th throws. Records of other machines and removed ones add nothing
    // to the count.
    if (result.size() > 128) {
      throw Error("NODE_RESOURCE_CAPACITY", "Retained media catalog exceeds its complete response budget");
    }
  }
  return result;
}

Json::Value retained_media_attachment(const Store& store, const Json::Value& config, const std::string& asset_id,
                                      const std::string& revision, bool readonly) {
  static const std::regex id_pattern("disk-[0-9a-f]{32}");
  static const std::regex revision_pattern("[0-9a-f]{64}");
  // The id becomes part of a file name, so its exact form is enforced before the path is built.
  if (!std::regex_match(asset_id, id_pattern) || !std::regex_match(revision, revision_pattern)) {
    throw Error("INVALID_ARGUMENT", "Use an exact asset ID and revision from this VM's retained media catalog");
  }
  store::retained_directory(store);
  // Attachment repeats the checks of the catalogue on the current files, so an image that was
  // moved or replaced since the listing is refused.
  Json::Value asset = store::retained_asset(store, config, store.root / "owned-disks" / (asset_id + ".json"));
  if (asset.isNull()) throw Error("MEDIA_REFERENCE_UNAVAILABLE", "Asset is not retained by this VM");
  if (asset["view"]["asset_revision"].asString() != revision) {
    throw Error("MEDIA_REFERENCE_CHANGED", "Retained media changed; refresh before attachment");
  }
  Json::Value medium = asset["medium"];
  medium["readonly"] = readonly;
  return medium;
}

// The lock lasts as long as the returned object, so the caller must keep it until the whole change
// is done.
std::unique_ptr<FileLock> media_transaction(bool wait) {
  return std::make_unique<FileLock>(store::user_folder() / "media-reference-operations.lock", wait);
}

}  // namespace orvik
