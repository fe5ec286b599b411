// announce-self as the network sees it: each round broadcasts one
// reverse-ARP frame per NIC (or per named NIC) from the card's address.
#include <gtest/gtest.h>

#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

// Connects an emulated e1000 to the test over a loopback TCP stream, so that frames the card sends
// can be read from peer_ and compared byte by byte. The engine is the connecting side, so SetUp
// must listen before launching it and accept afterwards. Tests then issue announce-self on the
// control channel and look at the socket for its effect.
class Announce : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port;
        listener_ = listen_loopback(&port);
        engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
            "-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none", "-netdev",
            "stream,id=s0,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port), "-device",
            "e1000,netdev=s0,id=nic0,romfile=,mac=52:54:00:12:34:99", "-ymp", "stdio"});
        engine_->negotiate();
        ASSERT_TRUE(wait_readable(listener_));
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    // SetUp can fail before the accept, in which case peer_ is still -1 and is not closed.
    void TearDown() override
    {
        if (peer_ >= 0) close(peer_);
        close(listener_);
        engine_->quit();
    }
    // The zero timeout makes this a snapshot: it tells whether something has already arrived and
    // does not wait for late frames.
    bool pending()
    {
        pollfd p = {peer_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    int listener_ = -1, peer_ = -1;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(Announce, RoundsSendReverseArpFramesOnlyForTheNamedNics)
{
    // No row asks for more than one round, so no timer-driven frame is left over to disturb the
    // next row. An interface name that matches no NIC still gets a successful reply but sends
    // nothing.
    struct Case {
        const char *args;
        int frames_at_once;  // the first round runs inside the command
    } cases[] = {
        {R"("initial": 50, "max": 550, "rounds": 0, "step": 100)", 0},
        {R"("initial": 50, "max": 550, "rounds": 1, "step": 100, "interfaces": ["nope"])", 0},
        {R"("initial": 50, "max": 550, "rounds": 1, "step": 100, "interfaces": ["nic0"], "id": "a")", 1},
        {R"("initial": 50, "max": 550, "rounds": 1, "step": 100)", 1},
    };
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};
    for (const Case &c : cases) {
        std::string r = engine_->request(std::string(R"({"execute": "announce-self", "arguments": {)") + c.args + "}}");
        ASSERT_EQ(r, "{\"return\": {}}") << c.args;
        for (int i = 0; i < c.frames_at_once; i++) {
            Frame f = recv_frame(peer_);
            // 60 bytes is the smallest Ethernet frame without its checksum; the ARP content alone
            // would end at 42.
            ASSERT_EQ(f.size(), 60u);
            EXPECT_EQ(Frame(f.begin(), f.begin() + 6), Frame(6, 0xff));
            EXPECT_EQ(memcmp(f.data() + 6, mac, 6), 0);
            EXPECT_EQ(net_be16(f.data() + 12), ETH_P_RARP);
            // The ARP part starts after the 14-byte Ethernet header, so its operation field is at
            // 14 + 6 = 20, and 3 is the reverse request. The sender and target hardware addresses
            // follow at 22 and 32, and both carry the card's own address.
            EXPECT_EQ(net_be16(f.data() + 20), 3);
            EXPECT_EQ(memcmp(f.data() + 22, mac, 6), 0);
            EXPECT_EQ(memcmp(f.data() + 32, mac, 6), 0);
        }
        EXPECT_FALSE(pending()) << c.args;
    }
    // Later rounds follow on the timer: three rounds give two more frames.
    ASSERT_EQ(engine_->request(R"({"execute": "announce-self", "arguments": {"initial": 1, "max": 5, "rounds": 3, "step": 1}})"),
              "{\"return\": {}}");
    // The first frame comes from the round run inside the command, the other two from the timer.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(recv_frame(peer_).size(), 60u);
    }
}

}  // namespace
