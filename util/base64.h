// Validated base64 decoding.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "util/error.h"

// Pass (size_t)-1 for in_len to use strlen; g_free the result.
uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp);
