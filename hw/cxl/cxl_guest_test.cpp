// "cxl-type3" devices as the guest kernel sees them, one behind a CXL host
// bridge ("pxb-cxl") and its "cxl-rp", with a fixed memory window that
// targets the host bridge, and one behind a switch ("cxl-upstream",
// "cxl-downstream") below a second "cxl-rp" of that host bridge: cxl_pci finds each by
// its class code, sets up the mailbox from the register locator, reads the
// command effects log, identifies the device and its partitions, and
// registers a memory device on the CXL bus. cxl_acpi finds the host bridge
// and the window in the CEDT and the DSDT, and cxl_mem binds to both memory
// devices once their ports, the switch's included, are enumerated.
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
    boot.machine = "q35,cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G";
    boot.engine_args = {
        "-accel", "tcg", "-m", "512M",
        "-object", "memory-backend-ram,id=vmem0,size=256M",
        "-object", "memory-backend-ram,id=pmem1,size=256M",
        "-object", "memory-backend-ram,id=lsa1,size=128K",
        "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
        "-device", "cxl-rp,port=0,bus=cxl.1,id=root_port13,chassis=0,slot=2",
        "-device", "cxl-type3,bus=root_port13,volatile-memdev=vmem0,id=cxl-vmem0,sn=0x1234",
        "-device", "cxl-rp,port=1,bus=cxl.1,id=rp0,chassis=1,slot=1",
        "-device", "cxl-upstream,id=us0,bus=rp0",
        "-device", "cxl-downstream,id=ds0,bus=us0,port=1,chassis=2,slot=1",
        "-device", "cxl-type3,bus=ds0,persistent-memdev=pmem1,lsa=lsa1,sn=0x5678"};
    boot.append = "orvik.check=cxl orvik.cxl-mems=2 orvik.cxl-bound=2";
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
    EXPECT_EQ(f.fact(v + "-driver"), "cxl_mem") << f.tail();
    // The window of the CEDT: after the host registers at 4 GiB.
    EXPECT_EQ(f.fact("root-decoder-start"), "0x110000000") << f.tail();
    EXPECT_EQ(f.fact("root-decoder-size"), "0x100000000") << f.tail();
    EXPECT_EQ(f.fact(p + "-ram-size"), "0x0") << f.tail();
    EXPECT_EQ(f.fact(p + "-pmem-size"), "0x10000000") << f.tail();
    EXPECT_EQ(f.fact(p + "-lsa-size"), "131072") << f.tail();
    EXPECT_EQ(f.fact(p + "-driver"), "cxl_mem") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

// Media scan through the guest kernel's CXL command interface: the host
// injects poison past the list's limit, the guest's program sees the
// overflow in the poison list, scans, reads the result, and finds the
// poison list rebuilt from it.
TEST(CxlGuest, MediaScanThroughTheDriver)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35,cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G";
    boot.engine_args = {
        "-accel", "tcg", "-m", "512M",
        "-object", "memory-backend-ram,id=vmem0,size=256M",
        "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
        "-device", "cxl-rp,port=0,bus=cxl.1,id=root_port13,chassis=0,slot=2",
        "-device", "cxl-type3,bus=root_port13,volatile-memdev=vmem0,id=cxl-vmem0"};
    boot.append = "orvik.check=cxl,cxl-scan orvik.cxl-mems=1";
    // 256 entries fill the list; the 257th overflows it and waits for a scan.
    for (int i = 0; i < 257; i++) {
        boot.requests_after.push_back(
            {"ORVIK-CXL-POISON-WAITING",
             R"({"execute": "cxl-inject-poison", "arguments": {"path": "/machine/peripheral/cxl-vmem0", )"
             R"("start": )" + std::to_string(4096 * i) + R"(, "length": 64}})"});
    }
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    if (f.fact("cxl-mbox") == "missing") {
        GTEST_SKIP() << "the kit has no orvik-cxl-mbox (no static C compiler on this host)";
    }
    // Little-endian hex fields: flags byte 0, record count at 10.
    EXPECT_EQ(f.fact("poison-before").substr(0, 13), "retval=0 out=") << f.tail();
    EXPECT_EQ(f.fact("poison-before").substr(13, 2), "03") << "overflowed, more records" << f.tail();
    // 256 MiB at the device's rate: 2097 ms (0x831).
    EXPECT_EQ(f.fact("scan-caps"), "retval=0 out=31080000") << f.tail();
    EXPECT_EQ(f.fact("scan-start"), "retval=1 out=") << "started in the background" << f.tail();
    const std::string res = f.fact("scan-results");
    ASSERT_GE(res.size(), 13u + 96) << f.tail();
    EXPECT_EQ(res.substr(13 + 36, 4), "0100") << "one record" << f.tail();
    EXPECT_EQ(res.substr(13 + 64, 24), "0000100000000000" "01000000") << "the 257th poison" << f.tail();
    const std::string after = f.fact("poison-after");
    ASSERT_GE(after.size(), 13u + 96) << f.tail();
    EXPECT_EQ(after.substr(13, 2), "00") << "no overflow left" << f.tail();
    EXPECT_EQ(after.substr(13 + 20, 4), "0100") << f.tail();
    EXPECT_EQ(after.substr(13 + 64, 16), "0200100000000000") << "injected, at 1 MiB" << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
