// Shadowing of the BIOS area 0xC0000-0xFFFFF (programmable attribute map),
// shared by the i440FX and Q35 memory controllers: 13 segments, each with
// four alias views of which at most one is enabled.
#pragma once

#include <stdint.h>

#include "system/memory.h"

enum {
    PAM_SEGMENTS = 13,
    PAM_BIOS_BASE = 0xF0000,
    PAM_BIOS_SIZE = 0x10000,
    PAM_EXPAN_BASE = 0xC0000,
    PAM_EXPAN_SIZE = 0x4000,
};

enum {
    LEGACY_WINDOW_BASE = 0xA0000,
    LEGACY_WINDOW_SIZE = 0x20000,
};

// Modes: 0 PCI, 1 RAM read-only (writes dropped), 2 and 3 RAM read-write.
typedef struct PAMRegion {
    MemoryRegion alias[4];
    int current;
} PAMRegion;

void init_pam(PAMRegion *pam, Object *owner, MemoryRegion *ram, MemoryRegion *system,
              MemoryRegion *pci, uint32_t start, uint32_t size);
// Selects the mode of segment `idx` from its register byte. The caller
// brackets several updates in one memory transaction.
void pam_update(PAMRegion *pam, int idx, uint8_t val);

// Fills the legacy VGA window 0xA0000-0xBFFFF of the PCI address space
// below everything else mapped there: where no VGA device claims an
// address, reads return all ones and writes are dropped, so normal
// accesses through the closed SMRAM window never reach the RAM (SMRAM)
// underneath.
void init_legacy_window(MemoryRegion *mr, Object *owner, MemoryRegion *pci);
