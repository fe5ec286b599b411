// Port 0x92: bit 1 drives the A20 line, a rising bit 0 resets the system.
#include "hw/i386/port92.h"

#include <stddef.h>

#include "hw/core/irq.h"
#include "hw/i386/x86-trace.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/module.h"

// Implements a one-byte ISA I/O port that keeps the last written value in outport. A write stores
// the byte, drives the a20 output from bit 1 and may request a system reset; a read returns the
// stored byte. The output line is created at instance init and the port is registered at realize.
// outport is the single field listed for migration.
#define PORT92(obj) OBJECT_CHECK(Port92State, (obj), TYPE_PORT92)

static void port92_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Port92State *s = (Port92State *)opaque;
    // Read before the store below, because the reset depends on the change: 0x00 to 0x01 requests
    // one, 0x01 to 0x01 does not.
    uint8_t oldval = s->outport;

    trace_port92_write((uint8_t)val);
    s->outport = (uint8_t)val;
    // Set on every write, changed or not: 0x02 gives level 1 and 0x01 gives level 0.
    yavo_set_irq(s->a20_out, (val >> 1) & 1);
    if ((val & 1) && !(oldval & 1)) {
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

static uint64_t port92_read(void *opaque, hwaddr addr, unsigned size)
{
    Port92State *s = (Port92State *)opaque;
    trace_port92_read(s->outport);
    return s->outport;
}

// The implementation works in single bytes on a region of length 1, so the handlers can ignore
// addr and size.
static const MemoryRegionAccessOps port92_ops = {
    .read = port92_read,
    .write = port92_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

// A stored 0x03 becomes 0x02. Bit 1 is unchanged, so the a20 line needs no update.
static void port92_reset(DeviceState *d)
{
    Port92State *s = PORT92(d);
    // The reset bit clears; the A20 state survives.
    s->outport &= ~1;
}

static void port92_initfn(Object *obj)
{
    Port92State *s = PORT92(obj);
    s->outport = 0;
    ydev_init_gpio_out_named(DEVICE(obj), &s->a20_out, "a20", 1);
}

static void port92_realizefn(DeviceState *dev, Error **errp)
{
    Port92State *s = PORT92(dev);
    memory_region_init_io(&s->io, OBJECT(s), &port92_ops, s, "port92", 1);
    isa_register_ioport(ISA_DEVICE(dev), &s->io, 0x92);
}

static const SavedStateField vmstate_port92_fields[] = {
    {"outport", offsetof(Port92State, outport), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_port92_isa = {
    .name = "port92",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_port92_fields,
};

static void port92_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = port92_realizefn;
    dc->vmsd = &vmstate_port92_isa;
    device_class_set_legacy_reset(dc, port92_reset);
    // Created by the board only.
    dc->user_creatable = false;
}

static const TypeDescriptor port92_info = {
    .name = TYPE_PORT92,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Port92State),
    .instance_init = port92_initfn,
    .class_init = port92_class_initfn,
};

static void port92_register_types(void)
{
    type_register_static(&port92_info);
}

type_init(port92_register_types)
