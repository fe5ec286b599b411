// The PC printer ports ("isa-parallel", LPT1 to LPT3): data, status and
// control registers; each strobed byte goes to the port's character device.
// Only the software emulation exists: no character device of this system
// drives a host parallel port.
#pragma once

#include <stdint.h>

#include "chardev/char.h"
#include "hw/isa/isa.h"
#include "system/ioport.h"

#define TYPE_ISA_PARALLEL "isa-parallel"
#define MAX_PARALLEL_PORTS 3

typedef struct ParallelPort {
    uint8_t dataw;
    uint8_t datar;
    uint8_t status;
    uint8_t control;
    yavo_irq irq;
    int32_t irq_pending;
    CharFrontend chr;
    int32_t hw_driver;
    int32_t epp_timeout;
    PortIoRangeList portio;
    uint32_t base;  // first port: registers are offsets from it
} ParallelPort;

typedef struct IsaParallel {
    IsaDevice parent_obj;
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    ParallelPort state;
} IsaParallel;

#define ISA_PARALLEL(obj) OBJECT_CHECK(IsaParallel, (obj), TYPE_ISA_PARALLEL)

// Creates the ports of the first N -parallel options (N at most 3).
void parallel_hds_isa_init(IsaBus *bus, int n);
