// The CFI01 flash pair of a PC board as the guest drives it through the
// test protocol: query data; programmed and erased bytes are in the image
// file once the chip reads its array again, a buffered write once it is
// confirmed; a read-only chip reports errors and keeps its data.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

// Checks a pair of flash chips from both sides: byte accesses at guest addresses drive the command
// state machine, and direct reads of the host files show what has reached the images. The fixture
// fills both images with a computed pattern, so an expected byte can be worked out from its offset
// instead of being stored. Each test calls start_pc first, then sends commands whose order
// matters, because a chip's answer to a read depends on the mode earlier writes left it in.
constexpr uint64_t kCodeSize = 256 * 1024, kVarsSize = 128 * 1024;
// The code chip ends exactly at 4 GiB, so it starts at 0xFFFC0000.
constexpr uint64_t kCode = 0x100000000ull - kCodeSize;
// The second chip sits directly below the first, at 0xFFFA0000; changing either size moves this
// base.
constexpr uint64_t kVars = kCode - kVarsSize;

uint8_t image_byte(int which, size_t k)
{
    // 4096 * 13 is a multiple of 256, so without the k >> 12 term every 4 KiB block would look the
    // same and a write to the wrong block could go unnoticed. For chip 1, offset 0x2000 gives 0 +
    // 0x55 + 2 = 0x57.
    return (uint8_t)(k * 13 + which * 0x55 + (k >> 12));
}

class PflashYtest : public YtestEngineFixture {
protected:
    std::string make_image(const std::string &name, int which, size_t size)
    {
        std::string p = dir_ + "/" + name;
        std::vector<uint8_t> data(size);
        for (size_t k = 0; k < size; k++) {
            data[k] = image_byte(which, k);
        }
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    // Reads the host file through a fresh descriptor, bypassing the chip, so the result does not
    // depend on the chip's current mode.
    std::vector<uint8_t> file_bytes(const std::string &p, size_t off, size_t len)
    {
        std::vector<uint8_t> out(len);
        int fd = open(p.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, out.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return out;
    }

    // Accesses are one byte wide, so each write is a single command or data byte.
    void wb(uint64_t addr, uint32_t v) { mmio_write(addr, v, 1); }
    uint32_t rb(uint64_t addr) { return (uint32_t)mmio_read(addr, 1); }

    void start_pc()
    {
        code_ = make_image("code.fd", 0, kCodeSize);
        vars_ = make_image("vars.fd", 1, kVarsSize);
        std::vector<std::string> args = {
            "-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest",
            "-drive", "if=pflash,format=raw,readonly=on,unit=0,file=" + code_,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_};
        ASSERT_TRUE(start(args)) << errors_;
    }

    std::string code_, vars_;
};

TEST_F(PflashYtest, CommandSequencesWriteThroughToTheImage)
{
    start_pc();
    // Rows run in order against one chip and build on each other, so a row cannot be moved alone.
    // The erase at 0x1234 covers its whole block, 0x1000 to 0x1FFF, hence the checks at both ends
    // and at 0x2000. Counts are sent less one: 3 announces four bytes, 0 announces one.
    struct Step {
        const char *what;
        char op;  // 'w' write, 'r' read and compare, 'f' image byte compare
        uint64_t off;  // in the variable chip
        uint32_t val;
    } steps[] = {
        {"array read", 'r', 0x10, image_byte(1, 0x10)},
        {"CFI query", 'w', 0x55, 0x98},
        {"Q", 'r', 0x10, 'Q'},
        {"R", 'r', 0x11, 'R'},
        {"Y", 'r', 0x12, 'Y'},
        {"device size 2^17", 'r', 0x27, 17},
        {"write buffer 2^8", 'r', 0x2A, 8},
        {"32 blocks", 'r', 0x2D, 31},
        {"", 'r', 0x2E, 0},
        {"4096-byte blocks", 'r', 0x2F, 0x10},
        {"", 'r', 0x30, 0},
        {"back to the array", 'w', 0, 0xFF},
        {"array again", 'r', 0x10, image_byte(1, 0x10)},
        {"program set-up", 'w', 0x5, 0x40},
        {"program", 'w', 0x5, 0xA5},
        {"status ready", 'r', 0x5, 0x80},
        {"read array", 'w', 0, 0xFF},
        {"programmed byte", 'r', 0x5, 0xA5},
        {"in the image at once", 'f', 0x5, 0xA5},
        {"erase", 'w', 0x1234, 0x20},
        {"confirm", 'w', 0x1234, 0xD0},
        {"status ready", 'r', 0x1000, 0x80},
        {"read array", 'w', 0, 0xFF},
        {"erased", 'r', 0x1FFF, 0xFF},
        {"erased in the image", 'f', 0x1000, 0xFF},
        {"neighbour kept", 'f', 0x2000, image_byte(1, 0x2000)},
        {"write to buffer", 'w', 0x2000, 0xE8},
        {"four bytes", 'w', 0x2000, 3},
        {"", 'w', 0x2000, 0x11},
        {"", 'w', 0x2001, 0x22},
        {"not yet in the image", 'f', 0x2000, image_byte(1, 0x2000)},
        {"", 'w', 0x2002, 0x33},
        {"", 'w', 0x2003, 0x44},
        {"confirm", 'w', 0x2000, 0xD0},
        {"in the image", 'f', 0x2003, 0x44},
        {"read array", 'w', 0, 0xFF},
        {"buffered bytes", 'r', 0x2001, 0x22},
        {"write to buffer", 'w', 0x3000, 0xE8},
        {"one byte", 'w', 0x3000, 0},
        {"", 'w', 0x3000, 0x99},
        {"no confirm", 'w', 0x3000, 0x77},
        {"discarded", 'r', 0x3000, image_byte(1, 0x3000)},
        {"not in the image", 'f', 0x3000, image_byte(1, 0x3000)},
        {"unknown command", 'w', 0x10, 0x33},
        {"array again", 'r', 0x10, image_byte(1, 0x10)},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.op) {
        case 'w':
            wb(kVars + s.off, s.val);
            break;
        case 'r':
            EXPECT_EQ(rb(kVars + s.off), s.val);
            break;
        // Op 'f' lands here and leaves the chip's mode untouched, so it can sit in the middle of a
        // buffered write.
        default:
            EXPECT_EQ(file_bytes(vars_, s.off, 1)[0], s.val);
            break;
        }
    }
}

TEST_F(PflashYtest, ReadOnlyCodeChipReportsErrorsAndKeepsItsData)
{
    start_pc();
    wb(kCode + 0x3000, 0x20);
    wb(kCode + 0x3000, 0xD0);
    // 0xA0 is the ready bit 0x80 plus the erase error bit 0x20; the program error below is 0x80
    // plus 0x10. Error bits stay set until cleared, so without the 0x50 in between the second
    // status would carry both.
    EXPECT_EQ(rb(kCode + 0x3000), 0xA0u) << "erase error";
    wb(kCode, 0x50);  // clear status
    wb(kCode + 0x10, 0x40);
    wb(kCode + 0x10, 0x00);
    EXPECT_EQ(rb(kCode + 0x10), 0x90u) << "program error";
    // Leaves status mode; otherwise the next reads would return status instead of data. The
    // pattern holds 0x03 at 0x3000 and 0xD0 at 0x10, so neither can be mistaken for an erased 0xFF
    // or the programmed 0x00.
    wb(kCode, 0xFF);
    EXPECT_EQ(rb(kCode + 0x3000), image_byte(0, 0x3000));
    EXPECT_EQ(rb(kCode + 0x10), image_byte(0, 0x10));
    EXPECT_EQ(file_bytes(code_, 0x3000, 1)[0], image_byte(0, 0x3000));
    // The top of the code chip also shows below 1 MiB.
    EXPECT_EQ(rb(0xFFFF0), image_byte(0, kCodeSize - 0x10));
}

}  // namespace
