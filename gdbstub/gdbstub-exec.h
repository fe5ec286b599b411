/*
 * Execution control for the debugger: continuing and stepping the VM or
 * some of its CPUs, breakpoints and watchpoints through the accelerator,
 * and guest system calls handed to the debugger.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;

enum {
    SSTEP_ENABLE = 1,
    SSTEP_NOIRQ = 2,
    SSTEP_NOTIMER = 4,
};

/* GDB's breakpoint and watchpoint types. */
enum {
    GDB_BREAKPOINT_SW = 0,
    GDB_BREAKPOINT_HW = 1,
    GDB_WATCHPOINT_WRITE = 2,
    GDB_WATCHPOINT_READ = 3,
    GDB_WATCHPOINT_ACCESS = 4,
};

void gdb_continue(void);
int gdb_continue_partial(const char *actions, int n);
int gdb_signal_to_target(int sig);
int gdb_breakpoint_insert(CPUState *cpu, int type, uint64_t addr, uint64_t len);
int gdb_breakpoint_remove(CPUState *cpu, int type, uint64_t addr, uint64_t len);
void gdb_breakpoint_remove_all(CPUState *cpu);

/* A CPU's single-step flags (SSTEP_*), kept here until the CPU record
 * carries them; the accelerators read them when they run a CPU. */
void gdb_cpu_single_step(CPUState *cpu, int flags);
int gdb_cpu_step_flags(CPUState *cpu);

/* System calls handed to the debugger. */
typedef void (*gdb_syscall_complete_cb)(CPUState *cpu, uint64_t ret, int err);
bool use_gdb_syscalls(void);
void gdb_disable_syscalls(void);
void gdb_syscall_reset(void);
bool gdb_handled_syscall(void);
void gdb_do_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...);
int host_to_gdb_errno(int err);
int gdb_to_host_errno(int err);
/* The pending request text and callback (the "F" reply completes it). */
const char *gdb_syscall_request(void);
gdb_syscall_complete_cb gdb_take_pending_syscall(void);
