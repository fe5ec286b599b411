/*
 * Socket addresses and sockets.
 */
#include <assert.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/option.h"
#include "util/oslib-posix.h"
#include "util/sockets.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"

// Compilation stops if the constant and the system's field differ in size; unix_fill_addr measures
// paths against the field.
static_assert(sizeof(((struct sockaddr_un *)nullptr)->sun_path) == UNIX_PATH_MAX_LEN,
              "local-socket path field");

/* Schema records: visit and free functions as the generator writes them. */

static const char *const SocketAddressType_names[] = { "inet", "unix", "vsock", "fd" };
// Names are found by position, so their order has to match the enum. A new address type also needs
// a case in visit_branch_members and branch_size, which abort on a type they don't know.
static const EnumLookupTable SocketAddressType_lookup = {
    SocketAddressType_names, nullptr, SOCKET_ADDRESS_TYPE__MAX,
};

// Visits a member only if its has_ flag says it is present, which visit_optional may first update
// from the input. It expands to a return, so it only fits functions that return bool and have v,
// obj and errp in scope.
#define VISIT_OPTIONAL(member, name, visit)                                  \
    if (visit_optional(v, name, &obj->has_##member)                         \
        && !visit(v, name, &obj->member, errp)) {                           \
        return false;                                                        \
    }

// Host and port are mandatory, the rest optional. The first failure ends the visit and leaves
// earlier members filled in, so whoever owns the struct has to free them.
bool visit_type_InetSocketAddress_members(Visitor *v, InetSocketAddress *obj, Error **errp)
{
    if (!visit_type_str(v, "host", &obj->host, errp)
        || !visit_type_str(v, "port", &obj->port, errp)) {
        return false;
    }
    VISIT_OPTIONAL(numeric, "numeric", visit_type_bool)
    VISIT_OPTIONAL(to, "to", visit_type_uint16)
    VISIT_OPTIONAL(ipv4, "ipv4", visit_type_bool)
    VISIT_OPTIONAL(ipv6, "ipv6", visit_type_bool)
    VISIT_OPTIONAL(keep_alive, "keep-alive", visit_type_bool)
    VISIT_OPTIONAL(keep_alive_count, "keep-alive-count", visit_type_uint32)
    VISIT_OPTIONAL(keep_alive_idle, "keep-alive-idle", visit_type_uint32)
    VISIT_OPTIONAL(keep_alive_interval, "keep-alive-interval", visit_type_uint32)
    return true;
}

// The caller must pass a branch whose real type matches the given type, because the pointer is
// cast without a check. Both the flat and the boxed form come through here, as does the deep copy
// in socket_address_flatten.
static bool visit_branch_members(Visitor *v, SocketAddressType type, void *branch, Error **errp)
{
    switch (type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return visit_type_InetSocketAddress_members(v, (InetSocketAddress *)branch, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return visit_type_str(v, "path", &((UnixSocketAddress *)branch)->path, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return visit_type_str(v, "cid", &((VsockSocketAddress *)branch)->cid, errp)
               && visit_type_str(v, "port", &((VsockSocketAddress *)branch)->port, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return visit_type_str(v, "str", &((String *)branch)->str, errp);
    default:
        abort();
    }
}

// Gives the size of the struct that visit_branch_members casts to for the same type. It sizes the
// boxed branch and the copy in socket_address_flatten, so the two switches must agree.
static size_t branch_size(SocketAddressType type)
{
    switch (type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return sizeof(InetSocketAddress);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return sizeof(UnixSocketAddress);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return sizeof(VsockSocketAddress);
    case SOCKET_ADDRESS_TYPE_FD:
        return sizeof(String);
    default:
        abort();
    }
}

// One function serves reading, freeing and other walks, depending on the visitor. Once
// visit_start_struct has succeeded, each path leaves through out_obj so that the struct is also
// ended.
bool visit_type_SocketAddress(Visitor *v, const char *name, SocketAddress **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(SocketAddress), errp)) {
        return false;
    }
    // Only a freeing visitor may meet a null object here; there is nothing to walk then, and that
    // counts as success.
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    {
        // The inner block is needed because C++ forbids the goto above from jumping over the
        // initialization of type in the same scope. The visitor works on an int, so the enum is
        // copied out and back.
        int type = (*obj)->type;
        if (!visit_type_enum(v, "type", &type, &SocketAddressType_lookup, errp)) {
            goto out_obj;
        }
        (*obj)->type = (SocketAddressType)type;
    }
    // The type has to be settled before this, as it selects which member of the union is visited.
    if (!visit_branch_members(v, (*obj)->type, &(*obj)->u, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    // A failed read leaves a half-built object. It is freed and the caller's pointer cleared, so
    // that nobody uses or frees it again.
    if (!ok && visit_is_input(v)) {
        yapi_free_SocketAddress(*obj);
        *obj = nullptr;
    }
    return ok;
}

/* A boxed branch of the legacy form: a struct member named "data". */
static bool visit_type_legacy_data(Visitor *v, SocketAddressType type, void **data, Error **errp)
{
    bool ok = false;
    // The box is a separate allocation, so its size depends on the type the caller has already
    // visited.
    if (!visit_start_struct(v, "data", data, branch_size(type), errp)) {
        return false;
    }
    if (!*data) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out;
    }
    if (!visit_branch_members(v, type, *data, errp)) {
        goto out;
    }
    ok = visit_check_struct(v, errp);
out:
    visit_end_struct(v, data);
    return ok;
}

// Same walk as visit_type_SocketAddress, except that the branch sits behind a pointer. It is used
// here only to free objects, and so it has no cleanup for a failed read.
static bool visit_type_SocketAddressLegacy(Visitor *v, const char *name,
                                           SocketAddressLegacy **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(SocketAddressLegacy), errp)) {
        return false;
    }
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    {
        int type = (*obj)->type;
        if (!visit_type_enum(v, "type", &type, &SocketAddressType_lookup, errp)) {
            goto out_obj;
        }
        (*obj)->type = (SocketAddressType)type;
        /* Every branch box is the first member of the union. */
        if (!visit_type_legacy_data(v, (*obj)->type, (void **)&(*obj)->u.inet.data, errp)) {
            goto out_obj;
        }
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    return ok;
}

// Frees by walking the object with a dealloc visitor, so members added to the visit functions are
// covered without a change here. Null is accepted.
void yapi_free_SocketAddress(SocketAddress *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_SocketAddress(v, nullptr, &obj, nullptr);
    visit_free(v);
}

void yapi_free_SocketAddressLegacy(SocketAddressLegacy *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_SocketAddressLegacy(v, nullptr, &obj, nullptr);
    visit_free(v);
}

// Frees by hand rather than through a visitor: host and port are the only members visited as
// strings. A new string member would have to be added here too.
void yapi_free_InetSocketAddress(InetSocketAddress *obj)
{
    if (obj) {
        g_free(obj->host);
        g_free(obj->port);
        g_free(obj);
    }
}

/* Address text */

static YavoOptsList inet_opts = {
    "InetSocketAddress", "addr", false, {},
    {
        { "addr", YAVO_OPT_STRING, nullptr, nullptr },
        { "numeric", YAVO_OPT_BOOL, nullptr, nullptr },
        { "to", YAVO_OPT_NUMBER, nullptr, nullptr },
        { "ipv4", YAVO_OPT_BOOL, nullptr, nullptr },
        { "ipv6", YAVO_OPT_BOOL, nullptr, nullptr },
        { "keep-alive", YAVO_OPT_BOOL, nullptr, nullptr },
        { "keep-alive-count", YAVO_OPT_NUMBER, nullptr, nullptr },
        { "keep-alive-idle", YAVO_OPT_NUMBER, nullptr, nullptr },
        { "keep-alive-interval", YAVO_OPT_NUMBER, nullptr, nullptr },
        { nullptr },
    },
};

// Parses text such as "localhost:5900,to=5910,ipv4=on". Members whose option is missing are not
// touched and old strings are not freed, so the caller should pass a zeroed struct. Every failure
// happens before the first assignment and therefore leaves addr unchanged.
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp)
{
    YavoOpts *opts = yavo_opts_parse(&inet_opts, str, true, errp);
    if (!opts) {
        return -1;
    }
    int ret = -1;
    const char *a = yavo_opt_get(opts, "addr");
    if (!a) {
        error_setg(errp, "error parsing address '%s'", "");
        goto out;
    }
    if (a[0] == '[') {
        // For "[::1]:5900" the match is at offset 4, so the host is the 3 characters "::1" and the
        // port starts at offset 6. An offset below 2 means empty brackets, and a missing port is
        // refused as well.
        const char *close = strstr(a, "]:");
        if (!close || close - a < 2 || !close[2]) {
            error_setg(errp, "error parsing IPv6 address '%s'", a);
            goto out;
        }
        addr->host = g_strndup(a + 1, close - a - 1);
        addr->port = g_strdup(close + 2);
    } else {
        // The first colon splits the text. ":5900" is accepted and gives an empty host, while
        // "host" and "host:" are errors.
        const char *colon = strchr(a, ':');
        if (!colon || !colon[1]) {
            error_setg(errp, "error parsing address '%s'", a);
            goto out;
        }
        addr->host = g_strndup(a, colon - a);
        addr->port = g_strdup(colon + 1);
    }
    // The has_ flags record that an option was written at all, which keeps "ipv4=off" distinct
    // from no mention of ipv4; inet_ai_family_from_address relies on that difference.
    if (yavo_opt_find(opts, "numeric")) {
        addr->has_numeric = true;
        addr->numeric = yavo_opt_get_bool(opts, "numeric", false);
    }
    if (yavo_opt_find(opts, "to")) {
        addr->has_to = true;
        addr->to = (uint16_t)yavo_opt_get_number(opts, "to", 0);
    }
    if (yavo_opt_find(opts, "ipv4")) {
        addr->has_ipv4 = true;
        addr->ipv4 = yavo_opt_get_bool(opts, "ipv4", false);
    }
    if (yavo_opt_find(opts, "ipv6")) {
        addr->has_ipv6 = true;
        addr->ipv6 = yavo_opt_get_bool(opts, "ipv6", false);
    }
    if (yavo_opt_find(opts, "keep-alive")) {
        addr->has_keep_alive = true;
        addr->keep_alive = yavo_opt_get_bool(opts, "keep-alive", false);
    }
    if (yavo_opt_find(opts, "keep-alive-count")) {
        addr->has_keep_alive_count = true;
        addr->keep_alive_count = (uint32_t)yavo_opt_get_number(opts, "keep-alive-count", 0);
    }
    if (yavo_opt_find(opts, "keep-alive-idle")) {
        addr->has_keep_alive_idle = true;
        addr->keep_alive_idle = (uint32_t)yavo_opt_get_number(opts, "keep-alive-idle", 0);
    }
    if (yavo_opt_find(opts, "keep-alive-interval")) {
        addr->has_keep_alive_interval = true;
        addr->keep_alive_interval = (uint32_t)yavo_opt_get_number(opts, "keep-alive-interval", 0);
    }
    ret = 0;
// The host and port were duplicated, so they outlive the parsed options released here.
out:
    yavo_opts_del(opts);
    return ret;
}

// The prefix picks the type, and the caller owns the result. On failure the partly filled address
// is freed and null returned.
SocketAddress *socket_parse(const char *str, Error **errp)
{
    SocketAddress *addr = g_new0(SocketAddress, 1);
    const char *rest;

    if (strstart(str, "unix:", &rest)) {
        if (!*rest) {
            error_setg(errp, "invalid Unix socket address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.q_unix.path = g_strdup(rest);
    } else if (strstart(str, "fd:", &rest)) {
        if (!*rest) {
            error_setg(errp, "invalid file descriptor address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        addr->u.fd.str = g_strdup(rest);
    } else if (strstart(str, "vsock:", nullptr)) {
        error_setg(errp, "socket family AF_VSOCK unsupported");
        goto fail;
    } else {
        // The "tcp:" prefix is optional: "tcp:localhost:80" and "localhost:80" give the same
        // address. Text with an unknown prefix therefore also ends up in inet_parse.
        if (!strstart(str, "tcp:", &rest)) {
            rest = str;
        }
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        if (inet_parse(&addr->u.inet, rest, errp)) {
            goto fail;
        }
    }
    return addr;

fail:
    yapi_free_SocketAddress(addr);
    return nullptr;
}

// Returns a new string that the caller frees with g_free. Options such as to or keep-alive are not
// part of the text.
char *socket_uri(SocketAddress *addr)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return g_strdup_printf("tcp:%s:%s", addr->u.inet.host, addr->u.inet.port);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf("unix:%s", addr->u.q_unix.path);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf("vsock:%s:%s", addr->u.vsock.cid, addr->u.vsock.port);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf("fd:%s", addr->u.fd.str);
    default:
        return g_strdup("unknown address type");
    }
}

// Turns the two optional switches into a family for getaddrinfo. PF_UNSPEC is both a valid answer
// and the value returned on error, so callers must look at the error and not at the result.
int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp)
{
    if (addr->has_ipv6 && addr->has_ipv4 && !addr->ipv6 && !addr->ipv4) {
        error_setg(errp, "Cannot disable IPv4 and IPv6 at same time");
        return PF_UNSPEC;
    }
    if ((addr->has_ipv6 && addr->ipv6) && (addr->has_ipv4 && addr->ipv4)) {
        /* Both on: an empty host listens on both, a named one resolves freely. */
        return (!addr->host || !*addr->host) ? PF_INET6 : PF_UNSPEC;
    }
    // One switch is enough to decide: ipv6=on or ipv4=off alone means IPv6, and the mirrored pair
    // below means IPv4. Both off and both on were dealt with above.
    if ((addr->has_ipv6 && addr->ipv6) || (addr->has_ipv4 && !addr->ipv4)) {
        return PF_INET6;
    }
    if ((addr->has_ipv4 && addr->ipv4) || (addr->has_ipv6 && !addr->ipv6)) {
        return PF_INET;
    }
    return PF_UNSPEC;
}

NetworkAddressFamily inet_netfamily(int family)
{
    switch (family) {
    case PF_INET6:
        return NETWORK_ADDRESS_FAMILY_IPV6;
    case PF_INET:
        return NETWORK_ADDRESS_FAMILY_IPV4;
    case PF_UNIX:
        return NETWORK_ADDRESS_FAMILY_UNIX;
    default:
        return NETWORK_ADDRESS_FAMILY_UNKNOWN;
    }
}

/* Sockets */

static bool use_ai_v4mapped = true;

// Does nothing unless keep-alive is present and on, even if the count, idle or interval are set.
// On failure the socket stays open, and closing it is up to the caller.
static int inet_set_sockopts(int sock, InetSocketAddress *saddr, Error **errp)
{
    if (!saddr->has_keep_alive || !saddr->keep_alive) {
        return 0;
    }
    int val = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) < 0) {
        error_setg_errno(errp, errno, "Unable to set keep-alive option on socket");
        return -1;
    }
    // A value of 0 is treated like a missing one and leaves the system's default in place; the
    // same goes for idle and interval below.
    if (saddr->has_keep_alive_count && saddr->keep_alive_count) {
        val = (int)saddr->keep_alive_count;
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &val, sizeof(val)) < 0) {
            error_setg_errno(errp, errno, "Unable to set TCP keep-alive count option on socket");
            return -1;
        }
    }
    if (saddr->has_keep_alive_idle && saddr->keep_alive_idle) {
        val = (int)saddr->keep_alive_idle;
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &val, sizeof(val)) < 0) {
            error_setg_errno(errp, errno, "Unable to set TCP keep-alive idle option on socket");
            return -1;
        }
    }
    if (saddr->has_keep_alive_interval && saddr->keep_alive_interval) {
        val = (int)saddr->keep_alive_interval;
        if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &val, sizeof(val)) < 0) {
            error_setg_errno(errp, errno,
                             "Unable to set TCP keep-alive interval option on socket");
            return -1;
        }
    }
    return 0;
}

// A connect interrupted by a signal is tried again. For any other failure errno is left as
// connect() set it, since the callers put it in their messages.
static int connect_retry(int sock, const struct sockaddr *addr, socklen_t len)
{
    int rc;
    do {
        rc = connect(sock, addr, len);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

static int inet_connect_addr(const InetSocketAddress *saddr, struct addrinfo *addr,
                             Error **errp)
{
    int sock = yavo_socket(addr->ai_family, addr->ai_socktype, addr->ai_protocol);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket family %d", addr->ai_family);
        return -1;
    }
    if (connect_retry(sock, addr->ai_addr, addr->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s:%s'", saddr->host, saddr->port);
        // The error is recorded first because close() may change errno.
        close(sock);
        return -1;
    }
    return sock;
}

// The caller frees the returned list with freeaddrinfo. Host and port may differ from those in
// saddr, as socket_dgram fills in a default host.
static struct addrinfo *inet_resolve(InetSocketAddress *saddr, int socktype, int flags,
                                     int family, const char *host, const char *port,
                                     Error **errp)
{
    struct addrinfo ai = {}, *res = nullptr;
    ai.ai_flags = flags;
    ai.ai_family = family;
    ai.ai_socktype = socktype;
    int rc = getaddrinfo(host, port, &ai, &res);
    // The resolver may reject AI_V4MAPPED as an unknown flag. The lookup is then repeated without
    // it, and the static switch makes later callers leave it out from the start.
    if (rc == EAI_BADFLAGS && (ai.ai_flags & AI_V4MAPPED)) {
        use_ai_v4mapped = false;
        ai.ai_flags &= ~AI_V4MAPPED;
        rc = getaddrinfo(host, port, &ai, &res);
    }
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", host ? host : "",
                   port ? port : "", gai_strerror(rc));
        return nullptr;
    }
    return res;
}

// Tries the resolved addresses in order and returns the first socket that connects. If none does,
// the caller gets the error of the last attempt.
static int inet_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    Error *local_err = nullptr;
    int family = inet_ai_family_from_address(saddr, &local_err);
    // The family is collected with a local error because errp may be null, which would hide a
    // failure behind PF_UNSPEC.
    if (local_err) {
        error_propagate(errp, local_err);
        return -1;
    }
    if (!saddr->host || !saddr->port) {
        error_setg(errp, "host and/or port not specified");
        return -1;
    }
    int flags = AI_CANONNAME | AI_ADDRCONFIG | (use_ai_v4mapped ? AI_V4MAPPED : 0);
    struct addrinfo *res = inet_resolve(saddr, SOCK_STREAM, flags, family, saddr->host,
                                        saddr->port, errp);
    if (!res) {
        return -1;
    }
    int sock = -1;
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        // The error of the previous address is dropped before the next try, since an Error pointer
        // has to be null when a new error is stored in it.
        error_free(local_err);
        local_err = nullptr;
        sock = inet_connect_addr(saddr, e, &local_err);
        if (sock >= 0) {
            break;
        }
    }
    freeaddrinfo(res);
    if (sock < 0) {
        error_propagate(errp, local_err);
        return -1;
    }
    error_free(local_err);
    // The options are set only after connecting, so a failure here has to close a socket that
    // already works.
    if (inet_set_sockopts(sock, saddr, errp) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Fills the whole struct, zeroing it first, so callers can pass sizeof(un) as the address length
// and a shorter path is followed by zero bytes.
static bool unix_fill_addr(struct sockaddr_un *un, const char *path, Error **errp)
{
    size_t len = strlen(path);
    if (len > sizeof(un->sun_path)) {
        error_setg(errp, "UNIX socket path '%s' is too long", path);
        error_append_hint(errp, "Path must be less than %zu bytes\n", sizeof(un->sun_path));
        return false;
    }
    memset(un, 0, sizeof(*un));
    un->sun_family = AF_UNIX;
    /* A path of exactly the field's size is stored without a terminator. */
    memcpy(un->sun_path, path, len);
    return true;
}

static int unix_connect_saddr(UnixSocketAddress *saddr, Error **errp)
{
    if (!saddr->path) {
        error_setg(errp, "unix connect: no path specified");
        return -1;
    }
    int sock = yavo_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket");
        return -1;
    }
    struct sockaddr_un un;
    if (!unix_fill_addr(&un, saddr->path, errp)) {
        close(sock);
        return -1;
    }
    if (connect_retry(sock, (struct sockaddr *)&un, sizeof(un)) < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s'", saddr->path);
        close(sock);
        return -1;
    }
    return sock;
}

int unix_connect(const char *path, Error **errp)
{
    // The cast only serves the field's type: the path is borrowed for the call and is neither
    // changed nor freed.
    UnixSocketAddress saddr = { (char *)path };
    return unix_connect_saddr(&saddr, errp);
}

// Returns the very descriptor named in the text, not a duplicate, so the caller takes over closing
// it.
int socket_get_fd(const char *fdstr, Error **errp)
{
    /*
     * Descriptors passed to a monitor are looked up by name by the monitor
     * layer; without one the text must be a descriptor number.
     */
    int fd;
    if (yavo_strtoi(fdstr, nullptr, 10, &fd) < 0) {
        error_setg_errno(errp, EINVAL, "Unable to parse FD number %s", fdstr);
        return -1;
    }
    if (fd < 0 || !fd_is_socket(fd)) {
        error_setg(errp, "File descriptor '%s' is not a socket", fdstr);
        // An open descriptor that is not a socket is closed here, so the caller must not go on
        // using it after a failure. A negative number has nothing to close.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Checks an fd address early and rewrites its text as the plain number, which socket_get_fd can
// parse again later. Other address types pass through with 0, and on failure the old text is kept.
int socket_address_parse_named_fd(SocketAddress *addr, Error **errp)
{
    if (addr->type != SOCKET_ADDRESS_TYPE_FD) {
        return 0;
    }
    int fd = socket_get_fd(addr->u.fd.str, errp);
    if (fd < 0) {
        return fd;
    }
    g_free(addr->u.fd.str);
    addr->u.fd.str = g_strdup_printf("%d", fd);
    return 0;
}

// Returns a descriptor the caller must close, or -1 with errp set. For the fd type nothing is
// connected; the socket is handed over as it is.
int socket_connect(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_connect_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_connect_saddr(&addr->u.q_unix, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return -1;
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    default:
        abort();
    }
}

// Walks each resolved address and, within it, each port from the requested one up to saddr->to,
// until bind() and listen() both succeed. Ports in use are passed over, but other bind or listen
// errors end the search at once.
static int inet_listen_saddr(InetSocketAddress *saddr, int num, Error **errp)
{
    Error *local_err = nullptr;
    int family = inet_ai_family_from_address(saddr, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -1;
    }
    if (!saddr->host) {
        error_setg(errp, "host not specified");
        return -1;
    }
    char port[33];
    g_strlcpy(port, saddr->port ? saddr->port : "", sizeof(port));

    int flags = AI_PASSIVE;
    // With numeric set, host and port must be given as numbers, and no name lookup takes place.
    if (saddr->has_numeric && saddr->numeric) {
        flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    struct addrinfo ai = {}, *res = nullptr;
    ai.ai_flags = flags;
    ai.ai_family = family;
    ai.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE a null host means the wildcard address, so ":5900" listens on all
    // interfaces. Host and port cannot both be empty, because getaddrinfo needs at least one of
    // them.
    int rc = getaddrinfo(saddr->host[0] ? saddr->host : nullptr, port[0] ? port : nullptr,
                         &ai, &res);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", saddr->host, port,
                   gai_strerror(rc));
        return -1;
    }

    // An IPv6 socket also takes IPv4 connections only if neither switch was given or both are on.
    // With ipv6=on alone, for example, this is 1.
    int v6only = (!saddr->has_ipv4 && !saddr->has_ipv6)
                         || (saddr->has_ipv4 && saddr->ipv4 && saddr->has_ipv6 && saddr->ipv6)
                     ? 0
                     : 1;
    int slisten = -1, saved_errno = 0;
    bool socket_created = false;

    for (struct addrinfo *e = res; e; e = e->ai_next) {
        unsigned port_min, port_max;
        if (e->ai_family == PF_INET || e->ai_family == PF_INET6) {
            in_port_t *pp = e->ai_family == PF_INET
                                ? &((struct sockaddr_in *)e->ai_addr)->sin_port
                                : &((struct sockaddr_in6 *)e->ai_addr)->sin6_port;
            port_min = ntohs(*pp);
            // Port 5900 with to=5910 gives 11 candidates, 5900 to 5910. Without to there is just
            // the one port.
            port_max = saddr->has_to ? saddr->to : port_min;
            if (port_min > port_max) {
                continue;
            }
        } else {
            port_min = 0;
            port_max = saddr->has_to ? saddr->to : 0;
        }

        // The counter is wider than a port number, so a range ending at 65535 still terminates
        // instead of wrapping to 0.
        for (unsigned p = port_min; p <= port_max; p++) {
            // A socket whose listen() failed is already bound and can't be bound to another port,
            // so each try starts with a new one. This also closes the one left from the previous
            // address.
            if (slisten >= 0) {
                close(slisten);
                slisten = -1;
            }
            if (e->ai_family == PF_INET) {
                ((struct sockaddr_in *)e->ai_addr)->sin_port = htons(p);
            } else if (e->ai_family == PF_INET6) {
                ((struct sockaddr_in6 *)e->ai_addr)->sin6_port = htons(p);
            }
            slisten = yavo_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
            if (slisten < 0) {
                // Saved because later calls such as close() may overwrite errno before the final
                // message is made.
                saved_errno = errno;
                // With a single port, a family the host cannot create just moves the search on to
                // the next address. Once a socket was created for this address, failing to make
                // another is fatal.
                if (p == port_min) {
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to recreate failed listening socket");
                goto fail;
            }
            socket_created = true;
            socket_set_fast_reuse(slisten);

            // A copy for each port, so falling back to IPv6 alone on one port does not carry over
            // to the next.
            int my_v6only = v6only;
            int brc;
            for (;;) {
                if (e->ai_family == PF_INET6) {
                    // This has to come before bind(), as the option can't be changed on a bound
                    // socket.
                    setsockopt(slisten, IPPROTO_IPV6, IPV6_V6ONLY, &my_v6only,
                               sizeof(my_v6only));
                }
                brc = bind(slisten, e->ai_addr, e->ai_addrlen);
                // Only an IPv6 bind that also wanted IPv4 and found the address in use is
                // repeated. The repeat sets my_v6only, so there are at most two binds per port.
                if (brc == 0 || e->ai_family != PF_INET6 || errno != EADDRINUSE || my_v6only) {
                    break;
                }
                /* The IPv4 half is taken: settle for IPv6 alone. */
                my_v6only = 1;
            }
            if (brc < 0) {
                if (errno == EADDRINUSE) {
                    saved_errno = errno;
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to bind socket");
                goto fail;
            }
            if (listen(slisten, num) == 0) {
                goto listen_ok;
            }
            // Another socket can hold the port even though bind() succeeded; this is treated like
            // a bind conflict and the next port is tried.
            if (errno != EADDRINUSE) {
                error_setg_errno(errp, errno, "Failed to listen on socket");
                goto fail;
            }
            saved_errno = errno;
        }
    }
    // Tells a search that found every port taken from one that never got as far as having a
    // socket.
    if (socket_created) {
        error_setg_errno(errp, saved_errno, "Failed to find an available port");
    } else {
        error_setg_errno(errp, saved_errno, "Failed to create a socket");
    }
fail:
    // The last socket is still open if its bind or listen failed, as the loop only closes it at
    // the start of another try.
    if (slisten >= 0) {
        close(slisten);
    }
    freeaddrinfo(res);
    return -1;

listen_ok:
    freeaddrinfo(res);
    if (inet_set_sockopts(slisten, saddr, errp) < 0) {
        close(slisten);
        return -1;
    }
    return slisten;
}

// Listens on the given path or, if that is null or empty, on a generated one. The generated name
// is not returned, but socket_local_address can read it back from the socket.
static int unix_listen_saddr(UnixSocketAddress *saddr, int num, Error **errp)
{
    int sock = yavo_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create Unix socket");
        return -1;
    }
    char *pathbuf = nullptr;
    const char *path = saddr->path;
    struct sockaddr_un un;

    if (!path || !*path) {
        /* A unique name under the temporary directory. */
        pathbuf = g_strdup_printf("%s/yavo-socket-XXXXXX", g_get_tmp_dir());
        // mkstemp() replaces the X characters in pathbuf with a unique name and creates a plain
        // file. Only the name is wanted, so the descriptor is closed and the file removed below.
        int fd = mkstemp(pathbuf);
        if (fd < 0) {
            error_setg_errno(errp, errno, "Failed to make a temporary socket %s", pathbuf);
            goto err;
        }
        close(fd);
        path = pathbuf;
    }
    if (!unix_fill_addr(&un, path, errp)) {
        goto err;
    }
    // bind() refuses a path that already exists, so a leftover socket file or the temporary one
    // has to go first. A path that doesn't exist yet is the normal case.
    if (unlink(path) < 0 && errno != ENOENT) {
        error_setg_errno(errp, errno, "Failed to unlink socket %s", path);
        goto err;
    }
    if (bind(sock, (struct sockaddr *)&un, sizeof(un)) < 0) {
        error_setg_errno(errp, errno, "Failed to bind socket to %s", path);
        goto err;
    }
    if (listen(sock, num) < 0) {
        error_setg_errno(errp, errno, "Failed to listen on socket");
        goto err;
    }
    g_free(pathbuf);
    return sock;

err:
    g_free(pathbuf);
    close(sock);
    return -1;
}

int unix_listen(const char *path, Error **errp)
{
    UnixSocketAddress saddr = { (char *)path };
    return unix_listen_saddr(&saddr, 1, errp);
}

// Returns a listening descriptor owned by the caller, or -1 with errp set.
int socket_listen(SocketAddress *addr, int num, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_listen_saddr(&addr->u.inet, num, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_listen_saddr(&addr->u.q_unix, num, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return -1;
    case SOCKET_ADDRESS_TYPE_FD: {
        int fd = socket_get_fd(addr->u.fd.str, errp);
        if (fd < 0) {
            return -1;
        }
        if (listen(fd, num) != 0) {
            error_setg_errno(errp, errno, "Failed to listen on fd socket");
            // socket_get_fd has handed over the descriptor, so it is closed on failure here as
            // well.
            close(fd);
            return -1;
        }
        return fd;
    }
    default:
        abort();
    }
}

// Creates a UDP socket bound to local and connected to remote. Only the first address found for
// the remote side is tried. A local address that is null or not of the inet type is ignored.
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp)
{
    if (remote->type != SOCKET_ADDRESS_TYPE_INET) {
        error_setg(errp, "socket type unsupported for datagram");
        return -1;
    }
    InetSocketAddress *sraddr = &remote->u.inet;
    InetSocketAddress *sladdr = local && local->type == SOCKET_ADDRESS_TYPE_INET
                                    ? &local->u.inet : nullptr;
    Error *local_err = nullptr;
    int family = inet_ai_family_from_address(sraddr, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -1;
    }
    const char *rhost = sraddr->host && *sraddr->host ? sraddr->host : "localhost";
    if (!sraddr->port || !*sraddr->port) {
        error_setg(errp, "remote port not specified");
        return -1;
    }
    int flags = AI_CANONNAME | AI_ADDRCONFIG | (use_ai_v4mapped ? AI_V4MAPPED : 0);
    struct addrinfo *peer = inet_resolve(sraddr, SOCK_DGRAM, flags, family, rhost,
                                         sraddr->port, errp);
    if (!peer) {
        return -1;
    }
    const char *lhost = sladdr && sladdr->host && *sladdr->host ? sladdr->host : nullptr;
    // Port "0" lets the system choose a free local port, and a null host binds to the wildcard
    // address.
    const char *lport = sladdr && sladdr->port && *sladdr->port ? sladdr->port : "0";
    struct addrinfo ai = {}, *localres = nullptr;
    ai.ai_flags = AI_PASSIVE;
    // Both ends must be of one family, so the local lookup follows whatever the remote lookup
    // returned.
    ai.ai_family = peer->ai_family;
    ai.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(lhost, lport, &ai, &localres);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", lhost ? lhost : "",
                   lport, gai_strerror(rc));
        freeaddrinfo(peer);
        return -1;
    }

    int sock = yavo_socket(peer->ai_family, peer->ai_socktype, peer->ai_protocol);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket family %d", peer->ai_family);
        goto err;
    }
    socket_set_fast_reuse(sock);
    if (bind(sock, localres->ai_addr, localres->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to bind socket");
        goto err;
    }
    // Connecting a datagram socket sends nothing; it fixes the peer, so plain send() works and
    // datagrams from other senders are not received.
    if (connect_retry(sock, peer->ai_addr, peer->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s:%s'", rhost, sraddr->port);
        goto err;
    }
    freeaddrinfo(localres);
    freeaddrinfo(peer);
    return sock;

// Both address lists exist at each jump to this point; only the socket may be missing.
err:
    if (sock >= 0) {
        close(sock);
    }
    freeaddrinfo(localres);
    freeaddrinfo(peer);
    return -1;
}

SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp)
{
    SocketAddress *addr;
    switch (sa->ss_family) {
    case AF_INET:
    case AF_INET6: {
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        // The numeric flags avoid name lookups, so the result holds the address and port as
        // digits.
        int rc = getnameinfo((struct sockaddr *)sa, salen, host, sizeof(host), serv,
                             sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            error_setg(errp, "Cannot format numeric socket address: %s", gai_strerror(rc));
            return nullptr;
        }
        addr = g_new0(SocketAddress, 1);
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        addr->u.inet.host = g_strdup(host);
        addr->u.inet.port = g_strdup(serv);
        // Marking the family makes inet_ai_family_from_address choose the same one if this address
        // is used again.
        if (sa->ss_family == AF_INET) {
            addr->u.inet.has_ipv4 = addr->u.inet.ipv4 = true;
        } else {
            addr->u.inet.has_ipv6 = addr->u.inet.ipv6 = true;
        }
        return addr;
    }
    case AF_UNIX: {
        const struct sockaddr_un *su = (const struct sockaddr_un *)sa;
        // An unnamed socket reports a length that covers no more than the family field. The path
        // length is then 0 and the path becomes an empty string.
        size_t len = salen > offsetof(struct sockaddr_un, sun_path)
                         ? salen - offsetof(struct sockaddr_un, sun_path) : 0;
        addr = g_new0(SocketAddress, 1);
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        /* The bytes after the family field; a terminator inside ends the path. */
        addr->u.q_unix.path = g_strndup(su->sun_path, MIN(len, sizeof(su->sun_path)));
        return addr;
    }
    default:
        error_setg(errp, "socket family %d unsupported", sa->ss_family);
        return nullptr;
    }
}

SocketAddress *socket_local_address(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    if (getsockname(fd, (struct sockaddr *)&ss, &sslen) < 0) {
        error_setg_errno(errp, errno, "%s", "Unable to query local socket address");
        return nullptr;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

// Removes the file behind a listening Unix socket. The name is read from the descriptor, so this
// must run before fd is closed, and closing it remains the caller's job.
void socket_listen_cleanup(int fd, Error **errp)
{
    SocketAddress *addr = socket_local_address(fd, errp);
    if (!addr) {
        return;
    }
    // An empty path means there is no file to remove. If the file is already gone, that is not an
    // error.
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && addr->u.q_unix.path && addr->u.q_unix.path[0]) {
        if (unlink(addr->u.q_unix.path) < 0 && errno != ENOENT) {
            error_setg_errno(errp, errno, "Failed to unlink socket %s", addr->u.q_unix.path);
        }
    }
    yapi_free_SocketAddress(addr);
}

// Builds an independent flat copy, so both addresses must be freed separately. Null gives null.
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr_legacy)
{
    if (!addr_legacy) {
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = addr_legacy->type;
    /* Copy the boxed branch into place, then deep-copy its members. */
    void *branch = addr_legacy->u.inet.data;
    // After this copy the strings are still shared with the legacy object; the clone visitor then
    // replaces them with copies of their own.
    memcpy(&addr->u, branch, branch_size(addr->type));
    Visitor *v = yapi_clone_members_visitor_new();
    visit_branch_members(v, addr->type, &addr->u, &error_abort);
    visit_free(v);
    return addr;
}

// SO_TYPE can be read from any socket, whereas the call fails for other files and for closed
// descriptors. The type itself is not used.
bool fd_is_socket(int fd)
{
    int optval;
    socklen_t optlen = sizeof(optval);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &optval, &optlen) == 0;
}
