// The NBD client: the handshake on a connected channel, requests and reply
// headers, and the connection object that connects (and negotiates) on a
// thread of its own, optionally retrying.
#pragma once

#include "nbd/nbd.h"

struct iovec;
typedef struct Coroutine Coroutine;
typedef struct SocketAddress SocketAddress;
typedef struct NBDClientConnection NBDClientConnection;

typedef struct NBDExportInfo {
    bool request_sizes;
    char *x_dirty_bitmap;
    char *name;
    NBDMode mode;  // in: the highest accepted; out: in force
    bool base_allocation;
    uint64_t size;
    uint16_t flags;
    uint32_t min_block;
    uint32_t opt_block;
    uint32_t max_block;
    uint32_t context_id;
} NBDExportInfo;

int nbd_receive_negotiate(IoChannel *ioc, NBDExportInfo *info, Error **errp);
int nbd_send_request(IoChannel *ioc, NBDRequest *request);
// The request header followed by NIOV pieces of DATA (a write's payload).
int nbd_send_request_data(IoChannel *ioc, NBDRequest *request, const struct iovec *data, unsigned niov);
// In a coroutine: 1, 0 at a clean end of file, negative on error.
int nbd_receive_reply(IoChannel *ioc, NBDReply *reply, NBDMode mode, Error **errp);

NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name, const char *x_dirty_bitmap);
void nbd_client_connection_enable_retry(NBDClientConnection *conn);
void nbd_client_connection_release(NBDClientConnection *conn);
IoChannel *nbd_co_establish_connection(NBDClientConnection *conn, NBDExportInfo *info, bool blocking,
                                       Error **errp);
void nbd_co_establish_connection_cancel(NBDClientConnection *conn);
// The pause before attempt N (from 0) of a retrying connection, in seconds.
unsigned nbd_connect_retry_pause(unsigned attempt);
