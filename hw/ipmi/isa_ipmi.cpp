// "isa-ipmi-kcs" and "isa-ipmi-bt": the KCS registers (port 0xCA2) and the
// BT registers (port 0xE4) on the ISA bus, IRQ 5. Both are one device type
// around either register block; a table per variant gives the registers'
// operations, saved state and default port.
#include <glib.h>

#include "hw/acpi/ipmi.h"
#include "hw/core/irq.h"
#include "hw/core/ydev-properties.h"
#include "hw/ipmi/ipmi_si.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_ISA_IPMI_KCS "isa-ipmi-kcs"
#define TYPE_ISA_IPMI_BT "isa-ipmi-bt"

namespace {

struct IsaIpmiDevice {
    IsaDevice dev;
    IPMIBmc *bmc;
    int32_t isairq;
    yavo_irq irq;
    IPMISiBlock si;
    uint32_t uuid;
};

struct IsaIpmiVariant {
    void (*si_class_init)(IPMIInterfaceClass *iic);
    void (*si_get_fwinfo)(IPMIInterface *ii, IPMIFirmwareDescription *info);
    const SavedStateDescription *vmsd;
    const DeviceProperty *props;
    size_t nprops;
};

IsaIpmiDevice *isa_ipmi(void *obj)
{
    return (IsaIpmiDevice *)obj;
}

void isa_ipmi_set_irq(void *opaque, int level)
{
    yavo_set_irq(isa_ipmi(opaque)->irq, level);
}

void *isa_ipmi_get_backend_data(IPMIInterface *ii)
{
    return &isa_ipmi(ii)->si;
}

void isa_ipmi_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    IsaIpmiDevice *s = isa_ipmi(ii);
    info->interrupt_number = s->isairq;
    info->interrupt_source = IPMI_ISA_IRQ;
    info->uuid = s->uuid;
}

void isa_ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    ipmi_kcs_get_fwinfo(ii, info);
    isa_ipmi_fwinfo(ii, info);
}

void isa_ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    ipmi_bt_get_fwinfo(ii, info);
    isa_ipmi_fwinfo(ii, info);
}

void isa_ipmi_realize(DeviceState *dev, Error **errp)
{
    IsaIpmiDevice *s = isa_ipmi(dev);
    IPMISiPort *port = ipmi_si_port(&s->si);
    IPMIInterfaceClass *iic = IPMI_INTERFACE_GET_CLASS(dev);
    if (!s->bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return;
    }
    s->uuid = ipmi_next_uuid();
    ipmi_bind_bmc(s->bmc, IPMI_INTERFACE(dev));
    port->bmc = s->bmc;
    port->opaque = s;
    Error *err = NULL;
    iic->init(IPMI_INTERFACE(dev), 0, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (s->isairq > 0) {
        s->irq = isa_get_irq(ISA_DEVICE(dev), (unsigned)s->isairq);
        port->use_irq = true;
        port->set_irq = isa_ipmi_set_irq;
    }
    ydev_set_legacy_instance_id(dev, (int)port->io_base, (int)port->io_length);
    isa_register_ioport(ISA_DEVICE(dev), &port->io, (uint16_t)port->io_base);
}

void isa_ipmi_init(Object *obj)
{
    ipmi_bmc_find_and_link(obj, &isa_ipmi(obj)->bmc);
}

// KCS: its registers stand directly in "ipmi-interface".

int isa_ipmi_kcs_post_load(void *opaque, int)
{
    ipmi_kcs_post_load(&isa_ipmi(opaque)->si.kcs);
    return 0;
}

#define KCS_FIELD(name) offsetof(IsaIpmiDevice, si.kcs.name)

const SavedStateField vmstate_isa_kcs_fields[] = {
    vmstate_field("obf_irq_set", KCS_FIELD(obf_irq_set), 1, &vmstate_info_bool),
    vmstate_field("atn_irq_set", KCS_FIELD(atn_irq_set), 1, &vmstate_info_bool),
    vmstate_field("irqs_enabled", KCS_FIELD(irqs_enabled), 1, &vmstate_info_bool),
    vmstate_field("outpos", KCS_FIELD(outpos), 4, &vmstate_info_uint32),
    vmstate_field("outlen", KCS_FIELD(outlen), 4, &vmstate_info_uint32),
    vmstate_field("outmsg", KCS_FIELD(outmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("inlen", KCS_FIELD(inlen), 4, &vmstate_info_uint32),
    vmstate_field("inmsg", KCS_FIELD(inmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("write_end", KCS_FIELD(write_end), 1, &vmstate_info_bool),
    vmstate_field("status_reg", KCS_FIELD(status_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_out_reg", KCS_FIELD(data_out_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_in_reg", KCS_FIELD(data_in_reg), 2, &vmstate_info_int16),
    vmstate_field("cmd_reg", KCS_FIELD(cmd_reg), 2, &vmstate_info_int16),
    vmstate_field("waiting_rsp", KCS_FIELD(waiting_rsp), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

#undef KCS_FIELD

const SavedStateDescription vmstate_isa_ipmi_kcs = {
    .name = "ipmi-interface",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = isa_ipmi_kcs_post_load,
    .fields = vmstate_isa_kcs_fields,
};

const DeviceProperty isa_ipmi_kcs_properties[] = {
    DEFINE_PROP_UINT32("ioport", IsaIpmiDevice, si.kcs.port.io_base, 0xCA2),
    DEFINE_PROP_INT32("irq", IsaIpmiDevice, isairq, 5),
};

const IsaIpmiVariant isa_ipmi_kcs_variant = {
    ipmi_kcs_class_init, isa_ipmi_kcs_get_fwinfo, &vmstate_isa_ipmi_kcs,
    isa_ipmi_kcs_properties, G_N_ELEMENTS(isa_ipmi_kcs_properties),
};

// BT: its registers nested as "ipmi-interface-bt".

const SavedStateField vmstate_isa_bt_fields[] = {
    {"bt", offsetof(IsaIpmiDevice, si.bt), sizeof(IPMIBT), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_ipmi_bt, 0,
     0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_isa_ipmi_bt = {
    .name = "ipmi-interface-isa-bt",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_isa_bt_fields,
};

const DeviceProperty isa_ipmi_bt_properties[] = {
    DEFINE_PROP_UINT32("ioport", IsaIpmiDevice, si.bt.port.io_base, 0xE4),
    DEFINE_PROP_INT32("irq", IsaIpmiDevice, isairq, 5),
};

const IsaIpmiVariant isa_ipmi_bt_variant = {
    ipmi_bt_class_init, isa_ipmi_bt_get_fwinfo, &vmstate_isa_ipmi_bt,
    isa_ipmi_bt_properties, G_N_ELEMENTS(isa_ipmi_bt_properties),
};

void isa_ipmi_class_init(ObjectClass *oc, void *data)
{
    const IsaIpmiVariant *v = (const IsaIpmiVariant *)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    dc->realize = isa_ipmi_realize;
    dc->vmsd = v->vmsd;
    device_class_set_props_n(dc, v->props, v->nprops);
    v->si_class_init(iic);
    iic->get_backend_data = isa_ipmi_get_backend_data;
    iic->get_fwinfo = v->si_get_fwinfo;
    ACPI_DEV_AML_IF_CLASS(oc)->build_dev_aml = build_ipmi_dev_aml;
}

const InterfaceRef isa_ipmi_interfaces[] = {{TYPE_IPMI_INTERFACE}, {TYPE_ACPI_DEV_AML_IF}, {}};

void isa_ipmi_register_types(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_ISA_IPMI_KCS,
            .parent = TYPE_ISA_DEVICE,
            .instance_size = sizeof(IsaIpmiDevice),
            .instance_init = isa_ipmi_init,
            .class_init = isa_ipmi_class_init,
            .class_data = (void *)&isa_ipmi_kcs_variant,
            .interfaces = isa_ipmi_interfaces,
        },
        {
            .name = TYPE_ISA_IPMI_BT,
            .parent = TYPE_ISA_DEVICE,
            .instance_size = sizeof(IsaIpmiDevice),
            .instance_init = isa_ipmi_init,
            .class_init = isa_ipmi_class_init,
            .class_data = (void *)&isa_ipmi_bt_variant,
            .interfaces = isa_ipmi_interfaces,
        },
    };
    type_register_static_array(types, 2);
}

} // namespace

type_init(isa_ipmi_register_types)
