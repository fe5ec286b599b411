// Stand-in for the system helpers of exception raising and single-step
// traps, until the real ones land in system/; to be replaced by them.
// Raising sets the exception number and error code and leaves the block
// through the runtime, restoring the faulting instruction's state when a
// return address inside generated code is given.
#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"

[[noreturn]] static void raise_common(X86CpuArchState *env, int idx, int err, uintptr_t ra)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    cpu->exception_index = idx;
    env->error_code = err;
    env->exception_is_soft = 0;
    env->exception_next_ip = 0;
    if (ra) {
        cpu_loop_exit_restore(cpu, ra);
    }
    cpu_loop_exit(cpu);
}

void raise_exception(X86CpuArchState *env, int exception_index)
{
    raise_common(env, exception_index, 0, 0);
}

void raise_exception_ra(X86CpuArchState *env, int exception_index, uintptr_t ra)
{
    raise_common(env, exception_index, 0, ra);
}

void raise_exception_err(X86CpuArchState *env, int exception_index, int error_code)
{
    raise_common(env, exception_index, error_code, 0);
}

void raise_exception_err_ra(X86CpuArchState *env, int exception_index, int error_code,
                            uintptr_t ra)
{
    raise_common(env, exception_index, error_code, ra);
}

void helper_raise_exception(X86CpuArchState *env, int exception_index)
{
    raise_exception(env, exception_index);
}

void helper_single_step(X86CpuArchState *env)
{
    env->dr[6] |= 0x4000;
    raise_exception(env, EXCP01_DB);
}

void helper_rechecking_single_step(X86CpuArchState *env)
{
    if ((env->eflags & TF_MASK) && !(env->hflags & HF_INHIBIT_IRQ_MASK)) {
        helper_single_step(env);
    }
}

// Software interrupts: the return EIP is that of the next instruction.
[[noreturn]] static void raise_soft(X86CpuArchState *env, int intno, int next_eip_addend)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    cpu->exception_index = intno;
    env->error_code = 0;
    env->exception_is_soft = 1;
    env->exception_next_ip = env->eip + next_eip_addend;
    cpu_loop_exit(cpu);
}

void raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend)
{
    raise_soft(env, intno, next_eip_addend);
}

void helper_raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend)
{
    raise_soft(env, intno, next_eip_addend);
}

void helper_icebp(X86CpuArchState *env)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    env->hflags &= ~HF_INHIBIT_IRQ_MASK;
    env->eflags &= ~(uint64_t)RF_MASK;
    env->exception_next_ip = env->eip;
    cpu->exception_index = EXCP01_DB;
    env->error_code = 0;
    env->exception_is_soft = 0;
    cpu_loop_exit(cpu);
}
