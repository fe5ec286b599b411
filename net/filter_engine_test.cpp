// filter-dump on the user back end writes a capture that readers of the
// classic pcap format take: the DHCP exchange as the test's guest made it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

TEST(NetFilterDump, CaptureHoldsTheDhcpExchangeInPcapForm)
{
    char dir[] = "/tmp/net-dump-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string pcap = std::string(dir) + "/cap.pcap";
    int port;
    int listener = listen_loopback(&port);
    {
        EngineProcess engine({"-machine", "none", "-netdev",
                              "stream,id=s0,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port),
                              "-netdev", "user,id=u0", "-netdev", "hubport,id=p0,hubid=0,netdev=u0", "-netdev",
                              "hubport,id=p1,hubid=0,netdev=s0", "-object",
                              "filter-dump,id=f0,netdev=u0,file=" + pcap + ",maxlen=100", "-ymp", "stdio"});
        engine.negotiate();
        ASSERT_TRUE(wait_readable(listener));
        int guest = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        send_frame(guest, dhcp(1));
        Frame offer = recv_until(guest, [](const Frame &f) { return dhcp_type(f) == 2; });
        ASSERT_EQ(dhcp_type(offer), 2);
        // A bad position and a NIC-less netdev are refused.
        std::string r = engine.request(
            R"({"execute": "object-add", "arguments": {"yom-type": "filter-dump", "id": "f1", "netdev": "u0", "file": "/dev/null", "position": "middle"}})");
        EXPECT_NE(r.find("Parameter 'position' expects 'head', 'tail' or 'id=<id>'"), std::string::npos) << r;
        r = engine.request(
            R"({"execute": "object-add", "arguments": {"yom-type": "filter-dump", "id": "f2", "netdev": "nope", "file": "/dev/null"}})");
        EXPECT_NE(r.find("Parameter 'netdev' expects a network backend id"), std::string::npos) << r;
        close(guest);
        engine.quit();
    }
    close(listener);
    std::ifstream f(pcap, std::ios::binary);
    std::vector<uint8_t> cap((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(cap.size(), 24u);
    EXPECT_EQ(le32(cap.data()), 0xa1b2c3d4u);
    EXPECT_EQ(cap[4] | cap[5] << 8, 2);
    EXPECT_EQ(cap[6] | cap[7] << 8, 4);
    EXPECT_EQ(le32(cap.data() + 16), 100u);  // snap length
    EXPECT_EQ(le32(cap.data() + 20), 1u);    // Ethernet
    // The discover (the guest's, 282 bytes cut to 100) comes first, then
    // the offer.
    size_t at = 24;
    std::vector<std::pair<uint32_t, uint32_t>> records;
    while (at + 16 <= cap.size()) {
        uint32_t caplen = le32(cap.data() + at + 8), len = le32(cap.data() + at + 12);
        records.push_back({caplen, len});
        at += 16 + caplen;
    }
    EXPECT_EQ(at, cap.size());
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].first, 100u);
    EXPECT_EQ(records[0].second, (uint32_t)dhcp(1).size());
    EXPECT_EQ(records[1].first, 100u);
    // A reader of the format agrees, where the host has one.
    if (system("command -v tcpdump > /dev/null 2>&1") == 0) {
        std::string cmd = "tcpdump -n -r " + pcap + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
        EXPECT_NE(out.find("0.0.0.0.68 > 255.255.255.255.67"), std::string::npos) << out;
        EXPECT_NE(out.find("10.0.2.2.67 > "), std::string::npos) << out;
    }
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
