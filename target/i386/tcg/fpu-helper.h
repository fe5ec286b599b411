// The x87 unit of the x86 translator's run-time helpers: the register stack,
// the status and control words, the soft-float environments they drive,
// arithmetic, conversions, comparisons, constants, BCD and the
// transcendental functions. The save and restore of the x87 and extended
// state is in xsave-helper.h.
//
// Sources: fpu-helper.cpp (stack, control, arithmetic, conversions),
// fpu-helper-mem.cpp (guest memory operands and FWAIT), fpu-helper-trans.cpp
// (FPTAN, FSIN, FCOS, FSINCOS through the host library),
// fpu-helper-precise.cpp (F2XM1, FYL2X, FYL2XP1, FPATAN).
//
// Every helper takes the CPU state record first. Helpers that touch guest
// memory or may raise a guest exception take the host return address of the
// translated code that called them (`ra`) last.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

// Status word bits.
enum {
    FPUS_IE = 1u << 0,
    FPUS_DE = 1u << 1,
    FPUS_ZE = 1u << 2,
    FPUS_OE = 1u << 3,
    FPUS_UE = 1u << 4,
    FPUS_PE = 1u << 5,
    FPUS_SF = 1u << 6,
    FPUS_SE = 1u << 7,
    FPUS_C0 = 1u << 8,
    FPUS_C1 = 1u << 9,
    FPUS_C2 = 1u << 10,
    FPUS_C3 = 1u << 14,
    FPUS_B = 1u << 15,
};

// MXCSR bits.
enum {
    MXCSR_IE = 1u << 0,
    MXCSR_DE = 1u << 1,
    MXCSR_ZE = 1u << 2,
    MXCSR_OE = 1u << 3,
    MXCSR_UE = 1u << 4,
    MXCSR_PE = 1u << 5,
    MXCSR_DAZ = 1u << 6,
    MXCSR_RC_SHIFT = 13,
    MXCSR_FZ = 1u << 15,
};

// Visible status word and tag forms.
uint16_t x87_status_word(const X86CpuArchState *env);
uint16_t x87_full_tag_word(const X86CpuArchState *env);
uint8_t x87_abridged_tag(const X86CpuArchState *env);

// Environments.
void cpu_init_fp_statuses(X86CpuArchState *env);
void update_fp_status(X86CpuArchState *env);
void update_mxcsr_status(X86CpuArchState *env);
void update_mxcsr_from_sse_status(X86CpuArchState *env);
uint16_t save_exception_flags(X86CpuArchState *env);
void merge_exception_flags(X86CpuArchState *env, uint16_t saved);

// Stack and control.
void helper_fpush(X86CpuArchState *env);
void helper_fpop(X86CpuArchState *env);
void helper_fdecstp(X86CpuArchState *env);
void helper_fincstp(X86CpuArchState *env);
void helper_ffree_STN(X86CpuArchState *env, int st_index);
uint32_t helper_fnstsw(X86CpuArchState *env);
uint32_t helper_fnstcw(X86CpuArchState *env);
void helper_fldcw(X86CpuArchState *env, uint32_t val);
void helper_fclex(X86CpuArchState *env);
void helper_fninit(X86CpuArchState *env);
void helper_fwait(X86CpuArchState *env);
void helper_update_mxcsr(X86CpuArchState *env);
void helper_ldmxcsr(X86CpuArchState *env, uint32_t val);

// Loads and stores.
void helper_flds_FT0(X86CpuArchState *env, uint32_t val);
void helper_fldl_FT0(X86CpuArchState *env, uint64_t val);
void helper_fildl_FT0(X86CpuArchState *env, int32_t val);
void helper_flds_ST0(X86CpuArchState *env, uint32_t val);
void helper_fldl_ST0(X86CpuArchState *env, uint64_t val);
void helper_fildl_ST0(X86CpuArchState *env, int32_t val);
void helper_fildll_ST0(X86CpuArchState *env, int64_t val);
uint32_t helper_fsts_ST0(X86CpuArchState *env);
uint64_t helper_fstl_ST0(X86CpuArchState *env);
int32_t helper_fist_ST0(X86CpuArchState *env);
int32_t helper_fistl_ST0(X86CpuArchState *env);
int64_t helper_fistll_ST0(X86CpuArchState *env);
int32_t helper_fistt_ST0(X86CpuArchState *env);
int32_t helper_fisttl_ST0(X86CpuArchState *env);
int64_t helper_fisttll_ST0(X86CpuArchState *env);
void helper_fldt_ST0(X86CpuArchState *env, uint64_t ptr);
void helper_fstt_ST0(X86CpuArchState *env, uint64_t ptr);
void helper_fbld_ST0(X86CpuArchState *env, uint64_t ptr);
void helper_fbst_ST0(X86CpuArchState *env, uint64_t ptr);
// The packed BCD conversions on a 10-byte image, without memory access.
void x87_fbld_bytes(X86CpuArchState *env, const uint8_t bcd[10]);
void x87_fbst_bytes(X86CpuArchState *env, uint8_t bcd[10]);

// Register moves.
void helper_fmov_ST0_FT0(X86CpuArchState *env);
void helper_fmov_FT0_STN(X86CpuArchState *env, int st_index);
void helper_fmov_ST0_STN(X86CpuArchState *env, int st_index);
void helper_fmov_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fxchg_ST0_STN(X86CpuArchState *env, int st_index);

// Comparisons.
void helper_fcom_ST0_FT0(X86CpuArchState *env);
void helper_fucom_ST0_FT0(X86CpuArchState *env);
void helper_fcomi_ST0_FT0(X86CpuArchState *env);
void helper_fucomi_ST0_FT0(X86CpuArchState *env);

// Arithmetic.
void helper_fadd_ST0_FT0(X86CpuArchState *env);
void helper_fmul_ST0_FT0(X86CpuArchState *env);
void helper_fsub_ST0_FT0(X86CpuArchState *env);
void helper_fsubr_ST0_FT0(X86CpuArchState *env);
void helper_fdiv_ST0_FT0(X86CpuArchState *env);
void helper_fdivr_ST0_FT0(X86CpuArchState *env);
void helper_fadd_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fmul_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fsub_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fsubr_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fdiv_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fdivr_STN_ST0(X86CpuArchState *env, int st_index);
void helper_fchs_ST0(X86CpuArchState *env);
void helper_fabs_ST0(X86CpuArchState *env);
void helper_fxam_ST0(X86CpuArchState *env);
void helper_fsqrt(X86CpuArchState *env);
void helper_frndint(X86CpuArchState *env);
void helper_fscale(X86CpuArchState *env);
void helper_fxtract(X86CpuArchState *env);
void helper_fprem(X86CpuArchState *env);
void helper_fprem1(X86CpuArchState *env);

// Constants (ST0 written in place; the translator pushes first).
void helper_fld1_ST0(X86CpuArchState *env);
void helper_fldl2t_ST0(X86CpuArchState *env);
void helper_fldl2e_ST0(X86CpuArchState *env);
void helper_fldpi_ST0(X86CpuArchState *env);
void helper_fldlg2_ST0(X86CpuArchState *env);
void helper_fldln2_ST0(X86CpuArchState *env);
void helper_fldz_ST0(X86CpuArchState *env);
void helper_fldz_FT0(X86CpuArchState *env);

// Transcendental functions through the host library (C2 set and nothing
// else changed when |ST0| > 2^63).
void helper_fptan(X86CpuArchState *env);
void helper_fsin(X86CpuArchState *env);
void helper_fcos(X86CpuArchState *env);
void helper_fsincos(X86CpuArchState *env);

// 128-bit significand routines: a right shift that ORs every bit shifted
// out into bit 0, and a 64-bit quotient estimate of a0:a1 / b (b with its
// top bit set) at most 2 too large, all ones when b <= a0.
void shift128RightJamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1);
uint64_t estimateDiv128To64(uint64_t a0, uint64_t a1, uint64_t b);

// Base-2 logarithms: ST1 := ST1 x log2(ST0), ST1 := ST1 x log2(ST0 + 1);
// the arctangent ST1 := arctan(ST1 / ST0) in the quadrant of the pair. All
// pop.
void helper_fyl2x(X86CpuArchState *env);
void helper_fyl2xp1(X86CpuArchState *env);
void helper_fpatan(X86CpuArchState *env);
// ST0 := 2^ST0 - 1 for |ST0| <= 1.
void helper_f2xm1(X86CpuArchState *env);
