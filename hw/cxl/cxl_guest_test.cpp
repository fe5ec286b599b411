// A "cxl-type3" as the guest kernel sees it: cxl_pci finds it by its class
// code, sets up the mailbox from the register locator, reads the command
// effects log, identifies the device and its partitions, and registers the
// memory device mem0 on the CXL bus.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(CxlGuest, MemoryDeviceThroughTheMailbox)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {"-accel", "tcg", "-m", "512M",
                        "-object", "memory-backend-ram,id=vmem0,size=256M",
                        "-device", "cxl-type3,volatile-memdev=vmem0,sn=0x1234,id=cxl-vmem0"};
    boot.append = "orvik.check=cxl";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("cxl-mem0"), "yes") << f.tail();
    EXPECT_EQ(f.fact("mem0-ram-size"), "0x10000000") << f.tail();
    EXPECT_EQ(f.fact("mem0-pmem-size"), "0x0") << f.tail();
    EXPECT_EQ(f.fact("mem0-serial"), "0x1234") << f.tail();
    EXPECT_EQ(f.fact("mem0-firmware"), "BWFW VERSION 00") << f.tail();
    EXPECT_EQ(f.fact("mem0-payload-max"), "2048") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
