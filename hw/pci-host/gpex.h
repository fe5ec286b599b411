// The generic PCI Express host "gpex-pcihost": a memory-mapped host bridge
// reached only through its ECAM window, whose PCI memory and I/O spaces are
// exported as MMIO regions the board maps where it likes, and whose INTx
// lines are a few outputs the board wires to interrupt controller inputs.
// A placeholder function "gpex-root" sits at 00.0. Also the DSDT
// description of such a host and of the expander buses behind it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/pci/pcie_host.h"

#define TYPE_GPEX_HOST "gpex-pcihost"
#define TYPE_GPEX_ROOT_DEVICE "gpex-root"

#define PCI_DEVICE_ID_YAVO_GPEX_ROOT 0x0008

typedef struct AmlNode AmlNode;

typedef struct GPEXRootState {
    PCIDevice parent_obj;
} GPEXRootState;

// One INTx output of the host and the GSI a board recorded for it.
typedef struct GPEXIrq {
    yavo_irq irq;
    int irq_num;  // -1: none recorded
} GPEXIrq;

// What the DSDT builder describes: the windows as base and size, the first
// GSI of the link devices, the root bus (its expander buses get devices of
// their own).
typedef struct GPEXConfig {
    uint64_t ecam_base, ecam_size;
    uint64_t mmio32_base, mmio32_size;
    uint64_t mmio64_base, mmio64_size;
    uint64_t pio_base, pio_size;
    uint32_t irq;
    PCIBus *bus;
    bool pci_native_hotplug;
    bool preserve_config;
} GPEXConfig;

typedef struct GPEXHost {
    PCIExpressHost parent_obj;
    GPEXRootState gpex_root;
    MemoryRegion io_ioport;         // "gpex_ioport", the root bus's I/O space
    MemoryRegion io_mmio;           // "gpex_mmio", its memory space
    MemoryRegion io_ioport_window;  // "gpex_ioport_window"
    MemoryRegion io_mmio_window;    // "gpex_mmio_window"
    GPEXIrq *irq;                   // num_irqs entries, from realize
    uint8_t num_irqs;
    bool allow_unmapped_accesses;
    GPEXConfig gpex_cfg;
} GPEXHost;

YOM_DECLARE_CHECKERS(GPEXHost, PCIHostBridgeClass, GPEX_HOST, TYPE_GPEX_HOST)

// Records that INTx output INDEX is wired to GSI; -22 when INDEX is not
// below "num-irqs".
int gpex_set_irq_num(GPEXHost *s, int index, int gsi);

// Appends the description of the host CFG to SCOPE: the expander buses'
// devices, "PCI0" and the interrupt link devices.
void acpi_dsdt_add_gpex(AmlNode *scope, GPEXConfig *cfg);
// The same for the machine's one "gpex-pcihost" with first GSI IRQ;
// nothing when there is none or more than one.
void acpi_dsdt_add_gpex_host(AmlNode *scope, uint32_t irq);
