// vCPU breakpoint lists and single-step flags.
#include "hw/core/cpu-breakpoint.h"

#include <errno.h>
#include <stdlib.h>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/trace-events.h"

// Keeps each vCPU's breakpoints in a singly linked list and records its single-step flags. The
// cpu_ functions find the list through cpu_breakpoint_head, so they work wherever it is stored,
// and they trace insertions and removals; the vcpu_ functions take a bare head. Entries are
// allocated on insert, owned by the list and freed on removal, so a reference kept by a caller
// ends there. No lock is taken.
VcpuBreakpoint **cpu_breakpoint_head(CPUState *cpu)
{
    return cpu->breakpoint_list ? cpu->breakpoint_list : &cpu->breakpoints;
}

void vcpu_breakpoint_list_insert(VcpuBreakpoint **head, uint64_t pc, int flags,
                                 VcpuBreakpoint **breakpoint)
{
    auto *bp = (VcpuBreakpoint *)calloc(1, sizeof(VcpuBreakpoint));
    bp->pc = pc;
    bp->flags = (uint32_t)flags;
    // Debugger entries go to the front, so a search meets them before CPU ones at the same
    // address.
    if (flags & BP_GDB) {
        bp->next = *head;
        *head = bp;
    } else {
        VcpuBreakpoint **pp = head;
        while (*pp) {
            pp = &(*pp)->next;
        }
        *pp = bp;
    }
    if (breakpoint) {
        *breakpoint = bp;
    }
}

int vcpu_breakpoint_list_remove(VcpuBreakpoint **head, uint64_t pc, int flags)
{
    for (VcpuBreakpoint **pp = head; *pp; pp = &(*pp)->next) {
        VcpuBreakpoint *bp = *pp;
        // Flags must match exactly: an entry with 0x11 is not removed by a request for 0x10.
        if (bp->pc == pc && bp->flags == (uint32_t)flags) {
            *pp = bp->next;
            free(bp);
            return 0;
        }
    }
    return -ENOENT;
}

void vcpu_breakpoint_list_remove_all(VcpuBreakpoint **head, int mask)
{
    // pp moves on only when an entry is kept; after an unlink it already leads to the next one.
    for (VcpuBreakpoint **pp = head; *pp;) {
        VcpuBreakpoint *bp = *pp;
        if (bp->flags & (uint32_t)mask) {
            *pp = bp->next;
            free(bp);
        } else {
            pp = &bp->next;
        }
    }
}

int cpu_breakpoint_insert(CPUState *cpu, uint64_t pc, int flags, VcpuBreakpoint **breakpoint)
{
    VcpuBreakpoint *bp;
    vcpu_breakpoint_list_insert(cpu_breakpoint_head(cpu), pc, flags, &bp);
    if (breakpoint) {
        *breakpoint = bp;
    }
    trace_breakpoint_insert(cpu->cpu_index, pc, flags);
    return 0;
}

int cpu_breakpoint_remove(CPUState *cpu, uint64_t pc, int flags)
{
    for (VcpuBreakpoint *bp = cpu_breakpoints(cpu); bp; bp = bp->next) {
        if (bp->pc == pc && bp->flags == (uint32_t)flags) {
            // This frees bp, so the loop must end here rather than step through bp->next.
            cpu_breakpoint_remove_by_ref(cpu, bp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_breakpoint_remove_by_ref(CPUState *cpu, VcpuBreakpoint *breakpoint)
{
    for (VcpuBreakpoint **pp = cpu_breakpoint_head(cpu); *pp; pp = &(*pp)->next) {
        if (*pp == breakpoint) {
            *pp = breakpoint->next;
            break;
        }
    }
    trace_breakpoint_remove(cpu->cpu_index, breakpoint->pc, breakpoint->flags);
    free(breakpoint);
}

void cpu_breakpoint_remove_all(CPUState *cpu, int mask)
{
    VcpuBreakpoint **pp = cpu_breakpoint_head(cpu);
    while (*pp) {
        VcpuBreakpoint *bp = *pp;
        if (bp->flags & (uint32_t)mask) {
            // Unlinking rewrites the same link pp points at, so *pp is already the successor.
            cpu_breakpoint_remove_by_ref(cpu, bp);
        } else {
            pp = &bp->next;
        }
    }
}

bool cpu_breakpoint_test(CPUState *cpu, uint64_t pc, int mask)
{
    for (VcpuBreakpoint *bp = cpu_breakpoints(cpu); bp; bp = bp->next) {
        if (bp->pc == pc && (bp->flags & (uint32_t)mask)) {
            return true;
        }
    }
    return false;
}

void cpu_single_step(CPUState *cpu, int flags)
{
    // Unchanged flags return early, so the accelerator is told only of real changes.
    if (cpu->singlestep_flags == flags) {
        return;
    }
    cpu->singlestep_flags = flags;
    AcceleratorVcpuOps *ops = accel_vcpu_ops();
    if (ops && ops->guest_debug_changed) {
        ops->guest_debug_changed(cpu);
    }
}
