// "x3130-upstream": the upstream port of the TI XIO3130 PCI Express switch
// (104c:8232 rev 2).
#include "hw/pci-bridge/xio3130.h"
#include "hw/pci/msi.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_XIO3130_UPSTREAM "x3130-upstream"
#define PCI_DEVICE_ID_TI_XIO3130U 0x8232
#define XIO3130_REVISION 0x2

// The bridge code goes first because it stores the value in configuration space; the
// function-level reset and AER handlers then act on the updated registers. All three get the same
// arguments and pick out the writes that concern them.
static void xio3130_upstream_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_aer_write_config(d, address, val, len);
}

static void xio3130_upstream_reset(DeviceState *ds)
{
    PCIDevice *d = PCI_DEVICE(ds);
    pci_bridge_reset(ds);
    pcie_cap_deverr_reset(d);
}

// The function-level reset and device error setup work on the PCI Express capability, so they must
// follow xio3130_port_init. They report no failure; only AER setup can still fail, and then the
// shared part is taken down again.
static void xio3130_upstream_realize(PCIDevice *d, Error **errp)
{
    if (xio3130_port_init(d, PCI_EXP_TYPE_UPSTREAM, errp) < 0) {
        return;
    }
    pcie_cap_flr_init(d);
    pcie_cap_deverr_init(d);
    if (pcie_aer_init(d, PCI_ERR_VER, XIO3130_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        xio3130_port_uninit(d);
    }
}

// Reverse order of realize: AER goes before the port beneath it.
static void xio3130_upstream_exitfn(PCIDevice *d)
{
    pcie_aer_exit(d);
    xio3130_port_uninit(d);
}

// Uses the same field list as the downstream port under a name of its own, and needs no post-load
// step because this port has no slot.
static const SavedStateDescription xio3130_upstream_vmstate = {
    .name = "xio3130-express-upstream-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 4,
    .fields = xio3130_vmstate_fields,
};

static void xio3130_upstream_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->config_write = xio3130_upstream_write_config;
    k->realize = xio3130_upstream_realize;
    k->exit = xio3130_upstream_exitfn;
    k->vendor_id = PCI_VENDOR_ID_TI;
    k->device_id = PCI_DEVICE_ID_TI_XIO3130U;
    k->revision = XIO3130_REVISION;
    dc->desc = "TI X3130 Upstream Port of PCI Express Switch";
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    device_class_set_legacy_reset(dc, xio3130_upstream_reset);
    dc->vmsd = &xio3130_upstream_vmstate;
}

static const InterfaceRef xio3130_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The instance is a plain PCIEPort, the type xio3130_port_init casts to when it reads the port
// number.
static void xio3130_upstream_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_XIO3130_UPSTREAM,
         .parent = TYPE_PCIE_PORT,
         .instance_size = sizeof(PCIEPort),
         .class_init = xio3130_upstream_class_init,
         .interfaces = xio3130_interfaces},
    };
    type_register_static_array(types, 1);
}

type_init(xio3130_upstream_register_types)
