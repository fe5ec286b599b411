// "isa-debug-exit": a guest write of v ends the engine with exit status
// (v << 1) | 1, so that test guests report their own result.
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_ISA_DEBUG_EXIT_DEVICE "isa-debug-exit"

namespace {

struct IsaDebugExitState {
    IsaDevice parent_obj;
    uint32_t iobase;
    uint32_t iosize;
    MemoryRegion io;
};

#define ISA_DEBUG_EXIT(obj) OBJECT_CHECK(IsaDebugExitState, (obj), TYPE_ISA_DEBUG_EXIT_DEVICE)

uint64_t debug_exit_read(void *, hwaddr, unsigned)
{
    return 0;
}

void debug_exit_write(void *, hwaddr, uint64_t val, unsigned)
{
    yavo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, (int)((val << 1) | 1));
}

const MemoryRegionAccessOps debug_exit_ops = {
    .read = debug_exit_read,
    .write = debug_exit_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
};

void debug_exit_realizefn(DeviceState *d, Error **errp)
{
    IsaDebugExitState *s = ISA_DEBUG_EXIT(d);
    if (s->iosize == 0 || s->iosize > 0x10000 || s->iobase > 0x10000 - s->iosize) {
        error_setg(errp, "isa-debug-exit: the ports must lie inside the I/O space");
        return;
    }
    memory_region_init_io(&s->io, OBJECT(s), &debug_exit_ops, s, TYPE_ISA_DEBUG_EXIT_DEVICE, s->iosize);
    memory_region_add_subregion(isa_address_space_io(ISA_DEVICE(d)), s->iobase, &s->io);
}

void debug_exit_unrealizefn(DeviceState *d)
{
    IsaDebugExitState *s = ISA_DEBUG_EXIT(d);
    if (s->io.container) {
        memory_region_del_subregion(s->io.container, &s->io);
    }
}

const DeviceProperty debug_exit_properties[] = {
    DEFINE_PROP_UINT32("iobase", IsaDebugExitState, iobase, 0x501),
    DEFINE_PROP_UINT32("iosize", IsaDebugExitState, iosize, 0x02),
};

void debug_exit_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = debug_exit_realizefn;
    dc->unrealize = debug_exit_unrealizefn;
    device_class_set_props(dc, debug_exit_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const TypeDescriptor debug_exit_info = {
    .name = TYPE_ISA_DEBUG_EXIT_DEVICE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(IsaDebugExitState),
    .class_init = debug_exit_class_initfn,
};

void debug_exit_register_types(void)
{
    type_register_static(&debug_exit_info);
}

}  // namespace

type_init(debug_exit_register_types)
