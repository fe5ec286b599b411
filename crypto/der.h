// Minimal ASN.1 DER reader and writer.
//
// Decoders take a cursor and the remaining length, both advanced past the
// element on success and left unchanged on failure; they return the content
// length or -1. The callback, when given, sees the content and returns 0 to
// accept it.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

typedef int (*YCryptoDerDecodeCb)(void *opaque, const uint8_t *value, size_t vlen, Error **errp);

int ycrypto_der_decode_int(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp);
int ycrypto_der_decode_seq(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp);
int ycrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                                 void *opaque, Error **errp);
int ycrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                               Error **errp);
int ycrypto_der_decode_oid(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp);
int ycrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id, YCryptoDerDecodeCb cb,
                               void *opaque, Error **errp);

typedef struct YCryptoDerEncoder YCryptoDerEncoder;

YCryptoDerEncoder *ycrypto_der_encode_ctx_new(void);
void ycrypto_der_encode_seq_begin(YCryptoDerEncoder *ctx);
void ycrypto_der_encode_seq_end(YCryptoDerEncoder *ctx);
void ycrypto_der_encode_int(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len);
void ycrypto_der_encode_oid(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len);
void ycrypto_der_encode_octet_str(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len);
void ycrypto_der_encode_null(YCryptoDerEncoder *ctx);
size_t ycrypto_der_encode_ctx_buffer_len(YCryptoDerEncoder *ctx);
void ycrypto_der_encode_ctx_flush_and_free(YCryptoDerEncoder *ctx, uint8_t *dst);
