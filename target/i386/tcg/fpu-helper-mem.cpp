// x87 helpers that reach guest memory or raise a guest exception: the
// 80-bit and packed BCD loads and stores, and FWAIT.
#include <string.h>

#include "target/i386/tcg/fpu-helper.h"
#include "target/i386/tcg/system/access.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"

enum { CR0_NE_MASK = 1u << 5 };

// The host return address of the calling helper, for faults at its guest
// instruction.
#define FPU_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

void helper_fldt_ST0(X86CpuArchState *env, uint64_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_LOAD, FPU_GETPC());
    uint64_t low = access_ldq(&ac, ptr);
    uint16_t high = access_ldw(&ac, ptr + 8);
    helper_fpush(env);
    X87Register &r = env->fpregs[env->fp_top];
    r.low = low;
    r.high = high;
}

void helper_fstt_ST0(X86CpuArchState *env, uint64_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_STORE, FPU_GETPC());
    const X87Register &r = env->fpregs[env->fp_top & 7];
    access_stq(&ac, ptr, r.low);
    access_stw(&ac, ptr + 8, r.high);
}

void helper_fbld_ST0(X86CpuArchState *env, uint64_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_LOAD, FPU_GETPC());
    uint8_t b[10];
    for (int k = 0; k < 10; k++) {
        b[k] = access_ldb(&ac, ptr + k);
    }
    x87_fbld_bytes(env, b);
}

void helper_fbst_ST0(X86CpuArchState *env, uint64_t ptr)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, 10, MMU_DATA_STORE, FPU_GETPC());
    uint8_t b[10];
    x87_fbst_bytes(env, b);
    for (int k = 0; k < 10; k++) {
        access_stb(&ac, ptr + k, b[k]);
    }
}

void helper_fwait(X86CpuArchState *env)
{
    if (!(env->fpus & FPUS_SE)) {
        return;
    }
    if (env->cr[0] & CR0_NE_MASK) {
        raise_exception_ra(env, EXCP10_COPR, FPU_GETPC());
    }
    fpu_check_raise_ferr_irq(env);
}
