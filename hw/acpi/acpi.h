// The ACPI fixed hardware every PC power-management device embeds: the PM1
// event and control blocks, the 24-bit PM timer at 3.579545 MHz and the
// general-purpose event (GPE) block, the SCI level computed from them,
// sleep requests and the power button.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/irq.h"
#include "system/memory.h"
#include "util/notify.h"
#include "util/timer.h"
#include "yom/object.h"

typedef struct DeviceState DeviceState;

enum {
    ACPI_PM_TIMER_FREQUENCY = 3579545,

    ACPI_BITMASK_TIMER_STATUS = 0x0001,
    ACPI_BITMASK_BUS_MASTER_STATUS = 0x0010,
    ACPI_BITMASK_GLOBAL_LOCK_STATUS = 0x0020,
    ACPI_BITMASK_POWER_BUTTON_STATUS = 0x0100,
    ACPI_BITMASK_SLEEP_BUTTON_STATUS = 0x0200,
    ACPI_BITMASK_RT_CLOCK_STATUS = 0x0400,
    ACPI_BITMASK_WAKE_STATUS = 0x8000,

    ACPI_BITMASK_TIMER_ENABLE = 0x0001,
    ACPI_BITMASK_GLOBAL_LOCK_ENABLE = 0x0020,
    ACPI_BITMASK_POWER_BUTTON_ENABLE = 0x0100,
    ACPI_BITMASK_RT_CLOCK_ENABLE = 0x0400,

    ACPI_BITMASK_SCI_ENABLE = 0x0001,
    ACPI_BITMASK_SLEEP_TYPE = 0x1C00,
    ACPI_BITMASK_SLEEP_ENABLE = 0x2000,

    // The PM1 status bits that raise the SCI when enabled.
    ACPI_PM1_SCI_MASK = ACPI_BITMASK_RT_CLOCK_ENABLE | ACPI_BITMASK_POWER_BUTTON_ENABLE |
                        ACPI_BITMASK_GLOBAL_LOCK_ENABLE | ACPI_BITMASK_TIMER_ENABLE,

    ACPI_PM_TMR_LEN = 4,
};

// Event values delivered to the machine's ACPI device.
typedef enum AcpiEventStatusBits {
    ACPI_NO_EVENT = 0,
    ACPI_PCI_HOTPLUG_STATUS = 2,
    ACPI_CPU_HOTPLUG_STATUS = 4,
    ACPI_MEMORY_HOTPLUG_STATUS = 8,
    ACPI_NVDIMM_HOTPLUG_STATUS = 16,
    ACPI_VMGENID_CHANGE_STATUS = 32,
    ACPI_POWER_DOWN_STATUS = 64,
    ACPI_GENERIC_ERROR = 128,
} AcpiEventStatusBits;

typedef struct AcpiPmRegisters AcpiPmRegisters;
typedef void (*acpi_update_sci_fn)(AcpiPmRegisters *ar);

typedef struct AcpiPmTmr {
    YAVOTimer timer;
    bool timer_init;
    int64_t overflow_time;  // in timer ticks
    MemoryRegion io;
    acpi_update_sci_fn update_sci;
} AcpiPmTmr;

typedef struct AcpiPm1Evt {
    uint16_t sts;
    uint16_t en;
    MemoryRegion io;
} AcpiPm1Evt;

typedef struct AcpiPm1Cnt {
    uint16_t cnt;
    uint8_t s4_val;
    bool acpi_only;
    MemoryRegion io;
} AcpiPm1Cnt;

typedef struct AcpiGpe {
    uint8_t len;
    uint8_t *sts;
    uint8_t *en;
} AcpiGpe;

struct AcpiPmRegisters {
    AcpiPmTmr tmr;
    struct {
        AcpiPm1Evt evt;
        AcpiPm1Cnt cnt;
    } pm1;
    AcpiGpe gpe;
    Notifier wakeup;
};

// PM timer.
// Virtual-clock nanoseconds to PM timer ticks (3.579545 MHz), rounded
// toward zero; the counter is the low 24 bits of it.
int64_t acpi_pm_tmr_ticks(int64_t ns);
uint32_t acpi_pm_tmr_get(AcpiPmRegisters *ar);
void acpi_pm_tmr_update(AcpiPmRegisters *ar, bool enable);
void acpi_pm_tmr_calc_overflow_time(AcpiPmRegisters *ar);
void acpi_pm_tmr_init(AcpiPmRegisters *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent);
void acpi_pm_tmr_reset(AcpiPmRegisters *ar);

// PM1 event.
uint16_t acpi_pm1_evt_get_sts(AcpiPmRegisters *ar);
void acpi_pm1_evt_power_down(AcpiPmRegisters *ar);
void acpi_pm1_evt_init(AcpiPmRegisters *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent);
void acpi_pm1_evt_reset(AcpiPmRegisters *ar);

// PM1 control. Adds "etc/system-states" when the machine has fw_cfg.
void acpi_pm1_cnt_init(AcpiPmRegisters *ar, MemoryRegion *parent, bool disable_s3,
                       bool disable_s4, uint8_t s4_val, bool acpi_only);
void acpi_pm1_cnt_update(AcpiPmRegisters *ar, bool sci_enable, bool sci_disable);
void acpi_pm1_cnt_reset(AcpiPmRegisters *ar);
// The six bytes of "etc/system-states", one per state S0 to S5.
void acpi_system_states(uint8_t out[6], bool disable_s3, bool disable_s4, uint8_t s4_val);

// GPE block of `len` bytes (even): status bytes, then enable bytes.
void acpi_gpe_init(AcpiPmRegisters *ar, uint8_t len);
void acpi_gpe_reset(AcpiPmRegisters *ar);
void acpi_gpe_ioport_writeb(AcpiPmRegisters *ar, uint32_t addr, uint32_t val);
uint32_t acpi_gpe_ioport_readb(AcpiPmRegisters *ar, uint32_t addr);

void acpi_send_gpe_event(AcpiPmRegisters *ar, yavo_irq irq, AcpiEventStatusBits status);
void acpi_update_sci(AcpiPmRegisters *ar, yavo_irq irq);

// ---------------------------------------------------------------------------
// The machine's ACPI device ("acpi-device-interface"): how hot-plug and
// other events reach the PM device that owns the GPE block.
#define TYPE_ACPI_DEVICE_IF "acpi-device-interface"

typedef struct ACPIOSTInfoList ACPIOSTInfoList;

typedef struct AcpiDeviceIfClass {
    InterfaceClass parent_class;
    // Appends the device's OSPM status records at *TAIL.
    void (*ospm_status)(DeviceState *dev, ACPIOSTInfoList ***tail);
    void (*send_event)(DeviceState *dev, AcpiEventStatusBits ev);
} AcpiDeviceIfClass;

void acpi_send_event(DeviceState *dev, AcpiEventStatusBits event);
