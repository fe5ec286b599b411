// The PIIX3/PIIX4 PCI-to-ISA bridge, function 0 of the i440FX board's south
// bridge: the ISA bus, PIRQ routing to ISA interrupts, the reset control
// register at 0xCF9, and the functions behind it.
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"

#define TYPE_PIIX_PCI_DEVICE "pci-piix"
#define TYPE_PIIX3_PCI_DEVICE "PIIX3"
#define TYPE_PIIX4_PCI_DEVICE "piix4-isa"

enum {
    PIIX_NUM_PIRQS = 4,
    PIIX_PIRQCA = 0x60,
    PIIX_RCR_IOPORT = 0xcf9,
};

typedef struct PiixSouthBridge {
    PCIDevice dev;
    uint64_t pic_levels;
    yavo_irq cpu_intr;
    IrqLine i8259_irq;
    yavo_irq isa_irqs_in[ISA_NUM_IRQS];
    int32_t pci_irq_levels_vmstate[PIIX_NUM_PIRQS];
    DeviceState *rtc;
    PCIDevice *ide;
    PCIDevice *uhci;
    PCIDevice *pm;
    uint32_t smb_io_base;
    uint8_t rcr;
    MemoryRegion rcr_mem;
    bool has_acpi;
    bool has_pic;
    bool has_pit;
    bool has_usb;
    bool smm_enabled;
} PiixSouthBridge;

#define PIIX_PCI_DEVICE(obj) OBJECT_CHECK(PiixSouthBridge, (obj), TYPE_PIIX_PCI_DEVICE)
