// The socket backend: TCP, Unix-domain or descriptor sockets, as a server
// serving one client at a time or as a client, optionally reconnecting,
// with telnet/TN3270 negotiation and the websocket server mode.
//
// Every byte from the peer is hostile: negotiation bytes are stripped by a
// byte-wise state machine and reads are bounded by what the front end takes.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "chardev/char.h"
#include "chardev/trace-events.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "io/channel-websock.h"
#include "io/net-listener.h"
#include "util/error.h"
#include "util/option.h"
#include "util/yank.h"
#include "yapi/visitor.h"

// Carries a character device over a socket that is disconnected, connecting or connected. Accepted
// clients, descriptors handed in, blocking connects and worker-thread connects all arrive at
// tcp_chr_new_client, which installs the channel and starts any websocket or telnet exchange;
// tcp_chr_connect then announces the device as open. From there a poll-driven watch reads input,
// filters it when telnet is on and passes it to the front end. A disconnect releases the
// connection, lets the listener accept again and may start the reconnect timer. tcp_chr_parse and
// tcp_chr_open turn user options into this setup.
#define TYPE_CHARDEV_SOCKET "chardev-socket"

namespace {

// The most descriptors a caller may ask tcp_get_msgfds for; an assertion there enforces it.
constexpr int TCP_MAX_FDS = 16;
// Largest single read. It sizes two stack arrays in tcp_chr_read: 4096 bytes of input and, with
// telnet filtering, 8192 bytes of output.
constexpr int kReadMax = 4096;

// A connection attempt moves from DISCONNECTED to CONNECTING before tcp_chr_new_client is called,
// and tcp_chr_connect alone moves it on to CONNECTED. Failures and tcp_chr_free_connection lead
// back to DISCONNECTED.
enum TCPChardevState {
    TCP_CHARDEV_STATE_DISCONNECTED,
    TCP_CHARDEV_STATE_CONNECTING,
    TCP_CHARDEV_STATE_CONNECTED,
};

struct SocketChardev {
    Chardev parent;
    // The channel that data is read from and written to. It starts as the raw socket and is
    // replaced when a protocol layer is put on top.
    IoChannel *ioc;
    // The raw socket beneath ioc, kept for its addresses and for the yank function. It holds a
    // reference of its own, even while ioc is the same object.
    SocketChannel *sioc;
    NetListener *listener;
    GSource *hup_source;
    YCryptoTLSCreds *tls_creds;
    char *tls_authz;
    TCPChardevState state;
    // What the front end could accept at the last poll; tcp_chr_read reads no more than this.
    int max_size;
    // Zero turns telnet filtering off. Otherwise it is the parser state: 1 for plain data, 2 after
    // a 0xff byte, 3 when one more byte of a command has to be skipped. It lives here because a
    // command may be split between two reads.
    int do_telnetopt;
    bool do_nodelay;
    // Received descriptors are owned by the device until tcp_get_msgfds hands them over, so
    // dropping them means closing them.
    int *read_msgfds;
    size_t read_msgfds_num;
    // An owned array of descriptors to go out with the next write. Just the array is freed here;
    // the descriptors themselves are not closed.
    int *write_msgfds;
    size_t write_msgfds_num;
    // The configured address. For a server that opened its listener it is replaced by the address
    // actually bound.
    SocketAddress *addr;
    bool is_listen;
    bool is_telnet;
    bool is_tn3270;
    GSource *telnet_source;
    // The part of the negotiation still to be sent, moved to the front after a partial write. It
    // must be able to hold the longer of the two sequences, kTn3270Init with 21 bytes.
    uint8_t telnet_init[21];
    size_t telnet_init_len;
    bool is_websock;
    GSource *reconnect_timer;
    // Zero means that a lost or failed connection is not retried.
    int64_t reconnect_time_ms;
    bool registered_yank;
    // Tells whether yank_channel is registered for the current sioc, so that it is unregistered
    // once and with the same argument.
    bool yank_fn_registered;
    // Set after the first failed background connect and cleared by a success, so a peer that stays
    // away is reported once and not on each retry.
    bool connect_err_reported;
    // Set while a background connect is pending; tcp_chr_wait_connected uses it to wait for the
    // worker thread.
    IoTask *connect_task;
};

SocketChardev *SOCKET_CHARDEV(void *obj) { return OBJECT_CHECK(SocketChardev, obj, TYPE_CHARDEV_SOCKET); }

const uint8_t kTelnetInit[12] = {0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00};
const uint8_t kTn3270Init[21] = {0xff, 0xfd, 0x19, 0xff, 0xfb, 0x19, 0xff, 0xfd, 0x00, 0xff, 0xfb,
                                 0x00, 0xff, 0xfd, 0x18, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0};

void tcp_chr_connect(SocketChardev *s);
void tcp_chr_disconnect_locked(Chardev *chr);
int tcp_chr_new_client(Chardev *chr, SocketChannel *sioc);
void tcp_chr_connect_client_async(Chardev *chr);
void tcp_chr_reconn_timer_start(Chardev *chr);
void tcp_chr_accept(NetListener *listener, SocketChannel *cioc, void *opaque);

void tcp_chr_change_state(SocketChardev *s, TCPChardevState state) { s->state = state; }

// The id borrows chr->label without copying it, so the returned value must not be used after the
// label is gone.
YankInstance chardev_yank_instance(Chardev *chr)
{
    YankInstance inst = {};
    inst.type = YANK_INSTANCE_TYPE_CHARDEV;
    inst.u.chardev.id = chr->label;
    return inst;
}

// Shuts the connection down in both directions so that a hung peer lets go.
void yank_channel(void *opaque)
{
    yio_channel_shutdown(YIO_CHANNEL(opaque), YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

void tcp_chr_reconn_timer_stop(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->reconnect_timer) {
        g_source_destroy(s->reconnect_timer);
        g_source_unref(s->reconnect_timer);
        s->reconnect_timer = nullptr;
    }
}

void tcp_chr_set_msgfds_free(SocketChardev *s)
{
    g_free(s->write_msgfds);
    s->write_msgfds = nullptr;
    s->write_msgfds_num = 0;
}

// Closes the descriptors received with the last message that nobody took.
void tcp_chr_free_read_msgfds(SocketChardev *s)
{
    for (size_t i = 0; i < s->read_msgfds_num; i++) {
        close(s->read_msgfds[i]);
    }
    g_free(s->read_msgfds);
    s->read_msgfds = nullptr;
    s->read_msgfds_num = 0;
}

// Enter with chr_write_lock held, because a failure may call the _locked form of disconnect.
// Returns the byte count, or -1 with errno set, which is EIO when there is no connection.
int tcp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        errno = EIO;
        return -1;
    }
    int ret = io_channel_send_full(s->ioc, buf, (size_t)len, s->write_msgfds, s->write_msgfds_num);
    // The cleanup and the disconnect below may change errno, and the caller needs the value that
    // the send left.
    int saved = errno;
    // On EAGAIN the queued descriptors are kept so that they go out with the retry. After any
    // other result they are dropped, since a second write must not send them again.
    if (ret >= 0 || errno != EAGAIN) {
        tcp_chr_set_msgfds_free(s);
    }
    if (ret < 0 && saved != EAGAIN) {
        // If the front end can take input, the read watch is active and will meet the broken
        // connection itself, delivering what is still pending first. If it cannot, no read will
        // happen, so this is the place to act.
        if (yavo_chr_be_can_write(chr) <= 0) {
            trace_chr_socket_poll_err(chr, chr->label);
            // The read handler will not notice: drop the connection now.
            tcp_chr_disconnect_locked(chr);
        }
    }
    errno = saved;
    return ret;
}

// Tells the watch how many bytes may be read and remembers the figure for tcp_chr_read. Zero holds
// input back until the front end has room.
int tcp_chr_read_poll(void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    s->max_size = yavo_chr_be_can_write(chr);
    return s->max_size;
}

// Strips telnet negotiation from `in`, writing the data to `out` (room for
// 2 * n bytes: a TN3270 command kept as data may follow a 0xFF that came in
// the previous read). Returns the number of bytes written.
int tcp_chr_process_iac_bytes(Chardev *chr, SocketChardev *s, const uint8_t *in, int n, uint8_t *out)
{
    int j = 0;
    for (int i = 0; i < n; i++) {
        uint8_t c = in[i];
        // Example with input ff fd 01 41: ff moves the state from 1 to 2, fd moves it to 3, 01 is
        // skipped and moves it back to 1, and 41 is written out as data.
        if (s->do_telnetopt > 1) {
            if (s->do_telnetopt == 2 && c == 0xff) {
                // An escaped 0xFF is one data byte.
                out[j++] = 0xff;
                s->do_telnetopt = 1;
                continue;
            }
            if (s->do_telnetopt == 2 && c == 0xf3) {
                yavo_chr_be_event(chr, CHARDEV_EVENT_BREAK);
                s->do_telnetopt = 1;
                continue;
            }
            if (s->do_telnetopt == 2 && s->is_tn3270) {
                if (c == 0xef || c == 0xf0 || c == 0xfa) {
                    // Kept for the TN3270 front end.
                    out[j++] = 0xff;
                    out[j++] = c;
                    s->do_telnetopt = 1;
                    continue;
                }
                if (c == 0xf4 || c == 0xf1) {
                    s->do_telnetopt = 1;
                    continue;
                }
            }
            // A command not handled above is taken to be three bytes long, so state 2 goes on to 3
            // to skip its last byte, and state 3 returns to plain data.
            s->do_telnetopt = s->do_telnetopt == 2 ? 3 : 1;
            continue;
        }
        if (c == 0xff) {
            s->do_telnetopt = 2;
            continue;
        }
        out[j++] = c;
    }
    return j;
}

// Reads once and returns the byte count, 0 at end of stream, or -1 with errno EAGAIN when nothing
// is ready and EIO for other failures. Descriptors that came along are stored in the device.
ssize_t tcp_chr_recv(Chardev *chr, char *buf, size_t len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    Error *err = nullptr;
    struct iovec iov = {buf, len};
    int *msgfds = nullptr;
    size_t nmsgfds = 0;
    ssize_t ret;
    if (yio_channel_has_feature(s->ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        ret = yio_channel_readv_full(s->ioc, &iov, 1, &msgfds, &nmsgfds, 0, &err);
    } else {
        ret = yio_channel_readv(s->ioc, &iov, 1, &err);
    }
    if (nmsgfds) {
        // The descriptors of the last message replace those still held.
        tcp_chr_free_read_msgfds(s);
        s->read_msgfds = msgfds;
        s->read_msgfds_num = nmsgfds;
    } else {
        g_free(msgfds);
    }
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        trace_chr_socket_recv_err(chr, chr->label, error_get_pretty(err));
        error_free(err);
        errno = EIO;
        return -1;
    }
    if (ret == 0) {
        trace_chr_socket_recv_eof(chr, chr->label);
    }
    return ret;
}

// For callers that do not hold chr_write_lock; code that already has it must use the _locked form.
void tcp_chr_disconnect(Chardev *chr)
{
    pthread_mutex_lock(&chr->chr_write_lock);
    tcp_chr_disconnect_locked(chr);
    pthread_mutex_unlock(&chr->chr_write_lock);
}

gboolean tcp_chr_read(IoChannel *, GIOCondition, gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);
    // The state or the front end's room can have changed since the poll. Returning TRUE keeps the
    // watch installed.
    if (s->state != TCP_CHARDEV_STATE_CONNECTED || s->max_size <= 0) {
        return TRUE;
    }
    uint8_t buf[kReadMax];
    int len = s->max_size < kReadMax ? s->max_size : kReadMax;
    ssize_t size = tcp_chr_recv(chr, (char *)buf, (size_t)len);
    // End of stream and real errors both end the connection, while EAGAIN simply waits for the
    // next wakeup.
    if (size == 0 || (size == -1 && errno != EAGAIN)) {
        tcp_chr_disconnect(chr);
    } else if (size > 0) {
        int n = (int)size;
        if (s->do_telnetopt) {
            uint8_t out[2 * kReadMax];
            n = tcp_chr_process_iac_bytes(chr, s, buf, n, out);
            // A read may consist of negotiation bytes alone, and then there is nothing to deliver.
            if (n > 0) {
                yavo_chr_be_write(chr, out, n);
            }
        } else {
            yavo_chr_be_write(chr, buf, n);
        }
    }
    return TRUE;
}

// Runs when the peer hangs up. The disconnect already destroys this source, and FALSE agrees with
// that by asking for no further calls.
gboolean tcp_chr_hup(IoChannel *, GIOCondition, gpointer opaque)
{
    trace_chr_socket_hangup(opaque, CHARDEV(opaque)->label);
    tcp_chr_disconnect(CHARDEV(opaque));
    return FALSE;
}

// Releases everything that belongs to one connection and leaves the listener, address and
// reconnect timer alone. Each pointer is cleared after its release, so the function also works on
// a half-built connection and can be run again.
void tcp_chr_free_connection(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_free_read_msgfds(s);
    if (s->hup_source) {
        g_source_destroy(s->hup_source);
        g_source_unref(s->hup_source);
        s->hup_source = nullptr;
    }
    tcp_chr_set_msgfds_free(s);
    remove_fd_in_watch(chr);
    if (s->telnet_source) {
        g_source_destroy(s->telnet_source);
        g_source_unref(s->telnet_source);
        s->telnet_source = nullptr;
    }
    // Must happen before sioc is released below, since the registration is identified by that
    // pointer.
    if (s->yank_fn_registered && s->sioc) {
        YankInstance inst = chardev_yank_instance(chr);
        yank_unregister_function(&inst, yank_channel, s->sioc);
        s->yank_fn_registered = false;
    }
    if (s->ioc) {
        yio_channel_close(s->ioc, nullptr);
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    if (s->sioc) {
        object_unref(OBJECT(s->sioc));
        s->sioc = nullptr;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
}

void tcp_chr_disconnect_locked(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // Read before tcp_chr_free_connection resets the state. An attempt that never reached
    // CONNECTED sent no OPENED event, so it sends no CLOSED event either.
    bool emit_close = s->state == TCP_CHARDEV_STATE_CONNECTED;
    trace_chr_socket_disconnect(chr, chr->label);
    tcp_chr_free_connection(chr);
    // tcp_chr_new_client removed the accept callback while the client was served; putting it back
    // lets the next client in.
    if (s->listener) {
        yio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr, chr->gcontext);
    }
    if (emit_close) {
        yavo_chr_be_event(chr, CHARDEV_EVENT_CLOSED);
    }
    // tcp_chr_reconn_timer_start asserts that no timer is pending and that the state is
    // DISCONNECTED, which tcp_chr_free_connection has just ensured.
    if (s->reconnect_time_ms > 0 && !s->reconnect_timer) {
        tcp_chr_reconn_timer_start(chr);
    }
}

// Attaches the event sources to chr->gcontext, both for a new connection and when the handlers or
// the context change. An idle server needs just its accept callback renewed; a connected device
// gets new read and hangup watches.
void tcp_chr_update_read_handler(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->listener && s->state == TCP_CHARDEV_STATE_DISCONNECTED) {
        yio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr, chr->gcontext);
    }
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return;
    }
    // The old watch goes first, since two read watches on one channel would compete for the same
    // input.
    remove_fd_in_watch(chr);
    if (s->ioc) {
        chr->gsource = io_add_watch_poll(chr, s->ioc, tcp_chr_read_poll, tcp_chr_read, chr, chr->gcontext);
    }
    if (s->hup_source) {
        g_source_destroy(s->hup_source);
        g_source_unref(s->hup_source);
    }
    s->hup_source = yio_channel_create_watch(s->ioc, G_IO_HUP);
    // After pending input: one step behind the default priority.
    g_source_set_priority(s->hup_source, G_PRIORITY_DEFAULT + 1);
    g_source_set_callback(s->hup_source, (GSourceFunc)(void (*)(void))tcp_chr_hup, chr, nullptr);
    g_source_attach(s->hup_source, chr->gcontext);
}

void tcp_chr_connect(SocketChardev *s)
{
    Chardev *chr = CHARDEV(s);
    g_assert(s->state == TCP_CHARDEV_STATE_CONNECTING);
    // The state must change first, because tcp_chr_update_read_handler installs no watches unless
    // it is CONNECTED. OPENED comes last, when the device can already receive.
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTED);
    tcp_chr_update_read_handler(chr);
    yavo_chr_be_event(chr, CHARDEV_EVENT_OPENED);
}

// Sends the negotiation bytes whenever the channel is writable, over as many calls as it takes,
// and completes the connection after the last one.
gboolean tcp_chr_telnet_init_io(IoChannel *ioc, GIOCondition, gpointer user_data)
{
    SocketChardev *s = SOCKET_CHARDEV(user_data);
    ssize_t ret = yio_channel_write(ioc, (const char *)s->telnet_init, s->telnet_init_len, nullptr);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        trace_chr_socket_write_err(s, CHARDEV(s)->label);
        // The reference is dropped and the pointer cleared before the disconnect, so
        // tcp_chr_free_connection does not release this source a second time. Returning FALSE then
        // removes it from the loop.
        g_source_unref(s->telnet_source);
        s->telnet_source = nullptr;
        tcp_chr_disconnect(CHARDEV(s));
        return FALSE;
    }
    // If 5 of 12 bytes were sent, the remaining 7 move to the front and go out on the next call.
    s->telnet_init_len -= (size_t)ret;
    memmove(s->telnet_init, s->telnet_init + ret, s->telnet_init_len);
    if (s->telnet_init_len > 0) {
        return TRUE;
    }
    g_source_unref(s->telnet_source);
    s->telnet_source = nullptr;
    tcp_chr_connect(s);
    return FALSE;
}

// Queues the opening negotiation and returns; the device stays in CONNECTING until
// tcp_chr_telnet_init_io has sent all of it. An exchange still under way is dropped and begun
// anew.
void tcp_chr_telnet_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->telnet_source) {
        g_source_destroy(s->telnet_source);
        g_source_unref(s->telnet_source);
    }
    if (s->is_tn3270) {
        memcpy(s->telnet_init, kTn3270Init, sizeof(kTn3270Init));
        s->telnet_init_len = sizeof(kTn3270Init);
    } else {
        memcpy(s->telnet_init, kTelnetInit, sizeof(kTelnetInit));
        s->telnet_init_len = sizeof(kTelnetInit);
    }
    s->telnet_source = yio_channel_create_watch(s->ioc, G_IO_OUT);
    g_source_set_callback(s->telnet_source, (GSourceFunc)(void (*)(void))tcp_chr_telnet_init_io, s, nullptr);
    g_source_attach(s->telnet_source, chr->gcontext);
}

// Runs when the websocket handshake ends. Telnet negotiation, if wanted, follows here so that its
// bytes travel inside the websocket.
void tcp_chr_websock_handshake(IoTask *task, gpointer user_data)
{
    Chardev *chr = CHARDEV(user_data);
    SocketChardev *s = SOCKET_CHARDEV(user_data);
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        trace_chr_socket_ws_handshake_err(chr, chr->label);
        error_free(err);
        tcp_chr_disconnect(chr);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(chr);
    } else {
        tcp_chr_connect(s);
    }
}

void tcp_chr_websock_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    WebsocketChannel *wioc = yio_channel_websock_new_server(s->ioc);
    char *name = g_strdup_printf("chardev-websocket-server-%s", chr->label);
    yio_channel_set_name(YIO_CHANNEL(wioc), name);
    g_free(name);
    // ioc gives up its reference to the lower channel, which the websocket layer now needs to hold
    // itself, and takes over the reference that creating the layer returned.
    object_unref(OBJECT(s->ioc));
    s->ioc = YIO_CHANNEL(wioc);
    yio_channel_websock_handshake(wioc, tcp_chr_websock_handshake, chr, nullptr);
}

void tcp_chr_set_client_ioc_name(Chardev *chr, SocketChannel *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    char *name = g_strdup_printf("chardev-tcp-%s-%s", s->is_listen ? "server" : "client", chr->label);
    yio_channel_set_name(YIO_CHANNEL(sioc), name);
    g_free(name);
}

// Common entry for a fresh socket, however it was obtained; the state must already be CONNECTING.
// The function takes its own references, so the caller still releases the one it holds.
int tcp_chr_new_client(Chardev *chr, SocketChannel *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTING) {
        return -1;
    }
    Error *err = nullptr;
    // Reads and writes run in event-loop callbacks, where a blocking socket would stall everything
    // else on that loop.
    if (!yio_channel_set_blocking(YIO_CHANNEL(sioc), false, &err)) {
        error_report_err(err);
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        return -1;
    }
    s->ioc = YIO_CHANNEL(sioc);
    // ioc and sioc point to the same object for now, but tcp_chr_free_connection releases each
    // one, so two references are needed.
    object_ref(OBJECT(sioc));
    s->sioc = sioc;
    object_ref(OBJECT(sioc));
    if (s->registered_yank) {
        YankInstance inst = chardev_yank_instance(chr);
        yank_register_function(&inst, yank_channel, sioc);
        s->yank_fn_registered = true;
    }
    if (s->do_nodelay) {
        yio_channel_set_delay(s->ioc, false);
    }
    // One client is served at a time: the accept callback is removed here and restored by
    // tcp_chr_disconnect_locked.
    if (s->listener) {
        yio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr, chr->gcontext);
    }
    if (s->tls_creds) {
        TlsChannel *tioc = s->is_listen
                               ? yio_channel_tls_new_server(s->ioc, s->tls_creds, s->tls_authz, &err)
                               : yio_channel_tls_new_client(s->ioc, s->tls_creds,
                                                            s->addr->type == SOCKET_ADDRESS_TYPE_INET
                                                                ? s->addr->u.inet.host
                                                                : nullptr,
                                                            &err);
        if (!tioc) {
            trace_chr_socket_tls_init_err(chr, chr->label);
            error_free(err);
            tcp_chr_disconnect_locked(chr);
            return 0;
        }
        object_unref(OBJECT(s->ioc));
        s->ioc = YIO_CHANNEL(tioc);
        return 0;
    }
    // The websocket comes before telnet because its completion callback starts the telnet step
    // itself. With neither, the connection is ready at once.
    if (s->is_websock) {
        tcp_chr_websock_init(chr);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(chr);
    } else {
        tcp_chr_connect(s);
    }
    return 0;
}

// Adopts a connected descriptor from outside as the client. It is refused with -1 unless the
// device is idle, so a running connection is never replaced.
int tcp_chr_add_client(Chardev *chr, int fd)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        return -1;
    }
    SocketChannel *sioc = yio_channel_socket_new_fd(fd, nullptr);
    if (!sioc) {
        return -1;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, sioc);
    int ret = tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
    return ret;
}

void tcp_chr_accept(NetListener *, SocketChannel *cioc, void *opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // A client that arrives while another is being set up or served is ignored.
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED) {
        return;
    }
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, cioc);
    tcp_chr_new_client(chr, cioc);
}

// Blocks until the connect finishes. On failure the state returns to DISCONNECTED, so another
// attempt can start from here.
int tcp_chr_connect_client_sync(Chardev *chr, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    SocketChannel *sioc = yio_channel_socket_new();
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, sioc);
    if (yio_channel_socket_connect_sync(sioc, s->addr, errp) < 0) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        object_unref(OBJECT(sioc));
        return -1;
    }
    tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
    return 0;
}

// Blocks until a client arrives on the listener. The message tells the user why the program stands
// still.
void tcp_chr_accept_server_sync(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    char *filename = yavo_chr_get_filename(chr);
    info_report("YAVO waiting for connection on: %s", filename);
    g_free(filename);
    SocketChannel *sioc = yio_net_listener_wait_client(s->listener);
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    tcp_chr_set_client_ioc_name(chr, sioc);
    tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
}

// Blocks until the device is connected. Without a reconnect time the first failed connect is
// returned as an error; with one, attempts go on until one succeeds.
int tcp_chr_wait_connected(Chardev *chr, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // Telnet, tn3270 and websocket setup finishes in event-loop callbacks, which do not run while
    // this function blocks, so the loop below could never see CONNECTED.
    const char *opts[] = {"telnet", "tn3270", "websock", "tls-creds"};
    bool optset[] = {s->is_telnet, s->is_tn3270, s->is_websock, s->tls_creds != nullptr};
    for (size_t i = 0; i < 4; i++) {
        if (optset[i]) {
            error_setg(errp, "'%s' option is incompatible with waiting for connection completion", opts[i]);
            return -1;
        }
    }
    // This function makes its own attempts, so a pending retry must not start another beside them.
    tcp_chr_reconn_timer_stop(chr);
    if (s->state == TCP_CHARDEV_STATE_CONNECTING) {
        if (!s->connect_task) {
            error_setg(errp, "Unexpected 'connecting' state without connect task while waiting for connection "
                             "completion");
            return -1;
        }
        // The background attempt may have failed as well, so the loop below checks the state
        // instead of assuming success.
        yio_task_wait_thread(s->connect_task);
    }
    while (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        if (s->is_listen) {
            tcp_chr_accept_server_sync(chr);
        } else {
            Error *err = nullptr;
            if (tcp_chr_connect_client_sync(chr, &err) < 0) {
                if (s->reconnect_time_ms == 0) {
                    error_propagate(errp, err);
                    return -1;
                }
                error_free(err);
                // The delay is in milliseconds and g_usleep takes microseconds: 2000 becomes
                // 2000000, or two seconds.
                g_usleep((gulong)s->reconnect_time_ms * 1000);
            }
        }
    }
    return 0;
}

struct ConnectData {
    SocketChardev *s;
    SocketAddress *addr;
};

// Runs in the worker thread. It touches the task's socket and the copied address but not the
// device, and leaves the outcome in the task for connect_done.
void connect_worker(IoTask *task, gpointer opaque)
{
    ConnectData *d = (ConnectData *)opaque;
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = nullptr;
    yio_channel_socket_connect_sync(sioc, d->addr, &err);
    yio_task_set_error(task, err);
}

void connect_data_free(gpointer p)
{
    ConnectData *d = (ConnectData *)p;
    yapi_free_SocketAddress(d->addr);
    g_free(d);
}

// Completes a background connect. The pointer is cleared first, because the task is over and a
// retry will create a new one. A failure schedules that retry; a success continues in
// tcp_chr_new_client.
void connect_done(IoTask *task, gpointer opaque)
{
    SocketChardev *s = SOCKET_CHARDEV(opaque);
    Chardev *chr = CHARDEV(s);
    SocketChannel *sioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = nullptr;
    s->connect_task = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        tcp_chr_change_state(s, TCP_CHARDEV_STATE_DISCONNECTED);
        if (!s->connect_err_reported) {
            error_reportf_err(err, "Unable to connect character device %s: ", chr->label);
            s->connect_err_reported = true;
        } else {
            error_free(err);
        }
        tcp_chr_reconn_timer_start(chr);
    } else {
        s->connect_err_reported = false;
        tcp_chr_new_client(chr, sioc);
    }
    // Drops the reference taken in tcp_chr_connect_client_async. It must be the last use of chr,
    // which may be finalized here.
    object_unref(OBJECT(chr));
}

// Starts a connect in a worker thread and returns at once. It is used when a reconnect time is
// set, which connect_done relies on when it starts the timer after a failure.
void tcp_chr_connect_client_async(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_change_state(s, TCP_CHARDEV_STATE_CONNECTING);
    SocketChannel *sioc = yio_channel_socket_new();
    tcp_chr_set_client_ioc_name(chr, sioc);
    // Keeps the device alive until connect_done has run, even if its owner drops it in the
    // meantime.
    object_ref(OBJECT(chr));
    s->connect_task = yio_task_new(OBJECT(sioc), connect_done, chr, nullptr);
    ConnectData *d = g_new0(ConnectData, 1);
    d->s = s;
    // The worker gets a copy because the device's own address may be freed or replaced while the
    // thread runs.
    d->addr = yio_socket_address_copy(s->addr);
    yio_task_run_in_thread(s->connect_task, connect_worker, d, connect_data_free, chr->gcontext);
    object_unref(OBJECT(sioc));
}

gboolean socket_reconnect_timeout(gpointer opaque)
{
    Chardev *chr = CHARDEV(opaque);
    SocketChardev *s = SOCKET_CHARDEV(opaque);
    pthread_mutex_lock(&chr->chr_write_lock);
    // The pointer is cleared under the lock because tcp_chr_disconnect_locked tests it there. It
    // also has to be clear before the new attempt, whose failure starts the next timer.
    g_source_unref(s->reconnect_timer);
    s->reconnect_timer = nullptr;
    pthread_mutex_unlock(&chr->chr_write_lock);
    // The device may have been opened by other means while the timer ran, and a second connection
    // must not be started then.
    if (!chr->be_open) {
        tcp_chr_connect_client_async(chr);
    }
    return FALSE;
}

// Schedules one connection attempt. The device keeps its own reference to the timer, released
// either when it fires or in tcp_chr_reconn_timer_stop.
void tcp_chr_reconn_timer_start(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_assert(s->state == TCP_CHARDEV_STATE_DISCONNECTED && !s->reconnect_timer);
    s->reconnect_timer = yavo_chr_timeout_add_ms(chr, (guint)s->reconnect_time_ms, socket_reconnect_timeout, chr);
    char *name = g_strdup_printf("chardev-socket-reconnect-%s", chr->label);
    g_source_set_name(s->reconnect_timer, name);
    g_free(name);
}

// ---------------------------------------------------------------------------

int tcp_chr_sync_read(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED) {
        return 0;
    }
    Error *err = nullptr;
    // The socket is normally non-blocking; it is switched for this one read so that the caller
    // waits for data, and switched back afterwards.
    if (!yio_channel_set_blocking(s->ioc, true, &err)) {
        error_report_err(err);
        return -1;
    }
    ssize_t size = tcp_chr_recv(chr, (char *)buf, (size_t)len);
    // Restoring the mode or disconnecting may change errno, while the caller should see the value
    // from the read.
    int saved = errno;
    if (s->state != TCP_CHARDEV_STATE_DISCONNECTED && !yio_channel_set_blocking(s->ioc, false, &err)) {
        error_report_err(err);
        tcp_chr_disconnect(chr);
    } else if (size == 0) {
        tcp_chr_disconnect(chr);
    }
    errno = saved;
    return (int)size;
}

GSource *tcp_chr_add_watch(Chardev *chr, GIOCondition cond)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    return s->ioc ? yio_channel_create_watch(s->ioc, cond) : nullptr;
}

int tcp_get_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    // Hands over the descriptors from the last message that carried any; the caller then has to
    // close them. Returns the number copied, which is 0 when none are held.
    g_assert(num <= TCP_MAX_FDS);
    if (!s->read_msgfds_num || num <= 0) {
        return 0;
    }
    int to_copy = (size_t)num < s->read_msgfds_num ? num : (int)s->read_msgfds_num;
    memcpy(fds, s->read_msgfds, (size_t)to_copy * sizeof(int));
    // Descriptors that do not fit are closed, as nobody could reach them later. With 3 held and
    // room for 2, the third is closed here.
    for (size_t i = (size_t)to_copy; i < s->read_msgfds_num; i++) {
        close(s->read_msgfds[i]);
    }
    g_free(s->read_msgfds);
    s->read_msgfds = nullptr;
    s->read_msgfds_num = 0;
    return to_copy;
}

// Queues descriptors for the next write, replacing any still queued. Returns -1 without a
// connection or when the channel cannot pass descriptors, and the old queue is gone in that case
// too.
int tcp_set_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_set_msgfds_free(s);
    if (s->state != TCP_CHARDEV_STATE_CONNECTED ||
        !yio_channel_has_feature(s->ioc, YIO_CHANNEL_FEATURE_FD_PASS)) {
        return -1;
    }
    if (num) {
        s->write_msgfds = (int *)g_memdup2(fds, (size_t)num * sizeof(int));
        s->write_msgfds_num = (size_t)num;
    }
    return 0;
}

// Stops new clients from being accepted but keeps the listener object, which is released in
// tcp_chr_finalize.
void tcp_chr_listener_cleanup(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->listener) {
        yio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr, chr->gcontext);
    }
}

// Returns an allocated host string and writes the port into the caller's buffer. The numeric flags
// avoid name lookups that could block, and a failed conversion gives empty strings.
char *addr_to_str(struct sockaddr_storage *ss, socklen_t len, char *port, size_t portlen)
{
    char host[NI_MAXHOST];
    if (getnameinfo((struct sockaddr *)ss, len, host, sizeof(host), port, portlen,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        host[0] = '\0';
        port[0] = '\0';
    }
    // Brackets separate the colons of an IPv6 address from the one before the port.
    if (ss->ss_family == AF_INET6) {
        return g_strdup_printf("[%s]", host);
    }
    return g_strdup(host);
}

// Describes the device in a new string that the caller frees. A live connection shows the real
// socket addresses; otherwise the configured address is shown behind "disconnected:".
char *tcp_chr_get_filename(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    const char *kind = s->is_telnet ? "telnet" : s->is_websock ? "websocket" : "tcp";
    const char *left = "", *right = "";
    if (s->state == TCP_CHARDEV_STATE_CONNECTED && s->sioc) {
        struct sockaddr_storage *ss = &s->sioc->localAddr;
        struct sockaddr_storage *ps = &s->sioc->remoteAddr;
        switch (ss->ss_family) {
        case AF_UNIX: {
            struct sockaddr_un *sa = (struct sockaddr_un *)ss;
            struct sockaddr_un *pa = (struct sockaddr_un *)ps;
            // A server's path is on its own end of the socket; a client's own end usually has no
            // name, so the peer's path is shown.
            return s->is_listen ? g_strdup_printf("unix:%s,server=on", sa->sun_path)
                                : g_strdup_printf("unix:%s", pa->sun_path);
        }
        case AF_INET:
        case AF_INET6: {
            char lport[NI_MAXSERV], rport[NI_MAXSERV];
            char *lhost = addr_to_str(ss, s->sioc->localAddrLen, lport, sizeof(lport));
            char *rhost = addr_to_str(ps, s->sioc->remoteAddrLen, rport, sizeof(rport));
            char *r = g_strdup_printf("%s:%s%s%s:%s%s <-> %s%s%s:%s", kind, left, lhost, right, lport,
                                      s->is_listen ? ",server=on" : "", left, rhost, right, rport);
            g_free(lhost);
            g_free(rhost);
            return r;
        }
        default: return g_strdup("unknown");
        }
    }
    const char *prefix = "disconnected:";
    if (!s->addr) {
        return g_strdup("disconnected:socket");
    }
    switch (s->addr->type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        // The configured host has no brackets, so a colon in it marks an IPv6 address: "::1" with
        // port 4444 is shown as "[::1]:4444".
        bool v6 = strchr(s->addr->u.inet.host, ':') != nullptr;
        return g_strdup_printf("%s%s:%s%s%s:%s%s", prefix, kind, v6 ? "[" : "", s->addr->u.inet.host,
                               v6 ? "]" : "", s->addr->u.inet.port, s->is_listen ? ",server=on" : "");
    }
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf("%sunix:%s%s", prefix, s->addr->u.q_unix.path, s->is_listen ? ",server=on" : "");
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf("%svsock:%s:%s", prefix, s->addr->u.vsock.cid, s->addr->u.vsock.port);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf("%sfd:%s%s", prefix, s->addr->u.fd.str, s->is_listen ? ",server=on" : "");
    default: abort();
    }
}

bool tcp_chr_validate(ChardevSocket *sock, SocketAddress *addr, Error **errp)
{
    // A missing server flag counts as server mode, matching the default in tcp_chr_open; just an
    // explicit false makes a client.
    bool server_false = sock->has_server && !sock->server;
    if (addr->type == SOCKET_ADDRESS_TYPE_FD && sock->has_reconnect_ms) {
        error_setg(errp, "'reconnect-ms' option is incompatible with 'fd' address type");
        return false;
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_FD && sock->tls_creds && !(sock->has_server && sock->server)) {
        error_setg(errp, "'tls_creds' option is incompatible with 'fd' address type as client");
        return false;
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && sock->tls_creds) {
        error_setg(errp, "'tls_creds' option is incompatible with 'unix' address type");
        return false;
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_VSOCK && sock->tls_creds) {
        error_setg(errp, "'tls_creds' option is incompatible with 'vsock' address type");
        return false;
    }
    if (sock->tls_authz && !sock->tls_creds) {
        error_setg(errp, "'tls_authz' option requires 'tls_creds' option");
        return false;
    }
    // A server waits for its peers and has nothing to reconnect to, so the option is refused even
    // when server mode is merely the default.
    if (!server_false && sock->has_reconnect_ms) {
        error_setg(errp, "'reconnect-ms' option is incompatible with socket in server listen mode");
        return false;
    }
    if (server_false && sock->has_websocket && sock->websocket) {
        error_setg(errp, "%s", "Websocket client is not implemented");
        return false;
    }
    if (server_false && sock->has_wait) {
        error_setg(errp, "'wait' option is incompatible with socket in client connect mode");
        return false;
    }
    return true;
}

// Copies the settings, checks them and then listens or connects. An error may leave the device
// partly filled; tcp_chr_finalize tests the optional members before releasing them.
void tcp_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ChardevSocket *sock = backend->u.socket.data;
    bool do_nodelay = sock->has_nodelay ? sock->nodelay : false;
    bool is_listen = sock->has_server ? sock->server : true;
    bool is_telnet = sock->has_telnet ? sock->telnet : false;
    bool is_tn3270 = sock->has_tn3270 ? sock->tn3270 : false;
    bool is_websock = sock->has_websocket ? sock->websocket : false;
    bool is_waitconnect = sock->has_wait ? sock->wait : false;
    int64_t reconnect_ms = sock->has_reconnect_ms ? sock->reconnect_ms : 0;

    s->is_listen = is_listen;
    s->is_telnet = is_telnet;
    s->is_tn3270 = is_tn3270;
    s->is_websock = is_websock;
    s->do_nodelay = do_nodelay;
    if (sock->tls_creds) {
        Object *creds = object_resolve_path_component(object_get_objects_root(), sock->tls_creds);
        if (!creds) {
            error_setg(errp, "No TLS credentials with id '%s'", sock->tls_creds);
            return;
        }
        if (!object_dynamic_cast(creds, TYPE_YCRYPTO_TLS_CREDS)) {
            error_setg(errp, "Object with id '%s' is not TLS credentials", sock->tls_creds);
            return;
        }
        s->tls_creds = (YCryptoTLSCreds *)creds;
        object_ref(creds);
        if (!ycrypto_tls_creds_check_endpoint(s->tls_creds,
                                              is_listen ? Y_CRYPTO_TLS_CREDS_ENDPOINT_SERVER
                                                        : Y_CRYPTO_TLS_CREDS_ENDPOINT_CLIENT,
                                              errp)) {
            return;
        }
    }
    s->tls_authz = g_strdup(sock->tls_authz);
    if (!sock->addr) {
        error_setg(errp, "chardev: socket: no address given");
        return;
    }
    // The checks and all later code use the flattened form of the address, which the device owns
    // apart from the backend structure.
    s->addr = socket_address_flatten(sock->addr);
    if (!tcp_chr_validate(sock, s->addr, errp)) {
        return;
    }
    yavo_chr_set_feature(chr, YAVO_CHAR_FEATURE_RECONNECTABLE);
    *be_opened = false;
    // With a handed-over yank instance the registration already exists, so it is neither made here
    // nor removed in tcp_chr_finalize.
    if (!chr->handover_yank_instance) {
        YankInstance inst = chardev_yank_instance(chr);
        if (!yank_register_instance(&inst, errp)) {
            return;
        }
    }
    // Must be set before any connection is made, because tcp_chr_new_client registers the yank
    // function only when it finds this flag.
    s->registered_yank = true;

    if (is_listen) {
        if (is_telnet || is_tn3270) {
            s->do_telnetopt = 1;
        }
        s->listener = yio_net_listener_new();
        char *name = g_strdup_printf("chardev-tcp-listener-%s", chr->label);
        yio_net_listener_set_name(s->listener, name);
        g_free(name);
        if (s->addr->type == SOCKET_ADDRESS_TYPE_FD && !*s->addr->u.fd.str) {
            goto skip_listen;
        }
        if (yio_net_listener_open_sync(s->listener, s->addr, 1, errp) < 0) {
            object_unref(OBJECT(s->listener));
            // Cleared so that tcp_chr_finalize does not release the listener a second time.
            s->listener = nullptr;
            return;
        }
        yapi_free_SocketAddress(s->addr);
        // Records what was really bound. With port 0, for instance, the system chooses the port,
        // and users need to see that one.
        s->addr = yio_net_listener_get_local_address(s->listener, 0, &error_abort);
    skip_listen:
        // Waiting blocks open until the first client has arrived. Otherwise clients are accepted
        // later by the event loop.
        if (is_waitconnect) {
            tcp_chr_accept_server_sync(chr);
        } else {
            yio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr, chr->gcontext);
        }
        return;
    }
    // With a reconnect time, open returns before the outcome is known and failures are retried.
    // Without one, the connect below blocks and its failure makes open fail.
    if (reconnect_ms > 0) {
        s->reconnect_time_ms = reconnect_ms;
        tcp_chr_connect_client_async(chr);
        return;
    }
    tcp_chr_connect_client_sync(chr, errp);
}

// Translates options into a ChardevSocket without touching any socket. Combinations that depend on
// the address type or mode are left to tcp_chr_validate, which also covers callers that fill the
// structure directly.
void tcp_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = yavo_opt_get(opts, "path");
    const char *host = yavo_opt_get(opts, "host");
    const char *port = yavo_opt_get(opts, "port");
    const char *fd = yavo_opt_get(opts, "fd");
    // path, host and fd each select a different address type, so at most one may be given. port is
    // not counted, since it belongs to host.
    int given = (path ? 1 : 0) + (host ? 1 : 0) + (fd ? 1 : 0);
    if (given > 1) {
        error_setg(errp, "None or one of 'path', 'fd' or 'host' option required.");
        return;
    }
    if (host && !port) {
        error_setg(errp, "chardev: socket: no port given");
        return;
    }
    bool has_delay = yavo_opt_get(opts, "delay") != nullptr;
    bool has_nodelay = yavo_opt_get(opts, "nodelay") != nullptr;
    if (has_delay && has_nodelay) {
        error_setg(errp, "'delay' and 'nodelay' are mutually exclusive");
        return;
    }
    // Set after the checks above, so an early return leaves the backend as the caller prepared it,
    // ready to be freed.
    backend->type = CHARDEV_BACKEND_KIND_SOCKET;
    ChardevSocket *sock = backend->u.socket.data = g_new0(ChardevSocket, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)sock);
    if (has_delay || has_nodelay) {
        sock->has_nodelay = true;
        // The two options are opposites stored in one flag: delay=off and nodelay=on both give
        // true, delay=on and nodelay=off both give false.
        sock->nodelay = !yavo_opt_get_bool(opts, "delay", true) || yavo_opt_get_bool(opts, "nodelay", false);
    }
    // Marked present in all cases, so option strings default to client mode, although a structure
    // without the flag means server mode to tcp_chr_open.
    sock->has_server = true;
    sock->server = yavo_opt_get_bool(opts, "server", false);
    const char *const bools[] = {"telnet", "tn3270", "websocket"};
    bool *has[] = {&sock->has_telnet, &sock->has_tn3270, &sock->has_websocket};
    bool *val[] = {&sock->telnet, &sock->tn3270, &sock->websocket};
    for (int i = 0; i < 3; i++) {
        if (yavo_opt_get(opts, bools[i])) {
            *has[i] = true;
            *val[i] = yavo_opt_get_bool(opts, bools[i], false);
        }
    }
    // A server waits for its first client unless told otherwise. For a client the field is set
    // only when the user gave the option, and tcp_chr_validate then refuses it.
    if (yavo_opt_get(opts, "wait") || sock->server) {
        sock->has_wait = true;
        sock->wait = yavo_opt_get_bool(opts, "wait", true);
    }
    if (yavo_opt_get(opts, "reconnect-ms")) {
        sock->has_reconnect_ms = true;
        sock->reconnect_ms = (int64_t)yavo_opt_get_number(opts, "reconnect-ms", 0);
    }
    sock->tls_creds = g_strdup(yavo_opt_get(opts, "tls-creds"));
    sock->tls_authz = g_strdup(yavo_opt_get(opts, "tls-authz"));

    SocketAddressLegacy *addr = g_new0(SocketAddressLegacy, 1);
    if (path) {
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.q_unix.data = g_new0(UnixSocketAddress, 1);
        addr->u.q_unix.data->path = g_strdup(path);
    } else if (host) {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        InetSocketAddress *inet = addr->u.inet.data = g_new0(InetSocketAddress, 1);
        inet->host = g_strdup(host);
        inet->port = g_strdup(port);
        if (yavo_opt_get(opts, "to")) {
            inet->has_to = true;
            inet->to = (uint16_t)yavo_opt_get_number(opts, "to", 0);
        }
        if (yavo_opt_get(opts, "ipv4")) {
            inet->has_ipv4 = true;
            inet->ipv4 = yavo_opt_get_bool(opts, "ipv4", false);
        }
        if (yavo_opt_get(opts, "ipv6")) {
            inet->has_ipv6 = true;
            inet->ipv6 = yavo_opt_get_bool(opts, "ipv6", false);
        }
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        addr->u.fd.data = g_new0(String, 1);
        addr->u.fd.data->str = g_strdup(fd ? fd : "");
    }
    sock->addr = addr;
}

// Uses tcp_chr_free_connection and not a disconnect, which would start the reconnect timer and let
// the listener accept again on a dying device.
void tcp_chr_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    SocketChardev *s = SOCKET_CHARDEV(obj);
    tcp_chr_free_connection(chr);
    tcp_chr_reconn_timer_stop(chr);
    yapi_free_SocketAddress(s->addr);
    if (s->listener) {
        // The callback holds a plain pointer to this device, so it is removed before the reference
        // is dropped, in case the listener lives on elsewhere.
        yio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr, chr->gcontext);
        object_unref(OBJECT(s->listener));
    }
    if (s->tls_creds) {
        object_unref(OBJECT(s->tls_creds));
    }
    g_free(s->tls_authz);
    // The connection's yank function was unregistered in tcp_chr_free_connection above, so the
    // instance has no functions left from this device when it is removed.
    if (s->registered_yank && !chr->handover_yank_instance) {
        YankInstance inst = chardev_yank_instance(chr);
        yank_unregister_instance(&inst);
    }
    yavo_chr_be_event(chr, CHARDEV_EVENT_CLOSED);
}

void char_socket_get_addr(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(obj);
    if (!s->addr) {
        error_setg(errp, "socket not connected");
        return;
    }
    // The visitor takes the address of the pointer, so it gets a local one and cannot redirect the
    // device's own field.
    SocketAddress *addr = s->addr;
    visit_type_SocketAddress(v, name, &addr, errp);
}

bool char_socket_get_connected(Object *obj, Error **)
{
    return SOCKET_CHARDEV(obj)->state == TCP_CHARDEV_STATE_CONNECTED;
}

void tcp_chr_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    object_class_property_add(oc, "addr", "SocketAddress", char_socket_get_addr, nullptr, nullptr, nullptr);
    object_class_property_add_bool(oc, "connected", char_socket_get_connected, nullptr);
    cc->supports_yank = true;
    cc->parse = tcp_chr_parse;
    cc->open = tcp_chr_open;
    cc->chr_write = tcp_chr_write;
    cc->chr_sync_read = tcp_chr_sync_read;
    cc->chr_add_watch = tcp_chr_add_watch;
    cc->chr_update_read_handler = tcp_chr_update_read_handler;
    cc->get_msgfds = tcp_get_msgfds;
    cc->set_msgfds = tcp_set_msgfds;
    cc->chr_add_client = tcp_chr_add_client;
    cc->chr_wait_connected = tcp_chr_wait_connected;
    cc->chr_disconnect = tcp_chr_disconnect;
    cc->chr_listener_cleanup = tcp_chr_listener_cleanup;
    cc->get_filename = tcp_chr_get_filename;
}

const TypeDescriptor socket_types[] = {
    {
        .name = TYPE_CHARDEV_SOCKET,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(SocketChardev),
        .instance_finalize = tcp_chr_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = tcp_chr_class_init,
    },
};

}  // namespace

DEFINE_TYPES(socket_types)

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_socket(void) {}
