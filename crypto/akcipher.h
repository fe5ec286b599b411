// RSA keys in the PKCS#1 DER forms, their PKCS#8 export, and the
// asymmetric cipher front end (no implementation in this engine).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;

// A counted byte string on the heap. The empty state is null data with len 0, which both a zeroed
// allocation and mpi_free produce.
typedef struct YCryptoAkCipherMPI {
    uint8_t *data;
    size_t len;
} YCryptoAkCipherMPI;

// Public parsing fills only n and e; private parsing fills all eight in the order declared here.
typedef struct YCryptoAkCipherRSAKey {
    YCryptoAkCipherMPI n, e, d, p, q, dp, dq, u;
} YCryptoAkCipherRSAKey;

typedef struct YCryptoAkCipher YCryptoAkCipher;

// The table an implementation supplies. The public functions return what these entries return,
// without changing it.
typedef struct YCryptoAkCipherDriver {
    int (*encrypt)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out, size_t out_len,
                   Error **errp);
    int (*decrypt)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out, size_t out_len,
                   Error **errp);
    int (*sign)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out, size_t out_len,
                Error **errp);
    // Both buffers are inputs here, so in2 is const where the other operations have an output.
    int (*verify)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, const void *in2,
                  size_t in2_len, Error **errp);
    void (*free)(YCryptoAkCipher *akcipher);
} YCryptoAkCipherDriver;

// The limits are plain fields that the max getters read without asking the driver, so they must be
// set before the object is handed out.
struct YCryptoAkCipher {
    YCryptoAkCipherAlgo alg;
    YCryptoAkCipherKeyType type;
    int max_plaintext_len;
    int max_ciphertext_len;
    int max_signature_len;
    int max_dgst_len;
    const YCryptoAkCipherDriver *driver;
};

// The result is newly allocated and goes back through ycrypto_akcipher_rsakey_free. Null means
// failure, with errp set.
YCryptoAkCipherRSAKey *ycrypto_akcipher_rsakey_parse(YCryptoAkCipherKeyType type, const uint8_t *key,
                                                      size_t keylen, Error **errp);
void ycrypto_akcipher_rsakey_free(YCryptoAkCipherRSAKey *key);
// Has no error result. The buffer in dst comes from g_malloc, so it is released with g_free.
void ycrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst,
                                           size_t *dlen);
int ycrypto_akcipher_export_p8info(const YCryptoAkCipherOptions *opts, uint8_t *key, size_t keylen,
                                   uint8_t **dst, size_t *dst_len, Error **errp);

bool ycrypto_akcipher_supports(YCryptoAkCipherOptions *opts);
// Returns null with errp set for every input, in line with ycrypto_akcipher_supports answering
// false.
YCryptoAkCipher *ycrypto_akcipher_new(const YCryptoAkCipherOptions *opts, YCryptoAkCipherKeyType type,
                                      const uint8_t *key, size_t keylen, Error **errp);
int ycrypto_akcipher_encrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp);
int ycrypto_akcipher_decrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                             size_t out_len, Error **errp);
int ycrypto_akcipher_sign(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp);
int ycrypto_akcipher_verify(YCryptoAkCipher *akcipher, const void *in, size_t in_len, const void *in2,
                            size_t in2_len, Error **errp);
int ycrypto_akcipher_max_plaintext_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_ciphertext_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_signature_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_dgst_len(YCryptoAkCipher *akcipher);
void ycrypto_akcipher_free(YCryptoAkCipher *akcipher);
