// IV generators: a sector number becomes the IV of that sector.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;
typedef struct YCryptoIVGen YCryptoIVGen;

// One algorithm's set of callbacks. An ivgen holds a pointer to a const table, so data belonging
// to a single generator goes behind its priv pointer and not in here.
typedef struct YCryptoIVGenDriver {
    int (*init)(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp);
    // Fills the caller's buffer of niv bytes. The sector is passed as 64 bits, so a number above
    // 4294967295 still arrives whole.
    int (*calculate)(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp);
    void (*cleanup)(YCryptoIVGen *ivgen);
} YCryptoIVGenDriver;

struct YCryptoIVGen {
    const YCryptoIVGenDriver *driver;
    void *priv;
    YCryptoIVGenAlgo algorithm;
    YCryptoCipherAlgo cipher;
    YCryptoHashAlgo hash;
};

extern const YCryptoIVGenDriver ycrypto_ivgen_plain;
extern const YCryptoIVGenDriver ycrypto_ivgen_plain64;
extern const YCryptoIVGenDriver ycrypto_ivgen_essiv;

// The key is const input of nkey bytes; a refusal is described through errp.
YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgo alg, YCryptoCipherAlgo cipheralg, YCryptoHashAlgo hash,
                                const uint8_t *key, size_t nkey, Error **errp);
int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv, Error **errp);
YCryptoIVGenAlgo ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen);
YCryptoCipherAlgo ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen);
YCryptoHashAlgo ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen);
void ycrypto_ivgen_free(YCryptoIVGen *ivgen);
