// The x86 machine base ("x86-machine"): what every x86 board shares — the
// RAM split around 4 GiB, the possible-CPU list with APIC IDs derived from
// the -smp topology, the board's interrupt lines, the ACPI switches and
// identity strings, and the glue between the i8259, the local APICs and
// the CPUs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/core/machine.h"
#include "system/memory.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-machine.h"

#define TYPE_X86_MACHINE "x86-machine"

typedef struct IsaDevice IsaDevice;
typedef struct LocalApic LocalApic;
typedef struct X86Vcpu X86Vcpu;
typedef struct _GMappedFile GMappedFile;

typedef struct X86Machine {
    MachineState parent_obj;
    IsaDevice *rtc;
    void *fw_cfg;  // the fw_cfg device once pc_memory_init made it
    yavo_irq *gsi;
    DeviceState *ioapic2;
    GMappedFile *initrd_mapped_file;
    HotplugHandler *acpi_dev;
    MemoryRegion bios;
    MemoryRegion isa_bios;
    uint64_t below_4g_mem_size;
    uint64_t above_4g_mem_size;
    uint64_t above_4g_mem_start;
    uint32_t pci_irq_mask;
    uint32_t apic_id_limit;
    uint16_t boot_cpus;
    SgxEPCList *sgx_epc_list;
    OnOffAuto smm;
    OnOffAuto acpi;
    OnOffAuto pit;
    OnOffAuto pic;
    char *oem_id;        // 6 bytes and a terminator
    char *oem_table_id;  // 8 bytes and a terminator
    GuestAddressSpace *ioapic_as;
    uint64_t bus_lock_ratelimit;
    Object *igvm;
} X86Machine;

typedef struct X86MachineClass {
    MachineClass parent_class;
    // The MADT gets an override of ISA IRQ 0 to GSI 2.
    bool apic_xrupt_override;
} X86MachineClass;

YOM_DECLARE_CHECKERS(X86Machine, X86MachineClass, X86_MACHINE, TYPE_X86_MACHINE)

enum {
    X86_ACPI_OEM_ID_SIZE = 6,
    X86_ACPI_OEM_TABLE_ID_SIZE = 8,
};
#define X86_DEFAULT_OEM_ID "BOCHS "
#define X86_DEFAULT_OEM_TABLE_ID "BXPC    "

// Counts of one package, copied from the machine's -smp topology.
typedef struct X86CpuTopoInfo {
    uint32_t dies_per_pkg;
    uint32_t modules_per_die;
    uint32_t cores_per_module;
    uint32_t threads_per_core;
} X86CpuTopoInfo;

typedef struct X86CpuTopoIds {
    uint32_t pkg_id;
    uint32_t die_id;
    uint32_t module_id;
    uint32_t core_id;
    uint32_t smt_id;
} X86CpuTopoIds;

// Field widths and offsets of an APIC ID.
uint32_t apicid_bitwidth_for_count(uint32_t count);
uint32_t apicid_core_offset(const X86CpuTopoInfo *topo);
uint32_t apicid_module_offset(const X86CpuTopoInfo *topo);
uint32_t apicid_die_offset(const X86CpuTopoInfo *topo);
uint32_t apicid_pkg_offset(const X86CpuTopoInfo *topo);

void init_topo_info(X86CpuTopoInfo *topo, const X86Machine *x86ms);
uint32_t x86_apicid_from_topo_ids(const X86CpuTopoInfo *topo, const X86CpuTopoIds *ids);
void x86_topo_ids_from_idx(const X86CpuTopoInfo *topo, unsigned cpu_index, X86CpuTopoIds *ids);
void x86_topo_ids_from_apicid(uint32_t apicid, const X86CpuTopoInfo *topo, X86CpuTopoIds *ids);
uint32_t x86_cpu_apic_id_from_index(X86Machine *x86ms, unsigned cpu_index);

const CPUArchIdList *x86_possible_cpu_arch_ids(MachineState *ms);
CpuInstanceProperties x86_cpu_index_to_props(MachineState *ms, unsigned cpu_index);
int64_t x86_get_default_cpu_node_id(const MachineState *ms, int idx);

bool x86_machine_is_smm_enabled(const X86Machine *x86ms);
bool x86_machine_is_acpi_enabled(const X86Machine *x86ms);

// The CPU output line of the i8259 pair.
yavo_irq x86_allocate_cpu_irq(void);
// The vector of the external interrupt to take, or -1.
int cpu_get_pic_interrupt(X86Vcpu *cpu);
uint64_t cpu_get_tsc(X86Vcpu *cpu);
// The local APIC of the vCPU the calling thread runs, or null.
DeviceState *cpu_get_current_apic(void);

// What the machine needs of the emulated local APIC. Left null (no
// emulated APIC in the engine), the PIC drives the first CPU directly.
typedef struct X86ApicHooks {
    bool (*accept_pic_intr)(LocalApic *s);
    void (*deliver_pic_intr)(LocalApic *s, int level);
    int (*get_interrupt)(LocalApic *s);  // -1: none
    void (*set_max_apic_id)(uint32_t max_apic_id);
} X86ApicHooks;
extern X86ApicHooks x86_apic_hooks;

// Whether the hypervisor accelerator runs the interrupt controllers.
bool x86_irqchip_in_kernel(void);

// ---------------------------------------------------------------------------
// CPU creation and plugging

// The RTC's CMOS write; left null (no RTC device in the engine yet), CMOS
// updates are skipped.
typedef struct X86RtcHooks {
    void (*set_cmos_data)(IsaDevice *rtc, int addr, int val);
} X86RtcHooks;
extern X86RtcHooks x86_rtc_hooks;

// The fw_cfg calls the machine makes; left null (no fw_cfg device in the
// engine yet), the items are not published.
typedef struct X86FwCfgHooks {
    void *(*arch_create)(MachineState *ms, uint16_t boot_cpus, uint32_t apic_id_limit);
    void (*modify_i16)(void *fw_cfg, uint16_t key, uint16_t value);
    void (*add_file)(void *fw_cfg, const char *name, void *data, size_t len);
} X86FwCfgHooks;
extern X86FwCfgHooks x86_fw_cfg_hooks;

enum { FW_CFG_NB_CPUS = 0x05 };

void x86_cpus_init(X86Machine *x86ms, int default_cpu_version);
void x86_rtc_set_cpus_count(IsaDevice *rtc, uint16_t cpus_count);
void x86_cpu_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void x86_cpu_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
int x86_apic_cmp(const void *a, const void *b);

// ---------------------------------------------------------------------------
// Firmware

void x86_bios_rom_init(X86Machine *x86ms, const char *default_firmware, MemoryRegion *rom_memory,
                       bool isapc_ram_fw);
void x86_isa_bios_init(MemoryRegion *isa_bios, MemoryRegion *isa_memory, MemoryRegion *bios,
                       bool read_only);
