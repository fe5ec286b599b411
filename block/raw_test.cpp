// The raw format: windows into the file, their checks, and the guard of
// the first sector of images whose format was probed.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

// Checks raw windows from both sides: requests go in through a BlockBackend, and the bytes they
// should have touched are read straight from the image file. SetUp gives each test its own scratch
// directory and image, open() builds the options for the backend, and file_bytes() reads the
// result at absolute file offsets. A test has to add the window's offset itself when it compares
// the two.
class RawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-raw-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        file_ = std::string(dir_) + "/disk.img";
        fill();
    }
    // Four MiB, each MiB filled with its number.
    void fill()
    {
        std::string data;
        for (char m = 1; m <= 4; m++) {
            // The fill is the byte value 1 to 4, not a digit, so a byte tells which MiB it came
            // from: file offset 3145728 holds 4.
            data += std::string(1 << 20, m);
        }
        ASSERT_TRUE(g_file_set_contents(file_.c_str(), data.data(), data.size(), nullptr));
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // With fmt null the format is probed.
    BlockBackend *open(const char *fmt, const char *offset, const char *size, Error **errp)
    {
        YDict *o = ydict_new();
        // Returns before offset and size are looked at, so a probed open covers the whole file.
        if (!fmt) {
            ydict_put_str(o, "filename", file_.c_str());
            return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
        }
        ydict_put_str(o, "driver", fmt);
        if (offset) {
            ydict_put_str(o, "offset", offset);
        }
        if (size) {
            ydict_put_str(o, "size", size);
        }
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", file_.c_str());
        ydict_put(o, "file", f);
        return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
    }

    std::string file_bytes(size_t off, size_t len)
    {
        // The file is read anew on each call. An offset past its end makes substr throw, and a
        // range that crosses the end comes back shorter.
        return read_file_bytes(file_).substr(off, len);
    }

    char *dir_ = nullptr;
    std::string file_;
};

TEST_F(RawTest, WindowsIntoTheFile)
{
    const int64_t M = 1 << 20;
    // Rows that expect an error leave out the last members, which are then zero. The sum check is
    // tried one byte too far: 1048576 + 3145729 = 4194305.
    struct {
        const char *offset, *size;
        const char *error;  // null: opens
        int64_t length;
        char first;  // the byte disk offset 0 reads
    } cases[] = {
        {nullptr, nullptr, nullptr, 4 * M, 1},
        {"1M", nullptr, nullptr, 3 * M, 2},
        {"1M", "2M", nullptr, 2 * M, 2},
        {"3145728", "1048576", nullptr, M, 4},
        {"4M", nullptr, nullptr, 0, 0},
        {"5M", nullptr, "Offset (5242880) cannot be greater than size of the containing file (4194304)"},
        {"1M", "3145729", "The sum of offset (1048576) and size (3145729) has to be smaller or "
                          "equal to the  actual size of the containing file (4194304)"},
        {nullptr, "1000", "Specified size is not multiple of 512"},
        {"lots", nullptr, "offset"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.offset ? c.offset : "-") + " " + (c.size ? c.size : "-"));
        Error *err = nullptr;
        BlockBackend *blk = open("raw", c.offset, c.size, &err);
        if (c.error) {
            ASSERT_EQ(blk, nullptr);
            EXPECT_NE(strstr(error_get_pretty(err), c.error), nullptr) << error_get_pretty(err);
            error_free(err);
            continue;
        }
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        EXPECT_EQ(blk_getlength(blk), c.length);
        // A window that starts at the end of the file opens with length 0 and has no byte to read
        // or map.
        if (c.length) {
            char b = 0;
            ASSERT_EQ(blk_pread(blk, 0, 1, &b), 0);
            EXPECT_EQ(b, c.first);
            // Block status maps into the file at the window's offset.
            int64_t pnum = 0, map = -1;
            BlockDriverState *file = nullptr;
            int st = bdrv_block_status(blk_bs(blk), 4096, 4096, &pnum, &map, &file);
            EXPECT_GE(st, 0);
            // The first byte gives the window's start: with offset 1M it is 2, so disk offset 4096
            // maps to 1048576 + 4096 = 1052672.
            EXPECT_EQ(map, 4096 + (c.offset ? (int64_t)(c.first - 1) * M : 0));
            EXPECT_EQ(file, blk_bs(blk)->file->bs);
        }
        blk_unref(blk);
    }
}

TEST_F(RawTest, FixedWindowKeepsWritesInsideAndCannotResize)
{
    const int64_t M = 1 << 20;
    BlockBackend *blk = open("raw", "1M", "1M", &error_abort);
    std::vector<char> w(4096, 'w');
    EXPECT_EQ(blk_pwrite(blk, M - 4096, w.size(), w.data()), 0);
    // One byte further than the write above, so it would end at M + 1, just outside the window.
    EXPECT_LT(blk_pwrite(blk, M - 4095, w.size(), w.data()), 0);
    EXPECT_EQ(file_bytes(2 * M - 4096, 4096), std::string(4096, 'w'));
    // The file goes on behind the window, and its third MiB must still hold the fill.
    EXPECT_EQ(file_bytes(2 * M, 4096), std::string(4096, 3));
    Error *err = nullptr;
    // Refused although the file has room: 1M + 2M is below its 4 MiB.
    EXPECT_EQ(blk_truncate(blk, 2 * M, false, PREALLOC_MODE_OFF, &err), -ENOTSUP);
    EXPECT_STREQ(error_get_pretty(err), "Cannot resize fixed-size raw disks");
    error_free(err);
    blk_unref(blk);

    // Without a fixed size the file grows behind the offset.
    blk = open("raw", "1M", nullptr, &error_abort);
    ASSERT_EQ(blk_truncate(blk, 5 * M, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk), 5 * M);
    // The window's 5 MiB plus the 1 MiB in front of it.
    EXPECT_EQ(read_file_bytes(file_).size(), (size_t)(6 * M));
    blk_unref(blk);
}

TEST_F(RawTest, ProbedImagesKeepTheirFirstSectorRaw)
{
    std::vector<uint8_t> hdr(512, 0);
    const uint8_t magic[] = {'Q', 'F', 'I', 0xfb, 0, 0, 0, 3};
    memcpy(hdr.data(), magic, sizeof(magic));
    std::vector<uint8_t> zeros(512, 0);
    struct {
        const char *fmt;  // null: probed
        int64_t offset;
        const std::vector<uint8_t> *data;
        int ret;
    } cases[] = {
        {nullptr, 0, &hdr, -EPERM},
        {nullptr, 0, &zeros, 0},
        {nullptr, 512, &hdr, 0},  // only the first sector is guarded
        {"raw", 0, &hdr, 0},      // the format was given
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.fmt ? c.fmt : "probed") + " at " + std::to_string(c.offset));
        BlockBackend *blk = open(c.fmt, nullptr, nullptr, &error_abort);
        // The fill matches no other format, so probing also ends at raw.
        EXPECT_STREQ(bdrv_get_format_name(blk_bs(blk)), "raw");
        EXPECT_EQ(blk_pwrite(blk, c.offset, 512, c.data->data()), c.ret);
        // Closed before the file is read back and refilled; the next pass opens, and where asked
        // probes, the image again.
        blk_unref(blk);
        // A refused write must leave the sector as filled; both offsets used lie in the first MiB,
        // hence the 1.
        std::string want = c.ret ? std::string(512, 1) : std::string(c.data->begin(), c.data->end());
        EXPECT_EQ(file_bytes(c.offset, 512), want);
        // Back to raw contents for the next case.
        fill();
    }
    // An unaligned write into the first sector is widened, then probed.
    BlockBackend *blk = open(nullptr, nullptr, nullptr, &error_abort);
    std::vector<uint8_t> zero_hdr(512, 0);
    // Zeroes the sector first, so that what surrounds the short writes below is known.
    ASSERT_EQ(blk_pwrite(blk, 0, 512, zero_hdr.data()), 0);
    EXPECT_EQ(blk_pwrite(blk, 0, 8, magic), -EPERM);
    // The same bytes pass here because the widened sector still begins with zeros.
    EXPECT_EQ(blk_pwrite(blk, 100, 8, magic), 0);
    blk_unref(blk);
}

}  // namespace
