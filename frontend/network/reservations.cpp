// Named network definitions of a data root and the address reservations of
// the cards that join them.
#include <map>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

using net::demand;

namespace {


// Works out an address from its network's DHCP range for each card in shared-nat or internal mode,
// keeping earlier choices where they still fit. network_reservations rebuilds the whole list from
// the store's machines, the registry and the last saved leases, and writes nothing.
// network_save_reservations runs the same calculation and stores the result, which becomes the
// earlier choice for the next run. The lookups in net read and check the registry, and an unknown
// network id ends the calculation with an error.
fs::path leases_path(const Store& store) { return store.root / "networks" / "leases.json"; }

// Both ends belong to the pool, so equal start and end make a pool of one address. Addresses are
// held as numbers to be compared and counted upwards.
struct Pool {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

Pool pool_of(const Json::Value& definition) {
  const Json::Value& settings = member(definition, "ipv4");
  return Pool{net::ipv4(net::text(member(settings, "dhcp_start"), "dhcp_start")),
              net::ipv4(net::text(member(settings, "dhcp_end"), "dhcp_end"))};
}

// The MAC is part of the identity, so a card given a new MAC loses its old address and is treated
// as a new card.
bool same_card(const Json::Value& a, const Json::Value& b) {
  for (const char* key : {"network_id", "vm_id", "nic_id", "mac"}) {
    if (member(a, key) != member(b, key)) return false;
  }
  return true;
}

}  // namespace

namespace net {

Json::Value load_registry(const Store& store) {
  const fs::path file = store.root / "networks" / "registry.json";
  Json::Value registry = entry_exists(file)
                             ? read_json(file)
                             : object({{"schema_version", 1}, {"networks", Json::Value(Json::arrayValue)}});
  demand(equals_int(member(registry, "schema_version"), 1) && member(registry, "networks").isArray(),
         "Unsupported network registry", "INVALID_STATE");
  return registry;
}

// The first match wins. Definitions that are not an array end in the same error as an unknown id,
// so callers can index with the result without another check.
std::uint64_t network_index(const Json::Value& definitions, const std::string& network_id) {
  if (definitions.isArray()) {
    for (Json::ArrayIndex i = 0; i < definitions.size(); ++i) {
      if (member(definitions[i], "network_id") == Json::Value(network_id)) return i;
    }
  }
  throw Error("NETWORK_NOT_FOUND", "Named network was not found", object({{"network_id", network_id}}));
}

}  // namespace net

Json::Value network_definitions(const Store& store) { return net::load_registry(store)["networks"]; }

Json::Value network_reservations(const Store& store, const Json::Value& config, const Json::Value& definitions) {
  // Null means the saved registry; a caller can pass its own list to see the reservations under
  // definitions that are not saved.
  const Json::Value networks = definitions.isNull() ? network_definitions(store) : definitions;
  const fs::path file = leases_path(store);
  const Json::Value previous = entry_exists(file) ? read_json(file) : Json::Value(Json::arrayValue);
  demand(previous.isArray(), "Invalid network address reservations", "INVALID_STATE");

  std::vector<Json::Value> machines = store.configs();
  // The given configuration takes the place of the stored one with the same vm_id, or is added
  // when there is none, so the result shows the store as it would be after saving it.
  if (!config.isNull()) {
    bool replaced = false;
    for (Json::Value& machine : machines) {
      if (member(machine, "vm_id") == member(config, "vm_id")) {
        machine = config;
        replaced = true;
      }
    }
    if (!replaced) machines.push_back(config);
  }

  // Taken addresses are kept apart by network id: the same number on two networks does not
  // collide.
  std::map<std::string, std::set<std::uint32_t>> given;
  Json::Value result(Json::arrayValue);
  // New cards wait until the cards of all machines have been seen. Placed at once, a new card on
  // the first machine could take the very address that a later machine is about to keep.
  std::vector<Json::Value> waiting;
  for (const Json::Value& machine : machines) {
    const Json::Value& vm_id = member(machine, "vm_id");
    for (const Json::Value& card : network_interfaces(machine)) {
      const Json::Value& mode = member(card, "mode");
      if (!(mode.isString() && net::one(mode.asString(), {"shared-nat", "internal"}))) continue;
      const std::string network_id = text_of(member(card, "network_id"));
      const Json::Value& definition = networks[Json::ArrayIndex(net::network_index(networks, network_id))];
      const std::string nic_id = text_of(member(card, "id"));
      Json::Value record = object({
          {"network_id", network_id},
          {"vm_id", vm_id},
          {"nic_id", nic_id},
          {"mac", member(card, "mac")},
          {"dns_name", "nic-" + digest(text_of(vm_id) + "/" + nic_id).substr(0, 24) + ".net-" +
                           digest(network_id).substr(0, 24) + ".vm.internal"},
      });
      const Pool pool = pool_of(definition);
      std::set<std::uint32_t>& taken = given[network_id];
      bool kept = false;
      for (const Json::Value& earlier : previous) {
        if (!same_card(earlier, record)) continue;
        const std::uint32_t address = net::ipv4(net::text(member(earlier, "ipv4"), "ipv4"));
        // An earlier address is given up when the pool no longer covers it or another card already
        // has it; the card then waits for a new one.
        if (address >= pool.start && address <= pool.end && !taken.count(address)) {
          taken.insert(address);
          record["ipv4"] = net::dotted(address);
          kept = true;
        }
        // Only the first earlier record of this card counts, even when its address was refused.
        break;
      }
      if (kept) {
        result.append(record);
      } else {
        waiting.push_back(record);
      }
    }
  }

  for (Json::Value& record : waiting) {
    const std::string network_id = record["network_id"].asString();
    const Pool pool = pool_of(networks[Json::ArrayIndex(net::network_index(networks, network_id))]);
    std::set<std::uint32_t>& taken = given[network_id];
    bool placed = false;
    // Walk upwards in 64 bits so that a pool ending at 255.255.255.255 ends.
    for (std::uint64_t address = pool.start; address <= pool.end; ++address) {
      // With a pool from .10 to .240 and .57 kept, two waiting cards get .10 and .11.
      if (taken.count(static_cast<std::uint32_t>(address))) continue;
      taken.insert(static_cast<std::uint32_t>(address));
      record["ipv4"] = net::dotted(static_cast<std::uint32_t>(address));
      placed = true;
      break;
    }
    // One card without an address fails the whole calculation. A pool whose start lies above its
    // end also lands here, as the loop never runs.
    demand(placed, "Managed DHCP pool has no free addresses", "NETWORK_ADDRESS_EXHAUSTED",
           object({{"network_id", network_id}}));
    result.append(record);
  }
  return result;
}

void network_save_reservations(const Store& store, const Json::Value& config) {
  const Json::Value reservations = network_reservations(store, config, Json::Value());
  const fs::path file = leases_path(store);
  // An unchanged list leaves the file untouched.
  if (entry_exists(file) && encode(read_json(file)) == encode(reservations)) return;
  store::create_private_directories(file.parent_path());
  save_json(file, reservations);
}

}  // namespace orvik
