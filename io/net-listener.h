// A network listener: the listening sockets of one service address, each
// accepted connection handed to a client callback.
#pragma once

#include "io/channel-socket.h"
#include "yom/object.h"

// Declares the listener object and the calls that configure, open, query and disconnect it. The
// object keeps its sockets as nsioc records, and each record points back to the listener, so code
// handed just a record can reach the callback and its data. The callback can be set against a GLib
// GMainContext or against an AioContext, through separate setters.
#define TYPE_YIO_NET_LISTENER "yio-net-listener"

typedef struct NetListener NetListener;
typedef void (*NetListenerClientFunc)(NetListener *listener, SocketChannel *sioc, gpointer data);

typedef struct NetListenerClient {
    SocketChannel *sioc;
    GSource *source;
    NetListener *listener;
} NetListenerClient;

struct NetListener {
    Object parent;
    char *name;
    // An array of pointers to records: growing the array moves the pointers but leaves each record
    // at its address.
    NetListenerClient **sockets;
    size_t nsioc;
    GMainContext *context;
    AioContext *aio_context;
    bool connected;
    GMutex lock;
    NetListenerClientFunc io_func;
    gpointer io_data;
    // Takes a single pointer, as a GDestroyNotify does; io_data is the one it belongs to.
    GDestroyNotify io_notify;
};

NetListener *yio_net_listener_new(void);
void yio_net_listener_set_name(NetListener *listener, const char *name);
int yio_net_listener_open_sync(NetListener *listener, SocketAddress *addr, int num, Error **errp);
void yio_net_listener_add(NetListener *listener, SocketChannel *sioc);
void yio_net_listener_set_client_func(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                      GDestroyNotify notify);
void yio_net_listener_set_client_func_full(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context);
void yio_net_listener_set_client_aio_func(NetListener *listener, NetListenerClientFunc func, gpointer data,
                                          AioContext *context);
SocketChannel *yio_net_listener_wait_client(NetListener *listener);
void yio_net_listener_disconnect(NetListener *listener);
bool yio_net_listener_is_connected(NetListener *listener);
size_t yio_net_listener_nsioc(NetListener *listener);
SocketChannel *yio_net_listener_sioc(NetListener *listener, size_t n);
SocketAddress *yio_net_listener_get_local_address(NetListener *listener, size_t n, Error **errp);
