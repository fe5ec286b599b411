// "isa-ipmi-kcs": the KCS registers on the ISA bus (port 0xCA2, IRQ 5).
#include <glib.h>

#include "hw/acpi/ipmi.h"
#include "hw/core/irq.h"
#include "hw/core/ydev-properties.h"
#include "hw/ipmi/ipmi_kcs.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Puts a KCS register block on the ISA bus and connects it to a BMC. The bmc link is offered at
// instance init and must be filled by the time realize runs; realize binds the BMC, lets the
// interface's init hook prepare the block, and then wires the interrupt and maps the ports. The
// register state lives in the embedded kcs member, which the shared KCS code works on and which is
// saved field by field, with a fix-up after loading.
#define TYPE_ISA_IPMI_KCS "isa-ipmi-kcs"

namespace {

struct IsaIpmiKcsDevice {
    IsaDevice dev;
    IPMIBmc *bmc;
    int32_t isairq;
    yavo_irq irq;
    IPMIKCS kcs;
    uint32_t uuid;
};

#define ISA_IPMI_KCS(obj) OBJECT_CHECK(IsaIpmiKcsDevice, (obj), TYPE_ISA_IPMI_KCS)

// Called by the KCS code with its own block; opaque leads back to the device that owns the line.
// Realize sets opaque before this hook is installed, so the cast has a valid target.
void isa_ipmi_kcs_raise_irq(IPMIKCS *ik)
{
    yavo_set_irq(((IsaIpmiKcsDevice *)ik->opaque)->irq, 1);
}

void isa_ipmi_kcs_lower_irq(IPMIKCS *ik)
{
    yavo_set_irq(((IsaIpmiKcsDevice *)ik->opaque)->irq, 0);
}

void *isa_ipmi_kcs_get_backend_data(IPMIInterface *ii)
{
    return &ISA_IPMI_KCS(ii)->kcs;
}

void isa_ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    IsaIpmiKcsDevice *s = ISA_IPMI_KCS(ii);
    // Runs before the three assignments below, so that the interrupt and uuid of this device stand
    // whatever the shared code filled in.
    ipmi_kcs_get_fwinfo(&s->kcs, info);
    info->interrupt_number = s->isairq;
    info->interrupt_source = IPMI_ISA_IRQ;
    info->uuid = s->uuid;
}

void isa_ipmi_kcs_realize(DeviceState *dev, Error **errp)
{
    IsaIpmiKcsDevice *s = ISA_IPMI_KCS(dev);
    IPMIInterfaceClass *iic = IPMI_INTERFACE_GET_CLASS(dev);
    if (!s->bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return;
    }
    // Taken after the bmc check, so a device refused for lack of a BMC uses up no uuid.
    s->uuid = ipmi_next_uuid();
    ipmi_bind_bmc(s->bmc, IPMI_INTERFACE(dev));
    s->kcs.bmc = s->bmc;
    s->kcs.opaque = s;
    Error *err = NULL;
    iic->init(IPMI_INTERFACE(dev), 0, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // With irq=0 or a negative value no line is fetched and use_irq is not set, so the hooks,
    // which would need irq, are not installed either.
    if (s->isairq > 0) {
        s->irq = isa_get_irq(ISA_DEVICE(dev), (unsigned)s->isairq);
        s->kcs.use_irq = true;
        s->kcs.raise_irq = isa_ipmi_kcs_raise_irq;
        s->kcs.lower_irq = isa_ipmi_kcs_lower_irq;
    }
    // The instance id for saved state is built from the port base and length, so both must have
    // their final values here; the base comes from the ioport property, 0xCA2 by default.
    ydev_set_legacy_instance_id(dev, (int)s->kcs.io_base, (int)s->kcs.io_length);
    isa_register_ioport(ISA_DEVICE(dev), &s->kcs.io, (uint16_t)s->kcs.io_base);
}

void isa_ipmi_kcs_init(Object *obj)
{
    // The link is made at instance init so that bmc= can be set before realize tests the pointer.
    ipmi_bmc_find_and_link(obj, &ISA_IPMI_KCS(obj)->bmc);
}

// Runs once the fields below are loaded. The opaque pointer is the whole device, while the shared
// fix-up wants only its register block.
int kcs_post_load(void *opaque, int)
{
    ipmi_kcs_post_load(&((IsaIpmiKcsDevice *)opaque)->kcs);
    return 0;
}

// Offsets count from the device, not from the KCS block, hence the kcs. prefix in each offsetof.
// The size must agree with the member and its handler, such as 2 bytes with int16 for cmd_reg.
// Port, interrupt number, use_irq and uuid are not saved: properties and realize set them up again
// on the loading side.
const SavedStateField vmstate_kcs_fields[] = {
    vmstate_field("obf_irq_set", offsetof(IsaIpmiKcsDevice, kcs.obf_irq_set), 1, &vmstate_info_bool),
    vmstate_field("atn_irq_set", offsetof(IsaIpmiKcsDevice, kcs.atn_irq_set), 1, &vmstate_info_bool),
    vmstate_field("irqs_enabled", offsetof(IsaIpmiKcsDevice, kcs.irqs_enabled), 1, &vmstate_info_bool),
    vmstate_field("outpos", offsetof(IsaIpmiKcsDevice, kcs.outpos), 4, &vmstate_info_uint32),
    vmstate_field("outlen", offsetof(IsaIpmiKcsDevice, kcs.outlen), 4, &vmstate_info_uint32),
    vmstate_field("outmsg", offsetof(IsaIpmiKcsDevice, kcs.outmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("inlen", offsetof(IsaIpmiKcsDevice, kcs.inlen), 4, &vmstate_info_uint32),
    vmstate_field("inmsg", offsetof(IsaIpmiKcsDevice, kcs.inmsg), MAX_IPMI_MSG_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("write_end", offsetof(IsaIpmiKcsDevice, kcs.write_end), 1, &vmstate_info_bool),
    vmstate_field("status_reg", offsetof(IsaIpmiKcsDevice, kcs.status_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_out_reg", offsetof(IsaIpmiKcsDevice, kcs.data_out_reg), 1, &vmstate_info_uint8),
    vmstate_field("data_in_reg", offsetof(IsaIpmiKcsDevice, kcs.data_in_reg), 2, &vmstate_info_int16),
    vmstate_field("cmd_reg", offsetof(IsaIpmiKcsDevice, kcs.cmd_reg), 2, &vmstate_info_int16),
    vmstate_field("waiting_rsp", offsetof(IsaIpmiKcsDevice, kcs.waiting_rsp), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_isa_ipmi_kcs = {
    .name = "ipmi-interface",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = kcs_post_load,
    .fields = vmstate_kcs_fields,
};

const DeviceProperty isa_ipmi_kcs_properties[] = {
    DEFINE_PROP_UINT32("ioport", IsaIpmiKcsDevice, kcs.io_base, 0xCA2),
    DEFINE_PROP_INT32("irq", IsaIpmiKcsDevice, isairq, 5),
};

void isa_ipmi_kcs_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    dc->realize = isa_ipmi_kcs_realize;
    dc->vmsd = &vmstate_isa_ipmi_kcs;
    device_class_set_props(dc, isa_ipmi_kcs_properties);
    // Fills in the shared KCS operations first; the two device hooks are assigned after it so that
    // they are the ones in force.
    ipmi_kcs_class_init(iic);
    iic->get_backend_data = isa_ipmi_kcs_get_backend_data;
    iic->get_fwinfo = isa_ipmi_kcs_get_fwinfo;
    ACPI_DEV_AML_IF_CLASS(oc)->build_dev_aml = build_ipmi_dev_aml;
}

const InterfaceRef isa_ipmi_kcs_interfaces[] = {{TYPE_IPMI_INTERFACE}, {TYPE_ACPI_DEV_AML_IF}, {}};

void isa_ipmi_kcs_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ISA_IPMI_KCS,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(IsaIpmiKcsDevice),
        .instance_init = isa_ipmi_kcs_init,
        .class_init = isa_ipmi_kcs_class_init,
        .interfaces = isa_ipmi_kcs_interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(isa_ipmi_kcs_register_types)
