// The ICH9 LPC bridge ("ICH9-LPC", 00:1f.0 of the Q35 board): the ISA bus
// with its DMA pair and RTC, the PIRQA..PIRQH routing to the i8259 and the
// I/O APIC, the SCI selection, the chipset configuration block at RCBA, the
// reset control register at port 0xCF9 and the SMI feature negotiation
// with firmware.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/isa/apm.h"
#include "hw/pci/pci.h"
#include "hw/rtc/mc146818rtc.h"
#include "system/memory.h"
#include "util/notify.h"

#define TYPE_ICH9_LPC_DEVICE "ICH9-LPC"

enum {
    ICH9_LPC_DEV = 31,
    ICH9_LPC_FUNC = 0,
    ICH9_LPC_VENDOR_ID = 0x8086,
    ICH9_LPC_DEVICE_ID = 0x2918,
    ICH9_LPC_REVISION = 0x02,

    ICH9_LPC_NB_PIRQS = 8,
    ICH9_LPC_PIC_NUM_PINS = 16,
    ICH9_LPC_IOAPIC_NUM_PINS = 24,
    ICH9_LPC_NB_GSI = 24,

    ICH9_LPC_PMBASE = 0x40,
    ICH9_LPC_PMBASE_BASE_ADDRESS_MASK = 0xFF80,
    ICH9_LPC_PMBASE_RTE = 0x1,
    ICH9_LPC_PMBASE_DEFAULT = 0x1,
    ICH9_LPC_ACPI_CTRL = 0x44,
    ICH9_LPC_ACPI_CTRL_ACPI_EN = 0x80,
    ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK = 0x7,
    ICH9_LPC_ACPI_CTRL_DEFAULT = 0x0,
    ICH9_LPC_PIRQA_ROUT = 0x60,
    ICH9_LPC_PIRQE_ROUT = 0x68,
    ICH9_LPC_PIRQ_ROUT_IRQEN = 0x80,
    ICH9_LPC_PIRQ_ROUT_MASK = 0x0F,
    ICH9_LPC_PIRQ_ROUT_DEFAULT = 0x80,
    ICH9_LPC_IO_DEC = 0x82,
    ICH9_LPC_GEN_PMCON_1 = 0xA0,
    ICH9_LPC_GEN_PMCON_1_SMI_LOCK = 1 << 4,
    ICH9_LPC_RCBA = 0xF0,
    ICH9_LPC_RCBA_BA_MASK = (int)0xFFFFC000,
    ICH9_LPC_RCBA_EN = 0x1,
    ICH9_LPC_RCBA_DEFAULT = 0x0,

    ICH9_CC_SIZE = 16 * 1024,
    ICH9_CC_D31IR = 0x3140,
    ICH9_CC_D30IR = 0x3142,
    ICH9_CC_D29IR = 0x3144,
    ICH9_CC_D28IR = 0x3146,
    ICH9_CC_D27IR = 0x3148,
    ICH9_CC_D26IR = 0x314C,
    ICH9_CC_D25IR = 0x3150,
    ICH9_CC_DIR_DEFAULT = 0x3210,
    ICH9_CC_GCS = 0x3410,
    ICH9_CC_GCS_NO_REBOOT = 1 << 5,

    ICH9_RST_CNT_IOPORT = 0xCF9,
    ICH9_RST_CNT_SYS_RST = 1 << 1,
    ICH9_RST_CNT_RST_CPU = 1 << 2,
    ICH9_RST_CNT_FULL_RST = 1 << 3,

    ICH9_APM_ACPI_ENABLE = 2,
    ICH9_APM_ACPI_DISABLE = 3,
    ICH9_PMIO_SMI_EN_APMC_EN = 1 << 5,

    ICH9_LPC_SMI_F_BROADCAST_BIT = 0,
    ICH9_LPC_SMI_F_CPU_HOTPLUG_BIT = 1,
    ICH9_LPC_SMI_F_CPU_HOT_UNPLUG_BIT = 2,
};

typedef struct Ich9Lpc Ich9Lpc;
typedef struct Ich9PmRegs Ich9PmRegs;
typedef struct SavedStateDescription SavedStateDescription;

struct Ich9Lpc {
    PCIDevice d;

    // PCI slot and INTx pin (A..D) to PIRQ index 0..7 (A..H).
    uint8_t intx_to_pirq[PCI_SLOT_MAX][4];
    Mc146818Rtc rtc;
    ApmState apm;

    // The power-management block's switches that the bridge keeps until
    // the ICH9 PM device exists (properties "smm-compat", "smm-enabled",
    // "x-smi-swsmi-timer", "x-smi-periodic-timer",
    // "acpi-pci-hotplug-with-bridge-support", "x-keep-pci-slot-hpc").
    bool smm_compat;
    bool smm_enabled;
    bool swsmi_timer_enabled;
    bool periodic_timer_enabled;
    bool acpi_pci_hotplug_with_bridge_support;
    bool keep_pci_slot_hpc;

    uint32_t sci_level;
    uint8_t sci_gsi;
    bool noreboot;
    uint8_t chip_config[ICH9_CC_SIZE];
    uint8_t rst_cnt;
    MemoryRegion rst_cnt_mem;

    uint64_t smi_host_features;
    uint8_t smi_host_features_le[8];
    uint8_t smi_guest_features_le[8];
    uint8_t smi_features_ok;
    uint64_t smi_negotiated_features;

    MemoryRegion rcrb_mem;
    Notifier machine_ready;
    yavo_irq sci_irq;
    yavo_irq gsi[ICH9_LPC_NB_GSI];
    Ich9PmRegs *pm;  // made by ich9_pm_hooks.init
};

#define ICH9_LPC_DEVICE(obj) OBJECT_CHECK(Ich9Lpc, (obj), TYPE_ICH9_LPC_DEVICE)

// The ICH9 power-management device (PM I/O block, GPE, TCO watchdog, SMI
// timers) is not in the tree yet: the bridge reaches it through these
// hooks, each skipped while null.
typedef struct Ich9PmHooks {
    void (*init)(Ich9Lpc *lpc, yavo_irq sci);
    void (*iospace_update)(Ich9Lpc *lpc, uint32_t pm_io_base);
    // GEN_PMCON_1 changed: re-arm the SMI timers, apply SMI_LOCK to SMI_EN.
    void (*pmcon_update)(Ich9Lpc *lpc, bool smi_lock);
    // An APM command: PM1 control's SCI_EN set (2) or cleared (3).
    void (*pm1_cnt_update)(Ich9Lpc *lpc, bool enable, bool disable);
    // The PM's SMI_EN register (bit 5 APMC_EN); 0 without the PM.
    uint32_t (*smi_en)(Ich9Lpc *lpc);
    // Fills the bridge class's hot-plug handler and ACPI device operations.
    void (*class_init)(ObjectClass *klass);
    // The PM block's saved state, carried as the bridge's field "pm".
    const SavedStateDescription *vmsd;
    size_t pm_size;
} Ich9PmHooks;
extern Ich9PmHooks ich9_pm_hooks;

// Raises an SMI on the first CPU.
void ich9_generate_smi(void);
// The PIRQ that a device's INTx pin uses.
int ich9_lpc_map_irq(PCIDevice *pci_dev, int intx);
