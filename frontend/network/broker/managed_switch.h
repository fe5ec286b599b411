// The software switch of a shared-NAT or internal network: members are known
// by their reservations (MAC, IPv4 address, DNS name), spoofed frames are
// dropped, ARP, DHCP and DNS for the network's zone are answered by the
// switch itself, and everything else goes to members or to the uplink.
//
// Frame processing is a pure function of the configuration and the member
// table: it returns a FrameBatch and never changes the switch. There is no
// lock inside; the owner serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik::network {

using Mac = std::array<std::uint8_t, 6>;
using Bytes = std::vector<std::uint8_t>;

struct SwitchConfig {
    std::uint32_t kind = 0;  // 0 shared NAT (gateway and uplink), 1 internal
    std::uint32_t network = 0;
    std::uint32_t prefix = 24;
    std::uint32_t gateway = 0;
    std::uint32_t service_address = 0;
    Mac service_mac{};  // all zero: 52:55 and the service address
    std::string zone;
    std::uint32_t lease_seconds = 86400;
    std::uint64_t mtu = 1500;
    std::uint64_t output_bytes = 1048576;
    std::uint64_t output_frames = 1024;
};

struct Member {
    std::string id;
    Mac mac{};
    std::uint32_t ipv4 = 0;
    std::string dns_name;
    bool connected = false;
};

struct Delivery {
    std::string member;
    Bytes frame;
};

struct FrameBatch {
    bool accepted = true;
    std::string reason;
    std::vector<Delivery> deliveries;
    std::vector<Bytes> uplink;
    std::uint64_t bytes = 0;
};

class ManagedSwitch {
public:
    explicit ManagedSwitch(SwitchConfig config);

    void add_member(Member member);
    void remove_member(const std::string& id);
    void set_connected(const std::string& id, bool connected);

    FrameBatch receive(const std::string& sender, const Bytes& frame) const;
    FrameBatch receive_uplink(const Bytes& frame) const;
    FrameBatch forward(const Bytes& frame, const std::string& sender, bool from_uplink) const;
    bool append(FrameBatch& batch, const std::string& member, const Bytes& frame) const;
    bool append_uplink(FrameBatch& batch, const Bytes& frame) const;

    FrameBatch handle_arp(const Member& member, const Bytes& frame) const;
    FrameBatch handle_dhcp(const Member& member, const Bytes& frame, std::size_t ip, std::size_t udp,
                           std::size_t payload, std::size_t length) const;
    FrameBatch handle_dns(const Member& member, const Bytes& frame, std::size_t ip, std::size_t udp,
                          std::size_t payload, std::size_t length) const;

    const SwitchConfig& config() const { return config_; }
    std::uint32_t mask() const { return mask_; }
    const std::map<std::string, Member>& members() const { return members_; }
    const Member* find(const std::string& id) const;

private:
    SwitchConfig config_;
    std::uint32_t mask_ = 0;
    std::uint32_t broadcast_ = 0;
    std::map<std::string, Member> members_;
    std::map<Mac, std::string> by_mac_;
    std::map<std::uint32_t, std::string> by_address_;
    std::map<std::string, std::string> by_name_;
};

// Lower-case name without a trailing dot; throws std::invalid_argument.
std::string dns_normalize(std::string name);
// True when `name` is `zone` or lies below it (both normalised).
bool in_zone(const std::string& name, const std::string& zone);
// RFC 768 checksum of a UDP datagram over the IPv4 pseudo header: 0 over a
// received datagram whose checksum holds; the value to store (0 meaning
// 0xFFFF on the wire) over one being built with a zero checksum field.
std::uint16_t udp_checksum(std::uint32_t source, std::uint32_t destination, const std::uint8_t* data,
                           std::size_t length);

}  // namespace orvik::network
