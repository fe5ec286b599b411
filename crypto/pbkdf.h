// Password-based key derivation and the anti-forensic splitter. This engine
// carries no PBKDF2 implementation: derivation and its timing refuse.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto-enums.h"

typedef struct Error Error;

bool ycrypto_pbkdf2_supports(YCryptoHashAlgo hash);
int ycrypto_pbkdf2(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp);
// Iterations per second, or UINT64_MAX with the error set.
uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp);

// Diffusion step of the splitter, on `blocklen` bytes in place.
int ycrypto_afsplit_hash(YCryptoHashAlgo hash, size_t blocklen, uint8_t *block, Error **errp);
int ycrypto_afsplit_encode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp);
int ycrypto_afsplit_decode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp);
