// Configuration access through the host bridge: the address register at
// 0xCF8 and the data window at 0xCFC as the guest reaches them through the
// I/O space, the OR rule of window offsets, width clipping, refused
// accesses, the extended space limit and the host's saved state.
#include <gtest/gtest.h>

#include "hw/pci/pci_test_support.h"
#include "migration/vmstate.h"

using pcitest::Env;

namespace {

struct Ports {
    Env &e;
    explicit Ports(Env &env) : e(env)
    {
        memory_region_add_subregion(&e.host->io, 0xcf8, &e.host->parent_obj.conf_mem);
        memory_region_add_subregion(&e.host->io, 0xcfc, &e.host->parent_obj.data_mem);
    }
    ~Ports()
    {
        memory_region_del_subregion(&e.host->io, &e.host->parent_obj.conf_mem);
        memory_region_del_subregion(&e.host->io, &e.host->parent_obj.data_mem);
    }
    void out(uint32_t port, uint32_t val, unsigned len)
    {
        uint8_t buf[4] = {(uint8_t)val, (uint8_t)(val >> 8), (uint8_t)(val >> 16),
                          (uint8_t)(val >> 24)};
        address_space_write(&e.host->io_as, port, MEMTXATTRS_UNSPECIFIED, buf, len);
    }
    uint32_t in(uint32_t port, unsigned len)
    {
        uint8_t buf[4] = {0, 0, 0, 0};
        address_space_read(&e.host->io_as, port, MEMTXATTRS_UNSPECIFIED, buf, len);
        return (uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 |
               (uint32_t)buf[3] << 24;
    }
};

TEST(PciHostTest, AddressAndDataRegisters)
{
    Env e;
    Ports p(e);
    PCIDevice *d = e.add("t-pci-dev", PCI_DEVFN(0, 0));
    ASSERT_TRUE(d);
    e.cfg_write(d, 0xfc, 0xa5b6c7d8, 4);

    struct Case {
        const char *name;
        uint32_t addr_reg;  // written with 4 bytes at 0xCF8
        uint32_t port;
        unsigned len;
        uint32_t expect;
    } cases[] = {
        {"vendor and device of 00:00.0", 0x80000000, 0xcfc, 4, 0x00011234},
        {"byte 2 through window offset 2", 0x80000000, 0xcfe, 1, 0x01},
        {"register 1 | window offset 1 is register 1", 0x80000001, 0xcfd, 1, 0x12},
        {"width clipped at the 256-byte limit", 0x800000fe, 0xcfc, 4, 0x0000a5b6},
        {"enable bit clear", 0x00000000, 0xcfc, 4, 0xffffffff},
        {"empty slot", 0x80000800, 0xcfc, 4, 0xffffffff},
        {"bus behind no bridge", 0x80050000, 0xcfc, 4, 0xffffffff},
    };
    for (const Case &c : cases) {
        p.out(0xcf8, c.addr_reg, 4);
        EXPECT_EQ(p.in(0xcf8, 4), c.addr_reg) << c.name;
        EXPECT_EQ(p.in(c.port, c.len), c.expect) << c.name;
    }

    // The address register takes only 4-byte writes at its start.
    p.out(0xcf8, 0x80000000, 4);
    p.out(0xcf8, 0x1234, 2);
    p.out(0xcf9, 0x12345678, 1);
    EXPECT_EQ(e.host->parent_obj.config_reg, 0x80000000u);
    pci_host_config_write(&e.host->parent_obj, 1, 0x12345678, 4);
    EXPECT_EQ(e.host->parent_obj.config_reg, 0x80000000u);

    // With the enable bit clear a data write changes nothing.
    p.out(0xcf8, 0x0000000c, 4);
    p.out(0xcfc, 0x40, 1);
    EXPECT_EQ(e.cfg_read(d, PCI_CACHE_LINE_SIZE, 1), 0u);
    p.out(0xcf8, 0x8000000c, 4);
    p.out(0xcfc, 0x40, 1);
    EXPECT_EQ(e.cfg_read(d, PCI_CACHE_LINE_SIZE, 1), 0x40u);
    // Bits 1:0 of the address register are kept and OR-ed with the offset.
    p.out(0xcf8, 0x800000fd, 4);
    p.out(0xcfe, 0x77, 1);
    EXPECT_EQ(e.cfg_read(d, 0xff, 1), 0x77u);
}

TEST(PciHostTest, ExtendedSpaceLimit)
{
    struct Case {
        const char *host;
        const char *dev;
        uint32_t expect;  // 4-byte read at 0x100 through a 4096-byte window
    } cases[] = {
        {"t-pci-host", "t-pci-dev", 0xffffffff},
        {"t-pcie-host", "t-pci-dev", 0xffffffff},  // a conventional function: 256 bytes
        {"t-pcie-host", "t-pcie-dev", 0x11223344},
    };
    for (const Case &c : cases) {
        Env e(c.host);
        PCIDevice *d = e.add(c.dev, -1);
        ASSERT_TRUE(d);
        pci_host_config_write_common(d, 0x100, PCIE_CONFIG_SPACE_SIZE, 0x11223344, 4);
        EXPECT_EQ(pci_host_config_read_common(d, 0x100, PCIE_CONFIG_SPACE_SIZE, 4), c.expect)
            << c.host << " " << c.dev;
        EXPECT_EQ(pci_host_config_read_common(d, 0xffe, PCIE_CONFIG_SPACE_SIZE, 4),
                  c.expect == 0xffffffff ? 0xffffffffu : 0u)
            << "clipped at 4096";
        EXPECT_EQ(pci_host_config_read_common(d, 0, PCIE_CONFIG_SPACE_SIZE, 8), 0xffffffffu)
            << "wider than 4";
    }
}

TEST(PciHostTest, SavedStateFollowsTheMigrationFlag)
{
    Env e;
    const SavedStateDescription *vmsd = DEVICE_GET_CLASS(e.host)->vmsd;
    ASSERT_TRUE(vmsd);
    EXPECT_STREQ(vmsd->name, "PCIHost");
    EXPECT_TRUE(vmstate_section_needed(vmsd, e.host));
    e.host->parent_obj.mig_enabled = false;
    EXPECT_FALSE(vmstate_section_needed(vmsd, e.host));
    EXPECT_EQ(pci_host_bridges, &e.host->parent_obj);
}

}  // namespace
