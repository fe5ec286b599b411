// The host back ends as transports of the user-mode NAT's hub: the test
// plays the guest over each of them (stream server and client, socket
// listen, connect and udp, dgram) and gets a DHCP lease; creation errors
// end the engine with their message.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/net_test_frames.h"
#include "system/engine_test_util.h"

using namespace net_test;

namespace {

enum class Wire { TestListens, TestConnects, Udp };

struct Transport {
    const char *name;
    Wire wire;
    // The back end's options; %d is the test's port (listen/udp) or the
    // engine's port (connect), %e the engine's UDP port.
    const char *netdev;
};

const Transport kTransports[] = {
    {"stream_client", Wire::TestListens, "stream,id=t0,addr.type=inet,addr.host=127.0.0.1,addr.port=%d"},
    {"stream_server", Wire::TestConnects, "stream,id=t0,server=on,addr.type=inet,addr.host=127.0.0.1,addr.port=%d"},
    {"socket_connect", Wire::TestListens, "socket,id=t0,connect=127.0.0.1:%d"},
    {"socket_listen", Wire::TestConnects, "socket,id=t0,listen=127.0.0.1:%d"},
    {"socket_udp", Wire::Udp, "socket,id=t0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%e"},
    {"dgram", Wire::Udp,
     "{\"type\":\"dgram\",\"id\":\"t0\",\"local\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%e\"},"
     "\"remote\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%d\"}}"},
};

int free_port(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

std::string fill(std::string t, int d, int e)
{
    size_t at;
    while ((at = t.find("%d")) != std::string::npos) t.replace(at, 2, std::to_string(d));
    while ((at = t.find("%e")) != std::string::npos) t.replace(at, 2, std::to_string(e));
    return t;
}

class NetBackends : public ::testing::TestWithParam<Transport> {
protected:
    void TearDown() override
    {
        if (fd_ >= 0) close(fd_);
        if (listener_ >= 0) close(listener_);
        if (engine_) engine_->quit();
    }
    void send(const Frame &f)
    {
        if (GetParam().wire == Wire::Udp) {
            ASSERT_EQ(::send(fd_, f.data(), f.size(), 0), (ssize_t)f.size());
        } else {
            send_frame(fd_, f);
        }
    }
    Frame recv()
    {
        if (GetParam().wire != Wire::Udp) return recv_frame(fd_);
        if (!wait_readable(fd_)) return {};
        Frame f(65536);
        ssize_t n = ::recv(fd_, f.data(), f.size(), 0);
        f.resize(n > 0 ? (size_t)n : 0);
        return f;
    }
    int fd_ = -1, listener_ = -1;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_P(NetBackends, CarriesADhcpExchangeWithTheNat)
{
    const Transport &t = GetParam();
    int test_port = 0, engine_port = 0;
    if (t.wire == Wire::TestListens) {
        listener_ = listen_loopback(&test_port);
    } else if (t.wire == Wire::TestConnects) {
        engine_port = free_port(SOCK_STREAM);
        test_port = engine_port;
    } else {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd_, (sockaddr *)&sa, &len);
        test_port = ntohs(sa.sin_port);
        engine_port = free_port(SOCK_DGRAM);
        sa.sin_port = htons((uint16_t)engine_port);
        ASSERT_EQ(connect(fd_, (sockaddr *)&sa, sizeof(sa)), 0);
    }
    engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
        "-machine", "none", "-netdev", fill(t.netdev, test_port, engine_port), "-netdev", "user,id=u0", "-netdev",
        "hubport,id=p0,hubid=0,netdev=u0", "-netdev", "hubport,id=p1,hubid=0,netdev=t0", "-ymp", "stdio"});
    engine_->negotiate();
    if (t.wire == Wire::TestListens) {
        ASSERT_TRUE(wait_readable(listener_));
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    } else if (t.wire == Wire::TestConnects) {
        fd_ = connect_loopback(engine_port);
    }
    ASSERT_GE(fd_, 0);
    send(dhcp(1));
    Frame offer;
    for (int i = 0; i < 50 && dhcp_type(offer) != 2; i++) offer = recv();
    uint32_t yiaddr = 0;
    ASSERT_EQ(dhcp_type(offer, &yiaddr), 2);
    EXPECT_EQ(yiaddr, kGuestIp);
    std::string type = t.name;
    type = type.substr(0, type.find('_'));
    std::string net = engine_->hmp("info network");
    EXPECT_NE(net.find("t0: index=0,type=" + type), std::string::npos) << net;
}

INSTANTIATE_TEST_SUITE_P(Transports, NetBackends, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<Transport> &i) { return std::string(i.param.name); });

TEST(NetBackendErrors, CreationFailuresEndTheEngineWithTheirMessage)
{
    struct Case {
        const char *netdev;
        const char *message;
    } cases[] = {
        {"socket,id=s,listen=127.0.0.1:1,localaddr=127.0.0.1", "localaddr= is only valid with mcast= or udp="},
        {"socket,id=s", "exactly one of listen=, connect=, mcast= or udp= is required"},
        {"socket,id=s,mcast=10.0.0.1:5000",
         "specified mcastaddr 10.0.0.1 (0x0a000001) does not contain a multicast address"},
        {"socket,id=s,udp=127.0.0.1:5000", "localaddr= is mandatory with udp="},
        {"stream,id=s,server=on,reconnect-ms=100,addr.type=inet,addr.host=127.0.0.1,addr.port=1",
         "'reconnect-ms' option is incompatible with socket in server mode"},
        {"dgram,id=s,local.type=inet,local.host=127.0.0.1,local.port=1",
         "type=inet or type=unix requires remote parameter"},
        {"hubport,id=h,hubid=0,netdev=nope", "netdev 'nope' not found"},
        {"user,id=u,ipv4=off,ipv6=off", "IPv4 and IPv6 disabled"},
        {"user,id=u,dns=10.0.2.2", "DNS must be different from host"},
        {"user,id=u,hostfwd=unix:/x-:22", "Invalid host forwarding rule 'unix:/x-:22' (Bad protocol name)"},
        {"user,id=u,hostfwd=tcp::70000-:22", "Invalid host forwarding rule 'tcp::70000-:22' (Bad host port)"},
        {"user,id=u,hostfwd=tcp::2222-:0", "Invalid host forwarding rule 'tcp::2222-:0' (Bad guest port)"},
    };
    for (const Case &c : cases) {
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "none", "-netdev", c.netdev}, "", &status, &err);
        EXPECT_EQ(status, 1) << c.netdev;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.netdev << ": " << err;
    }
}

}  // namespace
