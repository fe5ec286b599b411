// The input-barrier client against a scripted server on a loopback socket:
// the handshake, screen information, the input messages as the handlers
// see them, messages that arrive in pieces, and the messages that stop it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <random>
#include <string>
#include <vector>

#include "hw/core/test-vclock.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "ui/keycodes.h"
#include "ui/keymaps.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Plays the server for an input-barrier client living in the same process. The fixture listens on
// a loopback port, start() creates the client and accepts its connection, and send() writes a
// length-prefixed message and runs the main loop so the client can read it. What the client does
// shows up as records in this vector, filled by the two test handlers, or as replies on conn_. A
// client that has stopped is known by bytes left unread on its socket, which is why the fixture
// also looks up the client's own descriptor.
std::vector<InputEventRecord> seen;

void on_event(DeviceState *, YavoConsole *, InputEventRecord *evt)
{
    // Copied, because the record belongs to the sender and need not outlive the call.
    seen.push_back(*evt);
}

const InputHandlerOps kbd_ops = {"barrier-kbd", INPUT_EVENT_MASK_KEY, on_event, nullptr};
const InputHandlerOps ptr_ops = {"barrier-ptr", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS,
                                 on_event, nullptr};

std::string be16(unsigned v)
{
    return std::string{(char)(v >> 8), (char)v};
}
std::string be32(unsigned v)
{
    return be16(v >> 16) + be16(v & 0xffff);
}

class InputBarrierTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        test_vclock_start(1000000000LL);
        // The input layer drops events unless the machine is running or suspended.
        if (!runstate_is_running()) runstate_set(RUN_STATE_RUNNING);
        seen.clear();
        kbd_ = yavo_input_handler_register(nullptr, &kbd_ops);
        ptr_ = yavo_input_handler_register(nullptr, &ptr_ops);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(listen_fd_, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(listen_fd_, (sockaddr *)&sa, &len);
        port_ = std::to_string(ntohs(sa.sin_port));
    }
    void TearDown() override
    {
        // The client goes before the handlers its events are sent to. Tests that remove it
        // themselves set obj_ to null and conn_ to -1.
        if (obj_) object_unparent(obj_);
        if (conn_ >= 0) close(conn_);
        close(listen_fd_);
        yavo_input_handler_unregister(kbd_);
        yavo_input_handler_unregister(ptr_);
        test_vclock_stop();
        bql_unlock();
    }

    // The client with screen WIDTH x HEIGHT, connected.
    void start(const char *width = "1024", const char *height = "768")
    {
        Error *err = nullptr;
        obj_ = object_new_with_props("input-barrier", object_get_objects_root(), "barrier0", &err, "name", "guest",
                                     "server", "127.0.0.1", "port", port_.c_str(), "width", width, "height", height,
                                     nullptr);
        ASSERT_NE(obj_, nullptr) << error_get_pretty(err);
        // The listen backlog can complete the client's connection before this call, so creating
        // the client need not wait for an accept.
        conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn_, 0);
        int one = 1;
        // Small writes go out at once, which matters when a message is sent byte by byte.
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The client's end of the connection, in this process: the pump
        // waits on it for what the server sent.
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        getpeername(conn_, (sockaddr *)&peer, &len);
        client_fd_ = -1;
        // The client's socket is found by its local port, which is the peer port of conn_.
        // Descriptors that are closed or are not IPv4 sockets do not match and are passed over.
        for (int fd = 3; fd < 1024 && client_fd_ < 0; fd++) {
            sockaddr_in me{};
            socklen_t ml = sizeof me;
            if (fd != conn_ && fd != listen_fd_ && getsockname(fd, (sockaddr *)&me, &ml) == 0 &&
                me.sin_family == AF_INET && me.sin_port == peer.sin_port) {
                client_fd_ = fd;
            }
        }
        ASSERT_GE(client_fd_, 0);
    }

    // Sends a message (or raw bytes) and lets the client read what it can.
    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(write(conn_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        pump();
    }
    // The length counts the payload alone: CALV goes out as 00 00 00 04 and its four letters.
    void send(const std::string &payload) { send_raw(be32((unsigned)payload.size()) + payload); }
    // Waits until what was sent has reached the client, then runs the main
    // loop until the client has read it (or, stopped, leaves it there).
    void pump()
    {
        pollfd p = {client_fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, -1), 1);
        // Bounded, because a stopped client leaves its bytes and the socket stays readable.
        for (int i = 0; i < 8 && poll(&p, 1, 0) == 1; i++) main_loop_wait(1);
        test_vclock_advance(2000 * 1000000LL);  // the keyboard queue
    }
    // The client's next message.
    std::string reply()
    {
        char len[4];
        // Blocks until a message comes, so call it only when one is due; a closed connection gives
        // an empty string.
        if (recv(conn_, len, 4, MSG_WAITALL) != 4) return "";
        unsigned n = (uint8_t)len[0] << 24 | (uint8_t)len[1] << 16 | (uint8_t)len[2] << 8 | (uint8_t)len[3];
        std::string out(n, '\0');
        EXPECT_EQ(recv(conn_, out.data(), n, MSG_WAITALL), (ssize_t)n);
        return out;
    }
    // Whether the client still reads: a stopped client leaves the query
    // unread; one that reads answers it, and nothing else may come first.
    bool reading()
    {
        send("QINF");
        pollfd p = {client_fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) return false;
        std::string r = reply();
        EXPECT_EQ(r.substr(0, 4), "DINF");
        return true;
    }

    InputHandlerState *kbd_ = nullptr, *ptr_ = nullptr;
    int listen_fd_ = -1, conn_ = -1, client_fd_ = -1;
    std::string port_;
    Object *obj_ = nullptr;
};

TEST_F(InputBarrierTest, HelloVersions)
{
    struct Case {
        unsigned major, minor;
        bool accepted;
    };
    // Versions 1.6 and 2.0 are accepted; for 1.5 and 0.9 the client stops. The answer gives
    // version 1.6 whatever the server sent, then the client's name with its length.
    for (const Case &c : {Case{1, 5, false}, Case{1, 6, true}, Case{2, 0, true}, Case{0, 9, false}}) {
        start();
        send("Barrier" + be16(c.major) + be16(c.minor));
        if (c.accepted) {
            EXPECT_EQ(reply(), "Barrier" + be16(1) + be16(6) + be32(5) + "guest") << c.major << "." << c.minor;
        }
        EXPECT_EQ(reading(), c.accepted) << c.major << "." << c.minor;
        // The next round creates a client under the same name, so this one has to be gone first.
        object_unparent(obj_);
        obj_ = nullptr;
        close(conn_);
        conn_ = -1;
    }
}

TEST_F(InputBarrierTest, RepliesAndPointer)
{
    start();
    send("QINF");
    // The screen size given to start() comes back in the third and fourth fields.
    EXPECT_EQ(reply(), "DINF" + be16(0) + be16(0) + be16(1024) + be16(768) + be16(0) + be16(0) + be16(0));
    // These are answered with EUNK and do not stop the client, as the next one in the loop still
    // gets its answer.
    for (const char *code : {"CNOP", "DINF", "EBSY", "EUNK", "EBAD"}) {
        send(code);
        EXPECT_EQ(reply(), "EUNK") << code;
    }
    send("EICV" + be16(1) + be16(6));
    EXPECT_EQ(reply(), "EUNK");
    send("CALV");
    EXPECT_EQ(reply(), "CALV");
    for (const char *code : {"CINN", "COUT", "CROP", "CIAK", "DCLP"}) {
        send(code);
        EXPECT_TRUE(reading()) << code;
    }
    send("DSOP" + be32(4) + be32(1) + be32(2) + be32(3) + be32(4));
    EXPECT_TRUE(reading());

    struct Case {
        const char *name;
        std::string payload;
        std::vector<InputEventRecord> events;
    };
    // A wheel message gives a press and a release. The second field decides the direction when
    // present: 120 is up, 0 is down even with 5 in the first. With one field alone, that one is
    // used, so 7 is up.
    auto btn = [](uint32_t b, bool down) { return InputEventRecord{INPUT_KIND_BTN, b, down, 0, 0, 0, 0}; };
    // Half the width is 512 * 32767 / 1024 = 16383, and 384 of 768 gives the same. 0xfff0 reads as
    // -16 and is clamped to 0; 2000 is clamped to the height, giving 32767.
    auto abs = [](uint32_t a, int64_t v) { return InputEventRecord{INPUT_KIND_ABS, a, false, v, 0, 0, 0}; };
    // Deltas are signed 16-bit fields, so 0xfffe arrives as -2.
    auto rel = [](uint32_t a, int64_t v) { return InputEventRecord{INPUT_KIND_REL, a, false, v, 0, 0, 0}; };
    // Letter case does not change the key: a and A both give 30. In DKDN a third field is a
    // keycode that overrides the keysym, so 9 gives key 1. Keysym 0xEF0D gives the same 28 as
    // 0xFF0D. A repeat of 3 gives three release and press pairs; 0xffff reads as -1 and gives
    // none.
    auto key = [](uint32_t k, bool down) { return InputEventRecord{INPUT_KIND_KEY, k, down, 0, 0, 0, 0}; };
    const Case cases[] = {
        {"move to the middle", "DMMV" + be16(512) + be16(384), {abs(0, 16383), abs(1, 16383)}},
        {"move off the screen", "DMMV" + be16(0xfff0) + be16(2000), {abs(0, 0), abs(1, 32767)}},
        {"relative", "DMRM" + be16(0xfffe) + be16(3), {rel(0, -2), rel(1, 3)}},
        {"wheel up", "DMWM" + be16(0) + be16(120), {btn(INPUT_BUTTON_WHEEL_UP, true), btn(INPUT_BUTTON_WHEEL_UP, false)}},
        {"wheel down", "DMWM" + be16(5) + be16(0),
         {btn(INPUT_BUTTON_WHEEL_DOWN, true), btn(INPUT_BUTTON_WHEEL_DOWN, false)}},
        {"wheel x only", "DMWM" + be16(7), {btn(INPUT_BUTTON_WHEEL_UP, true), btn(INPUT_BUTTON_WHEEL_UP, false)}},
        {"left", "DMDN\x01", {btn(INPUT_BUTTON_LEFT, true)}},
        {"side", "DMUP\x04", {btn(INPUT_BUTTON_SIDE, false)}},
        {"button 9", "DMDN\x09", {btn(9, true)}},
        {"button 10 dropped", "DMDN\x0a", {}},
        {"key a", "DKDN" + be16('a') + be16(0), {key(30, true)}},
        {"key A up", "DKUP" + be16('A') + be16(1), {key(30, false)}},
        {"keycode wins", "DKDN" + be16('a') + be16(0) + be16(9), {key(1, true)}},
        {"private keysym", "DKDN" + be16(0xEF0D) + be16(0), {key(28, true)}},
        {"repeat 3", "DKRP" + be16(0xFF0D) + be16(0) + be16(3),
         {key(28, false), key(28, true), key(28, false), key(28, true), key(28, false), key(28, true)}},
        {"repeat -1", "DKRP" + be16(0xFF0D) + be16(0) + be16(0xffff), {}},
    };
    // The cases share one connection, so none of them may stop the client; the check after the
    // loop proves it.
    for (const Case &c : cases) {
        seen.clear();
        send(c.payload);
        ASSERT_EQ(seen.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].type, c.events[i].type) << c.name << " " << i;
            EXPECT_EQ(seen[i].code, c.events[i].code) << c.name << " " << i;
            EXPECT_EQ(seen[i].down, c.events[i].down) << c.name << " " << i;
            EXPECT_EQ(seen[i].value, c.events[i].value) << c.name << " " << i;
        }
    }
    EXPECT_TRUE(reading());
}

// With a keymap named at start-up, keysyms go through it: "a" is the key of
// number 0x1f (s) there, and a keysym it lacks gives no key.
TEST_F(InputBarrierTest, KeysThroughTheKeymapOfTheCommandLine)
{
    char path[] = "/tmp/barrier-keymap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "a 0x1f\nReturn 0x1c\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
    close(fd);
    // Set before start(), since the client loads the keymap while it is created.
    keyboard_layout = path;
    start();
    ASSERT_NE(kbd_layout, nullptr);
    struct Case {
        std::string payload;
        std::vector<unsigned> keys;
    } cases[] = {
        {"DKDN" + be16('a') + be16(0), {31}},
        {"DKUP" + be16(0xFF0D) + be16(0), {28}},
        {"DKDN" + be16('b') + be16(0), {}},
    };
    for (const Case &c : cases) {
        seen.clear();
        send(c.payload);
        std::vector<unsigned> got;
        for (const InputEventRecord &e : seen) got.push_back(e.code);
        EXPECT_EQ(got, c.keys);
    }
    // Both globals go back to null, or later tests would take their keys from this keymap.
    kbd_layout_free(kbd_layout);
    kbd_layout = nullptr;
    keyboard_layout = nullptr;
    unlink(path);
}

// A keymap that cannot be read refuses the client, not the engine.
TEST_F(InputBarrierTest, UnreadableKeymapRefusesTheClient)
{
    keyboard_layout = "/nonexistent/keymap";
    Error *err = nullptr;
    Object *obj = object_new_with_props("input-barrier", object_get_objects_root(), "barrier1", &err, "name", "guest",
                                        "server", "127.0.0.1", "port", port_.c_str(), nullptr);
    EXPECT_EQ(obj, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "could not find keymap file for language '/nonexistent/keymap'");
    error_free(err);
    EXPECT_EQ(kbd_layout, nullptr);
    keyboard_layout = nullptr;
}

// A message split over several reads is acted on once it is whole.
TEST_F(InputBarrierTest, MessageInPieces)
{
    start();
    // Length 8 is the code and two 2-byte fields, 12 bytes in all with the prefix.
    std::string msg = be32(8) + "DMRM" + be16(1) + be16(1);
    for (char c : msg) {
        // Checked before each byte goes out, so even after 11 of the 12 nothing may have been
        // delivered.
        EXPECT_TRUE(seen.empty());
        send_raw(std::string(1, c));
    }
    EXPECT_EQ(seen.size(), 2u);
    // The first write ends inside the code; the second completes it and brings a whole CALV, so
    // two messages finish in one write and must be answered in order.
    send_raw(be32(4) + "QI");
    send_raw("NF" + be32(4) + "CALV");
    EXPECT_EQ(reply().substr(0, 4), "DINF");
    EXPECT_EQ(reply(), "CALV");
}

TEST_F(InputBarrierTest, MessagesThatStopTheClient)
{
    // Rows carry their own length prefix and go through send_raw, because some prefixes are
    // themselves the error.
    const std::vector<std::string> stoppers = {
        be32(1025),                            // longer than the buffer
        be32(0),                               // no code
        be32(4) + "XXXX",                      // unknown code
        be32(6) + "DMMV" + be16(1),            // a field cut short
        be32(4) + "DMDN",                      // no button
        be32(4) + "DSOP",                      // no count
        be32(12) + "DSOP" + be32(4) + be32(1), // a pair cut short
        be32(9) + "Barrier" + be16(1),         // a hello cut short
        be32(4) + "CBYE", be32(4) + "CCLP", be32(4) + "CSEC", be32(4) + "DFTR", be32(4) + "DDRG",
    };
    // Each row needs a new client, as the one before it has stopped.
    for (const std::string &s : stoppers) {
        start();
        send_raw(s);
        EXPECT_FALSE(reading()) << s.size();
        object_unparent(obj_);
        obj_ = nullptr;
        close(conn_);
        conn_ = -1;
    }
}

// Random streams of known codes with random fields and lengths: the client
// acts on what is whole and well-formed, stops on the rest, and never reads
// past a message.
TEST_F(InputBarrierTest, RandomStreams)
{
    static const char *const codes[] = {"CNOP", "CALV", "DKDN", "DKRP", "DKUP", "DMDN", "DMUP", "DMMV",
                                        "DMRM", "DMWM", "DSOP", "QINF", "EICV", "CINN", "Barrier"};
    std::mt19937 rng(77);
    for (int stream = 0; stream < 40; stream++) {
        start();
        for (int m = 0; m < 30; m++) {
            std::string payload = codes[rng() % (sizeof codes / sizeof codes[0])];
            for (unsigned n = rng() % 24; n; n--) payload += (char)rng();
            send(payload);
            // Drain the replies so the socket never fills.
            pollfd p = {conn_, POLLIN, 0};
            // An empty reply means the connection has closed; without that test a closed socket
            // would stay readable and the loop would not end.
            while (poll(&p, 1, 0) == 1 && !reply().empty()) {
            }
            pollfd c = {client_fd_, POLLIN, 0};
            if (poll(&c, 1, 0) == 1) break;  // stopped
        }
        object_unparent(obj_);
        obj_ = nullptr;
        close(conn_);
        conn_ = -1;
    }
}

// A server that asks without reading the answers: once a reply no longer
// fits the socket the client stops instead of waiting for the server.
TEST_F(InputBarrierTest, ServerThatNeverReads)
{
    start();
    int small = 4096;
    setsockopt(client_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string batch;
    for (int i = 0; i < 64; i++) batch += be32(4) + "QINF";
    bool stopped = false;
    // Each round asks 64 times, and each answer takes 22 bytes: the length, the code and seven
    // 2-byte fields. That is 1408 bytes a round and about 2.8 MB over 2000 rounds, far beyond the
    // small buffers.
    for (int round = 0; round < 2000 && !stopped; round++) {
        send_raw(batch);
        pollfd c = {client_fd_, POLLIN, 0};
        stopped = poll(&c, 1, 0) == 1;
    }
    EXPECT_TRUE(stopped);
}

TEST_F(InputBarrierTest, Properties)
{
    Error *err = nullptr;
    Object *o = object_new_with_props("input-barrier", object_get_objects_root(), "barrier1", &err, "server",
                                      "127.0.0.1", "port", port_.c_str(), nullptr);
    EXPECT_EQ(o, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'name' is missing");
    error_free(err);
    err = nullptr;

    // object_new does not insist on a name, so the setters can be tried on their own.
    o = object_new("input-barrier");
    struct Case {
        const char *prop, *value, *error, *read_back;
    };
    const Case cases[] = {
        {"width", "0x400", nullptr, "1024"},
        {"width", "32768", "width property must be in the range [0..32767]", "1024"},
        {"height", "-1", "height property must be in the range [0..32767]", "1080"},
        {"x-origin", "12abc", "x-origin property must be in the range [0..32767]", "0"},
        {"y-origin", "32767", nullptr, "32767"},
        {"name", "one", nullptr, "one"},
        {"name", "two", "name property already set", "one"},
        {"server", "example", nullptr, "example"},
    };
    // Rows run in order on one object and build on each other: width 0x400 reads back as 1024, and
    // the refused 32768 leaves it at 1024. The height of 1080 and x-origin of 0 are the values the
    // object started with. A name can be set once.
    for (const Case &c : cases) {
        err = nullptr;
        object_property_set_str(o, c.prop, c.value, &err);
        if (c.error) {
            ASSERT_NE(err, nullptr) << c.prop << "=" << c.value;
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr) << c.prop << "=" << c.value;
        }
        char *v = object_property_get_str(o, c.prop, &error_abort);
        EXPECT_STREQ(v, c.read_back) << c.prop;
        g_free(v);
    }
    // This object was never given a parent, so it is released by reference and not through
    // object_unparent.
    object_unref(o);
}

// The client's key tables: X11 keysyms and X.org keycodes.
TEST(BarrierKeyTables, Rows)
{
    unsigned rows = 0;
    // Counting the filled entries catches a row lost or added anywhere in the table, which the
    // samples below would miss.
    for (unsigned i = 0; i < yavo_input_map_x11_to_linux_len; i++) rows += yavo_input_map_x11_to_linux[i] != 0;
    EXPECT_EQ(rows, 160u);
    struct Row {
        unsigned keysym, code;
    };
    for (Row r : {Row{'a', 30}, Row{'A', 30}, Row{'!', 2}, Row{'\\', 86}, Row{'_', 89}, Row{'|', 43}, Row{0xD7, 55},
                  Row{0xFF60, 353}, Row{0xFFB5, 76}, Row{0xFFC7, 68}, Row{0xFFFF, 111}, Row{0xFF00, 0}}) {
        EXPECT_EQ(yavo_input_map_x11_to_linux[r.keysym], r.code) << std::hex << r.keysym;
    }
    // The keysym field holds an X.org keycode here. 9, 91 and 94 give the Linux code 8 lower; 8
    // and 92 have no key.
    for (Row r : {Row{9, 1}, Row{91, 83}, Row{92, 0}, Row{94, 86}, Row{133, 124}, Row{8, 0}}) {
        EXPECT_EQ(yavo_input_map_xorgkbd_to_linux[r.keysym], r.code) << r.keysym;
    }
    EXPECT_EQ(yavo_input_map_xorgkbd_to_linux_len, 134u);
}

}  // namespace
