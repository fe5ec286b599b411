// The NBD protocol's lookups, error mapping and discarding of bytes.
#include "nbd/nbd.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "io/channel-socket.h"
#include "io/channel.h"

// Like the other lookups here, this returns a string literal that must not be freed, and a
// placeholder instead of null for an unlisted value, so the result can go straight into a
// formatted message.
const char *nbd_opt_lookup(uint32_t opt)
{
    switch (opt) {
    case NBD_OPT_EXPORT_NAME: return "export name";
    case NBD_OPT_ABORT: return "abort";
    case NBD_OPT_LIST: return "list";
    case NBD_OPT_STARTTLS: return "starttls";
    case NBD_OPT_INFO: return "info";
    case NBD_OPT_GO: return "go";
    case NBD_OPT_STRUCTURED_REPLY: return "structured reply";
    case NBD_OPT_LIST_META_CONTEXT: return "list meta context";
    case NBD_OPT_SET_META_CONTEXT: return "set meta context";
    case NBD_OPT_EXTENDED_HEADERS: return "extended headers";
    default: return "<unknown>";
    }
}

const char *nbd_rep_lookup(uint32_t type)
{
    switch (type) {
    case NBD_REP_ACK: return "ack";
    case NBD_REP_SERVER: return "server";
    case NBD_REP_INFO: return "info";
    case NBD_REP_META_CONTEXT: return "meta context";
    case NBD_REP_ERR_UNSUP: return "unsupported";
    case NBD_REP_ERR_POLICY: return "denied by policy";
    case NBD_REP_ERR_INVALID: return "invalid";
    case NBD_REP_ERR_PLATFORM: return "platform lacks support";
    case NBD_REP_ERR_TLS_REQD: return "TLS required";
    case NBD_REP_ERR_UNKNOWN: return "export unknown";
    case NBD_REP_ERR_SHUTDOWN: return "server shutting down";
    case NBD_REP_ERR_BLOCK_SIZE_REQD: return "block size required";
    case NBD_REP_ERR_TOO_BIG: return "option payload too big";
    case NBD_REP_ERR_EXT_HEADER_REQD: return "extended headers required";
    default: return "<unknown>";
    }
}

const char *nbd_info_lookup(uint16_t type)
{
    switch (type) {
    case NBD_INFO_EXPORT: return "export";
    case NBD_INFO_NAME: return "name";
    case NBD_INFO_DESCRIPTION: return "description";
    case NBD_INFO_BLOCK_SIZE: return "block size";
    default: return "<unknown>";
    }
}

const char *nbd_cmd_lookup(uint16_t type)
{
    switch (type) {
    case NBD_CMD_READ: return "read";
    case NBD_CMD_WRITE: return "write";
    case NBD_CMD_DISC: return "disconnect";
    case NBD_CMD_FLUSH: return "flush";
    case NBD_CMD_TRIM: return "trim";
    case NBD_CMD_CACHE: return "cache";
    case NBD_CMD_WRITE_ZEROES: return "write zeroes";
    case NBD_CMD_BLOCK_STATUS: return "block status";
    default: return "<unknown>";
    }
}

const char *nbd_reply_type_lookup(uint16_t type)
{
    switch (type) {
    case NBD_REPLY_TYPE_NONE: return "none";
    case NBD_REPLY_TYPE_OFFSET_DATA: return "data";
    case NBD_REPLY_TYPE_OFFSET_HOLE: return "hole";
    case NBD_REPLY_TYPE_BLOCK_STATUS: return "block status (32-bit)";
    case NBD_REPLY_TYPE_BLOCK_STATUS_EXT: return "block status (64-bit)";
    case NBD_REPLY_TYPE_ERROR: return "generic error";
    case NBD_REPLY_TYPE_ERROR_OFFSET: return "error at offset";
    // Bit 15 marks a reply chunk type as an error, so even an unlisted type can be classed: 0x8063
    // gives "<unknown error>", while 0x0063 gives "<unknown>".
    default: return (type & (1 << 15)) ? "<unknown error>" : "<unknown>";
    }
}

// ERR is a protocol value, not a system errno; convert the latter with system_errno_to_nbd_errno
// first.
const char *nbd_err_lookup(int err)
{
    switch (err) {
    case NBD_SUCCESS: return "success";
    case NBD_EPERM: return "EPERM";
    case NBD_EIO: return "EIO";
    case NBD_ENOMEM: return "ENOMEM";
    case NBD_EINVAL: return "EINVAL";
    case NBD_ENOSPC: return "ENOSPC";
    case NBD_EOVERFLOW: return "EOVERFLOW";
    case NBD_ENOTSUP: return "ENOTSUP";
    case NBD_ESHUTDOWN: return "ESHUTDOWN";
    default: return "<unknown>";
    }
}

const char *nbd_mode_lookup(NBDMode mode)
{
    switch (mode) {
    case NBD_MODE_OLDSTYLE: return "oldstyle";
    case NBD_MODE_EXPORT_NAME: return "export name only";
    case NBD_MODE_SIMPLE: return "simple headers";
    case NBD_MODE_STRUCTURED: return "structured replies";
    case NBD_MODE_EXTENDED: return "extended headers";
    default: return "<unknown>";
    }
}

// Takes a positive errno. A negated one such as -EIO matches no case and would come out as
// NBD_EINVAL. The mapping loses detail: EROFS becomes NBD_EPERM, which nbd_errno_to_system_errno
// turns back into EPERM.
int system_errno_to_nbd_errno(int err)
{
    switch (err) {
    case 0: return NBD_SUCCESS;
    case EPERM:
    case EROFS: return NBD_EPERM;
    case EIO: return NBD_EIO;
    case ENOMEM: return NBD_ENOMEM;
    case ENOSPC:
    case EFBIG: return NBD_ENOSPC;
    case EOVERFLOW: return NBD_EOVERFLOW;
    // On Linux both names have the same value, and a repeated case label does not compile, hence
    // the preprocessor check around the second one.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
        return NBD_ENOTSUP;
    case ESHUTDOWN: return NBD_ESHUTDOWN;
    // The protocol has only a small set of errors, so anything else, ENOENT for example, is
    // reported as an invalid request and never as success.
    default: return NBD_EINVAL;
    }
}

// The result is a positive errno, so a caller that returns negative errors has to negate it. Only
// NBD_SUCCESS gives 0; an unlisted value can't be mistaken for success.
int nbd_errno_to_system_errno(int err)
{
    switch (err) {
    case NBD_SUCCESS: return 0;
    case NBD_EPERM: return EPERM;
    case NBD_EIO: return EIO;
    case NBD_ENOMEM: return ENOMEM;
    case NBD_ENOSPC: return ENOSPC;
    case NBD_EINVAL: return EINVAL;
    case NBD_EOVERFLOW: return EOVERFLOW;
    case NBD_ENOTSUP: return ENOTSUP;
    case NBD_ESHUTDOWN: return ESHUTDOWN;
    default:
        // An error this side does not know is never passed through.
        return EINVAL;
    }
}

// Reads SIZE bytes from the channel and throws them away, so that the next read starts at the data
// following them. Returns 0, or -EIO with the details left to the channel read through ERRP. After
// a failure an unknown part of the bytes may have been consumed, so the stream can no longer be
// relied on to be at a message boundary.
int nbd_drop(IoChannel *ioc, size_t size, Error **errp)
{
    if (size == 0) {
        return 0;
    }
    char small[1024];
    char *buffer = small;
    // Bounds the memory used however large SIZE is. Dropping 200000 bytes takes three reads of
    // 65536 and a last one of 3392, all into the same buffer.
    size_t chunk = 65536;
    // Up to 1024 bytes fit the stack buffer and are dropped in a single read, because the count is
    // then SIZE itself. Larger sizes get a heap buffer of at most one chunk; g_malloc aborts when
    // out of memory, so its result needs no check.
    if (size > sizeof(small)) {
        buffer = (char *)g_malloc(MIN(size, chunk));
    } else {
        memset(small, 0, sizeof(small));
    }
    while (size > 0) {
        size_t count = MIN(size, chunk);
        // Whatever the channel's failure was, the caller gets -EIO; the heap buffer has to be
        // released on this path too.
        if (yio_channel_read_all(ioc, buffer, count, errp) < 0) {
            if (buffer != small) {
                g_free(buffer);
            }
            return -EIO;
        }
        size -= count;
    }
    // SIZE has been counted down to 0 by now, so comparing the pointers is what tells whether the
    // buffer came from the heap.
    if (buffer != small) {
        g_free(buffer);
    }
    return 0;
}

// Sized for a whole large read reply, so that it usually goes out in one
// vectored write instead of a write, a wait for the peer and another
// write. The kernel caps the size at its configured maximum; a refusal
// leaves the default.
void nbd_set_socket_send_buffer(SocketChannel *sioc)
{
    // The null error pointer discards any failure, which costs only speed and must not stop the
    // connection from being used.
    yio_channel_socket_set_send_buffer(sioc, NBD_SOCKET_SEND_BUFFER, nullptr);
}
