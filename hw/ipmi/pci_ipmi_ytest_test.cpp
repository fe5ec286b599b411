// pci-ipmi-kcs and pci-ipmi-bt under the test protocol: their PCI
// identity, the register window in I/O BAR 0 once programmed, requests
// through it, and the PCI interrupt in Get Channel Info.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/ipmi/ipmi_test_util.h"

namespace {

enum { SLOT = 5, BAR_PORT = 0xC100 };

class PciIpmiYtest : public IpmiYtestFixture {
protected:
    uint32_t cfg_addr(unsigned off) { return 0x80000000u | SLOT << 11 | off; }
    uint32_t cfg_read(unsigned off)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + std::to_string(cfg_addr(off & ~3u))), "OK");
        std::string r = cmd("inl 0xcfc");
        return (uint32_t)strtoul(r.c_str() + 3, nullptr, 0) >> (8 * (off & 3));
    }
    void cfg_write(unsigned off, uint32_t v)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + std::to_string(cfg_addr(off))), "OK");
        EXPECT_EQ(cmd("outl 0xcfc " + std::to_string(v)), "OK");
    }
};

struct Variant {
    const char *device;
    uint8_t prog_if;
    uint8_t protocol;  // Get Channel Info's channel protocol
};

TEST_F(PciIpmiYtest, IdentityWindowAndRequests)
{
    for (const Variant &v : {Variant{"pci-ipmi-kcs", 0x01, 0x05}, Variant{"pci-ipmi-bt", 0x02, 0x08}}) {
        SCOPED_TRACE(v.device);
        stop_engine();
        ASSERT_TRUE(start({"-machine", "pc,i8042=off", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "64",
                           "-device", "ipmi-bmc-sim,id=bmc0", "-device",
                           std::string(v.device) + ",bmc=bmc0,addr=" + std::to_string(SLOT), "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
        EXPECT_EQ(cfg_read(0x00), 0x11121234u);
        EXPECT_EQ(cfg_read(0x08), 0x0C070001u | (uint32_t)v.prog_if << 8);
        EXPECT_EQ(cfg_read(0x3D) & 0xFF, 0x01u);  // INTA
        // BAR 0: an I/O BAR of 8 bytes.
        cfg_write(0x10, 0xFFFFFFFF);
        EXPECT_EQ(cfg_read(0x10), 0xFFFFFFF9u);
        cfg_write(0x10, BAR_PORT);
        cfg_write(0x04, 0x0001);  // I/O decoding on
        std::vector<uint8_t> devid, info;
        if (v.prog_if == 1) {
            kcs_base = BAR_PORT;
            devid = kcs_transact({0x18, 0x01});
            info = kcs_transact({0x18, 0x42, 0x0F});
        } else {
            bt_base = BAR_PORT;
            devid = transact({0x18, 0x01});
            info = transact({0x18, 0x42, 0x0F});
        }
        EXPECT_EQ(devid, (std::vector<uint8_t>{0x1C, 0x01, 0x00, 0x20, 0, 0, 0, 0x02, 0x07, 0, 0, 0, 0, 0}));
        // System interface channel: the protocol, and INTA (0x10) twice.
        EXPECT_EQ(info, (std::vector<uint8_t>{0x1C, 0x42, 0x00, 0x0F, 0x0C, v.protocol, 0x00, 0xF2, 0x1B, 0x00,
                                              0x10, 0x10}));
    }
}

} // namespace
