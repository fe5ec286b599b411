// The breakpoint list of a vCPU: guest addresses where execution stops for
// the debugger stub (BP_GDB, kept first) or for the CPU model's own debug
// registers (BP_CPU). Changed on the vCPU's thread or with all vCPUs
// stopped.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;

#define BP_MEM_READ 0x01
#define BP_MEM_WRITE 0x02
#define BP_GDB 0x10
#define BP_CPU 0x20
#define BP_BREAKPOINT_GDB 0x10
#define BP_BREAKPOINT_CPU 0x20

typedef struct VcpuBreakpoint {
    uint64_t pc;
    uint32_t flags;
    struct VcpuBreakpoint *next;
} VcpuBreakpoint;

// Where CPU's list lives: CPUState::breakpoints unless the CPU model keeps
// it in its runtime record (CPUState::breakpoint_list).
VcpuBreakpoint **cpu_breakpoint_head(CPUState *cpu);
static inline VcpuBreakpoint *cpu_breakpoints(CPUState *cpu) { return *cpu_breakpoint_head(cpu); }

// Adds a breakpoint (debugger ones at the head, others at the tail); 0.
int cpu_breakpoint_insert(CPUState *cpu, uint64_t pc, int flags, VcpuBreakpoint **breakpoint);
// Removes the first breakpoint at PC with exactly FLAGS; 0 or -ENOENT.
int cpu_breakpoint_remove(CPUState *cpu, uint64_t pc, int flags);
void cpu_breakpoint_remove_by_ref(CPUState *cpu, VcpuBreakpoint *breakpoint);
// Removes every breakpoint whose flags share a bit with MASK.
void cpu_breakpoint_remove_all(CPUState *cpu, int mask);
// Whether a breakpoint at exactly PC has a flag in MASK.
bool cpu_breakpoint_test(CPUState *cpu, uint64_t pc, int mask);

// The same operations on a bare list head, for runtimes whose vCPU record
// is not a CPUState.
void vcpu_breakpoint_list_insert(VcpuBreakpoint **head, uint64_t pc, int flags,
                                 VcpuBreakpoint **breakpoint);
int vcpu_breakpoint_list_remove(VcpuBreakpoint **head, uint64_t pc, int flags);
void vcpu_breakpoint_list_remove_all(VcpuBreakpoint **head, int mask);

// Sets CPU's single-step flags (0 stops stepping) and tells the
// accelerator, which applies them before the vCPU next runs.
void cpu_single_step(CPUState *cpu, int flags);
