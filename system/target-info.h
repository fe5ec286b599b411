// The target this engine emulates, published as a YOM class; the legacy
// migration page size; memory-lock option helpers.
#pragma once

#include <stdbool.h>

#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-machine.h"

#define TYPE_TARGET_INFO "target-info"

typedef struct TargetInfo {
    const char *target_name;
    SysEmuTarget target_arch;
    unsigned long_bits;
    const char *cpu_type;
    const char *machine_typename;
    EndianMode endianness;
    unsigned page_bits_init;
    bool page_bits_vary;
} TargetInfo;

// Selects the one target description (start-up); more or fewer end the process.
void target_info_yom_set_target(void);
const TargetInfo *target_info(void);
int migration_legacy_page_bits(void);

// Memory-lock modes of -overcommit: 0 off, 1 on, 2 on-fault.
bool should_mlock(int mode);
bool is_mlock_on_fault(int mode);
// Ending together with the parent process is not available on this host.
[[noreturn]] void set_exit_with_parent(void);
