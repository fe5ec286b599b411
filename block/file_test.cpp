// The file protocol: its options, protocol prefixes, creation sizes,
// truncation modes, reads from the page cache, the worker pool and past
// the end of the file, which reads leave the event loop, and what block
// status remembers of its data.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-file-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }
    off_t size_of(const std::string &f)
    {
        struct stat st;
        return stat(f.c_str(), &st) == 0 ? st.st_size : -1;
    }
    char *dir_ = nullptr;
};

TEST_F(FileTest, CreationRoundsToSectorsAndTakesTheProtocolPrefix)
{
    struct {
        const char *name;
        bool prefix;
        int64_t size;
        off_t want;
    } cases[] = {
        {"one.img", false, 1, 512},
        {"zero.img", false, 0, 0},
        {"exact.img", true, 4096, 4096},
        {"odd.img", true, 4097, 4608},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = path(c.name);
        std::string arg = (c.prefix ? "file:" : "") + f;
        ASSERT_EQ(bdrv_create_file(arg.c_str(), c.size, &error_abort), 0);
        EXPECT_EQ(size_of(f), c.want);
    }
}

TEST_F(FileTest, OpenOptionsAndPrefixes)
{
    std::string f = path("disk.img");
    ASSERT_EQ(bdrv_create_file(f.c_str(), 1 << 20, &error_abort), 0);
    struct {
        const char *driver_filename_prefix;
        const char *key, *value;
        const char *error;  // null: opens
    } cases[] = {
        {"", nullptr, nullptr, nullptr},
        {"file:", nullptr, nullptr, nullptr},
        {"", "locking", "off", nullptr},
        {"", "locking", "auto", nullptr},
        {"", "locking", "on", "locking=on is not supported on this host"},
        {"", "locking", "maybe", "Parameter 'locking' does not accept value 'maybe'"},
        {"", "aio", "threads", nullptr},
        {"", "aio", "fast", "Parameter 'aio' does not accept value 'fast'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.driver_filename_prefix) + (c.key ? c.key : "") + "=" +
                     (c.value ? c.value : ""));
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "file");
        ydict_put_str(o, "filename", (c.driver_filename_prefix + f).c_str());
        if (c.key) {
            ydict_put_str(o, c.key, c.value);
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &err);
        if (c.error) {
            EXPECT_EQ(bs, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            continue;
        }
        ASSERT_NE(bs, nullptr) << error_get_pretty(err);
        EXPECT_EQ(std::string(bs->filename), f);
        EXPECT_EQ(bdrv_getlength(bs), 1 << 20);
        bdrv_unref(bs);
    }
}

TEST_F(FileTest, TruncateModesAndReadsPastTheEnd)
{
    std::string f = path("t.img");
    ASSERT_EQ(bdrv_create_file(f.c_str(), 4096, &error_abort), 0);
    ASSERT_TRUE(g_file_set_contents(f.c_str(), std::string(4096, 'x').c_str(), 4096, nullptr));
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", f.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, &error_abort);
    struct {
        PreallocMode mode;
        int64_t size;
        int ret;
        const char *error;
    } cases[] = {
        {PREALLOC_MODE_METADATA, 8192, -ENOTSUP, "Unsupported preallocation mode 'metadata'"},
        {PREALLOC_MODE_OFF, 8192, 0, nullptr},
        {PREALLOC_MODE_FALLOC, 12288, 0, nullptr},
        {PREALLOC_MODE_FULL, 16384, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        Error *err = nullptr;
        EXPECT_EQ(blk_truncate(blk, c.size, true, c.mode, &err), c.ret);
        if (c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            continue;
        }
        EXPECT_EQ(size_of(f), c.size);
    }
    // The grown parts read as zeros; the old data stays.
    std::vector<char> buf(16384, 1);
    ASSERT_EQ(blk_pread(blk, 0, buf.size(), buf.data()), 0);
    EXPECT_EQ(std::string(buf.data(), 4096), std::string(4096, 'x'));
    EXPECT_EQ(std::string(buf.data() + 4096, 12288), std::string(12288, '\0'));
    blk_unref(blk);
    // A read of the protocol node that runs past the end of the file gets
    // zeros for the missing part.
    o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", f.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, o, 0, &error_abort);
    std::vector<char> tail(8192, 1);
    ASSERT_EQ(truncate(f.c_str(), 4096 + 100), 0);
    EXPECT_EQ(bdrv_pread(bs, 4096, 8192, tail.data()), 0);
    EXPECT_EQ(std::string(tail.data(), 100), std::string(100, '\0'));
    EXPECT_EQ(std::string(tail.data() + 100, 8092), std::string(8092, '\0'));
    bdrv_unref(bs);
}

// Buffered reads take what the page cache holds at once and leave the rest
// (pages that need the disk, the end of the file) to the worker pool. Each
// case runs on a fresh file whose middle was synced and dropped from the
// page cache, so that the cache holds exactly the two pieces written after.
TEST_F(FileTest, ReadsFromThePageCacheThePoolAndPastTheEnd)
{
    const int64_t end_data = 65536 + 100;  // file size; the node rounds it up
    struct {
        const char *what;
        int64_t offset;
        int64_t bytes;
    } cases[] = {
        {"cached data only", 0, 4096},
        {"cached data, then pages on disk", 0, 16384},
        {"pages on disk only", 8192, 8192},
        {"cached data up to the end, zeros past it", 65536, 512},
        {"the whole node", 0, 66048},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = path("r.img");
        int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string head(4096, 'a'), middle(end_data, 'c'), last(100, 'b');
        ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), 0), (ssize_t)middle.size());
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
        ASSERT_EQ(pwrite(fd, last.data(), last.size(), 65536), (ssize_t)last.size());
        close(fd);
        std::string want(66048, '\0');
        want.replace(0, middle.size(), middle);
        want.replace(0, head.size(), head);
        want.replace(65536, last.size(), last);

        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "file");
        ydict_put_str(o, "filename", f.c_str());
        BlockDriverState *bs = bdrv_open(nullptr, o, 0, &error_abort);
        std::vector<char> buf(c.bytes, 1);
        ASSERT_EQ(bdrv_pread(bs, c.offset, c.bytes, buf.data()), 0);
        EXPECT_EQ(std::string(buf.data(), buf.size()), want.substr(c.offset, c.bytes));
        // Again, now that the pool's reads left every page in the cache.
        std::fill(buf.begin(), buf.end(), 1);
        ASSERT_EQ(bdrv_pread(bs, c.offset, c.bytes, buf.data()), 0);
        EXPECT_EQ(std::string(buf.data(), buf.size()), want.substr(c.offset, c.bytes));
        bdrv_unref(bs);
        EXPECT_EQ(size_of(f), end_data);
    }
}

// A read whose caller has other requests in flight goes to the worker
// pool from 64 KiB on, even when the page cache holds its data; every
// other read is copied from the cache at once. The copy at once never
// suspends the reading coroutine, a read on the pool always does. The
// hint passes through the raw and qcow2 formats to their file.
TEST_F(FileTest, LargeReadsMarkedForThePoolLeaveTheEventLoop)
{
    struct Read {
        BlockBackend *blk;
        int64_t bytes;
        int flags;
        std::vector<char> buf;
        bool done = false;
        int ret = 1;
    };
    auto entry = [](void *opaque) {
        Read *r = (Read *)opaque;
        struct iovec iov = {r->buf.data(), (size_t)r->bytes};
        YAVOIOVector v;
        yavo_iovec_init_external(&v, &iov, 1);
        r->ret = blk_co_preadv(r->blk, 0, r->bytes, &v, r->flags);
        r->done = true;
    };
    // Whether the read finished before the coroutine first gave way; the
    // data must match either way.
    auto reads_at_once = [&](BlockBackend *blk, int64_t bytes, int flags, const std::string &want) {
        Read r{blk, bytes, flags, std::vector<char>(bytes, 1)};
        yavo_coroutine_enter(yavo_coroutine_create(entry, &r));
        bool at_once = r.done;
        EXPECT_TRUE(test_poll_until(yavo_get_aio_context(), [&] { return r.done; }));
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(std::string(r.buf.data(), bytes), want.substr(0, bytes));
        return at_once;
    };
    const int64_t size = 1 << 20;
    std::string data(size, '\0');
    for (int64_t i = 0; i < size; i++) {
        data[i] = (char)(i * 7 + i / 4096);
    }
    struct {
        const char *format;  // over the file node; null: the file node itself
        int64_t bytes;
        bool marked;
        bool at_once;
    } cases[] = {
        {nullptr, 262144, false, true},
        {nullptr, 4096, true, true},
        {nullptr, 65536 - 512, true, true},
        {nullptr, 65536, true, false},
        {nullptr, 262144, true, false},
        {"raw", 262144, false, true},
        {"raw", 262144, true, false},
        {"qcow2", 262144, false, true},
        {"qcow2", 262144, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.format ? c.format : "file") + " " + std::to_string(c.bytes) +
                     (c.marked ? " marked" : ""));
        std::string f = path("p.img");
        unlink(f.c_str());
        BlockBackend *blk;
        if (!c.format) {
            YDict *o = ydict_new();
            ydict_put_str(o, "driver", "file");
            ydict_put_str(o, "filename", f.c_str());
            ASSERT_EQ(bdrv_create_file(f.c_str(), size, &error_abort), 0);
            blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        } else {
            if (!strcmp(c.format, "qcow2")) {
                create_qcow2_image(f, size);
            } else {
                ASSERT_EQ(bdrv_create_file(f.c_str(), size, &error_abort), 0);
            }
            blk = open_image_over_file(f, true, &error_abort, c.format);
        }
        // Written through the node: every page is in the cache.
        ASSERT_EQ(blk_pwrite(blk, 0, size, data.data()), 0);
        if (!reads_at_once(blk, 4096, 0, data)) {
            blk_unref(blk);
            GTEST_SKIP() << "this file system refuses reads that do not wait";
        }
        EXPECT_EQ(reads_at_once(blk, c.bytes, c.marked ? BDRV_REQ_PREFER_POOL : 0, data), c.at_once);
        blk_unref(blk);
    }
}

// Block status remembers one data extent of the file, so that a walk over
// it asks the host once; what makes holes in the file (a discard, a shrink
// followed by a grow) must show at once, and writes into a hole too.
TEST_F(FileTest, StatusCacheFollowsDiscardsSizeChangesAndWrites)
{
    const int64_t mib = 1 << 20;
    std::string f = path("s.img");
    int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string data(mib, 'd');
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
    ASSERT_EQ(ftruncate(fd, 2 * mib), 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "file");
    ydict_put_str(o, "filename", f.c_str());
    ydict_put_str(o, "discard", "unmap");
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, &error_abort);
    BlockDriverState *bs = blk_bs(blk);
    // Whether the 64 KiB at offset hold data (1) or read as zeros (0).
    auto data_at = [&](int64_t offset) {
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int st = bdrv_block_status(bs, offset, 65536, &pnum, &map, &file);
        EXPECT_GE(st, 0);
        EXPECT_EQ(pnum, 65536);
        EXPECT_TRUE(st & BDRV_BLOCK_OFFSET_VALID);
        EXPECT_EQ(map, offset);
        EXPECT_EQ(file, bs);
        EXPECT_NE(!(st & BDRV_BLOCK_DATA), !(st & BDRV_BLOCK_ZERO));
        return (st & BDRV_BLOCK_DATA) ? 1 : 0;
    };
    struct {
        const char *what;
        std::function<void()> change;
        std::vector<std::pair<int64_t, int>> expect;  // offset, data
    } steps[] = {
        {"as written", [] {}, {{0, 1}, {256 << 10, 1}, {mib - 65536, 1}, {mib, 0}, {2 * mib - 65536, 0}}},
        {"a discard inside the remembered extent",
         [&] { ASSERT_EQ(blk_pdiscard(blk, 256 << 10, 256 << 10), 0); },
         {{0, 1}, {256 << 10, 0}, {448 << 10, 0}, {512 << 10, 1}, {mib - 65536, 1}}},
        {"a shrink and a grow",
         [&] {
             ASSERT_EQ(blk_truncate(blk, 128 << 10, true, PREALLOC_MODE_OFF, &error_abort), 0);
             ASSERT_EQ(blk_truncate(blk, 2 * mib, true, PREALLOC_MODE_OFF, &error_abort), 0);
         },
         {{0, 1}, {64 << 10, 1}, {128 << 10, 0}, {512 << 10, 0}, {mib - 65536, 0}}},
        {"a write into the hole",
         [&] { ASSERT_EQ(blk_pwrite(blk, 512 << 10, 65536, data.data()), 0); },
         {{512 << 10, 1}, {576 << 10, 0}, {0, 1}}},
    };
    for (auto &step : steps) {
        SCOPED_TRACE(step.what);
        // The walk before the change fills the cache.
        for (int64_t off = 0; off < 2 * mib; off += 65536) {
            data_at(off);
        }
        step.change();
        for (auto &e : step.expect) {
            SCOPED_TRACE(e.first);
            EXPECT_EQ(data_at(e.first), e.second);
        }
    }
    blk_unref(blk);
}

}  // namespace
