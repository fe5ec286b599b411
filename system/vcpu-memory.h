// The address spaces of a vCPU (one per address-space index of its class)
// and debugger access to guest virtual memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "system/memory.h"

typedef struct CPUState CPUState;

struct VcpuAddressSpace {
    CPUState *cpu;
    GuestAddressSpace *as;
    MemoryTopologyListener tcg_as_listener;  // registered only under translation
    // The serial of the space's view when the vCPU last heard of a change.
    uint64_t seen_serial;
};

// Creates the space "<prefix>-<cpu index>" over `mr` at index `asidx`
// (0 .. the class's max_as); index 0 also becomes cpu->as.
void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr);
// Set by the translating accelerator before vCPUs exist: called under the
// big lock after every change of the memory map for each vCPU with address
// spaces, so that the vCPU drops what it cached from the old map (a ROM
// device leaving ROM mode, a PAM or SMRAM window, a moved BAR).
extern void (*cpu_address_space_map_changed)(CPUState *cpu);
void cpu_destroy_address_spaces(CPUState *cpu);
GuestAddressSpace *cpu_get_address_space(CPUState *cpu, int asidx);

// Reads or writes guest virtual memory page by page through the CPU's
// debug translation; 0, or -1 when a page is unmapped or an access fails.
int cpu_memory_rw_debug(CPUState *cpu, uint64_t addr, void *ptr, size_t len, bool is_write);
