// The translator's side of the x86 vCPU under translation: the runtime's
// operations record completed with the system helpers' hooks, the lazy-flag
// computation the system helpers use.
#include "accel/tcg/cpu-exec.h"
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
bool x86_cpu_exec_halt(TcgVcpu *cpu);
void breakpoint_handler(TcgVcpu *cpu);

namespace {
TargetTcgOps system_ops;
}  // namespace

const TargetTcgOps *x86_tcg_system_ops(void)
{
    if (!system_ops.translate_code) {
        TargetTcgOps ops = x86_tcg_ops;
        ops.do_interrupt = x86_cpu_do_interrupt;
        ops.cpu_exec_interrupt = x86_cpu_exec_interrupt;
        ops.cpu_exec_halt = x86_cpu_exec_halt;
        ops.cpu_exec_reset = x86_tcg_exec_reset;
        ops.debug_exception_handler = breakpoint_handler;
        system_ops = ops;
    }
    return &system_ops;
}

uint32_t x86_tcg_cc_compute_all(X86CpuArchState *env)
{
    return (uint32_t)cpu_cc_compute_all(env);
}
