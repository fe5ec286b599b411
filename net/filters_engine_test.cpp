// The filters as a user drives them: object-add on a back end, frames
// played by the test on both sides of the link, and the character devices
// of the mirror and the redirector held by the test.
//
// Side A is a stream back end "a", side B a dgram back end "b"; both meet
// on hub 0. Filters go on "a": its transmit direction carries A's frames
// towards B, its receive direction B's frames towards A. The engine's
// character devices out0, out1 and in0 are sockets connected to the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

int udp_socket(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int free_udp_port()
{
    int port;
    int fd = udp_socket(&port);
    close(fd);
    return port;
}

bool pending(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A 60-byte frame of a local experimental type, told apart by MARK.
Frame marked(uint8_t mark, size_t size = 60)
{
    Frame f(size, 0);
    memset(f.data(), 0xff, 6);
    memcpy(f.data() + 6, kGuestMac, 6);
    net_stw_be(f.data() + 12, 0x88b5);
    f[14] = mark;
    for (size_t i = 15; i < size; i++) f[i] = (uint8_t)(i * 7 + mark);
    return f;
}

std::vector<uint8_t> be32(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

// One record of the filters' character-device framing.
std::vector<uint8_t> record(const Frame &f, bool vnet, uint32_t vnet_len = 0)
{
    std::vector<uint8_t> r = be32((uint32_t)f.size());
    if (vnet) {
        auto v = be32(vnet_len);
        r.insert(r.end(), v.begin(), v.end());
    }
    r.insert(r.end(), f.begin(), f.end());
    return r;
}

class NetFilters : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pa, po0, po1, pi;
        int la = listen_loopback(&pa);
        int lo0 = listen_loopback(&po0), lo1 = listen_loopback(&po1), li = listen_loopback(&pi);
        int pb;
        b_ = udp_socket(&pb);
        engine_port_b_ = free_udp_port();
        std::string addr = ",host=127.0.0.1,port=";
        engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
            "-machine", "none", "-chardev", "socket,id=out0" + addr + std::to_string(po0), "-chardev",
            "socket,id=out1" + addr + std::to_string(po1), "-chardev", "socket,id=in0" + addr + std::to_string(pi),
            "-netdev", "stream,id=a,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(pa), "-netdev",
            "{\"type\":\"dgram\",\"id\":\"b\",\"local\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"" +
                std::to_string(engine_port_b_) + "\"},\"remote\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"" +
                std::to_string(pb) + "\"}}",
            "-netdev", "hubport,id=pa,hubid=0,netdev=a", "-netdev", "hubport,id=pb,hubid=0,netdev=b", "-ymp",
            "stdio"});
        engine_->negotiate();
        for (auto [l, fd] : {std::pair{la, &a_}, {lo0, &out0_}, {lo1, &out1_}, {li, &in0_}}) {
            ASSERT_TRUE(wait_readable(l));
            *fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(*fd, 0);
            close(l);
        }
    }
    void TearDown() override
    {
        for (int fd : {a_, b_, out0_, out1_, in0_}) {
            if (fd >= 0) close(fd);
        }
        engine_->quit();
    }

    void send_b(const Frame &f)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)engine_port_b_);
        ASSERT_EQ(sendto(b_, f.data(), f.size(), 0, (sockaddr *)&sa, sizeof(sa)), (ssize_t)f.size());
    }
    Frame recv_b()
    {
        if (!wait_readable(b_)) return {};
        Frame f(65536);
        ssize_t n = recv(b_, f.data(), f.size(), 0);
        f.resize(n > 0 ? (size_t)n : 0);
        return f;
    }
    // A record from one of the engine's output devices.
    Frame recv_record(int fd, bool vnet, uint32_t *vnet_len = nullptr)
    {
        uint8_t w[4];
        if (!read_full(fd, w, 4)) return {};
        Frame f(net_be32(w));
        if (vnet) {
            if (!read_full(fd, w, 4)) return {};
            if (vnet_len) *vnet_len = net_be32(w);
        }
        if (!read_full(fd, f.data(), f.size())) return {};
        return f;
    }
    void write_all(int fd, const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    std::string add(const std::string &type, const std::string &id, const std::string &props)
    {
        return engine_->request(R"({"execute": "object-add", "arguments": {"yom-type": ")" + type + R"(", "id": ")" +
                                id + R"(", "netdev": "a")" + (props.empty() ? "" : ", " + props) + "}}");
    }
    void del(const std::string &id)
    {
        ASSERT_EQ(engine_->request(R"({"execute": "object-del", "arguments": {"id": ")" + id + R"("}})"),
                  R"({"return": {}})");
    }
    // yom-set of a filter's property; VALUE is JSON.
    std::string set(const std::string &id, const std::string &property, const std::string &value)
    {
        return engine_->request(R"({"execute": "yom-set", "arguments": {"path": "/objects/)" + id +
                                R"(", "property": ")" + property + R"(", "value": )" + value + "}}");
    }
    // Once the engine answers, whatever it did for the input it had read
    // before is done.
    void sync() { ASSERT_EQ(engine_->request(R"({"execute": "query-status"})").find("\"return\""), 1u); }

    int a_ = -1, b_ = -1, out0_ = -1, out1_ = -1, in0_ = -1;
    int engine_port_b_ = 0;
    std::unique_ptr<EngineProcess> engine_;
};

// Mirrors copy and let the frame go on; redirectors with an output take
// it off the link; the replay filter passes everything outside
// record/replay; filters of the other direction see nothing.
TEST_F(NetFilters, EachFilterCopiesTakesOrPassesTheFramesOfItsDirection)
{
    enum From { FromA, FromB };
    struct Case {
        const char *type, *props;
        From from;
        int out0_records;  // records the filter writes to out0 (0 or 1)
        bool vnet;         // records carry the virtio header length
        bool delivered;    // the frame reaches the other side
    } cases[] = {
        {"filter-mirror", R"("outdev": "out0", "queue": "rx")", FromB, 1, false, true},
        {"filter-mirror", R"("outdev": "out0", "queue": "rx")", FromA, 0, false, true},
        {"filter-mirror", R"("outdev": "out0", "queue": "tx", "vnet_hdr_support": true)", FromA, 1, true, true},
        {"filter-mirror", R"("outdev": "out0")", FromB, 1, false, true},
        {"filter-mirror", R"("outdev": "out0", "status": "off")", FromA, 0, false, true},
        {"filter-redirector", R"("outdev": "out0", "queue": "tx")", FromA, 1, false, false},
        {"filter-redirector", R"("outdev": "out0", "queue": "tx")", FromB, 0, false, true},
        {"filter-redirector", R"("outdev": "out0", "queue": "rx", "vnet_hdr_support": true)", FromB, 1, true, false},
        {"filter-redirector", R"("indev": "in0")", FromA, 0, false, true},
        {"filter-replay", "", FromA, 0, false, true},
        {"filter-replay", "", FromB, 0, false, true},
        {"filter-buffer", R"("interval": 4000000000, "queue": "rx")", FromA, 0, false, true},
    };
    uint8_t mark = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.props + (c.from == FromA ? " from A" : " from B"));
        ASSERT_EQ(add(c.type, "f", c.props), R"({"return": {}})");
        Frame f = marked(mark++);
        if (c.from == FromA) {
            send_frame(a_, f);
        } else {
            send_b(f);
        }
        if (c.out0_records) {
            uint32_t vnet_len = 99;
            EXPECT_EQ(recv_record(out0_, c.vnet, &vnet_len), f);
            if (c.vnet) {
                EXPECT_EQ(vnet_len, 0u);
            }
        }
        if (c.delivered) {
            EXPECT_EQ(c.from == FromA ? recv_b() : recv_frame(a_), f);
        }
        sync();
        EXPECT_FALSE(pending(out0_));
        EXPECT_FALSE(pending(a_));
        EXPECT_FALSE(pending(b_));
        del("f");
    }
}

// A record on the redirector's input enters the link in the filter's
// direction: transmit towards B, receive towards A, all both ways.
TEST_F(NetFilters, RedirectorInjectsWhatItReadsInItsDirection)
{
    struct Case {
        const char *queue;
        bool to_a, to_b;
    } cases[] = {{"tx", false, true}, {"rx", true, false}, {"all", true, true}};
    uint8_t mark = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        ASSERT_EQ(add("filter-redirector", "r", std::string(R"("indev": "in0", "queue": ")") + c.queue + "\""),
                  R"({"return": {}})");
        Frame f = marked(mark++, 100);
        // Cut in pieces: the reassembly waits for the whole record.
        std::vector<uint8_t> rec = record(f, false);
        write_all(in0_, std::vector<uint8_t>(rec.begin(), rec.begin() + 3));
        sync();
        write_all(in0_, std::vector<uint8_t>(rec.begin() + 3, rec.end()));
        if (c.to_a) {
            EXPECT_EQ(recv_frame(a_), f);
        }
        if (c.to_b) {
            EXPECT_EQ(recv_b(), f);
        }
        sync();
        EXPECT_FALSE(pending(a_));
        EXPECT_FALSE(pending(b_));
        del("r");
    }
}

// The input of a redirector is hostile: a record whose virtio header
// length is not the link's is dropped, one longer than any frame ends the
// input for good; the rest of the link is unaffected.
TEST_F(NetFilters, RedirectorInputBoundsItsRecords)
{
    ASSERT_EQ(add("filter-redirector", "r", R"("indev": "in0", "queue": "tx", "vnet_hdr_support": true)"),
              R"({"return": {}})");
    Frame good1 = marked(1), good2 = marked(2), late = marked(3);
    std::vector<uint8_t> bytes = record(marked(9), true, 12);  // the link has no virtio header
    auto add_bytes = [&](const std::vector<uint8_t> &b) { bytes.insert(bytes.end(), b.begin(), b.end()); };
    add_bytes(record(Frame(8, 0), true, 12));  // header longer than the frame
    add_bytes(record(good1, true, 0));
    write_all(in0_, bytes);
    EXPECT_EQ(recv_b(), good1);
    bytes = be32(70000);
    add_bytes(be32(0));
    add_bytes(Frame(64, 0xee));
    add_bytes(record(good2, true, 0));
    write_all(in0_, bytes);
    sync();
    write_all(in0_, record(late, true, 0));
    // Not even turning the filter off and on again resumes the input.
    for (const char *status : {"off", "on"}) {
        ASSERT_EQ(set("r", "status", std::string("\"") + status + "\""), R"({"return": {}})");
    }
    // Frames of the link still pass the filter.
    Frame f = marked(4);
    send_frame(a_, f);
    EXPECT_EQ(recv_b(), f);
    sync();
    EXPECT_FALSE(pending(b_));
    del("r");
}

// Many records of random lengths, cut at random places, some with a
// foreign virtio header length: exactly the well-formed ones come out, in
// order and intact.
TEST_F(NetFilters, RedirectorInputTakesARandomStreamApart)
{
    ASSERT_EQ(add("filter-redirector", "r", R"("indev": "in0", "queue": "tx", "vnet_hdr_support": true)"),
              R"({"return": {}})");
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int batch = 0; batch < 10; batch++) {
        std::vector<uint8_t> bytes;
        std::vector<Frame> want;
        for (int i = 0; i < 10; i++) {
            Frame f(1 + rnd(1500));
            for (uint8_t &b : f) b = (uint8_t)rnd(256);
            bool foreign = rnd(3) == 0;
            std::vector<uint8_t> rec = record(f, true, foreign ? 1 + rnd(0xffffffffu) : 0);
            bytes.insert(bytes.end(), rec.begin(), rec.end());
            if (!foreign) want.push_back(f);
        }
        for (size_t at = 0; at < bytes.size();) {
            size_t n = std::min(bytes.size() - at, (size_t)1 + rnd(3000));
            write_all(in0_, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
            at += n;
        }
        for (const Frame &f : want) {
            ASSERT_EQ(recv_b(), f) << "batch " << batch;
        }
    }
    sync();
    EXPECT_FALSE(pending(b_));
    del("r");
}

// Order in the chain: a transmitted frame meets the head first, a received
// one the tail first, and a filter placed by id sits right before or
// behind the named one. A redirector with an output ends the walk.
TEST_F(NetFilters, ChainOrderDecidesWhoSeesAFrame)
{
    struct Case {
        const char *position;
        bool mirrors_from_a, mirrors_from_b;
    } cases[] = {
        {R"("position": "head")", true, false},
        {R"("position": "tail")", false, true},
        {R"("position": "id=r", "insert": "before")", true, false},
        {R"("position": "id=r", "insert": "behind")", false, true},
    };
    uint8_t mark = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(add("filter-redirector", "r", R"("outdev": "out1")"), R"({"return": {}})");
        ASSERT_EQ(add("filter-mirror", "m", std::string(R"("outdev": "out0", )") + c.position), R"({"return": {}})");
        for (bool from_a : {true, false}) {
            Frame f = marked(mark++);
            if (from_a) {
                send_frame(a_, f);
            } else {
                send_b(f);
            }
            EXPECT_EQ(recv_record(out1_, false), f);
            if (from_a ? c.mirrors_from_a : c.mirrors_from_b) {
                EXPECT_EQ(recv_record(out0_, false), f);
            }
            sync();
            EXPECT_FALSE(pending(out0_)) << from_a;
            EXPECT_FALSE(pending(a_));
            EXPECT_FALSE(pending(b_));
        }
        del("m");
        del("r");
    }
}

// A buffer holds the frames of its direction until its interval passes or
// it is turned off, then releases them in arrival order; while off frames
// pass at once.
TEST_F(NetFilters, BufferHoldsFramesUntilReleased)
{
    // The mirror ahead of the buffer tells when the engine has a frame.
    ASSERT_EQ(add("filter-mirror", "m", R"("outdev": "out0", "queue": "tx")"), R"({"return": {}})");
    ASSERT_EQ(add("filter-buffer", "buf", R"("interval": 4000000000, "queue": "tx")"), R"({"return": {}})");
    std::vector<Frame> held;
    for (uint8_t i = 1; i <= 5; i++) {
        held.push_back(marked(i));
        send_frame(a_, held.back());
        EXPECT_EQ(recv_record(out0_, false), held.back());
    }
    sync();
    EXPECT_FALSE(pending(b_));
    // Frames of the other direction are not held.
    Frame back = marked(20);
    send_b(back);
    EXPECT_EQ(recv_frame(a_), back);
    ASSERT_EQ(set("buf", "status", R"("off")"), R"({"return": {}})");
    for (const Frame &f : held) EXPECT_EQ(recv_b(), f);
    Frame direct = marked(30);
    send_frame(a_, direct);
    EXPECT_EQ(recv_record(out0_, false), direct);
    EXPECT_EQ(recv_b(), direct);
    // On again, with a short interval: the timer releases what comes.
    ASSERT_EQ(set("buf", "interval", "1000"), R"({"return": {}})");
    ASSERT_EQ(set("buf", "status", R"("on")"), R"({"return": {}})");
    for (uint8_t i = 40; i < 43; i++) {
        Frame f = marked(i);
        send_frame(a_, f);
        EXPECT_EQ(recv_record(out0_, false), f);
        EXPECT_EQ(recv_b(), f);
    }
    std::string r = set("buf", "interval", "0");
    EXPECT_NE(r.find("Property 'filter-buffer.interval' requires a positive value"), std::string::npos) << r;
    del("buf");
    del("m");
}

// Frames a buffer holds from a client that goes away are dropped with it.
TEST_F(NetFilters, BufferDropsWhatItHoldsFromADeletedPeer)
{
    ASSERT_EQ(add("filter-buffer", "buf", R"("interval": 4000000000, "queue": "rx")"), R"({"return": {}})");
    ASSERT_EQ(add("filter-mirror", "m", R"("outdev": "out0", "queue": "rx")"), R"({"return": {}})");
    for (uint8_t i = 1; i <= 3; i++) {
        send_b(marked(i));
        EXPECT_EQ(recv_record(out0_, false), marked(i));
    }
    ASSERT_EQ(engine_->request(R"({"execute": "netdev_del", "arguments": {"id": "pa"}})"), R"({"return": {}})");
    del("m");
    del("buf");
    sync();
    EXPECT_FALSE(pending(a_));
}

TEST_F(NetFilters, CreationErrors)
{
    // out0 is taken by the first mirror for the rest of the cases.
    ASSERT_EQ(add("filter-mirror", "busy", R"("outdev": "out0")"), R"({"return": {}})");
    struct Case {
        const char *type, *props, *error;
    } cases[] = {
        {"filter-mirror", R"("outdev": "")", "filter mirror needs 'outdev' property set"},
        {"filter-mirror", R"("outdev": "nope")", R"(DeviceNotFound", "desc": "Device 'nope' not found)"},
        {"filter-mirror", R"("outdev": "out0")", "chardev 'out0' is already in use"},
        {"filter-redirector", "", "filter redirector needs 'indev' or 'outdev' at least one property set"},
        {"filter-redirector", R"("indev": "out1", "outdev": "out1")",
         "'indev' and 'outdev' could not be same for filter redirector"},
        {"filter-redirector", R"("indev": "nope")", R"(DeviceNotFound", "desc": "IN Device 'nope' not found)"},
        {"filter-redirector", R"("indev": "in0", "outdev": "nope")",
         R"(DeviceNotFound", "desc": "OUT Device 'nope' not found)"},
        {"filter-buffer", R"("interval": 0)", "Property 'filter-buffer.interval' requires a positive value"},
        {"filter-dump", R"("file": "/nonexistent/cap.pcap")", "Could not open '/nonexistent/cap.pcap'"},
        {"filter-dump", R"("file": "/dev/null", "maxlen": 0)", "Property 'filter-dump.maxlen' doesn't take value '0'"},
        {"filter-replay", R"("position": "id=")", "filter '' not found"},
        {"filter-replay", R"("position": "id=busy", "insert": "sideways")",
         "'sideways'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.props);
        std::string r = add(c.type, "f", c.props);
        EXPECT_NE(r.find("\"error\""), std::string::npos) << r;
        EXPECT_NE(r.find(c.error), std::string::npos) << r;
    }
    // The failed redirector let go of in0: a new one reads it.
    ASSERT_EQ(add("filter-redirector", "r", R"("indev": "in0", "queue": "tx")"), R"({"return": {}})");
    Frame f = marked(7);
    write_all(in0_, record(f, false));
    EXPECT_EQ(recv_b(), f);
    // The injected frame goes on from the redirector towards the tail:
    // the mirror ahead of it does not see it.
    sync();
    EXPECT_FALSE(pending(out0_));
}

}  // namespace
