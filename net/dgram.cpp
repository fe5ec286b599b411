// Datagram clients and the "dgram" back end: unicast tunnels between two
// addresses (IPv4 or UNIX), multicast groups, and passed datagram sockets.
#include "net/dgram.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>

#include "util/error.h"
#include "util/main-loop.h"
#include "util/sockets.h"

namespace {

struct NetDgramState {
    NetClientState nc;
    int fd;
    SocketReadState rs;
    bool read_poll, write_poll;
    struct sockaddr_storage dest;
    socklen_t dest_len;  // 0: unaddressed
};

void update_fd_handler(NetDgramState *s);

void dgram_send_completed(NetClientState *nc, ssize_t)
{
    NetDgramState *s = (NetDgramState *)nc;
    if (!s->read_poll) {
        s->read_poll = true;
        update_fd_handler(s);
    }
}

void dgram_readable(void *opaque)
{
    NetDgramState *s = (NetDgramState *)opaque;
    ssize_t size = recv(s->fd, s->rs.buf, sizeof(s->rs.buf), 0);
    if (size < 0) {
        return;
    }
    if (size == 0) {
        s->read_poll = s->write_poll = false;
        update_fd_handler(s);
        return;
    }
    if (yavo_send_packet_async(&s->nc, s->rs.buf, (int)size, dgram_send_completed) == 0) {
        s->read_poll = false;
        update_fd_handler(s);
    }
}

void dgram_writable(void *opaque)
{
    NetDgramState *s = (NetDgramState *)opaque;
    s->write_poll = false;
    update_fd_handler(s);
    yavo_flush_queued_packets(&s->nc);
}

void update_fd_handler(NetDgramState *s)
{
    yavo_set_fd_handler(s->fd, s->read_poll ? dgram_readable : nullptr, s->write_poll ? dgram_writable : nullptr,
                        s);
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

const NetClientOps net_dgram_info = {
    .type = NET_CLIENT_DRIVER_DGRAM,
    .size = sizeof(NetDgramState),
    .receive = net_dgram_receive,
    .cleanup = net_dgram_cleanup,
};

// "host:port" of an inet address into a sockaddr_in.
bool inet_to_sin(const InetSocketAddress *a, struct sockaddr_in *sin, Error **errp)
{
    return convert_host_port(sin, a->host ? a->host : "", a->port ? a->port : "", errp) == 0;
}

}  // namespace

size_t net_dgram_state_size(void) { return sizeof(NetDgramState); }

ssize_t net_dgram_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetDgramState *s = (NetDgramState *)nc;
    ssize_t ret;
    do {
        ret = s->dest_len ? sendto(s->fd, buf, size, 0, (struct sockaddr *)&s->dest, s->dest_len)
                          : send(s->fd, buf, size, 0);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s->write_poll = true;
            update_fd_handler(s);
            return 0;
        }
        return -1;
    }
    return ret;
}

void net_dgram_cleanup(NetClientState *nc)
{
    NetDgramState *s = (NetDgramState *)nc;
    if (s->fd >= 0) {
        yavo_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
}

NetClientState *net_dgram_client_new(const NetClientOps *info, NetClientState *peer, const char *model,
                                     const char *name, int fd, const struct sockaddr *dest, socklen_t dest_len)
{
    NetClientState *nc = yavo_new_net_client(info, peer, model, name);
    NetDgramState *s = (NetDgramState *)nc;
    s->fd = fd;
    if (dest && dest_len <= sizeof(s->dest)) {
        memcpy(&s->dest, dest, dest_len);
        s->dest_len = dest_len;
    }
    s->read_poll = true;
    update_fd_handler(s);
    return nc;
}

int net_socket_mcast_create(const struct sockaddr_in *group, const struct in_addr *localaddr, Error **errp)
{
    if (!IN_MULTICAST(ntohl(group->sin_addr.s_addr))) {
        error_setg(errp, "specified mcastaddr %s (0x%08x) does not contain a multicast address",
                   inet_ntoa(group->sin_addr), ntohl(group->sin_addr.s_addr));
        return -1;
    }
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, "can't create datagram socket");
        return -1;
    }
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val)) < 0) {
        error_setg_errno(errp, errno, "can't set socket option SO_REUSEADDR");
        goto fail;
    }
    if (bind(fd, (const struct sockaddr *)group, sizeof(*group)) < 0) {
        error_setg_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(group->sin_addr));
        goto fail;
    }
    {
        struct ip_mreq imr;
        imr.imr_multiaddr = group->sin_addr;
        imr.imr_interface.s_addr = localaddr ? localaddr->s_addr : htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof(imr)) < 0) {
            error_setg_errno(errp, errno, "can't add socket to multicast group %s", inet_ntoa(imr.imr_multiaddr));
            goto fail;
        }
    }
    {
        uint8_t loop = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
            error_setg_errno(errp, errno, "can't force multicast message to loopback");
            goto fail;
        }
    }
    if (localaddr && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, localaddr, sizeof(*localaddr)) < 0) {
        error_setg_errno(errp, errno, "can't set the default network send interface");
        goto fail;
    }
    set_nonblock(fd);
    return fd;
fail:
    close(fd);
    return -1;
}

int net_init_dgram(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetdevDgramOptions *opts = &netdev->u.dgram;
    SocketAddress *local = opts->local, *remote = opts->remote;
    // Multicast: a remote inet group.
    if (remote && remote->type == SOCKET_ADDRESS_TYPE_INET) {
        struct sockaddr_in group;
        if (!inet_to_sin(&remote->u.inet, &group, nullptr)) {
            group.sin_addr.s_addr = 0;
        }
        if (IN_MULTICAST(ntohl(group.sin_addr.s_addr))) {
            struct in_addr laddr, *lp = nullptr;
            if (local) {
                if (local->type != SOCKET_ADDRESS_TYPE_INET) {
                    error_setg(errp, "only support inet or fd type for local");
                    return -1;
                }
                if (!inet_aton(local->u.inet.host ? local->u.inet.host : "", &laddr)) {
                    error_setg(errp, "localaddr '%s' is not a valid IPv4 address", local->u.inet.host);
                    return -1;
                }
                lp = &laddr;
            }
            int fd = net_socket_mcast_create(&group, lp, errp);
            if (fd < 0) {
                return -1;
            }
            NetClientState *nc =
                net_dgram_client_new(&net_dgram_info, peer, "dgram", name, fd, (struct sockaddr *)&group, sizeof(group));
            yavo_set_info_str(nc, "mcast=%s:%d", inet_ntoa(group.sin_addr), ntohs(group.sin_port));
            return 0;
        }
    }
    if (!local) {
        error_setg(errp, "dgram requires local= parameter");
        return -1;
    }
    if (remote) {
        if (local->type == SOCKET_ADDRESS_TYPE_FD) {
            error_setg(errp, "don't set remote with local.fd");
            return -1;
        }
        if (remote->type != local->type) {
            error_setg(errp, "remote and local types must be the same");
            return -1;
        }
    } else if (local->type != SOCKET_ADDRESS_TYPE_FD) {
        error_setg(errp, "type=inet or type=unix requires remote parameter");
        return -1;
    }
    switch (local->type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        struct sockaddr_in laddr, raddr;
        if (!inet_to_sin(&local->u.inet, &laddr, errp) || !inet_to_sin(&remote->u.inet, &raddr, errp)) {
            return -1;
        }
        int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_setg_errno(errp, errno, "can't create datagram socket");
            return -1;
        }
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
            error_setg_errno(errp, errno, "can't set socket option SO_REUSEADDR");
            close(fd);
            return -1;
        }
        if (bind(fd, (struct sockaddr *)&laddr, sizeof(laddr)) < 0) {
            error_setg_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(laddr.sin_addr));
            close(fd);
            return -1;
        }
        set_nonblock(fd);
        NetClientState *nc =
            net_dgram_client_new(&net_dgram_info, peer, "dgram", name, fd, (struct sockaddr *)&raddr, sizeof(raddr));
        char lbuf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &laddr.sin_addr, lbuf, sizeof(lbuf));
        yavo_set_info_str(nc, "udp=%s:%d/%s:%d", lbuf, ntohs(laddr.sin_port), inet_ntoa(raddr.sin_addr),
                          ntohs(raddr.sin_port));
        return 0;
    }
    case SOCKET_ADDRESS_TYPE_UNIX: {
        struct sockaddr_un laddr = {}, raddr = {};
        const char *lpath = local->u.q_unix.path, *rpath = remote->u.q_unix.path;
        for (const char *p : {lpath, rpath}) {
            if (strlen(p) >= sizeof(laddr.sun_path)) {
                error_setg(errp, "UNIX socket path '%s' is too long", p);
                error_append_hint(errp, "Path must be less than %zu bytes\n", sizeof(laddr.sun_path));
                return -1;
            }
        }
        if (unlink(lpath) < 0 && errno != ENOENT) {
            error_setg_errno(errp, errno, "failed to unlink socket %s", lpath);
            return -1;
        }
        laddr.sun_family = raddr.sun_family = AF_UNIX;
        strcpy(laddr.sun_path, lpath);
        strcpy(raddr.sun_path, rpath);
        int fd = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_setg_errno(errp, errno, "can't create datagram socket");
            return -1;
        }
        if (bind(fd, (struct sockaddr *)&laddr, sizeof(laddr)) < 0) {
            error_setg_errno(errp, errno, "can't bind unix=%s to socket", lpath);
            close(fd);
            return -1;
        }
        set_nonblock(fd);
        NetClientState *nc =
            net_dgram_client_new(&net_dgram_info, peer, "dgram", name, fd, (struct sockaddr *)&raddr, sizeof(raddr));
        yavo_set_info_str(nc, "udp=%s:%s", lpath, rpath);
        return 0;
    }
    case SOCKET_ADDRESS_TYPE_FD: {
        int fd = socket_get_fd(local->u.fd.str, errp);
        if (fd < 0) {
            return -1;
        }
        set_nonblock(fd);
        NetClientState *nc = net_dgram_client_new(&net_dgram_info, peer, "dgram", name, fd, nullptr, 0);
        struct sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (getsockname(fd, (struct sockaddr *)&ss, &len) == 0) {
            yavo_set_info_str(nc, "fd=%d %s", fd, ss.ss_family == AF_UNIX ? "unix" : "inet");
        } else {
            yavo_set_info_str(nc, "fd=%d", fd);
        }
        return 0;
    }
    default:
        error_setg(errp, "only support inet or fd type for local");
        return -1;
    }
}
