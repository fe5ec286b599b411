// Serial cards on PCI: "pci-serial", one UART behind a function, and
// "pci-serial-2x"/"pci-serial-4x", two or four UARTs sharing one function,
// one I/O BAR and one interrupt pin.
#include <assert.h>
#include <stddef.h>
#include <stdio.h>

#include "hw/char/serial.h"
#include "hw/core/irq.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Puts the eight-port register blocks of UARTs behind BAR 0 of a PCI function. On the single card
// the UART's region is the BAR itself; the multi-port cards line up their regions in a container
// and merge the UART interrupts in multi_serial_irq_mux. Instance init creates the UART children,
// realize connects and maps them, and exit undoes that. The class init functions set the device
// id, from which a multi-port card derives its number of UARTs.
#define TYPE_PCI_SERIAL "pci-serial"
#define TYPE_PCI_SERIAL_2X "pci-serial-2x"
#define TYPE_PCI_SERIAL_4X "pci-serial-4x"

#define PCI_DEVICE_ID_YAVO_SERIAL 0x0002
#define PCI_DEVICE_ID_YAVO_SERIAL2 0x0003
#define PCI_DEVICE_ID_YAVO_SERIAL4 0x0004
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
#define PCI_SERIAL_MAX_PORTS 4

namespace {

typedef struct PciSerial {
    PCIDevice dev;
    SerialUart state;
} PciSerial;

#define PCI_SERIAL(obj) OBJECT_CHECK(PciSerial, (obj), TYPE_PCI_SERIAL)

typedef struct PciMultiSerial {
    PCIDevice dev;
    // Counts the UARTs that are fully set up, not those the card type has: it grows during
    // realize, and the interrupt and exit loops stop at it.
    uint32_t ports;
    char *name[PCI_SERIAL_MAX_PORTS];
    MemoryRegion iobar;
    SerialUart state[PCI_SERIAL_MAX_PORTS];
    // Last level reported by each UART, kept so that one UART going quiet does not hide another.
    uint32_t level[PCI_SERIAL_MAX_PORTS];
    IrqLine irqs[PCI_SERIAL_MAX_PORTS];
} PciMultiSerial;

// The two multi-port types have no common parent of their own, so this casts by TYPE_PCI_DEVICE.
// It cannot tell a multi-port card from another PCI device; callers must know what they pass.
#define PCI_MULTI_SERIAL(obj) OBJECT_CHECK(PciMultiSerial, (obj), TYPE_PCI_DEVICE)

// ---- one port ----

void serial_pci_realize(PCIDevice *dev, Error **errp)
{
    PciSerial *pci = PCI_SERIAL(dev);
    SerialUart *s = &pci->state;

    // Realized first, so that a failure returns with no interrupt allocated and no BAR registered.
    if (!ydev_realize(DEVICE(s), nullptr, errp)) {
        return;
    }
    pci_config_set_prog_interface(dev->config, 0x02);
    pci_config_set_interrupt_pin(dev->config, 1);
    s->irq = pci_allocate_irq(dev);
    memory_region_init_io(&s->io, OBJECT(pci), &serial_io_ops, s, "serial", 8);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
}

void serial_pci_exit(PCIDevice *dev)
{
    PciSerial *pci = PCI_SERIAL(dev);
    SerialUart *s = &pci->state;
    // The UART is shut down before its line is freed, and the pointer is then cleared so that no
    // stale line remains.
    ydev_unrealize(DEVICE(s));
    yavo_free_irq(s->irq);
    s->irq = nullptr;
}

void serial_pci_init(Object *obj)
{
    PciSerial *pci = PCI_SERIAL(obj);
    object_initialize_child(obj, "serial", &pci->state, TYPE_SERIAL);
    // The card has no property table of its own; it takes over the UART's properties here.
    ydev_alias_all_properties(DEVICE(&pci->state), obj);
}

SavedStateField pci_dev_field(size_t offset)
{
    SavedStateField f = {};
    f.name = "dev";
    f.offset = offset;
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// Members not set here stay zero or null. The description is a parameter because unused slots need
// a different one from live UARTs.
SavedStateField serial_field(size_t offset, const SavedStateDescription *desc)
{
    SavedStateField f = {};
    f.name = "state";
    f.offset = offset;
    f.size = sizeof(SerialUart);
    f.flags = VMS_NESTED;
    f.nested = desc;
    return f;
}

const SavedStateField pci_serial_fields[] = {
    pci_dev_field(offsetof(PciSerial, dev)),
    serial_field(offsetof(PciSerial, state), &vmstate_serial),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_serial = {
    .name = "pci-serial",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pci_serial_fields,
};

const InterfaceRef pci_serial_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void serial_pci_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);
    pc->realize = serial_pci_realize;
    pc->exit = serial_pci_exit;
    pc->vendor_id = PCI_VENDOR_ID_YAVO;
    pc->device_id = PCI_DEVICE_ID_YAVO_SERIAL;
    pc->revision = 1;
    pc->class_id = PCI_CLASS_COMMUNICATION_SERIAL;
    dc->vmsd = &vmstate_pci_serial;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

// ---- two or four ports ----

uint32_t multi_serial_port_count(PCIDevice *dev)
{
    // The count comes from the class, so it is already right in instance init, when ports is still
    // 0.
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(dev);
    switch (pc->device_id) {
    case PCI_DEVICE_ID_YAVO_SERIAL2:
        return 2;
    case PCI_DEVICE_ID_YAVO_SERIAL4:
        return 4;
    }
    g_assert_not_reached();
}

// Merges the UART lines into the one pin. N is the UART's index, as given in multi_serial_init.
// The pin is the OR of the stored levels: if UARTs 0 and 1 are both high and 0 drops, the pin
// stays raised until 1 drops too.
void multi_serial_irq_mux(void *opaque, int n, int level)
{
    PciMultiSerial *pci = (PciMultiSerial *)opaque;
    assert(n >= 0 && n < PCI_SERIAL_MAX_PORTS);
    pci->level[n] = (uint32_t)level;
    int pending = 0;
    for (uint32_t i = 0; i < pci->ports; i++) {
        if (pci->level[i]) {
            pending = 1;
        }
    }
    pci_set_irq(&pci->dev, pending);
}

// Serves as exit callback and as realize's error path. It undoes the first "ports" UARTs, which
// are exactly those realize completed, and resets the count to 0 so that a second call finds
// nothing to do.
void multi_serial_pci_exit(PCIDevice *dev)
{
    PciMultiSerial *pci = PCI_MULTI_SERIAL(dev);
    for (uint32_t i = 0; i < pci->ports; i++) {
        SerialUart *s = &pci->state[i];
        memory_region_del_subregion(&pci->iobar, &s->io);
        ydev_unrealize(DEVICE(s));
        g_free(pci->name[i]);
        pci->name[i] = nullptr;
    }
    pci->ports = 0;
}

void multi_serial_pci_realize(PCIDevice *dev, Error **errp)
{
    PciMultiSerial *pci = PCI_MULTI_SERIAL(dev);
    uint32_t nports = multi_serial_port_count(dev);

    pci_config_set_prog_interface(dev->config, 0x02);
    pci_config_set_interrupt_pin(dev->config, 1);
    // A container without registers of its own: 16 ports for two UARTs, 32 for four.
    memory_region_init(&pci->iobar, OBJECT(pci), "multiserial", 8 * nports);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &pci->iobar);

    for (uint32_t i = 0; i < nports; i++) {
        SerialUart *s = &pci->state[i];
        if (!ydev_realize(DEVICE(s), nullptr, errp)) {
            // The failed UART is not yet counted. If UART 2 fails, ports is 2, so UARTs 0 and 1
            // are undone and UART 2 is left alone.
            multi_serial_pci_exit(dev);
            return;
        }
        s->irq = &pci->irqs[i];
        pci->name[i] = g_strdup_printf("uart #%u", i + 1);
        memory_region_init_io(&s->io, OBJECT(pci), &serial_io_ops, s, pci->name[i], 8);
        // UART i answers at offset 8 * i, so the fourth covers 24 to 31.
        memory_region_add_subregion(&pci->iobar, 8 * i, &s->io);
        pci->ports++;
    }
}

void multi_serial_init(Object *obj)
{
    PciMultiSerial *pci = PCI_MULTI_SERIAL(obj);
    uint32_t nports = multi_serial_port_count(PCI_DEVICE(obj));
    for (uint32_t i = 0; i < nports; i++) {
        yavo_init_irq_child(obj, "irq[*]", &pci->irqs[i], multi_serial_irq_mux, pci, (int)i);
        object_initialize_child(obj, "serial[*]", &pci->state[i], TYPE_SERIAL);
    }
}

// The stream always carries four UART records. The slots a two-port card
// lacks were never realized: they travel as bare registers
// (vmstate_serial_unused), which neither look at their timers and FIFOs
// nor judge their (all-zero) contents.
template <uint32_t N> struct MultiSerialFields {
    // Seven entries: the PCI device, four UARTs, the level array and the end marker.
    SavedStateField f[PCI_SERIAL_MAX_PORTS + 3];
    constexpr MultiSerialFields() : f{}
    {
        f[0] = pci_dev_field(offsetof(PciMultiSerial, dev));
        for (uint32_t i = 0; i < PCI_SERIAL_MAX_PORTS; i++) {
            // For N = 2, entries 1 and 2 use the full description, entries 3 and 4 the unused one.
            f[1 + i] = serial_field(offsetof(PciMultiSerial, state) + i * sizeof(SerialUart),
                                    i < N ? &vmstate_serial : &vmstate_serial_unused);
        }
        f[1 + PCI_SERIAL_MAX_PORTS] = vmstate_field("level", offsetof(PciMultiSerial, level), sizeof(uint32_t),
                                                    &vmstate_info_uint32, VMS_ARRAY, 0, PCI_SERIAL_MAX_PORTS);
        f[2 + PCI_SERIAL_MAX_PORTS] = vmstate_end_of_fields();
    }
};

const MultiSerialFields<2> multi_serial_fields_2x;
const MultiSerialFields<4> multi_serial_fields_4x;

const SavedStateDescription vmstate_pci_multi_serial_2x = {
    .name = "pci-serial-multi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = multi_serial_fields_2x.f,
};

const SavedStateDescription vmstate_pci_multi_serial_4x = {
    .name = "pci-serial-multi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = multi_serial_fields_4x.f,
};

// Aliasing would give the UARTs' properties the same names, so here numbered properties write to
// each UART's chr directly.
const DeviceProperty multi_2x_serial_pci_properties[] = {
    DEFINE_PROP_CHR("chardev1", PciMultiSerial, state[0].chr),
    DEFINE_PROP_CHR("chardev2", PciMultiSerial, state[1].chr),
};

const DeviceProperty multi_4x_serial_pci_properties[] = {
    DEFINE_PROP_CHR("chardev1", PciMultiSerial, state[0].chr),
    DEFINE_PROP_CHR("chardev2", PciMultiSerial, state[1].chr),
    DEFINE_PROP_CHR("chardev3", PciMultiSerial, state[2].chr),
    DEFINE_PROP_CHR("chardev4", PciMultiSerial, state[3].chr),
};

// Sets what both cards share. The device id passed in also decides the UART count, so the caller
// has to add the state description and properties for the same count.
void multi_serial_class_init(ObjectClass *klass, uint16_t device_id)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);
    pc->realize = multi_serial_pci_realize;
    pc->exit = multi_serial_pci_exit;
    pc->vendor_id = PCI_VENDOR_ID_YAVO;
    pc->device_id = device_id;
    pc->revision = 1;
    pc->class_id = PCI_CLASS_COMMUNICATION_SERIAL;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

void multi_2x_serial_pci_class_initfn(ObjectClass *klass, void *)
{
    multi_serial_class_init(klass, PCI_DEVICE_ID_YAVO_SERIAL2);
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->vmsd = &vmstate_pci_multi_serial_2x;
    device_class_set_props(dc, multi_2x_serial_pci_properties);
}

void multi_4x_serial_pci_class_initfn(ObjectClass *klass, void *)
{
    multi_serial_class_init(klass, PCI_DEVICE_ID_YAVO_SERIAL4);
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->vmsd = &vmstate_pci_multi_serial_4x;
    device_class_set_props(dc, multi_4x_serial_pci_properties);
}

// Both multi-port types use the same struct and instance init; their class init functions set them
// apart.
const TypeDescriptor serial_pci_types[] = {
    {.name = TYPE_PCI_SERIAL, .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(PciSerial),
     .instance_init = serial_pci_init, .class_init = serial_pci_class_initfn,
     .interfaces = pci_serial_interfaces},
    {.name = TYPE_PCI_SERIAL_2X, .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(PciMultiSerial),
     .instance_init = multi_serial_init, .class_init = multi_2x_serial_pci_class_initfn,
     .interfaces = pci_serial_interfaces},
    {.name = TYPE_PCI_SERIAL_4X, .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(PciMultiSerial),
     .instance_init = multi_serial_init, .class_init = multi_4x_serial_pci_class_initfn,
     .interfaces = pci_serial_interfaces},
};

void serial_pci_register_types(void)
{
    for (const TypeDescriptor &t : serial_pci_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(serial_pci_register_types)
