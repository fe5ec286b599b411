// The upload plan: what a package of a stopped machine would hold.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "frontend/cloud/push/image_core.h"
#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/config.h"
#include "frontend/store/disks.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// One to 63 characters: a first letter or digit, up to 61 more that may include hyphens, and a
// last letter or digit. So "-lab" and a name of 64 letters are refused, as are capitals.
constexpr const char* kSlugPattern = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
// One to 64 characters that begin with a letter or digit, so ".v" and a label of 65 letters are
// refused.
constexpr const char* kLabelPattern = "[A-Za-z0-9][A-Za-z0-9._-]{0,63}";
// Device IDs begin with a letter, so "0cd" is refused; unlike labels they may not hold a dot.
constexpr const char* kDevicePattern = "[A-Za-z][A-Za-z0-9_-]{0,63}";

Error invalid(const std::string& message, Json::Value details = Json::Value(Json::objectValue)) {
  return Error("INVALID_ARGUMENT", message, std::move(details));
}

// A repeated ID is an error and is not merged: insert() reports false in `second` when the ID is
// already in the set. `option` only names the flag in the message.
std::set<std::string> unique_devices(const std::vector<std::string>& ids, const std::string& option) {
  std::set<std::string> set;
  for (const std::string& id : ids) {
    if (!full_match(id, kDevicePattern) || !set.insert(id).second) {
      throw invalid("Invalid or duplicate " + option + " device ID");
    }
  }
  return set;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  // Compared before adding, because an unsigned sum would wrap to a small number. With b = 1 only
  // a = UINT64_MAX is refused.
  if (a > UINT64_MAX - b) throw Error("CAPTURE_TOO_LARGE", "Cloud capture size exceeds the supported range");
  return a + b;
}

// The seed image reconstruction attaches: disks/.orvik-initialization/seed.iso,
// component by component.
bool initialization_medium(const Json::Value& medium) {
  // An external file never counts as the seed, even under the same path; the plan then handles it
  // as external media.
  if (text_of(member(medium, "ownership")) != "internal") return false;
  const fs::path path(text_of(member(medium, "path")));
  const std::vector<std::string> want = {"disks", ".orvik-initialization", "seed.iso"};
  std::vector<std::string> got;
  // On POSIX a path splits only at slashes, so "disks\.orvik-initialization\seed.iso" arrives as
  // one part and the inner loop cuts it into three. An absolute path also yields its root "/" as a
  // part and so cannot match.
  for (const fs::path& part : path) {
    const std::string s = part.string();
    std::string::size_type start = 0;
    // A backslash separates as well.
    for (std::string::size_type i = 0; i <= s.size(); ++i) {
      // The position one past the end acts as a separator, so the last piece is stored too. Empty
      // pieces between doubled separators are dropped.
      if (i == s.size() || s[i] == '\\') {
        if (i > start) got.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return got == want;
}

std::uint64_t file_size_of(const fs::path& path) {
  // stat() follows links, so the size is that of the file a link points at.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw io_error(errno, utf8(path));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Checks the arguments that need no machine first, then takes the machine's locks, then sorts each
// attached medium into included or excluded assets. A medium that still needs a decision does not
// throw: it adds an entry to required_actions, which makes `ready` false. Bad arguments, a machine
// that is not stopped and unusable media do throw. The function stores no objects itself; it
// returns the plan as JSON.
Json::Value cloud_push_plan(Store& store, const std::string& vm_reference, const std::string& destination,
                            const std::string& version, const std::vector<std::string>& include,
                            const std::vector<std::string>& eject, const std::string& template_init_device) {
  // Destination, label and device lists.
  const bool official = destination.rfind("official://", 0) == 0;
  const std::string slug = official ? destination.substr(11) : destination;
  // Comes before the name check, so a private "-bad" with an initialization device reports this
  // error and not the invalid name.
  if (!official && !template_init_device.empty()) {
    throw invalid("Template initialization is only valid for an official draft");
  }
  if (!full_match(slug, kSlugPattern)) throw invalid("Cloud repository or official system name is invalid");
  // A private upload may leave the label out or use "latest". An official one must have a label,
  // and neither "latest" nor anything beginning with "ver_" will do.
  if ((!version.empty() && !full_match(version, kLabelPattern)) ||
      (official && (version.empty() || version == "latest" || version.rfind("ver_", 0) == 0))) {
    throw invalid("Official uploads require a valid --version label");
  }
  const std::set<std::string> included = unique_devices(include, "--include-device");
  const std::set<std::string> ejected = unique_devices(eject, "--eject-device");
  for (const std::string& id : included) {
    // The media loop below tests for ejection first, so without this check an ID in both lists
    // would quietly be ejected.
    if (ejected.count(id)) throw invalid("A device cannot be both included and ejected");
  }

  // The machine, under its locks.
  const Json::Value resolved = store.resolve(vm_reference);
  const fs::path dir = store.vm_dir(text_of(member(resolved, "vm_id")));
  // Taken before the deletion marker and the configuration are read, so both are read under the
  // lock. It is held until the function returns.
  FileLock operation(dir / "operation.lock", true);
  struct stat st {};
  // lstat() does not follow links, so the marker counts even when it is a dangling link.
  if (::lstat((dir / "deletion.json").c_str(), &st) == 0) throw Error("NOT_FOUND", "Virtual machine was deleted");
  const Json::Value config = read_json(dir / "config.json");
  validate(config);
  const Json::Value status = store.status(config, 1500);
  // Any state but "stopped" is refused, a failed run included; the details carry the state that
  // was seen.
  if (member(status, "state") != Json::Value("stopped")) {
    throw Error("REQUIRES_STOPPED", "Cloud push requires a normally stopped virtual machine",
                object({{"vm_id", member(config, "vm_id")}, {"observed_state", member(status, "state")}}));
  }
  // Taken only after the state check, since a held runtime.lock makes a machine report a state
  // other than "stopped".
  FileLock runtime(dir / "runtime.lock", false);
  std::unique_ptr<FileLock> media_lock = media_transaction(true);

  // The map orders devices by ID, so the asset lists do not depend on the order in the
  // configuration: cd0 comes before disk0.
  std::map<std::string, Json::Value> devices;
  for (const Json::Value& device : member(config, "devices")) devices[text_of(member(device, "id"))] = device;
  const Json::Value& media = member(config, "media");
  // isMember() may be called only on an object or null, so isObject() is tested first. Media of
  // another type means that no device has a medium.
  auto has_media = [&](const std::string& id) { return media.isObject() && media.isMember(id); };
  // devices[id] would insert an empty entry for an unknown ID, so callers test devices.count(id)
  // first.
  auto kind_of = [&](const std::string& id) { return text_of(member(devices[id], "kind")); };

  for (const std::string& id : included) {
    if (!devices.count(id) || !has_media(id)) {
      throw invalid("Included device has no attached media", object({{"device_id", id}}));
    }
  }
  for (const std::string& id : ejected) {
    // Unlike inclusion, ejection does not ask for an attached medium: naming an empty CD-ROM drive
    // is accepted.
    if (!devices.count(id) || (kind_of(id) != "cdrom" && kind_of(id) != "floppy")) {
      throw invalid("Only a CD-ROM or floppy may be ejected from the upload copy", object({{"device_id", id}}));
    }
  }
  if (!template_init_device.empty()) {
    if (!devices.count(template_init_device) || kind_of(template_init_device) != "cdrom") {
      throw invalid("Template initialization requires an existing CD-ROM device");
    }
    // An empty drive passes without --eject-device; a loaded one passes only when it is also
    // ejected.
    if (has_media(template_init_device) && !ejected.count(template_init_device)) {
      throw invalid("Template initialization device must be empty in the upload copy; use --eject-device explicitly");
    }
  }

  Json::Value included_assets(Json::arrayValue), excluded_assets(Json::arrayValue), actions(Json::arrayValue);
  std::uint64_t capture_bytes = 0, logical_bytes = 0;
  for (const auto& [id, device] : devices) {
    // An empty drive appears in neither asset list.
    if (!has_media(id)) continue;
    const Json::Value& medium = media[id];
    // Resolved before the user's choice is looked at, so an error raised here stops the plan even
    // for an ejected device.
    const fs::path path = media_path(store, config, medium);
    const std::string local_path = utf8(path);
    const bool external = text_of(member(medium, "ownership")) == "external";
    const bool initialization = initialization_medium(medium);
    const bool explicit_choice = included.count(id) != 0;
    const std::string kind = kind_of(id);
    auto exclude = [&](const char* reason) {
      excluded_assets.append(
          object({{"device_id", id}, {"kind", kind}, {"reason", reason}, {"local_path", local_path}}));
    };
    // Tested first, so an ejected seed image or external ISO is listed as ejected and asks for no
    // further action.
    if (ejected.count(id)) {
      exclude("ejected-from-upload-copy");
      continue;
    }
    // The seed image needs a choice although it is internal. Other internal media fall through and
    // are included without being named.
    if (!explicit_choice && (initialization || external)) {
      exclude(initialization ? "initialization-media-requires-explicit-action"
                             : "external-media-requires-explicit-action");
      Json::Value choices = array({"--include-device " + id});
      // Ejection is offered only where the check on the ejected IDs would accept it; an external
      // disk can therefore only be included.
      if (kind == "cdrom" || kind == "floppy") choices.append("--eject-device " + id);
      actions.append(object({{"device_id", id}, {"required", true}, {"choices", choices}}));
      continue;
    }
    const std::uint64_t size = file_size_of(path);
    // Excluded media have left the loop by now, so an empty ISO is no error when it is ejected.
    if (size == 0) {
      throw Error("RESOURCE_MISSING", "Cloud capture does not accept an empty media file",
                  object({{"device_id", id}, {"path", local_path}}));
    }
    // A qcow2 file is usually smaller than the disk it describes: a 16 MiB disk counts 16777216
    // logical bytes whatever its file size. For other formats both numbers are the same.
    const std::uint64_t logical =
        text_of(member(medium, "format")) == "qcow2" ? push::qcow2_logical_size(path, size) : size;
    included_assets.append(object({{"device_id", id},
                                   {"kind", kind},
                                   {"format", member(medium, "format")},
                                   {"readonly", member(medium, "readonly")},
                                   {"ownership", external ? "external" : "internal"},
                                   {"authorization", explicit_choice ? "explicit" : "owned"},
                                   {"local_path", local_path},
                                   {"file_bytes", Json::UInt64(size)},
                                   {"logical_bytes", Json::UInt64(logical)}}));
    capture_bytes = add(capture_bytes, size);
    logical_bytes = add(logical_bytes, logical);
  }

  const Json::Value& firmware = member(config, "firmware");
  const bool uefi = member(firmware, "type") == Json::Value("uefi");
  // The UEFI variables belong to no device, so they are appended after the loop as the last asset,
  // and no option leaves them out.
  if (uefi) {
    const fs::path state = dir / "firmware-state" / "uefi-vars.fd";
    std::error_code ec;
    // The overload with an error code does not throw for a missing file, so that case ends in this
    // error as well.
    if (!fs::is_regular_file(fs::status(state, ec))) throw Error("RESOURCE_MISSING", "Writable UEFI state is missing");
    const std::uint64_t size = file_size_of(state);
    if (size == 0) throw Error("RESOURCE_MISSING", "Writable UEFI state is empty");
    included_assets.append(object({{"device_id", "firmware-state"},
                                   {"kind", "firmware-state"},
                                   {"format", "raw"},
                                   {"readonly", false},
                                   {"ownership", "internal"},
                                   {"authorization", "owned"},
                                   {"local_path", utf8(state)},
                                   {"file_bytes", Json::UInt64(size)},
                                   {"logical_bytes", Json::UInt64(size)}}));
    capture_bytes = add(capture_bytes, size);
    logical_bytes = add(logical_bytes, size);
  }
  // Reached when, for example, a machine without UEFI has only an ISO and it is ejected. A UEFI
  // machine cannot get here, because its state was added above. The new action turns `ready`
  // false.
  if (included_assets.empty()) {
    actions.append(object({{"required", true},
                           {"reason", "no-capturable-assets"},
                           {"choices", array({"attach an owned disk or explicitly include media"})}}));
  }

  // `ready` is computed from the finished list of actions, so this must come after the last
  // append. A label that was not given becomes null, not an empty string.
  Json::Value plan = object({
      {"schema_version", 1},
      {"plan_only", true},
      {"ready", actions.empty()},
      {"source", object({{"vm_id", member(config, "vm_id")},
                         {"name", member(config, "name")},
                         {"config_revision", member(config, "config_revision")},
                         {"guest_arch", member(config, "guest_arch")},
                         {"state", "stopped"}})},
      {"target", object({{"namespace", official ? "official-draft" : "private"},
                         {"repository", slug},
                         {"version", version.empty() ? Json::Value() : Json::Value(version)}})},
      {"firmware", object({{"type", member(firmware, "type")},
                           {"bundle", member(firmware, "bundle")},
                           {"writable_state_included", uefi}})},
      {"included_assets", included_assets},
      {"excluded_assets", excluded_assets},
      {"required_actions", actions},
      {"estimated", object({{"capture_file_bytes", Json::UInt64(capture_bytes)},
                            {"logical_bytes", Json::UInt64(logical_bytes)},
                            {"asset_count", included_assets.size()}})},
      {"privacy_notice",
       "Guest disks are preserved as selected. orvik does not remove guest accounts, keys, software, or personal "
       "files."},
  });
  // The checks above have ensured an official target and a CD-ROM that is empty or ejected.
  if (!template_init_device.empty()) {
    plan["initialization"] = object({{"kind", "nocloud-v1"}, {"media_device_id", template_init_device}});
  }
  // Only configurations of schema version 2 carry this notice.
  if (store::is_int(member(config, "schema_version"), 2)) {
    plan["network_notice"] = object(
        {{"interfaces", member(cloud_network_export(config), "interfaces")},
         {"excluded",
          array({"MAC addresses", "host adapter bindings", "port forwarding", "host authorization", "address leases"})},
         {"destination_mapping_required", "Each named-network NIC requires a destination network mapping"}});
  }
  return plan;
}

}  // namespace orvik
