// Firmware bundle caches: inspection, listing and careful removal.
#include "frontend/store/firmware_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <system_error>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Answers the list and cleanup requests for cached firmware bundles. Both go through
// inspect_bundle, which checks a bundle directory, collects the machines that reference it and
// returns a record saying whether it can be removed. Cleanup deletes exactly the files named in
// that record, passing along the identity noted for each during inspection, and then the
// directory. The operations lock is held from before the inspection until the return, so both
// steps belong to one operation.
constexpr std::uintmax_t kManifestLimit = 1048576;
// regex_match tests the whole string, so a passing name is exactly 64 lower-case hex digits and
// cannot carry a path separator or dots. This is what makes it fit to be joined to the resources
// path.
const std::regex& bundle_pattern() {
  static const std::regex pattern("[0-9a-f]{64}");
  return pattern;
}

Json::Value empty() { return Json::Value(Json::objectValue); }

// False when the path does not exist or cannot be resolved, and when any component is a link.
// lexically_normal only tidies the text, so the store root must already be canonical.
bool same_canonical(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return !ec && canonical == path.lexically_normal();
}

// Running result of one inspection: files and bytes grow together, one call per file. A throw
// abandons the whole inspection, so a partial total is not reported.
struct Inspection {
  Json::Value files{Json::arrayValue};
  std::uintmax_t bytes = 0;

  void add_bundle_file(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself rather than its target, so only a real file inside the
    // directory is counted and later deleted.
    if (!same_canonical(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Error("INVALID_STATE", "Firmware asset must be a regular cache file", empty());
    }
    bytes += static_cast<std::uintmax_t>(st.st_size);
    Json::Value file(Json::objectValue);
    file["name"] = utf8(path.filename());
    // Cleanup hands this value to delete_owned_file together with the path.
    file["identity"] = writable_file_identity(path);
    files.append(file);
  }
};

std::string read_manifest(const fs::path& path) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kManifestLimit) {
    throw Error("RESOURCE_CORRUPT", "Firmware cache manifest is missing or invalid", empty());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("RESOURCE_CORRUPT", "Firmware cache manifest is missing or invalid", empty());
  std::string text;
  char buffer[65536];
  // The last chunk is usually short, which makes read fail while gcount is still positive. A file
  // of 70000 bytes yields 65536, then 4464 with a failed read, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked again while reading because the file can grow after the lstat above.
    if (text.size() > kManifestLimit) {
      throw Error("RESOURCE_CORRUPT", "Firmware cache manifest is missing or invalid", empty());
    }
  }
  return text;
}

Json::Value inspect_bundle(const Store& store, const std::string& bundle) {
  if (!std::regex_match(bundle, bundle_pattern())) {
    throw Error("INVALID_ARGUMENT", "A firmware bundle SHA256 is required", empty());
  }
  const fs::path directory = store.root / "resources" / bundle;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(directory, ec));
  Json::Value record(Json::objectValue);
  record["bundle"] = bundle;
  record["path"] = utf8(directory);
  record["references"] = Json::Value(Json::arrayValue);
  // Starts as false so that each early return or missing bundle reports nothing removable; only
  // the two completed inspections below set it from the references.
  record["can_remove"] = false;
  record["exists"] = exists;

  // Every machine directory counts, one being deleted included.
  for (const fs::directory_entry& entry : fs::directory_iterator(store.root / "vms")) {
    if (!entry.is_directory() || !fs::exists(entry.path() / "config.json")) continue;
    // An exception from this read ends the inspection, so a machine whose pin cannot be determined
    // is not silently counted as having none.
    const Json::Value config = read_json(entry.path() / "config.json");
    if (config.isObject() && config["firmware"].isObject() && config["firmware"]["bundle"].isString() &&
        config["firmware"]["bundle"].asString() == bundle) {
      record["references"].append(config["vm_id"]);
    }
  }
  // The references are already filled in here, so the record of an absent bundle still shows which
  // machines name it.
  if (!exists) return record;
  if (!same_canonical(directory) || !fs::is_directory(fs::symlink_status(directory))) {
    throw Error("INVALID_STATE", "Firmware bundle cannot be a redirected directory", empty());
  }
  const bool unreferenced = record["references"].empty();
  // What a removal stopped midway left: files moved aside to be deleted.
  Json::Value leftovers(Json::arrayValue);
  // Stays true for an empty directory as well. Such a bundle has no manifest to verify, yet can be
  // removed when no machine references it.
  bool only_leftovers = true;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string name = utf8(entry.path().filename());
    if (deletion_leftover_name(name)) {
      leftovers.append(name);
    } else {
      only_leftovers = false;
    }
  }
  if (only_leftovers) {
    record["files"] = Json::Value(Json::arrayValue);
    record["bytes"] = Json::UInt64(0);
    record["can_remove"] = unreferenced;
    record["complete"] = false;
    record["missing"] = Json::Value(Json::arrayValue);
    record["missing"].append("manifest.json");
    if (!leftovers.empty()) record["leftovers"] = leftovers;
    return record;
  }
  const std::string manifest_text = read_manifest(directory / "manifest.json");
  if (digest(manifest_text) != bundle) {
    throw Error("RESOURCE_CORRUPT", "Firmware manifest does not match the bundle", empty());
  }
  const Json::Value manifest = decode(manifest_text);
  if (!manifest.isArray() || manifest.size() > 128) {
    throw Error("RESOURCE_CORRUPT", "Invalid firmware asset list", empty());
  }
  static const std::regex name_pattern("[a-zA-Z0-9_-]+\\.(bin|fd)");
  // Seeding the set with the manifest lets the later directory scan accept it; the same set
  // catches a name listed twice.
  std::set<std::string> known{"manifest.json"};
  Inspection inspection;
  Json::Value missing(Json::arrayValue);
  for (const Json::Value& entry : manifest) {
    const Json::Value name = entry.isObject() ? entry["name"] : Json::Value();
    if (!name.isString() || !std::regex_match(name.asString(), name_pattern) || known.count(name.asString())) {
      throw Error("RESOURCE_CORRUPT", "Invalid firmware asset name", empty());
    }
    known.insert(name.asString());
    const fs::path file = directory / name.asString();
    // A listed file that is gone is recorded, not refused, so a removal that was interrupted can
    // be finished.
    if (fs::exists(fs::symlink_status(file))) {
      inspection.add_bundle_file(file);
    } else {
      missing.append(name.asString());
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string name = utf8(entry.path().filename());
    // One unlisted file blocks the whole bundle, since cleanup would otherwise have to delete or
    // strand something the manifest does not describe.
    if (!known.count(name) && !deletion_leftover_name(name)) {
      throw Error("INVALID_STATE", "Cache contains unrecognized files; cleanup refused", empty());
    }
  }
  // Added last because cleanup deletes in this order. If it stops midway, the manifest is still
  // there to identify the remaining assets.
  inspection.add_bundle_file(directory / "manifest.json");
  record["files"] = inspection.files;
  record["bytes"] = Json::UInt64(inspection.bytes);
  record["can_remove"] = unreferenced;
  // A cache some of whose files are gone (a removal stopped midway) serves
  // no machine as it stands.
  record["complete"] = missing.empty() && leftovers.empty();
  record["missing"] = missing;
  if (!leftovers.empty()) record["leftovers"] = leftovers;
  return record;
}

}  // namespace

Json::Value firmware_command(const Store& store, const std::string& action, const Json::Value& arguments) {
  if (action != "list" && action != "cleanup") {
    throw Error("INVALID_ARGUMENT", "Use firmware list or cleanup", empty());
  }
  FileLock lock(store.root / "operations.lock", /*wait=*/false);
  const fs::path resources = store.root / "resources";
  std::error_code ec;
  const bool have_resources = fs::exists(fs::symlink_status(resources, ec));
  if (have_resources && !same_canonical(resources)) {
    throw Error("INVALID_STATE", "Firmware cache must not redirect outside its root", empty());
  }
  if (action == "list") {
    Json::Value list(Json::arrayValue);
    if (!have_resources) return list;
    for (const fs::directory_entry& entry : fs::directory_iterator(resources)) {
      const std::string name = utf8(entry.path().filename());
      if (!std::regex_match(name, bundle_pattern())) continue;
      // Caught per bundle, so one damaged cache becomes an error entry and the others are still
      // listed.
      try {
        list.append(inspect_bundle(store, name));
      } catch (const Error& error) {
        Json::Value failed(Json::objectValue);
        failed["bundle"] = name;
        failed["can_remove"] = false;
        failed["error"] = failure(error, "")["error"];
        list.append(failed);
      }
    }
    return list;
  }
  const Json::Value bundle = arguments.isObject() ? arguments["bundle"] : Json::Value();
  const Json::Value plan = arguments.isObject() ? arguments["plan"] : Json::Value();
  // A missing or non-string bundle becomes an empty string, which inspect_bundle rejects as an
  // invalid argument.
  Json::Value record = inspect_bundle(store, bundle.isString() ? bundle.asString() : std::string());
  // Only a JSON true asks for a plan; with any other value, or none, the call goes on to delete.
  if (plan.isBool() && plan.asBool()) return record;
  // Has to come before the can_remove test, which is false for an absent bundle and would refuse
  // it. Repeating a finished cleanup therefore succeeds.
  if (!record["exists"].asBool()) {
    record["removed"] = true;
    return record;
  }
  if (!record["can_remove"].asBool()) {
    throw Error("RESOURCE_IN_USE", "Firmware bundle is pinned by an instance", record);
  }
  const fs::path directory = store.root / "resources" / record["bundle"].asString();
  for (const Json::Value& file : record["files"]) {
    delete_owned_file(directory / file["name"].asString(), file["identity"].asString());
  }
  remove_deletion_leftovers(directory, "");
  // A file added since the inspection keeps the directory; the file system says why.
  if (!fs::remove(directory, ec) || ec) {
    throw Error("IO_ERROR", "Cannot remove the firmware bundle directory: " + ec.message(), empty());
  }
  record["removed"] = true;
  return record;
}

}  // namespace orvik
