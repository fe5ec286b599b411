// The ACPI generic event device "acpi-ged" of hardware-reduced ACPI boards
// (microvm): one interrupt line and a 32-bit event selector read by the
// guest's _EVT method, the hardware-reduced sleep and reset registers, and
// the hot-plug registers of memory, CPUs and (optionally) PCI devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/memory_hotplug.h"
#include "hw/acpi/pcihp.h"
#include "hw/core/irq.h"
#include "hw/core/sysbus.h"

#define TYPE_ACPI_GED "acpi-ged"

enum {
    ACPI_GED_MEM_HOTPLUG_EVT = 0x01,
    ACPI_GED_PWR_DOWN_EVT = 0x02,
    ACPI_GED_NVDIMM_HOTPLUG_EVT = 0x04,
    ACPI_GED_CPU_HOTPLUG_EVT = 0x08,
    ACPI_GED_PCI_HOTPLUG_EVT = 0x10,
    ACPI_GED_ERROR_EVT = 0x20,

    ACPI_GED_EVT_SEL_LEN = 4,
    ACPI_GED_REG_COUNT = 3,
    ACPI_GED_REG_SLEEP_CTL = 0,
    ACPI_GED_REG_SLEEP_STS = 1,
    ACPI_GED_REG_RESET = 2,
    ACPI_GED_RESET_VALUE = 0x42,
    ACPI_GED_SLP_TYP_S5 = 5,
    ACPI_GED_SLP_TYP_POS = 2,
    ACPI_GED_SLP_EN = 0x20,
    ACPI_GED_PCIHP_LEN = 24,
};

typedef struct GedState {
    MemoryRegion evt;
    MemoryRegion regs;
    uint32_t sel;
} GedState;

typedef struct AcpiGedState {
    SysBusDevice parent_obj;
    MemHotplugState memhp_state;
    MemoryRegion container_memhp;
    CpuHotplugState cpuhp_state;
    MemoryRegion container_cpuhp;
    PciHotplugState pcihp_state;
    MemoryRegion container_pcihp;
    GedState ged_state;
    uint32_t ged_event_bitmap;
    yavo_irq irq;
    bool pcihp_bridge;
    bool has_hest_addr;
    uint64_t hest_addr_le;
    uint64_t hw_error_le;
    Object *pci_bus;  // the "bus" link
} AcpiGedState;

#define ACPI_GED(obj) OBJECT_CHECK(AcpiGedState, (obj), TYPE_ACPI_GED)

// Appends Device NAME (the GED's _HID, _CRS, selector region and _EVT) to
// TABLE; the selector register is at EVT_BASE of space RS.
void build_ged_aml(AmlNode *table, const char *name, HotplugHandler *hotplug_dev, uint32_t ged_irq,
                   AmlRegionSpace rs, hwaddr ged_base);
// Appends the power button device PWRB to SCOPE.
void acpi_dsdt_add_power_button(AmlNode *scope);
