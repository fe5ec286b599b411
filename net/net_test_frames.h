// Test support: the test plays a guest on an emulated Ethernet. Frames
// travel over a stream back end's connection (32-bit big-endian length,
// then the frame); builders for the DHCP, ARP, UDP and TCP frames a guest
// sends; parsed views of what comes back. Reads wait for data, with a
// generous guard against a hang, never for a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/eth.h"

namespace net_test {

using Frame = std::vector<uint8_t>;

inline const uint8_t kGuestMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint32_t kGuestIp = 0x0a00020f;  // 10.0.2.15
constexpr uint32_t kHostIp = 0x0a000202;   // 10.0.2.2

// A loopback TCP listener on an ephemeral port.
inline int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    return fd;
}

// Waits until fd is readable; false after the hang guard.
inline bool wait_readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
}

inline bool read_full(int fd, uint8_t *buf, size_t n)
{
    while (n) {
        if (!wait_readable(fd)) return false;
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= (size_t)r;
    }
    return true;
}

inline void send_frame(int fd, const Frame &f)
{
    uint8_t len[4];
    net_stl_be(len, (uint32_t)f.size());
    ASSERT_EQ(write(fd, len, 4), 4);
    ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
}

inline Frame recv_frame(int fd)
{
    uint8_t len[4];
    if (!read_full(fd, len, 4)) return {};
    Frame f(net_be32(len));
    if (!read_full(fd, f.data(), f.size())) return {};
    return f;
}

// An IPv4 frame from the guest with the given L4 payload; checksums filled.
inline Frame ip_frame(const uint8_t dst_mac[6], uint32_t src, uint32_t dst, uint8_t proto,
                      const std::vector<uint8_t> &l4)
{
    Frame f(14 + 20 + l4.size());
    memcpy(f.data(), dst_mac, 6);
    memcpy(f.data() + 6, kGuestMac, 6);
    net_stw_be(f.data() + 12, ETH_P_IP);
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    net_stw_be(ip + 2, (uint16_t)(20 + l4.size()));
    ip[8] = 64;
    ip[9] = proto;
    net_stl_be(ip + 12, src);
    net_stl_be(ip + 16, dst);
    memcpy(ip + 20, l4.data(), l4.size());
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_ALL);
    return f;
}

inline std::vector<uint8_t> udp(uint16_t sport, uint16_t dport, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> u(8 + payload.size());
    net_stw_be(u.data(), sport);
    net_stw_be(u.data() + 2, dport);
    net_stw_be(u.data() + 4, (uint16_t)u.size());
    memcpy(u.data() + 8, payload.data(), payload.size());
    return u;
}

inline std::vector<uint8_t> tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                const std::string &payload = "")
{
    std::vector<uint8_t> t(20 + payload.size());
    net_stw_be(t.data(), sport);
    net_stw_be(t.data() + 2, dport);
    net_stl_be(t.data() + 4, seq);
    net_stl_be(t.data() + 8, ack);
    t[12] = 5 << 4;
    t[13] = flags;
    net_stw_be(t.data() + 14, 65535);
    memcpy(t.data() + 20, payload.data(), payload.size());
    return t;
}

// A DHCP message of the given type (1 discover, 3 request).
inline Frame dhcp(uint8_t type, uint32_t requested = 0, uint32_t server = 0, uint32_t xid = 0x1234abcd)
{
    std::vector<uint8_t> b(240);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    net_stl_be(b.data() + 4, xid);
    memcpy(b.data() + 28, kGuestMac, 6);
    net_stl_be(b.data() + 236, 0x63825363);
    b.insert(b.end(), {53, 1, type});
    if (requested) {
        b.insert(b.end(), {50, 4});
        b.resize(b.size() + 4);
        net_stl_be(b.data() + b.size() - 4, requested);
    }
    if (server) {
        b.insert(b.end(), {54, 4});
        b.resize(b.size() + 4);
        net_stl_be(b.data() + b.size() - 4, server);
    }
    b.push_back(255);
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return ip_frame(bcast, 0, 0xffffffff, IP_PROTO_UDP, udp(68, 67, b));
}

// Parsed IPv4 view of a frame (valid false for anything else).
struct Ip4 {
    bool valid = false;
    uint32_t src = 0, dst = 0;
    uint8_t proto = 0;
    const uint8_t *l4 = nullptr;
    size_t l4_len = 0;
};

inline Ip4 parse_ip4(const Frame &f)
{
    Ip4 r;
    if (f.size() < 34 || net_be16(f.data() + 12) != ETH_P_IP) return r;
    const uint8_t *ip = f.data() + 14;
    size_t ihl = (ip[0] & 0xf) * 4u;
    size_t total = net_be16(ip + 2);
    if (ihl < 20 || total < ihl || 14 + total > f.size()) return r;
    r.valid = true;
    r.src = net_be32(ip + 12);
    r.dst = net_be32(ip + 16);
    r.proto = ip[9];
    r.l4 = ip + ihl;
    r.l4_len = total - ihl;
    return r;
}

// Reads frames until one satisfies pred (at most 200 frames).
template <typename Pred>
inline Frame recv_until(int fd, Pred pred)
{
    for (int i = 0; i < 200; i++) {
        Frame f = recv_frame(fd);
        if (f.empty()) return f;
        if (pred(f)) return f;
    }
    return {};
}

// The DHCP message type of a reply frame, 0 when it is none.
inline int dhcp_type(const Frame &f, uint32_t *yiaddr = nullptr, uint32_t *xid = nullptr)
{
    Ip4 ip = parse_ip4(f);
    if (!ip.valid || ip.proto != IP_PROTO_UDP || ip.l4_len < 8 + 240 || net_be16(ip.l4) != 67) return 0;
    const uint8_t *b = ip.l4 + 8;
    size_t n = ip.l4_len - 8;
    if (yiaddr) *yiaddr = net_be32(b + 16);
    if (xid) *xid = net_be32(b + 4);
    for (size_t i = 240; i + 2 <= n;) {
        if (b[i] == 255) break;
        if (b[i] == 0) {
            i++;
            continue;
        }
        if (b[i] == 53 && i + 2 < n) return b[i + 2];
        i += 2 + b[i + 1];
    }
    return 0;
}

}  // namespace net_test
