// ACPI PCI hot-plug registers of the i440FX board under the test protocol:
// two devices hot-added on the root bus (slots 5 and 6, the first with an
// ACPI index), both asked to leave. Pending bits, the bus selector with and
// without bridge support, the ACPI index latch, ejects of empty slots, of
// the south bridge's slot and of a hot-added device, and a machine reset
// that completes the removal the guest left pending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

enum { PCIU = 0xAE00, PCID = 0xAE04, B0EJ = 0xAE08, RMV = 0xAE0C, BNUM = 0xAE10, PIDX = 0xAE14 };

class PciHotplugEngine : public YtestEngineFixture {
protected:
    uint32_t inl(unsigned port) { return (uint32_t)in("inl", port); }

    void outl(unsigned port, uint32_t val) { out("outl", port, val); }

    // Vendor and device of 00:SLOT.0 through the configuration ports.
    uint32_t id_of_slot(unsigned slot)
    {
        outl(0xCF8, 0x80000000u | slot << 11);
        return inl(0xCFC);
    }

    void start_board(const std::string &machine, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"-machine", machine, "-vga", "none", "-nodefaults",
                                         "-accel", "ytest", "-m", "256", "-ymp", "stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(start(args, kInput)) << errors_;
        ASSERT_TRUE(wait_output("\"slot-type\"")) << errors_;
        ASSERT_EQ(errors_.find("\"error\""), std::string::npos) << errors_;
    }

    static const char kInput[];
};

const char PciHotplugEngine::kInput[] =
    "{\"execute\": \"ymp_capabilities\"}\n"
    "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"v5\", \"addr\": \"5\", "
    "\"acpi-index\": 7}}\n"
    "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"secondary-vga\", \"id\": \"v6\", \"addr\": \"6\"}}\n"
    "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"v6\"}}\n"
    "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"v5\"}}\n"
    "{\"execute\": \"query-acpi-ospm-status\"}\n";

const char kMachine[] = "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off";

TEST_F(PciHotplugEngine, RegistersWithBridgeSupport)
{
    start_board(kMachine, {});
    outl(BNUM, 0);
    // Both slots came and are asked to leave; reading PCIU clears it.
    EXPECT_EQ(inl(PCIU), 0x60u);
    EXPECT_EQ(inl(PCIU), 0u);
    EXPECT_EQ(inl(PCID), 0x60u);
    EXPECT_EQ(inl(B0EJ), 0u);
    // The host bridge's and the south bridge's slots cannot be removed.
    EXPECT_EQ(inl(RMV), 0xFFFFFFFCu);

    // The ACPI index of slot 5 is latched once; an empty slot has none.
    outl(PIDX, 1u << 5);
    EXPECT_EQ(inl(PIDX), 7u);
    EXPECT_EQ(inl(PIDX), 0u);
    outl(PIDX, 1u << 9);
    EXPECT_EQ(inl(PIDX), 0u);

    // A selector past the last bus reads 0 everywhere and ejects nothing.
    outl(BNUM, 300);
    for (unsigned reg : {PCIU, PCID, B0EJ, RMV, BNUM, PIDX}) {
        EXPECT_EQ(inl(reg), 0u) << std::hex << reg;
    }
    outl(B0EJ, 1u << 6);
    outl(BNUM, 0);
    EXPECT_EQ(inl(PCID), 0x60u);

    // Ejects: nothing, an empty slot (0x0C names slot 2 only), the south
    // bridge's slot; the devices stay.
    outl(B0EJ, 0);
    outl(B0EJ, 0x0C);
    outl(B0EJ, 1u << 1);
    EXPECT_EQ(inl(PCID), 0x60u);
    EXPECT_EQ(id_of_slot(1) & 0xFFFF, 0x8086u);
    EXPECT_EQ(id_of_slot(6), 0x11111234u);
    // Slot 6 goes.
    outl(B0EJ, 1u << 6);
    ASSERT_TRUE(wait_output(R"("event": "DEVICE_DELETED", "data": {"device": "v6")")) << errors_;
    EXPECT_EQ(inl(PCID), 0x20u);
    EXPECT_EQ(id_of_slot(6), 0xFFFFFFFFu);

    // The reset completes the removal of slot 5 the guest left pending.
    out("outb", 0xCF9, 0x06);
    ASSERT_TRUE(wait_output(R"("event": "DEVICE_DELETED", "data": {"device": "v5")")) << errors_;
    outl(BNUM, 0);
    EXPECT_EQ(inl(PCID), 0u);
    EXPECT_EQ(id_of_slot(5), 0xFFFFFFFFu);
}

TEST_F(PciHotplugEngine, RegistersWithoutBridgeSupport)
{
    start_board(kMachine, {"-global", "PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off"});
    // Only bus 0 can be selected; PCIU keeps its bits when read.
    outl(BNUM, 5);
    EXPECT_EQ(inl(BNUM), 0u);
    EXPECT_EQ(inl(PCIU), 0x60u);
    EXPECT_EQ(inl(PCIU), 0x60u);
    EXPECT_EQ(inl(PCID), 0x60u);
}

} // namespace
