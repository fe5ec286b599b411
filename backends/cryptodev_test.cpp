// Crypto device backends: the builtin backend, counting, throttling, listing.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "backends/cryptodev.h"
#include "util/bql.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yom/object-interfaces.h"

namespace {

// Exercises the builtin crypto backend from creation by option string to deletion, then the
// throttling of its operations. The fixture sets up the object types and the main loop and holds
// the BQL while a test body runs. Session calls report through a callback, so record_status copies
// the status into last_status, which starts at 99, a value no expectation uses. Refused calls
// leave an Error in err, which err_text turns into a string and clears before the next call.
int last_status = 99;
void record_status(void *opaque, int status) { last_status = status; }

class CryptodevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        // SetUp runs for each test in the same process, so a main loop made for an earlier test is
        // kept.
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        bql_lock();
    }
    void TearDown() override
    {
        error_free(err);
        bql_unlock();
    }
    std::string err_text()
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        // Cleared so that the next failing call can store its error here and TearDown does not
        // free this one again.
        err = NULL;
        return s;
    }
    Error *err = NULL;
};

TEST_F(CryptodevTest, BuiltinBackend)
{
    EXPECT_FALSE(user_creatable_add_from_str("cryptodev-backend-builtin,id=cd1,queues=2", &err));
    EXPECT_EQ(err_text(), "Only support one queue in cryptdov-builtin backend");
    EXPECT_FALSE(user_creatable_add_from_str("cryptodev-backend-builtin,id=cd1,queues=0", &err));
    EXPECT_EQ(err_text(), "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'");

    ASSERT_TRUE(user_creatable_add_from_str("cryptodev-backend-builtin,id=cd0", &error_abort));
    Object *o = object_resolve_path_component(object_get_objects_root(), "cd0");
    CryptoDevBackend *b = CRYPTODEV_BACKEND(o);
    EXPECT_TRUE(cryptodev_backend_is_ready(b));
    char *text = cryptodev_info_text();
    // Exact match: cd0 is listed and neither failed cd1 attempt has left an entry.
    EXPECT_STREQ(text, "cd0: service=[mac|hash|cipher]\n    queue 0: type=builtin\n");
    g_free(text);

    // A 20-byte AES-CBC key is refused before the crypto layer is asked.
    uint8_t key[32] = {};
    CryptoDevBackendSessionInfo info = {};
    info.op_code = 0x02;
    info.u.sym_sess_info.op_type = 1;
    info.u.sym_sess_info.cipher_alg = 3;
    info.u.sym_sess_info.key_len = 20;
    info.u.sym_sess_info.cipher_key = key;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, record_status, NULL), 0);
    // The call itself returned 0; the refusal arrives through the callback as -1.
    EXPECT_EQ(last_status, -1);
    // A supported length reaches the crypto layer, which has no cipher here.
    info.u.sym_sess_info.key_len = 16;
    // Reset so that the -1 left by the previous call cannot satisfy the check below.
    last_status = 99;
    EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, record_status, NULL), 0);
    EXPECT_EQ(last_status, -1);
    info.op_code = 0x77;
    // An unknown opcode is refused in the return value. 0x77 is 119, the number looked for in the
    // log.
    EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, record_status, NULL), -3);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unsupported key length :20"), std::string::npos);
    EXPECT_NE(log.find("Unsupported opcode :119"), std::string::npos);
    EXPECT_EQ(cryptodev_backend_close_session(b, 5, 0, record_status, NULL), -4);

    // Operations on a missing session are counted and refused.
    CryptoDevBackendSymOpInfo sym = {};
    sym.src_len = 64;
    CryptoDevBackendOpInfo op = {};
    op.algtype = 0;
    op.op_code = 0;
    op.session_id = 3;
    op.u.sym_op_info = &sym;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &op), -4);
    op.algtype = 1;
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &op), -3);  // no asymmetric service
    testing::internal::GetCapturedStderr();
    // The first operation was counted although its session does not exist; the second did not
    // reach the symmetric counters.
    EXPECT_EQ(b->sym_stat->encrypt_ops, 1u);
    EXPECT_EQ(b->sym_stat->encrypt_bytes, 64u);

    // A backend in use refuses deletion, so the mark has to be cleared before the final delete can
    // succeed.
    cryptodev_backend_set_used(b, true);
    EXPECT_FALSE(user_creatable_del("cd0", &err));
    EXPECT_EQ(err_text(), "Cannot delete cryptodev backend 'cd0' that is in use");
    cryptodev_backend_set_used(b, false);
    EXPECT_TRUE(user_creatable_del("cd0", &error_abort));
}

TEST_F(CryptodevTest, ThrottleDefersOperations)
{
    ASSERT_TRUE(user_creatable_add_from_str("cryptodev-backend-builtin,id=cd2", &error_abort));
    Object *o = object_resolve_path_component(object_get_objects_root(), "cd2");
    CryptoDevBackend *b = CRYPTODEV_BACKEND(o);
    EXPECT_FALSE(object_property_parse(o, "throttle-bps", "2000000000000000", &err));
    EXPECT_NE(err_text().find("bps/iops/max values must be within [0, "), std::string::npos);
    // The rejected value left the old limit of 0 in place.
    EXPECT_EQ(object_property_get_uint(o, "throttle-bps", &error_abort), 0u);

    ASSERT_TRUE(object_property_parse(o, "throttle-ops", "1", &error_abort));
    CryptoDevBackendSymOpInfo sym = {};
    sym.src_len = 8;
    // The backend links deferred operations through their own next field, so this array and sym
    // must outlive the queue.
    CryptoDevBackendOpInfo ops[3] = {};
    testing::internal::CaptureStderr();
    for (auto &op : ops) {
        op.algtype = 0;
        op.op_code = 1;
        op.session_id = 9;
        op.u.sym_op_info = &sym;
        op.cb = record_status;
    }
    // The first runs at once; later ones wait for the bucket (how many
    // depends on the clock, so only the bookkeeping is checked).
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &ops[0]), -4);
    int deferred = 0;
    for (int i = 1; i < 3; i++) {
        int r = cryptodev_backend_crypto_operation(b, &ops[i]);
        EXPECT_TRUE(r == 0 || r == -4) << r;
        // 0 means the operation was queued; -4 means it ran now and found no session 9.
        deferred += r == 0;
    }
    int queued = 0;
    for (CryptoDevBackendOpInfo *q = b->opinfos; q; q = q->next) {
        queued++;
    }
    EXPECT_EQ(queued, deferred);
    // Operations are counted when they run, not when submitted: with both later ones deferred this
    // is 3 - 2 = 1.
    EXPECT_EQ(b->sym_stat->decrypt_ops, (uint64_t)(3 - deferred));
    // Lifting the limit runs every deferred operation at once.
    ASSERT_TRUE(object_property_parse(o, "throttle-ops", "0", &error_abort));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(b->sym_stat->decrypt_ops, 3u);
    EXPECT_EQ(b->opinfos, nullptr);
    EXPECT_TRUE(user_creatable_del("cd2", &error_abort));
}

}  // namespace
