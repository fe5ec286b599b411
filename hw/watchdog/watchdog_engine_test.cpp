// The watchdogs as a guest drives them, on the test accelerator's clock:
// the IB700 and the 6300ESB fire the action watchdog-set-action chose.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

std::vector<std::string> pc_with(const char *device)
{
    return {"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults", "-device", device};
}

std::string set_action(const char *action)
{
    return std::string(R"({"execute": "watchdog-set-action", "arguments": {"action": ")") + action + "\"}}";
}

TEST(WatchdogEngine, Ib700FiresTheChosenAction)
{
    struct Case {
        const char *action;
        const char *then_event;  // an event after WATCHDOG, or null
        const char *status;      // run state after, or null when the engine ends
    } const cases[] = {
        {"reset", "RESET", "running"},
        {"pause", "STOP", "watchdog"},
        {"none", nullptr, "running"},
        {"poweroff", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        InputEngine e(pc_with("ib700"));
        ASSERT_TRUE(e.connected());
        EXPECT_EQ(e.ymp().request(set_action(c.action)), R"({"return": {}})");
        // Value 14: two seconds; stop, then start again and let it run out.
        e.outb(0x443, 14);
        EXPECT_EQ(e.cmd("clock_step 1999999999").rfind("OK", 0), 0u);
        e.outb(0x441, 0);
        e.cmd("clock_step 5000000000");
        e.outb(0x443, 14);
        e.cmd("clock_step 1999999999");
        e.cmd("clock_step 1");
        std::string ev = e.ymp().event("WATCHDOG");
        EXPECT_NE(ev.find(std::string("\"action\": \"") + c.action + "\""), std::string::npos) << ev;
        if (c.then_event) {
            EXPECT_NE(e.ymp().event(c.then_event), "");
        }
        if (c.status) {
            std::string s = e.ymp().request(R"({"execute": "query-status"})");
            EXPECT_NE(s.find(std::string("\"status\": \"") + c.status + "\""), std::string::npos) << s;
        } else {
            EXPECT_EQ(e.quit(), 0);
        }
    }
}

TEST(WatchdogEngine, I6300esbUnlocksReloadsAndFires)
{
    InputEngine e(pc_with("i6300esb,addr=6"));
    ASSERT_TRUE(e.connected());
    EXPECT_EQ(e.cfg_read(6, 0), 0x25ab8086u);
    const unsigned bar = 0xfebf0000;
    e.cfg_write(6, 0x10, bar);
    e.cfg_write(6, 0x04, 0x0002, "w");
    auto writel = [&](unsigned off, unsigned v) { e.cmd("writel " + std::to_string(bar + off) + " " + std::to_string(v)); };
    auto writew = [&](unsigned off, unsigned v) { e.cmd("writew " + std::to_string(bar + off) + " " + std::to_string(v)); };
    auto writeb = [&](unsigned off, unsigned v) { e.cmd("writeb " + std::to_string(bar + off) + " " + std::to_string(v)); };
    // Fast scale: one unit is 32 PCI clocks (960 ns). Preloads 1000 units.
    e.cfg_write(6, 0x60, 0x0004, "w");
    EXPECT_EQ(e.cfg_read(6, 0x60, "w"), 0x0004u);
    for (unsigned reg : {0u, 4u}) {
        writeb(0xc, 0x80);
        writeb(0xc, 0x86);
        writel(reg, 1000);
    }
    // Enable, then lock: the lock register no longer changes.
    e.cfg_write(6, 0x68, 0x03, "b");
    e.cfg_write(6, 0x68, 0x00, "b");
    EXPECT_EQ(e.cfg_read(6, 0x68, "b"), 0x03u);
    // A byte-wide reload after the sequence does not reload; a word does.
    e.cmd("clock_step 900000");
    writeb(0xc, 0x80);
    writeb(0xc, 0x86);
    writeb(0xc, 0x00);
    writew(0xc, 0x100);
    writeb(0xc, 0x80);
    writeb(0xc, 0x86);
    writew(0xc, 0x100);
    e.cmd("clock_step 900000");
    std::string status = e.ymp().request(R"({"execute": "query-status"})");
    EXPECT_NE(status.find("running"), std::string::npos);
    // Two stages of 960 us run out: the default action resets.
    e.cmd("clock_step 2000000");
    EXPECT_NE(e.ymp().event("WATCHDOG"), "");
    EXPECT_NE(e.ymp().event("RESET"), "");
    // The reset unmapped the BAR; the flag tells the guest what happened.
    e.cfg_write(6, 0x10, bar);
    e.cfg_write(6, 0x04, 0x0002, "w");
    std::string r = e.cmd("readw " + std::to_string(bar + 0xc));
    EXPECT_EQ(strtoul(r.c_str() + 3, nullptr, 16), 0x1200u) << r;
}

}  // namespace
