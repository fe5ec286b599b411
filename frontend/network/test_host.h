// A host network that tests fill themselves: the inventory reads it in place
// of the kernel while a FakeHost lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "frontend/network/host.h"

namespace orvik::testing_support {

struct FakeHost {
  std::vector<HostLink> links;
  std::vector<HostRoute> routes;
  HostProbe links_probe;
  HostProbe routes_probe;
  net::HostNetworkSource source;

  FakeHost() {
    source.links = [this](std::vector<HostLink>& out) {
      out = links;
      return links_probe;
    };
    source.routes = [this](std::vector<HostRoute>& out) {
      out = routes;
      return routes_probe;
    };
    net::set_host_network_source(&source);
  }
  ~FakeHost() { net::set_host_network_source(nullptr); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // An up, hardware-backed Ethernet interface holding `addresses` ("a.b.c.d", prefix).
  HostLink& ethernet(const std::string& name, std::uint32_t index,
                     const std::vector<std::pair<std::uint32_t, unsigned>>& addresses) {
    HostLink link;
    link.name = link.display_name = name;
    link.index = index;
    link.type = HostLink::kEthernet;
    link.hardware = 1;
    link.up = true;
    link.mac = {0x52, 0x54, 0x00, 0x12, 0x34, static_cast<std::uint8_t>(index)};
    link.mtu = 1500;
    for (const auto& [address, prefix] : addresses) link.ipv4.push_back({address, prefix});
    links.push_back(link);
    return links.back();
  }
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace orvik::testing_support
