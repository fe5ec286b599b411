// qcow2 zero writes inside clusters, compressed write edges, and images
// that claim a raw external data file they do not have.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "schema/ymp-support.h"
#include "yapi/yapi-emit-events.h"

namespace {

class Qcow2WriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-q2w-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    BlockBackend *open(const std::string &file, YDict *o, Error **errp)
    {
        ydict_put_str(o, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", file.c_str());
        ydict_put(o, "file", f);
        return blk_new_open(nullptr, o, BDRV_O_RDWR, errp);
    }
    off_t size_of(const std::string &f)
    {
        struct stat st;
        return stat(f.c_str(), &st) == 0 ? st.st_size : -1;
    }
    uint64_t be64_at(const std::string &bytes, size_t o)
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | (uint8_t)bytes[o + i];
        }
        return v;
    }
    // The L2 entry of guest cluster `index` of a closed image (64 KiB
    // clusters, first L2 table only).
    uint64_t l2_entry(const std::string &file, uint64_t index)
    {
        std::string b = read_file_bytes(file);
        uint64_t l1 = be64_at(b, 40);
        uint64_t l2 = be64_at(b, l1) & UINT64_C(0x00fffffffffffe00);
        return l2 ? be64_at(b, l2 + index * 8) : 0;
    }
    char *dir_ = nullptr;
};

TEST_F(Qcow2WriteTest, ZeroWritesInsideAClusterAvoidAllocatingIt)
{
    const int64_t C = 65536;
    std::string base = path("base.qcow2");
    create_qcow2_image(base, 8 * C);
    {
        BlockBackend *b = open(base, ydict_new(), &error_abort);
        std::vector<uint8_t> d(C, 0xB0);
        ASSERT_EQ(blk_pwrite(b, 2 * C, C, d.data()), 0);  // backing data in cluster 2
        blk_unref(b);
    }
    struct {
        const char *name;
        bool backing;
        int64_t data_cluster;  // cluster written with 0x11 first, or -1
        int64_t zero_at;       // 512 zero bytes here
        bool allocates;        // the cluster needs a host cluster afterwards
        uint8_t around;        // what the rest of the cluster reads
    } cases[] = {
        {"unallocated", false, -1, C + 1000, false, 0},
        {"over data", false, 1, C + 1000, true, 0x11},
        {"over zero backing", true, -1, C + 1000, false, 0},
        {"over backing data", true, -1, 2 * C + 1000, true, 0xB0},
        {"at the start", false, -1, C, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = path("top.qcow2");
        unlink(img.c_str());
        YDict *co = ydict_new();
        if (c.backing) {
            ydict_put_str(co, "backing-file", base.c_str());
            ydict_put_str(co, "backing-fmt", "qcow2");
        }
        create_qcow2_image(img, 8 * C, co);
        BlockBackend *blk = open(img, ydict_new(), &error_abort);
        if (c.data_cluster >= 0) {
            std::vector<uint8_t> d(C, 0x11);
            ASSERT_EQ(blk_pwrite(blk, c.data_cluster * C, C, d.data()), 0);
        }
        // The L2 table exists already, so only a data cluster could grow
        // the file.
        std::vector<uint8_t> last(512, 0x77);
        ASSERT_EQ(blk_pwrite(blk, 7 * C, 512, last.data()), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        off_t before = size_of(img);
        ASSERT_EQ(blk_pwrite_zeroes(blk, c.zero_at, 512, 0), 0);
        int64_t cstart = c.zero_at & ~(C - 1);
        std::vector<uint8_t> r(C);
        ASSERT_EQ(blk_pread(blk, cstart, C, r.data()), 0);
        for (int64_t i = 0; i < C; i++) {
            bool zeroed = cstart + i >= c.zero_at && cstart + i < c.zero_at + 512;
            ASSERT_EQ(r[i], zeroed ? 0 : c.around) << i;
        }
        blk_unref(blk);
        uint64_t e = l2_entry(img, cstart / C);
        if (c.allocates) {
            EXPECT_NE(e & UINT64_C(0x00fffffffffffe00), 0u);
        } else {
            EXPECT_EQ(e, 1u);  // a zero cluster, nothing allocated
            EXPECT_EQ(size_of(img), before);
        }
    }
}

TEST_F(Qcow2WriteTest, ImagesClaimingARawDataFileAreRefused)
{
    std::string img = path("claims.qcow2");
    create_qcow2_image(img, 1 << 20);
    {
        Error *err = nullptr;
        YDict *o = ydict_new();
        ydict_put_str(o, "data-file", "somewhere");
        EXPECT_EQ(open(img, o, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "'data-file' can only be set for images with an external data file");
        error_free(err);
    }
    // Autoclear bit 1 (raw external data) without an external data file.
    int fd = ::open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t bit = 2;
    ASSERT_EQ(pwrite(fd, &bit, 1, 88 + 7), 1);
    ::close(fd);
    Error *err = nullptr;
    EXPECT_EQ(open(img, ydict_new(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "data-file-raw requires a data file");
    error_free(err);
}

struct Corruption {
    std::string device, node, msg;
    bool has_offset, fatal;
    int64_t offset;
};

void capture_corruption(YapiEventId id, YDict *ymp, void *opaque)
{
    if (id != YAPI_EVENT_BLOCK_IMAGE_CORRUPTED) {
        return;
    }
    YDict *d = ydict_get_ydict(ymp, "data");
    ((std::vector<Corruption> *)opaque)
        ->push_back({ydict_get_str(d, "device"),
                     ydict_haskey(d, "node-name") ? ydict_get_str(d, "node-name") : "",
                     ydict_get_str(d, "msg"), ydict_haskey(d, "offset"),
                     ydict_get_bool(d, "fatal"),
                     ydict_haskey(d, "offset") ? ydict_get_int(d, "offset") : -1});
}

TEST_F(Qcow2WriteTest, CorruptionRaisesItsEventOnce)
{
    std::string img = path("corrupt.qcow2");
    create_qcow2_image(img, 1 << 30);
    // L1 entry 0 names the refcount table as its L2 table, in place.
    int fd = ::open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint64_t be = GUINT64_TO_BE(65536 | (UINT64_C(1) << 63));
    ASSERT_EQ(pwrite(fd, &be, 8, 196608), 8);
    ::close(fd);
    std::vector<Corruption> events;
    yapi_event_set_sink(capture_corruption, &events);
    YDict *o = ydict_new();
    ydict_put_str(o, "node-name", "bad");
    BlockBackend *blk = open(img, o, &error_abort);
    std::vector<uint8_t> d(4096, 0x77);
    EXPECT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, d.size(), d.data()), -EIO);
    blk_unref(blk);
    yapi_event_set_sink(nullptr, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].device, "");
    EXPECT_EQ(events[0].node, "bad");
    EXPECT_TRUE(events[0].fatal);
    EXPECT_TRUE(events[0].has_offset);
    EXPECT_NE(events[0].msg.find("Preventing invalid write on metadata"), std::string::npos)
        << events[0].msg;
}

}  // namespace
