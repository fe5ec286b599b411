// The memory hot-plug register block and its AML: a 24-byte window through
// which the guest reads each DIMM slot's address, size, node and event
// flags, acknowledges insert and remove events, ejects DIMMs and reports
// _OST progress. The PM devices embed a MemHotplugState and map the window;
// `build_memory_hotplug_aml` writes the \_SB.MHPC container that drives it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/acpi/aml-build.h"
#include "hw/core/ydev.h"
#include "system/memory.h"
#include "yapi/yapi-types-acpi.h"

enum {
    ACPI_MEMORY_HOTPLUG_IO_LEN = 24,
    ACPI_MEMORY_HOTPLUG_BASE = 0x0a00,  // the PC boards' I/O port
};

typedef struct MemHotplugDeviceState {
    DeviceState *dimm;
    bool is_enabled;
    bool is_inserting;
    bool is_removing;
    uint32_t ost_event;
    uint32_t ost_status;
} MemHotplugDeviceState;

typedef struct MemHotplugState {
    bool is_enabled;  // set by the owner: memory hot-plug is in use
    MemoryRegion io;
    uint32_t selector;
    uint32_t dev_count;
    MemHotplugDeviceState *devs;
} MemHotplugState;

// Sizes the state to the machine's memory slots and, with any, maps the
// window at BASE in PARENT.
void acpi_memory_hotplug_init(MemoryRegion *parent, Object *owner, MemHotplugState *state,
                              hwaddr base);
void acpi_memory_plug_cb(HotplugHandler *hotplug_dev, MemHotplugState *state, DeviceState *dev,
                         Error **errp);
void acpi_memory_unplug_request_cb(HotplugHandler *hotplug_dev, MemHotplugState *state,
                                   DeviceState *dev, Error **errp);
void acpi_memory_unplug_cb(MemHotplugState *state, DeviceState *dev, Error **errp);
void acpi_memory_ospm_status(MemHotplugState *state, ACPIOSTInfoList ***tail);

void build_memory_hotplug_aml(AmlNode *table, uint32_t nr_mem, const char *res_root,
                              const char *event_handler_method, AmlRegionSpace rs,
                              hwaddr memhp_io_base);

// The saved state "memory hotplug state" of STATE's slots.
extern const SavedStateDescription vmstate_memory_hotplug;
