// The standard VGA on the ISA bus ("isa-vga"): legacy ports and window,
// the VBE ports, and video memory at the VBE linear framebuffer address.
#include <stddef.h>

#include "hw/core/loader.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/display/vga_int.h"
#include "hw/isa/isa.h"
#include "ui/console.h"
#include "util/error.h"
#include "yom/object.h"

#define TYPE_ISA_VGA "isa-vga"

typedef struct ISAVGAState {
    IsaDevice parent_obj;
    VGACoreState state;
    // The port lists are members because registration takes their addresses, one list for each
    // block of ports.
    PortIoRangeList portio_vga;
    PortIoRangeList portio_vbe;
} ISAVGAState;

#define ISA_VGA(obj) OBJECT_CHECK(ISAVGAState, (obj), TYPE_ISA_VGA)

namespace {

void vga_isa_reset(DeviceState *dev)
{
    // The wrapper keeps no guest-visible registers of its own, so resetting the embedded core is
    // enough.
    vga_common_reset(&ISA_VGA(dev)->state);
}

void vga_isa_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    ISAVGAState *d = ISA_VGA(dev);
    VGACoreState *s = &d->state;
    // The core comes first because all later steps use it. On failure nothing has been registered
    // yet, so returning with errp is enough.
    if (!vga_common_init(s, OBJECT(dev), errp)) {
        return;
    }
    const PortIoRange *vga_ports, *vbe_ports;
    s->legacy_space = isa_address_space(isadev);
    MemoryRegion *window = vga_init_io(s, OBJECT(dev), &vga_ports, &vbe_ports);
    isa_register_portio_list(isadev, &d->portio_vga, 0x3b0, vga_ports, s, "vga");
    // The core may offer no VBE ports; the pointer is then null and only the VGA block is
    // registered.
    if (vbe_ports) {
        isa_register_portio_list(isadev, &d->portio_vbe, 0x1ce, vbe_ports, s, "vbe");
    }
    // Priority 1 lets the legacy window at 0xa0000 win over lower-priority regions that cover the
    // same addresses.
    memory_region_add_subregion_overlap(isa_address_space(isadev), 0xa0000, window, 1);
    memory_region_set_coalescing(window);
    s->con = yavo_graphic_console_create(dev, 0, s->hw_ops, s);
    // ISA has no BAR through which a guest could place video memory, so it sits at a fixed
    // address.
    memory_region_add_subregion(isa_address_space(isadev), VBE_DISPI_LFB_PHYSICAL_ADDRESS, &s->vram_region);
    rom_add_vga("vgabios.bin");
}

const SavedStateField vmstate_vga_isa_fields[] = {
    {"state", offsetof(ISAVGAState, state), sizeof(VGACoreState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_vga_common, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// State of versions 0 and 1 is accepted; new state is written as version 1.
const SavedStateDescription vmstate_vga_isa = {
    .name = "vga-isa",
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_vga_isa_fields,
};

// The default is 8 here, against 16 for the PCI forms; the property writes straight into the
// embedded core.
const DeviceProperty vga_isa_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", ISAVGAState, state.vgamem_mb, 8),
};

void vga_isa_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vga_isa_realizefn;
    device_class_set_legacy_reset(dc, vga_isa_reset);
    dc->vmsd = &vmstate_vga_isa;
    device_class_set_props(dc, vga_isa_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
}

const TypeDescriptor vga_isa_types[] = {
    {
        .name = TYPE_ISA_VGA,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ISAVGAState),
        .class_init = vga_isa_class_initfn,
    },
};

}  // namespace

DEFINE_TYPES(vga_isa_types)
