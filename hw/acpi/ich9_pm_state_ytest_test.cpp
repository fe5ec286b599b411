// The ICH9 PM block's saved state ("ich9_pm" in the LPC bridge's record):
// a Q35 engine under the test protocol sets the memory hot-plug block's
// selector and a DIMM's _OST values and PM1 enable bits, saves to a file,
// and a second engine loading the file shows them again.
#include <gtest/gtest.h>

#include <string>

#include "system/ytest_migrate_util.h"

namespace {

enum { MHP = 0x0A00, PMBASE = 0x0600 };

class Ich9PmStateYtest : public YtestMigrateFixture {
protected:
    std::vector<std::string> args()
    {
        std::vector<std::string> a = {"-machine", "q35", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                                      "256M,slots=2,maxmem=2G", "-object", "memory-backend-ram,id=m1,size=128M",
                                      "-device", "pc-dimm,id=d1,memdev=m1,slot=1"};
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }

    uint32_t in(const char *op, unsigned port)
    {
        std::string r = cmd(std::string(op) + " " + std::to_string(port));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return (uint32_t)strtoull(r.c_str() + 3, nullptr, 0);
    }
    void out(const char *op, unsigned port, uint32_t v)
    {
        EXPECT_EQ(cmd(std::string(op) + " " + std::to_string(port) + " " + std::to_string(v)), "OK");
    }
};

TEST_F(Ich9PmStateYtest, MemoryHotplugAndPm1SurviveSaveAndLoad)
{
    const std::string state = dir_ + "/state";
    ASSERT_TRUE(start(args())) << errors_;
    // PMBASE at 0x600, enabled through ACPI_CNTL.
    out("outl", 0xCF8, 0x8000F840);
    out("outl", 0xCFC, PMBASE | 1);
    out("outl", 0xCF8, 0x8000F844);
    out("outb", 0xCFC, 0x80);
    out("outw", PMBASE + 2, 0x0120);  // PM1 enable: power button, RTC
    out("outl", MHP, 1);
    out("outl", MHP + 4, 0x3);        // _OST event: eject request
    out("outl", MHP + 8, 0x84);       // _OST status
    save_to(state);

    ASSERT_TRUE(start_incoming(args(), state)) << errors_;
    // The selector came back: slot 1's flags without selecting it again.
    EXPECT_EQ(in("inb", MHP + 0x14), 0x01u);
    EXPECT_EQ(in("inw", PMBASE + 2), 0x0120u);
    std::string r = ymp("{\"execute\": \"query-acpi-ospm-status\"}");
    EXPECT_NE(r.find("\"source\": 3"), std::string::npos) << r;
    EXPECT_NE(r.find("\"status\": 132"), std::string::npos) << r;
}

} // namespace
