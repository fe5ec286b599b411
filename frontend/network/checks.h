// Building blocks of the network configuration checks, canonical address
// texts and the PCI layout. Internal to the network library and its tests.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvik {
class Store;
}

namespace orvik::net {

// Throws orvik::Error(code, message, details) unless `ok`.
void demand(bool ok, const std::string& message, const char* code = "INVALID_ARGUMENT",
            const Json::Value& details = Json::Value(Json::objectValue));
// The value as text, else "<label> must be a string".
std::string text(const Json::Value& value, const std::string& label);
// Closed member set: object, required keys present (list order), every key
// known (ascending byte order).
void shape(const Json::Value& value, std::initializer_list<const char*> required,
           std::initializer_list<const char*> optional, const std::string& label);
bool one(const std::string& value, std::initializer_list<const char*> words);
// prefix + 1..(64 - prefix length) of [A-Za-z0-9_-].
bool identifier(const std::string& value, const std::string& prefix);
// A JSON integer (not a real), whatever its sign.
bool is_integer(const Json::Value& value);
// True when `value` is the JSON integer `number` (a real or a text never is).
bool equals_int(const Json::Value& value, long long number);
// A JSON number without fraction (integers, and reals such as 3.0).
bool is_whole(const Json::Value& value);
// A real without fraction inside the range this code accepts for reals
// (|d| < 9.2e18). The range is tested before the conversion to an integer:
// converting a real outside the integer range is undefined.
constexpr bool whole_number(double d) {
  return d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<long long>(d));
}

struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  unsigned prefix = 0;
};

std::uint32_t ipv4(const std::string& text);
Range cidr(const std::string& text);
void nat_range(const std::string& text);
std::string dotted(std::uint32_t value);
void mac_address(const std::string& text);

struct Layout {
  std::map<std::uint32_t, std::string> slots;
  std::map<std::string, std::uint32_t> roles;
  std::uint32_t legacy_nic_slot = 0;
};

std::string pci_bus(const Json::Value& config);
std::string pci_suffix(const Json::Value& config, std::uint32_t position);
std::vector<std::string> hardware_roles(const Json::Value& config, bool fixed);
Layout base_layout(const Json::Value& config);
std::uint32_t next_slot(const Layout& layout);
Layout layout(const Json::Value& config);

// The definition named `network_id` among `networks`, or null.
const Json::Value* find_network(const Json::Value& networks, const Json::Value& network_id);
// The IPv4 range of a card: its own NAT range, or its named network's ("" when
// it has none or its network is unknown).
std::string nic_cidr(const Json::Value& card, const Json::Value& networks);

// ---- Data root records ----

// networks/registry.json of the data root, or the empty registry when the
// file is missing (INVALID_STATE "Unsupported network registry").
Json::Value load_registry(const Store& store);
// Position of the definition named `network_id` (NETWORK_NOT_FOUND).
std::uint64_t network_index(const Json::Value& definitions, const std::string& network_id);

// Every forward of every card, each with nic_id set to its card's id.
Json::Value rules(const Json::Value& config);
// True when `cidr` overlaps a specific host route: the first of `routes`
// whose `cidr` is neither empty (or absent) nor the default route
// 0.0.0.0/0. That route is stored in `found` unless it is null.
bool overlaps_routes(const std::string& cidr, const Json::Value& routes, Json::Value* found);

// Identifiers of the named networks that a registry change creates, removes
// or alters.
std::set<std::string> changed_networks(const Json::Value& before, const Json::Value& after);

// Appends {path, before, after} for `target` inside the data root.
void write_plan(const Store& store, Json::Value& writes, const std::filesystem::path& target,
                const Json::Value& after);
// The validated absolute target of one write entry.
std::filesystem::path transaction_path(const Store& store, const Json::Value& entry);
// Verifies every entry (its target holds `before` or `after`), then writes
// every `after`.
void commit_writes(const Store& store, const Json::Value& writes, const std::string& request_id);
// networks/config-transactions/<digest of the request id>.json
std::filesystem::path transaction_record_path(const Store& store, const std::string& request_id);
// Refuses while the machine's runtime holds its runtime.lock.
void require_stopped(const Store& store, const Json::Value& config);

}  // namespace orvik::net
