// Frame builders for the broker's tests and fuzz drivers.
#pragma once

#include "frontend/network/broker/managed_switch.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace orvik::network::frames {

inline std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

inline void put16(Bytes& f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& f, std::size_t at, std::uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v);
}
inline std::uint16_t get16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]); }
inline std::uint32_t get32(const Bytes& f, std::size_t at) { return (std::uint32_t{get16(f, at)} << 16) | get16(f, at + 2); }

inline Bytes ethernet(const Mac& to, const Mac& from, std::uint16_t type, const Bytes& payload) {
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline std::uint16_t ipv4_checksum(const Bytes& f, std::size_t at, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; i += 2)
        sum += get16(f, at + i);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet (20-byte header) around `payload`; `fragment` is the
// flags and offset word.
inline Bytes ipv4(std::uint32_t from, std::uint32_t to, std::uint8_t protocol, const Bytes& payload,
                  std::uint16_t fragment = 0) {
    Bytes p(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(20 + payload.size()));
    put16(p, 6, fragment);
    p[8] = 64;
    p[9] = protocol;
    put32(p, 12, from);
    put32(p, 16, to);
    put16(p, 10, ipv4_checksum(p, 0, 20));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline Bytes udp(std::uint32_t from, std::uint32_t to, std::uint16_t sport, std::uint16_t dport, const Bytes& payload,
                 bool checksum = true) {
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, static_cast<std::uint32_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    if (checksum) {
        std::uint16_t c = udp_checksum(from, to, u.data(), u.size());
        put16(u, 6, c == 0 ? 0xFFFF : c);
    }
    return u;
}

inline Bytes udp_frame(const Mac& to, const Mac& from, std::uint32_t src, std::uint32_t dst, std::uint16_t sport,
                       std::uint16_t dport, const Bytes& payload, std::uint16_t fragment = 0, bool checksum = true) {
    return ethernet(to, from, 0x0800, ipv4(src, dst, 17, udp(src, dst, sport, dport, payload, checksum), fragment));
}

inline Bytes arp(const Mac& to, const Mac& from, std::uint16_t operation, const Mac& sender_mac, std::uint32_t sender,
                 std::uint32_t target) {
    Bytes a(28, 0);
    put16(a, 0, 1);
    put16(a, 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a, 6, operation);
    std::copy(sender_mac.begin(), sender_mac.end(), a.begin() + 8);
    put32(a, 14, sender);
    put32(a, 24, target);
    return ethernet(to, from, 0x0806, a);
}

// A BOOTP request of `mac` with the options as raw bytes (no end added).
inline Bytes dhcp_payload(const Mac& mac, const Bytes& options, std::uint32_t ciaddr = 0) {
    Bytes p(240, 0);
    p[0] = 1;
    p[1] = 1;
    p[2] = 6;
    put32(p, 4, 0x12345678);
    put32(p, 12, ciaddr);
    std::copy(mac.begin(), mac.end(), p.begin() + 28);
    p[236] = 99;
    p[237] = 130;
    p[238] = 83;
    p[239] = 99;
    p.insert(p.end(), options.begin(), options.end());
    return p;
}

// A DNS query for `name` (dotted, written as labels) with type and class.
inline Bytes dns_query(const std::string& name, std::uint16_t type = 1, std::uint16_t klass = 1,
                       std::uint16_t flags = 0x0100) {
    Bytes q = {0xAB, 0xCD, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(static_cast<std::uint8_t>(type >> 8));
    q.push_back(static_cast<std::uint8_t>(type));
    q.push_back(static_cast<std::uint8_t>(klass >> 8));
    q.push_back(static_cast<std::uint8_t>(klass));
    return q;
}

// Writes frames as a classic pcap file (Ethernet link type).
inline bool write_pcap(const std::string& path, const std::vector<Bytes>& list) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);
    std::uint32_t second = 1;
    for (const Bytes& frame : list) {
        u32(second++);
        u32(0);
        u32(static_cast<std::uint32_t>(frame.size()));
        u32(static_cast<std::uint32_t>(frame.size()));
        std::fwrite(frame.data(), 1, frame.size(), f);
    }
    return std::fclose(f) == 0;
}

}  // namespace orvik::network::frames
