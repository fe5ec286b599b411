// What the switch downstream ports ("xio3130-downstream",
// "cxl-downstream") share: a PCI Express downstream port with a
// hot-pluggable slot, FLR, error reporting, ARI forwarding and AER.
#pragma once

#include "hw/pci/pcie_port.h"

// After pcie_cap_init: FLR, device error reporting, the slot, ARI
// forwarding and the slot's place in its chassis. Negative with the error
// when the chassis refuses the slot (the capability stays for the caller
// to remove).
int pcie_downstream_port_init_slot(PCIDevice *d, Error **errp);
// The configuration write: bridge, FLR, slot control and AER.
void pcie_downstream_port_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
// The reset of the capabilities above and the bridge.
void pcie_downstream_port_reset(DeviceState *ds);
// Undoes AER, the chassis slot, the capability, MSI and the bridge.
void pcie_downstream_port_exit(PCIDevice *d);
