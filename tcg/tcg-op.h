// Integer and control-flow IR emitters: the functions through which
// translators append ops to the stream of the translation under way.
#pragma once

#include "tcg/tcg.h"

// Generic builders.
TCGOpRecord *tcg_gen_op1(TCGOpcode opc, TCGType type, uint64_t a1);
TCGOpRecord *tcg_gen_op2(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2);
TCGOpRecord *tcg_gen_op3(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3);
TCGOpRecord *tcg_gen_op4(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4);
TCGOpRecord *tcg_gen_op5(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5);
TCGOpRecord *tcg_gen_op6(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6);

#define DECL_INT_EMITTERS(W, V)                                                        \
    void tcg_gen_discard_##W(V a);                                                     \
    void tcg_gen_mov_##W(V ret, V a);                                                  \
    void tcg_gen_movi_##W(V ret, int64_t k);                                           \
    void tcg_gen_add_##W(V ret, V a, V b);                                             \
    void tcg_gen_addi_##W(V ret, V a, int64_t k);                                      \
    void tcg_gen_sub_##W(V ret, V a, V b);                                             \
    void tcg_gen_subi_##W(V ret, V a, int64_t k);                                      \
    void tcg_gen_subfi_##W(V ret, int64_t k, V b);                                     \
    void tcg_gen_and_##W(V ret, V a, V b);                                             \
    void tcg_gen_andi_##W(V ret, V a, int64_t k);                                      \
    void tcg_gen_or_##W(V ret, V a, V b);                                              \
    void tcg_gen_ori_##W(V ret, V a, int64_t k);                                       \
    void tcg_gen_xor_##W(V ret, V a, V b);                                             \
    void tcg_gen_xori_##W(V ret, V a, int64_t k);                                      \
    void tcg_gen_not_##W(V ret, V a);                                                  \
    void tcg_gen_neg_##W(V ret, V a);                                                  \
    void tcg_gen_andc_##W(V ret, V a, V b);                                            \
    void tcg_gen_orc_##W(V ret, V a, V b);                                             \
    void tcg_gen_eqv_##W(V ret, V a, V b);                                             \
    void tcg_gen_nand_##W(V ret, V a, V b);                                            \
    void tcg_gen_nor_##W(V ret, V a, V b);                                             \
    void tcg_gen_shl_##W(V ret, V a, V b);                                             \
    void tcg_gen_shr_##W(V ret, V a, V b);                                             \
    void tcg_gen_sar_##W(V ret, V a, V b);                                             \
    void tcg_gen_shli_##W(V ret, V a, unsigned n);                                     \
    void tcg_gen_shri_##W(V ret, V a, unsigned n);                                     \
    void tcg_gen_sari_##W(V ret, V a, unsigned n);                                     \
    void tcg_gen_rotl_##W(V ret, V a, V b);                                            \
    void tcg_gen_rotr_##W(V ret, V a, V b);                                            \
    void tcg_gen_rotli_##W(V ret, V a, unsigned n);                                    \
    void tcg_gen_rotri_##W(V ret, V a, unsigned n);                                    \
    void tcg_gen_mul_##W(V ret, V a, V b);                                             \
    void tcg_gen_muli_##W(V ret, V a, int64_t k);                                      \
    void tcg_gen_div_##W(V ret, V a, V b);                                             \
    void tcg_gen_rem_##W(V ret, V a, V b);                                             \
    void tcg_gen_divu_##W(V ret, V a, V b);                                            \
    void tcg_gen_remu_##W(V ret, V a, V b);                                            \
    void tcg_gen_mulu2_##W(V rl, V rh, V a, V b);                                      \
    void tcg_gen_muls2_##W(V rl, V rh, V a, V b);                                      \
    void tcg_gen_mulsu2_##W(V rl, V rh, V a, V b);                                     \
    void tcg_gen_add2_##W(V rl, V rh, V al, V ah, V bl, V bh);                         \
    void tcg_gen_sub2_##W(V rl, V rh, V al, V ah, V bl, V bh);                         \
    void tcg_gen_addcio_##W(V r, V co, V a, V b, V ci);                                \
    void tcg_gen_clz_##W(V ret, V a, V b);                                             \
    void tcg_gen_clzi_##W(V ret, V a, uint64_t k);                                     \
    void tcg_gen_ctz_##W(V ret, V a, V b);                                             \
    void tcg_gen_ctzi_##W(V ret, V a, uint64_t k);                                     \
    void tcg_gen_ctpop_##W(V ret, V a);                                                \
    void tcg_gen_clrsb_##W(V ret, V a);                                                \
    void tcg_gen_setcond_##W(TCGCondition c, V ret, V a, V b);                         \
    void tcg_gen_setcondi_##W(TCGCondition c, V ret, V a, int64_t k);                  \
    void tcg_gen_negsetcond_##W(TCGCondition c, V ret, V a, V b);                      \
    void tcg_gen_negsetcondi_##W(TCGCondition c, V ret, V a, int64_t k);               \
    void tcg_gen_movcond_##W(TCGCondition c, V ret, V c1, V c2, V v1, V v2);           \
    void tcg_gen_brcond_##W(TCGCondition c, V a, V b, TCGBranchLabel *l);              \
    void tcg_gen_brcondi_##W(TCGCondition c, V a, int64_t k, TCGBranchLabel *l);       \
    void tcg_gen_extract_##W(V ret, V a, unsigned ofs, unsigned len);                  \
    void tcg_gen_sextract_##W(V ret, V a, unsigned ofs, unsigned len);                 \
    void tcg_gen_deposit_##W(V ret, V a, V b, unsigned ofs, unsigned len);             \
    void tcg_gen_deposit_z_##W(V ret, V b, unsigned ofs, unsigned len);                \
    void tcg_gen_extract2_##W(V ret, V al, V ah, unsigned ofs);                        \
    void tcg_gen_bswap16_##W(V ret, V a, int flags);                                   \
    void tcg_gen_smin_##W(V ret, V a, V b);                                            \
    void tcg_gen_smax_##W(V ret, V a, V b);                                            \
    void tcg_gen_umin_##W(V ret, V a, V b);                                            \
    void tcg_gen_umax_##W(V ret, V a, V b);                                            \
    void tcg_gen_ussub_##W(V ret, V a, V b);                                           \
    void tcg_gen_abs_##W(V ret, V a);                                                  \
    void tcg_gen_ld_##W(V ret, TCGValuePtr base, intptr_t ofs);                        \
    void tcg_gen_ld8u_##W(V ret, TCGValuePtr base, intptr_t ofs);                      \
    void tcg_gen_ld8s_##W(V ret, TCGValuePtr base, intptr_t ofs);                      \
    void tcg_gen_ld16u_##W(V ret, TCGValuePtr base, intptr_t ofs);                     \
    void tcg_gen_ld16s_##W(V ret, TCGValuePtr base, intptr_t ofs);                     \
    void tcg_gen_st_##W(V a, TCGValuePtr base, intptr_t ofs);                          \
    void tcg_gen_st8_##W(V a, TCGValuePtr base, intptr_t ofs);                         \
    void tcg_gen_st16_##W(V a, TCGValuePtr base, intptr_t ofs);

DECL_INT_EMITTERS(i32, TCGValueI32)
DECL_INT_EMITTERS(i64, TCGValueI64)
#undef DECL_INT_EMITTERS
// R = the low 32 bits of A rotated left (LEFT) or right by K (1 to 31),
// zero-extended: one op (see tcg_z32_rotate).
void tcg_gen_rotli_z32(TCGValueI64 r, TCGValueI64 a, unsigned k, bool left);

// Byte and halfword swaps.
void tcg_gen_bswap32_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_bswap32_i64(TCGValueI64 ret, TCGValueI64 a, int flags);
void tcg_gen_bswap64_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_hswap_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_hswap_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_wswap_i64(TCGValueI64 ret, TCGValueI64 a);

// R = A + B on N-word numbers (N at least 3), word 0 the least significant.
void tcg_gen_addN_i64(unsigned n, TCGValueI64 *r, TCGValueI64 *a, TCGValueI64 *b);

void tcg_gen_ld32u_i64(TCGValueI64 ret, TCGValuePtr base, intptr_t ofs);
void tcg_gen_ld32s_i64(TCGValueI64 ret, TCGValuePtr base, intptr_t ofs);
void tcg_gen_st32_i64(TCGValueI64 a, TCGValuePtr base, intptr_t ofs);

// Conversions.
void tcg_gen_ext_i32_i64(TCGValueI64 ret, TCGValueI32 a);
void tcg_gen_extu_i32_i64(TCGValueI64 ret, TCGValueI32 a);
void tcg_gen_extrl_i64_i32(TCGValueI32 ret, TCGValueI64 a);
void tcg_gen_extrh_i64_i32(TCGValueI32 ret, TCGValueI64 a);
void tcg_gen_concat_i32_i64(TCGValueI64 ret, TCGValueI32 lo, TCGValueI32 hi);
void tcg_gen_extr_i64_i32(TCGValueI32 lo, TCGValueI32 hi, TCGValueI64 a);
void tcg_gen_extr32_i64(TCGValueI64 lo, TCGValueI64 hi, TCGValueI64 a);
void tcg_gen_concat32_i64(TCGValueI64 ret, TCGValueI64 lo, TCGValueI64 hi);

// 128-bit values.
void tcg_gen_mov_i128(TCGValueI128 ret, TCGValueI128 a);
void tcg_gen_concat_i64_i128(TCGValueI128 ret, TCGValueI64 lo, TCGValueI64 hi);
void tcg_gen_extr_i128_i64(TCGValueI64 lo, TCGValueI64 hi, TCGValueI128 a);
// A new value of the translation block holding zero; the caller owns it.
TCGValueI128 tcg_zero_i128(void);
void tcg_gen_ld_i128(TCGValueI128 ret, TCGValuePtr base, intptr_t ofs);
void tcg_gen_st_i128(TCGValueI128 val, TCGValuePtr base, intptr_t ofs);

// Helper calls: result slot (or null), then the argument slots.
void tcg_gen_call0(void *func, TCGHelperDescriptor *info, TCGValue *ret);
void tcg_gen_call1(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1);
void tcg_gen_call2(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2);
void tcg_gen_call3(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3);
void tcg_gen_call4(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4);
void tcg_gen_call5(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5);
void tcg_gen_call6(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5, TCGValue *t6);
void tcg_gen_call7(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5, TCGValue *t6,
                   TCGValue *t7);

// Control flow and block exits.
void tcg_gen_set_label(TCGBranchLabel *l);
void tcg_gen_br(TCGBranchLabel *l);
void tcg_gen_exit_tb(const TranslatedBlock *tb, unsigned idx);
void tcg_gen_goto_tb(unsigned idx);
// tcg_gen_goto_tb(IDX), then tcg_gen_movi_i64(PC, VAL) and
// tcg_gen_exit_tb(TB, IDX), as one op.
void tcg_gen_goto_tb_pc(unsigned idx, TCGValueI64 pc, uint64_t val, const TranslatedBlock *tb);
// tcg_gen_goto_tb(IDX), then tcg_gen_exit_tb(TB, IDX), as one op.
void tcg_gen_goto_tb_exit(unsigned idx, const TranslatedBlock *tb);
void tcg_gen_lookup_and_goto_ptr_to(TCGValuePtr ptr);
void tcg_gen_mb(unsigned bar);
void tcg_gen_insn_start(uint64_t a, uint64_t b, uint64_t c);

// Extensions.
void tcg_gen_ext8u_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_ext8s_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_ext16u_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_ext16s_i32(TCGValueI32 ret, TCGValueI32 a);
void tcg_gen_ext8u_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_ext8s_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_ext16u_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_ext16s_i64(TCGValueI64 ret, TCGValueI64 a);
void tcg_gen_ext32u_i64(TCGValueI64 ret, TCGValueI64 a);
// Q = A / B and R = A % B, unsigned, from one division where the host has it.
void tcg_gen_divremu_i64(TCGValueI64 q, TCGValueI64 r, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_ext32s_i64(TCGValueI64 ret, TCGValueI64 a);
