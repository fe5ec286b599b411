// The file protocol's submission roads: "aio" threads, native and io_uring
// (with and without the host cache) move the same bytes.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Drives the file protocol through a raw node over a scratch image, once per I/O road, and
// compares the result with a model kept in memory. Each parameterised run starts many overlapping
// coroutine writes, polls the event loop until all have finished, then checks the bytes through
// the node and again through a plain descriptor. Two further tests cover refused opens: an unknown
// road name, and a kernel that denies ring creation, staged in a forked child that reports its
// outcome over a pipe.
constexpr int64_t kSize = 8 << 20;

// One write request and its outcome, shared between the test body and its coroutine. The initial
// ret of 1 is neither success nor a negative error number, so a result that was never stored can't
// pass for 0.
struct Piece {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    int ret = 1;
    bool done = false;
};

// The parameter pairs the "aio" value with "cache.direct". Tests declared with TEST_F share the
// scratch image but have no parameter, so they must not call GetParam.
class FileAio : public ::testing::TestWithParam<std::pair<const char *, bool>> {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-aio-XXXXXX", nullptr);
        file_ = std::string(dir_) + "/disk.raw";
        int fd = open(file_.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // Extending the empty file leaves it reading as zeros, which is what the expected buffer
        // assumes for the gaps between pieces.
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        close(fd);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // Builds a fresh option tree per call, with the road and cache mode set on the nested file
    // node rather than on raw. Returns null with errp set when the open is refused.
    BlockBackend *open_raw(const char *aio, bool direct, Error **errp)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "raw");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", file_.c_str());
        ydict_put_str(f, "aio", aio);
        ydict_put_bool(f, "cache.direct", direct);
        ydict_put(o, "file", f);
        return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
    }

    char *dir_ = nullptr;
    std::string file_;
};

TEST_P(FileAio, ConcurrentWritesAndReadsMatchTheFile)
{
    auto [aio, direct] = GetParam();
    Error *err = nullptr;
    BlockBackend *blk = open_raw(aio, direct, &err);
    if (!blk && direct) {
        // Some file systems (tmpfs) refuse O_DIRECT.
        GTEST_SKIP() << error_get_pretty(err);
    }
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    // More pieces in flight at once than the ring holds, of odd sizes and
    // places (unaligned for direct I/O too), none overlapping another.
    std::mt19937 rng(24);
    std::vector<Piece> pieces(300);
    std::vector<uint8_t> expect(kSize, 0);
    for (size_t i = 0; i < pieces.size(); i++) {
        Piece &p = pieces[i];
        p.blk = blk;
        // Slots are 8388608 / 300 = 27962 bytes apart. A piece ends at most 999 + 20000 = 20999
        // bytes into its slot, so neighbours can't overlap and the last one stays inside the file.
        p.offset = (int64_t)i * (kSize / 300) + rng() % 1000;
        p.data.resize(1 + rng() % 20000);
        for (auto &b : p.data) {
            b = (uint8_t)rng();
        }
        memcpy(&expect[p.offset], p.data.data(), p.data.size());
    }
    for (auto &p : pieces) {
        // The lambda captures nothing and gets its Piece by pointer, so the vector must not be
        // resized while writes are pending.
        Coroutine *co = yavo_coroutine_create(
            [](void *o) {
                Piece *p = (Piece *)o;
                p->ret = blk_co_pwrite(p->blk, p->offset, p->data.size(), p->data.data());
                p->done = true;
            },
            &p);
        yavo_coroutine_enter(co);
    }
    ASSERT_TRUE(test_poll_until(yavo_get_aio_context(), [&] {
        for (auto &p : pieces) {
            if (!p.done) {
                return false;
            }
        }
        return true;
    }));
    for (auto &p : pieces) {
        EXPECT_EQ(p.ret, 0) << p.offset;
    }
    // Read back through the node, in pieces that straddle the writes.
    std::vector<uint8_t> got(kSize);
    // Shifting by 7 misaligns every read. The last one is cut to 1048569 bytes to end exactly at
    // kSize, and the first 7 bytes are fetched separately below.
    for (int64_t off = 0; off < kSize; off += 1 << 20) {
        ASSERT_EQ(blk_pread(blk, off + 7, std::min<int64_t>(1 << 20, kSize - off - 7), &got[off + 7]), 0);
    }
    ASSERT_EQ(blk_pread(blk, 0, 7, got.data()), 0);
    EXPECT_TRUE(got == expect);
    ASSERT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
    // And the file holds the same bytes.
    std::vector<uint8_t> disk(kSize);
    int fd = open(file_.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, disk.data(), kSize, 0), kSize);
    close(fd);
    EXPECT_TRUE(disk == expect);
}

INSTANTIATE_TEST_SUITE_P(Roads, FileAio,
                         ::testing::Values(std::make_pair("threads", false), std::make_pair("native", false),
                                           std::make_pair("io_uring", false), std::make_pair("native", true),
                                           std::make_pair("io_uring", true)));

TEST_F(FileAio, UnknownRoadIsRefused)
{
    Error *err = nullptr;
    EXPECT_EQ(open_raw("posix", false, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'aio' does not accept value 'posix'");
    error_free(err);
}

// A kernel (or sandbox) that refuses io_uring refuses the open with a
// clear error instead of falling back unseen. The refusal is made real in
// a child process by a seccomp filter on io_uring_setup.
TEST_F(FileAio, RefusedRingRefusesTheOpen)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A seccomp filter can't be removed from a process once installed, so only the child takes it
    // on. Forking after SetUp lets the child use the initialised block layer and the image path.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Loads the system call number; a match falls through to the EPERM result, anything else
        // jumps over that one instruction to the allow.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
        std::string msg;
        // Without no_new_privs an unprivileged process may not install a filter.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog)) {
            msg = "no seccomp";
        } else {
            Error *err = nullptr;
            BlockBackend *blk = open_raw("native", false, &err);
            msg = blk ? "opened" : error_get_pretty(err);
        }
        ssize_t n = write(fds[1], msg.data(), msg.size());
        // Leaving through _exit keeps the child from returning into the test runner and removing
        // the scratch directory the parent still uses.
        _exit(n == (ssize_t)msg.size() ? 0 : 1);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        got.append(buf, n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got == "no seccomp") {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    // The text after the colon is the filter's EPERM, passed back by ring setup as a negative
    // number and turned into words by file_uring_new.
    EXPECT_EQ(got, "Could not initialize AIO: Operation not permitted");
}

}  // namespace
