// TLS credentials exist with their properties but never complete; sessions
// refuse.
#include <glib.h>
#include <gtest/gtest.h>
#include <string>

#include "crypto/tlscreds.h"
#include "util/error.h"
#include "util/module.h"

namespace {

std::string take_error(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

class TlsCredsTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

TEST_F(TlsCredsTest, CompletionRefusedForEveryKind)
{
    for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_ANON, TYPE_YCRYPTO_TLS_CREDS_PSK, TYPE_YCRYPTO_TLS_CREDS_X509}) {
        Error *err = nullptr;
        EXPECT_FALSE(object_new_with_props(type, object_get_objects_root(), "tls0", &err, "endpoint", "server",
                                           "dir", "/nonexistent", nullptr));
        EXPECT_EQ(take_error(err), "TLS credentials support requires GNUTLS") << type;
        EXPECT_FALSE(object_resolve_path_component(object_get_objects_root(), "tls0"));
    }
    ObjectClass *x509 = object_class_by_name(TYPE_YCRYPTO_TLS_CREDS_X509);
    EXPECT_TRUE(object_class_property_find(x509, "sanity-check"));
    EXPECT_TRUE(object_class_property_find(x509, "passwordid"));
    EXPECT_TRUE(object_class_property_find(x509, "verify-peer"));
}

TEST_F(TlsCredsTest, PriorityEndpointAndReload)
{
    Object *anon = object_new(TYPE_YCRYPTO_TLS_CREDS_ANON);
    YCryptoTLSCreds *c = (YCryptoTLSCreds *)anon;
    EXPECT_TRUE(c->verify_peer);
    char *p = ycrypto_tls_creds_get_priority(c);
    EXPECT_STREQ(p, "NORMAL:+ANON-DH");
    g_free(p);
    object_property_set_str(anon, "endpoint", "server", &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(ycrypto_tls_creds_check_endpoint(c, Y_CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &err));
    EXPECT_EQ(take_error(err), "Expected TLS credentials for a client endpoint");
    EXPECT_TRUE(ycrypto_tls_creds_check_endpoint(c, Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER, &error_abort));
    EXPECT_FALSE(ycrypto_tls_creds_reload(c, &err));
    EXPECT_EQ(take_error(err), "tls-creds-anon does not support reloading credentials");
    object_unref(anon);

    Object *psk = object_new(TYPE_YCRYPTO_TLS_CREDS_PSK);
    p = ycrypto_tls_creds_get_priority((YCryptoTLSCreds *)psk);
    EXPECT_STREQ(p, "NORMAL:+ECDHE-PSK:+DHE-PSK:+PSK");
    g_free(p);
    object_unref(psk);

    Object *x509 = object_new(TYPE_YCRYPTO_TLS_CREDS_X509);
    object_property_set_str(x509, "priority", "SECURE128", &error_abort);
    p = ycrypto_tls_creds_get_priority((YCryptoTLSCreds *)x509);
    EXPECT_STREQ(p, "SECURE128");
    g_free(p);
    EXPECT_FALSE(ycrypto_tls_creds_reload((YCryptoTLSCreds *)x509, &err));
    EXPECT_FALSE(err);
    object_unref(x509);
}

TEST(TlsSession, Refusals)
{
    Error *err = nullptr;
    EXPECT_FALSE(ycrypto_tls_session_new(nullptr, "host", nullptr, Y_CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &err));
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    char buf[4];
    EXPECT_EQ(ycrypto_tls_session_read(nullptr, buf, 4, true, &err), -1);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(ycrypto_tls_session_write(nullptr, buf, 4, &err), -1);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(ycrypto_tls_session_handshake(nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(ycrypto_tls_session_bye(nullptr, &err), 0);
    EXPECT_EQ(ycrypto_tls_session_check_pending(nullptr), 0u);
    EXPECT_EQ(ycrypto_tls_session_get_peer_name(nullptr), nullptr);
}

}  // namespace
