// "isa-debugcon": one I/O port (0xE9 by default) whose writes go straight
// to a character device; reads give the "readback" value so that firmware
// can find the port.
#include <stddef.h>

#include "chardev/char.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Turns guest accesses to one port into character device traffic: a write becomes a one-byte write
// to the front end, and a read returns a configured number without touching the device. Realize
// checks the settings, opens the front end and maps the region with the device struct as the
// handlers' opaque pointer; unrealize takes the region out again. The class init function ties
// these callbacks and the property table to the registered type.
#define TYPE_ISA_DEBUGCON_DEVICE "isa-debugcon"

namespace {

struct IsaDebugcon {
    IsaDevice parent_obj;
    MemoryRegion io;
    uint32_t iobase;
    CharFrontend chr;
    uint32_t readback;
};

#define ISA_DEBUGCON(obj) OBJECT_CHECK(IsaDebugcon, (obj), TYPE_ISA_DEBUGCON_DEVICE)

void debugcon_ioport_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    IsaDebugcon *s = static_cast<IsaDebugcon *>(opaque);
    uint8_t ch = (uint8_t)val;
    // Blocking: the byte waits for the character device.
    yavo_chr_fe_write_all(&s->chr, &ch, 1);
}

uint64_t debugcon_ioport_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<IsaDebugcon *>(opaque)->readback;
}

// Both size limits are one byte, like the region itself, so the handlers can ignore their address
// and size arguments.
const MemoryRegionAccessOps debugcon_ops = {
    .read = debugcon_ioport_read,
    .write = debugcon_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
    .impl = {1, 1, false},
};

void debugcon_isa_realizefn(DeviceState *dev, Error **errp)
{
    IsaDebugcon *s = ISA_DEBUGCON(dev);
    // Both checks come before the first side effect, so a refused device leaves no open front end
    // and no mapped port behind.
    if (!yavo_chr_fe_backend_connected(&s->chr)) {
        error_setg(errp, "Can't create debugcon device, empty char device");
        return;
    }
    // Without this limit the cast to 16 bits below would wrap: 0x10000 would end up on port 0.
    if (s->iobase > 0xffff) {
        error_setg(errp, "Maximum value for \"iobase\" is: %u", 0xffffu);
        return;
    }
    yavo_chr_fe_set_open(&s->chr, true);
    memory_region_init_io(&s->io, OBJECT(dev), &debugcon_ops, s, TYPE_ISA_DEBUGCON_DEVICE, 1);
    isa_register_ioport(ISA_DEVICE(dev), &s->io, (uint16_t)s->iobase);
}

void debugcon_isa_unrealizefn(DeviceState *dev)
{
    IsaDebugcon *s = ISA_DEBUGCON(dev);
    // A region that was not mapped has no container to be removed from.
    if (s->io.container) {
        memory_region_del_subregion(s->io.container, &s->io);
    }
}

const DeviceProperty debugcon_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", IsaDebugcon, iobase, 0xe9),
    DEFINE_PROP_CHR("chardev", IsaDebugcon, chr),
    DEFINE_PROP_UINT32("readback", IsaDebugcon, readback, 0xe9),
};

void debugcon_isa_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = debugcon_isa_realizefn;
    dc->unrealize = debugcon_isa_unrealizefn;
    device_class_set_props(dc, debugcon_isa_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const TypeDescriptor debugcon_isa_info = {
    .name = TYPE_ISA_DEBUGCON_DEVICE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(IsaDebugcon),
    .class_init = debugcon_isa_class_initfn,
};

void debugcon_register_types(void)
{
    type_register_static(&debugcon_isa_info);
}

}  // namespace

type_init(debugcon_register_types)
