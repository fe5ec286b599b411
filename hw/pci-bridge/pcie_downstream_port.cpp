/*
 * Carries the slot-related work that downstream ports have in common through bring-up, guest
 * config writes, reset and teardown. Callers add the PCI Express capability before the slot setup,
 * which builds on it.
 */
#include "hw/pci-bridge/pcie_downstream_port.h"

#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"
#include "util/error.h"

int pcie_downstream_port_init_slot(PCIDevice *d, Error **errp)
{
    PCIESlot *s = PCIE_SLOT(d);
    pcie_cap_flr_init(d);
    pcie_cap_deverr_init(d);
    PCIESlotConfig cfg = pcie_slot_config(s);
    pcie_cap_slot_init(d, &cfg);
    pcie_cap_arifwd_init(d);
    pcie_chassis_create(s->chassis);
    int rc = pcie_chassis_add_slot(s);
    if (rc < 0) {
        error_setg(errp, "Can't add chassis slot, error %d", rc);
    }
    return rc;
}

void pcie_downstream_port_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    uint16_t slt_ctl, slt_sta;
    // Slot control and status are read before the bridge write changes the config bytes, so the
    // slot handler gets the values from before the guest's write and can tell what changed.
    pcie_cap_slot_get(d, &slt_ctl, &slt_sta);
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_cap_slot_write_config(d, slt_ctl, slt_sta, address, val, len);
    pcie_aer_write_config(d, address, val, len);
}

void pcie_downstream_port_reset(DeviceState *ds)
{
    PCIDevice *d = PCI_DEVICE(ds);
    pcie_cap_deverr_reset(d);
    pcie_cap_slot_reset(d);
    pcie_cap_arifwd_reset(d);
    pci_bridge_reset(ds);
}

void pcie_downstream_port_exit(PCIDevice *d)
{
    pcie_aer_exit(d);
    pcie_chassis_del_slot(PCIE_SLOT(d));
    pcie_cap_exit(d);
    msi_uninit(d);
    pci_bridge_exitfn(d);
}
