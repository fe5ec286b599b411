// The NE2000 core (a DP8390 with 48 KiB of card memory) shared by the PCI
// card "ne2k_pci" and the ISA card "ne2k_isa".
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "net/net.h"
#include "system/memory.h"

#define NE2000_MEM_SIZE (48 * 1024)

typedef struct NE2000State {
    MemoryRegion io;
    uint8_t cmd;
    uint32_t start, stop;
    uint8_t boundary, tsr, tpsr;
    uint16_t tcnt, rcnt;
    uint32_t rsar;
    uint8_t rsr, rxcr, isr, dcfg, imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    yavo_irq irq;
    NICState *nic;
    NICConfig c;
    uint8_t mem[NE2000_MEM_SIZE];
} NE2000State;

void ne2000_setup_io(NE2000State *s, DeviceState *owner, unsigned size);
void ne2000_reset(NE2000State *s);
ssize_t ne2000_receive(NetClientState *nc, const uint8_t *buf, size_t size);
extern const SavedStateDescription vmstate_ne2000;
