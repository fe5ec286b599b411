// The MMCONFIG window of the PCI Express host bridge base: bus, devfn and
// register decoding, the window size limiting the buses it reaches, absent
// functions and conventional functions beyond 256 bytes, moving the window.
#include <gtest/gtest.h>

#include "hw/pci/pci_test_support.h"
#include "hw/pci/pcie_host.h"

using pcitest::Env;

namespace {

// Tests the MMCONFIG window through real system memory accesses. A minimal concrete host on top of
// the abstract base supplies a root bus with its own memory and I/O regions, and MEnv builds it,
// gives byte-assembling read and write helpers, and takes it down again. One test checks a table
// of offsets against expected values, the other moves, shrinks and disables the window. Both tell
// an absent function, which reads all ones, from an address outside the window, which reads 0.
struct MHost {
    PCIExpressHost parent_obj;
    MemoryRegion mem;
    MemoryRegion io;
};

void mhost_realize(DeviceState *dev, Error **)
{
    MHost *h = (MHost *)dev;
    memory_region_init(&h->mem, OBJECT(dev), "t-mm-mem", UINT64_MAX);
    memory_region_init(&h->io, OBJECT(dev), "t-mm-io", 0x10000);
    pci_register_root_bus(dev, "pcie.0", pcitest::host_set_irq, pci_swizzle_map_irq_fn, h,
                          &h->mem, &h->io, 0, 4, TYPE_PCIE_BUS);
}

void mhost_class_init(ObjectClass *oc, void *) { DEVICE_CLASS(oc)->realize = mhost_realize; }

// The base member is declared first, so the machine exists before the constructor body creates the
// host and is destroyed only after the destructor body has removed it.
struct MEnv {
    Env base;  // registers the test types and the machine
    PCIExpressHost *host;
    PCIBus *bus;

    MEnv()
    {
        // Types are registered once per process, while each test builds its own MEnv.
        static bool registered;
        if (!registered) {
            static const TypeDescriptor t = {.name = "t-mmcfg-host",
                                             .parent = TYPE_PCIE_HOST_BRIDGE,
                                             .instance_size = sizeof(MHost),
                                             .class_init = mhost_class_init};
            type_register_static(&t);
            module_call_init(MODULE_INIT_YOM);
            registered = true;
        }
        DeviceState *dev = ydev_new("t-mmcfg-host");
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        host = PCIE_HOST_BRIDGE(dev);
        bus = host->pci.bus;
    }
    ~MEnv()
    {
        // The window region is embedded in the host, so it has to leave system memory before the
        // host object goes.
        pcie_host_mmcfg_unmap(host);
        pci_unregister_root_bus(bus);
        object_unparent(OBJECT(host));
    }
    uint32_t read(uint64_t addr, unsigned len = 4)
    {
        // Bytes beyond len stay 0, so a 2-byte read of 0x0004 compares equal to 0x00000004.
        uint8_t b[4] = {0, 0, 0, 0};
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
        return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    void write(uint64_t addr, uint32_t v, unsigned len = 4)
    {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
    }
};

constexpr uint64_t kBase = 0xb0000000;

TEST(PcieHostTest, WindowDecodesBusDevfnAndRegister)
{
    MEnv m;
    EXPECT_EQ(m.host->base_addr, PCIE_BASE_ADDR_UNMAPPED);
    // Before any sizing the region still has the maximum size given at instance init.
    EXPECT_EQ(memory_region_size(&m.host->mmio), PCIE_MMCFG_SIZE_MAX);
    PCIDevice *ep = Env::realize(pci_new(PCI_DEVFN(2, 0), "t-pcie-dev"), m.bus);
    PCIDevice *conv = Env::realize(pci_new(PCI_DEVFN(4, 0), "t-pci-dev"), m.bus);
    PCIDevice *br = Env::realize(pci_new(PCI_DEVFN(5, 0), "t-pci-bridge"), m.bus);
    ASSERT_TRUE(ep && conv && br);
    PCIBus *sec = ((pcitest::TDev *)br)->sec;
    PCIDevice *behind = Env::realize(pci_new_multifunction(PCI_DEVFN(3, 1), "t-pci-dev"), sec);
    ASSERT_TRUE(behind);
    // 64 MiB at 1 MiB per bus reaches buses 0 to 63, so offset 0x3f00000 is the last bus inside
    // and 0x4000000 is the first byte outside.
    pcie_host_mmcfg_map(m.host, kBase, 64u << 20);
    EXPECT_EQ(m.host->base_addr, kBase);
    EXPECT_EQ(m.host->size, 64u << 20);
    // Bus 1 behind the bridge.
    m.write(kBase + (PCI_DEVFN(5, 0) << 12) + PCI_SECONDARY_BUS, 0x0101, 2);

    struct Case {
        const char *name;
        uint64_t off;
        unsigned len;
        uint32_t expect;
    } cases[] = {
        {"endpoint IDs", PCI_DEVFN(2, 0) << 12, 4, 0x00041234},
        {"endpoint device ID by word", (PCI_DEVFN(2, 0) << 12) + 2, 2, 0x0004},
        {"endpoint extended register", (PCI_DEVFN(2, 0) << 12) + 0x100, 4, 0x0},
        {"conventional function past 256 bytes", (PCI_DEVFN(4, 0) << 12) + 0x100, 4, 0xffffffff},
        {"absent function", PCI_DEVFN(7, 0) << 12, 4, 0xffffffff},
        {"bus 1, device 3, function 1", (1u << 20) | (3u << 15) | (1u << 12), 4, 0x00011234},
        {"bus 1, register 0x100 of a conventional function",
         (1u << 20) | (3u << 15) | (1u << 12) | 0x100, 4, 0xffffffff},
        {"bus 63: no such bus", 0x3f00000, 4, 0xffffffff},
        {"past a 64 MiB window", 0x4000000, 4, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(m.read(kBase + c.off, c.len), c.expect) << c.name;
    }
    // Writes reach the register the address names; absent functions ignore them.
    m.write(kBase + (PCI_DEVFN(2, 0) << 12) + PCI_CACHE_LINE_SIZE, 0x10, 1);
    EXPECT_EQ(ep->config[PCI_CACHE_LINE_SIZE], 0x10);
    m.write(kBase + (PCI_DEVFN(7, 0) << 12) + PCI_CACHE_LINE_SIZE, 0x10, 1);
    // This lands just past the window, where nothing is mapped; the write only has to be harmless.
    m.write(kBase + 0x4000000, 0x10, 4);
}

TEST(PcieHostTest, UpdateMovesAndDisablesTheWindow)
{
    MEnv m;
    ASSERT_TRUE(Env::realize(pci_new(PCI_DEVFN(0, 0), "t-pcie-dev"), m.bus));
    pcie_host_mmcfg_update(m.host, true, kBase, 256u << 20);
    EXPECT_EQ(m.read(kBase), 0x00041234u);
    // The new base lies outside the old 256 MiB range, which ended at 0xc0000000, so a leftover
    // old mapping would show up in the next reads.
    pcie_host_mmcfg_update(m.host, true, 0xe0000000, 1u << 20);
    EXPECT_EQ(m.host->base_addr, 0xe0000000u);
    EXPECT_EQ(m.read(kBase), 0u) << "old mapping gone";
    EXPECT_EQ(m.read(0xe0000000), 0x00041234u);
    // Had the window stayed larger, this address would decode to the absent bus 1 and read all
    // ones; 0 shows that the size shrank as well.
    EXPECT_EQ(m.read(0xe0100000), 0u) << "a 1 MiB window reaches bus 0 only";
    pcie_host_mmcfg_update(m.host, false, 0xe0000000, 1u << 20);
    EXPECT_EQ(m.host->base_addr, PCIE_BASE_ADDR_UNMAPPED);
    EXPECT_EQ(m.read(0xe0000000), 0u);
    pcie_host_mmcfg_unmap(m.host);  // unmapping twice is harmless
}

}  // namespace
