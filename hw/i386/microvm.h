// The microvm board ("microvm"): RAM, CPUs, one or two I/O APICs, a row of
// virtio-mmio transports and a few optional ISA devices, without PCI by
// default. With ACPI it has hardware-reduced tables and a generic event
// device; without, the kernel learns of its virtio devices from the
// command line. Both ways it gets a device tree in fw_cfg "etc/fdt".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/i386/x86.h"
#include "hw/pci-host/gpex.h"
#include "util/notify.h"

#define TYPE_MICROVM_MACHINE "microvm-machine"

enum : uint64_t {
    MICROVM_IOAPIC2_BASE = 0xFEC10000,
    MICROVM_VIRTIO_MMIO_BASE = 0xFEB00000,
    MICROVM_VIRTIO_MMIO_SIZE = 0x200,
    MICROVM_GED_MMIO_BASE = 0xFEA00000,
    MICROVM_GED_MMIO_BASE_REGS = MICROVM_GED_MMIO_BASE + 0x200,
    MICROVM_XHCI_BASE = 0xFE900000,
    MICROVM_PCIE_ECAM_BASE = 0xE0000000,
    MICROVM_PCIE_ECAM_SIZE = 0x10000000,
    MICROVM_PCIE_MMIO_BASE = 0xC0000000,
    MICROVM_PCIE_MMIO_SIZE = 0x20000000,
    MICROVM_MAX_BELOW_4G = 0xC0000000,
};

enum {
    MICROVM_GED_IRQ = 9,
    MICROVM_XHCI_IRQ = 10,
    MICROVM_IOAPIC_PINS = 24,
};

typedef struct MicrovmMachine {
    X86Machine parent_obj;
    OnOffAuto rtc;
    OnOffAuto pcie;
    OnOffAuto ioapic2;
    bool isa_serial;
    bool option_roms;
    bool auto_kernel_cmdline;
    uint32_t pcie_irq_base;
    uint32_t virtio_irq_base;
    uint32_t virtio_transports;
    bool cmdline_fixed;
    Notifier machine_done;
    Notifier powerdown;
    GPEXConfig gpex;  // the generic PCIe host's windows
    uint32_t ioapic_phandle[2];
} MicrovmMachine;

typedef struct MicrovmMachineClass {
    X86MachineClass parent_class;
    void (*load_linux)(X86Machine *x86ms, void *fw_cfg, int acpi_data_size);
} MicrovmMachineClass;

YOM_DECLARE_CHECKERS(MicrovmMachine, MicrovmMachineClass, MICROVM_MACHINE, TYPE_MICROVM_MACHINE)

// Whether the "pcie" host was made (on, with ACPI, and the host type exists).
bool microvm_pcie_enabled(MicrovmMachine *mms);

// The hardware-reduced ACPI tables in fw_cfg (ACPI on only), built once.
void acpi_setup_microvm(MicrovmMachine *mms);
typedef struct AcpiBuildOutput AcpiBuildOutput;
void acpi_build_microvm(AcpiBuildOutput *tables, MicrovmMachine *mms);
// The device tree in fw_cfg "etc/fdt".
void dt_setup_microvm(MicrovmMachine *mms);
// "interrupt-parent" and "interrupts" of NODENAME for GSI IRQ.
void dt_add_microvm_irq(MicrovmMachine *mms, void *fdt, const char *nodename, uint32_t irq);
// The kernel command line with the virtio-mmio devices appended (ACPI off);
// g_free the result.
char *microvm_cmdline_with_devices(MicrovmMachine *mms, const char *cmdline);
