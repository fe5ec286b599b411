// Run-time helpers of translated x86 code and the emitters of their calls.
#pragma once

#include <stdint.h>

#include "tcg/tcg.h"

// Declares both halves of the helper interface: the functions that run when translated code
// executes, and the gen_helper_ emitters that place calls to them while a block is translated.
// Helpers that need CPU state take env first, and the rest work on plain values. A changed helper
// signature also needs its type mask and args array changed in helper-gen.cpp, because the address
// is stored there as void * and the compiler cannot check the match.
struct X86CpuArchState;

// Exceptions (the system helpers).
[[noreturn]] void raise_exception(X86CpuArchState *env, int exception_index);
// RA is a host address inside the generated code, as GETPC() yields in a helper; it ties the
// exception to the guest instruction being executed.
[[noreturn]] void raise_exception_ra(X86CpuArchState *env, int exception_index, uintptr_t ra);
[[noreturn]] void raise_exception_err(X86CpuArchState *env, int exception_index, int error_code);
[[noreturn]] void raise_exception_err_ra(X86CpuArchState *env, int exception_index,
                                         int error_code, uintptr_t ra);
[[noreturn]] void helper_raise_exception(X86CpuArchState *env, int exception_index);
[[noreturn]] void helper_single_step(X86CpuArchState *env);
[[noreturn]] void raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend);
[[noreturn]] void helper_raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend);
[[noreturn]] void helper_icebp(X86CpuArchState *env);
// Not [[noreturn]]: it raises only when OF is set.
void helper_into(X86CpuArchState *env, int next_eip_addend);
void helper_rechecking_single_step(X86CpuArchState *env);

// Condition codes and EFLAGS.
uint64_t helper_cc_compute_all(uint64_t dst, uint64_t src1, uint64_t src2, int op);
// The condition-code helpers take the operands by value instead of env, which is what permits
// their PURE descriptors.
uint64_t helper_cc_compute_c(uint64_t dst, uint64_t src1, uint64_t src2, int op);
uint64_t helper_cc_compute_nz(uint64_t dst, uint64_t src1, int op);
// Gets its inputs from env, for use inside other helpers; helper_into tests CC_O in its result.
uint64_t cpu_cc_compute_all(X86CpuArchState *env);
uint64_t cpu_compute_eflags(X86CpuArchState *env);
void cpu_load_eflags(X86CpuArchState *env, uint64_t eflags, uint64_t update_mask);
uint64_t helper_read_eflags(X86CpuArchState *env);
// The mask is 32 bits wide here, matching the i32 slot of the descriptor, though cpu_load_eflags
// takes 64.
void helper_write_eflags(X86CpuArchState *env, uint64_t t0, uint32_t update_mask);

// Decimal adjustments.
void helper_aaa(X86CpuArchState *env);
void helper_aas(X86CpuArchState *env);
void helper_daa(X86CpuArchState *env);
void helper_das(X86CpuArchState *env);
uint64_t helper_aam(uint64_t value, uint64_t base);
uint64_t helper_aad(uint64_t value, uint64_t base);

// BIT is a mask, not a bit number.
void helper_cr4_testbit(X86CpuArchState *env, uint32_t bit);

// BOUND.
void helper_boundw(X86CpuArchState *env, uint64_t addr, uint64_t index);
void helper_boundl(X86CpuArchState *env, uint64_t addr, uint64_t index);

// Division.
void helper_divb_AL(X86CpuArchState *env, uint64_t t0);
// T0 is the divisor, cut to the operand size by the helper, so the caller need not extend it.
void helper_idivb_AL(X86CpuArchState *env, uint64_t t0);
void helper_divw_AX(X86CpuArchState *env, uint64_t t0);
void helper_idivw_AX(X86CpuArchState *env, uint64_t t0);
void helper_divl_EAX(X86CpuArchState *env, uint64_t t0);
void helper_idivl_EAX(X86CpuArchState *env, uint64_t t0);
void helper_divq_EAX(X86CpuArchState *env, uint64_t t0);
void helper_idivq_EAX(X86CpuArchState *env, uint64_t t0);

uint64_t helper_pdep(uint64_t src, uint64_t mask);
uint64_t helper_pext(uint64_t src, uint64_t mask);

// Call emitters.
void gen_helper_raise_exception(TCGValueI32 vector);
void gen_helper_single_step(void);
void gen_helper_rechecking_single_step(void);
void gen_helper_cc_compute_all(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                               TCGValueI64 src2, TCGValueI32 op);
void gen_helper_cc_compute_c(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                             TCGValueI64 src2, TCGValueI32 op);
void gen_helper_cc_compute_nz(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                              TCGValueI32 op);
void gen_helper_read_eflags(TCGValueI64 ret);
void gen_helper_write_eflags(TCGValueI64 t0, TCGValueI32 mask);
// OT 0 to 3 selects 8, 16, 32 or 64 bits.
void gen_helper_div(int ot, bool sign, TCGValueI64 t0);
void gen_helper_pdep(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 mask);
void gen_helper_pext(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 mask);
// FN must be one of the four env-only decimal adjustments above.
void gen_helper_adjust(void (*fn)(X86CpuArchState *));
void gen_helper_aam(TCGValueI64 ret, TCGValueI64 value, TCGValueI64 base);
void gen_helper_aad(TCGValueI64 ret, TCGValueI64 value, TCGValueI64 base);
void gen_helper_bound(int ot, TCGValueI64 addr, TCGValueI64 index);
void gen_helper_cr4_testbit(uint32_t bit);
// The two ints are translation-time constants, not TCG values.
void gen_helper_raise_interrupt(int intno, int next_eip_addend);
void gen_helper_into(int next_eip_addend);
void gen_helper_icebp(void);
void gen_helper_crc32(TCGValueI64 ret, TCGValueI32 crc, TCGValueI64 data, int bits);
// REP MOVS / REP STOS: the elements on the current pages at once
// (string-helper.cpp); RET the number done.
uint64_t helper_rep_bulk(X86CpuArchState *env, uint64_t src, uint64_t dst, uint32_t desc);
// DESC is embedded as a constant, so it must be known at translation time.
void gen_helper_rep_bulk(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 dst, uint32_t desc);
