// ACPI PCI hot-plug of the Q35 board under the test protocol: the ICH9 LPC
// bridge's block at 0x0CC0 serves the buses of the bridges cold-plugged on
// the root bus (a PCI bridge and a PCI Express root port), not the root bus
// itself. Two cards hot-added below them and asked to leave: the pending
// bits of each bus's selector, GPE0 status bit 1, the ACPI index, the
// eject and the reset that completes the removal the guest left pending.
// A bridge hot-added there takes no card. Without bridge support there is
// no block. The DSDT firmware gets,
// decompiled by iasl, holds the block, its resources, the slots of both
// buses and the notify methods that GPE 1 runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/pci-bridge/pci_ytest_util.h"

namespace {

enum { PCIU = 0xCC0, PCID = 0xCC4, B0EJ = 0xCC8, RMV = 0xCCC, BNUM = 0xCD0, PIDX = 0xCD4 };
enum { LPC_DEVFN = 0xF8, PMBASE = 0x600 };

const std::vector<std::string> kBoard = {
    "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
    "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256",
    "-device", "pci-bridge,id=br,chassis_nr=1,addr=3",
    "-device", "pcie-root-port,id=rp,chassis=2,slot=1,addr=4",
};

class Q35PciHotplugEngine : public PciYtestFixture {
protected:
    uint32_t inl(unsigned port) { return (uint32_t)in("inl", port); }
    void outl(unsigned port, uint32_t val) { out("outl", port, val); }

    // The selector whose PCIU shows SLOTS (the read clears it), or -1.
    int selector_with(uint32_t slots)
    {
        for (int bsel = 0; bsel < 4; bsel++) {
            outl(BNUM, (uint32_t)bsel);
            if (inl(PCIU) == slots) {
                return bsel;
            }
        }
        return -1;
    }
};

TEST_F(Q35PciHotplugEngine, BridgeBusesThroughTheBlock)
{
    const std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"root\"}}\n"
        "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"v1\", "
        "\"bus\": \"br\", \"addr\": \"5\", \"acpi-index\": 9}}\n"
        "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"v2\", "
        "\"bus\": \"rp\"}}\n"
        "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"v1\"}}\n"
        "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"v2\"}}\n"
        "{\"execute\": \"query-acpi-ospm-status\"}\n";
    std::vector<std::string> args = kBoard;
    args.insert(args.end(), {"-ymp", "stdio"});
    ASSERT_TRUE(start(args, input)) << errors_;
    ASSERT_TRUE(wait_output("\"slot-type\"")) << errors_;
    // The root bus takes no card; both bridges' buses do.
    EXPECT_NE(errors_.find("Bus 'pcie.0' does not support hotplugging"), std::string::npos) << errors_;
    EXPECT_EQ(errors_.find("Unsupported bus"), std::string::npos) << errors_;

    // The events set GPE0 status bit 1 (PMBASE as firmware programs it).
    cfg_write(0, LPC_DEVFN, 0x40, PMBASE | 1);
    cfg_write(0, LPC_DEVFN, 0x44, 0x80);
    EXPECT_EQ(in("inb", PMBASE + 0x20) & 0x02, 0x02u);

    // Each card is pending on its own bus: slot 5 of the PCI bridge, slot
    // 0 of the root port.
    int br = selector_with(1u << 5);
    int rp = selector_with(1u << 0);
    ASSERT_GE(br, 0);
    ASSERT_GE(rp, 0);
    EXPECT_NE(br, rp);
    outl(BNUM, (uint32_t)br);
    EXPECT_EQ(inl(BNUM), (uint32_t)br);
    EXPECT_EQ(inl(PCIU), 0u);  // cleared by the read above
    EXPECT_EQ(inl(PCID), 1u << 5);
    EXPECT_EQ(inl(RMV), 0xFFFFFFFFu);
    outl(PIDX, 1u << 5);
    EXPECT_EQ(inl(PIDX), 9u);
    EXPECT_EQ(inl(PIDX), 0u);
    outl(BNUM, (uint32_t)rp);
    EXPECT_EQ(inl(PCID), 1u << 0);

    // The guest ejects the root port's card; the reset completes the
    // bridge's card the guest left pending.
    outl(B0EJ, 1u << 0);
    ASSERT_TRUE(wait_output(R"("event": "DEVICE_DELETED", "data": {"device": "v2")")) << errors_;
    EXPECT_EQ(inl(PCID), 0u);
    EXPECT_EQ(errors_.find(R"("device": "v1")"), std::string::npos) << errors_;
    out("outb", 0xCF9, 0x06);
    ASSERT_TRUE(wait_output(R"("event": "DEVICE_DELETED", "data": {"device": "v1")")) << errors_;
    outl(BNUM, (uint32_t)br);
    EXPECT_EQ(inl(PCID), 0u);
}

// A bridge hot-added below the PCI bridge is announced like any card, but
// its own bus gets no selector: nothing can be plugged behind it.
TEST_F(Q35PciHotplugEngine, HotPluggedBridgeTakesNoCard)
{
    const std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"pci-bridge\", \"id\": \"hb\", "
        "\"bus\": \"br\", \"addr\": \"8\", \"chassis_nr\": 3, \"shpc\": false}}\n"
        "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"behind\", "
        "\"bus\": \"hb\"}}\n"
        "{\"execute\": \"query-acpi-ospm-status\"}\n";
    std::vector<std::string> args = kBoard;
    args.insert(args.end(), {"-ymp", "stdio"});
    ASSERT_TRUE(start(args, input)) << errors_;
    ASSERT_TRUE(wait_output("\"slot-type\"")) << errors_;
    EXPECT_NE(errors_.find("Bus 'hb' does not support hotplugging"), std::string::npos) << errors_;
    EXPECT_GE(selector_with(1u << 8), 0);
}

TEST_F(Q35PciHotplugEngine, NoBlockWithoutBridgeSupport)
{
    std::vector<std::string> args = kBoard;
    args.insert(args.end(), {"-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"});
    ASSERT_TRUE(start(args)) << errors_;
    for (unsigned reg : {PCIU, PCID, RMV, BNUM}) {
        EXPECT_EQ(inl(reg), 0xFFFFFFFFu) << std::hex << reg;
    }
}

// The AML that drives the block, as the guest's ACPI interpreter reads it.
TEST_F(Q35PciHotplugEngine, DsdtDescribesTheBlockAndTheBridgeSlots)
{
    if (!have_iasl()) {
        GTEST_SKIP() << "iasl is not installed (package acpica-tools)";
    }
    ASSERT_TRUE(start(kBoard)) << errors_;
    std::string dsl = dsdt_text();
    ASSERT_FALSE(dsl.empty());
    for (const char *want : {
             "OperationRegion (PCST, SystemIO, 0x0CC0, 0x08)",
             "OperationRegion (SEJ, SystemIO, 0x0CC8, 0x04)",
             "OperationRegion (BNMR, SystemIO, 0x0CD0, 0x08)",
             "Method (PCEJ, 2, NotSerialized)",
             "Method (PDSM, 5, Serialized)",
             "Device (PHPR)",
             "0x0CC0,             // Range Minimum",
             "^S18.PCNT ()",
             "^S20.PCNT ()",
             "\\_SB.PCI0.PCNT ()",
         }) {
        EXPECT_NE(dsl.find(want), std::string::npos) << want << "\n" << dsl;
    }
    // The PCI bridge (00:03.0): every function-0 slot of its bus; the root
    // port (00:04.0): slot 0 only, as on every PCI Express bus.
    // Devices of the root bus stand at the second level of the DSL; those
    // of a bridge's bus one deeper.
    size_t at = dsl.find("\n        Device (S18)\n");
    ASSERT_NE(at, std::string::npos) << dsl;
    std::string bridge = dsl.substr(at);
    EXPECT_NE(bridge.find("Name (BSEL, "), std::string::npos) << bridge;
    EXPECT_NE(bridge.find("Device (S00)"), std::string::npos) << bridge;
    EXPECT_NE(bridge.find("Device (S28)"), std::string::npos) << bridge;
    EXPECT_NE(bridge.find("Device (SF8)"), std::string::npos) << bridge;
    EXPECT_NE(bridge.find("Method (DVNT, 2, NotSerialized)"), std::string::npos) << bridge;
    at = dsl.find("\n        Device (S20)\n");
    ASSERT_NE(at, std::string::npos) << dsl;
    std::string port = dsl.substr(at);
    port = port.substr(0, port.find("Method (DVNT"));
    EXPECT_NE(port.find("Name (BSEL, "), std::string::npos) << port;
    EXPECT_NE(port.find("Device (S00)"), std::string::npos) << port;
    EXPECT_EQ(port.find("Device (S08)"), std::string::npos) << port;
    // GPE 1 runs the notify methods under the block's lock.
    size_t e01 = dsl.find("Method (_E01, 0, NotSerialized)");
    ASSERT_NE(e01, std::string::npos) << dsl;
    std::string gpe = dsl.substr(e01, 200);
    EXPECT_NE(gpe.find("Acquire (\\_SB.PCI0.BLCK, 0xFFFF)"), std::string::npos) << gpe;
    EXPECT_NE(gpe.find("\\_SB.PCI0.PCNT ()"), std::string::npos) << gpe;
}

} // namespace
