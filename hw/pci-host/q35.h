// The Q35 host bridge ("q35-pcihost") and its memory controller hub ("mch",
// function 00.0): the MMCONFIG window (PCIEXBAR), BIOS-area shadowing (PAM)
// and System Management RAM (the A/B segment, its high alias, TSEG and the
// SMRAM window at the default SMBASE).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "system/memory.h"
#include "util/range.h"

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
    MCH_HOST_BRIDGE_SMRAM_SIZE = 2,
    MCH_HOST_BRIDGE_SMRAM_D_OPEN = 1 << 6,
    MCH_HOST_BRIDGE_SMRAM_D_CLS = 1 << 5,
    MCH_HOST_BRIDGE_SMRAM_D_LCK = 1 << 4,
    MCH_HOST_BRIDGE_SMRAM_G_SMRAME = 1 << 3,
    MCH_HOST_BRIDGE_SMRAM_C_BASE_SEG = 0x2,
    MCH_HOST_BRIDGE_SMRAM_DEFAULT = MCH_HOST_BRIDGE_SMRAM_C_BASE_SEG,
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
    MCH_HOST_BRIDGE_ESMRAMC_DEFAULT = 0x38,
    MCH_HOST_BRIDGE_ESMRAMC_WMASK = 0x87,
    MCH_HOST_BRIDGE_ESMRAMC_WMASK_LCK = 0,

    MCH_HOST_BRIDGE_SMRAM_C_BASE = 0xA0000,
    MCH_HOST_BRIDGE_SMRAM_C_SIZE = 0x20000,
    MCH_HOST_BRIDGE_SMRAM_C_END = 0xC0000,
    MCH_HOST_BRIDGE_SMRAM_HIGH_BASE = 0xFEDA0000,
    MCH_HOST_BRIDGE_SMBASE_ADDR = 0x30000,
    MCH_HOST_BRIDGE_SMBASE_SIZE = 0x20000,

    MCH_PAM_REGIONS = 13,
};

#define MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT 0xB0000000ULL
#define MCH_HOST_BRIDGE_PCIEXBAR_ADMSK 0xFF0000000ULL
#define MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK 0x8000000ULL
#define MCH_HOST_BRIDGE_PCIEXBAR_64ADMSK 0x4000000ULL
#define MCH_HOST_PCIE_HOLE_END 0xFEC00000ULL
#define Q35_PCI_HOST_HOLE64_SIZE_DEFAULT 0x800000000ULL

// One shadowable BIOS-area segment: four aliases over the same range, one per
// PAM mode (0 PCI, 1 read-only RAM, 2 and 3 RAM), at most one enabled.
typedef struct MchPamRegion {
    MemoryRegion alias[4];
    int current;
} MchPamRegion;

typedef struct MCHPCIDevice {
    PCIDevice parent_obj;

    MemoryRegion *ram_memory;
    MemoryRegion *pci_address_space;
    MemoryRegion *system_memory;
    MemoryRegion *address_space_io;
    MchPamRegion pam_regions[MCH_PAM_REGIONS];
    MemoryRegion smram_region;
    MemoryRegion open_high_smram;
    MemoryRegion smram;
    MemoryRegion low_smram;
    MemoryRegion high_smram;
    MemoryRegion tseg_blackhole;
    MemoryRegion tseg_window;
    MemoryRegion smbase_blackhole;
    MemoryRegion smbase_window;
    bool has_smram_at_smbase;
    bool has_smm_ranges;
    Range pci_hole;
    uint64_t below_4g_mem_size;
    uint64_t above_4g_mem_size;
    uint64_t pci_hole64_size;
    uint16_t ext_tseg_mbytes;
} MCHPCIDevice;

// The MMCONFIG window of the host: its base ("MCFG"), size and whether it is
// enabled. The PCI Express host base owns the window once it is in the tree;
// until then the Q35 host records it here and hands every change to
// `q35_mmcfg_hooks.update`.
typedef struct Q35MmcfgWindow {
    uint64_t base_addr;
    uint64_t size;
    bool enabled;
} Q35MmcfgWindow;

typedef struct Q35HostDevice {
    PCIHostBridge parent_obj;
    Q35MmcfgWindow mmcfg;
    bool pci_hole64_fix;
    MCHPCIDevice mch;
} Q35HostDevice;

#define Q35_HOST_DEVICE(obj) OBJECT_CHECK(Q35HostDevice, (obj), TYPE_Q35_HOST_DEVICE)
#define MCH_PCI_DEVICE(obj) OBJECT_CHECK(MCHPCIDevice, (obj), TYPE_MCH_PCI_DEVICE)

// Hook: maps, moves or removes the MMCONFIG window of `host` (null: the
// window is only recorded).
typedef struct Q35MmcfgHooks {
    void (*update)(PCIHostBridge *host, bool enable, uint64_t addr, uint64_t size);
} Q35MmcfgHooks;
extern Q35MmcfgHooks q35_mmcfg_hooks;

// TSEG size in bytes that the current ESMRAMC and SMRAM bytes select.
uint64_t mch_tseg_size(const MCHPCIDevice *mch);
