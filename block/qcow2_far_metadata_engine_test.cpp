// Damaged qcow2 images whose tables name a refcount block or an L2 table
// far past the end of the file, written to through an auxiliary engine:
// the image is marked corrupt and the file does not grow towards the
// offset the table names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

constexpr uint64_t kFar = (UINT64_C(1) << 40) - (UINT64_C(1) << 16);  // 1 TiB less one cluster
constexpr uint64_t kCopied = UINT64_C(1) << 63;                        // the table is the image's alone
constexpr uint64_t kCorruptBit = 2;                                    // incompatible feature "corrupt"

uint64_t get_be64(int fd, off_t at)
{
    uint8_t b[8] = {};
    EXPECT_EQ(pread(fd, b, 8, at), 8);
    uint64_t v = 0;
    for (uint8_t x : b) {
        v = v << 8 | x;
    }
    return v;
}

void put_be64(int fd, off_t at, uint64_t v)
{
    uint8_t b[8];
    for (int i = 7; i >= 0; i--, v >>= 8) {
        b[i] = (uint8_t)v;
    }
    EXPECT_EQ(pwrite(fd, b, 8, at), 8);
}

struct FarTableCase {
    const char *name;
    bool lazy_refcounts;
    bool refcount_block;  // the first refcount table entry is damaged, else the first L1 entry
    const char *message;  // of the corruption event
};

const FarTableCase kCases[] = {
    {"refcount block", false, true, "Refblock offset 0xffffff0000 beyond the end of the image file"},
    {"refcount block, lazy refcounts", true, true, "Refblock offset 0xffffff0000 beyond the end of the image file"},
    {"L2 table", false, false, "L2 table offset 0xffffff0000 beyond the end of the image file"},
};

TEST(EngineQcow2FarMetadata, WriteMarksTheImageCorruptWithoutGrowingTheFile)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engq2far-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    for (const FarTableCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string img = std::string(dir) + "/disk.qcow2";
        YDict *extra = ydict_new();
        ydict_put_bool(extra, "lazy-refcounts", c.lazy_refcounts);
        create_qcow2_image(img, 4 << 20, extra);
        int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.refcount_block) {
            put_be64(fd, (off_t)get_be64(fd, 48), kFar);
        } else {
            put_be64(fd, (off_t)get_be64(fd, 40), kFar | kCopied);
        }
        close(fd);

        std::string input = "{\"execute\": \"ymp_capabilities\"}\n"
                            "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", "
                            "\"node-name\": \"disk\", \"file\": {\"driver\": \"file\", \"filename\": \"" +
                            img + "\"}}}\n" + engine_hmp_request("yavo-io disk \"write -P 0x33 0 64k\"") + "\n" +
                            engine_hmp_request("yavo-io disk \"flush\"") + "\n{\"execute\": \"quit\"}\n";
        int status = -1;
        std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio"},
                                           input, &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find("\"event\": \"BLOCK_IMAGE_CORRUPTED\""), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;

        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        EXPECT_LT(st.st_size, 16 << 20) << "the file grew towards the damaged table";
        fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(get_be64(fd, 72) & kCorruptBit) << "the header does not say the image is corrupt";
        close(fd);
        unlink(img.c_str());
    }
    remove_scratch_dir(dir);
}

}  // namespace
