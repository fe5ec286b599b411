// NVDIMMs as ACPI describes them: the NFIT structures of every plugged
// NVDIMM, the SSDT with the NVDIMM root device and one child per slot, and
// the _DSM protocol: guest AML fills a 4096-byte buffer in guest memory,
// writes its address to a notify register and finds the answer in the same
// buffer when the write returns (the FIT, the label area of each NVDIMM).
#pragma once

#include <stdint.h>

#include <glib.h>

#include "hw/acpi/acpi-table.h"
#include "system/memory.h"

typedef struct BiosLinker BiosLinker;
typedef struct MachineState MachineState;

typedef struct DeviceState DeviceState;
typedef struct HotplugHandler HotplugHandler;
typedef struct FWCfgDevice FWCfgDevice;

#define NVDIMM_DSM_MEM_FILE "etc/acpi/nvdimm-mem"
#define NVDIMM_ACPI_IO_BASE 0x0A18
#define NVDIMM_ACPI_IO_LEN 4

enum {
    NVDIMM_DSM_PAGE_SIZE = 4096,
    NVDIMM_ROOT_HANDLE = 0x10000,  // reads the FIT
    // A label read answers 8 + length bytes; a write request carries 12
    // bytes of header, offset and length before the data.
    NVDIMM_DSM_MAX_LABEL_XFER = 4076,
    NVDIMM_DSM_MAX_FIT_XFER = 4088,

    NVDIMM_DSM_RET_SUCCESS = 0,
    NVDIMM_DSM_RET_NOT_SUPPORTED = 1,
    NVDIMM_DSM_RET_NOMEMDEV = 2,
    NVDIMM_DSM_RET_INVALID = 3,
    NVDIMM_DSM_RET_FIT_CHANGED = 0x100,
};

typedef struct NvdimmAcpiState {
    AcpiGenericAddress dsm_io;  // the notify register
    MemoryRegion io_mr;         // "nvdimm-acpi-io"
    GArray *dsm_mem;            // the 4096 bytes published as NVDIMM_DSM_MEM_FILE
    GArray *fit;                // the NFIT body
    bool fit_dirty;             // changed since the guest began reading it
    bool fit_stale;             // to be rebuilt at the next read from offset 0
    uint32_t persistence;
    MachineState *machine;
} NvdimmAcpiState;

// Creates the notify register in IO at DSM_IO's address, the DSM buffer and
// its fw_cfg file, and an empty FIT. The machine keeps the state.
void nvdimm_init_acpi_state(NvdimmAcpiState *state, MemoryRegion *io,
                            const AcpiGenericAddress *dsm_io, FWCfgDevice *fw_cfg,
                            MachineState *machine);
// Marks the FIT changed: it is rebuilt from the NVDIMMs present when the
// guest next reads it from the start.
void nvdimm_plug(NvdimmAcpiState *state);
// One DSM call on the buffer at guest-physical address DSM_MEM_ADDR.
void nvdimm_dsm_call(NvdimmAcpiState *state, uint64_t dsm_mem_addr);

// A hot-plugged NVDIMM: the NVDIMM hot-plug event through HOTPLUG_DEV.
void nvdimm_acpi_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev);

// The NFIT body (FIT structures) for the machine's NVDIMMs; PERSISTENCE 0
// adds no platform-capabilities structure.
GArray *nvdimm_build_fit(MachineState *machine, uint32_t persistence);
// Appends the SSDT and, with any NVDIMM, the NFIT; nothing without slots.
void nvdimm_build_acpi(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                       MachineState *machine, uint32_t persistence, const char *oem_id,
                       const char *oem_table_id);
