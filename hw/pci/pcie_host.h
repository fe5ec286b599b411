// The PCI Express host bridge base: a PCI host bridge with an enhanced
// configuration access window (MMCONFIG) in system memory, through which the
// 4 KiB configuration space of every function is reachable by address.
// Chipset models map, move and resize the window as their guest registers
// say.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci_host.h"
#include "system/memory.h"

#define TYPE_PCIE_HOST_BRIDGE "pcie-host-bridge"

#define PCIE_BASE_ADDR_UNMAPPED ((uint64_t)-1)
#define PCIE_MMCFG_SIZE_MIN 0x100000u   // buses 0 to 0
#define PCIE_MMCFG_SIZE_MAX 0x10000000u // buses 0 to 255

// Decoding of an offset into the window.
#define PCIE_MMCFG_BUS(addr) (((addr) >> 20) & 0xff)
#define PCIE_MMCFG_DEVFN(addr) (((addr) >> 12) & 0xff)
#define PCIE_MMCFG_CONFOFFSET(addr) ((addr) & 0xfff)

typedef struct PCIExpressHost {
    PCIHostBridge pci;
    uint64_t base_addr;  // PCIE_BASE_ADDR_UNMAPPED while not mapped
    uint32_t size;
    MemoryRegion mmio;   // "pcie-mmcfg-mmio"
} PCIExpressHost;

YOM_DECLARE_CHECKERS(PCIExpressHost, PCIHostBridgeClass, PCIE_HOST_BRIDGE, TYPE_PCIE_HOST_BRIDGE)

extern const MemoryRegionAccessOps pcie_mmcfg_ops;

// Sizes the window; `size` must be a power of two from 1 MiB to 256 MiB.
void pcie_host_mmcfg_init(PCIExpressHost *e, uint32_t size);
void pcie_host_mmcfg_map(PCIExpressHost *e, hwaddr addr, uint32_t size);
void pcie_host_mmcfg_unmap(PCIExpressHost *e);
// Unmaps the window and, when `enable` is set, maps it at `addr` with
// `size`, in one memory transaction.
void pcie_host_mmcfg_update(PCIExpressHost *e, bool enable, hwaddr addr, uint32_t size);
