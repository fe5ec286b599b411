// The backdoor port 0x5658 ("vmport"): guest tools written for VMware put
// the magic 0x564D5868 in EAX and a command in ECX and read the port; the
// command's handler answers in the general registers of the calling vCPU.
#pragma once

#include <stdint.h>

#define TYPE_VMPORT "vmport"

#define VMPORT_MAGIC 0x564D5868
#define VMPORT_ENTRIES 0x45

enum {
    VMPORT_CMD_GETVERSION = 10,
    VMPORT_CMD_GETBIOSUUID = 19,
    VMPORT_CMD_GETRAMSIZE = 20,
    VMPORT_CMD_VMMOUSE_DATA = 39,
    VMPORT_CMD_VMMOUSE_STATUS = 40,
    VMPORT_CMD_VMMOUSE_COMMAND = 41,
    VMPORT_CMD_GETHZ = 45,
    VMPORT_CMD_GET_VCPU_INFO = 68,
};

// A command handler: its answer goes to EAX; it may set other registers of
// the calling vCPU itself.
typedef uint32_t (*VmportHandler)(void *opaque, uint32_t addr);

// Installs HANDLER for COMMAND (below VMPORT_ENTRIES) on the realized port.
void vmport_register(uint8_t command, VmportHandler handler, void *opaque);
// Whether a port has been realized (the mouse needs one).
bool vmport_exists(void);
