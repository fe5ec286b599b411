// Positions on the machine's root PCI bus: chipset devices, hardware roles and
// the legacy card, and the option text that pins a device to its position.
#include <cstdio>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/json.h"

namespace orvik::net {

namespace {

// A PCI bus numbers its devices with five bits, so valid positions run from 0 to 31.
constexpr std::uint32_t kPositions = 32;

// Keeps both maps in step: slots answers what sits at a position, roles answers where a role sits.
// It does not check that the position is free, so callers test that first; otherwise the earlier
// role would lose its slot but stay in roles.
void take(Layout& layout, const std::string& role, std::uint32_t position) {
  layout.slots[position] = role;
  layout.roles[role] = position;
}

}  // namespace

// The name must be that of the machine type's root bus in QEMU: i440fx calls it pci.0, while q35
// and virt call it pcie.0.
std::string pci_bus(const Json::Value& config) {
  const Json::Value& machine = member(config, "machine");
  return machine.isString() && machine.asString() == "pc-i440fx-11.1" ? "pci.0" : "pcie.0";
}

// The position is written in hex, so on q35 position 31 gives ",bus=pcie.0,addr=0x1f".
std::string pci_suffix(const Json::Value& config, std::uint32_t position) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", position);
  return ",bus=" + pci_bus(config) + ",addr=0x" + hex;
}

// The order of the result matters, because layout() hands out free positions in that order when
// none are stored.
std::vector<std::string> hardware_roles(const Json::Value& config, bool fixed) {
  std::vector<std::string> roles;
  auto is = [&](const char* key, std::initializer_list<const char*> words) {
    const Json::Value& v = member(config, key);
    return v.isString() && one(v.asString(), words);
  };
  if (fixed) {
    roles.push_back("display");
    if (is("machine", {"virt-11.1"})) roles.push_back("scsi");
    if (is("input", {"usb-tablet"})) roles.push_back("usb");
    return roles;
  }
  if (is("audio", {"hda", "ac97"})) roles.push_back("audio");
  const Json::Value& devices = member(config, "devices");
  if (devices.isArray()) {
    for (const Json::Value& device : devices) {
      if (!device.isObject()) continue;
      const Json::Value& bus = member(device, "bus");
      if (bus.isString() && bus.asString() == "virtio") {
        const Json::Value& id = member(device, "id");
        roles.push_back("storage:" + (id.isString() ? id.asString() : std::string()));
      }
    }
  }
  return roles;
}

// Chipset positions go into slots but not into roles, so they block a position without being found
// by role name. A virt machine has just the host bridge at 0.
Layout base_layout(const Json::Value& config) {
  std::string machine = text(member(config, "machine"), "machine");
  demand(one(machine, {"virt-11.1", "pc-i440fx-11.1", "pc-q35-11.1"}), "Unknown machine PCI layout", "NOT_SUPPORTED");
  Layout layout;
  layout.slots[0] = "host-bridge";
  if (machine == "pc-i440fx-11.1") {
    layout.slots[1] = "piix";
  } else if (machine == "pc-q35-11.1") {
    layout.slots[31] = "ich9";
  }
  return layout;
}

// Picks the lowest free position and leaves the layout unchanged; the caller must record it before
// asking again, or it gets the same one.
std::uint32_t next_slot(const Layout& layout) {
  for (std::uint32_t position = 0; position < kPositions; ++position) {
    if (!layout.slots.count(position)) return position;
  }
  demand(false, "Machine root PCI bus has no available slot", "NIC_CAPACITY_EXCEEDED");
  return 0;
}

// Schema 2 checks and uses the stored positions; other versions compute them from the
// configuration. For q35 with a USB tablet, hda audio and networking on, the computed result is
// display 1, usb 2, legacy card 3, audio 4.
Layout layout(const Json::Value& config) {
  Layout result = base_layout(config);
  const Json::Value& version = member(config, "schema_version");
  std::vector<std::string> fixed = hardware_roles(config, true);
  std::vector<std::string> dynamic = hardware_roles(config, false);
  if (equals_int(version, 2)) {
    const Json::Value& stored = member(config, "pci_layout");
    demand(stored.isObject(), "Schema v2 requires a persistent pci_layout");
    // Equal counts, with a valid position required for each role below, leave no room for an extra
    // entry in the stored object.
    demand(stored.size() == fixed.size() + dynamic.size(),
           "PCI layout must describe exactly the configured hardware roles");
    std::vector<std::string> roles = fixed;
    roles.insert(roles.end(), dynamic.begin(), dynamic.end());
    for (const std::string& role : roles) {
      const Json::Value& slot = member(stored, role);
      // JsonCpp keeps signed and unsigned integers as different types, so both are accepted. The
      // range is tested before the cast, so neither -1 nor 2^32 + 1 can turn into a valid
      // position.
      const bool in_range = slot.type() == Json::uintValue ? slot.asUInt64() < kPositions
                                                            : slot.type() == Json::intValue && slot.asInt64() >= 0 &&
                                                                  slot.asInt64() < kPositions;
      bool ok = in_range && !result.slots.count(static_cast<std::uint32_t>(slot.asUInt64()));
      demand(ok, "PCI hardware position is missing, unsupported or already occupied", "NIC_SLOT_CONFLICT",
             object({{"role", role}, {"slot", slot}}));
      take(result, role, static_cast<std::uint32_t>(slot.asUInt64()));
    }
    return result;
  }
  for (const std::string& role : fixed) take(result, role, next_slot(result));
  const Json::Value& mode = member(member(config, "network"), "mode");
  bool off = mode.isString() && mode.asString() == "off";
  // Holds the legacy card's position while the remaining hardware is placed, so that audio and
  // storage come after it.
  if (!off) {
    result.legacy_nic_slot = next_slot(result);
    result.slots[result.legacy_nic_slot] = "legacy-nic-position";
  }
  const Json::Value& media = member(config, "media");
  std::vector<std::string> later;
  for (const std::string& role : dynamic) {
    bool storage = role.compare(0, 8, "storage:") == 0;
    // Virtio storage with no media entry under its id is placed last, so it does not shift the
    // other roles. With devices a and b and media for b alone, b comes before a.
    if (storage && !(media.isObject() && media.isMember(role.substr(8)))) {
      later.push_back(role);
    } else {
      take(result, role, next_slot(result));
    }
  }
  for (const std::string& role : later) take(result, role, next_slot(result));
  // The placeholder is dropped once placement is done: the position reads as free again, and
  // legacy_nic_slot remembers it. With networking off, the card gets the first position left after
  // all hardware.
  if (!off) {
    result.slots.erase(result.legacy_nic_slot);
  } else {
    result.legacy_nic_slot = next_slot(result);
  }
  return result;
}

}  // namespace orvik::net

namespace orvik {

// Schema 1 gets no suffix, so its devices are not pinned. Otherwise the whole layout is worked out
// again on each call, and an unknown role is refused before the iterator is used.
std::string network_pci_device_suffix(const Json::Value& config, const std::string& role) {
  const Json::Value& version = member(config, "schema_version");
  if (net::equals_int(version, 1)) return "";
  net::Layout placed = net::layout(config);
  auto found = placed.roles.find(role);
  net::demand(found != placed.roles.end(), "Unknown PCI hardware role");
  return net::pci_suffix(config, found->second);
}

}  // namespace orvik
