// "xio3130-downstream": a downstream port of the TI XIO3130 PCI Express
// switch (104c:8233 rev 1), with a hot-pluggable slot.
#include "hw/core/ydev-properties.h"
#include "hw/pci-bridge/pcie_downstream_port.h"
#include "hw/pci-bridge/xio3130.h"
#include "hw/pci/msi.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_XIO3130_DOWNSTREAM "xio3130-downstream"
#define PCI_DEVICE_ID_TI_XIO3130D 0x8233
#define XIO3130_REVISION 0x1

// Each step relies on the one before, and the labels at the end fall through, so a failure in AER
// setup undoes the slot and then the port, while a slot failure undoes only the port.
static void xio3130_downstream_realize(PCIDevice *d, Error **errp)
{
    if (xio3130_port_init(d, PCI_EXP_TYPE_DOWNSTREAM, errp) < 0) {
        return;
    }
    if (pcie_downstream_port_init_slot(d, errp) < 0) {
        goto err_port;
    }
    if (pcie_aer_init(d, PCI_ERR_VER, XIO3130_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        goto err_slot;
    }
    return;

err_slot:
    pcie_chassis_del_slot(PCIE_SLOT(d));
err_port:
    xio3130_port_uninit(d);
}

// Lets the slot code bring its state in line with the configuration space just loaded; it reports
// success unconditionally.
static int xio3130_downstream_post_load(void *opaque, int version_id)
{
    pcie_cap_slot_post_load((PCIDevice *)opaque);
    return 0;
}

// The name identifies this state in the migration stream and differs from the type name, so
// changing it breaks loading of saved streams.
static const SavedStateDescription xio3130_downstream_vmstate = {
    .name = "xio3130-express-downstream-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 4,
    .post_load = xio3130_downstream_post_load,
    .fields = xio3130_vmstate_fields,
};

// Bit 7 of cap_present, mask 0x80, set by default.
static const DeviceProperty xio3130_downstream_props[] = {
    DEFINE_PROP_BIT("power_controller_present", PCIDevice, cap_present, 7, true),
};

// The exit hook has to undo everything realize set up, so a new step in realize needs its
// counterpart there.
static void xio3130_downstream_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->config_write = pcie_downstream_port_write_config;
    k->realize = xio3130_downstream_realize;
    k->exit = pcie_downstream_port_exit;
    k->vendor_id = PCI_VENDOR_ID_TI;
    k->device_id = PCI_DEVICE_ID_TI_XIO3130D;
    k->revision = XIO3130_REVISION;
    dc->desc = "TI X3130 Downstream Port of PCI Express Switch";
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    device_class_set_legacy_reset(dc, pcie_downstream_port_reset);
    dc->vmsd = &xio3130_downstream_vmstate;
    device_class_set_props(dc, xio3130_downstream_props);
}

// The empty entry terminates the list.
static const InterfaceRef xio3130_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The port adds no fields of its own, so the instance is a plain PCIESlot, which the PCIE_SLOT
// cast in realize relies on.
static void xio3130_downstream_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_XIO3130_DOWNSTREAM,
         .parent = TYPE_PCIE_SLOT,
         .instance_size = sizeof(PCIESlot),
         .class_init = xio3130_downstream_class_init,
         .interfaces = xio3130_interfaces},
    };
    type_register_static_array(types, 1);
}

type_init(xio3130_downstream_register_types)
