// The i8042 of the PC boards as users drive it: input-send-event over YMP
// reaches IRQ 1 and 12 with the right bytes at port 0x60; i8042=off leaves
// the ports unanswered.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

const char *const kKey = R"({"execute": "input-send-event", "arguments": {"events": [)"
                         R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
                         R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})";
const char *const kMove = R"({"execute": "input-send-event", "arguments": {"events": [)"
                          R"({"type": "rel", "data": {"axis": "x", "value": 10}},)"
                          R"({"type": "rel", "data": {"axis": "y", "value": -4}}]}})";

TEST(PcKbdEngine, InputSendEventReachesIrq1And12OnBothBoards)
{
    for (const char *machine : {"pc,vmport=off,smbus=off,acpi=off", "q35,vmport=off,smbus=off,acpi=off"}) {
        SCOPED_TRACE(machine);
        InputEngine e({"-machine", machine, "-vga", "none", "-nodefaults"});
        ASSERT_TRUE(e.connected());
        std::string path = e.find_device("i8042");
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(e.cmd("irq_intercept_out " + path), "OK");
        EXPECT_EQ(e.inb(0x64), 0x18u);

        // The guest driver's set-up: translation and both interrupts on.
        e.outb(0x64, 0x60);
        e.outb(0x60, 0x47);
        EXPECT_EQ(e.ymp().request(kKey), R"({"return": {}})");
        // Reports come only for changes of a line; both bytes travel on IRQ 1.
        std::vector<std::string> irqs;
        EXPECT_EQ(e.inb(0x60, &irqs), 0x1eu);
        EXPECT_EQ(e.inb(0x64, &irqs) & 1, 1u);
        EXPECT_EQ(e.inb(0x60, &irqs), 0x9eu);
        EXPECT_EQ(e.inb(0x64, &irqs) & 1, 0u);
        ASSERT_FALSE(irqs.empty());
        EXPECT_EQ(irqs.front(), "IRQ raise 0");
        EXPECT_EQ(irqs.back(), "IRQ lower 0");
        for (const std::string &l : irqs) EXPECT_EQ(l.back(), '0') << l;

        // The mouse: reporting on through 0xD4, then motion on IRQ 12.
        e.outb(0x64, 0xd4);
        e.outb(0x60, 0xf4);
        EXPECT_EQ(e.inb(0x60), 0xfau);
        EXPECT_EQ(e.ymp().request(kMove), R"({"return": {}})");
        irqs.clear();
        EXPECT_EQ(e.inb(0x64, &irqs) & 0x21, 0x21u);
        EXPECT_EQ(irqs, std::vector<std::string>{"IRQ raise 1"});
        unsigned packet[3] = {e.inb(0x60), e.inb(0x60), e.inb(0x60)};
        EXPECT_EQ(packet[0], 0x08u);
        EXPECT_EQ(packet[1], 10u);
        EXPECT_EQ(packet[2], 4u);

        std::string mice = e.ymp().request(R"({"execute": "query-mice"})");
        EXPECT_NE(mice.find(R"("name": "YAVO PS/2 Mouse")"), std::string::npos) << mice;
    }
}

TEST(PcKbdEngine, WithoutTheControllerNoHandlerTakesKeys)
{
    InputEngine e({"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults"});
    ASSERT_TRUE(e.connected());
    EXPECT_EQ(e.inb(0x64), 0xffu);
    EXPECT_EQ(e.ymp().request(kKey),
              R"({"error": {"class": "GenericError", "desc": "Input handler not found for event type key"}})");
}

}  // namespace
