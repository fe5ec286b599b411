// Reading the network section: the cards of both schemas and the card view.
#include <algorithm>
#include <cctype>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

using net::demand;

// Turns the network section of a configuration into a list of cards, whichever schema it is in,
// and offers two readings built on that list. Schema 2 already stores the list and only has it
// checked for being an array, while schema 1 has its single network mode translated into one
// made-up card. The view and the index lookup both go through this translation, so they see the
// same cards in the same order.
Json::Value network_interfaces(const Json::Value& config) {
  const Json::Value& version = member(config, "schema_version");
  const Json::Value& network = member(config, "network");
  if (net::equals_int(version, 2)) {
    const Json::Value& interfaces = member(network, "interfaces");
    demand(interfaces.isArray(), "network.interfaces must be an array");
    return interfaces;
  }
  demand(net::equals_int(version, 1), "Unsupported VM configuration schema");
  std::string mode = net::text(member(network, "mode"), "network mode");
  demand(net::one(mode, {"off", "nat", "disconnected"}), "Unsupported legacy network mode");
  const Json::Value& vm_id = member(config, "vm_id");
  std::string id_text = vm_id.isString() ? vm_id.asString() : std::string();
  // Schema 1 stores no card ID, so one is derived from the VM ID. Changing the suffix or the
  // length of 32 would give existing machines another ID, and an ID that a user had noted for
  // --nic would stop matching.
  std::string id = "nic-" + digest(id_text + "\nlegacy-network-interface").substr(0, 32);
  net::Layout placed = net::layout(config);
  std::string mac = "52:54:00:12:34:56";
  const Json::Value& stored_mac = member(network, "mac");
  if (stored_mac.isString()) {
    mac = stored_mac.asString();
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  // Three old modes become two fields: "nat" is enabled and connected, "disconnected" is enabled
  // with the link down, and "off" is disabled with the link down. The card's own mode reads "nat"
  // in all three cases.
  Json::Value card = object({
      {"id", id},
      {"slot", static_cast<int>(placed.legacy_nic_slot)},
      {"enabled", mode != "off"},
      {"mode", "nat"},
      {"model", member(network, "model")},
      {"mac", mac},
      {"link_state", mode == "nat" ? "connected" : "disconnected"},
      {"nat_cidr", "10.0.2.0/24"},
      {"forwards", Json::Value(Json::arrayValue)},
  });
  return array({card});
}

Json::Value network_config_view(const Json::Value& config) {
  const Json::Value& version = member(config, "schema_version");
  bool legacy = net::equals_int(version, 1);
  // A legacy view starts as a copy of the old network object, so its former fields stay visible
  // beside the new ones; schema 2 starts from an empty object.
  Json::Value view = legacy && member(config, "network").isObject() ? member(config, "network")
                                                                    : Json::Value(Json::objectValue);
  view["interfaces"] = network_interfaces(config);
  view["source_schema_version"] = version;
  view["identity_persisted"] = net::equals_int(version, 2);
  view["config_revision"] = member(config, "config_revision");
  return view;
}

// Returns a position in the list from network_interfaces, not a PCI slot. Without an ID the answer
// must be unambiguous: no cards gives NIC_NOT_FOUND, one card gives 0, and two or more give
// NIC_REQUIRED with the candidates' IDs and slots.
std::uint64_t network_interface_index(const Json::Value& config, const std::string& nic_id) {
  Json::Value cards = network_interfaces(config);
  if (!nic_id.empty()) {
    for (Json::ArrayIndex i = 0; i < cards.size(); ++i) {
      const Json::Value& id = member(cards[i], "id");
      if (id.isString() && id.asString() == nic_id) return i;
    }
    demand(false, "Network interface does not belong to this VM", "NIC_NOT_FOUND", object({{"nic_id", nic_id}}));
  }
  demand(cards.size() != 0, "The VM has no configured network interface", "NIC_NOT_FOUND");
  if (cards.size() > 1) {
    Json::Value listed(Json::arrayValue);
    for (const Json::Value& card : cards) {
      listed.append(object({{"id", member(card, "id")}, {"slot", member(card, "slot")}}));
    }
    demand(false, "Select a network interface with --nic", "NIC_REQUIRED", object({{"interfaces", listed}}));
  }
  return 0;
}

}  // namespace orvik
