// The PCI host bridge base type: the root bus and the configuration
// address and data registers (0xCF8 and 0xCFC on a PC), and the common path
// by which every configuration window reaches a device.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"

#define TYPE_PCI_HOST_BRIDGE "pci-host-bridge"

typedef struct PCIBus PCIBus;
typedef struct PCIDevice PCIDevice;
typedef struct PCIHostBridge PCIHostBridge;

struct PCIHostBridge {
    SysBusDevice busdev;
    MemoryRegion conf_mem;  // "pci-conf-idx"
    MemoryRegion data_mem;  // "pci-conf-data"
    uint32_t config_reg;
    bool mig_enabled;
    PCIBus *bus;
    bool bypass_iommu;
    PCIHostBridge *next;  // in pci_host_bridges
};

typedef struct PCIHostBridgeClass {
    SysBusDeviceClass parent_class;
    // The text naming the root bus in device paths; the bus name when null.
    const char *(*root_bus_path)(PCIHostBridge *host, PCIBus *rootbus);
} PCIHostBridgeClass;

YOM_DECLARE_CHECKERS(PCIHostBridge, PCIHostBridgeClass, PCI_HOST_BRIDGE, TYPE_PCI_HOST_BRIDGE)

extern const MemoryRegionAccessOps pci_host_conf_le_ops;
extern const MemoryRegionAccessOps pci_host_conf_be_ops;
extern const MemoryRegionAccessOps pci_host_data_le_ops;

void pci_host_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned len);
uint64_t pci_host_config_read(void *opaque, hwaddr addr, unsigned len);
void pci_host_data_write(void *opaque, hwaddr addr, uint64_t val, unsigned len);
uint64_t pci_host_data_read(void *opaque, hwaddr addr, unsigned len);
void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, unsigned len);
uint32_t pci_data_read(PCIBus *s, uint32_t addr, unsigned len);
void pci_host_config_write_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len);
uint32_t pci_host_config_read_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit,
                                     uint32_t len);
