// Memory devices: memory beyond boot RAM (DIMMs, NVDIMMs, specific-purpose
// memory) mapped into the machine's device-memory window. The framework
// checks room, chooses addresses, maps and unmaps the devices' regions and
// lists them for query-memory-devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "system/memory.h"
#include "yom/object.h"

#define TYPE_MEMORY_DEVICE "memory-device"

typedef struct MachineState MachineState;
typedef struct MemoryDeviceInfo MemoryDeviceInfo;
typedef struct MemoryDeviceInfoList MemoryDeviceInfoList;
typedef struct MemoryDeviceState MemoryDeviceState;  // any object implementing the interface

typedef struct MemoryDeviceClass {
    InterfaceClass parent_class;
    uint64_t (*get_addr)(const MemoryDeviceState *md);
    void (*set_addr)(MemoryDeviceState *md, uint64_t addr, Error **errp);
    uint64_t (*get_plugged_size)(const MemoryDeviceState *md, Error **errp);
    // Null without error: the device has no memory right now (empty).
    MemoryRegion *(*get_memory_region)(MemoryDeviceState *md, Error **errp);
    void (*decide_memslots)(MemoryDeviceState *md, unsigned int limit);  // optional
    unsigned int (*get_memslots)(MemoryDeviceState *md);                   // optional, 1
    uint64_t (*get_min_alignment)(const MemoryDeviceState *md);           // optional
    void (*fill_device_info)(const MemoryDeviceState *md, MemoryDeviceInfo *info);
} MemoryDeviceClass;

#define MEMORY_DEVICE_GET_CLASS(obj) \
    ((MemoryDeviceClass *)object_class_dynamic_cast(object_get_class(OBJECT(obj)), TYPE_MEMORY_DEVICE))
#define MEMORY_DEVICE(obj) ((MemoryDeviceState *)(obj))

// The machine's window for memory devices.
typedef struct DeviceMemoryArea {
    uint64_t base;
    MemoryRegion region;  // "device-memory", mapped at base
    uint64_t dimm_total;  // plugged DIMMs that are not NVDIMMs
    uint64_t used_size;
    unsigned int required_slots;
    unsigned int used_slots;
    unsigned int auto_decisions;
} DeviceMemoryArea;

// Creates the window and maps it into SYSTEM_MEMORY (the machine's system
// memory) at BASE.
void machine_memory_devices_init(MachineState *ms, MemoryRegion *system_memory, uint64_t base,
                                 uint64_t size);

bool memory_device_pre_plug(MemoryDeviceState *md, MachineState *ms, Error **errp);
void memory_device_plug(MemoryDeviceState *md, MachineState *ms);
void memory_device_unplug(MemoryDeviceState *md, MachineState *ms);
uint64_t memory_device_get_region_size(const MemoryDeviceState *md, Error **errp);
uint64_t get_plugged_memory_size(void);
MemoryDeviceInfoList *ymp_memory_device_list(void);
unsigned int memory_devices_get_reserved_memslots(void);
bool memory_devices_memslot_auto_decision_active(void);
