// Address resolution: a socket address becomes the concrete addresses to
// bind or connect.
#pragma once

#include "io/task.h"
#include "util/sockets.h"
#include "yom/object.h"

#define TYPE_YIO_DNS_RESOLVER "yio-dns-resolver"

typedef struct DNSResolver {
    Object parent;
} DNSResolver;

DNSResolver *yio_dns_resolver_get_instance(void);
int yio_dns_resolver_lookup_sync(DNSResolver *resolver, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp);
void yio_dns_resolver_lookup_async(DNSResolver *resolver, SocketAddress *addr, IoTaskFunc func, gpointer opaque,
                                   GDestroyNotify notify);
void yio_dns_resolver_lookup_result(DNSResolver *resolver, IoTask *task, size_t *naddrs, SocketAddress ***addrs);
