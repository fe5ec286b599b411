// Parsers shared by the back ends: MAC addresses and host:port pairs.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "net/net.h"
#include "util/error.h"

int net_parse_macaddr(uint8_t *macaddr, const char *p)
{
    char *last = nullptr;
    errno = 0;
    long int offset = strtol(p, &last, 0);
    if (errno == 0 && *last == '\0' && offset >= 0 && offset <= 0xFFFFFF && last != p) {
        macaddr[3] = (offset & 0xFF0000) >> 16;
        macaddr[4] = (offset & 0xFF00) >> 8;
        macaddr[5] = offset & 0xFF;
        return 0;
    }
    for (int i = 0; i < 6; i++) {
        if (!isxdigit((unsigned char)p[0])) {
            return -1;
        }
        unsigned long v = strtoul(p, &last, 16);
        if (last == p || last - p > 2 || v > 0xFF) {
            return -1;
        }
        macaddr[i] = (uint8_t)v;
        if (i == 5) {
            if (*last != '\0') {
                return -1;
            }
        } else {
            if (*last != ':' && *last != '-') {
                return -1;
            }
        }
        p = last + 1;
    }
    return 0;
}

int convert_host_port(struct sockaddr_in *saddr, const char *host, const char *port, Error **errp)
{
    memset(saddr, 0, sizeof(*saddr));
    saddr->sin_family = AF_INET;
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = 0;
    } else if (isdigit((unsigned char)host[0])) {
        if (!inet_aton(host, &saddr->sin_addr)) {
            error_setg(errp, "host address '%s' is not a valid IPv4 address", host);
            return -1;
        }
    } else {
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            error_setg(errp, "can't resolve host address '%s'", host);
            return -1;
        }
        saddr->sin_addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    char *end;
    long p = strtol(port, &end, 0);
    if (end == port) {
        error_setg(errp, "port number '%s' is invalid", port);
        return -1;
    }
    saddr->sin_port = htons((uint16_t)p);
    return 0;
}

int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp)
{
    const char *colon = strchr(str, ':');
    if (!colon) {
        error_setg(errp, "host address '%s' doesn't contain ':' separating host from port", str);
        return -1;
    }
    g_autofree char *host = g_strndup(str, colon - str);
    return convert_host_port(saddr, host, colon + 1, errp);
}
