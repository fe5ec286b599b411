// The CPU hot-plug register block of both PC boards under the test
// protocol, with hostile register sequences: two CPUs hot-added (slots 1
// and 3 of four), slot 3 also asked to leave. The search command, event
// acknowledgement, the id command, _OST reports, ejects of the first CPU and
// of an empty slot, out-of-range selectors and unknown commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

struct Board {
    const char *name;
    const char *machine;
    unsigned base;  // the block's port
};

const Board kBoards[] = {
    {"i440FX", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off", 0xAF00},
    {"Q35", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", 0x0CD8},
};

class CpuHotplugEngine : public YtestEngineFixture {
protected:
    unsigned base_ = 0;
    void select(uint32_t cpu) { out("outl", base_, cpu); }
    uint32_t flags() { return in("inb", base_ + 4); }
    void command(uint8_t c) { out("outb", base_ + 5, c); }
    uint32_t data() { return in("inl", base_ + 8); }
};

const char kInput[] =
    "{\"execute\": \"ymp_capabilities\"}\n"
    "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"yavo64-x86_64-cpu\", \"id\": \"c1\", "
    "\"socket-id\": 0, \"core-id\": 1, \"thread-id\": 0}}\n"
    "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"yavo64-x86_64-cpu\", \"id\": \"c3\", "
    "\"socket-id\": 0, \"core-id\": 3, \"thread-id\": 0}}\n"
    "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"c3\"}}\n"
    "{\"execute\": \"query-acpi-ospm-status\"}\n";

TEST_F(CpuHotplugEngine, RegistersOnBothBoards)
{
    for (const Board &b : kBoards) {
        SCOPED_TRACE(b.name);
        base_ = b.base;
        ASSERT_TRUE(start({"-machine", b.machine, "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256",
                           "-smp", "1,maxcpus=4", "-ymp", "stdio"},
                          kInput))
            << errors_;
        ASSERT_TRUE(wait_output("\"slot-type\"")) << errors_;
        EXPECT_EQ(errors_.find("\"error\""), std::string::npos) << errors_;

        // Present, insert pending, remove pending.
        static const struct {
            uint32_t cpu, flags;
        } kFlags[] = {{0, 1}, {1, 3}, {2, 0}, {3, 7}};
        for (const auto &c : kFlags) {
            select(c.cpu);
            EXPECT_EQ(flags(), c.flags) << "CPU " << c.cpu;
        }

        // The search starts at the selector and wraps: from 2 it finds 3,
        // and stays at 3 while 3 has events.
        select(2);
        command(0);
        EXPECT_EQ(data(), 3u);
        command(0);
        EXPECT_EQ(data(), 3u);
        // 0x06 clears only the insert event; then the remove event.
        out("outb", b.base + 4, 0x06);
        EXPECT_EQ(flags(), 5u);
        out("outb", b.base + 4, 0x04);
        EXPECT_EQ(flags(), 1u);
        // From 3 the search wraps around to 1.
        command(0);
        EXPECT_EQ(data(), 1u);
        out("outb", b.base + 4, 0x02);
        // No CPU has events: the selector stays.
        select(2);
        command(0);
        EXPECT_EQ(data(), 2u);

        // The id command: low half at 8, high half at 0; after the _OST
        // event command both read 0.
        select(3);
        command(3);
        EXPECT_EQ(data(), 3u);
        EXPECT_EQ(in("inl", b.base), 0u);
        // Unknown commands and writes through an out-of-range selector
        // change nothing; reads through it are 0.
        command(7);
        EXPECT_EQ(data(), 3u);
        select(99);
        EXPECT_EQ(flags(), 0u);
        EXPECT_EQ(data(), 0u);
        command(1);
        out("outb", b.base + 4, 0x08);
        select(3);
        EXPECT_EQ(data(), 3u);
        command(1);
        EXPECT_EQ(data(), 0u);
        EXPECT_EQ(in("inl", b.base), 0u);
        // _OST: event then status, reported as ACPI_DEVICE_OST.
        out("outl", b.base + 8, 0x103);
        command(2);
        out("outl", b.base + 8, 0x80);
        ASSERT_TRUE(wait_output("\"ACPI_DEVICE_OST\"")) << errors_;
        size_t ev = errors_.find("\"ACPI_DEVICE_OST\"");
        std::string line = errors_.substr(ev, errors_.find('\n', ev) - ev);
        EXPECT_NE(line.find(R"("device": "c3", "source": 259, "status": 128, "slot": "3")"), std::string::npos)
            << line;

        // The first CPU and an empty slot are neither ejected nor offered
        // to firmware for removal.
        for (uint32_t cpu : {0u, 2u}) {
            select(cpu);
            uint32_t before = flags();
            out("outb", b.base + 4, 0x08);
            out("outb", b.base + 4, 0x10);
            EXPECT_EQ(flags(), before) << "CPU " << cpu;
        }
        // Firmware removal of a hot-added CPU is recorded; an eject empties
        // the slot and deletes the device.
        select(1);
        out("outb", b.base + 4, 0x10);
        EXPECT_EQ(flags(), 0x11u);
        out("outb", b.base + 4, 0x08);
        EXPECT_EQ(flags(), 0u);
        ASSERT_TRUE(wait_output(R"("event": "DEVICE_DELETED", "data": {"device": "c1")")) << errors_;

        stop_engine();
        errors_.clear();
    }
}

} // namespace
