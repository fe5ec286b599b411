// The legacy "socket" back end: a TCP stream (listen or connect; frames
// with a length prefix), an IPv4 multicast group, a UDP tunnel, or a passed
// socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/dgram.h"
#include "net/net.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"

// Turns one socket netdev description into a network client. net_init_socket checks that a single
// mode was chosen, then the matching branch opens or adopts a descriptor and hands it to a new
// client; on failure it returns -1 with errp set and closes whatever descriptor it held. Datagram
// descriptors go to net_dgram_client_new with the ops table built here, stream descriptors to
// net_socket_stream_new, which also installs the event handlers. No branch fails after its client
// exists, so the descriptor has one owner at a time.
NetClientState *net_socket_stream_new(NetClientState *peer, const char *name, int listen_fd, int fd,
                                      bool connecting);

namespace {

ssize_t socket_dgram_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    return net_dgram_receive(nc, buf, size);
}

// The state size comes from a call because the datagram state's layout is not visible here.
NetClientOps make_dgram_info()
{
    NetClientOps o = {};
    o.type = NET_CLIENT_DRIVER_SOCKET;
    o.size = net_dgram_state_size();
    o.receive = socket_dgram_receive;
    o.cleanup = net_dgram_cleanup;
    return o;
}
// Shared by the three datagram cases: a passed SOCK_DGRAM descriptor, mcast= and udp=.
const NetClientOps net_socket_dgram_info = make_dgram_info();

// Reads the flags first so that the others already set on the descriptor survive.
void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetdevSocketOptions *sock = &netdev->u.socket;
    // Each !! turns a pointer into 0 or 1, so the sum counts the modes given. listen= with
    // connect= gives 2 and no mode gives 0; both are refused. An empty string still counts, as
    // only the pointer is tested.
    if (!!sock->fd + !!sock->listen + !!sock->connect + !!sock->mcast + !!sock->udp != 1) {
        error_setg(errp, "exactly one of listen=, connect=, mcast= or udp= is required");
        return -1;
    }
    if (sock->localaddr && !sock->mcast && !sock->udp) {
        error_setg(errp, "localaddr= is only valid with mcast= or udp=");
        return -1;
    }
    if (sock->fd) {
        int fd = socket_get_fd(sock->fd, errp);
        if (fd < 0) {
            return -1;
        }
        // The kernel's own record of the socket type decides between datagram and stream handling.
        // From here on every failure must close fd.
        int so_type = -1;
        socklen_t optlen = sizeof(so_type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &so_type, &optlen) < 0) {
            error_setg(errp, "can't get socket option SO_TYPE");
            close(fd);
            return -1;
        }
        if (so_type != SOCK_DGRAM && so_type != SOCK_STREAM) {
            error_setg(errp, "socket type=%d for fd=%d must be either SOCK_DGRAM or SOCK_STREAM", so_type, fd);
            close(fd);
            return -1;
        }
        set_nonblock(fd);
        NetClientState *nc;
        if (so_type == SOCK_DGRAM) {
            // A passed datagram socket comes with no destination address, hence the null pointer
            // and zero length.
            nc = net_dgram_client_new(&net_socket_dgram_info, peer, "socket", name, fd, nullptr, 0);
            yavo_set_info_str(nc, "socket: fd=%d", fd);
        } else {
            // A passed stream socket is taken as already connected, so it goes in as the data
            // connection.
            nc = net_socket_stream_new(peer, name, -1, fd, false);
            yavo_set_info_str(nc, "socket: fd=%d", fd);
        }
        return 0;
    }
    if (sock->listen) {
        struct sockaddr_in saddr;
        if (parse_host_port(&saddr, sock->listen, errp) < 0) {
            return -1;
        }
        int fd = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_setg_errno(errp, errno, "can't create stream socket");
            return -1;
        }
        int one = 1;
        // Lets the port be bound again while old connections linger in TIME_WAIT. The result is
        // not checked; a conflict shows up in bind.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, (struct sockaddr *)&saddr, sizeof(saddr)) < 0) {
            // The error is recorded before close, which may change errno.
            error_setg_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(saddr.sin_addr));
            close(fd);
            return -1;
        }
        if (listen(fd, 0) < 0) {
            error_setg_errno(errp, errno, "can't listen on socket");
            close(fd);
            return -1;
        }
        // The stream client makes the descriptor non-blocking and keeps its link down until a
        // connection is accepted.
        net_socket_stream_new(peer, name, fd, -1, false);
        return 0;
    }
    if (sock->connect) {
        struct sockaddr_in saddr;
        if (parse_host_port(&saddr, sock->connect, errp) < 0) {
            return -1;
        }
        int fd = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_setg_errno(errp, errno, "can't create stream socket");
            return -1;
        }
        // Set before connect, so that a slow handshake does not block the caller.
        set_nonblock(fd);
        bool connected = false;
        for (;;) {
            if (connect(fd, (struct sockaddr *)&saddr, sizeof(saddr)) == 0) {
                connected = true;
                break;
            }
            if (errno == EINTR || errno == EWOULDBLOCK) {
                continue;
            }
            // The handshake goes on in the background. This is not a failure: connected stays
            // false and the client waits for the outcome in net_socket_connect_done.
            if (errno == EINPROGRESS || errno == EALREADY) {
                break;
            }
            error_setg_errno(errp, errno, "can't connect socket");
            close(fd);
            return -1;
        }
        NetClientState *nc = net_socket_stream_new(peer, name, -1, fd, !connected);
        yavo_set_info_str(nc, "socket: connect to %s:%d", inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
        return 0;
    }
    if (sock->mcast) {
        struct sockaddr_in group;
        if (parse_host_port(&group, sock->mcast, errp) < 0) {
            return -1;
        }
        // lp stays null without localaddr=, which tells the group setup that no local address was
        // chosen.
        struct in_addr laddr, *lp = nullptr;
        if (sock->localaddr) {
            // A bare address without a port, unlike localaddr= with udp=, which is parsed as host
            // and port.
            if (!inet_aton(sock->localaddr, &laddr)) {
                error_setg(errp, "localaddr '%s' is not a valid IPv4 address", sock->localaddr);
                return -1;
            }
            lp = &laddr;
        }
        int fd = net_socket_mcast_create(&group, lp, errp);
        if (fd < 0) {
            return -1;
        }
        // The group address doubles as the destination for outgoing frames.
        NetClientState *nc = net_dgram_client_new(&net_socket_dgram_info, peer, "socket", name, fd,
                                                  (struct sockaddr *)&group, sizeof(group));
        yavo_set_info_str(nc, "socket: mcast=%s:%d", inet_ntoa(group.sin_addr), ntohs(group.sin_port));
        return 0;
    }
    // udp
    if (!sock->localaddr) {
        error_setg(errp, "localaddr= is mandatory with udp=");
        return -1;
    }
    struct sockaddr_in laddr, raddr;
    // laddr is the end bound here and raddr is where frames are sent. The || stops at the first
    // failure, so errp is set once.
    if (parse_host_port(&laddr, sock->localaddr, errp) < 0 || parse_host_port(&raddr, sock->udp, errp) < 0) {
        return -1;
    }
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_setg_errno(errp, errno, "can't create datagram socket");
        return -1;
    }
    int one = 1;
    // Unlike in the listen= case, a failure here ends the setup.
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
    NetClientState *nc = net_dgram_client_new(&net_socket_dgram_info, peer, "socket", name, fd,
                                              (struct sockaddr *)&raddr, sizeof(raddr));
    yavo_set_info_str(nc, "socket: udp=%s:%d", inet_ntoa(raddr.sin_addr), ntohs(raddr.sin_port));
    return 0;
}
