// Vector IR emitters. Operands are vector value slots; the op's type is the
// base type of the output slot and VECE the element size code (0 to 3 for
// 8 to 64 bits).
#pragma once

#include <stdarg.h>

#include "tcg/tcg.h"

// Declares the vector emitters in three layers. The vec_gen functions record an op as it stands,
// the queries tell whether the host emits or expands it, and the tcg_gen functions choose a way by
// asking the queries first. Some emitters have no fallback, so code about to use a set of ops
// should check the whole list beforehand.
void vec_gen_2(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a);
void vec_gen_3(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b);
void vec_gen_4(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b,
               uint64_t c);
void vec_gen_6(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b,
               uint64_t c, uint64_t d, uint64_t e);

// 1: the host emits the op; -1: the host expands it; 0: not possible.
int tcg_can_emit_vec_op(TCGOpcode op, TCGType type, unsigned vece);
// Whether the host compares 64-bit elements unsigned (with AVX-512 mask
// registers).
bool tcg_target_vec_cmp_unsigned64(void);
// Meant for a -1 answer. The variable arguments are uint64_t for slots and unsigned for counts and
// conditions.
void tcg_expand_vec_op(TCGOpcode opc, TCGType type, unsigned vece, uint64_t a0, ...);
// True when every op of the zero-terminated LIST can be produced.
bool tcg_can_emit_vecop_list(const TCGOpcode *list, TCGType type, unsigned vece);

void tcg_gen_mov_vec(TCGValueVec r, TCGValueVec a);
void tcg_gen_dupi_vec(unsigned vece, TCGValueVec r, uint64_t a);
void tcg_gen_dup_i64_vec(unsigned vece, TCGValueVec r, TCGValueI64 a);
void tcg_gen_dup_i32_vec(unsigned vece, TCGValueVec r, TCGValueI32 a);
void tcg_gen_dup_mem_vec(unsigned vece, TCGValueVec r, TCGValuePtr b, intptr_t ofs);
void tcg_gen_ld_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs);
void tcg_gen_st_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs);
// Here r is the source: its low part, low_type wide, is stored at b + ofs.
void tcg_gen_stl_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs, TCGType low_type);

#define DECL_VEC3(name) void tcg_gen_##name##_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b);
DECL_VEC3(and) DECL_VEC3(or) DECL_VEC3(xor) DECL_VEC3(andc) DECL_VEC3(orc) DECL_VEC3(nand)
DECL_VEC3(nor) DECL_VEC3(eqv) DECL_VEC3(add) DECL_VEC3(sub) DECL_VEC3(mul) DECL_VEC3(ssadd)
DECL_VEC3(usadd) DECL_VEC3(sssub) DECL_VEC3(ussub) DECL_VEC3(smin) DECL_VEC3(umin)
DECL_VEC3(smax) DECL_VEC3(umax) DECL_VEC3(shlv) DECL_VEC3(shrv) DECL_VEC3(sarv)
DECL_VEC3(rotlv) DECL_VEC3(rotrv)
#undef DECL_VEC3

void tcg_gen_not_vec(unsigned vece, TCGValueVec r, TCGValueVec a);
void tcg_gen_neg_vec(unsigned vece, TCGValueVec r, TCGValueVec a);
void tcg_gen_abs_vec(unsigned vece, TCGValueVec r, TCGValueVec a);
// Immediate counts must lie between 0 and width - 1.
void tcg_gen_shli_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i);
void tcg_gen_shri_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i);
void tcg_gen_sari_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i);
void tcg_gen_rotli_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i);
void tcg_gen_rotri_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i);
// One run-time count for the whole vector, unlike shlv and its kin, where each element has its
// own.
void tcg_gen_shls_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s);
void tcg_gen_shrs_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s);
void tcg_gen_sars_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s);
void tcg_gen_rotls_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s);
// An element of r becomes all ones where the condition holds and zero elsewhere.
void tcg_gen_cmp_vec(TCGCondition cond, unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b);
// Works bit by bit: a where sel has a 1, b where it has a 0.
void tcg_gen_bitsel_vec(unsigned vece, TCGValueVec r, TCGValueVec sel, TCGValueVec a, TCGValueVec b);
// Takes c where the condition holds between a and b, and d elsewhere.
void tcg_gen_cmpsel_vec(TCGCondition cond, unsigned vece, TCGValueVec r, TCGValueVec a,
                        TCGValueVec b, TCGValueVec c, TCGValueVec d);
