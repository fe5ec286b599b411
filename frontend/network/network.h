// Network section of a machine configuration: the cards it describes, their
// validation, PCI positions and the engine's network arguments.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class FileLock;
class Store;

// The cards of a configuration as one array of NIC records, whatever its
// schema: a copy of network.interfaces (schema 2) or the derived legacy card
// (schema 1).
Json::Value network_interfaces(const Json::Value& config);
// The network view returned by queries: legacy keys (schema 1), interfaces,
// source_schema_version, identity_persisted and config_revision.
Json::Value network_config_view(const Json::Value& config);
// Position of the card named `nic_id` (or of the only card when it is empty)
// in network_interfaces(config).
std::uint64_t network_interface_index(const Json::Value& config, const std::string& nic_id);

// Validates the network section (and in schema 2 the pci_layout). `networks`
// is the data root's named-network definitions, or null to skip every check
// that needs one. Throws the first violation.
void validate_network_config(const Json::Value& config, const Json::Value& networks);

// The engine's network arguments: "-netdev"/"-device" pairs for every enabled
// card, or "-nic" "none". `prepared` maps card ids to prepared backend texts.
std::vector<std::string> network_engine_args(const Json::Value& config, const Json::Value& prepared);
// The independent NAT backend of a validated card: its subnet, host, DNS and
// first DHCP address and, while its cable is connected, every enabled forward
// on its own host address. A LAN forward in it must have been verified.
std::string network_nat_backend(const Json::Value& config, const Json::Value& card);
std::string network_engine_device_id(const Json::Value& config, const Json::Value& card);
std::string network_engine_backend_id(const Json::Value& config, const Json::Value& card);

// ",bus=<root bus>,addr=0x<slot>" of a hardware role ("display", "scsi", "usb",
// "audio", "storage:<device id>"); empty for a schema 1 configuration.
std::string network_pci_device_suffix(const Json::Value& config, const std::string& role);

// True when the two CIDR ranges share an address.
bool network_cidrs_overlap(const std::string& a, const std::string& b);
// Guest address (host number 15) of an independent-NAT card.
std::string network_nat_guest_address(const Json::Value& card);

// The `network` command on the data root: `words` start with "network",
// `options` are named without dashes. With a `machine_check` only the
// four-word card and forward changes are accepted, and the check sees the
// machine's configuration before the change is made and again before it is
// committed. `document` is the request document of --file when the caller
// already holds it (null: read from the file when needed).
Json::Value network_command(Store& store, const std::vector<std::string>& words,
                            const std::map<std::string, std::string>& options, const std::string& request_id,
                            const std::function<void(const Store&, const Json::Value&)>& machine_check,
                            const Json::Value& document);

// The product build identifier both ends of the broker protocol compare and
// reconciliation plans record; the program sets it once at start.
void set_network_build_id(const std::string& id);
const std::string& network_build_id();
// The network broker's client (it builds on this library and installs
// itself): its status document and its removal of a network's stale members.
struct NetworkBackendCalls {
  std::function<Json::Value(const Store&)> status;
  std::function<Json::Value(const Store&, const std::string&, std::uint64_t, const std::string&)> reconcile;
};
void set_network_backend_calls(NetworkBackendCalls calls);
// The installed calls, or calls that fail NETWORK_BACKEND_UNAVAILABLE.
const NetworkBackendCalls& network_backend_calls();
// The user's bridge plans (the bridge library builds on this one and the
// program installs them): a prepare plan for an adapter, a removal plan, and
// a saved plan by its id. Without them `network host prepare|remove` answer
// CAPABILITY_UNAVAILABLE.
struct NetworkBridgeCalls {
  std::function<Json::Value(const Store&, const Json::Value&, const std::string&)> prepare_plan;
  std::function<Json::Value(const Store&, const Json::Value&)> remove_plan;
  std::function<Json::Value(const std::string&)> read_plan;
};
void set_network_bridge_calls(NetworkBridgeCalls calls);
const NetworkBridgeCalls& network_bridge_calls();
// The executor of a saved bridge plan (the network host service installs
// it): the network, the plan and the request id; the service's grant.
struct NetworkHostCalls {
  std::function<Json::Value(Store&, const Json::Value&, const Json::Value&, const std::string&)> execute;
};
void set_network_host_calls(NetworkHostCalls calls);
const NetworkHostCalls& network_host_calls();

// One machine's network view: its cards (only `nic_id` when not empty), each
// with its observed `effective` state and its reserved address.
Json::Value network_show(const Store& store, const Json::Value& config, const std::string& nic_id);
// Every card of the data root's machines attached to the named network.
Json::Value network_members(const Store& store, const std::string& network_id);

// What a machine's root PCI bus still has room for: supported, available
// and occupied positions and the NIC models of the guest architecture.
Json::Value network_hardware_capacity(const Json::Value& config);
// The schema 2 form of a configuration (a copy when it is schema 2): the
// legacy card keeps its derived id and slot, gets a MAC of its own when it
// had none stored, and the hardware positions are made persistent.
Json::Value network_migrate_config(const Json::Value& config);
// A complete NIC record from a partial card (`mode` and `model` required):
// id, MAC, slot, enabled, cable, forwards and, for independent NAT, a free
// /24 are filled in; validated with the card added to the machine.
Json::Value network_interface_create(const Json::Value& config, const Json::Value& input,
                                     const Json::Value& definitions);

// The per-user network operations lock ("network-operations.lock" beside the
// default data root), held until the returned object is destroyed. Without
// `wait` a lock held elsewhere fails at once with OPERATION_BUSY.
std::unique_ptr<FileLock> network_transaction(const Store& store, bool wait);

// Refuses (NETWORK_TRANSACTION_PENDING) while an unfinished network
// transaction or bridge host request of the data root, recorded under
// another request id, could collide with work on `config` (null: with any
// work at all).
void network_require_settled(const Store& store, const Json::Value& config, const std::string& request_id);

// Copy of a schema 2 configuration with its persistent pci_layout completed:
// stored positions kept, new hardware on the lowest free positions. A schema 1
// configuration is returned unchanged.
Json::Value network_prepare_pci_layout(const Json::Value& config);
// Refuses a change that moves existing PCI hardware or turns schema 2 back
// into the single-card schema.
void network_validate_pci_transition(const Json::Value& stored, const Json::Value& next);

// The named network definitions of the data root (networks/registry.json).
Json::Value network_definitions(const Store& store);
// The address reservations of the whole data root, with `config` (unless
// null) in place of the stored configuration of its machine and `definitions`
// (unless null) in place of the stored named networks.
Json::Value network_reservations(const Store& store, const Json::Value& config, const Json::Value& definitions);
// Writes the reservations computed with `config` to networks/leases.json when
// they differ from the stored ones.
void network_save_reservations(const Store& store, const Json::Value& config);

// ---- Host network inventory and the user's network identity ----

// The host's IPv4 adapters, in byte order of their names, and its IPv4
// routes matched against them. Each call asks the host again.
Json::Value network_host_adapters();
Json::Value network_host_routes();
// What this build can configure and run, with the adapter and route
// inventory.
Json::Value network_host_capabilities();
// The user's {schema_version, host_id, owner_id} on this host, made on first
// use in network-host beside the default data root.
Json::Value network_host_identity();

// ---- LAN forward authorizations ----

// The machine's forward authorization record in the per-user
// network-host/forward-bindings directory (made private when missing); the
// file itself is not created.
std::filesystem::path network_forward_binding_path(const Store& store, const std::string& vm_id);
// {path, before, after}: the record that must be on disk once `current`
// becomes `next`. A new or changed LAN grant needs `allow_lan`.
Json::Value network_forward_bindings_prepare(const Store& store, const Json::Value& current, const Json::Value& next,
                                             const Json::Value& reservations, bool allow_lan);
// The stored grant of an enabled LAN forward `rule` of `card`, when it still
// matches the rule, the card, the host and the data root exactly.
Json::Value network_forward_binding_verify(const Store& store, const Json::Value& config, const Json::Value& card,
                                           const Json::Value& rule);
// Drops the grants of `card` from the machine's record.
void network_forward_bindings_revoke_nic(const Store& store, const Json::Value& config, const Json::Value& card);

// Checks a machine's proposed network configuration against the named
// networks, the reservations and every other machine of this and the other
// known data roots; LAN forwards that are new need `allow_lan`.
void network_validate_store_config(const Store& store, const Json::Value& current, const Json::Value& proposed,
                                   bool allow_lan);

// Writes the machine's config.json together with the data root's address
// reservations as one crash-safe transaction recorded under the request id.
void network_commit_config(const Store& store, const Json::Value& current, const Json::Value& next,
                           const std::string& request_id, bool allow_lan);
// When the request id has a configuration transaction record: completes it if
// it is unfinished (the machine must be stopped) and returns the
// configuration it wrote. Otherwise returns null.
Json::Value network_recover_config_commit(const Store& store, const std::string& request_id);

}  // namespace orvik
