// Guest debugging under the hypervisor accelerator: the debugger stub's
// software and hardware breakpoints and single-stepping, through the
// platform's guest-debug control. Software breakpoints are breakpoint
// instructions written into guest memory while vCPUs run and taken out
// again when the last one stops, so the debugger always reads the guest's
// own bytes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;
typedef struct WhvPartition WhvPartition;
typedef struct WhvRunVpExitContext WhvRunVpExitContext;

// Learns whether the host stops at data breakpoints of the debug registers
// (null: no host, the bookkeeping alone). Without them watchpoints are not
// offered (-ENOSYS).
void whpx_debug_init(WhvPartition *p);
// Single-step capabilities (SSTEP_CAP_*) the host's guest debugging gives.
uint32_t whpx_debug_step_caps(WhvPartition *p);

// Accelerator breakpoint operations (GDB types: 0 software, 1 hardware
// breakpoint, 2 write, 3 read and 4 access watchpoint): 0, -ENOSYS for
// other types, -ENOSPC when the four debug registers cannot hold it (a
// watchpoint takes one per naturally aligned piece of up to 8 bytes),
// -EINVAL for an empty or wrapping watched range, -ENOENT when removing
// what is not there. The debug registers have no read-only condition: a
// read watchpoint also stops on writes.
int whpx_insert_breakpoint(CPUState *cpu, int type, uint64_t addr, uint64_t len);
int whpx_remove_breakpoint(CPUState *cpu, int type, uint64_t addr, uint64_t len);
void whpx_remove_all_breakpoints(CPUState *cpu);
// The debug registers DR0-DR3 and DR7 the hardware slots give the guest
// debugging request (DR7 is 0 when no slot is used).
void whpx_debug_hw_registers(uint64_t dr[4], uint64_t *dr7);
int whpx_guest_debug_changed(CPUState *cpu);

// Run-loop steps, on the vCPU's thread with the big lock held.
// Counts the vCPU in; the first one plants the software breakpoints.
void whpx_debug_vcpu_starting(CPUState *cpu);
// Counts it out; the last one takes the breakpoint instructions out.
void whpx_debug_vcpu_stopping(CPUState *cpu);
// Gives the hypervisor this vCPU's guest-debug settings when they changed;
// false after reporting a refusal.
bool whpx_debug_apply(CPUState *cpu);
// Whether any debugger breakpoint is in force (planted or in a slot).
bool whpx_debug_breakpoints_active(void);
// Whether a debugger breakpoint sits at RIP (software ones only while
// planted).
bool whpx_debug_breakpoint_at(uint64_t rip);
// Runs the instruction at RIP on its own with the breakpoint there lifted
// and every other vCPU outside the guest. Leaves with the big lock held;
// returns the run loop's result (WHPX_EXCP_*, or -1).
int whpx_debug_step_over(CPUState *cpu, uint64_t rip);

enum {
    WHPX_DEBUG_STOP,        // hand the vCPU to the debugger
    WHPX_DEBUG_RESUME,      // the guest's own exception, given back to it
    WHPX_DEBUG_UNEXPECTED,  // not a debug event: an unexpected exit
};
// Decides what a debug or emulation-failure exit at *RIP means; a stop at a
// breakpoint instruction whose exit left RIP past it moves *RIP back, a
// stop at a watchpoint records the hit in CPU for the stop reply.
int whpx_debug_classify(CPUState *cpu, const WhvRunVpExitContext *exit, uint64_t *rip);
