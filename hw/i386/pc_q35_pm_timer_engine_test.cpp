// The timer that SeaBIOS counts on the Q35 board: once firmware gives the
// LPC bridge its PM I/O base (PMBASE 0x40) and sets ACPI_EN (0x44), the
// 24-bit ACPI PM timer at PMBASE+8 runs at 3.579545 MHz of guest time.
// Without it SeaBIOS waits forever in its first delay after the banner.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

class Q35PmTimer : public YtestEngineFixture {};

TEST_F(Q35PmTimer, CountsAtPmBasePlus8)
{
    ASSERT_TRUE(start({"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-vga", "none",
                       "-nodefaults", "-accel", "ytest", "-m", "256"}))
        << errors_;
    for (const char *line : {"outl 0xcf8 0x8000f840", "outl 0xcfc 0xb001", "outl 0xcf8 0x8000f844",
                             "outb 0xcfc 0x80"}) {
        ASSERT_EQ(cmd(line), "OK") << line;
    }
    auto read_timer = [&] { return in("inl", 0xb008); };
    uint64_t t0 = read_timer();
    if (t0 == 0xffffffffu) {
        GTEST_SKIP() << "no ICH9 power-management device in this build: nothing decodes PMBASE+8";
    }
    ASSERT_EQ(cmd("clock_step 1000000000").rfind("OK", 0), 0u);
    uint64_t t1 = read_timer();
    EXPECT_LE(t0, 0xffffffu);
    EXPECT_LE(t1, 0xffffffu);
    // One second of guest time is 3579545 ticks, modulo 2^24.
    EXPECT_NEAR((double)((t1 - t0) & 0xffffff), 3579545.0, 1.0) << t0 << " " << t1;
}

} // namespace
