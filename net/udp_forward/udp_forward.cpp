#include "net/udp_forward/udp_forward.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kEthHeader = 14;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint8_t kProtoUdp = 17;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// One's complement sum of LEN bytes, added to SUM.
uint32_t sum_bytes(uint32_t sum, const uint8_t *p, size_t len)
{
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += be16(p + i);
    }
    if (len & 1) {
        sum += (uint32_t)p[len - 1] << 8;
    }
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

int64_t now(UdpFwdTable *t) { return t->ops->now_ms(t->opaque); }

void peers_expire(UdpFwdTable *t)
{
    int64_t ms = now(t);
    auto &v = t->peers;
    for (size_t i = 0; i < v.size();) {
        if (ms - v[i].last_used >= kUdpPeerExpiryMs) {
            v.erase(v.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
}

struct in_addr guest_of(const UdpForward *fwd)
{
    return fwd->guest_addr.s_addr ? fwd->guest_addr : fwd->table->dhcp_start;
}

// Whether a peer of any forward to the same guest endpoint already shows
// itself as ADDR:PORT.
bool peer_used(UdpFwdTable *t, UdpForward *fwd, struct in_addr addr, uint16_t port)
{
    for (const UdpPeer &p : t->peers) {
        if (guest_of(p.fwd).s_addr == guest_of(fwd).s_addr && p.fwd->guest_port == fwd->guest_port &&
            p.gv_addr.s_addr == addr.s_addr && p.gv_port == port) {
            return true;
        }
    }
    return false;
}

// The guest-visible address of a datagram's sender; false to drop it.
bool peer_in(UdpFwdTable *t, UdpForward *fwd, const struct sockaddr_in *from, struct in_addr *gv_addr,
             uint16_t *gv_port)
{
    peers_expire(t);
    int64_t ms = now(t);
    for (UdpPeer &p : t->peers) {
        if (p.fwd == fwd && p.host_peer.sin_addr.s_addr == from->sin_addr.s_addr &&
            p.host_peer.sin_port == from->sin_port) {
            p.last_used = ms;
            *gv_addr = p.gv_addr;
            *gv_port = p.gv_port;
            return true;
        }
    }
    if (t->peers.size() >= kUdpPeerMax) {
        return false;
    }
    UdpPeer p;
    p.fwd = fwd;
    p.host_peer = *from;
    p.gv_addr = from->sin_addr;
    p.gv_port = ntohs(from->sin_port);
    if ((ntohl(from->sin_addr.s_addr) >> 24) == 127) {
        p.gv_addr = t->host;
    }
    if (peer_used(t, fwd, p.gv_addr, p.gv_port)) {
        uint32_t port = 16384;
        while (port <= 65535 && peer_used(t, fwd, p.gv_addr, (uint16_t)port)) {
            port++;
        }
        if (port > 65535) {
            return false;
        }
        p.gv_port = (uint16_t)port;
    }
    p.last_used = ms;
    t->peers.insert(t->peers.begin(), p);
    *gv_addr = p.gv_addr;
    *gv_port = p.gv_port;
    return true;
}

// Hands a datagram to the guest as IPv4/UDP frames from the NAT's MAC,
// fragmented to the 1500-byte MTU.
void to_guest(UdpFwdTable *t, UdpForward *fwd, struct in_addr src, uint16_t sport, const uint8_t *data, size_t len,
              const uint8_t guest_mac[6])
{
    struct in_addr dst = guest_of(fwd);
    std::vector<uint8_t> udp(8 + len);
    put_be16(udp.data(), sport);
    put_be16(udp.data() + 2, (uint16_t)fwd->guest_port);
    put_be16(udp.data() + 4, (uint16_t)udp.size());
    memcpy(udp.data() + 8, data, len);
    uint8_t pseudo[12];
    memcpy(pseudo, &src, 4);
    memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = kProtoUdp;
    put_be16(pseudo + 10, (uint16_t)udp.size());
    uint16_t csum = fold(sum_bytes(sum_bytes(0, pseudo, sizeof(pseudo)), udp.data(), udp.size()));
    put_be16(udp.data() + 6, csum ? csum : 0xffff);
    uint16_t id = t->ip_id++;
    const size_t max_payload = 1480;
    for (size_t off = 0; off < udp.size();) {
        size_t n = udp.size() - off;
        bool more = n > max_payload;
        if (more) n = max_payload;
        uint8_t frame[kEthHeader + 20 + max_payload];
        memcpy(frame, guest_mac, 6);
        memcpy(frame + 6, t->nat_mac, 6);
        put_be16(frame + 12, kEtherIpv4);
        uint8_t *ip = frame + kEthHeader;
        memset(ip, 0, 20);
        ip[0] = 0x45;
        put_be16(ip + 2, (uint16_t)(20 + n));
        put_be16(ip + 4, id);
        put_be16(ip + 6, (uint16_t)((more ? 0x2000 : 0) | (off / 8)));
        ip[8] = 64;
        ip[9] = kProtoUdp;
        memcpy(ip + 12, &src, 4);
        memcpy(ip + 16, &dst, 4);
        put_be16(ip + 10, fold(sum_bytes(0, ip, 20)));
        memcpy(ip + 20, udp.data() + off, n);
        t->ops->to_guest(frame, kEthHeader + 20 + n, t->opaque);
        off += n;
    }
}

void forward_free(UdpFwdTable *t, UdpForward *fwd)
{
    auto &v = t->peers;
    for (size_t i = 0; i < v.size();) {
        if (v[i].fwd == fwd) {
            v.erase(v.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
    if (t->ops->closing) {
        t->ops->closing(fwd->fd, t->opaque);
    }
    close(fwd->fd);
    delete fwd;
}

}  // namespace

UdpFwdTable *udp_fwd_table_new(const UdpFwdOps *ops, void *opaque, struct in_addr host, struct in_addr dhcp_start)
{
    UdpFwdTable *t = new UdpFwdTable();
    t->ops = ops;
    t->opaque = opaque;
    t->host = host;
    t->dhcp_start = dhcp_start;
    return t;
}

void udp_fwd_table_free(UdpFwdTable *t)
{
    if (!t) {
        return;
    }
    for (UdpForward *fwd : t->fwds) {
        forward_free(t, fwd);
    }
    delete t;
}

void udp_fwd_learn_guest(UdpFwdTable *t, const uint8_t *frame, size_t len)
{
    if (len >= kEthHeader && !(frame[6] & 1)) {
        memcpy(t->guest_mac, frame + 6, 6);
        t->guest_mac_known = true;
    }
}

void udp_fwd_learn_nat(UdpFwdTable *t, const uint8_t *frame, size_t len)
{
    if (len >= kEthHeader) {
        memcpy(t->nat_mac, frame + 6, 6);
        t->nat_mac_known = true;
    }
}

UdpForward *udp_fwd_add(UdpFwdTable *t, struct in_addr host_addr, int host_port, struct in_addr guest_addr,
                        int guest_port)
{
    if (host_port < 0 || host_port > 65535 || guest_port < 1 || guest_port > 65535) {
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return nullptr;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = host_addr;
    sa.sin_port = htons((uint16_t)host_port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        close(fd);
        return nullptr;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    UdpForward *fwd = new UdpForward{t, fd, host_addr, ntohs(sa.sin_port), guest_addr, guest_port};
    t->fwds.push_back(fwd);
    return fwd;
}

bool udp_fwd_remove(UdpFwdTable *t, struct in_addr host_addr, int host_port)
{
    auto &v = t->fwds;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if ((*it)->host_addr.s_addr == host_addr.s_addr && (*it)->host_port == host_port) {
            UdpForward *fwd = *it;
            v.erase(it);
            forward_free(t, fwd);
            return true;
        }
    }
    return false;
}

void udp_fwd_readable(void *opaque)
{
    UdpForward *fwd = (UdpForward *)opaque;
    UdpFwdTable *t = fwd->table;
    uint8_t buf[65536];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(fwd->fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
    if (n < 0 || fromlen < sizeof(from) || from.sin_family != AF_INET) {
        return;
    }
    // 8 bytes of header and the datagram must fit an IPv4 packet.
    if ((size_t)n > 65535 - 20 - 8) {
        return;
    }
    // Nothing can reach a guest whose MAC is unknown yet.
    uint8_t mac[6];
    if (t->ops->guest_mac) {
        if (!t->ops->guest_mac(guest_of(fwd), mac, t->opaque)) {
            return;
        }
    } else if (t->guest_mac_known) {
        memcpy(mac, t->guest_mac, 6);
    } else {
        return;
    }
    if (!t->nat_mac_known) {
        return;
    }
    struct in_addr gv_addr;
    uint16_t gv_port;
    if (!peer_in(t, fwd, &from, &gv_addr, &gv_port)) {
        return;
    }
    to_guest(t, fwd, gv_addr, gv_port, buf, (size_t)n, mac);
}

bool udp_fwd_from_guest(UdpFwdTable *t, const uint8_t *buf, size_t size)
{
    if (t->fwds.empty() || size < kEthHeader + 28 || be16(buf + 12) != kEtherIpv4) {
        return false;
    }
    const uint8_t *ip = buf + kEthHeader;
    size_t ihl = (ip[0] & 0xf) * 4u;
    size_t total = be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 8 || kEthHeader + total > size || ip[9] != kProtoUdp ||
        (be16(ip + 6) & 0x3fff)) {
        return false;
    }
    const uint8_t *udp = ip + ihl;
    struct in_addr src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    uint16_t sport = be16(udp), dport = be16(udp + 2);
    size_t ulen = be16(udp + 4);
    if (ulen < 8 || ulen > total - ihl) {
        return false;
    }
    peers_expire(t);
    for (UdpPeer &p : t->peers) {
        if (guest_of(p.fwd).s_addr == src.s_addr && p.fwd->guest_port == sport && p.gv_addr.s_addr == dst.s_addr &&
            p.gv_port == dport) {
            p.last_used = now(t);
            sendto(p.fwd->fd, udp + 8, ulen - 8, 0, (struct sockaddr *)&p.host_peer, sizeof(p.host_peer));
            return true;
        }
    }
    return false;
}
