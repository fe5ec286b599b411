// cryptodev-backend-builtin: operations through the engine's crypto layer.
#include <glib.h>
#include <string.h>

#include "backends/cryptodev.h"
#include "crypto/akcipher.h"
#include "crypto/cipher.h"
#include "util/module.h"
#include "yapi/yapi-types-crypto.h"

// Runs symmetric ciphers and RSA operations in process through the ycrypto layer and presents them
// as a cryptodev backend with a single queue. Init publishes the capabilities in conf. Creating a
// session turns key material into a cipher object and stores it in a fixed table, whose index
// becomes the session id. Operations and closing look the session up by that id. Outcomes of
// accepted requests reach the caller through the completion callback, while an unknown id or
// opcode is refused by the return value alone. Cleanup closes the remaining sessions.
#define MAX_NUM_SESSIONS 256
#define CRYPTODEV_BUITLIN_MAX_AUTH_KEY_LEN 512
// Fits the longest AES key handled below, the 64 bytes of AES-256 in XTS mode.
#define CRYPTODEV_BUITLIN_MAX_CIPHER_KEY_LEN 64

// virtio crypto numbers
enum {
    // These numbers are compared with request fields, and some also serve as bit positions in the
    // capability masks. The groups are separate number spaces, so equal values such as 2 for
    // AES-ECB and for SHA1 do not clash.
    VC_CIPHER_AES_ECB = 2,
    VC_CIPHER_AES_CBC = 3,
    VC_CIPHER_AES_CTR = 4,
    VC_CIPHER_3DES_ECB = 7,
    VC_CIPHER_3DES_CBC = 8,
    VC_CIPHER_3DES_CTR = 9,
    VC_CIPHER_AES_XTS = 13,
    VC_HASH_SHA1 = 2,
    VC_AKCIPHER_RSA = 1,
    VC_CIPHER_CREATE_SESSION = 0x02,
    VC_AKCIPHER_CREATE_SESSION = 0x404,
    VC_SYM_OP_CIPHER = 1,
    VC_SYM_OP_ALGORITHM_CHAINING = 2,
    VC_OP_ENCRYPT = 1,
};

// Holds one keyed object: either cipher or akcipher is set at creation, and the other stays NULL
// from the zeroed allocation.
typedef struct CryptoDevBackendBuiltinSession {
    YCryptoCipher *cipher;
    // Fixed when the session is created; a symmetric operation has no direction of its own here.
    uint8_t direction;
    uint8_t type;
    YCryptoAkCipher *akcipher;
} CryptoDevBackendBuiltinSession;

typedef struct CryptoDevBackendBuiltin {
    CryptoDevBackend parent_obj;
    // The position is the session id, and NULL marks a free slot. The table owns the sessions it
    // points to.
    CryptoDevBackendBuiltinSession *sessions[MAX_NUM_SESSIONS];
} CryptoDevBackendBuiltin;

#define CRYPTODEV_BACKEND_BUILTIN(obj)                                         \
    OBJECT_CHECK(CryptoDevBackendBuiltin, (obj), TYPE_CRYPTODEV_BACKEND_BUILTIN)

// Offers RSA when the crypto layer supports it with raw padding. It adds its service bit to those
// already in conf, so it has to run after init has assigned them.
static void cryptodev_builtin_init_akcipher(CryptoDevBackend *backend)
{
    YCryptoAkCipherOptions opts = {};
    opts.alg = Y_CRYPTO_AK_CIPHER_ALGO_RSA;
    opts.u.rsa.padding_alg = Y_CRYPTO_RSA_PADDING_ALGO_RAW;
    if (ycrypto_akcipher_supports(&opts)) {
        backend->conf.crypto_services |= 1u << CRYPTODEV_SERVICE_AKCIPHER;
        // The mask has one bit per algorithm number: RSA is 1, which gives the value 2.
        backend->conf.akcipher_algo = 1u << VC_AKCIPHER_RSA;
    }
}

// Checks the queue count, creates the one client and publishes what the backend can do. On a wrong
// count it returns before anything is allocated or marked ready.
static void cryptodev_builtin_init(CryptoDevBackend *backend, Error **errp)
{
    uint32_t queues = backend->conf.queues;
    if (queues != 1) {
        error_setg(errp, "Only support one queue in cryptdov-builtin backend");
        return;
    }
    CryptoDevBackendClient *cc = cryptodev_backend_new_client();
    cc->info_str = g_strdup_printf("cryptodev-builtin%u", 0u);
    cc->queue_index = 0;
    cc->type = CRYPTODEV_BACKEND_TYPE_BUILTIN;
    backend->conf.peers[0] = cc;
    // A plain assignment that replaces earlier bits; the RSA probe below then adds to it.
    backend->conf.crypto_services = 1u << CRYPTODEV_SERVICE_CIPHER |
                                    1u << CRYPTODEV_SERVICE_HASH | 1u << CRYPTODEV_SERVICE_MAC;
    // AES-CBC has number 3, so the mask is 8.
    backend->conf.cipher_algo_l = 1u << VC_CIPHER_AES_CBC;
    backend->conf.hash_algo = 1u << VC_HASH_SHA1;
    // 1048576 bytes.
    backend->conf.max_size = 1024 * 1024;
    backend->conf.max_cipher_key_len = CRYPTODEV_BUITLIN_MAX_CIPHER_KEY_LEN;
    backend->conf.max_auth_key_len = CRYPTODEV_BUITLIN_MAX_AUTH_KEY_LEN;
    cryptodev_builtin_init_akcipher(backend);
    // Comes last, so that the backend is marked ready with its client and limits in place.
    cryptodev_backend_set_ready(backend, true);
}

// Finds the lowest free slot without reserving it; the caller claims it by storing a session. With
// 0 to 2 in use and 1 closed again, the next id is 1. Returns -1 when all 256 are taken.
static int cryptodev_builtin_get_unused_session_index(CryptoDevBackendBuiltin *builtin)
{
    for (size_t i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (builtin->sessions[i] == NULL) {
            return (int)i;
        }
    }
    return -1;
}

#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
// XTS uses two AES keys of equal size joined together, so its key is twice as long as the name of
// the cipher suggests.
#define AES_KEYSIZE_128_XTS AES_KEYSIZE_256
#define AES_KEYSIZE_256_XTS 64

// Picks the AES variant from key length and mode. 32 bytes mean AES-256 in CBC, but AES-128 in
// XTS, where they are two keys of 16. Another length, for example 20, sets the error and gives -1.
static int cryptodev_builtin_get_aes_algo(uint32_t key_len, int mode, Error **errp)
{
    if (key_len == AES_KEYSIZE_128 ||
        (mode == Y_CRYPTO_CIPHER_MODE_XTS && key_len == AES_KEYSIZE_128_XTS)) {
        return Y_CRYPTO_CIPHER_ALGO_AES_128;
    }
    if (key_len == AES_KEYSIZE_192) {
        return Y_CRYPTO_CIPHER_ALGO_AES_192;
    }
    if ((mode != Y_CRYPTO_CIPHER_MODE_XTS && key_len == AES_KEYSIZE_256) ||
        (mode == Y_CRYPTO_CIPHER_MODE_XTS && key_len == AES_KEYSIZE_256_XTS)) {
        return Y_CRYPTO_CIPHER_ALGO_AES_256;
    }
    error_setg(errp, "Unsupported key length :%u", key_len);
    return -1;
}

// Builds a cipher from the requested algorithm and key and returns its slot, or -1 with the error
// set. The table changes in the last step, so a failure leaves no trace in it.
static int cryptodev_builtin_create_cipher_session(CryptoDevBackendBuiltin *builtin,
                                                   CryptoDevBackendSymSessionInfo *sess_info,
                                                   Error **errp)
{
    int algo, mode;
    // Plain cipher sessions alone are possible; algorithm chaining is refused here as well as in
    // the operation.
    if (sess_info->op_type != VC_SYM_OP_CIPHER) {
        error_setg(errp, "Unsupported optype :%u", sess_info->op_type);
        return -1;
    }
    // Looked up first, so a full table is reported before a cipher has been created that would
    // need freeing.
    int index = cryptodev_builtin_get_unused_session_index(builtin);
    if (index < 0) {
        error_setg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    switch (sess_info->cipher_alg) {
    case VC_CIPHER_AES_ECB:
        mode = Y_CRYPTO_CIPHER_MODE_ECB;
        algo = cryptodev_builtin_get_aes_algo(sess_info->key_len, mode, errp);
        break;
    case VC_CIPHER_AES_CBC:
        mode = Y_CRYPTO_CIPHER_MODE_CBC;
        algo = cryptodev_builtin_get_aes_algo(sess_info->key_len, mode, errp);
        break;
    case VC_CIPHER_AES_CTR:
        mode = Y_CRYPTO_CIPHER_MODE_CTR;
        algo = cryptodev_builtin_get_aes_algo(sess_info->key_len, mode, errp);
        break;
    case VC_CIPHER_AES_XTS:
        mode = Y_CRYPTO_CIPHER_MODE_XTS;
        algo = cryptodev_builtin_get_aes_algo(sess_info->key_len, mode, errp);
        break;
    // For 3DES the key length is not examined here but passed on to ycrypto_cipher_new with the
    // key.
    case VC_CIPHER_3DES_ECB:
        mode = Y_CRYPTO_CIPHER_MODE_ECB;
        algo = Y_CRYPTO_CIPHER_ALGO_3DES;
        break;
    case VC_CIPHER_3DES_CBC:
        mode = Y_CRYPTO_CIPHER_MODE_CBC;
        algo = Y_CRYPTO_CIPHER_ALGO_3DES;
        break;
    case VC_CIPHER_3DES_CTR:
        mode = Y_CRYPTO_CIPHER_MODE_CTR;
        algo = Y_CRYPTO_CIPHER_ALGO_3DES;
        break;
    default:
        error_setg(errp, "Unsupported cipher alg :%u", sess_info->cipher_alg);
        return -1;
    }
    // The AES helper has already set the error, so it must not be set again.
    if (algo < 0) {
        return -1;
    }
    YCryptoCipher *cipher = ycrypto_cipher_new((YCryptoCipherAlgo)algo, (YCryptoCipherMode)mode,
                                               sess_info->cipher_key, sess_info->key_len, errp);
    if (!cipher) {
        return -1;
    }
    // Allocated after the cipher exists, which spares the failure path above from freeing it.
    // Zeroing leaves akcipher NULL.
    CryptoDevBackendBuiltinSession *sess = g_new0(CryptoDevBackendBuiltinSession, 1);
    sess->cipher = cipher;
    sess->direction = sess_info->direction;
    sess->type = sess_info->op_type;
    builtin->sessions[index] = sess;
    return index;
}

// Translates the numeric RSA parameters into options, loads the key and returns the slot, or -1
// with the error set. The parameters are checked before a slot is sought, so a bad request gets
// its specific message even when the table is full.
static int cryptodev_builtin_create_akcipher_session(CryptoDevBackendBuiltin *builtin,
                                                     CryptoDevBackendAsymSessionInfo *sess_info,
                                                     Error **errp)
{
    YCryptoAkCipherOptions opts = {};
    int type;
    if (sess_info->algo != VC_AKCIPHER_RSA) {
        error_setg(errp, "Unsupported akcipher alg %u", sess_info->algo);
        return -1;
    }
    opts.alg = Y_CRYPTO_AK_CIPHER_ALGO_RSA;
    // Raw padding needs no hash. PKCS1 does, and the hash number has to be one of those listed: 6
    // selects SHA256, while 7 is refused.
    if (sess_info->padding_algo == 0) {
        opts.u.rsa.padding_alg = Y_CRYPTO_RSA_PADDING_ALGO_RAW;
    } else if (sess_info->padding_algo == 1) {
        opts.u.rsa.padding_alg = Y_CRYPTO_RSA_PADDING_ALGO_PKCS1;
        switch (sess_info->hash_algo) {
        case 4:
            opts.u.rsa.hash_alg = Y_CRYPTO_HASH_ALGO_MD5;
            break;
        case 5:
            opts.u.rsa.hash_alg = Y_CRYPTO_HASH_ALGO_SHA1;
            break;
        case 6:
            opts.u.rsa.hash_alg = Y_CRYPTO_HASH_ALGO_SHA256;
            break;
        case 8:
            opts.u.rsa.hash_alg = Y_CRYPTO_HASH_ALGO_SHA512;
            break;
        default:
            error_setg(errp, "Unsupported rsa hash algo: %d", sess_info->hash_algo);
            return -1;
        }
    } else {
        error_setg(errp, "Unsupported rsa padding algo: %d", sess_info->padding_algo);
        return -1;
    }
    // The key type tells the crypto layer how to read the key bytes, so it has to match what the
    // caller supplies.
    switch (sess_info->keytype) {
    case 1:
        type = Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC;
        break;
    case 2:
        type = Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE;
        break;
    default:
        error_setg(errp, "Unsupported akcipher keytype %u", sess_info->keytype);
        return -1;
    }
    int index = cryptodev_builtin_get_unused_session_index(builtin);
    if (index < 0) {
        error_setg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    // Failure here leaves the table untouched, since the slot is claimed only after the key has
    // loaded.
    YCryptoAkCipher *akcipher = ycrypto_akcipher_new(&opts, (YCryptoAkCipherKeyType)type,
                                                     sess_info->key, sess_info->keylen, errp);
    if (!akcipher) {
        return -1;
    }
    CryptoDevBackendBuiltinSession *sess = g_new0(CryptoDevBackendBuiltinSession, 1);
    sess->akcipher = akcipher;
    builtin->sessions[index] = sess;
    return index;
}

// Chooses the session kind by opcode and reports the outcome through cb. The return value 0 means
// that the request was processed, not that a session exists; the status given to cb tells that.
static int cryptodev_builtin_create_session(CryptoDevBackend *backend,
                                            CryptoDevBackendSessionInfo *sess_info,
                                            uint32_t queue_index, CryptoDevCompletionFunc cb,
                                            void *opaque)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    Error *local_error = NULL;
    int index;
    switch (sess_info->op_code) {
    case VC_CIPHER_CREATE_SESSION:
        index = cryptodev_builtin_create_cipher_session(builtin, &sess_info->u.sym_sess_info,
                                                        &local_error);
        break;
    case VC_AKCIPHER_CREATE_SESSION:
        index = cryptodev_builtin_create_akcipher_session(builtin, &sess_info->u.asym_sess_info,
                                                          &local_error);
        break;
    default:
        error_report("Unsupported opcode :%u", sess_info->op_code);
        // This exit does not call cb, so the caller has to look at the return value as well.
        return CRYPTODEV_NOTSUPP;
    }
    int status;
    // The error object decides success, since the helpers set it whenever they return -1. Just
    // without an error is index a real slot.
    if (local_error) {
        error_report_err(local_error);
        status = CRYPTODEV_ERR;
    } else {
        // Written before cb runs, so the callback can already read the id.
        sess_info->session_id = (uint64_t)index;
        status = CRYPTODEV_OK;
    }
    if (cb) {
        cb(opaque, status);
    }
    return 0;
}

// Frees the session and empties its slot, after which the id can be given to a new session. An
// unknown or already closed id returns CRYPTODEV_INVSESS without calling cb.
static int cryptodev_builtin_close_session(CryptoDevBackend *backend, uint64_t session_id,
                                           uint32_t queue_index, CryptoDevCompletionFunc cb,
                                           void *opaque)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    // The range test comes first, as it keeps the table lookup after it within bounds.
    if (session_id >= MAX_NUM_SESSIONS || builtin->sessions[session_id] == NULL) {
        return CRYPTODEV_INVSESS;
    }
    CryptoDevBackendBuiltinSession *session = builtin->sessions[session_id];
    ycrypto_cipher_free(session->cipher);
    if (session->akcipher) {
        ycrypto_akcipher_free(session->akcipher);
    }
    g_free(session);
    // Cleared before the callback, which therefore finds the slot free and no pointer to released
    // memory.
    builtin->sessions[session_id] = NULL;
    if (cb) {
        cb(opaque, CRYPTODEV_OK);
    }
    return CRYPTODEV_OK;
}

// Encrypts or decrypts one buffer with the session's cipher. The source length is used for both
// buffers, so dst must have room for at least src_len bytes.
static int cryptodev_builtin_sym_operation(CryptoDevBackendBuiltinSession *sess,
                                           CryptoDevBackendSymOpInfo *op_info, Error **errp)
{
    if (op_info->op_type == VC_SYM_OP_ALGORITHM_CHAINING) {
        error_setg(errp, "Algorithm chain is unsupported for cryptdoev-builtin");
        return CRYPTODEV_NOTSUPP;
    }
    // A zero length skips the call and leaves the cipher's IV as it is, which suits modes without
    // one such as ECB.
    if (op_info->iv_len > 0 &&
        ycrypto_cipher_setiv(sess->cipher, op_info->iv, op_info->iv_len, errp) < 0) {
        return CRYPTODEV_ERR;
    }
    int ret;
    // A direction other than VC_OP_ENCRYPT means decryption.
    if (sess->direction == VC_OP_ENCRYPT) {
        ret = ycrypto_cipher_encrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len,
                                     errp);
    } else {
        ret = ycrypto_cipher_decrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len,
                                     errp);
    }
    return ret < 0 ? CRYPTODEV_ERR : CRYPTODEV_OK;
}

// Runs one RSA operation chosen by opcode. On entry dst_len is the room in dst, or for a verify
// the length of the data to compare; for the other operations it becomes the result length on
// success.
static int cryptodev_builtin_asym_operation(CryptoDevBackendBuiltinSession *sess, uint32_t op_code,
                                            CryptoDevBackendAsymOpInfo *op_info, Error **errp)
{
    int ret;
    switch (op_code) {
    case 0x400:
        ret = ycrypto_akcipher_encrypt(sess->akcipher, op_info->src, op_info->src_len,
                                       op_info->dst, op_info->dst_len, errp);
        break;
    case 0x401:
        ret = ycrypto_akcipher_decrypt(sess->akcipher, op_info->src, op_info->src_len,
                                       op_info->dst, op_info->dst_len, errp);
        break;
    case 0x402:
        ret = ycrypto_akcipher_sign(sess->akcipher, op_info->src, op_info->src_len, op_info->dst,
                                    op_info->dst_len, errp);
        break;
    case 0x403:
        ret = ycrypto_akcipher_verify(sess->akcipher, op_info->src, op_info->src_len,
                                      op_info->dst, op_info->dst_len, errp);
        break;
    default:
        return CRYPTODEV_ERR;
    }
    if (ret < 0) {
        // A failed verify gets its own status, so the caller can tell a signature that does not
        // match from an operation that broke down.
        return op_code == 0x403 ? CRYPTODEV_KEY_REJECTED : CRYPTODEV_ERR;
    }
    // Only the signing and the ciphers give a result length.
    if (op_code != 0x403) {
        // Comparing as unsigned is sound here, because negative results have already returned.
        if ((uint32_t)ret > op_info->dst_len) {
            error_setg(errp, "dst buffer too short");
            return CRYPTODEV_ERR;
        }
        // For example, with room for 512 bytes and a result of 256, dst_len goes from 512 to 256.
        // It is left alone when the operation fails.
        op_info->dst_len = (uint32_t)ret;
    }
    return CRYPTODEV_OK;
}

// Looks up the session, runs the operation and hands the status to the callback. As with creating
// a session, 0 means processed; a failed encryption also returns 0, and its status reaches the
// callback alone.
static int cryptodev_builtin_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    Error *local_error = NULL;
    int status;
    // The order matters: the id is checked against the table size before it is used as an index.
    // This exit bypasses the callback.
    if (op_info->session_id >= MAX_NUM_SESSIONS ||
        builtin->sessions[op_info->session_id] == NULL) {
        error_report("Cannot find a valid session id: %llu",
                     (unsigned long long)op_info->session_id);
        return CRYPTODEV_INVSESS;
    }
    CryptoDevBackendBuiltinSession *sess = builtin->sessions[op_info->session_id];
    if (op_info->algtype == CRYPTODEV_ALG_SYM) {
        // The helper updates the caller's op_info in place, so results are visible when the
        // callback runs.
        status = cryptodev_builtin_sym_operation(sess, op_info->u.sym_op_info, &local_error);
    } else if (op_info->algtype == CRYPTODEV_ALG_ASYM) {
        status = cryptodev_builtin_asym_operation(sess, op_info->op_code, op_info->u.asym_op_info,
                                                  &local_error);
    } else {
        status = CRYPTODEV_ERR;
    }
    // Logged here, since the callback receives a status code and no text.
    if (local_error) {
        error_report_err(local_error);
    }
    if (op_info->cb) {
        op_info->cb(op_info->opaque, status);
    }
    return 0;
}

// Closes what is still open, frees the clients and then withdraws the ready mark. It also copes
// with an init that failed early, because empty slots and missing peers are skipped.
static void cryptodev_builtin_cleanup(CryptoDevBackend *backend, Error **errp)
{
    CryptoDevBackendBuiltin *builtin = CRYPTODEV_BACKEND_BUILTIN(backend);
    for (size_t i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (builtin->sessions[i] != NULL) {
            // No callback is passed: the sessions end without a request that would wait for an
            // answer.
            cryptodev_builtin_close_session(backend, i, 0, NULL, NULL);
        }
    }
    // The second bound keeps the loop inside the peers array when the configured queue count is
    // larger.
    for (uint32_t i = 0; i < backend->conf.queues && i < MAX_CRYPTO_QUEUE_NUM; i++) {
        CryptoDevBackendClient *cc = backend->conf.peers[i];
        if (cc) {
            cryptodev_backend_free_client(cc);
            // Cleared so that a repeated cleanup does not free the client twice.
            backend->conf.peers[i] = NULL;
        }
    }
    cryptodev_backend_set_ready(backend, false);
}

// Connects the functions above to the backend class, through which generic code reaches them;
// being static, they cannot be called by name from elsewhere.
static void cryptodev_builtin_class_init(ObjectClass *oc, void *data)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_CLASS(oc);
    bc->init = cryptodev_builtin_init;
    bc->cleanup = cryptodev_builtin_cleanup;
    bc->create_session = cryptodev_builtin_create_session;
    bc->close_session = cryptodev_builtin_close_session;
    bc->do_op = cryptodev_builtin_operation;
}

// The instance size covers the session table, so each backend object has its own 256 slots and its
// own ids.
static const TypeDescriptor cryptodev_builtin_info = {
    .name = TYPE_CRYPTODEV_BACKEND_BUILTIN,
    .parent = TYPE_CRYPTODEV_BACKEND,
    .instance_size = sizeof(CryptoDevBackendBuiltin),
    .class_init = cryptodev_builtin_class_init,
};

static void cryptodev_builtin_register_types(void)
{
    type_register_static(&cryptodev_builtin_info);
}

type_init(cryptodev_builtin_register_types)
