// "PIIX4_PM": function 3 of the PIIX4 south bridge on the i440FX board, the
// ACPI power-management controller (PM1, PM timer, GPE0 at 0xAFE0, the APM
// hook that switches ACPI mode or raises an SMI) and the SMBus host.
#pragma once

#include <stdint.h>

#include "hw/acpi/acpi.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/memory_hotplug.h"
#include "hw/acpi/pcihp.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/isa/apm.h"
#include "hw/pci/pci.h"

#define TYPE_PIIX4_PM "PIIX4_PM"

enum {
    PIIX4_ACPI_ENABLE = 0xf1,
    PIIX4_ACPI_DISABLE = 0xf0,
    PIIX4_GPE_BASE = 0xafe0,
    PIIX4_GPE_LEN = 4,
    PIIX4_SCI_INT = 9,
    PIIX4_CPU_HOTPLUG_IO_BASE = 0xaf00,
    PIIX4_PCI_HOTPLUG_IO_BASE = 0xae00,
};

typedef struct Piix4Pm {
    PCIDevice parent_obj;

    MemoryRegion io;
    uint32_t io_base;
    MemoryRegion io_gpe;
    AcpiPmRegisters ar;
    ApmState apm;

    PmSmbus smb;
    uint32_t smb_io_base;
    yavo_irq irq;
    yavo_irq smi_irq;
    bool smm_enabled;
    bool smm_compat;
    Notifier machine_ready;
    Notifier powerdown_notifier;

    uint8_t disable_s3;
    uint8_t disable_s4;
    uint8_t s4_val;
    bool use_acpi_hotplug_bridge;
    bool use_acpi_root_pci_hotplug;
    bool acpi_memory_hotplug_enabled;
    bool not_migrate_acpi_index;
    uint16_t gpe_vm[2];  // GPE0 status and enable words, for the saved state

    CpuHotplugState cpuhp_state;
    MemHotplugState acpi_memory_hotplug;
    PciHotplugState acpi_pci_hotplug;
} Piix4Pm;

#define PIIX4_PM(obj) OBJECT_CHECK(Piix4Pm, (obj), TYPE_PIIX4_PM)
