/*
 * Builds and checks the views of a machine that a node hands out, with media reference keys in
 * place of host paths. A configuration is validated, stripped of paths and joined with catalogue
 * lists, named networks and interfaces, then stamped with a digest of its own content. Each
 * builder runs the matching validator on its result before returning it, so both sides of the
 * protocol are held to the same rules. The local variant adds retained disks, restamps, and then
 * reads its sources a second time to refuse a snapshot that moved. Limits on bytes and entries are
 * checked before entries are walked.
 */
#include "frontend/node/resources.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <set>
#include <string>

#include "frontend/image/canonical_json.h"
#include "frontend/network/network.h"
#include "frontend/node/client.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/disks.h"
#include "frontend/store/machine.h"
#include "frontend/store/presets.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Encoded size limit for both kinds of projection. These bounds are inclusive: a list of exactly
// 128 entries passes and 129 fails.
constexpr std::size_t kProjectionBytes = 131072;
constexpr std::uintmax_t kMetadataBytes = 1048576;
constexpr unsigned kMaxMedia = 12;
constexpr unsigned kMaxList = 128;
constexpr unsigned kMaxInterfaces = 32;

// The exact member set of a projected catalogue. The builder copies these keys and the validator
// demands them and no others, so a key added here changes what both accept. All but guest_arch
// hold lists.
const char* const kCatalogKeys[] = {"guest_arch",   "machine_models", "cpu_models",    "firmware_types",
                                    "device_kinds", "storage_buses",  "display_models", "input_models",
                                    "network_models", "audio_models", "ide_timing_modes", "cpu_timing_modes"};

// Every malformed projection or catalog fails with this one error.
void contract(bool ok) {
  if (!ok) {
    throw Error("NODE_PROTOCOL_ERROR", "Remote VM description differs from its typed target and configuration contract");
  }
}

// The pattern must cover the whole string, so callers write no anchors. Anything but a string is a
// mismatch, not an exception.
bool matches(const Json::Value& value, const char* pattern) {
  if (!value.isString()) return false;
  const std::regex expression(pattern);
  return std::regex_match(value.asString(), expression);
}

// Tests the stored type because isUInt64() also accepts a real with an integral value such as 1.0,
// which the protocol does not count as an integer.
bool json_integer(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// An unsigned 64-bit JSON integer, optionally required to be positive.
bool unsigned64(const Json::Value& value, bool positive) {
  if (!json_integer(value) || !value.isUInt64()) return false;
  return !positive || value.asUInt64() > 0;
}

// True only for an object that has every required member and nothing outside the two lists. Once
// it holds, callers can read the required members knowing they exist, though their types are still
// unchecked.
bool exact_members(const Json::Value& value, std::initializer_list<const char*> required,
                   std::initializer_list<const char*> optional = {}) {
  if (!value.isObject()) return false;
  std::set<std::string> allowed(required.begin(), required.end());
  allowed.insert(optional.begin(), optional.end());
  for (const std::string& name : value.getMemberNames()) {
    if (allowed.count(name) == 0) return false;
  }
  for (const char* name : required) {
    if (!value.isMember(name)) return false;
  }
  return true;
}

// The SHA-256 content revision of a projection without its own revision.
std::string resources_revision(const Json::Value& projection) {
  // Works on a copy, so the caller's projection keeps its stamp. Removing an absent member does
  // nothing, which lets the same function stamp a new projection and check a stamped one.
  Json::Value copy = projection;
  copy.removeMember("resources_revision");
  return digest(cloud_canonical_json(copy));
}

// Equal size plus the presence of each key proves the key set is exact. Lists may be empty, but a
// repeated choice fails because the set insertion reports it as already seen.
void resource_catalog(const Json::Value& catalog) {
  contract(catalog.isObject() && catalog.size() == std::size(kCatalogKeys));
  for (const char* key : kCatalogKeys) contract(catalog.isMember(key));
  contract(matches(catalog["guest_arch"], "x86_64|aarch64"));
  for (const char* key : kCatalogKeys) {
    if (std::string(key) == "guest_arch") continue;
    const Json::Value& list = catalog[key];
    contract(list.isArray() && list.size() <= kMaxList);
    std::set<std::string> seen;
    for (const Json::Value& item : list) {
      contract(matches(item, "[A-Za-z0-9_.+-]{1,100}"));
      contract(seen.insert(item.asString()).second);
    }
  }
}

// Uses lstat so that a symbolic link is judged as a link and refused, even when it points to a
// small regular file. A file of exactly the limit is accepted.
bool regular_file_within(const fs::path& path, std::uintmax_t limit) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit;
}

// The configuration as stored now, or null when it is not a bounded regular
// file holding JSON.
Json::Value stored_configuration(const Store& store, const std::string& vm_id) {
  try {
    const fs::path file = store.vm_dir(vm_id) / "config.json";
    if (!regular_file_within(file, kMetadataBytes)) return Json::Value();
    return decode(store::read_bounded_file(file, kMetadataBytes));
  } catch (const std::exception&) {
    // A read or decode failure counts as "not the same configuration"; the caller turns null into
    // CONFIG_CHANGED.
    return Json::Value();
  }
}

}  // namespace

namespace node {

// Parses the text by pattern, checks the calendar fields itself, converts them as if they were
// UTC, and only then adds the fraction and removes the offset. Fields are checked by hand because
// timegm normalises out-of-range values instead of refusing them.
long long protocol_time_ms(const Json::Value& value) {
  const auto invalid = [] { throw Error("NODE_PROTOCOL_ERROR", "Node control response or journal is invalid"); };
  static const std::regex pattern(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?(Z|([+-])([0-9]{2}):([0-9]{2}))");
  std::smatch parts;
  if (!value.isString()) invalid();
  // The match results point into this string, so it must be a named variable that outlives them.
  const std::string text = value.asString();
  if (!std::regex_match(text, parts, pattern)) invalid();
  const auto number = [&](int index) { return std::stoi(parts[index].str()); };
  const int year = number(1), month = number(2), day = number(3);
  const int hour = number(4), minute = number(5), second = number(6);
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes the table; month 13 would otherwise read past its end.
  // February allows 29 here and the leap-year test below narrows it.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 || minute > 59 || second > 59) {
    invalid();
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) invalid();
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // The range applies to the local date and time, before the offset.
  const long long seconds = static_cast<long long>(::timegm(&fields));
  // 1969-12-31T23:59:59Z gives -1 and is refused, while 1970-01-01T00:30:00+01:00 passes with 1800
  // and ends up as -1800000 ms once the offset is taken off.
  if (seconds < 0 || seconds > 253402300799LL) invalid();
  long long ms = seconds * 1000;
  if (parts[7].matched) {
    std::string fraction = parts[7].str();
    // Pads or cuts to three digits, without rounding: "5" becomes "500" and "9999" becomes "999".
    fraction.resize(3, '0');
    ms += std::stoi(fraction.substr(0, 3));
  }
  if (parts[8].str() != "Z") {
    const int hours = number(10), minutes = number(11);
    if (hours > 23 || minutes > 59) invalid();
    const long long offset = (hours * 60LL + minutes) * 60000LL;
    // A positive offset means local time is ahead of UTC, so it is subtracted: 01:00:00+01:00
    // loses 3600000 ms and equals 00:00:00Z.
    ms += parts[9].str() == "+" ? -offset : offset;
  }
  return ms;
}

// Checks the directory and the registry file with calls that do not follow links, before
// network_definitions reads them. The entry limit can only be applied after that read.
Json::Value bounded_network_definitions(const Store& store) {
  const fs::path directory = store.root / "networks";
  const fs::path registry = directory / "registry.json";
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(directory, ec)) || fs::is_symlink(fs::symlink_status(registry, ec))) {
    throw Error("NODE_RESOURCE_UNAVAILABLE", "Node resource metadata cannot be an alias");
  }
  struct stat info {};
  // A registry that does not exist is allowed and skips the check. Any other lstat failure enters
  // the branch, where the second check fails too and the metadata is reported as unavailable.
  if (::lstat(registry.c_str(), &info) == 0 || errno != ENOENT) {
    if (!regular_file_within(registry, kMetadataBytes)) {
      throw Error("NODE_RESOURCE_UNAVAILABLE", "Node resource metadata exceeds its bounded regular-file scope");
    }
  }
  Json::Value definitions = network_definitions(store);
  if (!definitions.isArray() || definitions.size() > kMaxList) {
    throw Error("NODE_RESOURCE_CAPACITY", "Node resource list exceeds the bounded page; no partial picker was returned");
  }
  return definitions;
}

}  // namespace node

void validate_node_vm_config_projection(const Json::Value& projection) {
  contract(projection.isObject());
  contract(encode(projection).size() <= kProjectionBytes);
  contract(projection["guest_arch"].isString());
  const Json::Value& media = projection["media"];
  contract(media.isObject() && media.size() <= kMaxMedia);
  static const std::regex key_pattern("[A-Za-z0-9_-]{1,100}");
  for (const std::string& key : media.getMemberNames()) {
    const Json::Value& entry = media[key];
    contract(exact_members(entry, {"media_ref", "ownership", "format", "readonly"}));
    // The key is stored twice, as member name and as media_ref, and the two must agree.
    contract(entry["media_ref"] == Json::Value(key));
    contract(std::regex_match(key, key_pattern));
  }
  // The configuration rules need a path on every medium: placeholders that
  // name no real file stand in for the paths the projection leaves out.
  Json::Value trial = projection;
  for (const std::string& key : media.getMemberNames()) {
    Json::Value& entry = trial["media"][key];
    entry.removeMember("media_ref");
    // Internal media get a relative path and all others an absolute one. fs::absolute only
    // computes a name, so nothing has to exist there.
    entry["path"] = entry["ownership"] == Json::Value("internal")
                        ? std::string("disks/remote-description.raw")
                        : utf8(fs::absolute("orvik-remote-description.raw"));
  }
  validate_configuration_for_target(trial, projection["guest_arch"].asString(), true);
}

// Validation comes first so that the media entries can be rewritten without further checks.
// Members outside media are carried over unchanged.
Json::Value node_vm_config_projection(const Json::Value& config) {
  validate(config);
  Json::Value projection = config;
  Json::Value media(Json::objectValue);
  for (const std::string& key : member(config, "media").getMemberNames()) {
    Json::Value entry = config["media"][key];
    entry.removeMember("path");
    entry["media_ref"] = key;
    media[key] = entry;
  }
  projection["media"] = media;
  validate_node_vm_config_projection(projection);
  return projection;
}

// The steps run in a fixed order that decides which error is reported. The member set comes first
// so later lookups find something, and the content revision comes last, so a stale stamp is only
// reported when all else holds. Passing shows the projection is consistent with itself and the
// binding, not that it matches the machine's present state.
void validate_node_vm_resources_projection(const Json::Value& projection, const Json::Value& expected_binding) {
  // 1. Member set.
  contract(exact_members(projection, {"schema", "target", "config_revision", "catalog", "media", "retained_media",
                                      "networks", "interfaces", "resources_revision", "observation"}));
  // 2. Both bindings are exact.
  validate_vm_target_binding(expected_binding);
  validate_vm_target_binding(projection["target"]);
  // 3. Scalars.
  contract(encode(projection).size() <= kProjectionBytes);
  contract(projection["schema"] == Json::Value("orvik-vm-resources/1"));
  contract(encode(projection["target"]) == encode(expected_binding));
  contract(unsigned64(projection["config_revision"], true));
  contract(projection["observation"] == Json::Value("saved-definitions-not-readiness"));
  contract(matches(projection["resources_revision"], "[0-9a-f]{64}"));
  // 4. Catalog.
  resource_catalog(projection["catalog"]);
  // 5. Media.
  const Json::Value& media = projection["media"];
  contract(media.isObject() && media.size() <= kMaxMedia);
  static const std::regex key_pattern("[A-Za-z0-9_-]{1,100}");
  for (const std::string& key : media.getMemberNames()) {
    const Json::Value& entry = media[key];
    contract(exact_members(entry, {"media_ref", "ownership", "format", "readonly"}));
    contract(std::regex_match(key, key_pattern) && entry["media_ref"] == Json::Value(key));
    contract(matches(entry["ownership"], "internal|external") && matches(entry["format"], "raw|qcow2"));
    contract(entry["readonly"].isBool());
  }
  // 6. Retained disks.
  const Json::Value& retained = projection["retained_media"];
  contract(retained.isArray() && retained.size() <= kMaxList);
  std::set<std::string> assets;
  for (const Json::Value& disk : retained) {
    contract(exact_members(disk, {"asset_id", "asset_revision", "bytes", "capacity_bytes", "created_at", "format"}));
    contract(matches(disk["asset_id"], "disk-[0-9a-f]{32}") && assets.insert(disk["asset_id"].asString()).second);
    contract(matches(disk["asset_revision"], "[0-9a-f]{64}"));
    contract(unsigned64(disk["bytes"], false) && unsigned64(disk["capacity_bytes"], false));
    contract(disk["created_at"].isString() && matches(disk["format"], "raw|qcow2"));
    // Called only for its exception; the resulting time is not needed.
    node::protocol_time_ms(disk["created_at"]);
  }
  // 7. Named networks.
  const Json::Value& networks = projection["networks"];
  contract(networks.isArray() && networks.size() <= kMaxList);
  std::set<std::string> network_ids;
  for (const Json::Value& network : networks) {
    contract(exact_members(network, {"network_id", "name", "type", "revision", "backend_readiness"}));
    contract(matches(network["network_id"], "net-[0-9a-f]{32}") &&
             network_ids.insert(network["network_id"].asString()).second);
    contract(network["name"].isString());
    const std::string name = network["name"].asString();
    contract(!name.empty() && name.size() <= 80);
    // The byte must be unsigned: where char is signed, bytes of 0x80 and above would be negative
    // and fail, although only control characters and DEL are to be refused. The limit of 80 above
    // counts bytes, not characters.
    for (unsigned char c : name) contract(c >= 0x20 && c != 0x7F);
    contract(matches(network["type"], "shared-nat|internal|bridged"));
    contract(unsigned64(network["revision"], true));
    contract(network["backend_readiness"] == Json::Value("not-observed"));
  }
  // 8. Interfaces: member rules first, then the NIC update rules.
  const Json::Value& interfaces = projection["interfaces"];
  contract(interfaces.isArray() && interfaces.size() <= kMaxInterfaces);
  std::set<std::string> interface_ids;
  // All cards pass this loop before any reaches the NIC rules, so a wrong member set gives
  // NODE_PROTOCOL_ERROR and not the INVALID_ARGUMENT of those rules.
  for (const Json::Value& card : interfaces) {
    contract(exact_members(card, {"id", "slot", "enabled", "mode", "model", "mac", "link_state", "forwards"},
                           {"nat_cidr", "network_id"}));
    contract(card["id"].isString() && interface_ids.insert(card["id"].asString()).second);
  }
  for (const Json::Value& card : interfaces) {
    // A card carries no revision of its own, so the constant 1 fills the place the update document
    // has for it; modes other than nat get a network revision as well.
    Json::Value document = object({{"revision", 1}, {"nic", card}});
    if (card["mode"] != Json::Value("nat")) document["network_revision"] = 1;
    validate_node_vm_arguments("nic-update", document);
  }
  // 9. Content revision.
  contract(projection["resources_revision"].asString() == resources_revision(projection));
}

// Joins its inputs without reading the store, so retained_media stays empty. The configuration
// must belong to the VM the binding names.
Json::Value node_vm_resources_projection(const Json::Value& binding, const Json::Value& config,
                                         const Json::Value& catalog, const Json::Value& definitions) {
  validate_vm_target_binding(binding);
  const Json::Value view = node_vm_config_projection(config);
  if (member(view, "vm_id") != member(binding, "vm_id")) {
    throw Error("VM_IDENTITY_INVALID", "Resource configuration belongs to another VM");
  }
  Json::Value resource_choices(Json::objectValue);
  // Copies only the known keys, so additional members of the given catalogue do not reach the
  // projection.
  for (const char* key : kCatalogKeys) resource_choices[key] = member(catalog, key);
  resource_catalog(resource_choices);
  if (!definitions.isArray() || definitions.size() > kMaxList) {
    throw Error("NODE_RESOURCE_CAPACITY", "Node resources exceed the bounded complete response");
  }
  Json::Value networks(Json::arrayValue);
  for (const Json::Value& definition : definitions) {
    // Picks the projected fields one by one; others in a definition, such as its address range,
    // are left out.
    networks.append(object({{"network_id", member(definition, "network_id")},
                            {"name", member(definition, "name")},
                            {"type", member(definition, "type")},
                            {"revision", member(definition, "revision")},
                            {"backend_readiness", "not-observed"}}));
  }
  Json::Value projection = object({
      {"schema", "orvik-vm-resources/1"},
      {"target", binding},
      {"config_revision", member(config, "config_revision")},
      {"catalog", resource_choices},
      {"media", view["media"]},
      {"retained_media", Json::Value(Json::arrayValue)},
      {"networks", networks},
      {"interfaces", network_interfaces(config)},
      {"observation", "saved-definitions-not-readiness"},
  });
  projection["resources_revision"] = resources_revision(projection);
  validate_node_vm_resources_projection(projection, binding);
  return projection;
}

// Assembles the projection from the store, then repeats the reads and compares in the order
// configuration, networks, retained disks, root. The first difference decides the error, and the
// projection is returned only when all four agree.
Json::Value node_vm_local_resources(const Store& store, const Json::Value& config, const Json::Value& binding) {
  const Json::Value definitions = node::bounded_network_definitions(store);
  Json::Value projection = node_vm_resources_projection(binding, config, catalog(), definitions);
  projection["retained_media"] = retained_media_catalog(store, config);
  // The stamp from the builder covered an empty disk list, so it has to be computed again before
  // validation.
  projection["resources_revision"] = resources_revision(projection);
  validate_node_vm_resources_projection(projection, binding);

  // Everything is read again: an answer is only given for a snapshot that
  // stayed the same while it was assembled.
  const Json::Value stored = stored_configuration(store, text_of(member(binding, "vm_id")));
  if (stored.isNull() || encode(stored) != encode(config)) {
    throw Error("CONFIG_CHANGED", "VM settings changed while reading resources");
  }
  if (encode(node::bounded_network_definitions(store)) != encode(definitions)) {
    throw Error("NETWORK_CONFLICT", "Named networks changed while reading resources");
  }
  if (retained_media_catalog(store, config) != projection["retained_media"]) {
    throw Error("MEDIA_REFERENCE_CHANGED", "Retained media changed while reading resources");
  }
  Json::Value root_id;
  try {
    // Opens the root afresh, so the identity compared is the one recorded now and not the one
    // store loaded earlier. An Error here becomes null and leaves the verdict to the comparison
    // below.
    root_id = Store(store.root, false).record["root_id"];
  } catch (const Error&) {
    root_id = Json::Value();
  }
  if (root_id != member(binding, "root_id")) {
    throw Error("ROOT_IDENTITY_CHANGED", "Resource root identity changed");
  }
  return projection;
}

}  // namespace orvik
