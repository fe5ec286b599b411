// The legacy window 0xA0000-0xBFFFF as normal (non-SMM) accesses see it on
// both PC boards without a VGA device, for each SMRAM register setting:
// open, the RAM underneath takes reads and writes; closed (or locked on
// Q35), nothing on PCI claims the window, so reads return all ones and
// writes are dropped, and the RAM keeps what it held, as the next opening
// shows.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

struct Step {
    uint8_t reg;        // host-bridge register written
    uint8_t value;      // byte written
    uint8_t reads;      // what the register then reads back
    bool ram;           // normal accesses reach the RAM
    const char *what;
};

struct Board {
    const char *name;
    const char *machine;
    uint8_t smram_reg;  // its default must read 0x02: closed
    std::vector<Step> steps;
};

const Board kBoards[] = {
    {"I440fx",
     "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
     0x72,
     {
         {0x72, 0x4a, 0x4a, true, "open"},
         {0x72, 0x0a, 0x0a, false, "closed"},
         {0x72, 0x4a, 0x4a, true, "open again"},
         {0x72, 0x00, 0x00, false, "SMRAM off"},
         {0x72, 0x40, 0x40, true, "open without SMRAM"},
         {0x72, 0x02, 0x02, false, "default"},
     }},
    {"Q35",
     "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
     0x9d,
     {
         {0x9d, 0x4a, 0x4a, true, "open"},
         {0x9d, 0x0a, 0x0a, false, "closed"},
         {0x9d, 0x4a, 0x4a, true, "open again"},
         // High SMRAM: the A/B segment goes to PCI even while open.
         {0x9e, 0xb8, 0xb8, false, "open, H_SMRAME"},
         {0x9e, 0x38, 0x38, true, "open, H_SMRAME clear"},
         {0x9d, 0x00, 0x02, false, "SMRAM off (C_BASE_SEG fixed)"},
         {0x9d, 0x1a, 0x1a, false, "locked"},
         {0x9d, 0x4a, 0x1a, false, "open refused while locked"},
         {0x9e, 0x87, 0x38, false, "locked, ESMRAMC refused"},
     }},
};

void PrintTo(const Board &b, std::ostream *os) { *os << b.name; }

class SmramWindow : public YtestEngineFixture, public ::testing::WithParamInterface<Board> {
protected:
    uint64_t number(const std::string &reply, const std::string &what)
    {
        EXPECT_EQ(reply.rfind("OK 0x", 0), 0u) << what << ": " << reply;
        return strtoull(reply.c_str() + 3, nullptr, 16);
    }
    void cfg_writeb(uint8_t reg, uint8_t value)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + std::to_string(0x80000000u | (reg & ~3u))), "OK");
        EXPECT_EQ(cmd("outb " + std::to_string(0xcfc + (reg & 3)) + " " + std::to_string(value)), "OK");
    }
    unsigned cfg_readb(uint8_t reg)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + std::to_string(0x80000000u | (reg & ~3u))), "OK");
        return (unsigned)number(cmd("inb " + std::to_string(0xcfc + (reg & 3))), "config");
    }
};

TEST_P(SmramWindow, NormalAccessesSeeRamOnlyWhileOpen)
{
    const Board &b = GetParam();
    ASSERT_TRUE(start({"-machine", b.machine, "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128"}))
        << errors_;
    const uint64_t kOnes = 0xffffffffu;
    // Addresses at both ends of the window and in the SMM handler's page.
    const char *addrs[] = {"0xa0000", "0xa8000", "0xbfffc"};

    // The window starts closed.
    EXPECT_EQ(cfg_readb(b.smram_reg), 0x02u);
    for (const char *a : addrs) EXPECT_EQ(number(cmd(std::string("readl ") + a), a), kOnes) << a;

    // What the RAM under the window holds, written while open.
    uint32_t ram = 0;
    for (size_t i = 0; i < b.steps.size(); i++) {
        const Step &s = b.steps[i];
        SCOPED_TRACE(s.what);
        cfg_writeb(s.reg, s.value);
        EXPECT_EQ(cfg_readb(s.reg), s.reads);
        uint32_t next = 0x5a000000u + (uint32_t)i;
        for (const char *a : addrs) {
            const std::string at = a;
            EXPECT_EQ(number(cmd("readl " + at), at), s.ram ? ram : kOnes) << at;
            EXPECT_EQ(number(cmd("readb " + at), at), s.ram ? (ram & 0xff) : 0xffu) << at;
            EXPECT_EQ(cmd("writel " + at + " " + std::to_string(next)), "OK");
            EXPECT_EQ(number(cmd("readl " + at), at), s.ram ? next : kOnes) << at;
        }
        if (s.ram) ram = next;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, SmramWindow, ::testing::ValuesIn(kBoards),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
