// Network section of a machine configuration: the cards it describes, their
// validation, PCI positions and the engine's network arguments.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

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
std::string network_engine_device_id(const Json::Value& config, const Json::Value& card);
std::string network_engine_backend_id(const Json::Value& config, const Json::Value& card);

// ",bus=<root bus>,addr=0x<slot>" of a hardware role ("display", "scsi", "usb",
// "audio", "storage:<device id>"); empty for a schema 1 configuration.
std::string network_pci_device_suffix(const Json::Value& config, const std::string& role);

// True when the two CIDR ranges share an address.
bool network_cidrs_overlap(const std::string& a, const std::string& b);
// Guest address (host number 15) of an independent-NAT card.
std::string network_nat_guest_address(const Json::Value& card);

}  // namespace orvik
