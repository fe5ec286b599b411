/*
 * Estimates how many PBKDF2 iterations take one second of CPU time, and spreads a key over many
 * stripes so that all of them are needed to get it back. The estimate times ycrypto_pbkdf2 on a
 * thread of its own; as that function reports ENOSYS here, the count comes back as UINT64_MAX with
 * the error set. The splitter's two directions run the same chain of XOR and hash over a scratch
 * block, differing in where the stripes come from and what the last step yields.
 */
#include "crypto/pbkdf.h"

#include <errno.h>
#include <glib.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "crypto/hash.h"
#include "util/error.h"

bool ycrypto_pbkdf2_supports(YCryptoHashAlgo hash) { return false; }

int ycrypto_pbkdf2(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    error_setg_errno(errp, ENOSYS, "No crypto library supporting PBKDF in this build");
    return -1;
}

namespace {

// Arguments and result of the timing thread. It lives on the stack of ycrypto_pbkdf2_count_iters,
// which therefore joins the thread before returning.
struct CountItersData {
    YCryptoHashAlgo hash;
    const uint8_t *key;
    size_t nkey;
    const uint8_t *salt;
    size_t nsalt;
    size_t nout;
    uint64_t iterations;
    Error **errp;
};

// User CPU time of the calling thread in milliseconds.
bool thread_cpu_ms(uint64_t *ms)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) < 0) {
        return false;
    }
    *ms = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
    return true;
}

void *count_iters_thread(void *opaque)
{
    CountItersData *d = (CountItersData *)opaque;
    uint8_t *out = (uint8_t *)g_malloc(d->nout ? d->nout : 1);
    uint64_t iterations = 1 << 15;
    // Set beforehand, so each early break reports failure without further work.
    d->iterations = UINT64_MAX;
    for (int pass = 0;; pass++) {
        uint64_t start, end;
        if (!thread_cpu_ms(&start)) {
            error_setg_errno(d->errp, errno, "Unable to get thread CPU usage");
            break;
        }
        if (ycrypto_pbkdf2(d->hash, d->key, d->nkey, d->salt, d->nsalt, iterations, out, d->nout,
                           d->errp) < 0) {
            break;
        }
        if (!thread_cpu_ms(&end)) {
            error_setg_errno(d->errp, errno, "Unable to get thread CPU usage");
            break;
        }
        uint64_t delta = end - start;
        // The first six passes may measure zero, as the work can be too short for millisecond
        // steps; after those the clock is taken to be unusable.
        if (pass > 5 && delta == 0) {
            error_setg(d->errp, "Unable to get accurate CPU usage");
            break;
        }
        if (delta > 500) {
            // Scales a long enough run to one second: 32768 iterations in 640 ms give 51200.
            d->iterations = iterations * 1000 / delta;
            break;
        }
        // Below 100 ms the figure is too coarse to scale, and a zero delta would divide by zero,
        // so the count grows tenfold. Otherwise the next pass aims at one second: 327680 in 200 ms
        // become 1638400.
        iterations = delta < 100 ? iterations * 10 : iterations * 1000 / delta;
    }
    memset(out, 0, d->nout ? d->nout : 1);
    g_free(out);
    return nullptr;
}

}  // namespace

uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp)
{
    CountItersData d = {hash, key, nkey, salt, nsalt, nout, UINT64_MAX, errp};
    pthread_t tid;
    int err = pthread_create(&tid, nullptr, count_iters_thread, &d);
    // pthread_create returns its error code and does not set errno.
    if (err) {
        error_setg_errno(errp, err, "Unable to get thread CPU usage");
        return UINT64_MAX;
    }
    pthread_setname_np(tid, "pbkdf2");
    pthread_join(tid, nullptr);
    return d.iterations;
}

// ---------------------------------------------------------------------------
// Anti-forensic splitter

int ycrypto_afsplit_hash(YCryptoHashAlgo hash, size_t blocklen, uint8_t *block, Error **errp)
{
    size_t digestlen = ycrypto_hash_digest_len(hash);
    // Rounds up: 64 bytes with a 20-byte digest make four chunks, the last of 4 bytes.
    size_t hashcount = blocklen / digestlen + (blocklen % digestlen ? 1 : 0);
    for (size_t i = 0; i < hashcount; i++) {
        size_t offset = i * digestlen;
        size_t todo = blocklen - offset < digestlen ? blocklen - offset : digestlen;
        // The big-endian chunk number is hashed in front of the data, so equal chunks give
        // different digests.
        uint8_t index[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
        struct iovec in[2] = {{index, 4}, {block + offset, todo}};
        uint8_t *out = nullptr;
        size_t outlen = 0;
        if (ycrypto_hash_bytesv(hash, in, 2, &out, &outlen, errp) < 0) {
            return -1;
        }
        g_assert(outlen == digestlen);
        memcpy(block + offset, out, todo);
        memset(out, 0, outlen);
        g_free(out);
    }
    return 0;
}

namespace {

void xor_into(uint8_t *dst, const uint8_t *src, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}

bool check_hash(YCryptoHashAlgo hash, Error **errp)
{
    if (!ycrypto_hash_supports(hash)) {
        error_setg(errp, "Unsupported hash algorithm %s", ycrypto_enum_str(&YCryptoHashAlgo_lookup, hash));
        return false;
    }
    return true;
}

}  // namespace

int ycrypto_afsplit_encode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp)
{
    if (!check_hash(hash, errp)) {
        return -1;
    }
    g_assert(stripes > 0);
    uint8_t *block = (uint8_t *)g_malloc0(blocklen ? blocklen : 1);
    int ret = -1;
    uint32_t i;
    // Runs stripes - 1 times and leaves i at the last stripe, which is computed below. With one
    // stripe block stays zero and out equals in. out must hold blocklen * stripes bytes.
    for (i = 0; i + 1 < stripes; i++) {
        if (ycrypto_random_bytes(out + blocklen * i, blocklen, errp) < 0) {
            goto cleanup;
        }
        xor_into(block, out + blocklen * i, blocklen);
        if (ycrypto_afsplit_hash(hash, blocklen, block, errp) < 0) {
            goto cleanup;
        }
    }
    for (size_t j = 0; j < blocklen; j++) {
        out[blocklen * i + j] = in[j] ^ block[j];
    }
    ret = 0;
cleanup:
    // Together with the last stripe, block would reveal the key, so it is cleared before being
    // freed.
    memset(block, 0, blocklen);
    g_free(block);
    return ret;
}

// Repeats the encoder's chain over the stored stripes, so hash, blocklen and stripes must be those
// used for encoding. There is no check value: altered stripes still return 0, with a different key
// in out.
int ycrypto_afsplit_decode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp)
{
    if (!check_hash(hash, errp)) {
        return -1;
    }
    g_assert(stripes > 0);
    uint8_t *block = (uint8_t *)g_malloc0(blocklen ? blocklen : 1);
    int ret = -1;
    uint32_t i;
    for (i = 0; i + 1 < stripes; i++) {
        xor_into(block, in + blocklen * i, blocklen);
        if (ycrypto_afsplit_hash(hash, blocklen, block, errp) < 0) {
            goto cleanup;
        }
    }
    for (size_t j = 0; j < blocklen; j++) {
        out[j] = in[blocklen * i + j] ^ block[j];
    }
    ret = 0;
cleanup:
    memset(block, 0, blocklen);
    g_free(block);
    return ret;
}
