// "cxl-type3" devices as the guest kernel sees them, one on the root bus
// and one behind a "cxl-rp" and a switch ("cxl-upstream",
// "cxl-downstream"): cxl_pci finds each by its class code, sets up
// the mailbox from the register locator, reads the command effects log,
// identifies the device and its partitions, and registers a memory device
// on the CXL bus.
#include <gtest/gtest.h>

#include <map>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(CxlGuest, MemoryDevicesThroughTheMailbox)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {
        "-accel", "tcg", "-m", "512M",
        "-object", "memory-backend-ram,id=vmem0,size=256M",
        "-object", "memory-backend-ram,id=pmem1,size=256M",
        "-object", "memory-backend-ram,id=lsa1,size=128K",
        "-device", "cxl-type3,volatile-memdev=vmem0,sn=0x1234,addr=04.0",
        "-device", "cxl-rp,id=rp0,addr=05.0,chassis=1,slot=1",
        "-device", "cxl-upstream,id=us0,bus=rp0",
        "-device", "cxl-downstream,id=ds0,bus=us0,port=1,chassis=2,slot=1",
        "-device", "cxl-type3,bus=ds0,persistent-memdev=pmem1,lsa=lsa1,sn=0x5678"};
    boot.append = "orvik.check=cxl orvik.cxl-mems=2";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.fact("cxl-mems"), "2") << f.tail();
    // Which memN is which depends on probe order: match by serial number.
    std::map<std::string, std::string> by_serial;
    for (const char *m : {"mem0", "mem1"}) by_serial[f.fact(std::string(m) + "-serial")] = m;
    ASSERT_EQ(by_serial.count("0x1234"), 1u) << f.tail();
    ASSERT_EQ(by_serial.count("0x5678"), 1u) << f.tail();
    std::string v = by_serial["0x1234"], p = by_serial["0x5678"];
    EXPECT_EQ(f.fact(v + "-ram-size"), "0x10000000") << f.tail();
    EXPECT_EQ(f.fact(v + "-pmem-size"), "0x0") << f.tail();
    EXPECT_EQ(f.fact(v + "-firmware"), "BWFW VERSION 00") << f.tail();
    EXPECT_EQ(f.fact(v + "-payload-max"), "2048") << f.tail();
    EXPECT_EQ(f.fact(p + "-ram-size"), "0x0") << f.tail();
    EXPECT_EQ(f.fact(p + "-pmem-size"), "0x10000000") << f.tail();
    EXPECT_EQ(f.fact(p + "-lsa-size"), "131072") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
