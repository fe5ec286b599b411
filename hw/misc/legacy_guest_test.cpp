// The guest kernel on the legacy PC devices: the SMBus with its eight SPD
// EEPROMs, the printer port, SeaBIOS's log on the debug console and the
// debug-exit port in one Q35 boot (the SMBus host on its interrupt); the
// PCI panic device reporting a kernel panic; the watchdogs fed and then
// left to fire (reset, power-off, and a pause set at run time).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has_event(const GuestFacts &f, const std::string &name, const std::string &text = "")
{
    for (const std::string &l : f.engine_output) {
        if (l.find("\"event\": \"" + name + "\"") != std::string::npos && l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(LegacyGuest, SmbusPrinterDebugConsoleAndDebugExitOnQ35)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir dir("orvik-legacy");
    std::string lpt = dir.path + "/lpt.txt", dbg = dir.path + "/debugcon.txt";
    GuestKitBoot boot{machine + ",vmport=off",
                      {"-parallel", "file:" + lpt, "-chardev", "file,id=dbg,path=" + dbg, "-device",
                       "isa-debugcon,iobase=0x402,chardev=dbg", "-device", "isa-debug-exit"},
                      "orvik.check=smbus,lpt,debug-exit",
                      "ORVIK-KIT-DONE"};
    boot.requests_after = {{"ORVIK-KIT-READY", R"({"execute": "query-status"})"}};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();

    // The guest kernel now and then never binds i2c-i801 after loading it
    // (seen with other PCI drivers too, module live and device unbound):
    // the SMBus half then reports no adapter and is not judged.
    bool smbus_seen = f.section_text("i2c-adapters").find("SMBus I801 adapter") != std::string::npos;
    for (const std::string &e : f.errors) {
        EXPECT_TRUE(!smbus_seen ? e.find("no SMBus adapter") != std::string::npos : false) << e << f.tail();
    }
    if (smbus_seen) {
        std::string detect = f.section_text("i2cdetect");
        EXPECT_NE(detect.find("50: 50 51 52 53 54 55 56 57 -- -- -- -- -- -- -- --"), std::string::npos)
            << detect << f.section_text("dmesg-smbus");
        std::string dump = f.section_text("i2cdump");
        EXPECT_NE(dump.find("00: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::string::npos) << dump;
        EXPECT_NE(dump.find("f0: 00 00"), std::string::npos) << dump;
        // The transactions completed on the host's interrupt.
        std::string irqs = f.section_text("smbus-interrupts");
        unsigned long count = 0;
        size_t colon = irqs.find(':');
        if (irqs.find("i801_smbus") != std::string::npos && colon != std::string::npos) {
            count = strtoul(irqs.c_str() + colon + 1, nullptr, 10);
        }
        EXPECT_GT(count, 0u) << irqs;
    } else {
        RecordProperty("smbus", "the guest did not bind i2c-i801");
    }

    EXPECT_EQ(f.fact("lpt"), "written");
    EXPECT_EQ(slurp(lpt), "ORVIK-LPT 0123456789 abcdefghij\n");

    std::string log = slurp(dbg);
    EXPECT_NE(log.find("SeaBIOS (version"), std::string::npos) << log.substr(0, 400);
    EXPECT_NE(log.find("Found 1 cpu(s)"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("e820 map"), std::string::npos);

    EXPECT_NE(f.serial.find("ORVIK-DEBUG-EXIT"), std::string::npos);
    EXPECT_EQ(f.engine_status, 3) << f.tail();
}

// Debian's pvpanic-pci driver binds the PCI panic device on Q35 and its
// panic notifier reports the kernel's panic: GUEST_PANICKED.
TEST(LegacyGuest, PciPanicDeviceReportsTheGuestPanicOnQ35)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot{machine + ",vmport=off", {"-device", "pvpanic-pci"}, "orvik.check=panic", ""};
    boot.until_event = "GUEST_PANICKED";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_EQ(f.fact("pvpanic-bound"), "yes") << f.tail();
    EXPECT_NE(f.serial.find("ORVIK-PANIC-NOW"), std::string::npos) << f.tail();
    EXPECT_TRUE(has_event(f, "GUEST_PANICKED")) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
}

TEST(LegacyGuest, WatchdogsRunWhileFedAndFireTheirActionWhenNot)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    std::string q35 = guest_kit_engine_machine("pc-q35");
    if (machine.empty() || q35.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    struct Case {
        const char *device, *module, *action, *then;
        int status;
        bool on_q35;  // the board's own TCO timer, no device
    } const cases[] = {
        // Set at run time by "watchdog-set-action": the machine stops
        // and stays stopped.
        {"i6300esb", "i6300esb", "pause", "STOP", 0, false},
        {"ib700", "ib700wdt", "reset", "SHUTDOWN", 0, false},
        {"ICH9 TCO", "lpc_ich,iTCO_wdt", "poweroff", nullptr, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        bool pause = std::string(c.action) == "pause";
        std::vector<std::string> args;
        if (!pause) {
            args = {"-watchdog-action", c.action};
        }
        if (!c.on_q35) {
            args.insert(args.begin(), {"-device", c.device});
        }
        GuestKitBoot boot{(c.on_q35 ? q35 : machine) + ",vmport=off", args,
                          std::string("orvik.modules=") + c.module + " orvik.check=watchdog",
                          "ORVIK-KIT-DONE"};
        boot.requests_after = {{"ORVIK-KIT-READY", R"({"execute": "query-status"})"}};
        if (pause) {
            // The action is set before the processor starts (-S, then
            // cont): set once the guest says it runs, it would only
            // come before the watchdog fires as long as the host
            // answers within the guest's seconds of feeding.
            boot.engine_args.push_back("-S");
            boot.requests_after = {{"", R"({"execute": "watchdog-set-action", "arguments": {"action": "pause"}})"},
                                   {"", R"({"execute": "cont"})"}};
            boot.until_event = "STOP";
            boot.requests_at_end = {R"({"execute": "query-status"})"};
        }
        GuestFacts f = guest_kit_boot(kit, boot);
        ASSERT_TRUE(f.ready) << f.tail();
        EXPECT_TRUE(f.errors.empty()) << f.tail();
        // Fed for twice the timeout: no firing before the feeding stopped.
        EXPECT_NE(f.serial.find("ORVIK-WDT-UNFED"), std::string::npos) << f.tail();
        EXPECT_TRUE(has_event(f, "WATCHDOG", std::string("\"action\": \"") + c.action + "\"")) << f.tail();
        if (c.then) {
            EXPECT_TRUE(has_event(f, c.then, pause ? "" : "guest-reset")) << f.tail();
        }
        if (pause) {
            ASSERT_FALSE(f.engine_output.empty());
            const std::string &status = f.engine_output.back();
            EXPECT_NE(status.find("\"status\": \"watchdog\""), std::string::npos) << status;
            EXPECT_NE(status.find("\"running\": false"), std::string::npos) << status;
            EXPECT_EQ(f.serial.find("ORVIK-KIT-ERROR the watchdog did not fire"), std::string::npos);
        }
        EXPECT_EQ(f.engine_status, c.status);
    }
}

}  // namespace
