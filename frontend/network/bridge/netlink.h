// The few rtnetlink requests the bridge code makes: a dump of the links
// with their kind, master, alias and bridge VLAN filtering, one link by
// index or name, and the link changes of an owned TAP (master, up, alias,
// delete). Internal to the bridge library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::bridge_netlink {

struct Link {
  std::string name;
  std::uint32_t index = 0;
  std::string kind;         // IFLA_INFO_KIND: "bridge", "tun", "veth", ... ("" when none)
  std::uint32_t master = 0;  // index of the bridge this link is a port of (0: none)
  std::string alias;        // IFLA_IFALIAS
  bool up = false;          // IFF_UP
  bool running = false;     // IFF_RUNNING
  int vlan_filtering = -1;  // bridges: 0 or 1; -1 when not reported
  std::vector<std::uint8_t> mac;
};

// Throws NETWORK_HOST_INSPECTION_FAILED on a failed dump.
std::vector<Link> links();
// False when no link has that index (or name).
bool link_by_index(std::uint32_t index, Link& link);
bool link_by_name(const std::string& name, Link& link);

// Each returns 0 or the errno the kernel answered.
int set_master(std::uint32_t index, std::uint32_t master);  // master 0: leave the bridge
int set_up(std::uint32_t index, bool up);
int set_alias(std::uint32_t index, const std::string& alias);
int delete_link(std::uint32_t index);

}  // namespace orvik::bridge_netlink
