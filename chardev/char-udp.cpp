// The UDP backend: each write is one datagram; received datagrams are
// delivered as input, whole and in order.
#include <string.h>

#include "chardev/char.h"
#include "io/channel-socket.h"
#include "util/error.h"
#include "util/option.h"

#define TYPE_CHARDEV_UDP "chardev-udp"

namespace {

constexpr int kReadBufLen = 4096;

struct UdpChardev {
    Chardev parent;
    IoChannel *ioc;
    uint8_t buf[kReadBufLen];
    int bufcnt;
    int bufptr;
    int max_size;
};

UdpChardev *UDP(void *obj) { return OBJECT_CHECK(UdpChardev, obj, TYPE_CHARDEV_UDP); }

int udp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    UdpChardev *s = UDP(chr);
    return (int)yio_channel_write(s->ioc, (const char *)buf, (size_t)len, nullptr);
}

void udp_chr_flush_buffer(UdpChardev *s)
{
    Chardev *chr = CHARDEV(s);
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        int n = s->bufcnt - s->bufptr < s->max_size ? s->bufcnt - s->bufptr : s->max_size;
        yavo_chr_be_write(chr, &s->buf[s->bufptr], n);
        s->bufptr += n;
        s->max_size = yavo_chr_be_can_write(chr);
    }
}

int udp_chr_read_poll(void *opaque)
{
    UdpChardev *s = UDP(opaque);
    s->max_size = yavo_chr_be_can_write(CHARDEV(s));
    udp_chr_flush_buffer(s);
    return s->max_size;
}

gboolean udp_chr_read(IoChannel *, GIOCondition, gpointer opaque)
{
    UdpChardev *s = UDP(opaque);
    Chardev *chr = CHARDEV(s);
    if (s->max_size == 0) {
        return TRUE;
    }
    ssize_t ret = yio_channel_read(s->ioc, (char *)s->buf, sizeof(s->buf), nullptr);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    if (ret <= 0) {
        remove_fd_in_watch(chr);
        return FALSE;
    }
    s->bufcnt = (int)ret;
    s->bufptr = 0;
    udp_chr_flush_buffer(s);
    return TRUE;
}

void udp_chr_update_read_handler(Chardev *chr)
{
    UdpChardev *s = UDP(chr);
    remove_fd_in_watch(chr);
    if (s->ioc) {
        chr->gsource = io_add_watch_poll(chr, s->ioc, udp_chr_read_poll, udp_chr_read, chr, chr->gcontext);
    }
}

SocketAddress *legacy_to_address(SocketAddressLegacy *l)
{
    return l ? socket_address_flatten(l) : nullptr;
}

void udp_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevUdp *udp = backend->u.udp.data;
    SocketAddress *local = legacy_to_address(udp->local);
    SocketAddress *remote = legacy_to_address(udp->remote);
    SocketChannel *sioc = yio_channel_socket_new();
    int ret = yio_channel_socket_dgram_sync(sioc, local, remote, errp);
    yapi_free_SocketAddress(local);
    yapi_free_SocketAddress(remote);
    if (ret < 0) {
        object_unref(OBJECT(sioc));
        return;
    }
    yio_channel_set_blocking(YIO_CHANNEL(sioc), false, nullptr);
    char *name = g_strdup_printf("chardev-udp-%s", chr->label);
    yio_channel_set_name(YIO_CHANNEL(sioc), name);
    g_free(name);
    UDP(chr)->ioc = YIO_CHANNEL(sioc);
}

SocketAddressLegacy *inet_legacy(const char *host, const char *port)
{
    SocketAddressLegacy *a = g_new0(SocketAddressLegacy, 1);
    a->type = SOCKET_ADDRESS_TYPE_INET;
    a->u.inet.data = g_new0(InetSocketAddress, 1);
    a->u.inet.data->host = g_strdup(host);
    a->u.inet.data->port = g_strdup(port);
    return a;
}

void udp_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *host = yavo_opt_get(opts, "host");
    const char *port = yavo_opt_get(opts, "port");
    const char *localaddr = yavo_opt_get(opts, "localaddr");
    const char *localport = yavo_opt_get(opts, "localport");
    bool has_local = false;
    if (!host || !*host) {
        host = "localhost";
    }
    if (!port || !*port) {
        error_setg(errp, "chardev: udp: remote port not specified");
        return;
    }
    if (!localport || !*localport) {
        localport = "0";
    } else {
        has_local = true;
    }
    if (!localaddr || !*localaddr) {
        localaddr = "";
    } else {
        has_local = true;
    }
    backend->type = CHARDEV_BACKEND_KIND_UDP;
    ChardevUdp *udp = backend->u.udp.data = g_new0(ChardevUdp, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)udp);
    udp->remote = inet_legacy(host, port);
    InetSocketAddress *r = udp->remote->u.inet.data;
    if (yavo_opt_get(opts, "ipv4")) {
        r->has_ipv4 = true;
        r->ipv4 = yavo_opt_get_bool(opts, "ipv4", false);
    }
    if (yavo_opt_get(opts, "ipv6")) {
        r->has_ipv6 = true;
        r->ipv6 = yavo_opt_get_bool(opts, "ipv6", false);
    }
    if (has_local) {
        udp->local = inet_legacy(localaddr, localport);
    }
}

void udp_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    UdpChardev *s = UDP(obj);
    remove_fd_in_watch(chr);
    if (s->ioc) {
        object_unref(OBJECT(s->ioc));
    }
    yavo_chr_be_event(chr, CHARDEV_EVENT_CLOSED);
}

void udp_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = udp_chr_parse;
    cc->open = udp_chr_open;
    cc->chr_write = udp_chr_write;
    cc->chr_update_read_handler = udp_chr_update_read_handler;
}

const TypeDescriptor udp_types[] = {
    {
        .name = TYPE_CHARDEV_UDP,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(UdpChardev),
        .instance_finalize = udp_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = udp_class_init,
    },
};

}  // namespace

DEFINE_TYPES(udp_types)

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_udp(void) {}
