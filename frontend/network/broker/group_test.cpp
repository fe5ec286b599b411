// Networks inside the broker: what a definition builds, member links with
// their port forwards on the NAT, failures, and the NAT's frame output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <regex>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/nat.h"
#include "frontend/network/broker/switch_frames.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/network_transport.h"

namespace orvik::network {
namespace {

// A definition the switch accepts: a private /24 with its service address at .3. The gateway is
// added only for shared-nat, the one type for which Group reads it.
Json::Value definition(const std::string& type, const std::string& id = "net-a") {
  Json::Value ipv4 = object({{"cidr", "10.77.0.0/24"}, {"dns", "10.77.0.3"}, {"dhcp_start", "10.77.0.20"}});
  if (type == "shared-nat") ipv4["gateway"] = "10.77.0.2";
  return object({{"network_id", id}, {"revision", 1}, {"type", type}, {"ipv4", ipv4}});
}

// A TCP port of the loopback that nobody listens on.
int free_port() {
  // Binding to port 0 lets the kernel choose a port, which getsockname() reads back before the
  // socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True when a TCP handshake on the loopback completes. With no listener the connect is refused at
// once, so a closed forward shows without a timeout.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Json::Value forward(const std::string& id, int port) {
  return object({{"rule_id", id},
                 {"enabled", true},
                 {"protocol", "tcp"},
                 {"host_address", "127.0.0.1"},
                 {"host_port", port},
                 {"guest_port", 22}});
}

// Adds member "vm/nic" with the given forwards, disconnected.
Channel& add(Group& g, const Json::Value& forwards) {
  // Built by hand, without the broker, with just the fields that link() and the forward callbacks
  // read.
  Channel c;
  c.transport = std::make_unique<NetworkTransport>(network_transport_name(), true);
  c.vm_id = "vm";
  c.runtime_id = "run-1";
  c.nic = object({{"id", "nic"}, {"forwards", forwards}});
  c.guest_address = parse_ipv4(Json::Value("10.77.0.20"));
  // The switch member and the channel share one key, because link() uses its key for both. They
  // share the address too: forwards target channel.guest_address, and the NAT finds the MAC by
  // looking for that address in the switch.
  g.switch_->add_member({"vm/nic", {2, 0, 0, 0, 0, 1}, c.guest_address, "vm." + network_zone("net-a"), false});
  return g.channels.emplace("vm/nic", std::move(c)).first->second;
}

std::uint32_t frames_target(const Bytes& arp) {
  return (std::uint32_t{arp[38]} << 24) | (std::uint32_t{arp[39]} << 16) | (std::uint32_t{arp[40]} << 8) | arp[41];
}

// Gives "CODE message" for a thrown Error and an empty string when nothing was thrown. Other
// exception types pass through and fail the test, so a match also proves the type.
std::string failure(const std::function<void()>& f, Json::Value* details = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (details) *details = e.details;
    return e.code + " " + e.what();
  }
  return "";
}

}  // namespace

TEST(NetworkGroup, DefinitionsBuildSwitchAndNat) {
  Group internal(definition("internal"));
  ASSERT_TRUE(internal.switch_);
  EXPECT_EQ(internal.switch_->config().kind, 1u);
  EXPECT_EQ(internal.switch_->config().gateway, 0u);
  EXPECT_FALSE(internal.nat);
  Group shared(definition("shared-nat"));
  EXPECT_EQ(shared.switch_->config().kind, 0u);
  EXPECT_TRUE(shared.nat);
  Group bridged(definition("bridged"));
  EXPECT_FALSE(bridged.switch_);
  EXPECT_FALSE(bridged.nat);
  EXPECT_TRUE(std::regex_match(network_zone("net-a"), std::regex("net-[0-9a-f]{24}\\.vm\\.internal")));
  EXPECT_NE(network_zone("net-a"), network_zone("net-b"));
  Json::Value bad = definition("internal");
  // 300 does not fit in an octet, so address parsing refuses it before a switch is built.
  bad["ipv4"]["dns"] = "10.77.0.300";
  EXPECT_EQ(failure([&] { Group g(bad); }), "INVALID_ARGUMENT Invalid managed network IPv4 address");
  bad = definition("internal");
  // This parses well; the refusal comes from the ManagedSwitch constructor as
  // std::invalid_argument, and Group turns it into an Error.
  bad["ipv4"]["cidr"] = "10.77.0.0/22";
  EXPECT_EQ(failure([&] { Group g(bad); }), "INVALID_ARGUMENT Managed network prefix must be /24 through /28");
}

TEST(NetworkGroup, LinksOpenAndCloseForwardsOnTheNat) {
  Group g(definition("shared-nat"));
  int port = free_port();
  // The second rule has no ports at all. It does no harm because link() takes only rules whose
  // enabled is true, hence the single rule expected below.
  Channel& c = add(g, array({forward("fwd-1", port), object({{"rule_id", "off"}, {"enabled", false}})}));
  g.link("vm/nic", true);
  EXPECT_TRUE(c.connected);
  EXPECT_TRUE(c.transport->link());
  EXPECT_EQ(c.forwards.rules().size(), 1u);
  // The kernel completes the handshake for a listening socket by itself, so nat->service() need
  // not run here.
  EXPECT_TRUE(connects(port));
  g.link("vm/nic", true);  // already up: nothing acquired twice
  EXPECT_EQ(c.forwards.rules().size(), 1u);
  g.link("vm/nic", false);
  EXPECT_FALSE(c.connected);
  EXPECT_FALSE(c.transport->link());
  EXPECT_TRUE(c.forwards.rules().empty());
  EXPECT_FALSE(connects(port));
  g.link("vm/nic", false);  // already down and released: nothing happens

  // A taken host port: the member stays down.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(taken, 1);
  socklen_t n = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
  // link() reads the rules from channel.nic on each up, so replacing them while the member is down
  // is enough.
  c.nic["forwards"] = array({forward("fwd-busy", ntohs(a.sin_port))});
  Json::Value details;
  EXPECT_EQ(failure([&] { g.link("vm/nic", true); }, &details),
            "NETWORK_PORT_CONFLICT Cannot bind managed NAT forwarding endpoint");
  // The error names the rule that could not be bound.
  EXPECT_EQ(details["rule_id"].asString(), "fwd-busy");
  EXPECT_FALSE(c.connected);
  // The failed acquire must leave nothing behind that would still have to be released.
  EXPECT_FALSE(c.forwards.cleanup_pending());
  ::close(taken);
  // The key is looked up before anything else, so an unknown member ends in the map's own
  // exception.
  EXPECT_THROW(g.link("nobody/nic", true), std::out_of_range);
}

TEST(NetworkGroup, ForwardsNeedANatAndFailedGroupsStayDown) {
  Group g(definition("internal"));
  Channel& c = add(g, array({forward("fwd-1", free_port())}));
  // An internal network has no NAT, so the forward callback throws inside acquire(), before the
  // link is raised. With an empty rule list the callback is not needed and the same member
  // connects.
  EXPECT_EQ(failure([&] { g.link("vm/nic", true); }), "INVALID_STATE Forwarding requires NAT");
  EXPECT_FALSE(c.connected);
  c.nic["forwards"] = Json::Value(Json::arrayValue);
  g.link("vm/nic", true);
  EXPECT_TRUE(c.connected);
  SessionCloses closes;
  g.fail_group(Error("STATE_UNKNOWN", "Managed NAT delivery failed"), closes);
  // This member has no bridged session, so nothing is queued for closing.
  EXPECT_TRUE(closes.empty());
  EXPECT_FALSE(c.connected);
  EXPECT_FALSE(c.transport->link());
  EXPECT_EQ(g.error["code"].asString(), "STATE_UNKNOWN");
  Json::Value details;
  EXPECT_EQ(failure([&] { g.link("vm/nic", true); }, &details),
            "NETWORK_BACKEND_UNAVAILABLE This network failed; stop its members and reconcile it");
  // The refusal carries the group's stored record as its details, so the caller sees the first
  // cause.
  EXPECT_EQ(details, g.error);
  // Taking a member down must still work on a failed network; a throw here would fail the test.
  g.link("vm/nic", false);
  // Deliveries to members that are unknown or down are dropped.
  FrameBatch batch;
  // The first member exists but is down, the second is not in the channel map; deliver() skips
  // both.
  batch.deliveries.push_back({"vm/nic", Bytes(60, 1)});
  batch.deliveries.push_back({"ghost/nic", Bytes(60, 1)});
  EXPECT_NO_THROW(g.deliver(batch));
  // Anything but an orvik error is recorded as the backend's own.
  Group other(definition("internal"));
  other.fail_group(std::runtime_error("boom"), closes);
  EXPECT_EQ(other.error["code"].asString(), "NETWORK_BACKEND_UNAVAILABLE");
  EXPECT_EQ(other.error["message"].asString(), "boom");
}

TEST(NetworkNat, FrameOutputLimitsAndFailures) {
  std::vector<std::size_t> sizes;
  // The output callback notes only frame sizes, which is enough to see which frames were passed
  // on.
  Nat nat(definition("shared-nat")["ipv4"], [&](const Bytes& f) { sizes.push_back(f.size()); });
  Bytes big(2049, 0);
  EXPECT_EQ(Nat::send(big.data(), 2048, &nat), 2048);
  // 2048 bytes is the largest frame passed on. One byte more is reported as sent but dropped, so
  // the size list holds only the first frame.
  EXPECT_EQ(Nat::send(big.data(), 2049, &nat), 2049);
  EXPECT_EQ(sizes, std::vector<std::size_t>{2048});
  EXPECT_NO_THROW(nat.service());  // no sockets yet: timers only

  Nat failing(definition("shared-nat")["ipv4"], [](const Bytes&) { throw std::runtime_error("full"); });
  // An exception from the output callback does not leave send(): it becomes -1 and sets the failed
  // flag, and the next service() call reports it.
  EXPECT_EQ(Nat::send(big.data(), 100, &failing), -1);
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(failure([&] { failing.service(); }), "STATE_UNKNOWN Managed NAT delivery failed");
  Nat empty(definition("shared-nat")["ipv4"], nullptr);
  EXPECT_EQ(Nat::send(big.data(), 100, &empty), -1);

  // Timers fire once when due and not after they were freed.
  int fired = 0;
  // Expiry 0 is already due and INT64_MAX is out of reach. After firing, the timer's expiry is set
  // to INT64_MAX, which is why two service() calls give a count of one.
  auto* due = new Nat::Timer{[](void* n) { ++*static_cast<int*>(n); }, &fired, 0};
  auto* later = new Nat::Timer{[](void* n) { ++*static_cast<int*>(n); }, &fired, INT64_MAX};
  nat.timers.insert(due);
  nat.timers.insert(later);
  nat.service();
  nat.service();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(due->expiry, INT64_MAX);
}

// Returns a bound UDP socket that the caller must close, or -1 when the address and port cannot be
// bound. Port 0 lets the kernel choose, and local_port() then reads the choice.
int udp_bound(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Reads network byte order, so bytes 08 00 give 0x0800. There is no bounds check; the test asserts
// the frame length first.
std::uint16_t be16_at(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }
std::uint32_t be32_at(const Bytes& f, std::size_t at) {
  return std::uint32_t{f[at]} << 24 | std::uint32_t{f[at + 1]} << 16 | std::uint32_t{f[at + 2]} << 8 | f[at + 3];
}

// A UDP forward on the shared NAT behaves as the engine's per-machine one:
// each host peer gets its own guest-visible address and port (loopback
// peers show as the gateway, a taken port moves to 16384), the datagram
// reaches the member's MAC with a checksum that holds, and the member's
// answers reach the peer they answer; a member that is not connected gets
// nothing.
TEST(NetworkNat, UdpForwardsMapEachHostPeerAndCarryRepliesBack) {
  Group g(definition("shared-nat"));
  int port = free_port();
  Json::Value rule = forward("fwd-udp", port);
  rule["protocol"] = "udp";
  rule["guest_port"] = 6000;
  Channel& c = add(g, array({rule}));
  // Opens the member's transport by name as its other end, so the test can read what the guest
  // would receive.
  NetworkTransport engine(c.transport->name(), false);
  g.link("vm/nic", true);
  ASSERT_TRUE(c.connected);

  int a = udp_bound("127.0.0.1", 0);
  int x = local_port(a);
  // The second peer uses the same port on another loopback address. Both appear as the gateway, so
  // the port alone must tell them apart, which forces the second one to move.
  int b = udp_bound("127.0.0.2", x);
  ASSERT_GE(b, 0) << "127.0.0.2:" << x << " is taken";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::uint32_t gateway = parse_ipv4(Json::Value("10.77.0.2"));
  const std::uint32_t guest = c.guest_address;
  // seen_port is the source port the guest sees, and also the port it must answer to.
  struct Peer {
    int fd;
    std::string text;
    std::uint16_t seen_port;
  } peers[] = {{a, "one", static_cast<std::uint16_t>(x)}, {b, "two", 16384}};
  Bytes last;
  for (const Peer& p : peers) {
    ASSERT_EQ(::sendto(p.fd, p.text.data(), p.text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    last.clear();
    // The NAT makes progress only inside service(), so the loop drives it and sleeps 1 ms between
    // tries, about five seconds at most.
    for (int i = 0; i < 5000 && last.empty(); ++i) {
      g.nat->service();
      last = engine.receive();
      if (last.empty()) ::usleep(1000);
    }
    // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 3 of text make 45. This must hold before the
    // fixed offsets below are read.
    ASSERT_GE(last.size(), 14u + 28 + 3);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 6), (Bytes{2, 0, 0, 0, 0, 1}));
    // The source is the gateway's derived MAC: 52:55 followed by the address 10.77.0.2.
    EXPECT_EQ(Bytes(last.begin() + 6, last.begin() + 12), (Bytes{0x52, 0x55, 10, 77, 0, 2}));
    EXPECT_EQ(be16_at(last, 12), 0x0800);
    EXPECT_EQ(last[23], 17);
    EXPECT_EQ(be32_at(last, 26), gateway);
    EXPECT_EQ(be32_at(last, 30), guest);
    EXPECT_EQ(be16_at(last, 34), p.seen_port);
    EXPECT_EQ(be16_at(last, 36), 6000);
    EXPECT_EQ(std::string(last.begin() + 42, last.begin() + 45), p.text);
    // Summing a UDP segment together with its own checksum gives 0 when the checksum holds. The
    // segment starts at 34, after the Ethernet and IPv4 headers.
    EXPECT_EQ(udp_checksum(gateway, guest, last.data() + 34, last.size() - 34), 0);
  }
  // The member answers each peer under the address it saw, through the switch.
  for (const Peer& p : peers) {
    const std::string reply = "re-" + p.text;
    Bytes payload(reply.begin(), reply.end());
    Bytes frame = frames::ethernet({0x52, 0x55, 10, 77, 0, 2}, {2, 0, 0, 0, 0, 1}, 0x0800,
                                   frames::ipv4(guest, gateway, 17, frames::udp(guest, gateway, 6000, p.seen_port, payload)));
    // The reply passes the switch's source checks first. No member holds the gateway MAC, so the
    // frame lands in the uplink list, and deliver() gives it to the NAT.
    g.deliver(g.switch_->receive("vm/nic", frame));
    pollfd wait{p.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    char buf[16];
    ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), reply);
  }
  // Cable out: the forward is released, its port free again.
  g.link("vm/nic", false);
  // Binding the same port again works only if the NAT has closed its socket.
  int again = udp_bound("127.0.0.1", port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  ::close(a);
  ::close(b);
}

}  // namespace orvik::network
