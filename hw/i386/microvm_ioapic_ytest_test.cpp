// The I/O APIC IDs of microvm under the test protocol: with ACPI on the
// board has two I/O APICs, and each reads from its ID and arbitration
// registers the ID the MADT and the device tree give it (0 at 0xFEC00000,
// 1 at 0xFEC10000); a written ID sticks.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "system/ytest_engine_util.h"

namespace {

class MicrovmIoapicYtest : public YtestEngineFixture {
protected:
    uint32_t reg_read(uint32_t base, unsigned reg)
    {
        EXPECT_EQ(cmd("writel " + std::to_string(base) + " " + std::to_string(reg)), "OK");
        std::string r = cmd("readl " + std::to_string(base + 0x10));
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return (uint32_t)strtoul(r.c_str() + 3, nullptr, 16);
    }
    void reg_write(uint32_t base, unsigned reg, uint32_t value)
    {
        EXPECT_EQ(cmd("writel " + std::to_string(base) + " " + std::to_string(reg)), "OK");
        EXPECT_EQ(cmd("writel " + std::to_string(base + 0x10) + " " + std::to_string(value)), "OK");
    }
};

TEST_F(MicrovmIoapicYtest, EachIoapicReadsItsOwnId)
{
    ASSERT_TRUE(start({"-machine", "microvm", "-L", "/usr/share/seabios", "-nodefaults", "-display", "none",
                       "-accel", "ytest", "-m", "128"}))
        << errors_;
    struct Case {
        uint32_t base;
        uint32_t id;
    } cases[] = {{0xFEC00000u, 0}, {0xFEC10000u, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(reg_read(c.base, 0x00), c.id << 24) << "ID";
        EXPECT_EQ(reg_read(c.base, 0x02), c.id << 24) << "arbitration";
        EXPECT_EQ(reg_read(c.base, 0x01), 0x00170020u) << "version";
    }
    // A guest that renumbers the second one reads its new ID; the first
    // keeps its own.
    reg_write(0xFEC10000u, 0x00, 0x0A000000u);
    EXPECT_EQ(reg_read(0xFEC10000u, 0x00), 0x0A000000u);
    EXPECT_EQ(reg_read(0xFEC00000u, 0x00), 0u);
}

}  // namespace
