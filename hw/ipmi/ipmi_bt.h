// The BT (Block Transfer) system-interface registers and state machine,
// shared by the ISA (and PCI) BT devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/ipmi/ipmi.h"
#include "migration/vmstate.h"
#include "system/memory.h"

typedef struct IPMIBT {
    IPMISiPort port;  // first: the ISA and PCI forms reach it at offset 0
    bool do_wake;
    bool obf_irq_set;
    bool atn_irq_set;
    bool irqs_enabled;
    uint8_t outmsg[MAX_IPMI_MSG_SIZE];
    uint32_t outpos;
    uint32_t outlen;
    uint8_t inmsg[MAX_IPMI_MSG_SIZE];
    uint32_t inlen;
    uint8_t control_reg;
    uint8_t mask_reg;
    uint8_t waiting_rsp;
    uint8_t waiting_seq;
} IPMIBT;

// Fills the interface class with the BT operations (all but do_hw_op,
// get_backend_data and get_fwinfo's device part).
void ipmi_bt_class_init(IPMIInterfaceClass *iic);
// The register part of the firmware description; the bus device adds
// its interrupt and instance number.
void ipmi_bt_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info);
// The saved state of the registers ("ipmi-interface-bt"), with the bounds
// repair after loading.
extern const SavedStateDescription vmstate_ipmi_bt;
