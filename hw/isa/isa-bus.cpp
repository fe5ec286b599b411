// The ISA bus, its stand-alone bridge and the abstract ISA device.
#include "hw/isa/isa.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>

#include <glib.h>

#include "hw/core/fw-path.h"
#include "hw/core/sysbus.h"
#include "system/ioport.h"
#include "system/memory.h"
#include "system/vga-interface.h"
#include "util/error.h"
#include "util/module.h"

// The one ISA bus of the system; never cleared once set.
static IsaBus *isabus;

// Holds the process's ISA bus in a static pointer and gives devices their address spaces,
// interrupt inputs, DMA controllers and port mappings through it. The bus has to be created first,
// and its owner then supplies the interrupt lines and DMA controllers before devices ask for them.
// Address-space lookups follow a device's parent bus, or the static bus when the device is null.
// Port registration also records the lowest port, which later becomes the unit address in the
// device's firmware path.
IsaBus *isa_bus_new(DeviceState *dev, MemoryRegion *address_space,
                    MemoryRegion *address_space_io, Error **errp)
{
    if (isabus) {
        error_setg(errp, "Can't create a second ISA bus");
        return nullptr;
    }
    // Remembered before dev is overwritten: only a bridge made here is realized here, and a device
    // passed in is left to its caller.
    bool own_bridge = !dev;
    if (own_bridge) {
        dev = ydev_new(TYPE_ISA_BRIDGE);
    }
    isabus = ISA_BUS(ybus_new(TYPE_ISA_BUS, dev, nullptr));
    isabus->address_space = address_space;
    isabus->address_space_io = address_space_io;
    if (own_bridge) {
        // Comes last so that the bridge already carries a bus with its address spaces when it is
        // realized. The call also gives up the reference from ydev_new.
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    }
    return isabus;
}

void isa_bus_register_input_irqs(IsaBus *bus, yavo_irq *irqs_in)
{
    // Only the pointer is kept, so the array needs ISA_NUM_IRQS entries and must stay valid as
    // long as lines are looked up.
    bus->irqs_in = irqs_in;
}

yavo_irq isa_bus_get_irq(IsaBus *bus, unsigned irqnum)
{
    assert(irqnum < ISA_NUM_IRQS);
    assert(bus->irqs_in);
    return bus->irqs_in[irqnum];
}

yavo_irq isa_get_irq(IsaDevice *dev, unsigned irqnum)
{
    assert(isabus);
    // A device that is not yet on the bus, such as one fresh from isa_new, fails here; a null
    // device skips the check.
    assert(!dev || ydev_get_parent_bus(DEVICE(dev)) == &isabus->parent_obj);
    return isa_bus_get_irq(isabus, irqnum);
}

void isa_connect_gpio_out(IsaDevice *isadev, int gpioirq, unsigned isairq)
{
    ydev_connect_gpio_out(DEVICE(isadev), gpioirq, isa_get_irq(isadev, isairq));
}

void isa_bus_dma(IsaBus *bus, IsaDma *dma8, IsaDma *dma16)
{
    assert(bus && dma8 && dma16);
    // The controllers are set once, as a pair, and cannot be replaced afterwards.
    assert(!bus->dma[0] && !bus->dma[1]);
    bus->dma[0] = dma8;
    bus->dma[1] = dma16;
}

IsaDma *isa_bus_get_dma(IsaBus *bus, int nchan)
{
    assert(bus);
    // Channel 3 gives dma[0] and channel 4 gives dma[1]; the result is null until isa_bus_dma has
    // run.
    return bus->dma[nchan > 3 ? 1 : 0];
}

static IsaBus *bus_of(IsaDevice *dev)
{
    return dev ? ISA_BUS(ydev_get_parent_bus(DEVICE(dev))) : isabus;
}

static void isa_init_ioport(IsaDevice *dev, uint16_t ioport)
{
    // Keeps the minimum, with 0 standing for none yet: registering 0x70 and then 0x60 leaves 0x60,
    // as does the reverse order.
    if (dev && (dev->ioport_id == 0 || ioport < dev->ioport_id)) {
        dev->ioport_id = ioport;
    }
}

void isa_register_ioport(IsaDevice *dev, MemoryRegion *io, uint16_t start)
{
    memory_region_add_subregion(isa_address_space_io(dev), start, io);
    isa_init_ioport(dev, start);
}

int isa_register_portio_list(IsaDevice *dev, PortIoRangeList *piolist, uint16_t start,
                             const PortIoRange *pio_start, void *opaque, const char *name)
{
    assert(piolist && !piolist->owner);
    // Tested before anything is changed, so on -ENODEV the list, the device's port id and the I/O
    // space are as they were.
    if (!isabus) {
        return -ENODEV;
    }
    isa_init_ioport(dev, start);
    portio_list_init(piolist, OBJECT(dev), pio_start, opaque, name);
    portio_list_add(piolist, isa_address_space_io(dev), start);
    return 0;
}

IsaDevice *isa_new(const char *name)
{
    return ISA_DEVICE(ydev_new(name));
}

IsaDevice *isa_try_new(const char *name)
{
    DeviceState *dev = ydev_try_new(name);
    return dev ? ISA_DEVICE(dev) : nullptr;
}

bool isa_realize_and_unref(IsaDevice *dev, IsaBus *bus, Error **errp)
{
    return ydev_realize_and_unref(&dev->parent_obj, &bus->parent_obj, errp);
}

IsaDevice *isa_create_simple(IsaBus *bus, const char *name)
{
    IsaDevice *dev = isa_new(name);
    // Gives up the creation reference, so the caller must not unref the returned device.
    isa_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

IsaBus *isa_bus_from_device(IsaDevice *dev)
{
    return ISA_BUS(ydev_get_parent_bus(DEVICE(dev)));
}

MemoryRegion *isa_address_space(IsaDevice *dev)
{
    IsaBus *bus = bus_of(dev);
    assert(bus);
    return bus->address_space;
}

MemoryRegion *isa_address_space_io(IsaDevice *dev)
{
    IsaBus *bus = bus_of(dev);
    assert(bus);
    return bus->address_space_io;
}

// A VGA type that exists only on PCI cannot sit on an ISA-only board; an
// ISA type not built into this engine is reported the same way.
static IsaDevice *isa_vga_create(IsaBus *bus, const char *type)
{
    if (!module_object_class_by_name(type)) {
        error_report("%s: %s: device type not available", __func__, type);
        return nullptr;
    }
    return isa_create_simple(bus, type);
}

IsaDevice *isa_vga_init(IsaBus *bus)
{
    // Set before the type is looked at, so it is true even when no adapter results.
    vga_interface_created = true;
    switch (vga_interface_type) {
    case VGA_STD:
        return isa_vga_create(bus, "isa-vga");
    case VGA_CIRRUS:
        return isa_vga_create(bus, "isa-cirrus-vga");
    case VGA_VMWARE:
        error_report("%s: vmware_vga: no PCI bus", "isa_vga_init");
        return nullptr;
    case VGA_QXL:
        error_report("%s: qxl: no PCI bus", "isa_vga_init");
        return nullptr;
    case VGA_VIRTIO:
        error_report("%s: virtio-vga: no PCI bus", "isa_vga_init");
        return nullptr;
    default:
        return nullptr;
    }
}

// Port 0x60 on a device with firmware name tisa gives "tisa@0060"; without a port the name stands
// alone. The caller frees the result with g_free.
char *isabus_get_fw_dev_path(DeviceState *dev)
{
    IsaDevice *d = ISA_DEVICE(dev);
    char path[40];
    if (d->ioport_id) {
        // Text beyond 39 characters is cut, and the port suffix is lost first.
        snprintf(path, sizeof(path), "%s@%04x", ydev_fw_name(dev), d->ioport_id);
    } else {
        snprintf(path, sizeof(path), "%s", ydev_fw_name(dev));
    }
    return g_strdup(path);
}

// ---------------------------------------------------------------------------
// Types

static void isa_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->get_fw_dev_path = isabus_get_fw_dev_path;
}

static void isabus_bridge_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "isa";
}

static void isa_device_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->bus_type = TYPE_ISA_BUS;
}

static const TypeDescriptor isabus_types[] = {
    {
        .name = TYPE_ISA_DMA,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(IsaDmaClass),
    },
    {
        .name = TYPE_ISA_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(IsaBus),
        .class_init = isa_bus_class_init,
    },
    {
        .name = TYPE_ISA_BRIDGE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .class_init = isabus_bridge_class_init,
    },
    {
        .name = TYPE_ISA_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(IsaDevice),
        .abstract = true,
        .class_size = sizeof(IsaDeviceClass),
        .class_init = isa_device_class_init,
    },
};

static void isabus_register_types(void)
{
    type_register_static_array(isabus_types, sizeof(isabus_types) / sizeof(isabus_types[0]));
}

type_init(isabus_register_types)
