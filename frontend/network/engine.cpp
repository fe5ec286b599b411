// The network part of the engine command line.
#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/json.h"

namespace orvik {

using net::demand;

namespace {

bool legacy(const Json::Value& config) {
  const Json::Value& version = member(config, "schema_version");
  return net::equals_int(version, 1);
}

bool schema2(const Json::Value& config) {
  const Json::Value& version = member(config, "schema_version");
  return net::equals_int(version, 2);
}

// True when `backend` names `id` as its ",id=" and that value ends there.
bool names_backend(const std::string& backend, const std::string& id) {
  std::string needle = ",id=" + id;
  size_t at = backend.find(needle);
  if (at == std::string::npos) return false;
  size_t end = at + needle.size();
  return end == backend.size() || backend[end] == ',';
}

}  // namespace

std::string network_engine_device_id(const Json::Value& config, const Json::Value& card) {
  if (legacy(config)) return "nic0";
  return member(card, "id").asString();
}

std::string network_engine_backend_id(const Json::Value& config, const Json::Value& card) {
  if (legacy(config)) return "net0";
  return "netdev-" + member(card, "id").asString();
}

std::string network_nat_backend(const Json::Value& config, const Json::Value& card) {
  std::string backend = "user,id=" + network_engine_backend_id(config, card);
  if (!schema2(config)) return backend;
  const std::string range = member(card, "nat_cidr").asString();
  const std::uint32_t first = net::cidr(range).first;
  const std::string guest = network_nat_guest_address(card);
  backend += ",net=" + range + ",host=" + net::dotted(first + 2) + ",dns=" + net::dotted(first + 3) +
             ",dhcpstart=" + guest;
  if (member(card, "link_state").asString() != "connected") return backend;
  // Every part comes from a checked value, so no stored text can add an
  // engine option of its own.
  auto port = [](const Json::Value& value) {
    demand(value.isIntegral() && value.asLargestInt() >= 1 && value.asLargestInt() <= 65535,
           "Forward port must be 1 to 65535");
    return std::to_string(value.asLargestInt());
  };
  for (const Json::Value& rule : member(card, "forwards")) {
    if (!member(rule, "enabled").asBool()) continue;
    const Json::Value& protocol = member(rule, "protocol");
    demand(protocol == Json::Value("tcp") || protocol == Json::Value("udp"), "Forward protocol must be tcp or udp");
    const Json::Value& host = member(rule, "host_address");
    demand(host.isString(), "Expected a canonical IPv4 address");
    backend += ",hostfwd=" + protocol.asString() + ":" + net::dotted(net::ipv4(host.asString())) + ":" +
               port(member(rule, "host_port")) + "-" + guest + ":" + port(member(rule, "guest_port"));
  }
  return backend;
}

std::vector<std::string> network_engine_args(const Json::Value& config, const Json::Value& prepared) {
  validate_network_config(config, Json::Value());
  demand(prepared.isObject(), "Prepared network backends must be an object");
  std::vector<std::string> args;
  Json::Value cards = network_interfaces(config);
  for (const Json::Value& card : cards) {
    if (!member(card, "enabled").asBool()) continue;
    std::string nic_id = member(card, "id").asString();
    std::string mode = member(card, "mode").asString();
    std::string backend_id = network_engine_backend_id(config, card);
    std::string device_id = network_engine_device_id(config, card);
    std::string backend;
    if (prepared.isMember(nic_id)) {
      backend = net::text(prepared[nic_id], "prepared backend");
      demand(backend.find_first_of(std::string("\n\r\0", 3)) == std::string::npos, "Invalid prepared backend");
      demand(names_backend(backend, backend_id), "Prepared backend ID does not match its NIC", "NIC_RULE_MISMATCH",
             object({{"nic_id", nic_id}}));
      demand(mode == "nat" || backend.compare(0, 5, "user,") != 0,
             "Named network cannot fall back to an independent NAT backend", "NETWORK_BACKEND_UNAVAILABLE");
    } else {
      demand(mode == "nat", "Named network backend is not prepared", "NETWORK_BACKEND_UNAVAILABLE",
             object({{"nic_id", nic_id}, {"network_id", member(card, "network_id")}}));
      if (schema2(config) && member(card, "link_state").asString() == "connected") {
        for (const Json::Value& rule : member(card, "forwards")) {
          if (!member(rule, "enabled").asBool()) continue;
          demand(member(rule, "host_address").asString() == "127.0.0.1",
                 "LAN forward requires a prepared host-authorized backend", "NETWORK_BINDING_REQUIRED",
                 object({{"nic_id", nic_id}, {"rule_id", member(rule, "rule_id")}}));
        }
      }
      backend = network_nat_backend(config, card);
    }
    std::string device = member(card, "model").asString() + ",netdev=" + backend_id + ",id=" + device_id + ",romfile=";
    if (schema2(config)) {
      device += ",mac=" + member(card, "mac").asString();
      device += net::pci_suffix(config, static_cast<std::uint32_t>(member(card, "slot").asDouble()));
    } else if (member(config, "network").isMember("mac")) {
      device += ",mac=" + member(card, "mac").asString();
    }
    args.insert(args.end(), {"-netdev", backend, "-device", device});
  }
  if (args.empty()) return {"-nic", "none"};
  return args;
}

}  // namespace orvik
