// Crypto algorithm enumerations, numbered as the schema numbers them.
//
// Stand-in until the generated schema records provide them: replace this
// header by the generated one once it has landed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yapi/enum-lookup.h"

#ifndef YCRYPTO_ENUMS_GENERATED
typedef enum YCryptoCipherAlgo {
    YCRYPTO_CIPHER_ALGO_AES_128,
    YCRYPTO_CIPHER_ALGO_AES_192,
    YCRYPTO_CIPHER_ALGO_AES_256,
    YCRYPTO_CIPHER_ALGO_DES,
    YCRYPTO_CIPHER_ALGO_3DES,
    YCRYPTO_CIPHER_ALGO_CAST5_128,
    YCRYPTO_CIPHER_ALGO_SERPENT_128,
    YCRYPTO_CIPHER_ALGO_SERPENT_192,
    YCRYPTO_CIPHER_ALGO_SERPENT_256,
    YCRYPTO_CIPHER_ALGO_TWOFISH_128,
    YCRYPTO_CIPHER_ALGO_TWOFISH_192,
    YCRYPTO_CIPHER_ALGO_TWOFISH_256,
    YCRYPTO_CIPHER_ALGO_SM4,
    YCRYPTO_CIPHER_ALGO__MAX,
} YCryptoCipherAlgo;

typedef enum YCryptoCipherMode {
    YCRYPTO_CIPHER_MODE_ECB,
    YCRYPTO_CIPHER_MODE_CBC,
    YCRYPTO_CIPHER_MODE_XTS,
    YCRYPTO_CIPHER_MODE_CTR,
    YCRYPTO_CIPHER_MODE__MAX,
} YCryptoCipherMode;

typedef enum YCryptoHashAlgo {
    YCRYPTO_HASH_ALGO_MD5,
    YCRYPTO_HASH_ALGO_SHA1,
    YCRYPTO_HASH_ALGO_SHA224,
    YCRYPTO_HASH_ALGO_SHA256,
    YCRYPTO_HASH_ALGO_SHA384,
    YCRYPTO_HASH_ALGO_SHA512,
    YCRYPTO_HASH_ALGO_RIPEMD160,
    YCRYPTO_HASH_ALGO_SM3,
    YCRYPTO_HASH_ALGO__MAX,
} YCryptoHashAlgo;

typedef enum YCryptoIVGenAlgo {
    YCRYPTO_IVGEN_ALGO_PLAIN,
    YCRYPTO_IVGEN_ALGO_PLAIN64,
    YCRYPTO_IVGEN_ALGO_ESSIV,
    YCRYPTO_IVGEN_ALGO__MAX,
} YCryptoIVGenAlgo;

typedef enum YCryptoAkCipherAlgo {
    YCRYPTO_AKCIPHER_ALGO_RSA,
    YCRYPTO_AKCIPHER_ALGO__MAX,
} YCryptoAkCipherAlgo;

typedef enum YCryptoAkCipherKeyType {
    YCRYPTO_AKCIPHER_KEY_TYPE_PUBLIC,
    YCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE,
    YCRYPTO_AKCIPHER_KEY_TYPE__MAX,
} YCryptoAkCipherKeyType;

typedef enum YCryptoRSAPaddingAlgo {
    YCRYPTO_RSA_PADDING_ALGO_RAW,
    YCRYPTO_RSA_PADDING_ALGO_PKCS1,
    YCRYPTO_RSA_PADDING_ALGO__MAX,
} YCryptoRSAPaddingAlgo;

typedef struct YCryptoAkCipherOptionsRSA {
    YCryptoHashAlgo hash_alg;
    YCryptoRSAPaddingAlgo padding_alg;
} YCryptoAkCipherOptionsRSA;

typedef struct YCryptoAkCipherOptions {
    YCryptoAkCipherAlgo alg;
    union {
        YCryptoAkCipherOptionsRSA rsa;
    } u;
} YCryptoAkCipherOptions;

extern const EnumLookupTable YCryptoCipherAlgo_lookup;
extern const EnumLookupTable YCryptoCipherMode_lookup;
extern const EnumLookupTable YCryptoHashAlgo_lookup;
extern const EnumLookupTable YCryptoIVGenAlgo_lookup;
#endif

// Name of an enumeration value, or "(invalid)" for a value outside it.
const char *ycrypto_enum_str(const EnumLookupTable *lookup, int value);

// Encrypted-volume option and information records.
#ifndef YCRYPTO_BLOCK_RECORDS_GENERATED
typedef enum YCryptoBlockFormat {
    YCRYPTO_BLOCK_FORMAT_QCOW,
    YCRYPTO_BLOCK_FORMAT_LUKS,
    YCRYPTO_BLOCK_FORMAT__MAX,
} YCryptoBlockFormat;
extern const EnumLookupTable YCryptoBlockFormat_lookup;

typedef enum YCryptoBlockLUKSKeyslotState {
    YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE,
    YCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE,
} YCryptoBlockLUKSKeyslotState;

typedef struct YCryptoBlockOpenOptions {
    YCryptoBlockFormat format;
    char *key_secret;  // both formats
} YCryptoBlockOpenOptions;

typedef struct YCryptoBlockCreateOptionsLUKS {
    char *key_secret;
    bool has_cipher_alg;
    YCryptoCipherAlgo cipher_alg;
    bool has_cipher_mode;
    YCryptoCipherMode cipher_mode;
    bool has_ivgen_alg;
    YCryptoIVGenAlgo ivgen_alg;
    bool has_ivgen_hash_alg;
    YCryptoHashAlgo ivgen_hash_alg;
    bool has_hash_alg;
    YCryptoHashAlgo hash_alg;
    bool has_iter_time;
    int64_t iter_time;
} YCryptoBlockCreateOptionsLUKS;

typedef struct YCryptoBlockCreateOptions {
    YCryptoBlockFormat format;
    char *qcow_key_secret;
    YCryptoBlockCreateOptionsLUKS luks;
} YCryptoBlockCreateOptions;

typedef struct YCryptoBlockAmendOptionsLUKS {
    YCryptoBlockLUKSKeyslotState state;
    char *new_secret;
    char *old_secret;
    bool has_keyslot;
    int64_t keyslot;
    bool has_iter_time;
    int64_t iter_time;
    char *secret;
} YCryptoBlockAmendOptionsLUKS;

typedef struct YCryptoBlockAmendOptions {
    YCryptoBlockFormat format;
    YCryptoBlockAmendOptionsLUKS luks;
} YCryptoBlockAmendOptions;

typedef struct YCryptoBlockInfoLUKSSlot {
    bool active;
    bool has_iters;
    int64_t iters;
    bool has_stripes;
    int64_t stripes;
    int64_t key_offset;
} YCryptoBlockInfoLUKSSlot;

typedef struct YCryptoBlockInfoLUKS {
    YCryptoCipherAlgo cipher_alg;
    YCryptoCipherMode cipher_mode;
    YCryptoIVGenAlgo ivgen_alg;
    bool has_ivgen_hash_alg;
    YCryptoHashAlgo ivgen_hash_alg;
    YCryptoHashAlgo hash_alg;
    bool detached_header;
    int64_t payload_offset;
    int64_t master_key_iters;
    char *uuid;
    YCryptoBlockInfoLUKSSlot slots[8];
    int n_slots;
} YCryptoBlockInfoLUKS;

typedef struct YCryptoBlockInfo {
    YCryptoBlockFormat format;
    YCryptoBlockInfoLUKS luks;
} YCryptoBlockInfo;

void yapi_free_YCryptoBlockInfo(YCryptoBlockInfo *info);
#endif
