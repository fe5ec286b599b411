// "isa-ipmi-bt": the BT registers on the ISA bus (port 0xE4, IRQ 5).
#include <glib.h>

#include "hw/core/irq.h"
#include "hw/core/ydev-properties.h"
#include "hw/acpi/ipmi.h"
#include "hw/ipmi/ipmi_bt.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Puts a BT register block on the ISA bus and connects it to a BMC. Instance init offers the bmc
// link, properties fill in port and interrupt, and realize then binds the BMC, runs the
// interface's init hook, installs the interrupt callbacks and maps the ports, in that order. After
// that the shared BT code drives the line through two hooks that find the device by bt.opaque, and
// the interface class answers queries for backend data and firmware facts.
#define TYPE_ISA_IPMI_BT "isa-ipmi-bt"

namespace {

struct IsaIpmiBtDevice {
    IsaDevice dev;
    IPMIBmc *bmc;
    int32_t isairq;
    yavo_irq irq;
    IPMIBT bt;
    uint32_t uuid;
};

#define ISA_IPMI_BT(obj) OBJECT_CHECK(IsaIpmiBtDevice, (obj), TYPE_ISA_IPMI_BT)

// bt.opaque holds the IsaIpmiBtDevice that realize stored there, which is what the cast relies on.
// The hook is installed only after isa_get_irq has filled irq.
void isa_ipmi_bt_raise_irq(IPMIBT *ib)
{
    yavo_set_irq(((IsaIpmiBtDevice *)ib->opaque)->irq, 1);
}

void isa_ipmi_bt_lower_irq(IPMIBT *ib)
{
    yavo_set_irq(((IsaIpmiBtDevice *)ib->opaque)->irq, 0);
}

void *isa_ipmi_bt_get_backend_data(IPMIInterface *ii)
{
    return &ISA_IPMI_BT(ii)->bt;
}

void isa_ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    IsaIpmiBtDevice *s = ISA_IPMI_BT(ii);
    // The shared code describes the register block first; the interrupt and uuid, which belong to
    // this device, are written afterwards so that they stand.
    ipmi_bt_get_fwinfo(&s->bt, info);
    info->interrupt_number = s->isairq;
    info->interrupt_source = IPMI_ISA_IRQ;
    info->uuid = s->uuid;
}

void isa_ipmi_bt_realize(DeviceState *dev, Error **errp)
{
    IsaIpmiBtDevice *s = ISA_IPMI_BT(dev);
    IPMIInterfaceClass *iic = IPMI_INTERFACE_GET_CLASS(dev);
    if (!s->bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return;
    }
    s->uuid = ipmi_next_uuid();
    ipmi_bind_bmc(s->bmc, IPMI_INTERFACE(dev));
    // opaque must lead back to this device before a hook can be called, as both interrupt hooks
    // cast it.
    s->bt.bmc = s->bmc;
    s->bt.opaque = s;
    Error *err = NULL;
    iic->init(IPMI_INTERFACE(dev), 0, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (s->isairq > 0) {
        s->irq = isa_get_irq(ISA_DEVICE(dev), (unsigned)s->isairq);
        s->bt.use_irq = true;
        s->bt.raise_irq = isa_ipmi_bt_raise_irq;
        s->bt.lower_irq = isa_ipmi_bt_lower_irq;
    }
    ydev_set_legacy_instance_id(dev, (int)s->bt.io_base, (int)s->bt.io_length);
    isa_register_ioport(ISA_DEVICE(dev), &s->bt.io, (uint16_t)s->bt.io_base);
}

void isa_ipmi_bt_init(Object *obj)
{
    ipmi_bmc_find_and_link(obj, &ISA_IPMI_BT(obj)->bmc);
}

const SavedStateField vmstate_isa_bt_fields[] = {
    {"bt", offsetof(IsaIpmiBtDevice, bt), sizeof(IPMIBT), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_ipmi_bt, 0,
     0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_isa_ipmi_bt = {
    .name = "ipmi-interface-isa-bt",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_isa_bt_fields,
};

// ioport is written straight into the register block, so realize finds the chosen port in
// bt.io_base.
const DeviceProperty isa_ipmi_bt_properties[] = {
    DEFINE_PROP_UINT32("ioport", IsaIpmiBtDevice, bt.io_base, 0xE4),
    DEFINE_PROP_INT32("irq", IsaIpmiBtDevice, isairq, 5),
};

void isa_ipmi_bt_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    dc->realize = isa_ipmi_bt_realize;
    dc->vmsd = &vmstate_isa_ipmi_bt;
    device_class_set_props(dc, isa_ipmi_bt_properties);
    ipmi_bt_class_init(iic);
    iic->get_backend_data = isa_ipmi_bt_get_backend_data;
    iic->get_fwinfo = isa_ipmi_bt_get_fwinfo;
    ACPI_DEV_AML_IF_CLASS(oc)->build_dev_aml = build_ipmi_dev_aml;
}

const InterfaceRef isa_ipmi_bt_interfaces[] = {{TYPE_IPMI_INTERFACE}, {TYPE_ACPI_DEV_AML_IF}, {}};

void isa_ipmi_bt_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ISA_IPMI_BT,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(IsaIpmiBtDevice),
        .instance_init = isa_ipmi_bt_init,
        .class_init = isa_ipmi_bt_class_init,
        .interfaces = isa_ipmi_bt_interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(isa_ipmi_bt_register_types)
