// PCI-to-PCI bridges: the abstract "base-pci-bridge" every bridge, root
// port and switch port stands on. It owns the secondary bus, maps the I/O,
// memory and prefetchable windows and the VGA ranges of the type 1 header
// into the parent bus, and performs secondary bus reset.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"

// Type 1 header registers and bits beyond those of pci_regs.h.
#define PCI_SEC_STATUS 0x1e
#define PCI_IO_RANGE_TYPE_MASK 0x0f
#define PCI_IO_RANGE_TYPE_32 0x01
#define PCI_IO_RANGE_MASK 0xf0
#define PCI_MEMORY_RANGE_MASK 0xfff0
#define PCI_PREF_RANGE_MASK 0xfff0
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_BRIDGE_CTL_VGA 0x08
#define PCI_STATUS_66MHZ 0x20
#define PCI_STATUS_FAST_BACK 0x80

#define PCI_CAP_ID_SLOTID 0x04
#define PCI_CAP_ID_VNDR 0x09
#define PCI_CAP_ID_SHPC 0x0c
#define PCI_CAP_ID_SSVID 0x0d

#define PCI_BRIDGE_DEV_PROP_SHPC "shpc"
#define PCI_BRIDGE_DEV_PROP_MSI "msi"

typedef struct PCIBridge PCIBridge;

// The windows of a bridge, in the order the memory code sees them.
enum {
    PCI_BRIDGE_WIN_PREF_MEM,
    PCI_BRIDGE_WIN_MEM,
    PCI_BRIDGE_WIN_IO,
    PCI_BRIDGE_WIN_NR,
};
enum {
    PCI_BRIDGE_VGA_MEM,
    PCI_BRIDGE_VGA_IO_LO,
    PCI_BRIDGE_VGA_IO_HI,
    PCI_BRIDGE_VGA_NR,
};

struct PCIBridge {
    PCIDevice parent_obj;

    PCIBus sec_bus;
    MemoryRegion address_space_mem;  // "pci_bridge_pci": the whole 64-bit space
    MemoryRegion address_space_io;   // "pci_bridge_io": 4 GiB
    GuestAddressSpace as_mem;
    GuestAddressSpace as_io;
    // The three windows and the three VGA aliases. They live as long as the
    // bridge; updates move and resize them inside one memory transaction.
    MemoryRegion windows[PCI_BRIDGE_WIN_NR];
    MemoryRegion vga[PCI_BRIDGE_VGA_NR];
    bool windows_ready;

    pci_map_irq_fn map_irq;
    const char *bus_name;
    bool pcie_writeable_slt_bug;
};

YOM_DECLARE_CHECKERS(PCIBridge, PCIDeviceClass, PCI_BRIDGE, TYPE_PCI_BRIDGE)

// What firmware is asked to reserve behind a bridge; all ones in a field:
// not set.
typedef struct BridgeReserveRequest {
    uint32_t bus_reserve;
    uint64_t io;
    uint64_t mem_non_pref;
    uint64_t mem_pref_32;
    uint64_t mem_pref_64;
} BridgeReserveRequest;

#define PCI_BRIDGE_RES_RESERVE_CAP_SIZE 0x20
#define PCI_BRIDGE_RES_RESERVE_TYPE 1

void pci_bridge_initfn(PCIDevice *dev, const char *typename_);
void pci_bridge_exitfn(PCIDevice *dev);
void pci_bridge_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len);
void pci_bridge_reset(DeviceState *dev);
void pci_bridge_disable_base_limit(PCIDevice *dev);
void pci_bridge_update_mappings(PCIBridge *br);
// One window decoded: `type` bit 0 selects I/O, PCI_BASE_ADDRESS_MEM_PREFETCH
// the prefetchable window, otherwise the memory window.
uint64_t pci_bridge_get_base(const PCIDevice *dev, uint8_t type);
uint64_t pci_bridge_get_limit(const PCIDevice *dev, uint8_t type);
PCIBus *pci_bridge_get_sec_bus(PCIBridge *br);
PCIDevice *pci_bridge_get_device(PCIBridge *br);
void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq);
int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp);
int pci_bridge_yavo_reserve_cap_init(PCIDevice *dev, int cap_offset, BridgeReserveRequest res,
                                     Error **errp);
