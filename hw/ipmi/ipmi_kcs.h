// The KCS system-interface registers and state machine, shared by the ISA
// (and PCI) KCS devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/ipmi/ipmi.h"
#include "system/memory.h"

typedef struct IPMIKCS {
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
    bool write_end;
    uint8_t status_reg;
    uint8_t data_out_reg;
    int16_t data_in_reg;
    int16_t cmd_reg;
    uint8_t waiting_rsp;
} IPMIKCS;

// Fills the interface class with the KCS operations (all but do_hw_op,
// get_backend_data and get_fwinfo's device part).
void ipmi_kcs_class_init(IPMIInterfaceClass *iic);
// The register part of the firmware description; the bus device adds
// its interrupt and instance number.
void ipmi_kcs_get_fwinfo(IPMIInterface *ii, IPMIFirmwareDescription *info);
// Checks and repairs positions loaded from a saved state.
void ipmi_kcs_post_load(IPMIKCS *ik);
// The saved state of the registers ("ipmi-interface-kcs"), with the bounds
// repair after loading.
extern const SavedStateDescription vmstate_ipmi_kcs;
