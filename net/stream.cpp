// The "stream" back end: frames over a byte stream (TCP or a UNIX socket),
// each preceded by its 32-bit big-endian length. A server takes one
// connection at a time; a client may reconnect after a delay.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include "net/net.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "util/timer.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-events-net.h"

namespace {

// Carries frames over a byte stream for two client kinds that share one state, one receive
// function and one cleanup. Incoming bytes pass from net_stream_send into the reassembly state,
// whose callback net_stream_rs_finalize gives each complete frame to the peer; outgoing frames
// enter at net_stream_receive. The two poll flags carry back pressure, and a change to them on an
// open connection takes effect only through net_stream_update_fd_handler. Accepting, connecting
// and adopting a socket all meet in net_stream_connected, and net_stream_disconnect readies the
// state for the next connection.
struct NetStreamState {
    // Must stay the first member: the callbacks cast a NetClientState pointer straight to
    // NetStreamState.
    NetClientState nc;
    int fd;          // the data connection, -1 none
    int listen_fd;   // the listening socket (server), -1 none
    bool read_poll, write_poll;
    SocketReadState rs;
    // Bytes of the current outgoing frame already written, counting the 4-byte length prefix.
    uint32_t send_index;
    // Zero means a lost or failed connection is not retried.
    int64_t reconnect_ms;
    SocketAddress *addr;  // kept for reconnection
    YAVOTimer reconnect_timer;
    // Set only by net_init_stream. Legacy clients have no timer, so cleanup checks this before
    // touching it.
    bool timer_init;
    bool legacy;  // the "socket" back end's stream modes: no events
};

void net_stream_update_fd_handler(NetStreamState *s);
void net_stream_connect(NetStreamState *s);

void set_nonblock(int fd)
{
    int f = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, f | O_NONBLOCK);
}

// Runs once the peer has taken the frame it held back, and resumes reading.
void net_stream_send_completed(NetClientState *nc, ssize_t)
{
    NetStreamState *s = (NetStreamState *)nc;
    if (!s->read_poll) {
        s->read_poll = true;
        net_stream_update_fd_handler(s);
    }
}

void net_stream_rs_finalize(SocketReadState *rs)
{
    // rs is embedded in the state, so subtracting its offset gives the enclosing object.
    NetStreamState *s = (NetStreamState *)((uint8_t *)rs - offsetof(NetStreamState, rs));
    // Zero means the peer holds the frame back. Reading then stops until
    // net_stream_send_completed, which leaves further data in the kernel and slows the sender.
    if (yavo_send_packet_async(&s->nc, rs->buf, (int)rs->packet_len, net_stream_send_completed) == 0) {
        s->read_poll = false;
        net_stream_update_fd_handler(s);
    }
}

void net_stream_reconnect(void *opaque)
{
    NetStreamState *s = (NetStreamState *)opaque;
    net_stream_connect(s);
}

void arm_reconnect(NetStreamState *s)
{
    // Needs a delay, a saved address (servers have none) and no pending timer, so a second call
    // does not push the deadline back.
    if (s->reconnect_ms && s->addr && !timer_pending(&s->reconnect_timer)) {
        yavo_set_info_str(&s->nc, "connecting");
        timer_mod(&s->reconnect_timer, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + s->reconnect_ms);
    }
}

void net_stream_listen(void *opaque);

void net_stream_disconnect(NetStreamState *s)
{
    if (s->fd >= 0) {
        // The handler goes before the close, because the descriptor number may be reused for
        // something else.
        yavo_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
    s->read_poll = s->write_poll = false;
    // Partial frames in both directions are forgotten, since a new connection starts at a frame
    // boundary.
    s->send_index = 0;
    net_socket_rs_init(&s->rs, net_stream_rs_finalize, false);
    s->nc.link_down = true;
    if (s->legacy) {
        // A legacy listener accepts again, but legacy clients neither send events nor reconnect.
        if (s->listen_fd >= 0) {
            yavo_set_fd_handler(s->listen_fd, net_stream_listen, nullptr, s);
        }
        s->nc.info_str[0] = 0;
        return;
    }
    if (s->listen_fd >= 0) {
        yavo_set_fd_handler(s->listen_fd, net_stream_listen, nullptr, s);
        yavo_set_info_str(&s->nc, "listening");
    }
    yapi_event_send_netdev_stream_disconnected(s->nc.name);
    // Does nothing for a server, whose addr is never set.
    arm_reconnect(s);
}

void net_stream_send(void *opaque)
{
    NetStreamState *s = (NetStreamState *)opaque;
    uint8_t buf[NET_BUFSIZE];
    ssize_t size = recv(s->fd, buf, sizeof(buf), 0);
    // Nothing to read after all, or a signal came first; the connection is still good.
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // Zero means the other end closed. A stream that cannot be reassembled ends the connection as
    // well, because the next frame boundary is unknown.
    if (size <= 0 || net_fill_rstate(&s->rs, buf, (int)size) < 0) {
        net_stream_disconnect(s);
    }
}

void net_stream_writable(void *opaque)
{
    NetStreamState *s = (NetStreamState *)opaque;
    // Cleared before the flush: flushing can re-enter net_stream_receive, which sets the flag
    // again if the socket fills up. In the other order that request would be lost.
    s->write_poll = false;
    net_stream_update_fd_handler(s);
    yavo_flush_queued_packets(&s->nc);
}

void net_stream_update_fd_handler(NetStreamState *s)
{
    if (s->fd < 0) {
        return;
    }
    // A null handler switches its direction off, so an idle writable socket does not keep waking
    // the loop.
    yavo_set_fd_handler(s->fd, s->read_poll ? net_stream_send : nullptr, s->write_poll ? net_stream_writable : nullptr,
                        s);
}

ssize_t net_stream_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetStreamState *s = (NetStreamState *)nc;
    if (s->fd < 0) {
        // Reporting the full size counts the frame as consumed, so it does not wait in the queue.
        return (ssize_t)size;  // not connected: dropped
    }
    uint8_t len[4];
    // Most significant byte first: a frame of 1514 bytes (0x05EA) gets the prefix 00 00 05 EA.
    len[0] = (uint8_t)(size >> 24);
    len[1] = (uint8_t)(size >> 16);
    len[2] = (uint8_t)(size >> 8);
    len[3] = (uint8_t)size;
    struct iovec iov[2] = {{len, 4}, {(void *)buf, size}};
    size_t total = 4 + size;
    while (s->send_index < total) {
        // Skip what was already written of this frame.
        struct iovec part[2];
        int n = 0;
        // For a 100-byte frame, total is 104. With send_index 2, part holds the last 2 prefix
        // bytes and the whole frame. With send_index 10, the prefix is passed over, skip drops to
        // 6, and part holds the 94 bytes from buf + 6.
        size_t skip = s->send_index;
        for (int i = 0; i < 2; i++) {
            if (skip >= iov[i].iov_len) {
                skip -= iov[i].iov_len;
                continue;
            }
            part[n].iov_base = (uint8_t *)iov[i].iov_base + skip;
            part[n].iov_len = iov[i].iov_len - skip;
            skip = 0;
            n++;
        }
        ssize_t ret = writev(s->fd, part, n);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Returning 0 leaves the frame queued. send_index is kept, so when the same frame
                // is offered again the write continues where it stopped instead of repeating the
                // prefix.
                s->write_poll = true;
                net_stream_update_fd_handler(s);
                return 0;
            }
            s->send_index = 0;
            return -errno;
        }
        s->send_index += (uint32_t)ret;
    }
    s->send_index = 0;
    return (ssize_t)size;
}

void net_stream_connected(NetStreamState *s, int fd)
{
    s->fd = fd;
    set_nonblock(fd);
    socket_set_nodelay(fd);
    // Reassembly state and flags are set before the handlers are installed, so the first bytes
    // meet a fresh state.
    net_socket_rs_init(&s->rs, net_stream_rs_finalize, false);
    s->read_poll = true;
    s->write_poll = false;
    s->nc.link_down = false;
    net_stream_update_fd_handler(s);
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (s->legacy) {
        // Only accepted connections are described here; for connect= and fd= net_init_socket sets
        // the text after the client is created.
        if (s->listen_fd >= 0 && getpeername(fd, (struct sockaddr *)&ss, &len) == 0 && ss.ss_family == AF_INET) {
            struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
            yavo_set_info_str(&s->nc, "socket: connection from %s:%d", inet_ntoa(sin->sin_addr),
                              ntohs(sin->sin_port));
        }
        return;
    }
    SocketAddress *peer = nullptr;
    if (getpeername(fd, (struct sockaddr *)&ss, &len) == 0) {
        peer = socket_sockaddr_to_address(&ss, len, nullptr);
    }
    // A connecting UNIX client usually has no path of its own, so the server reports the address
    // it listens on.
    if (peer && peer->type == SOCKET_ADDRESS_TYPE_UNIX && s->listen_fd >= 0) {
        yapi_free_SocketAddress(peer);
        peer = socket_local_address(s->listen_fd, nullptr);
    }
    // If no address could be obtained, the connection still works but no connected event is sent.
    if (peer) {
        g_autofree char *uri = socket_uri(peer);
        yavo_set_info_str(&s->nc, "%s", uri);
        yapi_event_send_netdev_stream_connected(s->nc.name, peer);
        yapi_free_SocketAddress(peer);
    }
}

void net_stream_listen(void *opaque)
{
    NetStreamState *s = (NetStreamState *)opaque;
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening handler stays installed, so the next incoming connection is tried as usual.
    if (fd < 0) {
        return;
    }
    // One connection at a time: stop accepting until it ends.
    yavo_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
    net_stream_connected(s, fd);
}

void net_stream_connect(NetStreamState *s)
{
    Error *err = nullptr;
    int fd = socket_connect(s->addr, &err);
    if (fd < 0) {
        // This text lasts only if no retry is armed, as arm_reconnect replaces it with
        // "connecting".
        yavo_set_info_str(&s->nc, "error: %s", error_get_pretty(err));
        error_free(err);
        arm_reconnect(s);
        return;
    }
    net_stream_connected(s, fd);
}

void net_stream_cleanup(NetClientState *nc)
{
    NetStreamState *s = (NetStreamState *)nc;
    // Stopped first, so that no reconnect can fire on a client that is going away.
    if (s->timer_init) {
        timer_del(&s->reconnect_timer);
        timer_deinit(&s->reconnect_timer);
    }
    if (s->fd >= 0) {
        yavo_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
    if (s->listen_fd >= 0) {
        yavo_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
        s->listen_fd = -1;
    }
    if (s->addr) {
        yapi_free_SocketAddress(s->addr);
        s->addr = nullptr;
    }
}

const NetClientOps net_stream_info = {
    .type = NET_CLIENT_DRIVER_STREAM,
    .size = sizeof(NetStreamState),
    .receive = net_stream_receive,
    .cleanup = net_stream_cleanup,
};

// Same functions as net_stream_info; only the reported driver type differs.
const NetClientOps net_socket_stream_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetStreamState),
    .receive = net_stream_receive,
    .cleanup = net_stream_cleanup,
};

// A non-blocking connect finished.
void net_socket_connect_done(void *opaque)
{
    NetStreamState *s = (NetStreamState *)opaque;
    int fd = s->fd;
    int err = 0;
    socklen_t len = sizeof(err);
    // This handler serves once. fd is also taken out of the state, so a failed attempt leaves it
    // at -1 and cleanup does not close the descriptor twice.
    yavo_set_fd_handler(fd, nullptr, nullptr, nullptr);
    s->fd = -1;
    // Becoming writable only means that the attempt has ended; SO_ERROR tells how, for example
    // with ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err) {
        close(fd);
        return;  // the link stays down
    }
    net_stream_connected(s, fd);
}

}  // namespace

// Takes over the descriptor given: a listening socket in listen_fd, or a data socket in fd, with
// connecting set while its handshake is unfinished. The unused one is -1.
NetClientState *net_socket_stream_new(NetClientState *peer, const char *name, int listen_fd, int fd, bool connecting)
{
    NetClientState *nc = yavo_new_net_client(&net_socket_stream_info, peer, "socket", name);
    NetStreamState *s = (NetStreamState *)nc;
    s->legacy = true;
    // Zero is a valid descriptor, so both fields need -1 to mean none.
    s->fd = -1;
    s->listen_fd = -1;
    net_socket_rs_init(&s->rs, net_stream_rs_finalize, false);
    if (listen_fd >= 0) {
        set_nonblock(listen_fd);
        s->listen_fd = listen_fd;
        nc->link_down = true;
        yavo_set_fd_handler(listen_fd, net_stream_listen, nullptr, s);
    } else if (connecting) {
        s->fd = fd;
        nc->link_down = true;
        // Only writability is watched, since that signals the end of a non-blocking connect.
        yavo_set_fd_handler(fd, nullptr, net_socket_connect_done, s);
    } else {
        net_stream_connected(s, fd);
    }
    return nc;
}

int net_init_stream(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetdevStreamOptions *sock = &netdev->u.stream;
    bool server = sock->has_server && sock->server;
    // The presence of the option is what counts, so a server is refused even with a delay of 0.
    if (server && sock->has_reconnect_ms) {
        error_setg(errp, "'reconnect-ms' option is incompatible with socket in server mode");
        return -1;
    }
    NetClientState *nc = yavo_new_net_client(&net_stream_info, peer, "stream", name);
    NetStreamState *s = (NetStreamState *)nc;
    s->fd = -1;
    s->listen_fd = -1;
    net_socket_rs_init(&s->rs, net_stream_rs_finalize, false);
    timer_init_ms(&s->reconnect_timer, YAVO_CLOCK_REALTIME, net_stream_reconnect, s);
    s->timer_init = true;
    if (server) {
        yavo_set_info_str(nc, "initializing");
        Error *err = nullptr;
        int fd = socket_listen(sock->addr, 1, &err);
        if (fd < 0) {
            // The client already exists, so a listen failure is shown in its info text and the
            // setup still returns 0.
            yavo_set_info_str(nc, "error: %s", error_get_pretty(err));
            error_free(err);
            return 0;
        }
        set_nonblock(fd);
        s->listen_fd = fd;
        nc->link_down = true;
        yavo_set_info_str(nc, "listening");
        yavo_set_fd_handler(fd, net_stream_listen, nullptr, s);
        return 0;
    }
    yavo_set_info_str(nc, "connecting");
    s->reconnect_ms = sock->has_reconnect_ms ? sock->reconnect_ms : 0;
    {
        // The options belong to the caller, while reconnecting needs the address later. The clone
        // visitor reads the original through dst and replaces dst with a deep copy, which cleanup
        // frees.
        SocketAddress *dst = sock->addr;
        Visitor *v = yapi_clone_visitor_new();
        visit_type_SocketAddress(v, nullptr, &dst, &error_abort);
        visit_free(v);
        s->addr = dst;
    }
    // Set before connecting, because net_stream_connect may succeed at once and bring the link up.
    nc->link_down = true;
    net_stream_connect(s);
    return 0;
}
