// The ICH9 TCO watchdog of the Q35 board under the test protocol, on the
// virtual clock: a countdown of 1 never starts, the first expiry reloads,
// a reload between expiries starts the count again, the second expiry in a
// row performs the watchdog action (WATCHDOG, then a reset) unless the
// bridge's no-reboot strap is set; TCO_LOCK sticks and holds SMI_EN's
// TCO_EN; narrow reads see one register each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

enum {
    PMBASE = 0xB000,
    SMI_EN = PMBASE + 0x30,
    TCO = PMBASE + 0x60,
    TCO_RLD = TCO + 0x00,
    TCO_DAT_IN = TCO + 0x02,
    TCO_DAT_OUT = TCO + 0x03,
    TCO1_STS = TCO + 0x04,
    TCO2_STS = TCO + 0x06,
    TCO1_CNT = TCO + 0x08,
    TCO_TMR = TCO + 0x12,
};

const long long kTick = 600000000;  // ns

class TcoEngine : public YtestEngineFixture {
protected:
    void start_q35(bool noreboot)
    {
        std::vector<std::string> args = {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
                                         "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256",
                                         "-ymp", "stdio"};
        if (noreboot) {
            args.insert(args.end(), {"-global", "ICH9-LPC.noreboot=true"});
        }
        ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n")) << errors_;
        // PMBASE and ACPI enable in the LPC bridge.
        out("outl", 0xCF8, 0x8000F840);
        out("outl", 0xCFC, PMBASE | 1);
        out("outl", 0xCF8, 0x8000F844);
        out("outl", 0xCFC, 0x80);
    }
};

TEST_F(TcoEngine, TwoStageExpiry)
{
    for (bool noreboot : {false, true}) {
        SCOPED_TRACE(noreboot ? "no-reboot strap" : "watchdog action");
        start_q35(noreboot);
        EXPECT_EQ(in("inw", TCO_TMR), 4u);
        EXPECT_EQ(in("inw", TCO1_CNT), 0u);

        // A countdown of 1 never starts: the reload value is kept as written.
        out("outw", TCO_TMR, 1);
        out("outw", TCO_RLD, 0x55);
        clock_step(10 * kTick);
        EXPECT_EQ(in("inw", TCO_RLD), 0x55u);
        EXPECT_EQ(in("inw", TCO1_STS), 0u);

        // Four ticks; TCO_EN so that the first expiry raises an SMI.
        out("outl", SMI_EN, 0x2020);
        out("outw", TCO_TMR, 4);
        out("outw", TCO1_CNT, 0);
        EXPECT_EQ(in("inw", TCO_RLD), 4u);
        clock_step(kTick);
        EXPECT_EQ(in("inw", TCO_RLD), 3u);
        clock_step(3 * kTick);
        EXPECT_EQ(in("inw", TCO1_STS), 0x8u);
        EXPECT_EQ(in("inw", TCO2_STS), 0u);
        EXPECT_EQ(in("inw", TCO_RLD), 4u);  // reloaded
        // A reload between expiries starts the count again.
        out("outw", TCO_RLD, 1);
        clock_step(4 * kTick);
        EXPECT_EQ(in("inw", TCO2_STS), 0u);
        out("outw", TCO1_STS, 0x8);
        EXPECT_EQ(in("inw", TCO1_STS), 0u);
        // The second expiry in a row.
        clock_step(4 * kTick);
        if (!noreboot) {
            ASSERT_TRUE(wait_output("\"WATCHDOG\"")) << errors_;
            EXPECT_NE(errors_.find("\"action\": \"reset\""), std::string::npos) << errors_;
            ASSERT_TRUE(wait_output("\"RESET\"")) << errors_;
        } else {
            EXPECT_EQ(in("inw", TCO2_STS), 0x6u);
            EXPECT_EQ(in("inw", TCO1_STS), 0x8u);
            EXPECT_EQ(in("inw", TCO_RLD), 4u);  // counting again
        }
        stop_engine();
        errors_.clear();
    }
}

TEST_F(TcoEngine, LockAndNarrowReads)
{
    start_q35(false);
    out("outl", SMI_EN, 0x2020);
    out("outw", TCO1_CNT, 0x1800);  // lock, halted
    out("outw", TCO1_CNT, 0x0800);
    EXPECT_EQ(in("inw", TCO1_CNT), 0x1800u);
    out("outl", SMI_EN, 0x0020);
    EXPECT_EQ(in("inl", SMI_EN), 0x2020u);

    out("outb", TCO_DAT_IN, 0x5A);
    out("outb", TCO_DAT_OUT, 0xA5);
    EXPECT_EQ(in("inw", TCO_DAT_IN), 0x005Au);
    EXPECT_EQ(in("inb", TCO_DAT_OUT), 0xA5u);
    EXPECT_EQ(in("inb", TCO + 1), 0u);
    // DAT_IN and DAT_OUT status; only the writable bits of TCO1_STS clear.
    EXPECT_EQ(in("inw", TCO1_STS), 0x6u);
    out("outw", TCO1_STS, 0);
    EXPECT_EQ(in("inw", TCO1_STS), 0u);
}

} // namespace
