// Guest RAM of the system address space mapped into a hypervisor partition.
#pragma once

#include "system/memory.h"

typedef struct WhvPartition WhvPartition;

typedef struct WhpxMemoryListener {
    MemoryTopologyListener listener;
    WhvPartition *partition;
    // Set from the first slot change of an update to its commit: vCPU runs
    // are kept out meanwhile, so no run sees a half-changed memory map.
    bool inhibiting;
} WhpxMemoryListener;

// What a section of the guest's memory map becomes in the partition.
typedef enum WhpxSlotAction {
    WHPX_SLOT_NONE,        // device memory: never mapped, its accesses exit
    WHPX_SLOT_UNMAP,       // no slot: the range exits (or is gone)
    WHPX_SLOT_READ_ONLY,   // read and execute; writes exit to the device
    WHPX_SLOT_READ_WRITE,  // RAM
} WhpxSlotAction;

// The slot of section S when it is added (ADDED) or removed, with pages of
// PAGE bytes: RAM read-write; ROM, read-only aliases of RAM and a ROM
// device (a flash chip) while it reads as its array read-only, so that
// code runs from them and writes exit to the device; a ROM device in
// command mode, and every section not whole pages, unmapped; other
// device memory never mapped.
WhpxSlotAction whpx_slot_for_section(const MemoryRegionSlice *s, bool added, uint64_t page);

// Registers the listener on the system memory address space; the current
// sections are mapped at once, later changes as they happen.
void whpx_memory_listener_register(WhpxMemoryListener *l, WhvPartition *p);
void whpx_memory_listener_unregister(WhpxMemoryListener *l);
