// Running a virtual processor until it halts, is cancelled or fails, with
// port I/O and MMIO exits carried out through the memory API.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "target/i386/whpx-platform.h"

enum {
    WHPX_EXCP_INTERRUPT = 0x10000,  // the run was cancelled: look at requests
    WHPX_EXCP_HALTED = 0x10001,     // the guest executed HLT
    WHPX_EXCP_DEBUG = 0x10002,      // a debug exit for the debugger stub
};

typedef struct CPUState CPUState;

typedef struct WhpxVcpuRun {
    WhvPartition *partition;
    uint32_t index;
    bool halted;
    uint64_t exits;  // exits handled, for statistics
    // Exception exits (and emulation failures) end the loop with
    // WHPX_EXCP_DEBUG and the exit in `last_exit`, for the caller to judge.
    bool debug_exits;
    WhvRunVpExitContext last_exit;
    // The vCPU whose runs are announced to the accelerator's ioctl blocker
    // (accel_cpu_ioctl_begin/end); null runs are not announced.
    CPUState *cpu;
    bool window_requested;  // an interrupt window is asked of the hypervisor
    uint64_t dirty_pages;   // pages collected from its dirty ring, at the last reap
} WhpxVcpuRun;

// Runs until the guest halts (WHPX_EXCP_HALTED), a cancel ends the run
// (WHPX_EXCP_INTERRUPT) or something goes wrong (-1, reported). Takes the
// big lock around each device access unless the caller holds it.
int whpx_vcpu_run_loop(WhpxVcpuRun *v);

// The accelerator's record of one vCPU, held in CPUState::accel.
typedef struct WhpxVcpu {
    WhpxVcpuRun run;
    bool interruptable;
    // Guest debugging last given to the hypervisor (whpx-debug.h).
    WhvGuestDebug debug_applied;
    bool debug_valid;
    uint32_t debug_generation;
    bool inject_db;  // a #DB or #BP of the guest's own goes back to it
    bool inject_bp;
    struct VMChangeStateEntry *state_entry;  // clears the TSC's loaded mark
} WhpxVcpu;

// Creates the virtual processor of CPU (big lock held, on its thread);
// 0 or a negative errno after reporting.
int whpx_init_vcpu(CPUState *cpu);
void whpx_destroy_vcpu(CPUState *cpu);
// Runs the guest until something needs the vCPU thread: writes dirty
// state back first, leaves the big lock while the guest runs. Returns the
// exception index of why it stopped (WHPX_EXCP_*), or -1 after a failure
// that stopped the VM.
int whpx_vcpu_exec(CPUState *cpu);

// vCPU operations of "whpx-accel-ops".
void whpx_start_vcpu_thread(CPUState *cpu);
void whpx_kick_vcpu_thread(CPUState *cpu);
bool whpx_vcpu_thread_is_idle(CPUState *cpu);
void whpx_cpu_synchronize_state(CPUState *cpu);
void whpx_cpu_synchronize_post_reset(CPUState *cpu);
void whpx_cpu_synchronize_post_init(CPUState *cpu);
void whpx_cpu_synchronize_pre_loadvm(CPUState *cpu);
