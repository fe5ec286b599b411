// The CPU hot-plug register block and its AML: a 12-byte window through
// which the guest's AML finds CPUs with insert or remove events, reads their
// state and architecture ids, acknowledges events, ejects CPUs and reports
// its _OST progress. The PM devices embed a CpuHotplugState and map the
// window; `build_cpus_aml` writes the \_SB.CPUS container that drives it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"
#include "hw/core/ydev.h"
#include "system/memory.h"
#include "yapi/yapi-types-acpi.h"

typedef struct CPUState CPUState;
typedef struct CPUArchIdList CPUArchIdList;
typedef struct MachineState MachineState;

enum {
    ACPI_CPU_HOTPLUG_REG_LEN = 12,
};

typedef enum CpuHotplugCommand {
    CPHP_GET_NEXT_CPU_WITH_EVENT_CMD = 0,
    CPHP_OST_EVENT_CMD = 1,
    CPHP_OST_STATUS_CMD = 2,
    CPHP_GET_CPU_ID_CMD = 3,
    CPHP_CMD_MAX = 4,
} CpuHotplugCommand;

typedef struct CpuHotplugDeviceState {
    CPUState *cpu;
    uint64_t arch_id;
    bool is_inserting;
    bool is_removing;
    bool fw_remove;
    uint32_t ost_event;
    uint32_t ost_status;
} CpuHotplugDeviceState;

typedef struct CpuHotplugState {
    MemoryRegion ctrl_reg;
    uint32_t selector;
    uint8_t command;
    uint32_t dev_count;
    CpuHotplugDeviceState *devs;
    Object *owner;       // the PM device: where events go
    CPUState *first_cpu; // never ejected
} CpuHotplugState;

// Sizes the state to the machine's possible CPUs and maps the window at
// BASE in PARENT. OWNER is the device that sends the hot-plug event.
void cpu_hotplug_hw_init(MemoryRegion *parent, Object *owner, CpuHotplugState *state, hwaddr base);
void acpi_cpu_plug_cb(HotplugHandler *hotplug_dev, CpuHotplugState *state, DeviceState *dev, Error **errp);
void acpi_cpu_unplug_request_cb(HotplugHandler *hotplug_dev, CpuHotplugState *state, DeviceState *dev,
                                Error **errp);
void acpi_cpu_unplug_cb(CpuHotplugState *state, DeviceState *dev, Error **errp);
// Appends one record per possible CPU at *TAIL (which then points at the
// new end).
void acpi_cpu_ospm_status(CpuHotplugState *state, ACPIOSTInfoList ***tail);
void acpi_cpu_hotplug_reset(CpuHotplugState *state);

typedef struct CPUHotplugFeatures {
    bool acpi_1_compatible;
    bool fw_unplugs_cpu;
    const char *smi_path; // null: no SMI on hot-add
} CPUHotplugFeatures;

// Appends the MADT entry of possible CPU UID to ENTRY (force enabled).
typedef void (*build_madt_cpu_fn)(int uid, const CPUArchIdList *apic_ids, GArray *entry, bool force_enabled);

void build_cpus_aml(AmlNode *table, MachineState *machine, CPUHotplugFeatures opts,
                    build_madt_cpu_fn build_madt_cpu, hwaddr base_addr, const char *res_root,
                    const char *event_handler_method, AmlRegionSpace rs);

// The saved state "CPU hotplug state" of STATE's devices.
extern const SavedStateDescription vmstate_cpu_hotplug;
