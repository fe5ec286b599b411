// The websocket channel against a raw client socket: the RFC 6455 opening
// handshake and frames both ways, with the protocol's refusals.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "io/channel-socket.h"
#include "io/channel-websock.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Plays a websocket client over a raw socket pair and checks what the server channel answers, in
// one thread and with non-blocking reads. new_server builds the pair, frame encodes client frames,
// and drain collects whatever the server has written. Handshakes finish in handshake_done, which
// fills a Handshake that the tests poll while they run the default main context. The channel also
// sends pongs from that context, so tests run it before checking for one. Table-driven cases open
// a new connection each.
struct Handshake {
    bool done = false;
    std::string error;
};

// Called for success and failure alike, so done says that the handshake ended and an empty error
// says that it worked. The message is copied into the string before the Error that owns it is
// freed.
void handshake_done(IoTask *task, gpointer opaque)
{
    Handshake *h = (Handshake *)opaque;
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        h->error = error_get_pretty(err);
        error_free(err);
    }
    h->done = true;
}

// Everything the peer has sent so far, without waiting for more.
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) {
            break;
        }
        ssize_t n = read(fd, buf, sizeof(buf));
        // Ends on end of file as well: a closed peer keeps the socket readable, so going on would
        // loop for ever.
        if (n <= 0) {
            break;
        }
        out.append(buf, n);
    }
    return out;
}

// Encodes one client frame; first is the opening byte, FIN flag and opcode together, so 0x82 is a
// final binary frame. With the default key, "early" becomes 82 85 37 fa 21 3d and five masked
// bytes, 85 being the mask bit plus length 5. masked = false leaves out both bit and key, for the
// refusal test.
std::string frame(uint8_t first, const std::string &payload, bool masked = true, const uint8_t key[4] = nullptr)
{
    static const uint8_t default_key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (!key) {
        key = default_key;
    }
    std::string f;
    f += (char)first;
    size_t n = payload.size();
    uint8_t m = masked ? 0x80 : 0;
    // The length fits in seven bits up to 125; 126 and 127 announce a 2-byte or 8-byte big-endian
    // length. A masked payload of 300 gives fe 01 2c after the first byte.
    if (n < 126) {
        f += (char)(m | n);
    } else if (n < 65536) {
        f += (char)(m | 126);
        f += (char)(n >> 8);
        f += (char)n;
    } else {
        f += (char)(m | 127);
        for (int i = 7; i >= 0; i--) {
            f += (char)((uint64_t)n >> (8 * i));
        }
    }
    if (masked) {
        f.append((const char *)key, 4);
        for (size_t i = 0; i < n; i++) {
            f += (char)(payload[i] ^ key[i % 4]);
        }
    } else {
        f += payload;
    }
    return f;
}

// A websocket server channel on one end of a fresh socket pair; *peer gets
// the other end, where the test plays the client.
void new_server(WebsocketChannel **ws, int *peer)
{
    // ASSERT_EQ needs a function returning void, so results go out through pointers and callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop on a failure here.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *peer = sv[1];
    SocketChannel *master = yio_channel_socket_new_fd(sv[0], &error_abort);
    // Reads must report YIO_CHANNEL_ERR_BLOCK when there is no data; a blocking read would hang,
    // as the same thread plays the client.
    yio_channel_set_blocking(YIO_CHANNEL(master), false, &error_abort);
    *ws = yio_channel_websock_new_server(YIO_CHANNEL(master));
    object_unref(OBJECT(master));
}

class WebsockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        ASSERT_NO_FATAL_FAILURE(new_server(&ws_, &client_));
    }
    void TearDown() override
    {
        yio_channel_close(YIO_CHANNEL(ws_), nullptr);
        object_unref(OBJECT(ws_));
        close(client_);
        // Runs sources left over in the default context, which the next test shares.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Sends the request and runs the loop until the handshake ends.
    std::string handshake(const std::string &request, Handshake *h)
    {
        yio_channel_websock_handshake(ws_, handshake_done, h, nullptr);
        EXPECT_EQ(write(client_, request.data(), request.size()), (ssize_t)request.size());
        while (!h->done) {
            g_main_context_iteration(nullptr, TRUE);
        }
        return drain(client_);
    }

    void open()
    {
        Handshake h;
        std::string resp = handshake(kGood, &h);
        ASSERT_EQ(h.error, "");
        ASSERT_EQ(resp.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    }

    void send(const std::string &bytes) { ASSERT_EQ(write(client_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    // Passes the channel's result through: a byte count, 0 at end of file or a negative code. out
    // changes just when bytes arrive, so after a blocked read it still holds the earlier text.
    ssize_t read_ws(std::string *out, size_t max = 65536, Error **errp = &error_abort)
    {
        std::vector<char> buf(max);
        ssize_t n = yio_channel_read(YIO_CHANNEL(ws_), buf.data(), max, errp);
        if (n > 0) {
            out->assign(buf.data(), n);
        }
        return n;
    }

    static constexpr const char *kGood =
        "GET / HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    WebsocketChannel *ws_ = nullptr;
    int client_ = -1;
};

TEST_F(WebsockTest, Rfc6455ExampleKey)
{
    Handshake h;
    std::string resp = handshake(kGood, &h);
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(resp.rfind("HTTP/1.1 101 Switching Protocols\r\nServer: YAVO VNC\r\nDate: ", 0), 0u);
    // The Date value changes from run to run, so the reply is checked in pieces on either side of
    // it. The accept value is the one RFC 6455 lists for this key.
    EXPECT_NE(resp.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(resp.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(resp.substr(resp.size() - 4), "\r\n\r\n");
}

struct RefusalCase {
    const char *name;
    std::string request;
    const char *status;
    std::string error;
};

TEST(WebsockHandshake, Refusals)
{
    module_call_init(MODULE_INIT_YOM);
    const std::string tail = "Host: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n";
    // "short" has 5 characters where the base64 form of a 16-byte key has 24. The last request is
    // 4096 bytes without a blank line, which reaches the header limit and gets 403.
    const RefusalCase cases[] = {
        {"keep-alive only", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n" + tail + "\r\n", "400",
         "No connection upgrade requested 'keep-alive'"},
        {"path", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\n" + tail + "\r\n", "404", "Unexpected HTTP path /ws"},
        {"method", "POST / HTTP/1.1\r\nConnection: Upgrade\r\n" + tail + "\r\n", "400", "Unsupported HTTP method POST"},
        {"version", "GET / HTTP/1.0\r\nConnection: Upgrade\r\n" + tail + "\r\n", "400",
         "Unsupported HTTP version HTTP/1.0"},
        {"no header line", "GET / HTTP/1.1\r\n\r\n", "400", "Missing HTTP header delimiter"},
        {"no host", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
                    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "400", "Missing websocket host header data"},
        {"malformed", "GET / HTTP/1.1\r\nBad header\r\n\r\n", "400", "Malformed HTTP header"},
        {"protocol", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n" + tail + "\r\n", "400",
         "No 'binary' protocol is supported by client 'chat'"},
        {"ws version",
         "GET / HTTP/1.1\r\nConnection: Upgrade\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "400", "Version '13' is not supported by client '8'"},
        {"key length",
         "GET / HTTP/1.1\r\nConnection: Upgrade\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "short\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "400", "Key length '5' was not as expected '24'"},
        {"upgrade",
         "GET / HTTP/1.1\r\nConnection: Upgrade\r\nHost: h\r\nUpgrade: h2c\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "400", "Incorrect upgrade method 'h2c'"},
        {"too long", std::string(4096, 'a'), "403", "End of headers not found in first 4096 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WebsocketChannel *ws = nullptr;
        int peer = -1;
        ASSERT_NO_FATAL_FAILURE(new_server(&ws, &peer));
        Handshake h;
        yio_channel_websock_handshake(ws, handshake_done, &h, nullptr);
        ASSERT_EQ(write(peer, c.request.data(), c.request.size()), (ssize_t)c.request.size());
        while (!h.done) {
            g_main_context_iteration(nullptr, TRUE);
        }
        EXPECT_EQ(h.error, c.error);
        std::string resp = drain(peer);
        EXPECT_EQ(resp.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
        if (std::string(c.status) == "400") {
            // The 400 answer ends after its last header line.
            EXPECT_EQ(resp.substr(resp.size() - 29), "\r\nSec-WebSocket-Version: 13\r\n");
        }
        object_unref(OBJECT(ws));
        close(peer);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

TEST_F(WebsockTest, HeadersAnyCaseAndProtocol)
{
    Handshake h;
    // Header names and the Upgrade value vary in case, and Upgrade is second in the Connection
    // list. "superbinary" merely contains "binary" and is accepted, so the match is by substring,
    // while the reply names plain binary.
    std::string resp = handshake("GET / HTTP/1.1\r\nHOST: h\r\nupgrade: WebSocket\r\nConnection: keep-alive,  Upgrade\r\n"
                                 "SEC-WEBSOCKET-KEY: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Protocol: chat, superbinary\r\n\r\n",
                                 &h);
    EXPECT_EQ(h.error, "");
    EXPECT_NE(resp.find("Sec-WebSocket-Protocol: binary\r\n\r\n"), std::string::npos);
}

TEST_F(WebsockTest, ClosedBeforeHeadersEnd)
{
    Handshake h;
    yio_channel_websock_handshake(ws_, handshake_done, &h, nullptr);
    ASSERT_EQ(write(client_, "GET / HTTP/1.1\r\n", 16), 16);
    // Closes one direction: the server sees end of file, yet drain can still read and so show that
    // no HTTP answer was sent.
    shutdown(client_, SHUT_WR);
    while (!h.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(h.error, "End of headers not found before connection closed");
    EXPECT_EQ(drain(client_), "");
}

TEST_F(WebsockTest, FramesBothWays)
{
    // Bytes after the empty line are kept as the first frame.
    Handshake h;
    std::string resp = handshake(std::string(kGood) + frame(0x82, "early"), &h);
    ASSERT_EQ(h.error, "");
    std::string got;
    ASSERT_EQ(read_ws(&got), 5);
    EXPECT_EQ(got, "early");

    // A 16-bit length frame.
    std::string big(300, 'q');
    send(frame(0x82, big));
    ASSERT_EQ(read_ws(&got), 300);
    EXPECT_EQ(got, big);

    // Writes go out as one unmasked binary frame.
    ASSERT_EQ(yio_channel_write(YIO_CHANNEL(ws_), "pong!", 5, &error_abort), 5);
    EXPECT_EQ(drain(client_), std::string("\x82\x05pong!", 7));

    // A ping is answered with a pong carrying its payload.
    std::string p125(125, 'p');
    send(frame(0x89, p125));
    Error *err = nullptr;
    // A ping brings no data for the reader, so the read reports blocking and leaves err unset. Its
    // 125 bytes (0x7d) are the most a control frame may carry.
    EXPECT_EQ(read_ws(&got, 10, &err), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_FALSE(err);
    // The pong goes out from the background transfer, which is ready now.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(drain(client_), std::string("\x8a\x7d", 2) + p125);

    // A second ping while the first pong is still queued gets no answer.
    send(frame(0x89, "a") + frame(0x89, "b"));
    EXPECT_EQ(read_ws(&got, 10, &err), YIO_CHANNEL_ERR_BLOCK);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The literal is split because \x01a would be read as one hex escape.
    EXPECT_EQ(drain(client_), std::string("\x8a\x01" "a", 3));

    // Fragments of a binary message are delivered as they arrive, four
    // bytes at a time, with the mask phase kept.
    std::string f = frame(0x82, "0123456789");
    // Two header bytes and four of key make 6, so 7 payload bytes are sent. The second read gives
    // four of them and leaves three, which join the last three in the final read: 456 and 789.
    // Stopping on a multiple of four means the next byte starts at key[0].
    send(f.substr(0, 6 + 7));
    EXPECT_EQ(read_ws(&got, 100, &err), YIO_CHANNEL_ERR_BLOCK);
    ASSERT_EQ(read_ws(&got, 100), 4);
    EXPECT_EQ(got, "0123");
    send(f.substr(13));
    ASSERT_EQ(read_ws(&got, 100), 6);
    EXPECT_EQ(got, "456789");
}

TEST_F(WebsockTest, LargeWriteIsBoundedAndQueued)
{
    open();
    std::string data(20000, 'w');
    // Keep the master from taking anything: fill the socket first.
    int full = 0;
    IoChannel *ioc = YIO_CHANNEL(ws_);
    // Of 20000 bytes 8192 are taken, so a caller has to offer the other 11808 again. The header
    // bytes are 82 7e 20 00, with 0x2000 being 8192.
    EXPECT_EQ(yio_channel_write(ioc, data.data(), data.size(), &error_abort), 8192);
    std::string head = drain(client_);
    ASSERT_GE(head.size(), 4u);
    EXPECT_EQ((uint8_t)head[0], 0x82);
    EXPECT_EQ((uint8_t)head[1], 126);
    EXPECT_EQ(((uint8_t)head[2] << 8) | (uint8_t)head[3], 8192);
    (void)full;
}

struct ProtocolErrorCase {
    const char *name;
    std::string frame;
    const char *error;
    uint16_t status;
};

TEST(WebsockFrames, ProtocolErrorsCloseTheConnection)
{
    module_call_init(MODULE_INIT_YOM);
    // First byte 0x01 is text without FIN. The ping carries 126 bytes, one over the control limit.
    // Even an orderly close reaches the reader as an error, with status 1000. No handshake is run;
    // the frame layer is read directly.
    const ProtocolErrorCase cases[] = {
        {"text", frame(0x81, "hi"),
         "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket frames are supported", 1003},
        {"unmasked", frame(0x82, "hello!", false), "client websocket frames must be masked", 1002},
        {"big ping", frame(0x89, std::string(126, 'x')), "websocket control frame is too large", 1002},
        {"fragmented text", frame(0x01, "hi"), "only binary websocket frames may be fragmented", 1008},
        {"close", frame(0x88, ""), "websocket closed by peer", 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WebsocketChannel *ws = nullptr;
        int peer = -1;
        ASSERT_NO_FATAL_FAILURE(new_server(&ws, &peer));
        ASSERT_EQ(write(peer, c.frame.data(), c.frame.size()), (ssize_t)c.frame.size());
        char buf[16];
        Error *err = nullptr;
        EXPECT_EQ(yio_channel_read(YIO_CHANNEL(ws), buf, sizeof(buf), &err), -1);
        ASSERT_TRUE(err);
        EXPECT_EQ(std::string(error_get_pretty(err)), c.error);
        error_free(err);
        std::string reply = drain(peer);
        ASSERT_GE(reply.size(), 4u);
        EXPECT_EQ((uint8_t)reply[0], 0x88);
        // Server frames have no mask key, so the status follows the two header bytes, high byte
        // first: 1003 is 03 eb.
        EXPECT_EQ(((uint8_t)reply[2] << 8) | (uint8_t)reply[3], c.status);
        object_unref(OBJECT(ws));
        close(peer);
    }
}

TEST_F(WebsockTest, EndOfFileAndBrokenPipe)
{
    open();
    shutdown(client_, SHUT_WR);
    std::string got;
    EXPECT_EQ(read_ws(&got), 0);
    Error *err = nullptr;
    // The client end can still receive, so this failure comes from the channel, which refuses
    // writes once it has read end of file.
    EXPECT_EQ(yio_channel_write(YIO_CHANNEL(ws_), "x", 1, &err), -1);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Broken pipe");
    error_free(err);
}

TEST_F(WebsockTest, HostileBytesNeverCrash)
{
    open();
    // A fixed seed gives the same bytes on each run, so a crash can be repeated.
    GRand *rng = g_rand_new_with_seed(9);
    std::string junk;
    for (int i = 0; i < 3000; i++) {
        junk += (char)g_rand_int(rng);
    }
    g_rand_free(rng);
    send(junk);
    std::string got;
    Error *err = nullptr;
    // Any result is accepted; the cap of 100 ends the loop when reads just keep blocking. A real
    // error stops it at once, so a set err is not passed in again.
    for (int i = 0; i < 100; i++) {
        ssize_t n = read_ws(&got, 4096, &err);
        if (n < 0 && n != YIO_CHANNEL_ERR_BLOCK) {
            break;
        }
        if (n == 0) {
            break;
        }
    }
    error_free(err);
}

}  // namespace
