// NVDIMMs as ACPI describes them: the NFIT structures of every plugged
// NVDIMM and the SSDT with the NVDIMM root device and one child per slot.
#pragma once

#include <stdint.h>

#include <glib.h>

typedef struct BiosLinker BiosLinker;
typedef struct MachineState MachineState;

typedef struct DeviceState DeviceState;
typedef struct HotplugHandler HotplugHandler;

// A hot-plugged NVDIMM: the NVDIMM hot-plug event through HOTPLUG_DEV.
void nvdimm_acpi_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev);

// The NFIT body (FIT structures) for the machine's NVDIMMs; PERSISTENCE 0
// adds no platform-capabilities structure.
GArray *nvdimm_build_fit(MachineState *machine, uint32_t persistence);
// Appends the SSDT and, with any NVDIMM, the NFIT; nothing without slots.
void nvdimm_build_acpi(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                       MachineState *machine, uint32_t persistence, const char *oem_id,
                       const char *oem_table_id);
