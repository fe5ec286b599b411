// The legacy qcow AES scheme: no header; the key is the password.
#include <glib.h>
#include <string.h>

#include "crypto/block.h"
#include "crypto/cipher.h"
#include "crypto/ivgen.h"
#include "crypto/secret.h"
#include "util/error.h"

namespace {

// Sets up AES-128 in CBC mode straight from a password and plugs that into the block layer through
// a driver table. Opening and creating both end in qcow_init, which looks up the secret, builds
// the IV generator and fills the cipher pool; a header-only open skips all of that. Encryption and
// decryption then go through the pooled helpers in 512-byte sectors, with the payload starting at
// offset 0.
int qcow_init(YCryptoBlock *block, const char *keysecret, const char *optprefix, Error **errp)
{
    if (!keysecret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix ? optprefix : "");
        return -1;
    }
    char *password = ycrypto_secret_lookup_as_utf8(keysecret, errp);
    if (!password) {
        return -1;
    }
    uint8_t keybuf[16] = {};
    size_t len = strlen(password);
    // No key derivation takes place: a 3-byte password is followed by 13 zero bytes, and of a
    // 20-byte one only the first 16 count.
    memcpy(keybuf, password, len < 16 ? len : 16);
    memset(password, 0, len);
    g_free(password);

    block->niv = ycrypto_cipher_get_iv_len(Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_MODE_CBC);
    block->ivgen = ycrypto_ivgen_new(Y_CRYPTO_IV_GEN_ALGO_PLAIN64, Y_CRYPTO_CIPHER_ALGO_AES_128,
                                     Y_CRYPTO_HASH_ALGO_MD5, keybuf, sizeof(keybuf), errp);
    int ret = -1;
    // The cipher is tried only once the IV generator exists.
    if (block->ivgen &&
        ycrypto_block_init_cipher(block, Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_MODE_CBC, keybuf,
                                  sizeof(keybuf), errp) == 0) {
        block->sector_size = 512;
        block->payload_offset = 0;
        ret = 0;
    } else {
        ycrypto_ivgen_free(block->ivgen);
        // Cleared because the caller releases the block after a failure, and block_release would
        // otherwise free the same generator twice.
        block->ivgen = nullptr;
    }
    memset(keybuf, 0, sizeof(keybuf));
    return ret;
}

int qcow_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options, const char *optprefix,
              YCryptoBlockReader, void *, unsigned int flags, Error **errp)
{
    // Needs no secret: only the geometry is filled in, and no cipher or IV generator is made.
    if (flags & YCRYPTO_BLOCK_OPEN_HEADER_ONLY) {
        block->sector_size = 512;
        block->payload_offset = 0;
        return 0;
    }
    return qcow_init(block, options->u.qcow.key_secret, optprefix, errp);
}

// Neither callback is called, since there is no header to reserve or write.
int qcow_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options, const char *optprefix,
                YCryptoBlockHeaderInit, YCryptoBlockWriter, void *, Error **errp)
{
    return qcow_init(block, options->u.qcow.key_secret, optprefix, errp);
}

// Nothing to undo here: block_release frees the IV generator and the cipher pool.
void qcow_cleanup(YCryptoBlock *) {}

int qcow_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return ycrypto_block_encrypt_helper(block, 512, offset, buf, len, errp);
}

int qcow_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return ycrypto_block_decrypt_helper(block, 512, offset, buf, len, errp);
}

// With no header there is no signature to probe, so the format must be named by the caller.
bool qcow_has_format(const uint8_t *, size_t) { return false; }

}  // namespace

// The entries are positional and must follow the field order of YCryptoBlockDriver.
const YCryptoBlockDriver ycrypto_block_driver_qcow = {
    qcow_open, qcow_create, nullptr, nullptr, qcow_cleanup, qcow_encrypt, qcow_decrypt, qcow_has_format,
};
