// Block exports (a node reachable from outside through a backend of its
// own), the NBD export type, its server-side clients and the single NBD
// server.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "nbd/nbd.h"
#include "util/error.h"

// Separates the generic life cycle of an export from what a particular type does. blk_exp_add
// picks a BlockExportDriver by type and allocates its instance, and from then on the generic code
// reaches the type only through the driver's callbacks. BlockExport is the part they share; its
// reference count decides when the driver's del runs.
typedef struct AioContext AioContext;
typedef struct BlockBackend BlockBackend;
typedef struct BlockExportOptions BlockExportOptions;
typedef struct BlockExport BlockExport;
typedef struct SocketAddress SocketAddress;
typedef struct NBDClient NBDClient;
typedef struct NBDExport NBDExport;

typedef struct BlockExportDriver {
    int type;  // BlockExportType
    // At least sizeof(BlockExport), since the generic code fills in that part.
    size_t instance_size;
    bool supports_inactive;
    // A negative result means failure; del is then not called.
    int (*create)(BlockExport *exp, BlockExportOptions *opts, AioContext *const *multithread_ctxs,
                  size_t multithread_count, Error **errp);
    void (*del)(BlockExport *exp);
    // Called at most once per export, while the user's reference is still held. It must not
    // request shutdown of the same export again.
    void (*request_shutdown)(BlockExport *exp);
} BlockExportDriver;

struct BlockExport {
    const BlockExportDriver *drv;
    char *id;
    // Changed atomically; at zero the deletion is scheduled.
    int refcount;
    // True until shutdown is requested, and stands for one of the counted references.
    bool user_owned;
    AioContext *ctx;
    BlockBackend *blk;
    BlockExport *next;
};

BlockExport *blk_exp_add(BlockExportOptions *opts, Error **errp);
BlockExport *blk_exp_find(const char *id);
void blk_exp_ref(BlockExport *exp);
void blk_exp_unref(BlockExport *exp);
void blk_exp_request_shutdown(BlockExport *exp);
// A negative type closes exports of every type.
void blk_exp_close_all_type(int type);
void blk_exp_close_all(void);

extern const BlockExportDriver blk_exp_nbd;

// NBD exports.
NBDExport *nbd_export_find(const char *name);
AioContext *nbd_export_aio_context(NBDExport *exp);
void nbd_export_set_on_eject_blk(BlockExport *exp, BlockBackend *blk);
// Walks the NBD exports in creation order (null starts).
NBDExport *nbd_export_next(NBDExport *exp);
const char *nbd_export_name(NBDExport *exp);
const char *nbd_export_description(NBDExport *exp);

// Server-side clients.
typedef void (*NBDClientCloseFn)(NBDClient *client, bool negotiated);
void nbd_client_new(SocketChannel *sioc, uint32_t handshake_max_secs, NBDClientCloseFn close_fn, void *owner);
void nbd_client_get(NBDClient *client);
void nbd_client_put(NBDClient *client);
void *nbd_client_owner(NBDClient *client);

// The server.
void nbd_server_start(SocketAddress *addr, uint32_t handshake_max_secs, const char *tls_creds,
                      const char *tls_authz, uint32_t max_connections, Error **errp);
bool nbd_server_is_running(void);
int nbd_server_max_connections(void);
void nbd_server_is_yavo_nbd(int connections);
