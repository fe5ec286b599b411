// Crypto device backends: sessions and operations submitted by the virtio
// crypto device, counted and optionally throttled. Algorithm, operation and
// status numbers are those of the virtio crypto device.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/throttle.h"
#include "yom/object.h"

// Defines the contract between the crypto device, the common backend layer and the concrete
// backends. A concrete type fills in the hooks of CryptoDevBackendClass; the device creates
// sessions, then submits CryptoDevBackendOpInfo requests that name a session and carry a
// completion callback. CryptoDevBackend holds what these calls share: the configuration, the
// counters, the throttle state and the list of deferred requests. Results travel as ints, with
// failures negative, either as return values or through the callback.
#define TYPE_CRYPTODEV_BACKEND "cryptodev-backend"
#define TYPE_CRYPTODEV_BACKEND_BUILTIN "cryptodev-backend-builtin"
// Sizes conf.peers, so valid slots run from 0 to 63.
#define MAX_CRYPTO_QUEUE_NUM 64

typedef struct CryptoDevBackend CryptoDevBackend;

// The listing casts a client's type straight to YCryptodevBackendType and uses it to index the
// name table, so these values must stay in step with that enum.
enum {
    CRYPTODEV_BACKEND_TYPE_BUILTIN = 0,
    CRYPTODEV_BACKEND_TYPE_VHOST_USER = 1,
    CRYPTODEV_BACKEND_TYPE_LKCF = 2,
};

// Selects the arm of the union in CryptoDevBackendOpInfo; any other value is refused when the
// request is counted.
enum {
    CRYPTODEV_ALG_SYM = 0,
    CRYPTODEV_ALG_ASYM = 1,
};

// Service bits of the services mask.
enum {
    // These are bit positions, not masks: cipher plus akcipher is (1 << 0) | (1 << 4) = 0x11. The
    // listing casts the same numbers to the service type enum, so the two must agree.
    CRYPTODEV_SERVICE_CIPHER = 0,
    CRYPTODEV_SERVICE_HASH = 1,
    CRYPTODEV_SERVICE_MAC = 2,
    CRYPTODEV_SERVICE_AEAD = 3,
    CRYPTODEV_SERVICE_AKCIPHER = 4,
};

// Statuses handed to callbacks.
#define CRYPTODEV_OK 0
// Failures are negative so that counting can return either a byte length or an error in one int.
#define CRYPTODEV_ERR (-1)
// Also returned by the common layer itself when a class hook is absent, or when an operation has
// no counters or an unknown code.
#define CRYPTODEV_NOTSUPP (-3)
#define CRYPTODEV_INVSESS (-4)
#define CRYPTODEV_KEY_REJECTED (-6)

// One record per client, linked into the global list by cryptodev_backend_new_client and to be
// released with cryptodev_backend_free_client, which unlinks it first.
typedef struct CryptoDevBackendClient {
    int type;
    // Owned by the record and released with g_free, so it must be NULL or a GLib allocation.
    char *info_str;
    uint32_t queue_index;
    int vring_enable;
    struct CryptoDevBackendClient *next;
} CryptoDevBackendClient;

typedef struct CryptoDevBackendConf {
    // Indexed by queue; a NULL entry means no client is attached, and the listing skips it.
    CryptoDevBackendClient *peers[MAX_CRYPTO_QUEUE_NUM];
    // Starts at 1, and the property setter rejects 0. The listing reads this many entries of
    // peers.
    uint32_t queues;
    // Mask built from the CRYPTODEV_SERVICE_ bit positions. Completion reads it once to allocate
    // the counters, so a bit set later does not add any.
    uint32_t crypto_services;
    uint32_t cipher_algo_l;
    uint32_t cipher_algo_h;
    uint32_t hash_algo;
    uint32_t mac_algo_l;
    uint32_t mac_algo_h;
    uint32_t aead_algo;
    uint32_t akcipher_algo;
    uint32_t max_cipher_key_len;
    uint32_t max_auth_key_len;
    uint64_t max_size;
} CryptoDevBackendConf;

// Operation and byte totals for symmetric requests. Bytes are source lengths, added before the
// request is dispatched, so a request that fails later is still included.
typedef struct CryptodevBackendSymStat {
    uint64_t encrypt_ops, decrypt_ops, encrypt_bytes, decrypt_bytes;
} CryptodevBackendSymStat;

// The asymmetric counterpart, with separate totals for signing and verifying.
typedef struct CryptodevBackendAsymStat {
    uint64_t encrypt_ops, decrypt_ops, sign_ops, verify_ops;
    uint64_t encrypt_bytes, decrypt_bytes, sign_bytes, verify_bytes;
} CryptodevBackendAsymStat;

typedef struct CryptoDevBackendSymSessionInfo {
    uint32_t cipher_alg;
    uint32_t key_len;
    uint32_t hash_alg;
    uint32_t hash_result_len;
    uint32_t auth_key_len;
    uint32_t add_len;
    uint8_t op_type;
    uint8_t direction;
    uint8_t hash_mode;
    uint8_t alg_chain_order;
    uint8_t *cipher_key;
    uint8_t *auth_key;
} CryptoDevBackendSymSessionInfo;

typedef struct CryptoDevBackendAsymSessionInfo {
    uint32_t algo;
    uint32_t keytype;
    uint32_t keylen;
    uint8_t *key;
    uint32_t padding_algo;
    uint32_t hash_algo;
} CryptoDevBackendAsymSessionInfo;

// The two arms of the union share storage, so one record describes either a symmetric or an
// asymmetric session, not both.
typedef struct CryptoDevBackendSessionInfo {
    uint32_t op_code;
    union {
        CryptoDevBackendSymSessionInfo sym_sess_info;
        CryptoDevBackendAsymSessionInfo asym_sess_info;
    } u;
    uint64_t session_id;
} CryptoDevBackendSessionInfo;

typedef struct CryptoDevBackendSymOpInfo {
    uint32_t aad_len;
    uint32_t iv_len;
    // The common layer reads only this field of the record; it is the amount counted and charged
    // to the byte limit.
    uint32_t src_len;
    uint32_t dst_len;
    uint32_t digest_result_len;
    uint32_t hash_start_src_offset;
    uint32_t cipher_start_src_offset;
    uint32_t len_to_hash;
    uint32_t len_to_cipher;
    uint8_t op_type;
    uint8_t *iv;
    uint8_t *src;
    uint8_t *dst;
    uint8_t *aad_data;
    uint8_t *digest_result;
} CryptoDevBackendSymOpInfo;

typedef struct CryptoDevBackendAsymOpInfo {
    // Plays the same part as in the symmetric record: the amount counted and charged.
    uint32_t src_len;
    uint32_t dst_len;
    uint8_t *src;
    uint8_t *dst;
} CryptoDevBackendAsymOpInfo;

// Receives the opaque pointer given with the request, and a status in ret. It may run long after
// submission if the request was deferred.
typedef void (*CryptoDevCompletionFunc)(void *opaque, int ret);

// One submitted request. algtype decides which pointer in u is valid, and op_code is interpreted
// within that type.
typedef struct CryptoDevBackendOpInfo {
    uint32_t algtype;
    uint32_t op_code;
    uint64_t session_id;
    CryptoDevCompletionFunc cb;
    void *opaque;
    union {
        CryptoDevBackendSymOpInfo *sym_op_info;
        CryptoDevBackendAsymOpInfo *asym_op_info;
    } u;
    // Belongs to the backend while the request is deferred; submitters must not use it to chain
    // requests.
    struct CryptoDevBackendOpInfo *next;
} CryptoDevBackendOpInfo;

// Hooks of a concrete backend. Each may be left NULL: init and cleanup are then skipped, and the
// others are answered with CRYPTODEV_NOTSUPP.
typedef struct CryptoDevBackendClass {
    ObjectClass parent_class;
    // Reports failure through errp, which stops completion before the counters are allocated.
    void (*init)(CryptoDevBackend *backend, Error **errp);
    void (*cleanup)(CryptoDevBackend *backend, Error **errp);
    int (*create_session)(CryptoDevBackend *backend, CryptoDevBackendSessionInfo *sess_info,
                          uint32_t queue_index, CryptoDevCompletionFunc cb, void *opaque);
    int (*close_session)(CryptoDevBackend *backend, uint64_t session_id, uint32_t queue_index,
                         CryptoDevCompletionFunc cb, void *opaque);
    // Called after the request has been counted and, if it was deferred, already unlinked from the
    // queue.
    int (*do_op)(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info);
} CryptoDevBackendClass;

struct CryptoDevBackend {
    Object parent_obj;
    bool ready;
    bool is_used;
    CryptoDevBackendConf conf;
    // NULL when the matching service is not offered, before completion and after cleanup;
    // operations of that kind are refused in those states.
    CryptodevBackendSymStat *sym_stat;
    CryptodevBackendAsymStat *asym_stat;
    // ts and tt are set up when the first limit is configured, and tt is destroyed when the last
    // one is cleared. tc is valid from instance creation on and tells which state applies.
    ThrottleState ts;
    ThrottleTimers tt;
    ThrottleConfig tc;
    CryptoDevBackendOpInfo *opinfos;  // deferred, first in first out
};

YOM_DECLARE_CHECKERS(CryptoDevBackend, CryptoDevBackendClass, CRYPTODEV_BACKEND,
                     TYPE_CRYPTODEV_BACKEND)

CryptoDevBackendClient *cryptodev_backend_new_client(void);
void cryptodev_backend_free_client(CryptoDevBackendClient *cc);
void cryptodev_backend_cleanup(CryptoDevBackend *backend, Error **errp);
int cryptodev_backend_create_session(CryptoDevBackend *backend,
                                     CryptoDevBackendSessionInfo *sess_info, uint32_t queue_index,
                                     CryptoDevCompletionFunc cb, void *opaque);
int cryptodev_backend_close_session(CryptoDevBackend *backend, uint64_t session_id,
                                    uint32_t queue_index, CryptoDevCompletionFunc cb,
                                    void *opaque);
// Returns a negative status if the request was refused, in which case the common layer has not
// called its callback. A return of 0 can also mean that the request is only queued.
int cryptodev_backend_crypto_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info);
void cryptodev_backend_set_used(CryptoDevBackend *backend, bool used);
bool cryptodev_backend_is_used(CryptoDevBackend *backend);
void cryptodev_backend_set_ready(CryptoDevBackend *backend, bool ready);
bool cryptodev_backend_is_ready(CryptoDevBackend *backend);
// The text of "info cryptodev" (g_free it).
char *cryptodev_info_text(void);

// vhost acceleration: not available on this host, every entry point says so.
typedef struct CryptoDevBackendVhost CryptoDevBackendVhost;
typedef struct CryptoDevBackendVhostOptions CryptoDevBackendVhostOptions;
CryptoDevBackendVhost *cryptodev_vhost_init(CryptoDevBackendVhostOptions *options);
uint64_t cryptodev_vhost_get_max_queues(CryptoDevBackendVhost *crypto);
void cryptodev_vhost_cleanup(CryptoDevBackendVhost *crypto);
CryptoDevBackendVhost *cryptodev_get_vhost(CryptoDevBackendClient *cc, CryptoDevBackend *b,
                                           uint16_t queue);
int cryptodev_vhost_start(void *dev, int total_queues);
void cryptodev_vhost_stop(void *dev, int total_queues);
void cryptodev_vhost_virtqueue_mask(void *dev, int queue, int idx, bool mask);
bool cryptodev_vhost_virtqueue_pending(void *dev, int queue, int idx);
