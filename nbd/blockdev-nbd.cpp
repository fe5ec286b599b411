// The single NBD server: its listener and connection limit, and the
// machine-protocol commands "nbd-server-start", "nbd-server-add",
// "nbd-server-remove" and "nbd-server-stop".
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "io/channel-socket.h"
#include "io/net-listener.h"
#include "nbd/export.h"
#include "util/aio-wait.h"
#include "util/bql.h"
#include "util/main-loop.h"
#include "util/sockets.h"
#include "yapi/yapi-commands-block-export.h"
#include "yapi/yapi-types-block-export.h"
#include "yapi/yapi-types-block-core.h"

typedef struct NbdServerConnection {
    SocketChannel *cioc;
    struct NbdServerConnection *next;
} NbdServerConnection;

typedef struct NbdServerState {
    NetListener *listener;
    uint32_t handshake_max_secs;
    uint32_t max_connections;
    uint32_t connections;
    NbdServerConnection *conns;
} NbdServerState;

static NbdServerState *nbd_server;

// The "nbd" block driver comes with the server: the block layer only
// refers to it weakly.
void bdrv_nbd_init(void);
__attribute__((used)) static void (*const nbd_block_driver_init)(void) = bdrv_nbd_init;
static int yavo_nbd_connections = -1;

static void nbd_update_server_watch(NbdServerState *s);

static void nbd_blockdev_client_closed(NBDClient *client, bool)
{
    NbdServerConnection *conn = (NbdServerConnection *)nbd_client_owner(client);
    assert(bql_locked() && nbd_server);
    object_unref(conn->cioc);
    for (NbdServerConnection **p = &nbd_server->conns; *p; p = &(*p)->next) {
        if (*p == conn) {
            *p = conn->next;
            break;
        }
    }
    g_free(conn);
    nbd_client_put(client);
    assert(nbd_server->connections > 0);
    nbd_server->connections--;
    nbd_update_server_watch(nbd_server);
    aio_wait_kick();
}

static void nbd_accept(NetListener *, SocketChannel *cioc, gpointer)
{
    assert(bql_locked() && nbd_server);
    NbdServerConnection *conn = g_new0(NbdServerConnection, 1);
    conn->cioc = cioc;
    object_ref(cioc);
    conn->next = nbd_server->conns;
    nbd_server->conns = conn;
    nbd_server->connections++;
    nbd_update_server_watch(nbd_server);
    yio_channel_set_name(&cioc->parent, "nbd-server");
    nbd_client_new(cioc, nbd_server->handshake_max_secs, nbd_blockdev_client_closed, conn);
}

static void nbd_update_server_watch(NbdServerState *s)
{
    if (s->listener) {
        if (!s->max_connections || s->connections < s->max_connections) {
            yio_net_listener_set_client_func(s->listener, nbd_accept, nullptr, nullptr);
        } else {
            // Further connections wait in the backlog until one closes.
            yio_net_listener_set_client_func(s->listener, nullptr, nullptr, nullptr);
        }
    }
}

static void nbd_server_free(NbdServerState *server)
{
    if (!server) {
        return;
    }
    yio_net_listener_disconnect(server->listener);
    object_unref(server->listener);
    server->listener = nullptr;
    for (NbdServerConnection *conn = server->conns; conn; conn = conn->next) {
        yio_channel_shutdown(&conn->cioc->parent, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    AIO_WAIT_WHILE_POLL(nullptr, server->connections > 0);
    g_free(server);
}

void nbd_server_start(SocketAddress *addr, uint32_t handshake_max_secs, const char *tls_creds,
                      const char *, uint32_t max_connections, Error **errp)
{
    if (nbd_server) {
        error_setg(errp, "NBD server already running");
        return;
    }
    NbdServerState *s = g_new0(NbdServerState, 1);
    s->max_connections = max_connections;
    s->handshake_max_secs = handshake_max_secs;
    s->listener = yio_net_listener_new();
    yio_net_listener_set_name(s->listener, "nbd-listener");
    // The server lives on: the largest backlog the system takes.
    if (yio_net_listener_open_sync(s->listener, addr, INT32_MAX, errp) < 0) {
        goto error;
    }
    if (tls_creds) {
        // No TLS credentials object can exist in this engine.
        error_setg(errp, "No TLS credentials with id '%s'", tls_creds);
        goto error;
    }
    nbd_server = s;
    nbd_update_server_watch(s);
    return;

error:
    object_unref(s->listener);
    g_free(s);
}

bool nbd_server_is_running(void)
{
    return nbd_server || yavo_nbd_connections >= 0;
}

int nbd_server_max_connections(void)
{
    return nbd_server ? (int)nbd_server->max_connections : yavo_nbd_connections;
}

void nbd_server_is_yavo_nbd(int connections)
{
    yavo_nbd_connections = connections;
}

void ymp_nbd_server_start(bool has_handshake_max_seconds, uint32_t handshake_max_seconds, const char *tls_creds,
                          const char *tls_authz, bool has_max_connections, uint32_t max_connections,
                          SocketAddressLegacy *addr, Error **errp)
{
    SocketAddress *addr_flat = socket_address_flatten(addr);
    nbd_server_start(addr_flat, has_handshake_max_seconds ? handshake_max_seconds : 10, tls_creds, tls_authz,
                     has_max_connections ? max_connections : 100, errp);
    yapi_free_SocketAddress(addr_flat);
}

void ymp_nbd_server_add(NbdServerAddOptions *arg, Error **errp)
{
    BlockDriverState *bs = bdrv_lookup_bs(arg->device, arg->device, errp);
    if (!bs) {
        return;
    }
    const char *name = arg->name ? arg->name : arg->device;
    BlockExportOptions export_opts = {};
    export_opts.type = BLOCK_EXPORT_TYPE_NBD;
    export_opts.id = g_strdup(name);
    export_opts.node_name = g_strdup(bdrv_get_node_name(bs));
    export_opts.has_writable = arg->has_writable;
    export_opts.writable = arg->writable;
    export_opts.u.nbd.name = g_strdup(name);
    export_opts.u.nbd.description = g_strdup(arg->description);
    BlockDirtyBitmapOrStrList *bitmaps = nullptr;
    if (arg->bitmap) {
        BlockDirtyBitmapOrStr *el = g_new0(BlockDirtyBitmapOrStr, 1);
        el->type = YTYPE_YSTRING;
        el->u.local = g_strdup(arg->bitmap);
        bitmaps = g_new0(BlockDirtyBitmapOrStrList, 1);
        bitmaps->value = el;
        export_opts.u.nbd.has_bitmaps = true;
        export_opts.u.nbd.bitmaps = bitmaps;
    }
    // A read-only node is exported read-only rather than refused.
    if (bdrv_is_read_only(bs)) {
        export_opts.writable = false;
    }
    BlockExport *exp = blk_exp_add(&export_opts, errp);
    if (exp) {
        BlockBackend *on_eject_blk = blk_by_name(arg->device);
        if (on_eject_blk) {
            nbd_export_set_on_eject_blk(exp, on_eject_blk);
        }
    }
    g_free(export_opts.id);
    g_free(export_opts.node_name);
    g_free(export_opts.u.nbd.name);
    g_free(export_opts.u.nbd.description);
    if (bitmaps) {
        g_free(bitmaps->value->u.local);
        g_free(bitmaps->value);
        g_free(bitmaps);
    }
}

void ymp_nbd_server_remove(const char *name, bool has_mode, BlockExportRemoveMode mode, Error **errp)
{
    BlockExport *exp = blk_exp_find(name);
    if (exp && exp->drv->type != BLOCK_EXPORT_TYPE_NBD) {
        error_setg(errp, "Block export '%s' is not an NBD export", name);
        return;
    }
    ymp_block_export_del(name, has_mode, mode, errp);
}

void ymp_nbd_server_stop(Error **errp)
{
    if (!nbd_server) {
        error_setg(errp, "NBD server not running");
        return;
    }
    blk_exp_close_all_type(BLOCK_EXPORT_TYPE_NBD);
    nbd_server_free(nbd_server);
    nbd_server = nullptr;
}
