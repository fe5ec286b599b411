// The NBD server against a hand-driven client on its unix socket:
// handshake errors, option lengths, repeated mode options, metadata
// contexts, and request checks of the transmission phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nbd/nbd.h"
#include "nbd/nbd_test_util.h"

namespace {

// Speaks the NBD protocol byte by byte, so the tests can send lengths and magics that a proper
// client never would. RawClient wraps one connection: start() answers the greeting, option() and
// reply() negotiate, go() enters the transmission phase, and request() and chunk() work there.
// Everything arrives on one stream, so a reply left unread is taken for the answer to the next
// step. The first group of tests shares the exports of a fixture, while the later ones set up
// their own engine to control limits and data.
typedef std::vector<uint8_t> Bytes;

// NBD numbers travel with the high byte first. The wider helpers split the value and reuse this
// one: put32 of 0x12345678 appends 12 34, then 56 78.
void put16(Bytes &b, uint16_t v) { b.push_back((uint8_t)(v >> 8)); b.push_back((uint8_t)v); }
void put32(Bytes &b, uint32_t v) { put16(b, (uint16_t)(v >> 16)); put16(b, (uint16_t)v); }
void put64(Bytes &b, uint64_t v) { put32(b, (uint32_t)(v >> 32)); put32(b, (uint32_t)v); }
// Appends neither length nor terminator; callers write the length first where the protocol wants
// one.
void puts_(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// Type 0 with no data is what reply() returns when the connection ended before a full header, so
// loops waiting for a certain type stop then too.
struct OptReply {
    uint32_t opt = 0, type = 0;
    Bytes data;
};

// A magic of 0 means that the connection ended before a reply began.
struct Chunk {
    uint32_t magic = 0;
    uint16_t flags = 0, type = 0;
    // Also filled from the payload of an error chunk, so tests can compare it in either reply
    // mode.
    uint32_t error = 0;  // simple replies
    uint64_t cookie = 0;
    Bytes payload;
};

// Owns the socket and closes it on destruction, so leaving a scope is how the tests make a client
// disappear.
class RawClient {
public:
    explicit RawClient(const std::string &path) : fd_(nbd_raw_connect(path)) { EXPECT_GE(fd_, 0); }
    ~RawClient()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    void send(const Bytes &b) { EXPECT_EQ(write(fd_, b.data(), b.size()), (ssize_t)b.size()); }
    // Exactly N bytes, or fewer when the server closed.
    Bytes recv(size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        // A stream socket may deliver a large reply in pieces, so one read is not enough. Callers
        // recognise an ended connection by the short result.
        while (got < n) {
            ssize_t r = read(fd_, b.data() + got, n - got);
            if (r <= 0) {
                break;
            }
            got += (size_t)r;
        }
        b.resize(got);
        return b;
    }
    // Blocks until the server closes or sends something. A byte that does arrive is consumed,
    // which leaves the stream out of step, so this belongs at the end of a conversation.
    bool closed() { return recv(1).empty(); }
    // Greeting and client flags.
    void start(uint32_t flags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)
    {
        // The greeting is two 8-byte magics followed by 16 bits of flags, hence 18 bytes with the
        // flags at offset 16. A failed ASSERT leaves only start(), not the calling test.
        Bytes g = recv(18);
        ASSERT_EQ(g.size(), 18u);
        EXPECT_EQ(nbd_ldq(g.data()), NBD_INIT_MAGIC);
        EXPECT_EQ(nbd_ldw(g.data() + 16), 3);
        Bytes f;
        put32(f, flags);
        send(f);
    }
    // A nonzero len_override changes the length field alone, so the header can announce data that
    // is never sent.
    void option(uint32_t opt, const Bytes &data, uint32_t len_override = 0)
    {
        Bytes b;
        put64(b, NBD_OPTS_MAGIC);
        put32(b, opt);
        put32(b, len_override ? len_override : (uint32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        send(b);
    }
    OptReply reply()
    {
        OptReply r;
        // Header layout: magic at 0, option at 8, reply type at 12 and data length at 16, which
        // makes 20 bytes.
        Bytes h = recv(20);
        if (h.size() < 20) {
            return r;
        }
        EXPECT_EQ(nbd_ldq(h.data()), NBD_REP_MAGIC);
        r.opt = nbd_ldl(h.data() + 8);
        r.type = nbd_ldl(h.data() + 12);
        r.data = recv(nbd_ldl(h.data() + 16));
        return r;
    }
    // GO to NAME; the transmission flags.
    uint16_t go(const std::string &name)
    {
        Bytes d;
        // The payload is the name's length, the name, and a count of zero for specific information
        // requests.
        put32(d, (uint32_t)name.size());
        puts_(d, name);
        put16(d, 0);
        option(NBD_OPT_GO, d);
        uint16_t flags = 0;
        // The server may send several INFO replies before its final one. Any other type ends the
        // loop and must be ACK; a closed connection gives type 0, so it fails the check and does
        // not hang.
        for (;;) {
            OptReply r = reply();
            if (r.type == NBD_REP_INFO && nbd_ldw(r.data.data()) == NBD_INFO_EXPORT) {
                // The export information is a 2-byte type and an 8-byte size, so the flags start
                // at 10.
                flags = nbd_ldw(r.data.data() + 10);
            } else if (r.type != NBD_REP_INFO) {
                EXPECT_EQ(r.type, (uint32_t)NBD_REP_ACK);
                return flags;
            }
        }
    }
    void request(uint16_t flags, uint16_t type, uint64_t from, uint64_t len, const Bytes &data = {},
                 uint64_t cookie = 7)
    {
        Bytes b;
        // Extended requests have their own magic and a 64-bit length, which makes the header 32
        // bytes and not 28. In the compact form a length is cut to 32 bits.
        if (extended) {
            put32(b, NBD_EXTENDED_REQUEST_MAGIC);
        } else {
            put32(b, NBD_REQUEST_MAGIC);
        }
        put16(b, flags);
        put16(b, type);
        put64(b, cookie);
        put64(b, from);
        if (extended) {
            put64(b, len);
        } else {
            put32(b, (uint32_t)len);
        }
        b.insert(b.end(), data.begin(), data.end());
        send(b);
    }
    // One simple reply or chunk (payload read in full, data of a simple
    // read not included).
    Chunk chunk()
    {
        Chunk c;
        // The magic decides how much more to read, so it is fetched on its own.
        Bytes m = recv(4);
        if (m.size() < 4) {
            return c;
        }
        c.magic = nbd_ldl(m.data());
        if (c.magic == NBD_SIMPLE_REPLY_MAGIC) {
            // The rest of a simple reply is a 4-byte error and an 8-byte cookie. It does not say
            // whether data follows, so a test that sent a read must call recv() with the length it
            // asked for.
            Bytes r = recv(12);
            c.error = nbd_ldl(r.data());
            c.cookie = nbd_ldq(r.data() + 4);
            return c;
        }
        // After the magic, a structured header has flags, type, cookie and a 32-bit length: 2 + 2
        // + 8 + 4 = 16. The extended one adds an 8-byte offset and widens the length to 64 bits,
        // giving 28 with the length at 20.
        Bytes r = recv(c.magic == NBD_EXTENDED_REPLY_MAGIC ? 28 : 16);
        c.flags = nbd_ldw(r.data());
        c.type = nbd_ldw(r.data() + 2);
        c.cookie = nbd_ldq(r.data() + 4);
        uint64_t len = c.magic == NBD_EXTENDED_REPLY_MAGIC ? nbd_ldq(r.data() + 20) : nbd_ldl(r.data() + 12);
        c.payload = recv(len);
        if (c.type == NBD_REPLY_TYPE_ERROR) {
            c.error = nbd_ldl(c.payload.data());
        }
        return c;
    }
    // Only for error chunks: their payload is a 4-byte error, a 2-byte message length, then the
    // text from offset 6.
    std::string error_message(const Chunk &c)
    {
        uint16_t l = nbd_ldw(c.payload.data() + 4);
        return std::string(c.payload.begin() + 6, c.payload.begin() + 6 + l);
    }
    // Selects the request layout only; chunk() goes by the magic it receives.
    bool extended = false;

private:
    int fd_;
};

// Each test gets a fresh engine with a writable export "disk" that has metadata contexts, and a
// read-only one, "ro".
class NbdHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        n_.add_qcow2("disk", 1 << 20);
        n_.ok(R"({"execute": "block-dirty-bitmap-add", "arguments": {"node": "disk", "name": "b0"}})");
        n_.ok(R"({"execute": "block-dirty-bitmap-add", "arguments": {"node": "disk", "name": "b1"}})");
        // Comes after the bitmaps are created, so both record it. The first 64 KiB are therefore
        // allocated and dirty and the rest of the disk is untouched, which the block status and
        // sparse read checks rely on.
        n_.io("disk", "write -P 1 0 64k");
        // 1000 bytes hold one whole 512-byte sector, and the export is that long; the request
        // table uses 513 to go one byte past it.
        n_.add_raw("ro", 1000, 'r');
        // Must precede the exports: adding an NBD export without a running server is refused.
        n_.start_unix_server();
        n_.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "disk", "node-name": "disk",
                 "writable": true, "bitmaps": ["b0", "b1"], "allocation-depth": true}})");
        n_.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "ro", "node-name": "ro"}})");
    }
    NbdEngine n_;
};

// Layout shared by the list and set options: export name, number of queries, then each query, all
// strings preceded by their length. For "disk" without queries that is 4 + 4 + 4 = 12 bytes.
Bytes meta_query(const std::string &exp, const std::vector<std::string> &queries)
{
    Bytes d;
    put32(d, (uint32_t)exp.size());
    puts_(d, exp);
    put32(d, (uint32_t)queries.size());
    for (const std::string &q : queries) {
        put32(d, (uint32_t)q.size());
        puts_(d, q);
    }
    return d;
}

TEST_F(NbdHandshakeTest, FatalHandshakeErrorsCloseTheConnection)
{
    // Here the server hangs up without an option reply. The second length, 0x2000001, is one byte
    // over 32 MiB and no data follows it, so the server has to decide from the header alone.
    struct Case {
        const char *what;
        uint32_t flags;
        uint32_t opt_len;  // 0: no option sent
    } cases[] = {
        {"unknown client flag", 0x4, 0},
        {"option longer than 32 MiB", NBD_FLAG_C_FIXED_NEWSTYLE, 0x2000001},
    };
    for (const Case &c : cases) {
        RawClient cl(n_.socket_path());
        cl.start(c.flags);
        if (c.opt_len) {
            cl.option(99, {}, c.opt_len);
        }
        EXPECT_TRUE(cl.closed()) << c.what;
    }
    // A client that goes away at once leaves the server serving.
    { RawClient gone(n_.socket_path()); }
    // A new client that gets an answer shows that the earlier disconnections stayed local to their
    // connections.
    RawClient cl(n_.socket_path());
    cl.start();
    cl.option(NBD_OPT_LIST, {});
    EXPECT_EQ(cl.reply().type, (uint32_t)NBD_REP_SERVER);
}

TEST_F(NbdHandshakeTest, OptionRepliesFollowTheMode)
{
    struct Step {
        uint32_t opt;
        Bytes data;
        uint32_t type;
    };
    // Each script has its own connection because a negotiated mode lasts as long as the connection
    // does. Within a script, the later steps also show that a refused option does not end the
    // handshake and that its data was consumed: otherwise the next header would be read from the
    // wrong place. The INFO step announces a 9-byte name in a payload of only 4 bytes.
    std::vector<std::vector<Step>> scripts = {
        {{NBD_OPT_STRUCTURED_REPLY, {}, NBD_REP_ACK}, {NBD_OPT_STRUCTURED_REPLY, {}, NBD_REP_ERR_INVALID}},
        {{NBD_OPT_EXTENDED_HEADERS, {}, NBD_REP_ACK}, {NBD_OPT_STRUCTURED_REPLY, {}, NBD_REP_ERR_EXT_HEADER_REQD},
         {NBD_OPT_EXTENDED_HEADERS, {}, NBD_REP_ERR_INVALID}},
        {{NBD_OPT_STRUCTURED_REPLY, {1}, NBD_REP_ERR_INVALID}, {NBD_OPT_STARTTLS, {}, NBD_REP_ERR_POLICY},
         {4, {1, 2, 3}, NBD_REP_ERR_UNSUP}},
        {{NBD_OPT_SET_META_CONTEXT, meta_query("disk", {"base:allocation"}), NBD_REP_ERR_INVALID}},
        {{NBD_OPT_INFO, {0, 0, 0, 9}, NBD_REP_ERR_INVALID}},
    };
    for (const std::vector<Step> &script : scripts) {
        RawClient cl(n_.socket_path());
        cl.start();
        for (const Step &s : script) {
            cl.option(s.opt, s.data);
            OptReply r = cl.reply();
            EXPECT_EQ(r.type, s.type) << "option " << s.opt;
            EXPECT_EQ(r.opt, s.opt);
        }
    }
}

TEST_F(NbdHandshakeTest, AnOptionOfExactly32MiBIsRead)
{
    RawClient cl(n_.socket_path());
    cl.start();
    // The largest length still accepted, one byte below the fatal case. The ordinary "unsupported"
    // answer shows that the payload was read and the option itself then considered.
    cl.option(99, Bytes(NBD_MAX_BUFFER_SIZE, 0));
    EXPECT_EQ(cl.reply().type, (uint32_t)NBD_REP_ERR_UNSUP);
}

TEST_F(NbdHandshakeTest, AbsentExportNamesAreShortened)
{
    RawClient cl(n_.socket_path());
    cl.start();
    // An 80-character name is quoted in full and still gets the trailing dots. The option is built
    // by hand because go() expects success.
    std::string name(80, 'n');
    Bytes d;
    put32(d, 80);
    puts_(d, name);
    put16(d, 0);
    cl.option(NBD_OPT_GO, d);
    OptReply r = cl.reply();
    EXPECT_EQ(r.type, (uint32_t)NBD_REP_ERR_UNKNOWN);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "export '" + name + "...' not present");
}

TEST_F(NbdHandshakeTest, MetaContextsAreListedAndSelected)
{
    RawClient cl(n_.socket_path());
    cl.start();
    // A list request without queries returns every context of the export.
    cl.option(NBD_OPT_LIST_META_CONTEXT, meta_query("disk", {}));
    std::vector<std::string> names;
    // The loop also consumes the closing ACK, which leaves the stream ready for the next option.
    for (OptReply r = cl.reply(); r.type == NBD_REP_META_CONTEXT; r = cl.reply()) {
        EXPECT_EQ(nbd_ldl(r.data.data()), 0u);
        names.emplace_back(r.data.begin() + 4, r.data.end());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"base:allocation", "yavo:allocation-depth", "yavo:dirty-bitmap:b0",
                                               "yavo:dirty-bitmap:b1"}));
    // Selecting contexts needs structured replies or extended headers first; without either the
    // option is refused as invalid.
    cl.option(NBD_OPT_EXTENDED_HEADERS, {});
    EXPECT_EQ(cl.reply().type, (uint32_t)NBD_REP_ACK);
    // The two unknown names are passed over without an error. The ids follow the server's order
    // and not that of the queries: counting from 0 in the list above, b0 is 2 and b1 is 3,
    // although b1 was asked for first.
    cl.option(NBD_OPT_SET_META_CONTEXT,
              meta_query("disk", {"yavo:dirty-bitmap:b1", "other:x", "yavo:dirty-bitmap:b0", "yavo:nothing"}));
    std::vector<uint32_t> ids;
    for (OptReply r = cl.reply(); r.type == NBD_REP_META_CONTEXT; r = cl.reply()) {
        ids.push_back(nbd_ldl(r.data.data()));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3}));
    // Another export drops the selection.
    EXPECT_EQ(cl.go("ro") & NBD_FLAG_BLOCK_STAT_PAYLOAD, 0);
}

TEST_F(NbdHandshakeTest, RequestsAreCheckedAndAnswered)
{
    // The write starts 512 bytes before the end and is 1024 long, so it overshoots by 512 and gets
    // ENOSPC. Trims and reads beyond the end get EINVAL instead.
    struct Case {
        const char *exp;
        bool structured;
        uint16_t type;
        uint64_t from, len;
        uint32_t error;
    } cases[] = {
        {"disk", false, NBD_CMD_READ, 0, 0, 0},
        {"disk", false, NBD_CMD_WRITE, (1 << 20) - 512, 1024, NBD_ENOSPC},
        {"disk", true, NBD_CMD_TRIM, 1 << 20, 512, NBD_EINVAL},
        {"ro", false, NBD_CMD_WRITE, 0, 512, NBD_EPERM},
        {"ro", true, NBD_CMD_READ, 0, 513, NBD_EINVAL},  // the export is 512 bytes long
        {"disk", true, 99, 0, 0, NBD_EINVAL},
    };
    for (const Case &c : cases) {
        RawClient cl(n_.socket_path());
        cl.start();
        if (c.structured) {
            cl.option(NBD_OPT_STRUCTURED_REPLY, {});
            EXPECT_EQ(cl.reply().type, (uint32_t)NBD_REP_ACK);
        }
        cl.go(c.exp);
        // Write data is sent even when the request will be refused. The server has to consume it,
        // or the flush below would be parsed from the middle of the payload.
        cl.request(0, c.type, c.from, c.len, c.type == NBD_CMD_WRITE ? Bytes(c.len, 0) : Bytes());
        Chunk ch = cl.chunk();
        EXPECT_EQ(ch.error, c.error) << c.exp << " " << nbd_cmd_lookup(c.type) << " " << c.from;
        // With no data to carry, a successful structured reply is a single empty chunk marked as
        // the last.
        if (c.structured && c.error == 0) {
            EXPECT_EQ(ch.type, NBD_REPLY_TYPE_NONE);
            EXPECT_EQ(ch.flags, NBD_REPLY_FLAG_DONE);
        }
        // The connection goes on.
        cl.request(0, NBD_CMD_FLUSH, 0, 0);
        EXPECT_EQ(cl.chunk().error, 0u);
    }
}

TEST_F(NbdHandshakeTest, UnreadPayloadsAndBadMagicEndTheConnection)
{
    RawClient cl(n_.socket_path());
    cl.start();
    cl.option(NBD_OPT_STRUCTURED_REPLY, {});
    cl.reply();
    cl.go("disk");
    // Only the header is sent, with a length one above the maximum. The server reports the error
    // and then hangs up, since it will not read such a payload to find the next request.
    cl.request(0, NBD_CMD_WRITE, 0, NBD_MAX_BUFFER_SIZE + 1);
    Chunk ch = cl.chunk();
    EXPECT_EQ(ch.error, (uint32_t)NBD_EINVAL);
    EXPECT_EQ(cl.error_message(ch), "len (33554433) is larger than max len (33554432)");
    EXPECT_TRUE(cl.closed());

    RawClient bad(n_.socket_path());
    bad.start();
    bad.go("disk");
    // A request of the right size whose magic is zero. This client negotiated no structured
    // replies, so the error arrives as a simple reply before the close.
    Bytes b(NBD_REQUEST_SIZE, 0);
    bad.send(b);
    EXPECT_EQ(bad.chunk().error, (uint32_t)NBD_EINVAL);
    EXPECT_TRUE(bad.closed());
}

TEST_F(NbdHandshakeTest, BlockStatusAnswersEveryContextOnce)
{
    RawClient cl(n_.socket_path());
    cl.start();
    cl.option(NBD_OPT_STRUCTURED_REPLY, {});
    cl.reply();
    cl.option(NBD_OPT_SET_META_CONTEXT, meta_query("disk", {"base:allocation", "yavo:dirty-bitmap:b0"}));
    // Reads past the context replies and the final ACK, so that go() starts on its own answers.
    while (cl.reply().type == NBD_REP_META_CONTEXT) {
    }
    cl.go("disk");
    // REQ_ONE allows one extent per context. Each payload is then a 4-byte context id plus a
    // 4-byte length and 4-byte flags, 12 bytes in all.
    cl.request(NBD_CMD_FLAG_REQ_ONE, NBD_CMD_BLOCK_STATUS, 0, 1 << 20);
    // The declarators are evaluated left to right, so a is the first chunk. Only the second, for
    // context id 2 (b0), carries the DONE flag.
    Chunk a = cl.chunk(), b = cl.chunk();
    EXPECT_EQ(a.type, NBD_REPLY_TYPE_BLOCK_STATUS);
    EXPECT_EQ(a.flags, 0);
    EXPECT_EQ(a.payload.size(), 12u);
    // The whole 1 MiB was asked about, but the extent ends where the 64 KiB written by the fixture
    // end.
    EXPECT_EQ(nbd_ldl(a.payload.data() + 4), 65536u);
    EXPECT_EQ(nbd_ldl(b.payload.data()), 2u);
    EXPECT_EQ(b.flags, NBD_REPLY_FLAG_DONE);
    EXPECT_EQ(b.payload.size(), 12u);
    // Sparse read: data, then a hole to the end.
    cl.request(0, NBD_CMD_READ, 0, 128 << 10);
    Chunk d = cl.chunk(), h = cl.chunk();
    EXPECT_EQ(d.type, NBD_REPLY_TYPE_OFFSET_DATA);
    EXPECT_EQ(d.payload.size(), 8u + (64 << 10));
    EXPECT_EQ(h.type, NBD_REPLY_TYPE_OFFSET_HOLE);
    EXPECT_EQ(h.flags, NBD_REPLY_FLAG_DONE);
}

TEST_F(NbdHandshakeTest, ExportRemovalWaitsForClientsUnlessHard)
{
    RawClient cl(n_.socket_path());
    cl.start();
    // Once in transmission, the client keeps the export in use, which is what the safe mode used
    // by default refuses to override.
    cl.go("ro");
    EXPECT_EQ(n_.e().request(R"({"execute": "block-export-del", "arguments": {"id": "ro"}})"),
              R"({"error": {"class": "GenericError", "desc": "export 'ro' still in use"}})");
    EXPECT_EQ(n_.e().request(R"({"execute": "nbd-server-remove", "arguments": {"name": "none"}})"),
              R"({"error": {"class": "GenericError", "desc": "Export 'none' is not found"}})");
    n_.ok(R"({"execute": "block-export-del", "arguments": {"id": "ro", "mode": "hard"}})");
    // Deletion completes only after the request has returned, so the test looks for the event and
    // does not rely on the command's reply.
    EXPECT_NE(n_.e().event("BLOCK_EXPORT_DELETED").find("\"id\": \"ro\""), std::string::npos);
    EXPECT_TRUE(cl.closed());
}

TEST_F(NbdHandshakeTest, ServerAndExportCommandsRefuseMisuse)
{
    // The rows run in order on one engine and build on each other: "rox" is created, refused as
    // writable, then exported by the older command, which accepts the same request. Ids and export
    // names are checked separately, so a free id "x" still fails on the taken name "ro". That
    // failure does not use up the id, and the next row gets as far as the bitmap. Stopping the
    // server removes the remaining exports, so the final query is empty.
    std::vector<EngineExchange> cases = {
        {R"({"execute": "nbd-server-start", "arguments": {"addr": {"type": "unix", "data": {"path": "/x"}}}})",
         R"({"error": {"class": "GenericError", "desc": "NBD server already running"}})"},
        {R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "disk", "node-name": "disk"}})",
         R"({"error": {"class": "GenericError", "desc": "Block export id 'disk' is already in use"}})"},
        {R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "x", "node-name": "disk", "name": "ro"}})",
         R"({"error": {"class": "GenericError", "desc": "NBD server already has export named 'ro'"}})"},
        {R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "x", "node-name": "disk", "name": "x2", "bitmaps": ["zz"]}})",
         R"({"error": {"class": "GenericError", "desc": "Bitmap 'zz' is not found"}})"},
        {R"({"execute": "blockdev-add", "arguments": {"driver": "null-co", "node-name": "rox", "read-only": true}})",
         R"({"return": {}})"},
        {R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "w", "node-name": "rox", "writable": true}})",
         R"({"error": {"class": "GenericError", "desc": "Cannot export read-only node as writable"}})"},
        {R"({"execute": "nbd-server-add", "arguments": {"device": "rox", "writable": true}})", R"({"return": {}})"},
        {R"({"execute": "nbd-server-remove", "arguments": {"name": "rox"}})", R"({"return": {}})"},
        {R"({"execute": "nbd-server-stop"})", R"({"return": {}})"},
        {R"({"execute": "nbd-server-stop"})",
         R"({"error": {"class": "GenericError", "desc": "NBD server not running"}})"},
        {R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "y", "node-name": "disk"}})",
         R"({"error": {"class": "GenericError", "desc": "NBD server not running"}})"},
        {R"({"execute": "query-block-exports"})", R"({"return": []})"},
    };
    for (const EngineExchange &c : cases) {
        EXPECT_EQ(n_.e().request(c.request), c.response) << c.request;
    }
}

}  // namespace

namespace {

TEST(NbdServerLimitsTest, StalledHandshakeIsCutByTheTimer)
{
    NbdEngine n;
    n.add_raw("d", 4096, 'd');
    n.start_unix_server(R"(, "handshake-max-seconds": 1)");
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "d", "node-name": "d"}})");
    RawClient cl(n.socket_path());
    // The greeting comes, then nothing is sent: the server gives up.
    EXPECT_EQ(cl.recv(18).size(), 18u);
    // The read has no timeout of its own, so the test finishes only because the server's
    // one-second limit ends the connection.
    EXPECT_TRUE(cl.closed());
}

// Read replies far larger than the socket holds, to a client that sends
// all its requests before it reads anything: every reply arrives whole,
// with its own data, in simple and in structured mode. A client that goes
// away with such replies pending leaves the export serving others.
TEST(NbdServerLimitsTest, LargeReadRepliesArriveWhole)
{
    const uint64_t mib = 1 << 20;
    const int regions = 8, requests = 32;
    NbdEngine n;
    n.add_qcow2("big", regions * mib);
    // Region i is filled with byte i + 1, so data from a wrong region is noticed, and so is a
    // hole, which would read as 0.
    for (int i = 0; i < regions; i++) {
        n.io("big", "write -P " + std::to_string(i + 1) + " " + std::to_string(i) + "M 1M");
    }
    n.start_unix_server();
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "big", "node-name": "big"}})");
    // Cookies start at 1 and cycle through the regions: cookie 10 gives (10 - 1) % 8 = 1, so it
    // reads at 1 MiB and expects byte 2.
    auto offset_of = [&](uint64_t cookie) { return ((cookie - 1) % regions) * mib; };
    for (bool structured : {false, true}) {
        RawClient cl(n.socket_path());
        cl.start();
        if (structured) {
            cl.option(NBD_OPT_STRUCTURED_REPLY, {});
            EXPECT_EQ(cl.reply().type, (uint32_t)NBD_REP_ACK);
        }
        cl.go("big");
        // All 32 requests go out before anything is read, leaving 32 MiB of replies for the server
        // to hold back or send piecemeal.
        for (uint64_t cookie = 1; cookie <= requests; cookie++) {
            cl.request(0, NBD_CMD_READ, offset_of(cookie), mib, {}, cookie);
        }
        std::vector<uint64_t> received(requests + 1, 0);
        int done = 0;
        while (done < requests) {
            Chunk c = cl.chunk();
            // Replies may come in any order and are matched by cookie. The range check protects
            // the index into received, and it also ends the test if the connection closed, since
            // the cookie is then 0.
            ASSERT_TRUE(c.cookie >= 1 && c.cookie <= requests) << c.cookie;
            ASSERT_EQ(c.error, 0u);
            uint8_t expect = (uint8_t)((c.cookie - 1) % regions + 1);
            Bytes data;
            uint64_t at = offset_of(c.cookie);
            if (!structured) {
                // Simple replies leave their data on the stream, and it must be taken before the
                // next header is read.
                data = cl.recv(mib);
                done++;
            } else {
                // One read may be answered in several chunks, each with its own offset, so a
                // request counts as finished only at the chunk marked DONE.
                ASSERT_EQ(c.type, NBD_REPLY_TYPE_OFFSET_DATA);
                at = nbd_ldq(c.payload.data());
                data.assign(c.payload.begin() + 8, c.payload.end());
                if (c.flags & NBD_REPLY_FLAG_DONE) {
                    done++;
                }
            }
            // A chunk must lie within the megabyte its request asked for. Together with the byte
            // totals checked afterwards, this catches data that is missing or sent twice.
            ASSERT_GE(at, offset_of(c.cookie));
            ASSERT_LE(at + data.size(), offset_of(c.cookie) + mib);
            ASSERT_EQ(Bytes(data.size(), expect), data) << "cookie " << c.cookie << " at " << at;
            received[c.cookie] += data.size();
        }
        for (uint64_t cookie = 1; cookie <= requests; cookie++) {
            EXPECT_EQ(received[cookie], mib) << cookie;
        }
    }
    {
        RawClient gone(n.socket_path());
        gone.start();
        gone.go("big");
        // Nothing is read here, so the end of the scope closes the socket with the replies still
        // outstanding.
        for (uint64_t cookie = 1; cookie <= requests; cookie++) {
            gone.request(0, NBD_CMD_READ, offset_of(cookie), mib, {}, cookie);
        }
    }
    RawClient cl(n.socket_path());
    cl.start();
    cl.go("big");
    // 5 MiB is the start of region 5, which was filled with byte 6.
    cl.request(0, NBD_CMD_READ, 5 * mib, 4096, {}, 1);
    Chunk c = cl.chunk();
    EXPECT_EQ(c.error, 0u);
    EXPECT_EQ(cl.recv(4096), Bytes(4096, 6));
}

TEST(NbdServerLimitsTest, IdleConnectionSurvivesADrain)
{
    NbdEngine n;
    n.add_raw("d", 65536, 'd');
    // A separate node, so that deactivating it leaves the export on "d" in place.
    n.add_raw("other", 4096, 'o');
    n.start_unix_server();
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "d", "node-name": "d",
             "writable": true}})");
    RawClient cl(n.socket_path());
    cl.start();
    cl.go("d");
    // Giving another node up drains every node while the connection
    // waits for its next request; it must not hold the drain up.
    n.ok(R"({"execute": "blockdev-set-active", "arguments": {"node-name": "other", "active": false}})");
    // The write and the flush show that the connection resumed after the drain and still takes
    // requests.
    cl.request(0, NBD_CMD_WRITE, 0, 512, Bytes(512, 7));
    EXPECT_EQ(cl.chunk().error, 0u);
    cl.request(0, NBD_CMD_FLUSH, 0, 0);
    EXPECT_EQ(cl.chunk().error, 0u);
}

}  // namespace
