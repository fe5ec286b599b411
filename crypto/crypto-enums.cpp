#include "crypto/crypto-enums.h"

#ifndef YCRYPTO_ENUMS_GENERATED
namespace {
const char *const cipher_algo_names[] = {"aes-128",     "aes-192",     "aes-256",     "des",
                                         "3des",        "cast5-128",   "serpent-128", "serpent-192",
                                         "serpent-256", "twofish-128", "twofish-192", "twofish-256",
                                         "sm4"};
const char *const cipher_mode_names[] = {"ecb", "cbc", "xts", "ctr"};
const char *const hash_algo_names[] = {"md5",    "sha1",   "sha224",    "sha256",
                                       "sha384", "sha512", "ripemd160", "sm3"};
const char *const ivgen_algo_names[] = {"plain", "plain64", "essiv"};
}  // namespace

const EnumLookupTable YCryptoCipherAlgo_lookup = {cipher_algo_names, nullptr, YCRYPTO_CIPHER_ALGO__MAX};
const EnumLookupTable YCryptoCipherMode_lookup = {cipher_mode_names, nullptr, YCRYPTO_CIPHER_MODE__MAX};
const EnumLookupTable YCryptoHashAlgo_lookup = {hash_algo_names, nullptr, YCRYPTO_HASH_ALGO__MAX};
const EnumLookupTable YCryptoIVGenAlgo_lookup = {ivgen_algo_names, nullptr, YCRYPTO_IVGEN_ALGO__MAX};
#endif

const char *ycrypto_enum_str(const EnumLookupTable *lookup, int value)
{
    if (value < 0 || value >= lookup->size) {
        return "(invalid)";
    }
    return lookup->array[value];
}

#ifndef YCRYPTO_BLOCK_RECORDS_GENERATED
#include <glib.h>

namespace {
const char *const block_format_names[] = {"qcow", "luks"};
}
const EnumLookupTable YCryptoBlockFormat_lookup = {block_format_names, nullptr, YCRYPTO_BLOCK_FORMAT__MAX};

void yapi_free_YCryptoBlockInfo(YCryptoBlockInfo *info)
{
    if (info) {
        g_free(info->luks.uuid);
        g_free(info);
    }
}
#endif
