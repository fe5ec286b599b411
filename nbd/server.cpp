// The NBD server side of a connection: the client record, the handshake
// (option haggling, export selection, metadata contexts) and the
// transmission phase (requests, replies, block status), and the "nbd"
// export type.
#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/uio.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/activation.h"
#include "block/blockdev-cmds.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "nbd/export.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "util/bql.h"
#include "util/notify.h"
#include "util/thread-pool.h"
#include "util/thread.h"
#include "util/timer.h"
#include "yapi/yapi-types-block-export.h"
#include "yapi/yapi-types-block-core.h"

// Serves NBD connections and implements the "nbd" export type. nbd_client_new starts a coroutine
// that negotiates options until an export is attached; from then on nbd_trip coroutines each
// receive one request, start the next receiver, run the request against the export's block backend
// and send the reply. Receiving is serialised by recv_coroutine and sending by send_lock, while
// the requests in between overlap. The client's lock covers its request counters and its closing
// and quiescing flags, which drains of the backend use to stop new requests and wait for running
// ones. Each request holds a reference on its client, and each attached client holds one on its
// export.
struct NBDMetaContexts {
    NBDExport *exp;
    size_t count;
    bool base_allocation;
    bool allocation_depth;
    bool *bitmaps;
};

// One exported block backend. The BlockExport part is embedded, and nbd_export_of gets back from
// it to this record, so both live and die as one allocation. A null name means that
// nbd_export_request_shutdown has already run and the export is off the global list.
struct NBDExport {
    BlockExport common;
    char *name;
    char *description;
    // Length offered to clients, rounded down to a multiple of 512 when the export is created.
    // Request ranges are checked against this value, not against the backend's current length,
    // which is why resizing is not shared while exported.
    uint64_t size;
    uint16_t nbdflags;
    // Singly linked through NBDClient::next. A client enters in nbd_client_attach and leaves when
    // its last reference is dropped, so a closed client can still be listed while its requests
    // finish.
    NBDClient *clients;
    NBDExport *next;
    BlockBackend *eject_notifier_blk;
    Notifier eject_notifier;
    bool allocation_depth;
    // The index in this array is part of the protocol with the client: bitmap i answers under the
    // context id NBD_META_ID_DIRTY_BITMAP + i. The array must therefore not be reordered while
    // clients are connected.
    BdrvDirtyBitmap **export_bitmaps;
    size_t nr_export_bitmaps;
};

// Request buffers up to NBD_KEPT_BUFFER_MAX are rounded up to a power of
// two and kept by the client for its next requests (at most
// NBD_KEPT_BUFFERS): memory fresh from the allocator costs a page fault
// per page on its first use, more than the data's copy.
enum { NBD_KEPT_BUFFERS = 16 };
static const size_t NBD_KEPT_BUFFER_MAX = (size_t)4 << 20;

// A buffer waiting for reuse. Its size is the full power-of-two class and not the length of the
// request that last used it, so an exact comparison of sizes is enough to find a match.
typedef struct NBDKeptBuffer {
    void *buf;
    size_t size;
} NBDKeptBuffer;

// State of one connection, from the handshake to the last reference. The negotiation fields are
// written by a single coroutine before any request exists; after that, the fields shared by
// concurrent requests and the drain callbacks (recv_coroutine, nb_requests, quiescing, closing,
// read_yielding, kept) are changed under lock.
struct NBDClient {
    int refcount;
    NBDClientCloseFn close_fn;
    void *owner;
    YavoMutex lock;
    NBDExport *exp;
    uint32_t handshake_max_secs;
    SocketChannel *sioc;
    IoChannel *ioc;
    // The coroutine that owns the receiving side, or null. While it is set no other receiver is
    // started, which is what lets hdr and hdr_got be used without the lock.
    Coroutine *recv_coroutine;
    // Held for the whole of one reply message, so that messages of overlapping requests do not mix
    // on the socket. It is a coroutine mutex because its holder waits for socket room while it
    // owns it.
    CoMutex send_lock;
    Coroutine *send_coroutine;
    // True while the receiver is parked waiting for header bytes. Only in that state does
    // nbd_drained_poll wake it; a receiver in the middle of a payload is left to finish.
    bool read_yielding;
    // Set between the begin and end of a drain. It stops new receivers from starting and makes a
    // parked one give up with -EAGAIN.
    bool quiescing;
    NBDClient *next;
    // Counts the receiver as well as the requests being executed, so an idle connection normally
    // stands at 1, not 0. A drain is finished with this client when it reaches 0.
    int nb_requests;
    bool closing;
    uint32_t check_align;
    NBDMode mode;
    // The contexts chosen by the last NBD_OPT_SET_META_CONTEXT. Block-status requests without a
    // payload of their own point straight at this member, so it must not change once transmission
    // has begun.
    NBDMetaContexts contexts;
    uint32_t opt;
    // Bytes of the current option's data not yet read from the socket. The nbd_opt_* helpers lower
    // it before they read, so an error path knows exactly how much to discard to reach the next
    // option header.
    uint32_t optlen;
    // A request header read in part when a drain interrupted the read.
    uint8_t hdr[NBD_EXTENDED_REQUEST_SIZE];
    size_t hdr_got;
    NBDKeptBuffer kept[NBD_KEPT_BUFFERS];  // under lock
    int nb_kept;
};

// Per-request state that outlives the receive step: it is created by
// nbd_client_receive_next_request, filled while receiving and released by nbd_request_put.
typedef struct NBDRequestData {
    NBDClient *client;
    uint8_t *data;
    size_t data_size;  // a kept size class, or 0 when data is not kept after
    // True once the request's payload has been consumed in full, so that the stream stands at the
    // next header. nbd_trip closes the connection after the reply if this is still false, since
    // the following bytes could not be told from a header.
    bool complete;
} NBDRequestData;


// Exports on offer, in order of creation, which is also the order in which NBD_OPT_LIST reports
// them.
static NBDExport *exports;

// Steps back from the embedded member to its container, so it is only valid for a BlockExport that
// was allocated with blk_exp_nbd's instance_size.
static inline NBDExport *nbd_export_of(BlockExport *exp)
{
    return (NBDExport *)((char *)exp - offsetof(NBDExport, common));
}

static void nbd_client_receive_next_request(NBDClient *client);

// ---------------------------------------------------------------------------
// Export list

NBDExport *nbd_export_find(const char *name)
{
    for (NBDExport *exp = exports; exp; exp = exp->next) {
        if (strcmp(name, exp->name) == 0) {
            return exp;
        }
    }
    return nullptr;
}

// Iterates over the list: null yields the first export, and the last one yields null.
NBDExport *nbd_export_next(NBDExport *exp)
{
    return exp ? exp->next : exports;
}

const char *nbd_export_name(NBDExport *exp)
{
    return exp->name;
}

const char *nbd_export_description(NBDExport *exp)
{
    return exp->description;
}

AioContext *nbd_export_aio_context(NBDExport *exp)
{
    return exp->common.ctx;
}

// Walks the links rather than the nodes, so the head needs no case of its own. An export that is
// not listed is left alone.
static void exports_remove(NBDExport *exp)
{
    for (NBDExport **p = &exports; *p; p = &(*p)->next) {
        if (*p == exp) {
            *p = exp->next;
            exp->next = nullptr;
            return;
        }
    }
}

static void export_clients_remove(NBDExport *exp, NBDClient *client)
{
    for (NBDClient **p = &exp->clients; *p; p = &(*p)->next) {
        if (*p == client) {
            *p = client->next;
            client->next = nullptr;
            return;
        }
    }
}

// Appends at the tail by walking to the last link. The old next pointer is overwritten, so the
// client must not be on another list.
static void export_clients_append(NBDExport *exp, NBDClient *client)
{
    NBDClient **p = &exp->clients;
    while (*p) {
        p = &(*p)->next;
    }
    client->next = nullptr;
    *p = client;
}

// ---------------------------------------------------------------------------
// Client life

void nbd_client_get(NBDClient *client)
{
    __atomic_fetch_add(&client->refcount, 1, __ATOMIC_SEQ_CST);
}

void nbd_client_put(NBDClient *client)
{
    assert(bql_locked());
    if (__atomic_fetch_sub(&client->refcount, 1, __ATOMIC_SEQ_CST) == 1) {
        // The last reference may only go after client_close has marked the client. As every
        // started request holds a reference, none can still be using the channel or the kept
        // buffers here.
        assert(client->closing);
        object_unref(client->sioc);
        object_unref(client->ioc);
        // Null when negotiation never reached an export. The client has to leave the list before
        // its export reference is given up: that may be the last one, and nbd_export_delete
        // asserts that the list is empty.
        if (client->exp) {
            export_clients_remove(client->exp, client);
            blk_exp_unref(&client->exp->common);
        }
        g_free(client->contexts.bitmaps);
        for (int i = 0; i < client->nb_kept; i++) {
            yavo_vfree(client->kept[i].buf);
        }
        yavo_mutex_destroy(&client->lock);
        g_free(client);
    }
}

void *nbd_client_owner(NBDClient *client)
{
    return client->owner;
}

// Marks the connection as ending and cuts the socket, but drops no reference: the record stays
// until running requests have noticed. Repeated calls are harmless because the flag is tested and
// set under the lock, so close_fn runs at most once. Its second argument tells the owner whether
// an export had been attached by negotiation.
static void client_close(NBDClient *client, bool negotiated)
{
    assert(bql_locked());
    yavo_mutex_lock(&client->lock);
    if (client->closing) {
        yavo_mutex_unlock(&client->lock);
        return;
    }
    client->closing = true;
    // Released before the callback, which runs outside the lock so that it may itself use
    // functions that take it or drop a reference.
    yavo_mutex_unlock(&client->lock);
    // Ends every read and write in progress on the connection.
    yio_channel_shutdown(client->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    if (client->close_fn) {
        client->close_fn(client, negotiated);
    }
}

// ---------------------------------------------------------------------------
// Negotiation helpers

static int nbd_write(NBDClient *client, const void *buf, size_t len, Error **errp)
{
    return yio_channel_write_all(client->ioc, (const char *)buf, len, errp) < 0 ? -EIO : 0;
}

// Reads exactly LEN bytes or fails with -EIO. DESC only improves the message; passing null leaves
// the channel's own error text as it is.
static int nbd_read(NBDClient *client, void *buf, size_t len, const char *desc, Error **errp)
{
    if (yio_channel_read_all(client->ioc, (char *)buf, len, errp) < 0) {
        if (desc) {
            error_prepend(errp, "Failed to read %s: ", desc);
        }
        return -EIO;
    }
    return 0;
}

// Sends just the 20-byte option reply header: magic 8, option 4, type 4, length 4. The caller must
// then write exactly LEN bytes of payload, or the client will take the next reply for the rest of
// this one.
static int nbd_negotiate_send_rep_len(NBDClient *client, uint32_t type, uint32_t len, Error **errp)
{
    assert(len < NBD_MAX_BUFFER_SIZE);
    uint8_t rep[20];
    nbd_stq(rep, NBD_REP_MAGIC);
    nbd_stl(rep + 8, client->opt);
    nbd_stl(rep + 12, type);
    nbd_stl(rep + 16, len);
    return nbd_write(client, rep, sizeof(rep), errp);
}

static int nbd_negotiate_send_rep(NBDClient *client, uint32_t type, Error **errp)
{
    return nbd_negotiate_send_rep_len(client, type, 0, errp);
}

// Sends an error reply whose payload is the formatted text, without a terminating NUL. The text
// must stay below NBD_MAX_STRING_SIZE, so a name supplied by the client goes through
// nbd_sanitize_name before it is formatted in.
static int YAVO_PRINTF(4, 0)
nbd_negotiate_send_rep_verr(NBDClient *client, uint32_t type, Error **errp, const char *fmt, va_list va)
{
    g_autofree char *msg = g_strdup_vprintf(fmt, va);
    size_t len = strlen(msg);
    assert(len < NBD_MAX_STRING_SIZE);
    if (nbd_negotiate_send_rep_len(client, type, (uint32_t)len, errp) < 0) {
        return -EIO;
    }
    if (nbd_write(client, msg, len, errp) < 0) {
        error_prepend(errp, "write failed (error message): ");
        return -EIO;
    }
    return 0;
}

static int YAVO_PRINTF(4, 5)
nbd_negotiate_send_rep_err(NBDClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

// A copy of NAME fit for a message.
static char *nbd_sanitize_name(const char *name)
{
    // Names of up to 79 bytes are copied whole. Longer ones keep their first 80 bytes and gain
    // "...", giving at most 83 bytes, which keeps the message within the limit asserted when it is
    // sent. The caller frees the result.
    if (strnlen(name, 80) < 80) {
        return g_strdup(name);
    }
    return g_strdup_printf("%.80s...", name);
}

// Sends one NBD_REP_INFO reply. The length in the header is LENGTH + 2 because the 16-bit info
// type is part of the payload: a 12-byte block size record is announced as 14.
static int nbd_negotiate_send_info(NBDClient *client, uint16_t info, uint32_t length, const void *buf,
                                   Error **errp)
{
    if (nbd_negotiate_send_rep_len(client, NBD_REP_INFO, length + 2, errp) < 0) {
        return -EIO;
    }
    uint8_t t[2];
    nbd_stw(t, info);
    if (nbd_write(client, t, 2, errp) < 0 || nbd_write(client, buf, length, errp) < 0) {
        return -EIO;
    }
    return 0;
}

// Answers the current option with an error after discarding what is left of its data. The discard
// must come first: the next option header follows that data on the stream. A return of 0 means
// that the error was delivered and negotiation can go on, which is why the callers pass 0 up as
// "already answered".
static int YAVO_PRINTF(4, 0)
nbd_opt_vdrop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, va_list va)
{
    int ret = nbd_drop(client->ioc, client->optlen, errp);
    client->optlen = 0;
    if (!ret) {
        ret = nbd_negotiate_send_rep_verr(client, type, errp, fmt, va);
    }
    return ret;
}

static int YAVO_PRINTF(4, 5) nbd_opt_drop(NBDClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, type, errp, fmt, va);
    va_end(va);
    return ret;
}

static int YAVO_PRINTF(3, 4) nbd_opt_invalid(NBDClient *client, Error **errp, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = nbd_opt_vdrop(client, NBD_REP_ERR_INVALID, errp, fmt, va);
    va_end(va);
    return ret;
}

// Reads SIZE bytes of the current option: 1 when they are usable, 0 when
// the option was answered with an error, negative on a fatal error.
static int nbd_opt_read(NBDClient *client, void *buffer, size_t size, bool check_nul, Error **errp)
{
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s", nbd_opt_lookup(client->opt));
    }
    // Lowered before the read so that a later nbd_opt_invalid drops only the remainder. With 20
    // bytes left and a 4-byte read, 16 remain to be dropped if the value turns out to be bad.
    client->optlen -= (uint32_t)size;
    if (size && nbd_read(client, buffer, size, nullptr, errp) < 0) {
        return -EIO;
    }
    // Names are handled as C strings from here on, so a NUL inside would make the server act on a
    // shorter name than the client sent.
    if (check_nul && memchr(buffer, 0, size)) {
        return nbd_opt_invalid(client, errp, "Unexpected embedded NUL in option %s", nbd_opt_lookup(client->opt));
    }
    return 1;
}

// Like nbd_opt_read, but throws the bytes away; it has the same 1, 0 and negative results.
static int nbd_opt_skip(NBDClient *client, size_t size, Error **errp)
{
    if (size > client->optlen) {
        return nbd_opt_invalid(client, errp, "Inconsistent lengths in option %s", nbd_opt_lookup(client->opt));
    }
    client->optlen -= (uint32_t)size;
    return nbd_drop(client->ioc, size, errp) < 0 ? -EIO : 1;
}

// Reads a 32-bit length followed by that many bytes. The length is bounded before it is used for
// the allocation. NAME and LENGTH are written only when the result is 1, and the caller then owns
// the string.
static int nbd_opt_read_name(NBDClient *client, char **name, uint32_t *length, Error **errp)
{
    uint8_t b[4];
    int ret = nbd_opt_read(client, b, 4, false, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_ldl(b);
    if (len > NBD_MAX_STRING_SIZE) {
        return nbd_opt_invalid(client, errp, "Invalid name length: %u", len);
    }
    g_autofree char *local = (char *)g_malloc(len + 1);
    ret = nbd_opt_read(client, local, len, true, errp);
    if (ret <= 0) {
        return ret;
    }
    local[len] = 0;
    if (length) {
        *length = len;
    }
    *name = (char *)g_steal_pointer(&local);
    return 1;
}

// For an option that came with more data than it allows. The client gets an error reply either
// way; with FATAL, even a delivered reply turns into -EINVAL, which ends negotiation.
static int nbd_reject_length(NBDClient *client, bool fatal, Error **errp)
{
    assert(client->optlen);
    int ret = nbd_opt_invalid(client, errp, "option '%s' has unexpected length", nbd_opt_lookup(client->opt));
    if (fatal && !ret) {
        error_setg(errp, "option '%s' has unexpected length", nbd_opt_lookup(client->opt));
        return -EINVAL;
    }
    return ret;
}

// Combines the export's fixed flags with those that depend on what this client negotiated. The
// modes are ordered, so an extended client also passes the structured test. PAYLOAD says whether
// block-status payloads should be offered.
static uint16_t nbd_client_export_flags(NBDClient *client, NBDExport *exp, bool payload)
{
    uint16_t flags = exp->nbdflags;
    if (client->mode >= NBD_MODE_STRUCTURED) {
        flags |= NBD_FLAG_SEND_DF;
    }
    if (client->mode >= NBD_MODE_EXTENDED && payload) {
        flags |= NBD_FLAG_BLOCK_STAT_PAYLOAD;
    }
    return flags;
}

// Makes EXP the client's export for the rest of the connection. The reference taken here is given
// back in nbd_client_put, so the export outlives every attached client.
static void nbd_client_attach(NBDClient *client, NBDExport *exp)
{
    client->exp = exp;
    export_clients_append(exp, client);
    blk_exp_ref(&exp->common);
}

// NBD_OPT_EXPORT_NAME: ends negotiation (no error reply exists for it).
static int nbd_negotiate_handle_export_name(NBDClient *client, bool no_zeroes, Error **errp)
{
    if (client->mode >= NBD_MODE_EXTENDED) {
        error_setg(errp, "Extended headers already negotiated");
        return -EINVAL;
    }
    // There is no reply to report an error with, so a bad length ends the connection. The check
    // also bounds the read into the stack buffer below, which has one byte more for the
    // terminator.
    if (client->optlen > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "Bad length received");
        return -EINVAL;
    }
    char name[NBD_MAX_STRING_SIZE + 1];
    if (nbd_read(client, name, client->optlen, "export name", errp) < 0) {
        return -EIO;
    }
    name[client->optlen] = 0;
    client->optlen = 0;
    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        error_setg(errp, "export not found");
        return -EINVAL;
    }
    // Contexts are negotiated for one particular export. If the client then picks another, they
    // must not apply, and clearing the count is enough to make block status answer "not
    // negotiated".
    if (client->contexts.exp != exp) {
        client->contexts.count = 0;
    }
    uint8_t buf[10 + 124] = {};
    nbd_stq(buf, exp->size);
    nbd_stw(buf + 8, nbd_client_export_flags(client, exp, client->contexts.count != 0));
    // The reply is size 8 plus flags 2, followed by 124 zero bytes unless the client asked to
    // leave them out: 10 or 134 bytes.
    size_t len = no_zeroes ? 10 : sizeof(buf);
    if (nbd_write(client, buf, len, errp) < 0) {
        error_prepend(errp, "write failed: ");
        return -EINVAL;
    }
    nbd_client_attach(client, exp);
    return 0;
}

// NBD_OPT_INFO and NBD_OPT_GO: 1 when GO succeeded.
static int nbd_negotiate_handle_info(NBDClient *client, Error **errp)
{
    g_autofree char *name = nullptr;
    uint32_t namelen = 0;
    int rc = nbd_opt_read_name(client, &name, &namelen, errp);
    if (rc <= 0) {
        return rc;
    }
    uint8_t b[2];
    rc = nbd_opt_read(client, b, 2, false, errp);
    if (rc <= 0) {
        return rc;
    }
    uint16_t requests = nbd_ldw(b);
    bool sendname = false, blocksize = false;
    // Only two kinds of request change the reply. Others are read and ignored, because the list is
    // a hint and the answer may hold more or less than was asked for.
    for (uint16_t i = 0; i < requests; i++) {
        rc = nbd_opt_read(client, b, 2, false, errp);
        if (rc <= 0) {
            return rc;
        }
        uint16_t request = nbd_ldw(b);
        if (request == NBD_INFO_NAME) {
            sendname = true;
        } else if (request == NBD_INFO_BLOCK_SIZE) {
            blocksize = true;
        }
    }
    // The name, the count and the listed requests must use up the option exactly; leftover bytes
    // mean that the count and the length disagree.
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }
    NBDExport *exp = nbd_export_find(name);
    if (!exp) {
        g_autofree char *sane = nbd_sanitize_name(name);
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present", sane);
    }
    // INFO is a mere question and leaves the chosen contexts as they are. GO settles the export,
    // so contexts set for another one are dropped before the flags are computed.
    if (client->opt == NBD_OPT_GO && client->contexts.exp != exp) {
        client->contexts.count = 0;
    }
    if (sendname && nbd_negotiate_send_info(client, NBD_INFO_NAME, namelen, name, errp) < 0) {
        return -EIO;
    }
    if (exp->description) {
        size_t len = strlen(exp->description);
        assert(len <= NBD_MAX_STRING_SIZE);
        if (nbd_negotiate_send_info(client, NBD_INFO_DESCRIPTION, (uint32_t)len, exp->description, errp) < 0) {
            return -EIO;
        }
    }
    uint32_t check_align = 0, sizes[3];
    // A client that goes ahead without asking for block sizes is told a minimum of 1. An INFO
    // always learns the real alignment, so that it can decide to ask for it in its GO.
    if (client->opt == NBD_OPT_INFO || blocksize) {
        check_align = sizes[0] = blk_get_request_alignment(exp->common.blk);
    } else {
        sizes[0] = 1;
    }
    assert(sizes[0] <= NBD_MAX_BUFFER_SIZE);
    // The three values are minimum, preferred and maximum size. With an alignment of 512 the first
    // two are 512 and 4096. A maximum transfer of 0 means that the backend has no limit, and
    // NBD_MAX_BUFFER_SIZE takes its place.
    sizes[1] = MAX(4096u, sizes[0]);
    uint32_t max_transfer = blk_get_max_transfer(exp->common.blk);
    sizes[2] = MIN(max_transfer ? max_transfer : (uint32_t)NBD_MAX_BUFFER_SIZE, (uint32_t)NBD_MAX_BUFFER_SIZE);
    uint8_t bs[12];
    for (int i = 0; i < 3; i++) {
        nbd_stl(bs + 4 * i, sizes[i]);
    }
    if (nbd_negotiate_send_info(client, NBD_INFO_BLOCK_SIZE, sizeof(bs), bs, errp) < 0) {
        return -EIO;
    }
    uint8_t ex[10];
    nbd_stq(ex, exp->size);
    nbd_stw(ex + 8, nbd_client_export_flags(client, exp,
                                            client->contexts.count != 0 || client->opt == NBD_OPT_INFO));
    if (nbd_negotiate_send_info(client, NBD_INFO_EXPORT, sizeof(ex), ex, errp) < 0) {
        return -EIO;
    }
    // The information has already been sent at this point; only the closing reply differs. It
    // tells a client that did not mention block sizes that this export needs them.
    if (client->opt == NBD_OPT_INFO && !blocksize && blk_get_request_alignment(exp->common.blk) > 1) {
        return nbd_negotiate_send_rep_err(client, NBD_REP_ERR_BLOCK_SIZE_REQD, errp,
                                          "request NBD_INFO_BLOCK_SIZE to use this export");
    }
    if (nbd_negotiate_send_rep(client, NBD_REP_ACK, errp) < 0) {
        return -EIO;
    }
    // The acknowledgement above ends negotiation for the client, which may send requests at once.
    // They wait in the socket until nbd_co_client_start schedules the first receiver.
    if (client->opt == NBD_OPT_GO) {
        client->check_align = check_align;
        nbd_client_attach(client, exp);
        return 1;
    }
    return 0;
}

// One NBD_REP_SERVER reply: name length, name, description. The description carries no length of
// its own; the client gets it by subtraction. For "disk" and "boot image" the payload is 4 + 4 +
// 10 = 18 bytes, and 18 - 4 - 4 leaves 10.
static int nbd_negotiate_send_rep_list(NBDClient *client, NBDExport *exp, Error **errp)
{
    const char *name = exp->name ? exp->name : "";
    const char *desc = exp->description ? exp->description : "";
    size_t name_len = strlen(name), desc_len = strlen(desc);
    assert(name_len <= NBD_MAX_STRING_SIZE && desc_len <= NBD_MAX_STRING_SIZE);
    if (nbd_negotiate_send_rep_len(client, NBD_REP_SERVER, (uint32_t)(name_len + desc_len + 4), errp) < 0) {
        return -EINVAL;
    }
    uint8_t l[4];
    nbd_stl(l, (uint32_t)name_len);
    if (nbd_write(client, l, 4, errp) < 0) {
        error_prepend(errp, "write failed (name length): ");
        return -EINVAL;
    }
    if (nbd_write(client, name, name_len, errp) < 0) {
        error_prepend(errp, "write failed (name buffer): ");
        return -EINVAL;
    }
    if (nbd_write(client, desc, desc_len, errp) < 0) {
        error_prepend(errp, "write failed (description buffer): ");
        return -EINVAL;
    }
    return 0;
}

static int nbd_negotiate_send_meta_context(NBDClient *client, const char *context, uint32_t id, Error **errp)
{
    size_t len = strlen(context);
    assert(len <= NBD_MAX_STRING_SIZE);
    // A listing selects nothing, so there is no id to use later and 0 is sent in its place.
    if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
        id = 0;
    }
    if (nbd_negotiate_send_rep_len(client, NBD_REP_META_CONTEXT, (uint32_t)(len + 4), errp) < 0) {
        return -EIO;
    }
    uint8_t b[4];
    nbd_stl(b, id);
    struct iovec iov[2] = {{b, 4}, {(void *)context, len}};
    return yio_channel_writev_all(client->ioc, iov, 2, errp) < 0 ? -EIO : 0;
}

// Parses one metadata query of LEN bytes: 1 when it was consumed (matched
// or skipped), 0 when the option was answered with an error, negative on
// a fatal error.
static int nbd_negotiate_meta_query(NBDClient *client, NBDMetaContexts *meta, Error **errp)
{
    uint8_t b[4];
    int ret = nbd_opt_read(client, b, 4, false, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_ldl(b);
    if (len > NBD_MAX_STRING_SIZE) {
        // Too long to match anything: skipped.
        return nbd_opt_skip(client, len, errp);
    }
    g_autofree char *query = (char *)g_malloc(len + 1);
    ret = nbd_opt_read(client, query, len, true, errp);
    if (ret <= 0) {
        return ret;
    }
    query[len] = 0;
    // A bare namespace such as "base:" acts as a wildcard when listing. When setting it selects
    // nothing, yet the query still counts as consumed.
    bool list = client->opt == NBD_OPT_LIST_META_CONTEXT;
    NBDExport *exp = meta->exp;
    if (g_str_has_prefix(query, "base:")) {
        const char *rest = query + 5;
        if ((!*rest && list) || strcmp(rest, "allocation") == 0) {
            meta->base_allocation = true;
        }
        return 1;
    }
    // "yavo:dirty-bitmap:b0" leaves "dirty-bitmap:b0" after 5 characters and "b0" after 13 more,
    // which is then compared with the name of every exported bitmap. A name that matches none is
    // not an error; the context is simply missing from the reply.
    if (g_str_has_prefix(query, "yavo:")) {
        const char *rest = query + 5;
        if (!*rest) {
            if (list) {
                meta->allocation_depth = exp->allocation_depth;
                for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
                    meta->bitmaps[i] = true;
                }
            }
        } else if (strcmp(rest, "allocation-depth") == 0) {
            // Copied from the export instead of set to true: asking for a context the export was
            // not configured with selects nothing.
            meta->allocation_depth = exp->allocation_depth;
        } else if (g_str_has_prefix(rest, "dirty-bitmap:")) {
            const char *bname = rest + 13;
            if (!*bname) {
                if (list) {
                    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
                        meta->bitmaps[i] = true;
                    }
                }
            } else {
                for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
                    if (strcmp(bname, bdrv_dirty_bitmap_name(exp->export_bitmaps[i])) == 0) {
                        meta->bitmaps[i] = true;
                    }
                }
            }
        }
        return 1;
    }
    return 1;
}

// Handles both LIST and SET: read the export name, run each query to mark contexts in META, then
// send one reply per marked context and an acknowledgement. LIST works on a local record that is
// freed at the end, while SET works on the client's own, so a listing never disturbs an earlier
// selection.
static int nbd_negotiate_meta_contexts(NBDClient *client, Error **errp)
{
    NBDMetaContexts local = {};
    NBDMetaContexts *meta;
    if (client->opt == NBD_OPT_SET_META_CONTEXT && client->mode < NBD_MODE_STRUCTURED) {
        return nbd_opt_invalid(client, errp, "request option '%s' when structured reply is not negotiated",
                               nbd_opt_lookup(client->opt));
    }
    if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
        meta = &local;
    } else {
        // The previous selection is thrown away before anything is read. A SET that fails later
        // therefore leaves the client with no contexts, as the count stays 0 until the
        // acknowledgement has been sent.
        meta = &client->contexts;
        g_free(meta->bitmaps);
        memset(meta, 0, sizeof(*meta));
    }
    g_autofree char *name = nullptr;
    int ret = nbd_opt_read_name(client, &name, nullptr, errp);
    if (ret <= 0) {
        goto out;
    }
    meta->exp = nbd_export_find(name);
    if (!meta->exp) {
        g_autofree char *sane = nbd_sanitize_name(name);
        ret = nbd_opt_drop(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present", sane);
        goto out;
    }
    // One element more than needed, since g_new0 returns null for zero elements and an export may
    // have no bitmaps.
    meta->bitmaps = g_new0(bool, meta->exp->nr_export_bitmaps + 1);
    {
        uint8_t b[4];
        ret = nbd_opt_read(client, b, 4, false, errp);
        if (ret <= 0) {
            goto out;
        }
        uint32_t nb_queries = nbd_ldl(b);
        // A listing without queries means everything the export offers. A SET without queries
        // selects nothing and ends with a plain acknowledgement.
        if (nb_queries == 0 && client->opt == NBD_OPT_LIST_META_CONTEXT) {
            meta->base_allocation = true;
            meta->allocation_depth = meta->exp->allocation_depth;
            for (size_t i = 0; i < meta->exp->nr_export_bitmaps; i++) {
                meta->bitmaps[i] = true;
            }
        }
        for (uint32_t i = 0; i < nb_queries; i++) {
            ret = nbd_negotiate_meta_query(client, meta, errp);
            if (ret <= 0) {
                goto out;
            }
        }
    }
    {
        size_t count = 0;
        // Contexts are announced in a fixed order, base allocation, depth, then bitmaps by index,
        // regardless of the order of the queries. Marks are flags, so a context asked for twice is
        // announced and counted once.
        if (meta->base_allocation) {
            ret = nbd_negotiate_send_meta_context(client, "base:allocation", NBD_META_ID_BASE_ALLOCATION, errp);
            if (ret < 0) {
                goto out;
            }
            count++;
        }
        if (meta->allocation_depth) {
            ret = nbd_negotiate_send_meta_context(client, "yavo:allocation-depth", NBD_META_ID_ALLOCATION_DEPTH,
                                                  errp);
            if (ret < 0) {
                goto out;
            }
            count++;
        }
        for (size_t i = 0; i < meta->exp->nr_export_bitmaps; i++) {
            if (!meta->bitmaps[i]) {
                continue;
            }
            g_autofree char *context =
                g_strdup_printf("yavo:dirty-bitmap:%s", bdrv_dirty_bitmap_name(meta->exp->export_bitmaps[i]));
            ret = nbd_negotiate_send_meta_context(client, context, (uint32_t)(NBD_META_ID_DIRTY_BITMAP + i), errp);
            if (ret < 0) {
                goto out;
            }
            count++;
        }
        ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
        if (ret == 0) {
            // Stored last, as a non-zero count is what the rest of the code takes as "contexts are
            // negotiated". It must equal the number of marks, which nbd_co_block_status asserts.
            meta->count = count;
        }
    }
out:
    if (meta == &local) {
        g_free(local.bitmaps);
    }
    return ret < 0 ? ret : 0;
}

// The option loop: 0 when an export was chosen, 1 when the client ended
// negotiation quietly, negative on failure (errp set).
static int nbd_negotiate_options(NBDClient *client, Error **errp)
{
    uint8_t b[8];
    if (nbd_read(client, b, 4, nullptr, nullptr) < 0) {
        return 1;  // closed before sending its flags: nothing to say
    }
    uint32_t flags = nbd_ldl(b);
    client->mode = NBD_MODE_EXPORT_NAME;
    bool fixed = false, no_zeroes = false;
    // Each known flag is cleared once handled, so whatever remains is a bit this server does not
    // know. Carrying on would leave the two sides with different ideas of the protocol, hence the
    // failure.
    if (flags & NBD_FLAG_C_FIXED_NEWSTYLE) {
        fixed = true;
        client->mode = NBD_MODE_SIMPLE;
        flags &= ~NBD_FLAG_C_FIXED_NEWSTYLE;
    }
    if (flags & NBD_FLAG_C_NO_ZEROES) {
        no_zeroes = true;
        flags &= ~NBD_FLAG_C_NO_ZEROES;
    }
    if (flags) {
        error_setg(errp, "Unknown client flags 0x%x received", flags);
        return -EINVAL;
    }
    for (;;) {
        if (nbd_read(client, b, 8, "opts magic", errp) < 0) {
            return -EINVAL;
        }
        if (nbd_ldq(b) != NBD_OPTS_MAGIC) {
            error_setg(errp, "Bad magic received");
            return -EINVAL;
        }
        if (nbd_read(client, b, 4, "option", errp) < 0) {
            return -EINVAL;
        }
        client->opt = nbd_ldl(b);
        if (nbd_read(client, b, 4, "option length", errp) < 0) {
            return -EINVAL;
        }
        uint32_t length = nbd_ldl(b);
        // Bounds what a single option can make the server read or discard. It is fatal because the
        // option's data is not consumed here and the stream cannot be continued.
        if (length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "len (%u) is larger than max len (%u)", length, NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        client->optlen = length;
        uint32_t option = client->opt;
        int ret;
        // Without the fixed handshake the client cannot interpret error replies, so anything but
        // NBD_OPT_EXPORT_NAME has to end the connection.
        if (!fixed) {
            // TLS is never configured here, so there is no pending upgrade.
            if (option == NBD_OPT_EXPORT_NAME) {
                return nbd_negotiate_handle_export_name(client, no_zeroes, errp);
            }
            error_setg(errp, "Unsupported option %u (%s)", option, nbd_opt_lookup(option));
            return -EINVAL;
        }
        switch (option) {
        case NBD_OPT_EXPORT_NAME:
            return nbd_negotiate_handle_export_name(client, no_zeroes, errp);
        case NBD_OPT_ABORT:
            // The client goes: a failed acknowledgement does not matter.
            nbd_negotiate_send_rep(client, NBD_REP_ACK, nullptr);
            return 1;
        case NBD_OPT_LIST:
            if (length) {
                ret = nbd_reject_length(client, false, errp);
            } else {
                ret = 0;
                // The loop also stops at the first failed write, since ret is then non-zero, and
                // the acknowledgement is left out in that case.
                for (NBDExport *exp = exports; exp && !ret; exp = exp->next) {
                    ret = nbd_negotiate_send_rep_list(client, exp, errp);
                }
                if (!ret) {
                    ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                }
            }
            break;
        case NBD_OPT_STARTTLS:
            if (length) {
                ret = nbd_reject_length(client, false, errp);
            } else {
                ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_POLICY, errp, "TLS not configured");
            }
            break;
        case NBD_OPT_INFO:
        case NBD_OPT_GO:
            ret = nbd_negotiate_handle_info(client, errp);
            if (ret == 1) {
                assert(option == NBD_OPT_GO);
                return 0;
            }
            break;
        case NBD_OPT_STRUCTURED_REPLY:
            if (length) {
                ret = nbd_reject_length(client, false, errp);
            } else if (client->mode >= NBD_MODE_EXTENDED) {
                ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_EXT_HEADER_REQD, errp,
                                                 "extended headers already negotiated");
            } else if (client->mode >= NBD_MODE_STRUCTURED) {
                ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                 "structured reply already negotiated");
            } else {
                ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                // The mode changes for the options that follow as well: NBD_OPT_SET_META_CONTEXT
                // is refused below this level, and the flags of a later GO include
                // NBD_FLAG_SEND_DF.
                client->mode = NBD_MODE_STRUCTURED;
            }
            break;
        case NBD_OPT_LIST_META_CONTEXT:
        case NBD_OPT_SET_META_CONTEXT:
            ret = nbd_negotiate_meta_contexts(client, errp);
            break;
        case NBD_OPT_EXTENDED_HEADERS:
            if (length) {
                ret = nbd_reject_length(client, false, errp);
            } else if (client->mode >= NBD_MODE_EXTENDED) {
                ret = nbd_negotiate_send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                                 "extended headers already negotiated");
            } else {
                ret = nbd_negotiate_send_rep(client, NBD_REP_ACK, errp);
                // Extended headers include all that structured replies give, so this may be
                // negotiated directly from simple mode. Asking for structured replies afterwards
                // is refused, because it would lower the mode.
                client->mode = NBD_MODE_EXTENDED;
            }
            break;
        default:
            // The data of an unknown option is discarded and the client told, so newer clients can
            // probe for options and fall back.
            ret = nbd_opt_drop(client, NBD_REP_ERR_UNSUP, errp, "Unsupported option %u (%s)", option,
                               nbd_opt_lookup(option));
            break;
        }
        if (ret < 0) {
            return ret;
        }
    }
}

// 0 on success, 1 when the connection ended without anything to report,
// negative with errp set on failure.
static int nbd_negotiate(NBDClient *client, Error **errp)
{
    Error *local_err = nullptr;
    // Reads must not block the thread that runs the coroutine. With a non-blocking channel they
    // yield instead, and other connections go on meanwhile.
    if (!yio_channel_set_blocking(client->ioc, false, &local_err)) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // Negotiation and requests may run in different contexts. This makes a waiting coroutine be
    // resumed in the context it is running in, rather than in one fixed for the channel.
    yio_channel_set_follow_coroutine_ctx(client->ioc, true);
    uint8_t greeting[18];
    nbd_stq(greeting, NBD_INIT_MAGIC);
    nbd_stq(greeting + 8, NBD_OPTS_MAGIC);
    nbd_stw(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
    // A peer that leaves before reading the greeting is not worth a message, so the error is not
    // collected and 1 is returned.
    if (nbd_write(client, greeting, sizeof(greeting), nullptr) < 0) {
        return 1;
    }
    int ret = nbd_negotiate_options(client, &local_err);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "option negotiation failed: ");
        return ret;
    }
    if (ret > 0) {
        error_free(local_err);
        return 1;
    }
    // Whichever option ended negotiation must have used up its data, as the next byte on the
    // stream is read as the start of a request header.
    assert(client->optlen == 0);
    return 0;
}

// Ends a handshake that takes too long. It only shuts the socket down; the pending read or write
// in the negotiation coroutine then fails, and that coroutine does the cleaning up.
static void nbd_handshake_timer_cb(void *opaque)
{
    SocketChannel *sioc = (SocketChannel *)opaque;
    yio_channel_shutdown(&sioc->parent, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

// Body of the coroutine made by nbd_client_new: negotiates, with an optional time limit, then
// either closes the client or starts the first receiver.
static void nbd_co_client_start(void *opaque)
{
    NBDClient *client = (NBDClient *)opaque;
    Error *local_err = nullptr;
    yavo_co_mutex_init(&client->send_lock);
    YAVOTimer *timer = nullptr;
    if (client->handshake_max_secs > 0) {
        timer = g_new0(YAVOTimer, 1);
        aio_timer_init(yavo_get_aio_context(), timer, YAVO_CLOCK_REALTIME, SCALE_NS, nbd_handshake_timer_cb,
                       client->sioc);
        timer_mod(timer, yavo_clock_get_ns(YAVO_CLOCK_REALTIME) +
                             (int64_t)client->handshake_max_secs * 1000000000LL);
    }
    int ret = nbd_negotiate(client, &local_err);
    // Removed on success and on failure alike, before anything else happens. The callback holds a
    // plain pointer to the socket, and firing later would cut an established connection.
    if (timer) {
        timer_del(timer);
        timer_deinit(timer);
        g_free(timer);
    }
    if (ret) {
        if (local_err) {
            error_report_err(local_err);
        }
        client_close(client, false);
        return;
    }
    // nbd_client_receive_next_request tests and changes fields shared with the drain callbacks, so
    // its callers hold the lock.
    yavo_mutex_lock(&client->lock);
    nbd_client_receive_next_request(client);
    yavo_mutex_unlock(&client->lock);
}

// Creates a client for an accepted socket and starts its negotiation at once. The coroutine runs
// inside this call until it first waits, so close_fn may already have been called by the time this
// returns. The client takes its own references on the socket; OWNER is only stored and handed back
// by nbd_client_owner.
void nbd_client_new(SocketChannel *sioc, uint32_t handshake_max_secs, NBDClientCloseFn close_fn, void *owner)
{
    NBDClient *client = g_new0(NBDClient, 1);
    client->refcount = 1;
    client->handshake_max_secs = handshake_max_secs;
    // The same object is kept under two types, each with a reference of its own, and
    // nbd_client_put drops both.
    client->sioc = sioc;
    object_ref(sioc);
    client->ioc = &sioc->parent;
    object_ref(client->ioc);
    client->close_fn = close_fn;
    client->owner = owner;
    yavo_mutex_init(&client->lock);
    // Turns off the delaying of small packets: replies are often just a header, and holding one
    // back would add to each request's latency.
    yio_channel_set_delay(client->ioc, false);
    nbd_set_socket_send_buffer(sioc);
    Coroutine *co = yavo_coroutine_create(nbd_co_client_start, client);
    yavo_coroutine_enter(co);
}

// ---------------------------------------------------------------------------
// Transmission: receiving requests

// Reads the request header into client->hdr: 1 when complete, 0 on end
// of file before any byte, -EAGAIN when a drain began while waiting
// (the bytes read so far are kept), -EIO with errp set on failure.
static int nbd_read_header_eof(NBDClient *client, size_t size, Error **errp)
{
    while (client->hdr_got < size) {
        // Continues where an interrupted read stopped. If 10 of 28 bytes had arrived when a drain
        // began, the next receiver asks for the remaining 18 and writes them from offset 10.
        struct iovec iov = {client->hdr + client->hdr_got, size - client->hdr_got};
        ssize_t len = yio_channel_readv(client->ioc, &iov, 1, errp);
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            yavo_mutex_lock(&client->lock);
            // Set before the kick, so that a drain waiting in the main loop polls again and finds
            // a receiver it can wake. Without the kick that wait might see the state from before
            // and sleep on.
            client->read_yielding = true;
            aio_wait_kick();
            yavo_mutex_unlock(&client->lock);
            yio_channel_yield(client->ioc, G_IO_IN);
            yavo_mutex_lock(&client->lock);
            client->read_yielding = false;
            // Read under the lock together with clearing read_yielding. A wake-up without a drain
            // just goes round the loop and tries the socket again.
            bool quiescing = client->quiescing;
            yavo_mutex_unlock(&client->lock);
            if (quiescing) {
                return -EAGAIN;
            }
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            // End of file between two requests is an ordinary way to leave and sets no error. In
            // the middle of a header it means that a request was lost, so it is reported.
            if (client->hdr_got) {
                error_setg(errp, "Unexpected end-of-file before all bytes were read");
                return -EIO;
            }
            return 0;
        }
        client->hdr_got += (size_t)len;
    }
    return 1;
}

// Reads and decodes one request header. Compact headers are 28 bytes with a 32-bit length at
// offset 24; extended ones are 32 bytes with a 64-bit length at the same place, the earlier fields
// being the same in both.
static int nbd_receive_request(NBDClient *client, NBDRequest *request, Error **errp)
{
    bool ext = client->mode >= NBD_MODE_EXTENDED;
    size_t size = ext ? NBD_EXTENDED_REQUEST_SIZE : NBD_REQUEST_SIZE;
    int ret = nbd_read_header_eof(client, size, errp);
    if (ret <= 0) {
        // A quiet end of file becomes -EIO with no error set, which nbd_trip turns into a
        // disconnect without a message. -EAGAIN is passed on unchanged.
        return ret == 0 ? -EIO : ret;
    }
    const uint8_t *b = client->hdr;
    // The header is complete, so the next one starts from the beginning. The bytes stay valid for
    // the decoding below because no other receiver can start until this one has finished.
    client->hdr_got = 0;
    uint32_t magic = nbd_ldl(b);
    request->flags = nbd_ldw(b + 4);
    request->type = nbd_ldw(b + 6);
    request->cookie = nbd_ldq(b + 8);
    request->from = nbd_ldq(b + 16);
    request->len = ext ? nbd_ldq(b + 24) : nbd_ldl(b + 24);
    request->mode = client->mode;
    uint32_t expect = ext ? NBD_EXTENDED_REQUEST_MAGIC : NBD_REQUEST_MAGIC;
    // The fields are decoded before this test so that the error reply can carry the cookie. As the
    // request never becomes complete, nbd_trip closes the connection after that reply.
    if (magic != expect) {
        error_setg(errp, "invalid magic (got 0x%x, expected 0x%x)", magic, expect);
        return -EINVAL;
    }
    return 0;
}

static void nbd_meta_contexts_free(NBDMetaContexts *m)
{
    if (m) {
        g_free(m->bitmaps);
        g_free(m);
    }
}

// Reads and checks the block-status payload of an extended request.
static int nbd_co_block_status_payload_read(NBDClient *client, NBDRequest *request, Error **errp)
{
    uint64_t payload_len = request->len;
    if (payload_len > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "len (%" PRIu64 ") is larger than max len (%u)", payload_len, NBD_MAX_BUFFER_SIZE);
        return -EINVAL;
    }
    assert(client->contexts.exp == client->exp);
    NBDExport *exp = client->exp;
    NBDMetaContexts *m = g_new0(NBDMetaContexts, 1);
    m->exp = exp;
    m->bitmaps = g_new0(bool, exp->nr_export_bitmaps + 1);
    // Handed to the request at once, so nbd_trip frees it on every later outcome, failed reads
    // included.
    request->contexts = m;
    size_t count = 0;
    // The payload is an 8-byte length followed by 4-byte context ids. There can be no more ids
    // than were negotiated: with two contexts the largest valid payload is 8 + 4 * 2 = 16 bytes. A
    // payload with no ids passes here but leaves the count at 0, which is answered with an error
    // later.
    if (payload_len % 4 == 0 && payload_len >= 8 && payload_len <= 8 + 4 * (uint64_t)client->contexts.count) {
        g_autofree uint8_t *buf = (uint8_t *)g_malloc(payload_len);
        if (nbd_read(client, buf, payload_len, "CMD_BLOCK_STATUS data", errp) < 0) {
            return -EIO;
        }
        bool valid = true;
        // An id is accepted only if it was negotiated and has not been seen yet, so a repeated id
        // makes the payload invalid. For bitmaps the lower bound is tested first, which keeps the
        // subtraction from wrapping around.
        for (uint64_t i = 8; i < payload_len && valid; i += 4) {
            uint32_t id = nbd_ldl(buf + i);
            if (id == NBD_META_ID_BASE_ALLOCATION && client->contexts.base_allocation && !m->base_allocation) {
                m->base_allocation = true;
            } else if (id == NBD_META_ID_ALLOCATION_DEPTH && client->contexts.allocation_depth &&
                       !m->allocation_depth) {
                m->allocation_depth = true;
            } else if (id >= NBD_META_ID_DIRTY_BITMAP && id - NBD_META_ID_DIRTY_BITMAP < exp->nr_export_bitmaps &&
                       client->contexts.bitmaps[id - NBD_META_ID_DIRTY_BITMAP] &&
                       !m->bitmaps[id - NBD_META_ID_DIRTY_BITMAP]) {
                m->bitmaps[id - NBD_META_ID_DIRTY_BITMAP] = true;
            } else {
                valid = false;
            }
            count++;
        }
        if (valid) {
            // Until now the request's length was that of the payload. From here on it is the
            // length of the range being asked about.
            request->len = nbd_ldq(buf);
            m->count = count;
            return 0;
        }
        // A malformed list is not a receive error, as the payload has been read and the stream is
        // in step. An empty selection is returned instead, and nbd_co_block_status answers it with
        // -EINVAL while the connection lives on.
        request->len = 0;
        m->count = 0;
        memset(m->bitmaps, 0, exp->nr_export_bitmaps + 1);
        m->base_allocation = m->allocation_depth = false;
        return 0;
    }
    request->len = 0;
    m->count = 0;
    return nbd_drop(client->ioc, payload_len, errp) < 0 ? -EIO : 0;
}

// Receives one request and checks it: 0, -EAGAIN (a drain began), -EIO
// (disconnect), or another negative error to answer.
// A buffer of at least LEN bytes for REQ's data: a kept one of its size
// class when the client has one.
static uint8_t *nbd_request_buf_get(NBDRequestData *req, uint64_t len)
{
    NBDClient *client = req->client;
    // Very large buffers are not kept. A data_size of 0 makes nbd_request_put free this one.
    if (len > NBD_KEPT_BUFFER_MAX) {
        req->data_size = 0;
        return (uint8_t *)blk_try_blockalign(client->exp->common.blk, (size_t)len);
    }
    // Rounds up to a class: 1 and 4096 both give 4096, while 5000 gives 8192. Buffers are
    // allocated at the full class size so that any later request of the class fits.
    size_t size = 4096;
    while (size < len) {
        size <<= 1;
    }
    req->data_size = size;
    void *buf = nullptr;
    yavo_mutex_lock(&client->lock);
    for (int i = 0; i < client->nb_kept; i++) {
        if (client->kept[i].size == size) {
            buf = client->kept[i].buf;
            // The last entry fills the gap, so the array stays dense and its order has no meaning.
            // A buffer taken from here holds old data, which its user has to overwrite.
            client->kept[i] = client->kept[--client->nb_kept];
            break;
        }
    }
    if (!buf && client->nb_kept == NBD_KEPT_BUFFERS) {
        // Make room for this size class: give back another one.
        yavo_vfree(client->kept[0].buf);
        client->kept[0] = client->kept[--client->nb_kept];
    }
    yavo_mutex_unlock(&client->lock);
    // Allocation happens outside the lock. Null means out of memory, and the caller has to handle
    // it.
    return buf ? (uint8_t *)buf : (uint8_t *)blk_try_blockalign(client->exp->common.blk, size);
}

// Receives one request with its payload and checks it against the mode and the export. The checks
// are ordered around the stream: data the client has sent is consumed before most errors are
// returned, so that the connection can continue after the error reply. What cannot be consumed
// leaves req->complete false.
static int nbd_co_receive_request(NBDRequestData *req, NBDRequest *request, Error **errp)
{
    NBDClient *client = req->client;
    bool extended_with_payload;
    bool check_length = false;
    bool check_rofs = false;
    bool allocate_buffer = false;
    bool payload_okay = false;
    uint64_t payload_len = 0;
    int valid_flags = NBD_CMD_FLAG_FUA;
    int ret = nbd_receive_request(client, request, errp);
    if (ret < 0) {
        return ret;
    }
    extended_with_payload = client->mode >= NBD_MODE_EXTENDED && (request->flags & NBD_CMD_FLAG_PAYLOAD_LEN);
    if (extended_with_payload) {
        payload_len = request->len;
        // With the payload flag the length field counts bytes on the wire, so it is bounded for
        // any command, including those that otherwise accept any length.
        check_length = true;
    }
    switch (request->type) {
    case NBD_CMD_DISC:
        // No reply is sent for a disconnect request. -EIO without an error set takes the silent
        // way out in nbd_trip.
        req->complete = true;
        return -EIO;
    case NBD_CMD_READ:
        if (client->mode >= NBD_MODE_STRUCTURED) {
            valid_flags |= NBD_CMD_FLAG_DF;
        }
        check_length = true;
        allocate_buffer = true;
        break;
    case NBD_CMD_WRITE:
        if (client->mode >= NBD_MODE_EXTENDED) {
            valid_flags |= NBD_CMD_FLAG_PAYLOAD_LEN;
        }
        payload_okay = true;
        // A write carries data in each mode, with or without the extended payload flag, so the
        // length is taken as the payload here in any case.
        payload_len = request->len;
        check_length = true;
        allocate_buffer = true;
        check_rofs = true;
        break;
    case NBD_CMD_FLUSH:
        break;
    case NBD_CMD_TRIM:
        check_rofs = true;
        break;
    case NBD_CMD_CACHE:
        check_length = true;
        break;
    case NBD_CMD_WRITE_ZEROES:
        valid_flags |= NBD_CMD_FLAG_NO_HOLE | NBD_CMD_FLAG_FAST_ZERO;
        check_rofs = true;
        break;
    case NBD_CMD_BLOCK_STATUS:
        valid_flags |= NBD_CMD_FLAG_REQ_ONE;
        if (extended_with_payload) {
            valid_flags |= NBD_CMD_FLAG_PAYLOAD_LEN;
            ret = nbd_co_block_status_payload_read(client, request, errp);
            if (ret < 0) {
                return ret;
            }
            // The payload has been read by the call above, and request->len now means the queried
            // range, which may be larger than a buffer. The limit on buffer sizes must no longer
            // be applied to it.
            payload_len = 0;
            check_length = false;
        } else {
            // Shared with the client, not copied. nbd_trip compares against this address to know
            // that there is nothing to free.
            request->contexts = &client->contexts;
        }
        break;
    default:
        break;
    }
    // Nothing follows the header, or it has already been read, so even a request refused below
    // leaves the stream in step. An oversized read is thus answered with an error and the
    // connection goes on, whereas an oversized write ends it.
    if (!payload_len) {
        req->complete = true;
    }
    if (check_length && request->len > NBD_MAX_BUFFER_SIZE) {
        // The payload, if any, stays unread: the reply ends the connection.
        error_setg(errp, "len (%" PRIu64 ") is larger than max len (%u)", request->len, NBD_MAX_BUFFER_SIZE);
        return -EINVAL;
    }
    if (payload_len && !payload_okay) {
        // Only writes carry data: drop it and let the flag check fail.
        if (nbd_drop(client->ioc, payload_len, errp) < 0) {
            return -EIO;
        }
        req->complete = true;
        request->len = 0;
        payload_len = 0;
    }
    if (allocate_buffer) {
        // A length of 0 still asks for one byte, so that a null buffer can only mean that memory
        // ran out.
        req->data = nbd_request_buf_get(req, request->len ? request->len : 1);
        if (!req->data) {
            error_setg(errp, "No memory");
            return -ENOMEM;
        }
    }
    if (payload_len) {
        assert(request->type == NBD_CMD_WRITE);
        if (nbd_read(client, req->data, request->len, "CMD_WRITE data", errp) < 0) {
            return -EIO;
        }
        req->complete = true;
    }
    // Tested only after the payload was read: a refused write must not leave its data to be parsed
    // as the next header.
    if ((client->exp->nbdflags & NBD_FLAG_READ_ONLY) && check_rofs) {
        error_setg(errp, "Export is read-only");
        return -EROFS;
    }
    // Compares with the space left instead of adding, as from + len could overflow 64 bits. With a
    // size of 4096, from 4000 and len 200, only 96 bytes are left and the request is refused. The
    // first test keeps the subtraction from wrapping.
    if (request->from > client->exp->size || request->len > client->exp->size - request->from) {
        error_setg(errp, "operation past EOF; From: %" PRIu64 ", Len: %" PRIu64 ", Size: %" PRIu64,
                   request->from, request->len, client->exp->size);
        return (request->type == NBD_CMD_WRITE || request->type == NBD_CMD_WRITE_ZEROES) ? -ENOSPC : -EINVAL;
    }
    if (request->flags & ~valid_flags) {
        error_setg(errp, "unsupported flags for command %s (got 0x%x)", nbd_cmd_lookup(request->type),
                   request->flags);
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Transmission: replies

// Replies of at least this many bytes are first written by a worker of
// the pool. Copying the data into the socket is the largest cost of a
// read; in the export's context it would be paid for every connection of
// the export in turn, on a worker the connections' copies overlap.
static const size_t NBD_SEND_IN_WORKER_MIN = (size_t)64 << 10;

// Arguments and result of one write done by a pool worker. It lives on the stack of the sending
// coroutine, which stays suspended until the worker has finished.
typedef struct NBDSendWork {
    IoChannel *ioc;
    struct iovec *iov;
    unsigned niov;
    ssize_t len;
} NBDSendWork;

// One vectored write that never waits: when the socket is full, the
// request's coroutine waits for room in the export's context (a worker
// never waits for a peer) and hands the rest to a worker again.
static int nbd_send_work(void *opaque)
{
    NBDSendWork *w = (NBDSendWork *)opaque;
    w->len = yio_channel_writev(w->ioc, w->iov, w->niov, nullptr);
    return 0;
}

// Sends one reply message, header and data together, under send_lock. Large messages are written
// by pool workers as far as the socket takes them, and the coroutine waits in between; the rest,
// and small messages from the start, are written by the coroutine itself.
static int nbd_co_send_iov(NBDClient *client, struct iovec *iov, unsigned niov, Error **errp)
{
    yavo_co_mutex_lock(&client->send_lock);
    client->send_coroutine = yavo_coroutine_self();
    struct iovec local[3];
    if (niov <= G_N_ELEMENTS(local)) {
        // Partial writes move the vector's start and shorten its first entry, so the work is done
        // on a copy and the caller's array stays as it was. Three entries cover the largest vector
        // built in the reply functions here.
        memcpy(local, iov, niov * sizeof(*iov));
        iov = local;
        // The size is tested anew after each partial write. If a worker gets 60 KiB of a 100 KiB
        // reply into the socket, the 40 KiB left are under the limit and the loop ends, leaving
        // them to the final write.
        while (niov && iov_size(iov, niov) >= NBD_SEND_IN_WORKER_MIN) {
            NBDSendWork w = {client->ioc, iov, niov, 0};
            thread_pool_submit_co(nbd_send_work, &w);
            if (w.len < 0 && w.len != YIO_CHANNEL_ERR_BLOCK) {
                break;  // the write below fails again and reports it
            }
            if (w.len > 0) {
                iov_discard_front(&iov, &niov, (size_t)w.len);
            }
            if (niov) {
                // The socket is full: wait until the peer has read some.
                yio_channel_wait_cond(client->ioc, G_IO_OUT);
            }
        }
    }
    // With no entries left the workers have sent everything and the result is 0.
    int ret = niov && yio_channel_writev_all(client->ioc, iov, niov, errp) < 0 ? -EIO : 0;
    client->send_coroutine = nullptr;
    yavo_co_mutex_unlock(&client->send_lock);
    return ret;
}

// The reply without chunks: a 16-byte header, then data for a successful read. Data and an error
// exclude each other. In structured mode this form is still used to acknowledge commands, but not
// for reads, and extended mode does not use it at all.
static int nbd_co_send_simple_reply(NBDClient *client, NBDRequest *request, uint32_t error, void *data,
                                    size_t len, Error **errp)
{
    assert(!len || !error);
    assert(len <= NBD_MAX_BUFFER_SIZE);
    assert(client->mode < NBD_MODE_STRUCTURED ||
           (client->mode == NBD_MODE_STRUCTURED && request->type != NBD_CMD_READ));
    uint8_t h[NBD_SIMPLE_REPLY_SIZE];
    nbd_stl(h, NBD_SIMPLE_REPLY_MAGIC);
    nbd_stl(h + 4, (uint32_t)system_errno_to_nbd_errno((int)error));
    nbd_stq(h + 8, request->cookie);
    struct iovec iov[2] = {{h, sizeof(h)}, {data, len}};
    return nbd_co_send_iov(client, iov, len ? 2 : 1, errp);
}

// Fills HDR (32 bytes at least) with a chunk header; its size.
static size_t set_be_chunk(NBDClient *client, uint8_t *hdr, uint16_t flags, uint16_t type, NBDRequest *request,
                           uint64_t length)
{
    // The extra 8 allows for the offset that precedes the data in a read chunk of the largest
    // size.
    assert(length <= NBD_MAX_BUFFER_SIZE + 8);
    // The extended header is 32 bytes and repeats the request's offset; the structured one is 20
    // bytes with a 32-bit length. Both fit the 32-byte buffers of the callers.
    if (client->mode >= NBD_MODE_EXTENDED) {
        nbd_stl(hdr, NBD_EXTENDED_REPLY_MAGIC);
        nbd_stw(hdr + 4, flags);
        nbd_stw(hdr + 6, type);
        nbd_stq(hdr + 8, request->cookie);
        nbd_stq(hdr + 16, request->from);
        nbd_stq(hdr + 24, length);
        return NBD_EXTENDED_REPLY_SIZE;
    }
    nbd_stl(hdr, NBD_STRUCTURED_REPLY_MAGIC);
    nbd_stw(hdr + 4, flags);
    nbd_stw(hdr + 6, type);
    nbd_stq(hdr + 8, request->cookie);
    nbd_stl(hdr + 16, (uint32_t)length);
    return NBD_STRUCTURED_REPLY_SIZE;
}

static int nbd_co_send_chunk_done(NBDClient *client, NBDRequest *request, Error **errp)
{
    uint8_t h[32];
    struct iovec iov = {h, set_be_chunk(client, h, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, request, 0)};
    return nbd_co_send_iov(client, &iov, 1, errp);
}

// One chunk of read data, preceded by its 8-byte offset in the export, which is why the chunk
// length is size + 8. FINAL marks the last chunk of the reply; a later one for the same request
// would break the protocol.
static int nbd_co_send_chunk_read(NBDClient *client, NBDRequest *request, uint64_t offset, void *data,
                                  uint64_t size, bool final, Error **errp)
{
    assert(size && size <= NBD_MAX_BUFFER_SIZE);
    uint8_t h[32], off[8];
    nbd_stq(off, offset);
    struct iovec iov[3] = {
        {h, set_be_chunk(client, h, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_DATA, request, size + 8)},
        {off, 8},
        {data, size},
    };
    return nbd_co_send_iov(client, iov, 3, errp);
}

// An error chunk with an optional text. It carries the done flag, so it must be the last chunk of
// the reply. Its payload is the error 4, the text length 2 and the text.
static int nbd_co_send_chunk_error(NBDClient *client, NBDRequest *request, uint32_t error, const char *msg,
                                   Error **errp)
{
    uint32_t nbd_err = (uint32_t)system_errno_to_nbd_errno((int)error);
    size_t len = msg ? strlen(msg) : 0;
    // The text length field has 16 bits; a longer text is cut, not refused.
    len = MIN(len, (size_t)UINT16_MAX);
    assert(nbd_err);
    uint8_t h[32], p[6];
    nbd_stl(p, nbd_err);
    nbd_stw(p + 4, (uint16_t)len);
    struct iovec iov[3] = {
        {h, set_be_chunk(client, h, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, request, 6 + len)},
        {p, 6},
        {(void *)msg, len},
    };
    return nbd_co_send_iov(client, iov, len ? 3 : 2, errp);
}

// Answers a request that returns no data, in the form that the mode requires: an error chunk for
// failures from structured mode up, a lone done chunk for success in extended mode, a simple reply
// otherwise. RET is a negative errno or a success value; positive values count as success.
// ERROR_MSG is not sent in a simple reply, which has no room for it.
static int nbd_send_generic_reply(NBDClient *client, NBDRequest *request, int ret, const char *error_msg,
                                  Error **errp)
{
    if (client->mode >= NBD_MODE_STRUCTURED && ret < 0) {
        return nbd_co_send_chunk_error(client, request, (uint32_t)-ret, error_msg, errp);
    }
    if (client->mode >= NBD_MODE_EXTENDED) {
        return nbd_co_send_chunk_done(client, request, errp);
    }
    return nbd_co_send_simple_reply(client, request, ret < 0 ? (uint32_t)-ret : 0, nullptr, 0, errp);
}

// Reads data for a reply. While the connection has other requests in
// flight (besides this one and the receiver of the next), a large read
// goes to the worker pool even from the page cache: the reads of the
// client's requests then overlap with each other and with the replies
// being written, instead of taking turns in the export's context. A lone
// request keeps the quicker copy in the context.
static int nbd_co_read_data(NBDClient *client, uint64_t offset, uint64_t bytes, uint8_t *data)
{
    // With a count of 2, this request and the waiting receiver, the flags are 0. A third one means
    // that another request is in flight, and the pool is preferred. The unlocked load may be
    // slightly out of date, which only affects speed.
    int flags = __atomic_load_n(&client->nb_requests, __ATOMIC_RELAXED) > 2 ? BDRV_REQ_PREFER_POOL : 0;
    struct iovec iov = {data, (size_t)bytes};
    YAVOIOVector v;
    yavo_iovec_init_external(&v, &iov, 1);
    return blk_co_preadv(client->exp->common.blk, (int64_t)offset, (int64_t)bytes, &v, flags);
}

// Answers a read in pieces, one chunk for each run of equal status: zero runs become 12-byte hole
// chunks and are not read from the backend, the others are read into the matching part of DATA and
// sent. The last piece carries the done flag.
static int nbd_co_send_sparse_read(NBDClient *client, NBDRequest *request, uint64_t offset, uint8_t *data,
                                   uint64_t size, Error **errp)
{
    NBDExport *exp = client->exp;
    uint64_t progress = 0;
    int ret = 0;
    while (progress < size) {
        int64_t pnum = 0;
        int status = blk_co_block_status_above(exp->common.blk, nullptr, (int64_t)(offset + progress),
                                               (int64_t)(size - progress), &pnum, nullptr, nullptr);
        if (status < 0) {
            g_autofree char *msg = g_strdup_printf("unable to check for holes: %s", strerror(-status));
            // Earlier chunks may have been sent already. The error chunk ends the reply in their
            // place, so the loop must not go on after it.
            return nbd_co_send_chunk_error(client, request, (uint32_t)-status, msg, errp);
        }
        // Without progress the loop would never end, and a run beyond the range would keep the
        // exact comparison for the final chunk from being met.
        assert(pnum > 0 && (uint64_t)pnum <= size - progress);
        bool final = progress + (uint64_t)pnum == size;
        if (status & BDRV_BLOCK_ZERO) {
            uint8_t h[32], p[12];
            nbd_stq(p, offset + progress);
            nbd_stl(p + 8, (uint32_t)pnum);
            struct iovec iov[2] = {
                {h, set_be_chunk(client, h, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_HOLE, request,
                                 12)},
                {p, 12},
            };
            ret = nbd_co_send_iov(client, iov, 2, errp);
        } else {
            ret = nbd_co_read_data(client, offset + progress, (uint64_t)pnum, data + progress);
            if (ret < 0) {
                // Unlike a failed status query, this produces no error chunk. The negative result
                // goes up to nbd_trip, which reports it and closes the connection.
                error_setg_errno(errp, -ret, "reading from file failed");
                break;
            }
            ret = nbd_co_send_chunk_read(client, request, offset + progress, data + progress, (uint64_t)pnum,
                                         final, errp);
        }
        if (ret < 0) {
            break;
        }
        progress += (uint64_t)pnum;
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Block status

typedef struct NBDExtent {
    uint64_t length;
    uint64_t flags;
} NBDExtent;

// Collects the extents of one context for one reply. Neighbours with equal flags are merged on the
// way in, so the number of extents stays small and nb_alloc limits distinct runs, not calls.
typedef struct NBDExtentArray {
    NBDExtent *extents;
    unsigned nb_alloc;
    unsigned count;
    uint64_t total_length;
    bool extended;
    // Cleared at the first extent that does not fit. A later, mergeable one would otherwise be
    // joined to an extent it does not touch, hence the assertion in nbd_extent_array_add.
    bool can_add;
} NBDExtentArray;

static NBDExtentArray *nbd_extent_array_new(unsigned nb_alloc, NBDMode mode)
{
    assert(mode >= NBD_MODE_STRUCTURED);
    NBDExtentArray *ea = g_new0(NBDExtentArray, 1);
    ea->nb_alloc = nb_alloc;
    ea->extents = g_new(NBDExtent, nb_alloc);
    ea->extended = mode >= NBD_MODE_EXTENDED;
    ea->can_add = true;
    return ea;
}

static void nbd_extent_array_free(NBDExtentArray *ea)
{
    g_free(ea->extents);
    g_free(ea);
}

// 0, or -1 when the array is full (and can take nothing more).
static int nbd_extent_array_add(NBDExtentArray *ea, uint64_t length, uint32_t flags)
{
    assert(ea->can_add);
    // Empty runs are accepted and ignored, which lets callers pass the gap in front of a dirty
    // area without testing it.
    if (!length) {
        return 0;
    }
    if (!ea->extended) {
        assert(length <= UINT32_MAX);
    }
    // Merging works even when the array is full. In compact form the sum must fit 32 bits: 3 GiB
    // followed by 2 GiB with equal flags gives two extents, while an extended array keeps one of 5
    // GiB.
    if (ea->count > 0 && flags == ea->extents[ea->count - 1].flags) {
        uint64_t sum = ea->extents[ea->count - 1].length + length;
        if (sum <= UINT32_MAX || ea->extended) {
            ea->extents[ea->count - 1].length = sum;
            ea->total_length += length;
            return 0;
        }
    }
    if (ea->count >= ea->nb_alloc) {
        ea->can_add = false;
        return -1;
    }
    ea->total_length += length;
    ea->extents[ea->count] = NBDExtent{length, flags};
    ea->count++;
    return 0;
}

// Describes a range by allocation and zero status. A full array ends the walk early with success:
// a reply may cover less than was asked, and the client asks again for the rest.
static int blockstatus_to_extents(BlockBackend *blk, uint64_t offset, uint64_t bytes, NBDExtentArray *ea)
{
    while (bytes) {
        int64_t num = 0;
        // Compact extents store 32-bit lengths, so the query itself is limited and the run
        // returned cannot exceed what the array accepts.
        uint64_t max = ea->extended ? bytes : MIN(bytes, (uint64_t)INT32_MAX);
        int ret = blk_co_block_status_above(blk, nullptr, (int64_t)offset, (int64_t)max, &num, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        // The hole flag is the absence of data and the zero flag is taken over directly. A run
        // with both data and zero gives NBD_STATE_ZERO alone, and a run with neither gives
        // NBD_STATE_HOLE alone.
        uint32_t flags = (ret & BDRV_BLOCK_DATA ? 0 : NBD_STATE_HOLE) | (ret & BDRV_BLOCK_ZERO ? NBD_STATE_ZERO : 0);
        if (nbd_extent_array_add(ea, (uint64_t)num, flags) < 0) {
            return 0;
        }
        offset += (uint64_t)num;
        bytes -= (uint64_t)num;
    }
    return 0;
}

// Same walk as blockstatus_to_extents, but the non-negative result of the allocation query is
// stored unchanged as the extent's flags.
static int blockalloc_to_extents(BlockBackend *blk, uint64_t offset, uint64_t bytes, NBDExtentArray *ea)
{
    while (bytes) {
        int64_t num = 0;
        uint64_t max = ea->extended ? bytes : MIN(bytes, (uint64_t)INT32_MAX);
        int ret = blk_co_is_allocated_above(blk, nullptr, false, (int64_t)offset, (int64_t)max, &num);
        if (ret < 0) {
            return ret;
        }
        if (nbd_extent_array_add(ea, (uint64_t)num, (uint32_t)ret) < 0) {
            return 0;
        }
        offset += (uint64_t)num;
        bytes -= (uint64_t)num;
    }
    return 0;
}

// Turns a bitmap range into alternating clean and dirty extents. For a 1 MiB range with 256 KiB to
// 512 KiB dirty, the loop adds 256 KiB clean and 256 KiB dirty, and the tail adds 512 KiB clean. A
// dirty area at the very start gives an empty clean run, which is ignored.
static void bitmap_to_extents(BdrvDirtyBitmap *bitmap, uint64_t offset, uint64_t length, NBDExtentArray *ea)
{
    uint64_t begin = offset, end = offset + length;
    int64_t bound = ea->extended ? INT64_MAX : INT32_MAX;
    int64_t dirty_start, dirty_count;
    bool full = false;
    while (begin < end &&
           bdrv_dirty_bitmap_next_dirty_area(bitmap, (int64_t)begin, (int64_t)end, bound, &dirty_start, &dirty_count)) {
        // The order of the two calls matters: if the clean part does not fit, the dirty one is not
        // tried, as the array no longer accepts anything.
        if (nbd_extent_array_add(ea, (uint64_t)dirty_start - begin, 0) < 0 ||
            nbd_extent_array_add(ea, (uint64_t)dirty_count, NBD_STATE_DIRTY) < 0) {
            full = true;
            break;
        }
        begin = (uint64_t)(dirty_start + dirty_count);
    }
    if (!full) {
        // The clean tail, in pieces that fit a compact extent.
        while (begin < end) {
            uint64_t piece = MIN(end - begin, (uint64_t)bound);
            if (nbd_extent_array_add(ea, piece, 0) < 0) {
                break;
            }
            begin += piece;
        }
    }
}

// Sends the extents of one context as a single chunk. Extended form has the id, a count and 16
// bytes per extent; compact form has the id and 8 bytes per extent, the number following from the
// chunk length. Three extents take 8 + 48 = 56 or 4 + 24 = 28 bytes of payload.
static int nbd_co_send_extents(NBDClient *client, NBDRequest *request, NBDExtentArray *ea, bool last,
                               uint32_t context_id, Error **errp)
{
    uint8_t h[32];
    if (client->mode >= NBD_MODE_EXTENDED) {
        uint8_t p[8];
        nbd_stl(p, context_id);
        nbd_stl(p + 4, ea->count);
        g_autofree uint8_t *ext = (uint8_t *)g_malloc(16 * (size_t)MAX(ea->count, 1u));
        for (unsigned i = 0; i < ea->count; i++) {
            nbd_stq(ext + 16 * i, ea->extents[i].length);
            nbd_stq(ext + 16 * i + 8, ea->extents[i].flags);
        }
        size_t ext_len = 16 * (size_t)ea->count;
        struct iovec iov[3] = {
            {h, set_be_chunk(client, h, last ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_BLOCK_STATUS_EXT, request,
                             8 + ext_len)},
            {p, 8},
            {ext, ext_len},
        };
        return nbd_co_send_iov(client, iov, 3, errp);
    }
    uint8_t p[4];
    nbd_stl(p, context_id);
    g_autofree uint8_t *ext = (uint8_t *)g_malloc(8 * (size_t)MAX(ea->count, 1u));
    for (unsigned i = 0; i < ea->count; i++) {
        assert(ea->extents[i].length <= UINT32_MAX && ea->extents[i].flags <= UINT32_MAX);
        nbd_stl(ext + 8 * i, (uint32_t)ea->extents[i].length);
        nbd_stl(ext + 8 * i + 4, (uint32_t)ea->extents[i].flags);
    }
    size_t ext_len = 8 * (size_t)ea->count;
    struct iovec iov[3] = {
        {h, set_be_chunk(client, h, last ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_BLOCK_STATUS, request,
                         4 + ext_len)},
        {p, 4},
        {ext, ext_len},
    };
    return nbd_co_send_iov(client, iov, 3, errp);
}

// One block-status request: every selected context answers in its fixed
// order, one chunk each. A context whose query fails is answered with an
// error chunk that ends the reply: nothing follows a chunk that carries
// NBD_REPLY_FLAG_DONE.
static int nbd_co_block_status(NBDClient *client, NBDRequest *request, Error **errp)
{
    NBDExport *exp = client->exp;
    NBDMetaContexts *contexts = request->contexts;
    assert(contexts);
    if (client->mode < NBD_MODE_EXTENDED) {
        assert(request->len <= UINT32_MAX);
    }
    if (!contexts->count) {
        // An empty selection has two causes. If the client did negotiate contexts, it must come
        // from a payload that was rejected or listed no ids.
        const char *msg = client->contexts.count ? "CMD_BLOCK_STATUS payload not valid"
                                                 : "CMD_BLOCK_STATUS not negotiated";
        return nbd_send_generic_reply(client, request, -EINVAL, msg, errp);
    }
    if (request->len == 0) {
        return nbd_send_generic_reply(client, request, -EINVAL, "need non-zero length", errp);
    }
    // With NBD_CMD_FLAG_REQ_ONE a single extent is returned. It still grows by merging until a run
    // with other flags appears.
    unsigned nb_extents = (request->flags & NBD_CMD_FLAG_REQ_ONE) ? 1 : NBD_MAX_BLOCK_STATUS_EXTENTS;
    // Counts down to find the last chunk, which alone may carry the done flag. With base
    // allocation and one bitmap selected it goes from 2 to 1 to 0, and the bitmap's chunk ends the
    // reply.
    size_t left = contexts->count;
    size_t answered = 0;
    for (size_t k = 0; k < 2 + exp->nr_export_bitmaps; k++) {
        bool wanted;
        uint32_t id;
        if (k == 0) {
            wanted = contexts->base_allocation;
            id = NBD_META_ID_BASE_ALLOCATION;
        } else if (k == 1) {
            wanted = contexts->allocation_depth;
            id = NBD_META_ID_ALLOCATION_DEPTH;
        } else {
            wanted = contexts->bitmaps[k - 2];
            // Index 2 is the first bitmap, so k = 3 gives the first bitmap id plus 1, the same id
            // that was announced during negotiation.
            id = (uint32_t)(NBD_META_ID_DIRTY_BITMAP + k - 2);
        }
        if (!wanted) {
            continue;
        }
        left--;
        answered++;
        NBDExtentArray *ea = nbd_extent_array_new(nb_extents, client->mode);
        int ret = 0;
        if (k == 0) {
            ret = blockstatus_to_extents(exp->common.blk, request->from, request->len, ea);
        } else if (k == 1) {
            ret = blockalloc_to_extents(exp->common.blk, request->from, request->len, ea);
        } else {
            bitmap_to_extents(exp->export_bitmaps[k - 2], request->from, request->len, ea);
        }
        if (ret < 0) {
            nbd_extent_array_free(ea);
            g_autofree char *msg = g_strdup_printf("can't get block status: %s", strerror(-ret));
            return nbd_co_send_chunk_error(client, request, (uint32_t)-ret, msg, errp);
        }
        ret = nbd_co_send_extents(client, request, ea, left == 0, id, errp);
        nbd_extent_array_free(ea);
        if (ret < 0) {
            return ret;
        }
    }
    assert(answered == contexts->count);
    return 0;
}

// ---------------------------------------------------------------------------
// Executing requests

static int nbd_do_cmd_read(NBDClient *client, NBDRequest *request, uint8_t *data, Error **errp)
{
    NBDExport *exp = client->exp;
    // Flushed before the read, so that what the client is given has reached stable storage.
    if (request->flags & NBD_CMD_FLAG_FUA) {
        int ret = blk_co_flush(exp->common.blk);
        if (ret < 0) {
            return nbd_send_generic_reply(client, request, ret, "flush failed", errp);
        }
    }
    // A client that sets the DF flag wants the data in one piece, so it takes the single read
    // below instead of the chunked reply. Empty reads go that way too, since a data chunk must not
    // be empty.
    if (client->mode >= NBD_MODE_STRUCTURED && !(request->flags & NBD_CMD_FLAG_DF) && request->len) {
        return nbd_co_send_sparse_read(client, request, request->from, data, request->len, errp);
    }
    int ret = nbd_co_read_data(client, request->from, request->len, data);
    if (ret < 0) {
        return nbd_send_generic_reply(client, request, ret, "reading from file failed", errp);
    }
    if (client->mode >= NBD_MODE_STRUCTURED) {
        if (request->len) {
            return nbd_co_send_chunk_read(client, request, request->from, data, request->len, true, errp);
        }
        return nbd_co_send_chunk_done(client, request, errp);
    }
    return nbd_co_send_simple_reply(client, request, 0, data, request->len, errp);
}

// Runs a request that passed nbd_co_receive_request and sends its reply. The result tells about
// the connection and not about the command: a failed backend operation is normally reported to the
// client and gives 0, while a negative value makes nbd_trip disconnect.
static int nbd_handle_request(NBDClient *client, NBDRequest *request, uint8_t *data, Error **errp)
{
    NBDExport *exp = client->exp;
    BlockBackend *blk = exp->common.blk;
    // The lock keeps the backend's node in place while it is looked up and queried. It is released
    // before the request runs.
    bdrv_graph_co_rdlock();
    bool inactive = blk_bs(blk) && bdrv_is_inactive(blk_bs(blk));
    bdrv_graph_co_rdunlock();
    if (inactive && request->type != NBD_CMD_READ) {
        return nbd_send_generic_reply(client, request, -EPERM, "export is inactive", errp);
    }
    int ret;
    int flags = 0;
    switch (request->type) {
    case NBD_CMD_CACHE:
        // Prefetch without a vector: the data is pulled through copy-on-read and not handed back.
        ret = blk_co_preadv(blk, (int64_t)request->from, (int64_t)request->len, nullptr,
                            BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH);
        return nbd_send_generic_reply(client, request, ret, "caching data failed", errp);
    case NBD_CMD_READ:
        return nbd_do_cmd_read(client, request, data, errp);
    case NBD_CMD_WRITE:
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        {
            struct iovec iov = {data, request->len};
            YAVOIOVector yiov;
            yavo_iovec_init_external(&yiov, &iov, 1);
            ret = blk_co_pwritev(blk, (int64_t)request->from, (int64_t)request->len, &yiov, flags);
        }
        return nbd_send_generic_reply(client, request, ret, "writing to file failed", errp);
    case NBD_CMD_WRITE_ZEROES:
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        // The protocol flag forbids holes while the block layer's flag permits them, so the test
        // is inverted.
        if (!(request->flags & NBD_CMD_FLAG_NO_HOLE)) {
            flags |= BDRV_REQ_MAY_UNMAP;
        }
        // Fast zero asks for a quick failure where the zeroes would have to be written out like
        // data, so the fallback is switched off.
        if (request->flags & NBD_CMD_FLAG_FAST_ZERO) {
            flags |= BDRV_REQ_NO_FALLBACK;
        }
        ret = blk_co_pwrite_zeroes(blk, (int64_t)request->from, (int64_t)request->len, flags);
        return nbd_send_generic_reply(client, request, ret, "writing to file failed", errp);
    case NBD_CMD_DISC:
        abort();  // handled while receiving
    case NBD_CMD_FLUSH:
        ret = blk_co_flush(blk);
        return nbd_send_generic_reply(client, request, ret, "flush failed", errp);
    case NBD_CMD_TRIM:
        ret = blk_co_pdiscard(blk, (int64_t)request->from, (int64_t)request->len);
        // The discard call takes no flags here, so forced unit access is done by a flush. It is
        // skipped after a failure in order not to overwrite the error.
        if (ret >= 0 && (request->flags & NBD_CMD_FLAG_FUA)) {
            ret = blk_co_flush(blk);
        }
        return nbd_send_generic_reply(client, request, ret, "discard failed", errp);
    case NBD_CMD_BLOCK_STATUS:
        return nbd_co_block_status(client, request, errp);
    default: {
        g_autofree char *msg = g_strdup_printf("invalid request type (%u) received", request->type);
        return nbd_send_generic_reply(client, request, -EINVAL, msg, errp);
    }
    }
}

// ---------------------------------------------------------------------------
// The request routine

static void nbd_request_put(NBDRequestData *req)
{
    NBDClient *client = req->client;
    // The caller holds client->lock.
    if (req->data && req->data_size && client->nb_kept < NBD_KEPT_BUFFERS) {
        client->kept[client->nb_kept++] = (NBDKeptBuffer){req->data, req->data_size};
        req->data = nullptr;
    }
    // Reached for oversized buffers, which have a data_size of 0, and when enough buffers are kept
    // already.
    if (req->data) {
        yavo_vfree(req->data);
    }
    g_free(req);
    // Must come before the attempt to start a receiver below: at the request limit, this is what
    // frees the place for it. The kick lets a drain see the count reach 0.
    client->nb_requests--;
    if (client->quiescing && client->nb_requests == 0) {
        aio_wait_kick();
    }
    nbd_client_receive_next_request(client);
}

static void nbd_client_put_in_main(NBDClient *client)
{
    if (__atomic_load_n(&client->refcount, __ATOMIC_SEQ_CST) == 1 &&
        yavo_get_current_aio_context() != yavo_get_aio_context()) {
        aio_co_reschedule_self(yavo_get_aio_context());
    }
    nbd_client_put(client);
}

// Life of one request, run in the export's context. It starts as the connection's receiver, passes
// that role to a new coroutine once its request is read, then executes and replies alongside the
// others. The lock is held only around shared state, not while waiting for the socket or the
// backend.
static void nbd_trip(void *opaque)
{
    NBDRequestData *req = (NBDRequestData *)opaque;
    NBDClient *client = req->client;
    NBDRequest request = {};
    Error *local_err = nullptr;
    int ret;

    yavo_mutex_lock(&client->lock);
    if (client->closing) {
        goto done;
    }
    // The drain began between scheduling and running this coroutine. Nothing was read, so giving
    // up the receiver role loses no request; nbd_drained_end starts another.
    if (client->quiescing) {
        client->recv_coroutine = nullptr;
        aio_wait_kick();
        goto done;
    }
    // -EAGAIN means that a drain interrupted the wait for a header. If that drain is over by the
    // time the lock is taken, the same coroutine simply resumes the partly read header.
    do {
        yavo_mutex_unlock(&client->lock);
        error_free(local_err);
        local_err = nullptr;
        ret = nbd_co_receive_request(req, &request, &local_err);
        yavo_mutex_lock(&client->lock);
    } while (ret == -EAGAIN && !client->quiescing);
    client->recv_coroutine = nullptr;
    // Either the connection is going away and no reply can be sent, or a drain wants this
    // coroutine gone. In the second case hdr keeps the bytes already read for the next receiver.
    if (client->closing || ret == -EAGAIN) {
        error_free(local_err);
        local_err = nullptr;
        if (request.contexts && request.contexts != &client->contexts) {
            nbd_meta_contexts_free(request.contexts);
        }
        goto done;
    }
    // Started before this request is executed: this is what lets requests of one connection
    // overlap. It does nothing at the request limit, while draining or when closing.
    nbd_client_receive_next_request(client);
    if (ret == -EIO) {
        goto disconnect;
    }
    yavo_mutex_unlock(&client->lock);
    // Collects the small writes of a reply made of several chunks into fewer packets until the
    // cork is removed below.
    yio_channel_set_cork(client->ioc, true);
    if (ret < 0) {
        Error *export_err = local_err;
        local_err = nullptr;
        // The request was refused, but the connection is still usable, so the reason goes to the
        // client. local_err is emptied first because it has to receive a failure of this send.
        ret = nbd_send_generic_reply(client, &request, ret, error_get_pretty(export_err),
                                     &local_err);
        error_free(export_err);
    } else {
        ret = nbd_handle_request(client, &request, req->data, &local_err);
    }
    if (request.contexts && request.contexts != &client->contexts) {
        assert(request.type == NBD_CMD_BLOCK_STATUS);
        nbd_meta_contexts_free(request.contexts);
    }
    yio_channel_set_cork(client->ioc, false);
    yavo_mutex_lock(&client->lock);
    if (ret < 0) {
        error_prepend(&local_err, "Failed to send reply: ");
        goto disconnect;
    }
    // The reply has been sent, but unread payload is still in the stream. The next header cannot
    // be located, so the connection has to end.
    if (!req->complete) {
        error_setg(&local_err, "Request handling failed in intermediate state");
        goto disconnect;
    }
done:
    nbd_request_put(req);
    yavo_mutex_unlock(&client->lock);
    nbd_client_put_in_main(client);
    return;

disconnect:
    if (local_err) {
        error_reportf_err(local_err, "Disconnect client, due to: ");
    }
    nbd_request_put(req);
    yavo_mutex_unlock(&client->lock);
    // client_close asserts the big lock, which belongs to the main context. The move comes after
    // the request was released, so that a drain of the export's context does not wait for it.
    if (yavo_get_current_aio_context() != yavo_get_aio_context()) {
        aio_co_reschedule_self(yavo_get_aio_context());
    }
    client_close(client, true);
    nbd_client_put(client);
}

// Schedules a new receiver if there is none and the client is neither draining, closing nor at its
// request limit. It is called with the lock held, whenever one of those conditions may have
// changed. The reference taken here is dropped at the end of nbd_trip.
static void nbd_client_receive_next_request(NBDClient *client)
{
    if (!client->recv_coroutine && client->nb_requests < MAX_NBD_REQUESTS && !client->quiescing &&
        !client->closing) {
        nbd_client_get(client);
        assert(client->nb_requests <= MAX_NBD_REQUESTS - 1);
        client->nb_requests++;
        NBDRequestData *req = g_new0(NBDRequestData, 1);
        req->client = client;
        client->recv_coroutine = yavo_coroutine_create(nbd_trip, req);
        // Scheduled, not entered, as the caller holds the lock that nbd_trip takes first and may
        // be running in another context.
        aio_co_schedule(client->exp->common.ctx, client->recv_coroutine);
    }
}

// ---------------------------------------------------------------------------
// Drain and context switches of the export's backend

static void nbd_drained_begin(void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    assert(bql_locked());
    // Only raises the flag; nothing is waited for here. Running requests finish normally and
    // nbd_drained_poll tells when they have.
    for (NBDClient *client = exp->clients; client; client = client->next) {
        yavo_mutex_lock(&client->lock);
        client->quiescing = true;
        yavo_mutex_unlock(&client->lock);
    }
}

// Lifts the flag and restarts a receiver for each client. Without that restart an idle connection
// would stay silent for good, as its receiver gave up during the drain.
static void nbd_drained_end(void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    assert(bql_locked());
    for (NBDClient *client = exp->clients; client; client = client->next) {
        yavo_mutex_lock(&client->lock);
        client->quiescing = false;
        nbd_client_receive_next_request(client);
        yavo_mutex_unlock(&client->lock);
    }
}

static void nbd_wake_read_bh(void *opaque)
{
    NBDClient *client = (NBDClient *)opaque;
    yio_channel_wake_read(client->ioc);
    nbd_client_put(client);
}

// Called repeatedly during a drain until it returns false, that is, until no client has a request
// or a receiver left. An idle receiver would wait for the peer indefinitely, so it is woken from
// here.
static bool nbd_drained_poll(void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    assert(bql_locked());
    bool busy = false;
    for (NBDClient *client = exp->clients; client; client = client->next) {
        yavo_mutex_lock(&client->lock);
        if (client->nb_requests != 0) {
            // A receiver waiting for bytes gives up once woken.
            if (client->recv_coroutine && client->read_yielding) {
                // The wake-up runs later in the export's context, and the reference keeps the
                // client valid until then.
                nbd_client_get(client);
                aio_bh_schedule_oneshot(nbd_export_aio_context(exp), nbd_wake_read_bh, client);
            }
            busy = true;
        }
        yavo_mutex_unlock(&client->lock);
    }
    return busy;
}

// The backend has moved to another context. Receivers started from now on are scheduled there; the
// assertions state that the move takes place only when no coroutine of any client is left in the
// old one.
static void blk_aio_attached(AioContext *ctx, void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    exp->common.ctx = ctx;
    for (NBDClient *client = exp->clients; client; client = client->next) {
        assert(client->nb_requests == 0);
        assert(client->recv_coroutine == nullptr);
        assert(client->send_coroutine == nullptr);
    }
}

// Between detach and attach the export has no context, so nothing may be scheduled for it.
static void blk_aio_detach(void *opaque)
{
    NBDExport *exp = (NBDExport *)opaque;
    exp->common.ctx = nullptr;
}

static const BlockDevOps nbd_block_ops = {
    .drained_begin = nbd_drained_begin,
    .drained_end = nbd_drained_end,
    .drained_poll = nbd_drained_poll,
};

// ---------------------------------------------------------------------------
// The export type

static void nbd_eject_notifier(Notifier *n, void *)
{
    NBDExport *exp = (NBDExport *)((char *)n - offsetof(NBDExport, eject_notifier));
    assert(bql_locked());
    blk_exp_request_shutdown(&exp->common);
}

// Ties the export to the removal of the medium from BLK: its notifier then requests a shutdown of
// the export. Only one backend can be watched, and the reference taken on it is dropped in
// nbd_export_delete.
void nbd_export_set_on_eject_blk(BlockExport *exp, BlockBackend *blk)
{
    assert(exp->drv == &blk_exp_nbd);
    NBDExport *nbd_exp = nbd_export_of(exp);
    assert(!nbd_exp->eject_notifier_blk);
    blk_ref(blk);
    nbd_exp->eject_notifier_blk = blk;
    nbd_exp->eject_notifier.notify = nbd_eject_notifier;
    blk_add_remove_bs_notifier(blk, &nbd_exp->eject_notifier);
}

// Sets up an export in the order of checks, permissions, bitmaps, then registration with the
// backend and the global list. Listing comes last, so clients cannot find a half-built export.
// Returns 0 or a negative errno with errp set.
static int nbd_export_create(BlockExport *blk_exp, BlockExportOptions *exp_args,
                             AioContext *const *multithread_ctxs, size_t multithread_count, Error **errp)
{
    NBDExport *exp = nbd_export_of(blk_exp);
    BlockExportOptionsNbd *arg = &exp_args->u.nbd;
    // Without an explicit name the node's name is used, so two unnamed exports of one node collide
    // in the test for duplicates below.
    const char *name = arg->name ? arg->name : exp_args->node_name;
    BlockBackend *blk = blk_exp->blk;
    assert(exp_args->type == BLOCK_EXPORT_TYPE_NBD);
    if (!nbd_server_is_running()) {
        error_setg(errp, "NBD server not running");
        return -EINVAL;
    }
    if (strlen(name) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "export name '%s' too long", name);
        return -EINVAL;
    }
    if (arg->description && strlen(arg->description) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "description '%s' too long", arg->description);
        return -EINVAL;
    }
    if (nbd_export_find(name)) {
        error_setg(errp, "NBD server already has export named '%s'", name);
        return -EEXIST;
    }
    if (multithread_ctxs && multithread_count) {
        error_setg(errp, "NBD export does not support multi-threading");
        return -EINVAL;
    }
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Failed to determine the NBD export's length");
        return (int)size;
    }
    // Nobody may resize the node while it is exported.
    uint64_t perm, shared_perm;
    blk_get_perm(blk, &perm, &shared_perm);
    int ret = blk_set_perm(blk, perm, shared_perm & ~BLK_PERM_RESIZE, errp);
    if (ret < 0) {
        return ret;
    }
    bool readonly = !exp_args->writable;
    exp->name = g_strdup(name);
    exp->description = g_strdup(arg->description);
    exp->nbdflags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_CACHE;
    // Announced unless the server is limited to one connection, in which case the client could not
    // open a second one anyway.
    if (nbd_server_max_connections() != 1) {
        exp->nbdflags |= NBD_FLAG_CAN_MULTI_CONN;
    }
    if (readonly) {
        exp->nbdflags |= NBD_FLAG_READ_ONLY;
    } else {
        exp->nbdflags |= NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_FAST_ZERO;
    }
    // Only whole 512-byte sectors are exported: a length of 1000 gives 512, and the last 488 bytes
    // are out of reach.
    exp->size = (uint64_t)size & ~(uint64_t)511;

    // Held while the node chain is walked for bitmaps, so that it cannot change in between. The
    // fail label expects it to be held, so it may only be reached between here and the unlock.
    bdrv_graph_rdlock_main_loop();
    size_t count = 0;
    for (BlockDirtyBitmapOrStrList *b = arg->bitmaps; b; b = b->next) {
        count++;
    }
    exp->export_bitmaps = g_new0(BdrvDirtyBitmap *, count + 1);
    exp->nr_export_bitmaps = count;
    size_t i = 0;
    for (BlockDirtyBitmapOrStrList *b = arg->bitmaps; b; b = b->next, i++) {
        BlockDirtyBitmapOrStr *value = b->value;
        BdrvDirtyBitmap *bm = nullptr;
        if (value->type == YTYPE_YSTRING) {
            const char *bitmap = value->u.local;
            BlockDriverState *bs = blk_bs(blk);
            // A bitmap given by name is looked for in the exported node first and then down
            // through filters and backing nodes; the nearest match wins. bs is left at the node
            // that owns it, which the next test needs.
            while (bs) {
                bm = bdrv_find_dirty_bitmap(bs, bitmap);
                if (bm) {
                    break;
                }
                BdrvChild *c = bdrv_filter_or_cow_child(bs);
                bs = c ? c->bs : nullptr;
            }
            if (!bm) {
                ret = -ENOENT;
                error_setg(errp, "Bitmap '%s' is not found", bitmap);
                goto fail;
            }
            // On a writable node an enabled bitmap keeps changing, whereas clients of a read-only
            // export expect it to stay as it is.
            if (readonly && !bdrv_is_read_only(bs) && bdrv_dirty_bitmap_enabled(bm)) {
                ret = -EINVAL;
                error_setg(errp, "Enabled bitmap '%s' incompatible with readonly export", bitmap);
                goto fail;
            }
        } else {
            bm = block_dirty_bitmap_lookup(value->u.external.node, value->u.external.name, errp);
            if (!bm) {
                ret = -ENOENT;
                goto fail;
            }
        }
        if (bdrv_dirty_bitmap_check(bm, BDRV_BITMAP_ALLOW_RO, errp)) {
            ret = -EINVAL;
            goto fail;
        }
        exp->export_bitmaps[i] = bm;
        // Bounds the context name built from it: the 18 characters of "yavo:dirty-bitmap:" and
        // 1023 more make at most 1041 bytes.
        assert(strlen(bdrv_dirty_bitmap_name(bm)) <= 1023);
    }
    // Done in a second loop after every lookup has succeeded, so the failure path has no busy
    // marks to undo. The mark stays until nbd_export_delete.
    for (i = 0; i < exp->nr_export_bitmaps; i++) {
        bdrv_dirty_bitmap_set_busy(exp->export_bitmaps[i], true);
    }
    exp->allocation_depth = arg->allocation_depth;
    bdrv_graph_rdunlock_main_loop();

    // A drain must be able to quiesce the export while its requests wait
    // inside the backend.
    blk_set_disable_request_queuing(blk, true);
    blk_add_aio_context_notifier(blk, blk_aio_attached, blk_aio_detach, exp);
    blk_set_dev_ops(blk, &nbd_block_ops, exp);
    {
        NBDExport **p = &exports;
        while (*p) {
            p = &(*p)->next;
        }
        *p = exp;
    }
    return 0;

// Undoes the allocations and clears the pointers, so the record is left without dangling fields
// for whoever releases it.
fail:
    bdrv_graph_rdunlock_main_loop();
    g_free(exp->export_bitmaps);
    exp->export_bitmaps = nullptr;
    exp->nr_export_bitmaps = 0;
    g_free(exp->name);
    exp->name = nullptr;
    g_free(exp->description);
    exp->description = nullptr;
    return ret;
}

// Closes the clients and withdraws the name. The export itself stays until its last reference
// goes, as clients with running requests still hold theirs. A second call finds no name and does
// not touch the list again.
static void nbd_export_request_shutdown(BlockExport *blk_exp)
{
    NBDExport *exp = nbd_export_of(blk_exp);
    // Closing clients may release the references that keep the export alive, while the loop and
    // the code after it still use it.
    blk_exp_ref(&exp->common);
    NBDClient *next;
    for (NBDClient *client = exp->clients; client; client = next) {
        // Fetched first because client_close can lead to the last reference being dropped, which
        // unlinks and frees the client.
        next = client->next;
        client_close(client, true);
    }
    if (exp->name) {
        g_free(exp->name);
        exp->name = nullptr;
        exports_remove(exp);
    }
    blk_exp_unref(&exp->common);
}

// Runs when no reference is left, so shutdown has cleared the name and the last client has gone.
// It reverses the registrations of nbd_export_create; the record itself is not freed here.
static void nbd_export_delete(BlockExport *blk_exp)
{
    NBDExport *exp = nbd_export_of(blk_exp);
    assert(exp->name == nullptr);
    assert(exp->clients == nullptr);
    g_free(exp->description);
    exp->description = nullptr;
    if (exp->eject_notifier_blk) {
        notifier_remove(&exp->eject_notifier);
        blk_unref(exp->eject_notifier_blk);
    }
    blk_remove_aio_context_notifier(exp->common.blk, blk_aio_attached, blk_aio_detach, exp);
    blk_set_disable_request_queuing(exp->common.blk, false);
    // Makes the bitmaps available to other users again; this has to happen before the array that
    // lists them is freed.
    for (size_t i = 0; i < exp->nr_export_bitmaps; i++) {
        bdrv_dirty_bitmap_set_busy(exp->export_bitmaps[i], false);
    }
    g_free(exp->export_bitmaps);
}

// The entry points for the generic export code. instance_size makes it allocate a whole NBDExport
// around the BlockExport, which nbd_export_of depends on.
const BlockExportDriver blk_exp_nbd = {
    .type = BLOCK_EXPORT_TYPE_NBD,
    .instance_size = sizeof(NBDExport),
    .supports_inactive = true,
    .create = nbd_export_create,
    .del = nbd_export_delete,
    .request_shutdown = nbd_export_request_shutdown,
};
