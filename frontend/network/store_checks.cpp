// The last check before a machine's changed network configuration is saved:
// the configuration against its data root's named networks and reservations,
// against every other machine of this and the user's other data roots, and
// the explicit confirmation of new LAN forwards, and new NAT subnets against
// the host's routes.
#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

using net::demand;

namespace {


// Checks a proposed configuration by throwing at the first conflict; a normal return means it may
// be saved, and nothing is written here. network_validate_store_config drives the order: the
// configuration itself, forward targets against the reservations it would get, then each other
// machine, then LAN confirmation and finally host routes. The machines of all roots are gathered
// into one list, tagged in memory with the id of their root, so that one pairwise comparison
// serves them all. Rules that the current configuration already has, and subnets its cards already
// use, are exempt from the last two steps.
bool enabled(const Json::Value& rule) { return member(rule, "enabled") == Json::Value(true); }

// Holds for schema 2 and for other configurations whose network object names a MAC. MACs are
// compared only when this is true of both machines.
bool explicit_macs(const Json::Value& config) {
  return net::equals_int(member(config, "schema_version"), 2) || member(config, "network").isMember("mac");
}

// The configurations of the other known data roots, tagged with their root.
void collect_known_roots(const Store& store, std::vector<Json::Value>& machines) {
  const fs::path file = store::references_file();
  // No list, or one that is not an array, means that no other roots are known, and the check goes
  // on with this root alone.
  if (!entry_exists(file)) return;
  const Json::Value known = read_json(file);
  if (!known.isArray()) return;
  const Json::Value& own_root = member(store.record, "root_id");
  for (const Json::Value& entry : known) {
    const Json::Value& root_id = member(entry, "root_id");
    // This root's machines come from the store itself; reading them here too would list them
    // twice.
    if (root_id == own_root) continue;
    const Json::Value& path = member(entry, "path");
    demand(path.isString() && valid_utf8(path.asString()), "Known data root path must be UTF-8 text");
    const fs::path dir = fs::u8path(path.asString());
    // A listed root that has no root.json at its path is passed over, so a removed data root does
    // not block changes here.
    if (!entry_exists(dir / "root.json")) continue;
    const Json::Value record = read_json(dir / "root.json");
    // Another root may now live at the recorded path; its machines must not be counted under the
    // old identity.
    demand(member(record, "root_id") == root_id, "Known root identity changed", "ROOT_IDENTITY_CHANGED");
    std::error_code ec;
    if (!fs::is_directory(dir / "vms", ec)) continue;
    for (const fs::directory_entry& item : fs::directory_iterator(dir / "vms")) {
      if (!item.is_directory(ec)) continue;
      // A machine with a deletion.json no longer claims its MACs and ports.
      if (!entry_exists(item.path() / "config.json") || entry_exists(item.path() / "deletion.json")) continue;
      Json::Value config = read_json(item.path() / "config.json");
      // The tag exists only in this copy. It separates machines that share a vm_id across roots
      // and names the root in a MAC conflict.
      config["_root_id"] = root_id;
      machines.push_back(config);
    }
  }
}

void check_forward_targets(const Json::Value& proposed, const Json::Value& reservations) {
  for (const Json::Value& nic : network_interfaces(proposed)) {
    const Json::Value& mode = member(nic, "mode");
    const Json::Value& forwards = member(nic, "forwards");
    if (!forwards.isArray()) continue;
    for (const Json::Value& forward : forwards) {
      // A forward that names no guest address has nothing to compare and passes.
      if (!forward.isObject() || !forward.isMember("guest_ipv4")) continue;
      // Stays empty for any mode other than the two below, and for a shared card without a
      // reservation; a forward that names a guest address is then refused.
      std::string reserved;
      if (mode == Json::Value("nat")) reserved = network_nat_guest_address(nic);
      if (mode == Json::Value("shared-nat")) {
        for (const Json::Value& reservation : reservations) {
          if (member(reservation, "vm_id") == member(proposed, "vm_id") &&
              member(reservation, "nic_id") == member(nic, "id")) {
            reserved = text_of(member(reservation, "ipv4"));
          }
        }
      }
      demand(!reserved.empty() && forward["guest_ipv4"] == Json::Value(reserved),
             "Forward guest address must match this NIC's reserved address", "NIC_RULE_MISMATCH",
             object({{"nic_id", member(nic, "id")},
                     {"rule_id", member(forward, "rule_id")},
                     {"reserved_ipv4", reserved}}));
    }
  }
}

void check_other_machine(const Json::Value& proposed, const Json::Value& proposed_rules, const Json::Value& other) {
  if (explicit_macs(proposed) && explicit_macs(other)) {
    const Json::Value other_cards = network_interfaces(other);
    for (const Json::Value& a : network_interfaces(proposed)) {
      const Json::Value& mac = member(a, "mac");
      // Cards without a MAC must not conflict with each other through the empty value.
      if (!mac.isString() || mac.asString().empty()) continue;
      for (const Json::Value& b : other_cards) {
        if (member(b, "mac") == mac) {
          throw Error("NETWORK_MAC_CONFLICT", "MAC address is already assigned",
                      object({{"nic_id", member(a, "id")},
                              {"other_vm_id", member(other, "vm_id")},
                              {"other_nic_id", member(b, "id")},
                              {"root_id", member(other, "_root_id")}}));
        }
      }
    }
  }
  // Unlike the MAC comparison, the port comparison runs for every pair of machines, whatever their
  // schema.
  const Json::Value other_rules = net::rules(other);
  for (const Json::Value& r : proposed_rules) {
    if (!enabled(r)) continue;
    for (const Json::Value& s : other_rules) {
      if (!enabled(s)) continue;
      bool same = true;
      for (const char* key : {"protocol", "host_address", "host_port"}) same = same && member(r, key) == member(s, key);
      if (same) {
        throw Error("NETWORK_PORT_CONFLICT", "Host endpoint is assigned to another VM",
                    object({{"rule_id", member(r, "rule_id")},
                            {"other_rule_id", member(s, "rule_id")},
                            {"other_vm_id", member(other, "vm_id")}}));
      }
    }
  }
}

}  // namespace

namespace net {

// Flattens the forwards of all cards into one list. Each object is a copy tagged with its card's
// id, so the same rule moved to another card compares as a different rule. Entries that are not
// objects are kept as they are.
Json::Value rules(const Json::Value& config) {
  Json::Value list(Json::arrayValue);
  for (const Json::Value& nic : network_interfaces(config)) {
    const Json::Value& forwards = member(nic, "forwards");
    if (!forwards.isArray()) continue;
    for (const Json::Value& forward : forwards) {
      Json::Value rule = forward;
      if (rule.isObject()) rule["nic_id"] = member(nic, "id");
      list.append(rule);
    }
  }
  return list;
}

bool overlaps_routes(const std::string& cidr, const Json::Value& routes, Json::Value* found) {
  for (const Json::Value& route : routes) {
    const Json::Value& range = member(route, "cidr");
    // The default route covers every address and would make each subnet a conflict, so only
    // specific routes count.
    if (!range.isString() || range.asString().empty() || range.asString() == "0.0.0.0/0") continue;
    if (!network_cidrs_overlap(cidr, range.asString())) continue;
    // The caller's value is written only on a match and may be a null pointer.
    if (found) *found = route;
    return true;
  }
  return false;
}

}  // namespace net

void network_validate_store_config(const Store& store, const Json::Value& current, const Json::Value& proposed,
                                   bool allow_lan) {
  validate_network_config(proposed, network_definitions(store));
  // Calculated with the proposal in place but not saved, so a forward is held against the address
  // the card would receive.
  const Json::Value reservations = network_reservations(store, proposed, Json::Value());
  check_forward_targets(proposed, reservations);

  const Json::Value& own_root = member(store.record, "root_id");
  std::vector<Json::Value> machines = store.configs();
  for (Json::Value& machine : machines) machine["_root_id"] = own_root;
  collect_known_roots(store, machines);

  const Json::Value proposed_rules = net::rules(proposed);
  for (const Json::Value& other : machines) {
    // Both ids must match to skip the machine. One with the same vm_id in another root is still
    // compared.
    if (member(other, "_root_id") == own_root && member(other, "vm_id") == member(proposed, "vm_id")) continue;
    check_other_machine(proposed, proposed_rules, other);
  }

  // A new machine has no current configuration, so each of its LAN rules counts as new.
  const Json::Value current_rules = current.isNull() ? Json::Value(Json::arrayValue) : net::rules(current);
  for (const Json::Value& r : proposed_rules) {
    if (!enabled(r) || member(r, "host_address") == Json::Value("127.0.0.1")) continue;
    bool known = false;
    // The whole rule must be equal: a changed port or name makes it a new rule that needs
    // confirming again.
    for (const Json::Value& s : current_rules) known = known || s == r;
    demand(known || allow_lan, "This exact LAN forwarding rule requires --allow-lan",
           "NETWORK_LAN_CONFIRMATION_REQUIRED", r);
  }

  // A NAT card keeps the subnet it was saved with even when the host has
  // since gained a route into it; a new or moved subnet must stay clear of
  // every specific route. The routes are read on every call, so a host that
  // cannot be inspected fails the check.
  const Json::Value routes = network_host_routes();
  const Json::Value current_cards = current.isNull() ? Json::Value(Json::arrayValue) : network_interfaces(current);
  for (const Json::Value& nic : network_interfaces(proposed)) {
    if (member(nic, "mode") != Json::Value("nat")) continue;
    bool kept = false;
    for (const Json::Value& old : current_cards) {
      // The card must match by id and subnet together; a card that takes over the subnet of
      // another card is checked as new.
      kept = kept || (member(old, "id") == member(nic, "id") && member(old, "nat_cidr") == member(nic, "nat_cidr"));
    }
    Json::Value route;
    if (!kept && net::overlaps_routes(text_of(member(nic, "nat_cidr")), routes, &route))
      throw Error("NETWORK_SUBNET_CONFLICT", "NAT subnet overlaps a specific host route", route);
  }
}

}  // namespace orvik
