// The user-mode NAT as a guest sees it: the test plays the guest through a
// stream back end that shares hub 0 with the user back end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

class NatFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port;
        listener_ = listen_loopback(&port);
        engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
            "-machine", "none", "-netdev",
            "stream,id=s0,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port), "-netdev",
            "user,id=u0,hostfwd=tcp:127.0.0.1:0-:22,hostfwd=udp:127.0.0.1:0-:6000", "-netdev", "hubport,id=p0,hubid=0,netdev=u0", "-netdev",
            "hubport,id=p1,hubid=0,netdev=s0", "-ymp", "stdio"});
        engine_->negotiate();
        ASSERT_TRUE(wait_readable(listener_));
        guest_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(guest_, 0);
    }
    void TearDown() override
    {
        if (guest_ >= 0) close(guest_);
        close(listener_);
        engine_->quit();
    }

    // DISCOVER, OFFER, REQUEST, ACK; the lease's address.
    uint32_t lease()
    {
        send_frame(guest_, dhcp(1));
        uint32_t offered = 0;
        Frame offer = recv_until(guest_, [](const Frame &f) { return dhcp_type(f) == 2; });
        dhcp_type(offer, &offered);
        send_frame(guest_, dhcp(3, offered, kHostIp));
        uint32_t acked = 0;
        Frame ack = recv_until(guest_, [](const Frame &f) { return dhcp_type(f) == 5; });
        dhcp_type(ack, &acked);
        EXPECT_EQ(offered, acked);
        return acked;
    }

    // The host port of the user back end's TCP forward to port 22.
    int forward_port(const char *kind = "TCP[HOST_FORWARD]")
    {
        std::string info = engine_->hmp("info usernet");
        size_t at = info.find(kind);
        if (at == std::string::npos) return -1;
        std::istringstream is(info.substr(at));
        std::string state, fd, addr;
        int port = -1;
        is >> state >> fd >> addr >> port;
        return port;
    }

    int listener_ = -1, guest_ = -1;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(NatFrames, DhcpLeasesTheFirstAddressOfTheNetwork)
{
    EXPECT_EQ(lease(), kGuestIp);
    std::string net = engine_->hmp("info network");
    EXPECT_NE(net.find("u0: index=0,type=user,net=10.0.2.0,restrict=off"), std::string::npos) << net;
}

TEST_F(NatFrames, AHostForwardCarriesDataBothWays)
{
    ASSERT_EQ(lease(), kGuestIp);
    int port = forward_port();
    ASSERT_GT(port, 0);
    int host = connect_loopback(port);

    // The connection reaches the guest as a SYN to 10.0.2.15:22.
    Frame syn = recv_until(guest_, [](const Frame &f) {
        Ip4 ip = parse_ip4(f);
        return ip.valid && ip.proto == IP_PROTO_TCP && net_be16(ip.l4 + 2) == 22 && (ip.l4[13] & 0x02);
    });
    Ip4 s = parse_ip4(syn);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.dst, kGuestIp);
    EXPECT_EQ(s.src, kHostIp);
    const uint8_t *nat_mac = syn.data() + 6;
    uint16_t sport = net_be16(s.l4);
    uint32_t host_seq = net_be32(s.l4 + 4) + 1;
    uint32_t guest_seq = 1000;
    send_frame(guest_, ip_frame(nat_mac, kGuestIp, kHostIp, IP_PROTO_TCP, tcp(22, sport, guest_seq, host_seq, 0x12)));
    guest_seq++;

    // Host to guest.
    ASSERT_EQ(write(host, "hello", 5), 5);
    Frame data = recv_until(guest_, [&](const Frame &f) {
        Ip4 ip = parse_ip4(f);
        return ip.valid && ip.proto == IP_PROTO_TCP && net_be16(ip.l4 + 2) == 22 &&
               ip.l4_len > (size_t)((ip.l4[12] >> 4) * 4);
    });
    Ip4 d = parse_ip4(data);
    ASSERT_TRUE(d.valid);
    size_t hl = (d.l4[12] >> 4) * 4u;
    EXPECT_EQ(std::string((const char *)d.l4 + hl, d.l4_len - hl), "hello");
    host_seq = net_be32(d.l4 + 4) + (uint32_t)(d.l4_len - hl);

    // Guest to host.
    send_frame(guest_, ip_frame(nat_mac, kGuestIp, kHostIp, IP_PROTO_TCP,
                                tcp(22, sport, guest_seq, host_seq, 0x18, "world")));
    char buf[5];
    ASSERT_TRUE(read_full(host, (uint8_t *)buf, 5));
    EXPECT_EQ(std::string(buf, 5), "world");
    close(host);
}

int udp_bound(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    sa.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    return ntohs(sa.sin_port);
}

TEST_F(NatFrames, UdpForwardGivesEachHostPeerItsOwnAddressAndRepliesReachIt)
{
    ASSERT_EQ(lease(), kGuestIp);
    int fport = forward_port("UDP[HOST_FORWARD]");
    ASSERT_GT(fport, 0);
    int a = udp_bound("127.0.0.1", 0);
    int x = local_port(a);
    int b = udp_bound("127.0.0.2", x);
    ASSERT_GE(b, 0) << "127.0.0.2:" << x << " is taken";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)fport);

    struct Peer {
        int fd;
        const char *text;
        uint16_t seen_port;
        const uint8_t *mac = nullptr;
    } peers[] = {{a, "one", (uint16_t)x}, {b, "two", 16384}};
    Frame last;
    for (Peer &p : peers) {
        ASSERT_EQ(sendto(p.fd, p.text, 3, 0, (sockaddr *)&to, sizeof(to)), 3);
        last = recv_until(guest_, [](const Frame &f) {
            Ip4 ip = parse_ip4(f);
            return ip.valid && ip.proto == IP_PROTO_UDP && net_be16(ip.l4 + 2) == 6000;
        });
        Ip4 ip = parse_ip4(last);
        ASSERT_TRUE(ip.valid);
        EXPECT_EQ(ip.src, kHostIp);
        EXPECT_EQ(ip.dst, kGuestIp);
        EXPECT_EQ(net_be16(ip.l4), p.seen_port);
        EXPECT_EQ(std::string((const char *)ip.l4 + 8, ip.l4_len - 8), p.text);
        // The UDP checksum verifies over the pseudo-header.
        uint32_t sum = net_checksum_add((int)ip.l4_len, ip.l4) + net_checksum_add(8, last.data() + 26) +
                       IP_PROTO_UDP + ip.l4_len;
        EXPECT_EQ(net_checksum_finish(sum), 0);
    }
    const uint8_t *nat_mac = last.data() + 6;
    // The guest answers each peer under the address it saw.
    for (Peer &p : peers) {
        std::string reply = std::string("re-") + p.text;
        send_frame(guest_, ip_frame(nat_mac, kGuestIp, kHostIp, IP_PROTO_UDP,
                                    udp(6000, p.seen_port, std::vector<uint8_t>(reply.begin(), reply.end()))));
        char buf[16];
        ASSERT_TRUE(wait_readable(p.fd));
        ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), reply);
    }
    std::string info = engine_->hmp("info usernet");
    EXPECT_NE(info.find("UDP[PEER]"), std::string::npos) << info;
    EXPECT_NE(engine_->hmp("hostfwd_remove udp:127.0.0.1:" + std::to_string(fport)).find("removed"),
              std::string::npos);
    EXPECT_NE(engine_->hmp("hostfwd_remove udp:127.0.0.1:" + std::to_string(fport)).find("not found"),
              std::string::npos);
    close(a);
    close(b);
}

TEST_F(NatFrames, SetLinkOffDropsTheGuestsFramesUntilOn)
{
    EXPECT_EQ(engine_->hmp("set_link s0 off"), "{\"return\": \"\"}");
    send_frame(guest_, dhcp(1, 0, 0, 0x1111));
    EXPECT_EQ(engine_->hmp("set_link s0 on"), "{\"return\": \"\"}");
    // Only the DISCOVER sent with the link up gets an answer.
    send_frame(guest_, dhcp(1, 0, 0, 0x2222));
    uint32_t xid = 0;
    Frame offer = recv_until(guest_, [](const Frame &f) { return dhcp_type(f) == 2; });
    dhcp_type(offer, nullptr, &xid);
    EXPECT_EQ(xid, 0x2222u);
    std::string missing = engine_->request("{\"execute\": \"set_link\", \"arguments\": {\"name\": \"nope\", \"up\": true}}");
    EXPECT_NE(missing.find("Device 'nope' not found"), std::string::npos) << missing;
}

}  // namespace
