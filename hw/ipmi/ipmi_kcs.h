// The KCS system-interface registers and state machine, shared by the ISA
// (and PCI) KCS devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/ipmi/ipmi.h"
#include "system/memory.h"

typedef struct IPMIKCS {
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
    bool write_end;
    uint8_t status_reg;
    uint8_t data_out_reg;
    int16_t data_in_reg;
    int16_t cmd_reg;
    uint8_t waiting_rsp;
    uint32_t io_base;
    uint32_t io_length;
    MemoryRegion io;
    uint32_t size_mask;
    void (*raise_irq)(struct IPMIKCS *ik);
    void (*lower_irq)(struct IPMIKCS *ik);
    void *opaque;
    bool use_irq;
} IPMIKCS;

// Fills the interface class with the KCS operations (all but do_hw_op,
// get_backend_data and get_fwinfo's device part).
void ipmi_kcs_class_init(IPMIInterfaceClass *iic);
void ipmi_kcs_get_fwinfo(IPMIKCS *ik, IPMIFirmwareDescription *info);
// Checks and repairs positions loaded from a saved state.
void ipmi_kcs_post_load(IPMIKCS *ik);
// The saved state of the registers ("ipmi-interface-kcs"), with the bounds
// repair after loading.
extern const SavedStateDescription vmstate_ipmi_kcs;
