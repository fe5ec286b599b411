/*
 * Reads and changes Linux network links over rtnetlink. Each public call builds one Request, sends
 * it through a Socket that lives only for that call, and lets collect read the answers until one
 * of them settles the request. Queries turn RTM_NEWLINK messages into Link records and throw when
 * the kernel reports a failure, while changes ask for an acknowledgement and return its errno.
 * Calls share no socket or buffer, so answers to one request cannot mix with those to another.
 */
#include "frontend/network/bridge/netlink.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::bridge_netlink {

namespace {

// 16 MiB (16,777,216 bytes), counted over the whole answer to one request and not per message;
// past it collect returns EOVERFLOW.
constexpr std::size_t kDumpLimit = 16u << 20;

class Socket {
 public:
  // A failed open does not throw: fd_ is then -1 and errno holds the cause, so callers test fd()
  // before sending. SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One request under construction: the header, the ifinfomsg, attributes.
struct Request {
  std::vector<char> bytes;
  explicit Request(std::uint16_t type, std::uint16_t flags, std::uint32_t index) {
    // 16 bytes of header plus 16 of ifinfomsg, 32 in all. resize zero-fills, so fields not set
    // below are sent as 0.
    bytes.resize(NLMSG_SPACE(sizeof(ifinfomsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = 1;
    auto* info = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(header));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = static_cast<int>(index);
  }
  // Looked up afresh on each call, because attribute() may reallocate bytes; do not keep the
  // pointer across an attribute() call.
  ifinfomsg* info() { return reinterpret_cast<ifinfomsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(bytes.data()))); }
  // Appends one attribute. RTA_SPACE pads to 4 bytes so that the next one starts aligned, while
  // rta_len holds the unpadded length: "eth0" with its NUL is 5 bytes, giving rta_len 9 and 12
  // bytes of buffer.
  void attribute(std::uint16_t type, const void* data, std::size_t length) {
    const std::size_t at = bytes.size();
    bytes.resize(at + RTA_SPACE(length));
    auto* rta = reinterpret_cast<rtattr*>(bytes.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    if (length > 0) std::memcpy(RTA_DATA(rta), data, length);
  }
  // Has to run after the last attribute, since the total length is known only then; transmit does
  // this just before sending.
  void finish() { reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<std::uint32_t>(bytes.size()); }
};

int transmit(const Socket& socket, Request& request) {
  request.finish();
  // The zeroed nl_pid is what addresses the message to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), request.bytes.data(), request.bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  return 0;
}

// Walks the attributes nested in IFLA_LINKINFO. RTA_NEXT lowers length as it advances, and RTA_OK
// stops at an attribute that would run past what is left.
void parse_linkinfo(const rtattr* info, std::size_t length, Link& link) {
  for (const rtattr* a = info; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      link.kind.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    } else if (a->rta_type == IFLA_INFO_DATA) {
      std::size_t inner = RTA_PAYLOAD(a);
      for (const rtattr* d = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(d, inner); d = RTA_NEXT(d, inner)) {
        // Attribute numbers inside IFLA_INFO_DATA belong to the link kind, so another kind may use
        // this number for something else. The check after the loop therefore resets the field, in
        // whichever order kind and data arrived.
        if (d->rta_type == IFLA_BR_VLAN_FILTERING && RTA_PAYLOAD(d) >= 1) {
          link.vlan_filtering = *static_cast<const std::uint8_t*>(RTA_DATA(d)) != 0 ? 1 : 0;
        }
      }
    }
  }
  // IFLA_INFO_DATA of a bridge only means something once the kind is known.
  if (link.kind != "bridge") link.vlan_filtering = -1;
}

Link parse(const nlmsghdr* header) {
  Link link;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  link.index = static_cast<std::uint32_t>(info->ifi_index);
  link.up = (info->ifi_flags & IFF_UP) != 0;
  link.running = (info->ifi_flags & IFF_RUNNING) != 0;
  // The attributes take what follows the 32 fixed bytes: a 1000-byte message leaves 968. The
  // comparison keeps the unsigned subtraction from wrapping on a short message.
  std::size_t length = header->nlmsg_len > NLMSG_LENGTH(sizeof(ifinfomsg)) ? header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)) : 0;
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    const char* data = static_cast<const char*>(RTA_DATA(a));
    const std::size_t size = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFLA_IFNAME: link.name.assign(data, strnlen(data, size)); break;
      case IFLA_IFALIAS: link.alias.assign(data, strnlen(data, size)); break;
      case IFLA_MASTER:
        // A payload under 4 bytes leaves master at 0, which reads as no bridge.
        if (size >= 4) std::memcpy(&link.master, data, 4);
        break;
      case IFLA_ADDRESS: link.mac.assign(data, data + size); break;
      case IFLA_LINKINFO: parse_linkinfo(static_cast<const rtattr*>(RTA_DATA(a)), size, link); break;
      default: break;
    }
  }
  return link;
}

// Reads the answers to one request: the links of RTM_NEWLINK messages, until
// NLMSG_DONE (dump) or the first answer; returns 0 or the kernel's errno.
int collect(const Socket& socket, std::vector<Link>& out, bool dump) {
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    total += static_cast<std::size_t>(got);
    if (total > kDumpLimit) return EOVERFLOW;
    std::size_t length = static_cast<std::size_t>(got);
    // One recv can deliver many messages; NLMSG_NEXT lowers length until NLMSG_OK finds no
    // complete one.
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends a negative errno here, and 0 for a plain acknowledgement. So -19
        // (ENODEV) is returned as 19 and a successful change as 0.
        return -error->error;
      }
      if (h->nlmsg_type == RTM_NEWLINK) {
        out.push_back(parse(h));
        if (!dump) return 0;
      }
    }
  }
}

// Relies on the caller having set NLM_F_ACK: without it a successful change gets no reply and
// collect would wait in recv.
int change(Request& request) {
  Socket socket;
  if (socket.fd() < 0) return errno;
  if (const int err = transmit(socket, request)) return err;
  std::vector<Link> none;
  return collect(socket, none, false);
}

bool one(Request& request, Link& link) {
  Socket socket;
  if (socket.fd() < 0) {
    throw Error("NETWORK_HOST_INSPECTION_FAILED", "Cannot inspect Linux network links",
                object({{"platform", "linux-x64"}, {"native_error", errno}}));
  }
  std::vector<Link> found;
  int err = transmit(socket, request);
  if (err == 0) err = collect(socket, found, false);
  if (err == ENODEV) return false;
  // An answer without error but also without a link counts as a failure, so front() below has an
  // element to return.
  if (err != 0 || found.empty()) {
    throw Error("NETWORK_HOST_INSPECTION_FAILED", "Cannot inspect Linux network links",
                object({{"platform", "linux-x64"}, {"native_error", err}}));
  }
  link = found.front();
  return true;
}

}  // namespace

std::vector<Link> links() {
  Socket socket;
  // errno is saved at once, before later calls can overwrite it.
  int err = socket.fd() < 0 ? errno : 0;
  std::vector<Link> out;
  if (err == 0) {
    Request request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0);
    err = transmit(socket, request);
    if (err == 0) err = collect(socket, out, true);
  }
  if (err != 0) {
    throw Error("NETWORK_HOST_INSPECTION_FAILED", "Cannot inspect Linux network links",
                object({{"platform", "linux-x64"}, {"native_error", err}}));
  }
  return out;
}

bool link_by_index(std::uint32_t index, Link& link) {
  // ifi_index is a signed int, so a larger value would turn negative in the request, and 0 names
  // no link. Both get "not found" without asking the kernel.
  if (index == 0 || index > 0x7fffffffu) return false;
  Request request(RTM_GETLINK, NLM_F_REQUEST, index);
  return one(request, link);
}

bool link_by_name(const std::string& name, Link& link) {
  // IFNAMSIZ is 16 including the NUL, so names of 1 to 15 characters go through.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  Request request(RTM_GETLINK, NLM_F_REQUEST, 0);
  request.attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
  return one(request, link);
}

int set_master(std::uint32_t index, std::uint32_t master) {
  Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  request.attribute(IFLA_MASTER, &master, sizeof master);
  return change(request);
}

int set_up(std::uint32_t index, bool up) {
  Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  // ifi_change is the mask of flags to alter; with only IFF_UP in it the link's other flags stay
  // as they are.
  request.info()->ifi_change = IFF_UP;
  request.info()->ifi_flags = up ? IFF_UP : 0;
  return change(request);
}

int set_alias(std::uint32_t index, const std::string& alias) {
  Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  // Sent without a NUL, as the attribute carries its own length. An empty alias becomes a bare
  // 4-byte attribute header, which clears the alias.
  request.attribute(IFLA_IFALIAS, alias.data(), alias.size());
  return change(request);
}

int delete_link(std::uint32_t index) {
  Request request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, index);
  return change(request);
}

}  // namespace orvik::bridge_netlink
