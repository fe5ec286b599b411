// aio_poll keeps its descriptor array between calls: handlers added,
// replaced and removed between iterations (and from inside a dispatch) must
// be what the next poll watches.

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "util/loop_test_helpers.h"

namespace {

struct Watched {
    int fds[2] = {-1, -1};
    int calls = 0;   // by the first callback
    int calls2 = 0;  // by the replacement callback
};

void drain_pipe(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf)) {
    }
}

void first_cb(void *opaque)
{
    Watched *w = static_cast<Watched *>(opaque);
    drain_pipe(w->fds[0]);
    w->calls++;
}

void second_cb(void *opaque)
{
    Watched *w = static_cast<Watched *>(opaque);
    drain_pipe(w->fds[0]);
    w->calls2++;
}

// One step: change the handlers, make some pipes readable, poll until
// nothing is left, then compare the calls.
enum Op { ADD, REPLACE, REMOVE, NONE };
struct Step {
    Op op;
    std::vector<int> on;        // pipes the op applies to
    std::vector<int> written;   // pipes given a byte before polling
    std::vector<int> expect;    // calls by first_cb per pipe after the step
    std::vector<int> expect2;   // calls by second_cb per pipe after the step
};

TEST(AioPollSetTest, HandlersChangedBetweenPollsAreWhatIsWatched)
{
    AioContext *ctx = test_main_ctx();
    test_drain(ctx);
    // 20 pipes: more than the array's first size, so it grows.
    const int n = 20;
    std::vector<Watched> w(n);
    for (auto &x : w) {
        ASSERT_EQ(pipe(x.fds), 0);
    }
    std::vector<int> all(n);
    for (int i = 0; i < n; i++) {
        all[i] = i;
    }
    std::vector<int> zeros(n, 0), ones(n, 1), twos(n, 2);
    auto with = [&](std::vector<int> v, std::initializer_list<std::pair<int, int>> set) {
        for (auto &p : set) {
            v[p.first] = p.second;
        }
        return v;
    };
    const Step steps[] = {
        // Only pipe 0 watched; pipe 1 readable but unwatched.
        {ADD, {0}, {0, 1}, with(zeros, {{0, 1}}), zeros},
        // Pipe 1 added, 0 removed: 0 is readable again and must stay silent.
        {ADD, {1}, {}, with(zeros, {{0, 1}, {1, 1}}), zeros},
        {REMOVE, {0}, {0, 1}, with(zeros, {{0, 1}, {1, 2}}), zeros},
        // Pipe 1's handler replaced: the new callback runs, the old one not.
        {REPLACE, {1}, {1}, with(zeros, {{0, 1}, {1, 2}}), with(zeros, {{1, 1}})},
        // Every pipe watched and readable: the array grew to hold them all.
        {ADD, all, all, with(ones, {{0, 2}, {1, 3}}), with(zeros, {{1, 1}})},
        // All removed: a poll with readable pipes calls nobody.
        {REMOVE, all, all, with(ones, {{0, 2}, {1, 3}}), with(zeros, {{1, 1}})},
        // Watched again after removal.
        {ADD, all, all, with(twos, {{0, 3}, {1, 4}}), with(zeros, {{1, 1}})},
        {NONE, {}, {5}, with(twos, {{0, 3}, {1, 4}, {5, 3}}), with(zeros, {{1, 1}})},
    };
    int k = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(k++));
        for (int i : s.on) {
            int fd = w[i].fds[0];
            switch (s.op) {
            case ADD:
                aio_set_fd_handler(ctx, fd, first_cb, nullptr, nullptr, nullptr, &w[i]);
                break;
            case REPLACE:
                aio_set_fd_handler(ctx, fd, second_cb, nullptr, nullptr, nullptr, &w[i]);
                break;
            case REMOVE:
                aio_set_fd_handler(ctx, fd, nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
            case NONE:
                break;
            }
        }
        for (int i : s.written) {
            ASSERT_EQ(write(w[i].fds[1], "x", 1), 1);
        }
        test_drain(ctx);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(w[i].calls, s.expect[i]) << "pipe " << i;
            EXPECT_EQ(w[i].calls2, s.expect2[i]) << "pipe " << i;
        }
    }
    for (auto &x : w) {
        aio_set_fd_handler(ctx, x.fds[0], nullptr, nullptr, nullptr, nullptr, nullptr);
        close(x.fds[0]);
        close(x.fds[1]);
    }
    test_drain(ctx);
}

// A handler that, inside a dispatch, removes another handler and adds a
// new one: the removed one is not called in the next poll, the new one is.
struct Swap {
    Watched *self, *gone, *added;
    AioContext *ctx;
};

TEST(AioPollSetTest, HandlersChangedDuringDispatchAreWhatTheNextPollWatches)
{
    AioContext *ctx = test_main_ctx();
    test_drain(ctx);
    static Watched a, b, c;
    a = b = c = Watched();
    ASSERT_EQ(pipe(a.fds), 0);
    ASSERT_EQ(pipe(b.fds), 0);
    ASSERT_EQ(pipe(c.fds), 0);
    static Swap sw;
    sw = {&a, &b, &c, ctx};
    aio_set_fd_handler(
        ctx, a.fds[0],
        [](void *opaque) {
            Swap *s = static_cast<Swap *>(opaque);
            drain_pipe(s->self->fds[0]);
            s->self->calls++;
            aio_set_fd_handler(s->ctx, s->gone->fds[0], nullptr, nullptr, nullptr, nullptr, nullptr);
            aio_set_fd_handler(s->ctx, s->added->fds[0], first_cb, nullptr, nullptr, nullptr,
                               s->added);
        },
        nullptr, nullptr, nullptr, &sw);
    aio_set_fd_handler(ctx, b.fds[0], first_cb, nullptr, nullptr, nullptr, &b);
    ASSERT_EQ(write(a.fds[1], "x", 1), 1);
    test_drain(ctx);
    EXPECT_EQ(a.calls, 1);
    ASSERT_EQ(write(b.fds[1], "x", 1), 1);
    ASSERT_EQ(write(c.fds[1], "x", 1), 1);
    test_drain(ctx);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(c.calls, 1);
    for (Watched *x : {&a, &b, &c}) {
        aio_set_fd_handler(ctx, x->fds[0], nullptr, nullptr, nullptr, nullptr, nullptr);
        close(x->fds[0]);
        close(x->fds[1]);
    }
    test_drain(ctx);
}

}  // namespace
