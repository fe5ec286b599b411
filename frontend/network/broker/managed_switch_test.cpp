/*
 * Drives the managed switch through its public calls: frames made with the frames helpers go into
 * receive or receive_uplink, and the returned FrameBatch is compared with the expected reason,
 * targets, uplink copies and reply bytes. Tables of cases carry the larger tests, and a row's name
 * is printed when its check fails. Since frame handling never changes the switch, a test alters
 * state only through add_member, remove_member and set_connected. The later tests read replies at
 * fixed byte offsets from the start of the Ethernet header, and the last one has tshark parse them
 * as a second opinion.
 */
#include "frontend/network/broker/managed_switch.h"
#include "frontend/network/broker/switch_frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

using namespace orvik::network;
using namespace orvik::network::frames;

namespace {

// The first byte 0x02 has the group bit (the lowest bit) clear, so the address can belong to a
// single member. The reservation test uses 0x03, where that bit is set, to get a refusal.
const Mac mac_a{0x02, 0, 0, 0, 0, 0x0A};
const Mac mac_b{0x02, 0, 0, 0, 0, 0x0B};
const Mac mac_c{0x02, 0, 0, 0, 0, 0x0C};
// Spelled out as 52:55 followed by the bytes of 10.20.30.2. The test configuration leaves its
// service_mac at zero, so these tests also hold the switch to deriving exactly this value.
const Mac service_mac{0x52, 0x55, 10, 20, 30, 2};
// Same pattern with the gateway address 10.20.30.1. No member may reserve it, and a unicast frame
// to it leaves through the uplink.
const Mac gateway_mac{0x52, 0x55, 10, 20, 30, 1};
const Mac everyone{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Held by no member and by neither service nor gateway, so it stands for an unknown unicast
// destination.
const Mac stranger{0x02, 0, 0, 0, 0, 0x77};
const std::uint32_t gateway = ip(10, 20, 30, 1);
const std::uint32_t service = ip(10, 20, 30, 2);
const std::uint32_t addr_a = ip(10, 20, 30, 10);
const std::uint32_t addr_b = ip(10, 20, 30, 11);
const std::uint32_t addr_c = ip(10, 20, 30, 12);
// 20 characters: an offer's options end at 296 bytes, so it is filled to 300.
const std::string zone = "net-0123.vm.internal";

// A valid baseline that the tests then change in one or two places. An internal network gets
// gateway 0 because the constructor refuses kind 1 with a gateway set.
SwitchConfig config(std::uint32_t kind = 0) {
    SwitchConfig c;
    c.kind = kind;
    c.network = ip(10, 20, 30, 0);
    c.prefix = 24;
    c.gateway = kind == 0 ? gateway : 0;
    c.service_address = service;
    c.zone = zone;
    return c;
}

// Overwrites kind and gateway in the configuration passed in, so a caller can adjust a budget in
// config() and still get a valid switch of either kind. The ids sort as a, b, c, which is also the
// key order of the member map; the expected broadcast lists are written in that order and compared
// as ordered vectors.
ManagedSwitch make(std::uint32_t kind = 0, SwitchConfig c = config()) {
    c.kind = kind;
    c.gateway = kind == 0 ? gateway : 0;
    ManagedSwitch s(c);
    s.add_member({"vm-a/nic-1", mac_a, addr_a, "alpha." + zone, true});
    s.add_member({"vm-b/nic-1", mac_b, addr_b, "beta." + zone, true});
    s.add_member({"vm-c/nic-1", mac_c, addr_c, "gamma." + zone, true});
    return s;
}

// Returns the message of a std::invalid_argument, or an empty string when nothing was thrown, so
// an empty expected error in the tables means the call must succeed. An exception of another type
// is not caught here and fails the test.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> targets(const FrameBatch& b) {
    std::vector<std::string> out;
    for (const auto& d : b.deliveries)
        out.push_back(d.member);
    return out;
}

Bytes dhcp_from_a(const Bytes& options, std::uint32_t ciaddr = 0) {
    return udp_frame(everyone, mac_a, 0, 0xFFFFFFFF, 68, 67, dhcp_payload(mac_a, options, ciaddr));
}

// Source port 40000 is arbitrary but fixed, because the DNS test expects the reply to come back to
// it.
Bytes dns_from_a(const Bytes& query) {
    return udp_frame(service_mac, mac_a, addr_a, service, 40000, 53, query);
}

// The options of a DHCP reply frame in order, the end included.
std::vector<int> option_codes(const Bytes& reply) {
    std::vector<int> codes;
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP; 240 is the 236-byte fixed DHCP part and
    // the 4-byte magic cookie. The first option code is therefore at 282.
    for (std::size_t at = 42 + 240; at < reply.size();) {
        int code = reply[at];
        codes.push_back(code);
        if (code == 255)
            break;
        // Steps over code, length byte and value, so 53,1,2 advances by 3. The filler of a short
        // reply lies after code 255, where the walk has already stopped; a pad byte before it
        // would be misread as an option with a length.
        at += 2 + reply[at + 1];
    }
    return codes;
}

}  // namespace

TEST(ManagedSwitchConfig, ChecksSubnetAddressesAndBounds) {
    struct Case {
        const char* name;
        std::function<void(SwitchConfig&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"default", [](SwitchConfig&) {}, ""},
        {"prefix 23", [](SwitchConfig& c) { c.prefix = 23; }, "Managed network prefix must be /24 through /28"},
        {"prefix 29", [](SwitchConfig& c) { c.prefix = 29; }, "Managed network prefix must be /24 through /28"},
        {"host bits", [](SwitchConfig& c) { c.network = ip(192, 168, 10, 1); }, "Managed network must use its network address"},
        {"not private", [](SwitchConfig& c) { c.network = ip(100, 64, 0, 0); }, "Managed network must use an RFC1918 subnet"},
        {"172.32", [](SwitchConfig& c) { c.network = ip(172, 32, 0, 0); }, "Managed network must use an RFC1918 subnet"},
        {"172.31.255", [](SwitchConfig& c) {
             c.network = ip(172, 31, 255, 0);
             c.gateway = ip(172, 31, 255, 1);
             c.service_address = ip(172, 31, 255, 2);
         }, ""},
        {"192.168.10", [](SwitchConfig& c) {
             c.network = ip(192, 168, 10, 0);
             c.gateway = ip(192, 168, 10, 1);
             c.service_address = ip(192, 168, 10, 2);
         }, ""},
        {"service is network", [](SwitchConfig& c) { c.service_address = ip(10, 20, 30, 0); }, "Invalid network service addresses"},
        {"service is broadcast", [](SwitchConfig& c) { c.service_address = ip(10, 20, 30, 255); }, "Invalid network service addresses"},
        {"gateway is service", [](SwitchConfig& c) { c.gateway = service; }, "Invalid network service addresses"},
        {"internal with gateway", [](SwitchConfig& c) { c.kind = 1; }, "Invalid network service addresses"},
        {"internal", [](SwitchConfig& c) { c.kind = 1; c.gateway = 0; }, ""},
        {"group service mac", [](SwitchConfig& c) { c.service_mac = {0x01, 0, 0x5e, 0, 0, 1}; }, "Invalid switch resource bounds"},
        {"mtu 575", [](SwitchConfig& c) { c.mtu = 575; }, "Invalid switch resource bounds"},
        {"mtu 9001", [](SwitchConfig& c) { c.mtu = 9001; }, "Invalid switch resource bounds"},
        {"mtu 576", [](SwitchConfig& c) { c.mtu = 576; }, ""},
        {"mtu 9000", [](SwitchConfig& c) { c.mtu = 9000; }, ""},
        {"frames 0", [](SwitchConfig& c) { c.output_frames = 0; }, "Invalid switch resource bounds"},
        {"frames 65537", [](SwitchConfig& c) { c.output_frames = 65537; }, "Invalid switch resource bounds"},
        {"frames 65536", [](SwitchConfig& c) { c.output_frames = 65536; }, ""},
        {"bytes 0", [](SwitchConfig& c) { c.output_bytes = 0; }, "Invalid switch resource bounds"},
        {"bytes 16777217", [](SwitchConfig& c) { c.output_bytes = 16777217; }, "Invalid switch resource bounds"},
        {"bytes 16777216", [](SwitchConfig& c) { c.output_bytes = 16777216; }, ""},
        {"lease 0", [](SwitchConfig& c) { c.lease_seconds = 0; }, "Invalid switch resource bounds"},
        {"bad zone", [](SwitchConfig& c) { c.zone = "a..b"; }, "Invalid DNS label"},
    };
    for (const auto& k : cases) {
        SwitchConfig c = config();
        k.change(c);
        // thrown returns a std::string, so the comparison with the const char* in the row is by
        // text and not by pointer.
        EXPECT_EQ(thrown([&] { ManagedSwitch s(c); }), k.error) << k.name;
    }
    // The constructor rewrites what it was given: the zone is stored in lower case without its
    // trailing dot, and the zero service_mac is replaced by the derived one. Code that needs
    // either must read it from config() of the switch, not from the struct it passed in.
    SwitchConfig c = config();
    c.service_address = ip(10, 20, 30, 2);
    c.zone = "Web.Example.";
    ManagedSwitch s(c);
    EXPECT_EQ(s.config().zone, "web.example");
    EXPECT_EQ(s.config().service_mac, service_mac);
}

TEST(ManagedSwitchConfig, NormalisesNamesAndTestsZones) {
    // The second string is either the normalised name or the message of the exception. Lengths are
    // probed at the edges: a label of 63 characters passes and one of 64 fails, and 254 characters
    // are too long for a whole name. A lone dot is empty once the trailing dot is gone, so it
    // gives the length error and not a label error.
    const std::pair<std::string, std::string> cases[] = {
        {"Web-1.Example.", "web-1.example"},
        {"", "Invalid DNS name length"},
        {".", "Invalid DNS name length"},
        {std::string(254, 'a'), "Invalid DNS name length"},
        {std::string(64, 'a') + ".x", "Invalid DNS label"},
        {"a-.x", "Invalid DNS label"},
        {"x.a-", "Invalid DNS label"},
        {"-a.x", "Invalid DNS label start"},
        {"a..b", "Invalid DNS label"},
        {"a_b.x", "Invalid DNS label character"},
        {std::string(63, 'a') + ".x", std::string(63, 'a') + ".x"},
    };
    for (const auto& [in, out] : cases) {
        std::string got;
        try {
            got = dns_normalize(in);
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, out) << in;
    }
    EXPECT_TRUE(in_zone("web.example", "web.example"));
    EXPECT_TRUE(in_zone("a.b.web.example", "web.example"));
    // The text ends in web.example, but not at a label boundary. A plain suffix comparison would
    // wrongly take it for a name in the zone.
    EXPECT_FALSE(in_zone("xweb.example", "web.example"));
    EXPECT_FALSE(in_zone("example", "web.example"));
}

TEST(ManagedSwitchMembers, AdmitsOnlyDistinctReservationsInsideTheZone) {
    ManagedSwitch s(config());
    s.add_member({"vm-a/nic-1", mac_a, addr_a, "Alpha." + zone + ".", false});
    EXPECT_EQ(s.find("vm-a/nic-1")->dns_name, "alpha." + zone);
    struct Case {
        Member member;
        const char* error;
    };
    // The rows run in order against one switch. The refused ones must leave no trace: the last row
    // takes id b, mac_b and addr_b, which earlier rows tried in vain, and it is admitted only if
    // no index kept a part of them. In the duplicate rows just one of the four keys collides with
    // vm-a, so id, MAC, address and name are proved unique separately, the name without regard to
    // case.
    const Case cases[] = {
        {{"", mac_b, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{std::string(513, 'x'), mac_b, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", {0x03, 0, 0, 0, 0, 1}, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", Mac{}, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", service_mac, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", gateway_mac, addr_b, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", mac_b, service, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", mac_b, gateway, "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", mac_b, ip(10, 20, 30, 255), "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", mac_b, ip(10, 20, 31, 5), "b." + zone}, "Invalid authenticated member reservation"},
        {{"b", mac_b, addr_b, zone}, "Member DNS name must be inside this network zone"},
        {{"b", mac_b, addr_b, "x.example"}, "Member DNS name must be inside this network zone"},
        {{"b", mac_b, addr_b, "b_c." + zone}, "Invalid DNS label character"},
        {{"vm-a/nic-1", mac_b, addr_b, "b." + zone}, "Duplicate member identity, MAC, address or DNS name"},
        {{"b", mac_a, addr_b, "b." + zone}, "Duplicate member identity, MAC, address or DNS name"},
        {{"b", mac_b, addr_a, "b." + zone}, "Duplicate member identity, MAC, address or DNS name"},
        {{"b", mac_b, addr_b, "ALPHA." + zone}, "Duplicate member identity, MAC, address or DNS name"},
        {{"b", mac_b, addr_b, "x.b." + zone}, ""},
    };
    for (const auto& k : cases)
        EXPECT_EQ(thrown([&] { s.add_member(k.member); }), k.error) << k.member.id << " " << k.member.dns_name;
    // vm-a and the single admitted row.
    EXPECT_EQ(s.members().size(), 2u);
    EXPECT_EQ(s.find("vm-a/nic-1")->ipv4, addr_a);
    EXPECT_EQ(thrown([&] { s.remove_member("nobody"); }), "Unknown member");
    EXPECT_EQ(thrown([&] { s.set_connected("nobody", true); }), "Unknown member");
    // Removal has to clear the MAC, address and name indexes as well as the member itself.
    // Otherwise the next call, with a new id but the same three values, would throw as a duplicate
    // and fail the test.
    s.remove_member("b");
    s.add_member({"c", mac_b, addr_b, "x.b." + zone});  // the freed reservation can be taken again
}

TEST(ManagedSwitchIntake, DecidesEveryFrameAsItsFirstFailingCheck) {
    // A well-formed packet of 20 header and 40 payload bytes, 74 with Ethernet. The malformed IPv4
    // rows mostly damage one byte of it, so that no other check has a reason to fire.
    Bytes ping = ethernet(mac_b, mac_a, 0x0800, ipv4(addr_a, addr_b, 1, Bytes(40, 0)));
    // Copies the frame and overwrites one byte, counted from the start of the Ethernet header.
    // Byte 14 is IPv4 version and header length, 16 the high byte of the total length, 24 the high
    // byte of the header checksum, 39 the low byte of the UDP length and 41 that of the UDP
    // checksum.
    auto with = [](Bytes f, std::size_t at, std::uint8_t v) {
        f[at] = v;
        return f;
    };
    // Builds the 40-byte fixed header with zero addresses, payload length at 4, next header at 6
    // and hop limit at 7. With next = 58 the upper bytes start with an ICMPv6 type; with 17 they
    // start with the UDP ports.
    auto ipv6 = [](const Mac& to, std::uint8_t next, const Bytes& upper) {
        Bytes p(40, 0);
        p[0] = 0x60;
        put16(p, 4, static_cast<std::uint32_t>(upper.size()));
        p[6] = next;
        p[7] = 255;
        p.insert(p.end(), upper.begin(), upper.end());
        return ethernet(to, mac_a, 0x86DD, p);
    };
    // An 8-byte hop-by-hop header (next header 58, length 0, six bytes of padding option) followed
    // by ICMPv6 type 134, a router advertisement. The fixed header says 0 and not 58, so the
    // advertisement is found only by walking the extension header.
    Bytes hop_by_hop = {58, 0, 1, 4, 0, 0, 0, 0, 134, 0, 0, 0};
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::string sender;
        Bytes frame;
        std::string reason;  // empty: accepted
        // Exact and ordered, so an extra copy, for instance one back to the sender, fails the row
        // too.
        std::vector<std::string> to;
        // Number of copies for the uplink. It stays 0 in the kind 1 rows, since an internal
        // network has none.
        std::size_t uplink;
    };
    const std::vector<std::string> others = {"vm-b/nic-1", "vm-c/nic-1"};
    // Some rows turn on arithmetic. With MTU 1500 the longest frame is 1514 bytes, header
    // included, so a payload of 1501 is refused. Header length 15 claims 60 bytes where only 40
    // follow. Setting byte 16 to 0x10 turns a total of 60 into 4156. Fragment field 0x2000 is a
    // first fragment, whose ports can be read, so the DNS query is dropped; 0x0010 is an offset of
    // 128 bytes with no UDP header to inspect, so that packet is forwarded like other traffic.
    const Case cases[] = {
        {"stranger", 0, "vm-x", ping, "unknown_authenticated_member", {}, 0},
        {"short", 0, "vm-a/nic-1", Bytes(13, 0), "invalid_frame_size", {}, 0},
        {"long", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x88B5, Bytes(1501, 0)), "invalid_frame_size", {}, 0},
        {"longest", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x88B5, Bytes(1500, 0)), "", {"vm-b/nic-1"}, 0},
        {"spoofed mac", 0, "vm-a/nic-1", ethernet(mac_b, mac_c, 0x88B5, Bytes(46, 0)), "source_mac_mismatch", {}, 0},
        {"unicast member", 0, "vm-a/nic-1", ping, "", {"vm-b/nic-1"}, 0},
        {"hairpin", 0, "vm-a/nic-1", ethernet(mac_a, mac_a, 0x88B5, Bytes(46, 0)), "", {}, 0},
        {"broadcast", 0, "vm-a/nic-1", ethernet(everyone, mac_a, 0x88B5, Bytes(46, 0)), "", others, 1},
        {"broadcast internal", 1, "vm-a/nic-1", ethernet(everyone, mac_a, 0x88B5, Bytes(46, 0)), "", others, 0},
        {"multicast", 0, "vm-a/nic-1", ethernet({0x33, 0x33, 0, 0, 0, 1}, mac_a, 0x86DD, Bytes(46, 0)), "", others, 1},
        // Unicast to an address that no member holds is the uplink's alone.
        {"to gateway", 0, "vm-a/nic-1", ethernet(gateway_mac, mac_a, 0x0800, ipv4(addr_a, ip(8, 8, 8, 8), 1, Bytes(40, 0))), "", {}, 1},
        {"to stranger", 0, "vm-a/nic-1", ethernet(stranger, mac_a, 0x88B5, Bytes(46, 0)), "", {}, 1},
        {"to stranger internal", 1, "vm-a/nic-1", ethernet(stranger, mac_a, 0x88B5, Bytes(46, 0)), "", {}, 0},
        {"icmp to service", 0, "vm-a/nic-1", ethernet(service_mac, mac_a, 0x0800, ipv4(addr_a, service, 1, Bytes(40, 0))), "", {}, 1},
        {"tcp dns", 0, "vm-a/nic-1", ethernet(service_mac, mac_a, 0x0800, ipv4(addr_a, service, 6, Bytes(40, 0))), "", {}, 1},
        {"short ipv4", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, Bytes(19, 0x45)), "invalid_ipv4_header", {}, 0},
        {"ipv6 version", 0, "vm-a/nic-1", with(ping, 14, 0x65), "invalid_ipv4_header", {}, 0},
        {"ihl 4", 0, "vm-a/nic-1", with(ping, 14, 0x44), "invalid_ipv4_header", {}, 0},
        {"ihl 15", 0, "vm-a/nic-1", with(ethernet(mac_b, mac_a, 0x0800, ipv4(addr_a, addr_b, 1, Bytes(20, 0))), 14, 0x4F), "invalid_ipv4_header", {}, 0},
        {"total too long", 0, "vm-a/nic-1", with(ping, 16, 0x10), "invalid_ipv4_length_or_checksum", {}, 0},
        {"bad checksum", 0, "vm-a/nic-1", with(ping, 24, ping[24] ^ 1), "invalid_ipv4_length_or_checksum", {}, 0},
        {"claims service", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(service, addr_b, 1, Bytes(40, 0))), "ipv4_claims_service_address", {}, 0},
        {"claims gateway", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(gateway, addr_b, 1, Bytes(40, 0))), "ipv4_claims_service_address", {}, 0},
        {"claims member", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(addr_c, addr_b, 1, Bytes(40, 0))), "ipv4_claims_another_member", {}, 0},
        {"from 0.0.0.0", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(0, addr_b, 1, Bytes(40, 0))), "", {"vm-b/nic-1"}, 0},
        {"unreserved source", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(ip(10, 20, 30, 99), addr_b, 1, Bytes(40, 0))), "", {"vm-b/nic-1"}, 0},
        {"truncated udp", 0, "vm-a/nic-1", ethernet(mac_b, mac_a, 0x0800, ipv4(addr_a, addr_b, 17, Bytes(4, 0))), "truncated_udp", {}, 0},
        {"rogue dhcp server", 0, "vm-a/nic-1", udp_frame(mac_b, mac_a, addr_a, addr_b, 67, 68, Bytes(300, 0)), "untrusted_dhcp_server", {}, 0},
        {"udp between members", 0, "vm-a/nic-1", udp_frame(mac_b, mac_a, addr_a, addr_b, 5000, 53, Bytes(30, 0)), "", {"vm-b/nic-1"}, 0},
        {"dns fragment", 0, "vm-a/nic-1", udp_frame(service_mac, mac_a, addr_a, service, 4000, 53, dns_query("x." + zone), 0x2000), "fragmented_service_packet", {}, 0},
        {"later fragment forwarded", 0, "vm-a/nic-1", udp_frame(service_mac, mac_a, addr_a, service, 4000, 53, dns_query("x." + zone), 0x0010), "", {}, 1},
        {"dns bad udp length", 0, "vm-a/nic-1", with(dns_from_a(dns_query("x." + zone)), 39, 0x07), "invalid_service_udp_length", {}, 0},
        {"dns bad udp checksum", 0, "vm-a/nic-1", with(dns_from_a(dns_query("x." + zone)), 41, 0x00), "invalid_service_udp_checksum", {}, 0},
        {"dhcp bad client port", 0, "vm-a/nic-1", udp_frame(everyone, mac_a, 0, 0xFFFFFFFF, 69, 67, dhcp_payload(mac_a, {53, 1, 1, 255})), "invalid_dhcp_client_port", {}, 0},
        {"router advertisement", 0, "vm-a/nic-1", ipv6(everyone, 58, {134, 0, 0, 0, 0, 0, 0, 0}), "untrusted_ipv6_router", {}, 0},
        {"redirect", 0, "vm-a/nic-1", ipv6(mac_b, 58, {137, 0, 0, 0, 0, 0, 0, 0}), "untrusted_ipv6_router", {}, 0},
        {"hidden advertisement", 0, "vm-a/nic-1", ipv6(everyone, 0, hop_by_hop), "untrusted_ipv6_router", {}, 0},
        {"dhcpv6 server", 1, "vm-a/nic-1", ipv6(everyone, 17, {0x02, 0x23, 0x02, 0x22, 0, 8, 0, 0}), "untrusted_dhcpv6_server", {}, 0},
        {"router solicitation", 0, "vm-a/nic-1", ipv6(everyone, 58, {133, 0, 0, 0, 0, 0, 0, 0}), "", others, 1},
        {"dhcpv6 client", 1, "vm-a/nic-1", ipv6(everyone, 17, {0x02, 0x22, 0x02, 0x23, 0, 8, 0, 0}), "", others, 0},
    };
    for (const auto& k : cases) {
        // A fresh switch for each row, because kind is fixed at construction.
        ManagedSwitch s = make(k.kind);
        FrameBatch b = s.receive(k.sender, k.frame);
        EXPECT_EQ(b.accepted, k.reason.empty()) << k.name;
        EXPECT_EQ(b.reason, k.reason) << k.name;
        EXPECT_EQ(targets(b), k.to) << k.name;
        EXPECT_EQ(b.uplink.size(), k.uplink) << k.name;
        // Recounts the batch by hand: bytes must cover member deliveries and uplink copies
        // together, and be 0 for a refused frame. The output budget is measured in the same unit.
        std::uint64_t bytes = 0;
        for (const auto& d : b.deliveries)
            bytes += d.frame.size();
        for (const auto& u : b.uplink)
            bytes += u.size();
        EXPECT_EQ(b.bytes, bytes) << k.name;
    }
}

TEST(ManagedSwitchIntake, DisconnectedMembersAndBudgets) {
    ManagedSwitch s = make();
    Bytes to_b = ethernet(mac_b, mac_a, 0x88B5, Bytes(46, 0));
    s.set_connected("vm-b/nic-1", false);
    // Sending to a disconnected member is not an error for the sender: the frame is accepted and
    // simply not delivered. Sending from one is refused with a reason, as the next check shows.
    FrameBatch b = s.receive("vm-a/nic-1", to_b);
    EXPECT_TRUE(b.accepted);
    EXPECT_TRUE(b.deliveries.empty());
    EXPECT_EQ(s.receive("vm-b/nic-1", ethernet(mac_a, mac_b, 0x88B5, Bytes(46, 0))).reason, "member_disconnected");
    b = s.receive("vm-a/nic-1", ethernet(everyone, mac_a, 0x88B5, Bytes(46, 0)));
    EXPECT_EQ(targets(b), std::vector<std::string>{"vm-c/nic-1"});

    SwitchConfig one = config();
    // The broadcast needs three outputs, two members and the uplink, so a budget of 1 runs out
    // midway. The batch must then come back empty with bytes at 0: the result is all or nothing,
    // and a caller never sees a partial broadcast.
    one.output_frames = 1;
    ManagedSwitch tight = make(0, one);
    b = tight.receive("vm-a/nic-1", ethernet(everyone, mac_a, 0x88B5, Bytes(46, 0)));
    EXPECT_FALSE(b.accepted);
    EXPECT_EQ(b.reason, "output_budget_exceeded");
    EXPECT_TRUE(b.deliveries.empty());
    EXPECT_EQ(b.bytes, 0u);

    SwitchConfig bytes = config();
    // A frame is 14 + 46 = 60 bytes, so the two deliveries use exactly 120 and the uplink copy
    // would make 180. Reaching the limit is allowed; passing it is not.
    bytes.output_bytes = 120;  // two deliveries fit, the uplink copy does not
    ManagedSwitch small = make(0, bytes);
    EXPECT_EQ(small.receive("vm-a/nic-1", ethernet(everyone, mac_a, 0x88B5, Bytes(46, 0))).reason,
              "output_budget_exceeded");
    FrameBatch reply;
    // Called directly because receive already refuses a frame of this size as invalid_frame_size.
    // One byte above 1514 is enough, and append reports the failure both by its return value and
    // in the batch.
    EXPECT_FALSE(s.append(reply, "vm-a/nic-1", Bytes(1515, 0)));
    EXPECT_EQ(reply.reason, "reply_exceeds_mtu");
}

TEST(ManagedSwitchIntake, UplinkFrames) {
    ManagedSwitch s = make();
    EXPECT_EQ(make(1).receive_uplink(ethernet(mac_a, gateway_mac, 0x0800, Bytes(46, 0))).reason,
              "internal_network_has_no_uplink");
    EXPECT_EQ(s.receive_uplink(Bytes(13, 0)).reason, "invalid_frame_size");
    // The frame carries vm-a's MAC as its source. Letting it in would allow the outside network to
    // speak as a member.
    EXPECT_EQ(s.receive_uplink(ethernet(mac_b, mac_a, 0x0800, Bytes(46, 0))).reason, "uplink_claims_member_mac");
    // The payload is 46 zero bytes, no valid IPv4 header, and is delivered all the same: the
    // header checks that receive makes on a member's packets are not applied to frames from the
    // uplink.
    FrameBatch b = s.receive_uplink(ethernet(mac_a, gateway_mac, 0x0800, Bytes(46, 0)));
    EXPECT_EQ(targets(b), std::vector<std::string>{"vm-a/nic-1"});
    EXPECT_TRUE(b.uplink.empty());
    // There is no sending member to leave out, so all three receive the broadcast, and it is not
    // echoed to the uplink it came from.
    b = s.receive_uplink(ethernet(everyone, gateway_mac, 0x0806, Bytes(46, 0)));
    EXPECT_EQ(targets(b), (std::vector<std::string>{"vm-a/nic-1", "vm-b/nic-1", "vm-c/nic-1"}));
    EXPECT_TRUE(b.uplink.empty());
    // An unknown destination is accepted and goes nowhere; it is not flooded to the members.
    b = s.receive_uplink(ethernet(stranger, gateway_mac, 0x0800, Bytes(46, 0)));
    EXPECT_TRUE(b.accepted);
    EXPECT_TRUE(b.deliveries.empty());
}

TEST(ManagedSwitchServices, Arp) {
    ManagedSwitch s = make();
    // Sender address 0 is an ARP probe, sent by a host that has no address yet. It must be
    // answered and not treated as a false claim.
    FrameBatch b = s.receive("vm-a/nic-1", arp(everyone, mac_a, 1, mac_a, 0, service));
    ASSERT_TRUE(b.accepted);
    ASSERT_EQ(b.deliveries.size(), 1u);
    const Bytes& r = b.deliveries[0].frame;
    // 14 bytes of Ethernet and 28 of ARP make 42, and 18 zero bytes fill the frame to the 60-byte
    // Ethernet minimum.
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(mac_a.begin(), mac_a.end()));
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(service_mac.begin(), service_mac.end()));
    EXPECT_EQ(get16(r, 12), 0x0806);
    // Offsets follow the ARP layout after the 14-byte header: operation at 14 + 6, sender address
    // at 14 + 14, target address at 14 + 24. The target is 0 because the probe's sender address is
    // returned there.
    EXPECT_EQ(get16(r, 20), 2);
    EXPECT_EQ(get32(r, 28), service);
    EXPECT_EQ(get32(r, 38), 0u);
    EXPECT_EQ(Bytes(r.begin() + 42, r.end()), Bytes(18, 0));

    // Only the service address is answered by the switch. A request for the gateway travels as an
    // ordinary broadcast to the other members and the uplink.
    b = s.receive("vm-a/nic-1", arp(everyone, mac_a, 1, mac_a, addr_a, gateway));
    EXPECT_EQ(targets(b), (std::vector<std::string>{"vm-b/nic-1", "vm-c/nic-1"}));
    EXPECT_EQ(b.uplink.size(), 1u);
    b = s.receive("vm-a/nic-1", arp(gateway_mac, mac_a, 2, mac_a, addr_a, gateway));
    EXPECT_TRUE(b.deliveries.empty());
    EXPECT_EQ(b.uplink.size(), 1u);

    Bytes bad_type = arp(everyone, mac_a, 1, mac_a, addr_a, service);
    // Byte 15 is the low byte of the hardware type, which must be 1 for Ethernet.
    bad_type[15] = 6;
    // The first row is one byte short of the 28-byte ARP body. In the mismatch row the Ethernet
    // source is right and only the sender MAC inside the ARP body is false, so both places have to
    // be checked. The claims are refused in requests and in replies, since hosts may learn
    // addresses from either.
    const std::pair<Bytes, const char*> drops[] = {
        {ethernet(everyone, mac_a, 0x0806, Bytes(27, 0)), "invalid_arp"},
        {bad_type, "invalid_arp"},
        {arp(everyone, mac_a, 3, mac_a, addr_a, service), "unsupported_arp_operation"},
        {arp(everyone, mac_a, 1, mac_b, addr_a, service), "arp_sender_mac_mismatch"},
        {arp(everyone, mac_a, 1, mac_a, service, addr_b), "arp_claims_service_address"},
        {arp(everyone, mac_a, 1, mac_a, gateway, addr_b), "arp_claims_service_address"},
        {arp(everyone, mac_a, 2, mac_a, addr_b, addr_b), "arp_claims_another_member"},
    };
    for (const auto& [frame, reason] : drops)
        EXPECT_EQ(s.receive("vm-a/nic-1", frame).reason, reason);
}

TEST(ManagedSwitchServices, DhcpAnswersExactlyTheReservation) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        Bytes options;
        std::uint32_t ciaddr;
        int type;  // 0: accepted and empty; -1: dropped
        // 0 in a refusal, and in the answer to INFORM, whose client already has its address and is
        // only asking for settings.
        std::uint32_t yiaddr;
        // The order is part of the expectation, and the closing 255 is included.
        std::vector<int> codes;
        const char* reason;
    };
    Bytes server_other = {53, 1, 3, 54, 4, 10, 20, 30, 99, 255};
    // Types 2, 5 and 6 are offer, acknowledgement and refusal. Only the reserved address is
    // granted, whether the client names it in option 50 or in ciaddr. An internal network leaves
    // out option 3, the router, and the INFORM answer leaves out option 51, the lease time. The
    // renew row starts with a pad byte, which has no length byte and must be skipped alone.
    const Case cases[] = {
        {"discover", 0, {53, 1, 1, 255}, 0, 2, addr_a, {53, 54, 1, 3, 6, 51, 15, 255}, ""},
        {"discover internal", 1, {53, 1, 1, 255}, 0, 2, addr_a, {53, 54, 1, 6, 51, 15, 255}, ""},
        {"request", 0, {53, 1, 3, 50, 4, 10, 20, 30, 10, 54, 4, 10, 20, 30, 2, 255}, 0, 5, addr_a, {53, 54, 1, 3, 6, 51, 15, 255}, ""},
        {"renew", 0, {0, 53, 1, 3, 255}, addr_a, 5, addr_a, {53, 54, 1, 3, 6, 51, 15, 255}, ""},
        {"request other", 0, {53, 1, 3, 50, 4, 10, 20, 30, 77, 255}, 0, 6, 0, {53, 54, 255}, ""},
        {"ciaddr other", 0, {53, 1, 3, 255}, ip(10, 20, 30, 77), 6, 0, {53, 54, 255}, ""},
        {"inform", 0, {53, 1, 8, 255}, addr_a, 5, 0, {53, 54, 1, 3, 6, 15, 255}, ""},
        {"other server", 0, server_other, 0, 0, 0, {}, ""},
        {"decline", 0, {53, 1, 4, 255}, 0, 0, 0, {}, ""},
        {"release", 0, {53, 1, 7, 255}, addr_a, 0, 0, {}, ""},
        {"no options", 0, {}, 0, -1, 0, {}, "invalid_dhcp_options"},
        {"no type", 0, {12, 1, 'a', 255}, 0, -1, 0, {}, "invalid_dhcp_options"},
        {"no end", 0, {53, 1, 1}, 0, -1, 0, {}, "invalid_dhcp_options"},
        {"two types", 0, {53, 1, 1, 53, 1, 1, 255}, 0, -1, 0, {}, "invalid_dhcp_type"},
        {"long type", 0, {53, 2, 1, 1, 255}, 0, -1, 0, {}, "invalid_dhcp_type"},
        {"short address", 0, {53, 1, 3, 50, 3, 1, 2, 3, 255}, 0, -1, 0, {}, "invalid_dhcp_address"},
        {"two servers", 0, {53, 1, 3, 54, 4, 1, 2, 3, 4, 54, 4, 1, 2, 3, 4, 255}, 0, -1, 0, {}, "invalid_dhcp_server"},
        {"overload", 0, {53, 1, 1, 52, 1, 3, 255}, 0, -1, 0, {}, "dhcp_option_overload_not_supported"},
        {"truncated option", 0, {53, 1, 1, 12, 9, 'a'}, 0, -1, 0, {}, "truncated_dhcp_option"},
        {"length byte outside", 0, {53, 1, 1, 12}, 0, -1, 0, {}, "truncated_dhcp_option"},
        {"offer type", 0, {53, 1, 2, 255}, 0, -1, 0, {}, "unsupported_dhcp_type"},
    };
    for (const auto& k : cases) {
        ManagedSwitch s = make(k.kind);
        FrameBatch b = s.receive("vm-a/nic-1", dhcp_from_a(k.options, k.ciaddr));
        if (k.type < 0) {
            EXPECT_EQ(b.reason, k.reason) << k.name;
            continue;
        }
        ASSERT_TRUE(b.accepted) << k.name << " " << b.reason;
        if (k.type == 0) {
            EXPECT_TRUE(b.deliveries.empty() && b.uplink.empty()) << k.name;
            continue;
        }
        ASSERT_EQ(b.deliveries.size(), 1u) << k.name;
        const Bytes& r = b.deliveries[0].frame;
        // Replies are broadcast at both the Ethernet and the IPv4 level, since a client that is
        // still asking cannot be relied on to accept its future address.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(6, 0xFF)) << k.name;
        EXPECT_EQ(get32(r, 30), 0xFFFFFFFFu) << k.name;
        EXPECT_EQ(get16(r, 34), 67) << k.name;
        EXPECT_EQ(get16(r, 36), 68) << k.name;
        // The offer's options take 3 for the type, 5 times 6 for the addresses and lease, 2 + 20
        // for the zone and 1 for the end, 56 in all. With the 240 bytes before them that is 296,
        // filled to 300. A refusal ends at 250 and is filled to the same size.
        EXPECT_EQ(r.size(), 42u + 300u) << k.name;
        // Skips code and length of the first option to reach its value, so the message type has to
        // stay the first option of a reply.
        EXPECT_EQ(r[42 + 240 + 2], k.type) << k.name;
        EXPECT_EQ(get32(r, 42 + 16), k.yiaddr) << k.name;
        EXPECT_EQ(get32(r, 42 + 20), service) << k.name;
        // Offset 4 is the transaction id. A client matches answers to its request by it, so it
        // must come back unchanged.
        EXPECT_EQ(get32(r, 42 + 4), 0x12345678u) << k.name;
        EXPECT_EQ(option_codes(r), k.codes) << k.name;
    }
    // Without filling: a long zone pushes the options past 300 bytes.
    SwitchConfig big = config();
    // 48 characters, so the payload is 240 + 3 + 30 + 2 + 48 + 1 = 324 bytes and the frame 366.
    // This shows that 300 is a minimum and not a fixed size.
    big.zone = std::string(40, 'z') + ".example";
    ManagedSwitch s(big);
    s.add_member({"vm-a/nic-1", mac_a, addr_a, "a." + big.zone, true});
    FrameBatch b = s.receive("vm-a/nic-1", dhcp_from_a({53, 1, 1, 255}));
    ASSERT_EQ(b.deliveries.size(), 1u);
    EXPECT_EQ(b.deliveries[0].frame.size(), 42u + 240 + 3 + 6 * 5 + 2 + big.zone.size() + 1);

    Bytes relayed = dhcp_payload(mac_a, {53, 1, 1, 255});
    // Byte 24 begins the relay address. Members sit directly on the switch, so a relayed request
    // is refused, as is one whose hardware address field differs from the sender's MAC.
    relayed[24] = 10;
    Bytes other_hw = dhcp_payload(mac_b, {53, 1, 1, 255});
    EXPECT_EQ(make().receive("vm-a/nic-1", udp_frame(everyone, mac_a, 0, 0xFFFFFFFF, 68, 67, relayed)).reason,
              "invalid_dhcp_identity");
    EXPECT_EQ(make().receive("vm-a/nic-1", udp_frame(everyone, mac_a, 0, 0xFFFFFFFF, 68, 67, other_hw)).reason,
              "invalid_dhcp_identity");
    EXPECT_EQ(make().receive("vm-a/nic-1", udp_frame(everyone, mac_a, 0, 0xFFFFFFFF, 68, 67, Bytes(239, 0))).reason,
              "truncated_dhcp");
}

TEST(ManagedSwitchServices, DnsAnswersTheZone) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        Bytes query;
        // 0 is success, 3 no such name, 4 not implemented and 5 refused.
        int rcode;  // -1 dropped, -2 to the uplink
        bool answer;
        bool aa;
    };
    Bytes upper = dns_query("BETA." + zone);
    Bytes any = dns_query("gamma." + zone, 255);
    // The question name is a pointer to offset 12, which is the pointer itself. Following it
    // without a limit would never end.
    Bytes self_pointer = {1, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
    Bytes chain(12, 0);
    chain[2] = 1;
    chain[5] = 1;
    // 128 pointers starting at offset 12, the last of them aiming at offset 268, where the zero
    // byte ends the name. Targets from 256 on need the high bits, so 268 is written as C1 0C. The
    // chain has no loop, so detecting repeats alone would not stop it.
    for (int i = 0; i < 128; ++i) {  // each pointer points at the one after it
        std::size_t next = 12 + 2 * (i + 1);
        chain.push_back(static_cast<std::uint8_t>(0xC0 | (next >> 8)));
        chain.push_back(static_cast<std::uint8_t>(next));
    }
    chain.push_back(0);
    chain.insert(chain.end(), {0, 1, 0, 1});
    Bytes pointer_name = dns_query("beta." + zone);
    Bytes spaced = dns_query("a b." + zone);
    Bytes dotted = dns_query("x." + zone);
    dotted[13] = '.';  // a one-byte label holding a dot
    Bytes two_questions = dns_query("beta." + zone);
    // The header now promises two questions while one is present.
    two_questions[5] = 2;
    // The AAAA row expects success without an answer: the name exists but has no such record, and
    // code 3 would tell the client that the name itself is missing. The chaos row asks for an
    // unknown name and still expects 4, so the class is judged before the name is looked up. A
    // name outside the zone is refused on an internal network and passed to the uplink on a shared
    // one.
    const Case cases[] = {
        {"member", 0, dns_query("beta." + zone), 0, true, true},
        {"upper case", 0, upper, 0, true, true},
        {"any", 0, any, 0, true, true},
        {"aaaa", 0, dns_query("beta." + zone, 28), 0, false, true},
        {"unknown in zone", 0, dns_query("nobody." + zone), 3, false, true},
        {"zone itself", 1, dns_query(zone), 3, false, true},
        {"opcode 2", 0, dns_query("beta." + zone, 1, 1, 0x1100), 4, false, true},
        {"chaos class", 0, dns_query("nobody." + zone, 1, 3), 4, false, true},
        {"outside internal", 1, dns_query("example.org"), 5, false, false},
        {"outside shared", 0, dns_query("example.org"), -2, false, false},
        {"self pointer", 0, self_pointer, -1, false, false},
        {"pointer chain", 0, chain, -1, false, false},
        {"space", 0, spaced, -1, false, false},
        {"dot in label", 0, dotted, -1, false, false},
        {"response", 0, dns_query("beta." + zone, 1, 1, 0x8100), -1, false, false},
        {"two questions", 0, two_questions, -1, false, false},
        {"root", 0, dns_query(""), -1, false, false},
        {"short", 0, Bytes(16, 0), -1, false, false},
    };
    for (const auto& k : cases) {
        ManagedSwitch s = make(k.kind);
        FrameBatch b = s.receive("vm-a/nic-1", dns_from_a(k.query));
        if (k.rcode == -1) {
            EXPECT_EQ(b.reason, "invalid_dns_query") << k.name;
            continue;
        }
        ASSERT_TRUE(b.accepted) << k.name << " " << b.reason;
        if (k.rcode == -2) {
            EXPECT_TRUE(b.deliveries.empty()) << k.name;
            ASSERT_EQ(b.uplink.size(), 1u) << k.name;
            // The forwarded query must be the member's frame byte for byte.
            EXPECT_EQ(b.uplink[0], dns_from_a(k.query)) << k.name;
            continue;
        }
        ASSERT_EQ(b.deliveries.size(), 1u) << k.name;
        const Bytes& r = b.deliveries[0].frame;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(mac_a.begin(), mac_a.end()));
        EXPECT_EQ(get32(r, 30), addr_a);
        EXPECT_EQ(get16(r, 34), 53);
        EXPECT_EQ(get16(r, 36), 40000);
        // The DNS header starts at 42, so the flags are at 44 and the answer count at 48. Bit
        // 0x0080, recursion available, is set only with a shared NAT, where other names can be
        // resolved beyond the uplink. The opcode is 0 in the reply even when the query used 2.
        std::uint16_t flags = get16(r, 44);
        EXPECT_EQ(flags & 0x000F, k.rcode) << k.name;
        EXPECT_TRUE(flags & 0x8000) << k.name;
        EXPECT_EQ(bool(flags & 0x0400), k.aa) << k.name;
        EXPECT_EQ(bool(flags & 0x0080), k.kind == 0) << k.name;
        EXPECT_TRUE(flags & 0x0100) << k.name;
        EXPECT_EQ((flags >> 11) & 0x0F, 0) << k.name;
        EXPECT_EQ(get16(r, 48), k.answer ? 1 : 0) << k.name;
        if (k.answer) {
            // End of the question, where the answer begins. For beta the encoded name takes 27
            // bytes, so this is 42 + 12 + 27 + 4 = 85. The answer's name is the pointer 0xC00C
            // back to the question at offset 12, its lifetime is 6 bytes in and the address 12
            // bytes in, here at 91 and 97.
            std::size_t end = 42 + 12 + (k.query.size() - 12 - 4) + 4;
            EXPECT_EQ(get16(r, end), 0xC00C);
            EXPECT_EQ(get32(r, end + 6), 30u);
            EXPECT_EQ(get32(r, end + 12), std::string(k.name) == "any" ? addr_c : addr_b);
        }
    }
    // The question comes back lower-cased, type and class as asked.
    FrameBatch b = make().receive("vm-a/nic-1", dns_from_a(upper));
    Bytes lower = dns_query("beta." + zone);
    // 54 is where the question starts. Name, type and class are compared, 31 bytes for this query.
    EXPECT_EQ(Bytes(b.deliveries[0].frame.begin() + 54, b.deliveries[0].frame.begin() + 54 + lower.size() - 12),
              Bytes(lower.begin() + 12, lower.end()));
    // A disconnected member's name is answered all the same.
    ManagedSwitch s = make();
    s.set_connected("vm-b/nic-1", false);
    b = s.receive("vm-a/nic-1", dns_from_a(dns_query("beta." + zone)));
    EXPECT_EQ(get16(b.deliveries[0].frame, 48), 1);
    // A compressed question name is followed to its end.
    Bytes compressed = {7, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 18, 0, 1, 0, 1};
    Bytes tail = dns_query("beta." + zone);
    compressed.insert(compressed.end(), tail.begin() + 12, tail.end() - 4);
    b = s.receive("vm-a/nic-1", dns_from_a(compressed));
    ASSERT_TRUE(b.accepted) << b.reason;
    EXPECT_EQ(get16(b.deliveries[0].frame, 48), 1);
    // A zero UDP checksum means none was sent.
    b = s.receive("vm-a/nic-1", udp_frame(service_mac, mac_a, addr_a, service, 40000, 53,
                                          dns_query("beta." + zone), 0, false));
    EXPECT_TRUE(b.accepted);
    EXPECT_EQ(b.deliveries.size(), 1u);
}

// The frames the switch builds, read by an independent dissector with its
// checksum checks switched on.
TEST(ManagedSwitchServices, RepliesReadCleanlyInTshark) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    ManagedSwitch s = make();
    ManagedSwitch internal = make(1);
    std::vector<Bytes> replies;
    // The ASSERT leaves only this lambda, so the test goes on with one reply fewer and the field
    // comparison at the end fails as well.
    auto take = [&](const ManagedSwitch& sw, const Bytes& in) {
        FrameBatch b = sw.receive("vm-a/nic-1", in);
        ASSERT_EQ(b.deliveries.size(), 1u) << b.reason;
        replies.push_back(b.deliveries[0].frame);
    };
    // The order of these calls sets the frame numbers 1 to 8 that the expected lines start with.
    take(s, arp(everyone, mac_a, 1, mac_a, addr_a, service));
    take(s, dhcp_from_a({53, 1, 1, 255}));
    take(s, dhcp_from_a({53, 1, 3, 50, 4, 10, 20, 30, 10, 255}));
    take(s, dhcp_from_a({53, 1, 3, 50, 4, 10, 20, 30, 77, 255}));
    take(s, dhcp_from_a({53, 1, 8, 255}, addr_a));
    take(s, dns_from_a(dns_query("beta." + zone)));
    take(s, dns_from_a(dns_query("nobody." + zone)));
    take(internal, dns_from_a(dns_query("example.org")));
    // A writable array, because mkdtemp replaces the X characters in place with a unique suffix.
    char dir[] = "/tmp/orvik-switch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/replies.pcap";
    ASSERT_TRUE(write_pcap(pcap, replies));
    // Returns what tshark prints for the capture. The two -o settings turn on checksum
    // verification, without which a wrong checksum would not be reported. EXPECT is used since
    // ASSERT cannot appear in a function that returns a value.
    auto run = [&](const std::string& args) {
        std::string out = std::string(dir) + "/out.txt";
        std::string command = "tshark -r " + pcap + " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE " + args +
                              " >" + out + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    std::string verbose = run("-V");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Bad]"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("incorrect"), std::string::npos) << verbose;
    // The searches above would also succeed if no checksum had been verified at all. These two
    // require that at least one IPv4 header and one further checksum were checked and found good.
    EXPECT_NE(verbose.find("Header checksum status: Good"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("[Checksum Status: Good]"), std::string::npos) << verbose;
    // Six fields separated by tabs, so a line has five tabs and a field that does not apply is
    // left empty. The ARP reply therefore shows only its number.
    std::string fields = run("-T fields -e frame.number -e dhcp.option.type -e dhcp.option.end -e dns.flags.rcode -e dns.a -e dns.resp.ttl");
    // tshark lists the end option with type 0 and its code in dhcp.option.end.
    const std::string lines[] = {
        "1\t\t\t\t\t",
        "2\t53,54,1,3,6,51,15,0\t255\t\t\t",
        "3\t53,54,1,3,6,51,15,0\t255\t\t\t",
        "4\t53,54,0\t255\t\t\t",
        "5\t53,54,1,3,6,15,0\t255\t\t\t",
        "6\t\t\t0\t10.20.30.11\t30",
        "7\t\t\t3\t\t",
        "8\t\t\t5\t\t",
    };
    std::string expected;
    for (const auto& line : lines)
        expected += line + "\n";
    EXPECT_EQ(fields, expected);
    // The checks on tshark's output use EXPECT, so the directory is removed even when one of them
    // fails.
    std::filesystem::remove_all(dir);
}
