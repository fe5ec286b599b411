// The SMBus host controller of the PIIX4 and ICH9 chipsets: a 64-byte I/O
// register block through which guest drivers run SMBus transactions. The
// PIIX4 power-management function and "ICH9-SMB" embed it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"
#include "hw/i2c/i2c.h"
#include "system/memory.h"

#define PM_SMBUS_MAX_MSG_SIZE 32

typedef struct PmSmbus PmSmbus;
struct PmSmbus {
    I2cBus *smbus;
    MemoryRegion io;
    uint8_t smb_stat;
    uint8_t smb_ctl;
    uint8_t smb_cmd;
    uint8_t smb_addr;
    uint8_t smb_data0;
    uint8_t smb_data1;
    uint8_t smb_data[PM_SMBUS_MAX_MSG_SIZE];
    uint8_t smb_blkdata;
    uint8_t smb_auxctl;
    uint32_t smb_index;
    void (*reset)(PmSmbus *s);
    void (*set_irq)(PmSmbus *s, bool enabled);
    void *opaque;
    bool i2c_enable;
    bool op_done;
    bool in_i2c_block_read;
    bool start_transaction_on_status_read;
};

// Creates the bus "i2c" under PARENT and the region "pm-smbus"; FORCE_AUX_BLK
// starts in 32-byte buffer mode (PIIX4).
void pm_smbus_init(DeviceState *parent, PmSmbus *smb, bool force_aux_blk);
void pm_smbus_reset(PmSmbus *s);
// The "acpi-dev-aml-interface" content of the function that owns SMB: the
// devices on its bus that describe themselves (IPMI's SSIF) append their
// ACPI devices to SCOPE, the owner's own Device.
void pm_smbus_build_aml(PmSmbus *smb, AmlNode *scope);

extern const SavedStateDescription pmsmb_vmstate;
