// The Q35 host bridge ("q35-pcihost") and its memory controller hub ("mch",
// function 00.0): the MMCONFIG window (PCIEXBAR), BIOS-area shadowing (PAM)
// and System Management RAM (the A/B segment, its high alias, TSEG and the
// SMRAM window at the default SMBASE).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie_host.h"
#include "hw/pci-host/pam.h"
#include "system/memory.h"
#include "util/range.h"

// Sets out the register offsets, bit masks and fixed addresses that the hub's update helpers work
// with, and the two objects that hold their state. Register values live in the config bytes of the
// PCI device, while MCHPCIDevice keeps the regions derived from them and the settings given before
// realize. Q35HostDevice contains the hub by value, and mch_host relies on that to get from the
// hub to its host.
#define TYPE_Q35_HOST_DEVICE "q35-pcihost"
#define TYPE_MCH_PCI_DEVICE "mch"

enum {
    MCH_HOST_BRIDGE_VENDOR_ID = 0x8086,
    MCH_HOST_BRIDGE_DEVICE_ID = 0x29C0,

    MCH_HOST_BRIDGE_EXT_TSEG_MBYTES = 0x50,
    MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_SIZE = 2,
    MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY = 0xFFFF,
    MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_MAX = 0xFFF,

    MCH_HOST_BRIDGE_PCIEXBAR = 0x60,
    MCH_HOST_BRIDGE_PCIEXBAR_SIZE = 8,
    MCH_HOST_BRIDGE_PCIEXBAREN = 1,
    MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_MASK = 0x6,
    MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_256M = 0x0,
    MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_128M = 0x2,
    MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_64M = 0x4,
    MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_RVD = 0x6,

    MCH_HOST_BRIDGE_PAM0 = 0x90,
    MCH_HOST_BRIDGE_PAM_SIZE = 7,
    MCH_HOST_BRIDGE_PAM_NB = 7,

    MCH_HOST_BRIDGE_F_SMBASE = 0x9C,
    MCH_HOST_BRIDGE_F_SMBASE_SIZE = 1,
    MCH_HOST_BRIDGE_F_SMBASE_QUERY = 0xFF,
    MCH_HOST_BRIDGE_F_SMBASE_IN_RAM = 0x01,
    MCH_HOST_BRIDGE_F_SMBASE_LCK = 0x02,

    MCH_HOST_BRIDGE_SMRAM = 0x9D,
    // Two bytes, so that the range spans ESMRAMC at 0x9E as well.
    MCH_HOST_BRIDGE_SMRAM_SIZE = 2,
    MCH_HOST_BRIDGE_SMRAM_D_OPEN = 1 << 6,
    MCH_HOST_BRIDGE_SMRAM_D_CLS = 1 << 5,
    MCH_HOST_BRIDGE_SMRAM_D_LCK = 1 << 4,
    MCH_HOST_BRIDGE_SMRAM_G_SMRAME = 1 << 3,
    MCH_HOST_BRIDGE_SMRAM_C_BASE_SEG = 0x2,
    MCH_HOST_BRIDGE_SMRAM_DEFAULT = MCH_HOST_BRIDGE_SMRAM_C_BASE_SEG,
    // 0x78 is D_OPEN, D_CLS, D_LCK and G_SMRAME together; the C_BASE_SEG bits stay read-only.
    MCH_HOST_BRIDGE_SMRAM_WMASK = 0x78,
    MCH_HOST_BRIDGE_SMRAM_WMASK_LCK = MCH_HOST_BRIDGE_SMRAM_D_CLS,

    MCH_HOST_BRIDGE_ESMRAMC = 0x9E,
    MCH_HOST_BRIDGE_ESMRAMC_H_SMRAME = 1 << 7,
    MCH_HOST_BRIDGE_ESMRAMC_E_SMERR = 1 << 6,
    MCH_HOST_BRIDGE_ESMRAMC_SM_CACHE = 1 << 5,
    MCH_HOST_BRIDGE_ESMRAMC_SM_L1 = 1 << 4,
    MCH_HOST_BRIDGE_ESMRAMC_SM_L2 = 1 << 3,
    MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_MASK = 0x6,
    MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_1MB = 0x0,
    MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_2MB = 0x2,
    MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_8MB = 0x4,
    MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_EXT = 0x6,
    MCH_HOST_BRIDGE_ESMRAMC_T_EN = 1,
    // 0x38 is SM_CACHE, SM_L1 and SM_L2. The write mask 0x87 leaves them out, so they stay set.
    MCH_HOST_BRIDGE_ESMRAMC_DEFAULT = 0x38,
    MCH_HOST_BRIDGE_ESMRAMC_WMASK = 0x87,
    MCH_HOST_BRIDGE_ESMRAMC_WMASK_LCK = 0,

    MCH_HOST_BRIDGE_SMRAM_C_BASE = 0xA0000,
    MCH_HOST_BRIDGE_SMRAM_C_SIZE = 0x20000,
    MCH_HOST_BRIDGE_SMRAM_C_END = 0xC0000,
    MCH_HOST_BRIDGE_SMRAM_HIGH_BASE = 0xFEDA0000,
    MCH_HOST_BRIDGE_SMBASE_ADDR = 0x30000,
    MCH_HOST_BRIDGE_SMBASE_SIZE = 0x20000,
};

#define MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT 0xB0000000ULL
// Bits 28 to 35, the base of a 256 MiB window. The next two masks add bit 27 and bit 26 for
// shorter windows.
#define MCH_HOST_BRIDGE_PCIEXBAR_ADMSK 0xFF0000000ULL
#define MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK 0x8000000ULL
#define MCH_HOST_BRIDGE_PCIEXBAR_64ADMSK 0x4000000ULL
// Exclusive end: the last address of the hole is 0xFEBFFFFF.
#define MCH_HOST_PCIE_HOLE_END 0xFEC00000ULL
#define Q35_PCI_HOST_HOLE64_SIZE_DEFAULT 0x800000000ULL

typedef struct MCHPCIDevice {
    PCIDevice parent_obj;

    MemoryRegion *ram_memory;
    MemoryRegion *pci_address_space;
    MemoryRegion *system_memory;
    MemoryRegion *address_space_io;
    // Index 0 is the 64 KiB segment at 0xF0000; 1 to 12 go up from 0xC0000.
    PAMRegion pam_regions[PAM_SEGMENTS];
    MemoryRegion smram_region;
    MemoryRegion legacy_window;
    MemoryRegion open_high_smram;
    // Root of the SMM view. The low, high, TSEG and SMBASE windows are mapped in it, the black
    // holes in system_memory.
    MemoryRegion smram;
    MemoryRegion low_smram;
    MemoryRegion high_smram;
    MemoryRegion tseg_blackhole;
    MemoryRegion tseg_window;
    MemoryRegion smbase_blackhole;
    MemoryRegion smbase_window;
    bool has_smram_at_smbase;
    bool has_smm_ranges;
    // Set by mch_update, so it is meaningful from the first reset on.
    Range pci_hole;
    uint64_t below_4g_mem_size;
    uint64_t above_4g_mem_size;
    uint64_t pci_hole64_size;
    // In MiB, at most 0xFFF; 0 means no extended size.
    uint16_t ext_tseg_mbytes;
} MCHPCIDevice;

// A PCI Express host: its MMCONFIG window follows PCIEXBAR.
typedef struct Q35HostDevice {
    PCIExpressHost parent_obj;
    bool pci_hole64_fix;
    MCHPCIDevice mch;
} Q35HostDevice;

#define Q35_HOST_DEVICE(obj) OBJECT_CHECK(Q35HostDevice, (obj), TYPE_Q35_HOST_DEVICE)
#define MCH_PCI_DEVICE(obj) OBJECT_CHECK(MCHPCIDevice, (obj), TYPE_MCH_PCI_DEVICE)

// TSEG size in bytes that the current ESMRAMC and SMRAM bytes select.
uint64_t mch_tseg_size(const MCHPCIDevice *mch);
