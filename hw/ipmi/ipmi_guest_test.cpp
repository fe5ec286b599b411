// IPMI as the guest kernel sees it: an ipmi-bmc-sim behind isa-ipmi-kcs,
// found by ipmi_si from the SMBIOS type 38 entry; the kernel's BMC device
// shows the simulator's Get Device ID (device id 0x20, IPMI 2.0).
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
    boot.append = "orvik.check=ipmi";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("ipmi-dev"), "/dev/ipmi0") << f.tail();
    EXPECT_EQ(f.fact("bmc-device-id"), "32") << f.tail();
    EXPECT_EQ(f.fact("bmc-ipmi-version"), "2.0") << f.tail();
    EXPECT_EQ(f.fact("bmc-firmware-revision"), "1.34") << f.tail();
    EXPECT_NE(f.section_text("dmesg-ipmi").find("Found new BMC (man_id: 0x000000, prod_id: 0x0000, dev_id: 0x20)"),
              std::string::npos)
        << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

} // namespace

namespace {

// One simulated BMC behind BT and another (its own product id, so the
// kernel keeps two BMC devices) behind SSIF on the ICH9 SMBus: ipmi_si
// and ipmi_ssif find both from SMBIOS type 38.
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
    for (const char *n : {"0", "1"}) {
        EXPECT_EQ(f.fact(std::string("bmc-") + n + "-device-id"), "32") << f.tail();
        EXPECT_EQ(f.fact(std::string("bmc-") + n + "-ipmi-version"), "2.0") << f.tail();
    }
    std::string dmesg = f.section_text("dmesg-ipmi");
    EXPECT_NE(dmesg.find("IPMI bt interface initialized"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("SSIF interface at i2c address 0x10"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("prod_id: 0x1234, dev_id: 0x20"), std::string::npos) << dmesg;
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

} // namespace
