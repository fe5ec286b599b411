// The NBD protocol: wire constants, records and limits shared by the
// server and the client, the name lookups used in messages, the mapping
// between NBD error values and host error numbers, and nbd_drop.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <assert.h>

#include "util/error.h"

typedef struct IoChannel IoChannel;
typedef struct SocketChannel SocketChannel;

// Magic numbers.
#define NBD_INIT_MAGIC 0x4E42444D41474943ULL       // "NBDMAGIC"
#define NBD_OPTS_MAGIC 0x49484156454F5054ULL       // "IHAVEOPT"
#define NBD_CLIENT_MAGIC 0x0000420281861253ULL     // oldstyle greeting
#define NBD_REP_MAGIC 0x0003E889045565A9ULL        // option replies
#define NBD_REQUEST_MAGIC 0x25609513u
#define NBD_EXTENDED_REQUEST_MAGIC 0x21E41C71u
#define NBD_SIMPLE_REPLY_MAGIC 0x67446698u
#define NBD_STRUCTURED_REPLY_MAGIC 0x668E33EFu
#define NBD_EXTENDED_REPLY_MAGIC 0x6E8A278Cu

typedef enum NBDMode {
    NBD_MODE_OLDSTYLE = 0,
    NBD_MODE_EXPORT_NAME = 1,
    NBD_MODE_SIMPLE = 2,
    NBD_MODE_STRUCTURED = 3,
    NBD_MODE_EXTENDED = 4,
} NBDMode;

// Handshake and client flags.
#define NBD_FLAG_FIXED_NEWSTYLE (1 << 0)
#define NBD_FLAG_NO_ZEROES (1 << 1)
#define NBD_FLAG_C_FIXED_NEWSTYLE (1 << 0)
#define NBD_FLAG_C_NO_ZEROES (1 << 1)

// Options.
#define NBD_OPT_EXPORT_NAME 1
#define NBD_OPT_ABORT 2
#define NBD_OPT_LIST 3
#define NBD_OPT_STARTTLS 5
#define NBD_OPT_INFO 6
#define NBD_OPT_GO 7
#define NBD_OPT_STRUCTURED_REPLY 8
#define NBD_OPT_LIST_META_CONTEXT 9
#define NBD_OPT_SET_META_CONTEXT 10
#define NBD_OPT_EXTENDED_HEADERS 11

// Option reply types.
#define NBD_REP_ERR(value) ((UINT32_C(1) << 31) | (value))
#define NBD_REP_ACK 1
#define NBD_REP_SERVER 2
#define NBD_REP_INFO 3
#define NBD_REP_META_CONTEXT 4
#define NBD_REP_ERR_UNSUP NBD_REP_ERR(1)
#define NBD_REP_ERR_POLICY NBD_REP_ERR(2)
#define NBD_REP_ERR_INVALID NBD_REP_ERR(3)
#define NBD_REP_ERR_PLATFORM NBD_REP_ERR(4)
#define NBD_REP_ERR_TLS_REQD NBD_REP_ERR(5)
#define NBD_REP_ERR_UNKNOWN NBD_REP_ERR(6)
#define NBD_REP_ERR_SHUTDOWN NBD_REP_ERR(7)
#define NBD_REP_ERR_BLOCK_SIZE_REQD NBD_REP_ERR(8)
#define NBD_REP_ERR_TOO_BIG NBD_REP_ERR(9)
#define NBD_REP_ERR_EXT_HEADER_REQD NBD_REP_ERR(10)

// Info types.
#define NBD_INFO_EXPORT 0
#define NBD_INFO_NAME 1
#define NBD_INFO_DESCRIPTION 2
#define NBD_INFO_BLOCK_SIZE 3

// Transmission flags.
#define NBD_FLAG_HAS_FLAGS (1 << 0)
#define NBD_FLAG_READ_ONLY_BIT 1
#define NBD_FLAG_READ_ONLY (1 << NBD_FLAG_READ_ONLY_BIT)
#define NBD_FLAG_SEND_FLUSH (1 << 2)
#define NBD_FLAG_SEND_FUA_BIT 3
#define NBD_FLAG_SEND_FUA (1 << NBD_FLAG_SEND_FUA_BIT)
#define NBD_FLAG_ROTATIONAL (1 << 4)
#define NBD_FLAG_SEND_TRIM (1 << 5)
#define NBD_FLAG_SEND_WRITE_ZEROES (1 << 6)
#define NBD_FLAG_SEND_DF (1 << 7)
#define NBD_FLAG_CAN_MULTI_CONN (1 << 8)
#define NBD_FLAG_SEND_RESIZE (1 << 9)
#define NBD_FLAG_SEND_CACHE (1 << 10)
#define NBD_FLAG_SEND_FAST_ZERO_BIT 11
#define NBD_FLAG_SEND_FAST_ZERO (1 << NBD_FLAG_SEND_FAST_ZERO_BIT)
#define NBD_FLAG_BLOCK_STAT_PAYLOAD (1 << 12)

// Commands and their flags.
#define NBD_CMD_READ 0
#define NBD_CMD_WRITE 1
#define NBD_CMD_DISC 2
#define NBD_CMD_FLUSH 3
#define NBD_CMD_TRIM 4
#define NBD_CMD_CACHE 5
#define NBD_CMD_WRITE_ZEROES 6
#define NBD_CMD_BLOCK_STATUS 7

#define NBD_CMD_FLAG_FUA (1 << 0)
#define NBD_CMD_FLAG_NO_HOLE (1 << 1)
#define NBD_CMD_FLAG_DF (1 << 2)
#define NBD_CMD_FLAG_REQ_ONE (1 << 3)
#define NBD_CMD_FLAG_FAST_ZERO (1 << 4)
#define NBD_CMD_FLAG_PAYLOAD_LEN (1 << 5)

// Reply chunks.
#define NBD_REPLY_FLAG_DONE (1 << 0)
#define NBD_REPLY_ERR(value) ((1 << 15) | (value))
#define NBD_REPLY_TYPE_NONE 0
#define NBD_REPLY_TYPE_OFFSET_DATA 1
#define NBD_REPLY_TYPE_OFFSET_HOLE 2
#define NBD_REPLY_TYPE_BLOCK_STATUS 5
#define NBD_REPLY_TYPE_BLOCK_STATUS_EXT 6
#define NBD_REPLY_TYPE_ERROR NBD_REPLY_ERR(1)
#define NBD_REPLY_TYPE_ERROR_OFFSET NBD_REPLY_ERR(2)

// Metadata contexts.
#define NBD_STATE_HOLE (1 << 0)
#define NBD_STATE_ZERO (1 << 1)
#define NBD_STATE_DIRTY (1 << 0)
#define NBD_META_ID_BASE_ALLOCATION 0
#define NBD_META_ID_ALLOCATION_DEPTH 1
#define NBD_META_ID_DIRTY_BITMAP 2

// NBD error values.
#define NBD_SUCCESS 0
#define NBD_EPERM 1
#define NBD_EIO 5
#define NBD_ENOMEM 12
#define NBD_EINVAL 22
#define NBD_ENOSPC 28
#define NBD_EOVERFLOW 75
#define NBD_ENOTSUP 95
#define NBD_ESHUTDOWN 108

// Limits.
#define NBD_MAX_BUFFER_SIZE (32 * 1024 * 1024)
#define NBD_MAX_STRING_SIZE 4096
#define MAX_NBD_REQUESTS 16
#define NBD_MAX_BLOCK_STATUS_EXTENTS 0x20000

// Sizes of the fixed records on the wire.
#define NBD_REQUEST_SIZE 28
#define NBD_EXTENDED_REQUEST_SIZE 32
#define NBD_SIMPLE_REPLY_SIZE 16
#define NBD_STRUCTURED_REPLY_SIZE 20
#define NBD_EXTENDED_REPLY_SIZE 32

typedef struct NBDMetaContexts NBDMetaContexts;

// A request as both sides hold it.
typedef struct NBDRequest {
    uint64_t cookie;
    uint64_t from;
    uint64_t len;
    uint16_t flags;
    uint16_t type;
    NBDMode mode;
    NBDMetaContexts *contexts;  // server only
} NBDRequest;

// A reply header as the client holds it, in host order; an extended
// chunk header is stored in the structured view.
typedef struct NBDSimpleReply {
    uint32_t magic;
    uint32_t error;
    uint64_t cookie;
} NBDSimpleReply;

typedef struct NBDStructuredReplyChunk {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint32_t length;
} NBDStructuredReplyChunk;

typedef struct NBDExtendedReplyChunk {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint64_t offset;
    uint64_t length;
} NBDExtendedReplyChunk;

typedef union NBDReply {
    NBDSimpleReply simple;
    NBDStructuredReplyChunk structured;
    NBDExtendedReplyChunk extended;
    struct {
        uint32_t magic;
        uint32_t _skip;
        uint64_t cookie;
    };
} NBDReply;

const char *nbd_opt_lookup(uint32_t opt);
const char *nbd_rep_lookup(uint32_t type);
const char *nbd_info_lookup(uint16_t type);
const char *nbd_cmd_lookup(uint16_t type);
const char *nbd_reply_type_lookup(uint16_t type);
const char *nbd_err_lookup(int err);
const char *nbd_mode_lookup(NBDMode mode);

// The host has no ESHUTDOWN of its own meaning here; Linux has one (108).
int system_errno_to_nbd_errno(int err);
int nbd_errno_to_system_errno(int err);

// Reads and discards exactly SIZE bytes: 0, or -EIO with the channel's
// error.
int nbd_drop(IoChannel *ioc, size_t size, Error **errp);
// Gives the socket a send buffer of NBD_SOCKET_SEND_BUFFER bytes.
enum { NBD_SOCKET_SEND_BUFFER = 4 << 20 };
void nbd_set_socket_send_buffer(SocketChannel *sioc);

// Big-endian helpers for building and parsing wire records.
static inline void nbd_stw(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static inline void nbd_stl(uint8_t *p, uint32_t v)
{
    nbd_stw(p, (uint16_t)(v >> 16));
    nbd_stw(p + 2, (uint16_t)v);
}
static inline void nbd_stq(uint8_t *p, uint64_t v)
{
    nbd_stl(p, (uint32_t)(v >> 32));
    nbd_stl(p + 4, (uint32_t)v);
}
static inline uint16_t nbd_ldw(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t nbd_ldl(const uint8_t *p) { return ((uint32_t)nbd_ldw(p) << 16) | nbd_ldw(p + 2); }
static inline uint64_t nbd_ldq(const uint8_t *p) { return ((uint64_t)nbd_ldl(p) << 32) | nbd_ldl(p + 4); }
