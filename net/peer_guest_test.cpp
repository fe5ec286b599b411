// Two test guests, each on the i440FX board with an e1000, on one
// Ethernet link between their engines: a stream on 127.0.0.1, or two
// orvik channels the test relays as the network broker. Each guest pings
// the other; once both have, the test takes both carriers away and the
// guests end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "net/orvik_broker_test.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

enum class Link { Stream, Orvik };

struct PeerLink {
    const char *name;
    Link link;
};

void PrintTo(const PeerLink &l, std::ostream *os) { *os << l.name; }

const PeerLink kLinks[] = {{"stream", Link::Stream}, {"orvik", Link::Orvik}};

int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

class NetPeerGuests : public ::testing::TestWithParam<PeerLink> {};

TEST_P(NetPeerGuests, PingEachOther)
{
    GUEST_KIT_OR_SKIP(kit);
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) machine = guest_kit_engine_machine("pc");
    if (machine.empty()) GTEST_SKIP() << "no i440FX board in this build";

    std::unique_ptr<orvik_broker::Broker> broker;
    std::string netdev[2];
    if (GetParam().link == Link::Stream) {
        std::string addr = "addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(free_tcp_port());
        netdev[0] = "stream,id=n0,server=on," + addr;
        // The two engines start together: the client tries until the
        // server listens.
        netdev[1] = "stream,id=n0,reconnect-ms=100," + addr;
    } else {
        broker = std::make_unique<orvik_broker::Broker>();
        netdev[0] = "orvik,id=n0,channel=" + broker->channel_a();
        netdev[1] = "orvik,id=n0,channel=" + broker->channel_b();
    }
    const char *self[2] = {"10.0.5.1", "10.0.5.2"};
    std::atomic<int> pinged{0};
    GuestFacts facts[2];
    std::thread guests[2];
    for (int i = 0; i < 2; i++) {
        guests[i] = std::thread([&, i] {
            GuestKitBoot boot;
            boot.machine = machine;
            char mac[32];
            snprintf(mac, sizeof(mac), "52:54:00:12:34:%02x", 0x10 + i);
            boot.engine_args = {"-netdev", netdev[i], "-device",
                                std::string("e1000,netdev=n0,id=nic0,romfile=,mac=") + mac};
            boot.append = std::string("orvik.check=peer-ping orvik.modules=e1000 orvik.pingself=") + self[i] +
                          " orvik.pingpeer=" + self[1 - i];
            bool counted = false, off = false;
            boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
                if (!counted && serial.find("ORVIK-PEER-PING-DONE?") != std::string::npos) {
                    counted = true;
                    pinged++;
                }
                // Both have pinged: this guest may stop answering.
                if (counted && !off && pinged == 2) {
                    off = true;
                    engine.request(R"({"execute": "ymp_capabilities"})");
                    engine.request(R"({"execute": "set_link", "arguments": {"name": "nic0", "up": false}})");
                }
            };
            facts[i] = guest_kit_boot(kit, boot);
        });
    }
    for (std::thread &t : guests) t.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(facts[i].fact("peer-ping-ip"), self[i]) << facts[i].tail();
        EXPECT_EQ(facts[i].fact("peer-ping"), "ok") << facts[i].tail();
        EXPECT_TRUE(facts[i].done) << facts[i].tail();
        EXPECT_TRUE(facts[i].errors.empty()) << facts[i].tail();
        EXPECT_EQ(facts[i].engine_status, 0) << facts[i].tail();
    }
    if (broker) {
        EXPECT_EQ(broker->failure(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Links, NetPeerGuests, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<PeerLink> &i) { return std::string(i.param.name); });

}  // namespace
