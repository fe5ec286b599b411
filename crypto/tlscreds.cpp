#include "crypto/tlscreds.h"

#include <glib.h>

#include "util/error.h"
#include "yom/object-interfaces.h"

namespace {

struct YCryptoTLSCredsPSK {
    YCryptoTLSCreds parent_obj;
    char *username;
};

struct YCryptoTLSCredsX509 {
    YCryptoTLSCreds parent_obj;
    bool sanity_check;
    char *passwordid;
};

YCryptoTLSCreds *CREDS(Object *obj)
{
    return OBJECT_CHECK(YCryptoTLSCreds, obj, TYPE_YCRYPTO_TLS_CREDS);
}

bool prop_verify_get(Object *obj, Error **) { return CREDS(obj)->verify_peer; }
void prop_verify_set(Object *obj, bool v, Error **) { CREDS(obj)->verify_peer = v; }

char *prop_dir_get(Object *obj, Error **) { return g_strdup(CREDS(obj)->dir); }
void prop_dir_set(Object *obj, const char *v, Error **)
{
    g_free(CREDS(obj)->dir);
    CREDS(obj)->dir = g_strdup(v);
}

int prop_endpoint_get(Object *obj, Error **) { return CREDS(obj)->endpoint; }
void prop_endpoint_set(Object *obj, int v, Error **) { CREDS(obj)->endpoint = (YCryptoTLSCredsEndpoint)v; }

char *prop_priority_get(Object *obj, Error **) { return g_strdup(CREDS(obj)->priority); }
void prop_priority_set(Object *obj, const char *v, Error **)
{
    g_free(CREDS(obj)->priority);
    CREDS(obj)->priority = g_strdup(v);
}

void creds_init(Object *obj) { CREDS(obj)->verify_peer = true; }

void creds_finalize(Object *obj)
{
    g_free(CREDS(obj)->dir);
    g_free(CREDS(obj)->priority);
}

void creds_class_init(ObjectClass *oc, void *)
{
    object_class_property_add_bool(oc, "verify-peer", prop_verify_get, prop_verify_set);
    object_class_property_add_str(oc, "dir", prop_dir_get, prop_dir_set);
    object_class_property_add_enum(oc, "endpoint", "YCryptoTLSCredsEndpoint", &YCryptoTLSCredsEndpoint_lookup,
                                   prop_endpoint_get, prop_endpoint_set);
    object_class_property_add_str(oc, "priority", prop_priority_get, prop_priority_set);
}

void creds_complete(UserCreatable *, Error **errp)
{
    error_setg(errp, "TLS credentials support requires GNUTLS");
}

void set_complete(ObjectClass *oc)
{
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->complete = creds_complete;
}

void anon_class_init(ObjectClass *oc, void *)
{
    set_complete(oc);
    ((YCryptoTLSCredsClass *)oc)->priority_suffix = "+ANON-DH";
}

YCryptoTLSCredsPSK *PSK(Object *obj) { return OBJECT_CHECK(YCryptoTLSCredsPSK, obj, TYPE_YCRYPTO_TLS_CREDS_PSK); }
char *prop_username_get(Object *obj, Error **) { return g_strdup(PSK(obj)->username); }
void prop_username_set(Object *obj, const char *v, Error **)
{
    g_free(PSK(obj)->username);
    PSK(obj)->username = g_strdup(v);
}
void psk_finalize(Object *obj) { g_free(PSK(obj)->username); }

void psk_class_init(ObjectClass *oc, void *)
{
    set_complete(oc);
    ((YCryptoTLSCredsClass *)oc)->priority_suffix = "+ECDHE-PSK:+DHE-PSK:+PSK";
    object_class_property_add_str(oc, "username", prop_username_get, prop_username_set);
}

YCryptoTLSCredsX509 *X509(Object *obj)
{
    return OBJECT_CHECK(YCryptoTLSCredsX509, obj, TYPE_YCRYPTO_TLS_CREDS_X509);
}
bool prop_sanity_get(Object *obj, Error **) { return X509(obj)->sanity_check; }
void prop_sanity_set(Object *obj, bool v, Error **) { X509(obj)->sanity_check = v; }
char *prop_passwordid_get(Object *obj, Error **) { return g_strdup(X509(obj)->passwordid); }
void prop_passwordid_set(Object *obj, const char *v, Error **)
{
    g_free(X509(obj)->passwordid);
    X509(obj)->passwordid = g_strdup(v);
}
void x509_init(Object *obj) { X509(obj)->sanity_check = true; }
void x509_finalize(Object *obj) { g_free(X509(obj)->passwordid); }

bool x509_reload(YCryptoTLSCreds *, Error **) { return false; }

void x509_class_init(ObjectClass *oc, void *)
{
    set_complete(oc);
    YCryptoTLSCredsClass *cc = (YCryptoTLSCredsClass *)oc;
    cc->reload = x509_reload;
    cc->priority_suffix = nullptr;
    object_class_property_add_bool(oc, "sanity-check", prop_sanity_get, prop_sanity_set);
    object_class_property_add_str(oc, "passwordid", prop_passwordid_get, prop_passwordid_set);
}

const InterfaceRef user_creatable[] = {{TYPE_USER_CREATABLE}, {}};

const TypeDescriptor tls_creds_types[] = {
    {
        .name = TYPE_YCRYPTO_TLS_CREDS,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(YCryptoTLSCreds),
        .instance_init = creds_init,
        .instance_finalize = creds_finalize,
        .abstract = true,
        .class_size = sizeof(YCryptoTLSCredsClass),
        .class_init = creds_class_init,
    },
    {
        .name = TYPE_YCRYPTO_TLS_CREDS_ANON,
        .parent = TYPE_YCRYPTO_TLS_CREDS,
        .instance_size = sizeof(YCryptoTLSCreds),
        .class_size = sizeof(YCryptoTLSCredsClass),
        .class_init = anon_class_init,
        .interfaces = user_creatable,
    },
    {
        .name = TYPE_YCRYPTO_TLS_CREDS_PSK,
        .parent = TYPE_YCRYPTO_TLS_CREDS,
        .instance_size = sizeof(YCryptoTLSCredsPSK),
        .instance_finalize = psk_finalize,
        .class_size = sizeof(YCryptoTLSCredsClass),
        .class_init = psk_class_init,
        .interfaces = user_creatable,
    },
    {
        .name = TYPE_YCRYPTO_TLS_CREDS_X509,
        .parent = TYPE_YCRYPTO_TLS_CREDS,
        .instance_size = sizeof(YCryptoTLSCredsX509),
        .instance_init = x509_init,
        .instance_finalize = x509_finalize,
        .class_size = sizeof(YCryptoTLSCredsClass),
        .class_init = x509_class_init,
        .interfaces = user_creatable,
    },
};

}  // namespace

DEFINE_TYPES(tls_creds_types)

bool ycrypto_tls_creds_check_endpoint(YCryptoTLSCreds *creds, YCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    if (creds->endpoint != endpoint) {
        error_setg(errp, "Expected TLS credentials for a %s endpoint",
                   endpoint == Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER ? "server" : "client");
        return false;
    }
    return true;
}

char *ycrypto_tls_creds_get_priority(YCryptoTLSCreds *creds)
{
    YCryptoTLSCredsClass *cc = OBJECT_GET_CLASS(YCryptoTLSCredsClass, creds, TYPE_YCRYPTO_TLS_CREDS);
    const char *base = creds->priority ? creds->priority : "NORMAL";
    if (cc->priority_suffix) {
        return g_strdup_printf("%s:%s", base, cc->priority_suffix);
    }
    return g_strdup(base);
}

bool ycrypto_tls_creds_reload(YCryptoTLSCreds *creds, Error **errp)
{
    YCryptoTLSCredsClass *cc = OBJECT_GET_CLASS(YCryptoTLSCredsClass, creds, TYPE_YCRYPTO_TLS_CREDS);
    if (!cc->reload) {
        error_setg(errp, "%s does not support reloading credentials", object_get_typename(OBJECT(creds)));
        return false;
    }
    return cc->reload(creds, errp);
}

// ---------------------------------------------------------------------------
// Sessions

#define NO_TLS "TLS requires GNUTLS support"

YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *, const char *, const char *, YCryptoTLSCredsEndpoint,
                                           Error **errp)
{
    error_setg(errp, NO_TLS);
    return nullptr;
}

void ycrypto_tls_session_free(YCryptoTLSSession *) {}
void ycrypto_tls_session_require_thread_safety(YCryptoTLSSession *) {}

int ycrypto_tls_session_check_credentials(YCryptoTLSSession *, Error **errp)
{
    error_setg(errp, NO_TLS);
    return -1;
}

void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *, YCryptoTLSSessionWriteFunc, YCryptoTLSSessionReadFunc,
                                       void *)
{
}

ssize_t ycrypto_tls_session_write(YCryptoTLSSession *, const char *, size_t, Error **errp)
{
    error_setg(errp, NO_TLS);
    return -1;
}

ssize_t ycrypto_tls_session_read(YCryptoTLSSession *, char *, size_t, bool, Error **errp)
{
    error_setg(errp, NO_TLS);
    return -1;
}

size_t ycrypto_tls_session_check_pending(YCryptoTLSSession *) { return 0; }

int ycrypto_tls_session_handshake(YCryptoTLSSession *, Error **errp)
{
    error_setg(errp, NO_TLS);
    return -1;
}

int ycrypto_tls_session_bye(YCryptoTLSSession *, Error **) { return 0; }

int ycrypto_tls_session_get_key_size(YCryptoTLSSession *, Error **errp)
{
    error_setg(errp, NO_TLS);
    return -1;
}

char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *) { return nullptr; }
