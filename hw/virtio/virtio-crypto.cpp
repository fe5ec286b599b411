// "virtio-crypto-device": the cipher and asymmetric-cipher services of a
// crypto backend ("cryptodev") offered to the guest. Sessions are created
// and destroyed on the control queue (the last queue); operations run on
// the data queues, one per backend queue. Requests are parsed here into
// session and operation records for the backend; its completions write the
// results and status back. "virtio-crypto-pci" is the PCI proxy.
#include <string.h>

#include <glib.h>

#include "backends/cryptodev.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/aio.h"
#include "util/module.h"

// Requests arrive as virtqueue elements whose readable part starts with a 72-byte little-endian
// header followed by keys or operation data, and whose writable part takes results and status.
// Each element is paired with a job record, which the backend gets as the opaque pointer of its
// callback. The completion functions give the element back to the queue and free the job, so after
// a backend call the job may be touched only if that call returned a negative code. Malformed
// framing breaks the device through virtio_error and detaches the element, while unsupported
// requests are answered with an error status. Control requests are parsed directly in the queue
// handler; data kicks only schedule a bottom half that drains the queue.
#define TYPE_VIRTIO_CRYPTO "virtio-crypto-device"
#define VIRTIO_ID_CRYPTO 20
#define VIRTIO_CRYPTO_CONFIG_SIZE 56
#define VIRTIO_CRYPTO_QUEUE_SIZE 1024
// Control and data requests share this fixed length. Fields are read in place from a local copy,
// and the variable part (keys, or IV and data) starts at offset 72 of the readable buffers.
#define VIRTIO_CRYPTO_HDR_LEN 72

// Status values written to the guest. The data path derives them by negating the backend's return
// code, so these numbers and the backend's negative codes have to stay in step.
enum {
    VIRTIO_CRYPTO_OK = 0,
    VIRTIO_CRYPTO_ERR = 1,
    VIRTIO_CRYPTO_BADMSG = 2,
    VIRTIO_CRYPTO_NOTSUPP = 3,
    VIRTIO_CRYPTO_INVSESS = 4,
    VIRTIO_CRYPTO_NOSPC = 5,
    VIRTIO_CRYPTO_KEY_REJECTED = 6,
};

// The service number sits above the low eight bits and the operation within them: OPCODE(4, 4) is
// 4 * 256 + 4 = 1028, and OPCODE(1, 3) is 259.
#define OPCODE(service, op) (((service) << 8) + (op))
enum {
    CIPHER_ENCRYPT = OPCODE(0, 0),
    CIPHER_DECRYPT = OPCODE(0, 1),
    CIPHER_CREATE_SESSION = OPCODE(0, 2),
    CIPHER_DESTROY_SESSION = OPCODE(0, 3),
    HASH_DESTROY_SESSION = OPCODE(1, 3),
    MAC_DESTROY_SESSION = OPCODE(2, 3),
    AEAD_DESTROY_SESSION = OPCODE(3, 3),
    AKCIPHER_ENCRYPT = OPCODE(4, 0),
    AKCIPHER_DECRYPT = OPCODE(4, 1),
    AKCIPHER_SIGN = OPCODE(4, 2),
    AKCIPHER_VERIFY = OPCODE(4, 3),
    AKCIPHER_CREATE_SESSION = OPCODE(4, 4),
    AKCIPHER_DESTROY_SESSION = OPCODE(4, 5),
};

// The op type is the 32-bit field at offset 64 of the header, for session creation and symmetric
// data requests alike. It decides how the fields before it are laid out.
enum { SYM_OP_NONE = 0, SYM_OP_CIPHER = 1, SYM_OP_CHAIN = 2 };
enum { SYM_HASH_MODE_PLAIN = 1, SYM_HASH_MODE_AUTH = 2 };
enum { AKCIPHER_RSA = 1 };
enum { AKCIPHER_KEY_PUBLIC = 1, AKCIPHER_KEY_PRIVATE = 2 };

typedef struct VirtIOCrypto VirtIOCrypto;

// Per data queue state. The bottom half gets a pointer to this record as its opaque value, so the
// array holding the records must not move while the bottom halves exist.
typedef struct VirtIOCryptoQueue {
    VirtQueue *dataq;
    YAVOBH *dataq_bh;
    VirtIOCrypto *vcrypto;
} VirtIOCryptoQueue;

// Device state. The data queues take indexes 0 to max_queues - 1 and the control queue takes index
// max_queues, which lets a data queue's index be used directly as its position in vqs.
struct VirtIOCrypto {
    VirtIODevice parent_obj;
    VirtQueue *ctrl_vq;
    VirtIOCryptoQueue *vqs;
    CryptoDevBackend *cryptodev;
    // Copy of the backend's configuration made at realize. Both the configuration space and the
    // request size limits use this copy, so the guest is held to the same limits it was shown.
    CryptoDevBackendConf conf;
    // Number of data queues, at least 1; the control queue is not counted.
    uint32_t max_queues;
    // Cached readiness, 1 or 0. It is refreshed at realize and on reset, so a change in the
    // backend between those points does not show in the configuration space until the next reset.
    uint32_t status;
};

#define VIRTIO_CRYPTO(obj) OBJECT_CHECK(VirtIOCrypto, (obj), TYPE_VIRTIO_CRYPTO)

// Going through memcpy allows any alignment, which the byte offsets into the header need, and the
// conversion keeps the guest's little-endian layout correct on a big-endian host.
static inline uint32_t ld32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}
static inline uint64_t ld64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}
static inline void st32(uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, 4);
}
static inline void st64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}

// ---------------------------------------------------------------------------
// Control queue

typedef struct CryptoSessionJob {
    VirtIOCrypto *vcrypto;
    VirtQueue *vq;
    // Owned by the job: it has to be pushed or detached exactly once before session_job_free
    // releases it.
    VirtQueueElement *elem;
    // The op_code in here tells which member of the union u is in use, and thus which key buffers
    // are freed with the job.
    CryptoDevBackendSessionInfo info;
    bool destroy;
} CryptoSessionJob;

// Frees the job together with its element and the keys read for it. The op_code must still name
// the request that filled the union, since reading the other member would treat unrelated bytes as
// pointers. Keys that were never read are null from the zeroed allocation, which g_free accepts.
static void session_job_free(CryptoSessionJob *job)
{
    if (job->info.op_code == CIPHER_CREATE_SESSION) {
        g_free(job->info.u.sym_sess_info.cipher_key);
        g_free(job->info.u.sym_sess_info.auth_key);
    } else if (job->info.op_code == AKCIPHER_CREATE_SESSION) {
        g_free(job->info.u.asym_sess_info.key);
    }
    g_free(job->elem);
    g_free(job);
}

// Gives the element up without a reply: it is detached with length 0, so the guest sees no used
// entry for it. The detach comes first because freeing the job frees the element too.
static void detach_job(CryptoSessionJob *job)
{
    virtqueue_detach_element(job->vq, job->elem, 0);
    session_job_free(job);
}

// Answers a session creation, whether called by the backend or directly by the control handler for
// a request that failed earlier. Every path through it ends by freeing the job, so the caller must
// not use the job afterwards.
static void virtio_crypto_create_session_completion(void *opaque, int ret)
{
    CryptoSessionJob *job = (CryptoSessionJob *)opaque;
    VirtIODevice *vdev = VIRTIO_DEVICE(job->vcrypto);
    VirtQueueElement *elem = job->elem;
    // This code gets no status at all: the element is detached and the guest is not notified.
    if (ret == -EFAULT) {
        detach_job(job);
        return;
    }
    // The reply is 16 bytes: the session id at offset 0, the status at offset 8 and four zero
    // bytes. On failure the id stays 0, so the guest must look at the status first.
    uint8_t resp[16] = {};
    uint32_t status;
    if (ret == CRYPTODEV_NOTSUPP) {
        status = VIRTIO_CRYPTO_NOTSUPP;
    } else if (ret == CRYPTODEV_KEY_REJECTED) {
        status = VIRTIO_CRYPTO_KEY_REJECTED;
    } else if (ret) {
        status = VIRTIO_CRYPTO_ERR;
    } else {
        status = VIRTIO_CRYPTO_OK;
        st64(resp, job->info.session_id);
    }
    st32(resp + 8, status);
    // Checked before anything is written, so the guest gets either the whole reply or none of it.
    // A writable part of 15 bytes or less breaks the device.
    if (iov_size(elem->in_sg, elem->in_num) < sizeof resp) {
        virtio_error(vdev, "virtio-crypto input incorrect");
        detach_job(job);
        return;
    }
    // The reply has to be in guest memory before the push, because the guest may read the buffer
    // as soon as the element appears in the used ring.
    iov_from_buf(elem->in_sg, elem->in_num, 0, resp, sizeof resp);
    virtqueue_push(job->vq, elem, sizeof resp);
    virtio_notify(vdev, job->vq);
    session_job_free(job);
}

// Answers a session destruction with a single status byte. Unlike creation, any negative code is
// reduced to VIRTIO_CRYPTO_ERR, so the guest does not learn the reason.
static void virtio_crypto_destroy_session_completion(void *opaque, int ret)
{
    CryptoSessionJob *job = (CryptoSessionJob *)opaque;
    VirtIODevice *vdev = VIRTIO_DEVICE(job->vcrypto);
    VirtQueueElement *elem = job->elem;
    uint8_t status = ret < 0 ? VIRTIO_CRYPTO_ERR : VIRTIO_CRYPTO_OK;
    if (iov_from_buf(elem->in_sg, elem->in_num, 0, &status, 1) != 1) {
        virtio_error(vdev, "virtio-crypto status incorrect");
        detach_job(job);
        return;
    }
    virtqueue_push(job->vq, elem, 1);
    virtio_notify(vdev, job->vq);
    session_job_free(job);
}

// Reads LEN key bytes at OFF of the readable part into *KEY. Returns 0, a
// negative status for the completion, or 1 when the device broke.
static int read_key(VirtIOCrypto *vcrypto, VirtQueueElement *elem, size_t off, uint32_t len,
                    uint32_t max, const char *too_big, const char *short_msg, uint8_t **key)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(vcrypto);
    // The limit is tested before allocating, so a guest-supplied length cannot make the host
    // allocate more than the configured maximum. Exceeding it only fails this request; the device
    // keeps working.
    if (len > max) {
        error_report(too_big, len);
        return CRYPTODEV_ERR;
    }
    *key = (uint8_t *)g_malloc(len ? len : 1);
    // A short copy means the guest announced more key bytes than it supplied, which breaks the
    // device. The buffer already stored in *key is not freed here but with the job.
    if (iov_to_buf(elem->out_sg, elem->out_num, off, *key, len) != len) {
        virtio_error(vdev, "%s", short_msg);
        return 1;
    }
    return 0;
}

// Fills a symmetric session from the header; same returns as read_key.
static int virtio_crypto_sym_session(VirtIOCrypto *vcrypto, const uint8_t *hdr, VirtQueueElement *elem,
                                     CryptoDevBackendSymSessionInfo *info)
{
    // All 32 bits are compared below. The copy stored in info keeps only the low eight, so a value
    // such as 257 is refused instead of passing as 1.
    uint32_t op_type = ld32(hdr + 64);
    const uint8_t *cipher;
    info->op_type = (uint8_t)op_type;
    if (op_type == SYM_OP_CIPHER) {
        cipher = hdr + 16;
    } else if (op_type == SYM_OP_CHAIN) {
        // A chained request has its chain order and hash mode at offsets 16 and 20, which moves
        // the cipher parameters eight bytes further than in a plain cipher request.
        cipher = hdr + 24;
    } else {
        error_report("unsupported cipher op_type: VIRTIO_CRYPTO_SYM_OP_NONE");
        return CRYPTODEV_NOTSUPP;
    }
    info->cipher_alg = ld32(cipher);
    info->key_len = ld32(cipher + 4);
    info->direction = (uint8_t)ld32(cipher + 8);
    size_t off = VIRTIO_CRYPTO_HDR_LEN;
    int r = read_key(vcrypto, elem, off, info->key_len, vcrypto->conf.max_cipher_key_len,
                     "virtio-crypto length of cipher key is too big: %u", "virtio-crypto cipher key incorrect",
                     &info->cipher_key);
    if (r) return r;
    if (op_type == SYM_OP_CIPHER) return 0;
    // The auth key directly follows the cipher key in the readable part: with a 32-byte cipher key
    // it starts at 72 + 32 = 104.
    off += info->key_len;
    info->alg_chain_order = (uint8_t)ld32(hdr + 16);
    info->add_len = ld32(hdr + 56);
    info->hash_mode = (uint8_t)ld32(hdr + 20);
    uint32_t mode = ld32(hdr + 20);
    if (mode == SYM_HASH_MODE_AUTH) {
        info->hash_alg = ld32(hdr + 40);
        info->auth_key_len = ld32(hdr + 48);
        info->hash_result_len = ld32(hdr + 44);
        return read_key(vcrypto, elem, off, info->auth_key_len, vcrypto->conf.max_auth_key_len,
                        "virtio-crypto length of auth key is too big: %u",
                        "virtio-crypto authenticated key incorrect", &info->auth_key);
    }
    // A plain hash has no key, so nothing more is read from the guest and auth_key stays null.
    if (mode == SYM_HASH_MODE_PLAIN) {
        info->hash_alg = ld32(hdr + 40);
        info->hash_result_len = ld32(hdr + 44);
        return 0;
    }
    error_report("unsupported hash mode");
    // The cipher key has been read by now; it is already recorded in the session info, so the
    // failing completion frees it along with the job.
    return CRYPTODEV_NOTSUPP;
}

// Fills an asymmetric session from the header and reads its key, with the same return values as
// read_key. The key type is checked before the key is read, the algorithm only after it.
static int virtio_crypto_asym_session(VirtIOCrypto *vcrypto, const uint8_t *hdr, VirtQueueElement *elem,
                                      CryptoDevBackendAsymSessionInfo *info)
{
    info->algo = ld32(hdr + 16);
    info->keytype = ld32(hdr + 20);
    info->keylen = ld32(hdr + 24);
    info->padding_algo = ld32(hdr + 28);
    info->hash_algo = ld32(hdr + 32);
    if (info->keytype != AKCIPHER_KEY_PUBLIC && info->keytype != AKCIPHER_KEY_PRIVATE) {
        error_report("unsupported asym keytype: %d", (int)info->keytype);
        return CRYPTODEV_NOTSUPP;
    }
    // The backend's max_size is wider than the 32-bit limit read_key takes. Clamping keeps a
    // maximum of 4 GiB or more from being cut down to a small number.
    uint64_t max = vcrypto->conf.max_size > UINT32_MAX ? UINT32_MAX : vcrypto->conf.max_size;
    int r = read_key(vcrypto, elem, VIRTIO_CRYPTO_HDR_LEN, info->keylen, (uint32_t)max,
                     "virtio-crypto length of akcipher key is too large: %u", "virtio-crypto asym key incorrect",
                     &info->key);
    if (r) return r;
    if (info->algo != AKCIPHER_RSA) return CRYPTODEV_ERR;
    return 0;
}

// Drains the control queue until it is empty or the device breaks. Each element gets its own job,
// and from then on every exit has to go through a completion or detach_job, since the job owns the
// element.
static void virtio_crypto_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    for (;;) {
        auto *elem = (VirtQueueElement *)virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) return;
        if (!elem->out_num || !elem->in_num) {
            virtio_error(vdev, "virtio-crypto ctrl missing headers");
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            return;
        }
        uint8_t hdr[VIRTIO_CRYPTO_HDR_LEN];
        // The header is gathered from the buffers into a local array, so the guest may split it
        // over several descriptors, and the fields parsed from it cannot change while they are
        // being checked.
        if (iov_to_buf(elem->out_sg, elem->out_num, 0, hdr, sizeof hdr) != sizeof hdr) {
            virtio_error(vdev, "virtio-crypto request ctrl_hdr too short");
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            return;
        }
        // Zeroed on purpose: session_job_free may run before either key has been read and then
        // relies on null pointers.
        CryptoSessionJob *job = g_new0(CryptoSessionJob, 1);
        job->vcrypto = vcrypto;
        job->vq = vq;
        job->elem = elem;
        uint32_t opcode = ld32(hdr), queue_id = ld32(hdr + 12);
        job->info.op_code = opcode;
        int r;
        switch (opcode) {
        case CIPHER_CREATE_SESSION:
        case AKCIPHER_CREATE_SESSION:
            r = opcode == CIPHER_CREATE_SESSION
                    ? virtio_crypto_sym_session(vcrypto, hdr, elem, &job->info.u.sym_sess_info)
                    : virtio_crypto_asym_session(vcrypto, hdr, elem, &job->info.u.asym_sess_info);
            // The value 1 means virtio_error has already been called, so there is no status to
            // send and no point in popping further elements.
            if (r == 1) {
                detach_job(job);
                return;
            }
            // Only a fully parsed session reaches the backend. A negative parse result skips the
            // call and falls through to the completion below, which turns it into a status for the
            // guest.
            if (r == 0) {
                r = cryptodev_backend_create_session(vcrypto->cryptodev, &job->info, queue_id,
                                                     virtio_crypto_create_session_completion, job);
            }
            // On a negative result the backend must not have called the completion itself, as it
            // is called here and frees the job. On any other result the job belongs to the backend
            // and may already be gone.
            if (r < 0) virtio_crypto_create_session_completion(job, r);
            break;
        case CIPHER_DESTROY_SESSION:
        case HASH_DESTROY_SESSION:
        case MAC_DESTROY_SESSION:
        case AEAD_DESTROY_SESSION:
        case AKCIPHER_DESTROY_SESSION:
            // A destroy request has the session id at offset 16, after the control fields, whereas
            // data requests have it at offset 8.
            r = cryptodev_backend_close_session(vcrypto->cryptodev, ld64(hdr + 16), queue_id,
                                                virtio_crypto_destroy_session_completion, job);
            if (r < 0) virtio_crypto_destroy_session_completion(job, r);
            break;
        default:
            error_report("virtio-crypto unsupported ctrl opcode: %d", (int)opcode);
            job->info.op_code = 0;
            virtio_crypto_create_session_completion(job, CRYPTODEV_NOTSUPP);
            break;
        }
        // A completion run inside this loop can itself break the device, for example when the
        // reply buffer is too short.
        if (vdev->broken) return;
    }
}

// ---------------------------------------------------------------------------
// Data queues

typedef struct CryptoDataJob {
    VirtQueueElement elem;  // first: popped as one block
    VirtIOCrypto *vcrypto;
    VirtQueue *vq;
    struct iovec *in_iov;  // writable buffers without the status byte
    unsigned in_num;
    // Points at the last writable byte, in guest memory, which is reserved for the status.
    struct iovec status_iov;
    // Length reported to the guest on completion. It starts as the size of the whole writable
    // part, status byte included, and a successful asymmetric operation shortens it.
    size_t in_len;
    CryptoDevBackendOpInfo op_info;
    // Number of bytes allocated behind the symmetric record, needed to clear the whole block when
    // the job is freed.
    size_t sym_area_len;
} CryptoDataJob;

// Releases the operation record that algtype selects, then the buffer list and the job. The
// element lives inside the job, so it must have been pushed or detached before this. A symmetric
// record is one block with its data behind it; an asymmetric one has separate source and
// destination buffers.
static void data_job_free(CryptoDataJob *job)
{
    if (job->op_info.algtype == CRYPTODEV_ALG_SYM && job->op_info.u.sym_op_info) {
        // Guest data: cleared before it goes back to the allocator.
        memset(job->op_info.u.sym_op_info, 0, sizeof(CryptoDevBackendSymOpInfo) + job->sym_area_len);
        g_free(job->op_info.u.sym_op_info);
    } else if (job->op_info.algtype == CRYPTODEV_ALG_ASYM && job->op_info.u.asym_op_info) {
        CryptoDevBackendAsymOpInfo *a = job->op_info.u.asym_op_info;
        g_free(a->src);
        g_free(a->dst);
        g_free(a);
    }
    g_free(job->in_iov);
    g_free(job);
}

// Completes a data operation, called by the backend or directly when a request fails before
// reaching it. Results are copied to the guest only on success; on failure the status byte alone
// is written. The job is freed on every path.
static void virtio_crypto_req_complete(void *opaque, int ret)
{
    CryptoDataJob *job = (CryptoDataJob *)opaque;
    VirtIOCrypto *vcrypto = job->vcrypto;
    VirtIODevice *vdev = VIRTIO_DEVICE(vcrypto);
    // Backend codes are negated guest statuses: a ret of -3 becomes 3, VIRTIO_CRYPTO_NOTSUPP.
    uint8_t status = (uint8_t)-ret;
    if (status == VIRTIO_CRYPTO_OK) {
        if (job->op_info.algtype == CRYPTODEV_ALG_SYM) {
            CryptoDevBackendSymOpInfo *s = job->op_info.u.sym_op_info;
            // Using src_len for the destination is sound because virtio_crypto_sym_op refuses
            // requests whose two lengths differ. in_iov leaves out the status byte, so output that
            // would need that byte comes up short here and breaks the device.
            if (iov_from_buf(job->in_iov, job->in_num, 0, s->dst, s->src_len) != s->src_len) {
                virtio_error(vdev, "virtio-crypto dest data incorrect");
                goto detach;
            }
            // The digest goes right behind the cipher output: with 64 bytes of data it lands at
            // offset 64 of the writable part.
            if (s->op_type == SYM_OP_CHAIN &&
                iov_from_buf(job->in_iov, job->in_num, s->src_len, s->digest_result, s->digest_result_len) !=
                    s->digest_result_len) {
                virtio_error(vdev, "virtio-crypto digest result incorrect");
                goto detach;
            }
        } else if (job->op_info.algtype == CRYPTODEV_ALG_ASYM) {
            CryptoDevBackendAsymOpInfo *a = job->op_info.u.asym_op_info;
            // The length is read from the record at completion time. When it is 0, nothing is
            // copied and only the status byte is counted.
            if (a->dst_len) {
                if (iov_from_buf(job->in_iov, job->in_num, 0, a->dst, a->dst_len) != a->dst_len) {
                    virtio_error(vdev, "virtio-crypto asym dest data incorrect");
                    goto detach;
                }
            }
            // One byte for the status plus the result, so a 256-byte result is reported as 257
            // even if the guest offered a larger buffer.
            job->in_len = 1 + a->dst_len;
        }
    }
    // Stored before the push, since the guest may look at the status as soon as the element is
    // returned.
    iov_from_buf(&job->status_iov, 1, 0, &status, 1);
    virtqueue_push(job->vq, &job->elem, (unsigned)job->in_len);
    virtio_notify(vdev, job->vq);
    data_job_free(job);
    return;
detach:
    virtqueue_detach_element(job->vq, &job->elem, 0);
    data_job_free(job);
}

// Builds the symmetric record; false when the device broke.
static bool virtio_crypto_sym_op(CryptoDataJob *job, const uint8_t *hdr, int *status)
{
    VirtIOCrypto *vcrypto = job->vcrypto;
    VirtIODevice *vdev = VIRTIO_DEVICE(vcrypto);
    VirtQueueElement *elem = &job->elem;
    uint32_t op_type = ld32(hdr + 64);
    uint32_t iv_len, src_len, dst_len, aad_len = 0, hash_len = 0;
    uint32_t cipher_start = 0, len_to_cipher = 0, hash_start = 0, len_to_hash = 0;
    // Plain and chained requests both begin their parameters at offset 24 with the IV, source and
    // destination lengths, so these are read the same way. Only a chained request goes on with
    // offsets, additional data and digest length.
    const uint8_t *p = hdr + 24;
    if (op_type != SYM_OP_CIPHER && op_type != SYM_OP_CHAIN) {
        error_report("virtio-crypto unsupported cipher type");
        *status = CRYPTODEV_NOTSUPP;
        // Returning true with a negative status keeps the device working: the caller completes the
        // request with that status.
        return true;
    }
    iv_len = ld32(p);
    src_len = ld32(p + 4);
    dst_len = ld32(p + 8);
    if (op_type == SYM_OP_CHAIN) {
        cipher_start = ld32(p + 12);
        len_to_cipher = ld32(p + 16);
        hash_start = ld32(p + 20);
        len_to_hash = ld32(p + 24);
        aad_len = ld32(p + 28);
        hash_len = ld32(p + 32);
    }
    if (src_len != dst_len) {
        virtio_error(vdev, "sym request src len is different from dst len");
        return false;
    }
    // Summed in 64 bits because five 32-bit lengths can exceed 32 bits; a wrapped sum could pass
    // the limit and lead to an allocation too small for the copies below.
    uint64_t total = (uint64_t)iv_len + aad_len + src_len + dst_len + hash_len;
    if (total > vcrypto->conf.max_size) {
        virtio_error(vdev, "virtio-crypto too big length");
        return false;
    }
    // Record and data share one zeroed block. Output bytes the backend does not fill therefore
    // reach the guest as zeros and not as old heap contents.
    auto *s = (CryptoDevBackendSymOpInfo *)g_malloc0(sizeof(CryptoDevBackendSymOpInfo) + total);
    job->op_info.u.sym_op_info = s;
    job->sym_area_len = total;
    uint8_t *area = (uint8_t *)(s + 1);
    s->op_type = (uint8_t)op_type;
    s->iv_len = iv_len;
    s->src_len = src_len;
    s->dst_len = dst_len;
    s->aad_len = aad_len;
    s->digest_result_len = hash_len;
    s->cipher_start_src_offset = cipher_start;
    s->len_to_cipher = len_to_cipher;
    s->hash_start_src_offset = hash_start;
    s->len_to_hash = len_to_hash;
    // The areas are laid end to end in the order IV, additional data, source, destination, digest.
    // With an IV of 16, no additional data, 64 bytes each way and a 20-byte digest, source starts
    // at 16, destination at 80, digest at 144, and the total is 164.
    s->iv = area;
    s->aad_data = s->iv + iv_len;
    s->src = s->aad_data + aad_len;
    s->dst = s->src + src_len;
    s->digest_result = s->dst + dst_len;
    size_t off = VIRTIO_CRYPTO_HDR_LEN;
    struct {
        uint8_t *buf;
        uint32_t len;
        const char *msg;
    } parts[] = {
        {s->iv, iv_len, "virtio-crypto iv incorrect"},
        {s->aad_data, aad_len, "virtio-crypto additional auth data incorrect"},
        {s->src, src_len, "virtio-crypto source data incorrect"},
    };
    // The guest sends these parts in this order behind the header, so off grows by each length.
    // Destination and digest are outputs and are not read.
    for (auto &part : parts) {
        if (iov_to_buf(elem->out_sg, elem->out_num, off, part.buf, part.len) != part.len) {
            virtio_error(vdev, "%s", part.msg);
            return false;
        }
        off += part.len;
    }
    return true;
}

// Builds the asymmetric record; false when the device broke. The record is attached to the job
// before its buffers are filled, so the caller's data_job_free releases whatever was allocated up
// to a failure.
static bool virtio_crypto_asym_op(CryptoDataJob *job, const uint8_t *hdr, uint32_t opcode)
{
    VirtIOCrypto *vcrypto = job->vcrypto;
    VirtIODevice *vdev = VIRTIO_DEVICE(vcrypto);
    VirtQueueElement *elem = &job->elem;
    uint32_t src_len = ld32(hdr + 24), dst_len = ld32(hdr + 28);
    // The sum is taken in 64 bits so that two large 32-bit lengths cannot wrap around and pass the
    // limit.
    if ((uint64_t)src_len + dst_len > vcrypto->conf.max_size) {
        virtio_error(vdev, "virtio-crypto asym request is too large");
        return false;
    }
    auto *a = g_new0(CryptoDevBackendAsymOpInfo, 1);
    job->op_info.u.asym_op_info = a;
    a->src_len = src_len;
    a->dst_len = dst_len;
    // g_malloc0 returns null for a size of 0, so at least one byte is allocated to give the
    // backend a valid pointer even for empty input.
    a->src = (uint8_t *)g_malloc0(src_len ? src_len : 1);
    size_t got = iov_to_buf(elem->out_sg, elem->out_num, VIRTIO_CRYPTO_HDR_LEN, a->src, src_len);
    if (got != src_len) {
        virtio_error(vdev, "virtio-crypto asym src data incorrectexpected %u, actual %zu", src_len, got);
        return false;
    }
    a->dst = (uint8_t *)g_malloc0(dst_len ? dst_len : 1);
    // For a verification the destination buffer is an input: the guest sends dst_len more bytes
    // right behind the source. For the other operations it stays zeroed until the backend writes
    // the result.
    if (opcode == AKCIPHER_VERIFY) {
        got = iov_to_buf(elem->out_sg, elem->out_num, VIRTIO_CRYPTO_HDR_LEN + src_len, a->dst, dst_len);
        if (got != dst_len) {
            virtio_error(vdev, "virtio-crypto asym dst data incorrectexpected %u, actual %zu", dst_len, got);
            return false;
        }
    }
    return true;
}

// Handles one popped request; false when the device broke.
static bool virtio_crypto_handle_request(CryptoDataJob *job)
{
    VirtIOCrypto *vcrypto = job->vcrypto;
    VirtIODevice *vdev = VIRTIO_DEVICE(vcrypto);
    VirtQueueElement *elem = &job->elem;
    const char *bad = nullptr;
    uint8_t hdr[VIRTIO_CRYPTO_HDR_LEN];
    // The order of these tests matters: the last one indexes in_sg with in_num - 1, which is valid
    // only once in_num is known not to be 0.
    if (!elem->out_num || !elem->in_num) {
        bad = "virtio-crypto dataq missing headers";
    } else if (iov_to_buf(elem->out_sg, elem->out_num, 0, hdr, sizeof hdr) != sizeof hdr) {
        bad = "virtio-crypto request outhdr too short";
    } else if (elem->in_sg[elem->in_num - 1].iov_len == 0) {
        bad = "virtio-crypto request inhdr too short";
    }
    if (bad) {
        virtio_error(vdev, "%s", bad);
        return false;
    }
    job->in_len = iov_size(elem->in_sg, elem->in_num);
    struct iovec *last = &elem->in_sg[elem->in_num - 1];
    // The status is the very last writable byte. With writable buffers of 4096 and 1 bytes it is
    // the whole second buffer, and in_iov then ends with an entry of length 0.
    job->status_iov.iov_base = (uint8_t *)last->iov_base + last->iov_len - 1;
    job->status_iov.iov_len = 1;
    // The list is copied so that the status byte can be cut from the last entry while the element
    // keeps its original list for the later push or detach.
    job->in_iov = g_new(struct iovec, elem->in_num);
    memcpy(job->in_iov, elem->in_sg, sizeof(struct iovec) * elem->in_num);
    job->in_num = elem->in_num;
    job->in_iov[job->in_num - 1].iov_len--;

    uint32_t opcode = ld32(hdr);
    job->op_info.op_code = opcode;
    job->op_info.session_id = ld64(hdr + 8);
    // Callback and job pointer must be in place before the backend call, as completion may happen
    // at any time from then on.
    job->op_info.cb = virtio_crypto_req_complete;
    job->op_info.opaque = job;
    int status = 0;
    switch (opcode) {
    case CIPHER_ENCRYPT:
    case CIPHER_DECRYPT:
        job->op_info.algtype = CRYPTODEV_ALG_SYM;
        if (!virtio_crypto_sym_op(job, hdr, &status)) return false;
        break;
    case AKCIPHER_ENCRYPT:
    case AKCIPHER_DECRYPT:
    case AKCIPHER_SIGN:
    case AKCIPHER_VERIFY:
        job->op_info.algtype = CRYPTODEV_ALG_ASYM;
        if (!virtio_crypto_asym_op(job, hdr, opcode)) return false;
        break;
    default:
        error_report("virtio-crypto unsupported dataq opcode: %u", opcode);
        status = CRYPTODEV_NOTSUPP;
        break;
    }
    // Requests refused during parsing skip the backend. Once the operation is submitted, the job
    // may be touched again only if the result is negative.
    if (status == 0) status = cryptodev_backend_crypto_operation(vcrypto->cryptodev, &job->op_info);
    if (status < 0) virtio_crypto_req_complete(job, status);
    return true;
}

// Pops and submits requests until the queue is empty or a request breaks the device. In the latter
// case the job has not been completed, so it is detached and freed here.
static void virtio_crypto_handle_dataq(VirtIOCryptoQueue *q)
{
    VirtIOCrypto *vcrypto = q->vcrypto;
    for (;;) {
        // The size passed is that of the whole job, which puts the element and the request state
        // in one allocation.
        auto *job = (CryptoDataJob *)virtqueue_pop(q->dataq, sizeof(CryptoDataJob));
        if (!job) return;
        job->vcrypto = vcrypto;
        job->vq = q->dataq;
        if (!virtio_crypto_handle_request(job)) {
            virtqueue_detach_element(q->dataq, &job->elem, 0);
            data_job_free(job);
            return;
        }
    }
}

// Drains one data queue outside the kick handler. It checks the state again because the VM may
// have stopped, or the driver reset the device, between scheduling and running.
static void virtio_crypto_dataq_bh(void *opaque)
{
    VirtIOCryptoQueue *q = (VirtIOCryptoQueue *)opaque;
    VirtIODevice *vdev = VIRTIO_DEVICE(q->vcrypto);
    if (!vdev->vm_running || !(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) return;
    for (;;) {
        virtio_crypto_handle_dataq(q);
        if (vdev->broken) return;
        virtio_queue_set_notification(q->dataq, 1);
        // A request added after the last pop but before notifications were switched on raises no
        // kick. Looking at the queue once more catches it; without this it would wait for the next
        // kick. If something is there, notifications go off again and the loop repeats.
        if (virtio_queue_empty(q->dataq)) return;
        virtio_queue_set_notification(q->dataq, 0);
    }
}

// Kick handler of the data queues. It switches notifications off, so further requests are picked
// up by the scheduled bottom half without a kick each.
static void virtio_crypto_handle_dataq_bh(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOCrypto *vcrypto = VIRTIO_CRYPTO(vdev);
    // Works only because realize adds the data queues before any other queue, making queue index
    // and array position equal.
    VirtIOCryptoQueue *q = &vcrypto->vqs[virtio_get_queue_index(vq)];
    if (!vdev->vm_running) return;
    virtio_queue_set_notification(vq, 0);
    yavo_bh_schedule(q->dataq_bh);
}

// ---------------------------------------------------------------------------
// Device

static uint64_t virtio_crypto_get_features(VirtIODevice *vdev, uint64_t f, Error **errp)
{
    (void)vdev;
    (void)errp;
    return f;
}

// Fills the configuration space from the cached state and limits. The last field is 8 bytes at
// offset 48, so exactly VIRTIO_CRYPTO_CONFIG_SIZE = 56 bytes are written; a new field needs that
// constant raised too.
static void virtio_crypto_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOCrypto *c = VIRTIO_CRYPTO(vdev);
    st32(config, c->status);
    st32(config + 4, c->max_queues);
    // Only the low five bits are shown to the guest; higher ones set by the backend are masked
    // off.
    st32(config + 8, c->conf.crypto_services & 0x1f);
    st32(config + 12, c->conf.cipher_algo_l);
    st32(config + 16, c->conf.cipher_algo_h);
    st32(config + 20, c->conf.hash_algo);
    st32(config + 24, c->conf.mac_algo_l);
    st32(config + 28, c->conf.mac_algo_h);
    st32(config + 32, c->conf.aead_algo);
    st32(config + 36, c->conf.max_cipher_key_len);
    st32(config + 40, c->conf.max_auth_key_len);
    st32(config + 44, c->conf.akcipher_algo);
    st64(config + 48, c->conf.max_size);
}

static void virtio_crypto_update_status(VirtIOCrypto *c)
{
    c->status = cryptodev_backend_is_ready(c->cryptodev) ? 1 : 0;
}

static void virtio_crypto_reset(VirtIODevice *vdev) { virtio_crypto_update_status(VIRTIO_CRYPTO(vdev)); }

// Checks everything that can fail before creating anything, so the error returns have nothing to
// undo and leave the backend unclaimed.
static void virtio_crypto_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOCrypto *c = VIRTIO_CRYPTO(dev);
    if (!c->cryptodev) {
        error_setg(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    if (cryptodev_backend_is_used(c->cryptodev)) {
        error_setg(errp, "can't use already used cryptodev backend: %s",
                   object_get_canonical_path_component(OBJECT(c->cryptodev)));
        return;
    }
    c->conf = c->cryptodev->conf;
    // A backend that reports 0 queues still gets one data queue.
    c->max_queues = MAX(c->cryptodev->conf.queues, 1u);
    // The extra one is the control queue, so at most VIRTIO_QUEUE_MAX - 1 data queues fit.
    if (c->max_queues + 1 > VIRTIO_QUEUE_MAX) {
        error_setg(errp, "Invalid number of queues (= %u), must be a positive integer less than %d.",
                   c->max_queues, VIRTIO_QUEUE_MAX);
        return;
    }
    virtio_init(vdev, VIRTIO_ID_CRYPTO, VIRTIO_CRYPTO_CONFIG_SIZE);
    c->vqs = g_new0(VirtIOCryptoQueue, c->max_queues);
    for (uint32_t i = 0; i < c->max_queues; i++) {
        c->vqs[i].dataq = virtio_add_queue(vdev, VIRTIO_CRYPTO_QUEUE_SIZE, virtio_crypto_handle_dataq_bh);
        c->vqs[i].dataq_bh = virtio_bh_new_guarded_full(dev, virtio_crypto_dataq_bh, &c->vqs[i], "virtio-crypto");
        c->vqs[i].vcrypto = c;
    }
    // Must come after the loop: the control queue is the last queue, and adding it earlier would
    // shift the data queue indexes the kick handler relies on.
    c->ctrl_vq = virtio_add_queue(vdev, VIRTIO_CRYPTO_QUEUE_SIZE, virtio_crypto_handle_ctrl);
    virtio_crypto_update_status(c);
    // Claims the backend, so a second device given the same one fails its realize until this
    // device is unrealized.
    cryptodev_backend_set_used(c->cryptodev, true);
}

// Undoes realize. The queue records are freed only after the bottom halves are deleted, since
// those hold pointers into the array, and the backend is released last so that another device can
// take it.
static void virtio_crypto_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOCrypto *c = VIRTIO_CRYPTO(dev);
    for (uint32_t i = 0; i < c->max_queues; i++) {
        virtio_delete_queue(c->vqs[i].dataq);
        yavo_bh_delete(c->vqs[i].dataq_bh);
    }
    g_free(c->vqs);
    c->vqs = nullptr;
    virtio_delete_queue(c->ctrl_vq);
    virtio_cleanup(vdev);
    cryptodev_backend_set_used(c->cryptodev, false);
}

static const SavedStateField vmstate_virtio_crypto_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
// Marked as not migratable: sessions and operations in progress are held by the backend, and the
// field list covers just the common virtio state.
static const SavedStateDescription vmstate_virtio_crypto = {
    .name = "virtio-crypto",
    .not_migratable = true,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_virtio_crypto_fields,
};

static const DeviceProperty virtio_crypto_properties[] = {
    DEFINE_PROP_LINK("cryptodev", VirtIOCrypto, cryptodev, TYPE_CRYPTODEV_BACKEND, CryptoDevBackend *),
};

static void virtio_crypto_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_crypto_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    dc->vmsd = &vmstate_virtio_crypto;
    vdc->realize = virtio_crypto_device_realize;
    vdc->unrealize = virtio_crypto_device_unrealize;
    vdc->get_features = virtio_crypto_get_features;
    vdc->get_config = virtio_crypto_get_config;
    vdc->reset = virtio_crypto_reset;
}

static void virtio_crypto_instance_init(Object *obj)
{
    // Set when the object is created, ahead of realize; it has to match the size given to
    // virtio_init and the bytes written by virtio_crypto_get_config.
    VIRTIO_DEVICE(obj)->config_len = VIRTIO_CRYPTO_CONFIG_SIZE;
}

// --- PCI proxy ---

typedef struct VirtIOCryptoPCI {
    // Has to stay the first member, because the proxy and object pointers are turned into this
    // type with reinterpret_cast.
    VirtioPCIProxy parent_obj;
    VirtIOCrypto vdev;
} VirtIOCryptoPCI;

// Realizes the proxy's embedded device on the proxy's own virtio bus. A missing backend is
// reported up front, before the proxy's settings are changed.
static void virtio_crypto_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOCryptoPCI *dev = reinterpret_cast<VirtIOCryptoPCI *>(vpci_dev);
    if (!dev->vdev.cryptodev) {
        error_setg(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    // Together these two settings offer the device through the modern virtio interface only; they
    // override whatever was set before realize.
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    vpci_dev->disable_modern = false;
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_crypto_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(2),
};

static void virtio_crypto_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_crypto_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_crypto_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x00ff;
}

// Initializes the crypto device inside the proxy's own memory, so the two share one lifetime and
// need no separate allocation.
static void virtio_crypto_pci_instance_init(Object *obj)
{
    VirtIOCryptoPCI *dev = reinterpret_cast<VirtIOCryptoPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_CRYPTO);
}

// Registers the device type and its PCI proxy type. The proxy's instance_size covers the embedded
// device, which is what gives virtio_crypto_pci_instance_init room to create it in place.
static void virtio_crypto_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_CRYPTO,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOCrypto),
        .instance_init = virtio_crypto_instance_init,
        .class_init = virtio_crypto_class_init,
    };
    type_register_static(&info);
    static const VirtioPCITypeSet pci = {
        .generic_name = "virtio-crypto-pci",
        .instance_size = sizeof(VirtIOCryptoPCI),
        .instance_init = virtio_crypto_pci_instance_init,
        .class_init = virtio_crypto_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_crypto_register_types)
