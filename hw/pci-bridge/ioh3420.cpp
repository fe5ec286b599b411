// "ioh3420": the Intel IOH root port (8086:3420 rev 2), MSI with two vectors.
#include <errno.h>

#include "hw/pci-bridge/pcie_root_port.h"
#include "hw/pci/msi.h"
#include "hw/pci/pcie_aer.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Supplies the Intel-specific parts of a root port whose realize comes from the root port base
// class. Class init fills in the IDs, capability offsets and interrupt hooks that the base class
// works with. MSI is set up through those hooks, and the AER vector is chosen from the number of
// vectors allocated.
#define TYPE_IOH3420 "ioh3420"
#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_DEVICE_ID_IOH_EPORT 0x3420
#define PCI_DEVICE_ID_IOH_REV 0x2
#define IOH_EP_MSI_OFFSET 0x60
#define IOH_EP_MSI_NR_VECTOR 2

// With two vectors AER gets vector 1 to itself; with one it shares vector 0. Any other count also
// falls back to 0.
static int ioh3420_aer_vector(const PCIDevice *d)
{
    switch (msi_nr_vectors_allocated(d)) {
    case 1:
        return 0;
    case 2:
        return 1;
    default:
        return 0;
    }
}

static int ioh3420_interrupts_init(PCIDevice *d, Error **errp)
{
    int rc = msi_init(d, IOH_EP_MSI_OFFSET, IOH_EP_MSI_NR_VECTOR, false, true, errp);
    // A platform without MSI is the one failure expected here and is passed back to the caller.
    // Any other error would mean a bad offset or vector count, so it stops the program.
    assert(rc >= 0 || rc == -ENOTSUP);
    return rc;
}

static void ioh3420_interrupts_uninit(PCIDevice *d) { msi_uninit(d); }

static int ioh3420_post_load(void *opaque, int version_id)
{
    // Runs after the fields are loaded, because the slot code works from the restored config
    // space.
    pcie_cap_slot_post_load((PCIDevice *)opaque);
    return 0;
}

static const SavedStateField ioh3420_vmstate_fields[] = {
    {"parent_obj.parent_obj.parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"parent_obj.parent_obj.parent_obj.exp.aer_log", offsetof(PCIDevice, exp.aer_log),
     sizeof(PCIEAERLog), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pcie_aer_log, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

// The name goes into the saved state, so it must stay as it is even though it differs from the
// type name.
static const SavedStateDescription ioh3420_vmstate = {
    .name = "ioh-3240-express-root-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 4,
    .post_load = ioh3420_post_load,
    .fields = ioh3420_vmstate_fields,
};

static void ioh3420_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_CLASS(klass);

    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_IOH_EPORT;
    k->revision = PCI_DEVICE_ID_IOH_REV;
    dc->desc = "Intel IOH device id 3420 PCIE Root Port";
    dc->vmsd = &ioh3420_vmstate;
    rpc->aer_vector = ioh3420_aer_vector;
    rpc->interrupts_init = ioh3420_interrupts_init;
    rpc->interrupts_uninit = ioh3420_interrupts_uninit;
    rpc->exp_offset = 0x90;
    rpc->aer_offset = 0x100;
    rpc->ssvid_offset = 0x40;
    rpc->ssid = 0;
}

static void ioh3420_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_IOH3420,
         .parent = TYPE_PCIE_ROOT_PORT_BASE,
         .instance_size = sizeof(PCIESlot),
         .class_init = ioh3420_class_init},
    };
    type_register_static_array(types, 1);
}

type_init(ioh3420_register_types)
