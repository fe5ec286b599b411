// The helpers translated code calls for segment loads and privilege
// transfers, leaving SMM, SYSCALL, the I/O permission check and SVM: one
// list for the helpers' own files and for the emitters that call them.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

// Segment and privilege-transfer instructions (protected mode unless named
// otherwise). SHIFT is the operand size: 0 16-bit, 1 32-bit, 2 64-bit.
void helper_load_seg(X86CpuArchState *env, int seg_reg, int selector);
void helper_lldt(X86CpuArchState *env, int selector);
void helper_ltr(X86CpuArchState *env, int selector);
void helper_ljmp_protected(X86CpuArchState *env, int new_cs, uint64_t new_eip, uint64_t next_eip);
void helper_lcall_real(X86CpuArchState *env, uint32_t new_cs, uint64_t new_eip, int shift,
                       uint32_t next_eip);
void helper_lcall_protected(X86CpuArchState *env, int new_cs, uint64_t new_eip, int shift,
                            uint64_t next_eip);
void helper_lret_protected(X86CpuArchState *env, int shift, int addend);
void helper_iret_real(X86CpuArchState *env, int shift);
void helper_iret_protected(X86CpuArchState *env, int shift, int next_eip);
void helper_sysenter(X86CpuArchState *env);
void helper_sysexit(X86CpuArchState *env, int dflag);
void helper_sysret(X86CpuArchState *env, int dflag);
uint64_t helper_lsl(X86CpuArchState *env, uint64_t selector);
uint64_t helper_lar(X86CpuArchState *env, uint64_t selector);
void helper_verr(X86CpuArchState *env, uint64_t selector);
void helper_verw(X86CpuArchState *env, uint64_t selector);
void helper_syscall(X86CpuArchState *env, int next_eip_addend);

// Leaving system management mode.
void helper_rsm(X86CpuArchState *env);

// The I/O permission bitmap of the TSS.
void helper_check_io(X86CpuArchState *env, uint32_t port, uint32_t size);

// SVM instructions.
void helper_svm_check_intercept(X86CpuArchState *env, uint32_t type);
void helper_svm_check_io(X86CpuArchState *env, uint32_t port, uint32_t param,
                         uint32_t next_eip_addend);
void helper_vmrun(X86CpuArchState *env, int aflag, int next_eip_addend);
void helper_vmload(X86CpuArchState *env, int aflag);
void helper_vmsave(X86CpuArchState *env, int aflag);
void helper_stgi(X86CpuArchState *env);
void helper_clgi(X86CpuArchState *env);
[[noreturn]] void helper_vmmcall(X86CpuArchState *env);
