// Secret objects: "secret_common" and "secret".
#include "crypto/secret.h"

#include <glib.h>
#include <string.h>

#include "crypto/cipher.h"
#include "crypto/crypto-enums.h"
#include "util/base64.h"
#include "util/error.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

struct YCryptoSecretCommon {
    Object parent_obj;
    uint8_t *value;
    size_t value_len;
    YCryptoSecretFormat format;
    char *keyid;
    char *iv;
};

struct YCryptoSecretCommonClass {
    ObjectClass parent_class;
    int (*load_data)(YCryptoSecretCommon *secret, uint8_t **output, size_t *outputlen, Error **errp);
};

struct YCryptoSecret {
    YCryptoSecretCommon parent_obj;
    char *data;
    char *file;
};

YOM_DECLARE_CHECKERS(YCryptoSecretCommon, YCryptoSecretCommonClass, YCRYPTO_SECRET_COMMON,
                     TYPE_YCRYPTO_SECRET_COMMON)
YOM_DECLARE_CHECKERS(YCryptoSecret, YCryptoSecretCommonClass, YCRYPTO_SECRET, TYPE_YCRYPTO_SECRET)

// Decrypts with the key secret named by keyid; in this engine the cipher
// refuses once the key and IV have been checked.
bool secret_decrypt(YCryptoSecretCommon *secret, const uint8_t *input, size_t inputlen, uint8_t **output,
                    size_t *outputlen, Error **errp)
{
    uint8_t *key = nullptr, *iv = nullptr, *ciphertext = nullptr, *plaintext = nullptr;
    size_t keylen, ivlen = 0, ciphertextlen;
    YCryptoCipher *aes = nullptr;
    bool ok = false;

    if (ycrypto_secret_lookup(secret->keyid, &key, &keylen, errp) < 0) {
        return false;
    }
    if (keylen != 32) {
        error_setg(errp, "Key should be 32 bytes in length");
        goto out;
    }
    if (!secret->iv) {
        error_setg(errp, "IV is required to decrypt secret");
        goto out;
    }
    iv = ybase64_decode(secret->iv, strlen(secret->iv), &ivlen, errp);
    if (!iv) {
        goto out;
    }
    if (ivlen != 16) {
        error_setg(errp, "IV should be 16 bytes in length not %zu", ivlen);
        goto out;
    }
    aes = ycrypto_cipher_new(Y_CRYPTO_CIPHER_ALGO_AES_256, Y_CRYPTO_CIPHER_MODE_CBC, key, keylen, errp);
    if (!aes || ycrypto_cipher_setiv(aes, iv, ivlen, errp) < 0) {
        goto out;
    }
    if (secret->format == Y_CRYPTO_SECRET_FORMAT_BASE64) {
        ciphertext = ybase64_decode((const char *)input, inputlen, &ciphertextlen, errp);
        if (!ciphertext) {
            goto out;
        }
    } else {
        ciphertext = (uint8_t *)g_memdup2(input, inputlen);
        ciphertextlen = inputlen;
    }
    if (ciphertextlen == 0) {
        // No last byte to read the padding count from.
        error_setg(errp, "Incorrect number of padding bytes (0) found on decrypted data");
        goto out;
    }
    plaintext = (uint8_t *)g_malloc0(ciphertextlen + 1);
    if (ycrypto_cipher_decrypt(aes, ciphertext, plaintext, ciphertextlen, errp) < 0) {
        goto out;
    }
    {
        uint8_t pad = plaintext[ciphertextlen - 1];
        if (pad > 16 || pad > ciphertextlen) {
            error_setg(errp, "Incorrect number of padding bytes (%d) found on decrypted data", pad);
            goto out;
        }
        ciphertextlen -= pad;
        plaintext[ciphertextlen] = '\0';
    }
    *output = plaintext;
    *outputlen = ciphertextlen;
    plaintext = nullptr;
    ok = true;
out:
    if (key) {
        memset(key, 0, keylen);
        g_free(key);
    }
    g_free(iv);
    g_free(ciphertext);
    g_free(plaintext);
    ycrypto_cipher_free(aes);
    return ok;
}

void secret_complete(UserCreatable *uc, Error **errp)
{
    YCryptoSecretCommon *secret = YCRYPTO_SECRET_COMMON(uc);
    YCryptoSecretCommonClass *sc = YCRYPTO_SECRET_COMMON_GET_CLASS(uc);
    uint8_t *input = nullptr, *output = nullptr;
    size_t inputlen = 0, outputlen = 0;

    if (!sc->load_data) {
        error_setg(errp, "%s provides no 'load_data' method'", object_get_typename(OBJECT(uc)));
        return;
    }
    if (sc->load_data(secret, &input, &inputlen, errp) < 0) {
        return;
    }
    if (secret->keyid) {
        if (!secret_decrypt(secret, input, inputlen, &output, &outputlen, errp)) {
            g_free(input);
            return;
        }
        g_free(input);
    } else if (secret->format == Y_CRYPTO_SECRET_FORMAT_BASE64) {
        output = ybase64_decode((const char *)input, inputlen, &outputlen, errp);
        g_free(input);
        if (!output) {
            return;
        }
    } else {
        output = input;
        outputlen = inputlen;
    }
    secret->value = output;
    secret->value_len = outputlen;
}

int secret_format_get(Object *obj, Error **) { return YCRYPTO_SECRET_COMMON(obj)->format; }

void secret_format_set(Object *obj, int value, Error **)
{
    YCRYPTO_SECRET_COMMON(obj)->format = (YCryptoSecretFormat)value;
}

char *secret_keyid_get(Object *obj, Error **) { return g_strdup(YCRYPTO_SECRET_COMMON(obj)->keyid); }

void secret_keyid_set(Object *obj, const char *value, Error **)
{
    YCryptoSecretCommon *s = YCRYPTO_SECRET_COMMON(obj);
    g_free(s->keyid);
    s->keyid = g_strdup(value);
}

char *secret_iv_get(Object *obj, Error **) { return g_strdup(YCRYPTO_SECRET_COMMON(obj)->iv); }

void secret_iv_set(Object *obj, const char *value, Error **)
{
    YCryptoSecretCommon *s = YCRYPTO_SECRET_COMMON(obj);
    g_free(s->iv);
    s->iv = g_strdup(value);
}

void secret_common_finalize(Object *obj)
{
    YCryptoSecretCommon *s = YCRYPTO_SECRET_COMMON(obj);
    if (s->value) {
        memset(s->value, 0, s->value_len);
        g_free(s->value);
    }
    g_free(s->keyid);
    g_free(s->iv);
}

void secret_common_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->complete = secret_complete;
    object_class_property_add_enum(oc, "format", "YCryptoSecretFormat", &YCryptoSecretFormat_lookup,
                                   secret_format_get, secret_format_set);
    object_class_property_add_str(oc, "keyid", secret_keyid_get, secret_keyid_set);
    object_class_property_add_str(oc, "iv", secret_iv_get, secret_iv_set);
}

// The "secret" type: value inline or in a file.

int secret_load_data(YCryptoSecretCommon *sc, uint8_t **output, size_t *outputlen, Error **errp)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(sc);
    if (secret->data && secret->file) {
        error_setg(errp, "'file' and 'data' are mutually exclusive");
        return -1;
    }
    if (secret->file) {
        gchar *data = nullptr;
        gsize len = 0;
        GError *gerr = nullptr;
        if (!g_file_get_contents(secret->file, &data, &len, &gerr)) {
            error_setg(errp, "Unable to read %s: %s", secret->file, gerr->message);
            g_error_free(gerr);
            return -1;
        }
        *output = (uint8_t *)data;
        *outputlen = len;
        return 0;
    }
    if (secret->data) {
        *outputlen = strlen(secret->data);
        *output = (uint8_t *)g_strdup(secret->data);
        return 0;
    }
    error_setg(errp, "Either 'file' or 'data' must be provided");
    return -1;
}

char *secret_data_get(Object *obj, Error **) { return g_strdup(YCRYPTO_SECRET(obj)->data); }

void secret_data_set(Object *obj, const char *value, Error **)
{
    YCryptoSecret *s = YCRYPTO_SECRET(obj);
    g_free(s->data);
    s->data = g_strdup(value);
}

char *secret_file_get(Object *obj, Error **) { return g_strdup(YCRYPTO_SECRET(obj)->file); }

void secret_file_set(Object *obj, const char *value, Error **)
{
    YCryptoSecret *s = YCRYPTO_SECRET(obj);
    g_free(s->file);
    s->file = g_strdup(value);
}

void secret_finalize(Object *obj)
{
    YCryptoSecret *s = YCRYPTO_SECRET(obj);
    g_free(s->data);
    g_free(s->file);
}

void secret_class_init(ObjectClass *oc, void *)
{
    YCryptoSecretCommonClass *sc = (YCryptoSecretCommonClass *)oc;
    sc->load_data = secret_load_data;
    object_class_property_add_str(oc, "data", secret_data_get, secret_data_set);
    object_class_property_add_str(oc, "file", secret_file_get, secret_file_set);
}

const InterfaceRef secret_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeDescriptor secret_types[] = {
    {
        .name = TYPE_YCRYPTO_SECRET_COMMON,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(YCryptoSecretCommon),
        .instance_finalize = secret_common_finalize,
        .abstract = true,
        .class_size = sizeof(YCryptoSecretCommonClass),
        .class_init = secret_common_class_init,
        .interfaces = secret_interfaces,
    },
    {
        .name = TYPE_YCRYPTO_SECRET,
        .parent = TYPE_YCRYPTO_SECRET_COMMON,
        .instance_size = sizeof(YCryptoSecret),
        .instance_finalize = secret_finalize,
        .class_init = secret_class_init,
    },
};

}  // namespace

DEFINE_TYPES(secret_types)

int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_setg(errp, "No secret with id '%s'", secretid);
        return -1;
    }
    YCryptoSecretCommon *secret =
        (YCryptoSecretCommon *)object_dynamic_cast(obj, TYPE_YCRYPTO_SECRET_COMMON);
    if (!secret) {
        error_setg(errp, "Object with id '%s' is not a secret", secretid);
        return -1;
    }
    if (!secret->value) {
        error_setg(errp, "Secret with id '%s' has no data", secretid);
        return -1;
    }
    *data = (uint8_t *)g_malloc(secret->value_len + 1);
    memcpy(*data, secret->value, secret->value_len);
    (*data)[secret->value_len] = '\0';
    *datalen = secret->value_len;
    return 0;
}

char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp)
{
    uint8_t *data;
    size_t len;
    if (ycrypto_secret_lookup(secretid, &data, &len, errp) < 0) {
        return nullptr;
    }
    if (!g_utf8_validate((const char *)data, (gssize)len, nullptr)) {
        error_setg(errp, "Data from secret %s is not valid UTF-8", secretid);
        memset(data, 0, len);
        g_free(data);
        return nullptr;
    }
    return (char *)data;
}

char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp)
{
    uint8_t *data;
    size_t len;
    if (ycrypto_secret_lookup(secretid, &data, &len, errp) < 0) {
        return nullptr;
    }
    char *ret = g_base64_encode(data, len);
    memset(data, 0, len);
    g_free(data);
    return ret;
}
