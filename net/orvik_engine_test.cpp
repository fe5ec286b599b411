// The orvik back end as the front end uses it: the test plays the network
// broker, creates one channel per engine and relays frames between them,
// while each engine's e1000 is driven through the test protocol. The
// guest-visible link follows the broker's heartbeat; a channel nobody made
// cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "frontend/platform/frame_channel.h"
#include "frontend/platform/network_transport.h"
#include "net/e1000_board_test.h"
#include "net/orvik_broker_test.h"
#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

namespace {

using e1000_board::broadcast;
using orvik_broker::Broker;
using net_test::Frame;

// An engine with its e1000 on the orvik channel CHANNEL.
struct Engine : e1000_board::E1000Board {
    Engine(const std::string &channel, const std::string &mac)
        : E1000Board("orvik,id=n0,channel=" + channel, mac)
    {
    }
};

TEST(NetOrvikChannel, RelayedEnginesExchangeFramesAndFollowTheBrokersHeartbeat)
{
    Broker broker;
    Engine a(broker.channel_a(), "52:54:00:12:34:01"), b(broker.channel_b(), "52:54:00:12:34:02");
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    a.setup();
    b.setup();
    EXPECT_TRUE(a.link_up());
    EXPECT_TRUE(b.link_up());

    // Both ways, one frame of each size class.
    Frame ab = broadcast(0x01, 1514, 1), ba = broadcast(0x02, 300, 7);
    a.transmit(ab);
    b.transmit(ba);
    EXPECT_EQ(b.receive(), ab);
    EXPECT_EQ(a.receive(), ba);
    // A short frame of the broker reaches the card padded to 60 bytes.
    Frame tiny = broadcast(0x01, 42, 3);
    a.transmit(tiny);
    Frame got = b.receive();
    ASSERT_EQ(got.size(), 60u);
    EXPECT_TRUE(std::equal(tiny.begin(), tiny.end(), got.begin()));

    // The broker stops refreshing: both carriers go down...
    broker.hold_heartbeat(true);
    EXPECT_TRUE(a.wait_until([&] { return !a.link_up(); }));
    EXPECT_TRUE(b.wait_until([&] { return !b.link_up(); }));
    std::string net = a.ymp().request(engine_hmp_request("info network"));
    EXPECT_NE(net.find("orvik managed Ethernet channel"), std::string::npos) << net;
    // ...and come back once it refreshes again (the card renegotiates on
    // the virtual clock).
    broker.hold_heartbeat(false);
    for (Engine *e : {&a, &b}) {
        EXPECT_TRUE(e->wait_until([&] {
            e->clock_step(600000000);
            return e->link_up();
        }));
    }
    Frame again = broadcast(0x02, 128, 9);
    b.transmit(again);
    EXPECT_EQ(a.receive(), again);
    EXPECT_EQ(broker.failure(), "");
}

TEST(NetOrvikChannel, ACardOnAChannelNotYetLinkedHasNoCarrierUntilTheBrokerLinksIt)
{
    Broker broker(false);
    Engine e(broker.channel_a(), "52:54:00:12:34:04");
    ASSERT_TRUE(e.connected());
    e.setup();
    EXPECT_TRUE(e.wait_until([&] { return !e.link_up(); }));
    broker.set_link(true);
    EXPECT_TRUE(e.wait_until([&] {
        e.clock_step(600000000);
        return e.link_up();
    }));
    // Taken down by the broker, the link drops again.
    broker.set_link(false);
    EXPECT_TRUE(e.wait_until([&] { return !e.link_up(); }));
}

// The broker's ring towards the engine, as a misbehaving broker writes it.
struct RingB {
    explicit RingB(const std::string &channel)
    {
        using namespace orvik::network_layout;
        int fd = shm_open(orvik::shared_memory_name(channel).c_str(), O_RDWR | O_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        void *v = mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(v, MAP_FAILED);
        close(fd);
        view = (uint8_t *)v;
        ring = view + kRingB;
    }
    ~RingB() { munmap(view, orvik::network_layout::kSectionSize); }
    void put32(size_t off, uint32_t v) { std::atomic_ref<uint32_t>(*(uint32_t *)(ring + off)).store(v); }
    uint8_t *view, *ring;
};

TEST(NetOrvikChannel, ABrokenRingTakesTheLinkDownForGood)
{
    using namespace orvik::network_layout;
    struct Case {
        const char *what;
        uint32_t write_index;
        uint32_t length;
    } cases[] = {
        {"write index far ahead", 1000, 60},
        {"frame longer than a slot", 1, 0xffffff00u},
    };
    for (const Case &c : cases) {
        Broker broker;
        Engine e(broker.channel_a(), "52:54:00:12:34:03");
        ASSERT_TRUE(e.connected());
        e.setup();
        ASSERT_TRUE(e.link_up()) << c.what;
        RingB raw(broker.channel_a());
        raw.put32(kSlotsOffset, c.length);
        raw.put32(kWriteIndexOffset, c.write_index);
        EXPECT_TRUE(e.wait_until([&] { return !e.link_up(); })) << c.what;
        // Mended, the ring is not trusted again: the link stays down while
        // the heartbeat goes on and the card would have renegotiated.
        raw.put32(kWriteIndexOffset, 0);
        for (int i = 0; i < 20; i++) e.clock_step(600000000);
        EXPECT_FALSE(e.link_up()) << c.what;
        std::string net = e.ymp().request(engine_hmp_request("info network"));
        EXPECT_NE(net.find("n0: index=0,type=orvik"), std::string::npos) << net;
    }
}

TEST(NetOrvikChannel, AChannelNobodyMadeCannotBeOpened)
{
    const std::string absent = orvik::network_transport_name();
    for (const std::string &channel : {absent, std::string("nope"), std::string("Local\\orvik-net-")}) {
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "none", "-netdev", "orvik,id=o0,channel=" + channel}, "", &status, &err);
        EXPECT_EQ(status, 1) << channel;
        EXPECT_NE(err.find("Cannot open the authenticated orvik network channel"), std::string::npos)
            << channel << ": " << err;
    }
    EngineProcess e({"-machine", "none", "-ymp", "stdio"});
    e.negotiate();
    // The channel as a JSON string: its backslash escaped.
    const std::string add = R"({"execute": "netdev_add", "arguments": {"type": "orvik", "id": "o1", "channel": ")" +
                            std::string("Local\\\\orvik-net-") + absent.substr(16) + R"("}})";
    std::string reply = e.request(add);
    EXPECT_NE(reply.find("Cannot open the authenticated orvik network channel"), std::string::npos) << reply;
    // With the broker's channel in place the same request succeeds.
    orvik::NetworkTransport made(absent, true);
    reply = e.request(add);
    EXPECT_EQ(reply.find("error"), std::string::npos) << reply;
    std::string net = e.request(engine_hmp_request("info network"));
    EXPECT_NE(net.find("o1: index=0,type=orvik,orvik managed Ethernet channel"), std::string::npos) << net;
    EXPECT_EQ(e.quit(), 0);
}

}  // namespace
