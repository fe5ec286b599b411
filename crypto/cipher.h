// Symmetric cipher front end. This engine carries no cipher implementation:
// creation validates its arguments and then refuses.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;
typedef struct YCryptoCipher YCryptoCipher;

// cipher_free must release the cipher object too, because ycrypto_cipher_free does nothing after
// calling it.
typedef struct YCryptoCipherDriver {
    int (*cipher_encrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
    int (*cipher_decrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
    // The IV is set in a call of its own, so it has to be in place before the data that depends on
    // it is processed.
    int (*cipher_setiv)(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    void (*cipher_free)(YCryptoCipher *cipher);
} YCryptoCipherDriver;

struct YCryptoCipher {
    YCryptoCipherAlgo alg;
    YCryptoCipherMode mode;
    // Must be set before any operation: the front end follows this pointer without a check.
    const YCryptoCipherDriver *driver;
};

// Asserts on an algorithm out of range, as the block length query does, while the IV length query
// returns 0.
size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgo alg);
size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgo alg);
size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgo alg, YCryptoCipherMode mode);
// Returns false for every combination, matching the refusal in ycrypto_cipher_new.
bool ycrypto_cipher_supports(YCryptoCipherAlgo alg, YCryptoCipherMode mode);
YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode, const uint8_t *key,
                                  size_t nkey, Error **errp);
int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len, Error **errp);
int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
void ycrypto_cipher_free(YCryptoCipher *cipher);
