/*
 * Reads the host's network interfaces, IPv4 addresses and routes from the kernel over rtnetlink,
 * and the basic facts of a file system entry. dump() sends one request and passes the answers to a
 * callback, which decodes attributes into a HostLink or HostRoute. host_links() runs two dumps in
 * order, since addresses are attached to links by interface index, and adds details from
 * /sys/class/net. Failures come back as a HostProbe with the stage, the error number and the bytes
 * received, and the output list may then be partly filled.
 */
#include "frontend/platform/host_network.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "frontend/platform/fd.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// Runs one rtnetlink dump of `type` for `family` and hands every answer
// message to `each`.
HostProbe dump(int type, unsigned char family, const std::function<void(const nlmsghdr*)>& each) {
  HostProbe probe;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return HostProbe{HostProbe::kOpen, errno, 0};
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  // The 16-byte header and 1-byte body are padded to 20 bytes by the struct's alignment, and that
  // whole size is sent.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<std::uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return HostProbe{HostProbe::kQuery, errno, 0};
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd.get(), &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return HostProbe{HostProbe::kQuery, errno, probe.bytes};
    }
    if (got == 0) return HostProbe{HostProbe::kQuery, EPROTO, probe.bytes};
    // A cut answer would lose interfaces or routes without a trace.
    if (message.msg_flags & MSG_TRUNC) return HostProbe{HostProbe::kQuery, EMSGSIZE, probe.bytes};
    // The limit is checked before the batch is parsed, so the batch that crosses it is not handed
    // on, though earlier ones already were.
    probe.bytes += static_cast<std::uint64_t>(got);
    if (probe.bytes > kHostDumpLimit) return HostProbe{HostProbe::kBound, 0, probe.bytes};
    int left = static_cast<int>(got);
    // One datagram can hold several messages and one dump can span several datagrams; only
    // NLMSG_DONE or NLMSG_ERROR ends it, so running out of messages here leads to another receive.
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (msg->nlmsg_type == NLMSG_DONE) return probe;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return HostProbe{HostProbe::kQuery, EPROTO, probe.bytes};
        // Netlink sends errors as negative errno values, with 0 as a plain acknowledgement: -1 is
        // reported as 1, EPERM.
        if (error->error == 0) return probe;
        return HostProbe{HostProbe::kQuery, -error->error, probe.bytes};
      }
      each(msg);
    }
  }
}

// The attributes of one message, by type (the last one of a type counts).
template <typename Header>
std::map<unsigned, const rtattr*> attributes(const nlmsghdr* msg) {
  // The pointers lead into dump()'s receive buffer, which the next receive overwrites, so the map
  // must not outlive the callback.
  std::map<unsigned, const rtattr*> found;
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return found;
  int left = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  const auto* header = static_cast<const Header*>(NLMSG_DATA(msg));
  for (auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof(Header)));
       RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    // The mask drops the nested and byte-order flag bits, so lookups by plain attribute number
    // match.
    found[attr->rta_type & NLA_TYPE_MASK] = attr;
  }
  return found;
}

std::string text_attribute(const rtattr* attr) {
  const char* data = static_cast<const char*>(RTA_DATA(attr));
  const std::size_t size = RTA_PAYLOAD(attr);
  // strnlen stops at the terminator if there is one and at the payload's end if not.
  return std::string(data, strnlen(data, size));
}

bool u32_attribute(const rtattr* attr, std::uint32_t& value) {
  // Too short a payload leaves `value` untouched, so callers that ignore the result keep the
  // field's initial value.
  if (RTA_PAYLOAD(attr) < sizeof value) return false;
  std::memcpy(&value, RTA_DATA(attr), sizeof value);
  return true;
}

// An IPv4 address attribute in host byte order.
bool address_attribute(const rtattr* attr, std::uint32_t& value) {
  if (!u32_attribute(attr, value)) return false;
  value = ntohl(value);
  return true;
}

HostLink::Type link_type(unsigned short arp_type, const fs::path& sys) {
  std::error_code ec;
  switch (arp_type) {
    case ARPHRD_LOOPBACK:
      return HostLink::kLoopback;
    case ARPHRD_PPP:
      return HostLink::kPointToPoint;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:  // tun devices and WireGuard
      return HostLink::kTunnel;
    case ARPHRD_ETHER:
      // Wi-Fi interfaces also report the Ethernet type; these sysfs entries tell them apart. A
      // failed lookup counts as absent, which gives kEthernet.
      if (fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec)) return HostLink::kWifi;
      return HostLink::kEthernet;
    default:
      return HostLink::kOther;
  }
}

// Whether a physical device backs the interface, from /sys/class/net.
void hardware_facts(HostLink& link, const fs::path& sys) {
  struct stat st {};
  if (::lstat(sys.c_str(), &st) != 0) {
    // No view of the device tree (or of this network namespace's devices):
    // the kind of the interface cannot be told.
    if (errno != ENOENT && errno != ENOTDIR) link.hardware_error = errno;
    return;
  }
  std::error_code ec;
  // exists() also returns false when the lookup fails, so the 0 stored here is replaced by -1
  // below in that case.
  link.hardware = fs::exists(sys / "device", ec) ? 1 : 0;
  if (ec && ec.value() != ENOENT) {
    link.hardware = -1;
    link.hardware_error = ec.value();
  }
}

std::string driver_name(const fs::path& sys) {
  std::error_code ec;
  // The link's target ends in the driver's name, so a target ending in "drivers/e1000e" gives
  // "e1000e". Without a readable link the result is empty.
  const fs::path driver = fs::read_symlink(sys / "device" / "driver", ec);
  return ec ? std::string() : driver.filename().string();
}

}  // namespace

HostProbe host_links(std::vector<HostLink>& links) {
  links.clear();
  // Maps an interface index to a position in `links`; positions stay valid when the vector grows,
  // pointers would not.
  std::map<std::uint32_t, std::size_t> by_index;
  HostProbe probe = dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    const auto attrs = attributes<ifinfomsg>(msg);
    HostLink link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end()) link.name = text_attribute(it->second);
    link.display_name = link.name;
    // Up means both enabled by the administrator (IFF_UP) and operational (IFF_RUNNING).
    link.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    if (auto it = attrs.find(IFLA_MTU); it != attrs.end()) u32_attribute(it->second, link.mtu);
    if (auto it = attrs.find(IFLA_ADDRESS); it != attrs.end()) {
      const auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(it->second));
      link.mac.assign(bytes, bytes + RTA_PAYLOAD(it->second));
    }
    // A name that could walk out of /sys/class/net is no interface name.
    const bool plain = !link.name.empty() && link.name != "." && link.name != ".." &&
                       link.name.find('/') == std::string::npos;
    // For a name that is not plain, this path is only a placeholder: the type becomes kOther,
    // which skips hardware_facts(), and driver_name() is not called.
    const fs::path sys = fs::path("/sys/class/net") / (plain ? link.name : std::string("-"));
    link.type = plain ? link_type(info->ifi_type, sys) : HostLink::kOther;
    if (link.type == HostLink::kEthernet) hardware_facts(link, sys);
    // An alias set on the interface takes precedence over the driver name.
    if (auto it = attrs.find(IFLA_IFALIAS); it != attrs.end()) link.description = text_attribute(it->second);
    if (link.description.empty() && plain) link.description = driver_name(sys);
    // Taken before push_back, while the size is still the new element's position.
    by_index[link.index] = links.size();
    links.push_back(std::move(link));
  });
  if (probe.stage != HostProbe::kDone) return probe;

  HostProbe addresses = dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (info->ifa_family != AF_INET) return;
    const auto found = by_index.find(info->ifa_index);
    // An interface that appeared after the link dump has no entry, so its address is dropped.
    if (found == by_index.end()) return;
    const auto attrs = attributes<ifaddrmsg>(msg);
    // On point-to-point links IFA_ADDRESS is the peer's address and IFA_LOCAL the host's own,
    // hence this order.
    auto it = attrs.find(IFA_LOCAL);
    if (it == attrs.end()) it = attrs.find(IFA_ADDRESS);
    HostLink::Address address;
    address.prefix = info->ifa_prefixlen;
    if (it == attrs.end() || !address_attribute(it->second, address.address)) return;
    links[found->second].ipv4.push_back(address);
  });
  addresses.bytes += probe.bytes;
  // The limit covers both dumps together: each can stay under it and the sum still exceed it. A
  // failed address dump keeps its own stage and error.
  if (addresses.stage == HostProbe::kDone && addresses.bytes > kHostDumpLimit) {
    return HostProbe{HostProbe::kBound, 0, addresses.bytes};
  }
  return addresses;
}

HostProbe host_routes(std::vector<HostRoute>& routes) {
  routes.clear();
  return dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    // Cloned routes are cache entries, not configured ones. Nothing filters by table or route
    // type, so local and broadcast routes are kept too.
    if (info->rtm_family != AF_INET || (info->rtm_flags & RTM_F_CLONED)) return;
    const auto attrs = attributes<rtmsg>(msg);
    HostRoute route;
    route.prefix = info->rtm_dst_len;
    // A default route has prefix length 0 and normally no RTA_DST, so its destination keeps the
    // initial value.
    if (auto it = attrs.find(RTA_DST); it != attrs.end()) address_attribute(it->second, route.destination);
    if (auto it = attrs.find(RTA_GATEWAY); it != attrs.end()) address_attribute(it->second, route.gateway);
    if (auto it = attrs.find(RTA_OIF); it != attrs.end()) u32_attribute(it->second, route.index);
    if (auto it = attrs.find(RTA_PRIORITY); it != attrs.end()) u32_attribute(it->second, route.metric);
    if (auto it = attrs.find(RTA_MULTIPATH); it != attrs.end() && route.index == 0) {
      // A multipath route: its first next hop stands for it.
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(it->second));
      // The hop's stated length must cover its own header and fit in the payload, or the attribute
      // walk would read past the message.
      if (RTA_PAYLOAD(it->second) >= sizeof *hop && hop->rtnh_len >= sizeof *hop &&
          hop->rtnh_len <= RTA_PAYLOAD(it->second)) {
        route.index = static_cast<std::uint32_t>(hop->rtnh_ifindex);
        // With an rtnh_len of 16, the 8-byte hop header leaves 8 bytes: one gateway attribute of 4
        // header and 4 address bytes.
        int left = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof *hop));
        for (auto* attr = RTNH_DATA(hop); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
          if (attr->rta_type == RTA_GATEWAY && route.gateway == 0) address_attribute(attr, route.gateway);
        }
      }
    }
    routes.push_back(route);
  });
}

// Uses the effective user id, the one that file access and ownership go by, so it can be compared
// with the owner from entry_facts().
uid_t current_user() { return ::geteuid(); }

std::string current_user_text() { return std::to_string(current_user()); }

EntryFacts entry_facts(const fs::path& path) {
  EntryFacts facts;
  struct stat st {};
  // lstat does not follow a final symbolic link, so the facts describe the link itself, not its
  // target.
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry is an ordinary answer; other failures, such as EACCES, are recorded so that
    // callers can tell "absent" from "unknown".
    if (errno != ENOENT && errno != ENOTDIR) facts.error = errno;
    return facts;
  }
  facts.exists = true;
  facts.link = S_ISLNK(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.regular = S_ISREG(st.st_mode);
  facts.owner = st.st_uid;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  facts.mode = st.st_mode & 07777;
  return facts;
}

}  // namespace orvik
