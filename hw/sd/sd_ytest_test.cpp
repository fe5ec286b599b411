// sdhci-pci with an SD card as a guest driver sees it, through the test
// protocol: card identification, PIO reads, register rules of the host
// controller, hostile ADMA chains (an invalid descriptor, a chain that
// links to itself for ever), and a card whose image fails to read, which
// reports ERROR in its next status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "hw/sd/sd_ytest_fixture.h"

namespace {

using sd_ytest::SdYtest;
using sd_ytest::card_byte;
using sd_ytest::kBar;
using sd_ytest::kCfg;
using sd_ytest::kDescr;
using sd_ytest::kBuf;
using sd_ytest::kCardBytes;

TEST_F(SdYtest, IdentifyReadAndControllerRegisters)
{
    start_q35("file=" + raw_card() + ",format=raw");
    // PCI identity.
    out("outl", 0xCF8, kCfg | 0x00);
    EXPECT_EQ(in("inl", 0xCFC), 0x00071B36u);
    out("outl", 0xCF8, kCfg | 0x08);
    EXPECT_EQ(in("inl", 0xCFC) >> 8, 0x080501u);
    EXPECT_EQ(in("readl", kBar + 0x24) & 0x01FF0000u, 0x01FF0000u) << "card present, lines high";
    EXPECT_EQ(in("readw", kBar + 0xFE), 0x2401u) << "version 2.00";

    uint16_t rca = identify();
    std::vector<uint8_t> blk = pio_read_block(512 * 3);
    for (size_t k = 0; k < 512; k++) {
        ASSERT_EQ(blk[k], card_byte(512 * 3 + k)) << k;
    }
    send(13, (uint32_t)rca << 16, 2);
    EXPECT_EQ(rsp0() & (1u << 19), 0u) << "no error";

    struct Case {
        const char *what;
        const char *op;
        uint64_t off, val;
        uint64_t read_off;
        const char *read_op;
        uint64_t mask, want;
    } cases[] = {
        {"a block size above the buffer is clamped", "writew", 0x04, 0x0800, 0x04, "readw", 0x0FFF, 0x200},
        {"a 1-byte write of the SDMA address low byte", "writeb", 0x00, 0x44, 0x00, "readl", 0xFF, 0x44},
        {"capabilities are read-only", "writel", 0x40, 0, 0x40, "readl", 0xFFFFFFFF, 0x057834B4},
        {"clock stable follows clock enable", "writew", 0x2C, 0x0005, 0x2C, "readw", 0x7, 0x7},
        {"an empty data port reads 0", "writel", 0x38, 0, 0x20, "readl", 0xFFFFFFFF, 0},
        {"ADMA address halves", "writel", 0x5C, 0x1, 0x5C, "readl", 0xFFFFFFFF, 1},
        {"a reserved register reads 0", "writel", 0x80, 0x1234, 0x80, "readl", 0xFFFFFFFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out(c.op, kBar + c.off, c.val);
        EXPECT_EQ(in(c.read_op, kBar + c.read_off) & c.mask, c.want);
    }
    out("writel", kBar + 0x5C, 0);
}

TEST_F(SdYtest, TransferModeWithoutSdmaDropsDmaEnable)
{
    start_q35("file=" + raw_card() + ",format=raw", "0x052034B4");
    out("writew", kBar + 0x0C, 0x0013);
    EXPECT_EQ(in("readw", kBar + 0x0C), 0x0012u);
}

TEST_F(SdYtest, HostileAdmaChains)
{
    start_q35("file=" + raw_card() + ",format=raw");
    identify();
    out("writeb", kBar + 0x28, 2u << 3);  // ADMA2 32-bit
    auto descr = [](uint32_t addr, uint16_t len, uint8_t attr) {
        std::vector<uint8_t> d = {attr, 0, (uint8_t)len, (uint8_t)(len >> 8),
                                  (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
                                  (uint8_t)(addr >> 24)};
        return d;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> chain;
        uint16_t errint;   // error status bits expected
        uint8_t admaerr;   // low 3 bits
        bool completes;    // transfer complete
    } cases[] = {
        {"a valid chain of one read descriptor", descr(kBuf, 512, 0x23), 0, 0, true},
        {"a descriptor without its valid bit", descr(kBuf, 512, 0x22), 1u << 9, 1, false},
        {"a chain that ends on a no-operation descriptor", descr(kBuf, 512, 0x03), 1u << 9, 7,
         true},
        {"a link to itself, for ever", descr(kDescr, 0, 0x31), 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out("writeb", kBar + 0x2F, 0x04);  // data line reset
        out("writel", kBar + 0x54, 0);
        out("writel", kBar + 0x30, 0xFFFFFFFF);
        mem_write(kDescr, c.chain);
        mem_write(kBuf, std::vector<uint8_t>(512, 0xEE));
        out("writel", kBar + 0x58, (uint32_t)kDescr);
        out("writel", kBar + 0x04, 1u << 16 | 512);
        out("writel", kBar + 0x08, 512 * 5);
        out("writel", kBar + 0x0C, (17u << 8 | 0x22) << 16 | 0x13);
        // Each register access lets a paused chain run one more turn.
        for (int i = 0; i < 10; i++) in("readl", kBar + 0x24);
        uint32_t st = (uint32_t)in("readl", kBar + 0x30);
        EXPECT_EQ((st >> 16) & (1u << 9), c.errint);
        EXPECT_EQ(in("readb", kBar + 0x54) & 7, c.admaerr);
        EXPECT_EQ((st & 0x2) != 0, c.completes);
        if (c.completes && !c.errint) {
            std::vector<uint8_t> got = mem_read(kBuf, 512);
            for (size_t k = 0; k < 512; k++) {
                ASSERT_EQ(got[k], card_byte(512 * 5 + k)) << k;
            }
        }
        // Whatever the chain did, the card goes back to the transfer state.
        out("writeb", kBar + 0x2F, 0x04);
        send(12, 0, 3);
    }
    // A full reset stops the looping chain; the controller answers as new.
    out("writeb", kBar + 0x2F, 0x01);
    EXPECT_EQ(in("readl", kBar + 0x30), 0u);
    EXPECT_EQ(in("readl", kBar + 0x58), 0u);
}

TEST_F(SdYtest, ImageReadErrorsSetTheCardErrorBit)
{
    test_main_ctx();
    bdrv_init();
    std::string img = dir_ + "/card.qcow2";
    create_qcow2_image(img, kCardBytes);
    // The first L2 table is not cluster aligned: every read of the first
    // gigabyte fails.
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t hdr[48];
    ASSERT_EQ(pread(fd, hdr, sizeof(hdr), 0), (ssize_t)sizeof(hdr));
    uint64_t l1 = 0;
    for (int i = 40; i < 48; i++) l1 = l1 << 8 | hdr[i];
    uint64_t far = 0x10200;
    uint8_t e[8];
    for (int i = 7; i >= 0; i--, far >>= 8) e[i] = (uint8_t)far;
    e[0] |= 0x80;
    ASSERT_EQ(pwrite(fd, e, 8, (off_t)l1), 8);
    close(fd);

    start_q35("file=" + img + ",format=qcow2");
    uint16_t rca = identify();
    // READ_SINGLE_BLOCK reads its block at once: its own response says ERROR.
    std::vector<uint8_t> blk = pio_read_block(0);
    EXPECT_EQ(blk, std::vector<uint8_t>(512, 0)) << "the failed block reads as zeroes";
    EXPECT_EQ(last_r1_ & (1u << 19), 1u << 19) << "ERROR reported";
    send(13, (uint32_t)rca << 16, 2);
    EXPECT_EQ(rsp0() & (1u << 19), 0u) << "and cleared once read";
    // READ_MULTIPLE_BLOCK reads in the data phase: the stop command says it.
    out("writel", kBar + 0x04, 2u << 16 | 512);
    send(18, 0, 2, true, 0x32);
    for (int i = 0; i < 256; i++) in("readl", kBar + 0x20);
    send(12, 0, 3);
    EXPECT_EQ(rsp0() & (1u << 19), 1u << 19) << "ERROR reported by STOP_TRANSMISSION";
}

}  // namespace
