// The i440FX host bridge of the PCI PC: the host object "i440FX-pcihost"
// (ports 0xCF8/0xCFC, the root bus, the division of low memory between RAM
// and PCI) and its function "i440FX" at 00.0, whose registers control BIOS
// shadowing (PAM) and SMRAM.
#pragma once

#include <stdint.h>

#include "hw/pci-host/pam.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "util/range.h"

#define TYPE_I440FX_PCI_HOST_BRIDGE "i440FX-pcihost"
#define TYPE_I440FX_PCI_DEVICE "i440FX"

enum {
    I440FX_PAM = 0x59,
    I440FX_PAM_SIZE = 7,
    I440FX_SMRAM = 0x72,
    I440FX_RAM_SIZE = 0x57,
    SMRAM_D_OPEN = 0x40,
    SMRAM_G_SMRAME = 0x08,
    SMRAM_C_BASE_SEG = 0x02,
};

#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_DEVICE_ID_INTEL_82441 0x1237
// Where the PCI hole below 4 GiB ends: the I/O APIC.
#define I440FX_PCI_HOLE_END 0xFEC00000ull

#define I440FX_PCI_HOST_HOLE64_SIZE_DEFAULT (1ull << 31)

typedef struct I440FXPCIHostBridge {
    PCIHostBridge parent_obj;
    MemoryRegion *system_memory;
    MemoryRegion *io_memory;
    MemoryRegion *pci_address_space;
    MemoryRegion *ram_memory;
    Range pci_hole;
    uint64_t below_4g_mem_size;
    uint64_t above_4g_mem_size;
    uint64_t pci_hole64_size;
    bool pci_hole64_fix;
    char *pci_type;
} I440FXPCIHostBridge;

typedef struct I440FXPCIDevice {
    PCIDevice parent_obj;
    PAMRegion pam_regions[PAM_SEGMENTS];
    MemoryRegion smram_region;
    MemoryRegion legacy_window;
    MemoryRegion smram;
    MemoryRegion low_smram;
} I440FXPCIDevice;

#define I440FX_PCI_HOST_BRIDGE(obj) OBJECT_CHECK(I440FXPCIHostBridge, (obj), TYPE_I440FX_PCI_HOST_BRIDGE)
#define I440FX_PCI_DEVICE(obj) OBJECT_CHECK(I440FXPCIDevice, (obj), TYPE_I440FX_PCI_DEVICE)

// Re-applies the PAM and SMRAM registers to the memory map.
void i440fx_update_memory_mappings(I440FXPCIDevice *d);
