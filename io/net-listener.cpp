#include "io/net-listener.h"

#include <assert.h>

#include "io/dns-resolver.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

NetListener *LISTENER(void *obj) { return OBJECT_CHECK(NetListener, obj, TYPE_YIO_NET_LISTENER); }

void accept_one(NetListener *listener, SocketChannel *ioc)
{
    SocketChannel *sioc = yio_channel_socket_accept(ioc, nullptr);
    if (!sioc) {
        return;
    }
    g_mutex_lock(&listener->lock);
    NetListenerClientFunc func = listener->io_func;
    gpointer data = listener->io_data;
    g_mutex_unlock(&listener->lock);
    if (func) {
        func(listener, sioc, data);
    }
    object_unref(OBJECT(sioc));
}

gboolean accept_watch(IoChannel *ioc, GIOCondition, gpointer opaque)
{
    accept_one(LISTENER(opaque), YIO_CHANNEL_SOCKET(ioc));
    return TRUE;
}

void accept_aio(void *opaque)
{
    NetListenerClient *client = (NetListenerClient *)opaque;
    assert(!client->source && client->listener->aio_context);
    accept_one(client->listener, client->sioc);
}

void listener_unref(gpointer p) { object_unref((Object *)p); }

// Called with the lock held.
void watch_from(NetListener *listener, size_t i, const char *)
{
    if (!listener->io_func) {
        return;
    }
    if (listener->aio_context) {
        assert(!listener->context);
        if (i == 0) {
            object_ref(OBJECT(listener));
        }
        for (; i < listener->nsioc; i++) {
            NetListenerClient *c = listener->sockets[i];
            yio_channel_set_aio_fd_handler(YIO_CHANNEL(c->sioc), listener->aio_context, accept_aio, nullptr, nullptr,
                                           c);
        }
        return;
    }
    for (; i < listener->nsioc; i++) {
        NetListenerClient *c = listener->sockets[i];
        object_ref(OBJECT(listener));
        c->source = yio_channel_add_watch_source(YIO_CHANNEL(c->sioc), G_IO_IN, accept_watch, listener,
                                                 listener_unref, listener->context);
    }
}

// Called with the lock held.
void unwatch(NetListener *listener, const char *)
{
    if (!listener->io_func) {
        return;
    }
    bool aio = listener->aio_context != nullptr;
    for (size_t i = 0; i < listener->nsioc; i++) {
        NetListenerClient *c = listener->sockets[i];
        if (aio) {
            yio_channel_set_aio_fd_handler(YIO_CHANNEL(c->sioc), listener->aio_context, nullptr, nullptr, nullptr,
                                           nullptr);
        } else if (c->source) {
            GSource *s = c->source;
            c->source = nullptr;
            g_source_destroy(s);
            g_source_unref(s);
        }
    }
    if (aio && listener->nsioc) {
        object_unref(OBJECT(listener));
    }
}

void set_client(NetListener *listener, NetListenerClientFunc func, gpointer data, GDestroyNotify notify,
                GMainContext *context, AioContext *aio)
{
    g_mutex_lock(&listener->lock);
    if (listener->io_func == func && listener->io_data == data && listener->io_notify == notify &&
        listener->context == context && listener->aio_context == aio) {
        g_mutex_unlock(&listener->lock);
        return;
    }
    unwatch(listener, "set_client_func");
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    listener->io_func = func;
    listener->io_data = data;
    listener->io_notify = notify;
    listener->context = context;
    listener->aio_context = aio;
    watch_from(listener, 0, "set_client_func");
    g_mutex_unlock(&listener->lock);
}

void listener_init(Object *obj) { g_mutex_init(&LISTENER(obj)->lock); }

void listener_finalize(Object *obj)
{
    NetListener *listener = LISTENER(obj);
    if (listener->connected) {
        yio_net_listener_disconnect(listener);
    }
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    for (size_t i = 0; i < listener->nsioc; i++) {
        object_unref(OBJECT(listener->sockets[i]->sioc));
        g_free(listener->sockets[i]);
    }
    g_free(listener->sockets);
    g_free(listener->name);
    g_mutex_clear(&listener->lock);
}

const TypeDescriptor listener_types[] = {
    {
        .name = TYPE_YIO_NET_LISTENER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(NetListener),
        .instance_init = listener_init,
        .instance_finalize = listener_finalize,
    },
};

struct WaitData {
    GMainLoop *loop;
    SocketChannel *sioc;
};

gboolean wait_accept(IoChannel *ioc, GIOCondition, gpointer opaque)
{
    WaitData *d = (WaitData *)opaque;
    SocketChannel *sioc = yio_channel_socket_accept(YIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        return TRUE;
    }
    if (d->sioc) {
        object_unref(OBJECT(sioc));
    } else {
        d->sioc = sioc;
        g_main_loop_quit(d->loop);
    }
    return TRUE;
}

}  // namespace

DEFINE_TYPES(listener_types)

NetListener *yio_net_listener_new(void) { return LISTENER(object_new(TYPE_YIO_NET_LISTENER)); }

void yio_net_listener_set_name(NetListener *listener, const char *name)
{
    g_free(listener->name);
    listener->name = g_strdup(name);
}

int yio_net_listener_open_sync(NetListener *listener, SocketAddress *addr, int num, Error **errp)
{
    DNSResolver *resolver = yio_dns_resolver_get_instance();
    SocketAddress **resaddrs = nullptr;
    size_t nresaddrs = 0;
    if (yio_dns_resolver_lookup_sync(resolver, addr, &nresaddrs, &resaddrs, errp) < 0) {
        return -1;
    }
    Error *first = nullptr;
    bool success = false;
    for (size_t i = 0; i < nresaddrs; i++) {
        SocketChannel *sioc = yio_channel_socket_new();
        Error *err = nullptr;
        if (yio_channel_socket_listen_sync(sioc, resaddrs[i], num, &err) < 0) {
            if (!first) {
                first = err;
            } else {
                error_free(err);
            }
        } else {
            yio_net_listener_add(listener, sioc);
            success = true;
        }
        yapi_free_SocketAddress(resaddrs[i]);
        object_unref(OBJECT(sioc));
    }
    g_free(resaddrs);
    if (success) {
        error_free(first);
        return 0;
    }
    if (!first) {
        error_setg(&first, "No addresses to listen on");
    }
    error_propagate(errp, first);
    return -1;
}

void yio_net_listener_add(NetListener *listener, SocketChannel *sioc)
{
    if (listener->name) {
        yio_channel_set_name(YIO_CHANNEL(sioc), listener->name);
    }
    NetListenerClient *c = g_new0(NetListenerClient, 1);
    c->sioc = sioc;
    c->listener = listener;
    object_ref(OBJECT(sioc));
    listener->sockets = g_renew(NetListenerClient *, listener->sockets, listener->nsioc + 1);
    listener->sockets[listener->nsioc] = c;
    listener->connected = true;
    g_mutex_lock(&listener->lock);
    listener->nsioc++;
    watch_from(listener, listener->nsioc - 1, "add");
    g_mutex_unlock(&listener->lock);
}

void yio_net_listener_set_client_func_full(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context)
{
    set_client(listener, func, data, notify, context, nullptr);
}

void yio_net_listener_set_client_func(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                      GDestroyNotify notify)
{
    set_client(listener, func, data, notify, nullptr, nullptr);
}

void yio_net_listener_set_client_aio_func(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                          AioContext *context)
{
    assert(!context);
    set_client(listener, func, data, nullptr, nullptr, yavo_get_aio_context());
}

SocketChannel *yio_net_listener_wait_client(NetListener *listener)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    WaitData data = {loop, nullptr};
    g_mutex_lock(&listener->lock);
    unwatch(listener, "wait_client");
    g_mutex_unlock(&listener->lock);
    GSource **sources = g_new0(GSource *, listener->nsioc ? listener->nsioc : 1);
    for (size_t i = 0; i < listener->nsioc; i++) {
        sources[i] = yio_channel_create_watch(YIO_CHANNEL(listener->sockets[i]->sioc), G_IO_IN);
        g_source_set_callback(sources[i], (GSourceFunc)wait_accept, &data, nullptr);
        g_source_attach(sources[i], ctxt);
    }
    g_main_loop_run(loop);
    for (size_t i = 0; i < listener->nsioc; i++) {
        g_source_destroy(sources[i]);
        g_source_unref(sources[i]);
    }
    g_free(sources);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
    g_mutex_lock(&listener->lock);
    watch_from(listener, 0, "wait_client");
    g_mutex_unlock(&listener->lock);
    return data.sioc;
}

void yio_net_listener_disconnect(NetListener *listener)
{
    if (!listener->connected) {
        return;
    }
    g_mutex_lock(&listener->lock);
    unwatch(listener, "disconnect");
    for (size_t i = 0; i < listener->nsioc; i++) {
        yio_channel_close(YIO_CHANNEL(listener->sockets[i]->sioc), nullptr);
    }
    listener->connected = false;
    g_mutex_unlock(&listener->lock);
}

bool yio_net_listener_is_connected(NetListener *listener) { return listener->connected; }

size_t yio_net_listener_nsioc(NetListener *listener) { return listener->nsioc; }

SocketChannel *yio_net_listener_sioc(NetListener *listener, size_t n)
{
    return n < listener->nsioc ? listener->sockets[n]->sioc : nullptr;
}

SocketAddress *yio_net_listener_get_local_address(NetListener *listener, size_t n, Error **errp)
{
    if (n >= listener->nsioc) {
        error_setg(errp, "Listener index out of range");
        return nullptr;
    }
    return yio_channel_socket_get_local_address(listener->sockets[n]->sioc, errp);
}
