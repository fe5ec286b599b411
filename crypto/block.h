// Encrypted volumes: the LUKS version 1 format and the legacy qcow AES
// scheme. The layer parses, checks and reports headers; every path that
// needs a cipher or key derivation fails with the crypto layer's refusal.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;
typedef struct YCryptoBlock YCryptoBlock;
typedef struct YCryptoCipher YCryptoCipher;
typedef struct YCryptoIVGen YCryptoIVGen;

// Header bytes come in through this callback, so the format code needs no knowledge of where they
// are stored; opaque carries the caller's own context.
typedef int (*YCryptoBlockReader)(YCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                                  void *opaque, Error **errp);
typedef int (*YCryptoBlockHeaderInit)(YCryptoBlock *block, size_t headerlen, void *opaque, Error **errp);
typedef int (*YCryptoBlockWriter)(YCryptoBlock *block, size_t offset, const uint8_t *buf, size_t buflen,
                                  void *opaque, Error **errp);

// The values are separate bits, so both can be set at once: 1 | 2 = 3.
enum {
    YCRYPTO_BLOCK_OPEN_HEADER_ONLY = 1,
    YCRYPTO_BLOCK_OPEN_SEPARATE_HEADER = 2,
};
// Creation flags have their own numbering: 1 here means a separate header, while 1 among the open
// flags means header only. The two sets must not be mixed.
enum {
    YCRYPTO_BLOCK_CREATE_SEPARATE_HEADER = 1,
};

// Table of operations for one volume format. create takes no flags, unlike ycrypto_block_create,
// so whatever a driver must know from them has to reach it another way, such as through a field of
// the block.
typedef struct YCryptoBlockDriver {
    int (*open)(YCryptoBlock *block, YCryptoBlockOpenOptions *options, const char *optprefix,
                YCryptoBlockReader readfunc, void *opaque, unsigned int flags, Error **errp);
    int (*create)(YCryptoBlock *block, YCryptoBlockCreateOptions *options, const char *optprefix,
                  YCryptoBlockHeaderInit initfunc, YCryptoBlockWriter writefunc, void *opaque, Error **errp);
    int (*amend)(YCryptoBlock *block, YCryptoBlockReader readfunc, YCryptoBlockWriter writefunc,
                 void *opaque, YCryptoBlockAmendOptions *options, bool force, Error **errp);
    int (*get_info)(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp);
    void (*cleanup)(YCryptoBlock *block);
    int (*encrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    int (*decrypt)(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
    // Takes raw bytes and no block, so a format can be probed before a volume is opened; buflen
    // bounds what the probe may read.
    bool (*has_format)(const uint8_t *buf, size_t buflen);
} YCryptoBlockDriver;

struct YCryptoBlock {
    YCryptoBlockFormat format;
    const YCryptoBlockDriver *driver;
    void *opaque;
    YCryptoCipherAlgo alg;
    YCryptoCipherMode mode;
    uint8_t *key;
    size_t nkey;
    // Setting an IV and processing data are separate calls on a cipher, so two requests must not
    // use one cipher at the same time. Hence an array of handles and not a single one.
    YCryptoCipher **free_ciphers;
    size_t max_free_ciphers;
    size_t n_free_ciphers;
    YCryptoIVGen *ivgen;
    // Held by value, so the block must not be copied or moved once the mutex is initialised.
    pthread_mutex_t mutex;
    YCryptoHashAlgo kdfhash;
    size_t niv;
    uint64_t payload_offset;
    // Kept as 64 bits, but the sector helpers take an int, so the value has to fit one when it is
    // passed on.
    uint64_t sector_size;
    bool detached_header;
};

bool ycrypto_block_has_format(YCryptoBlockFormat format, const uint8_t *buf, size_t buflen);
YCryptoBlock *ycrypto_block_open(YCryptoBlockOpenOptions *options, const char *optprefix,
                                 YCryptoBlockReader readfunc, void *opaque, unsigned int flags,
                                 Error **errp);
YCryptoBlock *ycrypto_block_create(YCryptoBlockCreateOptions *options, const char *optprefix,
                                   YCryptoBlockHeaderInit initfunc, YCryptoBlockWriter writefunc,
                                   void *opaque, unsigned int flags, Error **errp);
int ycrypto_block_amend_options(YCryptoBlock *block, YCryptoBlockReader readfunc,
                                YCryptoBlockWriter writefunc, void *opaque,
                                YCryptoBlockAmendOptions *options, bool force, Error **errp);
// Needs only the creation options and no block, so the space for a header can be worked out before
// anything is created. The answer comes back through len; the return value tells only success or
// failure.
bool ycrypto_block_calculate_payload_offset(YCryptoBlockCreateOptions *create_opts, const char *optprefix,
                                            size_t *len, Error **errp);
YCryptoBlockInfo *ycrypto_block_get_info(YCryptoBlock *block, Error **errp);
// There is a single buffer, so the data is transformed in place. A caller who still needs the
// input afterwards must copy it first.
int ycrypto_block_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
int ycrypto_block_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp);
YCryptoCipher *ycrypto_block_get_cipher(YCryptoBlock *block);
YCryptoIVGen *ycrypto_block_get_ivgen(YCryptoBlock *block);
YCryptoHashAlgo ycrypto_block_get_kdf_hash(YCryptoBlock *block);
uint64_t ycrypto_block_get_payload_offset(YCryptoBlock *block);
uint64_t ycrypto_block_get_sector_size(YCryptoBlock *block);
void ycrypto_block_free(YCryptoBlock *block);

// Cipher pool and sector helpers, for the format drivers.
int ycrypto_block_init_cipher(YCryptoBlock *block, YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                              const uint8_t *key, size_t nkey, Error **errp);
void ycrypto_block_free_cipher(YCryptoBlock *block);
// Takes the cipher, IV length and generator as arguments, so it can run with a key other than the
// volume's own and without a YCryptoBlock.
int ycrypto_block_cipher_decrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                        Error **errp);
int ycrypto_block_cipher_encrypt_helper(YCryptoCipher *cipher, size_t niv, YCryptoIVGen *ivgen,
                                        int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                        Error **errp);
int ycrypto_block_decrypt_helper(YCryptoBlock *block, int sectorsize, uint64_t offset, uint8_t *buf,
                                 size_t len, Error **errp);
int ycrypto_block_encrypt_helper(YCryptoBlock *block, int sectorsize, uint64_t offset, uint8_t *buf,
                                 size_t len, Error **errp);

// The tables are const and shared by all volumes of a format, so state of a single volume belongs
// in YCryptoBlock.
extern const YCryptoBlockDriver ycrypto_block_driver_luks;
extern const YCryptoBlockDriver ycrypto_block_driver_qcow;
