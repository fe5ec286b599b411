// "pci-ipmi-kcs" and "pci-ipmi-bt": the KCS and BT registers as a PCI
// function (1234:1112, class 0x0C07, programming interface 1 or 2), the
// window in I/O BAR 0 (8 bytes), interrupt pin A.
#include <glib.h>

#include "hw/ipmi/ipmi_bt.h"
#include "hw/ipmi/ipmi_kcs.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_PCI_IPMI_KCS "pci-ipmi-kcs"
#define TYPE_PCI_IPMI_BT "pci-ipmi-bt"

namespace {

enum { PCI_IPMI_WINDOW = 8, PCI_IPMI_PROG_KCS = 0x01, PCI_IPMI_PROG_BT = 0x02 };

struct PciIpmiKcsDevice {
    PCIDevice dev;
    IPMIBmc *bmc;
    IPMIKCS kcs;
    uint32_t uuid;
};

struct PciIpmiBtDevice {
    PCIDevice dev;
    IPMIBmc *bmc;
    IPMIBT bt;
    uint32_t uuid;
};

#define PCI_IPMI_KCS(obj) OBJECT_CHECK(PciIpmiKcsDevice, (obj), TYPE_PCI_IPMI_KCS)
#define PCI_IPMI_BT(obj) OBJECT_CHECK(PciIpmiBtDevice, (obj), TYPE_PCI_IPMI_BT)

// Binds the BMC and builds the register window: the shared part of both
// realizes; false with the error.
bool pci_ipmi_realize_common(PCIDevice *pd, IPMIBmc *bmc, uint32_t *uuid, uint8_t prog_if, Error **errp)
{
    if (!bmc) {
        error_setg(errp, "IPMI device requires a bmc attribute to be set");
        return false;
    }
    *uuid = ipmi_next_uuid();
    ipmi_bind_bmc(bmc, IPMI_INTERFACE(pd));
    pci_config_set_prog_interface(pd->config, prog_if);
    pci_config_set_interrupt_pin(pd->config, 0x01);
    Error *err = NULL;
    IPMI_INTERFACE_GET_CLASS(pd)->init(IPMI_INTERFACE(pd), PCI_IPMI_WINDOW, &err);
    if (err) {
        ipmi_unbind_bmc(bmc);
        error_propagate(errp, err);
        return false;
    }
    return true;
}

void pci_ipmi_fwinfo_common(PCIDevice *pd, uint32_t uuid, IPMIFirmwareDescription *info)
{
    info->interrupt_source = IPMI_PCI_IRQ;
    info->interrupt_number = pd->config[PCI_INTERRUPT_PIN] - 1;
    info->uuid = uuid;
}

void pci_ipmi_class_common(ObjectClass *oc, void (*realize)(PCIDevice *, Error **), void (*exit)(PCIDevice *),
                           const char *desc)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    k->realize = realize;
    k->exit = exit;
    k->vendor_id = 0x1234;
    k->device_id = 0x1112;
    k->revision = 1;
    k->class_id = 0x0C07;
    dc->desc = desc;
    dc->user_creatable = true;
    // The BMC keeps calling its interface (watchdog, events): the
    // interface stays as long as the machine.
    dc->hotpluggable = false;
}

// KCS.

void pci_ipmi_kcs_raise_irq(IPMIKCS *ik)
{
    pci_set_irq(&((PciIpmiKcsDevice *)ik->opaque)->dev, 1);
}

void pci_ipmi_kcs_lower_irq(IPMIKCS *ik)
{
    pci_set_irq(&((PciIpmiKcsDevice *)ik->opaque)->dev, 0);
}

void pci_ipmi_kcs_realize(PCIDevice *pd, Error **errp)
{
    PciIpmiKcsDevice *s = PCI_IPMI_KCS(pd);
    s->kcs.bmc = s->bmc;
    s->kcs.opaque = s;
    if (!pci_ipmi_realize_common(pd, s->bmc, &s->uuid, PCI_IPMI_PROG_KCS, errp)) {
        return;
    }
    s->kcs.use_irq = true;
    s->kcs.raise_irq = pci_ipmi_kcs_raise_irq;
    s->kcs.lower_irq = pci_ipmi_kcs_lower_irq;
    pci_register_bar(pd, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->kcs.io);
}

void pci_ipmi_kcs_exit(PCIDevice *pd)
{
    ipmi_unbind_bmc(PCI_IPMI_KCS(pd)->bmc);
}

void *pci_ipmi_kcs_get_backend_data(IPMIInterface *ii)
{
    return &PCI_IPMI_KCS(ii)->kcs;
}

void pci_ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    PciIpmiKcsDevice *s = PCI_IPMI_KCS(ii);
    ipmi_kcs_get_fwinfo(&s->kcs, info);
    pci_ipmi_fwinfo_common(&s->dev, s->uuid, info);
}

void pci_ipmi_kcs_init(Object *obj)
{
    ipmi_bmc_find_and_link(obj, &PCI_IPMI_KCS(obj)->bmc);
}

const SavedStateField vmstate_pci_kcs_fields[] = {
    vmstate_nested("dev", offsetof(PciIpmiKcsDevice, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("kcs", offsetof(PciIpmiKcsDevice, kcs), sizeof(IPMIKCS), &vmstate_ipmi_kcs),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_ipmi_kcs = {
    .name = "ipmi-interface-pci-kcs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_kcs_fields,
};

void pci_ipmi_kcs_class_init(ObjectClass *oc, void *)
{
    pci_ipmi_class_common(oc, pci_ipmi_kcs_realize, pci_ipmi_kcs_exit, "PCI IPMI KCS");
    DEVICE_CLASS(oc)->vmsd = &vmstate_pci_ipmi_kcs;
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    ipmi_kcs_class_init(iic);
    iic->get_backend_data = pci_ipmi_kcs_get_backend_data;
    iic->get_fwinfo = pci_ipmi_kcs_get_fwinfo;
}

// BT.

void pci_ipmi_bt_raise_irq(IPMIBT *ib)
{
    pci_set_irq(&((PciIpmiBtDevice *)ib->opaque)->dev, 1);
}

void pci_ipmi_bt_lower_irq(IPMIBT *ib)
{
    pci_set_irq(&((PciIpmiBtDevice *)ib->opaque)->dev, 0);
}

void pci_ipmi_bt_realize(PCIDevice *pd, Error **errp)
{
    PciIpmiBtDevice *s = PCI_IPMI_BT(pd);
    s->bt.bmc = s->bmc;
    s->bt.opaque = s;
    if (!pci_ipmi_realize_common(pd, s->bmc, &s->uuid, PCI_IPMI_PROG_BT, errp)) {
        return;
    }
    s->bt.use_irq = true;
    s->bt.raise_irq = pci_ipmi_bt_raise_irq;
    s->bt.lower_irq = pci_ipmi_bt_lower_irq;
    pci_register_bar(pd, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->bt.io);
}

void pci_ipmi_bt_exit(PCIDevice *pd)
{
    ipmi_unbind_bmc(PCI_IPMI_BT(pd)->bmc);
}

void *pci_ipmi_bt_get_backend_data(IPMIInterface *ii)
{
    return &PCI_IPMI_BT(ii)->bt;
}

void pci_ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info)
{
    PciIpmiBtDevice *s = PCI_IPMI_BT(ii);
    ipmi_bt_get_fwinfo(&s->bt, info);
    pci_ipmi_fwinfo_common(&s->dev, s->uuid, info);
}

void pci_ipmi_bt_init(Object *obj)
{
    ipmi_bmc_find_and_link(obj, &PCI_IPMI_BT(obj)->bmc);
}

const SavedStateField vmstate_pci_bt_fields[] = {
    vmstate_nested("dev", offsetof(PciIpmiBtDevice, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("bt", offsetof(PciIpmiBtDevice, bt), sizeof(IPMIBT), &vmstate_ipmi_bt),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_ipmi_bt = {
    .name = "ipmi-interface-pci-bt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_bt_fields,
};

void pci_ipmi_bt_class_init(ObjectClass *oc, void *)
{
    pci_ipmi_class_common(oc, pci_ipmi_bt_realize, pci_ipmi_bt_exit, "PCI IPMI BT");
    DEVICE_CLASS(oc)->vmsd = &vmstate_pci_ipmi_bt;
    IPMIInterfaceClass *iic = (IPMIInterfaceClass *)object_class_dynamic_cast(oc, TYPE_IPMI_INTERFACE);
    ipmi_bt_class_init(iic);
    iic->get_backend_data = pci_ipmi_bt_get_backend_data;
    iic->get_fwinfo = pci_ipmi_bt_get_fwinfo;
}

const InterfaceRef pci_ipmi_interfaces[] = {{TYPE_IPMI_INTERFACE}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void pci_ipmi_register_types(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_PCI_IPMI_KCS,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(PciIpmiKcsDevice),
            .instance_init = pci_ipmi_kcs_init,
            .class_init = pci_ipmi_kcs_class_init,
            .interfaces = pci_ipmi_interfaces,
        },
        {
            .name = TYPE_PCI_IPMI_BT,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(PciIpmiBtDevice),
            .instance_init = pci_ipmi_bt_init,
            .class_init = pci_ipmi_bt_class_init,
            .interfaces = pci_ipmi_interfaces,
        },
    };
    type_register_static_array(types, 2);
}

} // namespace

type_init(pci_ipmi_register_types)
