// Port 0x92 ("port92"): the fast A20 gate and fast reset register of PC
// chipsets.
#pragma once

#include <stdint.h>

#include "hw/isa/isa.h"
#include "system/memory.h"

#define TYPE_PORT92 "port92"

typedef struct Port92State {
    IsaDevice parent_obj;
    MemoryRegion io;
    uint8_t outport;
    yavo_irq a20_out;
} Port92State;
