// The PCI Express host bridge base and its MMCONFIG window.
#include "hw/pci/pcie_host.h"

#include <assert.h>

#include "hw/pci/pci.h"
#include "util/module.h"

// Serves guest accesses to the MMCONFIG window. An offset is split into bus, devfn and register,
// the function is looked up from the host's root bus on every access, and the common PCI config
// helpers do the read or write. The PCIExpressHost owns the region and is the opaque pointer of
// both callbacks. It starts unmapped; map, unmap and update then keep base_addr in step with
// whether the region sits in system memory.
static PCIDevice *pcie_dev_find_by_mmcfg_addr(PCIBus *s, hwaddr mmcfg_addr)
{
    return pci_find_device(s, (int)PCIE_MMCFG_BUS(mmcfg_addr), (uint8_t)PCIE_MMCFG_DEVFN(mmcfg_addr));
}

static void pcie_mmcfg_data_write(void *opaque, hwaddr mmcfg_addr, uint64_t val, unsigned len)
{
    PCIExpressHost *e = (PCIExpressHost *)opaque;
    PCIDevice *pci_dev = pcie_dev_find_by_mmcfg_addr(e->pci.bus, mmcfg_addr);
    if (!pci_dev) {
        return;
    }
    uint32_t addr = (uint32_t)PCIE_MMCFG_CONFOFFSET(mmcfg_addr);
    pci_host_config_write_common(pci_dev, addr, pci_config_size(pci_dev), (uint32_t)val, len);
}

static uint64_t pcie_mmcfg_data_read(void *opaque, hwaddr mmcfg_addr, unsigned len)
{
    PCIExpressHost *e = (PCIExpressHost *)opaque;
    PCIDevice *pci_dev = pcie_dev_find_by_mmcfg_addr(e->pci.bus, mmcfg_addr);
    if (!pci_dev) {
        // An absent function reads as all ones, the usual PCI answer when no device responds.
        return ~0ull;
    }
    // Offset 0x119100, for example, is bus 1, devfn 0x19 (device 3, function 1), register 0x100.
    uint32_t addr = (uint32_t)PCIE_MMCFG_CONFOFFSET(mmcfg_addr);
    return pci_host_config_read_common(pci_dev, addr, pci_config_size(pci_dev), len);
}

const MemoryRegionAccessOps pcie_mmcfg_ops = {
    .read = pcie_mmcfg_data_read,
    .write = pcie_mmcfg_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void pcie_host_init(Object *obj)
{
    PCIExpressHost *e = PCIE_HOST_BRIDGE(obj);
    // The marker must be set before the first unmap, which would otherwise remove a region that
    // was never added.
    e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    memory_region_init_io(&e->mmio, OBJECT(e), &pcie_mmcfg_ops, e, "pcie-mmcfg-mmio",
                          PCIE_MMCFG_SIZE_MAX);
}

void pcie_host_mmcfg_init(PCIExpressHost *e, uint32_t size)
{
    // Zero passes this power-of-two test too; the minimum check below rejects it.
    assert(!(size & (size - 1)));
    assert(size >= PCIE_MMCFG_SIZE_MIN);
    assert(size <= PCIE_MMCFG_SIZE_MAX);
    e->size = size;
    memory_region_set_size(&e->mmio, e->size);
}

void pcie_host_mmcfg_map(PCIExpressHost *e, hwaddr addr, uint32_t size)
{
    pcie_host_mmcfg_init(e, size);
    e->base_addr = addr;
    memory_region_add_subregion(get_system_memory(), e->base_addr, &e->mmio);
}

void pcie_host_mmcfg_unmap(PCIExpressHost *e)
{
    if (e->base_addr != PCIE_BASE_ADDR_UNMAPPED) {
        memory_region_del_subregion(get_system_memory(), &e->mmio);
        e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    }
}

void pcie_host_mmcfg_update(PCIExpressHost *e, bool enable, hwaddr addr, uint32_t size)
{
    // The transaction makes the unmap and the new map take effect together, with no visible gap
    // between them.
    memory_region_transaction_begin();
    pcie_host_mmcfg_unmap(e);
    if (enable) {
        pcie_host_mmcfg_map(e, addr, size);
    }
    memory_region_transaction_commit();
}

static const TypeDescriptor pcie_host_type_info = {
    .name = TYPE_PCIE_HOST_BRIDGE,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIExpressHost),
    .instance_init = pcie_host_init,
    .abstract = true,
};

static void pcie_host_register_types(void)
{
    type_register_static(&pcie_host_type_info);
}

type_init(pcie_host_register_types)
