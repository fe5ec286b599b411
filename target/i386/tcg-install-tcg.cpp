// The translator's side of the x86 vCPU under translation: the runtime's
// operations record completed with the system helpers' hooks, the lazy-flag
// computation the system helpers use.
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/watchpoint.h"
#include "hw/core/cpu-breakpoint.h"
#include "target/i386/x86-cpu.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg-install.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg.h"

// The system helpers' hooks; the translator's record names them weakly, so
// they are referenced here to link them in.
void x86_cpu_do_interrupt(TcgVcpu *cpu);
bool x86_cpu_exec_interrupt(TcgVcpu *cpu, uint32_t request);
bool x86_cpu_interrupts_masked(TcgVcpu *cpu, uint32_t request);
bool x86_cpu_exec_halt(TcgVcpu *cpu);
void x86_cpu_exec_reset(TcgVcpu *cpu);
void breakpoint_handler(TcgVcpu *cpu);
GuestAddressSpace *x86_tcg_address_space(TcgVcpu *cpu, uint64_t attrs);

namespace {
TargetTcgOps system_ops;

// A debugger watchpoint that fired is recorded in the vCPU for the stub's
// stop reply and its hit taken back, so that the access runs normally when
// the debugger resumes; everything else is the debug registers' business.
void x86_debug_exception(TcgVcpu *cs)
{
    VcpuWatchpoint *wp = cs->hit_watchpoint;
    if (wp && (wp->flags & BP_GDB)) {
        CPUState *cpu = &((X86Vcpu *)cs->opaque)->parent_obj;
        cpu->watchpoint_hit_addr = wp->hit_address;
        cpu->watchpoint_hit_flags = wp->flags & (BP_MEM_READ | BP_MEM_WRITE);
        cs->hit_watchpoint = nullptr;
        return;
    }
    breakpoint_handler(cs);
}
}  // namespace

const TargetTcgOps *x86_tcg_system_ops(void)
{
    if (!system_ops.translate_code) {
        TargetTcgOps ops = x86_tcg_ops;
        ops.do_interrupt = x86_cpu_do_interrupt;
        ops.cpu_exec_interrupt = x86_cpu_exec_interrupt;
        ops.interrupts_masked = x86_cpu_interrupts_masked;
        ops.cpu_exec_halt = x86_cpu_exec_halt;
        ops.cpu_exec_reset = x86_cpu_exec_reset;
        ops.debug_exception_handler = x86_debug_exception;
        ops.address_space = x86_tcg_address_space;
        // 64-bit code: Linux's user space and kernel. Processes map the same
        // library pages at their own addresses; the blocks of those pages
        // are then shared.
        ops.pcrel_flags = HF_CS64_MASK;
        ops.get_pc = [](TcgVcpu *v) { return ((X86CpuArchState *)v->env)->eip; };
        ops.set_pc = [](TcgVcpu *v, uint64_t pc) { ((X86CpuArchState *)v->env)->eip = pc; };
        system_ops = ops;
    }
    return &system_ops;
}

uint32_t x86_tcg_cc_compute_all(X86CpuArchState *env)
{
    return (uint32_t)cpu_cc_compute_all(env);
}

// Named weakly like the hooks above: programs that translate link the x87
// and debug-register helpers, others never load state under translation.
void update_fp_status(X86CpuArchState *env) __attribute__((weak));
void update_mxcsr_status(X86CpuArchState *env) __attribute__((weak));
void cpu_x86_update_dr7(X86CpuArchState *env, uint32_t new_dr7) __attribute__((weak));
void cpu_init_fp_statuses(X86CpuArchState *env) __attribute__((weak));

void x86_tcg_fp_control_written(X86CpuArchState *env)
{
    if (update_fp_status) {
        update_fp_status(env);
    }
    if (update_mxcsr_status) {
        update_mxcsr_status(env);
    } else {
        env->hflags = (env->hflags & ~(uint32_t)HF_MXCSR_HOST_MASK) | x86_mxcsr_hflags(env->mxcsr);
    }
}

void x86_tcg_post_load_state(X86Vcpu *cpu)
{
    X86CpuArchState *env = &cpu->env;
    x86_tcg_fp_control_written(env);
    cpu_breakpoint_remove_all(&cpu->parent_obj, BP_CPU);
    cpu_watchpoint_remove_all(&cpu->tcg, BP_CPU);
    // With the enable bits clear nothing is taken out again: the loaded
    // value's breakpoints go in as new ones.
    uint32_t dr7 = (uint32_t)env->dr[7];
    if (cpu_x86_update_dr7) {
        env->dr[7] = dr7 & ~0xffu;
        cpu_x86_update_dr7(env, dr7);
    }
}

void x86_tcg_reset_state(X86Vcpu *cpu)
{
    // The soft-float environments start from the x86 rules (NaN choice,
    // default NaN), then follow the reset control word and MXCSR; the
    // debug registers' breakpoints go with the old DR7.
    if (cpu_init_fp_statuses) {
        cpu_init_fp_statuses(&cpu->env);
    }
    x86_tcg_post_load_state(cpu);
    // The runtime's copy of the interrupt request word went back to zero:
    // the translator's own copy, which the execution loop reads, goes
    // with it. A request raised before the reset (a timer's interrupt
    // through the controller setup the old guest left) would otherwise be
    // taken at the first STI after it, long after whatever raised it was
    // reset.
    __atomic_store_n(&cpu->tcg.interrupt_request, 0u, __ATOMIC_SEQ_CST);
}
