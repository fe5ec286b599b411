// Net clients: naming, flow control and queue limits, link state, default
// MAC addresses and the reassembly of length-prefixed frames.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/net.h"
#include "net/queue.h"
#include "system/runstate.h"

namespace {

struct TestClient {
    NetClientState nc;
    ssize_t answer;  // what receive returns (0: cannot take it now)
    std::vector<std::string> got;
};

ssize_t test_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    TestClient *t = (TestClient *)nc;
    if (t->answer == 0) {
        return 0;
    }
    t->got.emplace_back((const char *)buf, size);
    return (ssize_t)size;
}

const NetClientOps test_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(TestClient),
    .receive = test_receive,
};

class NetCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!runstate_is_running()) {
            runstate_set(RUN_STATE_RUNNING);
        }
        a_ = (TestClient *)yavo_new_net_client(&test_info, nullptr, "test", nullptr);
        b_ = (TestClient *)yavo_new_net_client(&test_info, &a_->nc, "test", nullptr);
        a_->answer = b_->answer = 1;
    }
    void TearDown() override
    {
        yavo_del_net_client(&b_->nc);
        yavo_del_net_client(&a_->nc);
    }
    ssize_t send(TestClient *from, const std::string &s, NetPacketSent *cb = nullptr)
    {
        return yavo_send_packet_async(&from->nc, (const uint8_t *)s.data(), (int)s.size(), cb);
    }
    TestClient *a_, *b_;
};

TEST_F(NetCore, UnnamedClientsAreNumberedPerModel)
{
    EXPECT_STREQ(a_->nc.name, "test.0");
    EXPECT_STREQ(b_->nc.name, "test.1");
    EXPECT_EQ(a_->nc.peer, &b_->nc);
    EXPECT_EQ(b_->nc.peer, &a_->nc);
}

int sent_calls;
void count_sent(NetClientState *, ssize_t) { sent_calls++; }

TEST_F(NetCore, ARefusingReceiverGetsQueuedFramesInOrderAfterItsFlush)
{
    b_->answer = 0;
    EXPECT_EQ(send(a_, "one"), 0);
    EXPECT_TRUE(b_->nc.receive_disabled);
    EXPECT_EQ(send(a_, "two", count_sent), 0);
    EXPECT_TRUE(b_->got.empty());
    b_->answer = 1;
    sent_calls = 0;
    yavo_flush_queued_packets(&b_->nc);
    EXPECT_EQ(b_->got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(sent_calls, 1);
}

TEST_F(NetCore, AFullQueueDropsFramesWithoutACallbackOnly)
{
    b_->answer = 0;
    send(a_, "x");
    for (int i = 1; i < NET_QUEUE_MAXLEN; i++) {
        send(a_, "x");
    }
    EXPECT_EQ(yavo_net_queue_count(b_->nc.incoming_queue), (unsigned)NET_QUEUE_MAXLEN);
    EXPECT_EQ(send(a_, "dropped"), 0);
    EXPECT_EQ(yavo_net_queue_count(b_->nc.incoming_queue), (unsigned)NET_QUEUE_MAXLEN);
    EXPECT_EQ(send(a_, "kept", count_sent), 0);
    EXPECT_EQ(yavo_net_queue_count(b_->nc.incoming_queue), (unsigned)NET_QUEUE_MAXLEN + 1);
    yavo_purge_queued_packets(&a_->nc);
    EXPECT_EQ(yavo_net_queue_count(b_->nc.incoming_queue), 0u);
}

TEST_F(NetCore, LinkDownOnEitherSideDropsTheFrameAsSent)
{
    a_->nc.link_down = 1;
    EXPECT_EQ(send(a_, "abc"), 3);
    a_->nc.link_down = 0;
    b_->nc.link_down = 1;
    EXPECT_EQ(send(a_, "abc"), 3);
    EXPECT_TRUE(b_->got.empty());
    b_->nc.link_down = 0;
    EXPECT_EQ(send(a_, "abc"), 3);
    EXPECT_EQ(b_->got.size(), 1u);
}

TEST_F(NetCore, SetLinkChangesTheNamedClientAndItsPeerNotifiesNothingElse)
{
    net_client_set_link(a_->nc.name, false, nullptr);
    EXPECT_TRUE(a_->nc.link_down);
    EXPECT_FALSE(b_->nc.link_down);  // only a NIC peer follows
    net_client_set_link(a_->nc.name, true, nullptr);
    EXPECT_FALSE(a_->nc.link_down);
}

TEST(NetMac, DefaultAddressesTakeTheLowestFreeLastByteUntilExhausted)
{
    std::vector<MACAddr> macs(170);
    for (int i = 0; i < 170; i++) {
        memset(&macs[i], 0, sizeof(MACAddr));
        yavo_macaddr_default_if_unset(&macs[i]);
    }
    const uint8_t first[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    EXPECT_EQ(memcmp(macs[0].a, first, 6), 0);
    EXPECT_EQ(macs[1].a[5], 0x57);
    EXPECT_EQ(macs[168].a[5], 0xfe);
    EXPECT_EQ(macs[169].a[5], 0xff);
}

TEST(NetMacParse, Forms)
{
    struct Case {
        const char *text;
        int ret;
        uint8_t mac[6];
    } cases[] = {
        {"0x123456", 0, {0xaa, 0xaa, 0xaa, 0x12, 0x34, 0x56}},
        {"52:54:00:12:34:57", 0, {0x52, 0x54, 0x00, 0x12, 0x34, 0x57}},
        {"52-54-00-12-34-58", 0, {0x52, 0x54, 0x00, 0x12, 0x34, 0x58}},
        {"52:54:00:12:34", -1, {}},
        {"52:54:00:12:34:56:", -1, {}},
        {"0x1000000", -1, {}},
    };
    for (const Case &c : cases) {
        uint8_t mac[6];
        memset(mac, 0xaa, 6);
        EXPECT_EQ(net_parse_macaddr(mac, c.text), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
        }
    }
}

std::vector<std::string> frames;
void collect(SocketReadState *rs) { frames.emplace_back((const char *)rs->buf, rs->packet_len); }

TEST(NetReassembly, FieldsSplitAnywhereAndOversizedFramesEndTheStream)
{
    static SocketReadState rs;
    net_socket_rs_init(&rs, collect, false);
    frames.clear();
    const uint8_t stream[] = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z'};
    // Byte by byte, then all at once: the same two frames.
    for (uint8_t b : stream) {
        ASSERT_EQ(net_fill_rstate(&rs, &b, 1), 0);
    }
    ASSERT_EQ(net_fill_rstate(&rs, stream, sizeof(stream)), 0);
    EXPECT_EQ(frames, (std::vector<std::string>{"abc", "z", "abc", "z"}));
    const uint8_t big[] = {0, 1, 0x10, 0x01, 'x'};  // 69633 bytes
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_fill_rstate(&rs, big, sizeof(big)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serious error: oversized packet received,connection terminated.\n");
}

}  // namespace
