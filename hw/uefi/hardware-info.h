// "etc/hardware-info": the firmware configuration file in which devices
// announce themselves to firmware. Each entry is type (u64), size (u64)
// and size bytes of data, little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    HARDWARE_INFO_SIMPLE_DEVICE = 2,  // data: the device's 8-byte register address
};

void hardware_info_register(uint64_t type, const void *data, size_t size);
