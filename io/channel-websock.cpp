// Websocket framing (RFC 6455, server side) and the opening handshake.
//
// Every byte from the master is hostile: lengths are checked against what
// is held before anything is read, and the request parser works on a
// NUL-terminated copy bounded by the request limit.
#include "io/channel-websock.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "crypto/hash.h"
#include "util/error.h"

namespace {

constexpr size_t kMaxInput = 4096;          // encoded input read per fill
constexpr size_t kMaxOutput = 8192;         // encoded output queued at most
constexpr size_t kMaxRequest = 4096;        // handshake request
constexpr int kMaxHeaders = 32;
// A websocket key is 16 bytes in base64: 16 bytes round up to 6 groups of 3, each giving 4
// characters, which makes 24.
constexpr size_t kKeyLen = 24;
// The shortest client header: 2 fixed bytes and the 4-byte mask, with no extended length.
constexpr size_t kHeaderMin = 6;
constexpr uint64_t kControlMax = 125;

constexpr uint8_t OPCODE_CONTINUATION = 0x0;
constexpr uint8_t OPCODE_BINARY = 0x2;
constexpr uint8_t OPCODE_CLOSE = 0x8;
constexpr uint8_t OPCODE_PING = 0x9;
constexpr uint8_t OPCODE_PONG = 0xA;

constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr const char *kResp101Proto =
    "HTTP/1.1 101 Switching Protocols\r\nServer: YAVO VNC\r\nDate: %s\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
constexpr const char *kResp101 =
    "HTTP/1.1 101 Switching Protocols\r\nServer: YAVO VNC\r\nDate: %s\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
constexpr const char *kResp400 =
    "HTTP/1.1 400 Bad Request\r\nServer: YAVO VNC\r\nDate: %s\r\nConnection: close\r\n"
    "Sec-WebSocket-Version: 13\r\n";
constexpr const char *kResp403 =
    "HTTP/1.1 403 Request Entity Too Large\r\nServer: YAVO VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";
constexpr const char *kResp404 = "HTTP/1.1 404 Not Found\r\nServer: YAVO VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";
constexpr const char *kResp500 =
    "HTTP/1.1 500 Internal Server Error\r\nServer: YAVO VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";

WebsocketChannel *new_channel(IoChannel *master);

// ---------------------------------------------------------------------------
// Frames out

void encode_frame(WebsocketChannel *ioc, uint8_t opcode, const struct iovec *iov, size_t niov, size_t size)
{
    uint8_t header[10];
    size_t hlen;
    // The top bit marks the frame as final, so each queued frame is a complete message.
    header[0] = 0x80 | (opcode & 0x0f);
    // The shortest length form that fits is used, in big-endian order: 100 is the single byte 100,
    // 300 becomes 126, 1, 44, and 65536 needs 127 and 8 bytes.
    if (size <= 125) {
        header[1] = (uint8_t)size;
        hlen = 2;
    } else if (size < 65536) {
        header[1] = 126;
        header[2] = (uint8_t)(size >> 8);
        header[3] = (uint8_t)size;
        hlen = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; i++) {
            header[2 + i] = (uint8_t)((uint64_t)size >> (56 - 8 * i));
        }
        hlen = 10;
    }
    buffer_reserve(&ioc->encoutput, hlen + size);
    buffer_append(&ioc->encoutput, header, hlen);
    // size may be less than the vectors hold, as when websock_writev has room for just part of
    // them. The copy stops at size, so the payload matches the length in the header.
    size_t left = size;
    for (size_t i = 0; i < niov && left; i++) {
        size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
        buffer_append(&ioc->encoutput, iov[i].iov_base, n);
        left -= n;
    }
}

// Sends queued bytes until the queue is empty or the master stops taking them. Would-block is
// returned only if nothing went out; an error is returned even after partial progress.
ssize_t write_wire(WebsocketChannel *ioc, Error **errp)
{
    ssize_t done = 0;
    while (ioc->encoutput.offset > 0) {
        ssize_t ret = yio_channel_write(ioc->master, (char *)ioc->encoutput.buffer, ioc->encoutput.offset, errp);
        if (ret < 0) {
            if (ret == YIO_CHANNEL_ERR_BLOCK && done > 0) {
                return done;
            }
            return ret;
        }
        buffer_advance(&ioc->encoutput, (size_t)ret);
        // Counts down the bytes up to the end of a queued pong. With 106 bytes to go, a write of
        // 60 leaves 46; larger writes stop at 0 instead of wrapping, and 0 allows the next pong.
        ioc->pong_remain = ioc->pong_remain > (uint64_t)ret ? ioc->pong_remain - (uint64_t)ret : 0;
        done += ret;
    }
    return done;
}

// Best effort: the frame goes behind what is already queued, the result of the write is ignored,
// and both directions are shut down at once. The reason plus the 2-byte code must fit in the 125
// bytes of a control frame.
void send_close(WebsocketChannel *ioc, uint16_t code, const char *reason)
{
    uint8_t status[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    struct iovec iov[2] = {{status, 2}, {(void *)reason, strlen(reason)}};
    encode_frame(ioc, OPCODE_CLOSE, iov, 2, 2 + strlen(reason));
    write_wire(ioc, nullptr);
    yio_channel_shutdown(ioc->master, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

// ---------------------------------------------------------------------------
// Frames in

int decode_header(WebsocketChannel *ioc, Error **errp)
{
    // Nothing is consumed until the whole header is held. A would-block return leaves it in
    // encinput, and the next call parses it again from the first byte, so the checks below must
    // give the same result when repeated.
    Buffer *in = &ioc->encinput;
    if (in->offset < kHeaderMin) {
        return YIO_CHANNEL_ERR_BLOCK;
    }
    const uint8_t *h = in->buffer;
    bool fin = h[0] & 0x80;
    uint8_t opcode = h[0] & 0x0f;
    bool has_mask = h[1] & 0x80;
    uint8_t len7 = h[1] & 0x7f;
    // A continuation frame names no type, so it takes the opcode of the last frame that did.
    if (opcode != OPCODE_CONTINUATION) {
        ioc->opcode = opcode;
    }
    opcode = ioc->opcode;
    // Handled before the flag and mask checks, so a close is answered whatever the rest of its
    // header says. The answer is sent here, and the error ends the reading.
    if (opcode == OPCODE_CLOSE) {
        error_setg(errp, "websocket closed by peer");
        send_close(ioc, 1000, "peer requested close");
        return -1;
    }
    if (fin) {
        if (opcode != OPCODE_BINARY && opcode != OPCODE_PING && opcode != OPCODE_PONG) {
            error_setg(errp,
                       "unsupported opcode: 0x%04x; only binary, close, ping, and pong websocket frames are supported",
                       opcode);
            send_close(ioc, 1003, "only binary, close, ping, and pong frames are supported");
            return -1;
        }
    } else if (opcode != OPCODE_BINARY) {
        error_setg(errp, "only binary websocket frames may be fragmented");
        send_close(ioc, 1008, "only binary frames may be fragmented");
        return -1;
    }
    if (!has_mask) {
        error_setg(errp, "client websocket frames must be masked");
        send_close(ioc, 1002, "client frames must be masked");
        return -1;
    }
    if ((opcode == OPCODE_PING || opcode == OPCODE_PONG) && len7 > kControlMax) {
        error_setg(errp, "websocket control frame is too large");
        send_close(ioc, 1002, "control frame is too large");
        return -1;
    }
    size_t hlen;
    uint64_t len;
    // The mask is the last 4 bytes of the header in all three forms. For a length byte of 126
    // followed by 1 and 44, len is 300, hlen is 8 and the mask starts at byte 4.
    if (len7 < 126) {
        len = len7;
        hlen = 6;
    } else if (len7 == 126) {
        if (in->offset < 8) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        len = ((uint64_t)h[2] << 8) | h[3];
        hlen = 8;
    } else {
        if (in->offset < 14) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        len = 0;
        for (int i = 0; i < 8; i++) {
            len = (len << 8) | h[2 + i];
        }
        hlen = 14;
    }
    memcpy(ioc->mask, h + hlen - 4, 4);
    ioc->payload_remain = len;
    buffer_advance(in, hlen);
    return 1;
}

// Unmasks what is held of the current payload in place and routes it by opcode: binary data to
// rawinput, a ping back out as a pong, and a pong nowhere.
int decode_payload(WebsocketChannel *ioc)
{
    Buffer *in = &ioc->encinput;
    size_t take;
    bool control = ioc->opcode == OPCODE_PING || ioc->opcode == OPCODE_PONG;
    if (ioc->payload_remain > in->offset) {
        // A pong must repeat the whole ping payload in one frame, so a control frame waits until
        // it is complete. With at most 125 bytes it fits in encinput.
        if (control) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        // A partial payload is taken in multiples of 4, because the loop below starts at mask byte
        // 0 each time. With 10 bytes due and 7 held, 4 are decoded, 6 stay due and 3 remain in
        // encinput.
        take = in->offset & ~(size_t)3;
        if (take == 0) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        ioc->payload_remain -= take;
    } else {
        // The last piece may have any length, since the next header brings a new mask. For an
        // empty frame take is 0, and payload_remain at 0 makes decode look for a header next.
        take = (size_t)ioc->payload_remain;
        ioc->payload_remain = 0;
    }
    uint8_t *p = in->buffer;
    for (size_t i = 0; i < take; i++) {
        p[i] ^= ioc->mask[i % 4];
    }
    if (ioc->opcode == OPCODE_BINARY) {
        buffer_reserve(&ioc->rawinput, take);
        buffer_append(&ioc->rawinput, p, take);
    } else if (ioc->opcode == OPCODE_PING) {
        // At most one pong waits in encoutput; pings that come before it has been sent get no
        // answer. This bounds what pings can add to the queue.
        if (ioc->pong_remain == 0) {
            struct iovec iov = {p, take};
            encode_frame(ioc, OPCODE_PONG, &iov, 1, take);
            // The mark covers the data queued ahead of the pong too, because all of it must leave
            // first.
            ioc->pong_remain = ioc->encoutput.offset;
        }
    }
    buffer_advance(in, take);
    return 1;
}

// 1 after progress, 0 at end of file, -2 for more input, -1 on error.
ssize_t decode(WebsocketChannel *ioc, Error **errp)
{
    if (ioc->encinput.offset < kMaxInput) {
        size_t want = kMaxInput - ioc->encinput.offset;
        buffer_reserve(&ioc->encinput, want);
        ssize_t ret = yio_channel_read(ioc->master, (char *)buffer_end(&ioc->encinput), want, errp);
        if (ret == YIO_CHANNEL_ERR_BLOCK && ioc->encinput.offset > 0) {
            // Nothing new, but bytes already held (those that followed the
            // handshake request) still need decoding.
            ret = 0;
        } else if (ret < 0) {
            return ret;
        }
        if (ret == 0 && ioc->encinput.offset == 0) {
            ioc->io_eof = true;
            return 0;
        }
        ioc->encinput.offset += (size_t)ret;
    }
    // payload_remain tells where the parser stands, also between calls: 0 means that a header
    // comes next, otherwise the current payload goes on.
    while (ioc->encinput.offset > 0) {
        if (ioc->payload_remain == 0) {
            int r = decode_header(ioc, errp);
            if (r <= 0) {
                return r;
            }
        }
        int r = decode_payload(ioc);
        if (r < 0) {
            return r;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Background transfer

void unset_watch(WebsocketChannel *ioc)
{
    if (ioc->io_tag) {
        g_source_remove(ioc->io_tag);
        ioc->io_tag = 0;
    }
}

gboolean flush_cb(IoChannel *, GIOCondition condition, gpointer user_data);

// Re-arms the one background watch to match the buffers, so it has to be called after they change.
// G_IO_OUT is asked for only while output is queued: the master is writable nearly all the time,
// and the loop would spin otherwise.
void set_watch(WebsocketChannel *ioc)
{
    unset_watch(ioc);
    if (ioc->io_err) {
        return;
    }
    int cond = 0;
    if (ioc->encoutput.offset) {
        cond |= G_IO_OUT;
    }
    if (ioc->encinput.offset < kMaxOutput && !ioc->io_eof) {
        cond |= G_IO_IN;
    }
    if (!cond) {
        return;
    }
    // An armed watch owns a reference, so the channel is not finalized while it waits. Closing the
    // channel removes the watch and with it that reference.
    object_ref(OBJECT(ioc));
    ioc->io_tag = yio_channel_add_watch(ioc->master, (GIOCondition)cond, flush_cb, ioc,
                                        (GDestroyNotify)object_unref);
}

gboolean flush_cb(IoChannel *, GIOCondition condition, gpointer user_data)
{
    WebsocketChannel *ioc = YIO_CHANNEL_WEBSOCK(user_data);
    ssize_t ret = 0;
    // Would-block counts as no failure here; what is left goes out with the next watch. After a
    // real write error the read is skipped, and io_err stops set_watch from arming again.
    if (condition & G_IO_OUT) {
        ret = write_wire(ioc, &ioc->io_err);
        if (ret == YIO_CHANNEL_ERR_BLOCK) {
            ret = 0;
        }
    }
    if ((condition & G_IO_IN) && ret >= 0) {
        ret = decode(ioc, &ioc->io_err);
        (void)ret;
    }
    // The watch ends here; re-arm from scratch.
    ioc->io_tag = 0;
    set_watch(ioc);
    return FALSE;
}

// ---------------------------------------------------------------------------
// Channel operations

ssize_t websock_readv(IoChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int, Error **errp)
{
    WebsocketChannel *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    if (wioc->io_err) {
        if (errp) {
            *errp = error_copy(wioc->io_err);
        }
        return -1;
    }
    if (!wioc->rawinput.offset) {
        ssize_t ret = decode(wioc, errp);
        if (ret < 0) {
            return ret;
        }
        if (!wioc->rawinput.offset && ret > 0) {
            // Only control frames or empty frames: nothing to hand out yet.
            set_watch(wioc);
            return YIO_CHANNEL_ERR_BLOCK;
        }
    }
    ssize_t got = 0;
    for (size_t i = 0; i < niov; i++) {
        size_t want = iov[i].iov_len;
        // got is also the read position in rawinput. With 10 bytes held and vectors of 6 and 8,
        // the first takes 6 and the second is cut to 4.
        if (want > wioc->rawinput.offset - (size_t)got) {
            want = wioc->rawinput.offset - (size_t)got;
        }
        memcpy(iov[i].iov_base, wioc->rawinput.buffer + got, want);
        got += want;
        if (want < iov[i].iov_len) {
            break;
        }
    }
    buffer_advance(&wioc->rawinput, (size_t)got);
    set_watch(wioc);
    return got;
}

ssize_t websock_writev(IoChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int, Error **errp)
{
    WebsocketChannel *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    if (wioc->io_err) {
        if (errp) {
            *errp = error_copy(wioc->io_err);
        }
        return -1;
    }
    if (wioc->io_eof) {
        error_setg(errp, "%s", "Broken pipe");
        return -1;
    }
    size_t want = 0;
    for (size_t i = 0; i < niov; i++) {
        want += iov[i].iov_len;
    }
    // The limit is on payload, and the frame header comes on top, so offset can pass 8192: a full
    // frame queues 8196 bytes. The comparison keeps the unsigned subtraction from wrapping.
    size_t room = wioc->encoutput.offset < kMaxOutput ? kMaxOutput - wioc->encoutput.offset : 0;
    size_t done = want < room ? want : room;
    if (done) {
        encode_frame(wioc, OPCODE_BINARY, iov, niov, done);
    }
    ssize_t ret = write_wire(wioc, errp);
    if (ret < 0 && ret != YIO_CHANNEL_ERR_BLOCK) {
        unset_watch(wioc);
        return -1;
    }
    set_watch(wioc);
    // Bytes count as written once they are queued; the watch sends the rest later. With no room
    // nothing was accepted, and the caller has to try again even if write_wire has just emptied
    // the queue.
    return done ? (ssize_t)done : YIO_CHANNEL_ERR_BLOCK;
}

int websock_set_blocking(IoChannel *ioc, bool enabled, Error **errp)
{
    return yio_channel_set_blocking(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled, errp) ? 0 : -1;
}

void websock_set_delay(IoChannel *ioc, bool enabled) { yio_channel_set_delay(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled); }
void websock_set_cork(IoChannel *ioc, bool enabled) { yio_channel_set_cork(YIO_CHANNEL_WEBSOCK(ioc)->master, enabled); }

int websock_shutdown(IoChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    return yio_channel_shutdown(YIO_CHANNEL_WEBSOCK(ioc)->master, how, errp);
}

// Shared by close and finalize, so tags and io_err are reset to keep a second pass from releasing
// them again. Removing the handshake watch runs holder_free, which frees the task without
// completing it.
void release_state(WebsocketChannel *w)
{
    buffer_free(&w->encinput);
    buffer_free(&w->encoutput);
    buffer_free(&w->rawinput);
    if (w->hs_io_tag) {
        g_source_remove(w->hs_io_tag);
        w->hs_io_tag = 0;
    }
    unset_watch(w);
    if (w->io_err) {
        error_free(w->io_err);
        w->io_err = nullptr;
    }
}

int websock_close(IoChannel *ioc, Error **errp)
{
    WebsocketChannel *w = YIO_CHANNEL_WEBSOCK(ioc);
    release_state(w);
    return yio_channel_close(w->master, errp);
}

// A source without a descriptor. Its readiness comes from the buffers, which the background watch
// on the master fills and drains; websock_create_watch therefore calls set_watch as well.
struct WebsockSource {
    GSource parent;
    WebsocketChannel *wioc;
    GIOCondition condition;
};

// Readable means decoded bytes in rawinput, not traffic on the master: a frame header that is
// still incomplete, or a ping, does not count as input.
GIOCondition websock_ready(WebsockSource *s)
{
    WebsocketChannel *w = s->wioc;
    int cond = 0;
    if (w->rawinput.offset) {
        cond |= G_IO_IN;
    }
    if (w->encoutput.offset < kMaxOutput) {
        cond |= G_IO_OUT;
    }
    if (w->io_eof) {
        cond |= G_IO_HUP;
    }
    if (w->io_err) {
        cond |= G_IO_ERR;
    }
    return (GIOCondition)(cond & s->condition);
}

gboolean ws_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return websock_ready((WebsockSource *)source) != 0;
}

gboolean ws_check(GSource *source) { return websock_ready((WebsockSource *)source) != 0; }

gboolean ws_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    WebsockSource *s = (WebsockSource *)source;
    IoChannelFunc func = (IoChannelFunc)callback;
    return func ? func(YIO_CHANNEL(s->wioc), websock_ready(s), user_data) : FALSE;
}

void ws_finalize(GSource *source) { object_unref(OBJECT(((WebsockSource *)source)->wioc)); }

GSourceFuncs ws_funcs = {ws_prepare, ws_check, ws_dispatch, ws_finalize, nullptr, nullptr};

GSource *websock_create_watch(IoChannel *ioc, GIOCondition condition)
{
    WebsocketChannel *w = YIO_CHANNEL_WEBSOCK(ioc);
    GSource *source = g_source_new(&ws_funcs, sizeof(WebsockSource));
    WebsockSource *s = (WebsockSource *)source;
    s->wioc = w;
    object_ref(OBJECT(w));
    s->condition = condition;
    set_watch(w);
    return source;
}

void websock_finalize(Object *obj)
{
    WebsocketChannel *w = YIO_CHANNEL_WEBSOCK(obj);
    release_state(w);
    object_unref(OBJECT(w->master));
}

void websock_class_init(ObjectClass *klass, void *)
{
    IoChannelClass *k = (IoChannelClass *)klass;
    k->io_writev = websock_writev;
    k->io_readv = websock_readv;
    k->io_set_blocking = websock_set_blocking;
    k->io_set_cork = websock_set_cork;
    k->io_set_delay = websock_set_delay;
    k->io_close = websock_close;
    k->io_shutdown = websock_shutdown;
    k->io_create_watch = websock_create_watch;
}

const TypeDescriptor websock_types[] = {
    {
        .name = TYPE_YIO_CHANNEL_WEBSOCK,
        .parent = TYPE_YIO_CHANNEL,
        .instance_size = sizeof(WebsocketChannel),
        .instance_finalize = websock_finalize,
        .class_size = sizeof(IoChannelClass),
        .class_init = websock_class_init,
    },
};

WebsocketChannel *new_channel(IoChannel *master)
{
    WebsocketChannel *w = YIO_CHANNEL_WEBSOCK(object_new(TYPE_YIO_CHANNEL_WEBSOCK));
    w->master = master;
    object_ref(OBJECT(master));
    IoChannel *ioc = YIO_CHANNEL(w);
    ioc->follow_coroutine_ctx = master->follow_coroutine_ctx;
    if (yio_channel_has_feature(master, YIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(ioc, YIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    return w;
}

// ---------------------------------------------------------------------------
// Opening handshake

struct TaskHolder {
    // Owned by the watch whose data the holder is. It is null after handshake_read has moved the
    // task on to the sending watch.
    IoTask *task;
};

void holder_free(gpointer p)
{
    TaskHolder *h = (TaskHolder *)p;
    yio_task_free(h->task);
    g_free(h);
}

void queue_response(WebsocketChannel *ioc, const char *fmt, const char *accept)
{
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    char *text = accept ? g_strdup_printf(fmt, date, accept) : g_strdup_printf(fmt, date);
    buffer_reserve(&ioc->encoutput, strlen(text));
    buffer_append(&ioc->encoutput, text, strlen(text));
    g_free(text);
}

struct Header {
    const char *name;
    const char *value;
};

// Names were lower-cased by process_request, so name must be given in lower case. The first match
// wins if a header is repeated.
const char *find_header(Header *hdrs, int n, const char *name)
{
    for (int i = 0; i < n; i++) {
        if (strcmp(hdrs[i].name, name) == 0) {
            return hdrs[i].value;
        }
    }
    return nullptr;
}

// The header is a list: a value such as "keep-alive, Upgrade" has to match too, so each item is
// trimmed and compared without regard to case.
bool connection_has_upgrade(const char *value)
{
    char **tokens = g_strsplit(value, ",", 0);
    bool found = false;
    for (char **t = tokens; *t; t++) {
        g_strstrip(*t);
        if (g_ascii_strcasecmp(*t, "Upgrade") == 0) {
            found = true;
        }
    }
    g_strfreev(tokens);
    return found;
}

// Processes the request text (NUL-terminated, modified in place); queues
// the response and sets the error when refused.
void process_request(WebsocketChannel *ioc, char *request, Error **errp)
{
    // The text ends before the blank line, so a request line without headers, GET / HTTP/1.1
    // alone, has no line break left and is refused here.
    char *nl = strstr(request, "\r\n");
    if (!nl) {
        error_setg(errp, "Missing HTTP header delimiter");
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    *nl = '\0';
    char *line = request;
    char *rest = nl + 2;
    char *sp = strchr(line, ' ');
    if (!sp) {
        error_setg(errp, "Missing HTTP path delimiter");
        return;
    }
    *sp = '\0';
    if (strcmp(line, "GET") != 0) {
        error_setg(errp, "Unsupported HTTP method %s", line);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    char *path = sp + 1;
    sp = strchr(path, ' ');
    if (!sp) {
        error_setg(errp, "Missing HTTP version delimiter");
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    *sp = '\0';
    if (strcmp(path, "/") != 0) {
        error_setg(errp, "Unexpected HTTP path %s", path);
        queue_response(ioc, kResp404, nullptr);
        return;
    }
    char *version = sp + 1;
    if (strcmp(version, "HTTP/1.1") != 0) {
        error_setg(errp, "Unsupported HTTP version %s", version);
        queue_response(ioc, kResp400, nullptr);
        return;
    }

    Header hdrs[kMaxHeaders];
    int nhdrs = 0;
    while (rest && *rest) {
        // The line is cut before the colon is searched, or a line without one would match a colon
        // further down. The last line has no break, so end is null and the loop stops after it.
        char *end = strstr(rest, "\r\n");
        if (end) {
            *end = '\0';
        }
        char *colon = strchr(rest, ':');
        if (!colon) {
            error_setg(errp, "Malformed HTTP header");
            queue_response(ioc, kResp400, nullptr);
            return;
        }
        if (nhdrs == kMaxHeaders) {
            error_setg(errp, "Too many HTTP headers");
            queue_response(ioc, kResp400, nullptr);
            return;
        }
        *colon = '\0';
        for (char *c = rest; *c; c++) {
            *c = g_ascii_tolower(*c);
        }
        char *value = colon + 1;
        while (*value == ' ') {
            value++;
        }
        // Name and value point into request, so they are valid only until the caller frees it.
        hdrs[nhdrs].name = rest;
        hdrs[nhdrs].value = value;
        nhdrs++;
        rest = end ? end + 2 : nullptr;
    }

    const char *protocols = find_header(hdrs, nhdrs, "sec-websocket-protocol");
    const char *ver = find_header(hdrs, nhdrs, "sec-websocket-version");
    const char *key = find_header(hdrs, nhdrs, "sec-websocket-key");
    const char *host = find_header(hdrs, nhdrs, "host");
    const char *connection = find_header(hdrs, nhdrs, "connection");
    const char *upgrade = find_header(hdrs, nhdrs, "upgrade");
    const char *missing = !ver ? "version" : !key ? "key" : !host ? "host" : !connection ? "connection"
                                                                    : !upgrade            ? "upgrade"
                                                                                          : nullptr;
    if (missing) {
        error_setg(errp, "Missing websocket %s header data", missing);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    if (protocols && !strstr(protocols, "binary")) {
        error_setg(errp, "No '%s' protocol is supported by client '%s'", "binary", protocols);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    if (strcmp(ver, "13") != 0) {
        error_setg(errp, "Version '%s' is not supported by client '%s'", "13", ver);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    if (strlen(key) != kKeyLen) {
        error_setg(errp, "Key length '%zu' was not as expected '%d'", strlen(key), (int)kKeyLen);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    if (!connection_has_upgrade(connection)) {
        error_setg(errp, "No connection upgrade requested '%s'", connection);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    if (g_ascii_strcasecmp(upgrade, "websocket") != 0) {
        error_setg(errp, "Incorrect upgrade method '%s'", upgrade);
        queue_response(ioc, kResp400, nullptr);
        return;
    }
    // 24 key characters and the 36 of kGuid make 60 bytes. There is no terminating NUL, and the
    // hash takes its length from sizeof, so the array must have exactly this size.
    char combined[kKeyLen + 36];
    memcpy(combined, key, kKeyLen);
    memcpy(combined + kKeyLen, kGuid, 36);
    char *accept = nullptr;
    if (ycrypto_hash_base64(Y_CRYPTO_HASH_ALGO_SHA1, combined, sizeof(combined), &accept, errp) < 0) {
        queue_response(ioc, kResp500, nullptr);
        return;
    }
    // A protocol may be confirmed only if the client offered one.
    queue_response(ioc, protocols ? kResp101Proto : kResp101, accept);
    g_free(accept);
}

gboolean handshake_send(IoChannel *, GIOCondition, gpointer user_data);

// The caller has to return FALSE right after this, which ends the watch; hs_io_tag is therefore
// zeroed so that release_state does not remove it again.
void handshake_fail(WebsocketChannel *ioc, TaskHolder *holder, Error *err)
{
    yio_task_set_error(holder->task, err);
    yio_task_complete(holder->task);
    ioc->hs_io_tag = 0;
}

gboolean handshake_read(IoChannel *, GIOCondition, gpointer user_data)
{
    TaskHolder *holder = (TaskHolder *)user_data;
    WebsocketChannel *ioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(holder->task));
    Error *err = nullptr;
    size_t want = kMaxRequest - ioc->encinput.offset;
    buffer_reserve(&ioc->encinput, want);
    ssize_t ret = yio_channel_read(ioc->master, (char *)buffer_end(&ioc->encinput), want, &err);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        handshake_fail(ioc, holder, err);
        return FALSE;
    }
    ioc->encinput.offset += (size_t)ret;

    // Searched from the start on each read, so an end mark split over two reads is still found.
    // Comparing i + 4 with held avoids an unsigned wrap when fewer than 4 bytes are there.
    const uint8_t *data = ioc->encinput.buffer;
    size_t held = ioc->encinput.offset;
    size_t end = 0;
    bool found = false;
    for (size_t i = 0; i + 4 <= held; i++) {
        if (memcmp(data + i, "\r\n\r\n", 4) == 0) {
            end = i;
            found = true;
            break;
        }
    }
    Error *hs_err = nullptr;
    if (found) {
        char *request = g_strndup((const char *)data, end);
        // A NUL inside the request ends the text early: the rest is ignored.
        process_request(ioc, request, &hs_err);
        g_free(request);
        // Drops the request and its blank line. Frames sent right behind it stay in encinput for
        // decode.
        buffer_advance(&ioc->encinput, end + 4);
    } else if (held < kMaxRequest) {
        if (ret > 0) {
            return TRUE;
        }
        error_setg(&err, "End of headers not found before connection closed");
        handshake_fail(ioc, holder, err);
        return FALSE;
    } else {
        queue_response(ioc, kResp403, nullptr);
        error_setg(&hs_err, "End of headers not found in first 4096 bytes");
    }
    // A refusal is parked in io_err while its response is sent; handshake_send passes it to the
    // task afterwards. Completing the task now could let the callback close the channel before the
    // peer learns the reason.
    if (hs_err) {
        error_propagate(&ioc->io_err, hs_err);
    }
    // The task moves to a new holder because this watch frees its own one when it ends.
    TaskHolder *next = g_new0(TaskHolder, 1);
    next->task = holder->task;
    holder->task = nullptr;
    ioc->hs_io_tag = yio_channel_add_watch(ioc->master, G_IO_OUT, handshake_send, next, holder_free);
    return FALSE;
}

gboolean handshake_send(IoChannel *, GIOCondition, gpointer user_data)
{
    TaskHolder *holder = (TaskHolder *)user_data;
    WebsocketChannel *ioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(holder->task));
    Error *err = nullptr;
    ssize_t ret = 0;
    // An empty queue skips the write; ret stays 0 and the task completes.
    if (ioc->encoutput.offset) {
        ret = yio_channel_write(ioc->master, (char *)ioc->encoutput.buffer, ioc->encoutput.offset, &err);
    }
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        handshake_fail(ioc, holder, err);
        return FALSE;
    }
    buffer_advance(&ioc->encoutput, (size_t)ret);
    if (ioc->encoutput.offset) {
        return TRUE;
    }
    if (ioc->io_err) {
        yio_task_set_error(holder->task, ioc->io_err);
        // The task has the error now; leaving the pointer would have release_state free it too.
        ioc->io_err = nullptr;
    }
    yio_task_complete(holder->task);
    ioc->hs_io_tag = 0;
    return FALSE;
}

}  // namespace

DEFINE_TYPES(websock_types)

WebsocketChannel *yio_channel_websock_new_server(IoChannel *master) { return new_channel(master); }

void yio_channel_websock_handshake(WebsocketChannel *ioc, IoTaskFunc func, gpointer opaque, GDestroyNotify destroy)
{
    // Only arms the watch, so func runs later from the main loop. The handshake uses the same
    // buffers as the frames, so reads and writes have to wait until func has been called.
    TaskHolder *holder = g_new0(TaskHolder, 1);
    holder->task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    ioc->hs_io_tag = yio_channel_add_watch(ioc->master, G_IO_IN, handshake_read, holder, holder_free);
}
