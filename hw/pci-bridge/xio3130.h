// What both ports of the TI XIO3130 PCI Express switch share: the vendor,
// the layout of their capabilities and their saved-state fields.
#pragma once

#include "hw/pci/pcie_port.h"
#include "migration/vmstate.h"

#define PCI_VENDOR_ID_TI 0x104c
#define XIO3130_AER_OFFSET 0x100

// The bridge, the port registers, MSI at 0x70, the subsystem ID at 0x80
// and the PCI Express capability of TYPE at 0x90; negative with the error
// and nothing left on failure.
int xio3130_port_init(PCIDevice *d, uint8_t type, Error **errp);
// Undoes xio3130_port_init.
void xio3130_port_uninit(PCIDevice *d);

// The PCI device and its AER log.
extern const SavedStateField xio3130_vmstate_fields[];
