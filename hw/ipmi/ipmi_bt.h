// The BT (Block Transfer) system-interface registers and state machine,
// shared by the ISA (and PCI) BT devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/ipmi/ipmi.h"
#include "migration/vmstate.h"
#include "system/memory.h"

typedef struct IPMIBT {
    IPMIBmc *bmc;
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
    uint32_t io_base;
    uint32_t io_length;
    MemoryRegion io;
    uint32_t size_mask;
    void (*raise_irq)(struct IPMIBT *ib);
    void (*lower_irq)(struct IPMIBT *ib);
    void *opaque;
    bool use_irq;
} IPMIBT;

// Fills the interface class with the BT operations (all but do_hw_op,
// get_backend_data and get_fwinfo's device part).
void ipmi_bt_class_init(IPMIInterfaceClass *iic);
void ipmi_bt_get_fwinfo(IPMIBT *ib, IPMIFirmwareDescription *info);
// The saved state of the registers ("ipmi-interface-bt"), with the bounds
// repair after loading.
extern const SavedStateDescription vmstate_ipmi_bt;
