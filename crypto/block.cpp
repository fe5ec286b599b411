// The encrypted-volume layer: format dispatch and the cipher pool.
#include "crypto/block.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "crypto/cipher.h"
#include "crypto/ivgen.h"
#include "util/error.h"

namespace {

// Routes each operation on an encrypted volume to the driver of its format and lends the drivers a
// pool of ciphers. Opening or creating makes a zeroed block, lets the driver fill it in, and
// releases it again if the driver fails. Data calls go to the driver, which can come back through
// the helpers at the end: they take a cipher from the pool, work sector by sector and return it.
// The block's mutex guards the pool and the shared IV generator. This table is indexed by format
// value, so its order must match the enum.
const YCryptoBlockDriver *block_drivers[Y_CRYPTO_BLOCK_FORMAT__MAX] = {
    &ycrypto_block_driver_qcow,
    &ycrypto_block_driver_luks,
};

// Guards the indexing of block_drivers; the cast to int lets a negative value fail the first test.
bool valid_format(YCryptoBlockFormat f) { return (int)f >= 0 && f < Y_CRYPTO_BLOCK_FORMAT__MAX; }

const char *format_name(YCryptoBlockFormat f) { return ycrypto_enum_str(&YCryptoBlockFormat_lookup, f); }

// The format must have passed valid_format. Zeroed memory matters: ycrypto_block_init_cipher
// asserts an empty pool, and ycrypto_block_free_cipher relies on it for a block that never got a
// key.
YCryptoBlock *block_new(YCryptoBlockFormat format)
{
    YCryptoBlock *block = g_new0(YCryptoBlock, 1);
    block->format = format;
    block->driver = block_drivers[format];
    pthread_mutex_init(&block->mutex, nullptr);
    return block;
}

// Does not call the driver's cleanup. After a failed open or create it runs alone, so a driver
// must undo its own private state before returning an error.
void block_release(YCryptoBlock *block)
{
    ycrypto_block_free_cipher(block);
    ycrypto_ivgen_free(block->ivgen);
    pthread_mutex_destroy(&block->mutex);
    g_free(block);
}

}  // namespace

bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t len)
{
    if (!valid_format(format) || !block_drivers[format]->has_format) {
        return false;
    }
    return block_drivers[format]->has_format(buf, len);
}

YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReader readfunc, void *opaque, unsigned int flags,
                                 Error **errp)
{
    if (!valid_format(options->format)) {
        error_setg(errp, "Unsupported block driver %s", format_name(options->format));
        return nullptr;
    }
    YCryptoBlock *block = block_new(options->format);
    if (block->driver->open(block, options, optprefix, readfunc, opaque, flags, errp) < 0) {
        block_release(block);
        return nullptr;
    }
    return block;
}

YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockHeaderInit initfunc, YCryptoBlockWriter writefunc,
                                   void *opaque, unsigned int flags, Error **errp)
{
    if (!valid_format(options->format)) {
        error_setg(errp, "Unsupported block driver %s", format_name(options->format));
        return nullptr;
    }
    YCryptoBlock *block = block_new(options->format);
    // Set before the driver runs, because create is not passed the flags.
    block->detached_header = (flags & YCRYPTO_BLOCK_CREATE_SEPARATE_HEADER) != 0;
    if (block->driver->create(block, options, optprefix, initfunc, writefunc, opaque, errp) < 0) {
        block_release(block);
        return nullptr;
    }
    return block;
}

namespace {

// Takes the place of a real header initialiser: opaque points to the caller's size_t, which
// receives the length the driver asks for.
int record_header_len(YCryptoBlock *, size_t headerlen, void *opaque, Error **)
{
    *(size_t *)opaque = headerlen;
    return 0;
}

int discard_write(YCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **) { return 0; }

}  // namespace

// Finds the header length by a trial creation whose writes are dropped. The driver does its full
// creation work, so it can fail for the same reasons as a real one, such as a missing secret. *len
// is written only when the driver calls the initialiser.
bool ycrypto_block_calculate_payload_offset(YCryptoBlockCreateOptions *create_opts, const char *optprefix,
                                            size_t *len, Error **errp)
{
    YCryptoBlock *block =
        ycrypto_block_create(create_opts, optprefix, record_header_len, discard_write, len, 0, errp);
    if (!block) {
        return false;
    }
    ycrypto_block_free(block);
    return true;
}

int ycrypto_block_amend_options(YCryptoBlock *block, YCryptoBlockReader readfunc,
                                YCryptoBlockWriter writefunc, void *opaque,
                                YCryptoBlockAmendOptions *options, bool force, Error **errp)
{
    if (options->format != block->format) {
        error_setg(errp, "Cannot amend encryption format");
        return -1;
    }
    if (!block->driver->amend) {
        error_setg(errp, "Crypto format %s doesn't support format options amendment",
                   format_name(block->format));
        return -1;
    }
    return block->driver->amend(block, readfunc, writefunc, opaque, options, force, errp);
}

YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp)
{
    YCryptoBlockInfo *info = g_new0(YCryptoBlockInfo, 1);
    info->format = block->format;
    // A driver without get_info still gives a valid result, holding just the format.
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        yapi_free_YCryptoBlockInfo(info);
        return nullptr;
    }
    return info;
}

int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return block->driver->decrypt(block, offset, buf, len, errp);
}

int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    return block->driver->encrypt(block, offset, buf, len, errp);
}

YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block)
{
    // Direct access makes sense only while the pool has never grown beyond one cipher. The pointer
    // stays owned by the block, and the result is null if no cipher is in the pool.
    assert(block->max_free_ciphers <= 1);
    return block->n_free_ciphers > 0 ? block->free_ciphers[0] : nullptr;
}

YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block)
{
    assert(block->max_free_ciphers <= 1);
    return block->ivgen;
}

YCryptoHashAlgo ycrypto_block_get_kdf_hash(YCryptoBlock *block) { return block->kdfhash; }
uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block) { return block->payload_offset; }
uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block) { return block->sector_size; }

void ycrypto_block_free(YCryptoBlock *block)
{
    if (!block) {
        return;
    }
    // Cleanup comes first, while the block's key, ciphers and IV generator still exist.
    block->driver->cleanup(block);
    block_release(block);
}

// ---------------------------------------------------------------------------
// Cipher pool

int ycrypto_block_init_cipher(YCryptoBlock *block, YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                              const uint8_t *key, size_t nkey, Error **errp)
{
    // May run once per block; a second call needs ycrypto_block_free_cipher first.
    assert(!block->free_ciphers && !block->max_free_ciphers && !block->n_free_ciphers);
    block->alg = alg;
    block->mode = mode;
    // The block keeps its own copy so that pop_cipher can build more ciphers later, after the
    // caller has wiped its key, as qcow_init does.
    block->key = (uint8_t *)g_memdup2(key, nkey);
    block->nkey = nkey;
    YCryptoCipher *cipher = ycrypto_cipher_new(alg, mode, key, nkey, errp);
    if (!cipher) {
        // The pool is still empty here, so this only wipes and frees the key copy.
        ycrypto_block_free_cipher(block);
        return -1;
    }
    block->free_ciphers = g_new0(YCryptoCipher *, 1);
    block->free_ciphers[0] = cipher;
    block->max_free_ciphers = 1;
    block->n_free_ciphers = 1;
    return 0;
}

void ycrypto_block_free_cipher(YCryptoBlock *block)
{
    if (block->key) {
        memset(block->key, 0, block->nkey);
        g_free(block->key);
        block->key = nullptr;
        block->nkey = 0;
    }
    // Every cipher must be back in the pool. One still in use would be missed by the loop below,
    // and its user would lose the key and the pool underneath it.
    assert(block->n_free_ciphers == block->max_free_ciphers);
    for (size_t i = 0; i < block->n_free_ciphers; i++) {
        ycrypto_cipher_free(block->free_ciphers[i]);
    }
    g_free(block->free_ciphers);
    block->free_ciphers = nullptr;
    block->max_free_ciphers = block->n_free_ciphers = 0;
}

namespace {

YCryptoCipher *pop_cipher(YCryptoBlock *block, Error **errp)
{
    pthread_mutex_lock(&block->mutex);
    if (block->n_free_ciphers > 0) {
        YCryptoCipher *c = block->free_ciphers[--block->n_free_ciphers];
        pthread_mutex_unlock(&block->mutex);
        return c;
    }
    pthread_mutex_unlock(&block->mutex);
    // Created outside the lock so that other threads are not held up; the algorithm, mode and key
    // it reads are set once, before any data is processed.
    return ycrypto_cipher_new(block->alg, block->mode, block->key, block->nkey, errp);
}

void push_cipher(YCryptoBlock *block, YCryptoCipher *cipher)
{
    pthread_mutex_lock(&block->mutex);
    // Ciphers made on demand are counted only on return. With a pool of one and two threads, the
    // first takes the cipher and the second creates another; the first push restores 1 of 1, the
    // second grows it to 2 of 2. The pool thus follows peak concurrency and does not shrink until
    // it is freed.
    if (block->n_free_ciphers == block->max_free_ciphers) {
        block->max_free_ciphers++;
        block->free_ciphers = g_renew(YCryptoCipher *, block->free_ciphers, block->max_free_ciphers);
    }
    block->free_ciphers[block->n_free_ciphers++] = cipher;
    pthread_mutex_unlock(&block->mutex);
}

// Transforms buf in place. With 512-byte sectors, offset 1024 and len 1200, it handles sectors 2,
// 3 and 4 in pieces of 512, 512 and 176 bytes. After an error the earlier pieces stay transformed,
// so the buffer is then a mix.
int encdec(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen, pthread_mutex_t *lock, int sectorsize,
           uint64_t offset, uint8_t *buf, size_t len, bool encrypt, Error **errp)
{
    // The key material of a slot need not end on a sector boundary (24-byte
    // keys give 96000 bytes): the last piece may be short.
    assert(sectorsize > 0 && offset % sectorsize == 0);
    uint64_t sector = offset / sectorsize;
    // A zero niv means the mode takes no IV, and ivgen is then never touched.
    uint8_t *iv = niv ? (uint8_t *)g_malloc0(niv) : nullptr;
    int ret = 0;
    while (len > 0) {
        size_t piece = len < (size_t)sectorsize ? len : (size_t)sectorsize;
        if (niv) {
            // Only the IV generator is shared between threads. The cipher and the iv buffer belong
            // to this call, so the costly cipher work runs unlocked.
            if (lock) {
                pthread_mutex_lock(lock);
            }
            int r = ycrypto_ivgen_calculate(ivgen, sector, iv, niv, errp);
            if (lock) {
                pthread_mutex_unlock(lock);
            }
            if (r < 0 || ycrypto_cipher_setiv(cipher, iv, niv, errp) < 0) {
                ret = -1;
                break;
            }
        }
        int r = encrypt ? ycrypto_cipher_encrypt(cipher, buf, buf, piece, errp)
                        : ycrypto_cipher_decrypt(cipher, buf, buf, piece, errp);
        if (r < 0) {
            ret = -1;
            break;
        }
        // The IV depends on this number, which counts in units of sectorsize: offset 4096 is
        // sector 8 at 512 but sector 1 at 4096. Reading with another sector size than was used for
        // writing gives wrong IVs.
        sector++;
        buf += piece;
        len -= piece;
    }
    g_free(iv);
    return ret;
}

int pooled(YCryptoBlock *block, int sectorsize, uint64_t offset, uint8_t *buf, size_t len, bool encrypt,
           Error **errp)
{
    YCryptoCipher *cipher = pop_cipher(block, errp);
    if (!cipher) {
        return -1;
    }
    int ret = encdec(cipher, block->niv, block->ivgen, &block->mutex, sectorsize, offset, buf, len, encrypt,
                     errp);
    // Returned on failure too, or the equality check in ycrypto_block_free_cipher could fail.
    // Reuse is fine because encdec sets a fresh IV for each piece when the mode needs one.
    push_cipher(block, cipher);
    return ret;
}

}  // namespace

// Passes no lock, so the caller must make sure no other thread is using this cipher or IV
// generator.
int ycrypto_block_cipher_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                        Error **errp)
{
    return encdec(cipher, niv, ivgen, nullptr, sectorsize, offset, buf, len, false, errp);
}

int ycrypto_block_cipher_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                        Error **errp)
{
    return encdec(cipher, niv, ivgen, nullptr, sectorsize, offset, buf, len, true, errp);
}

// Can run on several threads for one block, as each call holds its own cipher. The mutex must not
// be held on entry, since pop_cipher takes it.
int ycrypto_block_decrypt_helper(YCryptoBlock *block, int sectorsize, uint64_t offset, uint8_t *buf,
                                 size_t len, Error **errp)
{
    return pooled(block, sectorsize, offset, buf, len, false, errp);
}

int ycrypto_block_encrypt_helper(YCryptoBlock *block, int sectorsize, uint64_t offset, uint8_t *buf,
                                 size_t len, Error **errp)
{
    return pooled(block, sectorsize, offset, buf, len, true, errp);
}
