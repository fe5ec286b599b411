// Mode changes of an x86 vCPU: CR0, CR3, CR4 and EFER writes with their
// effect on the hidden flags and long mode, the AVX and MPX hidden flags,
// the A20 line, and the machine-check broadcast capability.
#pragma once

#include <stdint.h>

typedef struct X86Vcpu X86Vcpu;

// Called whenever a mode change invalidates every cached translation;
// the translating accelerator installs it, others leave it null.
extern void (*x86_cpu_tlb_flush_hook)(X86Vcpu *cpu);

void cpu_x86_update_cr0(X86Vcpu *cpu, uint32_t new_cr0);
void cpu_x86_update_cr3(X86Vcpu *cpu, uint64_t new_cr3);
void cpu_x86_update_cr4(X86Vcpu *cpu, uint32_t new_cr4);
void cpu_load_efer(X86Vcpu *cpu, uint64_t value);
void cpu_sync_avx_hflag(X86Vcpu *cpu);
void cpu_sync_bndcs_hflags(X86Vcpu *cpu);
void x86_cpu_set_a20(X86Vcpu *cpu, bool enable);
bool cpu_x86_support_mca_broadcast(const X86Vcpu *cpu);

// INIT: a reset that keeps the x87, vector and opmask registers, XCR0, PAT
// and the system-call MSRs; a pending startup IPI stays the only pending
// request. (The local APIC's INIT reset joins this with the APIC.)
void do_cpu_init(X86Vcpu *cpu);
