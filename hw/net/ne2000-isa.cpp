// "ne2k_isa": the NE2000 core on the ISA bus at "iobase" with interrupt
// "irq".
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/isa/isa.h"
#include "hw/net/ne2000.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Places the shared NE2000 core on the ISA bus as a 32-port window and one interrupt line, both
// chosen by properties. Instance init prepares the boot index, then realize checks the properties,
// maps the core's I/O region, connects the interrupt and creates the network backend. From then on
// port accesses and received frames go straight to the core, which holds all the register state.
struct ISANE2000State {
    IsaDevice parent_obj;
    uint32_t iobase;
    uint32_t isairq;
    NE2000State ne2000;
};

#define ISA_NE2000(obj) ((ISANE2000State *)(obj))

const NetClientOps net_ne2000_isa_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = ne2000_receive,
};

void isa_ne2000_realizefn(DeviceState *dev, Error **errp)
{
    ISANE2000State *isa = ISA_NE2000(dev);
    NE2000State *s = &isa->ne2000;
    // Both checks come before anything is registered, so a refused value leaves nothing to undo.
    if (isa->isairq >= 16) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", 15u);
        return;
    }
    // The window is 0x20 ports long: 0xFFE0 + 0x1F = 0xFFFF is the last port, so a higher base
    // would run past the 16-bit port space. It also makes the uint16_t cast below lossless.
    if (isa->iobase > 0xFFE0) {
        error_setg(errp, "Maximum value for \"iobase\" is: %u", 0xFFE0u);
        return;
    }
    ne2000_setup_io(s, dev, 0x20);
    isa_register_ioport(ISA_DEVICE(dev), &s->io, (uint16_t)isa->iobase);
    s->irq = isa_get_irq(ISA_DEVICE(dev), isa->isairq);
    // The address has to be settled before ne2000_reset, which copies it into the card's PROM,
    // where the receive filter looks for it.
    yavo_macaddr_default_if_unset(&s->c.macaddr);
    ne2000_reset(s);
    s->nic = yavo_new_nic(&net_ne2000_isa_info, &s->c, object_get_typename(OBJECT(dev)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->c.macaddr.a);
}

// Only the core is saved; iobase and irq come from the properties, so both sides must be
// configured alike.
const SavedStateField isa_ne2000_fields[] = {
    {"ne2000", offsetof(ISANE2000State, ne2000), sizeof(NE2000State), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_ne2000, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_isa_ne2000 = {
    .name = "ne2000", .version_id = 2, .minimum_version_id = 0, .fields = isa_ne2000_fields,
};

const DeviceProperty ne2000_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISANE2000State, iobase, 0x300),
    DEFINE_PROP_UINT32("irq", ISANE2000State, isairq, 9),
    DEFINE_NIC_PROPERTIES(ISANE2000State, ne2000.c),
};

void isa_ne2000_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isa_ne2000_realizefn;
    dc->vmsd = &vmstate_isa_ne2000;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, ne2000_isa_properties);
}

void isa_ne2000_instance_init(Object *obj)
{
    ISANE2000State *s = ISA_NE2000(obj);
    s->ne2000.c.bootindex = -1;
    device_add_bootindex_property(obj, &s->ne2000.c.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

void ne2000_isa_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = "ne2k_isa";
    t.parent = TYPE_ISA_DEVICE;
    t.instance_size = sizeof(ISANE2000State);
    t.instance_init = isa_ne2000_instance_init;
    t.class_init = isa_ne2000_class_initfn;
    type_register_static(&t);
}

}  // namespace

type_init(ne2000_isa_register_types)
