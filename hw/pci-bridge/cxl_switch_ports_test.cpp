// The CXL switch ports: capability and DVSEC layout of "cxl-upstream" and
// "cxl-downstream", and the upstream port's CDAT through its DOE mailbox.
#include <gtest/gtest.h>

#include <vector>

#include "hw/pci-bridge/pcie_port_test_support.h"
#include "hw/pci/msi.h"

using porttest::PcieEnv;

namespace {

// Builds a CXL switch out of an upstream port and downstream ports on its secondary bus, then
// judges it by what config space reads return. The layout test walks the capabilities with the
// helper declared here, which expects the DVSEC capability ID 0x23 at the given offset and the
// DVSEC's own ID eight bytes further. The other two tests talk to the DOE mailbox at 0x1C0, mostly
// through a small request helper. All of them set the global msi_nonbroken before the first port
// is created and clear it again at the end.
void expect_dvsecs(PcieEnv &e, PCIDevice *d, std::vector<std::pair<uint16_t, uint16_t>> at_type)
{
    for (auto [at, type] : at_type) {
        SCOPED_TRACE(at);
        EXPECT_EQ(e.rd(d, at, 2), 0x23u);
        EXPECT_EQ(e.rd(d, at + 8, 2), type);
    }
}

TEST(CxlSwitchPortsTest, Layouts)
{
    msi_nonbroken = true;
    PcieEnv e;
    std::string err;
    PCIDevice *up = e.port("cxl-upstream", PCI_DEVFN(1, 0), {{"sn", "7"}}, &err, nullptr, "up");
    ASSERT_TRUE(up) << err;
    EXPECT_EQ(e.rd(up, PCI_VENDOR_ID, 4), 0xa12819e5u);
    EXPECT_EQ(pci_find_capability(up, PCI_CAP_ID_MSI), 0x70);
    EXPECT_EQ(pci_find_capability(up, PCI_CAP_ID_EXP), 0x90);
    // The serial number capability takes 12 bytes, 0x148 to 0x153, so the first DVSEC can follow
    // directly at 0x154.
    EXPECT_EQ(e.rd(up, 0x148, 2), 0x3u);  // serial number, DVSECs not moved
    expect_dvsecs(e, up, {{0x154, 3}, {0x17C, 7}, {0x19C, 8}});
    EXPECT_EQ(e.rd(up, 0x154 + 0x0A, 2), 1u);
    EXPECT_EQ(e.rd(up, 0x1C0, 2), 0x2Eu);  // DOE

    PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(up));
    PCIDevice *down = e.port("cxl-downstream", PCI_DEVFN(0, 0),
                             {{"port", "1"}, {"chassis", "3"}, {"slot", "1"}}, &err, sec);
    ASSERT_TRUE(down) << err;
    EXPECT_EQ(e.rd(down, PCI_VENDOR_ID, 4), 0xa12919e5u);
    EXPECT_EQ(pci_find_capability(down, PCI_CAP_ID_EXP), 0x90);
    // Without a serial number the chain begins at 0x148, and the lengths give the rest: 0x148 +
    // 0x28 = 0x170, + 0x20 = 0x190, + 0x10 = 0x1A0.
    expect_dvsecs(e, down, {{0x148, 3}, {0x170, 7}, {0x190, 4}, {0x1A0, 8}});
    // The flex bus control byte takes the downstream port's mask 0xFD.
    e.wr(down, 0x170 + 0x0C, 0xFF, 1);
    EXPECT_EQ(e.rd(down, 0x170 + 0x0C, 1), 0xFFu);
    e.wr(down, 0x170 + 0x0C, 0x00, 1);
    // Bit 1 is the one bit that 0xFD leaves out, so it keeps its 1 and a write of 0x00 reads back
    // as 0x02.
    EXPECT_EQ(e.rd(down, 0x170 + 0x0C, 1), 0x02u);
    msi_nonbroken = false;
}

struct Doe {
    PcieEnv &e;
    PCIDevice *d;
    uint32_t off;
    // Sends a three-dword request (protocol header, length 3, handle in the upper half), sets the
    // go bit and drains the answer while the ready bit stays up. A write to the read mailbox moves
    // it on to the next dword. The result keeps the three leading response dwords and is empty if
    // no answer became ready; the limit of 64 stops a mailbox that stays ready.
    std::vector<uint32_t> read_entry(uint16_t handle)
    {
        e.wr(d, off + 0x10, 0x00021E98, 4);
        e.wr(d, off + 0x10, 3, 4);
        e.wr(d, off + 0x10, (uint32_t)handle << 16, 4);
        e.wr(d, off + 0x08, 0x80000000, 4);
        std::vector<uint32_t> rsp;
        for (int i = 0; i < 64 && (e.rd(d, off + 0x0C, 4) & 0x80000000); i++) {
            rsp.push_back(e.rd(d, off + 0x14, 4));
            e.wr(d, off + 0x14, 0, 4);
        }
        e.wr(d, off + 0x08, 1, 4);  // abort: ready for the next request
        return rsp;
    }
};

TEST(CxlSwitchPortsTest, UpstreamCdatListsTheDownstreamPorts)
{
    msi_nonbroken = true;
    PcieEnv e;
    std::string err;
    PCIDevice *up = e.port("cxl-upstream", PCI_DEVFN(1, 0), {}, &err, nullptr, "up");
    ASSERT_TRUE(up) << err;
    Doe doe{e, up, 0x1C0};
    // No downstream port yet: no table, no answer.
    EXPECT_TRUE(doe.read_entry(0).empty());

    PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(up));
    for (int i = 1; i <= 2; i++) {
        std::string port = std::to_string(i), slot = std::to_string(i);
        ASSERT_TRUE(e.port("cxl-downstream", PCI_DEVFN(i - 1, 0),
                           {{"port", port.c_str()}, {"chassis", "5"}, {"slot", slot.c_str()}}, &err,
                           sec))
            << err;
    }
    std::vector<uint32_t> h = doe.read_entry(0);
    // Three response dwords plus the 16-byte CDAT header: 3 + 4 = 7.
    ASSERT_EQ(h.size(), 7u);
    EXPECT_EQ(h[3], 16u + 2 * 32);
    std::vector<uint32_t> lat = doe.read_entry(1);
    // Three response dwords plus one 32-byte structure: 3 + 8 = 11.
    ASSERT_EQ(lat.size(), 11u);
    // The upper half of the third dword is the handle to ask for next; the last entry gives 0xFFFF
    // instead.
    EXPECT_EQ(lat[2] >> 16, 2u);
    EXPECT_EQ(lat[3], 0x00200005u);   // SSLBIS, 32 bytes
    EXPECT_EQ(lat[4] & 0xFF, 0u);     // access latency
    EXPECT_EQ(lat[5], 10000u);
    EXPECT_EQ(lat[7], 0x00010100u);   // upstream 0x100 to port 1
    EXPECT_EQ(lat[8] & 0xFFFF, 15u);
    EXPECT_EQ(lat[9], 0x00020100u);
    std::vector<uint32_t> bw = doe.read_entry(2);
    ASSERT_EQ(bw.size(), 11u);
    EXPECT_EQ(bw[2] >> 16, 0xFFFFu);
    EXPECT_EQ(bw[4] & 0xFF, 3u);      // access bandwidth
    EXPECT_EQ(bw[8] & 0xFFFF, 16u);
    // Handle 0 is the table header and 1 and 2 are the structures, so 3 lies past the end.
    EXPECT_TRUE(doe.read_entry(3).empty());
    msi_nonbroken = false;
}

}  // namespace

namespace {

// A function-level reset of the upstream port empties its mailbox: the
// answer left unread goes, interrupt enable and status clear.
TEST(CxlSwitchPortsTest, FunctionLevelResetEmptiesTheUpstreamMailbox)
{
    msi_nonbroken = true;
    PcieEnv e;
    std::string err;
    PCIDevice *up = e.port("cxl-upstream", PCI_DEVFN(1, 0), {}, &err, nullptr, "up");
    ASSERT_TRUE(up) << err;
    PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(up));
    ASSERT_TRUE(e.port("cxl-downstream", PCI_DEVFN(0, 0), {{"port", "1"}, {"chassis", "5"}, {"slot", "1"}},
                       &err, sec))
        << err;
    constexpr uint32_t kDoe = 0x1C0;
    e.wr(up, kDoe + 0x08, 0x2, 4);  // interrupt enable
    for (uint32_t d : {0x00021E98u, 3u, 0u}) e.wr(up, kDoe + 0x10, d, 4);
    // The control register is written whole, so the interrupt enable bit is repeated beside the go
    // bit.
    e.wr(up, kDoe + 0x08, 0x80000002, 4);
    ASSERT_EQ(e.rd(up, kDoe + 0x0C, 4), 0x80000002u) << "answer ready, interrupt status";

    e.wr(up, up->exp.exp_cap + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR, 2);
    EXPECT_EQ(e.rd(up, kDoe + 0x0C, 4), 0u);
    EXPECT_EQ(e.rd(up, kDoe + 0x08, 4), 0u);
    EXPECT_EQ(e.rd(up, kDoe + 0x14, 4), 0u);
    Doe doe{e, up, kDoe};
    EXPECT_EQ(doe.read_entry(0).size(), 7u) << "a new request answered whole";
    msi_nonbroken = false;
}

}  // namespace
