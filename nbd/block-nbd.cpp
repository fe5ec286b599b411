// The "nbd" block driver: a protocol node whose contents live in an export
// of an NBD server. One connection, up to 16 requests in flight matched by
// cookie, and reconnection after a lost connection (requests held back for
// "reconnect-delay" seconds, or failed at once).
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <glib.h>

#include "block/block.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "block/options.h"
#include "io/channel.h"
#include "nbd/client.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/sockets.h"
#include "util/thread.h"
#include "util/timer.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Serves block I/O by turning node callbacks into NBD requests on one shared channel. A request
// takes a slot in nbd_co_send_request, sends its header and data under send_lock, then collects
// its reply chunk by chunk through nbd_reply_chunk_iter_receive, whose final call gives the slot
// back. Receivers take turns reading headers: whoever holds receive_lock reads the next one and,
// if it belongs to another slot, wakes that slot's coroutine. The connection state decides what a
// failure means: -EIO on a live channel leads to a reconnect attempt by the next request, while
// other errors end the node's use of the server.
#define MAX_NBD_REQUESTS_INFLIGHT 16
// Cookies are slot indexes shifted by one, so slot 0 travels as cookie 1 and slot 15 as cookie 16.
// That keeps 0 free to mean "no reply header pending" in the shared reply.
#define COOKIE_TO_INDEX(c) ((c) - 1)
#define INDEX_TO_COOKIE(i) ((i) + 1)

// CONNECTED drops to WAIT or NOWAIT on -EIO, depending on reconnect_delay, and to QUIT on other
// errors. In WAIT a failed request is sent again; in NOWAIT one connection attempt is still made,
// but the request then fails. In QUIT nbd_co_send_request returns -EIO without trying to connect.
typedef enum NbdClientConnState {
    NBD_CLIENT_CONNECTING_WAIT = 0,
    NBD_CLIENT_CONNECTING_NOWAIT = 1,
    NBD_CLIENT_CONNECTED = 2,
    NBD_CLIENT_QUIT = 3,
} NbdClientConnState;

// A slot is taken while coroutine is non-null. The receiving flag is true just while the owner
// sleeps in nbd_receive_replies, and whoever wakes it must clear the flag first.
typedef struct NbdRequestSlot {
    Coroutine *coroutine;
    // Start of the request in the export, kept so that the absolute offset in an OFFSET_DATA chunk
    // can be checked and turned into a position in the caller's buffer.
    uint64_t offset;
    bool receiving;
} NbdRequestSlot;

typedef struct NbdClientNodeState {
    IoChannel *ioc;
    NBDExportInfo info;
    NbdClientConnState state;
    // Taken by running requests around changes to state, in_flight and slot ownership. It is a
    // plain mutex, so it is dropped before anything that may yield, such as connecting or sending.
    YavoMutex requests_lock;
    // Requests wait here for a free slot, or for the one request that is reconnecting to finish.
    CoQueue free_queue;
    // Counts requests from before they own a slot until their reply is fully read. A request that
    // is reconnecting is counted but has no slot yet.
    int in_flight;
    NbdRequestSlot requests[MAX_NBD_REQUESTS_INFLIGHT];
    CoMutex send_lock;
    CoMutex receive_lock;
    // The header read last, shared by all receivers. While its cookie is nonzero, the owner of
    // that cookie is still consuming the payload and nobody else may read from the channel.
    NBDReply reply;
    uint32_t reconnect_delay;
    uint32_t open_timeout;
    YAVOTimer *reconnect_delay_timer;
    YAVOTimer *open_timer;
    SocketAddress *saddr;
    char *export_name;
    char *x_dirty_bitmap;
    // Set when the requested context is the allocation depth, whose values are plain numbers and
    // not a set of flag bits; nbd_parse_blockstatus_payload then clamps them.
    bool alloc_depth;
    NBDClientConnection *conn;
    BlockDriverState *bs;
} NbdClientNodeState;

static int nbd_co_do_establish_connection(BlockDriverState *bs, bool blocking, Error **errp);

// ---------------------------------------------------------------------------
// File names

// "nbd://host[:port]/export", "nbd+tcp://...", "nbd+unix:///export?socket=path"
// and the older "nbd:host:port[:exportname=name]", "nbd:unix:path".
static int nbd_parse_filename(const char *filename, YDict *options, Error **errp)
{
    if (strstr(filename, "://")) {
        g_autoptr(GUri) uri = g_uri_parse(filename, G_URI_FLAGS_NON_DNS, nullptr);
        const char *scheme = uri ? g_uri_get_scheme(uri) : nullptr;
        bool is_unix;
        if (!scheme) {
            goto bad;
        }
        if (!strcmp(scheme, "nbd") || !strcmp(scheme, "nbd+tcp")) {
            is_unix = false;
        } else if (!strcmp(scheme, "nbd+unix")) {
            is_unix = true;
        } else {
            goto bad;
        }
        {
            const char *path = g_uri_get_path(uri);
            // The leading slash separates the export name from the host and is not part of it. An
            // empty remainder sets no export option.
            const char *p = path && path[0] == '/' ? path + 1 : path;
            const char *query = g_uri_get_query(uri);
            g_auto(GStrv) params = query && *query ? g_strsplit(query, "&", -1) : nullptr;
            unsigned nparams = params ? g_strv_length(params) : 0;
            // A unix URI needs exactly one query parameter, the socket path, and a TCP URI accepts
            // none. Two or more parameters are refused for both.
            if (nparams > 1 || (!is_unix && nparams)) {
                goto bad;
            }
            const char *host = g_uri_get_host(uri);
            if (is_unix) {
                if ((host && *host) || g_uri_get_port(uri) > 0 || nparams != 1 ||
                    !g_str_has_prefix(params[0], "socket=")) {
                    goto bad;
                }
                ydict_put_str(options, "server.type", "unix");
                ydict_put_str(options, "server.path", params[0] + 7);
            } else {
                if (!host || !*host) {
                    goto bad;
                }
                int port = g_uri_get_port(uri);
                ydict_put_str(options, "server.type", "inet");
                ydict_put_str(options, "server.host", host);
                g_autofree char *ps = g_strdup_printf("%d", port > 0 ? port : 10809);
                ydict_put_str(options, "server.port", ps);
            }
            if (p && *p) {
                ydict_put_str(options, "export", p);
            }
        }
        return 0;
    bad:
        error_setg(errp, "No valid URL specified");
        return -EINVAL;
    }
    g_autofree char *file = g_strdup(filename);
    char *export_name = strstr(file, ":exportname=");
    // The export suffix is cut off before the address is parsed, so for
    // "nbd:localhost:10809:exportname=disk" inet_parse sees just "localhost:10809".
    if (export_name) {
        *export_name = 0;
        export_name += strlen(":exportname=");
        if (!*export_name) {
            return 0;
        }
        ydict_put_str(options, "export", export_name);
    }
    if (!g_str_has_prefix(file, "nbd:")) {
        error_setg(errp, "File name string for NBD must start with 'nbd:'");
        return -EINVAL;
    }
    const char *rest = file + 4;
    // A bare "nbd:" is accepted and sets no server option; if no address comes from elsewhere,
    // nbd_config reports it as missing.
    if (!*rest) {
        return 0;
    }
    if (g_str_has_prefix(rest, "unix:")) {
        ydict_put_str(options, "server.type", "unix");
        ydict_put_str(options, "server.path", rest + 5);
        return 0;
    }
    InetSocketAddress addr = {};
    if (inet_parse(&addr, rest, errp) < 0) {
        g_free(addr.host);
        g_free(addr.port);
        return -EINVAL;
    }
    ydict_put_str(options, "server.type", "inet");
    ydict_put_str(options, "server.host", addr.host);
    ydict_put_str(options, "server.port", addr.port);
    g_free(addr.host);
    g_free(addr.port);
    return 0;
}

// ---------------------------------------------------------------------------
// Channel errors and reconnection

static bool nbd_client_connected(NbdClientNodeState *s)
{
    return s->state == NBD_CLIENT_CONNECTED;
}

static bool nbd_client_will_reconnect(NbdClientNodeState *s)
{
    return s->state == NBD_CLIENT_CONNECTING_WAIT;
}

// requests_lock held.
static void nbd_channel_error_locked(NbdClientNodeState *s, int ret)
{
    // Shutting down both directions makes coroutines blocked on the channel return with an error
    // instead of waiting for a peer that is gone. The channel object stays allocated, since other
    // requests may still hold on to it; nbd_teardown_connection drops it later.
    if (nbd_client_connected(s)) {
        yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    // The error code selects the next state. -EIO means the transport failed and a new connection
    // may help. Other codes, such as -EINVAL for a protocol violation, go to QUIT. The connected
    // test makes the first of several failing requests choose the state, so a later -EIO cannot
    // turn QUIT back into a connecting state.
    if (ret == -EIO) {
        if (nbd_client_connected(s)) {
            s->state = s->reconnect_delay ? NBD_CLIENT_CONNECTING_WAIT : NBD_CLIENT_CONNECTING_NOWAIT;
        }
    } else {
        s->state = NBD_CLIENT_QUIT;
    }
}

static void nbd_channel_error(NbdClientNodeState *s, int ret)
{
    yavo_mutex_lock(&s->requests_lock);
    nbd_channel_error_locked(s, ret);
    yavo_mutex_unlock(&s->requests_lock);
}

// Tolerates a missing timer, because the callback, the end of a reconnect attempt, cancellation
// and close can each get here first.
static void reconnect_delay_timer_del(NbdClientNodeState *s)
{
    if (s->reconnect_delay_timer) {
        timer_del(s->reconnect_delay_timer);
        timer_deinit(s->reconnect_delay_timer);
        g_free(s->reconnect_delay_timer);
        s->reconnect_delay_timer = nullptr;
    }
}

static void reconnect_delay_timer_cb(void *opaque)
{
    NbdClientNodeState *s = (NbdClientNodeState *)opaque;
    // The timer is freed from inside its own callback, so it must not be touched afterwards, and
    // the pointer is cleared for the next attempt to arm a new one.
    reconnect_delay_timer_del(s);
    yavo_mutex_lock(&s->requests_lock);
    // The connection may have come back, or failed for good, just before the timer fired; then
    // there is nobody to release and the state must stay as it is.
    if (s->state != NBD_CLIENT_CONNECTING_WAIT) {
        yavo_mutex_unlock(&s->requests_lock);
        return;
    }
    // The state changes before the cancel, so that the request woken by it sees NOWAIT, leaves its
    // retry loop and fails instead of waiting for another period.
    s->state = NBD_CLIENT_CONNECTING_NOWAIT;
    yavo_mutex_unlock(&s->requests_lock);
    nbd_co_establish_connection_cancel(s->conn);
}

static void reconnect_delay_timer_init(NbdClientNodeState *s, uint64_t expire_time_ns)
{
    // One timer at a time: arming over a live one would leak it and leave a stale callback
    // pending. The expiry is an absolute time in nanoseconds on the realtime clock.
    assert(!s->reconnect_delay_timer);
    s->reconnect_delay_timer = g_new0(YAVOTimer, 1);
    aio_timer_init(bdrv_get_aio_context(s->bs), s->reconnect_delay_timer, YAVO_CLOCK_REALTIME, SCALE_NS,
                   reconnect_delay_timer_cb, s);
    timer_mod(s->reconnect_delay_timer, (int64_t)expire_time_ns);
}

static void open_timer_del(NbdClientNodeState *s)
{
    if (s->open_timer) {
        timer_del(s->open_timer);
        timer_deinit(s->open_timer);
        g_free(s->open_timer);
        s->open_timer = nullptr;
    }
}

// Ends the blocking connection attempt made by nbd_open when open-timeout runs out. The later
// open_timer_del in nbd_open then finds a null pointer and does nothing.
static void open_timer_cb(void *opaque)
{
    NbdClientNodeState *s = (NbdClientNodeState *)opaque;
    nbd_co_establish_connection_cancel(s->conn);
    open_timer_del(s);
}

static void nbd_teardown_connection(NbdClientNodeState *s)
{
    if (s->ioc) {
        yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        object_unref(s->ioc);
        s->ioc = nullptr;
    }
}

// requests_lock held; this request is the only one in flight.
static void nbd_reconnect_attempt(NbdClientNodeState *s)
{
    // The mode is sampled while requests_lock is still held, since the timer callback may change
    // the state once the lock is dropped below.
    bool blocking = s->state == NBD_CLIENT_CONNECTING_WAIT;
    // Being alone in flight is what makes it possible to replace s->ioc here: no other coroutine
    // can be sending or reading on the old channel. The wait loop in nbd_co_send_request
    // guarantees it.
    assert(s->in_flight == 1);
    // WAIT is entered from a lost connection only with a nonzero delay, hence the assert. A delay
    // of 5 arms the timer 5,000,000,000 ns from now.
    if (blocking && !s->reconnect_delay_timer) {
        assert(s->reconnect_delay);
        reconnect_delay_timer_init(s, (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_REALTIME) +
                                          (uint64_t)s->reconnect_delay * 1000000000ULL);
    }
    nbd_teardown_connection(s);
    // Connecting yields and, on success, takes requests_lock itself to set the state, so holding
    // the lock across the call would deadlock. The result is not returned; the caller looks at the
    // state instead.
    yavo_mutex_unlock(&s->requests_lock);
    nbd_co_do_establish_connection(s->bs, blocking, nullptr);
    yavo_mutex_lock(&s->requests_lock);
    reconnect_delay_timer_del(s);
}

static int nbd_co_do_establish_connection(BlockDriverState *bs, bool blocking, Error **errp)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    // The old channel must have been dropped before, or the assignment below would leak it. When
    // blocking is set, the call waits for a connection until it is cancelled by a timer or by
    // nbd_cancel_in_flight.
    assert(!s->ioc);
    s->ioc = nbd_co_establish_connection(s->conn, &s->info, blocking, errp);
    if (!s->ioc) {
        return -ECONNREFUSED;
    }
    int ret = 0;
    // A requested metadata context that the server did not grant makes the connection unusable,
    // because block status would otherwise be reported without it.
    if (s->x_dirty_bitmap) {
        if (!s->info.base_allocation) {
            ret = -EINVAL;
        } else if (!strcmp(s->x_dirty_bitmap, "yavo:allocation-depth")) {
            s->alloc_depth = true;
        }
    }
    // A read-only export is accepted if the node can be switched to read-only; if not, the
    // connection is refused with -EACCES.
    if (!ret && (s->info.flags & NBD_FLAG_READ_ONLY)) {
        ret = bdrv_apply_auto_read_only(bs, "NBD export is read-only", nullptr);
        if (ret < 0) {
            ret = -EACCES;
        }
    }
    if (ret < 0) {
        // The server is told about the disconnect before the channel is dropped. The state is left
        // alone, so it never becomes CONNECTED with a null channel.
        NBDRequest request = {};
        request.type = NBD_CMD_DISC;
        request.mode = s->info.mode;
        nbd_send_request(s->ioc, &request);
        object_unref(s->ioc);
        s->ioc = nullptr;
        return ret;
    }
    // The flags are rebuilt from nothing on each connection, since after a reconnect the server
    // may offer different features. The write paths assert that FUA and fast zero were offered, so
    // these masks must match info.flags.
    bs->supported_write_flags = 0;
    bs->supported_zero_flags = 0;
    if (s->info.flags & NBD_FLAG_SEND_FUA) {
        bs->supported_write_flags = BDRV_REQ_FUA;
        bs->supported_zero_flags |= BDRV_REQ_FUA;
    }
    if (s->info.flags & NBD_FLAG_SEND_WRITE_ZEROES) {
        bs->supported_zero_flags |= BDRV_REQ_MAY_UNMAP;
        if (s->info.flags & NBD_FLAG_SEND_FAST_ZERO) {
            bs->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;
        }
    }
    if (!yio_channel_set_blocking(s->ioc, false, errp)) {
        object_unref(s->ioc);
        s->ioc = nullptr;
        return -EINVAL;
    }
    yio_channel_set_follow_coroutine_ctx(s->ioc, true);
    // The state is set last: as soon as it reads CONNECTED, other requests may use the channel,
    // the export info and the flags prepared above.
    yavo_mutex_lock(&s->requests_lock);
    s->state = NBD_CLIENT_CONNECTED;
    yavo_mutex_unlock(&s->requests_lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Requests

static int nbd_co_send_request(BlockDriverState *bs, NBDRequest *request, YAVOIOVector *yiov)
{
    // Takes a slot and sends the request, reconnecting first when needed. On 0 the slot stays
    // owned and the caller must run the reply iterator until it returns false; on a negative
    // result the slot and the in_flight count are already released.
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    int rc, i = -1;
    yavo_mutex_lock(&s->requests_lock);
    // Two reasons to wait: the slots are all taken, or the connection is down and somebody else is
    // in flight. The second lets old requests drain until a single one is left to reconnect. The
    // condition is tested again after each wakeup, as another request may have got in first.
    while (s->in_flight == MAX_NBD_REQUESTS_INFLIGHT || (!nbd_client_connected(s) && s->in_flight > 0)) {
        YavoLockable lk = yavo_make_lockable(&s->requests_lock);
        yavo_co_queue_wait_impl(&s->free_queue, &lk, 0);
    }
    s->in_flight++;
    if (s->state != NBD_CLIENT_CONNECTED) {
        if (nbd_client_will_reconnect(s) || s->state == NBD_CLIENT_CONNECTING_NOWAIT) {
            nbd_reconnect_attempt(s);
            // Everyone is woken, not just the next in line, because after a reconnect up to 15
            // waiters can go ahead at once; after a failure each must find out for itself.
            yavo_co_queue_restart_all(&s->free_queue);
        }
        if (!nbd_client_connected(s)) {
            // The jump happens with requests_lock held and no slot taken, which is what the err
            // label expects: it undoes the count and unlocks.
            rc = -EIO;
            goto err;
        }
    }
    for (i = 0; i < MAX_NBD_REQUESTS_INFLIGHT; i++) {
        if (s->requests[i].coroutine == nullptr) {
            break;
        }
    }
    // A free slot must exist, because in_flight was below 16 before this request was added and
    // each owned slot belongs to a counted request.
    assert(i < MAX_NBD_REQUESTS_INFLIGHT);
    s->requests[i].coroutine = yavo_coroutine_self();
    s->requests[i].offset = request->from;
    s->requests[i].receiving = false;
    yavo_mutex_unlock(&s->requests_lock);

    // Held over header and data, so that the bytes of two requests cannot be interleaved on the
    // stream. The cookie is set here on each attempt, because a retry may land in a different
    // slot.
    yavo_co_mutex_lock(&s->send_lock);
    request->cookie = INDEX_TO_COOKIE(i);
    request->mode = s->info.mode;
    // The channel cannot have been removed while waiting for send_lock: replacing it requires
    // in_flight to be 1, and this request is already counted.
    assert(s->ioc);
    if (yiov) {
        // Corking lets the small header and the data leave together instead of as separate
        // packets.
        yio_channel_set_cork(s->ioc, true);
        rc = nbd_send_request_data(s->ioc, request, yiov->iov, (unsigned)yiov->niov);
        yio_channel_set_cork(s->ioc, false);
    } else {
        rc = nbd_send_request(s->ioc, request);
    }
    yavo_co_mutex_unlock(&s->send_lock);
    if (rc < 0) {
        // The lock was released for sending and is needed again for the error state, the slot and
        // the err label.
        yavo_mutex_lock(&s->requests_lock);
        nbd_channel_error_locked(s, rc);
        if (i != -1) {
            s->requests[i].coroutine = nullptr;
        }
        goto err;
    }
    return 0;

err:
    s->in_flight--;
    yavo_co_queue_next(&s->free_queue);
    yavo_mutex_unlock(&s->requests_lock);
    return rc;
}

static bool nbd_reply_is_simple(const NBDReply *reply)
{
    return reply->magic == NBD_SIMPLE_REPLY_MAGIC;
}

// Waits until the pending reply header is this request's (receive_lock
// taken inside): 0, or a negative error (a channel error).
static int nbd_receive_replies(NbdClientNodeState *s, uint64_t cookie, Error **errp)
{
    uint64_t ind = COOKIE_TO_INDEX(cookie);
    yavo_co_mutex_lock(&s->receive_lock);
    for (;;) {
        // Either another receiver read this header on our behalf, or the owner is back for it
        // after being woken. receive_lock is released although the payload is unread: the nonzero
        // cookie keeps others off the channel until nbd_co_receive_one_chunk clears it.
        if (s->reply.cookie == cookie) {
            yavo_co_mutex_unlock(&s->receive_lock);
            return 0;
        }
        if (s->reply.cookie != 0) {
            // Another request's reply is being read: wait to be woken.
            s->requests[ind].receiving = true;
            yavo_co_mutex_unlock(&s->receive_lock);
            yavo_coroutine_yield();
            yavo_co_mutex_lock(&s->receive_lock);
            // A wakeup from any other source would leave the flag set. The two places that wake
            // receivers clear it first.
            assert(!s->requests[ind].receiving);
            continue;
        }
        assert(s->reply.cookie == 0);
        // Nobody is consuming a payload, so this coroutine reads the next header, whoever it is
        // for. It does so with receive_lock held, so there is a single reader.
        int ret = nbd_receive_reply(s->ioc, &s->reply, s->info.mode, errp);
        // A return of 0 is end of stream. It becomes -EIO so that nbd_channel_error treats it as a
        // lost connection that may be re-established, not as a protocol violation.
        if (ret == 0) {
            error_setg(errp, "server dropped connection");
            ret = -EIO;
        }
        if (ret < 0) {
            s->reply.cookie = 0;
            nbd_channel_error(s, ret);
            yavo_co_mutex_unlock(&s->receive_lock);
            return ret;
        }
        if (!nbd_reply_is_simple(&s->reply) && s->info.mode < NBD_MODE_STRUCTURED) {
            nbd_channel_error(s, -EINVAL);
            s->reply.cookie = 0;
            error_setg(errp, "unexpected structured reply");
            yavo_co_mutex_unlock(&s->receive_lock);
            return -EINVAL;
        }
        // With cookie 0 the index would wrap around, hence the separate test. A cookie above 16,
        // or one whose slot has no owner, means that the stream can no longer be matched to
        // requests, so the connection is given up.
        uint64_t ind2 = COOKIE_TO_INDEX(s->reply.cookie);
        if (s->reply.cookie == 0 || ind2 >= MAX_NBD_REQUESTS_INFLIGHT || !s->requests[ind2].coroutine) {
            nbd_channel_error(s, -EINVAL);
            s->reply.cookie = 0;
            error_setg(errp, "unexpected cookie value");
            yavo_co_mutex_unlock(&s->receive_lock);
            return -EINVAL;
        }
        if (s->reply.cookie == cookie) {
            yavo_co_mutex_unlock(&s->receive_lock);
            return 0;
        }
        // An owner that is not asleep yet needs no wakeup; it finds its cookie when it takes
        // receive_lock. In both cases this coroutine loops, sees a foreign cookie and goes to
        // sleep itself.
        if (s->requests[ind2].receiving) {
            s->requests[ind2].receiving = false;
            aio_co_wake(s->requests[ind2].coroutine);
        }
    }
}

// After a chunk was consumed: lets the next sleeping receiver read on.
static void nbd_recv_coroutines_wake(NbdClientNodeState *s)
{
    // Waking one sleeper is enough: it reads the next header and passes control to that header's
    // owner, and the chain goes on from there.
    for (int i = 0; i < MAX_NBD_REQUESTS_INFLIGHT; i++) {
        if (s->requests[i].coroutine && s->requests[i].receiving) {
            s->requests[i].receiving = false;
            aio_co_wake(s->requests[i].coroutine);
            return;
        }
    }
}

static int nbd_read_payload(NbdClientNodeState *s, void *buf, size_t len, const char *desc, Error **errp)
{
    if (yio_channel_read_all(s->ioc, (char *)buf, len, errp) < 0) {
        if (desc) {
            error_prepend(errp, "Failed to read %s: ", desc);
        }
        return -EIO;
    }
    return 0;
}

// One chunk of the reply to COOKIE. REQUEST_RET receives the request's
// own result; the return value is 0 or a channel error.
static int nbd_co_do_receive_one_chunk(NbdClientNodeState *s, uint64_t cookie, bool only_structured,
                                       int *request_ret, YAVOIOVector *yiov, void **payload, Error **errp)
{
    *request_ret = 0;
    // On 0 the header in s->reply is ours and the stream stands at the first payload byte. From
    // here to the end exactly the payload must be consumed, or the next header would be read from
    // the wrong position.
    int ret = nbd_receive_replies(s, cookie, errp);
    if (ret < 0) {
        error_prepend(errp, "Connection closed: ");
        return -EIO;
    }
    assert(s->ioc);
    assert(s->reply.cookie == cookie);
    if (nbd_reply_is_simple(&s->reply)) {
        if (only_structured) {
            error_setg(errp, "Protocol error: simple reply when structured reply chunk was expected");
            return -EINVAL;
        }
        *request_ret = -nbd_errno_to_system_errno((int)s->reply.simple.error);
        // A simple reply carries no length: on success the data of a read follows directly and
        // fills the whole vector, and on error nothing follows.
        if (*request_ret < 0 || !yiov) {
            return 0;
        }
        return yio_channel_readv_all(s->ioc, yiov->iov, yiov->niov, errp) < 0 ? -EIO : 0;
    }
    assert(s->info.mode >= NBD_MODE_STRUCTURED);
    NBDStructuredReplyChunk *chunk = &s->reply.structured;
    if (chunk->type == NBD_REPLY_TYPE_NONE) {
        if (!(chunk->flags & NBD_REPLY_FLAG_DONE)) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk without NBD_REPLY_FLAG_DONE flag set");
            return -EINVAL;
        }
        if (chunk->length) {
            error_setg(errp, "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length");
            return -EINVAL;
        }
        return 0;
    }
    if (chunk->type == NBD_REPLY_TYPE_OFFSET_DATA) {
        if (!yiov) {
            error_setg(errp, "Unexpected NBD_REPLY_TYPE_OFFSET_DATA chunk");
            return -EINVAL;
        }
        // The payload is an 8-byte offset followed by data, and at least one byte of data is
        // required.
        if (chunk->length <= 8) {
            error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA");
            return -EINVAL;
        }
        uint8_t b[8];
        if (nbd_read_payload(s, b, 8, "OFFSET_DATA offset", errp) < 0) {
            return -EIO;
        }
        uint64_t offset = nbd_ldq(b);
        uint64_t data_size = chunk->length - 8;
        uint64_t orig = s->requests[COOKIE_TO_INDEX(cookie)].offset;
        // The size test comes first so that yiov->size - data_size cannot go below zero. For a
        // read of 8192 bytes at 4096, a chunk with 4096 data bytes may start at 8192 at the latest
        // (4096 + 8192 - 4096).
        if (offset < orig || data_size > yiov->size || offset > orig + yiov->size - data_size) {
            error_setg(errp, "Protocol error: server sent chunk exceeding requested region");
            return -EINVAL;
        }
        // A sub-vector over the matching part of the caller's buffer lets the data be read in
        // place, so chunks may come in any order without a bounce buffer.
        YAVOIOVector sub;
        yavo_iovec_init(&sub, yiov->niov);
        yavo_iovec_concat(&sub, yiov, offset - orig, data_size);
        ret = yio_channel_readv_all(s->ioc, sub.iov, sub.niov, errp) < 0 ? -EIO : 0;
        yavo_iovec_destroy(&sub);
        return ret;
    }
    g_autofree uint8_t *buf = nullptr;
    if (chunk->length) {
        // Bit 15 of the type marks error chunks. Their payload is parsed below, so it is accepted
        // even from callers that expect none.
        bool is_error = chunk->type & (1 << 15);
        if (!payload && !is_error) {
            error_setg(errp, "Unexpected structured payload");
            return -EINVAL;
        }
        // Bounds the allocation, whose size is chosen by the server. Read data does not pass
        // through here.
        if (chunk->length > 1000) {
            error_setg(errp, "Payload too large");
            return -EINVAL;
        }
        buf = (uint8_t *)g_malloc(chunk->length);
        if (nbd_read_payload(s, buf, chunk->length, "structured payload", errp) < 0) {
            return -EIO;
        }
    }
    if (chunk->type & (1 << 15)) {
        // Four bytes of error code and two of message length make the minimum of 6. This test also
        // covers an empty chunk, for which buf is still null. The message text is checked for size
        // but not used.
        if (chunk->length < 6) {
            error_setg(errp, "Protocol error: invalid payload for structured error");
            return -EINVAL;
        }
        uint32_t error = nbd_ldl(buf);
        uint16_t msg_len = nbd_ldw(buf + 4);
        if (!error) {
            error_setg(errp, "Protocol error: server sent structured error chunk with error = 0");
            return -EINVAL;
        }
        if (msg_len > chunk->length - 6) {
            error_setg(errp, "Protocol error: server sent structured error chunk with incorrect message size");
            return -EINVAL;
        }
        *request_ret = -nbd_errno_to_system_errno((int)error);
        return 0;
    }
    // Ownership of the buffer moves to the caller, which has to free it; on other paths it is
    // released here automatically.
    if (payload) {
        *payload = g_steal_pointer(&buf);
    }
    return 0;
}

static int nbd_co_receive_one_chunk(NbdClientNodeState *s, uint64_t cookie, bool only_structured,
                                    int *request_ret, YAVOIOVector *yiov, NBDReply *reply, void **payload,
                                    Error **errp)
{
    int ret = nbd_co_do_receive_one_chunk(s, cookie, only_structured, request_ret, yiov, payload, errp);
    if (ret < 0) {
        // The zeroed reply matches neither a simple reply nor a pending header, so the iterator
        // cannot act on stale contents.
        memset(reply, 0, sizeof(*reply));
        nbd_channel_error(s, ret);
    } else {
        *reply = s->reply;
    }
    // The cookie is cleared once the payload has been consumed or the channel has failed, which
    // permits the next header read. The wakeup is needed after errors too: a sleeping receiver
    // must run to notice that the channel is dead.
    s->reply.cookie = 0;
    nbd_recv_coroutines_wake(s);
    return ret;
}

// Result of one reply, gathered over its chunks. Channel errors and errors reported by the server
// for this request are kept apart, and the first of each kind wins.
typedef struct NBDReplyChunkIter {
    int ret;
    int request_ret;
    Error *err;
    // Set done when a chunk carries the DONE flag; the caller still handles that chunk, and the
    // next iterator call ends the loop. Once one structured chunk was seen, only_structured
    // forbids a simple reply in the same sequence.
    bool done, only_structured;
} NBDReplyChunkIter;

// Takes over *local_err in both branches, either as the iteration's error or by freeing it, and
// clears the caller's pointer so that it can be reused.
static void nbd_iter_channel_error(NBDReplyChunkIter *iter, int ret, Error **local_err)
{
    assert(local_err && *local_err);
    if (!iter->ret) {
        iter->ret = ret;
        error_propagate(&iter->err, *local_err);
    } else {
        error_free(*local_err);
    }
    *local_err = nullptr;
}

static void nbd_iter_request_error(NBDReplyChunkIter *iter, int ret)
{
    assert(ret < 0);
    if (!iter->request_ret) {
        iter->request_ret = ret;
    }
}

// One step of the iteration over the chunks of a reply: true while the
// caller's loop body should run on REPLY (and PAYLOAD).
static bool nbd_reply_chunk_iter_receive(NbdClientNodeState *s, NBDReplyChunkIter *iter, uint64_t cookie,
                                         YAVOIOVector *yiov, NBDReply *reply, void **payload)
{
    // The slot is released on the path that returns false, so callers must keep calling until
    // then; leaving the loop early would leak the slot and block later requests. After a channel
    // error in the loop body, the next call fails on the dead channel or finds done set, and so
    // ends too.
    int ret, request_ret;
    NBDReply local_reply;
    Error *local_err = nullptr;
    if (iter->done) {
        goto break_loop;
    }
    if (!reply) {
        reply = &local_reply;
    }
    ret = nbd_co_receive_one_chunk(s, cookie, iter->only_structured, &request_ret, yiov, reply, payload,
                                   &local_err);
    if (ret < 0) {
        nbd_iter_channel_error(iter, ret, &local_err);
    } else if (request_ret < 0) {
        nbd_iter_request_error(iter, request_ret);
    }
    // A simple reply is complete in itself, its data already in the vector, so the loop body is
    // skipped and the slot released at once.
    if (nbd_reply_is_simple(reply) || iter->ret < 0) {
        goto break_loop;
    }
    iter->only_structured = true;
    if (reply->structured.type == NBD_REPLY_TYPE_NONE) {
        // Holds because nbd_co_do_receive_one_chunk refuses a NONE chunk without DONE.
        assert(reply->structured.flags & NBD_REPLY_FLAG_DONE);
        goto break_loop;
    }
    if (reply->structured.flags & NBD_REPLY_FLAG_DONE) {
        iter->done = true;
    }
    return true;

break_loop:
    // Slot and count are given up in one step, then one waiter may enter. The coroutine pointer
    // also tells the header reader whether a cookie is valid, so it must stay set until the last
    // chunk has been read.
    yavo_mutex_lock(&s->requests_lock);
    s->requests[COOKIE_TO_INDEX(cookie)].coroutine = nullptr;
    s->in_flight--;
    yavo_co_queue_next(&s->free_queue);
    yavo_mutex_unlock(&s->requests_lock);
    return false;
}

static int nbd_iter_result(NBDReplyChunkIter *iter, NBDRequest *request)
{
    // A channel error outranks the server's own verdict, since the reply may be incomplete. The
    // text of the error is dropped here and just the code is passed on.
    if (iter->ret < 0) {
        error_free(iter->err);
        iter->err = nullptr;
        return iter->ret;
    }
    (void)request;
    return iter->request_ret;
}

// Common path for requests that return no data. The request is sent again from the start as long
// as it failed and the state is WAIT; once the reconnect timer has moved the state to NOWAIT, the
// error is returned.
static int nbd_co_request(BlockDriverState *bs, NBDRequest *request, YAVOIOVector *write_yiov)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    assert(request->type != NBD_CMD_READ);
    if (write_yiov) {
        assert(request->type == NBD_CMD_WRITE);
        assert(request->len == iov_size(write_yiov->iov, (unsigned)write_yiov->niov));
    } else {
        assert(request->type != NBD_CMD_WRITE);
    }
    int ret;
    do {
        ret = nbd_co_send_request(bs, request, write_yiov);
        if (ret < 0) {
            // In a do-while loop, continue goes to the condition, so a failed send is retried
            // under the same rule as a failed reply.
            continue;
        }
        NBDReplyChunkIter iter = {};
        NBDReply reply;
        while (nbd_reply_chunk_iter_receive(s, &iter, request->cookie, nullptr, &reply, nullptr)) {
            // Only a reply without payload is expected: anything else is
            // a protocol error the chunk receiver already refused.
        }
        ret = nbd_iter_result(&iter, request);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    return ret;
}

static int nbd_client_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                BdrvRequestFlags)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    if (!bytes) {
        return 0;
    }
    NBDRequest request = {};
    request.from = (uint64_t)offset;
    request.len = (uint64_t)bytes;
    request.type = NBD_CMD_READ;
    // The node's length is rounded up to whole sectors: past the export
    // the bytes read as zeroes.
    if ((uint64_t)offset >= s->info.size) {
        assert(bytes < 512);
        yavo_iovec_memset(yiov, 0, 0, (size_t)bytes);
        return 0;
    }
    // Example: an export of 1000 bytes read at 512 for 512 bytes ends at 1024, so slop is 24. The
    // last 24 bytes of the buffer, from position 488, are zeroed and 488 bytes are requested.
    if ((uint64_t)(offset + bytes) > s->info.size) {
        uint64_t slop = (uint64_t)(offset + bytes) - s->info.size;
        assert(slop < 512);
        yavo_iovec_memset(yiov, (size_t)(bytes - (int64_t)slop), 0, slop);
        request.len -= slop;
    }
    // The vector is cut to the requested length, because a simple reply fills all of it and the
    // chunk bounds are checked against its size. It is built once and reused by each retry.
    YAVOIOVector part;
    yavo_iovec_init(&part, yiov->niov);
    yavo_iovec_concat(&part, yiov, 0, request.len);
    int ret;
    do {
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        NBDReplyChunkIter iter = {};
        // With structured replies negotiated, a read must be answered in chunks, so even a first
        // simple reply is refused.
        iter.only_structured = s->info.mode >= NBD_MODE_STRUCTURED;
        NBDReply reply;
        void *payload = nullptr;
        while (nbd_reply_chunk_iter_receive(s, &iter, request.cookie, &part, &reply, &payload)) {
            // Takes over the chunk's payload for this iteration and frees it at the end. The
            // pointer is reset so that a chunk without payload does not show the old one.
            g_autofree uint8_t *p = (uint8_t *)payload;
            payload = nullptr;
            if (reply.structured.type == NBD_REPLY_TYPE_OFFSET_DATA) {
                continue;
            }
            Error *local_err = nullptr;
            if (reply.structured.type == NBD_REPLY_TYPE_OFFSET_HOLE) {
                // A hole is described by an 8-byte offset and a 4-byte length. The exact length
                // test also makes sure that p is not null before it is decoded.
                if (reply.structured.length != 12) {
                    error_setg(&local_err, "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE");
                } else {
                    uint64_t hoff = nbd_ldq(p);
                    uint32_t hlen = nbd_ldl(p + 8);
                    if (!hlen || hoff < request.from || hoff + hlen > request.from + request.len) {
                        error_setg(&local_err, "Protocol error: server sent chunk exceeding requested region");
                    } else {
                        // Holes bring no data, so the zeroes are written here, at a position
                        // relative to the start of the request.
                        yavo_iovec_memset(&part, hoff - request.from, 0, hlen);
                    }
                }
            } else if (!(reply.structured.type & (1 << 15))) {
                error_setg(&local_err, "Unexpected reply type: %d (%s) for CMD_READ", reply.structured.type,
                           nbd_reply_type_lookup(reply.structured.type));
            }
            if (local_err) {
                // An invalid chunk moves the state to QUIT, so the read is not retried. The loop
                // still goes on until the iterator has released the slot.
                nbd_channel_error(s, -EINVAL);
                nbd_iter_channel_error(&iter, -EINVAL, &local_err);
            }
        }
        ret = nbd_iter_result(&iter, &request);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    yavo_iovec_destroy(&part);
    return ret;
}

static int nbd_client_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                 BdrvRequestFlags flags)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    NBDRequest request = {};
    request.type = NBD_CMD_WRITE;
    request.from = (uint64_t)offset;
    request.len = (uint64_t)bytes;
    if (flags & BDRV_REQ_FUA) {
        // FUA is offered to the block layer through supported_write_flags only when the server
        // announced it, so the assert guards that agreement.
        assert(s->info.flags & NBD_FLAG_SEND_FUA);
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    assert(bytes <= NBD_MAX_BUFFER_SIZE);
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, yiov);
}

static int nbd_client_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       BdrvRequestFlags flags)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    // Without extended headers the length field of a request has 32 bits, and a larger value could
    // not be sent.
    assert(bytes <= 0xffffffffLL || s->info.mode >= NBD_MODE_EXTENDED);
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    if (!(s->info.flags & NBD_FLAG_SEND_WRITE_ZEROES)) {
        return -ENOTSUP;
    }
    NBDRequest request = {};
    request.type = NBD_CMD_WRITE_ZEROES;
    request.from = (uint64_t)offset;
    request.len = (uint64_t)bytes;
    if (flags & BDRV_REQ_FUA) {
        request.flags |= NBD_CMD_FLAG_FUA;
    }
    // The two flags have opposite senses: the server may punch a hole unless told not to, so the
    // absence of MAY_UNMAP must be sent explicitly.
    if (!(flags & BDRV_REQ_MAY_UNMAP)) {
        request.flags |= NBD_CMD_FLAG_NO_HOLE;
    }
    if (flags & BDRV_REQ_NO_FALLBACK) {
        assert(s->info.flags & NBD_FLAG_SEND_FAST_ZERO);
        request.flags |= NBD_CMD_FLAG_FAST_ZERO;
    }
    if (!bytes) {
        return 0;
    }
    return nbd_co_request(bs, &request, nullptr);
}

static int nbd_client_co_flush(BlockDriverState *bs)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    // A server that does not announce flush support must not be sent the command, so the flush
    // succeeds with nothing sent.
    if (!(s->info.flags & NBD_FLAG_SEND_FLUSH)) {
        return 0;
    }
    NBDRequest request = {};
    request.type = NBD_CMD_FLUSH;
    return nbd_co_request(bs, &request, nullptr);
}

static int nbd_client_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    assert(bytes <= 0xffffffffLL || s->info.mode >= NBD_MODE_EXTENDED);
    assert(!(s->info.flags & NBD_FLAG_READ_ONLY));
    // Discard is a hint, so a server without trim support, like an empty range, counts as success.
    if (!(s->info.flags & NBD_FLAG_SEND_TRIM) || !bytes) {
        return 0;
    }
    NBDRequest request = {};
    request.type = NBD_CMD_TRIM;
    request.from = (uint64_t)offset;
    request.len = (uint64_t)bytes;
    return nbd_co_request(bs, &request, nullptr);
}

// ---------------------------------------------------------------------------
// Block status

// Parses one status chunk's payload into EXTENT (length, flags).
static int nbd_parse_blockstatus_payload(NbdClientNodeState *s, NBDStructuredReplyChunk *chunk, uint8_t *payload,
                                         bool wide, uint64_t orig_length, uint64_t *ext_len, uint64_t *ext_flags,
                                         Error **errp)
{
    // Bytes needed for the first extent: 4 + 8 = 12 in the narrow form, with 32-bit length and
    // flags, and 4 + 4 + 16 = 24 in the wide form, which has a count field and 64-bit values.
    // Further extents are ignored.
    size_t pay = 4 + (wide ? 4 : 0) + (wide ? 16 : 8);
    if (chunk->length < pay) {
        error_setg(errp, "Protocol error: invalid payload for NBD_REPLY_TYPE_BLOCK_STATUS");
        return -EINVAL;
    }
    uint32_t context_id = nbd_ldl(payload);
    if (s->info.context_id != context_id) {
        error_setg(errp,
                   "Protocol error: unexpected context id %d for NBD_REPLY_TYPE_BLOCK_STATUS, when negotiated "
                   "context id is %d",
                   (int)context_id, (int)s->info.context_id);
        return -EINVAL;
    }
    uint8_t *e = payload + 4 + (wide ? 4 : 0);
    uint64_t length = wide ? nbd_ldq(e) : nbd_ldl(e);
    uint64_t flags = wide ? nbd_ldq(e + 8) : nbd_ldl(e + 4);
    if (!length) {
        error_setg(errp, "Protocol error: server sent status chunk with zero length");
        return -EINVAL;
    }
    // An extent that does not fit the block size is rounded so that the result stays aligned. With
    // min_block 4096, a length of 5000 becomes 4096; a length of 100 is widened to 4096 with flags
    // 0, which means plain data and claims nothing about the bytes the server did not describe.
    if (s->info.min_block && length % s->info.min_block) {
        if (length > s->info.min_block) {
            length = length - length % s->info.min_block;
        } else {
            length = s->info.min_block;
            flags = 0;
        }
    }
    if (length > orig_length) {
        length = orig_length;
    }
    // The caller tests just the two low bits. Unclamped, a depth of 4 would look like 0, and 3
    // would look like hole and zero together.
    if (s->alloc_depth && flags > 2) {
        flags = 2;
    }
    *ext_len = length;
    *ext_flags = flags;
    return 0;
}

static int nbd_client_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    NBDRequest request = {};
    request.type = NBD_CMD_BLOCK_STATUS;
    request.from = (uint64_t)offset;
    // Clipped to the end of the export. For an offset past the end the result is 0 instead of a
    // wrapped difference; that case returns before anything is sent.
    request.len = MIN((uint64_t)bytes, s->info.size > (uint64_t)offset ? s->info.size - (uint64_t)offset : 0);
    request.flags = NBD_CMD_FLAG_REQ_ONE;
    // Without a negotiated context nothing is known about the range, so all of it is reported as
    // data, which is correct for any contents.
    if (!s->info.base_allocation) {
        *pnum = bytes;
        *map = offset;
        *file = bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    if (s->info.mode < NBD_MODE_EXTENDED) {
        uint32_t align = MAX(bs->bl.request_alignment, 1u);
        // Largest multiple of the alignment that fits a signed 32-bit value: with 512 it is
        // 2147483647 - 511 = 2147483136. A cap that was not aligned would break the min_block
        // assert below.
        uint64_t cap = (uint64_t)INT32_MAX - (uint64_t)INT32_MAX % align;
        request.len = MIN(request.len, cap);
    }
    if ((uint64_t)offset >= s->info.size) {
        assert(bytes < 512);
        *pnum = bytes;
        return BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    }
    if (s->info.min_block) {
        assert(request.len % s->info.min_block == 0);
    }
    uint64_t ext_len = 0, ext_flags = 0;
    int ret;
    do {
        ext_len = 0;
        ret = nbd_co_send_request(bs, &request, nullptr);
        if (ret < 0) {
            continue;
        }
        NBDReplyChunkIter iter = {};
        iter.only_structured = true;
        NBDReply reply;
        void *payload = nullptr;
        bool received = false;
        while (nbd_reply_chunk_iter_receive(s, &iter, request.cookie, nullptr, &reply, &payload)) {
            g_autofree uint8_t *p = (uint8_t *)payload;
            payload = nullptr;
            Error *local_err = nullptr;
            uint16_t type = reply.structured.type;
            if (type == NBD_REPLY_TYPE_BLOCK_STATUS || type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT) {
                // The request asks for a single extent with REQ_ONE, so a second status chunk is a
                // protocol violation.
                if (received) {
                    error_setg(&local_err, "Several BLOCK_STATUS chunks in reply");
                } else if (nbd_parse_blockstatus_payload(s, &reply.structured, p,
                                                         type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT, request.len,
                                                         &ext_len, &ext_flags, &local_err) == 0) {
                    received = true;
                }
            } else if (!(type & (1 << 15))) {
                error_setg(&local_err, "Unexpected reply type: %d (%s) for CMD_BLOCK_STATUS", type,
                           nbd_reply_type_lookup(type));
            }
            if (local_err) {
                nbd_channel_error(s, -EINVAL);
                nbd_iter_channel_error(&iter, -EINVAL, &local_err);
            }
        }
        // The reply ended properly but told nothing. That is an error for this request alone; the
        // connection state is not changed.
        if (!received && iter.ret == 0 && iter.request_ret == 0) {
            error_setg(&iter.err, "Server did not reply with any status extents");
            iter.ret = -EIO;
        }
        ret = nbd_iter_result(&iter, &request);
    } while (ret < 0 && nbd_client_will_reconnect(s));
    if (ret < 0) {
        return ret;
    }
    // Holds after success: a zero length from the server was refused, and the request itself was
    // not empty.
    assert(ext_len);
    *pnum = (int64_t)ext_len;
    *map = offset;
    *file = bs;
    // The hole bit removes DATA and the zero bit adds ZERO, independently of each other. Flags 0
    // give data with unknown contents, flags 3 give an unallocated range that reads as zeroes.
    return BDRV_BLOCK_OFFSET_VALID | (ext_flags & NBD_STATE_HOLE ? 0 : BDRV_BLOCK_DATA) |
           (ext_flags & NBD_STATE_ZERO ? BDRV_BLOCK_ZERO : 0);
}

// ---------------------------------------------------------------------------
// Node operations

static void nbd_refresh_limits(BlockDriverState *bs, Error **)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    uint32_t min = s->info.min_block;
    // A max_block of 0 means the server gave no limit. The result never exceeds
    // NBD_MAX_BUFFER_SIZE, which the read and write paths assert.
    uint32_t max = MIN(s->info.max_block ? s->info.max_block : (uint32_t)NBD_MAX_BUFFER_SIZE,
                       (uint32_t)NBD_MAX_BUFFER_SIZE);
    // With no block size from the server, 512 is used unless byte precision is needed: an export
    // of 1000 bytes leaves a remainder of 488, and status extents may start or end inside a
    // sector.
    if (!min) {
        min = (s->info.size % 512 || s->info.base_allocation) ? 1 : 512;
    }
    bs->bl.request_alignment = min;
    bs->bl.max_transfer = max;
}

static int64_t nbd_co_getlength(BlockDriverState *bs)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    return (int64_t)s->info.size;
}

static int nbd_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode, BdrvRequestFlags,
                           Error **errp)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    // Nothing is ever resized. A shorter length without exact succeeds, leaving the size as it is;
    // a longer one fails in either case.
    if ((uint64_t)offset != s->info.size && exact) {
        error_setg(errp, "Cannot resize NBD nodes");
        return -ENOTSUP;
    }
    if ((uint64_t)offset > s->info.size) {
        error_setg(errp, "Cannot grow NBD nodes");
        return -EINVAL;
    }
    return 0;
}

static int nbd_client_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    NbdClientNodeState *s = (NbdClientNodeState *)state->bs->opaque;
    // The server's flag decides, as writes to such an export would hit the read-only asserts in
    // the write paths.
    if ((state->flags & BDRV_O_RDWR) && (s->info.flags & NBD_FLAG_READ_ONLY)) {
        error_setg(errp, "Can't reopen read-only NBD mount as read/write");
        return -EACCES;
    }
    return 0;
}

static void nbd_refresh_filename(BlockDriverState *bs)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    int len = -1;
    const char *host = nullptr, *port = nullptr, *path = nullptr;
    if (s->saddr->type == SOCKET_ADDRESS_TYPE_INET) {
        const InetSocketAddress *inet = &s->saddr->u.inet;
        // A URL has no place for the extra address settings, so with any of them set no name is
        // produced, rather than one that describes a different address.
        if (!inet->has_ipv4 && !inet->has_ipv6 && !inet->has_to) {
            host = inet->host;
            port = inet->port;
        }
    } else if (s->saddr->type == SOCKET_ADDRESS_TYPE_UNIX) {
        path = s->saddr->u.q_unix.path;
    }
    if (path && s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd+unix:///%s?socket=%s", s->export_name,
                       path);
    } else if (path) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd+unix://?socket=%s", path);
    } else if (host && s->export_name) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s/%s", host, port,
                       s->export_name);
    } else if (host) {
        len = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "nbd://%s:%s", host, port);
    }
    // A name that was not built or is too long is left empty, not truncated, since a shortened
    // name would point elsewhere.
    if (len < 0 || len >= 260) {
        bs->exact_filename[0] = 0;
    }
}

static char *nbd_dirname(BlockDriverState *, Error **errp)
{
    error_setg(errp, "Cannot generate a base directory for NBD nodes");
    return nullptr;
}

static void nbd_cancel_in_flight(BlockDriverState *bs)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    // Releases requests held back for a reconnect: the timer goes first, then WAIT becomes NOWAIT
    // so that retry loops stop, and at last the pending connection attempt is cancelled to wake
    // its waiter.
    reconnect_delay_timer_del(s);
    yavo_mutex_lock(&s->requests_lock);
    if (s->state == NBD_CLIENT_CONNECTING_WAIT) {
        s->state = NBD_CLIENT_CONNECTING_NOWAIT;
    }
    yavo_mutex_unlock(&s->requests_lock);
    nbd_co_establish_connection_cancel(s->conn);
}

static void nbd_clear_bdrvstate(NbdClientNodeState *s)
{
    nbd_client_connection_release(s->conn);
    s->conn = nullptr;
    // Both timers keep a pointer to this state, so they must be gone before it is torn down;
    // callers delete them first.
    assert(!s->reconnect_delay_timer);
    assert(!s->open_timer);
    if (s->saddr) {
        yapi_free_SocketAddress(s->saddr);
        s->saddr = nullptr;
    }
    g_free(s->export_name);
    s->export_name = nullptr;
    g_free(s->x_dirty_bitmap);
    s->x_dirty_bitmap = nullptr;
}

// The server address from the "server.*" options, or the legacy "path",
// "host" and "port".
static SocketAddress *nbd_config(YDict *options, Error **errp)
{
    const char *path = ydict_get_try_str(options, "path");
    const char *host = ydict_get_try_str(options, "host");
    const char *port = ydict_get_try_str(options, "port");
    if (path || host || port) {
        if (ydict_count_prefixed_entries(options, "server.")) {
            error_setg(errp, "Cannot use 'server' and path/host/port at the same time");
            return nullptr;
        }
        if (path && host) {
            error_setg(errp, "path and host may not be used at the same time");
            return nullptr;
        }
        if (path && port) {
            error_setg(errp, "port may not be used without host");
            return nullptr;
        }
        if (path) {
            ydict_put_str(options, "server.type", "unix");
            ydict_put_str(options, "server.path", path);
        } else {
            ydict_put_str(options, "server.type", "inet");
            ydict_put_str(options, "server.host", host);
            ydict_put_str(options, "server.port", port ? port : "10809");
        }
    }
    // The legacy keys are removed once translated, so from here on the "server." entries are the
    // one source of the address.
    ydict_del(options, "path");
    ydict_del(options, "host");
    ydict_del(options, "port");
    YDict *addr = nullptr;
    ydict_extract_subydict(options, &addr, "server.");
    if (!ydict_size(addr)) {
        ydict_unref(addr);
        error_setg(errp, "NBD server address missing");
        return nullptr;
    }
    const char *type = ydict_get_try_str(addr, "type");
    SocketAddress *saddr = g_new0(SocketAddress, 1);
    if (type && !strcmp(type, "unix") && ydict_get_try_str(addr, "path")) {
        saddr->type = SOCKET_ADDRESS_TYPE_UNIX;
        // The strings are duplicated because addr, which owns the originals, is released before
        // returning.
        saddr->u.q_unix.path = g_strdup(ydict_get_try_str(addr, "path"));
    } else if (type && !strcmp(type, "inet") && ydict_get_try_str(addr, "host") &&
               ydict_get_try_str(addr, "port")) {
        saddr->type = SOCKET_ADDRESS_TYPE_INET;
        saddr->u.inet.host = g_strdup(ydict_get_try_str(addr, "host"));
        saddr->u.inet.port = g_strdup(ydict_get_try_str(addr, "port"));
    } else {
        g_free(saddr);
        ydict_unref(addr);
        error_setg(errp, "Invalid NBD server address");
        return nullptr;
    }
    ydict_unref(addr);
    return saddr;
}

typedef struct NbdOpenCo {
    BlockDriverState *bs;
    Error **errp;
    int ret;
} NbdOpenCo;

static void nbd_do_establish_connection_entry(void *opaque)
{
    NbdOpenCo *o = (NbdOpenCo *)opaque;
    // Establishing the connection may switch the node to read-only, so it runs under the graph
    // read lock, which must be taken from a coroutine.
    bdrv_graph_co_rdlock();
    o->ret = nbd_co_do_establish_connection(o->bs, true, o->errp);
    bdrv_graph_co_rdunlock();
}

static int nbd_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    s->bs = bs;
    yavo_mutex_init(&s->requests_lock);
    yavo_co_queue_init(&s->free_queue);
    yavo_co_mutex_init(&s->send_lock);
    yavo_co_mutex_init(&s->receive_lock);
    Error *local_err = nullptr;
    const char *filename = ydict_get_try_str(options, "filename");
    if (filename) {
        static const char *const explicit_keys[] = {"host", "port", "path", "export"};
        for (const char *k : explicit_keys) {
            if (ydict_haskey(options, k)) {
                error_setg(errp, "Option '%s' cannot be used with a file name", k);
                return -EINVAL;
            }
        }
        if (ydict_count_prefixed_entries(options, "server.")) {
            error_setg(errp, "Option '%s' cannot be used with a file name", "server.");
            return -EINVAL;
        }
        // Copied because the entry that holds the string is deleted on the next line, before
        // parsing.
        g_autofree char *name = g_strdup(filename);
        ydict_del(options, "filename");
        if (nbd_parse_filename(name, options, errp) < 0) {
            return -EINVAL;
        }
    }
    s->saddr = nbd_config(options, errp);
    if (!s->saddr) {
        return -EINVAL;
    }
    const char *export_name = ydict_get_try_str(options, "export");
    if (export_name && strlen(export_name) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "export name too long to send to server");
        nbd_clear_bdrvstate(s);
        return -EINVAL;
    }
    s->export_name = g_strdup(export_name);
    ydict_del(options, "export");
    if (ydict_get_try_str(options, "tls-creds")) {
        error_setg(errp, "No TLS credentials with id '%s'", ydict_get_try_str(options, "tls-creds"));
        nbd_clear_bdrvstate(s);
        return -EINVAL;
    }
    ydict_del(options, "tls-creds");
    ydict_del(options, "tls-hostname");
    const char *bitmap = ydict_get_try_str(options, "x-dirty-bitmap");
    if (bitmap && strlen(bitmap) > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "x-dirty-bitmap query too long to send to server");
        nbd_clear_bdrvstate(s);
        return -EINVAL;
    }
    s->x_dirty_bitmap = g_strdup(bitmap);
    ydict_del(options, "x-dirty-bitmap");
    s->reconnect_delay = (uint32_t)block_opt_int(options, "reconnect-delay", 0, &local_err);
    // The second option is read only if the first was valid, so that local_err is not set twice.
    if (!local_err) {
        s->open_timeout = (uint32_t)block_opt_int(options, "open-timeout", 0, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        nbd_clear_bdrvstate(s);
        return -EINVAL;
    }
    ydict_del(options, "reconnect-delay");
    ydict_del(options, "open-timeout");

    s->conn = nbd_client_connection_new(s->saddr, true, s->export_name, s->x_dirty_bitmap);
    // With an open timeout, failed attempts are repeated until the timer cancels them. Without it,
    // retrying is switched on after the first success, so an unreachable server makes the open
    // fail at once.
    if (s->open_timeout) {
        nbd_client_connection_enable_retry(s->conn);
        s->open_timer = g_new0(YAVOTimer, 1);
        aio_timer_init(bdrv_get_aio_context(bs), s->open_timer, YAVO_CLOCK_REALTIME, SCALE_NS, open_timer_cb, s);
        timer_mod(s->open_timer,
                  yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + (int64_t)s->open_timeout * 1000000000LL);
    }
    s->state = NBD_CLIENT_CONNECTING_WAIT;
    NbdOpenCo o = {bs, errp, -EINPROGRESS};
    bool done = false;
    bdrv_run_co_in(bs, nbd_do_establish_connection_entry, &o, &done);
    // Must come before the error path, because nbd_clear_bdrvstate asserts that the timer is gone,
    // and after success it must not cancel a later reconnect.
    open_timer_del(s);
    if (o.ret < 0) {
        nbd_clear_bdrvstate(s);
        return o.ret;
    }
    nbd_client_connection_enable_retry(s->conn);
    return 0;
}

static void nbd_close(BlockDriverState *bs)
{
    NbdClientNodeState *s = (NbdClientNodeState *)bs->opaque;
    if (s->ioc) {
        NBDRequest request = {};
        request.type = NBD_CMD_DISC;
        request.mode = s->info.mode;
        nbd_send_request(s->ioc, &request);
    }
    // Requests must have drained before closing, as the teardown below drops the channel they
    // would be using. The reconnect timer is deleted before nbd_clear_bdrvstate, which asserts its
    // absence.
    assert(!s->in_flight);
    nbd_teardown_connection(s);
    s->state = NBD_CLIENT_QUIT;
    reconnect_delay_timer_del(s);
    nbd_clear_bdrvstate(s);
    yavo_mutex_destroy(&s->requests_lock);
}

static const char *const nbd_strong_runtime_opts[] = {
    "path", "host", "port", "export", "tls-creds", "tls-hostname", "server.", nullptr,
};

// One set of callbacks for the three schemes, which differ in protocol_name alone. There is no
// callback for parsing names: nbd_open does that itself, and tells TCP from unix sockets by the
// scheme in the name.
#define NBD_DRIVER(proto)                                          \
    {                                                              \
        .format_name = "nbd",                                      \
        .instance_size = sizeof(NbdClientNodeState),               \
        .protocol = true,                                          \
        .protocol_name = proto,                                    \
        .protocol_keeps_prefix = true,                             \
        .strong_runtime_opts = nbd_strong_runtime_opts,            \
        .bdrv_refresh_filename = nbd_refresh_filename,             \
        .bdrv_dirname = nbd_dirname,                               \
        .bdrv_open = nbd_open,                                     \
        .bdrv_close = nbd_close,                                   \
        .bdrv_co_preadv = nbd_client_co_preadv,                    \
        .bdrv_co_pwritev = nbd_client_co_pwritev,                  \
        .bdrv_co_pwrite_zeroes = nbd_client_co_pwrite_zeroes,      \
        .bdrv_co_pdiscard = nbd_client_co_pdiscard,                \
        .bdrv_co_flush_to_os = nbd_client_co_flush,                \
        .bdrv_co_truncate = nbd_co_truncate,                       \
        .bdrv_co_getlength = nbd_co_getlength,                     \
        .bdrv_co_block_status = nbd_client_co_block_status,        \
        .bdrv_refresh_limits = nbd_refresh_limits,                 \
        .bdrv_cancel_in_flight = nbd_cancel_in_flight,             \
        .bdrv_reopen_prepare = nbd_client_reopen_prepare,          \
    }

static const BlockNodeDriver bdrv_nbd = NBD_DRIVER("nbd");
static const BlockNodeDriver bdrv_nbd_tcp = NBD_DRIVER("nbd+tcp");
static const BlockNodeDriver bdrv_nbd_unix = NBD_DRIVER("nbd+unix");

void bdrv_nbd_init(void)
{
    bdrv_register(&bdrv_nbd);
    bdrv_register(&bdrv_nbd_tcp);
    bdrv_register(&bdrv_nbd_unix);
}
