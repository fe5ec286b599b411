/*
 * Derives a block's initialisation vector from its sector number. ycrypto_ivgen_new picks one of
 * three driver tables and runs its init, after which calculate and free go through that table. The
 * two plain drivers write the sector number out directly and keep no state. ESSIV hashes the key
 * once at init, keeps a cipher keyed with that hash in priv, and encrypts each sector number with
 * it.
 */
#include "crypto/ivgen.h"

#include <glib.h>
#include <string.h>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "util/error.h"

namespace {

// Stores the value little-endian and zeroes the rest: 0x0102 in a 4-byte iv gives 02 01 00 00.
// Taking the smaller of niv and width keeps writes inside a short iv.
void put_le(uint8_t *iv, size_t niv, uint64_t value, size_t width)
{
    memset(iv, 0, niv);
    size_t n = niv < width ? niv : width;
    for (size_t i = 0; i < n; i++) {
        iv[i] = (uint8_t)(value >> (8 * i));
    }
}

int plain_init(YCryptoIVGen *, const uint8_t *, size_t, Error **) { return 0; }
void plain_cleanup(YCryptoIVGen *) {}

int plain_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv, size_t niv, Error **)
{
    // Only the low 32 bits count, so sector 0x100000001 gets the same IV as sector 1; plain64
    // keeps them apart.
    put_le(iv, niv, sector & 0xffffffffu, 4);
    return 0;
}

int plain64_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv, size_t niv, Error **)
{
    put_le(iv, niv, sector, 8);
    return 0;
}

int essiv_init(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp)
{
    if (!ycrypto_hash_supports(ivgen->hash)) {
        error_setg(errp, "Unsupported hash algorithm %s",
                   ycrypto_enum_str(&YCryptoHashAlgo_lookup, ivgen->hash));
        return -1;
    }
    // Checked before the cipher is used to look up its key length.
    if ((int)ivgen->cipher < 0 || ivgen->cipher >= Y_CRYPTO_CIPHER_ALGO__MAX) {
        error_setg(errp, "Cipher algorithm %d out of range", (int)ivgen->cipher);
        return -1;
    }
    size_t digest_len = ycrypto_hash_digest_len(ivgen->hash);
    size_t key_len = ycrypto_cipher_get_key_len(ivgen->cipher);
    size_t salt_len = digest_len > key_len ? digest_len : key_len;
    uint8_t *salt = (uint8_t *)g_malloc0(salt_len);
    // Non-zero, so ycrypto_hash_bytes fills the existing salt buffer instead of allocating
    // another.
    size_t result_len = digest_len;
    int ret = -1;
    if (ycrypto_hash_bytes(ivgen->hash, (const char *)key, nkey, &salt, &result_len, errp) == 0) {
        // The hash becomes the cipher key, cut to fit: a 32-byte digest with a 16-byte key uses
        // the first 16 bytes. A shorter digest is passed at its own length.
        YCryptoCipher *cipher = ycrypto_cipher_new(ivgen->cipher, Y_CRYPTO_CIPHER_MODE_ECB, salt,
                                                   digest_len < key_len ? digest_len : key_len, errp);
        if (cipher) {
            ivgen->priv = cipher;
            ret = 0;
        }
    }
    memset(salt, 0, salt_len);
    g_free(salt);
    return ret;
}

int essiv_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    YCryptoCipher *cipher = (YCryptoCipher *)ivgen->priv;
    size_t ndata = ycrypto_cipher_get_block_len(ivgen->cipher);
    uint8_t *data = (uint8_t *)g_malloc(ndata);
    // The sector number fills one cipher block, zero-padded, and is encrypted in place.
    put_le(data, ndata, sector, 8);
    if (ycrypto_cipher_encrypt(cipher, data, data, ndata, errp) < 0) {
        g_free(data);
        return -1;
    }
    // An iv longer than the cipher block ends in zeros; a shorter one takes the block's first
    // bytes.
    memset(iv, 0, niv);
    memcpy(iv, data, niv < ndata ? niv : ndata);
    g_free(data);
    return 0;
}

void essiv_cleanup(YCryptoIVGen *ivgen)
{
    ycrypto_cipher_free((YCryptoCipher *)ivgen->priv);
    ivgen->priv = nullptr;
}

}  // namespace

const YCryptoIVGenDriver ycrypto_ivgen_plain = {plain_init, plain_calculate, plain_cleanup};
const YCryptoIVGenDriver ycrypto_ivgen_plain64 = {plain_init, plain64_calculate, plain_cleanup};
const YCryptoIVGenDriver ycrypto_ivgen_essiv = {essiv_init, essiv_calculate, essiv_cleanup};

YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgo alg, YCryptoCipherAlgo cipheralg, YCryptoHashAlgo hash,
                                const uint8_t *key, size_t nkey, Error **errp)
{
    const YCryptoIVGenDriver *driver;
    switch (alg) {
    case Y_CRYPTO_IV_GEN_ALGO_PLAIN: driver = &ycrypto_ivgen_plain; break;
    case Y_CRYPTO_IV_GEN_ALGO_PLAIN64: driver = &ycrypto_ivgen_plain64; break;
    case Y_CRYPTO_IV_GEN_ALGO_ESSIV: driver = &ycrypto_ivgen_essiv; break;
    default:
        error_setg(errp, "Unknown block IV generator algorithm %d", (int)alg);
        return nullptr;
    }
    YCryptoIVGen *ivgen = g_new0(YCryptoIVGen, 1);
    // These fields must be set before init, since essiv_init reads the hash and cipher from the
    // object.
    ivgen->driver = driver;
    ivgen->algorithm = alg;
    ivgen->cipher = cipheralg;
    ivgen->hash = hash;
    if (driver->init(ivgen, key, nkey, errp) < 0) {
        // cleanup is not called here, so an init that fails must release whatever it acquired.
        g_free(ivgen);
        return nullptr;
    }
    return ivgen;
}

int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp)
{
    return ivgen->driver->calculate(ivgen, sector, iv, niv, errp);
}

YCryptoIVGenAlgo ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen) { return ivgen->algorithm; }
YCryptoCipherAlgo ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen) { return ivgen->cipher; }
YCryptoHashAlgo ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen) { return ivgen->hash; }

void ycrypto_ivgen_free(YCryptoIVGen *ivgen)
{
    if (!ivgen) {
        return;
    }
    ivgen->driver->cleanup(ivgen);
    g_free(ivgen);
}
