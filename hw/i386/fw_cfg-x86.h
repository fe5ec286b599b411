// The x86 firmware hand-off through fw_cfg: the architecture keys, the
// e820 memory map, SMBIOS and the IA32_FEATURE_CONTROL value.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/i386/pc.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/timer/hpet.h"  // hpet_fw_cfg, filled by the HPET device

#define FW_CFG_ACPI_TABLES (FW_CFG_ARCH_LOCAL + 0)
#define FW_CFG_SMBIOS_ENTRIES (FW_CFG_ARCH_LOCAL + 1)
#define FW_CFG_IRQ0_OVERRIDE (FW_CFG_ARCH_LOCAL + 2)
#define FW_CFG_HPET (FW_CFG_ARCH_LOCAL + 4)

typedef struct __attribute__((packed)) E820Entry {
    uint64_t address;
    uint64_t length;
    uint32_t type;
} E820Entry;

void e820_add_entry(uint64_t address, uint64_t length, uint32_t type);
// Whether the table was read and takes no more entries.
bool e820_table_is_final(void);
// The entry count; marks the table final. TABLE may be null.
int e820_get_table(E820Entry **table);
bool e820_get_entry(int index, uint32_t type, uint64_t *address, uint64_t *length);
// Empties the table (tests only).
void e820_reset_for_test(void);


const char *fw_cfg_arch_key_name(uint16_t key);
FWCfgDevice *fw_cfg_arch_create(MachineState *ms, uint16_t boot_cpus, uint32_t apic_id_limit);
void fw_cfg_add_e820(FWCfgDevice *fw_cfg);
void fw_cfg_build_smbios(PcMachine *pcms, FWCfgDevice *fw_cfg, SmbiosEntryPointType ep_type);
void fw_cfg_build_feature_control(MachineState *ms, FWCfgDevice *fw_cfg);
// The value for IA32_FEATURE_CONTROL from the first CPU's CPUID leaves
// and machine-check capabilities; 0: no file.
uint64_t x86_feature_control_value(const uint32_t leaf1[4], const uint32_t leaf7[4],
                                   uint32_t max_leaf, uint64_t mcg_cap, bool hypervisor);
// The NUMA item: 1 + apic_id_limit + node count u64 values (g_free it).
uint64_t *x86_numa_fw_cfg(MachineState *ms, uint32_t apic_id_limit, size_t *len);

// Appends the fw_cfg device node FWCF to SCOPE; FW_CFG must have DMA.
typedef struct AmlNode AmlNode;
void fw_cfg_add_acpi_dsdt(AmlNode *scope, void *fw_cfg);

// Installs the machine's fw_cfg, e820 and kernel-loading hooks.
void x86_firmware_hooks_install(void);
