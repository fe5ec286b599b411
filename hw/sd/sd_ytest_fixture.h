// sdhci-pci with an SD card driven through the test protocol as a guest
// driver does: configuration, commands, PIO block reads, guest memory;
// the machine protocol on a socket for saving and loading the machine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_migrate_util.h"

namespace sd_ytest {

inline constexpr uint64_t kBar = 0xE0000000;
inline constexpr uint32_t kCfg = 0x80002800;  // 00:05.0
inline constexpr int kCardBytes = 1 << 20;
inline constexpr uint64_t kDescr = 0x100000, kBuf = 0x200000;

inline uint8_t card_byte(size_t k)
{
    return (uint8_t)(k * 7 + 3 + (k >> 9));
}

class SdYtest : public YtestMigrateFixture {
protected:
    std::string raw_card()
    {
        std::string p = dir_ + "/card.raw";
        std::vector<uint8_t> data(kCardBytes);
        for (size_t k = 0; k < data.size(); k++) data[k] = card_byte(k);
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    std::vector<std::string> q35_args(const std::string &drive, const std::string &capareg = "0x057834B4")
    {
        return {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
            "-nodefaults", "-accel", "ytest", "-m", "256",
            "-drive", drive + ",if=none,id=c0",
            "-device", "sdhci-pci,id=sdhc,addr=05.0,capareg=" + capareg,
            "-device", "sd-card,drive=c0,bus=sdhc.0"};
    }
    void start_q35(const std::string &drive, const std::string &capareg = "0x057834B4",
                   const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = q35_args(drive, capareg);
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(start(args)) << errors_;
        program_bar();
    }
    // Firmware's part: BAR 0, memory decoding and bus mastering, clocks on,
    // every status enabled.
    void program_bar()
    {
        pci_cfg_write(kCfg | 0x10, (uint32_t)kBar);
        pci_cfg_write(kCfg | 0x04, 0x0006);
        out("writew", kBar + 0x2C, 0x0007);      // clocks on
        out("writel", kBar + 0x34, 0xFFFFFFFF);  // every status
    }

    // Issues CMD with ARG (response type RTYPE, data present DATA) and
    // returns the status bits it left, cleared afterwards.
    uint32_t send(uint8_t cmd_no, uint32_t arg, int rtype, bool data = false, uint16_t trnmod = 0)
    {
        out("writel", kBar + 0x08, arg);
        uint32_t cmdreg = (uint32_t)cmd_no << 8 | (uint32_t)rtype | (data ? 0x20 : 0);
        out("writel", kBar + 0x0C, cmdreg << 16 | trnmod);
        uint32_t st = (uint32_t)in("readl", kBar + 0x30);
        out("writel", kBar + 0x30, st & 0xFFFF7FFF);
        return st;
    }
    uint32_t rsp0() { return (uint32_t)in("readl", kBar + 0x10); }

    // Identification up to the transfer state; the card's RCA.
    uint16_t identify()
    {
        send(0, 0, 0);
        EXPECT_EQ(send(8, 0x1AA, 2) & 1, 1u);
        EXPECT_EQ(rsp0(), 0x1AAu) << "R7 echoes the pattern";
        send(55, 0, 2);
        send(41, 0x00FF8000, 2);
        EXPECT_EQ(rsp0() & 0x80000000u, 0x80000000u) << "powered up";
        send(2, 0, 1);
        send(3, 0, 2);
        uint16_t rca = (uint16_t)(rsp0() >> 16);
        send(7, (uint32_t)rca << 16, 3);
        send(13, (uint32_t)rca << 16, 2);
        EXPECT_EQ((rsp0() >> 9) & 0xF, 4u) << "transfer state";
        return rca;
    }

    std::vector<uint8_t> pio_read_block(uint32_t addr)
    {
        out("writel", kBar + 0x04, 1u << 16 | 512);
        send(17, addr, 2, true, 0x10);
        last_r1_ = rsp0();
        std::vector<uint8_t> o;
        for (int i = 0; i < 128; i++) {
            uint32_t v = (uint32_t)in("readl", kBar + 0x20);
            for (int b = 0; b < 4; b++) o.push_back((uint8_t)(v >> (8 * b)));
        }
        out("writel", kBar + 0x30, in("readl", kBar + 0x30) & 0xFFFF7FFF);
        return o;
    }

    uint32_t last_r1_ = 0;  // the response to the last READ_SINGLE_BLOCK
};

}  // namespace sd_ytest
