// What the host's network stack and file system report, as raw facts: the
// interfaces with their IPv4 addresses and the IPv4 routes (rtnetlink, with
// the device facts of /sys/class/net), the current user, and the owner and
// permissions of a directory entry. Nothing here changes the host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

// One network interface.
struct HostLink {
  enum Type { kOther, kEthernet, kWifi, kLoopback, kTunnel, kPointToPoint };
  std::string name;          // the kernel's interface name
  std::string display_name;  // what a user sees: the interface name
  std::string description;   // the interface alias, else the device driver's name, else ""
  std::uint32_t index = 0;
  Type type = kOther;
  // For kEthernet: 1 when a physical device backs the interface, 0 when it is
  // a software one (bridge, veth, tap...), -1 when it cannot be told.
  int hardware = -1;
  int hardware_error = 0;  // errno when the device facts could not be read
  bool up = false;         // administratively up and running
  std::vector<std::uint8_t> mac;
  std::uint32_t mtu = 0;
  struct Address {
    std::uint32_t address = 0;  // host byte order
    unsigned prefix = 0;
  };
  std::vector<Address> ipv4;  // in the kernel's order, duplicates included
};

// One IPv4 route of any routing table.
struct HostRoute {
  std::uint32_t destination = 0;  // host byte order
  unsigned prefix = 0;
  std::uint32_t gateway = 0;  // 0 for on-link routes
  std::uint32_t index = 0;    // outgoing interface (0 when none)
  std::uint32_t metric = 0;
};

// Outcome of one host query.
struct HostProbe {
  enum Stage { kDone, kOpen, kQuery, kBound };
  Stage stage = kDone;  // kOpen: no netlink socket; kQuery: the query failed; kBound: too large
  int error = 0;        // errno of kOpen and kQuery
  std::uint64_t bytes = 0;  // kBound: the size reached
};

// Largest netlink dump accepted by host_links and host_routes.
inline constexpr std::uint64_t kHostDumpLimit = 16u << 20;

HostProbe host_links(std::vector<HostLink>& links);
HostProbe host_routes(std::vector<HostRoute>& routes);

// The effective user id, and its decimal text (the user's stable identity).
uid_t current_user();
std::string current_user_text();

// lstat of one entry, never following a symbolic link.
struct EntryFacts {
  int error = 0;  // errno of a failed lstat other than absence
  bool exists = false;
  bool link = false;
  bool directory = false;
  bool regular = false;
  uid_t owner = 0;
  mode_t mode = 0;  // permission bits
};
EntryFacts entry_facts(const std::filesystem::path& path);

}  // namespace orvik
