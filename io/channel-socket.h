// The socket channel: stream sockets that connect or listen, accepted
// connections and datagram sockets.
#pragma once

#include <sys/socket.h>

#include "io/channel.h"
#include "io/task.h"
#include "util/sockets.h"

#define TYPE_YIO_CHANNEL_SOCKET "yio-channel-socket"

// The parent has to stay the first member: a pointer to this struct then doubles as a pointer to
// its IoChannel, which casts in both directions rely on.
typedef struct SocketChannel {
    IoChannel parent;
    int fd;
    // Storage of this type is large and aligned enough for any address family, so IPv4, IPv6 and
    // Unix addresses can share one field. The length next to it tells how many bytes of it count.
    struct sockaddr_storage localAddr;
    socklen_t localAddrLen;
    struct sockaddr_storage remoteAddr;
    socklen_t remoteAddrLen;
    bool blocking;
    // Zero-copy sends: those handed to the kernel, those it has finished
    // with, and whether one went out copied since the last flush.
    uint64_t zero_copy_queued;
    // With 5 sends queued and 3 sent, 2 are still in the kernel's hands, and their memory must not
    // be changed or reused until the counts meet.
    uint64_t zero_copy_sent;
    bool zero_copy_copied;
} SocketChannel;

#define YIO_CHANNEL_SOCKET(obj) OBJECT_CHECK(SocketChannel, (obj), TYPE_YIO_CHANNEL_SOCKET)

SocketChannel *yio_channel_socket_new(void);
SocketChannel *yio_channel_socket_new_fd(int fd, Error **errp);
IoChannel *yio_channel_new_fd(int fd, Error **errp);

int yio_channel_socket_connect_sync(SocketChannel *ioc, SocketAddress *addr, Error **errp);
int yio_channel_socket_listen_sync(SocketChannel *ioc, SocketAddress *addr, int num, Error **errp);
int yio_channel_socket_dgram_sync(SocketChannel *ioc, SocketAddress *localAddr, SocketAddress *remoteAddr,
                                  Error **errp);
// The async forms have no Error argument, so a failure can reach the caller only through the task
// handed to callback.
void yio_channel_socket_connect_async(SocketChannel *ioc, SocketAddress *addr, IoTaskFunc callback,
                                      gpointer opaque, GDestroyNotify destroy, GMainContext *context);
void yio_channel_socket_listen_async(SocketChannel *ioc, SocketAddress *addr, int num, IoTaskFunc callback,
                                     gpointer opaque, GDestroyNotify destroy, GMainContext *context);
void yio_channel_socket_dgram_async(SocketChannel *ioc, SocketAddress *localAddr, SocketAddress *remoteAddr,
                                    IoTaskFunc callback, gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context);
SocketChannel *yio_channel_socket_accept(SocketChannel *ioc, Error **errp);

SocketAddress *yio_channel_socket_get_local_address(SocketChannel *ioc, Error **errp);
SocketAddress *yio_channel_socket_get_remote_address(SocketChannel *ioc, Error **errp);
int yio_channel_socket_set_send_buffer(SocketChannel *ioc, size_t size, Error **errp);

// A deep copy of a socket address.
SocketAddress *yio_socket_address_copy(const SocketAddress *addr);
