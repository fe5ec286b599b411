// The memory hot-plug block of the ICH9 PM device under the test protocol:
// a cold-plugged DIMM's slot registers, empty and invalid slots, undefined
// offsets, and the event acknowledgement bits.
#include <gtest/gtest.h>

#include <string>

#include "system/ytest_engine_util.h"

namespace {

enum { MHP = 0x0A00 };

class MemHotplugYtest : public YtestEngineFixture {
protected:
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

TEST_F(MemHotplugYtest, SlotRegisters)
{
    ASSERT_TRUE(start({"-machine", "q35", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                       "256M,slots=2,maxmem=2G", "-object", "memory-backend-ram,id=m1,size=1G", "-device",
                       "pc-dimm,id=d1,memdev=m1,slot=1", "-ymp", "stdio"},
                      "{\"execute\": \"ymp_capabilities\"}\n"))
        << errors_;
    struct Read {
        uint32_t selector;
        const char *op;
        unsigned offset;
        uint32_t value;
    } reads[] = {
        {1, "inl", 0x00, 0x00000000}, // address low: 4 GiB
        {1, "inl", 0x04, 0x00000001}, // address high
        {1, "inl", 0x08, 0x40000000}, // size low: 1 GiB
        {1, "inl", 0x0C, 0x00000000},
        {1, "inl", 0x10, 0x00000000}, // node
        {1, "inb", 0x14, 0x01},       // enabled, no events (cold-plugged)
        {1, "inb", 0x02, 0xFF},       // not a register
        {0, "inl", 0x04, 0},          // empty slot
        {0, "inl", 0x08, 0},
        {0, "inb", 0x14, 0},
        {5, "inl", 0x04, 0},          // no such slot
        {5, "inb", 0x14, 0},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(std::to_string(r.selector) + " " + r.op + " " + std::to_string(r.offset));
        out("outl", MHP, r.selector);
        EXPECT_EQ(in(r.op, MHP + r.offset), r.value);
    }
    // Writes to an invalid slot and ejects of an empty slot change nothing.
    out("outl", MHP, 7);
    out("outb", MHP + 0x14, 0x08);
    out("outl", MHP, 0);
    out("outb", MHP + 0x14, 0x08);
    out("outl", MHP, 1);
    out("outb", MHP + 0x14, 0x0E);  // clears only the insert event
    EXPECT_EQ(in("inb", MHP + 0x14), 0x01u);
    EXPECT_EQ(in("inl", MHP + 0x08), 0x40000000u);
}

} // namespace
