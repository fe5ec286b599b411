/*
 * Builds and takes down the part of a switch port that its upstream and downstream models share.
 * Setup goes from the bridge through MSI and the subsystem ID to the PCI Express capability, and a
 * failing step jumps to the label that undoes just the steps before it. Teardown runs in reverse
 * order.
 */
#include "hw/pci-bridge/xio3130.h"

#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"

#define XIO3130_MSI_OFFSET 0x70
#define XIO3130_SSVID_OFFSET 0x80
#define XIO3130_EXP_OFFSET 0x90

int xio3130_port_init(PCIDevice *d, uint8_t type, Error **errp)
{
    PCIEPort *p = PCIE_PORT(d);
    pci_bridge_initfn(d, TYPE_PCIE_BUS);
    pcie_port_init_reg(d);
    // The switch needs a machine that delivers MSI.
    int rc = msi_init(d, XIO3130_MSI_OFFSET, 1, true, false, errp);
    if (rc < 0) {
        goto err_bridge;
    }
    rc = pci_bridge_ssvid_init(d, XIO3130_SSVID_OFFSET, 0, 0, errp);
    if (rc < 0) {
        goto err_msi;
    }
    rc = pcie_cap_init(d, XIO3130_EXP_OFFSET, type, p->port, errp);
    if (rc < 0) {
        goto err_msi;
    }
    return 0;

err_msi:
    msi_uninit(d);
err_bridge:
    pci_bridge_exitfn(d);
    return rc;
}

void xio3130_port_uninit(PCIDevice *d)
{
    pcie_cap_exit(d);
    msi_uninit(d);
    pci_bridge_exitfn(d);
}

// Offsets count from a PCIDevice, so the saved object must begin with one; the VMS_END entry ends
// the list.
const SavedStateField xio3130_vmstate_fields[] = {
    {"parent_obj.parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"parent_obj.parent_obj.exp.aer_log", offsetof(PCIDevice, exp.aer_log), sizeof(PCIEAERLog),
     0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pcie_aer_log, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
