/*
 * Decides where each Ethernet frame of a managed network goes, without sending anything itself:
 * the result is a FrameBatch of member deliveries and uplink frames, or a drop with a reason.
 * Frames from a member enter through receive(), which checks the sender's identity and headers,
 * hands ARP, DHCP and DNS service traffic to handlers, and passes the rest to forward(). Frames
 * from the uplink enter through receive_uplink() with fewer checks and share forward(). The
 * constructor validates the network first, and add_member() keeps the member table and its indexes
 * by MAC, address and name in step; the frame paths only read them.
 */
#include "frontend/network/broker/managed_switch.h"

#include <stdexcept>

namespace orvik::network {
namespace {

// Reads network byte order without a bounds check; callers compare the frame length first.
std::uint16_t be16(const Bytes& f, std::size_t at) {
    return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}

std::uint32_t be32(const Bytes& f, std::size_t at) {
    return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) | (std::uint32_t{f[at + 2]} << 8) |
           f[at + 3];
}

FrameBatch drop(const char* reason) {
    FrameBatch batch;
    batch.accepted = false;
    batch.reason = reason;
    return batch;
}

// Throws and so does not return, which lets each check below rely on the ones before it.
void fail(const char* text) { throw std::invalid_argument(text); }

bool is_private(std::uint32_t first, std::uint32_t last) {
    auto inside = [&](std::uint32_t base, std::uint32_t bits) {
        std::uint32_t m = ~0u << (32 - bits);
        return (first & m) == base && (last & m) == base;
    };
    return inside(0x0A000000, 8) || inside(0xAC100000, 12) || inside(0xC0A80000, 16);
}

Mac derived_mac(std::uint32_t address) {
    return {0x52, 0x55, static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

Mac mac_at(const Bytes& f, std::size_t at) {
    Mac m;
    for (int i = 0; i < 6; ++i)
        m[i] = f[at + i];
    return m;
}

// The next header after the IPv6 extension headers that can precede an
// ICMPv6 or UDP header, and its offset; {-1, 0} when it cannot be seen.
std::pair<int, std::size_t> ipv6_upper(const Bytes& f) {
    std::size_t n = f.size();
    // 54 is 14 bytes of Ethernet plus the fixed 40-byte IPv6 header, whose next-header field sits
    // at 14 + 6 = 20.
    if (n < 54)
        return {-1, 0};
    int next = f[20];
    std::size_t at = 54;
    // At most eight extension headers are followed, which bounds the work a single frame can
    // cause.
    for (int steps = 0; steps < 8; ++steps) {
        if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
            if (at + 8 > n)
                return {-1, 0};
            int following = f[at];
            // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes.
            at += (std::size_t{f[at + 1]} + 1) * 8;
            next = following;
        } else if (next == 44) {  // fragment: only the first fragment carries the upper header
            if (at + 8 > n)
                return {-1, 0};
            // The mask keeps the 13-bit offset and ignores the more-fragments flag, so the first
            // fragment of several is still read.
            if ((be16(f, at + 2) & 0xFFF8) != 0)
                return {-1, 0};
            next = f[at];
            at += 8;
        } else {
            // The offset may lie at or past the end of the frame, so the caller must check it
            // before reading there.
            return {next, at};
        }
    }
    return {-1, 0};
}

}  // namespace

// Covers the IPv4 pseudo-header (addresses, length, protocol 17) and the segment. Over a segment
// that already holds a correct checksum the result is 0, which is how receive() verifies. An odd
// last byte counts as the high half of a word.
std::uint16_t udp_checksum(std::uint32_t source, std::uint32_t destination, const std::uint8_t* data,
                           std::size_t length) {
    std::uint64_t sum = (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
                        (length & 0xFFFF) + 17;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
    if (i < length)
        sum += std::uint32_t{data[i]} << 8;
    // Folds the carries back in until 16 bits remain: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Returns the name in lower case without one trailing dot, so "VM.Net." becomes "vm.net", or
// throws. Stored names can therefore be compared byte by byte.
std::string dns_normalize(std::string name) {
    if (name.empty())
        fail("Invalid DNS name length");
    if (name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        fail("Invalid DNS name length");
    std::size_t label = 0;
    char last = 0;
    for (char& c : name) {
        if (c == '.') {
            if (label < 1 || label > 63 || last == '-')
                fail("Invalid DNS label");
            label = 0;
            last = c;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '-') {
            if (label == 0)
                fail("Invalid DNS label start");
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            fail("Invalid DNS label character");
        }
        ++label;
        last = c;
    }
    // The last label has no dot after it, so the loop has not checked its length or its ending.
    if (label < 1 || label > 63 || last == '-')
        fail("Invalid DNS label");
    return name;
}

// Expects normalized names. The dot check keeps "avm.internal" out of zone "vm.internal", although
// the text ends the same way.
bool in_zone(const std::string& name, const std::string& zone) {
    if (name == zone)
        return true;
    return name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
           name[name.size() - zone.size() - 1] == '.';
}

ManagedSwitch::ManagedSwitch(SwitchConfig config) : config_(std::move(config)) {
    // Must come before the mask is computed: a prefix of 0 or above 32 would give a shift count
    // that C++ leaves undefined.
    if (config_.prefix < 24 || config_.prefix > 28)
        fail("Managed network prefix must be /24 through /28");
    mask_ = ~0u << (32 - config_.prefix);
    broadcast_ = config_.network | ~mask_;
    if ((config_.network & ~mask_) != 0)
        fail("Managed network must use its network address");
    if (!is_private(config_.network, broadcast_))
        fail("Managed network must use an RFC1918 subnet");
    auto host = [&](std::uint32_t a) { return a > config_.network && a < broadcast_; };
    if (!host(config_.service_address))
        fail("Invalid network service addresses");
    if (config_.kind == 1) {
        if (config_.gateway != 0)
            fail("Invalid network service addresses");
    } else if (config_.kind == 0) {
        if (!host(config_.gateway) || config_.gateway == config_.service_address)
            fail("Invalid network service addresses");
    } else {
        fail("Invalid network service addresses");
    }
    // An all-zero service MAC in the configuration means it is derived from the service address.
    // The next check refuses a configured group address.
    if (config_.service_mac == Mac{})
        config_.service_mac = derived_mac(config_.service_address);
    if (config_.service_mac[0] & 1)
        fail("Invalid switch resource bounds");
    if (config_.output_frames < 1 || config_.output_frames > 65536 || config_.lease_seconds == 0 ||
        config_.mtu < 576 || config_.mtu > 9000 || config_.output_bytes < 1 || config_.output_bytes > 16777216)
        fail("Invalid switch resource bounds");
    config_.zone = dns_normalize(config_.zone);
}

const Member* ManagedSwitch::find(const std::string& id) const {
    auto it = members_.find(id);
    return it == members_.end() ? nullptr : &it->second;
}

// Every check runs before the first insert, so a refused member leaves the table and the indexes
// unchanged. The network's own addresses and MACs cannot be reserved; the gateway's count only for
// kind 0, which has one.
void ManagedSwitch::add_member(Member member) {
    bool has_gateway = config_.kind == 0;
    if (member.id.empty() || member.id.size() > 512 || (member.mac[0] & 1) || member.mac == Mac{} ||
        member.mac == config_.service_mac || (has_gateway && member.mac == derived_mac(config_.gateway)) ||
        !(member.ipv4 > config_.network && member.ipv4 < broadcast_) || member.ipv4 == config_.service_address ||
        (has_gateway && member.ipv4 == config_.gateway))
        fail("Invalid authenticated member reservation");
    member.dns_name = dns_normalize(member.dns_name);
    if (!in_zone(member.dns_name, config_.zone) || member.dns_name == config_.zone)
        fail("Member DNS name must be inside this network zone");
    if (members_.count(member.id) || by_mac_.count(member.mac) || by_address_.count(member.ipv4) ||
        by_name_.count(member.dns_name))
        fail("Duplicate member identity, MAC, address or DNS name");
    by_mac_.emplace(member.mac, member.id);
    by_address_.emplace(member.ipv4, member.id);
    by_name_.emplace(member.dns_name, member.id);
    // The key needs its own copy, since the member is moved into the table along with its id.
    std::string id = member.id;
    members_.emplace(std::move(id), std::move(member));
}

void ManagedSwitch::remove_member(const std::string& id) {
    auto it = members_.find(id);
    if (it == members_.end())
        fail("Unknown member");
    // The index keys are read from the stored member, so its own entry must be erased last.
    by_mac_.erase(it->second.mac);
    by_address_.erase(it->second.ipv4);
    by_name_.erase(it->second.dns_name);
    members_.erase(it);
}

void ManagedSwitch::set_connected(const std::string& id, bool connected) {
    auto it = members_.find(id);
    if (it == members_.end())
        fail("Unknown member");
    // Only the flag changes; MAC, address and name stay reserved while the member is disconnected.
    it->second.connected = connected;
}

// Adds one delivery within the configured limits. On failure the whole batch is replaced by a
// drop, including deliveries already collected, so callers must stop adding to it.
bool ManagedSwitch::append(FrameBatch& batch, const std::string& member, const Bytes& frame) const {
    if (frame.size() > config_.mtu + 14) {
        batch = drop("reply_exceeds_mtu");
        return false;
    }
    // Subtracting avoids an overflowing sum, and cannot wrap because batch.bytes stays within
    // output_bytes.
    if (batch.deliveries.size() + batch.uplink.size() >= config_.output_frames ||
        config_.output_bytes - batch.bytes < frame.size()) {
        batch = drop("output_budget_exceeded");
        return false;
    }
    batch.deliveries.push_back({member, frame});
    batch.bytes += frame.size();
    return true;
}

bool ManagedSwitch::append_uplink(FrameBatch& batch, const Bytes& frame) const {
    // Kind 1 has no uplink, so leaving the frame out is a success and the batch stays valid.
    if (config_.kind == 1)
        return true;
    if (batch.deliveries.size() + batch.uplink.size() >= config_.output_frames ||
        config_.output_bytes - batch.bytes < frame.size()) {
        batch = drop("output_budget_exceeded");
        return false;
    }
    batch.uplink.push_back(frame);
    batch.bytes += frame.size();
    return true;
}

// Chooses by destination MAC: a known member, an unheld unicast address, or a group address that
// is flooded. Frames from the uplink are not sent back to it.
FrameBatch ManagedSwitch::forward(const Bytes& frame, const std::string& sender, bool from_uplink) const {
    FrameBatch batch;
    Mac destination = mac_at(frame, 0);
    auto known = by_mac_.find(destination);
    if (known != by_mac_.end()) {
        const Member& target = members_.at(known->second);
        if (target.id != sender && target.connected)
            append(batch, target.id, frame);
        // A target that is disconnected, or is the sender itself, gives an accepted but empty
        // batch instead of a flood.
        return batch;
    }
    if ((destination[0] & 1) == 0) {
        // Unicast to an address no member holds (the gateway, the service
        // MAC, a stale neighbour): only the uplink may own it, so the other
        // members never see it.
        if (!from_uplink)
            append_uplink(batch, frame);
        return batch;
    }
    for (const auto& [id, member] : members_) {
        if (id == sender || !member.connected)
            continue;
        // The failed append has already turned the batch into a drop; going on would add
        // deliveries to it.
        if (!append(batch, id, frame))
            return batch;
    }
    if (!from_uplink)
        append_uplink(batch, frame);
    return batch;
}

// Checks run from the outside in, each making the next read valid: size, source MAC, IPv4 header,
// source address, then UDP. Only DHCP and DNS meant for this network's service are answered; other
// valid traffic is forwarded.
FrameBatch ManagedSwitch::receive(const std::string& sender, const Bytes& frame) const {
    auto it = members_.find(sender);
    if (it == members_.end())
        return drop("unknown_authenticated_member");
    const Member& member = it->second;
    if (!member.connected)
        return drop("member_disconnected");
    std::size_t n = frame.size();
    if (n < 14 || n > config_.mtu + 14)
        return drop("invalid_frame_size");
    if (mac_at(frame, 6) != member.mac)
        return drop("source_mac_mismatch");
    std::uint16_t type = be16(frame, 12);
    if (type == 0x0806)
        return handle_arp(member, frame);
    if (type == 0x86DD) {
        // Router advertisements, redirects and DHCPv6 server messages would
        // let one guest steer its neighbours' IPv6 traffic.
        auto [next, at] = ipv6_upper(frame);
        if (next == 58 && at < n) {
            int icmp_type = frame[at];
            if (icmp_type == 134 || icmp_type == 137)
                return drop("untrusted_ipv6_router");
        } else if (next == 17 && at + 2 <= n && be16(frame, at) == 547) {
            return drop("untrusted_dhcpv6_server");
        }
        return forward(frame, sender, false);
    }
    if (type != 0x0800)
        return forward(frame, sender, false);

    if (n < 34 || (frame[14] >> 4) != 4)
        return drop("invalid_ipv4_header");
    // The low nibble counts 32-bit words, so a first byte of 0x45 gives 20 bytes.
    std::size_t header = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
    if (header < 20 || n < 14 + header)
        return drop("invalid_ipv4_header");
    std::size_t total = be16(frame, 16);
    // Bytes after the IPv4 total length are allowed, since short Ethernet frames are padded; a
    // length beyond the frame is not.
    if (total < header || total > n - 14)
        return drop("invalid_ipv4_length_or_checksum");
    // Summed with its checksum field included, an intact header folds to 0xFFFF. The header length
    // is a multiple of four, so the two-byte steps stay inside it.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < header; i += 2)
        sum += be16(frame, 14 + i);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum != 0xFFFF)
        return drop("invalid_ipv4_length_or_checksum");
    std::uint32_t source = be32(frame, 26);
    std::uint32_t destination = be32(frame, 30);
    if (source == config_.service_address || (config_.kind == 0 && source == config_.gateway))
        return drop("ipv4_claims_service_address");
    auto owner = by_address_.find(source);
    if (owner != by_address_.end() && owner->second != sender)
        return drop("ipv4_claims_another_member");
    std::uint16_t fragment = be16(frame, 20);
    // Later fragments carry no UDP header, so reading ports from them would read payload.
    if (frame[23] != 17 || (fragment & 0x1FFF) != 0)
        return forward(frame, sender, false);

    if (total < header + 8)
        return drop("truncated_udp");
    std::size_t udp = 14 + header;
    std::uint16_t source_port = be16(frame, udp);
    std::uint16_t destination_port = be16(frame, udp + 2);
    if (source_port == 67)
        return drop("untrusted_dhcp_server");
    // DHCP counts as service traffic when broadcast or sent to the service address, DNS only when
    // sent there. Queries to other DNS servers are forwarded like any UDP.
    bool dhcp = destination_port == 67 && (destination == 0xFFFFFFFF || destination == config_.service_address);
    bool dns = destination_port == 53 && destination == config_.service_address;
    if (!dhcp && !dns)
        return forward(frame, sender, false);
    // The first fragment passed the offset check above, but the service handlers need the whole
    // datagram.
    if (fragment & 0x2000)
        return drop("fragmented_service_packet");
    std::size_t length = be16(frame, udp + 4);
    if (length < 8 || length != total - header)
        return drop("invalid_service_udp_length");
    // In UDP over IPv4 a checksum field of 0 means the sender computed none, so it is not
    // verified.
    if (be16(frame, udp + 6) != 0 && udp_checksum(source, destination, frame.data() + udp, length) != 0)
        return drop("invalid_service_udp_checksum");
    if (dns)
        return handle_dns(member, frame, 14, udp, udp + 8, length - 8);
    if (source_port != 68)
        return drop("invalid_dhcp_client_port");
    return handle_dhcp(member, frame, 14, udp, udp + 8, length - 8);
}

// Takes a frame from the NAT side. It has no member identity to check against, so the source MAC
// only has to be one that no member holds.
FrameBatch ManagedSwitch::receive_uplink(const Bytes& frame) const {
    if (config_.kind == 1)
        return drop("internal_network_has_no_uplink");
    if (frame.size() < 14 || frame.size() > config_.mtu + 14)
        return drop("invalid_frame_size");
    if (by_mac_.count(mac_at(frame, 6)))
        return drop("uplink_claims_member_mac");
    // The empty sender matches no member, because add_member() refuses empty ids, so a broadcast
    // reaches every connected member.
    return forward(frame, std::string(), true);
}

}  // namespace orvik::network
