// The "user" back end: a private IPv4/IPv6 network with gateway, DHCP, DNS
// and TFTP, reaching the outside through host sockets, built on libslirp.
// This file is the glue: option checks, the library's callbacks, its
// sockets in the main loop's poll, host forwards, saved state and the
// monitor commands.
#include <arpa/inet.h>
#include <glib.h>
#include <slirp/libslirp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "monitor/monitor.h"
#include "net/eth.h"
#include "net/net.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/timer.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

struct UdpForward;
struct UdpPeer;

struct UserNetState {
    NetClientState nc;
    Slirp *slirp;
    Notifier poll_notifier;
    bool poll_added;
    bool savevm_registered;
    // IPv4 UDP host forwards are the engine's own (see below).
    std::vector<UdpForward *> *udp_fwds;
    std::vector<UdpPeer> *udp_peers;
    struct in_addr host;        // the NAT's own (gateway) address
    struct in_addr dhcp_start;  // the default guest of a forward
    uint8_t guest_mac[6], nat_mac[6];
    bool guest_mac_known, nat_mac_known;
    uint16_t ip_id;
};

// An IPv4 UDP host forward owned by the engine: its host socket, and the
// guest side the datagrams go to. Every host peer gets a guest-visible
// address and port of its own (loopback peers appear as the NAT's host
// address, a taken port moves to 16384 and up), so that the guest's
// replies reach the peer they answer.
struct UdpForward {
    UserNetState *s;
    int fd;
    struct in_addr host_addr;
    int host_port;
    struct in_addr guest_addr;
    int guest_port;
};

struct UdpPeer {
    UdpForward *fwd;
    struct sockaddr_in host_peer;
    struct in_addr gv_addr;
    uint16_t gv_port;
    int64_t last_used;  // ms of the virtual clock
};

constexpr int64_t kUdpPeerExpiryMs = 240000;
constexpr size_t kUdpPeerMax = 1024;

std::vector<UserNetState *> slirp_stacks;

struct SlirpTimer {
    YAVOTimer timer;
    Slirp *slirp;
    SlirpTimerId id;
    void *cb_opaque;
};

ssize_t net_slirp_send_packet(const void *pkt, size_t pkt_len, void *opaque)
{
    UserNetState *s = (UserNetState *)opaque;
    if (pkt_len >= ETH_HLEN) {
        memcpy(s->nat_mac, (const uint8_t *)pkt + 6, 6);
        s->nat_mac_known = true;
    }
    uint8_t min_pkt[ETH_ZLEN];
    size_t min_len = sizeof(min_pkt);
    if (!(s->nc.peer && s->nc.peer->do_not_pad) && eth_pad_short_frame(min_pkt, &min_len, pkt, pkt_len)) {
        pkt = min_pkt;
        pkt_len = min_len;
    }
    return yavo_send_packet(&s->nc, (const uint8_t *)pkt, (int)pkt_len);
}

void net_slirp_guest_error(const char *msg, void *) { yavo_log_mask(LOG_GUEST_ERROR, "%s", msg); }

int64_t net_slirp_clock_get_ns(void *) { return yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL); }

void net_slirp_timer_cb(void *opaque)
{
    SlirpTimer *t = (SlirpTimer *)opaque;
    slirp_handle_timer(t->slirp, t->id, t->cb_opaque);
}

void *net_slirp_timer_new_opaque(SlirpTimerId id, void *cb_opaque, void *opaque)
{
    UserNetState *s = (UserNetState *)opaque;
    SlirpTimer *t = g_new0(SlirpTimer, 1);
    t->slirp = s->slirp;
    t->id = id;
    t->cb_opaque = cb_opaque;
    timer_init_full(&t->timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_MS, YAVO_TIMER_ATTR_EXTERNAL, net_slirp_timer_cb,
                    t);
    return t;
}

void net_slirp_timer_free(void *timer, void *)
{
    SlirpTimer *t = (SlirpTimer *)timer;
    timer_del(&t->timer);
    timer_deinit(&t->timer);
    g_free(t);
}

void net_slirp_timer_mod(void *timer, int64_t expire_time, void *)
{
    timer_mod(&((SlirpTimer *)timer)->timer, expire_time);
}

// Sockets are polled through the notifier below; nothing to register.
void net_slirp_register_poll_fd(int, void *) {}
void net_slirp_unregister_poll_fd(int, void *) {}

void net_slirp_notify(void *) { yavo_notify_event(); }

void net_slirp_init_completed(Slirp *slirp, void *opaque) { ((UserNetState *)opaque)->slirp = slirp; }

const SlirpCb slirp_cb = {
    .send_packet = net_slirp_send_packet,
    .guest_error = net_slirp_guest_error,
    .clock_get_ns = net_slirp_clock_get_ns,
    .timer_new = nullptr,
    .timer_free = net_slirp_timer_free,
    .timer_mod = net_slirp_timer_mod,
    .register_poll_fd = net_slirp_register_poll_fd,
    .unregister_poll_fd = net_slirp_unregister_poll_fd,
    .notify = net_slirp_notify,
    .init_completed = net_slirp_init_completed,
    .timer_new_opaque = net_slirp_timer_new_opaque,
};

int slirp_poll_to_gio(int events)
{
    int ret = 0;
    if (events & SLIRP_POLL_IN) ret |= G_IO_IN;
    if (events & SLIRP_POLL_OUT) ret |= G_IO_OUT;
    if (events & SLIRP_POLL_PRI) ret |= G_IO_PRI;
    if (events & SLIRP_POLL_ERR) ret |= G_IO_ERR;
    if (events & SLIRP_POLL_HUP) ret |= G_IO_HUP;
    return ret;
}

int net_slirp_add_poll(int fd, int events, void *opaque)
{
    GArray *pollfds = (GArray *)opaque;
    GPollFD pfd = {fd, (gushort)slirp_poll_to_gio(events), 0};
    int idx = (int)pollfds->len;
    g_array_append_val(pollfds, pfd);
    return idx;
}

int slirp_gio_to_poll(int events)
{
    int ret = 0;
    if (events & G_IO_IN) ret |= SLIRP_POLL_IN;
    if (events & G_IO_OUT) ret |= SLIRP_POLL_OUT;
    if (events & G_IO_PRI) ret |= SLIRP_POLL_PRI;
    if (events & G_IO_ERR) ret |= SLIRP_POLL_ERR;
    if (events & G_IO_HUP) ret |= SLIRP_POLL_HUP;
    return ret;
}

int net_slirp_get_revents(int idx, void *opaque)
{
    GArray *pollfds = (GArray *)opaque;
    if (idx < 0 || (guint)idx >= pollfds->len) {
        return 0;
    }
    return slirp_gio_to_poll(g_array_index(pollfds, GPollFD, idx).revents);
}

void net_slirp_poll_notify(Notifier *notifier, void *data)
{
    MainLoopPollInfo *poll = (MainLoopPollInfo *)data;
    UserNetState *s = (UserNetState *)((uint8_t *)notifier - offsetof(UserNetState, poll_notifier));
    switch (poll->state) {
    case MAIN_LOOP_POLL_FILL:
        slirp_pollfds_fill(s->slirp, &poll->timeout, net_slirp_add_poll, poll->pollfds);
        break;
    case MAIN_LOOP_POLL_OK:
    case MAIN_LOOP_POLL_ERR:
        slirp_pollfds_poll(s->slirp, poll->state == MAIN_LOOP_POLL_ERR, net_slirp_get_revents, poll->pollfds);
        break;
    }
}

bool udp_hostfwd_out(UserNetState *s, const uint8_t *buf, size_t size);

ssize_t net_slirp_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    UserNetState *s = (UserNetState *)nc;
    if (size >= ETH_HLEN && !(buf[6] & 1)) {
        memcpy(s->guest_mac, buf + 6, 6);
        s->guest_mac_known = true;
    }
    if (udp_hostfwd_out(s, buf, size)) {
        return (ssize_t)size;
    }
    slirp_input(s->slirp, buf, (int)size);
    return (ssize_t)size;
}

// ---------------------------------------------------------------------------
// IPv4 UDP host forwards

void udp_peers_expire(UserNetState *s)
{
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    auto &v = *s->udp_peers;
    for (size_t i = 0; i < v.size();) {
        if (now - v[i].last_used >= kUdpPeerExpiryMs) {
            v.erase(v.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
}

// Whether a peer of any forward to the same guest endpoint already shows
// itself as ADDR:PORT.
bool udp_peer_used(UserNetState *s, UdpForward *fwd, struct in_addr addr, uint16_t port)
{
    for (const UdpPeer &p : *s->udp_peers) {
        if (p.fwd->guest_addr.s_addr == fwd->guest_addr.s_addr && p.fwd->guest_port == fwd->guest_port &&
            p.gv_addr.s_addr == addr.s_addr && p.gv_port == port) {
            return true;
        }
    }
    return false;
}

// The guest-visible address of a datagram's sender; false to drop it.
bool udp_hostfwd_in(UserNetState *s, UdpForward *fwd, const struct sockaddr_in *from, struct in_addr *gv_addr,
                    uint16_t *gv_port)
{
    udp_peers_expire(s);
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    for (UdpPeer &p : *s->udp_peers) {
        if (p.fwd == fwd && p.host_peer.sin_addr.s_addr == from->sin_addr.s_addr &&
            p.host_peer.sin_port == from->sin_port) {
            p.last_used = now;
            *gv_addr = p.gv_addr;
            *gv_port = p.gv_port;
            return true;
        }
    }
    if (s->udp_peers->size() >= kUdpPeerMax) {
        return false;
    }
    UdpPeer p;
    p.fwd = fwd;
    p.host_peer = *from;
    p.gv_addr = from->sin_addr;
    p.gv_port = ntohs(from->sin_port);
    if ((ntohl(from->sin_addr.s_addr) >> 24) == 127) {
        p.gv_addr = s->host;
    }
    if (udp_peer_used(s, fwd, p.gv_addr, p.gv_port)) {
        uint32_t port = 16384;
        while (port <= 65535 && udp_peer_used(s, fwd, p.gv_addr, (uint16_t)port)) {
            port++;
        }
        if (port > 65535) {
            return false;
        }
        p.gv_port = (uint16_t)port;
    }
    p.last_used = now;
    s->udp_peers->insert(s->udp_peers->begin(), p);
    *gv_addr = p.gv_addr;
    *gv_port = p.gv_port;
    return true;
}

// Hands a datagram to the guest as IPv4/UDP frames from the NAT's MAC,
// fragmented to the 1500-byte MTU.
void udp_to_guest(UserNetState *s, UdpForward *fwd, struct in_addr src, uint16_t sport, const uint8_t *data,
                  size_t len)
{
    struct in_addr dst = fwd->guest_addr.s_addr ? fwd->guest_addr : s->dhcp_start;
    std::vector<uint8_t> udp(8 + len);
    net_stw_be(udp.data(), sport);
    net_stw_be(udp.data() + 2, (uint16_t)fwd->guest_port);
    net_stw_be(udp.data() + 4, (uint16_t)udp.size());
    memcpy(udp.data() + 8, data, len);
    uint8_t addrs[8];
    memcpy(addrs, &src, 4);
    memcpy(addrs + 4, &dst, 4);
    uint16_t csum = net_checksum_tcpudp((uint16_t)udp.size(), IP_PROTO_UDP, addrs, udp.data());
    net_stw_be(udp.data() + 6, csum ? csum : 0xffff);
    uint16_t id = s->ip_id++;
    const size_t max_payload = 1480;
    for (size_t off = 0; off < udp.size();) {
        size_t n = udp.size() - off;
        bool more = n > max_payload;
        if (more) n = max_payload;
        uint8_t frame[ETH_HLEN + 20 + 1480];
        memcpy(frame, s->guest_mac, 6);
        memcpy(frame + 6, s->nat_mac, 6);
        net_stw_be(frame + 12, ETH_P_IP);
        uint8_t *ip = frame + ETH_HLEN;
        memset(ip, 0, 20);
        ip[0] = 0x45;
        net_stw_be(ip + 2, (uint16_t)(20 + n));
        net_stw_be(ip + 4, id);
        net_stw_be(ip + 6, (uint16_t)((more ? 0x2000 : 0) | (off / 8)));
        ip[8] = 64;
        ip[9] = IP_PROTO_UDP;
        memcpy(ip + 12, &src, 4);
        memcpy(ip + 16, &dst, 4);
        eth_fix_ip4_checksum(ip, 20);
        memcpy(ip + 20, udp.data() + off, n);
        size_t flen = ETH_HLEN + 20 + n;
        net_slirp_send_packet(frame, flen, s);
        off += n;
    }
}

void udp_fwd_readable(void *opaque)
{
    UdpForward *fwd = (UdpForward *)opaque;
    UserNetState *s = fwd->s;
    uint8_t buf[65536];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(fwd->fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fromlen);
    if (n < 0 || from.sin_family != AF_INET) {
        return;
    }
    // Nothing can reach a guest whose MAC is unknown yet.
    if (!s->guest_mac_known || !s->nat_mac_known) {
        return;
    }
    struct in_addr gv_addr;
    uint16_t gv_port;
    if (!udp_hostfwd_in(s, fwd, &from, &gv_addr, &gv_port)) {
        return;
    }
    udp_to_guest(s, fwd, gv_addr, gv_port, buf, (size_t)n);
}

// A guest datagram that answers a mapped peer goes straight to that peer
// from its forward's socket. True when it was taken.
bool udp_hostfwd_out(UserNetState *s, const uint8_t *buf, size_t size)
{
    if (s->udp_fwds->empty() || size < ETH_HLEN + 28 || net_be16(buf + 12) != ETH_P_IP) {
        return false;
    }
    const uint8_t *ip = buf + ETH_HLEN;
    size_t ihl = (ip[0] & 0xf) * 4u;
    size_t total = net_be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 8 || ETH_HLEN + total > size || ip[9] != IP_PROTO_UDP ||
        (net_be16(ip + 6) & 0x3fff)) {
        return false;
    }
    const uint8_t *udp = ip + ihl;
    struct in_addr src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    uint16_t sport = net_be16(udp), dport = net_be16(udp + 2);
    size_t ulen = net_be16(udp + 4);
    if (ulen < 8 || ulen > total - ihl) {
        return false;
    }
    udp_peers_expire(s);
    for (UdpPeer &p : *s->udp_peers) {
        struct in_addr gaddr = p.fwd->guest_addr.s_addr ? p.fwd->guest_addr : s->dhcp_start;
        if (gaddr.s_addr == src.s_addr && p.fwd->guest_port == sport && p.gv_addr.s_addr == dst.s_addr &&
            p.gv_port == dport) {
            p.last_used = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
            sendto(p.fwd->fd, udp + 8, ulen - 8, 0, (struct sockaddr *)&p.host_peer, sizeof(p.host_peer));
            return true;
        }
    }
    return false;
}

int udp_hostfwd_add(UserNetState *s, struct in_addr host_addr, int host_port, struct in_addr guest_addr,
                    int guest_port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = host_addr;
    sa.sin_port = htons((uint16_t)host_port);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    UdpForward *fwd = new UdpForward{s, fd, host_addr, ntohs(sa.sin_port), guest_addr, guest_port};
    s->udp_fwds->push_back(fwd);
    yavo_set_fd_handler(fd, udp_fwd_readable, nullptr, fwd);
    return 0;
}

void udp_hostfwd_free(UserNetState *s, UdpForward *fwd)
{
    auto &v = *s->udp_peers;
    for (size_t i = 0; i < v.size();) {
        if (v[i].fwd == fwd) {
            v.erase(v.begin() + (ptrdiff_t)i);
        } else {
            i++;
        }
    }
    yavo_set_fd_handler(fwd->fd, nullptr, nullptr, nullptr);
    close(fwd->fd);
    delete fwd;
}

// Removes the engine's forward on HOST_ADDR:HOST_PORT; false when none.
bool udp_hostfwd_remove(UserNetState *s, struct in_addr host_addr, int host_port)
{
    auto &v = *s->udp_fwds;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if ((*it)->host_addr.s_addr == host_addr.s_addr && (*it)->host_port == host_port) {
            UdpForward *fwd = *it;
            v.erase(it);
            udp_hostfwd_free(s, fwd);
            return true;
        }
    }
    return false;
}

ssize_t net_slirp_stream_write(const void *buf, size_t len, void *opaque)
{
    YAVOFile *f = (YAVOFile *)opaque;
    yavo_put_buffer(f, (const uint8_t *)buf, len);
    return yavo_file_get_error(f) ? -1 : (ssize_t)len;
}

ssize_t net_slirp_stream_read(void *buf, size_t len, void *opaque)
{
    return (ssize_t)yavo_get_buffer((YAVOFile *)opaque, (uint8_t *)buf, len);
}

void net_slirp_state_save(YAVOFile *f, void *opaque)
{
    slirp_state_save(((UserNetState *)opaque)->slirp, net_slirp_stream_write, f);
}

int net_slirp_state_load(YAVOFile *f, void *opaque, int version_id)
{
    return slirp_state_load(((UserNetState *)opaque)->slirp, version_id, net_slirp_stream_read, f);
}

const LiveSaveHandlers savevm_slirp_state = {
    .save_state = net_slirp_state_save,
    .load_state = net_slirp_state_load,
};

void net_slirp_cleanup(NetClientState *nc)
{
    UserNetState *s = (UserNetState *)nc;
    if (s->poll_added) {
        main_loop_poll_remove_notifier(&s->poll_notifier);
    }
    if (s->savevm_registered) {
        unregister_savevm(nullptr, "slirp", s);
    }
    if (s->udp_fwds) {
        for (UdpForward *fwd : *s->udp_fwds) {
            udp_hostfwd_free(s, fwd);
        }
        delete s->udp_fwds;
        s->udp_fwds = nullptr;
    }
    delete s->udp_peers;
    s->udp_peers = nullptr;
    if (s->slirp) {
        slirp_cleanup(s->slirp);
        s->slirp = nullptr;
    }
    for (auto it = slirp_stacks.begin(); it != slirp_stacks.end(); ++it) {
        if (*it == s) {
            slirp_stacks.erase(it);
            break;
        }
    }
}

const NetClientOps net_slirp_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(UserNetState),
    .receive = net_slirp_receive,
    .cleanup = net_slirp_cleanup,
};

// A C integer (decimal, 0x hex, 0 octal) at the start of p; trailing text
// ignored. False when no digit starts p.
bool parse_c_int(const char *p, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (end == p || errno) {
        return false;
    }
    *out = v;
    return true;
}

// Copies the text of *pp up to sep into buf (at most n-1 characters) and
// moves *pp past sep; false when sep is absent.
bool get_str_sep(char *buf, size_t n, const char **pp, int sep)
{
    const char *p = *pp;
    const char *q = strchr(p, sep);
    if (!q) {
        return false;
    }
    size_t len = (size_t)(q - p);
    if (len > n - 1) {
        len = n - 1;
    }
    memcpy(buf, p, len);
    buf[len] = 0;
    *pp = q + 1;
    return true;
}

int slirp_hostfwd(UserNetState *s, const char *redir_str, Error **errp)
{
    struct in_addr host_addr = {INADDR_ANY};
    struct in_addr guest_addr = {0};
    char buf[256];
    const char *p = redir_str;
    const char *fail_reason = "Unknown reason";
    int is_udp = 0;
    long host_port, guest_port;
    if (!p || !get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "No : separators";
        goto fail_syntax;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        fail_reason = "Bad protocol name";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "Missing : separator";
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &host_addr)) {
        fail_reason = "Bad host address";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, '-')) {
        fail_reason = "Bad host port separator";
        goto fail_syntax;
    }
    if (!parse_c_int(buf, &host_port) || host_port < 0 || host_port > 65535) {
        fail_reason = "Bad host port";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "Missing guest address";
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &guest_addr)) {
        fail_reason = "Bad guest address";
        goto fail_syntax;
    }
    if (!parse_c_int(p, &guest_port) || guest_port < 1 || guest_port > 65535) {
        fail_reason = "Bad guest port";
        goto fail_syntax;
    }
    if (is_udp ? udp_hostfwd_add(s, host_addr, (int)host_port, guest_addr, (int)guest_port) < 0
               : slirp_add_hostfwd(s->slirp, is_udp, host_addr, (int)host_port, guest_addr, (int)guest_port) < 0) {
        error_setg(errp, "Could not set up host forwarding rule '%s'", redir_str);
        return -1;
    }
    return 0;

fail_syntax:
    error_setg(errp, "Invalid host forwarding rule '%s' (%s)", redir_str, fail_reason);
    return -1;
}

// The netmask implied by a network address without an explicit length.
uint32_t classful_mask(uint32_t net)
{
    if (!(net & 0x80000000u)) return 0xff000000u;
    if ((net & 0xfff00000u) == 0xac100000u) return 0xfff00000u;  // 172.16.0.0/12
    if ((net & 0xc0000000u) == 0x80000000u || (net & 0xffff0000u) == 0xc0a80000u) return 0xffff0000u;
    if ((net & 0xffff0000u) == 0xc6120000u) return 0xfffe0000u;  // 198.18.0.0/15
    if ((net & 0xe0000000u) == 0xc0000000u) return 0xffffff00u;
    return 0xfffffff0u;
}

bool in6_equal_net(const struct in6_addr *a, const struct in6_addr *b, int prefix_len)
{
    if (memcmp(a, b, prefix_len / 8)) {
        return false;
    }
    if (prefix_len % 8 == 0) {
        return true;
    }
    int mask = 0xff << (8 - prefix_len % 8);
    return (a->s6_addr[prefix_len / 8] & mask) == (b->s6_addr[prefix_len / 8] & mask);
}

UserNetState *slirp_lookup(Monitor *mon, const char *id)
{
    if (id) {
        NetClientState *nc = yavo_find_netdev(id);
        if (!nc) {
            monitor_printf(mon, "unrecognized netdev id '%s'\n", id);
            return nullptr;
        }
        if (strcmp(nc->model, "user")) {
            monitor_printf(mon, "invalid device specified\n");
            return nullptr;
        }
        return (UserNetState *)nc;
    }
    if (slirp_stacks.empty()) {
        monitor_printf(mon, "user mode network stack not in use\n");
        return nullptr;
    }
    return slirp_stacks.front();
}

void hmp_hostfwd_add(Monitor *mon, const YDict *args)
{
    const char *arg1 = ydict_get_str(args, "arg1");
    const char *arg2 = ydict_get_try_str(args, "arg2");
    const char *redir_str = arg2 ? arg2 : arg1;
    UserNetState *s = slirp_lookup(mon, arg2 ? arg1 : nullptr);
    if (!s) {
        return;
    }
    Error *err = nullptr;
    slirp_hostfwd(s, redir_str, &err);
    hmp_handle_error(mon, err);
}

void hmp_hostfwd_remove(Monitor *mon, const YDict *args)
{
    const char *arg1 = ydict_get_str(args, "arg1");
    const char *arg2 = ydict_get_try_str(args, "arg2");
    const char *src_str = arg2 ? arg2 : arg1;
    UserNetState *s = slirp_lookup(mon, arg2 ? arg1 : nullptr);
    if (!s) {
        return;
    }
    char buf[256];
    const char *p = src_str;
    struct in_addr host_addr = {INADDR_ANY};
    int is_udp;
    char *end;
    long host_port;
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        goto fail;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        goto fail;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        goto fail;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &host_addr)) {
        goto fail;
    }
    host_port = strtol(p, &end, 10);
    if (end == p || *end || host_port < 0 || host_port > 65535) {
        goto fail;
    }
    {
        bool removed = is_udp ? udp_hostfwd_remove(s, host_addr, (int)host_port)
                              : slirp_remove_hostfwd(s->slirp, is_udp, host_addr, (int)host_port) == 0;
        monitor_printf(mon, "host forwarding rule for %s %s\n", src_str, removed ? "removed" : "not found");
    }
    return;
fail:
    monitor_printf(mon, "invalid format\n");
}

void hmp_info_usernet(Monitor *mon, const YDict *)
{
    for (UserNetState *s : slirp_stacks) {
        int id;
        bool got = net_hub_id_for_client(&s->nc, &id) == 0;
        g_autofree char *info = slirp_connection_info(s->slirp);
        monitor_printf(mon, "Hub %d (%s):\n%s", got ? id : -1, s->nc.name, info);
        // The engine's own UDP forwards, in the library's columns, each
        // followed by its mapped peers.
        for (UdpForward *fwd : *s->udp_fwds) {
            char haddr[INET_ADDRSTRLEN], gaddr[INET_ADDRSTRLEN];
            struct in_addr g = fwd->guest_addr.s_addr ? fwd->guest_addr : s->dhcp_start;
            inet_ntop(AF_INET, &fwd->host_addr, haddr, sizeof(haddr));
            inet_ntop(AF_INET, &g, gaddr, sizeof(gaddr));
            monitor_printf(mon, "  %-19s %3d %15s %5d %15s %5d %5d %5d\n", "UDP[HOST_FORWARD]", fwd->fd, haddr,
                           fwd->host_port, gaddr, fwd->guest_port, 0, 0);
            for (const UdpPeer &p : *s->udp_peers) {
                if (p.fwd != fwd) continue;
                char paddr[INET_ADDRSTRLEN], vaddr[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &p.host_peer.sin_addr, paddr, sizeof(paddr));
                inet_ntop(AF_INET, &p.gv_addr, vaddr, sizeof(vaddr));
                monitor_printf(mon, "  %-19s %3s %15s %5d %15s %5d\n", "UDP[PEER]", "", paddr,
                               ntohs(p.host_peer.sin_port), vaddr, p.gv_port);
            }
        }
    }
}

void net_slirp_hmp_register(void)
{
    monitor_register_hmp("hostfwd_add", false, hmp_hostfwd_add);
    monitor_register_hmp("hostfwd_remove", false, hmp_hostfwd_remove);
    monitor_register_hmp("usernet", true, hmp_info_usernet);
}

}  // namespace

type_init(net_slirp_hmp_register)

int net_init_slirp(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetdevUserOptions *user = &netdev->u.user;
    bool ipv4 = true, ipv6 = true;
    if ((user->has_ipv6 && user->ipv6 && !user->has_ipv4) || (user->has_ipv4 && !user->ipv4)) {
        ipv4 = false;
    }
    if ((user->has_ipv4 && user->ipv4 && !user->has_ipv6) || (user->has_ipv6 && !user->ipv6)) {
        ipv6 = false;
    }
    g_autofree char *vnet = user->net ? g_strdup(user->net)
                            : user->ip ? g_strdup_printf("%s/24", user->ip)
                                       : nullptr;
    bool restricted = user->has_restrict && user->restrict;

    if (!ipv4 && (vnet || user->host || user->dns)) {
        error_setg(errp, "IPv4 disabled but netmask/host/dns provided");
        return -1;
    }
    if (!ipv6 && (user->ipv6_prefix || user->ipv6_host || user->ipv6_dns)) {
        error_setg(errp, "IPv6 disabled but prefix/host6/dns6 provided");
        return -1;
    }
    if (!ipv4 && !ipv6) {
        error_setg(errp, "IPv4 and IPv6 disabled");
        return -1;
    }

    struct in_addr net = {htonl(0x0a000200)}, mask = {htonl(0xffffff00)};
    if (vnet) {
        char buf[20];
        const char *slash = strchr(vnet, '/');
        if (!slash) {
            if (!inet_aton(vnet, &net)) {
                error_setg(errp, "Failed to parse netmask");
                return -1;
            }
            mask.s_addr = htonl(classful_mask(ntohl(net.s_addr)));
        } else {
            size_t len = (size_t)(slash - vnet);
            if (len > 19) {
                len = 19;
            }
            memcpy(buf, vnet, len);
            buf[len] = 0;
            if (!inet_aton(buf, &net)) {
                error_setg(errp, "Failed to parse netmask");
                return -1;
            }
            char *end;
            long shift = strtol(slash + 1, &end, 10);
            if (*end != '\0') {
                if (!inet_aton(slash + 1, &mask)) {
                    error_setg(errp, "Failed to parse netmask (trailing chars)");
                    return -1;
                }
            } else if (shift < 4 || shift > 32) {
                error_setg(errp, "Invalid netmask provided (must be in range 4-32)");
                return -1;
            } else {
                mask.s_addr = htonl(0xffffffffu << (32 - shift));
            }
        }
        net.s_addr &= mask.s_addr;
    }
    struct in_addr host = {(net.s_addr & mask.s_addr) | (htonl(0x00000202) & ~mask.s_addr)};
    struct in_addr dhcp = {(net.s_addr & mask.s_addr) | (htonl(0x0000020f) & ~mask.s_addr)};
    struct in_addr dns = {(net.s_addr & mask.s_addr) | (htonl(0x00000203) & ~mask.s_addr)};

    if (user->host) {
        if (!inet_aton(user->host, &host)) {
            error_setg(errp, "Failed to parse host");
            return -1;
        }
        if ((host.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "Host doesn't belong to network");
            return -1;
        }
    }
    if (user->dns) {
        if (!inet_aton(user->dns, &dns)) {
            error_setg(errp, "Failed to parse DNS");
            return -1;
        }
        if (restricted && (dns.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "DNS doesn't belong to network");
            return -1;
        }
        if (dns.s_addr == host.s_addr) {
            error_setg(errp, "DNS must be different from host");
            return -1;
        }
    }
    if (user->dhcpstart) {
        if (!inet_aton(user->dhcpstart, &dhcp)) {
            error_setg(errp, "Failed to parse DHCP start address");
            return -1;
        }
        if ((dhcp.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "DHCP doesn't belong to network");
            return -1;
        }
        if (dhcp.s_addr == host.s_addr || dhcp.s_addr == dns.s_addr) {
            error_setg(errp, "DHCP must be different from host and DNS");
            return -1;
        }
    }

    struct in6_addr ip6_prefix, ip6_host, ip6_dns;
    inet_pton(AF_INET6, "fec0::", &ip6_prefix);
    if (user->ipv6_prefix && inet_pton(AF_INET6, user->ipv6_prefix, &ip6_prefix) != 1) {
        error_setg(errp, "Failed to parse IPv6 prefix");
        return -1;
    }
    int64_t prefixlen = user->has_ipv6_prefixlen ? user->ipv6_prefixlen : 64;
    if (prefixlen == 0) {
        prefixlen = 64;
    }
    if (prefixlen < 0 || prefixlen > 126) {
        error_setg(errp, "Invalid IPv6 prefix provided (IPv6 prefix length must be between 0 and 126)");
        return -1;
    }
    if (user->ipv6_host) {
        if (inet_pton(AF_INET6, user->ipv6_host, &ip6_host) != 1) {
            error_setg(errp, "Failed to parse IPv6 host");
            return -1;
        }
        if (!in6_equal_net(&ip6_prefix, &ip6_host, (int)prefixlen)) {
            error_setg(errp, "IPv6 Host doesn't belong to network");
            return -1;
        }
    } else {
        ip6_host = ip6_prefix;
        ip6_host.s6_addr[15] |= 2;
    }
    if (user->ipv6_dns) {
        if (inet_pton(AF_INET6, user->ipv6_dns, &ip6_dns) != 1) {
            error_setg(errp, "Failed to parse IPv6 DNS");
            return -1;
        }
        if (restricted && !in6_equal_net(&ip6_prefix, &ip6_dns, (int)prefixlen)) {
            error_setg(errp, "IPv6 DNS doesn't belong to network");
            return -1;
        }
    } else {
        ip6_dns = ip6_prefix;
        ip6_dns.s6_addr[15] |= 3;
    }
    if (user->domainname && !*user->domainname) {
        error_setg(errp, "'domainname' parameter cannot be empty");
        return -1;
    }
    if (user->domainname && strlen(user->domainname) > 255) {
        error_setg(errp, "'domainname' parameter cannot exceed 255 bytes");
        return -1;
    }
    if (user->hostname && strlen(user->hostname) > 255) {
        error_setg(errp, "'vhostname' parameter cannot exceed 255 bytes");
        return -1;
    }
    if (user->tftp_server_name && strlen(user->tftp_server_name) > 255) {
        error_setg(errp, "'tftp-server-name' parameter cannot exceed 255 bytes");
        return -1;
    }

    std::vector<const char *> dnssearch;
    for (NetdevUserDomainSuffixList *l = user->dnssearch; l; l = l->next) {
        dnssearch.push_back(l->value->str);
    }
    dnssearch.push_back(nullptr);

    NetClientState *nc = yavo_new_net_client(&net_slirp_info, peer, "user", name);
    UserNetState *s = (UserNetState *)nc;
    s->udp_fwds = new std::vector<UdpForward *>();
    s->udp_peers = new std::vector<UdpPeer>();
    s->host = host;
    s->dhcp_start = dhcp;
    char netbuf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, netbuf, sizeof(netbuf));
    yavo_set_info_str(nc, "net=%s,restrict=%s", netbuf, restricted ? "on" : "off");

    SlirpConfig cfg = {};
    cfg.version = 4;
    cfg.restricted = restricted;
    cfg.in_enabled = ipv4;
    cfg.vnetwork = net;
    cfg.vnetmask = mask;
    cfg.vhost = host;
    cfg.in6_enabled = ipv6;
    cfg.vprefix_addr6 = ip6_prefix;
    cfg.vprefix_len = (uint8_t)prefixlen;
    cfg.vhost6 = ip6_host;
    cfg.vhostname = user->hostname;
    cfg.tftp_server_name = user->tftp_server_name;
    cfg.tftp_path = user->tftp;
    cfg.bootfile = user->bootfile;
    cfg.vdhcp_start = dhcp;
    cfg.vnameserver = dns;
    cfg.vnameserver6 = ip6_dns;
    cfg.vdnssearch = dnssearch.size() > 1 ? dnssearch.data() : nullptr;
    cfg.vdomainname = user->domainname;
    s->slirp = slirp_new(&cfg, &slirp_cb, s);
    slirp_stacks.push_back(s);
    g_assert(slirp_state_version() == 4);
    register_savevm_live("slirp", -1, slirp_state_version(), &savevm_slirp_state, s);
    s->savevm_registered = true;
    s->poll_notifier.notify = net_slirp_poll_notify;
    main_loop_poll_add_notifier(&s->poll_notifier);
    s->poll_added = true;

    for (NetdevUserHostForwardList *l = user->hostfwd; l; l = l->next) {
        g_autofree char *rule = g_strndup(l->value->str, 1023);
        if (slirp_hostfwd(s, rule, errp) < 0) {
            yavo_del_net_client(nc);
            return -1;
        }
    }
    if (user->guestfwd) {
        error_setg(errp, "Invalid guest forwarding rule '%s'", user->guestfwd->value->str);
        yavo_del_net_client(nc);
        return -1;
    }
    return 0;
}
