// The host's IPv4 adapters and routes as JSON records. Every call asks the
// host again; nothing is cached and nothing on the host changes.
#include <map>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace net {

namespace {

const HostNetworkSource* installed = nullptr;

HostProbe read_links(std::vector<HostLink>& links) {
  return installed && installed->links ? installed->links(links) : host_links(links);
}

HostProbe read_routes(std::vector<HostRoute>& routes) {
  return installed && installed->routes ? installed->routes(routes) : host_routes(routes);
}

// Interface names are bytes to the kernel; a record only carries UTF-8 text.
std::string utf8_text(const std::string& text) {
  if (!valid_utf8(text)) probe_error("Cannot decode host adapter name", EILSEQ);
  return text;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string kind_of(const HostLink& link) {
  switch (link.type) {
    case HostLink::kLoopback:
      return "loopback";
    case HostLink::kWifi:
      return "wifi";
    case HostLink::kTunnel:
      return "tunnel";
    case HostLink::kPointToPoint:
      return "point_to_point";
    case HostLink::kEthernet:
      if (link.hardware_error != 0) {
        probe_error("Cannot inspect host adapter hardware type", static_cast<std::uint64_t>(link.hardware_error));
      }
      if (link.hardware < 0) return "ethernet_unverified";
      return link.hardware ? "ethernet" : "virtual";
    default:
      return "unknown";
  }
}

Json::Value adapter_record(const HostLink& link) {
  if (link.name.empty()) probe_error("Host adapter has no stable identity", 13);
  const std::string native_name = lower_ascii(utf8_text(link.name));
  const std::string kind = kind_of(link);
  const bool candidate = kind == "ethernet";
  const bool up = link.up;

  Json::Value missing(Json::arrayValue);
  if (kind == "wifi") {
    missing.append("wifi_bridge_support_not_verified");
  } else if (kind == "tunnel" || kind == "point_to_point") {
    missing.append("tunnel_bridge_support_not_verified");
  } else if (!candidate) {
    missing.append("adapter_type_not_qualified_for_bridge");
  }
  if (!up) missing.append("adapter_link_not_up");
  missing.append("host_prepare_required");

  Json::Value addresses(Json::arrayValue);
  for (const HostLink::Address& address : link.ipv4) {
    const Json::Value entry = object({{"address", dotted(address.address)},
                                      {"prefix_length", count(address.prefix)},
                                      {"cidr", cidr_text(address.address, address.prefix)}});
    bool seen = false;
    for (const Json::Value& other : addresses) seen = seen || other == entry;
    if (!seen) addresses.append(entry);
  }

  const std::size_t mac_length = link.mac.size() >= 1 && link.mac.size() <= 32 ? link.mac.size() : 0;
  return object({{"adapter_id", "adapter-" + digest(std::string(kHostPlatform) + "/name/" + native_name).substr(0, 32)},
                 {"native_name", native_name},
                 {"display_name", utf8_text(link.display_name)},
                 {"interface_index", count(link.index)},
                 {"kind", kind},
                 {"link_state", up ? "up" : "down"},
                 {"mac", mac_text(link.mac.data(), mac_length)},
                 {"identity_basis", "linux_interface_name"},
                 {"ipv4", addresses},
                 {"bridge_candidate", candidate},
                 {"bridge_ready", false},
                 {"missing_prerequisites", missing},
                 {"description", utf8_text(link.description)},
                 {"mtu", count(link.mtu)}});
}

}  // namespace

void set_host_network_source(const HostNetworkSource* source) { installed = source; }

Json::Value count(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) return Json::Value(Json::Int64(value));
  return Json::Value(Json::UInt64(value));
}

void probe_error(const std::string& message, std::uint64_t native_error) {
  throw Error("NETWORK_HOST_INSPECTION_FAILED", message,
              object({{"platform", kHostPlatform}, {"native_error", count(native_error)}}));
}

std::string cidr_text(std::uint32_t address, unsigned prefix) {
  if (prefix > 32) probe_error("Operating system returned an invalid IPv4 prefix", prefix);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return dotted(address & mask) + "/" + std::to_string(prefix);
}

std::string mac_text(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

Json::Value native_adapters() {
  std::vector<HostLink> links;
  const HostProbe probe = read_links(links);
  switch (probe.stage) {
    case HostProbe::kDone:
      break;
    case HostProbe::kOpen:
      probe_error("Cannot open the kernel's rtnetlink interface", static_cast<std::uint64_t>(probe.error));
    case HostProbe::kBound:
      probe_error("Host adapter inventory exceeds the safety bound", probe.bytes);
    case HostProbe::kQuery:
      probe_error("Cannot enumerate host adapters", static_cast<std::uint64_t>(probe.error));
  }
  // One record per name, listed in byte order of the names; a later
  // interface of the same name replaces an earlier one.
  std::map<std::string, Json::Value> records;
  for (const HostLink& link : links) {
    Json::Value record = adapter_record(link);
    const std::string name = record["native_name"].asString();
    records[name] = std::move(record);
  }
  Json::Value adapters(Json::arrayValue);
  for (auto& [name, record] : records) adapters.append(record);
  return adapters;
}

Json::Value native_routes(const Json::Value& adapters) {
  std::vector<HostRoute> table;
  const HostProbe probe = read_routes(table);
  if (probe.stage == HostProbe::kOpen) {
    probe_error("Host route inventory (rtnetlink) is unavailable", static_cast<std::uint64_t>(probe.error));
  }
  if (probe.stage == HostProbe::kBound) probe_error("Cannot enumerate host IPv4 routes", probe.bytes);
  if (probe.stage != HostProbe::kDone) {
    probe_error("Cannot enumerate host IPv4 routes", static_cast<std::uint64_t>(probe.error));
  }
  Json::Value routes(Json::arrayValue);
  for (const HostRoute& row : table) {
    Json::Value route = object({{"cidr", cidr_text(row.destination, row.prefix)},
                                {"prefix_length", count(row.prefix)},
                                {"gateway", dotted(row.gateway)},
                                {"interface_index", count(row.index)},
                                {"is_default", row.prefix == 0},
                                {"adapter_id", Json::Value()}});
    for (const Json::Value& adapter : adapters) {
      if (member(adapter, "interface_index").asUInt64() == row.index) {
        route["adapter_id"] = adapter["adapter_id"];
        route["native_name"] = adapter["native_name"];
        break;
      }
    }
    route["metric"] = count(row.metric);
    routes.append(route);
  }
  return routes;
}

}  // namespace net

Json::Value network_host_adapters() { return net::native_adapters(); }

Json::Value network_host_routes() { return net::native_routes(net::native_adapters()); }

Json::Value network_host_capabilities() {
  const Json::Value adapters = net::native_adapters();
  const Json::Value routes = net::native_routes(adapters);
  // What this build can do: it configures every mode and runs all but
  // bridged networks; bridges are the "linux-tap" kind (an owned TAP per
  // card on a bridge the administrator runs), planned here and carried out
  // by the privileged network service.
  Json::Value modes(Json::objectValue);
  for (const char* mode : {"nat", "shared-nat", "internal", "bridged"}) {
    modes[mode] = object({{"planned", true}, {"configurable", true}, {"runtime_ready", std::string(mode) != "bridged"}});
  }
  return object({{"schema_version", 1},
                 {"platform", net::kHostPlatform},
                 {"adapters", adapters},
                 {"routes", routes},
                 {"bridge_backend", "linux-tap"},
                 {"bridge_preparation", object({{"plan_available", static_cast<bool>(network_bridge_calls().prepare_plan)},
                                                {"execution_available", false},
                                                {"requires_local_os_authorization", false},
                                                {"requires_installed_service_authorization", true},
                                                {"service_install_command", "orvik service install"},
                                                {"original_driver_embedded", false},
                                                {"physical_bridge_creation_available", false},
                                                {"host_ip_migration", false}})},
                 {"modes", modes},
                 {"missing_prerequisites", array({"local_network_binding_required"})},
                 {"host_changes_performed", false}});
}

}  // namespace orvik
