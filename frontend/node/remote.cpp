// The node services of this build: the typed operation names, their
// argument shapes, the image location and the protocol timestamps are
// complete; the calls that need a cloud session, a peer channel or the
// node-side journals answer CAPABILITY_UNAVAILABLE until node peering lands.
#include <limits>
#include <functional>
#include <regex>
#include <set>

#include "frontend/node/client.h"
#include "frontend/node/cloud.h"
#include "frontend/node/images.h"
#include "frontend/node/peering.h"
#include "frontend/node/resources.h"
#include "frontend/node/viewer.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

[[noreturn]] void unavailable(const char* what) {
  throw Error("CAPABILITY_UNAVAILABLE", std::string(what) + " is not available in this build");
}

// regex_match has to cover the whole string, so the patterns need no anchors. A value that is not
// a string gives false without a conversion.
bool matches(const Json::Value& value, const std::regex& pattern) {
  return value.isString() && std::regex_match(value.asString(), pattern);
}

// Equal size plus every key found in the set proves the two sets equal, because object keys are
// unique. With names {a, c}, the object {a, b} has the right size but fails on b.
bool exact_members(const Json::Value& value, std::set<std::string> names) {
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const std::string& name : value.getMemberNames()) {
    if (!names.count(name)) return false;
  }
  return true;
}

// A JSON integer (never a real) that fits an unsigned 64-bit number.
bool unsigned_integer(const Json::Value& value) {
  // The type is compared because JsonCpp's isIntegral also accepts a real such as 3.0. A small
  // positive number may be held as intValue, hence the second half.
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}

// Compiled once on first use and shared by the device, revision-bound and cache request checks.
const std::regex& identifier() {
  static const std::regex pattern("[A-Za-z0-9_-]{1,100}");
  return pattern;
}

// The member test comes first, and unsigned_integer precedes asUInt64, so the conversion cannot
// throw. Slots run from 0 to 7.
bool device_object(const Json::Value& device) {
  static const std::regex kind("disk|cdrom|floppy");
  static const std::regex bus("ide|virtio|scsi|floppy");
  return exact_members(device, {"id", "kind", "bus", "slot"}) && matches(device["id"], identifier()) &&
         matches(device["kind"], kind) && matches(device["bus"], bus) && unsigned_integer(device["slot"]) &&
         device["slot"].asUInt64() <= 7;
}

// Operations on an existing device name it by its id alone, where device-add and device-update
// carry the whole object.
bool device_text(const Json::Value& device) { return matches(device, identifier()); }

// Accepts 1 to 2^64-2. With zero and the maximum both excluded, adding one to an accepted revision
// cannot wrap around.
bool exact_revision(const Json::Value& revision) {
  return unsigned_integer(revision) && revision.asUInt64() != 0 &&
         revision.asUInt64() != std::numeric_limits<std::uint64_t>::max();
}

// Answers false for a bad shape and leaves the error to the caller. The object test must come
// first because members are looked up straight after it, and the 4096-byte limit on the encoded
// text applies to each operation alike.
bool hardware_arguments(const std::string& operation, const Json::Value& a) {
  if (!a.isObject() || encode(a).size() > 4096 || !exact_revision(a["revision"])) return false;
  if (operation == "device-add" || operation == "device-update") {
    return exact_members(a, {"device", "revision"}) && device_object(a["device"]);
  }
  if (operation == "device-remove" || operation == "media-eject") {
    return exact_members(a, {"device", "revision"}) && device_text(a["device"]);
  }
  // The upper limit of 16777216 MiB is 16 TiB; a size of 0 is refused.
  if (operation == "storage-create") {
    static const std::regex format("raw|qcow2");
    return exact_members(a, {"device", "disk_mib", "format", "revision"}) && device_text(a["device"]) &&
           unsigned_integer(a["disk_mib"]) && a["disk_mib"].asUInt64() >= 1 &&
           a["disk_mib"].asUInt64() <= 16777216 && matches(a["format"], format);
  }
  // Two different revisions travel here: asset_revision is a string of 64 hex digits for the
  // image, while revision is the integer already checked above.
  if (operation == "media-attach") {
    static const std::regex asset("disk-[0-9a-f]{32}");
    static const std::regex revision("[0-9a-f]{64}");
    return exact_members(a, {"asset", "asset_revision", "device", "readonly", "revision"}) &&
           matches(a["asset"], asset) && matches(a["asset_revision"], revision) && device_text(a["device"]) &&
           a["readonly"].isBool();
  }
  // Network operations end here too, as they have no branch above; their documents are checked
  // elsewhere.
  return false;
}

}  // namespace

long long node_protocol_time_ms(const Json::Value& value) { return node::protocol_time_ms(value); }

// Covers six names, from nic-add to forward-remove; a prefix or suffix around one of them does not
// match.
bool node_vm_network_operation(const std::string& operation) {
  static const std::regex pattern("(nic|forward)-(add|update|remove)");
  return std::regex_match(operation, pattern);
}

// Network operations count as hardware operations as well, so code that treats the two differently
// has to ask node_vm_network_operation first.
bool node_vm_hardware_operation(const std::string& operation) {
  static const std::set<std::string> named = {"device-add",    "device-update", "device-remove",
                                              "storage-create", "media-eject",   "media-attach"};
  return named.count(operation) > 0 || node_vm_network_operation(operation);
}

// Returns silently when the arguments fit the operation and throws otherwise. Each family of
// operations has its own branch that ends the call, so the order of the branches decides which
// check applies.
void validate_node_vm_arguments(const std::string& operation, const Json::Value& arguments) {
  static const std::set<std::string> lifecycle = {"start", "shutdown", "poweroff", "reboot", "reset", "delete"};
  // A name outside the vocabulary fails before any argument is looked at.
  node_vm_action(operation);
  // Has to stand before the hardware branch: nic-add also passes node_vm_hardware_operation, and
  // hardware_arguments would refuse it.
  if (node_vm_network_operation(operation)) {
    if (!node_vm_network_document(operation, arguments)) {
      throw Error("INVALID_ARGUMENT",
                  "Use the exact revision-bound node NIC or forwarding document; host paths and host preparation are "
                  "not accepted");
    }
    return;
  }
  // Only an empty object will do. The isObject test is needed because JsonCpp's empty() is also
  // true for null and for an empty array.
  if (lifecycle.count(operation)) {
    if (!(arguments.isObject() && arguments.empty())) {
      throw Error("INVALID_ARGUMENT", "Lifecycle operations do not accept arbitrary arguments");
    }
    return;
  }
  // The revision appears twice and both must agree: a request with revision 7 around a config
  // whose config_revision is 6 is refused. The config is known to be an object before its member
  // is read.
  if (operation == "config-apply") {
    if (!exact_members(arguments, {"config", "revision"}) || !arguments["config"].isObject() ||
        !exact_revision(arguments["revision"]) || !exact_revision(arguments["config"]["config_revision"]) ||
        arguments["config"]["config_revision"].asUInt64() != arguments["revision"].asUInt64()) {
      throw Error("INVALID_ARGUMENT", "Configuration requires its complete scoped document and exact revision");
    }
    // Only the envelope has been checked so far; the contents of the configuration are left to
    // this call.
    validate_node_vm_config_projection(arguments["config"]);
    return;
  }
  if (operation == "cloud-push") return validate_node_cloud_push_arguments(arguments);
  if (node_vm_hardware_operation(operation)) {
    if (!hardware_arguments(operation, arguments)) {
      throw Error("INVALID_ARGUMENT",
                  "Use the exact revision-bound node hardware operation; no file or host path is accepted");
    }
    return;
  }
  // Reached by a name that node_vm_action let through but no branch above handles, so a new
  // operation needs a branch here as well.
  throw Error("INVALID_ARGUMENT", "Select a supported node VM operation");
}

namespace {
// A static inside a function is built on first use, so the setter works even when called from
// another file's static initializer.
std::function<bool()>& viewer_platform() {
  static std::function<bool()> available;
  return available;
}
}  // namespace

// Replaces the earlier callable; setting an empty one makes the viewer unavailable again.
void set_node_viewer_platform(std::function<bool()> available) { viewer_platform() = std::move(available); }

// The first test guards against calling an empty std::function, which would throw. The answer is
// asked for anew on each call and not kept.
bool node_viewer_platform_available() { return viewer_platform() && viewer_platform()(); }

// Since the member set is exact, an extra field such as a path makes the location invalid and is
// not silently ignored.
void validate_node_image_location(const Json::Value& location) {
  static const std::regex node("node-[0-9a-f]{32}");
  static const std::regex root("root-[0-9a-f]{32}");
  if (!exact_members(location, {"schema", "node_id", "root_id"}) ||
      location["schema"] != Json::Value("orvik-node-image-location/1") || !matches(location["node_id"], node) ||
      !matches(location["root_id"], root)) {
    throw Error("INVALID_ARGUMENT", "Use an exact root-scoped original image request without host paths");
  }
}

// Gives "node-<32 hex>/root-<32 hex>/cache/<request id>". None of the checked parts can contain a
// slash, so the reference always splits back into the same four pieces.
std::string node_cache_pull_ref(const Json::Value& location, const std::string& request_id) {
  validate_node_image_location(location);
  if (!std::regex_match(request_id, identifier())) {
    throw Error("INVALID_ARGUMENT", "Use an original cache request ID");
  }
  return location["node_id"].asString() + "/" + location["root_id"].asString() + "/cache/" + request_id;
}

// An empty `source` means the caller has no fingerprint to compare with; the receipt's own must
// then only be well formed.
void validate_node_cache_pull_receipt(const Json::Value& receipt, const std::string& reference,
                                      const std::string& source) {
  static const std::regex state("not_started|incomplete|completed");
  static const std::regex sha("[0-9a-f]{64}");
  static const std::regex cache_id("cache_[0-9a-f]{32}");
  static const std::regex version_id("ver_[0-9a-f]{32}");
  static const std::regex arch("x86_64|aarch64|i386");
  static const std::regex name_space("private|official");
  // Gathers every rule into one yes or no, so that each kind of mismatch ends in the same error.
  const auto valid = [&] {
    // Both flags must be a literal false: a missing or null flag, or a receipt claiming that a VM
    // was created, is refused.
    if (!exact_members(receipt, {"schema", "request_ref", "state", "source_fingerprint", "cache", "VM_created",
                                 "receipt_is_current_authority"}) ||
        receipt["schema"] != Json::Value("orvik-node-cache-pull/1") || receipt["request_ref"] != Json::Value(reference) ||
        receipt["VM_created"] != Json::Value(false) || receipt["receipt_is_current_authority"] != Json::Value(false) ||
        !matches(receipt["state"], state)) {
      return false;
    }
    const std::string s = receipt["state"].asString();
    const Json::Value& fingerprint = receipt["source_fingerprint"];
    const Json::Value& cache = receipt["cache"];
    // The state fixes which parts may be filled: not_started has neither fingerprint nor cache,
    // incomplete has the fingerprint only, and completed has both.
    if (s == "not_started") return fingerprint.isNull() && cache.isNull();
    if (!matches(fingerprint, sha) || (!source.empty() && fingerprint.asString() != source)) return false;
    if (s == "incomplete") return cache.isNull();
    // Only "completed" is left here, because the state pattern admits three words and the other
    // two have returned.
    return exact_members(cache, {"cache_id", "version_id", "manifest_sha256", "guest_arch", "namespace"}) &&
           matches(cache["cache_id"], cache_id) && matches(cache["version_id"], version_id) &&
           matches(cache["manifest_sha256"], sha) && matches(cache["guest_arch"], arch) &&
           matches(cache["namespace"], name_space);
  };
  if (!valid()) throw Error("NODE_PROTOCOL_ERROR", "Original cache receipt differs from its bounded contract");
}

}  // namespace orvik
