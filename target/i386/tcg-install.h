// The x86 vCPU under the translating accelerator: the operations record of
// the runtime with the system helpers' hooks, and what the vCPU object sets
// up for it.
#pragma once

#include <stdint.h>

typedef struct X86Vcpu X86Vcpu;
typedef struct CPUClass CPUClass;
typedef struct Error Error;
struct TargetTcgOps;
struct TcgVcpu;

// The runtime's operations of an x86 vCPU: the translator's record with
// the interrupt, halt, reset and debug hooks of the system helpers.
const TargetTcgOps *x86_tcg_system_ops(void);
// The six arithmetic flags from the translator's lazy record.
typedef struct X86CpuArchState X86CpuArchState;
uint32_t x86_tcg_cc_compute_all(X86CpuArchState *env);

// Class initialisation: maps x86 vCPUs to their runtime records.
void x86_cpu_tcg_class_init(CPUClass *cc);
// Instance initialisation: the runtime record points at the state.
void x86_cpu_tcg_instance_init(X86Vcpu *cpu);
// Realize under the translating accelerator (nothing under another one):
// the page-walk fill hook, the lazy-flag computation, the TLB flush on
// mode changes, and the vCPU's address spaces.
bool x86_cpu_tcg_realize(X86Vcpu *cpu, Error **errp);

// After a saved state is loaded, under the translating accelerator only:
// the soft-float status from the x87 control word and MXCSR, the CPU
// model's breakpoints and watchpoints taken out and the loaded DR7's put
// back in. x86_tcg_post_load_state is the step itself.
void x86_cpu_tcg_post_load(X86Vcpu *cpu);
// The owners of a state that lies in a vCPU object (installed as the
// system helpers' link hook at realize under translation).
struct X86SysLink;
struct X86SysLink x86_vcpu_sys_link(X86CpuArchState *env);
void x86_tcg_post_load_state(X86Vcpu *cpu);
// After the x87 control word or MXCSR was written from outside the guest
// (the debugger): the soft-float status follows the new value, as a guest's
// own FLDCW or LDMXCSR makes it (nothing where nothing translates).
void x86_tcg_fp_control_written(X86CpuArchState *env);
// At the end of a vCPU reset, under the translating accelerator only: the
// soft-float environments initialised and set from the reset control word
// and MXCSR, the debug registers' breakpoints and watchpoints taken out.
// x86_tcg_reset_state is the step itself.
void x86_cpu_tcg_reset(X86Vcpu *cpu);
void x86_tcg_reset_state(X86Vcpu *cpu);
