// The save and restore helpers for translated code: guest memory through
// the runtime's prepared accesses, faults raised before any change.
#include "target/i386/cpu-control.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpuid.h"
#include "target/i386/tcg/fpu-helper.h"
#include "target/i386/tcg/system/access.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/tcg/xsave-helper.h"

// Runs the x87, SSE and XSAVE-family instructions that touch memory or XCR0 on behalf of
// translated code. A memory helper makes its enable and alignment checks, has access_prepare cover
// the guest range, then hands an FpuMem over that access to the x87_do_* routine, which does the
// layout work. Restores finish by updating what depends on the loaded state. The return address
// must be taken in the helper that translated code calls and passed down as ra: expanded in a
// nested function, the macro could yield an address inside the helper instead.
#define FPU_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

enum { CR4_OSXSAVE_MASK = 1u << 18 };

namespace {

// The ctx of these adapters is the second member of FpuMem, so it must be an X86Access that
// outlives the x87_do_* call; the helpers keep it on their own stack.
uint16_t ac_ldw(void *ctx, uint64_t addr)
{
    return access_ldw((X86Access *)ctx, addr);
}
uint32_t ac_ldl(void *ctx, uint64_t addr)
{
    return access_ldl((X86Access *)ctx, addr);
}
uint64_t ac_ldq(void *ctx, uint64_t addr)
{
    return access_ldq((X86Access *)ctx, addr);
}
void ac_stw(void *ctx, uint64_t addr, uint16_t val)
{
    access_stw((X86Access *)ctx, addr, val);
}
void ac_stl(void *ctx, uint64_t addr, uint32_t val)
{
    access_stl((X86Access *)ctx, addr, val);
}
void ac_stq(void *ctx, uint64_t addr, uint64_t val)
{
    access_stq((X86Access *)ctx, addr, val);
}

// Filled by position: loads of 16, 32 and 64 bits, then stores in the same order, which must match
// the members of FpuMemOps.
const FpuMemOps access_ops = {ac_ldw, ac_ldl, ac_ldq, ac_stw, ac_stl, ac_stq};

// Loading an image with ES clear ends the FPU error handshake.
void release_ignne(X86CpuArchState *env)
{
    // Tests the status word now in env, so callers run this after the restore routine, not before.
    if (!(env->fpus & FPUS_SE)) {
        cpu_clear_ignne();
    }
}

// Comes before the alignment checks in its callers, so a misaligned operand with OSXSAVE clear
// gives #UD, not #GP.
void check_xsave_enabled(X86CpuArchState *env, uintptr_t ra)
{
    if (!(env->cr[4] & CR4_OSXSAVE_MASK)) {
        raise_exception_ra(env, EXCP06_ILLOP, ra);
    }
}

void do_xsave(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm, uint64_t inuse, uint64_t opt, uintptr_t ra)
{
    check_xsave_enabled(env, ra);
    // The area must be 64-byte aligned: 0x1040 passes, 0x1050 leaves 0x10 and raises #GP(0).
    if (ptr & 63) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    // The area as the save routine lays it out: the header is always
    // written, and every component of RFBM may be.
    uint32_t size = x87_xsave_area_end(rfbm & env->xcr0);
    X86Access ac;
    access_prepare(&ac, env, ptr, size, MMU_DATA_STORE, ra);
    FpuMem m = {&access_ops, &ac};
    x87_do_xsave(env, &m, ptr, rfbm, inuse, opt);
}

}  // namespace

void helper_fstenv(X86CpuArchState *env, uint64_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, x87_env_size(data32), MMU_DATA_STORE, FPU_GETPC());
    FpuMem m = {&access_ops, &ac};
    x87_do_fstenv(env, &m, ptr, data32);
}

void helper_fldenv(X86CpuArchState *env, uint64_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, x87_env_size(data32), MMU_DATA_LOAD, FPU_GETPC());
    FpuMem m = {&access_ops, &ac};
    x87_do_fldenv(env, &m, ptr, data32);
    release_ignne(env);
}

void helper_fsave(X86CpuArchState *env, uint64_t ptr, int data32)
{
    X86Access ac;
    // The eight data registers of 10 bytes each follow the environment, hence the extra 80 bytes.
    access_prepare(&ac, env, ptr, x87_env_size(data32) + 80, MMU_DATA_STORE, FPU_GETPC());
    FpuMem m = {&access_ops, &ac};
    x87_do_fsave(env, &m, ptr, data32);
}

void helper_frstor(X86CpuArchState *env, uint64_t ptr, int data32)
{
    X86Access ac;
    access_prepare(&ac, env, ptr, x87_env_size(data32) + 80, MMU_DATA_LOAD, FPU_GETPC());
    FpuMem m = {&access_ops, &ac};
    x87_do_frstor(env, &m, ptr, data32);
    release_ignne(env);
}

void helper_fxsave(X86CpuArchState *env, uint64_t ptr)
{
    uintptr_t ra = FPU_GETPC();
    if (ptr & 15) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    X86Access ac;
    access_prepare(&ac, env, ptr, 512, MMU_DATA_STORE, ra);
    FpuMem m = {&access_ops, &ac};
    x87_do_fxsave(env, &m, ptr);
}

void helper_fxrstor(X86CpuArchState *env, uint64_t ptr)
{
    uintptr_t ra = FPU_GETPC();
    if (ptr & 15) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    X86Access ac;
    access_prepare(&ac, env, ptr, 512, MMU_DATA_LOAD, ra);
    FpuMem m = {&access_ops, &ac};
    x87_do_fxrstor(env, &m, ptr);
    release_ignne(env);
}

void helper_xsave(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm)
{
    // All ones as the opt mask excludes no component; helper_xsaveopt passes the in-use set there
    // instead.
    do_xsave(env, ptr, rfbm, x87_xinuse(env), ~0ull, FPU_GETPC());
}

void helper_xsaveopt(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm)
{
    uint64_t inuse = x87_xinuse(env);
    do_xsave(env, ptr, rfbm, inuse, inuse, FPU_GETPC());
}

void helper_xrstor(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm)
{
    uintptr_t ra = FPU_GETPC();
    check_xsave_enabled(env, ra);
    if (ptr & 63) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    X86Access ac;
    // 576 is the 512-byte legacy area plus the 64-byte header, enough to check the header and read
    // XSTATE_BV before the full size is known.
    access_prepare(&ac, env, ptr, 576, MMU_DATA_LOAD, ra);
    FpuMem m = {&access_ops, &ac};
    if (x87_xrstor_check(env, &m, ptr)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    uint64_t bv = access_ldq(&ac, ptr + 512);
    // Only components also present in the image count, so memory of absent ones cannot fault. With
    // RFBM and XCR0 both 7, an XSTATE_BV of 3 needs no more than 576 bytes, while 7 adds the
    // 256-byte YMM part and gives 832.
    uint32_t size = x87_xsave_area_end(rfbm & env->xcr0 & bv);
    if (size > 576) {
        // Prepared again in place: m points at ac, so the restore below sees the wider range.
        access_prepare(&ac, env, ptr, size, MMU_DATA_LOAD, ra);
    }
    bool pkru_changed = x87_do_xrstor(env, &m, ptr, rfbm);
    // XSTATE_BV is left out of this test and the BNDCSR one, since a requested component absent
    // from the image is still reset to its initial state.
    if (rfbm & env->xcr0 & XSTATE_FP) {
        release_ignne(env);
    }
    X86Vcpu *cpu = x86_sys_cpu(env);
    if (rfbm & env->xcr0 & XSTATE_BNDCSR) {
        cpu_sync_bndcs_hflags(cpu);
    }
    if (pkru_changed && x86_cpu_tlb_flush_hook) {
        // Access rights depend on PKRU: every cached translation goes.
        x86_cpu_tlb_flush_hook(cpu);
    }
}

uint64_t helper_xgetbv(X86CpuArchState *env, uint32_t ecx)
{
    uintptr_t ra = FPU_GETPC();
    check_xsave_enabled(env, ra);
    if (ecx == 0) {
        return env->xcr0;
    }
    if (ecx == 1) {
        uint32_t r[4];
        cpu_x86_cpuid(x86_sys_cpu(env), 0xd, 1, r);
        // ECX=1 is valid only if CPUID leaf 0xD, subleaf 1 reports it in EAX bit 2; otherwise
        // control falls through to the #GP. With XCR0 7 and 3 in use, the result is 3.
        if (r[0] & (1u << 2)) {
            return env->xcr0 & x87_xinuse(env);
        }
    }
    raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
}

void helper_xsetbv(X86CpuArchState *env, uint32_t ecx, uint64_t mask)
{
    uintptr_t ra = FPU_GETPC();
    check_xsave_enabled(env, ra);
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint32_t r[4];
    cpu_x86_cpuid(cpu, 0xd, 0, r);
    uint64_t supported = r[0] | ((uint64_t)r[3] << 32);
    // XCR0 alone can be written, x87 must stay on, YMM needs SSE, unsupported bits are refused,
    // and the two bound-register bits go together. So 5 (x87 and YMM without SSE) raises #GP(0),
    // while 7 passes if CPUID offers it.
    bool bad = ecx != 0 || !(mask & XSTATE_FP) || (mask & (XSTATE_SSE | XSTATE_YMM)) == XSTATE_YMM ||
               (mask & ~supported) ||
               !(mask & XSTATE_BNDREGS) != !(mask & XSTATE_BNDCSR);
    if (bad) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    env->xcr0 = mask;
    // Both syncs follow the store because the flags they refresh depend on the new XCR0.
    cpu_sync_bndcs_hflags(cpu);
    cpu_sync_avx_hflag(cpu);
}
