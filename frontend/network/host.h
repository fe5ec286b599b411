// The host side of the network configuration: where the adapter and route
// inventory comes from, its text helpers, and the building blocks of the
// user's LAN forward authorizations. Internal to the network library and its
// tests.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frontend/platform/host_network.h"

namespace orvik {
class Store;
}

namespace orvik::net {

// ---- Host adapter and route inventory ----

// Where the inventory reads the host. The default source asks the kernel
// (host_links, host_routes); tests install one that they fill themselves.
struct HostNetworkSource {
  std::function<HostProbe(std::vector<HostLink>&)> links;
  std::function<HostProbe(std::vector<HostRoute>&)> routes;
};
// Installs `source` (null: the kernel again). The caller keeps it alive.
void set_host_network_source(const HostNetworkSource* source);

// The `platform` value of inspection failures and of the capability report.
inline constexpr const char* kHostPlatform = "linux-x64";

// A JSON number as the JSON reader would give it back: a signed integer
// whenever it fits, so that a record equals its own stored and re-read copy.
Json::Value count(std::uint64_t value);
// Throws NETWORK_HOST_INSPECTION_FAILED with {platform, native_error}.
[[noreturn]] void probe_error(const std::string& message, std::uint64_t native_error);
// "a.b.c.d/prefix" of `address` (host order) with its host bits cleared;
// a prefix above 32 is an inspection failure.
std::string cidr_text(std::uint32_t address, unsigned prefix);
// Lower-case hex byte pairs joined by ':'.
std::string mac_text(const std::uint8_t* bytes, std::size_t count);
// The adapter and route records of one enumeration.
Json::Value native_adapters();
Json::Value native_routes(const Json::Value& adapters);

// ---- LAN forward authorization store ----

namespace lan {

// Throws `code` `message` with empty details unless `ok`.
void require(bool ok, const char* message, const char* code);
// `prefix` + the rest, the whole matching [a-z0-9][a-z0-9_-]{1,127}.
std::string identifier(const Json::Value& value, const std::string& prefix);
// Canonical dotted IPv4 whose first component is 1..223 and not 127.
void ipv4(const std::string& text);
// Closed member set of a record or grant.
void shape(const Json::Value& value, const std::vector<const char*>& required,
           const std::vector<const char*>& optional);
// Refuses `path` when it or an ancestor is a symbolic link.
void no_redirect(const std::filesystem::path& path);
// Refuses an entry of the wrong kind or one not private to this user.
void private_path(const std::filesystem::path& path, bool directory);
// The validated record at `path`, or null when there is none.
Json::Value read_binding(const std::filesystem::path& path);

// ---- Checks ----

// {host_id, owner_id, root_id, root_path, vm_id} of `config` in `store`.
Json::Value context(const Store& store, const Json::Value& config, const Json::Value& identity);
// The grant that `rule` of `card` must have.
Json::Value expected(const Json::Value& context, const Json::Value& config, const Json::Value& card,
                     const Json::Value& rule, const Json::Value& reservations, const Json::Value& adapters);
// The first grant of `record` for the rule's nic_id and rule_id, or null.
const Json::Value* find(const Json::Value& record, const Json::Value& rule);
// Every member of `b` has an equal member in `a`.
bool same_context(const Json::Value& a, const Json::Value& b);

}  // namespace lan

// Appends the forward authorization write of a machine change when the old
// or the new configuration has a rule beyond 127.0.0.1 and the record changes.
void binding_plan(const Store& store, Json::Value& writes, const Json::Value& current, const Json::Value& next,
                  const Json::Value& reservations, bool allow_lan);

}  // namespace orvik::net
