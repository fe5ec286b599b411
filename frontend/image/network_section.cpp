/*
 * Turns the network cards of a virtual machine configuration into a portable package section, and
 * turns such a section back into cards for another machine. Export replaces local network ids by
 * hashed logical names. Restore first validates the manifest and the mapping document, then
 * decides a destination for each card, checks whether logical networks were split or merged, and
 * lets the shared network validator judge the result. Preview runs that same restore against a
 * fixed validation machine. Failures are thrown as Error with a code and JSON details, and the
 * functions share no mutable state.
 */
#include "frontend/image/network_section.h"

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

// The first entry, "nat", is the mode that carries its own subnet; the other three bind a card to
// a named network. That split decides which fields a card may have in the checks below.
const char* const kModes[] = {"nat", "shared-nat", "internal", "bridged"};
// Used with regex_match, so the whole name must fit: 1 to 80 characters, starting with a letter or
// digit. "lan.1" passes, "-lan" and an empty name do not.
const std::regex logical_name_pattern("[a-zA-Z0-9][a-zA-Z0-9._-]{0,79}", std::regex::ECMAScript);
// Stands in for a destination machine id when a manifest is checked or previewed on its own,
// because MAC addresses and card ids are derived from a machine id.
constexpr const char* kValidationVm = "vm-cloud-validation";

// The message and details arguments are built before the test runs, even when the condition holds,
// so the expressions passed in must be valid in both cases.
void require(bool condition, const std::string& message, const char* code,
             const Json::Value& details = Json::Value(Json::objectValue)) {
  if (!condition) throw Error(code, message, details);
}

// A value that is not a string simply does not match, so callers can pass unchecked JSON.
bool one(const Json::Value& value, std::initializer_list<const char*> list) {
  if (!value.isString()) return false;
  for (const char* item : list) {
    if (value.asString() == item) return true;
  }
  return false;
}

// Names the entries of kModes by index, so a mode added to that array is not accepted until it is
// added here as well.
bool is_mode(const Json::Value& value) { return one(value, {kModes[0], kModes[1], kModes[2], kModes[3]}); }

// JsonCpp stores signed and unsigned integers as different types that do not compare equal, so
// both are handled. The sign is tested before the cast; otherwise -1 would turn into 2^64 - 1. A
// real such as 2.0 does not match.
bool is_integer(const Json::Value& value, std::uint64_t number) {
  return (value.type() == Json::uintValue && value.asUInt64() == number) ||
         (value.type() == Json::intValue && value.asInt64() >= 0 &&
          static_cast<std::uint64_t>(value.asInt64()) == number);
}

// A JSON integer from 1 to 2^64 - 1 (reals and texts are not).
bool positive_integer(const Json::Value& value) {
  return (value.type() == Json::uintValue && value.asUInt64() != 0) ||
         (value.type() == Json::intValue && value.asInt64() > 0);
}

// Accepts a closed set of keys and looks at presence only: a key with a null value counts as
// present, and value types are left to the caller. Required keys are tested before unknown ones,
// so {"schema_version":2,"x":1} reports the absent "interfaces" and not "x".
void shape(const Json::Value& value, std::initializer_list<const char*> required,
           std::initializer_list<const char*> optional, const char* code) {
  require(value.isObject(), "Network declaration must be an object", code);
  for (const char* name : required) require(value.isMember(name), std::string("Missing network field: ") + name, code);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    bool known = false;
    for (const char* r : required) known = known || name == r;
    for (const char* o : optional) known = known || name == o;
    require(known, "Unknown network field: " + name, code);
  }
}

// The tag keeps the hash for ids apart from the hash for MACs. The newlines keep the parts apart,
// so machine "a" with card "bc" hashes differently from "ab" with "c". Changing this text changes
// the identity of every restored card.
std::string tagged_digest(const char* tag, const std::string& vm_id, const std::string& nic_id) {
  return digest(std::string(tag) + "\n" + vm_id + "\n" + nic_id);
}

// Depends on the machine and the source card alone, so repeating a restore gives the same id:
// "nic-" and 32 hex digits.
std::string nic_id_for(const std::string& vm_id, const std::string& source_nic_id) {
  return "nic-" + tagged_digest("orvik-cloud-nic", vm_id, source_nic_id).substr(0, 32);
}

// The first octet 02 marks a locally administered unicast address. The other five come from the
// first ten hex digits, so a hash starting a1b2c3d4e5 gives 02:a1:b2:c3:d4:e5.
std::string nic_mac(const std::string& vm_id, const std::string& source_nic_id) {
  const std::string hex = tagged_digest("orvik-cloud-mac", vm_id, source_nic_id);
  std::string mac = "02";
  for (int i = 0; i < 5; ++i) mac += ":" + hex.substr(static_cast<std::size_t>(2 * i), 2);
  return mac;
}

// Checks the mapping document by itself, without looking at the package or the destination, and
// returns a copy of its entries. A null mapping counts as having no entries.
Json::Value mapping_entries(const Json::Value& mapping) {
  if (mapping.isNull()) return Json::Value(Json::arrayValue);
  const char* conflict = "NETWORK_MAPPING_CONFLICT";
  shape(mapping, {"schema_version", "interfaces"}, {"allow_topology_change"}, conflict);
  require(is_integer(mapping["schema_version"], 2) && mapping["interfaces"].isArray(),
          "Network mapping requires schema_version 2 and an interfaces array", conflict);
  // The flag may be left out, but an explicit null is present and not a boolean, so it is refused.
  if (mapping.isMember("allow_topology_change")) {
    require(mapping["allow_topology_change"].isBool(), "allow_topology_change must be a boolean", conflict);
  }
  std::set<std::string> seen;
  for (const Json::Value& entry : mapping["interfaces"]) {
    shape(entry, {"source_nic_id", "target_mode"}, {"nat_cidr", "target_network_id", "target_network_revision"},
          conflict);
    const Json::Value& source = entry["source_nic_id"];
    // The order of the operands matters: the id is read as text and entered in the set only after
    // both fields are known to be strings. insert reports false for an id seen before, which
    // catches duplicates.
    require(source.isString() && entry["target_mode"].isString() && seen.insert(source.asString()).second,
            "Network mapping contains invalid or duplicate source NIC identifiers", conflict);
    require(is_mode(entry["target_mode"]), "Unsupported target network mode", conflict);
    if (entry["target_mode"].asString() == "nat") {
      // Only the type of nat_cidr is checked here. It may be absent, in which case restore has a
      // subnet chosen for the card.
      require(!entry.isMember("target_network_id") && !entry.isMember("target_network_revision") &&
                  (!entry.isMember("nat_cidr") || entry["nat_cidr"].isString()),
              "NAT mapping cannot carry a named network binding", conflict);
    } else {
      // An absent id reads as null and fails isString. The revision must be above zero, and the
      // restore relies on that when it casts a signed value to unsigned.
      require(!entry.isMember("nat_cidr") && entry["target_network_id"].isString() &&
                  positive_integer(entry["target_network_revision"]),
              "Named network mapping requires its current ID and revision", conflict);
    }
  }
  return mapping["interfaces"];
}

// Rebuilds a machine configuration from the manifest so that the ordinary configuration validator
// can judge the package. It also checks the fields of each interface, so code that runs after it
// may read them without testing types again.
Json::Value intent_config(const Json::Value& manifest) {
  const Json::Value& machine = member(manifest, "machine");
  Json::Value config(Json::objectValue);
  config["schema_version"] = 2;
  config["vm_id"] = kValidationVm;
  config["guest_arch"] = member(member(manifest, "requirements"), "guest_arch");
  config["machine"] = member(machine, "type");
  config["input"] = member(machine, "input");
  config["audio"] = member(machine, "audio");
  config["devices"] = member(machine, "devices");
  config["pci_layout"] = member(machine, "pci_layout");
  Json::Value interfaces(Json::arrayValue);
  const char* code = "PACKAGE_INVALID";
  for (const Json::Value& requirement : member(member(manifest, "network_requirements"), "interfaces")) {
    shape(requirement, {"source_nic_id", "slot", "enabled", "mode", "model", "link_state"},
          {"nat_cidr", "logical_network"}, code);
    require(requirement["source_nic_id"].isString() && requirement["mode"].isString(),
            "Source NIC identifier and mode must be strings", code);
    require(is_mode(requirement["mode"]), "Unsupported network intent mode", code);
    const std::string source = requirement["source_nic_id"].asString();
    // The copy keeps slot, model, link state and any nat_cidr. The two portable fields are dropped
    // because they come back under the configuration's own names, id and network_id.
    Json::Value nic = requirement;
    nic.removeMember("source_nic_id");
    nic.removeMember("logical_network");
    nic["id"] = source;
    nic["mac"] = nic_mac(kValidationVm, source);
    nic["forwards"] = Json::Value(Json::arrayValue);
    if (requirement["mode"].asString() == "nat") {
      require(requirement.isMember("nat_cidr") && !requirement.isMember("logical_network"),
              "Independent NAT intent requires only nat_cidr", code);
    } else {
      // An absent logical_network reads as null here, so the isString test below also covers a
      // named card without a network.
      const Json::Value& logical = requirement["logical_network"];
      require(!requirement.isMember("nat_cidr") && logical.isString() &&
                  std::regex_match(logical.asString(), logical_name_pattern),
              "Named network intent requires a portable logical name", code);
      // Equal logical names give equal ids, so cards that share a network in the package also
      // share one in the validated configuration.
      nic["network_id"] = "net-" + digest(logical.asString()).substr(0, 32);
    }
    interfaces.append(nic);
  }
  config["network"] = object({{"interfaces", interfaces}});
  return config;
}

// isObject comes first because JsonCpp's isMember may not be called on a number or a string. A
// section that is present but null still counts as an extension and is then refused by shape.
bool extended(const Json::Value& manifest) { return manifest.isObject() && manifest.isMember("network_requirements"); }

// Reads each integer by its own type, since asInt64 throws for an unsigned value above 2^63 - 1.
// The argument must already be known to be an integer.
std::string decimal(const Json::Value& value) {
  return value.type() == Json::intValue ? std::to_string(value.asInt64()) : std::to_string(value.asUInt64());
}

}  // namespace

// Validation comes first, so the loop can read the card fields without checks of its own. MAC
// addresses and port forwards are not copied; the restore derives new MACs and starts with no
// forwards.
Json::Value cloud_network_export(const Json::Value& config) {
  validate_network_config(config, Json::Value());
  if (is_integer(member(config, "schema_version"), 1)) return Json::Value();
  Json::Value section = object({{"schema_version", 2}, {"interfaces", Json::Value(Json::arrayValue)}});
  for (const Json::Value& nic : network_interfaces(config)) {
    Json::Value requirement = object({{"source_nic_id", nic["id"]},
                                      {"slot", nic["slot"]},
                                      {"enabled", nic["enabled"]},
                                      {"mode", nic["mode"]},
                                      {"model", nic["model"]},
                                      {"link_state", nic["link_state"]}});
    if (nic["mode"].asString() == "nat") {
      requirement["nat_cidr"] = nic["nat_cidr"];
    } else {
      // Cards on the same network get the same name, so the grouping survives while the local id
      // does not appear. The result has 32 characters, well inside the limit of
      // logical_name_pattern.
      requirement["logical_network"] = "network-" + digest(nic["network_id"].asString()).substr(0, 24);
    }
    section["interfaces"].append(requirement);
  }
  return section;
}

// Checks run from the outside in: capability, section shape, legacy placeholder, each interface,
// and last the whole configuration. Later steps read fields that earlier ones have proved.
void cloud_network_validate_manifest(const Json::Value& manifest) {
  const char* code = "PACKAGE_INVALID";
  const Json::Value& capabilities = member(member(manifest, "requirements"), "capabilities");
  unsigned count = 0;
  if (capabilities.isArray()) {
    for (const Json::Value& capability : capabilities) count += one(capability, {"network-intent-v2"}) ? 1 : 0;
  }
  const bool has_section = extended(manifest);
  // A package with the section must list the capability exactly once; listing it twice is refused,
  // as is a single capability without a section.
  require(has_section == (count == 1), "Network extension and capability must appear together", code);
  const Json::Value& machine = member(manifest, "machine");
  if (!has_section) {
    require(!(machine.isObject() && machine.isMember("pci_layout")),
            "Legacy package cannot carry an unversioned PCI layout", code);
    return;
  }
  const Json::Value& section = manifest["network_requirements"];
  shape(section, {"schema_version", "interfaces"}, {}, code);
  require(is_integer(section["schema_version"], 2) && section["interfaces"].isArray(),
          "Unsupported network intent schema", code);
  const Json::Value& placeholder = member(machine, "network");
  // The size test makes this exact: mode "off" and model "virtio-net-pci", with no further key.
  require(placeholder.isObject() && placeholder.size() == 2 && one(member(placeholder, "mode"), {"off"}) &&
              one(member(placeholder, "model"), {"virtio-net-pci"}),
          "Extended package requires the disabled legacy network placeholder", code);
  // Must run before the loop below, which reads mode and logical_network as strings without
  // testing them.
  const Json::Value config = intent_config(manifest);
  std::map<std::string, std::string> modes;
  for (const Json::Value& requirement : section["interfaces"]) {
    const std::string mode = requirement["mode"].asString();
    if (mode == "nat") continue;
    const std::string logical = requirement["logical_network"].asString();
    // emplace leaves an existing entry alone, so found->second is the mode seen first. "lan" as
    // shared-nat and later as internal is refused.
    auto [found, inserted] = modes.emplace(logical, mode);
    require(inserted || found->second == mode, "The same logical network cannot have different modes", code);
  }
  try {
    // Any validator error is reported as PACKAGE_INVALID, because the fault lies in the package;
    // the details are kept.
    validate_network_config(config, Json::Value());
  } catch (const Error& e) {
    throw Error(code, std::string("Invalid network intent: ") + e.what(), e.details);
  }
}

// Works on a copy of the configuration and either returns a complete result or throws, so the
// caller's values stay unchanged.
std::pair<Json::Value, Json::Value> cloud_network_restore(const Json::Value& config, const Json::Value& manifest,
                                                          const Json::Value& mapping, const Json::Value& networks) {
  cloud_network_validate_manifest(manifest);
  // by_source keeps pointers into this copy, so it must live as long as that map. It is parsed
  // before the legacy test, so a malformed mapping gets its own error even for a legacy package.
  const Json::Value entries = mapping_entries(mapping);
  const char* conflict = "NETWORK_MAPPING_CONFLICT";
  if (!extended(manifest)) {
    require(mapping.isNull(), "The legacy single-NAT package does not use a network map", conflict);
    return {config, Json::Value()};
  }
  require(networks.isArray(), "Destination named networks must be an array", "INVALID_ARGUMENT");
  const Json::Value& requirements = manifest["network_requirements"]["interfaces"];
  std::set<std::string> sources;
  for (const Json::Value& requirement : requirements) sources.insert(requirement["source_nic_id"].asString());
  std::map<std::string, const Json::Value*> by_source;
  for (const Json::Value& entry : entries) {
    const std::string source = entry["source_nic_id"].asString();
    require(sources.count(source) != 0, "Mapping refers to an unknown source NIC", conflict,
            object({{"source_nic_id", source}}));
    by_source[source] = &entry;
  }
  std::map<std::string, const Json::Value*> definitions;
  for (const Json::Value& definition : networks) {
    const Json::Value& id = member(definition, "network_id");
    // Points into the caller's array. A definition without a text id is skipped, and a later one
    // with the same id replaces the earlier.
    if (id.isString()) definitions[id.asString()] = &definition;
  }

  Json::Value result = config;
  result["schema_version"] = 2;
  result["pci_layout"] = manifest["machine"]["pci_layout"];
  result["network"] = object({{"interfaces", Json::Value(Json::arrayValue)}});
  const std::string vm_id = text_of(member(config, "vm_id"));
  Json::Value summary = object({{"schema_version", 2},
                                {"mapping_fingerprint", cloud_network_mapping_fingerprint(mapping)},
                                {"interfaces", Json::Value(Json::arrayValue)},
                                {"topology_changes", Json::Value(Json::arrayValue)}});
  // Sorted containers make the split and merge records come out in the same order on each run.
  std::map<std::string, std::set<std::string>> keys_of;   // logical network -> destination keys
  std::map<std::string, std::set<std::string>> names_of;  // destination key -> logical networks
  Json::Value ready(Json::arrayValue), pending(Json::arrayValue);
  for (const Json::Value& requirement : requirements) {
    const std::string source = requirement["source_nic_id"].asString();
    const std::string source_mode = requirement["mode"].asString();
    auto found = by_source.find(source);
    const Json::Value* entry = found == by_source.end() ? nullptr : found->second;
    const std::string target = entry ? (*entry)["target_mode"].asString() : source_mode;
    if (!entry) {
      // After this check a card without an entry is known to be NAT, so the named branch below may
      // dereference entry.
      require(source_mode == "nat", "A named source NIC needs an explicit destination mapping",
              "NETWORK_MAPPING_REQUIRED",
              object({{"source_nic_id", source},
                      {"logical_network", requirement.isMember("logical_network") ? requirement["logical_network"]
                                                                                  : Json::Value()},
                      {"available_networks", networks}}));
    }
    // A named card may become NAT, but a NAT card cannot join a named network, and shared-nat
    // cannot become internal.
    require(target == source_mode || target == "nat",
            "A mapping may retain the network mode or explicitly choose independent NAT", conflict,
            object({{"source_nic_id", source}}));
    Json::Value nic = object({{"id", nic_id_for(vm_id, source)},
                              {"slot", requirement["slot"]},
                              {"enabled", requirement["enabled"]},
                              {"mode", target},
                              {"model", requirement["model"]},
                              {"mac", nic_mac(vm_id, source)},
                              {"link_state", requirement["link_state"]},
                              {"forwards", Json::Value(Json::arrayValue)}});
    Json::Value record = object({{"source_nic_id", source},
                                 {"local_nic_id", nic["id"]},
                                 {"slot", nic["slot"]},
                                 {"source_mode", source_mode},
                                 {"target_mode", target}});
    std::string key;
    if (target == "nat") {
      // Without an entry the packaged subnet is kept. An entry replaces it, so an entry that names
      // no subnet leaves the card without one, even if the package had one.
      if (!entry) {
        nic["nat_cidr"] = requirement["nat_cidr"];
      } else if (entry->isMember("nat_cidr")) {
        nic["nat_cidr"] = (*entry)["nat_cidr"];
      }
      // The source id makes the key unique, so two cards turned into NAT count as two
      // destinations.
      key = "nat:" + source;
    } else {
      const Json::Value& network_id = (*entry)["target_network_id"];
      const Json::Value& revision = (*entry)["target_network_revision"];
      Json::Value where = object({{"source_nic_id", source}, {"network_id", network_id}});
      auto definition = definitions.find(network_id.asString());
      require(definition != definitions.end(), "Mapped network does not exist in the destination root",
              "NETWORK_NOT_FOUND", where);
      const Json::Value& def = *definition->second;
      require(member(def, "type") == Json::Value(target), "Mapped network type does not match the NIC",
              "NETWORK_TYPE_MISMATCH", where);
      const Json::Value& current = member(def, "revision");
      // Brings both integer types to one, so a signed 3 in the mapping matches an unsigned 3 in
      // the definition.
      std::uint64_t wanted = revision.type() == Json::intValue ? static_cast<std::uint64_t>(revision.asInt64())
                                                               : revision.asUInt64();
      if (!is_integer(current, wanted)) {
        where["current_revision"] = current;
        require(false, "Mapped network revision changed", "NETWORK_REVISION_CONFLICT", where);
      }
      nic["network_id"] = network_id;
      key = network_id.asString() + ":" + decimal(revision);
      record["target_network_id"] = network_id;
      record["target_network_revision"] = revision;
    }
    if (source_mode != "nat") {
      const std::string logical = requirement["logical_network"].asString();
      keys_of[logical].insert(key);
      // Independent NAT belongs to one card, so it cannot merge logical networks and is left out
      // here.
      if (target != "nat") names_of[key].insert(logical);
    }
    summary["interfaces"].append(record);
    // A mode change is recorded but does not set reshaped, so on its own it needs no permission.
    if (target != source_mode) {
      summary["topology_changes"].append(object({{"source_nic_id", source}, {"from", source_mode}, {"to", target}}));
    }
    // NAT cards without a subnet wait until the cards with fixed settings are in place.
    if (target == "nat" && !nic.isMember("nat_cidr")) {
      pending.append(nic);
    } else {
      ready.append(nic);
    }
  }
  bool reshaped = false;
  for (const auto& [logical, keys] : keys_of) {
    // One destination means the network stayed whole. With one "lan" card on NAT and another on
    // net-shared1 at revision 3, the set holds "nat:nic-b" and "net-shared1:3", which is a split.
    if (keys.size() < 2) continue;
    Json::Value destinations(Json::arrayValue);
    for (const std::string& key : keys) destinations.append(key);
    summary["topology_changes"].append(
        object({{"change", "split"}, {"logical_network", logical}, {"destinations", destinations}}));
    reshaped = true;
  }
  for (const auto& [key, names] : names_of) {
    if (names.size() < 2) continue;
    Json::Value logical(Json::arrayValue);
    for (const std::string& name : names) logical.append(name);
    summary["topology_changes"].append(
        object({{"change", "merge"}, {"destination", key}, {"logical_networks", logical}}));
    reshaped = true;
  }
  const bool allow = mapping.isObject() && mapping["allow_topology_change"].isBool() &&
                     mapping["allow_topology_change"].asBool();
  require(!reshaped || allow, "Splitting or merging logical networks requires allow_topology_change", conflict);
  summary["allow_topology_change"] = allow;

  try {
    result["network"]["interfaces"] = ready;
    // Fixed cards go in first so that the subnets chosen below can avoid theirs. Each created card
    // is appended before the next is made, so the next one sees it too.
    validate_network_config(result, networks);
    for (const Json::Value& nic : pending) {
      Json::Value created = network_interface_create(result, nic, networks);
      result["network"]["interfaces"].append(created);
    }
  } catch (const Error& e) {
    if (e.code != "NETWORK_SUBNET_CONFLICT") throw;
    Json::Value unmapped(Json::arrayValue);
    for (const Json::Value& requirement : requirements) {
      const std::string source = requirement["source_nic_id"].asString();
      // Collects the NAT cards that kept their packaged subnet for lack of an entry; the caller
      // can resolve the conflict by mapping these.
      if (requirement["mode"].asString() == "nat" && by_source.count(source) == 0) {
        unmapped.append(object({{"source_nic_id", source}, {"nat_cidr", requirement["nat_cidr"]}}));
      }
    }
    Json::Value details = e.details.isObject() ? e.details : Json::Value(Json::objectValue);
    details["interfaces"] = unmapped;
    // With nothing left to map, the code stays NETWORK_SUBNET_CONFLICT, because asking for a
    // mapping would not help.
    throw Error(unmapped.empty() ? e.code : "NETWORK_MAPPING_REQUIRED",
                "Destination subnet conflict requires an explicit per-NIC NAT override", details);
  }
  // Waiting cards were appended last, so a, b, c, d with b waiting was built as a, c, d, b. The
  // summary records are in package order and bring the cards back to it through local_nic_id.
  Json::Value ordered(Json::arrayValue);
  const Json::Value& built = result["network"]["interfaces"];
  for (const Json::Value& record : summary["interfaces"]) {
    for (const Json::Value& nic : built) {
      if (nic["id"] == record["local_nic_id"]) {
        ordered.append(nic);
        break;
      }
    }
  }
  result["network"]["interfaces"] = ordered;
  return {result, summary};
}

Json::Value cloud_network_mapping_preview(const Json::Value& manifest, const Json::Value& mapping,
                                          const Json::Value& networks) {
  cloud_network_validate_manifest(manifest);
  require(extended(manifest), "Legacy packages do not have portable network mappings", "NETWORK_MAPPING_CONFLICT");
  Json::Value summary = cloud_network_restore(intent_config(manifest), manifest, mapping, networks).second;
  // These ids were derived from the validation machine and would not match those of a real
  // destination.
  for (Json::Value& record : summary["interfaces"]) record.removeMember("local_nic_id");
  return summary;
}

std::string cloud_network_mapping_fingerprint(const Json::Value& mapping) {
  // Called for its checks alone, so a malformed mapping throws and gets no fingerprint.
  mapping_entries(mapping);
  if (mapping.isNull()) return "";
  return digest(cloud_canonical_json(mapping));
}

}  // namespace orvik
