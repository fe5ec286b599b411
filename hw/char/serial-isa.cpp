// The PC's COM1 to COM4: a UART on fixed legacy ports of the ISA bus.
#include "hw/char/serial-isa.h"

#include <assert.h>
#include <stddef.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/serial-hds.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Wraps a UART child in an ISA device. Instance init creates the child and exposes its properties,
// and realize fills in what was left unset from the COM table, connects the interrupt line,
// realizes the child and maps its eight registers. Guest accesses then go straight to
// serial_io_ops with the UART as opaque pointer. The two setters at the end move or hide the
// mapped region, so they belong after realize.
constexpr uint32_t UNSET = 0xFFFFFFFF;

struct LegacyPort {
    uint16_t iobase;
    uint8_t irq;
};

constexpr LegacyPort legacy_ports[MAX_ISA_SERIAL_PORTS] = {
    {0x3F8, 4},
    {0x2F8, 3},
    {0x3E8, 4},
    {0x2E8, 3},
};

// Counts the ISA serial ports realized in this process.
uint32_t isa_serial_count;

void serial_isa_initfn(Object *obj)
{
    IsaSerial *isa = ISA_SERIAL(obj);
    // The child has to exist before its properties can be aliased. The aliases are what lets
    // serial_hds_isa_init set "chardev" on the outer device, whose own table lacks it.
    object_initialize_child(obj, "serial", &isa->state, TYPE_SERIAL);
    ydev_alias_all_properties(DEVICE(&isa->state), obj);
}

void serial_isa_realizefn(DeviceState *dev, Error **errp)
{
    IsaSerial *isa = ISA_SERIAL(dev);
    IsaDevice *isadev = ISA_DEVICE(dev);
    SerialUart *s = &isa->state;

    if (isa->index == UNSET) {
        isa->index = isa_serial_count;
    }
    // Checked before the index is used on the table. A fifth port with a default index gets 4 and
    // is refused here.
    if (isa->index >= MAX_ISA_SERIAL_PORTS) {
        error_setg(errp, "Max. supported number of ISA serial ports is %d.", MAX_ISA_SERIAL_PORTS);
        return;
    }
    if (isa->iobase == UNSET) {
        isa->iobase = legacy_ports[isa->index].iobase;
    }
    if (isa->isairq == UNSET) {
        isa->isairq = legacy_ports[isa->index].irq;
    }
    if (isa->isairq >= 16) {
        // The bus has 16 lines; a larger number would be a programming
        // error inside the bus.
        error_setg(errp, "Maximum value for \"irq\" is: %u", 15u);
        return;
    }
    // The last base with room for eight ports: 0xFFF8 + 7 is 0xFFFF.
    if (isa->iobase > 0xFFF8) {
        error_setg(errp, "Maximum value for \"iobase\" is: %u", 0xFFF8u);
        return;
    }
    isa_serial_count++;

    s->irq = isa_get_irq(isadev, isa->isairq);
    if (!ydev_realize(DEVICE(s), nullptr, errp)) {
        return;
    }
    // The base port becomes the instance id, so ports at different bases get different ids; 3
    // matches version_id in vmstate_isa_serial.
    ydev_set_legacy_instance_id(dev, (int)isa->iobase, 3);
    memory_region_init_io(&s->io, OBJECT(isa), &serial_io_ops, s, "serial", 8);
    isa_register_ioport(isadev, &s->io, (uint16_t)isa->iobase);
}

void serial_isa_unrealizefn(DeviceState *dev)
{
    IsaSerial *isa = ISA_SERIAL(dev);
    MemoryRegion *io = &isa->state.io;
    // The region goes first, so that the guest no longer reaches the UART while it is torn down.
    if (io->container) {
        memory_region_del_subregion(io->container, io);
    }
    ydev_unrealize(DEVICE(&isa->state));
}

const SavedStateField isa_serial_fields[] = {
    {"state", offsetof(IsaSerial, state), sizeof(SerialUart), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_serial, 0,
     0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_isa_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = isa_serial_fields,
};

const DeviceProperty serial_isa_properties[] = {
    DEFINE_PROP_UINT32("index", IsaSerial, index, UNSET),
    DEFINE_PROP_UINT32("iobase", IsaSerial, iobase, UNSET),
    DEFINE_PROP_UINT32("irq", IsaSerial, isairq, UNSET),
};

void serial_isa_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = serial_isa_realizefn;
    dc->unrealize = serial_isa_unrealizefn;
    dc->vmsd = &vmstate_isa_serial;
    device_class_set_props(dc, serial_isa_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor serial_isa_info = {
    .name = TYPE_ISA_SERIAL,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(IsaSerial),
    .instance_init = serial_isa_initfn,
    .class_init = serial_isa_class_initfn,
};

void serial_isa_register_types(void)
{
    type_register_static(&serial_isa_info);
}

}  // namespace

type_init(serial_isa_register_types)

void serial_hds_isa_init(IsaBus *bus, int from, int to)
{
    assert(0 <= from && from <= to && to <= MAX_ISA_SERIAL_PORTS);
    for (int i = from; i < to; ++i) {
        Chardev *chr = serial_hd(i);
        if (!chr) {
            // An empty slot does not shift the later ones: if option 1 alone names a device, it
            // still gets index 1, thus 0x2F8 and IRQ 3.
            continue;
        }
        IsaDevice *isadev = isa_new(TYPE_ISA_SERIAL);
        DeviceState *dev = DEVICE(isadev);
        ydev_prop_set_uint32(dev, "index", (uint32_t)i);
        ydev_prop_set_chr(dev, "chardev", chr);
        isa_realize_and_unref(isadev, bus, &error_fatal);
    }
}

void isa_serial_set_iobase(IsaDevice *isadev, uint16_t iobase)
{
    IsaSerial *isa = ISA_SERIAL(isadev);
    // The base is held in three places, the bus device, the property and the region, which have to
    // change together.
    isadev->ioport_id = iobase;
    isa->iobase = iobase;
    memory_region_set_address(&isa->state.io, iobase);
}

void isa_serial_set_enabled(IsaDevice *isadev, bool enabled)
{
    // Disabling leaves the region's address alone, so enabling it again brings the port back at
    // its current base.
    memory_region_set_enabled(&ISA_SERIAL(isadev)->state.io, enabled);
}
