// "sp-mem": specific-purpose memory from a host memory backend.
#pragma once

#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_SP_MEM "sp-mem"

typedef struct HostMemoryBackend HostMemoryBackend;

typedef struct SpMem {
    DeviceState parent_obj;
    HostMemoryBackend *hostmem;
    uint32_t node;
    uint64_t addr;
} SpMem;

#define SP_MEM(obj) OBJECT_CHECK(SpMem, (obj), TYPE_SP_MEM)
