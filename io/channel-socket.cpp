/*
 * Wraps stream and datagram sockets as channels. A channel starts with fd -1 and gets a descriptor
 * from connect, listen, datagram setup, accept or an existing fd; all but accept go through
 * socket_set_fd, which records both addresses. Features set at that point steer later calls:
 * descriptor passing adds a control buffer to reads, and listening adds a cleanup to close. The
 * async variants run the sync functions in a task thread on copied addresses. Zero-copy writes are
 * counted, and socket_flush waits for the kernel's reports to catch up; the caller's memory must
 * stay unchanged until then.
 */
#include "io/channel-socket.h"
#include "io/trace-events.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <limits.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/cutils.h"
#include "util/error.h"
#include "util/oslib-posix.h"

namespace {


// A UNIX-domain socket carries descriptors along with its bytes.
void socket_note_local(SocketChannel *sioc)
{
    if (sioc->localAddr.ss_family == AF_UNIX) {
        yio_channel_set_feature(YIO_CHANNEL(sioc), YIO_CHANNEL_FEATURE_FD_PASS);
    }
}

// Adopts a descriptor; on failure the descriptor is left open.
int socket_set_fd(SocketChannel *sioc, int fd, Error **errp)
{
    // A channel holds one descriptor at a time. Replacing it silently would leak the old one.
    if (sioc->fd != -1) {
        error_setg(errp, "Socket is already open");
        return -1;
    }
    sioc->fd = fd;
    sioc->remoteAddrLen = sizeof(sioc->remoteAddr);
    sioc->localAddrLen = sizeof(sioc->localAddr);
    if (getpeername(fd, (struct sockaddr *)&sioc->remoteAddr, &sioc->remoteAddrLen) < 0) {
        // A listening or unconnected datagram socket has no peer. That is normal here, so the
        // remote address becomes all zero and adoption goes on.
        if (errno == ENOTCONN) {
            memset(&sioc->remoteAddr, 0, sizeof(sioc->remoteAddr));
            sioc->remoteAddrLen = sizeof(sioc->remoteAddr);
        } else {
            error_setg_errno(errp, errno, "Unable to query remote socket address");
            // Put back so that finalize does not close a descriptor that still belongs to the
            // caller.
            sioc->fd = -1;
            return -1;
        }
    }
    if (getsockname(fd, (struct sockaddr *)&sioc->localAddr, &sioc->localAddrLen) < 0) {
        error_setg_errno(errp, errno, "Unable to query local socket address");
        sioc->fd = -1;
        return -1;
    }
    socket_note_local(sioc);
    return 0;
}

// Most descriptors one message may carry in either direction; the kernel
// drops any beyond the control buffer and flags the message truncated.
constexpr size_t kMaxMsgFds = 16;

// One receive or send of the whole vector, retried when interrupted.
// Would-block gives YIO_CHANNEL_ERR_BLOCK; a vector longer than the kernel
// takes in one call is cut to IOV_MAX entries (the caller's loop sends the
// rest, as after any short transfer).
template <typename Xfer>
ssize_t socket_transfer(struct msghdr *msg, const char *failure, Error **errp, Xfer xfer)
{
    // A longer vector would make the call fail with EMSGSIZE. On Linux the limit is 1024, so of
    // 1500 entries at most the first 1024 move in this call.
    if (msg->msg_iovlen > IOV_MAX) {
        msg->msg_iovlen = IOV_MAX;
    }
    ssize_t n;
    do {
        n = xfer(msg);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, "%s", failure);
        return -1;
    }
    return n;
}

// Takes the descriptors of an SCM_RIGHTS message: into *fds/*nfds when the
// caller asked for them, else they are closed so none leaks.
void socket_take_msgfds(struct msghdr *msg, int **fds, size_t *nfds)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
            cmsg->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        // cmsg_len includes the header. On a 64-bit system CMSG_LEN(0) is 16, so a length of 28
        // leaves 12 bytes, or 3 descriptors. The control buffer in socket_readv has room for
        // kMaxMsgFds of them, which keeps n within the array below.
        size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        if (!n) {
            continue;
        }
        int got[kMaxMsgFds];
        memcpy(got, CMSG_DATA(cmsg), n * sizeof(int));
        if (!fds || !nfds) {
            for (size_t i = 0; i < n; i++) {
                close(got[i]);
            }
            continue;
        }
        *fds = (int *)g_renew(int, *fds, *nfds + n);
        // Appends after the descriptors of earlier control messages. The array comes from g_renew,
        // so the caller releases it with g_free and owns the descriptors in it.
        memcpy(*fds + *nfds, got, n * sizeof(int));
        *nfds += n;
    }
}

ssize_t socket_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds, int flags,
                     Error **errp)
{
    int fd = YIO_CHANNEL_SOCKET(ioc)->fd;
    // The kernel sets close-on-exec as it installs received descriptors, which leaves no gap for a
    // fork and exec in another thread to inherit them.
    int rflags = MSG_CMSG_CLOEXEC | ((flags & YIO_CHANNEL_READ_FLAG_MSG_PEEK) ? MSG_PEEK : 0);
    // The cmsghdr member is there for alignment: the CMSG macros read and write headers in place
    // inside the byte buffer.
    union {
        char buf[CMSG_SPACE(sizeof(int) * kMaxMsgFds)];
        struct cmsghdr align;
    } control;
    struct msghdr msg = {};
    msg.msg_iov = (struct iovec *)iov;
    msg.msg_iovlen = niov;
    if (fds && nfds) {
        *fds = nullptr;
        *nfds = 0;
    }
    // Descriptors can only arrive on a local socket; elsewhere no control
    // buffer is offered.
    if (yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
    }
    ssize_t n = socket_transfer(&msg, "Unable to read from socket", errp,
                                [fd, rflags](struct msghdr *m) { return recvmsg(fd, m, rflags); });
    // recvmsg rewrites msg_controllen to the length received, so 0 means that no control data
    // came. The call is made even when the caller passed no fds, because descriptors that arrived
    // are already open in this process.
    if (n >= 0 && msg.msg_controllen) {
        socket_take_msgfds(&msg, fds, nfds);
    }
    return n;
}

ssize_t socket_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds, int flags,
                      Error **errp)
{
    int fd = YIO_CHANNEL_SOCKET(ioc)->fd;
    union {
        char buf[CMSG_SPACE(sizeof(int) * kMaxMsgFds)];
        struct cmsghdr align;
    } control;
    struct msghdr msg = {};
    msg.msg_iov = (struct iovec *)iov;
    msg.msg_iovlen = niov;
    if (nfds) {
        if (nfds > kMaxMsgFds) {
            error_setg_errno(errp, EINVAL, "Only %zu FDs can be sent, got %zu", kMaxMsgFds, nfds);
            return -1;
        }
        memset(control.buf, 0, sizeof(control.buf));
        msg.msg_control = control.buf;
        // The two lengths differ by padding. For 3 descriptors on a 64-bit system CMSG_SPACE gives
        // 32 and CMSG_LEN gives 28. The message takes the padded size and the header the exact
        // one, from which the receiver works out the count.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * nfds);
    }
    if (!(flags & YIO_CHANNEL_WRITE_FLAG_ZERO_COPY)) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; the SIGPIPE it
        // suppresses would by default end the process.
        return socket_transfer(&msg, "Unable to write to socket", errp,
                               [fd](struct msghdr *m) { return sendmsg(fd, m, MSG_NOSIGNAL); });
    }
    // The kernel sends straight from the caller's memory and reports on
    // the error queue when it is done with it. Memory it cannot pin
    // (the locked-memory limit) goes out copied.
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    bool zero_copy = true;
    ssize_t n = socket_transfer(&msg, "Unable to write to socket", errp, [&](struct msghdr *m) {
        ssize_t r = sendmsg(fd, m, MSG_NOSIGNAL | MSG_ZEROCOPY);
        if (r < 0 && errno == ENOBUFS) {
            zero_copy = false;
            r = sendmsg(fd, m, MSG_NOSIGNAL);
        }
        return r;
    });
    if (n >= 0) {
        // A copied send produces no completion report, so counting it in zero_copy_queued would
        // leave socket_flush waiting for one that does not come. It sets a flag instead, which
        // makes the next flush return 1.
        if (zero_copy) {
            sioc->zero_copy_queued++;
        } else {
            sioc->zero_copy_copied = true;
        }
    }
    return n;
}

// Waits until the kernel has finished every zero-copy send: 1 when one of
// them (or a send since the last flush) went out copied after all, else 0;
// -1 on an error.
int socket_flush(IoChannel *ioc, Error **errp)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    int ret = sioc->zero_copy_copied ? 1 : 0;
    sioc->zero_copy_copied = false;
    // The loop goes by send counts and not by messages, since one report can cover several sends.
    // A report with ee_info 4 and ee_data 6 adds 3. The 32-bit subtraction also holds when the
    // kernel's counter wraps: from 0xffffffff to 1 is again 3.
    while (sioc->zero_copy_sent < sioc->zero_copy_queued) {
        union {
            char buf[CMSG_SPACE(sizeof(struct sock_extended_err)) + 64];
            struct cmsghdr align;
        } control;
        struct msghdr msg = {};
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);
        // Reading the error queue does not block even on a blocking socket, so an empty queue
        // shows up as EAGAIN and the waiting is left to poll.
        if (recvmsg(sioc->fd, &msg, MSG_ERRQUEUE) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Completions arrive as an error condition of the socket.
                struct pollfd pfd = {sioc->fd, 0, 0};
                // No events are requested because poll reports POLLERR regardless. Asking for
                // POLLOUT would return at once on a writable socket and turn the wait into a busy
                // loop.
                if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
                    error_setg_errno(errp, errno, "Unable to wait for zero-copy sends");
                    return -1;
                }
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            error_setg_errno(errp, errno, "Unable to read the socket's error queue");
            return -1;
        }
        struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        struct sock_extended_err serr;
        if (!cm || cm->cmsg_len < CMSG_LEN(sizeof(serr)) ||
            !((cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR) ||
              (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_RECVERR))) {
            error_setg_errno(errp, EPROTO, "Unexpected message in the socket's error queue");
            return -1;
        }
        memcpy(&serr, CMSG_DATA(cm), sizeof(serr));
        // The queue also carries ordinary socket errors. Such an entry completes no send, so the
        // flush fails with the entry's errno, or with EPROTO when it has none.
        if (serr.ee_origin != SO_EE_ORIGIN_ZEROCOPY || serr.ee_errno) {
            error_setg_errno(errp, serr.ee_errno ? (int)serr.ee_errno : EPROTO,
                             "Socket error while zero-copy sends were pending");
            return -1;
        }
        // One report covers the sends numbered ee_info to ee_data.
        sioc->zero_copy_sent += (uint32_t)(serr.ee_data - serr.ee_info) + 1;
        // The kernel can accept a zero-copy send and still copy the data, as it does over
        // loopback; this code is how it says so.
        if (serr.ee_code & SO_EE_CODE_ZEROCOPY_COPIED) {
            ret = 1;
        }
    }
    return ret;
}

// TCP sockets can send without copying when the kernel lets them.
void socket_offer_zero_copy(SocketChannel *sioc)
{
    // Goes by the recorded local address, so socket_set_fd has to run first. If the kernel refuses
    // the option, the feature just stays off and no error is raised.
    const int family = sioc->localAddr.ss_family;
    int on = 1;
    if ((family == AF_INET || family == AF_INET6) &&
        setsockopt(sioc->fd, SOL_SOCKET, SO_ZEROCOPY, &on, sizeof(on)) == 0) {
        yio_channel_set_feature(YIO_CHANNEL(sioc), YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY);
    }
}

int socket_close(IoChannel *ioc, Error **errp)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    int rc = 0;
    if (sioc->fd != -1) {
        if (yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_LISTEN)) {
            Error *err = nullptr;
            socket_listen_cleanup(sioc->fd, &err);
            if (err) {
                error_propagate(errp, err);
                errp = nullptr;
            }
        }
        if (close(sioc->fd) < 0) {
            // Given up even when close fails, so that neither finalize nor a second close acts on
            // a number that may have been reused by then.
            sioc->fd = -1;
            error_setg_errno(errp, errno, "Unable to close socket");
            return -1;
        }
        sioc->fd = -1;
    }
    return rc;
}

GSource *socket_create_watch(IoChannel *ioc, GIOCondition condition)
{
    return yio_channel_create_socket_watch(ioc, YIO_CHANNEL_SOCKET(ioc)->fd, condition);
}

int socket_set_blocking(IoChannel *ioc, bool enabled, Error **errp)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    sioc->blocking = enabled;
    return yavo_set_blocking(sioc->fd, enabled, errp) ? 0 : -1;
}

int socket_shutdown(IoChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    // A value other than read or write shuts down both directions.
    int sockhow = how == YIO_CHANNEL_SHUTDOWN_READ ? SHUT_RD
                  : how == YIO_CHANNEL_SHUTDOWN_WRITE ? SHUT_WR
                                                       : SHUT_RDWR;
    if (shutdown(sioc->fd, sockhow) < 0) {
        error_setg_errno(errp, errno, "Unable to shutdown socket");
        return -1;
    }
    return 0;
}

void socket_set_cork_op(IoChannel *ioc, bool enabled) { socket_set_cork(YIO_CHANNEL_SOCKET(ioc)->fd, enabled); }

void socket_set_delay(IoChannel *ioc, bool enabled)
{
    // The option is the reverse of the argument: TCP_NODELAY 1 switches the delay off, so enabled
    // false sets 1. The result is ignored, which lets the call pass on sockets that are not TCP
    // and reject the option.
    int v = enabled ? 0 : 1;
    (void)setsockopt(YIO_CHANNEL_SOCKET(ioc)->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

void socket_set_aio_fd_handler(IoChannel *ioc, AioContext *read_ctx, IOHandler *io_read, AioContext *write_ctx,
                               IOHandler *io_write, void *opaque)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(ioc);
    yio_channel_util_set_aio_fd_handler(sioc->fd, read_ctx, io_read, sioc->fd, write_ctx, io_write, opaque);
}

int socket_peerpid(IoChannel *ioc, unsigned int *pid, Error **errp)
{
    // The peer's credentials exist only for local sockets; the channel
    // offers none.
    error_setg(errp, "Unsupported feature");
    *pid = (unsigned int)-1;
    return -1;
}

void socket_init(Object *obj)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(obj);
    // 0 is a valid descriptor, so -1 marks the empty channel; socket_set_fd refuses a channel that
    // holds anything else.
    sioc->fd = -1;
}

void socket_finalize(Object *obj)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(obj);
    if (sioc->fd != -1) {
        // A finalizer has no way to return an error, so a failed cleanup is reported and the
        // descriptor is closed all the same.
        if (yio_channel_has_feature(YIO_CHANNEL(obj), YIO_CHANNEL_FEATURE_LISTEN)) {
            Error *err = nullptr;
            socket_listen_cleanup(sioc->fd, &err);
            if (err) {
                error_report_err(err);
            }
        }
        close(sioc->fd);
        sioc->fd = -1;
    }
}

void socket_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *ioc_klass = (IoChannelClass *)klass;
    ioc_klass->io_writev = socket_writev;
    ioc_klass->io_readv = socket_readv;
    ioc_klass->io_close = socket_close;
    ioc_klass->io_create_watch = socket_create_watch;
    ioc_klass->io_set_blocking = socket_set_blocking;
    ioc_klass->io_shutdown = socket_shutdown;
    ioc_klass->io_set_cork = socket_set_cork_op;
    ioc_klass->io_set_delay = socket_set_delay;
    ioc_klass->io_set_aio_fd_handler = socket_set_aio_fd_handler;
    ioc_klass->io_peerpid = socket_peerpid;
    ioc_klass->io_flush = socket_flush;
}

const TypeDescriptor socket_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_SOCKET,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(SocketChannel),
        .instance_init = socket_init,
        .instance_finalize = socket_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = socket_class_init,
    },
};

}  // namespace

DEFINE_TYPES(socket_types)

SocketAddress *yio_socket_address_copy(const SocketAddress *addr)
{
    if (!addr) {
        return nullptr;
    }
    SocketAddress *c = g_new0(SocketAddress, 1);
    c->type = addr->type;
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        // The assignment brings over the plain members, but also the source's string pointers. The
        // two g_strdup calls replace those at once; without them both structs would free the same
        // strings.
        c->u.inet = addr->u.inet;
        c->u.inet.host = g_strdup(addr->u.inet.host);
        c->u.inet.port = g_strdup(addr->u.inet.port);
        break;
    case SOCKET_ADDRESS_TYPE_UNIX: c->u.q_unix.path = g_strdup(addr->u.q_unix.path); break;
    case SOCKET_ADDRESS_TYPE_VSOCK:
        c->u.vsock.cid = g_strdup(addr->u.vsock.cid);
        c->u.vsock.port = g_strdup(addr->u.vsock.port);
        break;
    case SOCKET_ADDRESS_TYPE_FD: c->u.fd.str = g_strdup(addr->u.fd.str); break;
    default: break;
    }
    return c;
}

SocketChannel *yio_channel_socket_new(void)
{
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(object_new(TYPE_YIO_CHANNEL_SOCKET));
    yio_channel_set_feature(YIO_CHANNEL(sioc), YIO_CHANNEL_FEATURE_SHUTDOWN);
    trace_yio_channel_socket_new(sioc);
    return sioc;
}

SocketChannel *yio_channel_socket_new_fd(int fd, Error **errp)
{
    SocketChannel *sioc = yio_channel_socket_new();
    trace_yio_channel_socket_new_fd(sioc, fd);
    if (socket_set_fd(sioc, fd, errp) < 0) {
        // socket_set_fd has put fd back to -1, so dropping the object leaves the caller's
        // descriptor open.
        object_unref(OBJECT(sioc));
        return nullptr;
    }
    return sioc;
}


int yio_channel_socket_connect_sync(SocketChannel *ioc, SocketAddress *addr, Error **errp)
{
    trace_yio_channel_socket_connect_sync(ioc, addr);
    int fd = socket_connect(addr, errp);
    if (fd < 0) {
        trace_yio_channel_socket_connect_fail(ioc);
        return -1;
    }
    trace_yio_channel_socket_connect_complete(ioc, fd);
    // This function opened the descriptor and a failed socket_set_fd has not taken it over, so it
    // is closed by hand. That includes a channel which already holds another descriptor: the old
    // one stays in place and just the new one is closed.
    if (socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    yio_channel_set_feature(YIO_CHANNEL(ioc), YIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    socket_offer_zero_copy(ioc);
    return 0;
}

int yio_channel_socket_listen_sync(SocketChannel *ioc, SocketAddress *addr, int num, Error **errp)
{
    trace_yio_channel_socket_listen_sync(ioc, addr, num);
    int fd = socket_listen(addr, num, errp);
    if (fd < 0) {
        trace_yio_channel_socket_listen_fail(ioc);
        return -1;
    }
    trace_yio_channel_socket_listen_complete(ioc, fd);
    if (socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    // From now on close and finalize run socket_listen_cleanup before they close the descriptor.
    yio_channel_set_feature(YIO_CHANNEL(ioc), YIO_CHANNEL_FEATURE_LISTEN);
    return 0;
}

int yio_channel_socket_dgram_sync(SocketChannel *ioc, SocketAddress *localAddr, SocketAddress *remoteAddr,
                                  Error **errp)
{
    // socket_dgram takes the remote address first, the reverse of this function's own order. Both
    // have the same type, so the compiler would not notice a swap.
    int fd = socket_dgram(remoteAddr, localAddr, errp);
    if (fd < 0) {
        return -1;
    }
    if (socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

namespace {

// Bundles the listen arguments, because a task passes its worker a single pointer. The address is
// a private copy, released together with the struct by free_listen_data.
struct ListenData {
    SocketAddress *addr;
    int num;
};

struct DgramData {
    SocketAddress *localAddr;
    SocketAddress *remoteAddr;
};

void free_address(gpointer p) { yapi_free_SocketAddress((SocketAddress *)p); }

void free_listen_data(gpointer p)
{
    ListenData *d = (ListenData *)p;
    yapi_free_SocketAddress(d->addr);
    g_free(d);
}

void free_dgram_data(gpointer p)
{
    DgramData *d = (DgramData *)p;
    yapi_free_SocketAddress(d->localAddr);
    yapi_free_SocketAddress(d->remoteAddr);
    g_free(d);
}

void connect_worker(IoTask *task, gpointer opaque)
{
    SocketChannel *ioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = nullptr;
    // The return value is not needed because err carries the same result: it stays null on
    // success, and the task is then given no error.
    yio_channel_socket_connect_sync(ioc, (SocketAddress *)opaque, &err);
    yio_task_set_error(task, err);
}

void listen_worker(IoTask *task, gpointer opaque)
{
    SocketChannel *ioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    ListenData *d = (ListenData *)opaque;
    Error *err = nullptr;
    yio_channel_socket_listen_sync(ioc, d->addr, d->num, &err);
    yio_task_set_error(task, err);
}

void dgram_worker(IoTask *task, gpointer opaque)
{
    SocketChannel *ioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    DgramData *d = (DgramData *)opaque;
    Error *err = nullptr;
    yio_channel_socket_dgram_sync(ioc, d->localAddr, d->remoteAddr, &err);
    yio_task_set_error(task, err);
}

}  // namespace

void yio_channel_socket_connect_async(SocketChannel *ioc, SocketAddress *addr, IoTaskFunc callback,
                                      gpointer opaque, GDestroyNotify destroy, GMainContext *context)
{
    IoTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    // The worker may still be running after the caller has freed addr, so it gets a copy, with
    // free_address as the function to release it.
    yio_task_run_in_thread(task, connect_worker, yio_socket_address_copy(addr), free_address, context);
}

void yio_channel_socket_listen_async(SocketChannel *ioc, SocketAddress *addr, int num, IoTaskFunc callback,
                                     gpointer opaque, GDestroyNotify destroy, GMainContext *context)
{
    IoTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    ListenData *d = g_new0(ListenData, 1);
    d->addr = yio_socket_address_copy(addr);
    d->num = num;
    yio_task_run_in_thread(task, listen_worker, d, free_listen_data, context);
}

void yio_channel_socket_dgram_async(SocketChannel *ioc, SocketAddress *localAddr, SocketAddress *remoteAddr,
                                    IoTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context)
{
    IoTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    DgramData *d = g_new0(DgramData, 1);
    // Both addresses are copied for the same reason as in the connect case. An address passed as
    // null stays null in the copy.
    d->localAddr = yio_socket_address_copy(localAddr);
    d->remoteAddr = yio_socket_address_copy(remoteAddr);
    yio_task_run_in_thread(task, dgram_worker, d, free_dgram_data, context);
}

SocketChannel *yio_channel_socket_accept(SocketChannel *ioc, Error **errp)
{
    SocketChannel *cioc = yio_channel_socket_new();
    // accept and getsockname read these lengths as the room available and write back the length
    // used, so they need the full size beforehand.
    cioc->remoteAddrLen = sizeof(ioc->remoteAddr);
    cioc->localAddrLen = sizeof(ioc->localAddr);
    for (;;) {
        trace_yio_channel_socket_accept(ioc);
        cioc->fd = yavo_accept(ioc->fd, (struct sockaddr *)&cioc->remoteAddr, &cioc->remoteAddrLen);
        if (cioc->fd >= 0) {
            break;
        }
        // A non-blocking listener with no connection waiting fails with EAGAIN, which also ends
        // here as an error with a null result.
        if (errno != EINTR) {
            error_setg_errno(errp, errno, "Unable to accept connection");
            trace_yio_channel_socket_accept_fail(ioc);
            object_unref(OBJECT(cioc));
            return nullptr;
        }
    }
    if (getsockname(cioc->fd, (struct sockaddr *)&cioc->localAddr, &cioc->localAddrLen) < 0) {
        error_setg_errno(errp, errno, "Unable to query local socket address");
        // The new channel already holds the accepted descriptor, so dropping it closes the
        // connection through finalize.
        object_unref(OBJECT(cioc));
        return nullptr;
    }
    // accept fills in the addresses itself and does not pass through socket_set_fd, so the check
    // for descriptor passing has to be made here.
    socket_note_local(cioc);
    yio_channel_set_feature(YIO_CHANNEL(cioc), YIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    trace_yio_channel_socket_accept_complete(ioc, cioc, cioc->fd);
    return cioc;
}

SocketAddress *yio_channel_socket_get_local_address(SocketChannel *ioc, Error **errp)
{
    // Converts the address recorded when the descriptor was set up; the kernel is not asked again.
    return socket_sockaddr_to_address(&ioc->localAddr, ioc->localAddrLen, errp);
}

SocketAddress *yio_channel_socket_get_remote_address(SocketChannel *ioc, Error **errp)
{
    return socket_sockaddr_to_address(&ioc->remoteAddr, ioc->remoteAddrLen, errp);
}

int yio_channel_socket_set_send_buffer(SocketChannel *ioc, size_t size, Error **errp)
{
    // Without the cap a large size would turn negative in the cast: 3 GiB would become
    // -1073741824, and is passed as 2147483647 instead. The kernel applies a limit of its own, so
    // success does not promise the requested size.
    int v = size > INT32_MAX ? INT32_MAX : (int)size;
    if (setsockopt(ioc->fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) < 0) {
        error_setg_errno(errp, errno, "Unable to set socket send buffer size");
        return -1;
    }
    return 0;
}
