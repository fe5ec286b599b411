// PCI Express ports: the abstract "pcie-port" (a bridge whose secondary bus
// is PCI Express) and "pcie-slot" (a port with a hot-pluggable slot), the
// register adjustments every port makes, the chassis registry that keeps
// slot numbers unique within a chassis, and lookup of ports on a bus.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"

#define TYPE_PCIE_PORT "pcie-port"
#define TYPE_PCIE_SLOT "pcie-slot"

typedef struct PCIEPort {
    PCIBridge parent_obj;
    uint8_t port;  // "port": reported in the link capabilities
} PCIEPort;

typedef struct PCIESlot PCIESlot;
struct PCIESlot {
    PCIEPort parent_obj;

    uint8_t chassis;
    uint16_t slot;
    // Link of the slot in register encoding ("x-speed", "x-width" of the
    // models that have them; 0: not set by the model).
    int32_t speed;
    int32_t width;
    bool flit_mode;
    bool hotplug;
    bool hide_native_hotplug_cap;  // "x-do-not-expose-native-hotplug-cap"
    PCIESlot *next;                // in its chassis's slot list
};

YOM_DECLARE_CHECKERS(PCIEPort, PCIDeviceClass, PCIE_PORT, TYPE_PCIE_PORT)
YOM_DECLARE_CHECKERS(PCIESlot, PCIDeviceClass, PCIE_SLOT, TYPE_PCIE_SLOT)

// The slot as the native hot-plug code reads it.
static inline PCIESlotConfig pcie_slot_config(const PCIESlot *s)
{
    PCIESlotConfig c = {s->slot, s->hotplug, s->hide_native_hotplug_cap};
    return c;
}

void pcie_port_init_reg(PCIDevice *d);

// Chassis registry: 0, -ENODEV (no such chassis) or -EBUSY (slot taken).
int pcie_chassis_create(uint8_t chassis_number);
int pcie_chassis_add_slot(PCIESlot *slot);
void pcie_chassis_del_slot(PCIESlot *slot);

PCIDevice *pcie_find_port_by_pn(PCIBus *bus, uint8_t pn);
PCIDevice *pcie_find_port_first(PCIBus *bus);
int pcie_count_ds_ports(PCIBus *bus);
