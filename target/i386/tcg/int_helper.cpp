// Integer run-time helpers: division with its divide-error cases.
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"

// Implements x86 division, the BMI2 bit deposit and extract, BOUND, INTO and a CR4 check as calls
// from translated code. The division helpers take the dividend from EAX and EDX in env, check for
// a zero divisor and an oversized quotient, and write the registers last, so a #DE leaves them as
// they were. Exceptions raised with a return address need GETPC() evaluated in the helper that
// generated code called directly; in a nested function it could name a place in the helper
// instead.
#define GETPC() ((uintptr_t)__builtin_return_address(0))

// Divides AX by an 8-bit divisor, quotient to AL and remainder to AH. AX = 0x0105 by 2 gives 130
// and 1, so AX becomes 0x0182.
void helper_divb_AL(X86CpuArchState *env, uint64_t t0)
{
    unsigned num = (uint16_t)env->regs[R_EAX];
    unsigned den = (uint8_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    unsigned q = num / den;
    // A quotient too big for AL is a divide error too: 0x0200 / 1 = 512.
    if (q > 0xff) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    unsigned r = num % den;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | (r << 8) | q;
}

// C++ division truncates toward zero and the remainder takes the dividend's sign, as IDIV
// requires: -7 / 2 gives AL = 0xfd (-3) and AH = 0xff (-1).
void helper_idivb_AL(X86CpuArchState *env, uint64_t t0)
{
    int num = (int16_t)env->regs[R_EAX];
    int den = (int8_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    int q = num / den;
    if (q != (int8_t)q) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    int r = num % den;
    // The uint8_t casts stop a negative result from sign-extending over AH and the upper register
    // bits.
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | ((uint8_t)r << 8) | (uint8_t)q;
}

void helper_divw_AX(X86CpuArchState *env, uint64_t t0)
{
    // DX is widened to uint32_t before the shift; as a promoted int, a value of 0x8000 or more
    // would overflow.
    uint32_t num = (uint16_t)env->regs[R_EAX] | ((uint32_t)(uint16_t)env->regs[R_EDX] << 16);
    uint32_t den = (uint16_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    uint32_t q = num / den;
    if (q > 0xffff) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    uint32_t r = num % den;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | q;
    env->regs[R_EDX] = (env->regs[R_EDX] & ~(uint64_t)0xffff) | r;
}

void helper_idivw_AX(X86CpuArchState *env, uint64_t t0)
{
    int32_t num = (int32_t)((uint16_t)env->regs[R_EAX] | ((uint32_t)env->regs[R_EDX] << 16));
    int32_t den = (int16_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    // Divided in 64 bits because INT32_MIN / -1 = 2147483648 does not fit int32_t. The range check
    // then rejects it before the 32-bit % below could overflow.
    int64_t q = (int64_t)num / den;
    if (q != (int16_t)q) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    int32_t r = num % den;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | (uint16_t)q;
    env->regs[R_EDX] = (env->regs[R_EDX] & ~(uint64_t)0xffff) | (uint16_t)r;
}

void helper_divl_EAX(X86CpuArchState *env, uint64_t t0)
{
    uint64_t num = (uint32_t)env->regs[R_EAX] | ((uint64_t)(uint32_t)env->regs[R_EDX] << 32);
    uint32_t den = (uint32_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    uint64_t q = num / den;
    if (q > 0xffffffffu) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    // A 32-bit result clears the upper half of the register, whereas the 8- and 16-bit forms
    // preserve the bits above.
    env->regs[R_EAX] = (uint32_t)q;
    env->regs[R_EDX] = (uint32_t)(num % den);
}

void helper_idivl_EAX(X86CpuArchState *env, uint64_t t0)
{
    int64_t num = (int64_t)((uint32_t)env->regs[R_EAX] | ((uint64_t)env->regs[R_EDX] << 32));
    int32_t den = (int32_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    // This one quotient overflows int64_t, which is undefined in C++ and traps on x86 hosts, so it
    // must be caught before the division.
    if (num == INT64_MIN && den == -1) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    int64_t q = num / den;
    if (q != (int32_t)q) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    env->regs[R_EAX] = (uint32_t)q;
    env->regs[R_EDX] = (uint32_t)(num % den);
}

void helper_divq_EAX(X86CpuArchState *env, uint64_t t0)
{
    unsigned __int128 num = ((unsigned __int128)env->regs[R_EDX] << 64) | env->regs[R_EAX];
    uint64_t den = t0;
    // The quotient fits 64 bits exactly when the high half is below the divisor: RDX = 1 with
    // divisor 1 would give at least 2^64.
    if (den == 0 || env->regs[R_EDX] >= den) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    env->regs[R_EAX] = (uint64_t)(num / den);
    env->regs[R_EDX] = (uint64_t)(num % den);
}

void helper_idivq_EAX(X86CpuArchState *env, uint64_t t0)
{
    __int128 num = (__int128)(((unsigned __int128)env->regs[R_EDX] << 64) | env->regs[R_EAX]);
    int64_t den = (int64_t)t0;
    if (den == 0) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    if (den == -1) {
        // Negating INT64_MIN gives 2^63, one more than int64_t can hold.
        if (num == (__int128)INT64_MIN) {
            raise_exception_ra(env, EXCP00_DIVZ, GETPC());
        }
        if (num != (int64_t)num) {
            raise_exception_ra(env, EXCP00_DIVZ, GETPC());
        }
        env->regs[R_EAX] = (uint64_t)-(int64_t)num;
        env->regs[R_EDX] = 0;
        return;
    }
    __int128 q = num / den;
    if (q != (int64_t)q) {
        raise_exception_ra(env, EXCP00_DIVZ, GETPC());
    }
    env->regs[R_EAX] = (uint64_t)(int64_t)q;
    env->regs[R_EDX] = (uint64_t)(int64_t)(num % den);
}

// Parallel bit deposit and extract (BMI2).
uint64_t helper_pdep(uint64_t src, uint64_t mask)
{
    uint64_t dest = 0;
    // Walks the mask from its lowest set bit while BIT steps through the source from bit 0. With
    // src 0b101 and mask 0b11010 the targets are 2, 8 and 16; the first and third are filled,
    // giving 0b10010. An empty mask gives 0.
    for (uint64_t bit = 1; mask; bit <<= 1) {
        // Isolates the lowest set bit, as -mask keeps that bit and inverts those above it.
        uint64_t lowest = mask & -mask;
        if (src & bit) {
            dest |= lowest;
        }
        mask &= mask - 1;
    }
    return dest;
}

uint64_t helper_pext(uint64_t src, uint64_t mask)
{
    uint64_t dest = 0;
    // The reverse walk: source bits under the mask are packed downwards from bit 0. With src
    // 0b10010 and mask 0b11010 the result is 0b101.
    for (uint64_t bit = 1; mask; bit <<= 1) {
        uint64_t lowest = mask & -mask;
        if (src & lowest) {
            dest |= bit;
        }
        mask &= mask - 1;
    }
    return dest;
}

// BOUND: the signed index against the two bounds at ADDR; #BR outside.
static void bound_check(X86CpuArchState *env, uint64_t addr, int64_t index, int ot, uintptr_t ra)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    int mmu_idx = cpu->ops->mmu_index(cpu, false);
    int64_t lo, hi;
    if (ot == 1) {
        uint32_t oi = make_memop_idx(GMO_16, (unsigned)mmu_idx);
        lo = (int16_t)helper_lduw_mmu(env, addr, oi, ra);
        // The address of the upper bound wraps at 32 bits: with addr 0xfffffffe it is read from 0.
        hi = (int16_t)helper_lduw_mmu(env, (uint32_t)(addr + 2), oi, ra);
        // Only the low half counts, as a signed value, so an index of 0xffff is compared as -1.
        index = (int16_t)index;
    } else {
        uint32_t oi = make_memop_idx(GMO_32, (unsigned)mmu_idx);
        lo = (int32_t)helper_ldul_mmu(env, addr, oi, ra);
        hi = (int32_t)helper_ldul_mmu(env, (uint32_t)(addr + 4), oi, ra);
        index = (int32_t)index;
    }
    // Both bounds are inclusive: with 0 and 9, an index of 9 passes and 10 raises.
    if (index < lo || index > hi) {
        raise_exception_ra(env, EXCP05_BOUND, ra);
    }
}

void helper_boundw(X86CpuArchState *env, uint64_t addr, uint64_t index)
{
    // GETPC() is taken here and passed down, so that a fault in the loads or a #BR refers to the
    // generated code.
    bound_check(env, addr, (int64_t)index, 1, GETPC());
}

void helper_boundl(X86CpuArchState *env, uint64_t addr, uint64_t index)
{
    bound_check(env, addr, (int64_t)index, 2, GETPC());
}

// #UD unless one of the MASK bits of CR4 is set.
void helper_cr4_testbit(X86CpuArchState *env, uint32_t bit)
{
    // With several bits in the mask one set bit is enough; a mask of 0 raises every time.
    if (!(env->cr[4] & bit)) {
        raise_exception_ra(env, EXCP06_ILLOP, GETPC());
    }
}

// INTO: interrupt 4 when OF is set.
void helper_into(X86CpuArchState *env, int next_eip_addend)
{
    // OF is worked out from the condition-code state in env, so that state must be stored there
    // before the call.
    if (cpu_cc_compute_all(env) & CC_O) {
        raise_interrupt(env, EXCP04_INTO, next_eip_addend);
    }
}

