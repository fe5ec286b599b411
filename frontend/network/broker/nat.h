// The user-mode NAT behind a shared-NAT network's switch (libslirp): frames
// the switch sends towards the gateway go in with `input`, every frame the
// NAT produces goes to `output`. It has no thread of its own: the owner
// calls `service` once per data-plane pass, under the broker's lock.
#pragma once

#include <json/value.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

struct Slirp;
struct UdpFwdTable;

namespace orvik::network {

class Nat {
 public:
  using Output = std::function<void(const std::vector<std::uint8_t>&)>;
  // The MAC of the member at an IPv4 address (host order); false when none.
  using GuestMac = std::function<bool(std::uint32_t, std::uint8_t*)>;
  struct Timer {
    void (*callback)(void*);
    void* argument;
    std::int64_t expiry;  // ms of the monotonic clock; INT64_MAX: disarmed
  };
  struct PollEntry {
    std::int64_t socket;
    std::uint16_t events;
    std::uint16_t revents;
  };

  // From a definition's ipv4 object (cidr, gateway, dns, dhcp_start).
  // Throws INVALID_ARGUMENT "Invalid managed network IPv4 address" or
  // NETWORK_BACKEND_UNAVAILABLE "Cannot create managed NAT instance".
  // UDP host forwards are the engine's own code (net/udp_forward): they
  // reach the member that `guest_mac` names for the rule's guest address.
  Nat(const Json::Value& ipv4, Output output, GuestMac guest_mac = {});
  ~Nat();
  Nat(const Nat&) = delete;
  Nat& operator=(const Nat&) = delete;

  void input(const std::vector<std::uint8_t>& frame);
  bool failed() const { return failed_; }
  // Polls the NAT's sockets without blocking, fires due timers; throws
  // STATE_UNKNOWN when polling or the output failed.
  void service();
  // Adds or removes the host forward of one rule to `guest` (host order).
  void forward(const Json::Value& rule, std::uint32_t guest, bool add);

  // The libslirp callbacks (public for the C callback table).
  static long send(const void* frame, std::size_t length, void* opaque);
  static int poll_add(int socket, int events, void* opaque);
  static int poll_result(int index, void* opaque);
  static bool udp_guest_mac(in_addr guest, std::uint8_t* mac, void* opaque);
  std::set<Timer*> timers;
  std::vector<PollEntry> pollfds;

 private:
  Output output_;
  GuestMac guest_mac_;
  bool failed_ = false;
  Slirp* slirp_ = nullptr;
  UdpFwdTable* udp_ = nullptr;
};

// Dotted IPv4 text in host order; INVALID_ARGUMENT "Invalid managed network
// IPv4 address" otherwise.
std::uint32_t parse_ipv4(const Json::Value& text);

}  // namespace orvik::network
