// "pci-ipmi-kcs" and "pci-ipmi-bt": the KCS and BT registers as a PCI
// function (1234:1112, class 0x0C07, programming interface 1 or 2), the
// window in I/O BAR 0 (8 bytes), interrupt pin A. Both are one device type
// around either register block; a table per variant gives the registers'
// operations, saved state and programming interface.
#include <glib.h>

#include "hw/ipmi/ipmi_si.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Offers one PCI function in two flavours, with either the KCS or the BT register block behind I/O
// BAR 0. Each type is registered with its variant table as class data; class init copies the
// table's entries into the class, and realize stays common by reaching the block through
// ipmi_si_port. Realize binds the BMC, writes the config bytes, runs the interface's init hook and
// only then hooks up the interrupt and registers the BAR. Exit, and a failed init, release the BMC
// again.
#define TYPE_PCI_IPMI_KCS "pci-ipmi-kcs"
#define TYPE_PCI_IPMI_BT "pci-ipmi-bt"

namespace {

enum { PCI_IPMI_WINDOW = 8, PCI_IPMI_PROG_KCS = 0x01, PCI_IPMI_PROG_BT = 0x02 };

// dev must stay the first member: pci_ipmi casts object, PCI device and interface pointers
// straight to this type. The si block holds either the KCS or the BT registers, and the variant's
// saved state must name the matching one.
struct PciIpmiDevice {
    PCIDevice dev;
    IPMIBmc *bmc;
    IPMISiBlock si;
    uint32_t uuid;
};

// What differs between the two types. Class init reads it once; realize does not see it, so
// prog_if is kept in PciIpmiClass as well.
struct PciIpmiVariant {
    void (*si_class_init)(IPMIInterfaceClass *iic);
    void (*si_get_fwinfo)(IPMIInterface *ii, IPMIFirmwareDescription *info);
    const SavedStateDescription *vmsd;
    uint8_t prog_if;
    const char *desc;
};

PciIpmiDevice *pci_ipmi(void *obj)
{
    return (PciIpmiDevice *)obj;
}

// parent must come first, since the class pointer is cast both ways. The types register this
// struct's size as class_size to make room for prog_if.
struct PciIpmiClass {
    PCIDeviceClass parent;
    uint8_t prog_if;
};

// opaque is the device that realize stored in port->opaque; the level goes to the interrupt pin
// set in config space.
void pci_ipmi_set_irq(void *opaque, int level)
{
    pci_set_irq(&pci_ipmi(opaque)->dev, level);
}

// Binds the BMC and builds the register window in BAR 0.
void pci_ipmi_realize(PCIDevice *pd, Error **errp)
{
    PciIpmiDevice *s = pci_ipmi(pd);
    IPMISiPort *port = ipmi_si_port(&s->si);
    port->bmc = s->bmc;
    port->opaque = s;
    if (!s->bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return;
    }
    s->uuid = ipmi_next_uuid();
    ipmi_bind_bmc(s->bmc, IPMI_INTERFACE(pd));
    // The value belongs to the class, not the instance, so one realize yields 1 for KCS and 2 for
    // BT.
    pci_config_set_prog_interface(pd->config, ((PciIpmiClass *)object_get_class(OBJECT(pd)))->prog_if);
    pci_config_set_interrupt_pin(pd->config, 0x01);
    Error *err = NULL;
    IPMI_INTERFACE_GET_CLASS(pd)->init(IPMI_INTERFACE(pd), PCI_IPMI_WINDOW, &err);
    if (err) {
        // Undoes ipmi_bind_bmc above, so that the BMC is not left tied to an interface that failed
        // to start.
        ipmi_unbind_bmc(s->bmc);
        error_propagate(errp, err);
        return;
    }
    port->use_irq = true;
    port->set_irq = pci_ipmi_set_irq;
    pci_register_bar(pd, 0, PCI_BASE_ADDRESS_SPACE_IO, &port->io);
}

void pci_ipmi_exit(PCIDevice *pd)
{
    ipmi_unbind_bmc(pci_ipmi(pd)->bmc);
}

void *pci_ipmi_get_backend_data(IPMIInterface *ii)
{
    return &pci_ipmi(ii)->si;
}

void pci_ipmi_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    PciIpmiDevice *s = pci_ipmi(ii);
    info->interrupt_source = IPMI_PCI_IRQ;
    // The config register counts pins from 1 and the firmware description from 0: pin A, stored as
    // 1, is reported as 0.
    info->interrupt_number = s->dev.config[PCI_INTERRUPT_PIN] - 1;
    info->uuid = s->uuid;
}

void pci_ipmi_init(Object *obj)
{
    // Must happen before properties are applied, so that bmc= has a link to fill.
    ipmi_bmc_find_and_link(obj, &pci_ipmi(obj)->bmc);
}

// KCS.

void pci_ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    // The register block's facts come first, then the PCI ones, so the PCI interrupt data is what
    // remains.
    ipmi_kcs_get_fwinfo(ii, info);
    pci_ipmi_fwinfo(ii, info);
}

// Config space goes in through the nested PCI device, the registers through si.kcs; the BT list
// does the same with si.bt.
const SavedStateField vmstate_pci_kcs_fields[] = {
    vmstate_nested("dev", offsetof(PciIpmiDevice, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("kcs", offsetof(PciIpmiDevice, si.kcs), sizeof(IPMIKCS), &vmstate_ipmi_kcs),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_ipmi_kcs = {
    .name = "ipmi-interface-pci-kcs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_kcs_fields,
};

const PciIpmiVariant pci_ipmi_kcs_variant = {
    ipmi_kcs_class_init, pci_ipmi_kcs_get_fwinfo, &vmstate_pci_ipmi_kcs, PCI_IPMI_PROG_KCS, "PCI IPMI KCS",
};

// BT.

void pci_ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    ipmi_bt_get_fwinfo(ii, info);
    pci_ipmi_fwinfo(ii, info);
}

const SavedStateField vmstate_pci_bt_fields[] = {
    vmstate_nested("dev", offsetof(PciIpmiDevice, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("bt", offsetof(PciIpmiDevice, si.bt), sizeof(IPMIBT), &vmstate_ipmi_bt),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_ipmi_bt = {
    .name = "ipmi-interface-pci-bt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_bt_fields,
};

const PciIpmiVariant pci_ipmi_bt_variant = {
    ipmi_bt_class_init, pci_ipmi_bt_get_fwinfo, &vmstate_pci_ipmi_bt, PCI_IPMI_PROG_BT, "PCI IPMI BT",
};

void pci_ipmi_class_init(ObjectClass *oc, void *data)
{
    const PciIpmiVariant *v = (const PciIpmiVariant *)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    k->realize = pci_ipmi_realize;
    k->exit = pci_ipmi_exit;
    k->vendor_id = 0x1234;
    k->device_id = 0x1112;
    k->revision = 1;
    k->class_id = 0x0C07;
    dc->desc = v->desc;
    dc->user_creatable = true;
    // The BMC keeps calling its interface (watchdog, events): the
    // interface stays as long as the machine.
    dc->hotpluggable = false;
    dc->vmsd = v->vmsd;
    ((PciIpmiClass *)oc)->prog_if = v->prog_if;
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    // Runs before the next two assignments, so the PCI versions of both hooks stand whatever the
    // shared class init put there.
    v->si_class_init(iic);
    iic->get_backend_data = pci_ipmi_get_backend_data;
    iic->get_fwinfo = v->si_get_fwinfo;
}

const InterfaceRef pci_ipmi_interfaces[] = {{TYPE_IPMI_INTERFACE}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void pci_ipmi_register_types(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_PCI_IPMI_KCS,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(PciIpmiDevice),
            .instance_init = pci_ipmi_init,
            .class_size = sizeof(PciIpmiClass),
            .class_init = pci_ipmi_class_init,
            .class_data = (void *)&pci_ipmi_kcs_variant,
            .interfaces = pci_ipmi_interfaces,
        },
        {
            .name = TYPE_PCI_IPMI_BT,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(PciIpmiDevice),
            .instance_init = pci_ipmi_init,
            .class_size = sizeof(PciIpmiClass),
            .class_init = pci_ipmi_class_init,
            .class_data = (void *)&pci_ipmi_bt_variant,
            .interfaces = pci_ipmi_interfaces,
        },
    };
    // The count must follow the array: a third entry would stay unregistered with 2 here.
    type_register_static_array(types, 2);
}

} // namespace

type_init(pci_ipmi_register_types)
