/*
 * Socket addresses and sockets: the textual address forms, formatting,
 * and connected, listening and datagram sockets with uniform errors.
 *
 * The address records have the shapes of the generated schema types; they
 * are written out here with their visit functions until the generated API
 * provides them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "util/error.h"

typedef struct Visitor Visitor;

typedef enum SocketAddressType {
    SOCKET_ADDRESS_TYPE_INET = 0,
    SOCKET_ADDRESS_TYPE_UNIX = 1,
    SOCKET_ADDRESS_TYPE_VSOCK = 2,
    SOCKET_ADDRESS_TYPE_FD = 3,
    SOCKET_ADDRESS_TYPE__MAX,
} SocketAddressType;

typedef enum NetworkAddressFamily {
    NETWORK_ADDRESS_FAMILY_IPV4 = 0,
    NETWORK_ADDRESS_FAMILY_IPV6 = 1,
    NETWORK_ADDRESS_FAMILY_UNIX = 2,
    NETWORK_ADDRESS_FAMILY_VSOCK = 3,
    NETWORK_ADDRESS_FAMILY_UNKNOWN = 4,
} NetworkAddressFamily;

typedef struct InetSocketAddress {
    char *host;
    char *port;
    bool has_numeric;
    bool numeric;
    bool has_to;
    uint16_t to;
    bool has_ipv4;
    bool ipv4;
    bool has_ipv6;
    bool ipv6;
    bool has_keep_alive;
    bool keep_alive;
    bool has_keep_alive_count;
    uint32_t keep_alive_count;
    bool has_keep_alive_idle;
    uint32_t keep_alive_idle;
    bool has_keep_alive_interval;
    uint32_t keep_alive_interval;
} InetSocketAddress;

typedef struct UnixSocketAddress {
    char *path;
} UnixSocketAddress;

typedef struct VsockSocketAddress {
    char *cid;
    char *port;
} VsockSocketAddress;

typedef struct String {
    char *str;
} String;

typedef struct SocketAddress {
    SocketAddressType type;
    union {
        InetSocketAddress inet;
        UnixSocketAddress q_unix;
        VsockSocketAddress vsock;
        String fd;
    } u;
} SocketAddress;

/* The legacy form: the same four kinds, each member in a box of its own. */
typedef struct SocketAddressLegacy {
    SocketAddressType type;
    union {
        struct { InetSocketAddress *data; } inet;
        struct { UnixSocketAddress *data; } q_unix;
        struct { VsockSocketAddress *data; } vsock;
        struct { String *data; } fd;
    } u;
} SocketAddressLegacy;

/* Longest local-socket path (the size of the system's path field). */
#define UNIX_PATH_MAX_LEN 108

SocketAddress *socket_parse(const char *str, Error **errp);
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);
char *socket_uri(SocketAddress *addr);
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp);
NetworkAddressFamily inet_netfamily(int family);

int socket_connect(SocketAddress *addr, Error **errp);
int unix_connect(const char *path, Error **errp);
int socket_listen(SocketAddress *addr, int num, Error **errp);
int unix_listen(const char *path, Error **errp);
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp);
int socket_get_fd(const char *fdstr, Error **errp);
int socket_address_parse_named_fd(SocketAddress *addr, Error **errp);
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp);
SocketAddress *socket_local_address(int fd, Error **errp);
void socket_listen_cleanup(int fd, Error **errp);
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr);
bool fd_is_socket(int fd);

/* Generated-style visit and free functions of the address records. */
bool visit_type_InetSocketAddress_members(Visitor *v, InetSocketAddress *obj, Error **errp);
bool visit_type_SocketAddress(Visitor *v, const char *name, SocketAddress **obj, Error **errp);
void yapi_free_SocketAddress(SocketAddress *obj);
void yapi_free_InetSocketAddress(InetSocketAddress *obj);
void yapi_free_SocketAddressLegacy(SocketAddressLegacy *obj);
