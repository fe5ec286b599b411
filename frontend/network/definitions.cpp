// Named network create, update and delete: the new registry and address
// reservations of the data root, planned as writes.
#include <regex>

#include "frontend/network/checks.h"
#include "frontend/network/command.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik::net {

namespace {

constexpr int kStatusTimeoutMs = 1500;

const Json::Value kNoDetails(Json::objectValue);

void invalid_unless(bool ok, const char* message) { check(ok, message, "INVALID_ARGUMENT", kNoDetails); }

// Canonical dotted text as a number, for the named-network settings.
std::uint32_t address_of(const std::string& text) {
  static const std::regex canonical("(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}");
  invalid_unless(std::regex_match(text, canonical), "Expected a canonical IPv4 address");
  std::uint32_t value = 0;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t end = text.find('.', start);
    const unsigned component = std::stoul(text.substr(start, end - start));
    invalid_unless(component <= 255, "IPv4 component exceeds 255");
    value = (value << 8) | component;
    start = end + 1;
  }
  return value;
}

bool inside(std::uint32_t first, std::uint32_t last, std::uint32_t low, std::uint32_t high) {
  return first >= low && last <= high;
}

// The named networks of the other known data roots, each with its root_id.
Json::Value known_networks(const Store& store) {
  Json::Value merged(Json::arrayValue);
  const fs::path file = store::references_file();
  if (!entry_exists(file)) return merged;
  const Json::Value known = read_json(file);
  for (const Json::Value& entry : known) {
    const Json::Value& root_id = member(entry, "root_id");
    if (root_id == member(store.record, "root_id")) continue;
    const fs::path dir = fs::u8path(text_of(member(entry, "path")));
    if (!entry_exists(dir / "root.json")) continue;
    check(member(read_json(dir / "root.json"), "root_id") == root_id, "A known data root changed identity",
          "ROOT_IDENTITY_CHANGED", kNoDetails);
    if (!entry_exists(dir / "networks" / "registry.json")) continue;
    const Json::Value registry = read_json(dir / "networks" / "registry.json");
    for (Json::Value definition : member(registry, "networks")) {
      definition["root_id"] = root_id;
      merged.append(definition);
    }
  }
  return merged;
}

// The type of a definition and the IPv4 settings that type requires.
void ipv4_settings(const Json::Value& definition) {
  const std::string type = command_text(definition, "type");
  invalid_unless(one(type, {"shared-nat", "internal", "bridged"}),
                 "Named network type must be shared-nat, internal or bridged");
  if (type == "bridged") {
    invalid_unless(!definition.isMember("ipv4"), "Bridged networks use the physical LAN's addressing");
    return;
  }
  const Json::Value& settings = member(definition, "ipv4");
  std::set<std::string> required = {"cidr", "dhcp_end", "dhcp_start", "dns"};
  if (type == "shared-nat") required.insert("gateway");
  keys(settings, required, {});
  const std::string cidr = command_text(settings, "cidr");
  const std::size_t slash = cidr.find('/');
  invalid_unless(slash != std::string::npos && slash + 1 < cidr.size(), "Expected IPv4 CIDR");
  static const std::regex prefix_digits("[0-9]{1,2}");
  const std::string prefix_text = cidr.substr(slash + 1);
  invalid_unless(std::regex_match(prefix_text, prefix_digits), "Invalid IPv4 prefix");
  const unsigned prefix = std::stoul(prefix_text);
  invalid_unless(prefix >= 24 && prefix <= 28, "Managed networks require /24 through /28");
  const std::uint32_t n = address_of(cidr.substr(0, slash));
  const std::uint32_t mask = 0xffffffffu << (32 - prefix);
  const std::uint32_t b = n | ~mask;
  invalid_unless((n & ~mask) == 0, "CIDR must use the network address");
  invalid_unless(inside(n, b, 0x0a000000u, 0x0affffffu) || inside(n, b, 0xac100000u, 0xac1fffffu) ||
                     inside(n, b, 0xc0a80000u, 0xc0a8ffffu),
                 "A private RFC1918 subnet is required");
  const std::uint32_t s = address_of(command_text(settings, "dhcp_start"));
  const std::uint32_t e = address_of(command_text(settings, "dhcp_end"));
  const std::uint32_t d = address_of(command_text(settings, "dns"));
  invalid_unless(n < s && s <= e && e < b, "Invalid DHCP pool");
  invalid_unless(n < d && d < b && (d < s || d > e), "DNS service address must be outside the DHCP pool");
  if (type != "shared-nat") return;
  const std::uint32_t g = address_of(command_text(settings, "gateway"));
  invalid_unless(n < g && g < b && (g < s || g > e), "Gateway must be outside the DHCP pool");
  invalid_unless(g != d, "Shared NAT gateway and DNS must use different addresses");
}

// The automatic /24 of a new shared NAT or internal network: the first of
// 172.16.0.0/24 .. 172.31.255.0/24 that neither a specific host route nor a
// named network of any known data root overlaps.
Json::Value automatic_settings(const Json::Value& avoid, const std::string& type) {
  const Json::Value routes = network_host_routes();
  for (std::uint32_t base = 0xac100000u; base <= 0xac1fff00u; base += 256) {
    const std::string cidr = dotted(base) + "/24";
    bool taken = net::overlaps_routes(cidr, routes, nullptr);
    for (const Json::Value& definition : avoid) {
      const Json::Value& other = member(member(definition, "ipv4"), "cidr");
      taken = taken || (other.isString() && network_cidrs_overlap(cidr, other.asString()));
    }
    if (taken) continue;
    Json::Value settings = object({{"cidr", cidr},
                                   {"dns", dotted(base + 2)},
                                   {"dhcp_start", dotted(base + 10)},
                                   {"dhcp_end", dotted(base + 240)}});
    if (type == "shared-nat") settings["gateway"] = dotted(base + 1);
    return settings;
  }
  check(false, "No conflict-free managed /24 subnet was found", "NETWORK_SUBNET_EXHAUSTED", kNoDetails);
  return Json::Value();
}

Json::Value with(Json::Value list, const Json::Value& more) {
  for (const Json::Value& item : more) list.append(item);
  return list;
}

}  // namespace

Json::Value DefinitionChange::operator()(const Json::Value& document, Json::Value& writes) const {
  Json::Value registry = load_registry(store);
  Json::Value& networks = registry["networks"];
  const fs::path registry_path = store.root / "networks" / "registry.json";
  Json::Value record;
  Json::ArrayIndex index = networks.size();
  if (action == "create") {
    keys(document, {"name", "type"}, {"ipv4"});
    record = document;
    record["schema_version"] = 1;
    record["network_id"] = "net-" + uuid();
    record["revision"] = 1;
    if (record["type"] != Json::Value("bridged") && !record.isMember("ipv4")) {
      record["ipv4"] = automatic_settings(with(known_networks(store), networks), text_of(record["type"]));
    }
  } else {
    const std::string network_id = command.word(2);
    index = static_cast<Json::ArrayIndex>(network_index(networks, network_id));
    record = networks[index];
    const Json::Value& stored = member(record, "revision");
    const std::uint64_t current = stored.isIntegral() ? stored.asUInt64() : 0;
    check(command.number("revision") == current, "Network revision changed", "NETWORK_CONFLICT",
          object({{"current_revision", stored}}));
    const Json::Value members = network_members(store, network_id);
    if (action == "delete") {
      check(members.empty(), "Network is still referenced by configured NICs", "NETWORK_IN_USE",
            object({{"members", members}}));
      Json::Value kept(Json::arrayValue);
      for (Json::ArrayIndex i = 0; i < networks.size(); ++i) {
        if (i != index) kept.append(networks[i]);
      }
      networks = kept;
      write_plan(store, writes, registry_path, registry);
      return object({{"network_id", network_id}, {"deleted", true}});
    }
    keys(document, {"name"}, {"ipv4"});
    const Json::Value before = member(record, "ipv4");
    for (const std::string& key : document.getMemberNames()) record[key] = document[key];
    const bool subnet_changed = member(record, "ipv4") != before;
    for (const Json::Value& card : members) {
      const Json::Value config = store.resolve(text_of(member(card, "vm_id")));
      if (subnet_changed) {
        require_stopped(store, config);
        continue;
      }
      if (lock_available(store.vm_dir(text_of(member(config, "vm_id"))) / "runtime.lock")) continue;
      check(member(member(store.status(config, kStatusTimeoutMs), "control"), "held") != Json::Value(true),
            "A member VM has an active controller", "CONTROL_BUSY", kNoDetails);
    }
    record["revision"] = Json::Value(Json::UInt64(current + 1));
  }

  const Json::Value& name = member(record, "name");
  invalid_unless(name.isString() && !name.asString().empty() && name.asString().size() <= 80,
                 "Network name must be 1..80 UTF-8 bytes");
  for (unsigned char c : name.asString()) invalid_unless(c > 0x1f && c != 0x7f, "Network name contains a control character");
  for (const Json::Value& other : networks) {
    if (member(other, "network_id") == record["network_id"]) continue;
    check(member(other, "name") != name, "Network name already exists", "ALREADY_EXISTS", kNoDetails);
  }
  ipv4_settings(record);
  if (record.isMember("ipv4")) {
    const std::string cidr = text_of(record["ipv4"]["cidr"]);
    Json::Value route;
    check(!net::overlaps_routes(cidr, network_host_routes(), &route), "Subnet overlaps a specific host route",
          "NETWORK_SUBNET_CONFLICT", route);
    for (const Json::Value& other : with(known_networks(store), networks)) {
      if (member(other, "network_id") == record["network_id"]) continue;
      const Json::Value& range = member(member(other, "ipv4"), "cidr");
      check(!range.isString() || !network_cidrs_overlap(cidr, range.asString()),
            "Subnet overlaps another managed network", "NETWORK_SUBNET_CONFLICT", other);
    }
  }
  if (index == networks.size()) {
    networks.append(record);
  } else {
    networks[index] = record;
  }
  const Json::Value reservations = network_reservations(store, Json::Value(), networks);
  for (const Json::Value& config : store.configs()) {
    validate_network_config(config, networks);
    for (const Json::Value& card : network_interfaces(config)) {
      if (member(card, "mode") != Json::Value("shared-nat")) continue;
      for (const Json::Value& rule : member(card, "forwards")) {
        if (!rule.isObject() || !rule.isMember("guest_ipv4")) continue;
        for (const Json::Value& reservation : reservations) {
          if (member(reservation, "vm_id") != member(config, "vm_id") ||
              member(reservation, "nic_id") != member(card, "id")) {
            continue;
          }
          check(rule["guest_ipv4"] == member(reservation, "ipv4"),
                "Network change would invalidate a forwarding target; remove or update that rule first",
                "NIC_RULE_MISMATCH",
                object({{"vm_id", member(config, "vm_id")}, {"nic_id", member(card, "id")},
                        {"rule_id", member(rule, "rule_id")}}));
        }
      }
    }
  }
  write_plan(store, writes, store.root / "networks" / "leases.json", reservations);
  write_plan(store, writes, registry_path, registry);
  return record;
}

}  // namespace orvik::net
