// qcow2 metadata bookkeeping while a node is open: the overlap check
// knows the refcount blocks created since the open; a write with forced
// unit access carries the table entries of its new clusters to the disk.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/yavo-io.h"

namespace {

class Qcow2MetadataTest : public ScratchImageTest {
protected:
    Qcow2MetadataTest() : ScratchImageTest("orvik-q2meta-XXXXXX") {}

    BlockBackend *open(Error **errp)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", img_.c_str());
        ydict_put(o, "file", f);
        return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
    }
    uint64_t be64_at(const std::string &b, size_t o)
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | (uint8_t)b[o + i];
        }
        return v;
    }
    void put_be64(size_t off, uint64_t v)
    {
        uint64_t be = GUINT64_TO_BE(v);
        int fd = ::open(img_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &be, 8, off), 8);
        close(fd);
    }
};

TEST_F(Qcow2MetadataTest, WritesOverRefcountBlocksMadeWhileOpenAreRefused)
{
    const int64_t C = 512;
    YDict *co = ydict_new();
    ydict_put_int(co, "cluster-size", C);
    create_qcow2_image(img_, 8 << 20, co);
    std::vector<uint8_t> d(C, 0x11);
    blk_ = open(&error_abort);
    ASSERT_EQ(blk_pwrite(blk_, 0, C, d.data()), 0);  // the first L2 table
    blk_unref(blk_);

    blk_ = open(&error_abort);
    // Far from guest cluster 0: new refcount blocks (256 clusters each).
    std::vector<uint8_t> big(1 << 20, 0x22);
    ASSERT_EQ(blk_pwrite(blk_, 4 << 20, big.size(), big.data()), 0);
    std::string b = read_file_bytes(img_);
    uint64_t reft = be64_at(b, 48);
    uint64_t last = 0;
    for (int i = 0; i < C / 8; i++) {
        uint64_t e = be64_at(b, reft + i * 8);
        if (e) {
            last = e;
        }
    }
    ASSERT_GT(last, (uint64_t)(256 * C));  // made by this session
    // Guest cluster 0 now claims that block as its data.
    uint64_t l2 = be64_at(b, be64_at(b, 40)) & UINT64_C(0x00fffffffffffe00);
    put_be64(l2, last | (UINT64_C(1) << 63));
    EXPECT_EQ(blk_pwrite(blk_, 0, C, d.data()), -EIO);
    blk_unref(blk_);
    blk_ = nullptr;
    b = read_file_bytes(img_);
    EXPECT_EQ(be64_at(b, 72) & 2, 2u);  // marked corrupt
}

TEST_F(Qcow2MetadataTest, ForcedUnitAccessWritesCarryTheirNewEntries)
{
    create_qcow2_image(img_, 8 << 20);
    blk_ = open(&error_abort);
    for (const char *cmd : {"write -P 0x5a 65536 4096", "write -f -P 0x5b 196608 4096"}) {
        GString *out = g_string_new(nullptr);
        EXPECT_EQ(yavo_io_command(blk_, cmd, out), 0) << out->str;
        g_string_free(out, true);
    }
    // What the file holds now, as a crash would leave it.
    std::string b = read_file_bytes(img_);
    uint64_t l2 = be64_at(b, be64_at(b, 40)) & UINT64_C(0x00fffffffffffe00);
    ASSERT_NE(l2, 0u);
    uint64_t e = be64_at(b, l2 + 3 * 8);
    EXPECT_NE(e & UINT64_C(0x00fffffffffffe00), 0u);
    EXPECT_EQ((uint8_t)b[(e & UINT64_C(0x00fffffffffffe00))], 0x5b);
}

}  // namespace
