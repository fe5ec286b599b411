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

// Registers the listener on the system memory address space; the current
// sections are mapped at once, later changes as they happen.
void whpx_memory_listener_register(WhpxMemoryListener *l, WhvPartition *p);
void whpx_memory_listener_unregister(WhpxMemoryListener *l);
