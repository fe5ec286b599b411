// New cards: the hardware capacity report of a machine's root bus, the
// schema 2 form of a legacy configuration and the completion of a partial
// card into a NIC record.
#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

using net::demand;

namespace {

constexpr std::uint32_t kPositions = 32;

Json::Value uint_value(std::uint32_t value) { return Json::Value(Json::UInt(value)); }

// A locally administered unicast MAC that no card of `cards` carries.
std::string new_mac(const Json::Value& cards) {
  for (;;) {
    const std::string digits = uuid();
    std::string mac = "02";
    for (int i = 0; i < 5; ++i) mac += ":" + digits.substr(i * 2, 2);
    bool taken = false;
    for (const Json::Value& card : cards) taken = taken || member(card, "mac") == Json::Value(mac);
    if (!taken) return mac;
  }
}

// The first /24 of 10.0.0.0/8 (from 10.0.2.0, wrapping to 10.0.0.0 and
// 10.0.1.0) that no range of `cards` overlaps.
std::string free_nat_cidr(const Json::Value& cards, const Json::Value& definitions) {
  std::vector<std::string> ranges;
  for (const Json::Value& card : cards) {
    std::string range = net::nic_cidr(card, definitions);
    if (!range.empty()) ranges.push_back(range);
  }
  for (std::uint32_t step = 0; step < 65536; ++step) {
    const std::uint32_t block = (step + 2) % 65536;
    const std::string candidate = net::dotted((10u << 24) | (block << 8)) + "/24";
    bool taken = false;
    for (const std::string& range : ranges) taken = taken || network_cidrs_overlap(candidate, range);
    if (!taken) return candidate;
  }
  demand(false, "No independent NAT /24 is available", "NETWORK_SUBNET_CONFLICT");
  return "";
}

}  // namespace

Json::Value network_hardware_capacity(const Json::Value& config) {
  const net::Layout placed = net::layout(config);
  std::map<std::uint32_t, Json::Value> nics;
  const Json::Value& version = member(config, "schema_version");
  const Json::Value& interfaces = member(member(config, "network"), "interfaces");
  if (net::equals_int(version, 2) && interfaces.isArray()) {
    for (const Json::Value& card : interfaces) {
      const Json::Value& slot = member(card, "slot");
      if (net::is_integer(slot) && slot.asInt64() >= 0 && slot.asUInt64() < kPositions) {
        nics[static_cast<std::uint32_t>(slot.asUInt64())] = card;
      }
    }
  } else if (net::equals_int(version, 1)) {
    nics[placed.legacy_nic_slot] = object({{"id", member(network_interfaces(config)[0], "id")}});
  }
  Json::Value supported(Json::arrayValue), available(Json::arrayValue), occupied(Json::arrayValue);
  for (std::uint32_t position = 0; position < kPositions; ++position) {
    auto held = placed.slots.find(position);
    if (held != placed.slots.end()) {
      occupied.append(object({{"slot", uint_value(position)}, {"reason", held->second}}));
      continue;
    }
    supported.append(uint_value(position));
    auto nic = nics.find(position);
    if (nic != nics.end()) {
      occupied.append(object({{"slot", uint_value(position)},
                              {"nic_id", member(nic->second, "id")},
                              {"reason", "Configured NIC reserves its slot even when disabled"}}));
    } else {
      available.append(uint_value(position));
    }
  }
  const bool arm = member(config, "guest_arch") == Json::Value("aarch64");
  return object({{"bus", net::pci_bus(config)},
                 {"supported_slots", supported},
                 {"available_slots", available},
                 {"occupied_slots", occupied},
                 {"capacity", Json::Value(Json::UInt(supported.size()))},
                 {"available_count", Json::Value(Json::UInt(available.size()))},
                 {"models", arm ? array({"virtio-net-pci"}) : array({"rtl8139", "e1000", "virtio-net-pci"})},
                 {"limit_reason",
                  "Current machine root PCI bus has 32 physical slots; chipset and configured hardware reserve "
                  "positions"}});
}

Json::Value network_migrate_config(const Json::Value& config) {
  validate_network_config(config, Json::Value());
  if (net::equals_int(member(config, "schema_version"), 2)) return config;
  Json::Value migrated = config;
  Json::Value card = network_interfaces(config)[0];
  const net::Layout placed = net::layout(config);
  if (!member(config, "network").isMember("mac")) card["mac"] = new_mac(Json::Value(Json::arrayValue));
  migrated["schema_version"] = 2;
  migrated["network"] = object({{"interfaces", array({card})}});
  Json::Value layout(Json::objectValue);
  for (const auto& [role, position] : placed.roles) layout[role] = uint_value(position);
  migrated["pci_layout"] = layout;
  validate_network_config(migrated, Json::Value());
  return migrated;
}

Json::Value network_interface_create(const Json::Value& config, const Json::Value& input,
                                     const Json::Value& definitions) {
  demand(input.isObject(), "NIC input must be an object");
  Json::Value migrated = network_migrate_config(config);
  const Json::Value cards = migrated["network"]["interfaces"];
  Json::Value card = input;
  demand(member(card, "mode").isString() && member(card, "model").isString(), "New NIC requires mode and model");
  if (!card.isMember("id")) card["id"] = "nic-" + uuid();
  if (!card.isMember("mac")) card["mac"] = new_mac(cards);
  if (!card.isMember("slot")) {
    const Json::Value capacity = network_hardware_capacity(migrated);
    demand(!capacity["available_slots"].empty(), "No physical PCI position remains for a NIC",
           "NIC_CAPACITY_EXCEEDED", capacity);
    card["slot"] = capacity["available_slots"][0];
  }
  if (!card.isMember("enabled")) card["enabled"] = true;
  if (!card.isMember("link_state")) card["link_state"] = "disconnected";
  if (!card.isMember("forwards")) card["forwards"] = Json::Value(Json::arrayValue);
  if (card["mode"] == Json::Value("nat") && !card.isMember("nat_cidr")) {
    card["nat_cidr"] = free_nat_cidr(cards, definitions);
  }
  migrated["network"]["interfaces"].append(card);
  validate_network_config(migrated, definitions);
  return card;
}

}  // namespace orvik
