// Read-only views of the network command: one machine's cards with their
// observed state and reserved addresses, and the cards of a named network.
#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {

namespace {

// Joins stored configurations with address reservations to build JSON for display. network_members
// starts from a network ID and scans the store's configurations for cards on it, while
// network_show starts from one configuration and also asks the store for the machine's status,
// waiting at most as long as this limit allows. Both take reservations from read_reservations,
// which reads the file again on each call, so nothing is cached between views.
constexpr int kStatusTimeoutMs = 1500;

Json::Value read_reservations(const Store& store) {
  const std::filesystem::path file = store.root / "networks" / "leases.json";
  // A missing file becomes an empty array, so the callers' loops find no match and need no special
  // case.
  return entry_exists(file) ? read_json(file) : Json::Value(Json::arrayValue);
}

}  // namespace

Json::Value network_members(const Store& store, const std::string& network_id) {
  const Json::Value reservations = read_reservations(store);
  const Json::Value id(network_id);
  Json::Value members(Json::arrayValue);
  for (const Json::Value& config : store.configs()) {
    for (const Json::Value& card : network_interfaces(config)) {
      if (member(card, "network_id") != id) continue;
      members.append(object({{"vm_id", member(config, "vm_id")},
                             {"vm_name", member(config, "name")},
                             {"nic_id", member(card, "id")},
                             {"slot", member(card, "slot")},
                             {"mac", member(card, "mac")},
                             {"enabled", member(card, "enabled")},
                             {"link_state", member(card, "link_state")},
                             {"config_revision", member(config, "config_revision")},
                             {"reserved_ipv4", Json::Value()},
                             {"observed_ipv4", Json::Value()}}));
    }
  }
  // The second pass fills in reservations. The MAC is part of the match, so one made for a card's
  // earlier MAC is not shown. Cards without a match keep a null reserved_ipv4 and get no dns_name;
  // observed_ipv4 stays null in this view.
  for (Json::Value& card : members) {
    for (const Json::Value& reservation : reservations) {
      if (member(reservation, "network_id") == id && member(reservation, "vm_id") == card["vm_id"] &&
          member(reservation, "nic_id") == card["nic_id"] && member(reservation, "mac") == card["mac"]) {
        card["reserved_ipv4"] = member(reservation, "ipv4");
        card["dns_name"] = member(reservation, "dns_name");
      }
    }
  }
  return members;
}

Json::Value network_show(const Store& store, const Json::Value& config, const std::string& nic_id) {
  Json::Value view = network_config_view(config);
  view["vm_id"] = member(config, "vm_id");
  view["config_revision"] = member(config, "config_revision");
  if (!nic_id.empty()) {
    // The index counts cards in config but is applied to the view, so network_config_view must
    // keep their order.
    const Json::ArrayIndex index = static_cast<Json::ArrayIndex>(network_interface_index(config, nic_id));
    view["interfaces"] = array({view["interfaces"][index]});
  }
  const Json::Value status = store.status(config, kStatusTimeoutMs);
  const bool running = member(status, "state") == Json::Value("running");
  const Json::Value reservations = read_reservations(store);
  for (Json::Value& card : view["interfaces"]) {
    // This default stands unless the status lists a card with the same ID, whose effective object
    // then replaces it whole. A running machine without such an entry shows "unknown", any other
    // state "inactive".
    card["effective"] = object(
        {{"state", running ? "unknown" : "inactive"}, {"firewall_state", "unknown"}, {"guest_service_verified", false}});
    for (const Json::Value& observed : member(member(status, "network"), "interfaces")) {
      if (member(observed, "id") == member(card, "id")) card["effective"] = member(observed, "effective");
    }
    if (member(card, "mode") == Json::Value("nat")) {
      // Independent NAT has a fixed address computed from nat_cidr, so the reservations are not
      // consulted.
      card["reserved_ipv4"] = network_nat_guest_address(card);
      continue;
    }
    for (const Json::Value& reservation : reservations) {
      if (member(reservation, "vm_id") == member(config, "vm_id") && member(reservation, "nic_id") == card["id"] &&
          member(reservation, "network_id") == member(card, "network_id")) {
        card["reserved_ipv4"] = member(reservation, "ipv4");
        card["dns_name"] = member(reservation, "dns_name");
      }
    }
  }
  return view;
}

}  // namespace orvik
