/*
 * Reads RSA keys from DER into separately allocated integer fields, wraps key bytes in a PKCS#8
 * structure, and forwards asymmetric cipher calls to a driver table. Parsing enters through one
 * function that picks the public or private layout; both open the outer SEQUENCE first, then let
 * the DER reader hand each INTEGER to a callback that copies it. A parse that fails releases the
 * half-filled key through the same free function that callers use. The cipher calls need an object
 * whose driver is set, and the constructor here creates none.
 */
#include "crypto/akcipher.h"

#include <glib.h>
#include <string.h>

#include "crypto/der.h"
#include "util/error.h"

namespace {

// Clears the bytes while len still gives their number, then resets both fields so that a second
// call finds nothing to release.
void mpi_free(YCryptoAkCipherMPI *mpi)
{
    if (mpi->data) {
        memset(mpi->data, 0, mpi->len);
        g_free(mpi->data);
    }
    mpi->data = nullptr;
    mpi->len = 0;
}

// DER callback in which opaque is the field to fill. It takes a heap copy, so the key does not
// depend on the input buffer staying alive. The field must be empty beforehand, because its old
// pointer is overwritten.
int extract_mpi(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    YCryptoAkCipherMPI *mpi = (YCryptoAkCipherMPI *)opaque;
    if (vlen == 0) {
        error_setg(errp, "Empty mpi field");
        return -1;
    }
    mpi->data = (uint8_t *)g_memdup2(value, vlen);
    mpi->len = vlen;
    return 0;
}

int extract_version(void *opaque, const uint8_t *value, size_t vlen, Error **errp)
{
    uint8_t *version = (uint8_t *)opaque;
    // The length is tested first, so value[0] is read only when exactly one byte is there. Both 0
    // and 1 pass; parse_private uses the difference later.
    if (vlen != 1 || value[0] > 1) {
        error_setg(errp, "Invalid rsakey version");
        return -1;
    }
    *version = value[0];
    return 0;
}

// Opens the single outer SEQUENCE: the content must be non-empty and must
// use up the input.
bool open_outer_seq(const uint8_t **key, size_t *keylen, const uint8_t **seq, size_t *seqlen, Error **errp)
{
    // Without a callback the decoder steps key past the whole SEQUENCE and returns the content
    // length, so the content starts at key - len. With 4 bytes of tag and length and 266 of
    // content, keylen drops by 270 and seq becomes key - 266.
    int len = ycrypto_der_decode_seq(key, keylen, nullptr, nullptr, errp);
    if (len < 0) {
        return false;
    }
    if (*keylen != 0) {
        // Trailing bytes after the key; no message of its own.
        error_setg(errp, "Invalid RSA key: trailing data");
        return false;
    }
    if (len == 0) {
        error_setg(errp, "Empty sequence");
        return false;
    }
    *seq = *key - len;
    *seqlen = (size_t)len;
    return true;
}

YCryptoAkCipherRSAKey *parse_public(const uint8_t *key, size_t keylen, Error **errp)
{
    // Zeroed allocation matters: the jump to fail may free a key of which only some fields were
    // filled.
    YCryptoAkCipherRSAKey *rsa = g_new0(YCryptoAkCipherRSAKey, 1);
    const uint8_t *seq;
    size_t seqlen;
    // Each decode advances seq and shrinks seqlen, so the chain has to follow the order of the
    // integers in the input. The first failure stops it and leaves its own message in errp.
    if (!open_outer_seq(&key, &keylen, &seq, &seqlen, errp) ||
        ycrypto_der_decode_int(&seq, &seqlen, extract_mpi, &rsa->n, errp) < 0 ||
        ycrypto_der_decode_int(&seq, &seqlen, extract_mpi, &rsa->e, errp) < 0) {
        goto fail;
    }
    if (seqlen != 0) {
        error_setg(errp, "Invalid RSA public key");
        goto fail;
    }
    return rsa;
fail:
    ycrypto_akcipher_rsakey_free(rsa);
    return nullptr;
}

YCryptoAkCipherRSAKey *parse_private(const uint8_t *key, size_t keylen, Error **errp)
{
    YCryptoAkCipherRSAKey *rsa = g_new0(YCryptoAkCipherRSAKey, 1);
    const uint8_t *seq;
    size_t seqlen;
    uint8_t version = 0;
    // The array order is the order of the integers in the DER input, so moving an entry would put
    // values in the wrong fields.
    YCryptoAkCipherMPI *fields[] = {&rsa->n, &rsa->e, &rsa->d, &rsa->p, &rsa->q, &rsa->dp, &rsa->dq, &rsa->u};
    if (!open_outer_seq(&key, &keylen, &seq, &seqlen, errp) ||
        ycrypto_der_decode_int(&seq, &seqlen, extract_version, &version, errp) < 0) {
        goto fail;
    }
    for (YCryptoAkCipherMPI *mpi : fields) {
        if (ycrypto_der_decode_int(&seq, &seqlen, extract_mpi, mpi, errp) < 0) {
            goto fail;
        }
    }
    // Leftover bytes are accepted only with version 1, and then only as one SEQUENCE. Its contents
    // are stepped over, not stored in the key.
    if (seqlen != 0) {
        if (version != 1) {
            error_setg(errp, "Invalid RSA private key");
            goto fail;
        }
        // The other-prime information: one SEQUENCE using up the rest.
        if (ycrypto_der_decode_seq(&seq, &seqlen, nullptr, nullptr, errp) < 0) {
            goto fail;
        }
        if (seqlen != 0) {
            error_setg(errp, "Invalid RSA private key");
            goto fail;
        }
    }
    return rsa;
fail:
    ycrypto_akcipher_rsakey_free(rsa);
    return nullptr;
}

const uint8_t kRsaEncryptionOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

}  // namespace

YCryptoAkCipherRSAKey *ycrypto_akcipher_rsakey_parse(YCryptoAkCipherKeyType type, const uint8_t *key,
                                                      size_t keylen, Error **errp)
{
    switch (type) {
    case Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC: return parse_public(key, keylen, errp);
    case Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE: return parse_private(key, keylen, errp);
    default:
        error_setg(errp, "Unknown key type: %d", (int)type);
        return nullptr;
    }
}

// Accepts null. Fields that a public key leaves empty have null data and pass through mpi_free
// without effect.
void ycrypto_akcipher_rsakey_free(YCryptoAkCipherRSAKey *key)
{
    if (!key) {
        return;
    }
    mpi_free(&key->n);
    mpi_free(&key->e);
    mpi_free(&key->d);
    mpi_free(&key->p);
    mpi_free(&key->q);
    mpi_free(&key->dp);
    mpi_free(&key->dq);
    mpi_free(&key->u);
    g_free(key);
}

// Builds a SEQUENCE holding the INTEGER 0, an inner SEQUENCE of OID and NULL, and an OCTET STRING
// with the key bytes as given, which are not parsed here. The caller owns the buffer put in dst.
void ycrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst, size_t *dlen)
{
    static const uint8_t version = 0;
    YCryptoDerEncoder *ctx = ycrypto_der_encode_ctx_new();
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_int(ctx, &version, 1);
    ycrypto_der_encode_seq_begin(ctx);
    ycrypto_der_encode_oid(ctx, kRsaEncryptionOid, sizeof(kRsaEncryptionOid));
    ycrypto_der_encode_null(ctx);
    ycrypto_der_encode_seq_end(ctx);
    ycrypto_der_encode_octet_str(ctx, key, keylen);
    ycrypto_der_encode_seq_end(ctx);
    *dlen = ycrypto_der_encode_ctx_buffer_len(ctx);
    *dst = (uint8_t *)g_malloc(*dlen);
    // The length has to be read and the buffer allocated before this call, because it writes the
    // encoding out and frees the context.
    ycrypto_der_encode_ctx_flush_and_free(ctx, *dst);
}

int ycrypto_akcipher_export_p8info(const YCryptoAkCipherOptions *opts, uint8_t *key, size_t keylen,
                                   uint8_t **dst, size_t *dst_len, Error **errp)
{
    // On this failure dst and dst_len are left untouched.
    if (opts->alg != Y_CRYPTO_AK_CIPHER_ALGO_RSA) {
        error_setg(errp, "Unsupported algorithm: %u", (unsigned)opts->alg);
        return -1;
    }
    ycrypto_akcipher_rsakey_export_p8info(key, keylen, dst, dst_len);
    return 0;
}

bool ycrypto_akcipher_supports(YCryptoAkCipherOptions *opts) { return false; }

YCryptoAkCipher *ycrypto_akcipher_new(const YCryptoAkCipherOptions *opts, YCryptoAkCipherKeyType type,
                                      const uint8_t *key, size_t keylen, Error **errp)
{
    // No asymmetric cipher implementation in this engine; say so rather
    // than leave the caller with a failure and no reason.
    error_setg(errp, "No crypto library supporting asymmetric ciphers in this build");
    return nullptr;
}

// This and the next three functions pass their arguments straight on, so akcipher and its driver
// must not be null.
int ycrypto_akcipher_encrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp)
{
    return akcipher->driver->encrypt(akcipher, in, in_len, out, out_len, errp);
}

int ycrypto_akcipher_decrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp)
{
    return akcipher->driver->decrypt(akcipher, in, in_len, out, out_len, errp);
}

int ycrypto_akcipher_sign(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp)
{
    return akcipher->driver->sign(akcipher, in, in_len, out, out_len, errp);
}

int ycrypto_akcipher_verify(YCryptoAkCipher *akcipher, const void *in, size_t in_len, const void *in2,
                            size_t in2_len, Error **errp)
{
    return akcipher->driver->verify(akcipher, in, in_len, in2, in2_len, errp);
}

int ycrypto_akcipher_max_plaintext_len(YCryptoAkCipher *akcipher) { return akcipher->max_plaintext_len; }
int ycrypto_akcipher_max_ciphertext_len(YCryptoAkCipher *akcipher) { return akcipher->max_ciphertext_len; }
int ycrypto_akcipher_max_signature_len(YCryptoAkCipher *akcipher) { return akcipher->max_signature_len; }
int ycrypto_akcipher_max_dgst_len(YCryptoAkCipher *akcipher) { return akcipher->max_dgst_len; }

// Null is accepted. Releasing the object is left to the driver, as nothing more is done here after
// its callback.
void ycrypto_akcipher_free(YCryptoAkCipher *akcipher)
{
    if (akcipher) {
        akcipher->driver->free(akcipher);
    }
}
