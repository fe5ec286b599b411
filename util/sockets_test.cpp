#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/sockets.h"

namespace {

std::string parse(const char *text, SocketAddress **out = nullptr)
{
    Error *err = nullptr;
    SocketAddress *addr = socket_parse(text, &err);
    if (!addr) {
        std::string msg = std::string("error: ") + error_get_pretty(err);
        error_free(err);
        return msg;
    }
    char *uri = socket_uri(addr);
    std::string s = uri;
    g_free(uri);
    if (out) {
        *out = addr;
    } else {
        yapi_free_SocketAddress(addr);
    }
    return s;
}

TEST(SocketAddress, ParseAndFormat)
{
    struct Case {
        const char *text;
        const char *want;
    } cases[] = {
        { "localhost:5900", "tcp:localhost:5900" },
        { ":5900", "tcp::5900" },
        { "tcp:host:1", "tcp:host:1" },
        { "5900", "error: error parsing address '5900'" },
        { "host:", "error: error parsing address 'host:'" },
        { "[::1]:22,ipv6=on", "tcp:::1:22" },
        { "[]:22", "error: error parsing IPv6 address '[]:22'" },
        { "[::1]:", "error: error parsing IPv6 address '[::1]:'" },
        { "unix:/tmp/x.sock", "unix:/tmp/x.sock" },
        { "unix:", "error: invalid Unix socket address" },
        { "fd:mon", "fd:mon" },
        { "fd:", "error: invalid file descriptor address" },
        { "vsock:3:1024", "error: socket family AF_VSOCK unsupported" },
        { "h:1,bogus=1", "error: Invalid parameter 'bogus'" },
        { "", "error: error parsing address ''" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse(c.text), c.want) << c.text;
    }

    SocketAddress *addr;
    ASSERT_EQ(parse("tcp:host:1,to=70000,keep-alive=on,keep-alive-count=3,ipv4=off", &addr),
              "tcp:host:1");
    EXPECT_TRUE(addr->u.inet.has_to);
    EXPECT_EQ(addr->u.inet.to, 4464); /* kept as 16 bits */
    EXPECT_TRUE(addr->u.inet.has_keep_alive && addr->u.inet.keep_alive);
    EXPECT_EQ(addr->u.inet.keep_alive_count, 3u);
    EXPECT_TRUE(addr->u.inet.has_ipv4);
    EXPECT_FALSE(addr->u.inet.ipv4);
    EXPECT_FALSE(addr->u.inet.has_ipv6);
    yapi_free_SocketAddress(addr);
}

TEST(SocketAddress, FamilyFromFlags)
{
    enum { ABSENT, ON, OFF };
    struct Case {
        int ipv4, ipv6;
        const char *host;
        int family;
    } cases[] = {
        { ABSENT, ABSENT, "h", PF_UNSPEC }, { ON, ABSENT, "h", PF_INET },
        { OFF, ABSENT, "h", PF_INET6 },     { ABSENT, ON, "h", PF_INET6 },
        { ABSENT, OFF, "h", PF_INET },      { ON, ON, "", PF_INET6 },
        { ON, ON, "h", PF_UNSPEC },         { OFF, ON, "h", PF_INET6 },
        { ON, OFF, "h", PF_INET },
    };
    for (auto &c : cases) {
        InetSocketAddress a = {};
        a.host = (char *)c.host;
        a.has_ipv4 = c.ipv4 != ABSENT;
        a.ipv4 = c.ipv4 == ON;
        a.has_ipv6 = c.ipv6 != ABSENT;
        a.ipv6 = c.ipv6 == ON;
        EXPECT_EQ(inet_ai_family_from_address(&a, &error_abort), c.family)
            << c.ipv4 << " " << c.ipv6 << " " << c.host;
    }
    InetSocketAddress none = {};
    none.has_ipv4 = none.has_ipv6 = true;
    Error *err = nullptr;
    inet_ai_family_from_address(&none, &err);
    EXPECT_STREQ(error_get_pretty(err), "Cannot disable IPv4 and IPv6 at same time");
    error_free(err);
    EXPECT_EQ(inet_netfamily(AF_INET), NETWORK_ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(inet_netfamily(AF_UNIX), NETWORK_ADDRESS_FAMILY_UNIX);
    EXPECT_EQ(inet_netfamily(12345), NETWORK_ADDRESS_FAMILY_UNKNOWN);
}

int local_port(int fd)
{
    SocketAddress *a = socket_local_address(fd, &error_abort);
    int port = atoi(a->u.inet.port);
    yapi_free_SocketAddress(a);
    return port;
}

TEST(Sockets, TcpListenConnectAndPortRange)
{
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    int first = socket_listen(addr, 1, &error_abort);
    ASSERT_GE(first, 0);
    int port = local_port(first);
    yapi_free_SocketAddress(addr);

    /* Connect to it, and read the local end back as an IPv4 address. */
    std::string text = "127.0.0.1:" + std::to_string(port);
    addr = socket_parse(text.c_str(), &error_abort);
    int c = socket_connect(addr, &error_abort);
    ASSERT_GE(c, 0);
    SocketAddress *local = socket_local_address(c, &error_abort);
    EXPECT_STREQ(local->u.inet.host, "127.0.0.1");
    EXPECT_TRUE(local->u.inet.has_ipv4 && local->u.inet.ipv4);
    yapi_free_SocketAddress(local);
    close(c);
    yapi_free_SocketAddress(addr);

    /* The port is taken: a range starting there moves on to a free one. */
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; attempt++) {
        SocketAddress *any = socket_parse("127.0.0.1:0", &error_abort);
        int held = socket_listen(any, 1, &error_abort);
        yapi_free_SocketAddress(any);
        int base = local_port(held);
        if (base > 65533) {
            close(held);
            continue;
        }
        std::string range = "127.0.0.1:" + std::to_string(base) + ",to=" + std::to_string(base + 2);
        addr = socket_parse(range.c_str(), &error_abort);
        Error *err = nullptr;
        int s = socket_listen(addr, 1, &err);
        yapi_free_SocketAddress(addr);
        if (s >= 0) {
            int got = local_port(s);
            EXPECT_GT(got, base);
            EXPECT_LE(got, base + 2);
            close(s);
            found = true;
        } else {
            /* Another program holds the neighbours; try from a new port. */
            error_free(err);
        }
        close(held);
    }
    EXPECT_TRUE(found);

    std::string only = "127.0.0.1:" + std::to_string(port) + ",to=" + std::to_string(port);
    addr = socket_parse(only.c_str(), &error_abort);
    Error *err = nullptr;
    EXPECT_LT(socket_listen(addr, 1, &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Failed to find an available port", 0), 0u);
    error_free(err);
    yapi_free_SocketAddress(addr);
    close(first);
}

TEST(Sockets, ConnectFailures)
{
    /* A port that was just freed refuses connections. */
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    int s = socket_listen(addr, 1, &error_abort);
    int port = local_port(s);
    close(s);
    yapi_free_SocketAddress(addr);
    std::string text = "127.0.0.1:" + std::to_string(port);
    addr = socket_parse(text.c_str(), &error_abort);
    Error *err = nullptr;
    EXPECT_LT(socket_connect(addr, &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Failed to connect to '" + text + "'", 0), 0u);
    error_free(err);
    yapi_free_SocketAddress(addr);

    SocketAddress nohost = {};
    nohost.type = SOCKET_ADDRESS_TYPE_INET;
    err = nullptr;
    EXPECT_LT(socket_connect(&nohost, &err), 0);
    EXPECT_STREQ(error_get_pretty(err), "host and/or port not specified");
    error_free(err);
}

class UnixSockets : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvik-sockets-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(UnixSockets, ListenConnectCleanup)
{
    std::string path = dir + "/s.sock";
    int l = unix_listen(path.c_str(), &error_abort);
    ASSERT_GE(l, 0);
    int c = unix_connect(path.c_str(), &error_abort);
    ASSERT_GE(c, 0);
    SocketAddress *a = socket_local_address(l, &error_abort);
    EXPECT_EQ(a->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_EQ(path, a->u.q_unix.path);
    yapi_free_SocketAddress(a);
    socket_listen_cleanup(l, &error_abort);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    close(c);
    close(l);

    Error *err = nullptr;
    EXPECT_LT(unix_connect(path.c_str(), &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Failed to connect to '" + path + "'", 0), 0u);
    error_free(err);
}

TEST_F(UnixSockets, PathLengthLimit)
{
    std::string base = dir + "/";
    std::string p108 = base + std::string(108 - base.size(), 'p');
    std::string p109 = p108 + "q";
    int l = unix_listen(p108.c_str(), &error_abort);
    ASSERT_GE(l, 0);
    int c = unix_connect(p108.c_str(), &error_abort);
    EXPECT_GE(c, 0);
    close(c);
    close(l);
    Error *err = nullptr;
    EXPECT_LT(unix_listen(p109.c_str(), &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)), "UNIX socket path '" + p109 + "' is too long");
    error_free(err);
}

TEST_F(UnixSockets, EmptyPathGetsUniqueTemporaryName)
{
    int a = unix_listen("", &error_abort);
    int b = unix_listen("", &error_abort);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    SocketAddress *la = socket_local_address(a, &error_abort);
    SocketAddress *lb = socket_local_address(b, &error_abort);
    EXPECT_NE(std::string(la->u.q_unix.path), lb->u.q_unix.path);
    EXPECT_NE(std::string(la->u.q_unix.path).find("/yavo-socket-"), std::string::npos);
    socket_listen_cleanup(a, &error_abort);
    socket_listen_cleanup(b, &error_abort);
    yapi_free_SocketAddress(la);
    yapi_free_SocketAddress(lb);
    close(a);
    close(b);
}

TEST(Sockets, DatagramLoopback)
{
    /* A plain receiver on a free loopback port. */
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, (struct sockaddr *)&sin, sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(getsockname(rx, (struct sockaddr *)&sin, &len), 0);

    std::string to = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    SocketAddress *raddr = socket_parse(to.c_str(), &error_abort);
    SocketAddress *laddr = socket_parse("127.0.0.1:0", &error_abort);
    for (SocketAddress *local : { laddr, (SocketAddress *)nullptr }) {
        int tx = socket_dgram(raddr, local, &error_abort);
        ASSERT_GE(tx, 0);
        ASSERT_EQ(send(tx, "ping", 4, 0), 4);
        char buf[8] = {};
        EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 4);
        EXPECT_STREQ(buf, "ping");
        close(tx);
    }
    close(rx);

    SocketAddress noport = {};
    noport.type = SOCKET_ADDRESS_TYPE_INET;
    noport.u.inet.host = (char *)"127.0.0.1";
    Error *err = nullptr;
    EXPECT_LT(socket_dgram(&noport, nullptr, &err), 0);
    EXPECT_STREQ(error_get_pretty(err), "remote port not specified");
    error_free(err);

    SocketAddress *unix_addr = socket_parse("unix:/nonexistent", &error_abort);
    err = nullptr;
    EXPECT_LT(socket_dgram(unix_addr, nullptr, &err), 0);
    EXPECT_STREQ(error_get_pretty(err), "socket type unsupported for datagram");
    error_free(err);
    yapi_free_SocketAddress(unix_addr);
    yapi_free_SocketAddress(laddr);
    yapi_free_SocketAddress(raddr);
}

TEST(Sockets, NamedDescriptors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string num = std::to_string(sv[0]);
    EXPECT_EQ(socket_get_fd(num.c_str(), &error_abort), sv[0]);
    EXPECT_TRUE(fd_is_socket(sv[1]));
    Error *err = nullptr;
    EXPECT_LT(socket_get_fd("mon", &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Unable to parse FD number mon", 0), 0u);
    error_free(err);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(fd_is_socket(p[0]));
    std::string pnum = std::to_string(p[0]);
    err = nullptr;
    EXPECT_LT(socket_get_fd(pnum.c_str(), &err), 0);
    EXPECT_EQ(std::string(error_get_pretty(err)), "File descriptor '" + pnum + "' is not a socket");
    error_free(err);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
}

TEST(SocketAddress, FlattenCopiesMembers)
{
    InetSocketAddress *inet = g_new0(InetSocketAddress, 1);
    inet->host = g_strdup("h");
    inet->port = g_strdup("1");
    inet->has_to = true;
    inet->to = 9;
    SocketAddressLegacy *legacy = g_new0(SocketAddressLegacy, 1);
    legacy->type = SOCKET_ADDRESS_TYPE_INET;
    legacy->u.inet.data = inet;
    SocketAddress *flat = socket_address_flatten(legacy);
    EXPECT_EQ(flat->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(flat->u.inet.host, "h");
    EXPECT_NE(flat->u.inet.host, inet->host);
    EXPECT_EQ(flat->u.inet.to, 9);
    yapi_free_SocketAddressLegacy(legacy);
    char *uri = socket_uri(flat);
    EXPECT_STREQ(uri, "tcp:h:1");
    g_free(uri);
    yapi_free_SocketAddress(flat);
    EXPECT_EQ(socket_address_flatten(nullptr), nullptr);
}

} // namespace
