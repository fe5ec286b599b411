#include "io/dns-resolver.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "io/channel-socket.h"
#include "util/error.h"

namespace {

const TypeDescriptor resolver_types[] = {
    {
        .name = TYPE_YIO_DNS_RESOLVER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(DNSResolver),
    },
};

int lookup_inet(SocketAddress *addr, size_t *naddrs, SocketAddress ***addrs, Error **errp)
{
    InetSocketAddress *inet = &addr->u.inet;
    *naddrs = 0;
    *addrs = nullptr;
    struct addrinfo ai = {}, *res = nullptr;
    ai.ai_flags = AI_PASSIVE;
    if (inet->has_numeric && inet->numeric) {
        ai.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    ai.ai_family = inet_ai_family_from_address(inet, errp);
    if (*errp) {
        return -1;
    }
    ai.ai_socktype = SOCK_STREAM;
    if (!inet->host) {
        error_setg(errp, "host not specified");
        return -1;
    }
    char port[33] = "";
    if (inet->port) {
        g_strlcpy(port, inet->port, sizeof(port));
    }
    int rc = getaddrinfo(inet->host[0] ? inet->host : nullptr, port[0] ? port : nullptr, &ai, &res);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", inet->host, port, gai_strerror(rc));
        return -1;
    }
    size_t n = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        n++;
    }
    SocketAddress **list = g_new0(SocketAddress *, n);
    size_t i = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next, i++) {
        char host[65] = "", serv[32] = "";
        getnameinfo(e->ai_addr, e->ai_addrlen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        SocketAddress *a = yio_socket_address_copy(addr);
        g_free(a->u.inet.host);
        g_free(a->u.inet.port);
        a->u.inet.host = g_strdup(host);
        a->u.inet.port = g_strdup(serv);
        a->u.inet.has_numeric = true;
        a->u.inet.numeric = true;
        list[i] = a;
    }
    freeaddrinfo(res);
    *naddrs = n;
    *addrs = list;
    return 0;
}

struct LookupData {
    SocketAddress *addr;
    SocketAddress **addrs;
    size_t naddrs;
};

void lookup_data_free(gpointer p)
{
    LookupData *d = (LookupData *)p;
    yapi_free_SocketAddress(d->addr);
    for (size_t i = 0; i < d->naddrs; i++) {
        yapi_free_SocketAddress(d->addrs[i]);
    }
    g_free(d->addrs);
    g_free(d);
}

void lookup_worker(IoTask *task, gpointer opaque)
{
    DNSResolver *resolver = (DNSResolver *)yio_task_get_source(task);
    LookupData *d = (LookupData *)opaque;
    Error *err = nullptr;
    if (yio_dns_resolver_lookup_sync(resolver, d->addr, &d->naddrs, &d->addrs, &err) < 0) {
        yio_task_set_error(task, err);
    } else {
        yio_task_set_result_pointer(task, d, nullptr);
    }
}

}  // namespace

DEFINE_TYPES(resolver_types)

DNSResolver *yio_dns_resolver_get_instance(void)
{
    static gsize once = 0;
    static DNSResolver *instance;
    if (g_once_init_enter(&once)) {
        instance = (DNSResolver *)object_new(TYPE_YIO_DNS_RESOLVER);
        g_once_init_leave(&once, 1);
    }
    return instance;
}

int yio_dns_resolver_lookup_sync(DNSResolver *, SocketAddress *addr, size_t *naddrs, SocketAddress ***addrs,
                                 Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        Error *local = nullptr;
        int r = lookup_inet(addr, naddrs, addrs, &local);
        if (r < 0) {
            error_propagate(errp, local);
        }
        return r;
    }
    case SOCKET_ADDRESS_TYPE_UNIX:
    case SOCKET_ADDRESS_TYPE_VSOCK:
    case SOCKET_ADDRESS_TYPE_FD:
        *naddrs = 1;
        *addrs = g_new0(SocketAddress *, 1);
        (*addrs)[0] = yio_socket_address_copy(addr);
        return 0;
    default:
        abort();
    }
}

void yio_dns_resolver_lookup_async(DNSResolver *resolver, SocketAddress *addr, IoTaskFunc func, gpointer opaque,
                                   GDestroyNotify notify)
{
    LookupData *d = g_new0(LookupData, 1);
    d->addr = yio_socket_address_copy(addr);
    IoTask *task = yio_task_new(OBJECT(resolver), func, opaque, notify);
    yio_task_run_in_thread(task, lookup_worker, d, lookup_data_free, nullptr);
}

void yio_dns_resolver_lookup_result(DNSResolver *, IoTask *task, size_t *naddrs, SocketAddress ***addrs)
{
    LookupData *d = (LookupData *)yio_task_get_result_pointer(task);
    *naddrs = 0;
    *addrs = nullptr;
    if (!d) {
        return;
    }
    *naddrs = d->naddrs;
    *addrs = g_new0(SocketAddress *, d->naddrs ? d->naddrs : 1);
    for (size_t i = 0; i < d->naddrs; i++) {
        (*addrs)[i] = yio_socket_address_copy(d->addrs[i]);
    }
}
