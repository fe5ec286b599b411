// Secret objects: named byte strings (passwords, keys) fetched by id.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

#define TYPE_YCRYPTO_SECRET_COMMON "secret_common"
#define TYPE_YCRYPTO_SECRET "secret"

// A copy of the value followed by one NUL byte the length does not count.
int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp);
char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp);
char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp);
