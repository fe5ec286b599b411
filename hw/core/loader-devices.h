// The "loader" and "guest-loader" devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_GENERIC_LOADER "loader"
#define TYPE_GUEST_LOADER "guest-loader"
#define CPU_NONE 0xffffffffu

typedef struct CPUState CPUState;

typedef struct GenericLoaderState {
    DeviceState parent_obj;
    CPUState *cpu;
    uint64_t addr;
    uint64_t data;
    uint8_t data_len;
    uint32_t cpu_num;
    char *file;
    bool force_raw;
    bool data_be;
    bool set_pc;
} GenericLoaderState;

typedef struct GuestLoaderState {
    DeviceState parent_obj;
    uint64_t addr;
    char *kernel;
    char *args;
    char *initrd;
} GuestLoaderState;

#define GENERIC_LOADER(obj) OBJECT_CHECK(GenericLoaderState, (obj), TYPE_GENERIC_LOADER)
#define GUEST_LOADER(obj) OBJECT_CHECK(GuestLoaderState, (obj), TYPE_GUEST_LOADER)

