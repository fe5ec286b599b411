// vCPU memory watchpoints, for the debugger stub and the CPU model's debug
// registers. Run on the vCPU's thread or with all vCPUs stopped.
#pragma once

#include <stdint.h>

typedef struct CPUState CPUState;

#define BP_MEM_READ 0x01
#define BP_MEM_WRITE 0x02
#define BP_MEM_ACCESS (BP_MEM_READ | BP_MEM_WRITE)
#define BP_STOP_BEFORE_ACCESS 0x04
#define BP_GDB 0x10
#define BP_CPU 0x20
#define BP_WATCHPOINT_HIT_READ 0x40
#define BP_WATCHPOINT_HIT_WRITE 0x80
#define BP_WATCHPOINT_HIT (BP_WATCHPOINT_HIT_READ | BP_WATCHPOINT_HIT_WRITE)

typedef struct VcpuWatchpoint {
    uint64_t vaddr;
    uint64_t len;
    uint64_t hitaddr;
    uint64_t hitattrs;
    int flags;
    struct VcpuWatchpoint *next;
} VcpuWatchpoint;

// The vCPU's list (newest debugger-stub entries first).
VcpuWatchpoint *cpu_watchpoints(CPUState *cpu);
int cpu_watchpoint_insert(CPUState *cpu, uint64_t addr, uint64_t len, int flags, VcpuWatchpoint **watchpoint);
int cpu_watchpoint_remove(CPUState *cpu, uint64_t addr, uint64_t len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, VcpuWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);

// The translator's software TLB flushes (left null: nothing is cached).
typedef struct WatchpointTlbHooks {
    void (*flush_page)(CPUState *cpu, uint64_t addr);
    void (*flush)(CPUState *cpu);
} WatchpointTlbHooks;
extern WatchpointTlbHooks watchpoint_tlb_hooks;
