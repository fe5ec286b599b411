// The tap back end on a Linux TAP device, in a network namespace of the
// test's own: the test plays the guest through a stream back end on the
// same hub and the host through a packet socket on the device. Without
// the right to make a network namespace the frame test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

constexpr uint16_t kEtherType = 0x88b5;  // local experimental
constexpr const char *kIfname = "orvtap0";

Frame test_frame(size_t len, uint8_t seed)
{
    Frame f(len);
    memset(f.data(), 0xff, 6);
    memcpy(f.data() + 6, kGuestMac, 6);
    net_stw_be(f.data() + 12, kEtherType);
    for (size_t i = 14; i < len; i++) f[i] = (uint8_t)(seed + i);
    return f;
}

bool is_test_frame(const Frame &f) { return f.size() >= 14 && net_be16(f.data() + 12) == kEtherType; }

class NetTap : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(host_ns_, 0);
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (needs CAP_NET_ADMIN): " << strerror(errno);
        }
        in_own_ns_ = true;
        int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0) GTEST_SKIP() << "no /dev/net/tun: " << strerror(errno);
        close(tun);
        // The guest's side: a UNIX stream, since the namespace has no
        // loopback address up.
        path_ = dir_.path + "/guest.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof(sa.sun_path));
        strcpy(sa.sun_path, path_.c_str());
        ASSERT_EQ(bind(listener_, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
    }
    void TearDown() override
    {
        if (guest_ >= 0) close(guest_);
        if (host_ >= 0) close(host_);
        if (listener_ >= 0) close(listener_);
        if (engine_) {
            EXPECT_EQ(engine_->quit(), 0);
        }
        if (host_ns_ >= 0) {
            // Back to the host's namespace, when the test left it.
            if (in_own_ns_) {
                EXPECT_EQ(setns(host_ns_, CLONE_NEWNET), 0);
            }
            close(host_ns_);
        }
    }

    // The engine with the tap back end (NETDEV) and the guest's stream on
    // hub 0; connects the guest.
    void start(const std::string &netdev)
    {
        engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
            "-machine", "none", "-netdev", netdev, "-netdev", "stream,id=s0,addr.type=unix,addr.path=" + path_,
            "-netdev", "hubport,id=p0,hubid=0,netdev=t0", "-netdev", "hubport,id=p1,hubid=0,netdev=s0", "-ymp",
            "stdio"});
        engine_->negotiate();
        ASSERT_TRUE(wait_readable(listener_));
        guest_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(guest_, 0);
    }

    // Brings the device up and opens the host's packet socket on it, for
    // the test's frame type only.
    void open_host_side()
    {
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, kIfname, IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(ctl, SIOCGIFFLAGS, &ifr), 0) << "no device " << kIfname;
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
        close(ctl);
        ifindex_ = (int)if_nametoindex(kIfname);
        host_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
        ASSERT_GE(host_, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(kEtherType);
        sll.sll_ifindex = ifindex_;
        ASSERT_EQ(bind(host_, (sockaddr *)&sll, sizeof(sll)), 0);
    }

    void set_mtu(int mtu)
    {
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, kIfname, IFNAMSIZ - 1);
        ifr.ifr_mtu = mtu;
        EXPECT_EQ(ioctl(ctl, SIOCSIFMTU, &ifr), 0) << strerror(errno);
        close(ctl);
    }

    void host_send(const Frame &f)
    {
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = ifindex_;
        sll.sll_halen = 6;
        memcpy(sll.sll_addr, f.data(), 6);
        ASSERT_EQ(sendto(host_, f.data(), f.size(), 0, (sockaddr *)&sll, sizeof(sll)), (ssize_t)f.size());
    }
    // The next frame the device's host side receives (not its own sends).
    Frame host_recv()
    {
        for (;;) {
            if (!wait_readable(host_)) return {};
            Frame f(4096);
            sockaddr_ll from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(host_, f.data(), f.size(), 0, (sockaddr *)&from, &len);
            if (n <= 0) return {};
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            f.resize((size_t)n);
            return f;
        }
    }
    Frame guest_recv() { return recv_until(guest_, is_test_frame); }

    EngineTestDir dir_{"orvik-tap"};
    std::string path_;
    int host_ns_ = -1, listener_ = -1, guest_ = -1, host_ = -1, ifindex_ = 0;
    bool in_own_ns_ = false;  // unshared into a namespace of its own
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(NetTap, FramesCrossBetweenTheGuestAndTheHostsDevice)
{
    // The options of other platforms are taken and ignored.
    start(std::string("tap,id=t0,ifname=") + kIfname + ",vhost=off,sndbuf=65536,queues=1,script=no,downscript=no");
    open_host_side();
    std::string net = engine_->hmp("info network");
    EXPECT_NE(net.find(std::string("t0: index=0,type=tap,tap: ifname=") + kIfname), std::string::npos) << net;

    // Guest to host, of every size up to a full frame.
    for (size_t len : {size_t(60), size_t(1514)}) {
        Frame f = test_frame(len, (uint8_t)len);
        send_frame(guest_, f);
        EXPECT_EQ(host_recv(), f) << len;
    }
    // Host to guest; a short frame arrives padded to 60 bytes.
    Frame big = test_frame(1514, 5), tiny = test_frame(42, 9);
    host_send(big);
    EXPECT_EQ(guest_recv(), big);
    host_send(tiny);
    Frame got = guest_recv();
    ASSERT_EQ(got.size(), 60u);
    EXPECT_TRUE(std::equal(tiny.begin(), tiny.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 42, got.end(), [](uint8_t b) { return b == 0; }));

    // With a larger MTU on the host a frame longer than a buffer reaches
    // the guest cut to the buffer's 1560 bytes.
    set_mtu(4000);
    Frame jumbo = test_frame(3000, 11);
    host_send(jumbo);
    got = guest_recv();
    ASSERT_EQ(got.size(), 1560u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), jumbo.begin()));

    // A burst larger than the back end's buffers, sent while the machine
    // is stopped and takes no frame: none is lost and the order stays.
    EXPECT_EQ(engine_->request(R"({"execute": "stop"})"), R"({"return": {}})");
    for (int i = 0; i < 100; i++) host_send(test_frame(100, (uint8_t)i));
    EXPECT_EQ(engine_->request(R"({"execute": "cont"})"), R"({"return": {}})");
    for (int i = 0; i < 100; i++) ASSERT_EQ(guest_recv(), test_frame(100, (uint8_t)i)) << i;
}

TEST(NetTapErrors, CreationFailuresEndTheEngineWithTheirMessages)
{
    struct Case {
        const char *netdev;
        const char *messages[2];
    } cases[] = {
        {"tap,id=t0", {"tap: no interface name", "Device 'tap' could not be initialized"}},
        {"tap,id=t0,ifname=a-name-too-long-for-linux",
         {"tap: Could not open 'a-name-too-long-for-linux'", "Device 'tap' could not be initialized"}},
    };
    for (const Case &c : cases) {
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "none", "-netdev", c.netdev}, "", &status, &err);
        EXPECT_EQ(status, 1) << c.netdev;
        for (const char *m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << c.netdev << ": " << err;
    }
}

}  // namespace
