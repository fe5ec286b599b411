// The null drivers: options, file names, what reads give and what block
// status says, with and without a latency.
#include <errno.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

struct NullCase {
    const char *driver;
    const char *filename;  // null: none given
    const char *size;      // null: default; quoted: string
    int64_t latency;       // -2: not given
    bool read_zeroes;
    const char *error;     // null: opens
    int64_t length;
};

TEST(NullDrivers, OptionsFileNamesReadsAndStatus)
{
    test_main_ctx();
    bdrv_init();
    const int64_t G = INT64_C(1) << 30;
    const NullCase cases[] = {
        {"null-co", nullptr, nullptr, -2, false, nullptr, G},
        {"null-aio", nullptr, nullptr, -2, true, nullptr, G},
        {"null-co", "null-co://", "'64M'", -2, true, nullptr, 64 << 20},
        {"null-aio", "null-aio://", "4096", 1000000, false, nullptr, 4096},
        {"null-co", nullptr, "1048576", 1000000, true, nullptr, 1 << 20},
        {"null-co", "null-co:///tmp/disk", nullptr, -2, false,
         "The only allowed filename for this driver is 'null-co://'"},
        {"null-aio", "null-co://", nullptr, -2, false,
         "The only allowed filename for this driver is 'null-aio://'"},
        {"null-co", nullptr, nullptr, -1, false, "latency-ns is invalid"},
        {"null-co", nullptr, "'huge'", -2, false, "Parameter 'size' expects a size"},
    };
    for (const NullCase &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + (c.filename ? c.filename : "") + " " +
                     (c.size ? c.size : ""));
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", c.driver);
        if (c.filename) {
            ydict_put_str(o, "filename", c.filename);
        }
        if (c.size && c.size[0] == '\'') {
            ydict_put_str(o, "size", std::string(c.size + 1, strlen(c.size) - 2).c_str());
        } else if (c.size) {
            ydict_put_int(o, "size", g_ascii_strtoll(c.size, nullptr, 10));
        }
        if (c.latency != -2) {
            ydict_put_int(o, "latency-ns", c.latency);
        }
        ydict_put_bool(o, "read-zeroes", c.read_zeroes);
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &err);
        if (c.error) {
            ASSERT_EQ(blk, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
            continue;
        }
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        BlockDriverState *bs = blk_bs(blk);
        EXPECT_EQ(blk_getlength(blk), c.length);
        // "read-zeroes" is always given here, so the options name the node.
        EXPECT_STREQ(bs->exact_filename, "");
        EXPECT_TRUE(g_str_has_prefix(bs->filename, "json:{")) << bs->filename;
        // Writes are dropped; reads give zeros or leave the buffer alone.
        std::vector<uint8_t> buf(4096, 0xEE);
        EXPECT_EQ(blk_pwrite(blk, 0, buf.size(), buf.data()), 0);
        EXPECT_EQ(blk_pread(blk, 0, buf.size(), buf.data()), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, c.read_zeroes ? 0 : 0xEE));
        EXPECT_EQ(blk_flush(blk), 0);
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int st = bdrv_block_status(bs, 512, 1024, &pnum, &map, &file);
        EXPECT_EQ(st & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID),
                  BDRV_BLOCK_OFFSET_VALID | (c.read_zeroes ? BDRV_BLOCK_ZERO : 0));
        EXPECT_EQ(pnum, 1024);
        EXPECT_EQ(map, 512);
        EXPECT_EQ(file, bs);
        blk_unref(blk);
    }
}

}  // namespace
