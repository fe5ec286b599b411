// TLS credentials objects and TLS sessions. This engine carries no TLS
// implementation: credentials never complete and sessions never start.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "crypto/crypto-enums.h"
#include "yom/object.h"

#define TYPE_YCRYPTO_TLS_CREDS "tls-creds"
#define TYPE_YCRYPTO_TLS_CREDS_ANON "tls-creds-anon"
#define TYPE_YCRYPTO_TLS_CREDS_PSK "tls-creds-psk"
#define TYPE_YCRYPTO_TLS_CREDS_X509 "tls-creds-x509"


typedef struct YCryptoTLSCreds {
    Object parent_obj;
    char *dir;
    YCryptoTLSCredsEndpoint endpoint;
    bool verify_peer;
    char *priority;
} YCryptoTLSCreds;

typedef struct YCryptoTLSCredsClass {
    ObjectClass parent_class;
    bool (*reload)(YCryptoTLSCreds *creds, Error **errp);
    const char *priority_suffix;
} YCryptoTLSCredsClass;

bool ycrypto_tls_creds_check_endpoint(YCryptoTLSCreds *creds, YCryptoTLSCredsEndpoint endpoint, Error **errp);
char *ycrypto_tls_creds_get_priority(YCryptoTLSCreds *creds);
bool ycrypto_tls_creds_reload(YCryptoTLSCreds *creds, Error **errp);

typedef struct YCryptoTLSSession YCryptoTLSSession;
typedef ssize_t (*YCryptoTLSSessionWriteFunc)(const char *buf, size_t len, void *opaque, Error **errp);
typedef ssize_t (*YCryptoTLSSessionReadFunc)(char *buf, size_t len, void *opaque, Error **errp);

YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *creds, const char *hostname, const char *authzid,
                                           YCryptoTLSCredsEndpoint endpoint, Error **errp);
void ycrypto_tls_session_free(YCryptoTLSSession *sess);
void ycrypto_tls_session_require_thread_safety(YCryptoTLSSession *sess);
int ycrypto_tls_session_check_credentials(YCryptoTLSSession *sess, Error **errp);
void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *sess, YCryptoTLSSessionWriteFunc writefunc,
                                       YCryptoTLSSessionReadFunc readfunc, void *opaque);
ssize_t ycrypto_tls_session_write(YCryptoTLSSession *sess, const char *buf, size_t len, Error **errp);
ssize_t ycrypto_tls_session_read(YCryptoTLSSession *sess, char *buf, size_t len, bool gracefulTermination,
                                 Error **errp);
size_t ycrypto_tls_session_check_pending(YCryptoTLSSession *sess);
int ycrypto_tls_session_handshake(YCryptoTLSSession *sess, Error **errp);
int ycrypto_tls_session_bye(YCryptoTLSSession *sess, Error **errp);
int ycrypto_tls_session_get_key_size(YCryptoTLSSession *sess, Error **errp);
char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *sess);
