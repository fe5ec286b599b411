// PCI Express ports and slots: the abstract types, the chassis registry and
// port lookup.
#include "hw/pci/pcie_port.h"

#include <errno.h>
#include <stdlib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci_regs.h"
#include "util/module.h"

// Holds what PCI Express ports and slots share: register adjustments, a registry of slot numbers
// per chassis, searches for ports on a bus, and the two abstract types. The registry is one static
// list of chassis, each heading a list of slots linked through their own next field. A chassis
// must be created before slots are added to it, and a slot must be removed before its memory goes
// away. The slot type also acts as hotplug handler, passing plug and unplug work to the PCI
// Express capability callbacks.
void pcie_port_init_reg(PCIDevice *d)
{
    // Conventional bridge status and discard-timer controls mean nothing on
    // a PCI Express port.
    pci_set_word(d->config + PCI_STATUS, 0);
    pci_set_word(d->config + PCI_SEC_STATUS, 0);
    // The mask 0xf05f clears bits 5 and 7 to 11, making them read-only to the guest, and leaves
    // the other bits as writable as they were.
    pci_set_word(d->wmask + PCI_BRIDGE_CONTROL,
                 (uint16_t)(pci_get_word(d->wmask + PCI_BRIDGE_CONTROL) & 0xf05f));
}

// ---------------------------------------------------------------------------
// Chassis registry

typedef struct PCIEChassis {
    uint8_t number;
    PCIESlot *slots;  // newest first
    struct PCIEChassis *next;
} PCIEChassis;

// Nodes are not freed here, so a chassis stays known after its last slot has gone.
static PCIEChassis *chassis;  // newest first

static PCIEChassis *pcie_chassis_find(uint8_t number)
{
    for (PCIEChassis *c = chassis; c; c = c->next) {
        if (c->number == number) {
            return c;
        }
    }
    return nullptr;
}

// Creating an existing chassis succeeds without change, so several ports can each ask for the
// chassis they share.
int pcie_chassis_create(uint8_t chassis_number)
{
    if (pcie_chassis_find(chassis_number)) {
        return 0;
    }
    PCIEChassis *c = (PCIEChassis *)calloc(1, sizeof(*c));
    assert(c);
    c->number = chassis_number;
    c->next = chassis;
    chassis = c;
    return 0;
}

// Only slot numbers within one chassis are compared; slot 1 may exist in chassis 0 and in chassis
// 1. On error the slot is not linked.
int pcie_chassis_add_slot(PCIESlot *slot)
{
    PCIEChassis *c = pcie_chassis_find(slot->chassis);
    if (!c) {
        return -ENODEV;
    }
    for (PCIESlot *s = c->slots; s; s = s->next) {
        if (s->slot == slot->slot) {
            return -EBUSY;
        }
    }
    slot->next = c->slots;
    c->slots = slot;
    return 0;
}

void pcie_chassis_del_slot(PCIESlot *slot)
{
    PCIEChassis *c = pcie_chassis_find(slot->chassis);
    if (!c) {
        return;
    }
    // The match is by pointer, not by number, so removing a slot that was refused with -EBUSY
    // leaves the rightful holder linked. Walking the links themselves lets the head be removed
    // like any other entry.
    for (PCIESlot **p = &c->slots; *p; p = &(*p)->next) {
        if (*p == slot) {
            *p = slot->next;
            slot->next = nullptr;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Port lookup

static bool pcie_is_port(PCIDevice *d)
{
    // The null test comes first because empty devfns on the bus hold null pointers.
    return d && pci_is_express(d) && d->exp.exp_cap &&
           object_dynamic_cast(OBJECT(d), TYPE_PCIE_PORT);
}

// If several ports share a port number, the one with the lowest devfn is returned.
PCIDevice *pcie_find_port_by_pn(PCIBus *bus, uint8_t pn)
{
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *d = bus->devices[devfn];
        if (pcie_is_port(d) && PCIE_PORT(d)->port == pn) {
            return d;
        }
    }
    return nullptr;
}

PCIDevice *pcie_find_port_first(PCIBus *bus)
{
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        if (pcie_is_port(bus->devices[devfn])) {
            return bus->devices[devfn];
        }
    }
    return nullptr;
}

int pcie_count_ds_ports(PCIBus *bus)
{
    int n = 0;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        n += pcie_is_port(bus->devices[devfn]);
    }
    return n;
}

// ---------------------------------------------------------------------------
// Types

static const DeviceProperty pcie_port_props[] = {
    DEFINE_PROP_UINT8("port", PCIEPort, port, 0),
    DEFINE_PROP_UINT16("aer_log_max", PCIEPort, parent_obj.parent_obj.exp.aer_log.log_max, 8),
};

static void pcie_port_class_init(ObjectClass *oc, void *data)
{
    device_class_set_props(DEVICE_CLASS(oc), pcie_port_props);
}

static const DeviceProperty pcie_slot_props[] = {
    DEFINE_PROP_UINT8("chassis", PCIESlot, chassis, 0),
    DEFINE_PROP_UINT16("slot", PCIESlot, slot, 0),
    DEFINE_PROP_BOOL("hotplug", PCIESlot, hotplug, true),
    DEFINE_PROP_BOOL("x-do-not-expose-native-hotplug-cap", PCIESlot, hide_native_hotplug_cap,
                     false),
};

// The answer depends on the slot's "hotplug" property alone, whichever bus is asked about.
static bool pcie_slot_is_hotpluggable_bus(HotplugHandler *hotplug_dev, BusState *bus)
{
    return PCIE_SLOT(hotplug_dev)->hotplug;
}

static void pcie_slot_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    // This checked cast relies on the type listing the hotplug handler interface in
    // pcie_slot_interfaces.
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, oc, TYPE_HOTPLUG_HANDLER);
    device_class_set_props(dc, pcie_slot_props);
    hc->pre_plug = pcie_cap_slot_pre_plug_cb;
    hc->plug = pcie_cap_slot_plug_cb;
    hc->unplug = pcie_cap_slot_unplug_cb;
    hc->unplug_request = pcie_cap_slot_unplug_request_cb;
    hc->is_hotpluggable_bus = pcie_slot_is_hotpluggable_bus;
}

// The empty entry ends the list.
static const InterfaceRef pcie_slot_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

static void pcie_port_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_PCIE_PORT,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIEPort),
         .abstract = true,
         .class_init = pcie_port_class_init},
        {.name = TYPE_PCIE_SLOT,
         .parent = TYPE_PCIE_PORT,
         .instance_size = sizeof(PCIESlot),
         .abstract = true,
         .class_init = pcie_slot_class_init,
         .interfaces = pcie_slot_interfaces},
    };
    // The count must match the number of entries in the array above.
    type_register_static_array(types, 2);
}

type_init(pcie_port_register_types)
