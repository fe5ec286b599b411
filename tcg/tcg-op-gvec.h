// Generic vector operations on vector registers held in the CPU state:
// operands are byte offsets from a base pointer (the CPU state), OP_SIZE
// bytes are computed and the destination is zeroed up to MAX_SIZE.
#pragma once

#include "tcg/tcg.h"

#define GVEC_MAX_UNROLL 4

uint32_t simd_desc(uint32_t op_size, uint32_t max_size, int32_t data);
static inline uint32_t simd_maxsz(uint32_t desc) { return ((desc & 0xff) + 1) * 8; }
static inline uint32_t simd_oprsz(uint32_t desc)
{
    uint32_t code = (desc >> 8) & 3;
    return code == 2 ? simd_maxsz(desc) : code * 8 + 8;
}
static inline int32_t simd_data(uint32_t desc) { return (int32_t)desc >> 10; }
// The same decoding under the names the out-of-line helpers use.
static inline uint32_t simd_desc_max_size(uint32_t desc) { return simd_maxsz(desc); }
static inline uint32_t simd_desc_op_size(uint32_t desc) { return simd_oprsz(desc); }
static inline int32_t simd_desc_data(uint32_t desc) { return simd_data(desc); }

// Emitters of one out-of-line helper call: operand pointers, then the
// extra argument of the shape, then the descriptor.
typedef void GVecGen2Fn(TCGValuePtr d, TCGValuePtr a, TCGValueI32 desc);
typedef void GVecGen2iFn(TCGValuePtr d, TCGValuePtr a, TCGValueI64 c, TCGValueI32 desc);
typedef void GVecGen3Fn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValueI32 desc);
typedef void GVecGen4Fn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c,
                        TCGValueI32 desc);
typedef void GVecGen5Fn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c,
                        TCGValuePtr e, TCGValueI32 desc);
typedef void GVecGen2PtrFn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr p, TCGValueI32 desc);
typedef void GVecGen3PtrFn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr p,
                           TCGValueI32 desc);
typedef void GVecGen4PtrFn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c,
                           TCGValuePtr p, TCGValueI32 desc);
typedef void GVecGen5PtrFn(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c,
                           TCGValuePtr e, TCGValuePtr p, TCGValueI32 desc);

struct GVecExpansion2 {
    void (*int64_fn)(TCGValueI64, TCGValueI64);
    void (*int32_fn)(TCGValueI32, TCGValueI32);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec);
    GVecGen2Fn *fno;
    const TCGOpcode *vec_ops;
    int32_t data;
    uint8_t vece;
    bool int64_first;
    bool dest_is_input;
};

struct GVecExpansion3 {
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64);
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec);
    GVecGen3Fn *fno;
    const TCGOpcode *vec_ops;
    int32_t data;
    uint8_t vece;
    bool int64_first;
    bool dest_is_input;
};

struct GVecExpansion2i {
    void (*int64_fn)(TCGValueI64, TCGValueI64, int64_t);
    void (*int32_fn)(TCGValueI32, TCGValueI32, int32_t);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, int64_t);
    GVecGen2Fn *fno;       // the immediate travels as descriptor data
    GVecGen2iFn *fno_imm;  // the immediate travels as a 64-bit argument
    const TCGOpcode *vec_ops;
    uint8_t vece;
    bool int64_first;
    bool dest_is_input;
};

struct GVecExpansion2s {
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64);
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec);
    GVecGen2iFn *fno;
    const TCGOpcode *vec_ops;
    uint8_t vece;
    bool int64_first;
    bool scalar_is_first;
};

struct GVecExpansion3i {
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64, int64_t);
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32, int32_t);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec, int64_t);
    GVecGen3Fn *fno;
    const TCGOpcode *vec_ops;
    uint8_t vece;
    bool int64_first;
    bool dest_is_input;
    bool also_write_a;  // the function's first source is stored back to a
};

struct GVecExpansion4 {
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64, TCGValueI64);
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32, TCGValueI32);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec, TCGValueVec);
    GVecGen4Fn *fno;
    const TCGOpcode *vec_ops;
    int32_t data;
    uint8_t vece;
    bool int64_first;
    bool also_write_a;
};

struct GVecExpansion4i {
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64, TCGValueI64, int64_t);
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32, TCGValueI32, int32_t);
    void (*vec_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec, TCGValueVec, int64_t);
    GVecGen4Fn *fno;
    const TCGOpcode *vec_ops;
    uint8_t vece;
    bool int64_first;
};

void tcg_gen_gvec_2s(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                     TCGValueI64 c, const GVecExpansion2s *g);
void tcg_gen_gvec_2i(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                     int64_t c, const GVecExpansion2i *g);
void tcg_gen_gvec_2(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                    const GVecExpansion2 *g);
void tcg_gen_gvec_2_var(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                        uint32_t op_size, uint32_t max_size, const GVecExpansion2 *g);
void tcg_gen_gvec_3(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                    uint32_t max_size, const GVecExpansion3 *g);
void tcg_gen_gvec_3_var(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                        TCGValuePtr b_base, uint32_t b_off, uint32_t op_size, uint32_t max_size,
                        const GVecExpansion3 *g);
void tcg_gen_gvec_3i(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                     uint32_t max_size, int64_t c, const GVecExpansion3i *g);
void tcg_gen_gvec_4(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                    uint32_t op_size, uint32_t max_size, const GVecExpansion4 *g);
void tcg_gen_gvec_4i(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                     uint32_t op_size, uint32_t max_size, int64_t c, const GVecExpansion4i *g);

// Single out-of-line calls; operand offsets are relative to the CPU state.
void tcg_gen_gvec_2_ool(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                        int32_t data, GVecGen2Fn *fn);
void tcg_gen_gvec_2i_ool(uint32_t d_off, uint32_t a_off, TCGValueI64 c, uint32_t op_size,
                         uint32_t max_size, int32_t data, GVecGen2iFn *fn);
void tcg_gen_gvec_3_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                        uint32_t max_size, int32_t data, GVecGen3Fn *fn);
void tcg_gen_gvec_4_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t op_size, uint32_t max_size, int32_t data, GVecGen4Fn *fn);
void tcg_gen_gvec_5_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t e_off, uint32_t op_size, uint32_t max_size, int32_t data,
                        GVecGen5Fn *fn);
void tcg_gen_gvec_2_ptr(uint32_t d_off, uint32_t a_off, TCGValuePtr ptr, uint32_t op_size,
                        uint32_t max_size, int32_t data, GVecGen2PtrFn *fn);
void tcg_gen_gvec_3_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, TCGValuePtr ptr,
                        uint32_t op_size, uint32_t max_size, int32_t data, GVecGen3PtrFn *fn);
void tcg_gen_gvec_4_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        TCGValuePtr ptr, uint32_t op_size, uint32_t max_size, int32_t data,
                        GVecGen4PtrFn *fn);
void tcg_gen_gvec_5_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t e_off, TCGValuePtr ptr, uint32_t op_size, uint32_t max_size,
                        int32_t data, GVecGen5PtrFn *fn);

// Replication.
void tcg_gen_dup_i32(unsigned vece, TCGValueI32 d, TCGValueI32 s);
void tcg_gen_dup_i64(unsigned vece, TCGValueI64 d, TCGValueI64 s);
void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          TCGValueI32 v);
void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          TCGValueI64 v);
void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          uint64_t x);
void tcg_gen_gvec_dup_imm_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off,
                              uint32_t op_size, uint32_t max_size, uint64_t x);

// Operations.
void tcg_gen_gvec_mov(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size);
void tcg_gen_gvec_mov_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, uint32_t op_size, uint32_t max_size);
void tcg_gen_gvec_not(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size);
void tcg_gen_gvec_abs(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size);
// VECE 4 and 5 replicate 16- and 32-byte elements.
void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                          uint32_t max_size);
void tcg_gen_gvec_neg(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size);
#define DECL_GVEC3(name)                                                                 \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off, \
                             uint32_t op_size, uint32_t max_size);
DECL_GVEC3(add) DECL_GVEC3(sub) DECL_GVEC3(and) DECL_GVEC3(or) DECL_GVEC3(xor) DECL_GVEC3(andc)
DECL_GVEC3(ssadd) DECL_GVEC3(sssub) DECL_GVEC3(usadd) DECL_GVEC3(ussub)
DECL_GVEC3(smin) DECL_GVEC3(umin) DECL_GVEC3(smax) DECL_GVEC3(umax) DECL_GVEC3(mul)
DECL_GVEC3(orc) DECL_GVEC3(nand) DECL_GVEC3(nor) DECL_GVEC3(eqv)
// Shifts and rotations of each element by the matching element of b,
// taken modulo the element width.
DECL_GVEC3(shlv) DECL_GVEC3(shrv) DECL_GVEC3(sarv) DECL_GVEC3(rotlv) DECL_GVEC3(rotrv)
#undef DECL_GVEC3
void tcg_gen_gvec_add_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, TCGValuePtr b_base, uint32_t b_off, uint32_t op_size,
                          uint32_t max_size);
void tcg_gen_gvec_sub_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, TCGValuePtr b_base, uint32_t b_off, uint32_t op_size,
                          uint32_t max_size);
// d = (b & a) | (c & ~a): A selects, bit by bit, B (where 1) or C (where 0).
void tcg_gen_gvec_bitsel(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                         uint32_t c_off, uint32_t op_size, uint32_t max_size);

#define DECL_GVEC2S(name)                                                                  \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI64 c,  \
                             uint32_t op_size, uint32_t max_size);
DECL_GVEC2S(adds) DECL_GVEC2S(subs) DECL_GVEC2S(ands) DECL_GVEC2S(andcs) DECL_GVEC2S(xors)
DECL_GVEC2S(ors) DECL_GVEC2S(muls)
#undef DECL_GVEC2S
#define DECL_GVEC2I(name)                                                                  \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t c,      \
                             uint32_t op_size, uint32_t max_size);
DECL_GVEC2I(addi) DECL_GVEC2I(muli) DECL_GVEC2I(andi) DECL_GVEC2I(xori) DECL_GVEC2I(ori)
#undef DECL_GVEC2I
// Shifts and rotations by a 32-bit count, taken below the element width.
#define DECL_GVEC_SHIFTS(name)                                                              \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI32 count, \
                             uint32_t op_size, uint32_t max_size);
DECL_GVEC_SHIFTS(shls) DECL_GVEC_SHIFTS(shrs) DECL_GVEC_SHIFTS(sars) DECL_GVEC_SHIFTS(rotls)
DECL_GVEC_SHIFTS(rotrs)
#undef DECL_GVEC_SHIFTS
void tcg_gen_gvec_cmp(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                      uint32_t b_off, uint32_t op_size, uint32_t max_size);
// Compares of every element of a with a scalar (cut to the element width).
void tcg_gen_gvec_cmps(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                       TCGValueI64 c, uint32_t op_size, uint32_t max_size);
void tcg_gen_gvec_cmpi(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                       int64_t c, uint32_t op_size, uint32_t max_size);
#define DECL_GVEC_SHIFTI(name)                                                            \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t shift, \
                             uint32_t op_size, uint32_t max_size);
DECL_GVEC_SHIFTI(shli) DECL_GVEC_SHIFTI(shri) DECL_GVEC_SHIFTI(sari) DECL_GVEC_SHIFTI(rotli)
DECL_GVEC_SHIFTI(rotri)
#undef DECL_GVEC_SHIFTI

// Lane-wise integer functions.
void tcg_gen_vec_shl8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_shl16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_shr8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_shr16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_sar8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_sar16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_add8_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_add16_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_sub8_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_sub16_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_neg8_i64(TCGValueI64 d, TCGValueI64 a);
void tcg_gen_vec_neg16_i64(TCGValueI64 d, TCGValueI64 a);
void tcg_gen_vec_add32_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_sub32_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_vec_neg32_i64(TCGValueI64 d, TCGValueI64 a);
void tcg_gen_vec_abs8_i64(TCGValueI64 d, TCGValueI64 a);
void tcg_gen_vec_abs16_i64(TCGValueI64 d, TCGValueI64 a);
// A is overwritten (it serves as scratch) and must not be D.
void tcg_gen_vec_rotl8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
void tcg_gen_vec_rotl16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c);
// Lanes of a 32-bit word.
void tcg_gen_vec_add8_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);
void tcg_gen_vec_add16_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);
void tcg_gen_vec_sub8_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);
void tcg_gen_vec_sub16_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);
void tcg_gen_vec_shl8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);
void tcg_gen_vec_shl16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);
void tcg_gen_vec_shr8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);
void tcg_gen_vec_shr16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);
void tcg_gen_vec_sar8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);
void tcg_gen_vec_sar16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c);

// Whole-word helpers of the expansions.
void tcg_gen_usadd_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);
void tcg_gen_usadd_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);
void tcg_gen_bitsel_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, TCGValueI64 c);
// Shifts and rotations by a count taken modulo the width.
#define DECL_MOD_SHIFT(name)                                                        \
    void tcg_gen_##name##_mod_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b);     \
    void tcg_gen_##name##_mod_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b);     \
    void tcg_gen_##name##v_mod_vec(unsigned vece, TCGValueVec d, TCGValueVec a, TCGValueVec b);
DECL_MOD_SHIFT(shl) DECL_MOD_SHIFT(shr) DECL_MOD_SHIFT(sar) DECL_MOD_SHIFT(rotl)
DECL_MOD_SHIFT(rotr)
#undef DECL_MOD_SHIFT
// tcg_gen_mov_vec in the shape of a vector function; VECE is ignored.
void vec_mov2(unsigned vece, TCGValueVec d, TCGValueVec a);

// Emitters of one call of each out-of-line helper (gen_helper_gvec_NAME
// calls helper_gvec_NAME), for tcg_gen_gvec_2_ool and its kin.
#define GVEC_SIZES(X, n) X(n##8) X(n##16) X(n##32) X(n##64)
#define GVEC_DECL2(n) GVecGen2Fn gen_helper_gvec_##n;
#define GVEC_DECL2I(n) GVecGen2iFn gen_helper_gvec_##n;
#define GVEC_DECL3(n) GVecGen3Fn gen_helper_gvec_##n;
GVEC_DECL2(mov) GVEC_DECL2(not)
GVEC_SIZES(GVEC_DECL2, neg) GVEC_SIZES(GVEC_DECL2, abs)
GVEC_DECL2(shl8i) GVEC_DECL2(shl16i) GVEC_DECL2(shl32i) GVEC_DECL2(shl64i)
GVEC_DECL2(shr8i) GVEC_DECL2(shr16i) GVEC_DECL2(shr32i) GVEC_DECL2(shr64i)
GVEC_DECL2(sar8i) GVEC_DECL2(sar16i) GVEC_DECL2(sar32i) GVEC_DECL2(sar64i)
GVEC_DECL2(rotl8i) GVEC_DECL2(rotl16i) GVEC_DECL2(rotl32i) GVEC_DECL2(rotl64i)
GVEC_SIZES(GVEC_DECL3, add) GVEC_SIZES(GVEC_DECL3, sub) GVEC_SIZES(GVEC_DECL3, mul)
GVEC_SIZES(GVEC_DECL3, ssadd) GVEC_SIZES(GVEC_DECL3, sssub)
GVEC_SIZES(GVEC_DECL3, usadd) GVEC_SIZES(GVEC_DECL3, ussub)
GVEC_SIZES(GVEC_DECL3, smin) GVEC_SIZES(GVEC_DECL3, umin)
GVEC_SIZES(GVEC_DECL3, smax) GVEC_SIZES(GVEC_DECL3, umax)
GVEC_DECL3(and) GVEC_DECL3(or) GVEC_DECL3(xor) GVEC_DECL3(andc)
GVEC_DECL3(orc) GVEC_DECL3(nand) GVEC_DECL3(nor) GVEC_DECL3(eqv)
GVEC_DECL3(shl8v) GVEC_DECL3(shl16v) GVEC_DECL3(shl32v) GVEC_DECL3(shl64v)
GVEC_DECL3(shr8v) GVEC_DECL3(shr16v) GVEC_DECL3(shr32v) GVEC_DECL3(shr64v)
GVEC_DECL3(sar8v) GVEC_DECL3(sar16v) GVEC_DECL3(sar32v) GVEC_DECL3(sar64v)
GVEC_DECL3(rotl8v) GVEC_DECL3(rotl16v) GVEC_DECL3(rotl32v) GVEC_DECL3(rotl64v)
GVEC_DECL3(rotr8v) GVEC_DECL3(rotr16v) GVEC_DECL3(rotr32v) GVEC_DECL3(rotr64v)
GVEC_SIZES(GVEC_DECL3, eq) GVEC_SIZES(GVEC_DECL3, ne) GVEC_SIZES(GVEC_DECL3, lt)
GVEC_SIZES(GVEC_DECL3, le) GVEC_SIZES(GVEC_DECL3, ltu) GVEC_SIZES(GVEC_DECL3, leu)
GVEC_SIZES(GVEC_DECL2I, adds) GVEC_SIZES(GVEC_DECL2I, subs) GVEC_SIZES(GVEC_DECL2I, muls)
GVEC_DECL2I(ands) GVEC_DECL2I(andcs) GVEC_DECL2I(xors) GVEC_DECL2I(ors)
GVEC_SIZES(GVEC_DECL2I, eqs) GVEC_SIZES(GVEC_DECL2I, lts) GVEC_SIZES(GVEC_DECL2I, les)
GVEC_SIZES(GVEC_DECL2I, ltus) GVEC_SIZES(GVEC_DECL2I, leus)
#undef GVEC_DECL2
#undef GVEC_DECL2I
#undef GVEC_DECL3
#undef GVEC_SIZES
GVecGen4Fn gen_helper_gvec_bitsel;
// Replication: pointer d, descriptor, the 32-bit value.
void gen_helper_gvec_dup8(TCGValuePtr d, TCGValueI32 desc, TCGValueI32 c);
void gen_helper_gvec_dup16(TCGValuePtr d, TCGValueI32 desc, TCGValueI32 c);
void gen_helper_gvec_dup32(TCGValuePtr d, TCGValueI32 desc, TCGValueI32 c);
