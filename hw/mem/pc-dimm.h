// "pc-dimm": a pluggable memory module backed by a host memory backend,
// occupying one of the machine's DIMM slots; "nvdimm" is a subtype.
#pragma once

#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_PC_DIMM "pc-dimm"

typedef struct HostMemoryBackend HostMemoryBackend;
typedef struct MachineState MachineState;

typedef struct PcDimm {
    DeviceState parent_obj;
    uint64_t addr;
    uint32_t node;
    int32_t slot;
    HostMemoryBackend *hostmem;
} PcDimm;

typedef struct PcDimmClass {
    DeviceClass parent_class;
    void (*realize)(PcDimm *dimm, Error **errp);  // subtype hooks, optional
    void (*unrealize)(PcDimm *dimm);
} PcDimmClass;

YOM_DECLARE_CHECKERS(PcDimm, PcDimmClass, PC_DIMM, TYPE_PC_DIMM)

bool pc_dimm_pre_plug(PcDimm *dimm, MachineState *machine, Error **errp);
void pc_dimm_plug(PcDimm *dimm, MachineState *machine);
void pc_dimm_unplug(PcDimm *dimm, MachineState *machine);
