// Keeping PCI positions stable across configuration changes: completing the
// persistent layout of a changed configuration and refusing changes that
// would move existing hardware.
#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

using net::demand;

namespace {

// Completes the stored PCI layout of a schema 2 configuration and rejects a new configuration that
// moves hardware already placed. Preparation works on one running record of taken positions:
// network cards claim theirs first, then roles with a stored position, and last the roles that
// still need one. The transition check works on two whole configurations and compares their
// layouts role by role.
constexpr std::uint64_t kPositions = 32;

// Accepts integers from 0 to 31 that nobody holds. The negative test comes before asUInt64, which
// throws on negative values, and the range test comes before the narrowing cast, since 4294967299
// would otherwise wrap to 3.
bool free_position(const Json::Value& slot, const net::Layout& layout) {
  if (!net::is_integer(slot)) return false;
  if (slot.isInt64() && slot.asInt64() < 0) return false;
  return slot.asUInt64() < kPositions && !layout.slots.count(static_cast<std::uint32_t>(slot.asUInt64()));
}

}  // namespace

Json::Value network_prepare_pci_layout(const Json::Value& config) {
  if (net::equals_int(member(config, "schema_version"), 1)) return config;
  Json::Value result = config;
  net::Layout taken = net::base_layout(config);
  std::vector<std::string> roles = net::hardware_roles(config, true);
  for (const std::string& role : net::hardware_roles(config, false)) roles.push_back(role);

  const Json::Value& stored = member(config, "pci_layout");
  demand(stored.isObject(), "Existing v2 hardware must have a persistent PCI layout");
  // Each card is recorded as soon as it is accepted, so two cards asking for the same slot
  // conflict with each other. A stored role that sits on a card's slot is then the one reported in
  // the next pass.
  for (const Json::Value& nic : network_interfaces(config)) {
    const Json::Value& slot = member(nic, "slot");
    demand(free_position(slot, taken), "NIC position is occupied", "NIC_SLOT_CONFLICT",
           object({{"nic_id", member(nic, "id")}, {"slot", slot}}));
    taken.slots[static_cast<std::uint32_t>(slot.asUInt64())] = text_of(member(nic, "id"));
  }

  Json::Value placed(Json::objectValue);
  for (const std::string& role : roles) {
    // Roles without a stored position wait for the last pass. A role listed twice is skipped the
    // second time, as it would otherwise collide with its own position.
    if (!stored.isMember(role) || placed.isMember(role)) continue;
    const Json::Value& slot = stored[role];
    demand(free_position(slot, taken), "Existing hardware position conflicts with the requested topology",
           "NIC_SLOT_CONFLICT", object({{"role", role}, {"slot", slot}}));
    const auto position = static_cast<std::uint32_t>(slot.asUInt64());
    placed[role] = Json::Value(static_cast<int>(position));
    taken.slots[position] = role;
    taken.roles[role] = position;
  }
  // New positions are handed out only after all stored ones are claimed, so a new role cannot take
  // the place of an existing one. Among new roles, the list order decides who chooses first.
  for (const std::string& role : roles) {
    if (placed.isMember(role)) continue;
    const std::uint32_t position = net::next_slot(taken);
    placed[role] = Json::Value(static_cast<int>(position));
    taken.slots[position] = role;
    taken.roles[role] = position;
  }
  // Replaces the whole object, so stored entries for roles that the configuration no longer has
  // are dropped and their positions become free.
  result["pci_layout"] = placed;
  return result;
}

void network_validate_pci_transition(const Json::Value& stored, const Json::Value& next) {
  if (net::equals_int(member(next, "schema_version"), 1)) {
    demand(net::equals_int(member(stored, "schema_version"), 1),
           "Schema v2 cannot be downgraded to a single-NIC schema");
    return;
  }
  const net::Layout before = net::layout(stored);
  const net::Layout after = net::layout(next);
  for (const auto& [role, position] : before.roles) {
    // A role that disappears is allowed, and so is one that keeps its position; roles that exist
    // only in the new layout are not examined. A role going from 4 to 7 is refused with old_slot 4
    // and slot 7.
    const auto found = after.roles.find(role);
    if (found == after.roles.end() || found->second == position) continue;
    throw Error("NIC_SLOT_CONFLICT", "Existing PCI hardware may not be silently relocated",
                object({{"role", role}, {"old_slot", Json::Value(static_cast<int>(position))},
                        {"slot", Json::Value(static_cast<int>(found->second))}}));
  }
}

}  // namespace orvik
