// Coroutine waits on a channel: a reader and a writer wait in the same AIO
// context, each is woken by its own readiness, and a finished wait leaves
// only the other direction registered.
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "io/channel-socket.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"

namespace {

struct ReadJob {
    IoChannel *ioc;
    char buf[5];
    int ret = 99;
    bool done = false;
};

void reader(void *opaque)
{
    ReadJob *j = (ReadJob *)opaque;
    j->ret = yio_channel_read_all(j->ioc, j->buf, sizeof(j->buf), &error_abort);
    j->done = true;
}

struct WriteJob {
    IoChannel *ioc;
    std::vector<char> data;
    int ret = 99;
    bool done = false;
};

void writer(void *opaque)
{
    WriteJob *j = (WriteJob *)opaque;
    j->ret = yio_channel_write_all(j->ioc, j->data.data(), j->data.size(), &error_abort);
    j->done = true;
}

TEST(ChannelCoroutine, ReaderAndWriterWaitTogether)
{
    module_call_init(MODULE_INIT_YOM);
    AioContext *ctx = test_main_ctx();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    IoChannel *ioc = YIO_CHANNEL(sioc);
    yio_channel_set_blocking(ioc, false, &error_abort);
    yio_channel_set_follow_coroutine_ctx(ioc, true);

    // The writer fills the socket and waits for room; the reader waits
    // for five bytes that the peer has not sent yet.
    WriteJob w;
    w.ioc = ioc;
    w.data.assign(4 << 20, 'w');
    ReadJob r;
    r.ioc = ioc;
    aio_co_enter(ctx, yavo_coroutine_create(writer, &w));
    aio_co_enter(ctx, yavo_coroutine_create(reader, &r));
    test_drain(ctx);
    ASSERT_FALSE(w.done);
    ASSERT_FALSE(r.done);
    EXPECT_TRUE(ioc->read_coroutine);
    EXPECT_TRUE(ioc->write_coroutine);

    // The peer answers: the reader finishes, the writer keeps waiting.
    ASSERT_EQ(write(sv[1], "hello", 5), 5);
    ASSERT_TRUE(test_poll_until(ctx, [&] { return r.done; }));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(std::string(r.buf, 5), "hello");
    EXPECT_FALSE(ioc->read_coroutine);
    EXPECT_FALSE(w.done);

    // The peer drains: the writer finishes.
    std::vector<char> sink(1 << 20);
    size_t got = 0;
    while (!w.done) {
        ssize_t n = recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0) {
            got += (size_t)n;
        }
        test_drain(ctx);
    }
    while (got < w.data.size()) {
        ssize_t n = read(sv[1], sink.data(), sink.size());
        ASSERT_GT(n, 0);
        got += (size_t)n;
    }
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(got, w.data.size());
    EXPECT_FALSE(ioc->write_coroutine);
    object_unref(OBJECT(sioc));
    close(sv[1]);
}

}  // namespace
