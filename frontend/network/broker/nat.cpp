/*
 * Carries Ethernet frames between a virtual switch and the host's sockets: libslirp does the NAT,
 * and a separate table handles UDP host forwards and sees each guest frame first. Sockets and
 * timers advance when `service` is called, which lets libslirp list its sockets in `pollfds`,
 * polls them, hands the results back and then runs the forwards and due timers. Frames for the
 * guest leave through `send`, whichever side made them. An error there cannot be thrown through
 * the libraries, so it is kept in `failed_` and raised at the end of `service`.
 */
#include "frontend/network/broker/nat.h"

#include <arpa/inet.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <time.h>

#include <climits>
#include <cstring>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "net/udp_forward/udp_forward.h"

namespace orvik::network {
namespace {

// Poll-record bits of the NAT's entries.
constexpr std::uint16_t kIn = 1, kPri = 2, kOut = 4, kErr = 8, kHup = 16;

// The monotonic clock keeps timers unaffected by changes of the wall clock. The cast comes before
// the multiplication, so that the product is computed in 64 bits.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void ignore_error(const char*, void*) {}
std::int64_t clock_ns(void*) { return now_ns(); }

// A new timer is disarmed until `timer_mod` gives it an expiry. The set lets `service` find it and
// the destructor free it if libslirp does not.
void* timer_new(SlirpTimerCb callback, void* argument, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  auto* timer = new Nat::Timer{callback, argument, INT64_MAX};
  nat->timers.insert(timer);
  return timer;
}

// The timer leaves the set before it is deleted: `service` walks a snapshot and uses the set to
// tell which of its pointers are still alive.
void timer_free(void* timer, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  auto* t = static_cast<Nat::Timer*>(timer);
  nat->timers.erase(t);
  delete t;
}

// The expiry is absolute and in milliseconds, although `clock_ns` reports nanoseconds; `service`
// divides the clock by 1000000 before it compares.
void timer_mod(void* timer, std::int64_t expiry, void*) { static_cast<Nat::Timer*>(timer)->expiry = expiry; }
// Nothing to register: `service` asks libslirp for its whole socket list again on each call.
void no_fd(int, void*) {}
void no_notify(void*) {}

std::int64_t udp_clock_ms(void*) { return now_ns() / 1000000; }

void udp_to_guest(const std::uint8_t* frame, std::size_t length, void* opaque) {
  Nat::send(frame, length, opaque);
}

bool udp_guest_mac(in_addr guest, std::uint8_t mac[6], void* opaque) { return Nat::udp_guest_mac(guest, mac, opaque); }

const UdpFwdOps kUdpOps = {udp_clock_ms, udp_to_guest, udp_guest_mac, nullptr};

in_addr network_order(std::uint32_t host) {
  in_addr a;
  a.s_addr = htonl(host);
  return a;
}

// The initialisers are positional, so their order must follow the fields of SlirpCb. libslirp
// treats the two null entries at the end as optional and falls back to `timer_new` for its timers.
const SlirpCb kCallbacks = {
    [](const void* buf, size_t len, void* opaque) -> ssize_t { return Nat::send(buf, len, opaque); },
    ignore_error,
    clock_ns,
    timer_new,
    timer_free,
    timer_mod,
    no_fd,
    no_fd,
    no_notify,
    nullptr,
    nullptr,
};

}  // namespace

std::uint32_t parse_ipv4(const Json::Value& text) {
  in_addr a;
  if (!text.isString() || inet_pton(AF_INET, text.asCString(), &a) != 1)
    throw Error("INVALID_ARGUMENT", "Invalid managed network IPv4 address");
  return ntohl(a.s_addr);
}

Nat::Nat(const Json::Value& ipv4, Output output, GuestMac guest_mac)
    : output_(std::move(output)), guest_mac_(std::move(guest_mac)) {
  std::string cidr = member(ipv4, "cidr").isString() ? member(ipv4, "cidr").asString() : "";
  std::size_t slash = cidr.find('/');
  std::uint32_t network = parse_ipv4(Json::Value(cidr.substr(0, slash)));
  unsigned long prefix = slash == std::string::npos ? 0 : std::stoul(cidr.substr(slash + 1));
  if (prefix > 32) throw Error("INVALID_ARGUMENT", "Invalid managed network IPv4 address");
  SlirpConfig config;
  // Fields not set below stay zero or null, which libslirp reads as not configured.
  std::memset(&config, 0, sizeof config);
  config.version = 4;
  config.restricted = 0;
  config.in_enabled = true;
  config.vnetwork = network_order(network);
  // Prefix 0 is a separate case because shifting a 32-bit value by 32 is undefined. For /24 the
  // shift is 8, giving 0xFFFFFF00, or 255.255.255.0.
  config.vnetmask = network_order(prefix == 0 ? 0 : ~0u << (32 - prefix));
  config.vhost = network_order(parse_ipv4(member(ipv4, "gateway")));
  config.vdhcp_start = network_order(parse_ipv4(member(ipv4, "dhcp_start")));
  config.vnameserver = network_order(parse_ipv4(member(ipv4, "dns")));
  config.in6_enabled = false;
  config.if_mtu = 1500;
  config.if_mru = 1500;
  config.disable_host_loopback = false;
  config.enable_emu = false;
  config.disable_dns = false;
  // libslirp answers no DHCP requests here. `dhcp_start` must still be a valid address, and the
  // UDP table receives it too.
  config.disable_dhcp = true;
  // `this` becomes the opaque pointer of the callbacks, so the object must stay at its address
  // while the instance lives.
  slirp_ = slirp_new(&config, &kCallbacks, this);
  if (!slirp_) throw Error("NETWORK_BACKEND_UNAVAILABLE", "Cannot create managed NAT instance");
  udp_ = udp_fwd_table_new(&kUdpOps, this, config.vhost, config.vdhcp_start);
  // The NAT's frames come from 52:55 and its address, as the library's do;
  // known before the library has sent anything.
  std::uint32_t gateway = ntohl(config.vhost.s_addr);
  const std::uint8_t mac[6] = {0x52, 0x55, std::uint8_t(gateway >> 24), std::uint8_t(gateway >> 16),
                               std::uint8_t(gateway >> 8), std::uint8_t(gateway)};
  std::memcpy(udp_->nat_mac, mac, 6);
  udp_->nat_mac_known = true;
}

// The order matters: slirp_cleanup may call `timer_free`, which needs `timers` intact, and the
// loop then deletes just what is left. Deleting the timers first would free them twice.
Nat::~Nat() {
  udp_fwd_table_free(udp_);
  if (slirp_) slirp_cleanup(slirp_);
  for (Timer* t : timers) delete t;
}

long Nat::send(const void* frame, std::size_t length, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  // An oversized frame is dropped but reported as sent, so it does not count as a delivery
  // failure. With an MTU of 1500, ordinary frames stay well below this bound.
  if (length > 2048) return static_cast<long>(length);
  try {
    if (!nat->output_) throw std::bad_function_call();
    const auto* bytes = static_cast<const std::uint8_t*>(frame);
    nat->output_(std::vector<std::uint8_t>(bytes, bytes + length));
  } catch (...) {
    // No exception may unwind through the C library that called this. The flag is never cleared,
    // so one failed delivery makes every later `service` call throw.
    nat->failed_ = true;
    return -1;
  }
  return static_cast<long>(length);
}

// A missing lookup function or one that throws counts as no member at that address.
bool Nat::udp_guest_mac(in_addr guest, std::uint8_t* mac, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  try {
    return nat->guest_mac_ && nat->guest_mac_(ntohl(guest.s_addr), mac);
  } catch (...) {
    return false;
  }
}

void Nat::input(const std::vector<std::uint8_t>& frame) {
  // True means the table has taken the frame, so libslirp must not process it a second time.
  if (udp_fwd_from_guest(udp_, frame.data(), frame.size())) return;
  slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
}

int Nat::poll_add(int socket, int events, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  std::uint16_t bits = kErr | kHup;
  if (events & SLIRP_POLL_IN) bits |= kIn;
  if (events & SLIRP_POLL_OUT) bits |= kOut;
  if (events & SLIRP_POLL_PRI) bits |= kPri;
  nat->pollfds.push_back({socket, bits, 0});
  // The index is libslirp's handle for this socket until `poll_result`, so entries must not move
  // or be removed in between.
  return static_cast<int>(nat->pollfds.size() - 1);
}

int Nat::poll_result(int index, void* opaque) {
  auto* nat = static_cast<Nat*>(opaque);
  // An index outside the current list reads as a socket error instead of touching memory beyond
  // the vector.
  if (index < 0 || static_cast<std::size_t>(index) >= nat->pollfds.size()) return SLIRP_POLL_ERR;
  std::uint16_t r = nat->pollfds[index].revents;
  int out = 0;
  if (r & kIn) out |= SLIRP_POLL_IN;
  if (r & kOut) out |= SLIRP_POLL_OUT;
  if (r & kPri) out |= SLIRP_POLL_PRI;
  if (r & kErr) out |= SLIRP_POLL_ERR;
  if (r & kHup) out |= SLIRP_POLL_HUP;
  return out;
}

void Nat::service() {
  pollfds.clear();
  // libslirp wants to propose a wait here, but the value is not used: the polls below return at
  // once.
  std::uint32_t timeout = 0;
  slirp_pollfds_fill(slirp_, &timeout, poll_add, this);
  if (!pollfds.empty()) {
    std::vector<pollfd> list(pollfds.size());
    for (std::size_t i = 0; i < pollfds.size(); ++i) {
      list[i].fd = static_cast<int>(pollfds[i].socket);
      // kErr and kHup are not translated, since poll reports errors and hangups without being
      // asked.
      list[i].events = static_cast<short>(((pollfds[i].events & kIn) ? POLLIN : 0) |
                                          ((pollfds[i].events & kOut) ? POLLOUT : 0) |
                                          ((pollfds[i].events & kPri) ? POLLPRI : 0));
    }
    if (::poll(list.data(), list.size(), 0) < 0) throw Error("STATE_UNKNOWN", "Managed NAT socket polling failed");
    for (std::size_t i = 0; i < pollfds.size(); ++i) {
      short r = list[i].revents;
      pollfds[i].revents = static_cast<std::uint16_t>(((r & POLLIN) ? kIn : 0) | ((r & POLLOUT) ? kOut : 0) |
                                                      ((r & POLLPRI) ? kPri : 0) |
                                                      ((r & (POLLERR | POLLNVAL)) ? kErr : 0) |
                                                      ((r & POLLHUP) ? kHup : 0));
    }
  }
  // Called even without sockets, because libslirp also runs its TCP timers and sends queued
  // packets here.
  slirp_pollfds_poll(slirp_, 0, poll_result, this);
  // The UDP forwards' sockets: at most a pass's worth of datagrams each.
  if (!udp_->fwds.empty()) {
    // A copy, so that `forwards[i]` and `list[i]` keep naming the same forward while the handlers
    // run.
    std::vector<UdpForward*> forwards = udp_->fwds;
    std::vector<pollfd> list(forwards.size());
    for (std::size_t i = 0; i < forwards.size(); ++i) list[i] = {forwards[i]->fd, POLLIN, 0};
    if (::poll(list.data(), list.size(), 0) < 0) throw Error("STATE_UNKNOWN", "Managed NAT socket polling failed");
    for (std::size_t i = 0; i < forwards.size(); ++i)
      for (int n = 0; n < 64 && (list[i].revents & POLLIN); ++n) {
        pollfd one = {forwards[i]->fd, POLLIN, 0};
        // The first round relies on the shared poll above; later ones ask again, so the handler
        // runs only when data is waiting. The limit of 64 keeps one busy forward from holding up
        // the others.
        if (n > 0 && (::poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN))) break;
        udp_fwd_readable(forwards[i]);
      }
  }
  // Callbacks may create or free timers, which would disturb iteration over the live set. Freed
  // ones are skipped by the lookup below, and new ones wait for the next call.
  std::set<Timer*> due = timers;
  std::int64_t now_ms = now_ns() / 1000000;
  for (Timer* t : due) {
    if (!timers.count(t) || t->expiry > now_ms) continue;
    // Disarmed before the callback, which may arm the timer again; doing it afterwards would erase
    // the new expiry.
    t->expiry = INT64_MAX;
    t->callback(t->argument);
  }
  if (failed_) throw Error("STATE_UNKNOWN", "Managed NAT delivery failed");
}

// Any protocol other than "udp" is handled as TCP. Removal identifies the forward by protocol,
// host address and host port, and ignores `guest`.
void Nat::forward(const Json::Value& rule, std::uint32_t guest, bool add) {
  in_addr host = network_order(parse_ipv4(member(rule, "host_address")));
  int udp = member(rule, "protocol") == Json::Value("udp") ? 1 : 0;
  int host_port = member(rule, "host_port").isInt() ? member(rule, "host_port").asInt() : -1;
  int guest_port = member(rule, "guest_port").isInt() ? member(rule, "guest_port").asInt() : -1;
  Json::Value details = object({{"rule_id", member(rule, "rule_id")}});
  if (add) {
    // Checked before either backend sees the ports: 70000 would wrap to 4464 in a 16-bit port
    // field. A missing or non-integer port is -1 and fails here as well.
    bool bad = host_port < 1 || host_port > 65535 || guest_port < 1 || guest_port > 65535;
    if (bad || (udp ? !udp_fwd_add(udp_, host, host_port, network_order(guest), guest_port)
                    : slirp_add_hostfwd(slirp_, udp, host, host_port, network_order(guest), guest_port) < 0))
      throw Error("NETWORK_PORT_CONFLICT", "Cannot bind managed NAT forwarding endpoint", details);
  } else if (udp ? !udp_fwd_remove(udp_, host, host_port) : slirp_remove_hostfwd(slirp_, udp, host, host_port) < 0) {
    throw Error("STATE_UNKNOWN", "Cannot confirm managed NAT forwarding release", details);
  }
}

}  // namespace orvik::network
