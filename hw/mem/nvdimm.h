// "nvdimm": a DIMM whose backend holds persistent memory and, at its end,
// an optional label area the guest reaches through the ACPI label methods.
#pragma once

#include <stdint.h>

#include "hw/mem/pc-dimm.h"
#include "system/memory.h"
#include "util/uuid.h"

#define TYPE_NVDIMM "nvdimm"
#define MIN_NAMESPACE_LABEL_SIZE (128 * 1024)

typedef struct Nvdimm {
    PcDimm parent_obj;
    uint64_t label_size;
    void *label_data;
    MemoryRegion *nvdimm_mr;
    bool unarmed;
    bool readonly;
    YavoUUID uuid;
} Nvdimm;

typedef struct NvdimmClass {
    PcDimmClass parent_class;
    void (*read_label_data)(Nvdimm *nvdimm, void *buf, uint64_t size, uint64_t offset);
    void (*write_label_data)(Nvdimm *nvdimm, const void *buf, uint64_t size, uint64_t offset);
    void (*realize)(Nvdimm *nvdimm, Error **errp);  // subtype hooks, optional
    void (*unrealize)(Nvdimm *nvdimm);
} NvdimmClass;

YOM_DECLARE_CHECKERS(Nvdimm, NvdimmClass, NVDIMM, TYPE_NVDIMM)
