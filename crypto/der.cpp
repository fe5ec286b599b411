/*
 * Reads and writes ASN.1 DER elements. On the read side, each public decoder hands its expected
 * tag to decode_tlv, which checks tag and length, offers the content to the callback and then
 * moves the caller's cursor. On the write side, calls on an encoder append nodes to a list, with
 * begin and end calls bracketing nested members, and lengths are summed as elements complete. Once
 * every sequence is closed, the caller asks for the total size and supplies a buffer that large;
 * the flush then writes the bytes and frees the encoder.
 */
#include "crypto/der.h"

#include <glib.h>
#include <string.h>

#include "util/error.h"

namespace {

enum {
    DER_INT = 0x02,
    DER_BIT_STR = 0x03,
    DER_OCTET_STR = 0x04,
    DER_NULL = 0x05,
    DER_OID = 0x06,
    DER_SEQ = 0x30,
    DER_CTX_TAG = 0xa0,
};

int decode_tlv(const uint8_t **data, size_t *dlen, uint8_t expected, YCryptoDerDecodeCb cb,
               void *opaque, Error **errp)
{
    // Parsing works on local copies, so an early return leaves the caller's cursor where it was.
    const uint8_t *p = *data;
    size_t left = *dlen;

    if (left < 1) {
        error_setg(errp, "Need more data");
        return -1;
    }
    uint8_t tag = *p++;
    left--;
    if (tag != expected) {
        error_setg(errp, "Unexpected tag: expected: %u, actual: %u", expected, tag);
        return -1;
    }
    if (left < 1) {
        error_setg(errp, "Need more data");
        return -1;
    }
    uint8_t byte = *p++;
    left--;
    size_t len;
    if (byte == 0x80) {
        error_setg(errp, "Only definite length format is allowed");
        return -1;
    }
    // Short form: the byte is itself the length, 0 to 127.
    if (byte < 0x80) {
        len = byte;
        if (len > left) {
            error_setg(errp, "Invalid content length: %u", (unsigned)len);
            return -1;
        }
    } else {
        // Long form: the low seven bits count the length bytes that follow, big-endian. For 82 01
        // 00, count is 2 and v becomes 256. At most 8 bytes are taken, so v cannot overflow.
        unsigned count = byte & 0x7f;
        if (count > 8) {
            error_setg(errp, "Invalid byte count of content length: %u", count);
            return -1;
        }
        if (count > left) {
            error_setg(errp, "Invalid content length: %u", count);
            return -1;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < count; i++) {
            v = (v << 8) | *p++;
        }
        left -= count;
        if (v > left) {
            error_setg(errp, "Invalid content length: %zu", (size_t)v);
            return -1;
        }
        // The length is returned as an int with -1 meaning failure, so a larger value could not be
        // reported.
        if (v > INT32_MAX) {
            error_setg(errp, "Invalid content length: %zu", (size_t)v);
            return -1;
        }
        len = (size_t)v;
    }
    // The callback runs before the cursor moves, so its refusal also leaves the element unread.
    // The pointer it gets points into the caller's input, not to a copy.
    if (cb && cb(opaque, p, len, errp) != 0) {
        return -1;
    }
    *data = p + len;
    *dlen = left - len;
    return (int)len;
}

}  // namespace

int ycrypto_der_decode_int(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp)
{
    return decode_tlv(data, dlen, DER_INT, cb, opaque, errp);
}

int ycrypto_der_decode_seq(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp)
{
    return decode_tlv(data, dlen, DER_SEQ, cb, opaque, errp);
}

int ycrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb,
                                 void *opaque, Error **errp)
{
    return decode_tlv(data, dlen, DER_OCTET_STR, cb, opaque, errp);
}

int ycrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                               Error **errp)
{
    return decode_tlv(data, dlen, DER_BIT_STR, cb, opaque, errp);
}

int ycrypto_der_decode_oid(const uint8_t **data, size_t *dlen, YCryptoDerDecodeCb cb, void *opaque,
                           Error **errp)
{
    return decode_tlv(data, dlen, DER_OID, cb, opaque, errp);
}

int ycrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id, YCryptoDerDecodeCb cb,
                               void *opaque, Error **errp)
{
    // The id is merged into the low bits of the tag: 1 gives 0xa1. Bit 0x20 is already set in the
    // base, so ids from 32 up would no longer be distinct.
    return decode_tlv(data, dlen, (uint8_t)(DER_CTX_TAG | tag_id), cb, opaque, errp);
}

// ---------------------------------------------------------------------------
// Encoder: a list of nodes in output order; sequences accumulate the
// encoded length of their members as they are added.

typedef struct YCryptoDerEncodeNode {
    uint8_t tag;
    struct YCryptoDerEncodeNode *parent;
    struct YCryptoDerEncodeNode *next;
    // Borrowed from the caller, not copied: it must stay valid until the flush. Null for sequences
    // and for DER_NULL.
    const uint8_t *data;
    size_t dlen;
} YCryptoDerEncodeNode;

struct YCryptoDerEncoder {
    // Stands for no element and is never written; its dlen is the total size of the finished
    // top-level elements.
    YCryptoDerEncodeNode root;
    // The innermost open sequence, or the root when none is open.
    YCryptoDerEncodeNode *current_parent;
    YCryptoDerEncodeNode *tail;
};

namespace {

// Size of the length field: 127 takes 1 byte, 128 takes 2 (81 80) and 256 takes 3 (82 01 00).
size_t length_octets(size_t len)
{
    if (len < 0x80) {
        return 1;
    }
    size_t n = 0;
    for (size_t v = len; v; v >>= 8) {
        n++;
    }
    return 1 + n;
}

// Tag, length field and content: 200 content bytes encode to 1 + 2 + 200 = 203.
size_t encoded_len(const YCryptoDerEncodeNode *node) { return 1 + length_octets(node->dlen) + node->dlen; }

void append(YCryptoDerEncoder *ctx, uint8_t tag, const uint8_t *src, size_t len)
{
    YCryptoDerEncodeNode *node = g_new0(YCryptoDerEncodeNode, 1);
    node->tag = tag;
    node->parent = ctx->current_parent;
    node->data = src;
    node->dlen = len;
    ctx->tail->next = node;
    ctx->tail = node;
    if (tag == DER_SEQ) {
        // Its length grows as members are added; the parent learns it at
        // the end of the sequence.
        ctx->current_parent = node;
    } else {
        ctx->current_parent->dlen += encoded_len(node);
    }
}

}  // namespace

YCryptoDerEncoder *ycrypto_der_encode_ctx_new(void)
{
    YCryptoDerEncoder *ctx = g_new0(YCryptoDerEncoder, 1);
    ctx->current_parent = &ctx->root;
    ctx->tail = &ctx->root;
    return ctx;
}

void ycrypto_der_encode_seq_begin(YCryptoDerEncoder *ctx) { append(ctx, DER_SEQ, nullptr, 0); }

void ycrypto_der_encode_seq_end(YCryptoDerEncoder *ctx)
{
    YCryptoDerEncodeNode *seq = ctx->current_parent;
    // An end without a matching begin aborts here.
    g_assert(seq != &ctx->root);
    // Only now is the content length final, and with it the size of the length field. A sequence
    // holding a single one-byte integer has dlen 3 and adds 5 to its parent.
    seq->parent->dlen += encoded_len(seq);
    ctx->current_parent = seq->parent;
}

void ycrypto_der_encode_int(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len)
{
    append(ctx, DER_INT, src, src_len);
}

void ycrypto_der_encode_oid(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len)
{
    append(ctx, DER_OID, src, src_len);
}

void ycrypto_der_encode_octet_str(YCryptoDerEncoder *ctx, const uint8_t *src, size_t src_len)
{
    append(ctx, DER_OCTET_STR, src, src_len);
}

void ycrypto_der_encode_null(YCryptoDerEncoder *ctx) { append(ctx, DER_NULL, nullptr, 0); }

// Sequences still open are not counted, so ask after the last end call.
size_t ycrypto_der_encode_ctx_buffer_len(YCryptoDerEncoder *ctx) { return ctx->root.dlen; }

void ycrypto_der_encode_ctx_flush_and_free(YCryptoDerEncoder *ctx, uint8_t *dst)
{
    g_assert(ctx->current_parent == &ctx->root);
    // List order is begin order, so a sequence's header comes out before its members.
    YCryptoDerEncodeNode *node = ctx->root.next;
    while (node) {
        *dst++ = node->tag;
        size_t n = length_octets(node->dlen);
        if (n == 1) {
            *dst++ = (uint8_t)node->dlen;
        } else {
            *dst++ = (uint8_t)(0x80 | (n - 1));
            for (size_t i = n - 1; i > 0; i--) {
                *dst++ = (uint8_t)(node->dlen >> (8 * (i - 1)));
            }
        }
        // A sequence has no data of its own; the nodes after it supply its content.
        if (node->data && node->dlen) {
            memcpy(dst, node->data, node->dlen);
            dst += node->dlen;
        }
        YCryptoDerEncodeNode *next = node->next;
        g_free(node);
        node = next;
    }
    g_free(ctx);
}
