// The panic and exit devices as a guest drives them on a PC board: the
// panic port reports the events it offers and a write of a panic gives
// GUEST_PANICKED; the PCI variant answers with its identity; a write to
// the debug-exit port ends the engine with (v << 1) | 1.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

const std::vector<std::string> kPc = {"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none",
                                      "-nodefaults"};

std::vector<std::string> with(std::vector<std::string> extra)
{
    std::vector<std::string> a = kPc;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

TEST(PanicExitEngine, PvpanicReportsEventsAndPanics)
{
    struct Case {
        unsigned value;
        const char *event;  // null: none
    } const cases[] = {{0, nullptr}, {0x10, nullptr}, {3, "GUEST_PANICKED"}};
    for (const Case &c : cases) {
        InputEngine e(with({"-device", "pvpanic", "-device", "pvpanic-pci,addr=5"}));
        ASSERT_TRUE(e.connected());
        EXPECT_EQ(e.inb(0x505), 7u);
        EXPECT_EQ(e.cfg_read(5, 0), 0x00111b36u);
        EXPECT_EQ(e.cfg_read(5, 8) >> 8, 0x088000u);
        e.ymp();
        e.outb(0x505, c.value);
        if (c.event) {
            // The default panic action then ends the engine.
            EXPECT_NE(e.ymp().event(c.event), "") << c.value;
            EXPECT_EQ(e.quit(), 0);
        } else {
            std::string status = e.ymp().request(R"({"execute": "query-status"})");
            EXPECT_NE(status.find("\"running\": true"), std::string::npos) << status;
        }
    }
}

TEST(PanicExitEngine, PvpanicPciReportsThroughItsBar)
{
    InputEngine e(with({"-device", "pvpanic-pci,addr=5"}));
    ASSERT_TRUE(e.connected());
    const unsigned bar = 0xfebff000;
    e.cfg_write(5, 0x10, bar);
    e.cfg_write(5, 0x04, 0x0002, "w");
    EXPECT_EQ(e.cmd("readb " + std::to_string(bar)).substr(0, 3), "OK ");
    EXPECT_EQ(strtoul(e.cmd("readb " + std::to_string(bar)).c_str() + 3, nullptr, 16), 7u);
    e.ymp();
    e.cmd("writeb " + std::to_string(bar) + " 1");
    EXPECT_NE(e.ymp().event("GUEST_PANICKED"), "");
    EXPECT_EQ(e.quit(), 0);
}

TEST(PanicExitEngine, DebugExitEndsTheEngineWithTheGuestsStatus)
{
    struct Case {
        unsigned value;
        int status;
    } const cases[] = {{1, 3}, {0, 1}, {0x7f, 255}};
    for (const Case &c : cases) {
        InputEngine e(with({"-device", "isa-debug-exit"}));
        ASSERT_TRUE(e.connected());
        EXPECT_EQ(e.inb(0x501), 0u);
        e.ymp();
        e.cmd("outb 0x501 " + std::to_string(c.value));
        EXPECT_EQ(e.quit(), c.status) << c.value;
    }
}

}  // namespace

namespace {

// The engine has no Hyper-V balloon: its status query always refuses.
TEST(PanicExitEngine, HvBalloonStatusQueryRefuses)
{
    InputEngine e(with({}));
    ASSERT_TRUE(e.connected());
    std::string reply = e.ymp().request(R"({"execute": "query-hv-balloon-status-report"})");
    EXPECT_NE(reply.find("\"GenericError\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("hv-balloon device not enabled in this build"), std::string::npos) << reply;
}

}  // namespace
