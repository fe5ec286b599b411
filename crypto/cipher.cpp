/*
 * Answers size questions from tables indexed by algorithm, checks cipher requests against them,
 * and then refuses to build a cipher. ycrypto_cipher_new returns null on every path, but its
 * checks run first, so a wrong key length is reported as such. The operations on a cipher only
 * forward to the driver table it carries.
 */
#include "crypto/cipher.h"

#include <assert.h>

#include "util/error.h"

namespace {

// Entries follow the order of the algorithm enumeration, so a new algorithm must be added at the
// same position in both length tables.
const size_t key_len[Y_CRYPTO_CIPHER_ALGO__MAX] = {16, 24, 32, 8, 24, 16, 16, 24, 32, 16, 24, 32, 0};
const size_t block_len[Y_CRYPTO_CIPHER_ALGO__MAX] = {16, 16, 16, 8, 8, 8, 16, 16, 16, 16, 16, 16, 0};
const bool mode_need_iv[Y_CRYPTO_CIPHER_MODE__MAX] = {false, true, true, true};

// The cast to int catches negative values even where the enumeration is unsigned.
bool valid_algo(YCryptoCipherAlgo alg) { return (int)alg >= 0 && alg < Y_CRYPTO_CIPHER_ALGO__MAX; }

}  // namespace

size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgo alg)
{
    assert(valid_algo(alg));
    return key_len[alg];
}

size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgo alg)
{
    assert(valid_algo(alg));
    return block_len[alg];
}

size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgo alg, YCryptoCipherMode mode)
{
    // Bad arguments give 0 here instead of an assertion, the same answer as for a mode without an
    // IV.
    if (!valid_algo(alg) || (int)mode < 0 || mode >= Y_CRYPTO_CIPHER_MODE__MAX) {
        return 0;
    }
    return mode_need_iv[mode] ? block_len[alg] : 0;
}

bool ycrypto_cipher_supports(YCryptoCipherAlgo alg, YCryptoCipherMode mode) { return false; }

YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode, const uint8_t *key,
                                  size_t nkey, Error **errp)
{
    if (!valid_algo(alg)) {
        error_setg(errp, "Cipher algorithm %d out of range", (int)alg);
        return nullptr;
    }
    if (mode == Y_CRYPTO_CIPHER_MODE_XTS) {
        if (alg == Y_CRYPTO_CIPHER_ALGO_DES || alg == Y_CRYPTO_CIPHER_ALGO_3DES) {
            error_setg(errp, "XTS mode not compatible with DES/3DES");
            return nullptr;
        }
        // Must come before the halving below: 33 / 2 rounds down to 16 and would pass for AES-128.
        if (nkey % 2) {
            error_setg(errp, "XTS cipher key length should be a multiple of 2");
            return nullptr;
        }
        // XTS takes two keys joined together, so AES-256 needs 64 bytes.
        if (nkey / 2 != key_len[alg]) {
            error_setg(errp, "Cipher key length %zu should be %zu", nkey, key_len[alg] * 2);
            return nullptr;
        }
    } else if (nkey != key_len[alg]) {
        error_setg(errp, "Cipher key length %zu should be %zu", nkey, key_len[alg]);
        return nullptr;
    }
    error_setg(errp, "Unsupported cipher algorithm %s, no crypto library enabled in build",
               ycrypto_enum_str(&YCryptoCipherAlgo_lookup, alg));
    return nullptr;
}

int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp)
{
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp)
{
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}

void ycrypto_cipher_free(YCryptoCipher *cipher)
{
    if (cipher) {
        cipher->driver->cipher_free(cipher);
    }
}
