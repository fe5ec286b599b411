// What the system helpers need of the rest of the x86 translator and of the
// vCPU object: the records that own a state, the MMU index choice and the
// EFLAGS composition.
//
// Stand-ins, to be replaced: X86Vcpu does not carry the runtime's record
// (TcgVcpu, with the software TLB below the state) yet, and the translator's
// own MMU-index and lazy-flag operations live in its directory. Until then
// the links below are looked up through a hook, and the MMU index and EFLAGS
// operations are private copies.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

struct TcgVcpu;
typedef struct X86Vcpu X86Vcpu;

// The records that own an architectural state.
typedef struct X86SysLink {
    X86Vcpu *cpu;          // may be null: then defaults apply (40 physical-address bits)
    struct TcgVcpu *tcg;   // the runtime's record; its `env` is the state
} X86SysLink;

// Looks up the owners of ENV; the default answers the vCPU running on this
// thread, whose `opaque` is its X86Vcpu.
extern X86SysLink (*x86_sys_link_hook)(X86CpuArchState *env);

struct TcgVcpu *x86_sys_tcg(X86CpuArchState *env);
uint32_t x86_sys_phys_bits(X86CpuArchState *env);

// EFLAGS bits.
enum {
    CC_C = 0x0001,
    CC_P = 0x0004,
    CC_A = 0x0010,
    CC_Z = 0x0040,
    CC_S = 0x0080,
    CC_O = 0x0800,
    TF_MASK = 0x100,
    IF_MASK = 0x200,
    DF_MASK = 0x400,
    IOPL_MASK = 0x3000,
    NT_MASK = 0x4000,
    RF_MASK = 0x10000,
    VM_MASK = 0x20000,
    AC_MASK = 0x40000,
    VIF_MASK = 0x80000,
    VIP_MASK = 0x100000,
    ID_MASK = 0x200000,
};
#define CC_MASK_ALL 0x8d5u

// The six arithmetic flags of the lazy record. The private copy reads
// only the EFLAGS form of the record; the translator installs its full
// computation here.
extern uint32_t (*x86_sys_cc_compute_all)(X86CpuArchState *env);

// The architectural EFLAGS: stored flags, lazy flags and DF.
uint32_t sys_compute_eflags(X86CpuArchState *env);
// Loads EFLAGS under MASK; the arithmetic flags and DF always come from VAL.
void sys_load_eflags(X86CpuArchState *env, uint32_t val, uint32_t mask);

// The MMU index of privilege level PL for data accesses, and of implicit
// supervisor accesses (descriptor tables, TSS, IDT).
int sys_mmu_index_pl(X86CpuArchState *env, unsigned pl);
int sys_mmu_index_kernel(X86CpuArchState *env);

// Guest-physical accesses of the vCPU (its SMM view while in SMM).
uint32_t sys_ldub_phys(X86CpuArchState *env, uint64_t addr);
void sys_stb_phys(X86CpuArchState *env, uint64_t addr, uint32_t val);
uint32_t sys_lduw_phys(X86CpuArchState *env, uint64_t addr);
void sys_stw_phys(X86CpuArchState *env, uint64_t addr, uint32_t val);
uint32_t sys_ldl_phys(X86CpuArchState *env, uint64_t addr);
uint64_t sys_ldq_phys(X86CpuArchState *env, uint64_t addr);
void sys_stl_phys(X86CpuArchState *env, uint64_t addr, uint32_t val);
void sys_stq_phys(X86CpuArchState *env, uint64_t addr, uint64_t val);

// Whether the line MONITOR armed holds other bytes than it did then.
bool x86_monitor_line_changed(X86CpuArchState *env);
// The start of an MWAIT sleep on the armed line, or its end (which also
// disarms the line).
void x86_mwait_sleep(X86CpuArchState *env, bool sleeping);

// The vCPU object of ENV (its `env` is ENV); asserts that there is one.
X86Vcpu *x86_sys_cpu(X86CpuArchState *env);

// What the system instructions need of the machine: the local APIC and the
// time-stamp counter. A null operation means the machine has none (no
// APIC: TPR 0, base 0x100, x2APIC accesses fail); the PC machine installs
// them.
typedef struct X86SysMachineOps {
    uint8_t (*get_apic_tpr)(X86Vcpu *cpu);
    void (*set_apic_tpr)(X86Vcpu *cpu, uint8_t tpr);
    uint64_t (*get_apic_base)(X86Vcpu *cpu);
    int (*set_apic_base)(X86Vcpu *cpu, uint64_t value);  // negative: refused
    int (*apic_msr_read)(X86Vcpu *cpu, int index, uint64_t *value);  // negative: failed
    int (*apic_msr_write)(X86Vcpu *cpu, int index, uint64_t value);
    uint64_t (*get_tsc)(void);
    void (*apic_poll_irq)(X86Vcpu *cpu);
    int (*get_pic_interrupt)(X86Vcpu *cpu);  // the vector of the pending external interrupt
    void (*do_sipi)(X86Vcpu *cpu);
} X86SysMachineOps;

// The one pending request to service now (the CPU model's choice between
// APIC poll, startup IPI, SMI, NMI, machine check, external and virtual
// interrupts), or 0.
extern int (*x86_sys_pending_interrupt)(X86CpuArchState *env, int request);

extern X86SysMachineOps x86_sys_machine_ops;

// The value of the feature word answering CPUID leaf EAX, sub-leaf ECX,
// register REG (CPUID_REG_*), or 0 when no word describes it.
uint64_t x86_sys_feature(X86CpuArchState *env, uint32_t eax, uint32_t ecx, int reg);
