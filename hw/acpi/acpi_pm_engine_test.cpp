// The PM register blocks of both PC boards as the engine runs them under
// the test protocol: firmware's PM base programming maps the block, the PM
// timer counts at 3.579545 MHz of virtual time, PM1 enable and GPE bytes
// keep what is written and status bits clear when written as ones,
// reserved sleep types change nothing, and S5 ends the engine with the
// guest's SHUTDOWN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

struct Board {
    const char *name;
    const char *machine;
    // Configuration writes (address for 0xCF8, value for 0xCFC) that put
    // the PM block at 0xB000.
    std::vector<std::pair<uint32_t, uint32_t>> enable;
    uint16_t gpe_sts;  // first status byte of GPE0
    uint16_t gpe_en;   // first enable byte of GPE0
    uint8_t acpi_enable;  // the APM command that sets SCI_EN
};

const Board kBoards[] = {
    {"i440FX", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off",
     {{0x80000B40, 0xB001}, {0x80000B80, 0x01}}, 0xAFE0, 0xAFE2, 0xF1},
    {"Q35", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
     {{0x8000F840, 0xB001}, {0x8000F844, 0x80}}, 0xB020, 0xB028, 0x02},
};

class AcpiPmEngine : public YtestEngineFixture {};

TEST_F(AcpiPmEngine, RegistersOnBothBoards)
{
    for (const Board &b : kBoards) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(start({"-machine", b.machine, "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "256", "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
        // Unmapped before firmware programs the base.
        EXPECT_EQ(in("inw", 0xB004), 0xFFFFu);
        for (const auto &w : b.enable) {
            out("outl", 0xCF8, w.first);
            out("outl", 0xCFC, w.second);
        }

        // PM timer: 1 ms of virtual time is 3579 or 3580 ticks.
        uint32_t t0 = (uint32_t)in("inl", 0xB008);
        EXPECT_EQ(cmd("clock_step 1000000").rfind("OK", 0), 0u);
        uint32_t t1 = (uint32_t)in("inl", 0xB008);
        uint32_t d = (t1 - t0) & 0xFFFFFF;
        EXPECT_TRUE(d == 3579 || d == 3580) << d;
        EXPECT_EQ(t1 & ~0xFFFFFFu, 0u);

        // With SMM (the translator's default) the block starts in legacy
        // mode; the APM command switches it to ACPI mode.
        EXPECT_EQ(in("inw", 0xB004), 0x0000u);
        out("outb", 0xB2, b.acpi_enable);
        EXPECT_EQ(in("inw", 0xB004), 0x0001u);
        // PM1 enable keeps what is written; status bits clear when written
        // as ones, writing 0 changes nothing.
        out("outw", 0xB002, 0x0521);
        EXPECT_EQ(in("inw", 0xB002), 0x0521u);
        EXPECT_EQ(cmd("clock_step 2400000000").rfind("OK", 0), 0u);  // past a flip of bit 23
        EXPECT_EQ(in("inw", 0xB000) & 1, 1u);
        out("outw", 0xB000, 0);
        EXPECT_EQ(in("inw", 0xB000) & 1, 1u);
        out("outw", 0xB000, 1);
        EXPECT_EQ(in("inw", 0xB000) & 1, 0u);
        // Cleared with TMR_EN set, the overflow timer runs: it fires at the
        // next flip (once: the engine goes on answering) and sets TMR_STS.
        EXPECT_EQ(cmd("clock_step 2400000000").rfind("OK", 0), 0u);
        EXPECT_EQ(in("inw", 0xB000) & 1, 1u);
        out("outw", 0xB000, 1);
        out("outw", 0xB002, 0);

        // GPE0: enable bytes are plain, status bytes write-one-to-clear.
        out("outb", b.gpe_en, 0x0F);
        EXPECT_EQ(in("inb", b.gpe_en), 0x0Fu);
        EXPECT_EQ(in("inb", b.gpe_sts), 0x00u);
        out("outb", b.gpe_en, 0);

        // SLP_TYP 3 is no sleep state here: nothing happens, and SLP_EN is
        // never stored.
        out("outw", 0xB004, 0x2C01);
        EXPECT_EQ(in("inw", 0xB004), 0x0C01u);
        // SLP_TYP 0 with SLP_EN: S5, the guest's power-off.
        out("outw", 0xB004, 0x2001);
        ASSERT_TRUE(wait_output("\"SHUTDOWN\"")) << errors_;
        size_t ev = errors_.find("\"SHUTDOWN\"");
        std::string line = errors_.substr(ev, errors_.find('\n', ev) - ev);
        EXPECT_NE(line.find("\"guest\": true"), std::string::npos) << line;
        EXPECT_NE(line.find("\"reason\": \"guest-shutdown\""), std::string::npos) << line;
        EXPECT_EQ(end_engine(0), 0);
        stop_engine();
        errors_.clear();
    }
}

// Under -no-shutdown a power-off leaves the machine in "shutdown"; a sleep
// request after it (the test protocol writes on while no vCPU runs, as a
// second vCPU's write can cross the stop) is dropped, and the engine goes
// on answering.
TEST_F(AcpiPmEngine, SleepAfterPowerOffIsDropped)
{
    for (const Board &b : kBoards) {
        SCOPED_TRACE(b.name);
        ASSERT_TRUE(start({"-machine", b.machine, "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256",
                           "-no-shutdown", "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
        for (const auto &w : b.enable) {
            out("outl", 0xCF8, w.first);
            out("outl", 0xCFC, w.second);
        }
        out("outb", 0xB2, b.acpi_enable);
        out("outw", 0xB004, 0x2001);  // S5
        ASSERT_TRUE(wait_output("\"SHUTDOWN\"")) << errors_;
        out("outw", 0xB004, 0x2401);  // S3
        EXPECT_EQ(in("inw", 0xB004), 0x0401u);
        EXPECT_EQ(cmd("clock_step 1000000").rfind("OK", 0), 0u);
        EXPECT_EQ(in("inw", 0xB004), 0x0401u);
        // -no-shutdown keeps the engine through a host's signal too.
        std::string out = stop_engine();
        EXPECT_EQ(out.find("invalid runstate"), std::string::npos) << out;
        errors_.clear();
    }
}

} // namespace
