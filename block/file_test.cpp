// The file protocol: its options, protocol prefixes, creation sizes,
// truncation modes and reads past the end of the file.
#include <errno.h>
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

}  // namespace
