// The floppy controller on the i440FX board as a guest drives it through
// the test protocol: reset and its owed interrupt status, CMOS drive codes,
// and sector transfers through the FIFO, including writes that meet a
// write-protected medium or run off the end of the track.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

constexpr size_t kImage = 1474560;

uint8_t image_byte(int which, size_t k)
{
    return (uint8_t)(k * 3 + which * 0x40 + (k >> 9));
}

class FdcYtest : public YtestEngineFixture {
protected:
    std::string make_image(const std::string &name, int which)
    {
        std::string p = dir_ + "/" + name;
        std::vector<uint8_t> data(kImage);
        for (size_t k = 0; k < kImage; k++) {
            data[k] = image_byte(which, k);
        }
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    uint8_t file_byte(const std::string &p, size_t off)
    {
        uint8_t b = 0;
        int fd = open(p.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &b, 1, (off_t)off), 1);
        close(fd);
        return b;
    }

    void outb(uint32_t port, uint32_t v)
    {
        char line[64];
        snprintf(line, sizeof(line), "outb 0x%x 0x%x", port, v);
        EXPECT_EQ(cmd(line), "OK");
    }

    uint32_t inb(uint32_t port)
    {
        char line[64];
        snprintf(line, sizeof(line), "inb 0x%x", port);
        std::string r = cmd(line);
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return (uint32_t)strtoul(r.c_str() + 3, nullptr, 16);
    }

    void command(std::initializer_list<uint32_t> bytes)
    {
        for (uint32_t b : bytes) {
            outb(0x3F5, b);
        }
    }

    std::vector<uint32_t> result(int n)
    {
        std::vector<uint32_t> out;
        for (int i = 0; i < n; i++) {
            out.push_back(inb(0x3F5));
        }
        return out;
    }

    std::string disk_, wp_;
};

TEST_F(FdcYtest, ResetCommandsAndFifoTransfers)
{
    disk_ = make_image("disk.img", 0);
    wp_ = make_image("wp.img", 1);
    std::vector<std::string> args = {
        "-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest",
        "-drive", "file=" + disk_ + ",format=raw,if=none,id=f0",
        "-device", "floppy,drive=f0,unit=0",
        "-drive", "file=" + wp_ + ",format=raw,if=none,id=f1,readonly=on",
        "-device", "floppy,drive=f1,unit=1"};
    ASSERT_TRUE(start(args)) << errors_;

    // CMOS floppy byte: both drives are 1.44 MB (code 4).
    outb(0x70, 0x10);
    EXPECT_EQ(inb(0x71), 0x44u);
    EXPECT_EQ(inb(0x3F2), 0x0Cu) << "DOR after reset: not-reset, DMA";
    EXPECT_EQ(inb(0x3F4), 0x80u) << "ready for a command";

    // A reset through the DOR owes four interrupt status results.
    outb(0x3F2, 0x08);
    outb(0x3F2, 0x0C);
    for (uint32_t st0 : {0xC0u, 0xC1u, 0xC2u, 0xC3u}) {
        command({0x08});
        EXPECT_EQ(result(2), (std::vector<uint32_t>{st0, 0}));
    }
    command({0x08});
    EXPECT_EQ(result(1), std::vector<uint32_t>{0x80}) << "no interrupt pending";
    command({0x10});
    EXPECT_EQ(result(1), std::vector<uint32_t>{0x90}) << "VERSION";
    command({0x18});
    EXPECT_EQ(result(1), std::vector<uint32_t>{0x41}) << "PART ID";
    command({0x04, 0x01});
    EXPECT_EQ(result(1)[0] & 0x40u, 0x40u) << "drive 1 is write-protected";

    // Non-DMA mode, then transfers through the FIFO.
    command({0x03, 0xDF, 0x03});
    EXPECT_EQ(inb(0x3F2) & 0x08u, 0u);

    struct Case {
        const char *what;
        bool write;
        uint32_t drive, c, h, r, eot;
        size_t bytes;            // bytes the guest moves
        uint32_t st0, st1;       // result
        uint32_t rc, rr;         // track and sector in the result
        const std::string *img;  // image checked afterwards
        size_t img_off;          // first byte of the sector written
    } cases[] = {
        {"read sector 1", false, 0, 0, 0, 1, 1, 512, 0x00, 0x00, 0, 1, nullptr, 0},
        {"read the last sector of the track", false, 0, 0, 0, 18, 18, 512, 0x00, 0x00, 0, 18, nullptr, 0},
        // Stepping past the last sector ends the command as a DMA transfer
        // ends: seek end, next track.
        {"write sector 2", true, 0, 0, 0, 2, 2, 512, 0x20, 0x00, 1, 1, &disk_, 512},
        {"write off the end of the track", true, 0, 0, 0, 18, 20, 512, 0x20, 0x00, 1, 1,
         &disk_, 17 * 512},
        {"write to a write-protected medium", true, 1, 0, 0, 1, 1, 512, 0x61, 0x02, 0, 1,
         &wp_, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        command({c.write ? 0x45u : 0x46u, c.drive, c.c, c.h, c.r, 2, c.eot, 0x1B, 0xFF});
        uint32_t msr = inb(0x3F4);
        EXPECT_EQ(msr & 0xE0u, c.write ? 0xA0u : 0xE0u) << "non-DMA data phase";
        size_t sector_off = ((c.c * 2 + c.h) * 18 + c.r - 1) * 512;
        for (size_t k = 0; k < c.bytes; k++) {
            if (c.write) {
                outb(0x3F5, (uint32_t)(0xA0 + (k & 0x3F)));
            } else {
                ASSERT_EQ(inb(0x3F5), image_byte(0, sector_off + k)) << k;
            }
        }
        EXPECT_EQ(inb(0x3F4) & 0xD0u, 0xD0u) << "a result follows";
        std::vector<uint32_t> res = result(7);
        EXPECT_EQ(res[0] & 0xE3u, c.st0);
        EXPECT_EQ(res[1], c.st1);
        EXPECT_EQ(res[3], c.rc);
        EXPECT_EQ(res[5], c.rr);
        EXPECT_EQ(inb(0x3F4) & 0xC0u, 0x80u) << "back to the command phase";
        if (c.img) {
            uint8_t want = c.st1 ? image_byte(1, c.img_off + 5) : (uint8_t)(0xA0 + 5);
            EXPECT_EQ(file_byte(*c.img, c.img_off + 5), want);
        }
    }
}

}  // namespace
