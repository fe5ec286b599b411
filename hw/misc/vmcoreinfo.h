// "vmcoreinfo": the guest's crash-dump note, published through the
// firmware-configuration file "etc/vmcoreinfo" (16 bytes, little-endian).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_VMCOREINFO "vmcoreinfo"
#define FW_CFG_VMCOREINFO_FILENAME "etc/vmcoreinfo"

#define FW_CFG_VMCOREINFO_FORMAT_NONE 0x0
#define FW_CFG_VMCOREINFO_FORMAT_ELF 0x1

typedef struct __attribute__((packed)) FWCfgVMCoreInfo {
    uint16_t host_format;   // formats the host accepts
    uint16_t guest_format;  // format of the guest's note
    uint32_t size;
    uint64_t paddr;
} FWCfgVMCoreInfo;

typedef struct VmCoreInfoState {
    DeviceState parent_obj;
    bool has_vmcoreinfo;
    FWCfgVMCoreInfo vmcoreinfo;
} VmCoreInfoState;

#define VMCOREINFO(obj) OBJECT_CHECK(VmCoreInfoState, (obj), TYPE_VMCOREINFO)

// The realized device, for the memory-dump code; null without one.
extern VmCoreInfoState *vmcoreinfo_state;
