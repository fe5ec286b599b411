// Message digests and HMAC over GLib's checksum and HMAC facilities, and the
// process's random source. Every function with an error out-parameter
// returns 0 or -1.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;
typedef struct YCryptoHash YCryptoHash;
typedef struct YCryptoHmac YCryptoHmac;

bool ycrypto_hash_supports(YCryptoHashAlgo alg);
size_t ycrypto_hash_digest_len(YCryptoHashAlgo alg);

YCryptoHash *ycrypto_hash_new(YCryptoHashAlgo alg, Error **errp);
int ycrypto_hash_update(YCryptoHash *hash, const char *buf, size_t len, Error **errp);
int ycrypto_hash_updatev(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
// A *result_len of 0 allocates the result (g_free it); otherwise it must be
// the digest length.
int ycrypto_hash_finalize_bytes(YCryptoHash *hash, uint8_t **result, size_t *result_len, Error **errp);
int ycrypto_hash_finalize_digest(YCryptoHash *hash, char **digest, Error **errp);
int ycrypto_hash_finalize_base64(YCryptoHash *hash, char **base64, Error **errp);
void ycrypto_hash_free(YCryptoHash *hash);

int ycrypto_hash_bytesv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *result_len, Error **errp);
int ycrypto_hash_bytes(YCryptoHashAlgo alg, const char *buf, size_t len, uint8_t **result,
                       size_t *result_len, Error **errp);
int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int ycrypto_hash_digest(YCryptoHashAlgo alg, const char *buf, size_t len, char **digest, Error **errp);
int ycrypto_hash_base64v(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, char **base64,
                         Error **errp);
int ycrypto_hash_base64(YCryptoHashAlgo alg, const char *buf, size_t len, char **base64, Error **errp);

bool ycrypto_hmac_supports(YCryptoHashAlgo alg);
YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey, Error **errp);
// Feeds the data; when result_len is given, produces the raw result (the
// same allocation rule as ycrypto_hash_finalize_bytes).
int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, uint8_t **result,
                        size_t *result_len, Error **errp);
int ycrypto_hmac_bytes(YCryptoHmac *hmac, const char *buf, size_t len, uint8_t **result,
                       size_t *result_len, Error **errp);
int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int ycrypto_hmac_digest(YCryptoHmac *hmac, const char *buf, size_t len, char **digest, Error **errp);
void ycrypto_hmac_free(YCryptoHmac *hmac);

int ycrypto_random_init(Error **errp);
int ycrypto_random_bytes(void *buf, size_t buflen, Error **errp);
int ycrypto_init(Error **errp);
