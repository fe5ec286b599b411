// Hashes and HMAC through GLib; random bytes from getrandom(2).
#include "crypto/hash.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/random.h>

#include "util/error.h"

// Backend table for hashes. The create entry takes the algorithm rather than the hash object
// because its return value becomes that object's opaque; the other entries work on the finished
// object.
typedef struct YCryptoHashDriver {
    void *(*hash_create)(YCryptoHashAlgo alg, Error **errp);
    int (*hash_update)(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
    int (*hash_finalize)(YCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp);
    void (*hash_free)(YCryptoHash *hash);
} YCryptoHashDriver;

struct YCryptoHash {
    YCryptoHashAlgo alg;
    // The GChecksum made by hash_create; owned by this object and released through hash_free.
    void *opaque;
    const YCryptoHashDriver *driver;
};

// Backend table for HMAC. It has no create entry: ycrypto_hmac_new builds the GLib context itself.
// One entry both feeds data and, on request, produces the result.
typedef struct YCryptoHmacDriver {
    int (*hmac_bytesv)(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                       size_t *result_len, Error **errp);
    void (*hmac_free)(YCryptoHmac *hmac);
} YCryptoHmacDriver;

struct YCryptoHmac {
    YCryptoHashAlgo alg;
    void *opaque;
    const YCryptoHmacDriver *driver;
};

namespace {

// Zero cannot mark a missing entry, since G_CHECKSUM_MD5 is 0.
constexpr int kNone = -1;

// Digest sizes in bytes, indexed by algorithm, so the order must match the enum. A size here does
// not imply support: index 2 has 28 bytes but no GLib type below.
const size_t hash_digest_len[Y_CRYPTO_HASH_ALGO__MAX] = {16, 20, 28, 32, 48, 64, 20, 0};

// GLib checksum type per algorithm, or kNone.
const int hash_glib_type[Y_CRYPTO_HASH_ALGO__MAX] = {
    G_CHECKSUM_MD5, G_CHECKSUM_SHA1, kNone, G_CHECKSUM_SHA256, G_CHECKSUM_SHA384, G_CHECKSUM_SHA512,
    kNone,          kNone,
};

// Kept apart from the hash table because the two differ: SHA-384 is offered for hashing but not
// for HMAC here.
const int hmac_glib_type[Y_CRYPTO_HASH_ALGO__MAX] = {
    G_CHECKSUM_MD5, G_CHECKSUM_SHA1, kNone, G_CHECKSUM_SHA256, kNone, G_CHECKSUM_SHA512, kNone, kNone,
};

const char *hash_name(YCryptoHashAlgo alg) { return ycrypto_enum_str(&YCryptoHashAlgo_lookup, alg); }

// Guards the table lookups. The cast to int catches negative values even if the enum's underlying
// type is unsigned.
bool valid_alg(YCryptoHashAlgo alg) { return (int)alg >= 0 && alg < Y_CRYPTO_HASH_ALGO__MAX; }

// Result buffer rule shared by hashes and HMAC.
bool prepare_result(uint8_t **result, size_t *result_len, gssize want, const char *what, Error **errp)
{
    if (want < 0) {
        error_setg(errp, "Unable to get %s length", what);
        return false;
    }
    // For SHA-256, want is 32: a *result_len of 0 allocates 32 bytes and reports 32, a value of 32
    // writes into the caller's buffer, and anything else fails. Callers must therefore initialise
    // *result_len, and *result too when it is not 0.
    if (*result_len == 0) {
        *result_len = (size_t)want;
        *result = (uint8_t *)g_malloc0(*result_len);
    } else if (*result_len != (size_t)want) {
        error_setg(errp, "Result buffer size %zu is smaller than %s %d", *result_len, what, (int)want);
        return false;
    }
    return true;
}

void *glib_hash_create(YCryptoHashAlgo alg, Error **errp)
{
    // The index never yields kNone, because ycrypto_hash_new has already refused unsupported
    // algorithms.
    return g_checksum_new((GChecksumType)hash_glib_type[alg]);
}

int glib_hash_update(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp)
{
    GChecksum *cs = (GChecksum *)hash->opaque;
    // The segments are hashed in order as one message, so where the data is split does not affect
    // the digest.
    for (size_t i = 0; i < niov; i++) {
        g_checksum_update(cs, (const guchar *)iov[i].iov_base, (gssize)iov[i].iov_len);
    }
    return 0;
}

int glib_hash_finalize(YCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp)
{
    gssize want = g_checksum_type_get_length((GChecksumType)hash_glib_type[hash->alg]);
    if (!prepare_result(result, result_len, want, "hash", errp)) {
        return -1;
    }
    // GLib takes the buffer's capacity in and writes the digest's size back, so a separate
    // variable is passed. Reading the digest also closes the checksum: no further updates may
    // follow.
    gsize got = *result_len;
    g_checksum_get_digest((GChecksum *)hash->opaque, *result, &got);
    return 0;
}

void glib_hash_free(YCryptoHash *hash)
{
    if (hash->opaque) {
        g_checksum_free((GChecksum *)hash->opaque);
    }
}

const YCryptoHashDriver ycrypto_hash_lib_driver = {
    glib_hash_create,
    glib_hash_update,
    glib_hash_finalize,
    glib_hash_free,
};

int glib_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                     size_t *result_len, Error **errp)
{
    GHmac *ctx = (GHmac *)hmac->opaque;
    for (size_t i = 0; i < niov; i++) {
        g_hmac_update(ctx, (const guchar *)iov[i].iov_base, (gssize)iov[i].iov_len);
    }
    // Without result_len the call only feeds data, which accumulates in the context. Feeding "ab"
    // this way and then "c" with a result gives the HMAC of "abc".
    if (!result_len) {
        return 0;
    }
    gssize want = g_checksum_type_get_length((GChecksumType)hmac_glib_type[hmac->alg]);
    if (!prepare_result(result, result_len, want, "hmac", errp)) {
        return -1;
    }
    gsize got = *result_len;
    // This closes the GLib context, so one YCryptoHmac serves for one result; a new message needs
    // a new object.
    g_hmac_get_digest(ctx, *result, &got);
    return 0;
}

void glib_hmac_free(YCryptoHmac *hmac)
{
    if (hmac->opaque) {
        // Drops the reference taken at creation, which frees the context unless something else
        // holds one.
        g_hmac_unref((GHmac *)hmac->opaque);
    }
}

const YCryptoHmacDriver ycrypto_hmac_lib_driver = {
    glib_hmac_bytesv,
    glib_hmac_free,
};

// Writes the high half of each byte first, so 0x3f becomes "3f". The string takes two characters
// per byte plus the terminator, and the caller releases it with g_free.
char *to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    char *s = (char *)g_malloc(2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    s[2 * n] = '\0';
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashes

bool ycrypto_hash_supports(YCryptoHashAlgo alg)
{
    return valid_alg(alg) && hash_glib_type[alg] != kNone;
}

size_t ycrypto_hash_digest_len(YCryptoHashAlgo alg)
{
    // Checks the range only, not whether GLib can compute the algorithm; that is the job of
    // ycrypto_hash_supports.
    assert(valid_alg(alg));
    return hash_digest_len[alg];
}

YCryptoHash *ycrypto_hash_new(YCryptoHashAlgo alg, Error **errp)
{
    if (!ycrypto_hash_supports(alg)) {
        error_setg(errp, "Unsupported hash algorithm %s", hash_name(alg));
        return nullptr;
    }
    YCryptoHash *hash = g_new0(YCryptoHash, 1);
    hash->alg = alg;
    hash->driver = &ycrypto_hash_lib_driver;
    hash->opaque = hash->driver->hash_create(alg, errp);
    // The wrapper goes straight back to g_free: with no backend state there is nothing for
    // hash_free to release.
    if (!hash->opaque) {
        g_free(hash);
        return nullptr;
    }
    return hash;
}

int ycrypto_hash_updatev(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp)
{
    return hash->driver->hash_update(hash, iov, niov, errp);
}

int ycrypto_hash_update(YCryptoHash *hash, const char *buf, size_t len, Error **errp)
{
    // The cast drops const only because iovec has no const form; the GLib backend just reads the
    // buffer.
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hash_updatev(hash, &iov, 1, errp);
}

int ycrypto_hash_finalize_bytes(YCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp)
{
    return hash->driver->hash_finalize(hash, result, result_len, errp);
}

int ycrypto_hash_finalize_digest(YCryptoHash *hash, char **digest, Error **errp)
{
    // A null pointer and zero length make prepare_result allocate the raw digest, which is freed
    // again once converted. On failure *digest is left unset.
    uint8_t *raw = nullptr;
    size_t len = 0;
    if (ycrypto_hash_finalize_bytes(hash, &raw, &len, errp) < 0) {
        return -1;
    }
    *digest = to_hex(raw, len);
    g_free(raw);
    return 0;
}

int ycrypto_hash_finalize_base64(YCryptoHash *hash, char **base64, Error **errp)
{
    // Same pattern as the hex variant; the encoded string belongs to the caller and is released
    // with g_free.
    uint8_t *raw = nullptr;
    size_t len = 0;
    if (ycrypto_hash_finalize_bytes(hash, &raw, &len, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(raw, len);
    g_free(raw);
    return 0;
}

void ycrypto_hash_free(YCryptoHash *hash)
{
    if (!hash) {
        return;
    }
    // The backend goes first because it finds its state through hash->opaque.
    hash->driver->hash_free(hash);
    g_free(hash);
}

int ycrypto_hash_bytesv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *result_len, Error **errp)
{
    YCryptoHash *hash = ycrypto_hash_new(alg, errp);
    if (!hash) {
        return -1;
    }
    // Stays -1 unless both steps succeed, so one exit path frees the hash in either case.
    int ret = -1;
    if (ycrypto_hash_updatev(hash, iov, niov, errp) == 0 &&
        ycrypto_hash_finalize_bytes(hash, result, result_len, errp) == 0) {
        ret = 0;
    }
    ycrypto_hash_free(hash);
    return ret;
}

int ycrypto_hash_bytes(YCryptoHashAlgo alg, const char *buf, size_t len, uint8_t **result,
                       size_t *result_len, Error **errp)
{
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hash_bytesv(alg, &iov, 1, result, result_len, errp);
}

int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    // Zero length asks ycrypto_hash_bytesv to allocate, so the caller needs no knowledge of the
    // digest size.
    uint8_t *raw = nullptr;
    size_t len = 0;
    if (ycrypto_hash_bytesv(alg, iov, niov, &raw, &len, errp) < 0) {
        return -1;
    }
    *digest = to_hex(raw, len);
    g_free(raw);
    return 0;
}

int ycrypto_hash_digest(YCryptoHashAlgo alg, const char *buf, size_t len, char **digest, Error **errp)
{
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int ycrypto_hash_base64v(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp)
{
    uint8_t *raw = nullptr;
    size_t len = 0;
    if (ycrypto_hash_bytesv(alg, iov, niov, &raw, &len, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(raw, len);
    g_free(raw);
    return 0;
}

int ycrypto_hash_base64(YCryptoHashAlgo alg, const char *buf, size_t len, char **base64, Error **errp)
{
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hash_base64v(alg, &iov, 1, base64, errp);
}

// ---------------------------------------------------------------------------
// HMAC

bool ycrypto_hmac_supports(YCryptoHashAlgo alg)
{
    return valid_alg(alg) && hmac_glib_type[alg] != kNone;
}

YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey, Error **errp)
{
    if (!ycrypto_hmac_supports(alg)) {
        error_setg(errp, "Unsupported hmac algorithm %s", hash_name(alg));
        return nullptr;
    }
    // Created before the wrapper, so a failure here leaves nothing to release.
    GHmac *ctx = g_hmac_new((GChecksumType)hmac_glib_type[alg], key, nkey);
    if (!ctx) {
        error_setg(errp, "Cannot initialize hmac and set key");
        return nullptr;
    }
    YCryptoHmac *hmac = g_new0(YCryptoHmac, 1);
    hmac->alg = alg;
    hmac->opaque = ctx;
    hmac->driver = &ycrypto_hmac_lib_driver;
    return hmac;
}

int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *result_len, Error **errp)
{
    return hmac->driver->hmac_bytesv(hmac, iov, niov, result, result_len, errp);
}

int ycrypto_hmac_bytes(YCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *result_len, Error **errp)
{
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hmac_bytesv(hmac, &iov, 1, result, result_len, errp);
}

int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    uint8_t *raw = nullptr;
    // Passing the address of a zero length requests both a result and its allocation, so this call
    // always finishes the HMAC, including data fed by earlier calls.
    size_t len = 0;
    if (ycrypto_hmac_bytesv(hmac, iov, niov, &raw, &len, errp) < 0) {
        return -1;
    }
    *digest = to_hex(raw, len);
    g_free(raw);
    return 0;
}

int ycrypto_hmac_digest(YCryptoHmac *hmac, const char *buf, size_t len, char **digest, Error **errp)
{
    struct iovec iov = {(void *)buf, len};
    return ycrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}

void ycrypto_hmac_free(YCryptoHmac *hmac)
{
    if (!hmac) {
        return;
    }
    hmac->driver->hmac_free(hmac);
    g_free(hmac);
}

// ---------------------------------------------------------------------------
// Random source: the kernel's generator, which needs no handle of its own.

int ycrypto_random_init(Error **errp)
{
    uint8_t probe;
    ssize_t n;
    do {
        // Probes whether the system call works at all by asking for one byte, which is discarded.
        // GRND_NONBLOCK keeps startup from waiting on the kernel's entropy pool.
        n = getrandom(&probe, 1, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    // EAGAIN only means the pool is not ready yet, so the call exists and init succeeds. Other
    // errors, such as ENOSYS, are fatal.
    if (n < 0 && errno != EAGAIN) {
        error_setg_errno(errp, errno, "Unable to create cryptographic provider");
        return -1;
    }
    return 0;
}

int ycrypto_random_bytes(void *buf, size_t buflen, Error **errp)
{
    uint8_t *p = (uint8_t *)buf;
    // The kernel may return fewer bytes than asked: if 256 of 1000 arrive, the loop goes on for
    // the other 744. A zero buflen succeeds without a call. After a failure the buffer may be
    // partly filled.
    while (buflen > 0) {
        // With flags 0 the call blocks until the pool is initialised, the case the probe in
        // ycrypto_random_init lets through.
        ssize_t n = getrandom(p, buflen, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_setg_errno(errp, errno, "Unable to read random bytes");
            return -1;
        }
        p += n;
        buflen -= (size_t)n;
    }
    return 0;
}

int ycrypto_init(Error **errp) { return ycrypto_random_init(errp); }
