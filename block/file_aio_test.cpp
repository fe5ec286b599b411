// The file protocol's submission roads: "aio" threads, native and io_uring
// (with and without the host cache) move the same bytes.
#include <fcntl.h>
#include <string.h>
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

constexpr int64_t kSize = 8 << 20;

struct Piece {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    int ret = 1;
    bool done = false;
};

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
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        close(fd);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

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
        p.offset = (int64_t)i * (kSize / 300) + rng() % 1000;
        p.data.resize(1 + rng() % 20000);
        for (auto &b : p.data) {
            b = (uint8_t)rng();
        }
        memcpy(&expect[p.offset], p.data.data(), p.data.size());
    }
    for (auto &p : pieces) {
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

}  // namespace
