// The ICH9 power-management block inside the Q35 board's LPC bridge: the
// 128-byte "ich9-pm" region at PMBASE with PM1, the PM timer, GPE0 (16
// bytes at +0x20) and SMI_EN/SMI_STS (+0x30). The bridge reaches it through
// `ich9_pm_hooks`, which this library installs at start-up.
#pragma once

#include <stdint.h>

#include <glib.h>

#include "hw/acpi/acpi.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/memory_hotplug.h"
#include "hw/acpi/pcihp.h"
#include "hw/acpi/tco.h"

typedef struct Ich9Lpc Ich9Lpc;

enum {
    ICH9_PMIO_SIZE = 128,
    ICH9_PMIO_GPE0_STS = 0x20,
    ICH9_PMIO_GPE0_LEN = 16,
    ICH9_PMIO_SMI_EN = 0x30,
    ICH9_PMIO_SMI_STS = 0x34,
    ICH9_PMIO_TCO_OFFSET = 0x60,
    ICH9_PMIO_SMI_EN_TCO_EN = 1 << 13,
    ICH9_CPU_HOTPLUG_IO_BASE = 0x0cd8,
    ICH9_PCI_HOTPLUG_IO_BASE = 0x0cc0,
};

typedef struct Ich9PmRegs {
    MemoryRegion io;
    MemoryRegion io_gpe;
    MemoryRegion io_smi;
    AcpiPmRegisters acpi_regs;
    uint32_t smi_en;
    uint32_t smi_en_wmask;
    uint32_t smi_sts;
    uint32_t smi_sts_wmask;
    uint32_t pm_io_base;
    uint32_t gpe0_blk;
    uint32_t gpe0_blk_len;
    uint8_t disable_s3;
    uint8_t disable_s4;
    uint8_t s4_val;
    bool smm_enabled;
    bool smm_compat;
    yavo_irq irq;
    Notifier powerdown_notifier;
    CpuHotplugState cpuhp_state;
    MemHotplugState acpi_memory_hotplug;
    bool enable_tco;
    TcoRegs tco_regs;
    // ACPI hot-plug of the devices below cold-plugged bridges (the block
    // at 0x0CC0), present with "acpi-pci-hotplug-with-bridge-support".
    bool use_acpi_hotplug_bridge;
    PciHotplugState acpi_pci_hotplug;
} Ich9PmRegs;

// "ich9_pm", carried by the LPC bridge's saved state (through
// ich9_pm_hooks): PM1, the PM timer,
// GPE0, SMI_EN/SMI_STS and the memory hot-plug, TCO, CPU hot-plug and
// PCI hot-plug subsections.
typedef struct SavedStateDescription SavedStateDescription;
extern const SavedStateDescription vmstate_ich9_pm;

// The block of the machine's LPC bridge, or null before the bridge's realize.
Ich9PmRegs *ich9_pm_of(Ich9Lpc *lpc);
void ich9_pm_iospace_update(Ich9PmRegs *pm, uint32_t pm_io_base);

// The WDAT table that describes the TCO watchdog at I/O address TCO_BASE
// to the guest (its watchdog driver programs the TCO registers through it).
typedef struct BiosLinker BiosLinker;
void build_ich9_wdat(GArray *table_data, BiosLinker *linker, const char *oem_id, const char *oem_table_id,
                     uint64_t tco_base);
