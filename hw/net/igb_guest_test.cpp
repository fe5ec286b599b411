// The test guest on the Q35 board with an igb: the guest writes 2 to the
// PF's sriov_numvfs, two igbvf functions appear and bind the guest's igbvf
// driver, and a VF takes its own lease from the user-mode NAT through the
// PF's queues.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(IgbGuest, VirtualFunctionsTakeTheirOwnLease)
{
    GUEST_KIT_OR_SKIP(kit);
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no pc-q35 board in this build";
    GuestKitBoot boot;
    boot.machine = machine;
    boot.engine_args = {"-netdev", "user,id=net0", "-device", "igb,netdev=net0,id=nic0,romfile="};
    boot.append = "orvik.check=sriov orvik.modules=igb,igbvf";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors.front() << "\n" << f.tail(80);
    // The card offers 8; the guest's driver keeps one pool for the PF.
    EXPECT_EQ(f.facts["sriov-totalvfs"], "7");
    EXPECT_EQ(f.facts["sriov-virtfns"], "2");
    EXPECT_EQ(f.facts["sriov-vf-ifcs"], "2");
    std::string ip = f.facts["sriov-vf-ip"];
    EXPECT_EQ(ip.rfind("10.0.2.", 0), 0u) << ip << "\n" << f.tail(80);
    EXPECT_EQ(f.facts["sriov-pf-ip"], "10.0.2.15");
    EXPECT_NE(ip, "10.0.2.15");
}

}  // namespace
