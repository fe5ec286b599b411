// IPMI as the guest kernel sees it: an ipmi-bmc-sim behind isa-ipmi-kcs,
// described by SMBIOS type 38 and by its ACPI device, found by ipmi_si;
// the kernel's BMC device shows the simulator's Get Device ID (device id
// 0x20, IPMI 2.0); ipmi_watchdog set to reset and left unfed has the BMC
// reset the machine.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(IpmiGuest, KcsInterfaceFindsTheSimulatedBmc)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {"-accel", "tcg", "-m", "256", "-device", "ipmi-bmc-sim,id=bmc0,fwrev1=1,fwrev2=0x34",
                        "-device", "isa-ipmi-kcs,bmc=bmc0"};
    boot.append = "orvik.check=ipmi,ipmi-watchdog";
    // The watchdog check never ends: the boot ends at the reset.
    boot.marker = "";
    boot.until_event = "RESET";
    boot.no_reboot = false;
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("acpi-ipmi-0"), "ipmi_kcs") << f.tail();
    EXPECT_EQ(f.fact("acpi-ipmi-1"), "") << f.tail();
    EXPECT_EQ(f.fact("ipmi-dev"), "/dev/ipmi0") << f.tail();
    EXPECT_EQ(f.fact("bmc-device-id"), "32") << f.tail();
    EXPECT_EQ(f.fact("bmc-ipmi-version"), "2.0") << f.tail();
    EXPECT_EQ(f.fact("bmc-firmware-revision"), "1.34") << f.tail();
    EXPECT_NE(f.section_text("dmesg-ipmi").find("Found new BMC (man_id: 0x000000, prod_id: 0x0000, dev_id: 0x20)"),
              std::string::npos)
        << f.tail();
    // ACPI's description wins over SMBIOS's.
    EXPECT_NE(f.section_text("dmesg-ipmi").find("Adding ACPI-specified kcs state machine"), std::string::npos)
        << f.tail();
    EXPECT_EQ(f.fact("ipmi-watchdog"), "armed") << f.tail();
    ASSERT_FALSE(f.engine_output.empty()) << f.tail();
    EXPECT_NE(f.engine_output.back().find("\"event\": \"RESET\""), std::string::npos) << f.tail();
}

} // namespace

namespace {

// One simulated BMC behind BT and another (its own product id, so the
// kernel keeps two BMC devices) behind SSIF on the ICH9 SMBus: ipmi_si
// and ipmi_ssif find both, from their ACPI devices (SMBIOS type 38 has
// them too).
TEST(IpmiGuest, BtAndSsifInterfacesFindTheirBmcs)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {"-accel", "tcg", "-m", "256", "-device", "ipmi-bmc-sim,id=bmc0", "-device",
                        "isa-ipmi-bt,bmc=bmc0", "-device", "ipmi-bmc-sim,id=bmc1,product_id=0x1234", "-device",
                        "smbus-ipmi,bmc=bmc1,address=0x10"};
    boot.append = "orvik.check=ipmi-interfaces";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("ipmi0"), "present") << f.tail();
    EXPECT_EQ(f.fact("ipmi1"), "present") << f.tail();
    // Both described in the DSDT too (in the order they were created).
    EXPECT_EQ(f.fact("acpi-ipmi-0"), "ipmi_bt") << f.tail();
    EXPECT_EQ(f.fact("acpi-ipmi-1"), "ipmi_smbus") << f.tail();
    for (const char *n : {"0", "1"}) {
        EXPECT_EQ(f.fact(std::string("bmc-") + n + "-device-id"), "32") << f.tail();
        EXPECT_EQ(f.fact(std::string("bmc-") + n + "-ipmi-version"), "2.0") << f.tail();
    }
    std::string dmesg = f.section_text("dmesg-ipmi");
    EXPECT_NE(dmesg.find("IPMI bt interface initialized"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("Adding ACPI-specified bt state machine"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("Trying ACPI-specified SSIF interface at i2c address 0x10"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("SSIF interface at i2c address 0x10"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("prod_id: 0x1234, dev_id: 0x20"), std::string::npos) << dmesg;
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

} // namespace
