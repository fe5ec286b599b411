// A "cxl-type3" on a Q35 machine driven through the test protocol: the
// device at 00:04.0 with 256 MiB volatile and 256 MiB persistent memory and
// a 64 KiB label storage area; BAR 0 (component registers) and BAR 2
// (device registers) programmed, mailbox commands issued as a driver does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace cxl_ytest {

constexpr uint64_t kComp = 0xE0000000;       // BAR 0
constexpr uint64_t kCacheMem = kComp + 0x1000;
constexpr uint64_t kDev = 0xE0010000;        // BAR 2
constexpr uint64_t kMbox = kDev + 0x88;
constexpr uint64_t kPayload = kMbox + 0x20;
constexpr uint32_t kCfg = 0x80002000;        // 00:04.0

struct Reply {
    int rc;
    std::vector<uint8_t> out;
    bool bg;
};

inline uint64_t le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n && at + i < b.size(); i++) v |= (uint64_t)b[at + i] << (8 * i);
    return v;
}

inline void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

class CxlYtest : public YtestEngineFixture {
protected:
    uint64_t mbox_ = kMbox;  // the mailbox mbox() drives

    void cfg_write(uint32_t reg, uint32_t val) { pci_cfg_write(kCfg | reg, val); }
    uint32_t cfg_read(uint32_t reg) { return pci_cfg_read(kCfg | reg); }
    // Extended configuration space through MMCONFIG (Q35 default base).
    uint32_t ext_cfg_read(uint32_t reg) { return (uint32_t)in("readl", 0xB0000000 + (4u << 15) + reg); }
    void ext_cfg_write(uint32_t reg, uint32_t v) { out("writel", 0xB0000000 + (4u << 15) + reg, v); }

    void start_cxl(const std::string &extra = "")
    {
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none", "-nodefaults",
            "-accel", "ytest", "-m", "128",
            "-object", "memory-backend-ram,id=vmem0,size=256M",
            "-object", "memory-backend-ram,id=pmem0,size=256M",
            "-object", "memory-backend-ram,id=lsa0,size=64K",
            "-device", "cxl-type3,volatile-memdev=vmem0,persistent-memdev=pmem0,lsa=lsa0,addr=04.0" +
                           extra};
        ASSERT_TRUE(start(args)) << errors_;
        // MMCONFIG at 0xB0000000, as firmware would place it.
        pci_cfg_write(0x80000064, 0);
        pci_cfg_write(0x80000060, 0xB0000001);
        program_bars();
    }

    // BAR 0 and BAR 2 of the device at 00:04.0, memory decoding on.
    void program_bars()
    {
        cfg_write(0x10, (uint32_t)kComp | 4);
        cfg_write(0x14, 0);
        cfg_write(0x18, (uint32_t)kDev | 4);
        cfg_write(0x1C, 0);
        cfg_write(0x04, 0x0006);
    }

    // Configuration write to BUS:DEVFN through 0xCF8/0xCFC.
    void pci_write(int bus, int devfn, int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(bus, devfn, reg), v); }
    // HDM decoder 0 of the component whose registers are at COMP (a
    // device, or a switch's upstream port with TARGETS as its target
    // list): uncommitted, then given BASE and SIZE, then committed unless
    // not.
    void decoder0(uint64_t comp, uint64_t base, uint64_t size, bool commit = true, uint32_t ways_enc = 0,
                  uint32_t targets = 0)
    {
        uint64_t cm = comp + 0x1000;
        out("writel", cm + 0x148, 0);
        out("writel", cm + 0x138, base & 0xF0000000u);
        out("writel", cm + 0x13C, base >> 32);
        out("writel", cm + 0x140, size & 0xF0000000u);
        out("writel", cm + 0x144, size >> 32);
        out("writel", cm + 0x14C, targets);
        if (commit) {
            out("writel", cm + 0x148, 1u << 9 | ways_enc << 4);
            EXPECT_NE(in("readl", cm + 0x148) & (1u << 10), 0u) << "committed";
        }
    }
    // The 8 bytes at OFF of the file F (a shared memory backend).
    uint64_t file_qword(const std::string &f, uint64_t off)
    {
        uint64_t v = 0;
        int fd = open(f.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &v, 8, (off_t)off), 8);
        close(fd);
        return v;
    }

    // Issues one mailbox command with `len` as the payload length field
    // (default: the input's size).
    Reply mbox(uint16_t opcode, const std::vector<uint8_t> &input = {}, int64_t len = -1)
    {
        std::vector<uint8_t> padded = input;
        padded.resize((padded.size() + 3) & ~(size_t)3);
        for (size_t i = 0; i < padded.size(); i += 4) {
            out("writel", mbox_ + 0x20 + i, le(padded, i, 4));
        }
        uint64_t l = len < 0 ? input.size() : (uint64_t)len;
        out("writeq", mbox_ + 0x08, opcode | l << 16);
        out("writel", mbox_ + 0x04, 1);
        Reply r;
        EXPECT_EQ(in("readl", mbox_ + 0x04) & 1, 0u) << "doorbell cleared";
        uint64_t sts = in("readq", mbox_ + 0x10);
        r.rc = (int)(sts >> 32 & 0xFFFF);
        r.bg = sts & 1;
        uint64_t c = in("readq", mbox_ + 0x08);
        EXPECT_EQ(c & 0xFFFF, opcode);
        size_t n = (size_t)(c >> 16 & 0xFFFFF);
        EXPECT_LE(n, 2048u);
        for (size_t i = 0; i < n; i += 4) {
            put(r.out, i, in("readl", mbox_ + 0x20 + i), 4);
        }
        r.out.resize(n);
        return r;
    }
};

}  // namespace cxl_ytest
