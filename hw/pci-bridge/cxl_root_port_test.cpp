// "cxl-rp": capability layout with the CXL DVSECs, the CXL secondary bus,
// I/O window rules and the port control register.
#include <gtest/gtest.h>

#include "hw/pci-bridge/pcie_port_test_support.h"
#include "hw/pci/msi.h"

using porttest::PcieEnv;

namespace {

TEST(CxlRootPortTest, LayoutAndDvsecs)
{
    msi_nonbroken = true;
    PcieEnv e;
    std::string err;
    PCIDevice *d = e.port("cxl-rp", PCI_DEVFN(1, 0), {{"chassis", "1"}, {"slot", "1"}}, &err);
    ASSERT_TRUE(d) << err;
    EXPECT_EQ(e.rd(d, PCI_VENDOR_ID, 4), 0x70758086u);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_SSVID), 0x40);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), 0x60);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_EXP), 0x74);
    EXPECT_EQ(d->exp.aer_cap, 0x100);
    EXPECT_EQ(pcie_find_capability(d, PCI_EXT_CAP_ID_ACS), 0x148);
    struct {
        uint16_t at, type, len, rev;
    } dvsecs[] = {{0x150, 3, 0x28, 0}, {0x178, 4, 0x10, 0}, {0x188, 7, 0x20, 2}, {0x1A8, 8, 0x24, 0}};
    for (auto &v : dvsecs) {
        SCOPED_TRACE(v.at);
        EXPECT_EQ(e.rd(d, v.at, 2), 0x23u);
        EXPECT_EQ(e.rd(d, v.at + 4, 4), 0x1E98u | (uint32_t)v.rev << 16 | (uint32_t)v.len << 20);
        EXPECT_EQ(e.rd(d, v.at + 8, 2), v.type);
    }
    EXPECT_EQ(e.rd(d, 0x178 + 0x0C, 4), 0x00010001u);  // GPF phase 1 and 2 control
    EXPECT_EQ(e.rd(d, 0x188 + 0x0E, 2), 0x6u);         // 256-byte flit by default
    EXPECT_EQ(e.rd(d, 0x1A8 + 0x0C, 4), 0x100u);       // component registers in BAR 0
    // The flex bus control byte takes the root port's mask 0xBD (bit 1 stays set).
    e.wr(d, 0x188 + 0x0C, 0xFF, 1);
    EXPECT_EQ(e.rd(d, 0x188 + 0x0C, 1), 0xBFu);
    // The port control bits stay as written and do nothing else.
    e.wr(d, 0x150 + 0x0C, 0x5, 2);
    EXPECT_EQ(e.rd(d, 0x150 + 0x0C, 2), 0x5u);
    // The secondary bus is a CXL bus.
    PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(d));
    EXPECT_TRUE(object_dynamic_cast(OBJECT(sec), TYPE_CXL_BUS));
    // No I/O window unless one is reserved.
    e.wr(d, PCI_IO_BASE, 0xF0F0, 2);
    EXPECT_EQ(e.rd(d, PCI_IO_BASE, 2) & 0xF0F0, 0u);

    PCIDevice *io = e.port("cxl-rp", PCI_DEVFN(2, 0),
                           {{"chassis", "1"}, {"slot", "2"}, {"io-reserve", "4096"}}, &err);
    ASSERT_TRUE(io) << err;
    e.wr(io, PCI_IO_BASE, 0xF0F0, 2);
    EXPECT_EQ(e.rd(io, PCI_IO_BASE, 2) & 0xF0F0, 0xF0F0u);
    msi_nonbroken = false;
}

TEST(CxlRootPortTest, NeedsMsi)
{
    msi_nonbroken = false;
    PcieEnv e;
    std::string err;
    EXPECT_FALSE(e.port("cxl-rp", PCI_DEVFN(1, 0), {{"chassis", "1"}, {"slot", "1"}}, &err));
    EXPECT_NE(err.find("MSI is not supported by interrupt controller"), std::string::npos) << err;
}

}  // namespace
