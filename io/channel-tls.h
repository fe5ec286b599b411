// The TLS channel: a TLS session over another channel. This engine has no
// TLS implementation, so construction always fails.
#pragma once

#include "crypto/tlscreds.h"
#include "io/channel.h"
#include "io/task.h"

#define TYPE_YIO_CHANNEL_TLS "yio-channel-tls"

typedef struct TlsChannel {
    IoChannel parent;
    // One reference is held from construction until the channel is finalized.
    IoChannel *master;
    YCryptoTLSSession *session;
    // Bits of YIOChannelShutdown, read and changed atomically. Bits are only added, never cleared,
    // so a shut direction stays shut.
    unsigned int shutdown;
    // Ids of the watches on which a handshake or goodbye step waits; 0 means that none is pending
    // and there is nothing to cancel.
    guint hs_ioc_tag;
    guint bye_ioc_tag;
} TlsChannel;

#define YIO_CHANNEL_TLS(obj) OBJECT_CHECK(TlsChannel, (obj), TYPE_YIO_CHANNEL_TLS)

TlsChannel *yio_channel_tls_new_server(IoChannel *master, YCryptoTLSCreds *creds, const char *aclname,
                                       Error **errp);
TlsChannel *yio_channel_tls_new_client(IoChannel *master, YCryptoTLSCreds *creds, const char *hostname,
                                       Error **errp);
void yio_channel_tls_handshake(TlsChannel *ioc, IoTaskFunc func, gpointer opaque, GDestroyNotify destroy,
                               GMainContext *context);
void yio_channel_tls_bye(TlsChannel *ioc, Error **errp);
YCryptoTLSSession *yio_channel_tls_get_session(TlsChannel *ioc);
