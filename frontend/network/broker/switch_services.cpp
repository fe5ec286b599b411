// ARP, DHCP and DNS answered by the managed switch at its service address.
#include "frontend/network/broker/managed_switch.h"

#include <algorithm>

namespace orvik::network {
namespace {

const Mac broadcast_mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::uint16_t be16(const Bytes& f, std::size_t at) {
    return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
}

std::uint32_t be32(const Bytes& f, std::size_t at) {
    return (std::uint32_t{f[at]} << 24) | (std::uint32_t{f[at + 1]} << 16) | (std::uint32_t{f[at + 2]} << 8) |
           f[at + 3];
}

void put16(Bytes& f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& f, std::size_t at, std::uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v);
}

void push32(Bytes& f, std::uint32_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 24));
    f.push_back(static_cast<std::uint8_t>(v >> 16));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}

FrameBatch drop(const char* reason) {
    FrameBatch batch;
    batch.accepted = false;
    batch.reason = reason;
    return batch;
}

void option(Bytes& out, std::uint8_t code, const std::uint8_t* data, std::size_t length) {
    out.push_back(code);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), data, data + length);
}

void option32(Bytes& out, std::uint8_t code, std::uint32_t value) {
    out.push_back(code);
    out.push_back(4);
    push32(out, value);
}

Bytes udp_reply(const SwitchConfig& config, const Member& member, std::uint32_t destination,
                std::uint16_t source_port, std::uint16_t destination_port, const Bytes& payload, bool broadcast) {
    Bytes f(42 + payload.size(), 0);
    const Mac& to = broadcast ? broadcast_mac : member.mac;
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(config.service_mac.begin(), config.service_mac.end(), f.begin() + 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<std::uint32_t>(payload.size() + 28));
    f[22] = 64;
    f[23] = 17;
    put32(f, 26, config.service_address);
    put32(f, 30, destination);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += be16(f, 14 + i);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(f, 24, ~sum & 0xFFFF);
    put16(f, 34, source_port);
    put16(f, 36, destination_port);
    put16(f, 38, static_cast<std::uint32_t>(payload.size() + 8));
    std::copy(payload.begin(), payload.end(), f.begin() + 42);
    std::uint16_t check = udp_checksum(config.service_address, destination, f.data() + 34, payload.size() + 8);
    put16(f, 40, check == 0 ? 0xFFFF : check);
    if (f.size() < 60)
        f.resize(60, 0);
    return f;
}

}  // namespace

FrameBatch ManagedSwitch::handle_arp(const Member& member, const Bytes& frame) const {
    std::size_t n = frame.size();
    if (n < 42 || be16(frame, 14) != 1 || be16(frame, 16) != 0x0800 || frame[18] != 6 || frame[19] != 4)
        return drop("invalid_arp");
    std::uint16_t operation = be16(frame, 20);
    if (operation != 1 && operation != 2)
        return drop("unsupported_arp_operation");
    if (!std::equal(member.mac.begin(), member.mac.end(), frame.begin() + 22))
        return drop("arp_sender_mac_mismatch");
    std::uint32_t sender = be32(frame, 28);
    if (sender == config_.service_address || (config_.kind == 0 && sender == config_.gateway))
        return drop("arp_claims_service_address");
    auto owner = by_address_.find(sender);
    if (owner != by_address_.end() && owner->second != member.id)
        return drop("arp_claims_another_member");
    if (operation == 1 && be32(frame, 38) == config_.service_address) {
        Bytes reply(60, 0);
        std::copy(member.mac.begin(), member.mac.end(), reply.begin());
        std::copy(config_.service_mac.begin(), config_.service_mac.end(), reply.begin() + 6);
        put16(reply, 12, 0x0806);
        put16(reply, 14, 1);
        put16(reply, 16, 0x0800);
        reply[18] = 6;
        reply[19] = 4;
        put16(reply, 20, 2);
        std::copy(config_.service_mac.begin(), config_.service_mac.end(), reply.begin() + 22);
        put32(reply, 28, config_.service_address);
        std::copy(member.mac.begin(), member.mac.end(), reply.begin() + 32);
        put32(reply, 38, sender);
        FrameBatch batch;
        append(batch, member.id, reply);
        return batch;
    }
    return forward(frame, member.id, false);
}

FrameBatch ManagedSwitch::handle_dhcp(const Member& member, const Bytes& frame, std::size_t, std::size_t,
                                      std::size_t payload, std::size_t length) const {
    if (length < 240)
        return drop("truncated_dhcp");
    const std::uint8_t* p = frame.data() + payload;
    static const std::uint8_t cookie[4] = {99, 130, 83, 99};
    if (p[0] != 1 || p[1] != 1 || p[2] != 6 || be32(frame, payload + 24) != 0 || !std::equal(cookie, cookie + 4, p + 236) ||
        !std::equal(member.mac.begin(), member.mac.end(), p + 28))
        return drop("invalid_dhcp_identity");
    if (length == 240)
        return drop("invalid_dhcp_options");
    int type = -1;
    bool has_requested = false, has_server = false;
    std::uint32_t requested = 0, server = 0;
    std::size_t at = 240;
    bool ended = false;
    while (at < length) {
        std::uint8_t code = p[at];
        if (code == 0) {
            ++at;
            continue;
        }
        if (code == 255) {
            ended = true;
            break;
        }
        if (at + 1 >= length || at + 2 + p[at + 1] > length)
            return drop("truncated_dhcp_option");
        std::size_t size = p[at + 1];
        const std::uint8_t* data = p + at + 2;
        if (code == 53) {
            if (size != 1 || type >= 0)
                return drop("invalid_dhcp_type");
            type = data[0];
        } else if (code == 50) {
            if (size != 4 || has_requested)
                return drop("invalid_dhcp_address");
            has_requested = true;
            requested = be32(frame, payload + at + 2);
        } else if (code == 54) {
            if (size != 4 || has_server)
                return drop("invalid_dhcp_server");
            has_server = true;
            server = be32(frame, payload + at + 2);
        } else if (code == 52) {
            return drop("dhcp_option_overload_not_supported");
        }
        at += 2 + size;
    }
    if (!ended || type < 0)
        return drop("invalid_dhcp_options");
    if (has_server && server != config_.service_address)
        return FrameBatch{};
    int answer;
    bool address = false, lease = false;
    if (type == 4 || type == 7)
        return FrameBatch{};
    if (type == 1) {
        answer = 2;
        address = lease = true;
    } else if (type == 3) {
        std::uint32_t ciaddr = be32(frame, payload + 12);
        if ((has_requested && requested != member.ipv4) || (ciaddr != 0 && ciaddr != member.ipv4)) {
            answer = 6;
        } else {
            answer = 5;
            address = lease = true;
        }
    } else if (type == 8) {
        answer = 5;
    } else {
        return drop("unsupported_dhcp_type");
    }

    Bytes out(240, 0);
    out[0] = 2;
    out[1] = 1;
    out[2] = 6;
    std::copy(p + 4, p + 8, out.begin() + 4);
    put16(out, 10, 0x8000);
    if (address)
        put32(out, 16, member.ipv4);
    put32(out, 20, config_.service_address);
    std::copy(member.mac.begin(), member.mac.end(), out.begin() + 28);
    std::copy(cookie, cookie + 4, out.begin() + 236);
    std::uint8_t kind = static_cast<std::uint8_t>(answer);
    option(out, 53, &kind, 1);
    option32(out, 54, config_.service_address);
    if (answer != 6) {
        option32(out, 1, mask_);
        if (config_.kind == 0)
            option32(out, 3, config_.gateway);
        option32(out, 6, config_.service_address);
        if (lease)
            option32(out, 51, config_.lease_seconds);
        option(out, 15, reinterpret_cast<const std::uint8_t*>(config_.zone.data()), config_.zone.size());
    }
    out.push_back(255);
    if (out.size() < 300)
        out.resize(300, 0);
    FrameBatch batch;
    append(batch, member.id, udp_reply(config_, member, 0xFFFFFFFF, 67, 68, out, true));
    return batch;
}

FrameBatch ManagedSwitch::handle_dns(const Member& member, const Bytes& frame, std::size_t ip, std::size_t udp,
                                     std::size_t payload, std::size_t length) const {
    const std::uint8_t* m = frame.data() + payload;
    std::size_t size = length;
    if (size < 17 || ((m[4] << 8) | m[5]) != 1)
        return drop("invalid_dns_query");

    std::string name;
    std::vector<std::size_t> visited;
    std::size_t at = 12, fields = 0;
    bool jumped = false;
    int budget = 128;
    for (;;) {
        if (at >= size || std::find(visited.begin(), visited.end(), at) != visited.end())
            return drop("invalid_dns_query");
        visited.push_back(at);
        std::uint8_t b = m[at];
        if (b == 0) {
            if (!jumped)
                fields = at + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= size)
                return drop("invalid_dns_query");
            std::size_t target = (std::size_t{b & 0x3Fu} << 8) | m[at + 1];
            if (target >= size || --budget == 0)
                return drop("invalid_dns_query");
            if (!jumped) {
                fields = at + 2;
                jumped = true;
            }
            at = target;
            continue;
        }
        if (b >= 64)
            return drop("invalid_dns_query");
        if (at + 1 + b >= size || --budget == 0)
            return drop("invalid_dns_query");
        if (!name.empty())
            name.push_back('.');
        for (std::size_t i = 0; i < b; ++i) {
            std::uint8_t c = m[at + 1 + i];
            // A dot inside a label would make it read as two labels.
            if (c < 33 || c > 126 || c == '.')
                return drop("invalid_dns_query");
            name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        }
        if (name.size() > 253)
            return drop("invalid_dns_query");
        at += 1 + b;
    }
    if (name.empty() || fields + 4 > size || (m[2] & 0x80))
        return drop("invalid_dns_query");

    unsigned opcode = (m[2] >> 3) & 0x0F;
    std::uint16_t qtype = static_cast<std::uint16_t>((m[fields] << 8) | m[fields + 1]);
    std::uint16_t qclass = static_cast<std::uint16_t>((m[fields + 2] << 8) | m[fields + 3]);
    bool zone = in_zone(name, config_.zone);
    unsigned rcode = 0;
    const Member* target = nullptr;
    if (zone) {
        auto found = by_name_.find(name);
        bool standard = opcode == 0 && qclass == 1;
        if (!standard) {
            rcode = 4;
        } else if (found == by_name_.end()) {
            rcode = 3;
        } else if (qtype == 1 || qtype == 255) {
            target = &members_.at(found->second);
        }
    } else if (config_.kind == 0) {
        FrameBatch batch;
        append_uplink(batch, frame);
        return batch;
    } else {
        rcode = 5;
    }

    Bytes out;
    out.reserve(12 + name.size() + 6 + 16);
    out.push_back(m[0]);
    out.push_back(m[1]);
    std::uint16_t flags = 0x8000 | (zone ? 0x0400 : 0) | (m[2] & 0x01 ? 0x0100 : 0) | (config_.kind == 0 ? 0x0080 : 0) | rcode;
    out.push_back(static_cast<std::uint8_t>(flags >> 8));
    out.push_back(static_cast<std::uint8_t>(flags));
    const std::uint8_t counts[8] = {0, 1, 0, static_cast<std::uint8_t>(target ? 1 : 0), 0, 0, 0, 0};
    out.insert(out.end(), counts, counts + 8);
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    out.insert(out.end(), m + fields, m + fields + 4);
    if (target) {
        const std::uint8_t answer[12] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4};
        out.insert(out.end(), answer, answer + 12);
        push32(out, target->ipv4);
    }
    FrameBatch batch;
    append(batch, member.id, udp_reply(config_, member, be32(frame, ip + 12), 53, be16(frame, udp), out, false));
    return batch;
}

}  // namespace orvik::network
