// PCI0's _OSC in the DSDT of the PC boards, decompiled by iasl: on Q35 the
// host bridge offers SHPC hot-plug, PME, AER and PCI Express capability
// control, and native PCI Express hot-plug only while the ICH9's ACPI
// hot-plug does not cover the bridges' buses; the i440FX host bridge has
// no _OSC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/pci-bridge/pci_ytest_util.h"

namespace {

class HostBridgeOscEngine : public PciYtestFixture {};

struct OscCase {
    const char *name;
    const char *machine;
    const char *global;  // an extra -global, or null
    const char *mask;    // the control bits granted, or null for no _OSC
};

TEST_F(HostBridgeOscEngine, Pci0OscFollowsBridgeHotplug)
{
    if (!have_iasl()) {
        GTEST_SKIP() << "iasl is not installed (package acpica-tools)";
    }
    const OscCase cases[] = {
        {"Q35, ACPI hot-plug of bridges on (the default)", "pc-q35-11.1", nullptr, "0x1E"},
        {"Q35, ACPI hot-plug of bridges off", "pc-q35-11.1",
         "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off", "0x1F"},
        {"Q35, explicitly on", "pc-q35-11.1", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=on", "0x1E"},
        {"i440FX", "pc-i440fx-11.1", nullptr, nullptr},
    };
    for (const OscCase &c : cases) {
        SCOPED_TRACE(c.name);
        stop_engine();
        errors_.clear();
        std::vector<std::string> args = {"-machine", std::string(c.machine) + ",i8042=off,vmport=off,smbus=off",
                                         "-accel", "ytest", "-vga", "none", "-nodefaults"};
        if (c.global) {
            args.insert(args.end(), {"-global", c.global});
        }
        ASSERT_TRUE(start(args)) << errors_;
        std::string dsl = dsdt_text();
        ASSERT_FALSE(dsl.empty());
        std::string pci0 = dsl_device(dsl, "PCI0");
        ASSERT_FALSE(pci0.empty()) << dsl;
        if (!c.mask) {
            EXPECT_EQ(pci0.find("_OSC"), std::string::npos) << pci0;
            continue;
        }
        size_t osc = pci0.find("Method (_OSC, 4, NotSerialized)");
        ASSERT_NE(osc, std::string::npos) << pci0;
        std::string method = pci0.substr(osc);
        for (std::string want : {std::string("ToUUID (\"33db4d5b-1ff7-401c-9657-7441c03dd766\")"),
                                 std::string("CreateDWordField (Arg3, Zero, CDW1)"),
                                 std::string("CreateDWordField (Arg3, 0x04, CDW2)"),
                                 std::string("CreateDWordField (Arg3, 0x08, CDW3)"),
                                 "Local0 = (CDW3 & " + std::string(c.mask) + ")",
                                 std::string("CDW1 |= 0x08"), std::string("CDW1 |= 0x10"),
                                 std::string("CDW3 = Local0"), std::string("CDW1 |= 0x04"),
                                 std::string("Return (Arg3)")}) {
            EXPECT_NE(method.find(want), std::string::npos) << want << " in\n" << method;
        }
    }
}

} // namespace
