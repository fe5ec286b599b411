// "vmgenid": the VM generation ID. A 128-bit GUID in a page of guest
// memory that firmware allocates from "etc/vmgenid_guid" (the GUID at
// offset 40) and whose address it writes back to "etc/vmgenid_addr"; an
// SSDT device "VGEN" (_CID "VM_Gen_Counter") whose ADDR method returns it,
// and GPE 5 when the GUID changes (after a saved state is loaded).
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/acpi/bios-linker-loader.h"
#include "hw/core/ydev.h"

#define TYPE_VMGENID "vmgenid"
#define VMGENID_GUID_FW_CFG_FILE "etc/vmgenid_guid"
#define VMGENID_ADDR_FW_CFG_FILE "etc/vmgenid_addr"

enum {
    VMGENID_FW_CFG_SIZE = 4096,
    VMGENID_GUID_OFFSET = 40,
};

typedef struct FWCfgDevice FWCfgDevice;

typedef struct VmGenIdState {
    DeviceState parent_obj;
    uint8_t guid[16];  // in text (big-endian) order
    char *guid_text;   // the "guid" property: a UUID or "auto"
    uint8_t vmgenid_addr_le[8];
} VmGenIdState;

#define VMGENID(obj) OBJECT_CHECK(VmGenIdState, (obj), TYPE_VMGENID)

// The machine's "vmgenid", or null.
Object *find_vmgenid_dev(void);
// The 16 GUID bytes in the guest's order: the first three fields
// little-endian, the last eight as they are.
void vmgenid_guid_le(const VmGenIdState *vms, uint8_t out[16]);
void vmgenid_add_fw_cfg(VmGenIdState *vms, FWCfgDevice *s, GArray *guid);
void vmgenid_build_acpi(VmGenIdState *vms, GArray *table_data, GArray *guid, BiosLinker *linker,
                        const char *oem_id);
