// The IndustryPack bus and the abstract module type.
#include "hw/ipack/ipack.h"

#include <stddef.h>

#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Handles slots and interrupt lines for modules on an IndustryPack bus. The carrier sets up the
// bus first, because realizing a module reads the slot count and the interrupt handler stored
// here. Realize settles the slot and creates the two lines before it runs the module's own hook,
// and unrealize runs the module's hook before it frees the lines.
void ipack_bus_init(IpackBus *bus, size_t bus_size, DeviceState *parent, uint8_t n_slots,
                    yavo_irq_handler handler)
{
    ybus_init(bus, bus_size, TYPE_IPACK_BUS, parent, nullptr);
    bus->n_slots = n_slots;
    bus->set_irq = handler;
}

IpackDevice *ipack_device_find(IpackBus *bus, int32_t slot)
{
    for (BusChildEntry *e = BUS(bus)->children; e; e = e->next) {
        IpackDevice *ip = IPACK_DEVICE(e->child);
        if (ip->slot == slot) return ip;
    }
    return nullptr;
}

const SavedStateField ipack_device_fields[] = {
    vmstate_field("slot", offsetof(IpackDevice, slot), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipack_device = {
    .name = "ipack_device",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ipack_device_fields,
};

namespace {

void ipack_device_realize(DeviceState *dev, Error **errp)
{
    IpackDevice *idev = IPACK_DEVICE(dev);
    IpackBus *bus = IPACK_BUS(dev->parent_bus);
    IpackDeviceClass *k = IPACK_DEVICE_GET_CLASS(idev);
    // A negative slot asks for automatic placement, one past the slot realized last. After a
    // module in slot 2 the next automatic one gets 3, and on a four-slot bus another is then
    // refused.
    if (idev->slot < 0) idev->slot = bus->free_slot;
    if (idev->slot >= bus->n_slots) {
        error_setg(errp, "Only %u slots available.", bus->n_slots);
        return;
    }
    bus->free_slot = (uint8_t)(idev->slot + 1);
    // The module itself is the handler's opaque pointer, and the lines must exist before the hook
    // below runs.
    idev->irq = yavo_allocate_irqs(bus->set_irq, idev, 2);
    if (k->realize) k->realize(dev, errp);
}

void ipack_device_unrealize(DeviceState *dev)
{
    IpackDevice *idev = IPACK_DEVICE(dev);
    IpackDeviceClass *k = IPACK_DEVICE_GET_CLASS(idev);
    if (k->unrealize) k->unrealize(dev);
    // The lines are null if realize stopped at the slot check.
    if (idev->irq) {
        yavo_free_irqs(idev->irq, 2);
        idev->irq = nullptr;
    }
}

const DeviceProperty ipack_device_props[] = {
    DEFINE_PROP_INT32("slot", IpackDevice, slot, -1),
};

void ipack_device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
    k->bus_type = TYPE_IPACK_BUS;
    // Concrete modules set the realize hook in IpackDeviceClass. Replacing this one would skip the
    // slot and line setup.
    k->realize = ipack_device_realize;
    k->unrealize = ipack_device_unrealize;
    device_class_set_props(k, ipack_device_props);
}

const TypeDescriptor ipack_types[] = {
    {
        .name = TYPE_IPACK_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(IpackBus),
    },
    {
        .name = TYPE_IPACK_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(IpackDevice),
        .abstract = true,
        .class_size = sizeof(IpackDeviceClass),
        .class_init = ipack_device_class_init,
    },
};

void ipack_register_types(void)
{
    for (const TypeDescriptor &t : ipack_types) type_register_static(&t);
}

}  // namespace

type_init(ipack_register_types)
