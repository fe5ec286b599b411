// filter-dump on the user back end writes a capture that readers of the
// classic pcap format take (tshark, tcpdump): the DHCP exchange as the
// test's guest made it, then a card's self-announcement.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Positions of NEEDLES in HAY, in order; npos for one missing or out of
// order.
size_t in_order(const std::string &hay, const std::vector<std::string> &needles)
{
    size_t at = 0;
    for (const std::string &n : needles) {
        at = hay.find(n, at);
        if (at == std::string::npos) return at;
        at += n.size();
    }
    return at;
}

// The test plays the guest over a stream back end on the NAT's hub; an
// e1000 on the same hub announces itself. The capture of the user back
// end holds the whole DHCP exchange, then the card's reverse-ARP frames.
TEST(NetFilterDump, CaptureOfTheNatHoldsDhcpThenTheAnnouncement)
{
    ASSERT_EQ(system("command -v tshark > /dev/null && command -v tcpdump > /dev/null"), 0)
        << "tshark and tcpdump come with scripts/install-deps";
    EngineTestDir dir("net-dump");
    std::string pcap = dir.path + "/cap.pcap", cut = dir.path + "/cut.pcap";
    int port;
    int listener = listen_loopback(&port);
    {
        EngineProcess engine({"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none",
                              "-netdev",
                              "stream,id=s0,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port),
                              "-netdev", "user,id=u0", "-netdev", "hubport,id=p0,hubid=0,netdev=u0", "-netdev",
                              "hubport,id=p1,hubid=0,netdev=s0", "-netdev", "hubport,id=p2,hubid=0", "-device",
                              "e1000,netdev=p2,id=nic0,romfile=,mac=52:54:00:12:34:99", "-object",
                              "filter-dump,id=f0,netdev=u0,file=" + pcap, "-object",
                              "filter-dump,id=cut,netdev=u0,file=" + cut + ",maxlen=100", "-ymp", "stdio"});
        engine.negotiate();
        ASSERT_TRUE(wait_readable(listener));
        int guest = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        send_frame(guest, dhcp(1));
        uint32_t offered = 0;
        dhcp_type(recv_until(guest, [](const Frame &f) { return dhcp_type(f) == 2; }), &offered);
        ASSERT_EQ(offered, kGuestIp);
        send_frame(guest, dhcp(3, offered, kHostIp));
        ASSERT_EQ(dhcp_type(recv_until(guest, [](const Frame &f) { return dhcp_type(f) == 5; })), 5);
        ASSERT_EQ(engine.request(R"({"execute": "announce-self", "arguments": {"initial": 1, "max": 5, "rounds": 3, "step": 1}})"),
                  R"({"return": {}})");
        for (int i = 0; i < 3; i++) {
            Frame rarp = recv_until(guest, [](const Frame &f) { return net_be16(f.data() + 12) == ETH_P_RARP; });
            ASSERT_EQ(rarp.size(), 60u);
        }
        // A bad position and a NIC-less netdev are refused.
        std::string r = engine.request(
            R"({"execute": "object-add", "arguments": {"yom-type": "filter-dump", "id": "f1", "netdev": "u0", "file": "/dev/null", "position": "middle"}})");
        EXPECT_NE(r.find("Parameter 'position' expects 'head', 'tail' or 'id=<id>'"), std::string::npos) << r;
        r = engine.request(
            R"({"execute": "object-add", "arguments": {"yom-type": "filter-dump", "id": "f2", "netdev": "nope", "file": "/dev/null"}})");
        EXPECT_NE(r.find("Parameter 'netdev' expects a network backend id"), std::string::npos) << r;
        r = engine.request(
            R"({"execute": "object-add", "arguments": {"yom-type": "filter-dump", "id": "f3", "netdev": "nic0", "file": "/dev/null"}})");
        EXPECT_NE(r.find("Parameter 'netdev' expects a network backend id"), std::string::npos) << r;
        close(guest);
        engine.quit();
    }
    close(listener);
    // The records as the format has them; the second capture cuts each
    // frame to its snap length.
    for (const std::string &file : {pcap, cut}) {
        SCOPED_TRACE(file);
        uint32_t snap = file == cut ? 100 : 65536;
        std::ifstream f(file, std::ios::binary);
        std::vector<uint8_t> cap((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_GE(cap.size(), 24u);
        EXPECT_EQ(le32(cap.data()), 0xa1b2c3d4u);
        EXPECT_EQ(cap[4] | cap[5] << 8, 2);
        EXPECT_EQ(cap[6] | cap[7] << 8, 4);
        EXPECT_EQ(le32(cap.data() + 16), snap);
        EXPECT_EQ(le32(cap.data() + 20), 1u);  // Ethernet
        size_t at = 24;
        std::vector<std::pair<uint32_t, uint32_t>> records;
        while (at + 16 <= cap.size()) {
            uint32_t caplen = le32(cap.data() + at + 8), len = le32(cap.data() + at + 12);
            records.push_back({caplen, len});
            at += 16 + caplen;
        }
        EXPECT_EQ(at, cap.size());
        ASSERT_EQ(records.size(), 7u);
        uint32_t discover = (uint32_t)dhcp(1).size();
        EXPECT_EQ(records[0], std::make_pair(std::min(discover, snap), discover));
        EXPECT_EQ(records.back(), std::make_pair(60u, 60u));
    }

    // Both readers take the file and see the same story.
    std::string shark = run("tshark -n -r " + pcap + " 2>&1");
    EXPECT_NE(in_order(shark, {"DHCP Discover", "DHCP Offer", "DHCP Request", "DHCP ACK", "RARP", "RARP", "RARP"}),
              std::string::npos)
        << shark;
    EXPECT_NE(shark.find("Who is 52:54:00:12:34:99? Tell 52:54:00:12:34:99"), std::string::npos) << shark;
    // From standard input: run as root, tcpdump drops to a user of its own
    // who may not read the test's folder.
    std::string dump = run("tcpdump -n -v -r - < " + pcap + " 2>&1");
    EXPECT_NE(in_order(dump, {"0.0.0.0.68 > 255.255.255.255.67", "Discover", "10.0.2.2.67 > ", "Offer",
                              "0.0.0.0.68 > 255.255.255.255.67", "Request", "10.0.2.2.67 > ", "ACK",
                              "Reverse Request who-is 52:54:00:12:34:99 tell 52:54:00:12:34:99"}),
              std::string::npos)
        << dump;
}

}  // namespace
