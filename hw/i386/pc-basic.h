// PC interrupt wiring and the basic devices every PC board creates: the
// GSI fan-out to the i8259 pair and the I/O APICs, the legacy ISA devices
// of pc_basic_device_init, VGA and NICs, and the SMI and A20 lines.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/i386/pc.h"

typedef struct IsaBus IsaBus;
typedef struct _GPtrArray GPtrArray;

enum {
    ISA_NUM_IRQS_PC = 16,
    IOAPIC_NUM_PINS_PC = 24,
    GSI_NUM_PINS = IOAPIC_NUM_PINS_PC,
};

typedef struct GsiRouting {
    yavo_irq i8259_irq[ISA_NUM_IRQS_PC];
    yavo_irq ioapic_irq[IOAPIC_NUM_PINS_PC];
    yavo_irq ioapic2_irq[IOAPIC_NUM_PINS_PC];
} GsiRouting;

GsiRouting *pc_gsi_create(yavo_irq **irqs, bool pci_enabled);
void gsi_handler(void *opaque, int n, int level);
void ioapic_init_gsi(GsiRouting *gsi_state, Object *parent);
DeviceState *ioapic_init_secondary(GsiRouting *gsi_state);
void pc_i8259_create(IsaBus *isa_bus, yavo_irq *i8259_irqs);
void pc_basic_device_init(PcMachine *pcms, IsaBus *isa_bus, yavo_irq *gsi, IsaDevice *rtc,
                          bool create_fdctrl, uint32_t hpet_irqs);
DeviceState *pc_vga_init(IsaBus *isa_bus, PCIBus *pci_bus);
void pc_nic_init(PcMachineClass *pcmc, IsaBus *isa_bus, PCIBus *pci_bus);
void pc_acpi_smi_interrupt(void *opaque, int irq, int level);
void handle_a20_line_change(void *opaque, int irq, int level);

// Compatibility lists of the PC boards (appended after the hw lists of the
// same version).
extern GlobalProperty pc_compat_11_0[], pc_compat_10_2[], pc_compat_10_1[], pc_compat_10_0[],
    pc_compat_9_2[], pc_compat_9_1[], pc_compat_9_0[], pc_compat_8_2[], pc_compat_8_1[],
    pc_compat_8_0[], pc_compat_7_2[], pc_compat_7_1[], pc_compat_7_0[], pc_compat_6_2[],
    pc_compat_6_1[], pc_compat_6_0[], pc_compat_5_2[];
extern const size_t pc_compat_11_0_len, pc_compat_10_2_len, pc_compat_10_1_len,
    pc_compat_10_0_len, pc_compat_9_2_len, pc_compat_9_1_len, pc_compat_9_0_len, pc_compat_8_2_len,
    pc_compat_8_1_len, pc_compat_8_0_len, pc_compat_7_2_len, pc_compat_7_1_len, pc_compat_7_0_len,
    pc_compat_6_2_len, pc_compat_6_1_len, pc_compat_6_0_len, pc_compat_5_2_len;
// Appends `len` entries to a class's compatibility list.
void compat_props_add(GPtrArray *arr, GlobalProperty *props, size_t len);

// The machine versions both PC boards have, newest first: a version's
// compatibility lists are those of every newer version plus its own pair
// (none for the newest).
struct PcCompatVersion {
    const char *name;
    GlobalProperty *hw;
    const size_t *hw_len;
    GlobalProperty *pc;
    const size_t *pc_len;
};
extern const PcCompatVersion pc_compat_versions[];
enum { PC_COMPAT_VERSIONS = 18 };
// Adds the lists of versions 1..INDEX of the table to ARR.
void pc_compat_versions_add(GPtrArray *arr, int index);
