// "cxl-switch-mailbox-cci": a PCI Express function whose mailbox manages a
// CXL switch. The command interface it drives is the one its target
// upstream port embeds; the device registers are its own.
#pragma once

#include "hw/cxl/cxl.h"
#include "hw/pci/pci.h"

#define TYPE_CXL_SWITCH_MAILBOX_CCI "cxl-switch-mailbox-cci"

typedef struct CSWMBCCIDev {
    PCIDevice parent_obj;
    PCIDevice *target;  // the "cxl-upstream" port
    CXLComponentState cxl_cstate;  // only its DVSEC bookkeeping
    CXLDeviceState cxl_dstate;
    CXLCCI *cci;
} CSWMBCCIDev;

YOM_DECLARE_CHECKERS(CSWMBCCIDev, PCIDeviceClass, CXL_SWITCH_MAILBOX_CCI,
                     TYPE_CXL_SWITCH_MAILBOX_CCI)

// The switch command set on `cci`, run by `intf` against the upstream port.
void cxl_initialize_mailbox_swcci(CXLCCI *cci, DeviceState *intf, DeviceState *d,
                                  size_t payload_max);
// Device registers of a switch mailbox: no memory device capability.
void cxl_device_register_init_swcci(CXLDeviceState *s, int msi_n);
