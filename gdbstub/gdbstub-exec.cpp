// Execution control, breakpoints and system calls for the debugger.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "accel/accel.h"
#include "gdbstub/gdbstub-exec.h"
#include "gdbstub/gdbstub-internal.h"
#include "hw/core/cpu-breakpoint.h"
#include "hw/core/cpu.h"
#include "system/runstate.h"
#include "util/cpus-clock.h"
#include "util/error.h"

namespace {

enum { GDB_SYS_UNKNOWN, GDB_SYS_ENABLED, GDB_SYS_DISABLED };
int gdb_syscall_mode = GDB_SYS_UNKNOWN;

struct SyscallState {
    char request_text[256];
    gdb_syscall_complete_cb pending_syscall;
} syscall_state;

}  // namespace

void gdb_cpu_single_step(CPUState *cpu, int flags)
{
    cpu_single_step(cpu, flags);
}

int gdb_cpu_step_flags(CPUState *cpu)
{
    return cpu->singlestep_flags;
}

void gdb_continue(void)
{
    if (!runstate_needs_reset()) {
        vm_start();
    }
}

int gdb_continue_partial(const char *actions, int n)
{
    if (runstate_needs_reset()) {
        return 0;
    }
    bool step_requested = false;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (cpu->cpu_index < n && actions[cpu->cpu_index] == 's') {
            step_requested = true;
        }
    }
    if (vm_prepare_start(step_requested)) {
        return 0;
    }
    int res = 0;
    bool resumed = false;
    CPU_FOREACH(cpu) {
        char a = cpu->cpu_index < n ? actions[cpu->cpu_index] : 0;
        switch (a) {
        case 0:
        case 1:
            break;
        case 's':
            gdb_cpu_single_step(cpu, gdbserver_state.sstep_flags);
            /* fall through */
        case 'c':
            if (cpu_hooks.resume) {
                cpu_hooks.resume(cpu);
            }
            resumed = true;
            break;
        default:
            res = -1;
            break;
        }
    }
    if (resumed) {
        cpu_enable_ticks();
    }
    return res;
}

int gdb_signal_to_target(int sig)
{
    return sig == 2 || sig == 5 ? sig : -1;
}

int gdb_breakpoint_insert(CPUState *cpu, int type, uint64_t addr, uint64_t len)
{
    AcceleratorVcpuOps *ops = accel_vcpu_ops();
    if (ops && ops->insert_breakpoint) {
        return ops->insert_breakpoint(cpu, type, addr, len);
    }
    return -ENOSYS;
}

int gdb_breakpoint_remove(CPUState *cpu, int type, uint64_t addr, uint64_t len)
{
    AcceleratorVcpuOps *ops = accel_vcpu_ops();
    if (ops && ops->remove_breakpoint) {
        return ops->remove_breakpoint(cpu, type, addr, len);
    }
    return -ENOSYS;
}

void gdb_breakpoint_remove_all(CPUState *cpu)
{
    AcceleratorVcpuOps *ops = accel_vcpu_ops();
    if (ops && ops->remove_all_breakpoints) {
        ops->remove_all_breakpoints(cpu);
    }
}

// ---------------------------------------------------------------------------
// System calls

bool use_gdb_syscalls(void)
{
    // No semihosting configuration exists in this engine: the stub decides.
    if (gdb_syscall_mode == GDB_SYS_UNKNOWN) {
        gdb_syscall_mode = gdbserver_state.init && gdbserver_state.c_cpu ? GDB_SYS_ENABLED : GDB_SYS_DISABLED;
    }
    return gdb_syscall_mode == GDB_SYS_ENABLED;
}

void gdb_disable_syscalls(void)
{
    gdb_syscall_mode = GDB_SYS_DISABLED;
}

void gdb_syscall_reset(void)
{
    syscall_state.pending_syscall = nullptr;
}

bool gdb_handled_syscall(void)
{
    return syscall_state.pending_syscall != nullptr;
}

const char *gdb_syscall_request(void)
{
    return syscall_state.request_text;
}

gdb_syscall_complete_cb gdb_take_pending_syscall(void)
{
    gdb_syscall_complete_cb cb = syscall_state.pending_syscall;
    syscall_state.pending_syscall = nullptr;
    return cb;
}

void gdb_do_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...)
{
    GDBState *s = &gdbserver_state;
    if (!s->init || !s->c_cpu) {
        return;
    }
    syscall_state.pending_syscall = cb;
    char *p = syscall_state.request_text;
    char *end = p + sizeof(syscall_state.request_text);
    va_list va;
    va_start(va, fmt);
    // Each conversion is bounded by the space left; the text always ends
    // with its terminating zero.
    auto room = [&]() { return (size_t)(end - p); };
    auto advance = [&](int n) {
        if (n > 0) {
            p += MIN((size_t)n, room() - 1);
        }
    };
    *p++ = 'F';
    while (*fmt && room() > 1) {
        if (*fmt == '%') {
            fmt++;
            switch (*fmt++) {
            case 'x':
                advance(snprintf(p, room(), "%x", va_arg(va, uint32_t)));
                break;
            case 'l':
                if (*fmt++ != 'x') {
                    goto bad_format;
                }
                advance(snprintf(p, room(), "%llx", (unsigned long long)va_arg(va, uint64_t)));
                break;
            case 's': {
                uint64_t addr = va_arg(va, uint64_t);
                uint32_t len = va_arg(va, uint32_t);
                advance(snprintf(p, room(), "%llx/%x", (unsigned long long)addr, len));
                break;
            }
            default:
            bad_format:
                error_report("gdbstub: Bad syscall format string '%s'", fmt - 1);
                break;
            }
        } else {
            *p++ = *fmt++;
        }
    }
    *p = 0;
    va_end(va);
    vm_stop(RUN_STATE_DEBUG);
    if (cpu_hooks.kick) {
        cpu_hooks.kick(s->c_cpu);
    }
}

int host_to_gdb_errno(int err)
{
    switch (err) {
    case 1: case 2: case 4: case 5: case 9: case 13: case 14: case 16: case 17: case 19: case 20: case 21:
    case 22: case 23: case 24: case 27: case 28: case 29: case 30:
        return err;
    case ENAMETOOLONG:
        return 91;
    case ENOSYS:
        return 88;
    default:
        return 9999;
    }
}

int gdb_to_host_errno(int err)
{
    switch (err) {
    case 0: case 1: case 2: case 4: case 9: case 13: case 14: case 16: case 17: case 19: case 20: case 21:
    case 23: case 24: case 27: case 28: case 29: case 30:
        return err;
    case 91:
        return ENAMETOOLONG;
    default:
        return EINVAL;
    }
}
