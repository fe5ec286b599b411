// The file protocol moves a request's whole vector in one system call: a
// vector of any length (more elements than one call takes included) lands
// at the right offsets, and a read that ends short of the vector, at the
// end of the file inside an element, fills the rest with zeros.
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

class FileVectorTest : public ScratchImageTest {
protected:
    FileVectorTest() : ScratchImageTest("orvik-filevec-XXXXXX") {}

    BlockBackend *open_file(const std::string &f)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "file");
        ydict_put_str(o, "filename", f.c_str());
        return blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    // BUF cut into elements of the sizes in SIZES, repeated to its end.
    static void cut(YAVOIOVector *v, std::vector<uint8_t> &buf, const std::vector<size_t> &sizes)
    {
        yavo_iovec_init(v, 16);
        size_t at = 0;
        for (size_t i = 0; at < buf.size(); i++) {
            size_t n = MIN(sizes[i % sizes.size()], buf.size() - at);
            yavo_iovec_add(v, buf.data() + at, n);
            at += n;
        }
    }
};

TEST_F(FileVectorTest, VectorsOfAnyShapeLandAtTheirOffsets)
{
    struct {
        const char *name;
        std::vector<size_t> write_elems, read_elems;
        int64_t offset, bytes;
    } cases[] = {
        {"one element", {1 << 20}, {1 << 20}, 0, 1 << 20},
        {"sixteen 64 KiB elements", {65536}, {4096, 12288}, 65536, 1 << 20},
        {"uneven elements", {1, 511, 4096, 3}, {7, 1000}, 3, 200000},
        // More elements than one system call takes.
        {"3000 elements", {512, 100, 12}, {1000}, 4096, 3000 / 3 * 624},
    };
    std::string f = std::string(dir_) + "/v.img";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
        ASSERT_EQ(truncate(f.c_str(), 4 << 20), 0);
        BlockBackend *blk = open_file(f);
        std::vector<uint8_t> data(c.bytes);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 13 + (i >> 11));
        }
        YAVOIOVector w;
        cut(&w, data, c.write_elems);
        ASSERT_EQ(run_co([&] { return blk_co_pwritev(blk, c.offset, c.bytes, &w, 0); }), 0);
        yavo_iovec_destroy(&w);
        std::vector<uint8_t> got(c.bytes, 0xee);
        YAVOIOVector r;
        cut(&r, got, c.read_elems);
        ASSERT_EQ(run_co([&] { return blk_co_preadv(blk, c.offset, c.bytes, &r, 0); }), 0);
        yavo_iovec_destroy(&r);
        EXPECT_TRUE(got == data);
        blk_unref(blk);
        // The file itself holds the bytes at the offset, zeros around them.
        std::string file = read_file_bytes(f);
        ASSERT_EQ(file.size(), (size_t)(4 << 20));
        EXPECT_EQ(memcmp(file.data() + c.offset, data.data(), data.size()), 0);
        EXPECT_EQ(file.substr(0, c.offset), std::string(c.offset, '\0'));
        EXPECT_EQ(file.substr(c.offset + c.bytes, 4096), std::string(4096, '\0'));
        unlink(f.c_str());
    }
}

// The file shrinks behind the open node: a read of many elements ends
// inside one of them; what lies beyond the end reads as zeros.
TEST_F(FileVectorTest, ReadEndingInsideAnElementFillsZeros)
{
    std::string f = std::string(dir_) + "/short.img";
    ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
    std::string content(65536, 'q');
    ASSERT_TRUE(g_file_set_contents(f.c_str(), content.data(), (gssize)content.size(), nullptr));
    BlockBackend *blk = open_file(f);
    const int64_t ends[] = {65536 - 100, 40000, 1};
    for (int64_t end : ends) {
        SCOPED_TRACE(end);
        ASSERT_EQ(truncate(f.c_str(), end), 0);
        std::vector<uint8_t> got(65536, 0xee);
        YAVOIOVector r;
        cut(&r, got, {3000, 5000, 24});
        ASSERT_EQ(run_co([&] { return blk_co_preadv(blk, 0, 65536, &r, 0); }), 0);
        yavo_iovec_destroy(&r);
        std::vector<uint8_t> want(65536, 0);
        memset(want.data(), 'q', end);
        EXPECT_TRUE(got == want);
    }
    blk_unref(blk);
}

}  // namespace
