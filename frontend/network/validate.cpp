// Validation of a configuration's network section: legacy card, NIC records,
// forward rules and address ranges, first violation wins.
#include <cctype>
#include <set>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/json.h"

namespace orvik {

using net::demand;
using net::text;

namespace net {

// Checks a VM's network settings, reporting failure by throwing through demand, so a normal return
// means they passed. validate_network_config picks the path from schema_version: 1 checks a single
// legacy card and returns, while 2 runs check_card on each interface, which runs check_forward on
// each of its rules. One Seen object travels through those calls, so uniqueness and the forward
// total hold across the VM rather than per card. The pairwise range comparison comes last because
// it relies on cards whose own fields have passed.
const Json::Value* find_network(const Json::Value& networks, const Json::Value& network_id) {
  // A null or non-array value counts as having no networks. Otherwise the result points into the
  // array and is valid only while that array stays alive and unmodified.
  if (!networks.isArray()) return nullptr;
  for (const Json::Value& definition : networks) {
    if (member(definition, "network_id") == network_id) return &definition;
  }
  return nullptr;
}

// The IPv4 range of a card: its own NAT range, or its named network's.
std::string nic_cidr(const Json::Value& card, const Json::Value& networks) {
  const Json::Value& mode = member(card, "mode");
  if (mode.isString() && mode.asString() == "nat") {
    const Json::Value& range = member(card, "nat_cidr");
    return range.isString() ? range.asString() : std::string();
  }
  const Json::Value* definition = find_network(networks, member(card, "network_id"));
  // Empty means that no range is known, which the overlap check skips rather than reports; named
  // cards end up here when networks is null.
  if (!definition) return "";
  const Json::Value& range = member(member(*definition, "ipv4"), "cidr");
  return range.isString() ? range.asString() : std::string();
}

}  // namespace net

using net::find_network;
using net::nic_cidr;

namespace {

void check_model(const Json::Value& value, bool arm) {
  std::string model = text(value, "network model");
  bool ok = arm ? model == "virtio-net-pci" : net::one(model, {"rtl8139", "e1000", "virtio-net-pci"});
  demand(ok, "Unsupported network model for the guest architecture");
}

bool is_port(const Json::Value& value) {
  return net::is_whole(value) && value.asDouble() >= 1 && value.asDouble() <= 65535;
}

// Values used by earlier cards and rules of the VM being validated. Insertion tests and records in
// one step, since second is false for a duplicate, so each validation needs a fresh object.
struct Seen {
  std::set<std::string> ids;
  std::set<long long> slots;
  std::set<std::string> macs;
  std::set<std::string> rules;
  std::set<std::string> listeners;
  unsigned forwards = 0;
};

void check_forward(const Json::Value& rule, const Json::Value& card, const std::string& nic_id,
                   const std::string& mode, Seen& seen) {
  net::shape(rule, {"rule_id", "nic_id", "name", "protocol", "host_address", "host_port", "guest_port", "enabled"},
             {"host_adapter_id", "guest_ipv4"}, "forward");
  std::string rule_id = text(member(rule, "rule_id"), "rule_id");
  demand(net::identifier(rule_id, "fwd-") && seen.rules.insert(rule_id).second, "Invalid or duplicate forward ID");
  Json::Value where = object({{"nic_id", nic_id}, {"rule_id", rule_id}});
  const Json::Value& owner = member(rule, "nic_id");
  demand(owner.isString() && owner.asString() == nic_id, "Forward belongs to another NIC", "NIC_RULE_MISMATCH",
         where);
  std::string name = text(member(rule, "name"), "forward name");
  bool name_ok = !name.empty() && name.size() <= 80;
  // Unsigned bytes let UTF-8 values from 0x80 up pass; as negative signed chars they would fail
  // the 0x20 test.
  for (unsigned char c : name) name_ok = name_ok && c >= 0x20 && c != 0x7f;
  demand(name_ok, "Forward name must contain 1..80 non-control bytes");
  std::string protocol = text(member(rule, "protocol"), "protocol");
  demand(net::one(protocol, {"tcp", "udp"}), "Forward protocol must be tcp or udp");
  demand(is_port(member(rule, "host_port")), "host_port must be 1..65535");
  demand(is_port(member(rule, "guest_port")), "guest_port must be 1..65535");
  const Json::Value& enabled = member(rule, "enabled");
  demand(enabled.isBool(), "Forward enabled must be boolean");
  std::string address = text(member(rule, "host_address"), "host_address");
  std::uint32_t value = net::ipv4(address);
  unsigned first = value >> 24;
  demand(first >= 1 && first <= 223 && (first != 127 || address == "127.0.0.1"),
         "Forward requires 127.0.0.1 or a specific LAN IPv4 address");
  const Json::Value& adapter = member(rule, "host_adapter_id");
  if (address != "127.0.0.1") {
    demand(adapter.isString() && !adapter.asString().empty(), "A LAN forward requires an exact host_adapter_id");
  }
  if (rule.isMember("host_adapter_id")) {
    demand(adapter.isString() && !adapter.asString().empty(), "host_adapter_id must be a nonempty string");
  }
  if (rule.isMember("guest_ipv4")) {
    std::string guest = text(member(rule, "guest_ipv4"), "guest_ipv4");
    net::ipv4(guest);
    if (mode == "nat") {
      demand(guest == network_nat_guest_address(card), "Forward target must be the owning NIC's fixed address",
             "NIC_RULE_MISMATCH", where);
    }
  }
  if (enabled.asBool()) {
    std::string listener =
        protocol + ":" + address + ":" + std::to_string(static_cast<long long>(member(rule, "host_port").asDouble()));
    demand(seen.listeners.insert(listener).second, "Duplicate enabled forward listener", "NETWORK_PORT_CONFLICT",
           where);
  }
}

void check_card(const Json::Value& card, const Json::Value& networks, const net::Layout& placed, bool arm,
                Seen& seen) {
  net::shape(card, {"id", "slot", "enabled", "mode", "model", "mac", "link_state", "forwards"},
             {"network_id", "nat_cidr"}, "network interface");
  std::string id = text(member(card, "id"), "NIC ID");
  demand(net::identifier(id, "nic-") && seen.ids.insert(id).second, "Invalid or duplicate NIC ID");
  const Json::Value& slot = member(card, "slot");
  bool slot_ok = net::is_whole(slot) && slot.asDouble() >= 0 && slot.asDouble() <= 31;
  // Testing the range before the cast keeps the conversion from overflowing. The slot is then
  // refused if the machine layout holds it or an earlier card took it, even a disabled one.
  if (slot_ok) {
    long long position = static_cast<long long>(slot.asDouble());
    slot_ok = !placed.slots.count(static_cast<std::uint32_t>(position)) && seen.slots.insert(position).second;
  }
  demand(slot_ok, "NIC slot is occupied or unsupported by this machine", "NIC_SLOT_CONFLICT",
         object({{"nic_id", id}, {"slot", slot}}));
  const Json::Value& enabled = member(card, "enabled");
  demand(enabled.isBool(), "NIC enabled must be boolean");
  std::string mode = text(member(card, "mode"), "NIC mode");
  demand(net::one(mode, {"nat", "shared-nat", "internal", "bridged"}), "Unsupported NIC mode");
  std::string link = text(member(card, "link_state"), "link_state");
  demand(net::one(link, {"connected", "disconnected"}), "Invalid NIC link state");
  demand(enabled.asBool() || link == "disconnected", "Disabled NIC must have a disconnected cable");
  check_model(member(card, "model"), arm);
  std::string mac = text(member(card, "mac"), "MAC");
  net::mac_address(mac);
  // Comparing texts finds duplicates because mac_address has just insisted on lowercase.
  demand(seen.macs.insert(mac).second, "Duplicate VM MAC address", "NETWORK_MAC_CONFLICT",
         object({{"nic_id", id}, {"mac", mac}}));
  if (mode == "nat") {
    demand(!card.isMember("network_id"), "Independent NAT cannot reference a named network");
    net::nat_range(text(member(card, "nat_cidr"), "nat_cidr"));
  } else {
    demand(!card.isMember("nat_cidr"), "Only independent NAT may specify nat_cidr");
    std::string network_id = text(member(card, "network_id"), "network_id");
    demand(net::identifier(network_id, "net-"), "Invalid network ID");
    // With null networks the reference is checked for form alone, as existence and type need the
    // definitions.
    if (!networks.isNull()) {
      Json::Value where = object({{"nic_id", id}, {"network_id", network_id}});
      const Json::Value* definition = find_network(networks, network_id);
      demand(definition != nullptr, "Referenced network does not exist in this root", "NETWORK_NOT_FOUND", where);
      demand(member(*definition, "type") == Json::Value(mode), "NIC mode differs from its named network type",
             "NETWORK_TYPE_MISMATCH", where);
    }
  }
  const Json::Value& forwards = member(card, "forwards");
  demand(forwards.isArray(), "forwards must be an array");
  demand(mode == "nat" || mode == "shared-nat" || forwards.empty(),
         "Internal and bridged NICs cannot have port forwards");
  // Tested before adding: after a card with 40 rules, one with 30 would make 70 and is refused
  // before its rules are examined. Disabled rules count too.
  demand(seen.forwards + forwards.size() <= 64, "A VM may have at most 64 total port forwards");
  seen.forwards += forwards.size();
  for (const Json::Value& rule : forwards) check_forward(rule, card, id, mode, seen);
}

}  // namespace

void validate_network_config(const Json::Value& config, const Json::Value& networks) {
  demand(networks.isNull() || networks.isArray(), "Named networks must be an array");
  const Json::Value& arch = member(config, "guest_arch");
  bool arm = arch.isString() && arch.asString() == "aarch64";
  const Json::Value& version = member(config, "schema_version");
  const Json::Value& network = member(config, "network");
  // equals_int looks at the stored type, so a version held as the real 1.0 matches neither schema
  // and is refused below.
  if (net::equals_int(version, 1)) {
    net::shape(network, {"mode", "model"}, {"mac"}, "legacy network");
    std::string mode = text(member(network, "mode"), "network mode");
    demand(net::one(mode, {"nat", "off", "disconnected"}), "Unsupported legacy network mode");
    check_model(member(network, "model"), arm);
    if (network.isMember("mac")) {
      std::string mac = text(member(network, "mac"), "MAC");
      // Legacy MACs may use uppercase: a lowercased copy is checked and config stays unchanged.
      // The unsigned char cast is needed because tolower is undefined for negative values other
      // than EOF.
      for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      net::mac_address(mac);
    }
    return;
  }
  demand(net::equals_int(version, 2), "Unsupported VM configuration schema");
  net::shape(network, {"interfaces"}, {}, "network");
  const Json::Value& cards = member(network, "interfaces");
  demand(cards.isArray(), "network.interfaces must be an array");
  net::Layout placed = net::layout(config);
  Seen seen;
  for (const Json::Value& card : cards) check_card(card, networks, placed, arm, seen);
  // Starting j at i + 1 compares each pair once. Disabled cards take part as well.
  for (Json::ArrayIndex i = 0; i < cards.size(); ++i) {
    std::string range = nic_cidr(cards[i], networks);
    if (range.empty()) continue;
    for (Json::ArrayIndex j = i + 1; j < cards.size(); ++j) {
      if (cards[i].isMember("network_id") && member(cards[j], "network_id") == member(cards[i], "network_id")) {
        continue;
      }
      std::string other = nic_cidr(cards[j], networks);
      // This parses both texts, so a malformed cidr in a named network's definition throws a
      // format error from here instead of a conflict.
      if (!other.empty() && network_cidrs_overlap(range, other)) {
        demand(false, "Different VM networks have overlapping IPv4 ranges", "NETWORK_SUBNET_CONFLICT",
               object({{"nic_id", member(cards[i], "id")},
                       {"other_nic_id", member(cards[j], "id")},
                       {"cidr", range},
                       {"other_cidr", other}}));
      }
    }
  }
}

}  // namespace orvik
