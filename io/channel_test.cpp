// Channels over sockets, files, commands and memory; whole transfers with
// partial writes and end of file; the listener and the resolver; tasks;
// the TLS channel's refusal.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "io/channel-buffer.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "io/dns-resolver.h"
#include "io/net-listener.h"
#include "io/task.h"
#include "util/error.h"
#include "util/module.h"

namespace {

std::string take_error(Error *&err)
{
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

// A path under a fresh temporary directory whose parent does not exist
// (so it cannot be created or connected to, whatever the host holds).
std::string missing_path(const char *leaf)
{
    char *dir = g_dir_make_tmp("chan-missing-XXXXXX", nullptr);
    std::string p = std::string(dir) + "/missing/" + leaf;
    g_rmdir(dir);
    g_free(dir);
    return p;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { module_call_init(MODULE_INIT_YOM); }
};

SocketAddress *inet_addr(const char *host, const char *port)
{
    SocketAddress *a = g_new0(SocketAddress, 1);
    a->type = SOCKET_ADDRESS_TYPE_INET;
    a->u.inet.host = g_strdup(host);
    a->u.inet.port = g_strdup(port);
    return a;
}

SocketAddress *unix_addr(const char *path)
{
    SocketAddress *a = g_new0(SocketAddress, 1);
    a->type = SOCKET_ADDRESS_TYPE_UNIX;
    a->u.q_unix.path = g_strdup(path);
    return a;
}

std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (char)(i * 31 + 7);
    }
    return v;
}

// A listener on the address, a connected client, the accepted server side.
struct Pair {
    NetListener *listener = nullptr;
    SocketChannel *client = nullptr;
    SocketChannel *server = nullptr;
    ~Pair()
    {
        if (client) {
            object_unref(OBJECT(client));
        }
        if (server) {
            object_unref(OBJECT(server));
        }
        if (listener) {
            object_unref(OBJECT(listener));
        }
    }
};

void connect_pair(Pair &p, SocketAddress *listen_addr)
{
    p.listener = yio_net_listener_new();
    ASSERT_EQ(yio_net_listener_open_sync(p.listener, listen_addr, 1, &error_abort), 0);
    ASSERT_GE(yio_net_listener_nsioc(p.listener), 1u);
    SocketAddress *local = yio_net_listener_get_local_address(p.listener, 0, &error_abort);
    p.client = yio_channel_socket_new();
    ASSERT_EQ(yio_channel_socket_connect_sync(p.client, local, &error_abort), 0);
    yapi_free_SocketAddress(local);
    p.server = yio_net_listener_wait_client(p.listener);
    ASSERT_TRUE(p.server);
}

void exchange_both_ways(Pair &p)
{
    IoChannel *c = YIO_CHANNEL(p.client), *s = YIO_CHANNEL(p.server);
    EXPECT_TRUE(yio_channel_has_feature(c, YIO_CHANNEL_FEATURE_READ_MSG_PEEK));
    EXPECT_TRUE(yio_channel_has_feature(s, YIO_CHANNEL_FEATURE_SHUTDOWN));

    // A large transfer: the writer meets a full socket buffer (partial
    // writes and would-block) and waits; the reader takes it all.
    auto data = pattern(4 << 20);
    yio_channel_set_blocking(c, false, &error_abort);
    yio_channel_set_blocking(s, false, &error_abort);
    std::thread writer([&] { ASSERT_EQ(yio_channel_write_all(c, data.data(), data.size(), &error_abort), 0); });
    std::vector<char> got(data.size());
    ASSERT_EQ(yio_channel_read_all(s, got.data(), got.size(), &error_abort), 0);
    writer.join();
    EXPECT_EQ(got, data);

    // The other direction, with a vector read.
    ASSERT_EQ(yio_channel_write_all(s, "hello world", 11, &error_abort), 0);
    char a[5], b[6];
    struct iovec iov[2] = {{a, 5}, {b, 6}};
    ASSERT_EQ(yio_channel_readv_all(c, iov, 2, &error_abort), 0);
    EXPECT_EQ(std::string(a, 5) + std::string(b, 6), "hello world");

    // Nothing to read: would block, no error.
    Error *err = nullptr;
    char x;
    EXPECT_EQ(yio_channel_read(c, &x, 1, &err), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_FALSE(err);

    // End of file: before any byte is 0, after a byte is an error.
    ASSERT_EQ(yio_channel_write_all(s, "z", 1, &error_abort), 0);
    ASSERT_EQ(yio_channel_shutdown(s, YIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    char two[2];
    EXPECT_EQ(yio_channel_read_all(c, two, 2, &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all data were read");
    EXPECT_EQ(yio_channel_read_all_eof(c, two, 2, &error_abort), 0);
    EXPECT_EQ(yio_channel_read_all(c, two, 2, &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all data were read");
}

TEST_F(ChannelTest, TcpListenerAcceptsReadsAndWrites)
{
    SocketAddress *addr = inet_addr("127.0.0.1", "0");
    Pair p;
    connect_pair(p, addr);
    yapi_free_SocketAddress(addr);
    exchange_both_ways(p);
}

TEST_F(ChannelTest, UnixListenerAcceptsReadsAndWrites)
{
    char *dir = g_dir_make_tmp("chan-XXXXXX", nullptr);
    std::string path = std::string(dir) + "/sock";
    SocketAddress *addr = unix_addr(path.c_str());
    {
        Pair p;
        connect_pair(p, addr);
        exchange_both_ways(p);
        // Closing the listener removes its socket file.
        yio_net_listener_disconnect(p.listener);
        EXPECT_FALSE(yio_net_listener_is_connected(p.listener));
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    yapi_free_SocketAddress(addr);
    rmdir(dir);
    g_free(dir);
}

// A TCP client sends without copying: the bytes arrive whole, a flush
// waits until the kernel is done with every send (loopback copies them,
// which the flush reports as 1), and a UNIX socket offers no zero copy.
TEST_F(ChannelTest, TcpClientSendsWithoutCopying)
{
    SocketAddress *addr = inet_addr("127.0.0.1", "0");
    Pair p;
    connect_pair(p, addr);
    yapi_free_SocketAddress(addr);
    IoChannel *c = YIO_CHANNEL(p.client), *s = YIO_CHANNEL(p.server);
    ASSERT_TRUE(yio_channel_has_feature(c, YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY));
    EXPECT_EQ(yio_channel_flush(c, &error_abort), 0) << "nothing sent yet";
    auto data = pattern(1 << 20);
    std::vector<char> got(data.size() * 2);
    std::thread reader([&] { ASSERT_EQ(yio_channel_read_all(s, got.data(), got.size(), &error_abort), 0); });
    // Two vectors of 64 KiB pieces, as the RAM channels send pages.
    for (int round = 0; round < 2; round++) {
        std::vector<struct iovec> iov;
        for (size_t at = 0; at < data.size(); at += 65536) {
            iov.push_back({data.data() + at, 65536});
        }
        ASSERT_EQ(yio_channel_writev_full_all(c, iov.data(), iov.size(), nullptr, 0,
                                              YIO_CHANNEL_WRITE_FLAG_ZERO_COPY, &error_abort),
                  0);
    }
    const int flushed = yio_channel_flush(c, &error_abort);
    EXPECT_TRUE(flushed == 0 || flushed == 1) << flushed;
    EXPECT_GT(p.client->zero_copy_queued, 0u);
    EXPECT_EQ(p.client->zero_copy_sent, p.client->zero_copy_queued);
    reader.join();
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + data.size()), data);
    EXPECT_EQ(std::vector<char>(got.begin() + data.size(), got.end()), data);
    // Nothing pending any more: the next flush returns at once.
    EXPECT_EQ(yio_channel_flush(c, &error_abort), 0);
    // The accepted side of a listener and a UNIX socket do not offer it.
    EXPECT_FALSE(yio_channel_has_feature(s, YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY));
}

struct Accepted {
    int count = 0;
    SocketChannel *last = nullptr;
};

void on_client(NetListener *, SocketChannel *sioc, gpointer data)
{
    Accepted *a = (Accepted *)data;
    a->count++;
    if (a->last) {
        object_unref(OBJECT(a->last));
    }
    a->last = sioc;
    object_ref(OBJECT(sioc));
}

int notified;
void count_notify(gpointer) { notified++; }

TEST_F(ChannelTest, ListenerCallbackAndIndexes)
{
    SocketAddress *addr = inet_addr("127.0.0.1", "0");
    NetListener *l = yio_net_listener_new();
    ASSERT_EQ(yio_net_listener_open_sync(l, addr, 4, &error_abort), 0);
    yapi_free_SocketAddress(addr);
    Error *err = nullptr;
    size_t n = yio_net_listener_nsioc(l);
    EXPECT_FALSE(yio_net_listener_sioc(l, n));
    EXPECT_FALSE(yio_net_listener_get_local_address(l, n, &err));
    EXPECT_EQ(take_error(err), "Listener index out of range");

    Accepted acc;
    notified = 0;
    yio_net_listener_set_client_func(l, on_client, &acc, count_notify);
    yio_net_listener_set_client_func(l, on_client, &acc, count_notify);
    EXPECT_EQ(notified, 0);

    SocketAddress *local = yio_net_listener_get_local_address(l, 0, &error_abort);
    for (int i = 0; i < 2; i++) {
        SocketChannel *c = yio_channel_socket_new();
        ASSERT_EQ(yio_channel_socket_connect_sync(c, local, &error_abort), 0);
        int before = acc.count;
        while (acc.count == before) {
            g_main_context_iteration(nullptr, TRUE);
        }
        ASSERT_EQ(yio_channel_write_all(YIO_CHANNEL(c), "k", 1, &error_abort), 0);
        char ch;
        ASSERT_EQ(yio_channel_read_all(YIO_CHANNEL(acc.last), &ch, 1, &error_abort), 0);
        EXPECT_EQ(ch, 'k');
        object_unref(OBJECT(c));
    }
    EXPECT_EQ(acc.count, 2);
    yio_net_listener_set_client_func(l, nullptr, nullptr, nullptr);
    EXPECT_EQ(notified, 1);
    yapi_free_SocketAddress(local);
    object_unref(OBJECT(acc.last));
    object_unref(OBJECT(l));
}

TEST_F(ChannelTest, ListenFailureReported)
{
    SocketAddress *addr = unix_addr(missing_path("sock").c_str());
    NetListener *l = yio_net_listener_new();
    Error *err = nullptr;
    EXPECT_EQ(yio_net_listener_open_sync(l, addr, 1, &err), -1);
    EXPECT_TRUE(err);
    take_error(err);
    object_unref(OBJECT(l));
    yapi_free_SocketAddress(addr);
}

TEST_F(ChannelTest, SocketChannelDetails)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SocketChannel *a = yio_channel_socket_new_fd(sv[0], &error_abort);
    Error *err = nullptr;
    // A second adoption is refused.
    int extra = dup(sv[1]);
    SocketAddress *nowhere = unix_addr(missing_path("x").c_str());
    EXPECT_EQ(yio_channel_socket_connect_sync(a, nowhere, &err), -1);
    take_error(err);
    yapi_free_SocketAddress(nowhere);
    unsigned int pid = 0;
    EXPECT_EQ(yio_channel_get_peerpid(YIO_CHANNEL(a), &pid, &err), -1);
    EXPECT_EQ(take_error(err), "Unsupported feature");
    EXPECT_EQ(pid, (unsigned int)-1);

    // Zero copy is refused by the core.
    EXPECT_EQ(yio_channel_writev_full(YIO_CHANNEL(a), nullptr, 0, nullptr, 0, YIO_CHANNEL_WRITE_FLAG_ZERO_COPY, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Requested Zero Copy feature is not available: ") + strerror(EINVAL));
    EXPECT_EQ(yio_channel_flush(YIO_CHANNEL(a), &error_abort), 0);
    char buf[4];
    EXPECT_EQ(yio_channel_pread(YIO_CHANNEL(a), buf, 4, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Channel does not support preadv");
    EXPECT_EQ(yio_channel_pwrite(YIO_CHANNEL(a), buf, 4, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Channel does not support pwritev");

    // Peek leaves the data; a first element filled then would-block
    // returns that element's length.
    yio_channel_set_blocking(YIO_CHANNEL(a), false, &error_abort);
    ASSERT_EQ(write(extra, "abcd", 4), 4);
    IoChannel *ac = YIO_CHANNEL(a);
    yio_channel_set_feature(ac, YIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    struct iovec one = {buf, 2};
    EXPECT_EQ(yio_channel_readv_full(ac, &one, 1, nullptr, nullptr, YIO_CHANNEL_READ_FLAG_MSG_PEEK, &error_abort), 2);
    char big[8];
    struct iovec two[2] = {{buf, 4}, {big, 8}};
    EXPECT_EQ(yio_channel_readv(ac, two, 2, &error_abort), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    // End of file in the first element returns 0.
    close(extra);
    close(sv[1]);
    EXPECT_EQ(yio_channel_readv(ac, two, 2, &error_abort), 0);
    EXPECT_EQ(yio_channel_close(ac, &error_abort), 0);
    EXPECT_EQ(yio_channel_close(ac, &error_abort), 0);
    object_unref(OBJECT(a));
}

TEST_F(ChannelTest, AdoptingUnconnectedSocket)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    SocketChannel *s = yio_channel_socket_new_fd(fd, &error_abort);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->remoteAddrLen, sizeof(struct sockaddr_storage));
    struct sockaddr_storage zero = {};
    EXPECT_EQ(memcmp(&s->remoteAddr, &zero, sizeof(zero)), 0);

    // Only a local socket passes descriptors: the core refuses them here.
    Error *err = nullptr;
    int fds[1] = {0};
    EXPECT_FALSE(yio_channel_has_feature(YIO_CHANNEL(s), YIO_CHANNEL_FEATURE_FD_PASS));
    EXPECT_EQ(yio_channel_writev_full(YIO_CHANNEL(s), nullptr, 0, fds, 1, 0, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Channel does not support file descriptor passing: ") + strerror(EINVAL));
    int *got = nullptr;
    size_t ngot = 0;
    char c;
    struct iovec v = {&c, 1};
    EXPECT_EQ(yio_channel_readv_full(YIO_CHANNEL(s), &v, 1, &got, &ngot, 0, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Channel does not support file descriptor passing: ") + strerror(EINVAL));
    object_unref(OBJECT(s));
}

// A pipe whose write end travels over the channel and still works there.
TEST_F(ChannelTest, UnixSocketPassesDescriptors)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SocketChannel *a = yio_channel_socket_new_fd(sv[0], &error_abort);
    SocketChannel *b = yio_channel_socket_new_fd(sv[1], &error_abort);
    ASSERT_TRUE(yio_channel_has_feature(YIO_CHANNEL(a), YIO_CHANNEL_FEATURE_FD_PASS));
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    struct iovec out = {(void *)"x", 1};
    ASSERT_EQ(yio_channel_writev_full(YIO_CHANNEL(a), &out, 1, &p[1], 1, 0, &error_abort), 1);
    close(p[1]);
    char c = 0;
    struct iovec in = {&c, 1};
    int *fds = nullptr;
    size_t nfds = 0;
    ASSERT_EQ(yio_channel_readv_full(YIO_CHANNEL(b), &in, 1, &fds, &nfds, 0, &error_abort), 1);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(nfds, 1u);
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fds[0], "ok", 2), 2);
    close(fds[0]);
    g_free(fds);
    char got[3] = {};
    ASSERT_EQ(read(p[0], got, sizeof(got)), 2);
    EXPECT_STREQ(got, "ok");

    // A reader that asks for no descriptors gets the bytes and the
    // descriptors are closed, not leaked: the pipe then sees end of file.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    ASSERT_EQ(yio_channel_writev_full(YIO_CHANNEL(a), &out, 1, &q[1], 1, 0, &error_abort), 1);
    close(q[1]);
    ASSERT_EQ(yio_channel_read(YIO_CHANNEL(b), &c, 1, &error_abort), 1);
    EXPECT_EQ(read(q[0], got, sizeof(got)), 0);
    close(q[0]);
    close(p[0]);

    // More descriptors than one message carries are refused before sending.
    Error *err = nullptr;
    int many[17];
    for (int &f : many) {
        f = 0;
    }
    EXPECT_EQ(yio_channel_writev_full(YIO_CHANNEL(a), &out, 1, many, 17, 0, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Only 16 FDs can be sent, got 17: ") + strerror(EINVAL));
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
}

// One vectored write sends every entry; longer vectors than the kernel takes
// in one call and short writes on a full socket are completed by the whole
// write.
TEST_F(ChannelTest, VectoredWriteSendsEveryEntry)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SocketChannel *a = yio_channel_socket_new_fd(sv[0], &error_abort);
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    constexpr size_t kEntries = 3000;  // beyond IOV_MAX
    std::vector<char> data = pattern(kEntries * 7);
    std::vector<struct iovec> iov(kEntries);
    for (size_t i = 0; i < kEntries; i++) {
        iov[i] = {data.data() + i * 7, 7};
    }
    std::vector<char> got;
    std::thread reader([&] {
        char buf[1000];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0) {
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(yio_channel_writev_all(YIO_CHANNEL(a), iov.data(), iov.size(), &error_abort), 0);
    EXPECT_EQ(yio_channel_close(YIO_CHANNEL(a), &error_abort), 0);
    reader.join();
    EXPECT_EQ(got, data);
    close(sv[1]);
    object_unref(OBJECT(a));
}

struct AsyncResult {
    bool done = false;
    std::string error;
};

void async_done(IoTask *task, gpointer opaque)
{
    AsyncResult *r = (AsyncResult *)opaque;
    Error *err = nullptr;
    if (yio_task_propagate_error(task, &err)) {
        r->error = error_get_pretty(err);
        error_free(err);
    }
    EXPECT_FALSE(yio_task_propagate_error(task, &err));
    r->done = true;
}

TEST_F(ChannelTest, AsyncListenAndConnect)
{
    SocketChannel *lsn = yio_channel_socket_new();
    SocketAddress *addr = inet_addr("127.0.0.1", "0");
    AsyncResult r1;
    yio_channel_socket_listen_async(lsn, addr, 1, async_done, &r1, nullptr, nullptr);
    yapi_free_SocketAddress(addr);
    while (!r1.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_EQ(r1.error, "");
    EXPECT_TRUE(yio_channel_has_feature(YIO_CHANNEL(lsn), YIO_CHANNEL_FEATURE_LISTEN));
    SocketAddress *local = yio_channel_socket_get_local_address(lsn, &error_abort);
    SocketChannel *c = yio_channel_socket_new();
    AsyncResult r2;
    yio_channel_socket_connect_async(c, local, async_done, &r2, nullptr, nullptr);
    while (!r2.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(r2.error, "");
    SocketChannel *s = yio_channel_socket_accept(lsn, &error_abort);
    ASSERT_TRUE(s);
    object_unref(OBJECT(s));

    // A failing asynchronous connect reports through the task.
    SocketChannel *bad = yio_channel_socket_new();
    SocketAddress *nowhere = unix_addr(missing_path("x").c_str());
    AsyncResult r3;
    yio_channel_socket_connect_async(bad, nowhere, async_done, &r3, nullptr, nullptr);
    yapi_free_SocketAddress(nowhere);
    while (!r3.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_NE(r3.error, "");
    EXPECT_EQ(bad->fd, -1);
    object_unref(OBJECT(bad));
    yapi_free_SocketAddress(local);
    object_unref(OBJECT(c));
    object_unref(OBJECT(lsn));
}

// ---------------------------------------------------------------------------

TEST_F(ChannelTest, BufferChannel)
{
    BufferChannel *b = yio_channel_buffer_new(0);
    IoChannel *ioc = YIO_CHANNEL(b);
    EXPECT_FALSE(b->data);
    ASSERT_EQ(yio_channel_write_all(ioc, "abc", 3, &error_abort), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc, 10, SEEK_SET, &error_abort), 10);
    ASSERT_EQ(yio_channel_write_all(ioc, "de", 2, &error_abort), 0);
    ASSERT_EQ(b->usage, 12u);
    EXPECT_EQ(std::string((char *)b->data, 3), "abc");
    for (int i = 3; i < 10; i++) {
        EXPECT_EQ(b->data[i], 0);
    }
    // Every seek is absolute.
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_END, &error_abort), 0);
    char buf[12];
    ASSERT_EQ(yio_channel_read_all(ioc, buf, 12, &error_abort), 0);
    EXPECT_EQ(std::string(buf + 10, 2), "de");
    yio_channel_io_seek(ioc, 50, SEEK_SET, &error_abort);
    EXPECT_EQ(yio_channel_read(ioc, buf, 1, &error_abort), 0);
    // Writing after a backwards seek stays inside the buffer.
    yio_channel_io_seek(ioc, 11, SEEK_SET, &error_abort);
    ASSERT_EQ(yio_channel_write_all(ioc, "XYZ", 3, &error_abort), 0);
    EXPECT_EQ(b->usage, 14u);
    EXPECT_LE(b->usage, b->capacity);
    EXPECT_EQ(std::string((char *)b->data + 10, 4), "dXYZ");

    // A watch is ready at once.
    bool fired = false;
    yio_channel_add_watch(ioc, G_IO_IN, [](IoChannel *, GIOCondition c, gpointer p) -> gboolean {
        *(bool *)p = (c & G_IO_IN) != 0;
        return FALSE;
    }, &fired, nullptr);
    while (!fired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(b->usage, 0u);
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), "Data path shutdown not supported");
    object_unref(OBJECT(b));
}

TEST_F(ChannelTest, NullChannel)
{
    NullChannel *n = yio_channel_null_new();
    IoChannel *ioc = YIO_CHANNEL(n);
    EXPECT_EQ(yio_channel_write(ioc, "12345", 5, &error_abort), 5);
    char c;
    EXPECT_EQ(yio_channel_read(ioc, &c, 1, &error_abort), 0);
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_write(ioc, "1", 1, &err), -1);
    EXPECT_EQ(take_error(err), std::string("Channel is closed: ") + strerror(EINVAL));
    object_unref(OBJECT(n));
}

TEST_F(ChannelTest, FileChannel)
{
    char *path = nullptr;
    int fd = g_file_open_tmp("filechan-XXXXXX", &path, nullptr);
    close(fd);
    Error *err = nullptr;
    FileChannel *f = yio_channel_file_new_path(path, O_RDWR | O_TRUNC, 0600, &error_abort);
    IoChannel *ioc = YIO_CHANNEL(f);
    EXPECT_TRUE(yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_SEEKABLE));
    ASSERT_EQ(yio_channel_write_all(ioc, "0123456789", 10, &error_abort), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc, 4, SEEK_SET, &error_abort), 4);
    char buf[6];
    ASSERT_EQ(yio_channel_read_all(ioc, buf, 6, &error_abort), 0);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(yio_channel_read_all_eof(ioc, buf, 1, &error_abort), 0);
    yio_channel_set_cork(ioc, true);
    yio_channel_set_delay(ioc, false);
    EXPECT_EQ(yio_channel_io_seek(ioc, -5, SEEK_SET, &err), -1);
    EXPECT_EQ(take_error(err).rfind("Unable to seek to offset -5 whence 0 in file", 0), 0u);
    object_unref(OBJECT(f));

    unlink(path);
    EXPECT_FALSE(yio_channel_file_new_path(path, O_RDONLY, 0, &err));
    EXPECT_EQ(take_error(err).rfind(std::string("Could not open '") + path + "'", 0), 0u);
    g_free(path);

    // A pipe cannot seek.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FileChannel *pf = yio_channel_file_new_fd(p[0]);
    EXPECT_FALSE(yio_channel_has_feature(YIO_CHANNEL(pf), YIO_CHANNEL_FEATURE_SEEKABLE));
    IoChannel *other = yio_channel_new_fd(p[1], &error_abort);
    EXPECT_TRUE(object_dynamic_cast(OBJECT(other), TYPE_YIO_CHANNEL_FILE));
    object_unref(OBJECT(other));
    object_unref(OBJECT(pf));
}

TEST_F(ChannelTest, CommandChannel)
{
    const char *argv[] = {"/bin/cat", nullptr};
    CommandChannel *c = yio_channel_command_new_spawn(argv, O_RDWR, &error_abort);
    ASSERT_TRUE(c);
    EXPECT_GE(c->readfd, 0);
    EXPECT_GE(c->writefd, 0);
    IoChannel *ioc = YIO_CHANNEL(c);
    ASSERT_EQ(yio_channel_write_all(ioc, "round trip", 10, &error_abort), 0);
    char buf[10];
    ASSERT_EQ(yio_channel_read_all(ioc, buf, 10, &error_abort), 0);
    EXPECT_EQ(std::string(buf, 10), "round trip");
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    object_unref(OBJECT(c));

    const char *echo[] = {"/bin/echo", "hi", nullptr};
    CommandChannel *r = yio_channel_command_new_spawn(echo, O_RDONLY, &error_abort);
    EXPECT_GE(r->readfd, 0);
    EXPECT_EQ(r->writefd, -1);
    char hi[3];
    ASSERT_EQ(yio_channel_read_all(YIO_CHANNEL(r), hi, 3, &error_abort), 0);
    EXPECT_EQ(std::string(hi, 3), "hi\n");
    object_unref(OBJECT(r));

    CommandChannel *w = yio_channel_command_new_spawn(argv, O_WRONLY, &error_abort);
    EXPECT_EQ(w->readfd, -1);
    EXPECT_GE(w->writefd, 0);
    object_unref(OBJECT(w));

    Error *err = nullptr;
    const char *missing[] = {"/nonexistent/program", nullptr};
    EXPECT_FALSE(yio_channel_command_new_spawn(missing, O_RDWR, &err));
    EXPECT_NE(take_error(err), "");
}

// ---------------------------------------------------------------------------

TEST_F(ChannelTest, ResolverResults)
{
    DNSResolver *r = yio_dns_resolver_get_instance();
    EXPECT_EQ(r, yio_dns_resolver_get_instance());
    SocketAddress *a = inet_addr("127.0.0.1", "");
    size_t n = 0;
    SocketAddress **res = nullptr;
    ASSERT_EQ(yio_dns_resolver_lookup_sync(r, a, &n, &res, &error_abort), 0);
    ASSERT_GE(n, 1u);
    EXPECT_STREQ(res[0]->u.inet.host, "127.0.0.1");
    EXPECT_STREQ(res[0]->u.inet.port, "0");
    EXPECT_TRUE(res[0]->u.inet.has_numeric && res[0]->u.inet.numeric);
    for (size_t i = 0; i < n; i++) {
        yapi_free_SocketAddress(res[i]);
    }
    g_free(res);
    yapi_free_SocketAddress(a);

    SocketAddress *u = unix_addr("/tmp/x");
    ASSERT_EQ(yio_dns_resolver_lookup_sync(r, u, &n, &res, &error_abort), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(res[0]->u.q_unix.path, "/tmp/x");
    yapi_free_SocketAddress(res[0]);
    g_free(res);
    yapi_free_SocketAddress(u);

    Error *err = nullptr;
    SocketAddress *nohost = inet_addr("x", "1");
    g_free(nohost->u.inet.host);
    nohost->u.inet.host = nullptr;
    EXPECT_EQ(yio_dns_resolver_lookup_sync(r, nohost, &n, &res, &err), -1);
    EXPECT_EQ(take_error(err), "host not specified");
    EXPECT_EQ(n, 0u);
    nohost->u.inet.host = g_strdup("127.0.0.1");
    nohost->u.inet.has_ipv4 = nohost->u.inet.has_ipv6 = true;
    EXPECT_EQ(yio_dns_resolver_lookup_sync(r, nohost, &n, &res, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot disable IPv4 and IPv6 at same time");
    yapi_free_SocketAddress(nohost);

    SocketAddress *bad = inet_addr("not a host name", "1");
    bad->u.inet.has_numeric = bad->u.inet.numeric = true;
    EXPECT_EQ(yio_dns_resolver_lookup_sync(r, bad, &n, &res, &err), -1);
    EXPECT_EQ(take_error(err).rfind("address resolution failed for not a host name:1: ", 0), 0u);
    yapi_free_SocketAddress(bad);
}

void worker_fails(IoTask *task, gpointer)
{
    Error *err = nullptr;
    error_setg(&err, "worker failed");
    yio_task_set_error(task, err);
}

TEST_F(ChannelTest, TaskWorkerErrorAndWait)
{
    Object *src = object_new(TYPE_YIO_DNS_RESOLVER);
    AsyncResult r;
    IoTask *task = yio_task_new(src, async_done, &r, nullptr);
    yio_task_run_in_thread(task, worker_fails, nullptr, nullptr, nullptr);
    yio_task_wait_thread(task);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.error, "worker failed");
    // The cancelled idle source never runs the completion again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    object_unref(src);
}

TEST_F(ChannelTest, TlsChannelRefused)
{
    NullChannel *n = yio_channel_null_new();
    IoChannel *master = YIO_CHANNEL(n);
    int before = OBJECT(master)->ref;
    Error *err = nullptr;
    EXPECT_FALSE(yio_channel_tls_new_server(master, nullptr, nullptr, &err));
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_FALSE(yio_channel_tls_new_client(master, nullptr, "host", &err));
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(OBJECT(master)->ref, before);
    object_unref(OBJECT(n));
}


void lookup_done(IoTask *task, gpointer opaque)
{
    size_t *n = (size_t *)opaque;
    SocketAddress **addrs = nullptr;
    yio_dns_resolver_lookup_result(yio_dns_resolver_get_instance(), task, n, &addrs);
    for (size_t i = 0; i < *n; i++) {
        EXPECT_STREQ(addrs[i]->u.inet.host, "127.0.0.1");
        yapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
    if (*n == 0) {
        *n = (size_t)-1;
    }
}

TEST_F(ChannelTest, AsyncLookupAndDatagrams)
{
    SocketAddress *a = inet_addr("127.0.0.1", "7");
    a->u.inet.has_numeric = a->u.inet.numeric = true;
    size_t n = 0;
    yio_dns_resolver_lookup_async(yio_dns_resolver_get_instance(), a, lookup_done, &n, nullptr);
    while (n == 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_GE(n, 1u);
    EXPECT_NE(n, (size_t)-1);
    yapi_free_SocketAddress(a);

    // Two datagram channels talking to each other.
    SocketAddress *la = inet_addr("127.0.0.1", "0");
    SocketChannel *one = yio_channel_socket_new();
    // Bound but aimed at itself first; the other side learns its port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    std::string port = std::to_string(ntohs(sa.sin_port));
    SocketAddress *remote = inet_addr("127.0.0.1", port.c_str());
    AsyncResult r;
    yio_channel_socket_dgram_async(one, la, remote, async_done, &r, nullptr, nullptr);
    while (!r.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(yio_channel_write(YIO_CHANNEL(one), "dg", 2, &error_abort), 2);
    char buf[8];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), 2);
    EXPECT_EQ(yio_channel_socket_set_send_buffer(one, 65536, &error_abort), 0);
    close(fd);
    yapi_free_SocketAddress(la);
    yapi_free_SocketAddress(remote);
    object_unref(OBJECT(one));
}
}  // namespace
