// "pci-bridge" on the i440FX board as a guest sees it through the
// configuration ports 0xCF8/0xCFC, driven over the test protocol.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

class PciBridgeEngine : public YtestEngineFixture {};

const std::vector<std::string> kMachine = {
    "-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
    "-vga", "none", "-nodefaults", "-device", "pci-bridge,id=b1,chassis_nr=1",
    "-device", "pci-bridge,bus=b1,addr=5,chassis_nr=2"};

std::string cf8(int bus, int devfn, int reg)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "outl 0xcf8 0x%x", 0x80000000u | bus << 16 | devfn << 8 | reg);
    return buf;
}

TEST_F(PciBridgeEngine, BridgeAndTheDeviceBehindItThroughConfigurationPorts)
{
    ASSERT_TRUE(start(kMachine)) << errors_;
    const int br = 2 << 3;  // after the host bridge and the PIIX3
    auto rd = [&](int bus, int devfn, int reg) {
        EXPECT_EQ(cmd(cf8(bus, devfn, reg)), "OK");
        return cmd("inl 0xcfc");
    };
    auto wr = [&](int bus, int devfn, int reg, uint32_t val) {
        EXPECT_EQ(cmd(cf8(bus, devfn, reg)), "OK");
        EXPECT_EQ(cmd("outl 0xcfc 0x" + [&] { char b[16]; snprintf(b, 16, "%x", val); return std::string(b); }()), "OK");
    };
    EXPECT_EQ(rd(0, br, 0x00), "OK 0x11b36");
    EXPECT_EQ(rd(0, br, 0x08), "OK 0x6040000");
    EXPECT_EQ(rd(0, br, 0x0c), "OK 0x10000");
    // MSI, added last, heads the list (the vCPU's local APIC takes MSIs).
    EXPECT_EQ(rd(0, br, 0x34), "OK 0x004c");
    // Nothing answers on bus 1 until the bus numbers are set.
    EXPECT_EQ(rd(1, 5 << 3, 0x00), "OK 0xffffffff");
    wr(0, br, 0x18, 0x00010100);  // primary 0, secondary 1, subordinate 1
    EXPECT_EQ(rd(1, 5 << 3, 0x00), "OK 0x11b36");
    EXPECT_EQ(rd(1, 5 << 3, 0x08), "OK 0x6040000");
    // The inner bridge's chassis number in its slot identification capability.
    EXPECT_EQ(rd(1, 5 << 3, 0x48), "OK 0x2204004");
}

}  // namespace
