// Two engines joined directly by a host back end on 127.0.0.1 (stream,
// socket or dgram): frames sent by one engine's e1000, driven through the
// test protocol, reach the other's. A stream client with reconnect-ms
// finds its server again after the server's engine was replaced.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/e1000_board_test.h"

namespace {

using e1000_board::broadcast;
using e1000_board::E1000Board;
using net_test::Frame;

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

std::string fill(std::string t, int p, int q)
{
    size_t at;
    while ((at = t.find("%p")) != std::string::npos) t.replace(at, 2, std::to_string(p));
    while ((at = t.find("%q")) != std::string::npos) t.replace(at, 2, std::to_string(q));
    return t;
}

struct Join {
    const char *name;
    int type;  // of the two ports %p and %q
    // The first engine's back end (started first) and the second's.
    const char *first, *second;
};

void PrintTo(const Join &j, std::ostream *os) { *os << j.name; }

const Join kJoins[] = {
    {"stream", SOCK_STREAM, "stream,id=n0,server=on,addr.type=inet,addr.host=127.0.0.1,addr.port=%p",
     "stream,id=n0,addr.type=inet,addr.host=127.0.0.1,addr.port=%p"},
    {"socket_tcp", SOCK_STREAM, "socket,id=n0,listen=127.0.0.1:%p", "socket,id=n0,connect=127.0.0.1:%p"},
    {"socket_udp", SOCK_DGRAM, "socket,id=n0,udp=127.0.0.1:%q,localaddr=127.0.0.1:%p",
     "socket,id=n0,udp=127.0.0.1:%p,localaddr=127.0.0.1:%q"},
    {"dgram", SOCK_DGRAM,
     "{\"type\":\"dgram\",\"id\":\"n0\",\"local\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%p\"},"
     "\"remote\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%q\"}}",
     "{\"type\":\"dgram\",\"id\":\"n0\",\"local\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%q\"},"
     "\"remote\":{\"type\":\"inet\",\"host\":\"127.0.0.1\",\"port\":\"%p\"}}"},
};

// Starts an engine and waits until its start-up is over (its back ends
// are made: a server listens).
std::unique_ptr<E1000Board> started(const std::string &netdev, const char *mac)
{
    auto e = std::make_unique<E1000Board>(netdev, mac);
    EXPECT_TRUE(e->connected()) << netdev;
    EXPECT_NE(e->ymp().request(R"({"execute": "query-status"})").find("running"), std::string::npos);
    e->setup();
    return e;
}

// Frames both ways between A and B.
void exchange(E1000Board &a, E1000Board &b, uint8_t seed)
{
    struct Way {
        E1000Board *from, *to;
        uint8_t src;
        size_t len;
    } ways[] = {{&a, &b, 0x01, 1514}, {&b, &a, 0x02, 60}, {&a, &b, 0x01, 300}};
    for (const Way &w : ways) {
        Frame f = broadcast(w.src, w.len, seed++);
        w.from->transmit(f);
        EXPECT_EQ(w.to->receive(), f) << "from " << (int)w.src << ", " << w.len << " bytes";
    }
}

class NetTwoEngines : public ::testing::TestWithParam<Join> {};

TEST_P(NetTwoEngines, ExchangeFramesBetweenTheirCards)
{
    const Join &j = GetParam();
    int p = free_port(j.type), q = free_port(j.type);
    auto a = started(fill(j.first, p, q), "52:54:00:12:34:01");
    auto b = started(fill(j.second, p, q), "52:54:00:12:34:02");
    // A frame the server's engine sends before it took the connection is
    // lost (no peer yet): wait for the connection first.
    if (std::string(j.name) == "stream") {
        a->ymp().event("NETDEV_STREAM_CONNECTED");
    } else if (j.type == SOCK_STREAM) {
        EXPECT_TRUE(a->wait_until([&] {
            return a->ymp().request(engine_hmp_request("info network")).find("connection from") != std::string::npos;
        }));
    }
    exchange(*a, *b, 1);
}

INSTANTIATE_TEST_SUITE_P(Joins, NetTwoEngines, ::testing::ValuesIn(kJoins),
                         [](const ::testing::TestParamInfo<Join> &i) { return std::string(i.param.name); });

TEST(NetTwoEnginesStream, AReconnectingClientFindsItsServerAgain)
{
    int port = free_port(SOCK_STREAM);
    std::string server = "stream,id=n0,server=on,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port);
    auto a = started(server, "52:54:00:12:34:01");
    auto b = started(
        "stream,id=n0,reconnect-ms=50,addr.type=inet,addr.host=127.0.0.1,addr.port=" + std::to_string(port),
        "52:54:00:12:34:02");
    // (The client connected while it started, before its machine protocol
    // could carry events.)
    std::string ev = a->ymp().event("NETDEV_STREAM_CONNECTED");
    EXPECT_NE(ev.find("\"netdev-id\": \"n0\""), std::string::npos) << ev;
    exchange(*a, *b, 1);

    // The server's engine ends: the client sees the connection go...
    a.reset();
    ev = b->ymp().event("NETDEV_STREAM_DISCONNECTED");
    EXPECT_NE(ev.find("\"netdev-id\": \"n0\""), std::string::npos) << ev;
    // ...and keeps trying until a new server listens on the port.
    a = started(server, "52:54:00:12:34:01");
    ev = b->ymp().event("NETDEV_STREAM_CONNECTED");
    EXPECT_NE(ev.find("\"netdev-id\": \"n0\""), std::string::npos) << ev;
    // The new server may take the connection before its machine protocol
    // carries events: its info tells instead.
    EXPECT_TRUE(a->wait_until([&] {
        return a->ymp().request(engine_hmp_request("info network")).find("listening") == std::string::npos;
    }));
    exchange(*a, *b, 50);
}

}  // namespace
