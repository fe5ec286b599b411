// Block sizes, geometry checks and guesses, whole-backend reads and the
// CD-ROM tables of contents.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/block/block.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Gives the image-based tests a raw disk in a private temporary directory. A test calls image to
// build the file and open it as a writable backend, then passes that backend to the function it
// checks. The fixture keeps one path and one backend at a time, so a test that needs several
// images must release the current backend before it asks for the next.
class BlockConfImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("blkconf-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        // The backend goes first because it holds the file open. The file then has to be gone
        // before rmdir, which removes only empty directories. Tests that cleared blk_ themselves
        // are skipped here, which avoids a second unref.
        if (blk_) {
            blk_unref(blk_);
        }
        unlink(path_.c_str());
        rmdir(dir_);
        g_free(dir_);
    }
    // A raw image of size bytes (sparse), with data written at offset 0.
    BlockBackend *image(int64_t size, const std::vector<uint8_t> &head = {})
    {
        // The name is the same for each image of a test, so O_TRUNC wipes what an earlier call
        // wrote.
        path_ = std::string(dir_) + "/disk.img";
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // ftruncate sets the length without writing data. Bytes beyond head therefore read as
        // zero, which the whole-backend read test relies on.
        EXPECT_EQ(ftruncate(fd, size), 0);
        if (!head.empty()) {
            EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
        }
        close(fd);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "raw");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", path_.c_str());
        blk_ = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        return blk_;
    }

    char *dir_ = nullptr;
    std::string path_;
    BlockBackend *blk_ = nullptr;
};

// A master boot record whose first partition ends at the given head and
// sector and covers count sectors.
std::vector<uint8_t> mbr(uint8_t end_head, uint8_t end_sector, uint32_t count)
{
    std::vector<uint8_t> b(512, 0);
    // The first partition entry starts at 0x1BE. Bytes 5 and 6 hold the ending head and sector,
    // and bytes 12 to 15 the sector count, low byte first: 1000 is stored as E8 03 00 00.
    uint8_t *e = b.data() + 0x1BE;
    e[5] = end_head;
    e[6] = end_sector;
    e[12] = (uint8_t)count;
    e[13] = (uint8_t)(count >> 8);
    e[14] = (uint8_t)(count >> 16);
    e[15] = (uint8_t)(count >> 24);
    // The 55 AA signature in the last two bytes marks the sector as a boot record.
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST_F(BlockConfImage, GeometryGuessFollowsSizeAndPartitionTable)
{
    const int64_t MiB = 1 << 20;
    // Cylinders are the sector count divided by heads times sectors, rounded down. 20 MiB is 40960
    // sectors, which gives 40 at 16 x 63 and 80 at 16 x 32. 2 GiB gives 4161, and 8 GiB would give
    // 16644, so the table expects the cap of 16383. Head numbers start at 0, so an end head of 254
    // means 255 heads.
    struct Case {
        const char *what;
        int64_t size;
        std::vector<uint8_t> head;
        uint32_t cyls, heads, secs;
        int trans;
    } cases[] = {
        {"blank 20 MiB", 20 * MiB, {}, 40, 16, 63, BLKCONF_TRANS_NONE},
        {"blank 2 GiB", 2048 * MiB, {}, 4161, 16, 63, BLKCONF_TRANS_LBA},
        {"255 heads, small", 20 * MiB, mbr(254, 63, 1000), 40, 16, 63, BLKCONF_TRANS_LARGE},
        {"255 heads, large", 8192 * MiB, mbr(254, 63, 1000), 16383, 16, 63, BLKCONF_TRANS_LBA},
        {"16 heads, 32 secs", 20 * MiB, mbr(15, 32, 1000), 80, 16, 32, BLKCONF_TRANS_NONE},
        {"entry with sector 0 skipped", 20 * MiB, mbr(15, 0, 1000), 40, 16, 63,
         BLKCONF_TRANS_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockBackend *blk = image(c.size, c.head);
        uint32_t cyls = 0, heads = 0, secs = 0;
        int trans = BLKCONF_TRANS_AUTO;
        hd_geometry_guess(blk, &cyls, &heads, &secs, &trans);
        EXPECT_EQ(cyls, c.cyls);
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(secs, c.secs);
        EXPECT_EQ(trans, c.trans);
        // A translation the user chose wins.
        trans = BLKCONF_TRANS_RECHS;
        hd_geometry_guess(blk, &cyls, &heads, &secs, &trans);
        EXPECT_EQ(trans, BLKCONF_TRANS_RECHS);
        // image overwrites blk_, so each round drops its backend first. Clearing the pointer stops
        // TearDown from releasing it again after the last round.
        blk_unref(blk_);
        blk_ = nullptr;
    }
}

TEST_F(BlockConfImage, GeometryChecksEachValueInOrder)
{
    // Limits are 65535, 16 and 255. The row with 70000 cylinders and zero heads and sectors has
    // three bad values and expects only the cylinder message, which pins down the order of the
    // checks.
    struct Case {
        uint32_t cyls, heads, secs;
        const char *error;  // null: accepted
    } cases[] = {
        {100, 16, 63, nullptr},
        {0, 16, 63, "cyls must be between 1 and 65535"},
        {70000, 0, 0, "cyls must be between 1 and 65535"},
        {100, 17, 63, "heads must be between 1 and 16"},
        {100, 16, 0, "secs must be between 1 and 255"},
        {100, 16, 256, "secs must be between 1 and 255"},
    };
    BlockBackend *blk = image(1 << 20);
    for (const Case &c : cases) {
        BlockDevConf conf = {};
        conf.blk = blk;
        conf.cyls = c.cyls;
        conf.heads = c.heads;
        conf.secs = c.secs;
        int trans = BLKCONF_TRANS_AUTO;
        Error *err = nullptr;
        bool ok = blkconf_geometry(&conf, &trans, 65535, 16, 255, &err);
        if (c.error) {
            EXPECT_FALSE(ok);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_TRUE(ok);
            // An accepted geometry also resolves the automatic translation: 100 cylinders must
            // come back as no translation.
            EXPECT_EQ(trans, BLKCONF_TRANS_NONE);
        }
    }
}

TEST(BlockConfSizes, ChecksInOrder)
{
    // The two large min_io_size rows sit on either side of the limit: 65535 blocks of 4096 bytes
    // pass and 65536 fail. Both products still fit in 32 bits. Each failing row breaks one rule,
    // so its message identifies the check.
    struct Case {
        uint32_t log, phys, min_io, opt_io, discard;
        const char *error;
    } cases[] = {
        {0, 0, 0, 0, BLKCONF_DISCARD_UNSET, nullptr},
        {4096, 512, 0, 0, BLKCONF_DISCARD_UNSET,
         "logical_block_size > physical_block_size not supported"},
        {4096, 4096, 65535u * 4096, 0, BLKCONF_DISCARD_UNSET, nullptr},
        {4096, 4096, 65536u * 4096, 0, BLKCONF_DISCARD_UNSET,
         "min_io_size must not exceed 65535 logical blocks"},
        {4096, 4096, 512, 0, BLKCONF_DISCARD_UNSET,
         "min_io_size must be a multiple of logical_block_size"},
        {4096, 4096, 0, 1024, BLKCONF_DISCARD_UNSET,
         "opt_io_size must be a multiple of logical_block_size"},
        {4096, 4096, 0, 0, 512, "discard_granularity must be a multiple of logical_block_size"},
    };
    for (const Case &c : cases) {
        BlockDevConf conf = {};
        // The configuration has no backend here, so the defaults taken from one are switched off.
        conf.backend_defaults = ON_OFF_AUTO_OFF_;
        conf.logical_block_size = c.log;
        conf.physical_block_size = c.phys;
        conf.min_io_size = c.min_io;
        conf.opt_io_size = c.opt_io;
        conf.discard_granularity = c.discard;
        Error *err = nullptr;
        bool ok = blkconf_blocksizes(&conf, &err);
        if (c.error) {
            EXPECT_FALSE(ok);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
            // Zero block sizes in the first row mean unset and must have been replaced by a real
            // size, while an unset discard granularity has to stay unset.
            EXPECT_NE(conf.logical_block_size, 0u);
            EXPECT_EQ(conf.discard_granularity, BLKCONF_DISCARD_UNSET);
        }
    }
}

TEST_F(BlockConfImage, ReadAllChecksTheSizeAndFillsTheBuffer)
{
    std::vector<uint8_t> head(4096);
    for (size_t i = 0; i < head.size(); i++) {
        // Multiplying by an odd number makes the bytes run through all 256 values before
        // repeating, so shifted or swapped data inside such a run would show up in the compare.
        head[i] = (uint8_t)(i * 7 + 1);
    }
    BlockBackend *blk = image(64 * 1024, head);
    std::vector<uint8_t> buf(64 * 1024, 0);
    Error *err = nullptr;
    // The device argument only names the device in messages; the backend
    // is not attached to any.
    EXPECT_TRUE(blk_check_size_and_read_all(blk, (DeviceState *)nullptr, buf.data(), buf.size(),
                                            &err));
    EXPECT_EQ(memcmp(buf.data(), head.data(), head.size()), 0);
    // The rest of the file was never written, so these bytes must read as zero.
    for (size_t i = head.size(); i < buf.size(); i++) {
        ASSERT_EQ(buf[i], 0) << i;
    }
}

TEST(CdromToc, Layouts)
{
    // Bytes 0 and 1 hold the length without themselves, hence 18 for 20 bytes. 1000 sectors end at
    // 0x03E8 as a block address. As a time, 150 frames are added: 1150 frames at 75 per second are
    // 15 seconds and 25 frames. Start track 0xAA leaves only the lead-out entry, 12 bytes in all.
    struct Case {
        int nb_sectors, msf, start;
        int len;
        std::vector<uint8_t> want;
    } cases[] = {
        {1000, 0, 1, 20,
         {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x16, 0xAA, 0, 0, 0, 0x03, 0xE8}},
        {1000, 1, 0, 20,
         {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x16, 0xAA, 0, 0, 0, 15, 25}},
        {0, 1, 0xAA, 12, {0, 10, 1, 1, 0, 0x16, 0xAA, 0, 0, 0, 2, 0}},
        {1000, 0, 2, -1, {}},
    };
    for (const Case &c : cases) {
        uint8_t buf[20] = {};
        int len = cdrom_read_toc(c.nb_sectors, buf, c.msf, c.start);
        ASSERT_EQ(len, c.len);
        // The failing row answers -1, which can't serve as the end of a range.
        if (len > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.want);
        }
    }
}

TEST(CdromToc, FullTocDescribesLeadOutAndTrackOne)
{
    uint8_t buf[48];
    ASSERT_EQ(cdrom_read_toc_raw(1000, buf, 1, 1), 48);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 46);
    // Four header bytes come before descriptors of 11 bytes each, so 4 + 4 * 11 gives the 48
    // bytes. The lead-out is the third descriptor and track one the fourth.
    const uint8_t *a2 = buf + 4 + 2 * 11;
    EXPECT_EQ(a2[3], 0xA2);
    EXPECT_EQ(a2[8], 0);  // 1150 frames = 0:15:25
    EXPECT_EQ(a2[9], 15);
    EXPECT_EQ(a2[10], 25);
    const uint8_t *t1 = buf + 4 + 3 * 11;
    EXPECT_EQ(t1[3], 0x01);
    EXPECT_EQ(t1[9], 2);
    // The second call refills the same buffer, so a2 now points at the block-address form of the
    // lead-out, 1000 being 0x03E8.
    ASSERT_EQ(cdrom_read_toc_raw(1000, buf, 0, 1), 48);
    EXPECT_EQ(std::vector<uint8_t>(a2 + 7, a2 + 11), (std::vector<uint8_t>{0, 0, 0x03, 0xE8}));
    EXPECT_EQ(buf[4 + 10], 0);  // A0 PFRAME
    EXPECT_EQ(buf[4 + 8], 1);   // A0 PMIN: first track
}

}  // namespace
