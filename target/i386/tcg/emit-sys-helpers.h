// Call emission for the system emitters: the helper descriptors' type
// masks and the argument wrappers, and the declarations of the segment,
// SMM, SYSCALL, I/O-permission and SVM helpers they call.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/system/insn-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "tcg/tcg.h"

// Turns a helper's name and signature into a descriptor, and a call into an argument array for
// tcg_gen_callN. SYS_HELPER defines info_NAME with a type mask built here, one field for the
// result and one for each of five arguments; SYS_CALL then refers to that object by name. The
// arguments are untyped pointers once wrapped, so the compiler does not check their count or width
// against the mask.
#define SYS_TM(r, a1, a2, a3, a4, a5)                                                      \
    (dh_typemask(dh_typecode_##r, 0) | dh_typemask(dh_typecode_##a1, 1) |                  \
     dh_typemask(dh_typecode_##a2, 2) | dh_typemask(dh_typecode_##a3, 3) |                \
     dh_typemask(dh_typecode_##a4, 4) | dh_typemask(dh_typecode_##a5, 5))
// Fills the unused argument slots of a descriptor.
#define dh_typecode_none dh_typecode_void

// A helper that may read and write the translator's globals.
#define SYS_HELPER(name, r, a1, a2, a3, a4, a5, flags)                                     \
    static TCGHelperDescriptor info_##name = {(void *)helper_##name, #name, 0,              \
                                              SYS_TM(r, a1, a2, a3, a4, a5), flags}

static inline TCGValue *sys_env_arg(void)
{
    return tcgv_ptr_temp(tcg_env);
}
// The overloads pick the wrapper by width; the caller must pass the width its descriptor names.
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
// Puts the CPU state in front as first argument. Pass nullptr as ret for a void helper.
#define SYS_CALL(name, ret, ...)                                                           \
    do {                                                                                   \
        TCGValue *args_[] = {sys_env_arg(), __VA_ARGS__};                                  \
        tcg_gen_callN(info_##name.func, &info_##name, (ret), args_);                       \
    } while (0)
// For helpers that take the CPU state alone.
#define SYS_CALL0(name, ret)                                                               \
    do {                                                                                   \
        TCGValue *args_[] = {sys_env_arg()};                                               \
        tcg_gen_callN(info_##name.func, &info_##name, (ret), args_);                       \
    } while (0)
