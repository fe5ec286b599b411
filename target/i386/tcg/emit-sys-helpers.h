// Call emission for the system emitters: the helper descriptors' type
// masks and the argument wrappers, and the declarations of the segment
// helpers they call (their own header also declares the exception numbers,
// which the translator's header declares as well).
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "tcg/tcg.h"

#define SYS_TM(r, a1, a2, a3, a4, a5)                                                      \
    (dh_typemask(dh_typecode_##r, 0) | dh_typemask(dh_typecode_##a1, 1) |                  \
     dh_typemask(dh_typecode_##a2, 2) | dh_typemask(dh_typecode_##a3, 3) |                \
     dh_typemask(dh_typecode_##a4, 4) | dh_typemask(dh_typecode_##a5, 5))
#define dh_typecode_none dh_typecode_void

// A helper that may read and write the translator's globals.
#define SYS_HELPER(name, r, a1, a2, a3, a4, a5, flags)                                     \
    static TCGHelperDescriptor info_##name = {(void *)helper_##name, #name, 0,              \
                                              SYS_TM(r, a1, a2, a3, a4, a5), flags}

static inline TCGValue *sys_env_arg(void)
{
    return tcgv_ptr_temp(tcg_env);
}
static inline TCGValue *sys_arg(TCGValueI64 v)
{
    return tcgv_i64_temp(v);
}
static inline TCGValue *sys_arg(TCGValueI32 v)
{
    return tcgv_i32_temp(v);
}
static inline TCGValue *sys_const(int32_t c)
{
    return tcgv_i32_temp(tcg_constant_i32(c));
}
#define SYS_CALL(name, ret, ...)                                                           \
    do {                                                                                   \
        TCGValue *args_[] = {sys_env_arg(), __VA_ARGS__};                                  \
        tcg_gen_callN(info_##name.func, &info_##name, (ret), args_);                       \
    } while (0)
#define SYS_CALL0(name, ret)                                                               \
    do {                                                                                   \
        TCGValue *args_[] = {sys_env_arg()};                                               \
        tcg_gen_callN(info_##name.func, &info_##name, (ret), args_);                       \
    } while (0)

// Segment and privilege-transfer helpers (system/seg-insn.cpp, tcg-cpu.cpp,
// smm-helper.cpp, svm-helper.cpp).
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
void helper_syscall(X86CpuArchState *env, int next_eip_addend);
uint64_t helper_lsl(X86CpuArchState *env, uint64_t selector);
uint64_t helper_lar(X86CpuArchState *env, uint64_t selector);
void helper_verr(X86CpuArchState *env, uint64_t selector);
void helper_verw(X86CpuArchState *env, uint64_t selector);
void helper_rsm(X86CpuArchState *env);
void helper_check_io(X86CpuArchState *env, uint32_t port, uint32_t size);
void helper_svm_check_intercept(X86CpuArchState *env, uint32_t type);
void helper_svm_check_io(X86CpuArchState *env, uint32_t port, uint32_t param,
                         uint32_t next_eip_addend);
void helper_vmrun(X86CpuArchState *env, int aflag, int next_eip_addend);
void helper_vmload(X86CpuArchState *env, int aflag);
void helper_vmsave(X86CpuArchState *env, int aflag);
void helper_stgi(X86CpuArchState *env);
void helper_clgi(X86CpuArchState *env);
[[noreturn]] void helper_vmmcall(X86CpuArchState *env);
